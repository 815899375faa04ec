// A phone's screen as pictures: the simulated screen server's H.264 clips through the real
// video socket, libavcodec and the conversion to RGBA.
#include <gmock/gmock.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include "support.h"

namespace olvane::backend::test {
namespace {

// The threads of this process named `name`.
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) ++n;
  }
  return n;
}

class ScreenTest : public BackendTest {
 protected:
  Backend& start_phone(const std::string& faults = "") {
    start_sim({"--phone", "R58M123,usb,model=Pixel 7" + faults});
    config::Config c;
    c.devices["R58M123"] = config::DeviceConfig{{}, true};
    auto& b = start(std::move(c));
    EXPECT_TRUE(wait_log("Pixel 7: connected"));
    EXPECT_TRUE(eventually([&] { return b.phone("R58M123").has_value(); }));
    return b;
  }

  // Waits for a picture; nothing when none came in time.
  std::optional<ScreenPicture> next_picture(ScreenFeed& feed) {
    std::optional<ScreenPicture> p;
    eventually([&] {
      p = feed.take();
      return p.has_value();
    });
    return p;
  }

  std::atomic<int> changes{0};
  std::function<void()> count_changes() {
    return [this] { ++changes; };
  }
};

TEST_F(ScreenTest, PicturesFollowTheScreenUntilThePhoneGoes) {
  auto& b = start_phone();
  EXPECT_FALSE(b.watch_screen("NO-SUCH-PHONE", count_changes()));
  auto feed = b.watch_screen("R58M123", count_changes());
  ASSERT_TRUE(feed) << feed.error();
  EXPECT_TRUE(eventually([] { return threads_named("decoder") == 1; }));

  // The default longest side, 1920, picks the simulator's 720 × 1600 portrait clip.
  auto first = next_picture(*feed);
  ASSERT_TRUE(first) << log_text();
  EXPECT_EQ(first->frame.width, 720u);
  EXPECT_EQ(first->frame.height, 1600u);
  EXPECT_EQ(first->frame.rgba.size(), 720u * 1600 * 4);
  EXPECT_GT(changes.load(), 0);
  // The test pattern is not one flat colour, and every pixel is opaque.
  std::set<std::uint32_t> colours;
  bool opaque = true;
  for (std::size_t i = 0; i < first->frame.rgba.size(); i += 4 * 997) {
    colours.insert(std::uint32_t{first->frame.rgba[i]} << 16 | first->frame.rgba[i + 1] << 8 |
                   first->frame.rgba[i + 2]);
    opaque = opaque && first->frame.rgba[i + 3] == 255;
  }
  EXPECT_GT(colours.size(), 20u);
  EXPECT_TRUE(opaque);
  EXPECT_GT(first->decode.count(), 0);
  feed->recycle(std::move(first->frame));

  // Turning the phone turns the pictures.
  b.phone("R58M123")->second.control.rotate_screen();
  EXPECT_TRUE(eventually([&] {
    auto p = feed->take();
    if (p) feed->recycle(std::move(p->frame));
    return p && p->frame.width == 1600 && p->frame.height == 720;
  })) << log_text();
  EXPECT_FALSE(feed->ended());
  EXPECT_EQ(feed->problem(), std::nullopt);

  // Unplugged: the stream ends and the feed says so.
  const int before = changes.load();
  EXPECT_EQ(sim_->command("unplug R58M123"), "ok");
  EXPECT_TRUE(eventually([&] { return feed->ended(); })) << log_text();
  EXPECT_GT(changes.load(), before);
  EXPECT_TRUE(wait_log("video stopped: ")) << log_text();
  feed = tl::unexpected(std::string("dropped"));
  EXPECT_EQ(threads_named("decoder"), 0);
}

// Streams that break: each ends the feed with the reason logged, none leaves a thread.
TEST_F(ScreenTest, ABrokenStreamEndsTheFeed) {
  const std::vector<std::pair<std::string, std::string>> faults = {
      {"video-close", "video stopped: "},
      {"video-cut", "video stopped: "},
      {"video-oversize", "video stopped: "},
  };
  auto& b = start_phone();
  int sessions = 1;
  for (const auto& [fault, logged] : faults) {
    SCOPED_TRACE(fault);
    const int stopped = count(log_text(), logged);
    ASSERT_EQ(sim_->command("fault R58M123 " + fault + " on"), "ok");
    // Screen-server faults apply from its next start.
    ASSERT_EQ(sim_->command("kill-server R58M123"), "ok");
    ASSERT_TRUE(wait_log("Pixel 7: connected", ++sessions)) << log_text();
    ASSERT_TRUE(eventually([&] { return b.phone("R58M123").has_value(); }));
    auto feed = b.watch_screen("R58M123", [] {});
    ASSERT_TRUE(feed) << feed.error();
    EXPECT_TRUE(eventually([&] { return feed->ended(); })) << log_text();
    EXPECT_GT(count(log_text(), logged), stopped) << log_text();
    EXPECT_FALSE(feed->take());
    ASSERT_EQ(sim_->command("fault R58M123 " + fault + " off"), "ok");
  }
  EXPECT_TRUE(eventually([] { return threads_named("decoder") == 0; }));
}

// Windows open and close: no decoder thread and no stream outlives its feed.
TEST_F(ScreenTest, OpeningAndClosingLeavesNothingBehind) {
  auto& b = start_phone();
  for (int i = 0; i < 20; ++i) {
    auto feed = b.watch_screen("R58M123", [] {});
    ASSERT_TRUE(feed);
    if (i % 2 == 0) {
      ASSERT_TRUE(next_picture(*feed)) << log_text();
    }
  }
  EXPECT_EQ(threads_named("decoder"), 0);
  // The screen server saw every stream close: a new one still streams.
  auto feed = b.watch_screen("R58M123", [] {});
  ASSERT_TRUE(feed);
  EXPECT_TRUE(next_picture(*feed));
}

}  // namespace
}  // namespace olvane::backend::test
