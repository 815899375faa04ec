// The fast conversion against the plain equations, on random pictures of every shape that
// matters, and the edge cases of the decoder's layout.
#include "media/nv12.h"

#include <gtest/gtest.h>

#include <random>

namespace olvane::media {
namespace {

// A decoder-like NV12 buffer: `padded` luma rows of `stride` bytes, then the chroma rows.
std::vector<std::uint8_t> random_nv12(std::mt19937& rng, const FrameLayout& l, std::uint64_t padded,
                                      int lo = 0, int hi = 255) {
  std::uniform_int_distribution<int> byte(lo, hi);
  std::vector<std::uint8_t> out(l.stride * (padded + (l.height + 1) / 2));
  for (auto& b : out) b = static_cast<std::uint8_t>(byte(rng));
  return out;
}

class Nv12Paths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { detail::allow_wide_vectors(GetParam()); }
  void TearDown() override { detail::allow_wide_vectors(true); }
};
INSTANTIATE_TEST_SUITE_P(WideAndBaseline, Nv12Paths, ::testing::Bool());

TEST_P(Nv12Paths, EqualsTheEquationsOnRandomPicturesOfEveryShape) {
  std::mt19937 rng(7);
  struct Shape {
    std::uint64_t width, height, stride, padded;
  };
  const std::vector<Shape> shapes = {
      {2, 2, 2, 2},
      {1, 1, 2, 1},
      {3, 5, 4, 5},
      {7, 3, 8, 4},
      {16, 16, 16, 16},
      {33, 17, 64, 32},
      {64, 1, 64, 1},
      {1080, 2400, 1088, 2400},
      {1920, 1080, 1920, 1088},
      {721, 403, 768, 416},
      {8, 9, 16, 16},
  };
  for (const auto& s : shapes) {
    const FrameLayout l{s.width, s.height, s.stride};
    const auto bytes = random_nv12(rng, l, s.padded);
    const Frame want = reference::nv12_to_rgba(bytes, l);
    const Frame got = nv12_to_rgba(bytes, l);
    ASSERT_EQ(got.width, s.width);
    ASSERT_EQ(got.height, s.height);
    ASSERT_EQ(got.rgba, want.rgba) << s.width << "x" << s.height << " stride " << s.stride;
    // The picture is not all zero: the bytes covered it.
    EXPECT_NE(std::count(got.rgba.begin(), got.rgba.end(), 255), 0);
  }
}

TEST_P(Nv12Paths, EqualsTheEquationsAtEveryEdgeValue) {
  // Every (Y, U, V) corner and the values around the offsets, where clamping and the shift of
  // negative numbers decide.
  const std::vector<int> values = {0,   1,   15,  16,  17,  127, 128, 129,
                                   235, 236, 239, 240, 254, 255, 64,  192};
  const std::uint64_t n = values.size();
  // One pixel pair per (U, V) and both pixels with each Y: width 2 × n, one chroma row per U.
  const FrameLayout l{2 * n, 2 * n, 2 * n};
  std::vector<std::uint8_t> bytes(l.stride * (l.height + l.height / 2));
  for (std::uint64_t row = 0; row < l.height; ++row)
    for (std::uint64_t x = 0; x < l.width; ++x)
      bytes[row * l.stride + x] = static_cast<std::uint8_t>(values[(x + row) % n]);
  for (std::uint64_t crow = 0; crow < l.height / 2; ++crow)
    for (std::uint64_t i = 0; i < n; ++i) {
      bytes[l.stride * (l.height + crow) + 2 * i] = static_cast<std::uint8_t>(values[crow % n]);
      bytes[l.stride * (l.height + crow) + 2 * i + 1] = static_cast<std::uint8_t>(values[i]);
    }
  EXPECT_EQ(nv12_to_rgba(bytes, l).rgba, reference::nv12_to_rgba(bytes, l).rgba);
  // Spot values of the equations themselves: black, white and the saturated primaries.
  const FrameLayout one{2, 2, 2};
  auto pixel = [&](int y, int u, int v) {
    const std::vector<std::uint8_t> b = {
        static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(y),
        static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(v)};
    const auto f = nv12_to_rgba(b, one);
    return std::vector<int>(f.rgba.begin(), f.rgba.begin() + 4);
  };
  EXPECT_EQ(pixel(16, 128, 128), (std::vector<int>{0, 0, 0, 255}));
  EXPECT_EQ(pixel(235, 128, 128), (std::vector<int>{255, 255, 255, 255}));
  EXPECT_EQ(pixel(81, 90, 240), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(0, 255, 255)[3], 255);
}

TEST(Nv12ToRgba, APictureItsBytesDoNotCoverIsAllZero) {
  std::mt19937 rng(3);
  const FrameLayout l{64, 48, 64};
  auto bytes = random_nv12(rng, l, 48);
  bytes.pop_back();  // one byte short of the last chroma row
  const Frame f = nv12_to_rgba(bytes, l);
  ASSERT_EQ(f.rgba.size(), 64u * 48u * 4u);
  EXPECT_TRUE(std::all_of(f.rgba.begin(), f.rgba.end(), [](std::uint8_t b) { return b == 0; }));
  // Zero sizes, and rows too short for the width (an odd width needs its last V sample).
  for (const FrameLayout& bad : {FrameLayout{0, 4, 4}, FrameLayout{4, 0, 4}, FrameLayout{4, 4, 0},
                                 FrameLayout{8, 4, 4}, FrameLayout{5, 4, 5}}) {
    const std::vector<std::uint8_t> some(4096, 200);
    const Frame z = nv12_to_rgba(some, bad);
    EXPECT_EQ(z.rgba.size(), bad.width * bad.height * 4);
    EXPECT_TRUE(std::all_of(z.rgba.begin(), z.rgba.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(z.rgba, reference::nv12_to_rgba(some, bad).rgba);
  }
}

TEST(Nv12ToRgba, ReadsTheChromaPlaneAfterThePaddedRows) {
  // 1920 × 1080 in a buffer of 1088 rows: the chroma plane starts at row 1088, not 1080.
  const FrameLayout l{1920, 1080, 1920};
  std::vector<std::uint8_t> bytes(1920 * (1088 + 544), 128);
  std::fill(bytes.begin() + 1920 * 1080, bytes.begin() + 1920 * 1088, 0);          // padding rows
  for (std::size_t i = 1920 * 1088; i < bytes.size(); i += 2) bytes[i + 1] = 240;  // V high
  const Frame f = nv12_to_rgba(bytes, l);
  EXPECT_EQ(f.rgba, reference::nv12_to_rgba(bytes, l).rgba);
  EXPECT_EQ(f.rgba[0], 255);  // reddish: V came from the real chroma plane
}

TEST_P(Nv12Paths, PlanarAndBandedGiveTheSamePicture) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> byte(0, 255);
  const std::size_t w = 301, h = 199, ys = 320, cs = 160;
  std::vector<std::uint8_t> y(ys * h), u(cs * ((h + 1) / 2)), v(cs * ((h + 1) / 2));
  for (auto* p : {&y, &u, &v})
    for (auto& b : *p) b = static_cast<std::uint8_t>(byte(rng));
  // The same picture as NV12, for the reference.
  const FrameLayout l{w, h, ys};
  std::vector<std::uint8_t> nv12(ys * (h + (h + 1) / 2));
  std::copy(y.begin(), y.end(), nv12.begin());
  for (std::size_t r = 0; r < (h + 1) / 2; ++r)
    for (std::size_t i = 0; i < (w + 1) / 2; ++i) {
      nv12[ys * (h + r) + 2 * i] = u[cs * r + i];
      nv12[ys * (h + r) + 2 * i + 1] = v[cs * r + i];
    }
  const auto want = reference::nv12_to_rgba(nv12, l).rgba;
  Yuv420 in{y.data(), ys, u.data(), v.data(), cs, 1, w, h};
  for (unsigned threads : {1u, 2u, 3u, 8u}) {
    std::vector<std::uint8_t> out(w * h * 4);
    yuv420_to_rgba(in, out.data(), w * 4, threads);
    EXPECT_EQ(out, want) << threads << " bands";
  }
}

TEST(PackNv12, CutsToEvenSizesAndGivesUpOnWhatDoesNotFit) {
  const FrameLayout l{1081, 721, 1088};
  // 736 padded luma rows and their 368 chroma rows, as a decoder lays them out.
  std::vector<std::uint8_t> bytes(1088 * (736 + 368));
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i / 1088);
  const auto p = pack_nv12(bytes, l);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 1080u);
  EXPECT_EQ(p->height, 720u);
  EXPECT_EQ(p->bytes.size(), 1'166'400u);
  EXPECT_EQ(p->bytes[1080 * 5], 5);                                 // luma row 5 from row 5
  EXPECT_EQ(p->bytes[1080 * 720], static_cast<std::uint8_t>(736));  // chroma from the padded rows
  EXPECT_FALSE(pack_nv12(bytes, FrameLayout{1090, 720, 1088}));     // wider than the stride
  EXPECT_FALSE(pack_nv12(bytes, FrameLayout{1080, 1, 1088}));       // one row
  EXPECT_FALSE(pack_nv12({bytes.data(), 1088 * 100}, l));           // short
}

