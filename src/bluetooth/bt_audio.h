// The computer as a Bluetooth speaker for a paired phone: which phones can send it their sound,
// letting one of them in (and out again), and whether its sound is coming in right now.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace olvane::bluetooth {

// A paired device that can send its sound to the computer.
struct Device {
  std::string id;    // its Bluetooth address "AA:BB:..", the same under every adapter
  std::string name;  // what the user calls it (its alias), else its own name, else the address
  bool operator==(const Device&) const = default;
};

// How long the blocking calls wait. Tests shorten them; the program keeps the defaults.
struct Timeouts {
  // For the phone to take the audio connection: paging a phone out of range takes long.
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  // For the device to show as connected once the connection was accepted.
  std::chrono::milliseconds settle{std::chrono::seconds(5)};
  // For every other request to the Bluetooth service.
  std::chrono::milliseconds call{std::chrono::seconds(5)};
};

// The audio sink for paired phones: one per program, owned by the backend. Every member may be
// called from any thread. On Linux the sound server (PipeWire's Bluetooth plugin) offers the
// computer's sink to BlueZ; this class does the device's side over the system D-Bus.
class BtAudio {
 public:
  // Cheap: the system bus is connected on first use.
  BtAudio();
  explicit BtAudio(Timeouts timeouts);
  ~BtAudio();
  BtAudio(const BtAudio&) = delete;
  BtAudio& operator=(const BtAudio&) = delete;

  // The paired devices that can send sound, sorted by name (byte-wise); may be empty. Blocks:
  // call it from a worker. The error is a text for the user.
  tl::expected<std::vector<Device>, std::string> devices();

  // Lets the device `id` send its sound here from now on and asks it to connect: true when it
  // did, false when it did not answer (it stays enabled and may connect by itself later). Once
  // the device was found it counts as enabled, whatever the answer. Blocks up to
  // Timeouts::connect + Timeouts::settle. The error is a text for the user.
  tl::expected<bool, std::string> enable(const std::string& id);

  // Ends what enable began: drops the audio connection and the trust enable gave. Blocks
  // briefly; an id that is not enabled is left alone.
  void disable(const std::string& id);

  // Whether `id` is enabled. Quick: no request leaves the process.
  bool enabled(const std::string& id) const;

  // Whether `id` is enabled and its sound stream is set up. Quick: answered from what the
  // Bluetooth service last announced, never by asking it.
  bool playing(const std::string& id) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace olvane::bluetooth
