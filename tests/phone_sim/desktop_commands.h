// The desktop's own shell commands, word for word, for the tests that play the desktop.
#pragma once

#include <string>

namespace olvane::sim::test {

// What the bootstrap looks at first: the version files and the companion's package.
inline constexpr const char* kObserve =
    "cat /data/local/tmp/olvane/version 2>/dev/null; echo '|'; "
    "cat /data/local/tmp/olvane/companion.version 2>/dev/null; echo '|'; "
    "pm path kestrune.olvane.companion 2>/dev/null";

// Kills any running screen server, waits for it to go, then starts the server of `version`.
inline std::string start_command(const std::string& version) {
  const std::string find =
      "{ pidof olvane-srv; for p in $(pidof app_process); do grep -qa kestrune.olvane.Main "
      "/proc/$p/cmdline 2>/dev/null && echo $p; done; }";
  return "for p in $(" + find + "); do kill $p; done; i=0; while [ -n \"$(" + find +
         ")\" ] && [ $i -lt 30 ]; do sleep 0.1; i=$((i+1)); done; "
         "CLASSPATH=/data/local/tmp/olvane/server.jar exec app_process / "
         "--nice-name=olvane-srv kestrune.olvane.Main " +
         version + " 2>&1";
}

}  // namespace olvane::sim::test
