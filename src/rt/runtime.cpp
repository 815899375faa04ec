#include "rt/runtime.h"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/post.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "log/log.h"
#include "sys/sys.h"

namespace olvane::rt {
namespace detail {
namespace {

// Threads for blocking work, started as jobs arrive, up to a maximum.
class BlockingPool {
 public:
  explicit BlockingPool(unsigned max_threads) : max_(std::max(1u, max_threads)) {}

  bool submit(UniqueFunction<void()> job) {
    {
      std::lock_guard lk(st_->mu);
      if (st_->stopping) return false;
      st_->jobs.push_back(std::move(job));
      if (st_->idle == 0 && st_->live < max_) {
        ++st_->live;
        threads_.emplace_back([st = st_] { work(*st); });
        return true;
      }
    }
    st_->cv.notify_one();
    return true;
  }

  // Drops queued jobs and waits until `deadline` for running ones. When none runs, every
  // thread is joined, even with no grace: a finished job's captures (executors of the
  // runtime's context) are gone before the context is. Threads still busy at the deadline
  // are left to finish on their own (they keep the pool's state alive).
  void shutdown(Clock::time_point deadline) {
    std::deque<UniqueFunction<void()>> dropped;
    bool all_done = false;
    {
      std::unique_lock lk(st_->mu);
      st_->stopping = true;
      dropped.swap(st_->jobs);
      st_->cv.notify_all();
      all_done = st_->done.wait_until(lk, deadline, [this] { return st_->running == 0; });
    }
    dropped.clear();
    for (std::thread& t : threads_) {
      if (all_done)
        t.join();
      else
        t.detach();
    }
    threads_.clear();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable done;
    std::deque<UniqueFunction<void()>> jobs;
    bool stopping = false;
    unsigned idle = 0;
    unsigned live = 0;
    unsigned running = 0;  // jobs taken and not yet destroyed
  };

  static void work(State& st) {
    sys::name_this_thread("rt-blocking");
    std::unique_lock lk(st.mu);
    for (;;) {
      ++st.idle;
      st.cv.wait(lk, [&] { return st.stopping || !st.jobs.empty(); });
      --st.idle;
      if (st.jobs.empty()) break;
      UniqueFunction<void()> job = std::move(st.jobs.front());
      st.jobs.pop_front();
      ++st.running;
      lk.unlock();
      job();
      job = {};  // destroyed before the job counts as done
      lk.lock();
      --st.running;
      st.done.notify_all();
    }
    --st.live;
  }

  unsigned max_;
  std::shared_ptr<State> st_ = std::make_shared<State>();
  std::vector<std::thread> threads_;  // touched only under st_->mu or after shutdown
};

thread_local std::weak_ptr<Core> current_core;

}  // namespace

struct Core : std::enable_shared_from_this<Core> {
  explicit Core(unsigned blocking) : pool(blocking) {}

  std::optional<asio::io_context> io{std::in_place};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  BlockingPool pool;

  std::mutex mu;  // guards everything below
  std::condition_variable tasks_done;
  std::unordered_map<std::uint64_t, std::weak_ptr<TaskBase>> tasks;
  std::uint64_t next_id = 1;
  bool accepting = true;  // new tasks and blocking jobs are taken
  bool io_alive = true;   // posting to the context is allowed
};

JoinError classify_failure(std::exception_ptr e, bool abort_requested) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& err) {
    if (abort_requested && err.code() == asio::error::operation_aborted) return JoinError::Aborted;
    log::error("task failed", {{"error", err.what()}});
  } catch (const asio::multiple_exceptions& err) {
    // Every branch of a wait for the first of several events was cancelled together.
    if (abort_requested) return classify_failure(err.first_exception(), true);
    log::error("task failed", {{"error", err.what()}});
  } catch (const std::exception& err) {
    log::error("task failed", {{"error", err.what()}});
  } catch (...) {
    log::error("task failed", {{"error", "unknown exception"}});
  }
  return JoinError::Failed;
}

void finish_task(Core& core, std::uint64_t id) {
  std::lock_guard lk(core.mu);
  core.tasks.erase(id);
  if (core.tasks.empty()) core.tasks_done.notify_all();
}

}  // namespace detail

std::string_view to_string(JoinError e) {
  return e == JoinError::Aborted ? "task aborted" : "task failed";
}

