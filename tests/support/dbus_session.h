// Private D-Bus buses (session and system) for the tests, and python3-dbusmock's notification
// server, which records every call it takes and emits the signals a test asks for (Linux).
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace olvane::test {

inline const std::string kNotifications = "org.freedesktop.Notifications";
inline const std::string kNotificationsPath = "/org/freedesktop/Notifications";

// The python3 that has the dbus and dbusmock modules (a python of the user's own may not).
inline const std::string kSystemPython = "/usr/bin/python3";

// A running bus daemon and the address its clients take as DBUS_SESSION_BUS_ADDRESS.
struct SessionBus {
  Child daemon;
  std::string address;  // empty when the daemon did not start
};

// Writes the configuration of a bus of `type` ("session" or "system") that listens at `listen`
// and lets every client own and call anything. It has no service folders, so that nothing on
// it starts by itself.
inline void write_bus_config(const std::filesystem::path& config, const std::string& type,
                             const std::string& listen) {
  std::ofstream(config)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>"
      << type << "</type><listen>" << listen
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
         "<allow own=\"*\"/></policy></busconfig>\n";
}

// A bus daemon with the configuration file `config`, and its address.
inline SessionBus start_bus(const std::filesystem::path& config,
                            const std::filesystem::path& log_file, const Environment& env) {
  SessionBus bus;
  bus.daemon =
      Child({"dbus-daemon", "--config-file=" + config.string(), "--print-address=1", "--nofork"},
            env, log_file, true);
  bus.address = bus.daemon.first_line();
  return bus;
}

// Starts a session bus listening in `dir`, which also takes its configuration. The daemon's
// complaints go to `log_file`; `env` is the environment it runs in.
inline SessionBus start_session_bus(const std::filesystem::path& dir,
                                    const std::filesystem::path& log_file,
                                    const Environment& env = {}) {
  const std::filesystem::path config = dir / "bus.conf";
  write_bus_config(config, "session", "unix:dir=" + dir.string());
  return start_bus(config, log_file, env);
}

// A private bus of the system type (what DBUS_SYSTEM_BUS_ADDRESS names for the code under
// test), listening on the socket `dir`/system_bus_socket: a bus started again in the same
// folder has the same address, as the machine's own system bus keeps its address over a
// restart.
inline SessionBus start_system_bus(const std::filesystem::path& dir,
                                   const std::filesystem::path& log_file,
                                   const Environment& env = {}) {
  const std::filesystem::path config = dir / "system-bus.conf";
  const std::filesystem::path socket = dir / "system_bus_socket";
  std::filesystem::remove(socket);  // left by a daemon that was killed
  write_bus_config(config, "system", "unix:path=" + socket.string());
  return start_bus(config, log_file, env);
}

// The mock notification server with `capabilities` (space-separated, as GetCapabilities gives
// them) on the session bus that `env` names; its output goes to `log_file`. It is not yet on
// the bus when this returns: see wait_for_notification_server.
inline Child start_mock_notification_server(const std::string& capabilities,
                                            const std::filesystem::path& log_file,
                                            const Environment& env = {}) {
  return Child({kSystemPython, "-m", "dbusmock", "--template", "notification_daemon", "-p",
                "{\"capabilities\": \"" + capabilities + "\"}"},
               env, log_file);
}

// Waits until a server owns the notification name; false when none did within 20 s.
inline bool wait_for_notification_server(const std::filesystem::path& log_file,
                                         const Environment& env = {}) {
  return run({"gdbus", "wait", "--session", "--timeout", "20", kNotifications}, log_file, env)
             .status == 0;
}

// Prints the arguments of every call of a method that the mock server took, one JSON list per
// line; a byte is shown as "byte:N" so that its D-Bus type is checked too.
inline const char* const kMockCallsScript = R"(
import dbus, json, sys
bus = dbus.SessionBus()
mock = dbus.Interface(bus.get_object(sys.argv[1], sys.argv[2]), 'org.freedesktop.DBus.Mock')
def plain(v):
    if isinstance(v, dbus.Byte): return 'byte:%d' % int(v)
    if isinstance(v, dict): return {str(k): plain(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)): return [plain(x) for x in v]
    if isinstance(v, dbus.Boolean): return bool(v)
    if isinstance(v, int): return int(v)
    return str(v)
for _, args in mock.GetMethodCalls(sys.argv[3]):
    print(json.dumps(plain(args), ensure_ascii=False, sort_keys=True))
)";

// The arguments of each call of `method` the mock notification server took, in order: one JSON
// list each, keys sorted.
inline std::vector<std::string> mock_calls(const std::string& method,
                                           const std::filesystem::path& log_file,
                                           const Environment& env = {}) {
  const Output out =
      run({kSystemPython, "-c", kMockCallsScript, kNotifications, kNotificationsPath, method},
          log_file, env);
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (auto at = out.text.find('\n'); at != std::string::npos; at = out.text.find('\n', from)) {
    lines.push_back(out.text.substr(from, at - from));
    from = at + 1;
  }
  return lines;
}

// Has the mock notification server send `signal` with the arguments given in GVariant text
// (`types` their D-Bus signature); false when it could not be asked.
inline bool emit_mock_signal(const std::string& signal, const std::string& types,
                             const std::string& args, const std::filesystem::path& log_file,
                             const Environment& env = {}) {
  return run({"gdbus", "call", "--session", "--dest", kNotifications, "--object-path",
              kNotificationsPath, "--method", "org.freedesktop.DBus.Mock.EmitSignal", "", signal,
              types, args},
             log_file, env)
             .status == 0;
}

}  // namespace olvane::test
