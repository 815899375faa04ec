#include "vcam/host_lock.h"

namespace olvane::vcam {

// On Windows the camera is a media source inside each program that uses it, and the frame
// channel is a named file mapping that goes with its last handle: nothing outlives a killed
// process, so there is neither a host to keep single nor a channel to clean up.
struct HostLock::Impl {};

HostLock::HostLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HostLock::HostLock(HostLock&&) noexcept = default;
HostLock& HostLock::operator=(HostLock&&) noexcept = default;
HostLock::~HostLock() = default;

tl::expected<HostLock, LockError> HostLock::acquire(const std::filesystem::path&) {
  return HostLock(std::make_unique<Impl>());
}

bool remove_stale_channel(const std::filesystem::path&, const std::string&) { return true; }
bool remove_stale_channel() { return true; }

}  // namespace olvane::vcam
