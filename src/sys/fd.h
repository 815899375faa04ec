// A POSIX file descriptor that closes itself: for the Linux files of the modules, which keep
// descriptors no library object owns.
#pragma once

#include <utility>

namespace olvane::sys {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Closes the descriptor, if any (sys_linux.cpp).
  void reset();

 private:
  int fd_ = -1;
};

}  // namespace olvane::sys
