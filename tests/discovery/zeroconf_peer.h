// For the network tests and the benchmark: python3-zeroconf as an independent mDNS peer in a
// child process (tests/mdns/peer.py), and the check that this process runs in a network
// namespace of its own.
#pragma once

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace olvane::net_test {

using json = nlohmann::json;

// Long enough for zeroconf's probing and announcing on a loaded machine; a hang still fails
// the test instead of the run.
inline constexpr std::chrono::seconds kPeerPatience{20};

// Why this process may not run the network tests: every interface must be one of `allowed`,
// and loopback must be up with multicast on. Nothing when it is isolated.
inline std::optional<std::string> not_isolated(const std::set<std::string>& allowed = {"lo"}) {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return "getifaddrs failed";
  std::optional<std::string> why;
  bool lo_ok = false;
  for (const ifaddrs* i = head; i != nullptr; i = i->ifa_next) {
    if (!allowed.contains(i->ifa_name)) {
      why = std::string("interface ") + i->ifa_name + " is present";
      break;
    }
    if (i->ifa_flags & IFF_LOOPBACK)
      lo_ok = lo_ok || ((i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_MULTICAST));
  }
  ::freeifaddrs(head);
  if (!why && !lo_ok) why = "loopback is not up with multicast on";
  return why;
}

// python3-zeroconf on `interface` in a child process: commands in, events out, one JSON object
// a line.
class ZeroconfPeer {
 public:
  explicit ZeroconfPeer(const std::string& interface = "127.0.0.1") {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      // Debian's interpreter, which has the python3-zeroconf package (not a pyenv one).
      ::execl("/usr/bin/python3", "python3", "-u", OLVANE_ZEROCONF_PEER, interface.c_str(),
              nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (!wait_for([](const json& e) { return e["event"] == "ready"; }))
      throw std::runtime_error("the zeroconf peer did not start (is python3-zeroconf installed?)");
  }
  ~ZeroconfPeer() {
    send({{"op", "quit"}});
    ::close(to_);
    // zeroconf says goodbye for what it still has, then ends; after the patience it is killed.
    const auto deadline = std::chrono::steady_clock::now() + kPeerPatience;
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      ::poll(nullptr, 0, 10);
    }
    ::close(from_);
  }
  ZeroconfPeer(const ZeroconfPeer&) = delete;
  ZeroconfPeer& operator=(const ZeroconfPeer&) = delete;

  void send(const json& command) {
    const std::string line = command.dump() + "\n";
    (void)!::write(to_, line.data(), line.size());
  }

  // The first event that `match` accepts; the events before it stay for later waits.
  std::optional<json> wait_for(const std::function<bool(const json&)>& match) {
    const auto deadline = std::chrono::steady_clock::now() + kPeerPatience;
    for (;;) {
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (match(*it)) {
          json e = *it;
          pending_.erase(it);
          return e;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
      for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
        pending_.push_back(json::parse(buffer_.substr(0, nl)));
        buffer_.erase(0, nl + 1);
      }
    }
  }

  std::optional<json> wait_for(const std::string& event, const std::string& name) {
    return wait_for([&](const json& e) { return e["event"] == event && e["name"] == name; });
  }

  // Registers `name` (a full name) at 127.0.0.1:`port`; false when zeroconf did not confirm.
  bool register_service(const std::string& type, const std::string& name, int port) {
    send({{"op", "register"},
          {"type", type},
          {"name", name},
          {"port", port},
          {"server", "Android.local."},
          {"addresses", {"127.0.0.1"}},
          {"txt", json::object()}});
    return wait_for("registered", name).has_value();
  }

  bool move_service(const std::string& name, int port) {
    send({{"op", "update"}, {"name", name}, {"port", port}});
    return wait_for("updated", name).has_value();
  }

  bool unregister_service(const std::string& name) {
    send({{"op", "unregister"}, {"name", name}});
    return wait_for("unregistered", name).has_value();
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
  std::vector<json> pending_;
};

}  // namespace olvane::net_test
