// Waiting on several sources at once — channel receives, deadlines and interval ticks — and
// taking a value from exactly one of them.
//
// Why not first_of: first_of runs each branch as a task of its own. A branch that has taken a
// value but must still wait for something (a nested select waiting for its losers to finish
// cancelling, a timer's cancellation) can be cancelled by an outer winner, and its value is
// gone. A select instead looks at every source from one place and takes only from the
// winner: nothing is taken from a source unless the select returns it.
#pragma once

#include <array>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "rt/channel.h"
#include "rt/detail/park.h"
#include "rt/task.h"
#include "rt/time.h"

namespace olvane::rt {

// What a deadline or a tick branch gives when it wins.
struct Elapsed {
  bool operator==(const Elapsed&) const = default;
};

namespace detail {

// Parked in a source's wait list in place of a waiting operation: a wake-up only fires the
// select's signal; the select takes the value itself, from the winning source only.
class Watcher final : public Waiter {
 public:
  explicit Watcher(std::shared_ptr<Signal> signal) : signal_(std::move(signal)) {}
  void post_attempt() override { signal_->notify(); }

 private:
  std::shared_ptr<Signal> signal_;
};

}  // namespace detail

// A receive from a channel. Gives the value, or nullopt at the end of the stream. A branch
// over an empty Receiver (moved from, or never opened) is never ready.
template <class T>
class RecvBranch {
 public:
  using Result = std::optional<T>;
  explicit RecvBranch(Receiver<T>& rx) : st_(rx.state()) {}
  RecvBranch(RecvBranch&&) noexcept = default;
  RecvBranch& operator=(RecvBranch&&) noexcept = default;
  ~RecvBranch() { unwatch(); }

  std::optional<Clock::time_point> deadline() const { return std::nullopt; }
  // Makes sure the next value (or the end) fires `signal`.
  void watch(const std::shared_ptr<detail::Signal>& signal) {
    if (!st_) return;
    if (!watcher_) watcher_ = std::make_shared<detail::Watcher>(signal);
    std::lock_guard lk(st_->mu);
    if (watcher_->state != detail::Waiter::State::Parked) st_->receivers.park_back(watcher_);
  }
  std::optional<Result> try_take() {
    if (!st_) return std::nullopt;
    std::lock_guard lk(st_->mu);
    return st_->take();
  }
  void unwatch() {
    if (!st_ || !watcher_) return;
    std::lock_guard lk(st_->mu);
    if (watcher_->state == detail::Waiter::State::Parked) st_->receivers.remove(watcher_.get());
    watcher_->state = detail::Waiter::State::Done;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> st_;
  std::shared_ptr<detail::Watcher> watcher_;
};

// Ready from `at` on.
class DeadlineBranch {
 public:
  using Result = Elapsed;
  explicit DeadlineBranch(Clock::time_point at) : at_(at) {}
  std::optional<Clock::time_point> deadline() const { return at_; }
  void watch(const std::shared_ptr<detail::Signal>&) {}
  std::optional<Result> try_take() {
    if (Clock::now() < at_) return std::nullopt;
    return Elapsed{};
  }
  void unwatch() {}

 private:
  Clock::time_point at_;
};

// The next tick of an interval; only a winning tick counts as taken.
class TickBranch {
 public:
  using Result = Elapsed;
  explicit TickBranch(Interval& interval) : interval_(&interval) {}
  std::optional<Clock::time_point> deadline() const { return interval_->due(); }
  void watch(const std::shared_ptr<detail::Signal>&) {}
  std::optional<Result> try_take() {
    const auto now = Clock::now();
    if (now < interval_->due()) return std::nullopt;
    interval_->ticked(now);
    return Elapsed{};
  }
  void unwatch() {}

 private:
  Interval* interval_;
};

template <class T>
RecvBranch<T> on_recv(Receiver<T>& rx) {
  return RecvBranch<T>(rx);
}
inline DeadlineBranch on_deadline(Clock::time_point at) { return DeadlineBranch(at); }
inline DeadlineBranch on_timeout(Duration d) { return DeadlineBranch(Clock::now() + d); }
inline TickBranch on_tick(Interval& interval) { return TickBranch(interval); }

template <class... B>
using SelectResult = std::variant<typename B::Result...>;

namespace detail {

template <class R, std::size_t I, class B>
bool take_into(std::optional<R>& out, B& branch) {
  auto v = branch.try_take();
  if (!v) return false;
  out.emplace(std::in_place_index<I>, std::move(*v));
  return true;
}

// Looks at the branches from `first` on, wrapping around; takes from the first ready one.
template <class R, class Tuple, std::size_t... I>
std::optional<R> take_first(Tuple& branches, std::size_t first, std::index_sequence<I...>) {
  constexpr std::size_t n = sizeof...(I);
  using Take = bool (*)(std::optional<R>&, Tuple&);
  static constexpr std::array<Take, n> takers = {
      +[](std::optional<R>& out, Tuple& t) { return take_into<R, I>(out, std::get<I>(t)); }...};
  std::optional<R> out;
  for (std::size_t k = 0; k < n; ++k)
    if (takers[(first + k) % n](out, branches)) break;
  return out;
}

}  // namespace detail

// Waits until one of `branches` is ready and gives its result; the variant's index is the
// branch's position. Branches are looked at from position `first` on (wrapping around), so a
// caller that rotates `first` keeps a busy source from starving the others. Only the
// winner's value is taken. Cancelling the select takes nothing.
template <class... B>
Task<SelectResult<B...>> select_from(std::size_t first, B... branches) {
  using R = SelectResult<B...>;
  std::tuple<B...> bs(std::move(branches)...);  // a receive branch unwatches as it goes
  auto signal = std::make_shared<detail::Signal>();

  std::optional<Clock::time_point> due;
  std::apply(
      [&](auto&... b) {
        ((b.deadline() && (!due || *b.deadline() < *due) ? void(due = b.deadline()) : void()), ...);
      },
      bs);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  if (due) {
    timer.expires_at(*due);
    timer.async_wait([signal](std::error_code ec) {
      if (!ec) signal->notify();
    });
  }

  // The first look also happens in a posted step, as every wait of this layer does: a select
  // that is itself a branch of first_of never takes a value in the same step that starts it.
  signal->notify();
  for (;;) {
    auto wait = signal->wait();
    co_await std::move(wait);
    // Watch first, then look: a value that arrives after its source was looked at still
    // fires the signal.
    std::apply([&](auto&... b) { (b.watch(signal), ...); }, bs);
    if (auto won = detail::take_first<R>(bs, first % sizeof...(B), std::index_sequence_for<B...>{}))
      co_return std::move(*won);
  }
}

// The same, preferring the leftmost ready branch.
template <class... B>
Task<SelectResult<B...>> select(B... branches) {
  return select_from(0, std::move(branches)...);
}

}  // namespace olvane::rt
