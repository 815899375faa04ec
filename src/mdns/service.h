// The plain values of service discovery: what a browse reports, what we announce, and which
// interfaces the daemon uses. Kept free of the runtime so that protocol code can use them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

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
  std::string type;  // the browsed type, "_adb-tls-connect._tcp.local."
  std::string
      full_name;     // "adb-R58M123-AbCdEf._adb-tls-connect._tcp.local."; empty for SearchStarted
  std::string host;  // the SRV target, "Android.local."
  std::uint16_t port = 0;
  std::vector<std::uint32_t> ipv4;  // addresses as big-endian numbers (192.168.1.5 = 0xC0A80105)
  std::vector<std::string> ipv6;    // textual
  std::map<std::string, std::string> txt;

  bool operator==(const ServiceEvent&) const = default;
};

// A service of ours to announce.
struct ServiceInfo {
  std::string instance;  // "Olvane on desk" (one DNS label, may hold spaces and UTF-8)
  std::string type;      // "_olvane._tcp.local."
  std::uint16_t port = 0;
  std::map<std::string, std::string> txt;
  // The host name the SRV record points at ("olvane-1a2b.local."); empty: one made from the
  // instance name. Its A records carry the addresses of each interface.
  std::string host;
};

struct Options {
  // Also use the loopback interface (tests run in a network namespace of their own).
  bool loopback = false;
  // Use only the loopback interface.
  bool only_loopback = false;
};

}  // namespace olvane::mdns
