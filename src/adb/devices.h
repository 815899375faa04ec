// What the ADB server says about devices: the long device list, how a device is attached,
// the reply to a wireless connect, and the services it found by mDNS.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/device_state.h"
#include "adb/error.h"
#include "rt/endpoint.h"

namespace olvane::adb {

// One row of the long device list.
struct Device {
  std::string serial;
  DeviceState state;
  std::optional<std::string> product;
  std::optional<std::string> model;
  std::optional<std::string> device;
  std::optional<std::string> usb;  // only for devices attached by USB
  std::optional<std::uint64_t> transport_id;

  bool is_online() const { return state.kind == DeviceState::Kind::Device; }
  TransportKind transport_kind() const;

  bool operator==(const Device&) const = default;
};

// The devices of a long device list ("host:devices-l", "host:track-devices-l"), in the order
// of its lines. Lines with fewer than two words are skipped; unknown words are ignored.
std::vector<Device> parse_devices_long(std::string_view text);

// The reply to "host:connect:…": true when the device was already connected, false when it
// is connected now; Failed with the server's explanation otherwise.
Result<bool> parse_connect_reply(std::string_view text);

// One wireless-debugging service the server found by mDNS.
struct MdnsService {
  std::string name;  // the service instance name
  std::string type;  // e.g. "_adb-tls-connect._tcp", without trailing dots
  rt::TcpEndpoint addr;

  bool operator==(const MdnsService&) const = default;
};

// The reply to "host:mdns:services": one service per line of TAB-separated name, type and
// address; lines that do not read are skipped.
std::vector<MdnsService> parse_mdns_services(std::string_view text);

}  // namespace olvane::adb
