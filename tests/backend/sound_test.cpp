// The phone's sound on the desktop: the simulated phone's 440 Hz tone through the screen
// server's audio socket to a real SDL output device (its "disk" back end writes what it plays).
#include <gmock/gmock.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "support.h"

namespace olvane::backend::test {
namespace {

TEST_F(BackendTest, APhonesSoundPlaysOnTheDesktopUntilItIsStopped) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("olvane-sound-" + std::to_string(::getpid()) + ".raw");
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  ::setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
  start_sim({"--phone", "R58M123,usb,model=Pixel 7"});
  config::Config c;
  c.devices["R58M123"] = config::DeviceConfig{{}, true};
  auto& b = start(std::move(c));
  ASSERT_TRUE(wait_log("Pixel 7: connected"));
  ASSERT_TRUE(eventually([&] { return b.phone("R58M123").has_value(); }));

  EXPECT_FALSE(b.play_sound("NO-SUCH-PHONE"));
  auto player = b.play_sound("R58M123");
  ASSERT_TRUE(player) << player.error();
  EXPECT_TRUE(player->running());
  ASSERT_TRUE(wait_log("phone audio playing on the PC"));
  // The tone arrives: float samples well above silence, at the level the phone plays it.
  EXPECT_TRUE(eventually([&] {
    std::ifstream in(file, std::ios::binary);
    const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    float peak = 0;
    for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
      float v;
      std::memcpy(&v, data.data() + i, 4);
      peak = std::max(peak, std::fabs(v));
    }
    return peak > 0.1f;
  })) << log_text();

  // The phone ending its sound ends the player's stream: it counts as off.
  EXPECT_EQ(sim_->command("unplug R58M123"), "ok");
  EXPECT_TRUE(eventually([&] { return !player->running(); })) << log_text();
  player = tl::unexpected(std::string("dropped"));
  std::filesystem::remove(file);
  ::unsetenv("SDL_AUDIODRIVER");
}

}  // namespace
}  // namespace olvane::backend::test