// Planes (as libavcodec gives them) and NV12 (as a hardware decoder does) pack to the same
// tight NV12, cut to even sizes.
TEST(PackYuv420, PlanesAndInterleavedChromaPackAlike) {
  constexpr std::size_t w = 7, h = 5, stride = 16, cstride = 8;
  std::vector<std::uint8_t> y(stride * h), u(cstride * 3), v(cstride * 3), nv(stride * 3);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<std::uint8_t>(i);
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < 4; ++c) {
      u[r * cstride + c] = static_cast<std::uint8_t>(100 + r * 10 + c);
      v[r * cstride + c] = static_cast<std::uint8_t>(200 + r * 10 + c);
      nv[r * stride + 2 * c] = u[r * cstride + c];
      nv[r * stride + 2 * c + 1] = v[r * cstride + c];
    }
  const Yuv420 planes{y.data(), stride, u.data(), v.data(), cstride, 1, w, h};
  const Yuv420 interleaved{y.data(), stride, nv.data(), nv.data() + 1, stride, 2, w, h};
  const auto a = pack_yuv420(planes);
  const auto b = pack_yuv420(interleaved);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->width, 6u);
  EXPECT_EQ(a->height, 4u);
  const std::vector<std::uint8_t> want{0,   1,   2,   3,   4,   5,    // luma rows
                                       16,  17,  18,  19,  20,  21,   //
                                       32,  33,  34,  35,  36,  37,   //
                                       48,  49,  50,  51,  52,  53,   //
                                       100, 200, 101, 201, 102, 202,  // chroma rows
                                       110, 210, 111, 211, 112, 212};
  EXPECT_EQ(a->bytes, want);
  EXPECT_EQ(b->bytes, want);
  EXPECT_FALSE(pack_yuv420(Yuv420{y.data(), stride, u.data(), v.data(), cstride, 1, 1, 5}));
}

