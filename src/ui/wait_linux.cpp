/*
 * Blocks in one poll over three descriptors and reports which of them woke it.
 */
#include <poll.h>

#include <array>
#include <cerrno>

#include "ui/wait.h"

namespace olvane::ui {

Woken wait_any(const WaitFor& what) {
  std::array<pollfd, 3> fds{
      {{what.waker, POLLIN, 0}, {what.tray, what.tray_events, 0}, {what.display, POLLIN, 0}}};
  // A negative descriptor is skipped by poll itself.
  int n = 0;
  do {
    n = ::poll(fds.data(), fds.size(), what.timeout_ms);
  } while (n < 0 && errno == EINTR);
  Woken w;
  // On a timeout or a failed poll, no flag is set.
  if (n <= 0) return w;
  w.waker = (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
  // poll reports errors and hang-ups even unasked, so those count here too.
  w.tray = fds[1].revents != 0;
  w.display = fds[2].revents != 0;
  return w;
}

}  // namespace olvane::ui
