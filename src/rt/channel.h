// Channels between tasks: bounded (send waits for room), unbounded, and one-shot.
// A receive takes a value only when it completes, so a receive cancelled by a select or a
// time-out never loses one. When the last sender goes, the receiver still gets every value
// already queued, then the end of the stream (nullopt).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "rt/detail/park.h"
#include "rt/task.h"

namespace olvane::rt {

enum class TrySend { Sent, Full, Closed };

namespace detail {

template <class T>
class ChannelState final : public Parkable {
 public:
  explicit ChannelState(std::size_t capacity) : capacity(capacity) {}

  // Called when the last sender handle goes.
  void close_senders() {
    std::lock_guard lk(mu);
    senders_gone = true;
    receivers.wake_all();
  }
  void close_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lk(mu);
      receiver_gone = true;
      dropped.swap(queue);
      senders.wake_all();
    }
  }
  // Under mu: the next value, the end of the stream (an empty optional once every sender is
  // gone and the queue is empty), or nothing yet.
  std::optional<std::optional<T>> take() {
    if (!queue.empty()) {
      std::optional<T> v(std::move(queue.front()));
      queue.pop_front();
      senders.wake_one();
      return v;
    }
    if (senders_gone) return std::optional<T>{};
    return std::nullopt;
  }
  // Under mu: queue `v` if there is room.
  TrySend offer(T& v) {
    if (receiver_gone) return TrySend::Closed;
    if (queue.size() >= capacity) return TrySend::Full;
    queue.push_back(std::move(v));
    receivers.wake_one();
    return TrySend::Sent;
  }

  std::size_t capacity;
  std::deque<T> queue;
  bool senders_gone = false;
  bool receiver_gone = false;
  WaitList receivers;
  WaitList senders;

 protected:
  std::vector<WaitList*> lists() override { return {&receivers, &senders}; }
};

// A thread outside the runtime parked on a channel: a wake-up notifies its condition variable.
class ThreadWaiter final : public Waiter {
 public:
  void post_attempt() override {
    {
      std::lock_guard lk(mu_);
      woken_ = true;
    }
    cv_.notify_one();
  }
  // Blocks until woken; false when `stop` was requested first.
  bool wait(std::stop_token stop) {
    std::unique_lock lk(mu_);
    if (!cv_.wait(lk, stop, [this] { return woken_; })) return false;
    woken_ = false;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool woken_ = false;
};

// Shared by all copies of one channel's sender; its end closes the sending side.
template <class T>
struct SenderToken {
  explicit SenderToken(std::shared_ptr<ChannelState<T>> s) : st(std::move(s)) {}
  ~SenderToken() { st->close_senders(); }
  bool receiver_gone() const {
    std::lock_guard lk(st->mu);
    return st->receiver_gone;
  }
  SenderToken(const SenderToken&) = delete;
  SenderToken& operator=(const SenderToken&) = delete;
  std::shared_ptr<ChannelState<T>> st;
};

}  // namespace detail

