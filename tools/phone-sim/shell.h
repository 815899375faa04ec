// The phone's shell: a small interpreter for what the desktop sends over `shell:` — simple
// commands joined by ";", "&&", "||" and "|", quoting, redirections ("2>/dev/null", "2>&1",
// "> file"), and the phone's tools (cat, echo, mkdir, rm, getprop, pidof, kill, pm, cmd,
// dumpsys, am, settings, input, app_process, …). What it does not know gets the phone's own
// "inaccessible or not found"; it never waits.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events.h"
#include "phone.h"

namespace olvane::sim {

// The command ended by replacing the shell with the screen server (app_process).
struct ServerLaunch {
  std::string classpath;
  std::string version;  // the server's only argument
};

struct ShellResult {
  std::string output;  // standard output and error in the order they were written
  int status = 0;
  std::optional<ServerLaunch> launch;
  // Servers the command killed: they are no longer the phone's, and the caller kills them
  // once it has let go of the phone (a server must not be called under the phone's lock).
  std::vector<std::shared_ptr<ScreenServer>> killed;
};

// Runs `command` as the phone's `sh -c` does. `now` (seconds since the Unix epoch) stamps
// the files it writes. Installs, grants and broadcasts are also recorded in `events`.
ShellResult run_shell(Phone& phone, std::string_view command, const EventLog& events,
                      std::uint32_t now);

// What app_process prints when the class path holds no such class.
std::string class_not_found(std::string_view class_name, std::string_view classpath,
                            bool file_exists);

}  // namespace olvane::sim
