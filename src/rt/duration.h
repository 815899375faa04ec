// Time vocabulary of the runtime layer: the clock every wait and deadline is measured on.
// Plain std::chrono, so that options structs and constants of any module can name it without
// the timers and coroutine machinery of rt/time.h.
#pragma once

#include <chrono>

namespace olvane::rt {

// Monotonic: deadlines and time-outs never jump with the wall clock.
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

}  // namespace olvane::rt
