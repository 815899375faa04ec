// Conversion between the settings file's TOML text and `Config` (internal to the module).
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "config/config.h"

namespace olvane::config {

// The settings read from the file's text and what was passed over on the way.
struct Parsed {
  Config config;
  // One text per value of the wrong type or range (its field keeps the default) or entry
  // that could not be used (left out), naming the dotted key with its line and column.
  std::vector<std::string> warnings;
};

// Parses the file's text. The error, the cause alone, is the TOML parser's message: only text
// that is not TOML fails; a value that does not fit its key is a warning.
tl::expected<Parsed, std::string> parse_toml(std::string_view text, std::string_view source);

// The file's text: keys in declaration order, optional keys left out as the file format says.
std::string to_toml(const Config& config);

}  // namespace olvane::config
