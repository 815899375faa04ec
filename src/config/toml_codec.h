// Conversion between the settings file's TOML text and `Config` (internal to the module).
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "config/config.h"

namespace olvane::config {

// Parses the file's text. The error is the cause alone: the TOML parser's message, or the
// dotted key whose value has the wrong type or range, with its line and column.
tl::expected<Config, std::string> parse_toml(std::string_view text, std::string_view source);

// The file's text: keys in declaration order, optional keys left out as the file format says.
std::string to_toml(const Config& config);

}  // namespace olvane::config
