// For the network tests and the benchmark: python3-zeroconf as an independent mDNS peer in a
// child process (tests/mdns/peer.py, whose path the program defines as OLVANE_ZEROCONF_PEER),
// and the check that this process runs in a network namespace of its own.
#pragma once

#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.h"
#include "patience.h"

namespace olvane::test {

using json = nlohmann::json;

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
    const Pipe in = make_pipe();
    const Pipe out = make_pipe();
    // Debian's interpreter, which has the python3-zeroconf package (not a pyenv one); its
    // errors go to the test's output.
    pid_ = spawn({"/usr/bin/python3", "-u", OLVANE_ZEROCONF_PEER, interface},
                 {.in_fd = in.read, .out_fd = out.write, .err = ""});
    ::close(in.read);
    ::close(out.write);
    to_ = in.write;
    from_ = out.read;
    if (!wait_for([](const json& e) { return e["event"] == "ready"; }))
      throw std::runtime_error("the zeroconf peer did not start (is python3-zeroconf installed?)");
  }
  ~ZeroconfPeer() {
    send({{"op", "quit"}});
    ::close(to_);
    // zeroconf says goodbye for what it still has, then ends; after the patience it is killed.
    wait_exit(pid_);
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
    const auto deadline = std::chrono::steady_clock::now() + kProcessPatience;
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

  // Registers `name` (a full name) at 127.0.0.1:`port` for the host `server`; false when
  // zeroconf did not confirm.
  bool register_service(const std::string& type, const std::string& name, int port,
                        const std::string& server = "Android.local.",
                        const json& txt = json::object()) {
    send({{"op", "register"},
          {"type", type},
          {"name", name},
          {"port", port},
          {"server", server},
          {"addresses", {"127.0.0.1"}},
          {"txt", txt}});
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

}  // namespace olvane::test
