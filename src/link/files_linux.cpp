// The downloads folder on Linux: the user's XDG download folder, else ~/Downloads; moving a
// received file to its name without replacing another.
#include <fcntl.h>  // AT_FDCWD
#include <stdio.h>  // renameat2
#include <sys/stat.h>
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
