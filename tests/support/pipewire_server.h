// A private PipeWire sound server for C++ tests: sound_server.py's "serve" mode as a child
// process (a session bus, pipewire, wireplumber and pipewire-pulse in a folder of the test's
// own), stopped and started again at will, and pointed at by this process's environment.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "child_process.h"

namespace olvane::test {

class PipeWireServer {
 public:
  // `script`: tests/support/sound_server.py; `folder`: where the server's files go. Starts it.
  PipeWireServer(std::filesystem::path script, std::filesystem::path folder)
      : script_(std::move(script)), folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    start();
  }
  ~PipeWireServer() { stop(); }
  PipeWireServer(const PipeWireServer&) = delete;
  PipeWireServer& operator=(const PipeWireServer&) = delete;

  // Starts the server (again, after stop(): in the same runtime folder, so that clients find
  // it where they lost it). Throws when it does not come up.
  void start() {
    stop();
    Pipe p = make_pipe();
    pid_ = spawn({"/usr/bin/python3", script_.string(), "serve", folder_.string()},
                 {.out_fd = p.write, .err = (folder_ / "serve.log").string()});
    ::close(p.write);
    // KEY=VALUE lines, then "ready".
    std::string text;
    const auto ready = [](const std::string& t) {
      return t.rfind("ready\n", 0) == 0 || t.find("\nready\n") != std::string::npos;
    };
    read_until(p.read, text, ready, kProcessPatience);
    ::close(p.read);
    if (!ready(text)) {
      stop();
      throw std::runtime_error("the sound server did not come up (see " +
                               (folder_ / "serve.log").string() + ")");
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (const auto eq = line.find('='); eq != std::string::npos)
        env_[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }

  // Stops the server and everything it started (it cleans up on SIGTERM).
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    wait_exit(pid_);
    pid_ = -1;
  }

  // Points the PipeWire clients of this process, and the children it starts from now on, at
  // the server.
  void use_in_this_process() const {
    for (const auto& [key, value] : env_) ::setenv(key.c_str(), value.c_str(), 1);
    ::unsetenv("PIPEWIRE_REMOTE");
    ::unsetenv("PULSE_SERVER");
  }

  // What a client needs: XDG_RUNTIME_DIR, PIPEWIRE_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS.
  const std::map<std::string, std::string>& env() const { return env_; }

 private:
  std::filesystem::path script_;
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  std::map<std::string, std::string> env_;
};

}  // namespace olvane::test
