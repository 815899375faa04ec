// For the end-to-end tests: child processes started with an environment of the test's own (the
// program under test, a private D-Bus session bus, python3-dbusmock's notification server), and
// waiting on what they write, with a time limit.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace olvane::backend::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough never to run out on a loaded machine, short enough that a hang fails the test.
inline constexpr auto kPatience = 20s;

// Polls `cond` every few milliseconds until it holds; false when it does not within `patience`.
template <class F>
bool eventually(F cond, Clock::duration patience = kPatience) {
  const auto deadline = Clock::now() + patience;
  for (;;) {
    if (cond()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

inline std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline int count(std::string_view hay, std::string_view needle) {
  int n = 0;
  for (auto at = hay.find(needle); at != std::string_view::npos;
       at = hay.find(needle, at + needle.size()))
    ++n;
  return n;
}

// The resident memory of `pid` in KiB (VmRSS in /proc/PID/status); nothing when it is gone.
inline std::optional<long> resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

// A TCP port that was free on every address when asked; the program binds it soon after.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof addr;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("no free port");
  return ntohs(addr.sin_port);
}

// The environment a child gets: this process's own, with some variables set or removed.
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

  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& [name, value] : vars_) out.push_back(name + "=" + value);
    return out;
  }

 private:
  std::map<std::string, std::string> vars_;
};

// Starts `argv` (looked up on PATH) with `env`; its standard output goes to `out_fd` when
// given, else with its errors to `log_file`.
inline pid_t spawn(const std::vector<std::string>& argv, const Environment& env,
                   const fs::path& log_file, int out_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
  }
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

// Waits for `pid` to end, polling every few milliseconds: its exit status, -1 when a signal
// ended it, nothing when it still runs after `patience`.
inline std::optional<int> wait_exit(pid_t pid, Clock::duration patience = kPatience) {
  int status = 0;
  if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) != 0; }, patience))
    return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Ends `pid` with SIGTERM, or SIGKILL when that is not enough in time, and reaps it.
inline void end_process(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::kill(pid, SIGCONT);
  if (!wait_exit(pid)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

// Reads `fd` until end of stream or until the text holds a line end, within the patience.
inline std::string first_line(int fd) {
  std::string text;
  const auto deadline = Clock::now() + kPatience;
  while (text.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    std::array<char, 4096> buf{};
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  return text.substr(0, text.find('\n'));
}

struct Output {
  std::optional<int> status;
  std::string text;
};

// Runs a short command to its end: its status and standard output.
inline Output run(const std::vector<std::string>& argv, const Environment& env,
                  const fs::path& log_file) {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = spawn(argv, env, log_file, fds[1]);
  ::close(fds[1]);
  Output out;
  const auto deadline = Clock::now() + kPatience;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    std::array<char, 4096> buf{};
    const ssize_t n = ::read(fds[0], buf.data(), buf.size());
    if (n <= 0) break;
    out.text.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  out.status = wait_exit(pid);
  if (!out.status) end_process(pid);
  return out;
}

// A long-running child, ended (and reaped) when the object goes.
class Child {
 public:
  Child() = default;
  // With `capture`, its standard output is kept for first_line().
  Child(const std::vector<std::string>& argv, const Environment& env, const fs::path& log_file,
        bool capture = false) {
    std::array<int, 2> fds{-1, -1};
    if (capture && ::pipe2(fds.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = spawn(argv, env, log_file, fds[1]);
    if (capture) {
      ::close(fds[1]);
      out_ = fds[0];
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
  bool running() const { return pid_ > 0; }
  std::string first_line() const { return e2e::first_line(out_); }

  // Sends `sig` and waits for the child's end: its exit status, -1 when a signal ended it;
  // nothing when it was still running after `patience` (it is killed then).
  std::optional<int> signal_and_wait(int sig, Clock::duration patience) {
    if (pid_ <= 0) return std::nullopt;
    ::kill(pid_, sig);
    auto status = wait_exit(pid_, patience);
    if (!status) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    return status;
  }

  void stop() {
    if (pid_ > 0) end_process(std::exchange(pid_, -1));
    if (out_ >= 0) ::close(std::exchange(out_, -1));
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// ---- the private session bus and the notification server on it ----

inline const std::string kNotifications = "org.freedesktop.Notifications";
inline const std::string kNotificationsPath = "/org/freedesktop/Notifications";

// The configuration of a session bus listening in `dir`, with no service folders, so that
// nothing on it starts by itself.
inline std::string bus_config(const fs::path& dir) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:dir=" +
         dir.string() +
         "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
         "<allow own=\"*\"/></policy></busconfig>\n";
}

// Prints the arguments of every call of a method that the mock server took, one JSON list per
// line; a byte is shown as "byte:N" so that its D-Bus type is checked too.
inline const char* const kCallsScript = R"(
import dbus, json, sys
bus = dbus.SessionBus()
mock = dbus.Interface(bus.get_object(sys.argv[1], sys.argv[2]), 'org.freedesktop.DBus.Mock')
def plain(v):
    if isinstance(v, dbus.Byte): return 'byte:%d' % int(v)
    if isinstance(v, dict): return {str(k): plain(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)): return [plain(x) for x in v]
    if isinstance(v, dbus.Boolean): return bool(v)
    if isinstance(v, int): return int(v)
    return str(v)
for _, args in mock.GetMethodCalls(sys.argv[3]):
    print(json.dumps(plain(args), ensure_ascii=False, sort_keys=True))
)";

// The python3 that has the dbus and dbusmock modules (a python of the user's own may not).
inline const std::string kPython = "/usr/bin/python3";

}  // namespace olvane::backend::e2e
