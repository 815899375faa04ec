/*
 * Checks how WebcamConfig::mode() turns a requested height, aspect and frame rate into one
 * concrete capture mode. A table drives the three inputs it depends on, then a second test changes
 * the remaining settings and expects the default mode.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "config/config.h"

namespace olvane::config {
namespace {

TEST(WebcamMode, SnapsHeightAndFrameRateAndDerivesTheWidth) {
  struct Case {
    std::uint32_t height;
    bool wide;
    std::uint32_t max_fps;
    WebcamMode mode;
  };
  // Height and rate each round up to the next step, so 481 gives 720 and 16 gives 30, while values
  // past the top step stay at 1080 and 60.
  const Case cases[] = {
      {600, false, 25, {960, 720, 30}},
      {720, true, 30, {1280, 720, 30}},  // the defaults
      {0, true, 0, {854, 480, 15}},
      {480, true, 15, {854, 480, 15}},
      {480, false, 15, {640, 480, 15}},
      {481, true, 16, {1280, 720, 30}},
      {481, false, 16, {960, 720, 30}},
      {720, false, 31, {960, 720, 60}},
      {721, true, 31, {1920, 1080, 60}},
      {721, false, 60, {1440, 1080, 60}},
      {4294967295u, true, 4294967295u, {1920, 1080, 60}},
  };
  for (const Case& c : cases) {
    WebcamConfig webcam;
    webcam.height = c.height;
    webcam.wide = c.wide;
    webcam.max_fps = c.max_fps;
    const WebcamMode mode = webcam.mode();
    EXPECT_EQ(mode, c.mode) << "height " << c.height << (c.wide ? " wide" : " 4:3") << " fps "
                            << c.max_fps << " gave " << mode.width << "x" << mode.height << "@"
                            << mode.fps;
  }
}

TEST(WebcamMode, IgnoresTheOtherSettings) {
  WebcamConfig webcam;
  webcam.front = false;
  webcam.mic = false;
  webcam.rotation = 90;
  webcam.mirror = true;
  EXPECT_EQ(webcam.mode(), (WebcamMode{1280, 720, 30}));
}

}  // namespace
}  // namespace olvane::config
