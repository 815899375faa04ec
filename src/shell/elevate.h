// Running a program with administrator rights: polkit's pkexec on Linux, UAC on Windows.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace olvane::shell {

// Runs a program with administrator rights, waiting for it: argv[0] and its arguments, no shell.
// The system asks the user first. The error is a translated text for the user: no way to
// elevate on this system, the request cancelled or refused, or the program's own failure with
// its exit code. Blocks for as long as the dialog and the program run.
tl::expected<void, std::string> run_elevated(const std::vector<std::string>& argv);

// ---- portable helpers, shared by the platform files and tested on their own ----

// The argument of `cmd /c` that runs `argv`: the whole line in one more pair of quotes (cmd
// strips exactly that pair), each argument quoted when cmd or the program would split or
// interpret it. An error when an argument holds what cmd cannot carry literally inside quotes:
// '"', '%', '!' or a control character.
tl::expected<std::string, std::string> cmd_line(const std::vector<std::string>& argv);

// The PowerShell script that runs `argv` elevated through cmd, hidden, and exits with its
// exit code, or with 1223 (ERROR_CANCELLED) when the elevation did not happen.
tl::expected<std::string, std::string> elevation_script(const std::vector<std::string>& argv);

// `script` (UTF-8) as PowerShell's -EncodedCommand takes it: UTF-16LE in Base64.
std::string powershell_encoded(std::string_view script);

}  // namespace olvane::shell
