// Decoded pictures: YUV 4:2:0 (NV12 as a decoder lays it out, or separate planes) to RGBA for
// the screen, and the tight NV12 the virtual camera carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace olvane::media {

// Where a decoder's NV12 picture has its pixels: `width` × `height` visible, rows `stride`
// bytes apart in both planes.
struct FrameLayout {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t stride = 0;
};

// An RGBA picture: width × height × 4 bytes, rows top to bottom, bytes R, G, B, A.
struct Frame {
  std::vector<std::uint8_t> rgba;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// NV12 without padding: `width` luma bytes per row, then height / 2 chroma rows of `width`
// bytes; width and height even.
struct PackedNv12 {
  std::vector<std::uint8_t> bytes;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// One 4:2:0 picture in planes: `u` and `v` step `uv_step` bytes from one chroma sample to the
// next (1 for separate planes, 2 for NV12's interleaved plane, where v = u + 1).
struct Yuv420 {
  const std::uint8_t* y = nullptr;
  std::size_t y_stride = 0;
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
  std::size_t uv_stride = 0;
  std::size_t uv_step = 1;
  std::size_t width = 0;
  std::size_t height = 0;
};

// The decoder's NV12 picture as RGBA with the BT.601 limited-range equations. The luma plane
// may hold padded rows, found from the byte count; a picture whose bytes do not cover its
// chroma rows comes out all zero (transparent black), as do a zero width, height or stride and
// rows too short for the width (an odd width needs one byte more, for its last V sample).
Frame nv12_to_rgba(std::span<const std::uint8_t> bytes, const FrameLayout& layout);

// Converts `in` into `out` (rows `out_stride` bytes apart, at least width × 4 of them used),
// spread over `threads` bands of even row counts (0: as many as pays on this machine).
void yuv420_to_rgba(const Yuv420& in, std::uint8_t* out, std::size_t out_stride,
                    unsigned threads = 0);

// The decoder's picture repacked tightly at its even size; nothing when it does not fit.
std::optional<PackedNv12> pack_nv12(std::span<const std::uint8_t> bytes, const FrameLayout& layout);

// A decoded 4:2:0 picture (separate planes or NV12) as tight NV12 at its even size; nothing
// when that size is empty.
std::optional<PackedNv12> pack_yuv420(const Yuv420& in);
// The same into `out`, whose memory is reused when it is large enough; false (and `out`
// unchanged) when the size is empty.
bool pack_yuv420_into(const Yuv420& in, PackedNv12& out);

namespace detail {
// Lets the conversion use vectors wider than the baseline's where the processor has them (the
// default); tests turn it off to check the baseline path on the same machine.
void allow_wide_vectors(bool allowed);
}  // namespace detail

namespace reference {
// The equations pixel by pixel, as plain as they read: what the fast path must equal.
Frame nv12_to_rgba(std::span<const std::uint8_t> bytes, const FrameLayout& layout);
}  // namespace reference

}  // namespace olvane::media
