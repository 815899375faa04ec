// The bytes of the screen server's media streams: requests, packet headers and PCM samples.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace olvane::stream {

// What the screen server is asked to encode.
struct VideoParams {
  std::uint32_t max_size = 0;  // the picture's longer side in pixels; 0 keeps the phone's own
  std::uint32_t bit_rate = 0;  // bits per second
  std::uint32_t max_fps = 0;   // frames per second
  bool operator==(const VideoParams&) const = default;
};

// The header in front of every video packet, in bytes.
inline constexpr std::size_t HEADER_LEN = 12;
// The largest video payload accepted, in bytes (16 MiB); exactly this much is allowed.
inline constexpr std::uint32_t MAX_PACKET = 16777216;
// The most bytes one audio read takes: 20 ms of 48 kHz 16-bit stereo.
inline constexpr std::size_t AUDIO_READ = 3840;

// The fields of a video packet header.
struct PacketHeader {
  bool config = false;       // the payload is codec configuration, not a picture
  bool key_frame = false;    // the picture is a key frame
  std::uint64_t pts = 0;     // presentation time in microseconds (62 bits)
  std::uint32_t length = 0;  // payload bytes that follow the header
  bool operator==(const PacketHeader&) const = default;
};

// The screen video request: max_size, bit_rate and max_fps as big-endian 32-bit numbers.
std::array<std::uint8_t, 12> encode_params(const VideoParams& params);

// The camera request: the camera (1 front, 0 back), the 12 bytes of `params`, then the aspect
// flag (0 for a 16:9 picture when `wide`, 1 for 4:3), all big-endian 32-bit.
std::array<std::uint8_t, 20> camera_request(bool front, const VideoParams& params, bool wide);

// The sound request: a big-endian 32-bit zero.
std::array<std::uint8_t, 4> audio_request();

// Splits a video packet header: bit 63 configuration, bit 62 key frame, bits 0–61 the time,
// then the payload length (all big-endian).
PacketHeader parse_header(std::span<const std::uint8_t, HEADER_LEN> bytes);

// Signed 16-bit little-endian samples from `bytes`, with `carry` (the odd byte left over by
// the previous call) in front of them. An odd byte left at the end becomes the new `carry`,
// so the sample stream stays continuous however the reads split it.
std::vector<std::int16_t> samples(std::span<const std::uint8_t> bytes,
                                  std::optional<std::uint8_t>& carry);

}  // namespace olvane::stream
