// One picture shared between the webcam feeder and the virtual camera, which run in different
// processes: a 64-byte header and an NV12 picture in shared memory, without a lock. The writer
// makes the header's sequence odd while it writes and even after; a reader accepts a copy only
// when the sequence was even before it and unchanged after it, and only while the picture is
// fresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace olvane::frame {

// The largest picture: 1920 × 1080 NV12.
inline constexpr std::size_t kMaxFrameLen = 3'110'400;
inline constexpr std::size_t kHeaderSize = 64;
inline constexpr std::size_t kMappingSize = kHeaderSize + kMaxFrameLen;
// Pictures older than this are not shown.
inline constexpr std::uint64_t kFreshMs = 1500;

struct SharedFrame {
  // Writes a width × height NV12 picture stamped `time_ms` (milliseconds since 1970) into
  // `view`, the whole shared mapping. A picture of another length, or larger than
  // kMaxFrameLen, is a programming error that stops the program.
  static void write(std::span<std::uint8_t> view, std::span<const std::uint8_t> nv12,
                    std::uint32_t width, std::uint32_t height, std::uint64_t time_ms);

  // Copies the picture into `out` when it is complete, exactly width × height and fresh at
  // `now_ms`; false otherwise (no picture yet, another size, stale, or a write kept it busy
  // through four attempts; a write under way is waited for, up to 2 ms each time).
  // `out` must hold exactly width × height × 3 / 2 bytes.
  static bool read(std::span<const std::uint8_t> view, std::span<std::uint8_t> out,
                   std::uint32_t width, std::uint32_t height, std::uint64_t now_ms);
};

}  // namespace olvane::frame
