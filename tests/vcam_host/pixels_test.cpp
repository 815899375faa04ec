// The camera's pixel formats: their layouts, and every byte of each conversion from NV12
// against the formats' plain definitions.
#include "vcam_host/pixels.h"

#include <gtest/gtest.h>

#include <vector>

namespace olvane::vcam_host {
namespace {

using u64 = std::uint64_t;

// Every byte differs from its neighbours, so that a misplaced byte shows.
std::vector<std::uint8_t> nv12_pattern(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> p(u64{w} * h * 3 / 2);
  for (u64 i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>((i * 7 + i / 251) % 256);
  return p;
}

TEST(Pixels, LayoutsAreTight) {
  EXPECT_EQ(layout(PixelFormat::NV12, 640, 360).size, 345'600u);
  EXPECT_EQ(layout(PixelFormat::NV12, 640, 360).stride, 640u);
  EXPECT_EQ(layout(PixelFormat::I420, 1280, 720).size, 1'382'400u);
  EXPECT_EQ(layout(PixelFormat::I420, 1280, 720).stride, 1280u);
  EXPECT_EQ(layout(PixelFormat::YUY2, 640, 480).size, 614'400u);
  EXPECT_EQ(layout(PixelFormat::YUY2, 640, 480).stride, 1280u);
}

TEST(Pixels, EachFormatHoldsTheSamePixels) {
  for (const auto& size : {std::pair{2u, 2u}, std::pair{6u, 4u}, std::pair{642u, 362u}}) {
    // Plain names, not a structured binding: clang 14 does not let lambdas capture those.
    const std::uint32_t w = size.first, h = size.second;
    const auto src = nv12_pattern(w, h);
    const u64 luma = u64{w} * h;
    const auto y = [&](u64 r, u64 c) { return src[r * w + c]; };
    const auto u = [&](u64 r, u64 c) { return src[luma + (r / 2) * w + (c / 2) * 2]; };
    const auto v = [&](u64 r, u64 c) { return src[luma + (r / 2) * w + (c / 2) * 2 + 1]; };

    std::vector<std::uint8_t> nv12(layout(PixelFormat::NV12, w, h).size, 0xEE);
    convert(src, w, h, PixelFormat::NV12, nv12);
    EXPECT_EQ(nv12, src);

    std::vector<std::uint8_t> i420(layout(PixelFormat::I420, w, h).size, 0xEE);
    convert(src, w, h, PixelFormat::I420, i420);
    std::vector<std::uint8_t> yuy2(layout(PixelFormat::YUY2, w, h).size, 0xEE);
    convert(src, w, h, PixelFormat::YUY2, yuy2);
    for (u64 r = 0; r < h; ++r)
      for (u64 c = 0; c < w; ++c) {
        // I420: the luma plane, then U and V planes of (w / 2) × (h / 2).
        ASSERT_EQ(i420[r * w + c], y(r, c)) << w << "x" << h << " " << r << "," << c;
        ASSERT_EQ(i420[luma + (r / 2) * (w / 2) + c / 2], u(r, c));
        ASSERT_EQ(i420[luma + luma / 4 + (r / 2) * (w / 2) + c / 2], v(r, c));
        // YUY2: per row, Y0 U Y1 V for each pair of pixels.
        const u64 pair = r * w * 2 + (c / 2) * 4;
        ASSERT_EQ(yuy2[pair + (c % 2) * 2], y(r, c)) << w << "x" << h << " " << r << "," << c;
        ASSERT_EQ(yuy2[pair + 1], u(r, c));
        ASSERT_EQ(yuy2[pair + 3], v(r, c));
      }
  }
}

}  // namespace
}  // namespace olvane::vcam_host