// Chroma rows wide enough for the vector path and its tail (98 = 3 × 32 + 2 bytes), packed
// again into the memory of the previous picture.
TEST(PackYuv420, WideRowsInterleaveAlikeIntoReusedMemory) {
  constexpr std::size_t w = 98, h = 4, stride = 128, cstride = 64;
  std::vector<std::uint8_t> y(stride * h, 7), u(cstride * 2), v(cstride * 2), nv(stride * 2);
  for (std::size_t r = 0; r < 2; ++r)
    for (std::size_t c = 0; c < w / 2; ++c) {
      u[r * cstride + c] = static_cast<std::uint8_t>(r * 60 + c);
      v[r * cstride + c] = static_cast<std::uint8_t>(255 - r * 60 - c);
      nv[r * stride + 2 * c] = u[r * cstride + c];
      nv[r * stride + 2 * c + 1] = v[r * cstride + c];
    }
  PackedNv12 reused;
  ASSERT_TRUE(pack_yuv420_into(Yuv420{y.data(), stride, nv.data(), nv.data() + 1, stride, 2, w, h},
                               reused));
  const auto want = reused.bytes;
  const auto* memory = reused.bytes.data();
  ASSERT_TRUE(
      pack_yuv420_into(Yuv420{y.data(), stride, u.data(), v.data(), cstride, 1, w, h}, reused));
  EXPECT_EQ(reused.bytes, want);
  EXPECT_EQ(reused.bytes.data(), memory);
}

}  // namespace
}  // namespace olvane::media
