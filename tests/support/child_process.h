// Child processes for the tests that run other programs (POSIX): starting one with its
// standard streams redirected and, if need be, an environment of its own, reading its output,
// waiting for its end, and a virtual X server.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "patience.h"

extern char** environ;

namespace olvane::test {

// Whether `program` is on PATH, as spawn looks it up.
inline bool on_path(const std::string& program) {
  const char* path = ::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0)
      return true;
  }
  return false;
}

// Where a child's standard streams go: files, or with an empty path the test's own stream.
// A descriptor, when set, takes the place of its stream's file.
struct Stdio {
  std::string in = "/dev/null";
  int in_fd = -1;
  std::string out = "/dev/null";  // emptied first
  int out_fd = -1;
  // Appended to, so that the children of one test can share a log of their complaints.
  std::string err = "/dev/null";
  // The output goes where the errors go, in place of `out`.
  bool out_to_err = false;
};

// The environment a child gets: the test's own as it is when this is made, with some variables
// set or removed.
class Environment {
 public:
  Environment() {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string_view::npos)
        vars_[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
  }
  void set(const std::string& name, std::string value) { vars_[name] = std::move(value); }
  void unset(const std::string& name) { vars_.erase(name); }

  // NAME=value, as a process's environment holds them.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& [name, value] : vars_) out.push_back(name + "=" + value);
    return out;
  }

 private:
  std::map<std::string, std::string> vars_;
};

// Starts `argv` (looked up on PATH) with `env`, by default the test's environment; throws when
// it can't.
inline pid_t spawn(const std::vector<std::string>& argv, const Stdio& io = {},
                   const Environment& env = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (io.in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, io.in_fd, 0);
  } else if (!io.in.empty()) {
    posix_spawn_file_actions_addopen(&actions, 0, io.in.c_str(), O_RDONLY, 0);
  }
  if (io.out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, io.out_fd, 1);
  } else if (!io.out.empty() && !io.out_to_err) {
    posix_spawn_file_actions_addopen(&actions, 1, io.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  if (!io.err.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, io.err.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
  }
  if (io.out_fd < 0 && io.out_to_err) posix_spawn_file_actions_adddup2(&actions, 2, 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto entries = env.entries();
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("can't start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Waits for the child `pid` to end: its exit code, 128 + the signal's number when a signal
// ended it, or nothing when it could not be waited for or still ran after `limit` (it is then
// killed).
inline std::optional<int> wait_exit(pid_t pid,
                                    std::chrono::steady_clock::duration limit = kProcessPatience) {
  if (pid <= 0) return std::nullopt;  // waitpid would take any child
  int status = 0;
  pid_t got = 0;
  if (!eventually([&] { return (got = ::waitpid(pid, &status, WNOHANG)) != 0; }, limit)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
  }
  if (got != pid) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads from `fd` until end of stream, or until `stop` says the text so far is enough;
// false when `limit` passed first.
template <class Stop>
bool read_until(int fd, std::string& text, Stop stop,
                std::chrono::steady_clock::duration limit = kProcessPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!stop(text)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    std::array<char, 4096> buf{};
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) return true;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  return true;
}

// Both ends of a pipe; neither is inherited by children, except as a redirected stream.
struct Pipe {
  int read = -1;
  int write = -1;
};

inline Pipe make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  return {fds[0], fds[1]};
}

struct Output {
  int status = -1;  // as wait_exit gives it; -1 when the command did not end in time
  std::string text;
};

// Runs a short command (with `env`, by default the test's environment) to its end and returns
// what it wrote; its errors go to `err_file`.
inline Output run(const std::vector<std::string>& argv, const std::filesystem::path& err_file,
                  const Environment& env = {}) {
  Pipe p = make_pipe();
  const pid_t pid = spawn(argv, {.out_fd = p.write, .err = err_file.string()}, env);
  ::close(p.write);
  Output out;
  read_until(p.read, out.text, [](const std::string&) { return false; });
  ::close(p.read);
  out.status = wait_exit(pid).value_or(-1);
  return out;
}

// A long-running program, ended (and reaped) when the object goes.
class Child {
 public:
  Child() = default;
  // Its errors go to `log_file`, and its output with them unless `capture` keeps it for
  // first_line().
  Child(const std::vector<std::string>& argv, const std::filesystem::path& log_file,
        bool capture = false)
      : Child(argv, Environment(), log_file, capture) {}
  // The same with `env` in place of the test's environment.
  Child(const std::vector<std::string>& argv, const Environment& env,
        const std::filesystem::path& log_file, bool capture = false) {
    Pipe p;
    if (capture) p = make_pipe();
    pid_ = spawn(argv, {.out_fd = p.write, .err = log_file.string(), .out_to_err = !capture}, env);
    if (capture) {
      ::close(p.write);
      out_ = p.read;
    }
  }
  Child(Child&& o) noexcept { *this = std::move(o); }
  Child& operator=(Child&& o) noexcept {
    std::swap(pid_, o.pid_);
    std::swap(out_, o.out_);
    return *this;
  }
  ~Child() { stop(); }

  pid_t pid() const { return pid_; }

  // The first line it writes (without the line end); empty when none came in time.
  std::string first_line() {
    std::string text;
    read_until(out_, text, [](const std::string& t) { return t.find('\n') != std::string::npos; });
    return text.substr(0, text.find('\n'));
  }

  // Everything it writes up to and including the line `last` (lines end with '\n'); what
  // came when `last` did not come in time.
  std::string text_until_line(const std::string& last) {
    std::string text;
    const std::string wanted = last + "\n";
    read_until(out_, text, [&](const std::string& t) {
      return t.rfind(wanted, 0) == 0 || t.find("\n" + wanted) != std::string::npos;
    });
    return text;
  }

  // SIGTERM lets a server clean up (Xvfb removes its lock file); SIGCONT wakes a stopped
  // child to receive it.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::kill(pid_, SIGCONT);
      wait_exit(pid_);
      pid_ = -1;
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }
  void suspend() const {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }

  // Sends `sig` and waits for the child's end, as wait_exit does (it is killed when it still
  // runs after `limit`); nothing when there was no child.
  std::optional<int> signal_and_wait(int sig,
                                     std::chrono::steady_clock::duration limit = kProcessPatience) {
    if (pid_ <= 0) return std::nullopt;
    ::kill(pid_, sig);
    return wait_exit(std::exchange(pid_, -1), limit);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// A virtual X server on a display number it picks itself, ready when constructed; its
// complaints go to `err_file`.
class Xvfb {
 public:
  explicit Xvfb(const std::filesystem::path& err_file = "/dev/null")
      // -displayfd: the server chooses a free display and writes its number once it accepts
      // connections; -noreset: it stays as it is when its last client goes.
      : server_({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0",
                 "320x240x24"},
                err_file, true) {
    const std::string number = server_.first_line();
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    name_ = ":" + number;
  }

  // The display's name, as DISPLAY takes it.
  const std::string& name() const { return name_; }

  // Ends the server; every connection to it breaks.
  void stop() { server_.stop(); }

 private:
  Child server_;
  std::string name_;
};

}  // namespace olvane::test
