// The asynchronous runtime: worker threads running tasks, and a pool for blocking work.
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "rt/detail/unique_function.h"
#include "rt/task.h"

namespace olvane::rt {

struct RuntimeOptions {
  unsigned workers = 0;           // 0: one per core (at least 2)
  unsigned blocking_threads = 8;  // most blocking jobs that run at once
  // Runs on each worker thread before it takes work (for example to set up COM).
  std::function<void()> on_worker_start;
};

namespace detail {
struct Core;
// Classifies a task's exception: Aborted when the task was asked to stop and ended by the
// abort, otherwise Failed, logged once with the exception's text.
JoinError classify_failure(std::exception_ptr e, bool abort_requested);
void finish_task(Core& core, std::uint64_t id);
}  // namespace detail

// A cheap, copyable reference to a runtime: what tasks and components keep to spawn work.
class Handle {
 public:
  Handle() = default;
  explicit Handle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

  // The runtime of the calling worker thread; an empty handle elsewhere.
  static Handle current();

  // Starts `task` on a strand of its own. After shutdown the task never runs and its
  // handle reports Aborted.
  template <class T>
  JoinHandle<T> spawn(Task<T> task) const;

  // Starts `task` on `strand`, the strand of another task (`co_await asio::this_coro::executor`
  // in that task): the two never run at the same time. For the reader and the writer of one
  // connection whose stream is not thread-safe (TLS). Each task keeps its own abort.
  template <class T>
  JoinHandle<T> spawn_on(const asio::any_io_executor& strand, Task<T> task) const;

  // Runs `f` on the blocking pool and awaits its result (or its exception).
  template <class F>
  Task<std::invoke_result_t<F>> spawn_blocking(F f) const;

  // An executor of the runtime (for sockets and timers made outside a task).
  asio::any_io_executor executor() const;

  explicit operator bool() const { return core_ != nullptr; }

 private:
  template <class F>
  static Task<std::invoke_result_t<F>> run_blocking(Handle self, F f);

  // Under the runtime's lock, if it still takes work: `make` builds and starts a task on the
  // context with the given id and returns its state, which the runtime keeps for shutdown.
  bool launch(
      detail::UniqueFunction<std::shared_ptr<detail::TaskBase>(asio::io_context&, std::uint64_t)>
          make) const;
  // Queues a blocking job; false (the job is dropped) once the runtime shuts down.
  bool submit_blocking(detail::UniqueFunction<void()> job) const;
  // Posts `fn` to `ex` while the runtime's context lives; after that, `fn` and `ex` are kept
  // until the process ends: destroying a coroutine's handler or a strand needs the context
  // it belonged to. Takes the caller's executor so that no copy outlives the context.
  void post_if_alive(asio::any_io_executor ex, detail::UniqueFunction<void()> fn) const;

  std::shared_ptr<detail::Core> core_;
};

// Owns the worker threads, the blocking pool and every task.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();  // shutdown with no grace if not done yet
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Handle handle() const { return Handle(core_); }

  // Runs `task` on the runtime and blocks the calling thread until it ends.
  template <class T>
  typename JoinHandle<T>::Result block_on(Task<T> task) {
    return handle().spawn(std::move(task)).join_blocking();
  }

  // Aborts every task, waits at most `grace` for them and for running blocking jobs, then
  // stops the workers and destroys whatever is left. Called from outside the runtime's own
  // threads (a worker cannot wait for itself).
  void shutdown(Duration grace);

 private:
  std::shared_ptr<detail::Core> core_;
};

// Spawns on the current worker's runtime (see Handle::current).
template <class T>
JoinHandle<T> spawn(Task<T> task) {
  return Handle::current().spawn(std::move(task));
}

template <class F>
Task<std::invoke_result_t<F>> spawn_blocking(F f) {
  return Handle::current().spawn_blocking(std::move(f));
}

// ---- implementation ----

namespace detail {

template <class T>
Task<void> run_task(std::shared_ptr<TaskState<T>> st, Task<T> body) {
  // co_spawn may start a task right away on the spawning worker, while the runtime's lock is
  // held: the body waits for its own turn on the strand, so that it can spawn and end freely.
  auto own_turn = asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_await std::move(own_turn);
  Outcome<T> out{tl::unexpected(JoinError::Aborted)};
  try {
    if (!st->abort_requested()) {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
        out = std::monostate{};
      } else {
        out = co_await std::move(body);
      }
    }
  } catch (...) {
    out = tl::unexpected(classify_failure(std::current_exception(), st->abort_requested()));
  }
  st->complete(std::move(out));
}

}  // namespace detail

template <class T>
JoinHandle<T> Handle::spawn(Task<T> task) const {
  return spawn_on(asio::any_io_executor(), std::move(task));
}

template <class T>
JoinHandle<T> Handle::spawn_on(const asio::any_io_executor& shared, Task<T> task) const {
  std::shared_ptr<detail::TaskState<T>> st;
  bool started = launch([&](asio::io_context& io, std::uint64_t id) {
    asio::any_io_executor strand = shared ? shared : asio::make_strand(io);
    st = std::make_shared<detail::TaskState<T>>(strand);
    asio::co_spawn(strand, detail::run_task<T>(st, std::move(task)),
                   asio::bind_cancellation_slot(st->slot(), [core = core_, id](std::exception_ptr) {
                     detail::finish_task(*core, id);
                   }));
    return std::static_pointer_cast<detail::TaskBase>(st);
  });
  if (!started) {
    st = std::make_shared<detail::TaskState<T>>(asio::any_io_executor());
    st->complete(tl::unexpected(JoinError::Aborted));
  }
  return JoinHandle<T>(std::move(st));
}

template <class F>
Task<std::invoke_result_t<F>> Handle::spawn_blocking(F f) const {
  // The coroutine keeps its own copy of the handle: `this` may be a temporary.
  return run_blocking(*this, std::move(f));
}

template <class F>
Task<std::invoke_result_t<F>> Handle::run_blocking(Handle self, F f) {
  using R = std::invoke_result_t<F>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  using Signature = void(std::exception_ptr, std::optional<Value>);
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
      [self, f = std::move(f)](auto handler) mutable {
        auto ex = asio::get_associated_executor(handler);
        auto job = [self, f = std::move(f), handler = std::move(handler), ex]() mutable {
          std::exception_ptr failure;
          std::optional<Value> value;
          try {
            if constexpr (std::is_void_v<R>) {
              f();
              value.emplace();
            } else {
              value.emplace(f());
            }
          } catch (...) {
            failure = std::current_exception();
          }
          self.post_if_alive(std::move(ex),
                             [h = std::move(handler), failure, v = std::move(value)]() mutable {
                               std::move(h)(failure, std::move(v));
                             });
        };
        // When the pool is shutting down the job is dropped, and the handler with it: the
        // waiting task goes away with the runtime.
        (void)self.submit_blocking(std::move(job));
      },
      asio::use_awaitable);
  std::optional<Value> v = co_await std::move(op);
  if constexpr (!std::is_void_v<R>) co_return std::move(*v);
}

}  // namespace olvane::rt
