// The application icon, drawn at any size from a few geometric shapes rather than stored.
#pragma once

#include <cstdint>
#include <vector>

namespace olvane::core {

// The icon as `size` × `size` pixels, rows top to bottom, 4 bytes each (red, green, blue, alpha,
// not premultiplied): a dark rounded tile with a light line drawing of a phone. Pixels outside
// the tile are (0, 0, 0, 0); edges are smoothed by coverage.
std::vector<std::uint8_t> app_icon_rgba(std::uint32_t size);

}  // namespace olvane::core
