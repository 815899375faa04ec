// How the ADB server sees one device: its state and how it is attached. Plain types, for
// the settings window as much as for the device supervisor.
#pragma once

#include <string>
#include <string_view>

namespace olvane::adb {

struct DeviceState {
  enum class Kind {
    Device,  // online and usable
    Offline,
    Unauthorized,
    Authorizing,
    Connecting,
    Recovery,
    Sideload,
    Bootloader,
    NoPermissions,  // text: the server's explanation
    Other,          // text: the state word as the server wrote it
  };
  Kind kind = Kind::Other;
  std::string text;  // only for NoPermissions and Other

  bool operator==(const DeviceState&) const = default;
};

// The state's name for logs: "Device", "Offline", …, NoPermissions("…"), Other("…").
std::string to_string(const DeviceState& state);

enum class TransportKind {
  Usb,
  Tcp,   // a plain wireless connection named by host and port
  Mdns,  // a wireless-debugging connection the server made from an mDNS announcement
  Emulator,
};

std::string_view to_string(TransportKind kind);

}  // namespace olvane::adb
