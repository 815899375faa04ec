// Private files on Linux: created with mode 0600 so the key is never readable by others, even
// for a moment, and renamed into place only once complete.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "link/identity.h"

namespace olvane::link::detail {

std::error_code write_private_file(const std::filesystem::path& path,
                                   std::span<const std::uint8_t> data) {
  auto tmp = path;
  tmp += ".tmp";
  const auto fail = [&tmp](int fd) {
    const std::error_code ec(errno, std::generic_category());
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return ec;
  };
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fd);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fd);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(fd);
  if (::close(fd) != 0) return fail(-1);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(-1);
  return {};
}

}  // namespace olvane::link::detail
