#include "core/icon.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>

namespace olvane::core {
namespace {

using Pixel = std::array<int, 4>;

Pixel pixel_at(const std::vector<std::uint8_t>& rgba, std::uint32_t size, std::uint32_t col,
               std::uint32_t row) {
  const std::size_t at = (std::size_t{row} * size + col) * 4;
  return {rgba.at(at), rgba.at(at + 1), rgba.at(at + 2), rgba.at(at + 3)};
}

constexpr Pixel kTransparent = {0, 0, 0, 0};
constexpr Pixel kTile = {10, 10, 10, 255};
constexpr Pixel kRim = {51, 51, 51, 255};
constexpr Pixel kDrawing = {237, 237, 237, 255};

struct Probe {
  std::string what;
  std::uint32_t col;
  std::uint32_t row;
  Pixel expected;
};

// At 128 pixels one pixel is one design unit, so each landmark of the drawing falls on whole
// pixels.
TEST(AppIcon, LandmarksAtDesignSize) {
  const auto icon = app_icon_rgba(128);
  ASSERT_EQ(icon.size(), 65'536u);
  const Probe probes[] = {
      {"top-left corner", 0, 0, kTransparent},
      {"top-right corner", 127, 0, kTransparent},
      {"bottom-left corner", 0, 127, kTransparent},
      {"bottom-right corner", 127, 127, kTransparent},
      {"just outside the top edge", 64, 3, kTransparent},
      {"rim below the top edge", 64, 4, kRim},
      {"inner rim below the top edge", 64, 5, kRim},
      {"rim at the left edge", 4, 64, kRim},
      {"tile inside the rim", 64, 6, kTile},
      {"tile left of the phone", 30, 64, kTile},
      {"inside the phone", 64, 64, kTile},
      {"left side of the phone outline", 40, 64, kDrawing},
      // The outline is 5 units wide: half of the pixels at either side lie on it, so they
      // blend 237 and 10 half and half (123.5, rounded up).
      {"tile left of the outline", 36, 64, kTile},
      {"outer edge of the outline", 37, 64, {124, 124, 124, 255}},
      {"inner edge of the outline", 42, 64, {124, 124, 124, 255}},
      {"tile right of the outline", 43, 64, kTile},
      {"top of the phone outline", 64, 18, kDrawing},
      {"camera dot", 64, 28, kDrawing},
      {"top of the camera dot", 64, 26, kDrawing},
      {"below the camera dot", 64, 31, kTile},
      {"home bar", 64, 96, kDrawing},
      {"home bar near its left end", 57, 96, kDrawing},
      {"between camera dot and outline", 64, 23, kTile},
  };
  for (const auto& p : probes) {
    EXPECT_EQ(pixel_at(icon, 128, p.col, p.row), p.expected) << p.what;
  }
}

TEST(AppIcon, EdgesAreSmoothedByCoverage) {
  const auto icon = app_icon_rgba(128);
  int partial_alpha = 0;
  int mixed_grey = 0;
  for (std::size_t at = 0; at < icon.size(); at += 4) {
    const int grey = icon[at];
    const int alpha = icon[at + 3];
    EXPECT_TRUE(icon[at + 1] == grey && icon[at + 2] == grey) << "pixel " << at / 4;
    if (alpha == 0) {
      EXPECT_EQ(grey, 0) << "pixel " << at / 4;
      continue;
    }
    EXPECT_GE(grey, 10);
    EXPECT_LE(grey, 237);
    if (alpha < 255) ++partial_alpha;
    if (grey != 10 && grey != 51 && grey != 237) ++mixed_grey;
  }
  EXPECT_GT(partial_alpha, 0) << "the tile's outer edge should be anti-aliased";
  EXPECT_GT(mixed_grey, 0) << "the drawing's edges should blend with the tile";
}

class AppIconSize : public testing::TestWithParam<std::uint32_t> {};

// The design is mirror-symmetric about x = 64, and at power-of-two sizes the subsample grid is
// too, so the left and right halves must match exactly.
TEST_P(AppIconSize, HasSizeSquaredPixelsMirroredLeftToRight) {
  const std::uint32_t size = GetParam();
  const auto icon = app_icon_rgba(size);
  ASSERT_EQ(icon.size(), std::size_t{size} * size * 4);
  for (std::uint32_t row = 0; row < size; ++row) {
    for (std::uint32_t col = 0; col < size / 2; ++col) {
      ASSERT_EQ(pixel_at(icon, size, col, row), pixel_at(icon, size, size - 1 - col, row))
          << "column " << col << ", row " << row;
    }
  }
  EXPECT_EQ(pixel_at(icon, size, 0, 0), kTransparent);
  EXPECT_EQ(pixel_at(icon, size, size / 2, size / 2), kTile);
}

INSTANTIATE_TEST_SUITE_P(Sizes, AppIconSize, testing::Values(32u, 64u, 128u, 256u));

struct SizedProbe {
  std::uint32_t size;
  Probe probe;
};

TEST(AppIcon, LandmarksScaleWithTheSize) {
  const SizedProbe probes[] = {
      // At 256 pixels a design unit is two pixels: the landmarks at doubled coordinates.
      {256, {"tile left of the phone", 60, 128, kTile}},
      {256, {"camera dot", 128, 56, kDrawing}},
      {256, {"home bar", 128, 192, kDrawing}},
      {256, {"rim below the top edge", 128, 9, kRim}},
      {256, {"just outside the top edge", 128, 7, kTransparent}},
      // At 40 pixels (3.2 units each) the pixel at column 20, row 1 has its subsample rows at
      // y = 3.6, 4.4, 5.2, 6.0: one outside, two on the rim, one on the tile, so 12 of 16
      // subsamples count: alpha 12 / 16 × 255 = 191.25 and grey (8 × 51 + 4 × 10) / 12 = 37.3.
      {40, {"partly covered top edge", 20, 1, {37, 37, 37, 191}}},
      {40, {"tile below the rim", 20, 2, kTile}},
      // At 100 pixels the top subsample row of row 3 lies exactly on the tile's edge (y = 4.0,
      // distance 0), which counts as inside.
      {100, {"subsamples on the edge", 50, 3, kRim}},
  };
  std::map<std::uint32_t, std::vector<std::uint8_t>> icons;
  for (const auto& [size, p] : probes) {
    if (!icons.contains(size)) icons[size] = app_icon_rgba(size);
    EXPECT_EQ(pixel_at(icons[size], size, p.col, p.row), p.expected)
        << p.what << " at size " << size;
  }
}

}  // namespace
}  // namespace olvane::core
