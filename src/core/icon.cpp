#include "core/icon.h"

#include <algorithm>
#include <cmath>

namespace olvane::core {
namespace {

// The drawing lives in a 128 × 128 design square centred on (64, 64); each pixel is sampled on
// a 4 × 4 grid so edges get partial coverage instead of stair steps.
constexpr double kDesign = 128.0;
constexpr double kCentre = 64.0;
constexpr int kSubsamples = 4;
constexpr double kStroke = 2.5;  // half the 5-unit line width

constexpr double kBackground = 10.0;
constexpr double kRim = 51.0;
constexpr double kDrawing = 237.0;

struct Point {
  double x;
  double y;
};

// Signed distance from `p` to a rounded rectangle centred on the design centre: `inner_x` and
// `inner_y` are the half-sizes minus the corner `radius`. Negative inside.
double rounded_rect(Point p, double inner_x, double inner_y, double radius) {
  const double qx = std::abs(p.x - kCentre) - inner_x;
  const double qy = std::abs(p.y - kCentre) - inner_y;
  const double ox = std::max(qx, 0.0);
  const double oy = std::max(qy, 0.0);
  return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0) - radius;
}

bool within(Point p, Point centre, double radius) {
  const double dx = p.x - centre.x;
  const double dy = p.y - centre.y;
  return std::sqrt(dx * dx + dy * dy) <= radius;
}

// The tile: half-size 60, corner radius 26.
double tile_distance(Point p) { return rounded_rect(p, 34.0, 34.0, 26.0); }

bool on_drawing(Point p) {
  // Phone outline: half-sizes 24 × 46, corner radius 9.
  const bool outline = std::abs(rounded_rect(p, 15.0, 37.0, 9.0)) <= kStroke;
  // Home bar from (57, 96) to (71, 96) with round ends.
  constexpr Point bar_left{57.0, 96.0};
  constexpr Point bar_right{71.0, 96.0};
  const bool bar =
      (std::abs(p.y - bar_left.y) <= kStroke && p.x >= bar_left.x && p.x <= bar_right.x) ||
      within(p, bar_left, kStroke) || within(p, bar_right, kStroke);
  const bool camera = within(p, {64.0, 28.0}, kStroke);
  return outline || bar || camera;
}

// Grey value of a point inside the tile.
double grey(Point p, double tile) {
  if (on_drawing(p)) return kDrawing;
  if (tile > -2.0) return kRim;  // a 2-unit rim just inside the edge
  return kBackground;
}

std::uint8_t to_byte(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

}  // namespace

std::vector<std::uint8_t> app_icon_rgba(std::uint32_t size) {
  std::vector<std::uint8_t> rgba(std::size_t{size} * size * 4, 0);
  auto* px_out = rgba.data();
  for (std::uint32_t py = 0; py < size; ++py) {
    for (std::uint32_t px = 0; px < size; ++px, px_out += 4) {
      int inside = 0;
      double sum = 0.0;
      for (int sy = 0; sy < kSubsamples; ++sy) {
        for (int sx = 0; sx < kSubsamples; ++sx) {
          const Point p{((sx + 0.5) * 0.25 + px) * kDesign / size,
                        ((sy + 0.5) * 0.25 + py) * kDesign / size};
          const double tile = tile_distance(p);
          if (tile > 0.0) continue;
          ++inside;
          sum += grey(p, tile);
        }
      }
      if (inside == 0) continue;  // stays (0, 0, 0, 0)
      const std::uint8_t level = to_byte(sum / inside);
      px_out[0] = px_out[1] = px_out[2] = level;
      px_out[3] = to_byte(inside * 0.0625 * 255.0);
    }
  }
  return rgba;
}

}  // namespace olvane::core
