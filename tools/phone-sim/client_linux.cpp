/*
 * Runs the simulator as a child process and talks to it over two pipes and a file. start() makes a
 * temporary directory for the event log, spawns the program with the pipes as its standard input
 * and output, and takes the port from the first line it prints. After that command() writes a line
 * and reads one back, while events() and wait_event() parse what the log file gained since the
 * last look. Child owns the process, the pipe ends and the directory, so what start() has stored
 * there is cleaned up on an early return too.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

#include "client.h"

extern char** environ;

namespace olvane::sim {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kListening = "adb server listening on 127.0.0.1:";

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

struct PhoneSim::Child {
  pid_t pid = -1;
  int in = -1;          // the child's standard input
  int out = -1;         // the child's standard output
  std::string pending;  // output read but not yet taken as lines
  std::filesystem::path dir;
  std::filesystem::path events_file;
  std::uint16_t port = 0;
  std::streamoff events_read = 0;  // bytes of the event log parsed so far
  std::vector<Event> events;

  // The process ends before its log directory goes, since it may still be appending there. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  ~Child() {
    if (pid > 0) stop();
    close_fd(in);
    close_fd(out);
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  // The next line the child prints; nothing when it ends or the time runs out first.
  std::optional<std::string> read_line(Clock::time_point deadline) {
    for (;;) {
      // Buffered lines are handed out before the deadline is looked at, so one read that brought
      // two lines serves two calls, even if the time is up by the second.
      if (const auto nl = pending.find('\n'); nl != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{out, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      std::array<char, 4096> buf;
      const ssize_t n = ::read(out, buf.data(), buf.size());
      if (n <= 0) return std::nullopt;
      pending.append(buf.data(), static_cast<std::size_t>(n));
    }
  }

  // Parses the lines the event log gained since the last call.
  void read_events() {
    std::ifstream in_file(events_file, std::ios::binary);
    if (!in_file) return;
    in_file.seekg(events_read);
    std::string line;
    while (std::getline(in_file, line)) {
      if (in_file.eof()) break;  // a line still being written: taken next time
      // The added 1 is the newline that getline strips: the line "abc" moves the offset by 4. It
      // moves past complete lines only, so a half-written one is read again from its start.
      events_read += static_cast<std::streamoff>(line.size()) + 1;
      // With exceptions off, a line that isn't JSON becomes a discarded value. It still takes a
      // place, so event indexes match the lines of the log, and has() rejects it because it is not
      // an object.
      events.push_back(nlohmann::json::parse(line, nullptr, false));
    }
  }

  bool stop() {
    if (pid <= 0) return false;
    // Taking the id out first makes this a one-time step: a second call, or the destructor after
    // an explicit stop(), finds -1 and signals nobody. That matters because the system may reuse
    // the id after waitpid.
    const pid_t child = std::exchange(pid, -1);
    ::kill(child, SIGTERM);
    int status = 0;
    // The child's exit is polled every few milliseconds, up to a limit.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    pid_t done = 0;
    while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(5));
    if (done == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return false;
    }
    // Clean means that the child exited by itself with code 0. Death by a signal, SIGTERM
    // included, gives false.
    return done == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
};

PhoneSim::PhoneSim(std::unique_ptr<Child> child) : child_(std::move(child)) {}
PhoneSim::PhoneSim(PhoneSim&&) noexcept = default;
PhoneSim& PhoneSim::operator=(PhoneSim&&) noexcept = default;
PhoneSim::~PhoneSim() = default;

tl::expected<PhoneSim, std::string> PhoneSim::start(std::vector<std::string> args,
                                                    milliseconds patience) {
  auto child = std::make_unique<Child>();
  char dir_template[] = "/tmp/olvane-phone-sim-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr)
    return tl::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
  child->dir = dir_template;
  child->events_file = child->dir / "events.jsonl";

  const std::string program = OLVANE_PHONE_SIM_PATH;
  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  argv_s.insert(argv_s.end(), {"--events", child->events_file.string()});
  // Port 0 asks the system for a free port, so several simulators can run side by side; the number
  // is learned from the first line.
  if (std::find(args.begin(), args.end(), "--adb-port") == args.end() &&
      std::find(args.begin(), args.end(), "--demo") == args.end())
    argv_s.insert(argv_s.end(), {"--adb-port", "0"});
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  int to_child[2];
  int from_child[2];
  // O_CLOEXEC keeps the original pipe ends out of the new program; dup2 clears the flag on the
  // copies that become descriptors 0 and 1. If the child also held the writing end of its own
  // input, it would not see end of file when this side closes.
  if (::pipe2(to_child, O_CLOEXEC) != 0)
    return tl::unexpected(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return tl::unexpected(std::string("pipe: ") + std::strerror(errno));
  }
  child->in = to_child[1];
  child->out = from_child[0];
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  const int err =
      ::posix_spawn(&child->pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  // posix_spawn returns the error number instead of setting errno and leaves the pid unspecified
  // on failure, so it is reset to keep the destructor from signalling some other process.
  if (err != 0) {
    child->pid = -1;
    return tl::unexpected("can't start " + program + ": " + std::strerror(err));
  }

  const auto first = child->read_line(Clock::now() + patience);
  if (!first || !first->starts_with(kListening))
    return tl::unexpected("the simulator did not say where it listens (" +
                          first.value_or("no output") + ")");
  child->port = static_cast<std::uint16_t>(std::stoi(first->substr(kListening.size())));
  return PhoneSim(std::move(child));
}

std::uint16_t PhoneSim::adb_port() const { return child_->port; }

const std::filesystem::path& PhoneSim::events_file() const { return child_->events_file; }

std::string PhoneSim::command(std::string_view line, milliseconds patience) {
  std::string text(line);
  text += '\n';
  // A pipe may take only part of the text, so the rest is written from where the last write ended.
  // `patience` covers the reply, not this loop.
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(child_->in, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "error: the simulator does not take commands any more";
    at += static_cast<std::size_t>(n);
  }
  // After the first line the simulator prints nothing but replies, one per command.
  auto reply = child_->read_line(Clock::now() + patience);
  return reply ? *reply : "error: no reply to '" + std::string(line) + "'";
}

std::vector<PhoneSim::Event> PhoneSim::events() {
  child_->read_events();
  return child_->events;
}

std::optional<PhoneSim::Event> PhoneSim::wait_event(const Match& match, milliseconds patience,
                                                    std::size_t from) {
  const auto deadline = Clock::now() + patience;
  for (;;) {
    child_->read_events();
    // Each round starts again at `from`, so `match` can see the same event many times and should
    // not keep count. The log is read before the deadline is checked, so zero patience still finds
    // events already logged.
    for (std::size_t i = from; i < child_->events.size(); ++i)
      if (match(child_->events[i])) return child_->events[i];
    if (Clock::now() >= deadline) return std::nullopt;
    // The log is a file the child appends to: looked at again every few milliseconds.
    std::this_thread::sleep_for(milliseconds(5));
  }
}

PhoneSim::Match PhoneSim::has(nlohmann::json fields) {
  return [fields = std::move(fields)](const Event& e) {
    if (!e.is_object()) return false;
    for (const auto& [key, value] : fields.items())
      if (!e.contains(key) || e.at(key) != value) return false;
    return true;
  };
}

bool PhoneSim::stop() { return child_->stop(); }

}  // namespace olvane::sim
