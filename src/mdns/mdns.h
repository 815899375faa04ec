// Multicast DNS service discovery (DNS-SD over mDNS) on the local network: a browser that
// reports service instances as they are resolved and removed, and a responder that announces
// our own service. One Daemon runs both on every IPv4 interface.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "rt/channel.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace olvane::mdns {

// One thing the browser learnt about an instance of a browsed type.
struct ServiceEvent {
  enum class Kind {
    SearchStarted,  // the browse is running (its first query went out)
    Found,          // a PTR record named the instance; not resolved yet
    Resolved,       // SRV and at least one address are known (again, after a change)
    Removed,        // the instance said goodbye or its records expired
  };
  Kind kind = Kind::SearchStarted;
  std::string type;       // the browsed type, "_adb-tls-connect._tcp.local."
  std::string full_name;  // "adb-R58M123-AbCdEf._adb-tls-connect._tcp.local."; empty for SearchStarted
  std::string host;       // the SRV target, "Android.local."
  std::uint16_t port = 0;
  std::vector<std::uint32_t> ipv4;  // addresses as big-endian numbers (192.168.1.5 = 0xC0A80105)
  std::vector<std::string> ipv6;    // textual
  std::map<std::string, std::string> txt;
};

// A service of ours to announce.
struct ServiceInfo {
  std::string instance;  // "Olvane on desk" (one DNS label, may hold spaces and UTF-8)
  std::string type;      // "_olvane._tcp.local."
  std::uint16_t port = 0;
  std::map<std::string, std::string> txt;
};

struct Options {
  // Also use the loopback interface (tests run in a network namespace of their own).
  bool loopback = false;
  // Use only the loopback interface.
  bool only_loopback = false;
};

class Registration;

// The mDNS engine: its sockets, its record cache and the tasks serving them. Stopping it
// (destroying it) ends every browse stream and says goodbye for every registered service.
class Daemon {
 public:
  static tl::expected<std::unique_ptr<Daemon>, std::string> start(rt::Handle rt,
                                                                   Options options = {});
  virtual ~Daemon() = default;

  // Browses `type` ("_adb-tls-connect._tcp.local."): events for every instance as it is
  // found, resolved, changed and removed, into a channel of `capacity` (a slow reader makes
  // the daemon hold events back, never drop them). The stream ends when the daemon stops.
  virtual tl::expected<rt::Receiver<ServiceEvent>, std::string> browse(std::string type,
                                                                      std::size_t capacity = 32) = 0;

  // Probes for the name, announces the service and answers queries for it until the
  // registration is dropped, which sends a goodbye (TTL 0).
  virtual tl::expected<std::unique_ptr<Registration>, std::string> announce(ServiceInfo info) = 0;
};

class Registration {
 public:
  virtual ~Registration() = default;
  // The instance name finally used (a conflict found while probing renames it "Name (2)").
  virtual std::string instance() const = 0;
};

}  // namespace olvane::mdns
