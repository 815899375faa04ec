// The pictures the virtual camera carries: NV12 (a luma plane, then interleaved U, V rows at
// half the height), tightly packed, even sizes. The operations the webcam feeder shapes the
// phone's camera with (crop to an aspect ratio, turn and mirror, fit into the output size)
// and the black picture the camera shows without one; the mode file that tells the camera
// which size and rate to offer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace olvane::frame {

// The size and rate the virtual camera offers.
struct Mode {
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  std::uint32_t fps = 30;
  bool operator==(const Mode&) const = default;
};

// The mode file's name, beside the camera's program.
inline constexpr std::string_view kModeFileName = "vcam-mode.txt";

// "1280 720 30\n".
std::string format_mode(const Mode& mode);
// The first three whitespace-separated tokens as decimal numbers (a leading "+" allowed),
// accepted when 2 ≤ width ≤ 1920, 2 ≤ height ≤ 1080, both even, 1 ≤ fps ≤ 120; extra tokens
// are ignored. Nothing for anything else.
std::optional<Mode> parse_mode(std::string_view text);

// An NV12 picture that owns its bytes: width × height × 3 / 2 of them.
struct Nv12 {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Fills an NV12 buffer with black: its first two thirds 16 (limited-range black), the rest 128.
void black(std::span<std::uint8_t> buffer);

// Nearest-neighbour resize of the whole `source` (sw × sh) into `target` (tw × th).
void scale_nv12(std::span<const std::uint8_t> source, std::uint32_t sw, std::uint32_t sh,
                std::span<std::uint8_t> target, std::uint32_t tw, std::uint32_t th);

// The centre of the picture at the aspect ratio aw : ah (sides rounded down to even); the
// whole picture when that leaves nothing or changes nothing.
Nv12 crop_nv12(std::span<const std::uint8_t> source, std::uint32_t w, std::uint32_t h,
               std::uint32_t aw, std::uint32_t ah);

// Turned clockwise by `quarter_turns` × 90°, then flipped left-right when `mirror`.
Nv12 transform_nv12(std::span<const std::uint8_t> source, std::uint32_t w, std::uint32_t h,
                    std::uint32_t quarter_turns, bool mirror);

// The whole source scaled into `target` (tw × th) keeping its shape, centred, with black bars.
void fit_nv12(std::span<const std::uint8_t> source, std::uint32_t sw, std::uint32_t sh,
              std::span<std::uint8_t> target, std::uint32_t tw, std::uint32_t th);

// How the webcam feeder shapes the phone camera's pictures for the virtual camera.
struct Shape {
  std::uint32_t width = 1280;  // the camera's picture
  std::uint32_t height = 720;
  bool wide = true;  // cut to 16:9, else to 4:3
  std::uint32_t quarter_turns = 0;
  bool mirror = false;
};

// Cuts `picture` to the shape's aspect, turns and mirrors it (when asked), and fits it into
// `out`, the camera's width × height NV12 picture.
void shape(const Nv12& picture, const Shape& s, std::span<std::uint8_t> out);

}  // namespace olvane::frame
