// The state the device supervisor publishes for each known phone.
#pragma once

#include <utility>

#include "adb/device_state.h"

namespace olvane::discovery {

// The published state of one known phone.
struct DeviceStatus {
  enum class Kind {
    Online,   // some transport is online; `transport` is the kind of the first online one
    Pending,  // no transport online, but a connect is in flight or the phone is announced
    Absent,   // no transport and no announcement
    State,    // a transport exists but is not online: `state` is that of the first one
  };
  Kind kind = Kind::Absent;
  adb::TransportKind transport = adb::TransportKind::Usb;  // only for Online
  adb::DeviceState state;                                  // only for State

  static DeviceStatus online(adb::TransportKind transport) { return {Kind::Online, transport, {}}; }
  static DeviceStatus pending() { return {Kind::Pending, {}, {}}; }
  static DeviceStatus absent() { return {Kind::Absent, {}, {}}; }
  static DeviceStatus of(adb::DeviceState state) { return {Kind::State, {}, std::move(state)}; }

  bool is_online() const { return kind == Kind::Online; }
  bool operator==(const DeviceStatus&) const = default;
};

}  // namespace olvane::discovery
