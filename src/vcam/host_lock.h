// One camera host per user: the lock the host program holds while it serves the camera, and
// the clean-up the desktop program does at its start after a host that was killed (a killed
// host cannot remove its frame channel; the next one must not find an old picture in it).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <tl/expected.hpp>

namespace olvane::vcam {

// The lock file's name in the runtime folder (sys::runtime_dir()).
inline constexpr const char* kHostLockName = "olvane-vcam.lock";

struct LockError {
  bool held = false;  // another host holds the lock; otherwise the system refused (`text`)
  std::string text;
};

// Held while a camera host runs; the system lets go of it when the process ends, however it
// ends, so a lock file left behind never blocks the next host.
class HostLock {
 public:
  // Takes the lock in `folder` (created private when missing) without waiting.
  static tl::expected<HostLock, LockError> acquire(const std::filesystem::path& folder);

  HostLock(HostLock&&) noexcept;
  HostLock& operator=(HostLock&&) noexcept;
  ~HostLock();

  struct Impl;

 private:
  explicit HostLock(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// When no camera host of this user runs (its lock in `folder` is free), removes the frame
// channel `channel` a killed host left behind and returns true; false while a host runs.
bool remove_stale_channel(const std::filesystem::path& folder, const std::string& channel);
// The same for this user's runtime folder and frame channel: what the desktop program calls
// at its start.
bool remove_stale_channel();

}  // namespace olvane::vcam
