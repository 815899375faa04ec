// Phones that offer wireless debugging, as the mDNS browser sees them: which instance of the
// two ADB service types was resolved to which address, and which went away.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "mdns/mdns.h"
#include "rt/channel.h"
#include "rt/endpoint.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace olvane::discovery {

// The port to open a debugging connection to, announced while wireless debugging is on.
inline constexpr std::string_view kConnectType = "_adb-tls-connect._tcp.local.";
// The port of the pairing dialog, announced only while the phone shows it.
inline constexpr std::string_view kPairingType = "_adb-tls-pairing._tcp.local.";

// How many events a browse stream holds before its tasks wait for the reader.
inline constexpr std::size_t kBrowseCapacity = 32;

struct MdnsEvent {
  enum class Kind {
    Resolved,  // the instance was resolved to `address`
    Removed,   // the instance announced its departure
  };
  Kind kind = Kind::Resolved;
  std::string instance;     // "adb-R58M123-AbCdEf": the full name without "." and the type
  rt::TcpEndpoint address;  // only for Resolved; IPv4 from the browser
  bool pairing = false;     // the pairing type rather than the connect type

  static MdnsEvent resolved(std::string instance, rt::TcpEndpoint address, bool pairing) {
    return {Kind::Resolved, std::move(instance), address, pairing};
  }
  static MdnsEvent removed(std::string instance, bool pairing) {
    return {Kind::Removed, std::move(instance), {}, pairing};
  }

  bool operator==(const MdnsEvent&) const = default;
};

// `address` as text the ADB server accepts and names devices by: "192.168.1.5:37123",
// "[fe80::1]:5555".
std::string address_text(const rt::TcpEndpoint& address);

// For logs and test failures: "Resolved adb-X-y 10.0.0.5:5555 (pairing)", "Removed adb-X-y".
std::string to_string(const MdnsEvent& event);

// The daemon's event as an MdnsEvent: only resolutions (with an IPv4 address; the numerically
// smallest is taken) and removals of the two ADB types give one.
std::optional<MdnsEvent> convert(const mdns::ServiceEvent& event);

// The serial inside a phone's instance name "adb-<serial>-<suffix>"; nothing for any other
// form. The last "-" ends the serial, which may hold dashes itself.
std::optional<std::string> serial_from_instance(std::string_view instance);

// Owns a running mDNS daemon; dropping it stops the daemon, which ends every browse stream.
class Browser {
 public:
  // Starts the daemon on `rt`; the daemon's error text when it cannot start.
  static tl::expected<Browser, std::string> start(rt::Handle rt, mdns::Options options = {});
  // Wraps a daemon that is already running (another engine, or a fake in tests).
  Browser(rt::Handle rt, std::unique_ptr<mdns::Daemon> daemon);

  // Browses one service type per entry of `pairing_kinds` (false: connect, true: pairing),
  // all into one stream of up to kBrowseCapacity events that ends when every browse has
  // ended. The daemon's error for the first type that cannot be browsed.
  tl::expected<rt::Receiver<MdnsEvent>, std::string> browse(const std::vector<bool>& pairing_kinds);

 private:
  rt::Handle rt_;
  std::unique_ptr<mdns::Daemon> daemon_;
  // Declared after the daemon, so destroyed first: the forwarding tasks are told to stop
  // before the daemon ends their streams.
  std::vector<rt::AbortOnDrop> tasks_;
};

// How a flow gets its Browser: Browser::start on the current runtime unless tests say other.
using StartBrowser = std::function<tl::expected<Browser, std::string>()>;

// `start` when given, otherwise a Browser over the platform's daemon on the current runtime.
tl::expected<Browser, std::string> start_browser(const StartBrowser& start);

}  // namespace olvane::discovery
