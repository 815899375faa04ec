// The virtual microphone: while the webcam feature is on, the program itself is a PipeWire
// Audio/Source node "olvane_microphone" that plays the phone's microphone, so that any
// program can record it. The node lives exactly as long as the VirtualMic (and the process):
// a crash leaves nothing behind in the sound server.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <tl/expected.hpp>

namespace olvane::vmic {

inline constexpr const char* kNodeName = "olvane_microphone";
inline constexpr const char* kDescription = "Olvane microphone";
// The node's format, the same as the phone's microphone: 48 kHz stereo (a stereo stream into
// a mono node would be summed and clip).
inline constexpr int kRate = 48'000;
inline constexpr int kChannels = 2;

class VirtualMic {
 public:
  // Connects to the sound server and makes the node (waiting up to a second for the server to
  // show it). Error: the translated "no PipeWire sound server: {}" when none runs. Once made,
  // a server that goes away and comes back gets the node again by itself.
  static tl::expected<VirtualMic, std::string> create();

  VirtualMic(VirtualMic&&) noexcept;
  VirtualMic& operator=(VirtualMic&&) noexcept;
  // Removes the node.
  ~VirtualMic();

  // Queues the phone's 48 kHz stereo samples (interleaved left, right); never blocks. What the
  // recording programs have not taken within 0.2 s is dropped, oldest first; silence plays
  // while nothing comes.
  void play(std::span<const std::int16_t> samples);
  // Whether the node exists in the sound server now.
  bool connected() const;

  struct Impl;

 private:
  explicit VirtualMic(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether a node named kNodeName exists in the sound server now (blocks for a round trip;
// call from a worker). Error: the translated "no PipeWire sound server: {}".
tl::expected<bool, std::string> present();

}  // namespace olvane::vmic
