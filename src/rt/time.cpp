#include "rt/time.h"

namespace olvane::rt {

// The timer only raises a signal; the task waits on the signal. A cancelled timer wait
// completes later, in a step of its own, and a first_of that lost on its other side would
// wait for that step, during which an outer select could be decided without it; a cancelled
// signal wait completes at once.
Task<void> sleep_until(Clock::time_point t) {
  auto fired = std::make_shared<detail::Signal>();
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  timer.async_wait([fired](std::error_code ec) {
    if (!ec) fired->notify();
  });
  auto wait = fired->wait();
  co_await std::move(wait);
}

Task<void> sleep(Duration d) { return sleep_until(Clock::now() + d); }

void Interval::ticked(Clock::time_point now) {
  if (!next_) {
    next_ = now + period_;
    return;
  }
  // Late: when whole periods were missed, count the next one from now.
  next_ = *next_ + period_ > now ? *next_ + period_ : now + period_;
}

Task<void> Interval::tick() {
  const auto due = this->due();
  if (due > Clock::now()) co_await sleep_until(due);
  ticked(Clock::now());
}

}  // namespace olvane::rt
