// How long tests wait for what should happen, and waiting by polling a condition.
#pragma once

#include <chrono>
#include <thread>

namespace olvane::test {

// Long enough never to run out on a loaded machine, short enough that a hang fails the test
// instead of the whole run.
inline constexpr std::chrono::seconds kPatience{10};

// For a child process, which may start an interpreter or a server first.
inline constexpr std::chrono::seconds kProcessPatience{20};

// Polls `done` every few milliseconds until it holds; false when `limit` passed first. For
// what happens in another process or thread that offers nothing to wait on.
template <class F>
bool eventually(F done, std::chrono::steady_clock::duration limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace olvane::test
