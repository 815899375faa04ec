#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "sys/fd.h"
#include "sys/process.h"

extern char** environ;

namespace olvane::sys {

namespace {

std::string system_text(int err) { return std::system_category().message(err); }

ProcessError failed(int err) { return {ProcessError::Kind::Failed, system_text(err)}; }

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

namespace olvane::sys {

struct Child::Impl {
  pid_t pid = -1;
  Fd out;
  std::string pending;  // read but not yet a whole line
  std::optional<ExitStatus> status;

  std::optional<ExitStatus> reap(int flags) {
    if (status) return status;
    int raw = 0;
    pid_t got = 0;
    do {
      got = ::waitpid(pid, &raw, flags);
    } while (got < 0 && errno == EINTR);
    if (got == pid) {
      status = WIFSIGNALED(raw) ? ExitStatus::signalled(WTERMSIG(raw))
                                : ExitStatus::exited(WEXITSTATUS(raw));
    } else if (got < 0) {
      // Not ours to wait for any more (reaped elsewhere): it has ended, how is unknown.
      status = ExitStatus::exited(-1);
    }
    return status;
  }
};

tl::expected<Child, ProcessError> Child::spawn(const std::filesystem::path& program,
                                               const std::vector<std::string>& args,
                                               const std::filesystem::path& error_file) {
  auto out_pipe = make_pipe();
  if (!out_pipe) return tl::unexpected(out_pipe.error());
  FileActions actions;
  posix_spawn_file_actions_adddup2(&actions.fa, out_pipe->write.get(), 1);
  posix_spawn_file_actions_addopen(&actions.fa, 2, error_file.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  auto pid = olvane::sys::spawn(program, args, actions);
  if (!pid) return tl::unexpected(pid.error());
  out_pipe->write.reset();
  auto impl = std::make_unique<Impl>();
  impl->pid = *pid;
  impl->out = std::move(out_pipe->read);
  return Child(std::move(impl));
}

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (impl_) end();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
Child::~Child() {
  if (impl_) end();
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const auto end = impl_->pending.find('\n'); end != std::string::npos) {
      std::string line = impl_->pending.substr(0, end);
      impl_->pending.erase(0, end + 1);
      return line;
    }
    if (impl_->out.get() < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd watched{impl_->out.get(), POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    std::array<char, 512> buf{};
    const ssize_t n = ::read(impl_->out.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      impl_->out.reset();
      continue;
    }
    // A helper that prints without end is cut off rather than followed.
    if (impl_->pending.size() < 4096)
      impl_->pending.append(buf.data(), static_cast<std::size_t>(n));
  }
}

std::optional<ExitStatus> Child::exited() { return impl_->reap(WNOHANG); }

ExitStatus Child::end(std::chrono::milliseconds grace) {
  if (auto done = impl_->reap(WNOHANG)) return *done;
  ::kill(impl_->pid, SIGTERM);
  // Waiting without a timed waitpid: a pidfd tells when it has ended.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, impl_->pid, 0));
  if (pidfd >= 0) {
    pollfd watched{pidfd, POLLIN, 0};
    while (::poll(&watched, 1, static_cast<int>(grace.count())) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
  }
  if (auto done = impl_->reap(WNOHANG)) return *done;
  ::kill(impl_->pid, SIGKILL);
  return *impl_->reap(0);
}

}  // namespace olvane::sys
