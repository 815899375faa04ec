// The commands a test script sends to the running simulator, one per line (standard input or
// the control socket): "unplug R58M123", "state 192.168.1.5:5555 offline", … Each line gets
// one line back: "ok", "ok {…}" for status, or "error: …".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "rt/task.h"
#include "sim.h"

namespace olvane::sim {

// Every command but companion-pair, which waits for the desktop (it gets an error here).
std::string run_command(Sim& sim, std::string_view line);

// Every command; companion-pair ends when the desktop has answered, or within
// companion::kPairLimit, without holding up a runtime thread.
rt::Task<std::string> serve_command(std::shared_ptr<Sim> sim, std::string line);

// serve_command for a thread outside the runtime (standard input).
std::string serve_command_blocking(const std::shared_ptr<Sim>& sim, std::string_view line);

}  // namespace olvane::sim
