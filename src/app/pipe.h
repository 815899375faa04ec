// The instance pipe: a second start of the program hands its request to the first one.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "rt/task.h"
#include "ui_channel/ui_request.h"

namespace olvane::app::pipe {

using ui_channel::UiRequest;
using ui_channel::UiSender;

// The request that a received text asks for: "mirror" or "mirror SERIAL" (the serial trimmed)
// opens mirror windows, anything else the settings window. Invalid UTF-8 is replaced first,
// white space at both ends is ignored, and the command word is case-sensitive.
UiRequest parse_request(std::string_view bytes);

// The text a second instance sends for its command line (the arguments after the program):
// "mirror " + serial for `mirror [serial]`, otherwise "settings".
std::string request_text(const std::vector<std::string>& args);

// Where the first instance listens (a socket in the session's runtime folder on Linux).
std::filesystem::path default_address();

// Serves the pipe until it cannot listen any more: every client's whole stream becomes one
// request for the UI, in the order the clients connected. Clients are read concurrently,
// each for at most kClientPatience; one that has not closed its end by then is dropped.
// Logs "command pipe: " and ends when it cannot listen.
rt::Task<void> serve(UiSender ui, std::filesystem::path address = default_address());

// The second instance's side: writes the whole text to the first instance and closes.
tl::expected<void, std::string> send(std::string_view text,
                                     const std::filesystem::path& address = default_address());

// Longest request kept; the rest of a longer stream is read and dropped.
inline constexpr std::size_t kMaxRequest = 64 * 1024;
// How long one client may take to write its request and close.
inline constexpr std::chrono::seconds kClientPatience{2};

}  // namespace olvane::app::pipe
