// Tasks: the coroutine type every asynchronous operation returns, and spawned tasks with
// abort and join.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>
#include <variant>

#include "rt/detail/park.h"
#include "rt/duration.h"

namespace olvane::rt {

template <class T = void>
using Task = asio::awaitable<T>;

// Why a task has no result: it was aborted, or it ended with an exception (logged).
enum class JoinError { Aborted, Failed };

std::string_view to_string(JoinError e);

namespace detail {

// The part of a task's state that does not depend on its result type.
class TaskBase : public Parkable {
 public:
  explicit TaskBase(asio::any_io_executor strand) : strand_(std::move(strand)) {}

  // Asks the task to stop: its current and every later wait ends with operation_aborted.
  // Any thread; the signal itself is only touched on the task's strand.
  void abort();
  bool abort_requested() const { return abort_requested_.load(std::memory_order_acquire); }
  asio::cancellation_slot slot() { return signal_.slot(); }

  bool finished() {
    std::lock_guard lk(mu);
    return done_;
  }
  // Marks a task that can never finish (its runtime is gone) as ended without a result.
  void abandon() {
    std::lock_guard lk(mu);
    if (!done_) mark_done();
  }
  // Lets go of the task's strand, which must not outlive the runtime's context even when
  // a handle on the task does.
  void release_strand() {
    asio::any_io_executor gone;
    std::lock_guard lk(mu);
    gone.swap(strand_);
  }
  // Blocks the calling (non-runtime) thread until the task ends.
  void wait_blocking() {
    std::unique_lock lk(mu);
    cv_.wait(lk, [this] { return done_; });
  }

 protected:
  // Under mu: marks the task done and wakes everyone who waits for it.
  void mark_done() {
    done_ = true;
    strand_ = asio::any_io_executor();  // a finished task never needs its strand again
    joiners.wake_all();
    cv_.notify_all();
  }
  std::vector<WaitList*> lists() override { return {&joiners}; }

  WaitList joiners;
  bool done_ = false;

 private:
  asio::any_io_executor strand_;  // guarded by mu; empty once the task ended
  asio::cancellation_signal signal_;
  std::atomic<bool> abort_requested_{false};
  std::condition_variable cv_;
};

template <class T>
using Outcome = tl::expected<std::conditional_t<std::is_void_v<T>, std::monostate, T>, JoinError>;

template <class T>
class TaskState final : public TaskBase {
 public:
  using TaskBase::TaskBase;

  void complete(Outcome<T> out) {
    std::lock_guard lk(mu);
    outcome_ = std::move(out);
    mark_done();
  }
  // Under mu, once done: the outcome, handed out once.
  std::optional<Outcome<T>> take() {
    if (!done_) return std::nullopt;
    if (!outcome_) return Outcome<T>(tl::unexpected(JoinError::Aborted));
    Outcome<T> out = std::move(*outcome_);
    outcome_.reset();
    return out;
  }
  auto join_op() {
    auto self = std::static_pointer_cast<TaskState>(shared_from_this());
    return park_until<Outcome<T>>(self, joiners, [self] { return self->take(); });
  }
  Outcome<T> take_blocking() {
    wait_blocking();
    std::lock_guard lk(mu);
    return *take();
  }

 private:
  std::optional<Outcome<T>> outcome_;
};

}  // namespace detail

// A handle on a spawned task. Dropping it detaches the task; `abort()` stops it.
template <class T = void>
class JoinHandle {
 public:
  using Result = tl::expected<T, JoinError>;

  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

  // Asks the task to stop at its current wait; a task parked on a socket read or a channel
  // ends promptly and its frame (with the socket) is destroyed. Any thread.
  void abort() const {
    if (st_) st_->abort();
  }
  bool finished() const { return !st_ || st_->finished(); }

  // Waits for the task's end. The result is handed out once: a second join gets Aborted.
  Task<Result> join() {
    auto op = st_->join_op();
    auto out = co_await std::move(op);
    co_return convert(std::move(out));
  }
  // The same from a thread outside the runtime (start-up, tests).
  Result join_blocking() { return convert(st_->take_blocking()); }

  explicit operator bool() const { return st_ != nullptr; }

 private:
  static Result convert(detail::Outcome<T> out) {
    if (!out) return tl::unexpected(out.error());
    if constexpr (std::is_void_v<T>)
      return {};
    else
      return std::move(*out);
  }
  std::shared_ptr<detail::TaskState<T>> st_;
};

// Owns a task and aborts it when dropped: the task lives exactly as long as its owner.
class AbortOnDrop {
 public:
  AbortOnDrop() = default;
  explicit AbortOnDrop(JoinHandle<> h) : h_(std::move(h)) {}
  AbortOnDrop(AbortOnDrop&&) noexcept = default;
  AbortOnDrop& operator=(AbortOnDrop&& o) noexcept {
    if (this != &o) {
      h_.abort();
      h_ = std::move(o.h_);
      o.h_ = JoinHandle<>();
    }
    return *this;
  }
  ~AbortOnDrop() { h_.abort(); }
  JoinHandle<>& handle() { return h_; }

 private:
  JoinHandle<> h_;
};

}  // namespace olvane::rt
