// The simulator's command line, and the compact texts that describe a phone and its
// transports ("R58M123,usb,model=Pixel 7,wireless=192.168.1.5:37123").
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace olvane::sim {

enum class TransportKind { Usb, Tcp, Mdns };

// The connection states a transport can be in, as the ADB server names them.
enum class TransportState { Device, Offline, Unauthorized, Authorizing, Connecting };

std::string_view to_string(TransportState s);  // "device", "offline", …
std::optional<TransportState> parse_state(std::string_view word);
std::string_view to_string(TransportKind k);  // "usb", "tcp", "mdns"

// One transport item: "usb", "usb/unauthorized", "tcp=192.168.1.5:5555/offline",
// "mdns", "mdns=AbCdEf".
struct TransportSpec {
  TransportKind kind = TransportKind::Usb;
  std::string name;  // tcp: the address; mdns: the service suffix (empty: the phone's own)
  TransportState state = TransportState::Device;

  bool operator==(const TransportSpec&) const = default;
};

tl::expected<TransportSpec, std::string> parse_transport(std::string_view item);

// A phone: its serial first, then comma-separated items (see README.md).
struct PhoneSpec {
  std::string serial;
  std::map<std::string, std::string> props;  // getprop names
  std::vector<TransportSpec> transports;     // none given: one USB transport
  std::optional<std::string> wireless;       // ip:port
  std::optional<std::string> pairing;        // ip:port
  std::string pairing_code = "123456";
  std::string mdns_suffix;         // empty: derived from the serial
  std::set<std::string> packages;  // installed before the desktop comes
  std::set<std::string> faults;
  bool install_fail = false;
  std::optional<std::string> clipboard;

  bool operator==(const PhoneSpec&) const = default;
};

tl::expected<PhoneSpec, std::string> parse_phone(std::string_view spec);

struct Options {
  std::optional<std::uint16_t> adb_port;  // none: 5037 when free, else any free port
  std::vector<PhoneSpec> phones;
  std::filesystem::path events;   // the event log (none: nothing is recorded)
  std::filesystem::path control;  // a Unix socket for commands
  std::filesystem::path state;    // a folder that keeps phones' files across runs
  std::filesystem::path clips;    // H.264 clips (none: the ones made at build time)
  bool old_adb = false;           // answer as Debian's adb 29: no mDNS services, no pairing
  bool demo = false;
  bool help = false;
};

tl::expected<Options, std::string> parse_options(const std::vector<std::string>& args);

// The --help text.
std::string usage();

}  // namespace olvane::sim
