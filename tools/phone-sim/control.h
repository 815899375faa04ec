// Where the running simulator takes its commands (standard input, a Unix socket) and how it
// talks on standard output, which the tests read.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <tl/expected.hpp>

#include "rt/runtime.h"
#include "sim.h"

namespace olvane::sim {

// Writes `line` and a newline to standard output at once; lines of several threads never mix.
void say(std::string_view line);

// Lets a write to a reader that went away fail instead of ending the process.
void ignore_broken_pipes();

// Runs the command lines that arrive on standard input, answering each with `say`, until the
// input ends (the simulator goes on) or the reader is destroyed.
class StdinCommands {
 public:
  explicit StdinCommands(std::shared_ptr<Sim> sim);
  ~StdinCommands();
  StdinCommands(const StdinCommands&) = delete;
  StdinCommands& operator=(const StdinCommands&) = delete;

 private:
  void loop(const std::shared_ptr<Sim>& sim);

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Takes command lines on a Unix socket at `path` (a stale socket file there is replaced), any
// number of clients, each line answered on its connection. Serves until the handle is
// aborted.
tl::expected<rt::JoinHandle<>, std::string> serve_control_socket(rt::Handle rt,
                                                                 std::shared_ptr<Sim> sim,
                                                                 const std::filesystem::path& path);

}  // namespace olvane::sim
