/*
 * Answers the questions of sys.h from the environment, the password database, /proc and POSIX
 * calls. Settings and data folders come from an XDG variable, then the home folder, then a
 * fallback. The private-folder functions share one first step, `create_private_dirs`, and differ
 * in the check that follows: `make_private_dir` follows a link and tightens the mode, while
 * `ensure_private_dir` changes nothing and refuses.
 */
#include <pthread.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "sys/fd.h"
#include "sys/sys.h"

namespace olvane::sys {
namespace fs = std::filesystem;

namespace {

// An XDG base folder: the variable when it holds an absolute path, else home + fallback.
std::optional<fs::path> xdg(const char* var, const char* fallback) {
  // A relative value counts as unset, as the XDG rules ask: with XDG_CONFIG_HOME=conf the result
  // is still ~/.config.
  if (auto v = env(var); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
  if (auto h = home()) return *h / fallback;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> home() {
  if (auto h = env("HOME"); h && !h->empty()) return fs::path(*h);
  // Reached when HOME is unset or empty, as it can be for a service.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return fs::path(pw->pw_dir);
  return std::nullopt;
}

fs::path config_base() { return xdg("XDG_CONFIG_HOME", ".config").value_or(fs::path(".")); }

fs::path data_base() {
  if (auto p = xdg("XDG_STATE_HOME", ".local/state")) return *p;
  std::error_code ec;
  return fs::temp_directory_path(ec);
}

fs::path runtime_dir() {
  if (auto v = env("XDG_RUNTIME_DIR"); v && !v->empty() && fs::path(*v).is_absolute())
    return fs::path(*v);
  // Without a session runtime folder, a per-user folder in the temporary folder keeps
  // two users of one machine apart.
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / ("olvane-" + std::to_string(getuid()));
}

fs::path exe() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return fs::path("olvane");
  return p;
}

std::string host_name() {
  std::array<char, 256> buf{};
  // One byte less than the buffer is offered, so the zeroed last byte ends the text even if the
  // name was cut short.
  if (gethostname(buf.data(), buf.size() - 1) != 0) return "localhost";
  return std::string(buf.data());
}

std::error_code create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return std::make_error_code(std::errc::invalid_argument);
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  // The root is its own parent, so the second test ends the recursion there. For a/b/c the parents
  // a and a/b are made first.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = create_private_dirs(dir.parent_path())) return parent;
  }
  // Another process may create the folder after the test above, so EEXIST is no failure here; the
  // next check tells a folder from a file of that name.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  if (!fs::is_directory(dir, ec)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::error_code make_private_dir(const fs::path& dir) {
  if (auto ec = create_private_dirs(dir)) return ec;
  // Followed when a link: a settings folder kept elsewhere by the user is still theirs.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return {errno, std::generic_category()};
  if (st.st_uid != ::getuid()) return std::make_error_code(std::errc::permission_denied);
  // Mode 0755 has 055 in common with 077 and becomes 0700; a folder that is already private is not
  // touched.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0)
    return {errno, std::generic_category()};
  return {};
}

std::error_code ensure_private_dir(const fs::path& dir) {
  if (auto ec = create_private_dirs(dir)) return ec;
  struct stat st {};
  // Unlike stat, lstat describes a link itself, which then fails the S_ISDIR test.
  if (::lstat(dir.c_str(), &st) != 0) return {errno, std::generic_category()};
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return std::make_error_code(std::errc::permission_denied);
  return {};
}

std::uint64_t raise_open_file_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // `lim` changes only on success, so the value returned is the limit really in force.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(lim.rlim_cur);
}

void Fd::reset() {
  // A negative descriptor means nothing is held; storing -1 afterwards makes a second call
  // harmless.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The system refuses a name longer than 15 bytes outright instead of shortening it, hence the cut.
void name_this_thread(const std::string& name) {
  (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::uint64_t process_id() { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace olvane::sys
