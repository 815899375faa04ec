// Wakes a thread that sleeps in its message loop, from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "rt/duration.h"

namespace olvane::ui_channel {

// Wakes one thread's message loop from any thread.
class Waker {
 public:
  // A waker for the calling thread.
  static Waker for_current_thread();
  tl::expected<void, std::string> wake() const;
  // Blocks the owning thread until woken or `limit` passes; false on time-out. Consumes
  // the wake-ups so far.
  bool wait(rt::Duration limit) const;
  // What the loop waits on: an eventfd on Linux, the thread id on Windows.
  std::intptr_t native_handle() const;

  struct Impl;

 private:
  explicit Waker(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace olvane::ui_channel
