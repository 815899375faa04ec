#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "sys/process.h"

extern char** environ;

namespace olvane::sys {

namespace {

std::string system_text(int err) { return std::system_category().message(err); }

ProcessError failed(int err) { return {ProcessError::Kind::Failed, system_text(err)}; }

// A file descriptor, closed when it goes.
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
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct PipeEnds {
  Fd read;
  Fd write;
};

tl::expected<PipeEnds, ProcessError> make_pipe() {
  std::array<int, 2> fds{};
  // Close-on-exec: only the child's redirected copy (made by dup2) may outlive the spawn.
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return tl::unexpected(failed(errno));
  return PipeEnds{Fd(fds[0]), Fd(fds[1])};
}

// File actions for the child: standard input from /dev/null, and every descriptor above the
// standard three closed. Sockets and files opened without close-on-exec (asio's sockets among
// them) would otherwise live on in the child, and in whatever it leaves running: `adb
// start-server` leaves the server behind for good.
struct FileActions {
  FileActions() {
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t fa;
};

tl::expected<pid_t, ProcessError> spawn(const std::filesystem::path& program,
                                        const std::vector<std::string>& args,
                                        FileActions& actions) {
  posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawnp searches PATH only for a name without a slash, as the shell would.
  const int rc = posix_spawnp(&pid, owned[0].c_str(), &actions.fa, nullptr, argv.data(), environ);
  if (rc != 0) {
    const auto kind = rc == ENOENT ? ProcessError::Kind::NotFound : ProcessError::Kind::Failed;
    return tl::unexpected(ProcessError{kind, system_text(rc)});
  }
  return pid;
}

tl::expected<ExitStatus, ProcessError> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return tl::unexpected(failed(errno));
  }
  if (WIFSIGNALED(status)) return ExitStatus::signalled(WTERMSIG(status));
  return ExitStatus::exited(WEXITSTATUS(status));
}

// Reads both pipes until each reports its end, keeping up to kMaxCapturedOutput of each.
void drain(Fd& out_fd, std::string& out, Fd& err_fd, std::string& err) {
  std::array<char, 4096> buf{};
  while (out_fd.get() >= 0 || err_fd.get() >= 0) {
    std::array<pollfd, 2> watched{pollfd{out_fd.get(), POLLIN, 0}, pollfd{err_fd.get(), POLLIN, 0}};
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      // Closing them lets a child blocked on a full pipe end (EPIPE) rather than hang.
      out_fd.reset();
      err_fd.reset();
      return;
    }
    const std::array<std::pair<Fd*, std::string*>, 2> streams{{{&out_fd, &out}, {&err_fd, &err}}};
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (watched[i].fd < 0 || watched[i].revents == 0) continue;
      const ssize_t n = ::read(watched[i].fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        streams[i].first->reset();
        continue;
      }
      std::string& text = *streams[i].second;
      const auto keep = std::min(static_cast<std::size_t>(n), kMaxCapturedOutput - text.size());
      text.append(buf.data(), keep);
    }
  }
}

}  // namespace

std::string ExitStatus::to_string() const {
  return (signalled_ ? "signal: " : "exit status: ") + std::to_string(value_);
}

tl::expected<ExitStatus, ProcessError> run_process(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args) {
  FileActions actions;
  auto pid = spawn(program, args, actions);
  if (!pid) return tl::unexpected(pid.error());
  return wait_for(*pid);
}

tl::expected<ProcessOutput, ProcessError> run_process_output(const std::filesystem::path& program,
                                                             const std::vector<std::string>& args) {
  auto out_pipe = make_pipe();
  if (!out_pipe) return tl::unexpected(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return tl::unexpected(err_pipe.error());
  FileActions actions;
  posix_spawn_file_actions_adddup2(&actions.fa, out_pipe->write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions.fa, err_pipe->write.get(), 2);
  auto pid = spawn(program, args, actions);
  if (!pid) return tl::unexpected(pid.error());
  // Our copies of the write ends go, so that the reads end with the child's.
  out_pipe->write.reset();
  err_pipe->write.reset();
  std::string out;
  std::string err;
  drain(out_pipe->read, out, err_pipe->read, err);
  auto status = wait_for(*pid);
  if (!status) return tl::unexpected(status.error());
  return ProcessOutput{*status, std::move(out), std::move(err)};
}

}  // namespace olvane::sys
