// A stand-in for the webcam feeder in the camera host's end-to-end test: writes a known picture
// (four coloured quadrants, NV12) into a frame channel about a hundred times a second until it
// is killed, opening the channel afresh for every picture so that it follows a host that made
// the channel anew. Prints "writing" once the first picture is in.
//
//   olvane_vcam_frame_writer CHANNEL WIDTH HEIGHT
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "frame/shared_frame.h"
#include "frame/shm.h"

namespace {

// Y, U, V of the quadrants: top left, top right, bottom left, bottom right (the test's table).
constexpr std::uint8_t kQuadrants[4][3] = {
    {81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {210, 16, 146}};

std::vector<std::uint8_t> quadrants(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> p(std::size_t{w} * h * 3 / 2);
  const auto quadrant = [&](std::size_t row, std::size_t col, std::size_t rows, std::size_t cols) {
    return (row >= rows / 2 ? 2 : 0) + (col >= cols / 2 ? 1 : 0);
  };
  for (std::size_t r = 0; r < h; ++r)
    for (std::size_t c = 0; c < w; ++c) p[r * w + c] = kQuadrants[quadrant(r, c, h, w)][0];
  for (std::size_t r = 0; r < h / 2; ++r)
    for (std::size_t c = 0; c < w / 2; ++c) {
      const auto& q = kQuadrants[quadrant(r, c, h / 2, w / 2)];
      p[std::size_t{w} * h + r * w + 2 * c] = q[1];
      p[std::size_t{w} * h + r * w + 2 * c + 1] = q[2];
    }
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: olvane_vcam_frame_writer CHANNEL WIDTH HEIGHT\n");
    return 2;
  }
  const std::string channel = argv[1];
  const auto w = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const auto h = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const auto picture = quadrants(w, h);
  bool told = false;
  for (;;) {
    // The host makes the channel; until then there is nothing to write into.
    if (auto mapping = olvane::frame::Mapping::open(channel, /*create=*/false)) {
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch());
      olvane::frame::SharedFrame::write(mapping->bytes(), picture, w, h,
                                        static_cast<std::uint64_t>(now.count()));
      if (!told) {
        told = true;
        std::printf("writing\n");
        std::fflush(stdout);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
