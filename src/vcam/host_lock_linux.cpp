/*
 * Holds an exclusive flock on a file in the given folder for as long as a HostLock lives, and
 * takes the same lock around the removal of a leftover frame channel.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frame/shm.h"
#include "sys/sys.h"
#include "vcam/host_lock.h"

namespace olvane::vcam {

struct HostLock::Impl {
  int fd = -1;
  ~Impl() {
    // Closing the descriptor frees the lock. The file itself stays: unlinking it would let another
    // host lock a new file of the same name while this lock was still held.
    if (fd >= 0) ::close(fd);
  }
};

HostLock::HostLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HostLock::HostLock(HostLock&&) noexcept = default;
HostLock& HostLock::operator=(HostLock&&) noexcept = default;
HostLock::~HostLock() = default;

tl::expected<HostLock, LockError> HostLock::acquire(const std::filesystem::path& folder) {
  const auto file = folder / kHostLockName;
  if (auto ec = sys::ensure_private_dir(folder))
    return tl::unexpected(LockError{false, folder.string() + ": " + ec.message()});
  auto impl = std::make_unique<Impl>();
  // O_CLOEXEC keeps the descriptor out of programs started from here, which would otherwise hold
  // the lock on after this process ended.
  impl->fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (impl->fd < 0)
    return tl::unexpected(LockError{false, file.string() + ": " + std::strerror(errno)});
  if (::flock(impl->fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since building the message may change errno.
    const int err = errno;
    if (err == EWOULDBLOCK) return tl::unexpected(LockError{true, file.string() + " is held"});
    return tl::unexpected(LockError{false, file.string() + ": " + std::strerror(err)});
  }
  return HostLock(std::move(impl));
}

bool remove_stale_channel(const std::filesystem::path& folder, const std::string& channel) {
  // Holding the lock for the removal keeps a host that starts meanwhile from creating the
  // channel only to see it removed under it.
  auto lock = HostLock::acquire(folder);
  if (!lock && lock.error().held) return false;
  frame::Mapping::remove(channel);
  return true;
}

bool remove_stale_channel() {
  return remove_stale_channel(sys::runtime_dir(), frame::Mapping::channel_name());
}

}  // namespace olvane::vcam
