// Asking the user for a file: the desktop's own file dialog.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace olvane::shell {

// Asks the user for one existing file to send to a phone. Nothing when the user cancelled; an
// error text when no file dialog is available on this desktop.
//
// Linux: the desktop portal's file chooser on the session bus (which also works from a
// sandbox), else zenity. Blocks for as long as the dialog is open: a worker thread calls it,
// never the UI thread.
tl::expected<std::optional<std::filesystem::path>, std::string> pick_file();

// ---- portable helpers, shared by the platform files and tested on their own ----

// The local path of a file:// URI ("file:///home/u/a%20b.txt" → "/home/u/a b.txt"), its
// percent escapes decoded to bytes. Nothing for another scheme, a remote host, a relative or
// malformed URI, or one that decodes to a NUL byte.
std::optional<std::filesystem::path> file_uri_path(std::string_view uri);

// The path zenity prints for the chosen file: its output without the final line break.
std::filesystem::path zenity_path(std::string_view output);

}  // namespace olvane::shell
