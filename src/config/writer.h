// Writes the settings file on a thread of its own, so that a window can change a setting in
// the middle of a frame. Saves asked for while a write runs fold into one more write of the
// newest settings: a burst costs at most two writes, and the file always ends with the last
// state.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "config/config.h"

namespace olvane::config {

class Writer {
 public:
  // `current` gives the settings to write; it is called on the writer's thread, once per write.
  Writer(std::filesystem::path file, std::function<Config()> current);
  // Writes what is still asked for, then ends the thread.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Asks for a write of the settings as they are now; returns at once. A failure is logged,
  // the settings in memory stay.
  void save();

 private:
  void run();

  std::filesystem::path file_;
  std::function<Config()> current_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool asked_ = false;
  bool ending_ = false;
  std::thread thread_;  // last: starts once the rest is in place
};

}  // namespace olvane::config
