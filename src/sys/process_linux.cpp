#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "sys/process.h"

extern char** environ;

namespace olvane::sys {

namespace {

std::string system_text(int err) { return std::system_category().message(err); }

// File actions for the child: standard input from /dev/null, and every descriptor above the
// standard three closed. Sockets and files opened without close-on-exec (asio's sockets among
// them) would otherwise live on in the child, and in whatever it leaves running: `adb
// start-server` leaves the server behind for good.
struct FileActions {
  FileActions() {
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t fa;
};

}  // namespace

std::string ExitStatus::to_string() const {
  return (signalled_ ? "signal: " : "exit status: ") + std::to_string(value_);
}

tl::expected<ExitStatus, ProcessError> run_process(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args) {
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  FileActions actions;
  pid_t pid = 0;
  // posix_spawnp searches PATH only for a name without a slash, as the shell would.
  const int rc = posix_spawnp(&pid, owned[0].c_str(), &actions.fa, nullptr, argv.data(), environ);
  if (rc != 0) {
    const auto kind = rc == ENOENT ? ProcessError::Kind::NotFound : ProcessError::Kind::Failed;
    return tl::unexpected(ProcessError{kind, system_text(rc)});
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return tl::unexpected(ProcessError{ProcessError::Kind::Failed, system_text(errno)});
  }
  if (WIFSIGNALED(status)) return ExitStatus::signalled(WTERMSIG(status));
  return ExitStatus::exited(WEXITSTATUS(status));
}

}  // namespace olvane::sys
