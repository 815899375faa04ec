/*
 * Turns the text replies of the ADB server into values: device rows, the outcome of a wireless
 * connect, and mDNS services. The two list parsers cut the text into lines and pass each to a line
 * parser that returns nothing for a row it cannot read, so a bad row drops out without failing the
 * list. Nothing here does I/O or keeps state between calls; the operations fetch the text and pass
 * it in.
 */
#include "adb/devices.h"

#include <array>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <span>
#include <utility>

#include "adb/text_names.h"

namespace olvane::adb {

namespace {

using Kind = DeviceState::Kind;

// NoPermissions and Other have no entry: parse_device_line sets those two itself, because they
// carry text.
constexpr std::array<std::pair<std::string_view, Kind>, 8> kStates{{
    {"device", Kind::Device},
    {"offline", Kind::Offline},
    {"unauthorized", Kind::Unauthorized},
    {"authorizing", Kind::Authorizing},
    {"connecting", Kind::Connecting},
    {"recovery", Kind::Recovery},
    {"sideload", Kind::Sideload},
    {"bootloader", Kind::Bootloader},
}};

// Indexed by the numeric value of DeviceState::Kind, so the order must follow the enum's
// declaration.
constexpr std::array<std::string_view, 10> kStateNames{
    "Device",   "Offline",  "Unauthorized", "Authorizing",   "Connecting",
    "Recovery", "Sideload", "Bootloader",   "NoPermissions", "Other",
};

// The keys that end the free text of a "no permissions" state.
bool starts_with_field(std::string_view word) {
  // The colon is part of each key, so a bare word "device" inside the explanation does not end it.
  // A key added to apply_field belongs here too, or the explanation would swallow it.
  for (std::string_view key : {"usb:", "product:", "model:", "device:", "transport_id:"})
    if (word.starts_with(key)) return true;
  return false;
}

std::string join(std::span<const std::string_view> words) {
  std::string out;
  for (const auto w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

void apply_field(Device& d, std::string_view word) {
  // Only the first colon separates, so a value may contain more of them. A word without a colon is
  // ignored.
  const auto colon = word.find(':');
  if (colon == std::string_view::npos) return;
  const auto key = word.substr(0, colon);
  const auto value = word.substr(colon + 1);
  if (key == "usb") {
    d.usb = std::string(value);
  } else if (key == "product") {
    d.product = std::string(value);
  } else if (key == "model") {
    d.model = std::string(value);
  } else if (key == "device") {
    d.device = std::string(value);
  } else if (key == "transport_id") {
    d.transport_id = parse_number<std::uint64_t>(value);
  }
}

std::optional<Device> parse_device_line(std::string_view line) {
  const auto words = split_words(line);
  if (words.size() < 2) return std::nullopt;
  Device d;
  d.serial = std::string(words[0]);
  std::size_t fields_from = 2;
  // In "X no permissions (reason here) usb:1-1" the explanation starts at word 3 and `end` stops
  // at word 5: the text becomes "(reason here)" and the fields are read from word 5.
  if (words[1] == "no" && words.size() > 2 && words[2] == "permissions") {
    std::size_t end = 3;
    while (end < words.size() && !starts_with_field(words[end])) ++end;
    const std::span<const std::string_view> all(words);
    d.state = {Kind::NoPermissions, join(all.subspan(3, end - 3))};
    fields_from = end;
  } else {
    // Other is the fallback; an exact match in kStates replaces it and drops the text.
    d.state = {Kind::Other, std::string(words[1])};
    for (const auto& [word, kind] : kStates) {
      if (words[1] == word) d.state = {kind, {}};
    }
  }
  for (std::size_t i = fields_from; i < words.size(); ++i) apply_field(d, words[i]);
  return d;
}

// "1.2.3.4:5555" or "[fe80::1]:5555".
std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    // An IPv6 host has colons of its own, so the port is found by "]:". For "[fe80::1]:5555"
    // `close` is 8, the host is the 7 characters from 1, and the port starts at 10.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const auto port_number = parse_number<std::uint16_t>(port);
  if (!port_number) return std::nullopt;
  std::error_code ec;
  const std::string host_text(host);
  asio::ip::address addr;
  if (text.starts_with('['))
    addr = asio::ip::make_address_v6(host_text, ec);
  else
    addr = asio::ip::make_address_v4(host_text, ec);
  if (ec) return std::nullopt;
  return asio::ip::tcp::endpoint(addr, *port_number);
}

std::optional<MdnsService> parse_mdns_line(std::string_view line) {
  const auto fields = split(line, '\t');
  if (fields.size() < 3) return std::nullopt;
  const auto addr = parse_socket_address(trim(fields[2]));
  if (!addr) return std::nullopt;
  std::string_view type = fields[1];
  while (type.ends_with('.')) type.remove_suffix(1);
  return MdnsService{std::string(fields[0]), std::string(type), *addr};
}

}  // namespace

std::string to_string(const DeviceState& state) {
  std::string name(kStateNames[static_cast<std::size_t>(state.kind)]);
  if (state.kind == Kind::NoPermissions || state.kind == Kind::Other)
    name += "(" + debug_quote(state.text) + ")";
  return name;
}

std::string_view to_string(TransportKind kind) {
  switch (kind) {
    case TransportKind::Usb:
      return "Usb";
    case TransportKind::Tcp:
      return "Tcp";
    case TransportKind::Mdns:
      return "Mdns";
    case TransportKind::Emulator:
      return "Emulator";
  }
  return "Usb";
}

TransportKind Device::transport_kind() const {
  if (serial.find("._adb-tls-connect._tcp") != std::string::npos) return TransportKind::Mdns;
  if (serial.size() > 8 && serial.starts_with("emulator-")) return TransportKind::Emulator;
  if (!usb && serial.find(':') != std::string::npos) return TransportKind::Tcp;
  return TransportKind::Usb;
}

std::vector<Device> parse_devices_long(std::string_view text) {
  std::vector<Device> out;
  for (const auto line : split_lines(text))
    if (auto d = parse_device_line(line)) out.push_back(std::move(*d));
  return out;
}

// A failed connect can arrive as ordinary reply text, so whatever matches neither prefix becomes
// the error message.
Result<bool> parse_connect_reply(std::string_view text) {
  if (text.starts_with("already connected")) return true;
  if (text.starts_with("connected to")) return false;
  return tl::unexpected(AdbError::failed(std::string(trim(text))));
}

std::vector<MdnsService> parse_mdns_services(std::string_view text) {
  std::vector<MdnsService> out;
  for (const auto line : split_lines(text))
    if (auto s = parse_mdns_line(line)) out.push_back(std::move(*s));
  return out;
}

}  // namespace olvane::adb
