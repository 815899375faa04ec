// Detached worker threads for slow jobs (sound server, BlueZ, file checks) that must never
// hold up their caller.
#pragma once

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "sys/sys.h"

namespace olvane::sys {

// Says "failed to spawn thread" with the reason on the error output and ends the program.
[[noreturn]] void thread_spawn_failed(const char* why);

// Runs `work` on a detached thread named `name`. A thread that cannot be made is fatal: the
// job would be neither done nor reported, and whoever waits for it would wait for ever.
template <class F>
void spawn_detached(std::string name, F work) {
  try {
    std::thread([name = std::move(name), work = std::move(work)]() mutable {
      name_this_thread(name);
      work();
    }).detach();
  } catch (const std::system_error& e) {
    thread_spawn_failed(e.what());
  }
}

}  // namespace olvane::sys
