#include "rt/time.h"

namespace olvane::rt {

Task<void> sleep_until(Clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep(Duration d) { return sleep_until(Clock::now() + d); }

Task<void> Interval::tick() {
  const auto now = Clock::now();
  if (!next_) {
    next_ = now + period_;
    co_return;
  }
  const Clock::time_point due = *next_;
  if (due > now) {
    co_await sleep_until(due);
    next_ = due + period_;
  } else {
    // Late: tick now; when whole periods were missed, count the next one from now.
    next_ = due + period_ > now ? due + period_ : now + period_;
  }
}

}  // namespace olvane::rt
