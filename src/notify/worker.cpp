/*
 * Runs queued jobs one by one on a single thread, passing them through a deque under one mutex.
 */
#include "notify/worker.h"

#include <utility>

namespace olvane::notify {

Worker::Worker() : thread_([this] { run(); }) {}

Worker::~Worker() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    ending_ = true;
    // Swapped out so that the jobs' captures are destroyed outside the lock.
    dropped.swap(jobs_);
  }
  wake_.notify_one();
  thread_.join();
}

void Worker::queue(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (ending_) return;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void Worker::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return ending_ || !jobs_.empty(); });
      if (ending_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Called unlocked, so a job may itself queue another; an escaping exception would terminate
    // the program.
    job();
  }
}

}  // namespace olvane::notify
