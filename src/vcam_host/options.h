// The camera host program's command line:
//   olvane-vcam --mode-dir DIR [--watch-pid PID] [--node-name NAME] [--description TEXT]
//               [--channel NAME]
// and the exit statuses the desktop program tells apart.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace olvane::vcam_host {

// How the host ends. The desktop restarts it after ServerLost and tells the user about
// NoServer; AlreadyRunning means another host serves the camera already.
enum ExitStatus : int {
  kExitOk = 0,
  kExitFailed = 1,  // a bad command line, or the system refused something the host needs
  kExitNoServer = 2,
  kExitAlreadyRunning = 3,
  kExitServerLost = 4,
};

struct Options {
  std::filesystem::path mode_dir;  // holds the mode file (frame::kModeFileName)
  std::optional<int> watch_pid;    // the host ends with this process
  std::string node_name = "olvane_camera";
  std::string description = "Olvane Camera";
  // The frame channel; empty: this user's (frame::Mapping::channel_name()). Tests name a
  // channel of their own so that they never touch a running session's camera.
  std::string channel;
};

// The options of `args` (without the program's name). Error: what is wrong, for the user.
tl::expected<Options, std::string> parse_options(std::span<const std::string_view> args);

// The usage line printed after a command-line error.
inline constexpr const char* kUsage =
    "usage: olvane-vcam --mode-dir DIR [--watch-pid PID] [--node-name NAME] "
    "[--description TEXT] [--channel NAME]";

}  // namespace olvane::vcam_host
