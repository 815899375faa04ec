// The pixel formats the camera node offers and how its NV12 source pictures become each of
// them. Every format is laid out tightly, planes one after the other in one block, which is
// what capture programs assume of a single-block camera buffer (libyuv's default strides).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace olvane::vcam_host {

// In order of preference: NV12 is the source's own; I420 and YUY2 are what many programs
// ask for. Never RGB: browsers refuse a camera that offers only that.
enum class PixelFormat { NV12, I420, YUY2 };

struct Layout {
  std::size_t size = 0;      // bytes of one picture
  std::uint32_t stride = 0;  // bytes per row of the first plane
};

// The layout of a width × height picture (both even) in `format`.
Layout layout(PixelFormat format, std::uint32_t width, std::uint32_t height);

// Writes the NV12 picture `nv12` (width × height) into `out` (layout(format, …).size bytes)
// as `format`.
void convert(std::span<const std::uint8_t> nv12, std::uint32_t width, std::uint32_t height,
             PixelFormat format, std::span<std::uint8_t> out);

}  // namespace olvane::vcam_host
