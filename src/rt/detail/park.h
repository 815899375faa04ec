// The waiting machinery under every channel, watch and join: a coroutine that cannot go on
// parks its completion handler in a list under the owner's mutex, and a wake-up only posts a
// "take attempt" to the waiter's executor. The value is taken there, when the operation
// completes, so an operation that is cancelled (a select or time-out that the other side won)
// never takes, and never loses, a value.
#pragma once

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace olvane::rt::detail {

class WaitList;

// One parked operation. Its state is guarded by the owner's mutex.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  enum class State { Parked, Woken, Done };
  virtual ~Waiter() = default;
  // Schedules a take attempt on the waiter's own executor.
  virtual void post_attempt() = 0;
  State state = State::Woken;
};

// A FIFO of parked waiters; every call is made under the owner's mutex.
class WaitList {
 public:
  void park_back(std::shared_ptr<Waiter> w) {
    w->state = Waiter::State::Parked;
    q_.push_back(std::move(w));
  }
  // A waiter that was woken but found nothing goes back to the head: it was first in line.
  void park_front(std::shared_ptr<Waiter> w) {
    w->state = Waiter::State::Parked;
    q_.push_front(std::move(w));
  }
  void remove(const Waiter* w) {
    auto it = std::find_if(q_.begin(), q_.end(), [w](const auto& p) { return p.get() == w; });
    if (it != q_.end()) q_.erase(it);
  }
  // Wakes the first parked waiter; posting is the only work done under the lock.
  void wake_one() {
    if (q_.empty()) return;
    std::shared_ptr<Waiter> w = std::move(q_.front());
    q_.pop_front();
    w->state = Waiter::State::Woken;
    w->post_attempt();
  }
  void wake_all() {
    while (!q_.empty()) wake_one();
  }
  bool empty() const { return q_.empty(); }
  // Hands every parked waiter to the caller, who destroys them outside the lock.
  void drain_into(std::vector<std::shared_ptr<Waiter>>& out) {
    for (auto& w : q_) {
      w->state = Waiter::State::Done;
      out.push_back(std::move(w));
    }
    q_.clear();
  }

 private:
  std::deque<std::shared_ptr<Waiter>> q_;
};

// The shared state of a channel, watch or task: its mutex guards its wait lists.
class Parkable : public std::enable_shared_from_this<Parkable> {
 public:
  virtual ~Parkable() = default;
  std::mutex mu;

  // Destroys every parked waiter. A parked handler owns its coroutine frame, which owns
  // the receiver that owns this state: a cycle that only this breaks (runtime shutdown).
  void drop_waiters() {
    std::vector<std::shared_ptr<Waiter>> dropped;
    {
      std::lock_guard lk(mu);
      for (WaitList* l : lists()) l->drain_into(dropped);
    }
    dropped.clear();  // outside the lock: frames being destroyed may lock this state
  }

  // Called under `mu` before the first park on an execution context.
  void register_with(asio::execution_context& ctx);

 protected:
  virtual std::vector<WaitList*> lists() = 0;

 private:
  std::vector<asio::execution_context*> registered_;
};

// Keeps weak references to every state that parked a waiter on this context, and drops
// their waiters when the context shuts down.
class ParkRegistry final : public asio::execution_context::service {
 public:
  using key_type = ParkRegistry;
  static inline asio::execution_context::id id;
  explicit ParkRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(std::weak_ptr<Parkable> p) {
    std::lock_guard lk(mu_);
    // Forget states that are gone, so a long-lived context doesn't collect them.
    if (states_.size() >= 64 && states_.size() >= 2 * live_at_last_sweep_) {
      std::erase_if(states_, [](const auto& w) { return w.expired(); });
      live_at_last_sweep_ = states_.size();
    }
    states_.push_back(std::move(p));
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Parkable>> states;
    {
      std::lock_guard lk(mu_);
      states.swap(states_);
    }
    for (auto& w : states)
      if (auto p = w.lock()) p->drop_waiters();
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<Parkable>> states_;
  std::size_t live_at_last_sweep_ = 0;
};

inline void Parkable::register_with(asio::execution_context& ctx) {
  if (std::find(registered_.begin(), registered_.end(), &ctx) != registered_.end()) return;
  registered_.push_back(&ctx);
  asio::use_service<ParkRegistry>(ctx).add(weak_from_this());
}

// g++ 12 at -O2 takes the nested optional that a receive's take returns for possibly
// uninitialised; it is always engaged where it is read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The parked operation for completion handler `Handler`; `Take` runs under the owner's mutex
// and yields the result once the operation can complete.
template <class R, class Take, class Handler>
class WaitOp final : public Waiter {
 public:
  WaitOp(std::shared_ptr<Parkable> owner, WaitList& list, Take take, Handler handler)
      : owner_(std::move(owner)),
        list_(list),
        take_(std::move(take)),
        handler_(std::move(handler)),
        slot_(asio::get_associated_cancellation_slot(handler_)),
        ex_(asio::get_associated_executor(handler_)) {}

