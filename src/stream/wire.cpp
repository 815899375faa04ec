/*
 * Converts between the streams' bytes and plain values, shifting byte by byte so that the host's
 * own byte order plays no part. Requests are built from 32-bit words, the video header is taken
 * apart with masks, and sound bytes are paired into samples. No state is kept here: the odd sound
 * byte lives with the caller.
 */
#include "stream/wire.h"

#include <algorithm>

namespace olvane::stream {

namespace {

void put_be32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
}

// Reads the first N bytes, so `bytes` must hold at least N; 01 02 with N = 2 gives 0x0102.
template <std::size_t N>
std::uint64_t get_be(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < N; ++i) v = (v << 8) | bytes[i];
  return v;
}

constexpr std::uint64_t kConfigBit = std::uint64_t{1} << 63;
// Also the source of the time mask: this bit minus one sets exactly the 62 bits below it.
constexpr std::uint64_t kKeyFrameBit = std::uint64_t{1} << 62;

}  // namespace

std::array<std::uint8_t, 12> encode_params(const VideoParams& params) {
  std::array<std::uint8_t, 12> out{};
  put_be32(out.data(), params.max_size);
  put_be32(out.data() + 4, params.bit_rate);
  put_be32(out.data() + 8, params.max_fps);
  return out;
}

std::array<std::uint8_t, 20> camera_request(bool front, const VideoParams& params, bool wide) {
  std::array<std::uint8_t, 20> out{};
  put_be32(out.data(), front ? 1 : 0);
  const auto p = encode_params(params);
  std::copy(p.begin(), p.end(), out.begin() + 4);
  put_be32(out.data() + 16, wide ? 0 : 1);
  return out;
}

std::array<std::uint8_t, 4> audio_request() { return {0, 0, 0, 0}; }

PacketHeader parse_header(std::span<const std::uint8_t, HEADER_LEN> bytes) {
  const std::uint64_t flags_and_pts = get_be<8>(bytes);
  return PacketHeader{
      .config = (flags_and_pts & kConfigBit) != 0,
      .key_frame = (flags_and_pts & kKeyFrameBit) != 0,
      .pts = flags_and_pts & (kKeyFrameBit - 1),
      .length = static_cast<std::uint32_t>(get_be<4>(bytes.subspan(8))),
  };
}

std::vector<std::int16_t> samples(std::span<const std::uint8_t> bytes,
                                  std::optional<std::uint8_t>& carry) {
  const std::size_t total = bytes.size() + (carry ? 1 : 0);
  std::vector<std::int16_t> out;
  out.reserve(total / 2);
  // Views the carry and `bytes` as one run: with a carry, index 0 is the carry and index 1 is
  // bytes[0].
  auto byte_at = [&](std::size_t i) -> std::uint8_t {
    if (!carry) return bytes[i];
    return i == 0 ? *carry : bytes[i - 1];
  };
  for (std::size_t i = 0; i + 1 < total; i += 2)
    out.push_back(static_cast<std::int16_t>(byte_at(i) | (byte_at(i + 1) << 8)));
  // An empty `bytes` with a carry makes total 1, so no sample comes out and the same byte is kept.
  if (total % 2 == 1)
    carry = byte_at(total - 1);
  else
    carry.reset();
  return out;
}

}  // namespace olvane::stream
