// The downloads folder on Linux: the user's XDG download folder, else ~/Downloads; moving a
// received file to its name without replacing another; reading a file that is sent, from the
// page cache without waiting where it can.
#include <fcntl.h>  // AT_FDCWD
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <sys/uio.h>  // preadv2, RWF_NOWAIT
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "link/files.h"
#include "sys/sys.h"

namespace olvane::link {
namespace {

std::string error_text(int code) {
  return std::error_code(code, std::generic_category()).message();
}

}  // namespace

namespace detail {

tl::expected<bool, std::string> rename_no_replace(const std::filesystem::path& from,
                                                  const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int code = errno;
  if (code == EEXIST) return false;
  // Some file systems (network shares, older FUSE ones) do not take the flag. A hard link is
  // refused in the same way when the name is taken.
  if (code != EINVAL && code != ENOSYS && code != ENOTSUP) return tl::unexpected(error_text(code));
  if (::link(from.c_str(), to.c_str()) == 0) {
    // Stored; a temporary file that stays is removed at the next start.
    (void)::unlink(from.c_str());
    return true;
  }
  code = errno;
  if (code == EEXIST) return false;
  if (code != EPERM && code != ENOSYS && code != ENOTSUP) return tl::unexpected(error_text(code));
  // No hard links either (FAT, some shares): look, then move, the best such a file system
  // allows.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return false;
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  return tl::unexpected(error_text(errno));
}

struct SourceFile::Impl {
  int fd = -1;
  bool ended = false;  // a read came short: the file's end, as the sender saw it
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

SourceFile::SourceFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SourceFile::SourceFile(SourceFile&&) noexcept = default;
SourceFile& SourceFile::operator=(SourceFile&&) noexcept = default;
SourceFile::~SourceFile() = default;

tl::expected<SourceFile, std::string> SourceFile::open(const std::filesystem::path& path) {
  auto impl = std::make_unique<Impl>();
  impl->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (impl->fd < 0) return tl::unexpected(error_text(errno));
  return SourceFile(std::move(impl));
}

tl::expected<std::size_t, std::string> SourceFile::read(std::span<char> buf) {
  std::size_t got = 0;
  while (!impl_->ended && got < buf.size()) {
    const ssize_t n = ::read(impl_->fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(error_text(errno));
    if (n == 0) impl_->ended = true;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

SourceFile::Cached SourceFile::read_cached(std::span<char> buf) {
  Cached out;
  // RWF_NOWAIT reads only what the page cache holds and answers EAGAIN where it would wait
  // for the disk (EOPNOTSUPP where the file system cannot tell); the offset -1 reads on from
  // the file's position, as read does.
  while (!impl_->ended && out.count < buf.size()) {
    iovec io{buf.data() + out.count, buf.size() - out.count};
    const ssize_t n = ::preadv2(impl_->fd, &io, 1, -1, RWF_NOWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return out;
    if (n == 0) impl_->ended = true;
    out.count += static_cast<std::size_t>(n);
  }
  out.done = true;
  return out;
}

}  // namespace detail

std::filesystem::path downloads_folder() {
  const auto home = sys::home();
  std::error_code ec;
  if (!home) return std::filesystem::temp_directory_path(ec);
  std::ifstream in(sys::config_base() / "user-dirs.dirs");
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    if (auto dir = download_dir_from_user_dirs(text.str(), *home)) return *dir;
  }
  return *home / "Downloads";
}

}  // namespace olvane::link