void detail::TaskBase::abort() {
  abort_requested_.store(true, std::memory_order_release);
  asio::any_io_executor strand;
  {
    std::lock_guard lk(mu);
    strand = strand_;
  }
  if (!strand) return;
  // The signal is not thread-safe: emit it from the task's own strand.
  asio::post(strand, [self = std::static_pointer_cast<TaskBase>(shared_from_this())] {
    self->signal_.emit(asio::cancellation_type::terminal);
  });
}

Handle Handle::current() { return Handle(detail::current_core.lock()); }

bool Handle::launch(
    detail::UniqueFunction<std::shared_ptr<detail::TaskBase>(asio::io_context&, std::uint64_t)>
        make) const {
  if (!core_) return false;
  std::lock_guard lk(core_->mu);
  if (!core_->accepting) return false;
  std::uint64_t id = core_->next_id++;
  // Starting a task only queues it on its strand, so this holds the lock for an insert.
  std::shared_ptr<detail::TaskBase> task = make(*core_->io, id);
  core_->tasks.emplace(id, task);
  return true;
}

bool Handle::submit_blocking(detail::UniqueFunction<void()> job) const {
  if (!core_) return false;
  {
    std::lock_guard lk(core_->mu);
    if (!core_->accepting) return false;
  }
  return core_->pool.submit(std::move(job));
}

void Handle::post_if_alive(asio::any_io_executor ex, detail::UniqueFunction<void()> fn) const {
  std::lock_guard lk(core_->mu);
  if (core_->io_alive) {
    asio::post(ex, std::move(fn));
    // Let go of the executor while the context surely lives: a strand's last reference
    // unlinks it from its service.
    ex = {};
    return;
  }
  // Destroying a completion or a strand needs the context it belonged to, which is gone:
  // keep them, reachable, until the process ends.
  static std::mutex kept_mu;
  static auto* kept = new std::vector<detail::UniqueFunction<void()>>();
  std::lock_guard keep(kept_mu);
  kept->push_back([ex = std::move(ex), fn = std::move(fn)] {});
}

asio::any_io_executor Handle::executor() const {
  if (!core_) return {};
  std::lock_guard lk(core_->mu);
  if (!core_->io_alive) return {};
  return core_->io->get_executor();
}

Runtime::Runtime(RuntimeOptions options)
    : core_(std::make_shared<detail::Core>(options.blocking_threads)) {
  unsigned n = options.workers;
  if (n == 0) n = std::max(2u, std::thread::hardware_concurrency());
  core_->work.emplace(core_->io->get_executor());
  for (unsigned i = 0; i < n; ++i) {
    core_->workers.emplace_back(
        [core = core_.get(), weak = std::weak_ptr(core_), hook = options.on_worker_start] {
          // Named, so that a look at the process's threads says what each is.
          sys::name_this_thread("rt-worker");
          if (hook) hook();
          detail::current_core = weak;
          for (;;) {
            try {
              core->io->run();
              break;
            } catch (const std::exception& e) {
              // A handler that throws is a bug; keep the worker alive for the others.
              log::error("runtime worker", {{"error", e.what()}});
            }
          }
          detail::current_core.reset();
        });
  }
}

Runtime::~Runtime() { shutdown(Duration::zero()); }

void Runtime::shutdown(Duration grace) {
  const auto deadline = Clock::now() + grace;
  std::vector<std::shared_ptr<detail::TaskBase>> live;
  {
    std::lock_guard lk(core_->mu);
    if (!core_->io_alive) return;
    core_->accepting = false;
    for (auto& [id, weak] : core_->tasks)
      if (auto t = weak.lock()) live.push_back(std::move(t));
  }
  for (auto& t : live) t->abort();
  {
    std::unique_lock lk(core_->mu);
    core_->tasks_done.wait_until(lk, deadline, [this] { return core_->tasks.empty(); });
  }
  core_->pool.shutdown(deadline);
  core_->work.reset();
  core_->io->stop();
  for (std::thread& t : core_->workers) t.join();
  core_->workers.clear();
  {
    std::lock_guard lk(core_->mu);
    core_->io_alive = false;
  }
  for (auto& t : live) t->release_strand();
  // Destroys queued handlers and parked waiters, and with them the frames of tasks that
  // did not end in time.
  core_->io.reset();
  for (auto& t : live) t->abandon();
  std::lock_guard lk(core_->mu);
  core_->tasks.clear();
}

}  // namespace olvane::rt
