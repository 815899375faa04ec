/*
 * Runs a loop on its own thread that sleeps until `save` or the destructor sets a flag under the
 * mutex, then writes the settings with the lock released.
 */
#include "config/writer.h"

#include <utility>

#include "log/log.h"

namespace olvane::config {

Writer::Writer(std::filesystem::path file, std::function<Config()> current)
    : file_(std::move(file)), current_(std::move(current)), thread_([this] { run(); }) {}

Writer::~Writer() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Writer::save() {
  {
    std::lock_guard lock(mu_);
    asked_ = true;
  }
  wake_.notify_one();
}

void Writer::run() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return asked_ || ending_; });
      // Tests the request, not `ending_`, so a pending save is written first and the next pass
      // ends the thread.
      if (!asked_) return;
      // Cleared before the settings are read: a change after this point asks again.
      asked_ = false;
    }
    if (auto r = current_().save(file_); !r) log::warn("saving config: " + r.error().text());
  }
}

}  // namespace olvane::config
