// The commands a test script sends to the running simulator, one per line (standard input or
// the control socket): "unplug R58M123", "state 192.168.1.5:5555 offline", … Each line gets
// one line back: "ok", "ok {…}" for status, or "error: …".
#pragma once

#include <string>
#include <string_view>

#include "sim.h"

namespace olvane::sim {

std::string run_command(Sim& sim, std::string_view line);

}  // namespace olvane::sim
