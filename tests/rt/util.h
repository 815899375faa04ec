// Helpers shared by the runtime tests.
#pragma once

#include <chrono>

#include "rt/rt.h"

namespace olvane::rt::test {

using namespace std::chrono_literals;

// A generous limit for events that should happen at once: long enough never to fire on a
// loaded machine, short enough that a hang fails the test instead of the whole run.
inline constexpr Duration kPatience = 10s;

// Runs `task` on `rt` and returns its result; a task that fails or is aborted fails the test.
template <class T>
T run(Runtime& rt, Task<T> task) {
  auto r = rt.block_on(std::move(task));
  if (!r) throw std::runtime_error(std::string(to_string(r.error())));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace olvane::rt::test
