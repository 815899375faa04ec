// Time: sleeping, periodic ticks, time limits, and waiting for the first of several events.
#pragma once

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "rt/duration.h"
#include "rt/task.h"

namespace olvane::rt {

// Suspends the calling task for `d`.
Task<void> sleep(Duration d);
Task<void> sleep_until(Clock::time_point t);

// Ticks every `period`. The first tick completes at once; ticks missed while the owner was
// busy are skipped, not bunched up.
class Interval {
 public:
  explicit Interval(Duration period) : period_(period) {}
  Task<void> tick();
  // When the next tick is due (the distant past before the first one).
  Clock::time_point due() const { return next_.value_or(Clock::time_point::min()); }
  // Records a tick taken at `now` (a select's tick branch that won).
  void ticked(Clock::time_point now);

 private:
  Duration period_;
  std::optional<Clock::time_point> next_;
};

// Awaits the first of several tasks; the others are cancelled. The result says which won
// (std::monostate stands for a void result). When several are ready at once the leftmost
// wins. A plain channel receive that loses keeps its value, but a branch that took a value
// and then had to wait again (a nested first_of, a timeout around a task) loses it when an
// outer branch wins meanwhile: to wait for values from several sources, use select
// (rt/select.h); first_of is for events whose loser may be dropped.
template <class A, class B>
auto first_of(Task<A> a, Task<B> b) {
  using namespace asio::experimental::awaitable_operators;
  return std::move(a) || std::move(b);
}
template <class A, class B, class C>
auto first_of(Task<A> a, Task<B> b, Task<C> c) {
  using namespace asio::experimental::awaitable_operators;
  return std::move(a) || std::move(b) || std::move(c);
}

// Awaits `task` for at most `d`: its result, or nothing when the time ran out (the task is
// then cancelled). For a void task the result is true when it finished in time.
template <class T>
auto timeout(Duration d, Task<T> task)
    -> Task<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> {
  auto race = first_of(std::move(task), sleep(d));
  auto r = co_await std::move(race);
  if constexpr (std::is_void_v<T>) {
    co_return r.index() == 0;
  } else {
    if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
    co_return std::optional<T>();
  }
}

}  // namespace olvane::rt