  // Starts the operation: the first attempt is always posted, never run inline, so that a
  // branch of a select that is about to be cancelled cannot take a value.
  void start() {
    auto self = std::static_pointer_cast<WaitOp>(shared_from_this());
    if (slot_.is_connected()) {
      slot_.assign([weak = std::weak_ptr<WaitOp>(self)](asio::cancellation_type t) {
        if (t == asio::cancellation_type::none) return;
        if (auto w = weak.lock()) w->cancel();
      });
    }
    std::lock_guard lk(owner_->mu);
    owner_->register_with(asio::query(ex_, asio::execution::context));
    state = State::Woken;
    post_attempt();
  }

  void post_attempt() override {
    asio::post(ex_,
               [self = std::static_pointer_cast<WaitOp>(shared_from_this())] { self->attempt(); });
  }

 private:
  void attempt() {
    std::unique_lock lk(owner_->mu);
    if (state == State::Done) return;
    std::optional<R> r = take_();
    if (!r) {
      auto self = shared_from_this();
      if (first_)
        list_.park_back(std::move(self));
      else
        list_.park_front(std::move(self));
      first_ = false;
      return;
    }
    state = State::Done;
    lk.unlock();
    if (slot_.is_connected()) slot_.clear();
    Handler h = std::move(handler_);
    std::move(h)(std::error_code{}, std::move(*r));
  }

  void cancel() {
    std::unique_lock lk(owner_->mu);
    if (state == State::Done) return;
    if (state == State::Parked)
      list_.remove(this);
    else
      list_.wake_one();  // the wake-up this waiter got belongs to the next in line
    state = State::Done;
    lk.unlock();
    // dispatch, not post: a posted completion would let an outer select's timer win after
    // this branch was already decided.
    asio::dispatch(ex_, [h = std::move(handler_)]() mutable {
      std::move(h)(asio::error::operation_aborted, R{});
    });
  }

  std::shared_ptr<Parkable> owner_;
  WaitList& list_;
  Take take_;
  Handler handler_;
  asio::cancellation_slot slot_;
  asio::associated_executor_t<Handler> ex_;
  bool first_ = true;
};

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Awaits, on the calling coroutine, until `take` (run under owner->mu) yields a value.
// A cancelled wait completes with operation_aborted, which the coroutine sees as an exception.
template <class R, class Take>
auto park_until(std::shared_ptr<Parkable> owner, WaitList& list, Take take) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, R)>(
      [owner = std::move(owner), &list, take = std::move(take)](auto handler) mutable {
        using H = decltype(handler);
        auto op = std::make_shared<WaitOp<R, Take, H>>(std::move(owner), list, std::move(take),
                                                       std::move(handler));
        op->start();
      },
      asio::use_awaitable);
}

// A flag that one side raises and one task waits for: wakes a select when one of its
// sources may have become ready, and a sleeping task when its timer fires.
class Signal final : public Parkable {
 public:
  // Any thread; may be called under a source's lock (never the other way round).
  void notify() {
    std::lock_guard lk(mu);
    fired_ = true;
    waiters_.wake_one();
  }
  // Completes once the signal has fired since the last wait; the first check is posted.
  auto wait() {
    auto self = std::static_pointer_cast<Signal>(shared_from_this());
    return park_until<bool>(self, waiters_, [self]() -> std::optional<bool> {
      if (!self->fired_) return std::nullopt;
      self->fired_ = false;
      return true;
    });
  }

 protected:
  std::vector<WaitList*> lists() override { return {&waiters_}; }

 private:
  bool fired_ = false;
  WaitList waiters_;
};

}  // namespace olvane::rt::detail
