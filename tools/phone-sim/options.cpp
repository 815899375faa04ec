/*
 * Turns the command line into an `Options` value, and the compact phone and transport texts into
 * their specs. Control runs downwards: the option loop hands each phone text to the phone parser,
 * which splits it at commas and passes transport items on to the transport parser. Each level
 * returns the first error as a message, and the option loop puts the option's name in front of a
 * phone's error. A table of state words serves both parsing and printing.
 */
#include "options.h"

#include <array>
#include <utility>

#include "phone.h"
#include "text/text.h"

namespace olvane::sim {
namespace {

// Read in both directions, by `to_string` and `parse_state`, so a state added here is at once
// printable and parseable. The array size has to grow with it.
constexpr std::array<std::pair<TransportState, std::string_view>, 5> kStates = {{
    {TransportState::Device, "device"},
    {TransportState::Offline, "offline"},
    {TransportState::Unauthorized, "unauthorized"},
    {TransportState::Authorizing, "authorizing"},
    {TransportState::Connecting, "connecting"},
}};

// Short names for the properties a test sets most.
const std::map<std::string, std::string, std::less<>> kPropKeys = {
    {"model", "ro.product.model"},           {"marketname", "ro.product.marketname"},
    {"name", "ro.product.marketname"},       {"product", "ro.product.name"},
    {"device", "ro.product.device"},         {"manufacturer", "ro.product.manufacturer"},
    {"release", "ro.build.version.release"}, {"sdk", "ro.build.version.sdk"},
};

bool is_address(std::string_view a) {
  const auto colon = a.rfind(':');
  return colon != std::string_view::npos && colon > 0 &&
         text::parse_number<std::uint16_t>(a.substr(colon + 1)).has_value();
}

tl::expected<std::string, std::string> address(std::string_view key, std::string_view value) {
  if (!is_address(value))
    return tl::unexpected(std::string(key) + " wants ip:port, not '" + std::string(value) + "'");
  return std::string(value);
}

}  // namespace

std::string_view to_string(TransportState s) {
  for (const auto& [state, word] : kStates)
    if (state == s) return word;
  return "unknown";
}

std::optional<TransportState> parse_state(std::string_view word) {
  for (const auto& [state, w] : kStates)
    if (w == word) return state;
  return std::nullopt;
}

std::string_view to_string(TransportKind k) {
  switch (k) {
    case TransportKind::Usb:
      return "usb";
    case TransportKind::Tcp:
      return "tcp";
    case TransportKind::Mdns:
      return "mdns";
  }
  return "usb";
}

tl::expected<TransportSpec, std::string> parse_transport(std::string_view item) {
  TransportSpec t;
  if (const auto slash = item.rfind('/'); slash != std::string_view::npos) {
    const auto state = parse_state(item.substr(slash + 1));
    if (!state)
      return tl::unexpected("unknown state '" + std::string(item.substr(slash + 1)) + "'");
    t.state = *state;
    item = item.substr(0, slash);
  }
  const auto eq = item.find('=');
  // With no '=' `eq` is npos, and `substr` then yields the whole item as the kind.
  const std::string_view kind = item.substr(0, eq);
  const std::string_view value = eq == std::string_view::npos ? "" : item.substr(eq + 1);
  // "usb" takes no value, so "usb=x" falls through to the unknown transport error.
  if (kind == "usb" && value.empty()) {
    t.kind = TransportKind::Usb;
  } else if (kind == "tcp") {
    auto a = address("tcp", value);
    if (!a) return tl::unexpected(a.error());
    t.kind = TransportKind::Tcp;
    t.name = *a;
  } else if (kind == "mdns") {
    t.kind = TransportKind::Mdns;
    t.name = value;
  } else {
    return tl::unexpected("unknown transport '" + std::string(item) + "'");
  }
  return t;
}

// Commas always separate items, so no value can contain one. Blanks around an item are trimmed,
// and only its first '=' separates key from value: "prop.a=b=c" sets property "a" to "b=c". When a
// single-valued item is repeated, the last one wins.
tl::expected<PhoneSpec, std::string> parse_phone(std::string_view spec) {
  const auto items = text::split(spec, ',');
  PhoneSpec p;
  p.serial = std::string(text::trim(items[0]));
  // Refusing '=' and ':' catches a spec whose serial was forgotten: "model=Pixel 7,usb" is an
  // error rather than a phone with an odd serial.
  if (p.serial.empty() || p.serial.find_first_of(" \t=:") != std::string::npos)
    return tl::unexpected("a phone begins with its serial, not '" + p.serial + "'");
  for (std::size_t i = 1; i < items.size(); ++i) {
    const std::string_view item = text::trim(items[i]);
    const auto eq = item.find('=');
    const std::string_view key = item.substr(0, eq);
    // A key without '=' gets an empty value. For "clipboard" this still sets the optional, to an
    // empty text, which differs from leaving the item out.
    const std::string value = eq == std::string_view::npos ? "" : std::string(item.substr(eq + 1));
    // "usb" and "mdns" are matched as prefixes because their state can follow without an '=': the
    // key of "usb/unauthorized" is the whole item. For "tcp" the state comes after the '=', so the
    // key is exact. A word such as "usbx" also lands here and is refused by `parse_transport`.
    if (key.starts_with("usb") || key == "tcp" || key.starts_with("mdns")) {
      auto t = parse_transport(item);
      if (!t) return tl::unexpected(t.error());
      // A suffix given on the transport becomes the phone's own too, just as the "suffix" item
      // sets it. Whichever comes later in the spec wins.
      if (t->kind == TransportKind::Mdns && !t->name.empty()) p.mdns_suffix = t->name;
      p.transports.push_back(*t);
    } else if (const auto prop = kPropKeys.find(key); prop != kPropKeys.end()) {
      p.props[prop->second] = value;
    } else if (key.starts_with("prop.")) {
      p.props[std::string(key.substr(5))] = value;
    } else if (key == "wireless" || key == "pairing") {
      auto a = address(key, value);
      if (!a) return tl::unexpected(a.error());
      (key == "wireless" ? p.wireless : p.pairing) = *a;
    } else if (key == "code") {
      p.pairing_code = value;
    } else if (key == "suffix") {
      p.mdns_suffix = value;
    } else if (key == "package") {
      p.packages.insert(value);
    } else if (key == "companion" && value.empty()) {
      p.packages.insert(std::string(kCompanionPackage));
    } else if (key == "fault") {
      p.faults.insert(value);
    } else if (key == "install-fail") {
      p.install_fail = true;
    } else if (key == "clipboard") {
      p.clipboard = value;
    } else {
      return tl::unexpected("unknown phone item '" + std::string(item) + "'");
    }
  }
  // A phone described without any transport gets a default one: USB, in state Device.
  if (p.transports.empty()) p.transports.push_back({});
  return p;
}

tl::expected<Options, std::string> parse_options(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Fetches the argument after the current option and moves `i` onto it, so the loop does not
    // read it as an option. Call it once per option. The next argument is taken whatever it looks
    // like: "--events --demo" names a file "--demo".
    const auto value = [&]() -> tl::expected<std::string, std::string> {
      if (i + 1 >= args.size()) return tl::unexpected(a + " needs a value");
      return args[++i];
    };
    if (a == "--help" || a == "-h") {
      // Parsing goes on after this, so a bad argument later on still gives an error instead of the
      // help.
      o.help = true;
    } else if (a == "--demo") {
      o.demo = true;
    } else if (a == "--old-adb") {
      o.old_adb = true;
    } else if (a == "--adb-port") {
      auto v = value();
      if (!v) return tl::unexpected(v.error());
      const auto port = text::parse_number<std::uint16_t>(*v);
      if (!port) return tl::unexpected("--adb-port wants a port number, not '" + *v + "'");
      o.adb_port = *port;
    } else if (a == "--phone") {
      auto v = value();
      if (!v) return tl::unexpected(v.error());
      auto p = parse_phone(*v);
      if (!p) return tl::unexpected("--phone: " + p.error());
      // Phones add up in the order given, whereas repeating one of the path options replaces its
      // value.
      o.phones.push_back(std::move(*p));
    } else if (a == "--events" || a == "--control" || a == "--state" || a == "--clips") {
      auto v = value();
      if (!v) return tl::unexpected(v.error());
      (a == "--events"    ? o.events
       : a == "--control" ? o.control
       : a == "--state"   ? o.state
                          : o.clips) = *v;
    } else {
      return tl::unexpected("unknown option '" + a + "' (see --help)");
    }
  }
  return o;
}

// Written by hand, so an option added to `parse_options` has to be added here as well.
std::string usage() {
  return R"(olvane-phone-sim: plays Android phones and their ADB server for Olvane's tests and demo.

Usage: olvane-phone-sim [options]
  --adb-port N     the ADB server's port (default 5037 when free; 0 picks a free port)
  --phone SPEC     a phone, e.g. R58M123,usb,model=Pixel 7,wireless=192.168.1.5:37123
                   (repeatable; see README.md for every item)
  --events FILE    write what the desktop did to FILE, one JSON object per line
  --control PATH   take commands on a Unix socket at PATH, one per line
  --state DIR      keep the phones' files and packages in DIR across runs
  --clips DIR      H.264 clips for the screen server (default: those made at build time)
  --old-adb        answer like Debian's adb 29: no mDNS services, no pairing
  --demo           one phone (OLVANE-DEMO) on a free port of its own, ready to mirror
  --help           this text

The first line on standard output is "adb server listening on 127.0.0.1:PORT". Commands
(one per line on standard input or the control socket) are answered "ok" or "error: …".
)";
}

}  // namespace olvane::sim
