/*
 * Works out the size of a picture in each format and rewrites NV12 pictures into it. The caller
 * sizes the output with layout(); convert() checks neither buffer's length.
 */
#include "vcam_host/pixels.h"

#include <cstring>

namespace olvane::vcam_host {

Layout layout(PixelFormat format, std::uint32_t width, std::uint32_t height) {
  // Widened before multiplying, so the product is not cut to 32 bits.
  const std::size_t pixels = std::size_t{width} * height;
  switch (format) {
    case PixelFormat::YUY2:
      return {pixels * 2, width * 2};
    case PixelFormat::NV12:
    case PixelFormat::I420:
      break;
  }
  // Chroma adds half the luma size: 4 × 2 pixels take 8 + 4 = 12 bytes.
  return {pixels * 3 / 2, width};
}

void convert(std::span<const std::uint8_t> nv12, std::uint32_t width, std::uint32_t height,
             PixelFormat format, std::span<std::uint8_t> out) {
  const std::size_t w = width, h = height, luma = w * h;
  const std::uint8_t* y = nv12.data();
  const std::uint8_t* uv = nv12.data() + luma;  // h / 2 rows of w bytes: U, V, U, V, …
  std::uint8_t* o = out.data();
  switch (format) {
    case PixelFormat::NV12:
      std::memcpy(o, y, luma * 3 / 2);
      return;
    case PixelFormat::I420: {
      std::memcpy(o, y, luma);
      std::uint8_t* u = o + luma;
      std::uint8_t* v = u + luma / 4;
      for (std::size_t i = 0; i < luma / 4; ++i) {
        u[i] = uv[2 * i];
        v[i] = uv[2 * i + 1];
      }
      return;
    }
    case PixelFormat::YUY2:
      // Each pair of pixels is Y0 U Y1 V; two rows share one chroma row.
      for (std::size_t r = 0; r < h; ++r) {
        const std::uint8_t* yr = y + r * w;
        // Rows 0 and 1 both read chroma row 0, rows 2 and 3 row 1.
        const std::uint8_t* cr = uv + (r / 2) * w;
        std::uint8_t* dst = o + r * w * 2;
        // c is both the luma column and the offset of its U byte: c = 2 writes bytes 4 to 7 from
        // Y2, U1, Y3, V1.
        for (std::size_t c = 0; c < w; c += 2) {
          dst[2 * c] = yr[c];
          dst[2 * c + 1] = cr[c];
          dst[2 * c + 2] = yr[c + 1];
          dst[2 * c + 3] = cr[c + 1];
        }
      }
      return;
  }
}

}  // namespace olvane::vcam_host
