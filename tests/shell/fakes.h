// A desktop made of fakes for the shell tests: a private folder, a PATH that holds nothing but
// the fake programs a test writes there, and no D-Bus bus unless a test starts one.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/temp_env.h"
#include "support/child_process.h"
#include "support/dbus_session.h"

namespace olvane::shell::test {

namespace fs = std::filesystem;

class FakeDesktop {
 public:
  FakeDesktop() {
    fs::create_directories(bin());
    // Children the test itself starts (buses, mocks) see the real PATH.
    if (const char* path = std::getenv("PATH")) real_path_ = path;
    helpers_.set("FAKE_DIR", dir_.path().string());
    env_.set("PATH", bin().string());
    env_.set("FAKE_DIR", dir_.path().string());
    const std::string nowhere = "unix:path=" + (dir_ / "no-bus-here").string();
    env_.set("DBUS_SYSTEM_BUS_ADDRESS", nowhere);
    env_.set("DBUS_SESSION_BUS_ADDRESS", nowhere);
  }

  const fs::path& dir() const { return dir_.path(); }
  fs::path bin() const { return dir_ / "bin"; }
  fs::path log() const { return dir_ / "children.log"; }

  // Writes the fake program `name` with the script `text`.
  void program(const std::string& name, const std::string& text) const {
    const fs::path file = bin() / name;
    std::ofstream(file) << text;
    fs::permissions(file, fs::perms::owner_all);
  }

  void write(const std::string& name, const std::string& text) const {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name) << text;
  }

  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The fake programs' calls, one line each: the name and the arguments.
  std::string calls() const { return read("calls"); }

  // Starts a private bus and makes it this process's system or session bus.
  void start_bus(bool system) {
    const fs::path where = dir_ / (system ? "system-bus" : "session-bus");
    fs::create_directories(where);
    auto& bus = system ? system_bus_ : session_bus_;
    with_real_path([&] { bus = olvane::test::start_session_bus(where, log(), helpers_); });
    const char* name = system ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS";
    env_.set(name, bus.address);
    helpers_.set(name, bus.address);
  }

  // The environment for the children a test starts itself: the real PATH, the private buses.
  const olvane::test::Environment& helpers() const { return helpers_; }

  // Waits until `name` has an owner on the private system or session bus.
  bool wait_for_name(bool system, const std::string& name) {
    int status = -1;
    with_real_path([&] {
      status = olvane::test::run(
                   {"gdbus", "wait", system ? "--system" : "--session", "--timeout", "20", name},
                   log(), helpers_)
                   .status;
    });
    return status == 0;
  }

  // Runs `f` with the real PATH, where the test's own helpers (dbus-daemon, gdbus) are found:
  // a child's program is looked up on this process's PATH, whatever its environment says.
  template <class F>
  void with_real_path(F f) {
    env_.set("PATH", real_path_);
    f();
    env_.set("PATH", bin().string());
  }

 private:
  app::test::TempDir dir_;
  std::string real_path_;
  olvane::test::Environment helpers_;  // taken before env_ changes PATH
  app::test::EnvGuard env_;
  olvane::test::SessionBus system_bus_;
  olvane::test::SessionBus session_bus_;
};

// Records its call and runs the program it is given, unless the file pkexec.exit holds the exit
// code of a refusal.
inline constexpr const char* kFakePkexec = R"(#!/bin/sh
echo "pkexec $*" >> "$FAKE_DIR/calls"
if [ -f "$FAKE_DIR/pkexec.exit" ]; then
  read -r code < "$FAKE_DIR/pkexec.exit"
  echo "Error executing command as another user: Not authorized" >&2
  exit "$code"
fi
exec "$@"
)";

}  // namespace olvane::shell::test
