// A latest-value cell: one side publishes, any number of readers see the newest value and
// can wait for a change or for a condition.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "rt/detail/park.h"
#include "rt/task.h"

namespace olvane::rt {
namespace detail {

template <class T>
class WatchState final : public Parkable {
 public:
  explicit WatchState(T v) : value(std::move(v)) {}
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  WaitList readers;

 protected:
  std::vector<WaitList*> lists() override { return {&readers}; }
};

template <class T>
struct WatchToken {
  explicit WatchToken(std::shared_ptr<WatchState<T>> s) : st(std::move(s)) {}
  ~WatchToken() {
    std::lock_guard lk(st->mu);
    st->closed = true;
    st->readers.wake_all();
  }
  WatchToken(const WatchToken&) = delete;
  WatchToken& operator=(const WatchToken&) = delete;
  std::shared_ptr<WatchState<T>> st;
};

}  // namespace detail

// A reader of a Watch. Copies are independent readers; each remembers which version it saw.
template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> st)
      : st_(std::move(st)), seen_(std::make_shared<std::uint64_t>(current_version())) {}
  WatchReceiver(const WatchReceiver& o)
      : st_(o.st_), seen_(std::make_shared<std::uint64_t>(*o.seen_)) {}
  WatchReceiver& operator=(const WatchReceiver& o) {
    st_ = o.st_;
    seen_ = std::make_shared<std::uint64_t>(*o.seen_);
    return *this;
  }
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

  // The newest value (a copy); marks it seen.
  T get() {
    std::lock_guard lk(st_->mu);
    *seen_ = st_->version;
    return st_->value;
  }

  // Waits until a value newer than the last one seen is published: true; false when the
  // watch is gone and nothing newer came.
  Task<bool> changed() {
    auto st = st_;
    auto seen = seen_;
    auto op = detail::park_until<bool>(std::shared_ptr<detail::Parkable>(st), st->readers,
                                       [st, seen]() -> std::optional<bool> {
                                         if (st->version != *seen) {
                                           *seen = st->version;
                                           return true;
                                         }
                                         if (st->closed) return false;
                                         return std::nullopt;
                                       });
    co_return co_await std::move(op);
  }

  // Waits until the value satisfies `pred` (checked at once, then on every change) and
  // returns that value; nothing when the watch is gone first. `pred` runs under the watch's
  // lock: keep it a plain test of the value.
  template <class Pred>
  Task<std::optional<T>> wait_for(Pred pred) {
    auto st = st_;
    auto seen = seen_;
    auto op = detail::park_until<std::optional<T>>(
        std::shared_ptr<detail::Parkable>(st), st->readers,
        [st, seen, pred = std::move(pred)]() -> std::optional<std::optional<T>> {
          if (pred(static_cast<const T&>(st->value))) {
            *seen = st->version;
            return std::optional<T>(st->value);
          }
          if (st->closed) return std::optional<T>();
          return std::nullopt;
        });
    co_return co_await std::move(op);
  }

 private:
  std::uint64_t current_version() {
    std::lock_guard lk(st_->mu);
    return st_->version;
  }
  std::shared_ptr<detail::WatchState<T>> st_;
  // Shared with waits in flight, which update it when they complete.
  std::shared_ptr<std::uint64_t> seen_;
};

// The publishing side. Copies publish into the same cell; readers learn that the watch is
// gone when the last copy is dropped.
template <class T>
class Watch {
 public:
  explicit Watch(T initial)
      : token_(std::make_shared<detail::WatchToken<T>>(
            std::make_shared<detail::WatchState<T>>(std::move(initial)))) {}

  // Publishes a new value and wakes every reader.
  void set(T v) {
    auto& st = *token_->st;
    std::lock_guard lk(st.mu);
    st.value = std::move(v);
    ++st.version;
    st.readers.wake_all();
  }

  // Publishes only when the value differs from the current one; true when it did.
  bool set_if_changed(T v) {
    auto& st = *token_->st;
    std::lock_guard lk(st.mu);
    if (st.value == v) return false;
    st.value = std::move(v);
    ++st.version;
    st.readers.wake_all();
    return true;
  }

  T get() const {
    std::lock_guard lk(token_->st->mu);
    return token_->st->value;
  }

  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(token_->st); }

 private:
  std::shared_ptr<detail::WatchToken<T>> token_;
};

}  // namespace olvane::rt
