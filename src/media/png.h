// PNG writer for RGBA pictures (the application icon file); stores the pixels uncompressed.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace olvane::media {

// The bytes of a PNG file holding `rgba`: width × height pixels, rows top to bottom, each pixel
// red, green, blue, alpha (8 bits each, not premultiplied). The pixel data goes into zlib stored
// blocks, so nothing is compressed. `width` must not be zero and `rgba` must hold exactly
// width × height × 4 bytes; anything else is a programming error and stops the program.
std::vector<std::uint8_t> encode_rgba(std::uint32_t width, std::uint32_t height,
                                      std::span<const std::uint8_t> rgba);

// Appends one PNG chunk to `out`: big-endian length, the 4-character `type`, `data`, and the
// big-endian CRC-32 of type and data.
void chunk(std::vector<std::uint8_t>& out, std::string_view type,
           std::span<const std::uint8_t> data);

// CRC-32 as PNG and zlib use it (reflected polynomial 0xEDB88320). Pass the previous result
// as `crc` to continue over more bytes; 0 starts afresh.
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

// Adler-32 as zlib uses it (modulus 65521). Pass the previous result as `adler` to continue
// over more bytes; 1 starts afresh.
std::uint32_t adler32(std::span<const std::uint8_t> bytes, std::uint32_t adler = 1);

}  // namespace olvane::media
