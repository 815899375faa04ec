#include "media/png.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace olvane::media {
namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// A stored deflate block carries at most this many bytes (its length field is 16 bits).
constexpr std::size_t kMaxStoredBlock = 65535;
constexpr std::uint32_t kAdlerModulus = 65521;
// The most bytes Adler-32's sums can take in before the modulus must be applied to stay
// within 32 bits (the same bound zlib uses).
constexpr std::size_t kAdlerRun = 5552;

constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr auto kCrcTable = make_crc_table();

// Caller errors are bugs, not run-time conditions: stop in every build type, not only where
// assert() is compiled in.
void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "png: %s\n", what);
  std::abort();
}

void put_u32_be(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_u16_le(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Each row prefixed with filter byte 0 ("None").
std::vector<std::uint8_t> raw_scanlines(std::uint32_t width, std::uint32_t height,
                                        std::span<const std::uint8_t> rgba) {
  const std::size_t row = std::size_t{width} * 4;
  std::vector<std::uint8_t> raw;
  raw.reserve(std::size_t{height} * (row + 1));
  for (std::size_t y = 0; y < height; ++y) {
    raw.push_back(0);
    const auto line = rgba.subspan(y * row, row);
    raw.insert(raw.end(), line.begin(), line.end());
  }
  return raw;
}

// A zlib stream of stored blocks. An empty input still gets one (empty) final block so the
// stream stays well formed.
std::vector<std::uint8_t> zlib_stored(std::span<const std::uint8_t> raw) {
  const std::size_t blocks =
      std::max<std::size_t>(1, (raw.size() + kMaxStoredBlock - 1) / kMaxStoredBlock);
  std::vector<std::uint8_t> z;
  z.reserve(2 + blocks * 5 + raw.size() + 4);
  z.push_back(0x78);  // deflate, 32 KiB window
  z.push_back(0x01);  // no preset dictionary, fastest level; 0x7801 is a multiple of 31
  std::size_t at = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t len = std::min(kMaxStoredBlock, raw.size() - at);
    const bool last = b + 1 == blocks;
    z.push_back(last ? 1 : 0);  // BFINAL, BTYPE 00 (stored)
    put_u16_le(z, static_cast<std::uint16_t>(len));
    put_u16_le(z, static_cast<std::uint16_t>(~len));
    const auto piece = raw.subspan(at, len);
    z.insert(z.end(), piece.begin(), piece.end());
    at += len;
  }
  put_u32_be(z, adler32(raw));
  return z;
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  std::uint32_t c = ~crc;
  for (std::uint8_t b : bytes) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return ~c;
}

std::uint32_t adler32(std::span<const std::uint8_t> bytes, std::uint32_t adler) {
  std::uint32_t a = adler & 0xFFFF;
  std::uint32_t b = adler >> 16;
  while (!bytes.empty()) {
    const auto run = bytes.first(std::min(kAdlerRun, bytes.size()));
    for (std::uint8_t byte : run) {
      a += byte;
      b += a;
    }
    a %= kAdlerModulus;
    b %= kAdlerModulus;
    bytes = bytes.subspan(run.size());
  }
  return (b << 16) | a;
}

void chunk(std::vector<std::uint8_t>& out, std::string_view type,
           std::span<const std::uint8_t> data) {
  require(type.size() == 4, "chunk type must have 4 characters");
  require(data.size() <= 0x7FFFFFFF, "chunk data too long");
  put_u32_be(out, static_cast<std::uint32_t>(data.size()));
  const auto type_bytes = as_bytes(type);
  out.insert(out.end(), type_bytes.begin(), type_bytes.end());
  out.insert(out.end(), data.begin(), data.end());
  put_u32_be(out, crc32(data, crc32(type_bytes)));
}

std::vector<std::uint8_t> encode_rgba(std::uint32_t width, std::uint32_t height,
                                      std::span<const std::uint8_t> rgba) {
  require(width != 0, "width must not be zero");
  // Divided rather than multiplied out: width × height × 4 can overflow.
  const std::size_t row = std::size_t{width} * 4;
  require(rgba.size() % row == 0 && rgba.size() / row == height,
          "pixel data does not match width x height x 4");

  std::vector<std::uint8_t> header;
  put_u32_be(header, width);
  put_u32_be(header, height);
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter, no interlace

  const auto idat = zlib_stored(raw_scanlines(width, height, rgba));

  std::vector<std::uint8_t> png(kSignature.begin(), kSignature.end());
  png.reserve(kSignature.size() + 3 * 12 + header.size() + idat.size());
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", idat);
  chunk(png, "IEND", {});
  return png;
}

}  // namespace olvane::media