// The receiving end of a channel. Move-only; dropping it makes every send fail.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next value; nullopt once every sender is gone and the queue is empty.
  Task<std::optional<T>> recv() {
    auto st = st_;
    // Built outside the co_await expression: g++ 12 destroys some temporaries of a
    // co_await full-expression twice.
    auto op = detail::park_until<std::optional<T>>(std::shared_ptr<detail::Parkable>(st),
                                                   st->receivers, [st] { return st->take(); });
    co_return co_await std::move(op);
  }

  // The next value for a thread that is not one of the runtime's: blocks it until a value
  // comes, the stream ends (nullopt), or `stop` is requested (nullopt).
  std::optional<T> recv_blocking(std::stop_token stop = {}) {
    auto waiter = std::make_shared<detail::ThreadWaiter>();
    for (;;) {
      {
        std::lock_guard lk(st_->mu);
        st_->receivers.remove(waiter.get());
        if (auto r = st_->take()) return std::move(*r);
        st_->receivers.park_back(waiter);
      }
      if (!waiter->wait(stop)) {
        std::lock_guard lk(st_->mu);
        st_->receivers.remove(waiter.get());
        return std::nullopt;
      }
    }
  }

  // A value if one is queued now.
  std::optional<T> try_recv() {
    std::lock_guard lk(st_->mu);
    if (st_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(st_->queue.front()));
    st_->queue.pop_front();
    st_->senders.wake_one();
    return v;
  }

  // The channel's shared state, for a select that waits on it (rt/select.h).
  const std::shared_ptr<detail::ChannelState<T>>& state() const { return st_; }

  // True once every sender is gone (values may still be queued).
  bool senders_gone() const {
    std::lock_guard lk(st_->mu);
    return st_->senders_gone;
  }

  explicit operator bool() const { return st_ != nullptr; }

 private:
  void release() {
    if (st_) st_->close_receiver();
    st_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

// The sending end of a bounded channel. Copies share the channel; the channel's sending side
// closes when the last copy goes.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::SenderToken<T>> t) : token_(std::move(t)) {}

  // Waits for room, then queues the value. False (the value is dropped) once the receiver
  // is gone.
  Task<bool> send(T value) const {
    auto st = token_->st;
    auto box = std::make_shared<T>(std::move(value));
    auto op = detail::park_until<bool>(std::shared_ptr<detail::Parkable>(st), st->senders,
                                       [st, box]() -> std::optional<bool> {
                                         switch (st->offer(*box)) {
                                           case TrySend::Sent:
                                             return true;
                                           case TrySend::Closed:
                                             return false;
                                           case TrySend::Full:
                                             return std::nullopt;
                                         }
                                         return false;
                                       });
    co_return co_await std::move(op);
  }

  // Queues the value if there is room now. The value is moved from only when the result is
  // Sent, so a caller may still `co_await send(std::move(v))` after Full.
  TrySend try_send(T&& value) const {
    auto& st = *token_->st;
    std::lock_guard lk(st.mu);
    // Waiting senders are first in line for room.
    if (!st.senders.empty() && !st.receiver_gone) return TrySend::Full;
    return st.offer(value);
  }

  // Lets `edit` change the queued values under the channel's lock, then wakes the receiver:
  // for a producer that must never wait and never lose the newest state, and so merges a new
  // value into the queue (replaces an older value of the same key, drops what it supersedes)
  // instead of waiting for room. `edit` takes the std::deque<T>& and keeps it bounded itself;
  // it must not touch the channel. False (nothing is done) once the receiver is gone.
  template <class Edit>
  bool merge(Edit edit) const {
    auto& st = *token_->st;
    std::lock_guard lk(st.mu);
    if (st.receiver_gone) return false;
    edit(st.queue);
    if (!st.queue.empty()) st.receivers.wake_one();
    return true;
  }

  bool receiver_gone() const { return token_->receiver_gone(); }

  explicit operator bool() const { return token_ != nullptr; }

 private:
  std::shared_ptr<detail::SenderToken<T>> token_;
};

// The sending end of an unbounded channel; sending never waits.
template <class T>
class UnboundedSender {
 public:
  UnboundedSender() = default;
  explicit UnboundedSender(std::shared_ptr<detail::SenderToken<T>> t) : token_(std::move(t)) {}

  // Queues the value; false (the value is dropped) once the receiver is gone.
  bool send(T value) const {
    auto& st = *token_->st;
    std::lock_guard lk(st.mu);
    return st.offer(value) == TrySend::Sent;
  }

  bool receiver_gone() const { return token_->receiver_gone(); }

  explicit operator bool() const { return token_ != nullptr; }

 private:
  std::shared_ptr<detail::SenderToken<T>> token_;
};

template <class T>
struct Channel {
  Sender<T> tx;
  Receiver<T> rx;
};

template <class T>
struct UnboundedChannel {
  UnboundedSender<T> tx;
  Receiver<T> rx;
};

// A channel that holds at most `capacity` values (at least 1).
template <class T>
Channel<T> channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(std::make_shared<detail::SenderToken<T>>(st)), Receiver<T>(st)};
}

template <class T>
UnboundedChannel<T> unbounded_channel() {
  auto st = std::make_shared<detail::ChannelState<T>>(std::numeric_limits<std::size_t>::max());
  return {UnboundedSender<T>(std::make_shared<detail::SenderToken<T>>(st)), Receiver<T>(st)};
}

// The sending half of a one-shot: one value, once.
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(Sender<T> tx) : tx_(std::move(tx)) {}
  // Delivers the value; false when the receiver is gone (or a value was already sent).
  bool send(T value) {
    if (!tx_) return false;
    Sender<T> tx = std::move(tx_);
    tx_ = Sender<T>();
    return tx.try_send(std::move(value)) == TrySend::Sent;
  }
  explicit operator bool() const { return static_cast<bool>(tx_); }

 private:
  Sender<T> tx_;
};

template <class T>
struct Oneshot {
  OneshotSender<T> tx;
  Receiver<T> rx;  // recv() gives the value, or nullopt when the sender went without one
};

template <class T>
Oneshot<T> oneshot() {
  auto [tx, rx] = channel<T>(1);
  return {OneshotSender<T>(std::move(tx)), std::move(rx)};
}

}  // namespace olvane::rt
