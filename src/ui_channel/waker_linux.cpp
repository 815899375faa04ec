/*
 * Wakes a sleeping thread through an eventfd counter: wake() adds one, wait() polls the descriptor
 * and reads the counter back to zero, so several wake-ups before one wait count as one.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "ui_channel/waker.h"

namespace olvane::ui_channel {

// The UI thread waits on an eventfd, which its loop can poll beside its other descriptors.
struct Waker::Impl {
  int fd = -1;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

Waker Waker::for_current_thread() {
  // One eventfd per thread, made on its first call; a Waker held elsewhere keeps it open after
  // this thread ends.
  thread_local std::shared_ptr<Impl> mine = [] {
    auto impl = std::make_shared<Impl>();
    impl->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return impl;
  }();
  return Waker(mine);
}

tl::expected<void, std::string> Waker::wake() const {
  std::uint64_t one = 1;
  // EAGAIN means the counter is full, so the descriptor is readable already.
  if (::write(impl_->fd, &one, sizeof one) == sizeof one || errno == EAGAIN) return {};
  return tl::unexpected(std::string(std::strerror(errno)));
}

bool Waker::wait(rt::Duration limit) const {
  pollfd p{impl_->fd, POLLIN, 0};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 1 << 30)));
  if (n <= 0) return false;
  std::uint64_t count;
  (void)::read(impl_->fd, &count, sizeof count);
  return true;
}

std::intptr_t Waker::native_handle() const { return impl_->fd; }

}  // namespace olvane::ui_channel
