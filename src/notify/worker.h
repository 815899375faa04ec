// The one thread that talks to the desktop's notifier. Showing a toast waits for the
// notification server's answer, which a stalled server can make seconds; no task of the
// runtime and no window may wait for that, so every such call is queued here, in order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace olvane::notify {

class Worker {
 public:
  Worker();
  // Drops what is still queued (the program is ending) after the running job, and ends.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs `job` on the worker after every job queued before it; returns at once.
  void queue(std::function<void()> job);

 private:
  void run();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool ending_ = false;
  std::thread thread_;  // last: starts once the rest is in place
};

}  // namespace olvane::notify
