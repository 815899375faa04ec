// The virtual camera's pictures: the mode file, the NV12 shaping against the plain rules pixel
// by pixel, and the frame channel between two real processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <numeric>
#include <random>
#include <thread>

#include "frame/picture.h"
#include "frame/shared_frame.h"
#include "frame/shm.h"

namespace olvane::frame {
namespace {

using u64 = std::uint64_t;

// A picture whose every byte tells where it came from: luma (row × 7 + column) mod 251,
// chroma U and V different functions of the pair's place.
Nv12 pattern(std::uint32_t w, std::uint32_t h) {
  Nv12 p;
  p.width = w;
  p.height = h;
  p.bytes.resize(u64{w} * h * 3 / 2);
  for (u64 r = 0; r < h; ++r)
    for (u64 c = 0; c < w; ++c) p.bytes[r * w + c] = static_cast<std::uint8_t>((r * 7 + c) % 251);
  for (u64 r = 0; r < h / 2; ++r)
    for (u64 c = 0; c < w / 2; ++c) {
      p.bytes[u64{w} * h + r * w + 2 * c] = static_cast<std::uint8_t>((r * 3 + c * 5) % 241);
      p.bytes[u64{w} * h + r * w + 2 * c + 1] = static_cast<std::uint8_t>((r * 11 + c) % 239);
    }
  return p;
}

std::uint8_t luma(const Nv12& p, u64 r, u64 c) { return p.bytes[r * p.width + c]; }
std::pair<std::uint8_t, std::uint8_t> pair_at(const Nv12& p, u64 r, u64 c) {
  const u64 at = u64{p.width} * p.height + r * p.width + 2 * c;
  return {p.bytes[at], p.bytes[at + 1]};
}

TEST(Mode, TextRoundTripsAndOnlySaneModesParse) {
  EXPECT_EQ(format_mode({1280, 720, 30}), "1280 720 30\n");
  EXPECT_EQ(parse_mode("1280 720 30\n"), (Mode{1280, 720, 30}));
  EXPECT_EQ(parse_mode("  +640\t480\n15 extra tokens"), (Mode{640, 480, 15}));
  EXPECT_EQ(parse_mode("1920 1080 120"), (Mode{1920, 1080, 120}));
  EXPECT_EQ(parse_mode("2 2 1"), (Mode{2, 2, 1}));
  for (const char* bad : {"1281 720 30", "1280 720 0", "1280 720 121", "-1280 720 30", "1280 720",
                          "", "+ 720 30", "1280 72O 30", "1922 1080 30", "1280 1082 30", "0 0 30",
                          "99999999999 720 30", "1280x720 30 1"}) {
    EXPECT_EQ(parse_mode(bad), std::nullopt) << bad;
  }
}

TEST(Shaping, BlackIsLimitedRangeBlackAndNeutralChroma) {
  std::vector<std::uint8_t> b(u64{1280} * 720 * 3 / 2, 7);
  black(b);
  EXPECT_EQ(std::count(b.begin(), b.end(), 16), 921'600);
  EXPECT_EQ(std::count(b.begin(), b.end(), 128), 460'800);
  EXPECT_EQ(b[921'599], 16);
  EXPECT_EQ(b[921'600], 128);
}

// Every byte of a scaled picture is the source byte the nearest-neighbour rule names.
TEST(Shaping, ScaleTakesTheNamedSourceByteForEveryTargetByte) {
  const std::pair<std::uint32_t, std::uint32_t> sizes[][2] = {
      {{64, 36}, {64, 36}}, {{1080, 2400}, {360, 800}}, {{100, 50}, {258, 130}},
      {{6, 4}, {2, 2}},     {{40, 30}, {2, 1}},
  };
  for (const auto& [from, to] : sizes) {
    const auto [sw, sh] = from;
    const auto [tw, th] = to;
    const Nv12 src = pattern(sw, sh);
    std::vector<std::uint8_t> dst(u64{tw} * th * 3 / 2, 0xEE);
    scale_nv12(src.bytes, sw, sh, dst, tw, th);
    for (u64 y = 0; y < th; ++y)
      for (u64 x = 0; x < tw; ++x)
        ASSERT_EQ(dst[y * tw + x], luma(src, u64{sh} * y / th, u64{sw} * x / tw))
            << sw << "x" << sh << "->" << tw << "x" << th << " at " << x << "," << y;
    if (th > 1 && tw > 1) {
      for (u64 y = 0; y < th / 2; ++y)
        for (u64 x = 0; x < tw / 2; ++x) {
          const auto want = pair_at(src, u64{sh} * y / th, u64{sw} * x / tw);
          ASSERT_EQ(dst[u64{tw} * th + y * tw + 2 * x], want.first);
          ASSERT_EQ(dst[u64{tw} * th + y * tw + 2 * x + 1], want.second);
        }
    }
  }
}

TEST(Shaping, CropCutsTheCentreAtTheAspectRatio) {
  const Nv12 src = pattern(1080, 2400);
  const Nv12 wide = crop_nv12(src.bytes, 1080, 2400, 16, 9);
  ASSERT_EQ(wide.width, 1080u);
  ASSERT_EQ(wide.height, 606u);  // 607.5 rounded down to even
  ASSERT_EQ(wide.bytes.size(), 1080u * 606 * 3 / 2);
  EXPECT_EQ(luma(wide, 0, 0), luma(src, 896, 0));
  EXPECT_EQ(luma(wide, 605, 1079), luma(src, 896 + 605, 1079));
  EXPECT_EQ(pair_at(wide, 0, 0), pair_at(src, 448, 0));
  EXPECT_EQ(pair_at(wide, 302, 539), pair_at(src, 448 + 302, 539));

  // A landscape picture cut to 4:3 keeps its height and loses columns on both sides.
  const Nv12 land = pattern(1920, 1080);
  const Nv12 four = crop_nv12(land.bytes, 1920, 1080, 4, 3);
  ASSERT_EQ(four.width, 1440u);
  ASSERT_EQ(four.height, 1080u);
  EXPECT_EQ(luma(four, 10, 0), luma(land, 10, 240));
  EXPECT_EQ(pair_at(four, 5, 3), pair_at(land, 5, 120 + 3));

  // Nothing to cut, or nothing left: the whole picture.
  for (const auto& [aw, ah] : {std::pair{16u, 9u}, std::pair{1u, 100000u}, std::pair{0u, 9u}}) {
    const Nv12 same = crop_nv12(land.bytes, 1920, 1080, aw, ah);
    EXPECT_EQ(same.width, 1920u) << aw << ":" << ah;
    EXPECT_EQ(same.bytes, land.bytes) << aw << ":" << ah;
  }
}

// The table of quarter turns and mirroring, pixel by pixel, on luma and chroma.
TEST(Shaping, TransformFollowsTheTableForEveryTurnAndMirror) {
  const auto source_of = [](u64 q, bool m, u64 r, u64 c, u64 w, u64 h) -> std::pair<u64, u64> {
    switch (q) {
      case 0:
        return m ? std::pair{r, w - 1 - c} : std::pair{r, c};
      case 1:
        return m ? std::pair{c, r} : std::pair{h - 1 - c, r};
      case 2:
        return m ? std::pair{h - 1 - r, c} : std::pair{h - 1 - r, w - 1 - c};
      default:
        return m ? std::pair{h - 1 - c, w - 1 - r} : std::pair{c, w - 1 - r};
    }
  };
  for (const auto& [w, h] : {std::pair{4u, 2u}, std::pair{70u, 38u}, std::pair{38u, 70u}}) {
    const Nv12 src = pattern(w, h);
    for (std::uint32_t turns = 0; turns < 8; ++turns) {
      for (const bool mirror : {false, true}) {
        const u64 q = turns % 4;
        const Nv12 out = transform_nv12(src.bytes, w, h, turns, mirror);
        ASSERT_EQ(out.width, q % 2 ? h : w);
        ASSERT_EQ(out.height, q % 2 ? w : h);
        for (u64 r = 0; r < out.height; ++r)
          for (u64 c = 0; c < out.width; ++c) {
            const auto [sr, sc] = source_of(q, mirror, r, c, w, h);
            ASSERT_EQ(luma(out, r, c), luma(src, sr, sc)) << w << "x" << h << " q" << turns;
          }
        for (u64 r = 0; r < out.height / 2; ++r)
          for (u64 c = 0; c < out.width / 2; ++c) {
            const auto [sr, sc] = source_of(q, mirror, r, c, w / 2, h / 2);
            ASSERT_EQ(pair_at(out, r, c), pair_at(src, sr, sc)) << w << "x" << h << " q" << turns;
          }
      }
    }
  }
  // A quarter turn of a 4 × 2 picture: the first row is column 0 read from the bottom up.
  const Nv12 small = pattern(4, 2);
  const Nv12 turned = transform_nv12(small.bytes, 4, 2, 1, false);
  EXPECT_EQ(luma(turned, 0, 0), luma(small, 1, 0));
  EXPECT_EQ(luma(turned, 0, 1), luma(small, 0, 0));
}

TEST(Shaping, FitScalesIntoTheMiddleWithBlackBars) {
  const Nv12 src = pattern(1080, 1920);
  std::vector<std::uint8_t> dst(u64{1280} * 720 * 3 / 2, 0xEE);
  fit_nv12(src.bytes, 1080, 1920, dst, 1280, 720);
  // Scaled 404 × 720 (405 rounded down to even), at x = 438.
  std::vector<std::uint8_t> inner(u64{404} * 720 * 3 / 2);
  scale_nv12(src.bytes, 1080, 1920, inner, 404, 720);
  for (u64 y = 0; y < 720; ++y) {
    for (u64 x = 0; x < 1280; ++x) {
      const bool in = x >= 438 && x < 438 + 404;
      ASSERT_EQ(dst[y * 1280 + x], in ? inner[y * 404 + x - 438] : 16) << x << "," << y;
    }
  }
  for (u64 y = 0; y < 360; ++y) {
    for (u64 x = 0; x < 1280; ++x) {
      const bool in = x >= 438 && x < 438 + 404;
      ASSERT_EQ(dst[u64{1280} * 720 + y * 1280 + x],
                in ? inner[u64{404} * 720 + y * 404 + x - 438] : 128)
          << x << "," << y;
    }
  }
  // A wide picture into a tall one: bars above and below, starting at row 2 × (margin / 4).
  const Nv12 wide = pattern(1920, 1080);
  std::vector<std::uint8_t> tall(u64{640} * 480 * 3 / 2);
  fit_nv12(wide.bytes, 1920, 1080, tall, 640, 480);
  // 640 × 360, margin 120: rows 60 to 419.
  EXPECT_EQ(tall[59 * 640 + 320], 16);
  EXPECT_EQ(tall[60 * 640 + 0], luma(wide, 0, 0));
  EXPECT_EQ(tall[419 * 640 + 639], luma(wide, 1080 * 359 / 360, 1920 * 639 / 640));
  EXPECT_EQ(tall[420 * 640 + 320], 16);
  // The same shape: a plain scale.
  std::vector<std::uint8_t> direct(u64{960} * 540 * 3 / 2), fitted(direct.size());
  scale_nv12(wide.bytes, 1920, 1080, direct, 960, 540);
  fit_nv12(wide.bytes, 1920, 1080, fitted, 960, 540);
  EXPECT_EQ(fitted, direct);
}

// The feeder's whole shaping: a 1920 × 1080 camera picture at 4:3, turned a quarter, into a
// 1280 × 720 camera: cut to 1440 × 1080, turned to 1080 × 1440, fitted as 540 × 720 at x = 370.
TEST(Shaping, ACameraPictureIsCutTurnedAndFitted) {
  const Nv12 camera = pattern(1920, 1080);
  std::vector<std::uint8_t> out(u64{1280} * 720 * 3 / 2);
  shape(camera, {1280, 720, false, 1, false}, out);
  const Nv12 cut = crop_nv12(camera.bytes, 1920, 1080, 4, 3);
  ASSERT_EQ(cut.width, 1440u);
  const Nv12 turned = transform_nv12(cut.bytes, 1440, 1080, 1, false);
  ASSERT_EQ(turned.width, 1080u);
  ASSERT_EQ(turned.height, 1440u);
  std::vector<std::uint8_t> want(out.size());
  fit_nv12(turned.bytes, 1080, 1440, want, 1280, 720);
  EXPECT_EQ(out, want);
  EXPECT_EQ(out[100 * 1280 + 369], 16);  // the bar
  EXPECT_EQ(out[100 * 1280 + 370], turned.bytes[(1440 * 100 / 720) * 1080]);
  EXPECT_EQ(out[100 * 1280 + 910], 16);  // 370 + 540: the other bar

  // 16:9 without a turn or mirror is a plain fit of the cut picture.
  const Nv12 tall = pattern(1080, 2400);
  shape(tall, {1280, 720, true, 0, false}, out);
  const Nv12 wide = crop_nv12(tall.bytes, 1080, 2400, 16, 9);
  fit_nv12(wide.bytes, wide.width, wide.height, want, 1280, 720);
  EXPECT_EQ(out, want);
}

// ---- the frame channel ----

std::vector<std::uint8_t> zeroed_view() { return std::vector<std::uint8_t>(kMappingSize, 0); }

TEST(SharedFrame, ReadsOnlyACompleteFreshPictureOfTheAskedSize) {
  auto view = zeroed_view();
  const Nv12 pic = pattern(640, 480);
  std::vector<std::uint8_t> out(pic.bytes.size());
  // A fresh channel has no picture.
  EXPECT_FALSE(SharedFrame::read(view, out, 640, 480, 1000));

  SharedFrame::write(view, pic.bytes, 640, 480, 10'000);
  EXPECT_TRUE(SharedFrame::read(view, out, 640, 480, 11'500));  // 1500 ms old: fresh
  EXPECT_EQ(out, pic.bytes);
  EXPECT_FALSE(SharedFrame::read(view, out, 640, 480, 11'501));  // 1501 ms: stale
  EXPECT_TRUE(SharedFrame::read(view, out, 640, 480, 9'000));    // from the future: fresh
  // Another size is refused at once, and nothing is copied.
  std::vector<std::uint8_t> other(u64{320} * 240 * 3 / 2, 0xAB);
  EXPECT_FALSE(SharedFrame::read(view, other, 320, 240, 10'000));
  EXPECT_EQ(std::count(other.begin(), other.end(), 0xAB), static_cast<long>(other.size()));

  // A header that claims a huge picture is another size, not a read past the mapping.
  const std::uint32_t huge = 60'000;
  std::memcpy(view.data() + 24, &huge, 4);
  std::memcpy(view.data() + 28, &huge, 4);
  EXPECT_FALSE(SharedFrame::read(view, out, 640, 480, 10'000));

  // A writer that died mid-picture left the sequence odd: never read; the next writer goes on.
  auto dead = zeroed_view();
  SharedFrame::write(dead, pic.bytes, 640, 480, 10'000);
  std::uint64_t odd = 0;
  std::memcpy(&odd, dead.data() + 8, 8);
  ++odd;
  std::memcpy(dead.data() + 8, &odd, 8);
  // The reader gives what looks like a write under way time to finish (a writer on another
  // core takes about a millisecond for a large picture), not four tries within microseconds.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(SharedFrame::read(dead, out, 640, 480, 10'000));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(3));
  SharedFrame::write(dead, pic.bytes, 640, 480, 10'000);
  EXPECT_TRUE(SharedFrame::read(dead, out, 640, 480, 10'000));
}

TEST(SharedFrameDeath, AWrongLengthStopsTheProgram) {
  auto view = zeroed_view();
  std::vector<std::uint8_t> short_picture(100);
  EXPECT_DEATH(SharedFrame::write(view, short_picture, 640, 480, 0),
               "assertion failed: nv12.len\\(\\) == len && len <= MAX_FRAME_LEN");
  std::vector<std::uint8_t> too_big(u64{2000} * 1200 * 3 / 2);
  EXPECT_DEATH(SharedFrame::read(view, too_big, 2000, 1200, 0),
               "assertion failed: out.len\\(\\) == len && len <= MAX_FRAME_LEN");
}

class Channel : public ::testing::Test {
 protected:
  void SetUp() override { Mapping::remove(name); }
  void TearDown() override { Mapping::remove(name); }
  const std::string name = Mapping::channel_name() + "-test-" + std::to_string(::getpid());
};

// A writer process rewrites the picture, each time every byte the same value: every other
// write follows the one before at once, the rest after a pause of up to a millisecond, so that
// the reader here meets writes under way as well as quiet moments. It must never accept a
// picture mixing two writes, and must get whole pictures in the quiet moments (without them
// a reader on a fast machine could be refused for seconds by a writer that never rests).
TEST_F(Channel, TwoProcessesNeverShareATornPicture) {
  auto mapping = Mapping::open(name, true);
  ASSERT_TRUE(mapping) << mapping.error();
  constexpr std::uint32_t w = 1280, h = 720;
  const std::size_t len = std::size_t{w} * h * 3 / 2;
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  // However the test ends, the writer goes with it.
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } reap{writer};
  if (writer == 0) {
    auto mine = Mapping::open(name, false);
    if (!mine) ::_exit(3);
    std::vector<std::uint8_t> pic(len);
    for (std::uint8_t k = 0;; ++k) {
      std::fill(pic.begin(), pic.end(), k);
      SharedFrame::write(mine->bytes(), pic, w, h, 0);
      if (k % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(k * 4));
    }
  }
  std::vector<std::uint8_t> out(len);
  int accepted = 0, refused = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    if (!SharedFrame::read(mapping->bytes(), out, w, h, 0)) {
      ++refused;
      continue;
    }
    ++accepted;
    const auto first = out.front();
    ASSERT_EQ(std::count(out.begin(), out.end(), first), static_cast<long>(len))
        << "a torn picture after " << accepted << " good ones";
  }
  ::kill(writer, SIGKILL);
  int status = 0;
  ::waitpid(writer, &status, 0);
  reap.pid = 0;
  EXPECT_GT(accepted, 10) << refused << " refused";
  // The writer died wherever it was: a reader gets a whole picture or none, never a torn one.
  if (SharedFrame::read(mapping->bytes(), out, w, h, 0)) {
    EXPECT_EQ(std::count(out.begin(), out.end(), out.front()), static_cast<long>(len));
  }
}

TEST_F(Channel, OnlyItsOwnersPrivateChannelIsUsed) {
  // Opening one that does not exist without creating it fails with the system's reason.
  auto missing = Mapping::open(name, false);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();

  auto created = Mapping::open(name, true);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->bytes().size(), kMappingSize);
  EXPECT_EQ(std::count(created->bytes().begin(), created->bytes().end(), 0),
            static_cast<long>(kMappingSize));
  // Opened again (the other side), it is the same memory.
  auto again = Mapping::open(name, false);
  ASSERT_TRUE(again) << again.error();
  created->bytes()[100] = 42;
  EXPECT_EQ(again->bytes()[100], 42);

  // A channel others may open is refused.
  const std::string shared = name + "-shared";
  const int fd = ::shm_open(shared.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ::fchmod(fd, 0644);
  ::close(fd);
  auto open_to_all = Mapping::open(shared, true);
  Mapping::remove(shared);
  ASSERT_FALSE(open_to_all);
  EXPECT_NE(open_to_all.error().find("open to other users"), std::string::npos);

  // One smaller than a picture needs, left by another writer, is not grown under its reader.
  const std::string small = name + "-small";
  const int small_fd = ::shm_open(small.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(small_fd, 0);
  ASSERT_EQ(::ftruncate(small_fd, 100), 0);
  ::close(small_fd);
  auto too_small = Mapping::open(small, false);
  Mapping::remove(small);
  ASSERT_FALSE(too_small);
  EXPECT_NE(too_small.error().find("is too small"), std::string::npos) << too_small.error();

  // A private channel of another user is refused too, made or opened (only a process that may
  // give files away, as root may, can set one up).
  const std::string theirs = name + "-theirs";
  const int their_fd = ::shm_open(theirs.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(their_fd, 0);
  const bool given_away = ::fchown(their_fd, ::geteuid() + 1000, static_cast<gid_t>(-1)) == 0;
  ::close(their_fd);
  if (!given_away) {
    Mapping::remove(theirs);
    GTEST_SKIP() << "this process cannot give a file to another user";
  }
  for (const bool create : {true, false}) {
    auto other = Mapping::open(theirs, create);
    ASSERT_FALSE(other) << "create=" << create;
    EXPECT_NE(other.error().find("belongs to another user"), std::string::npos) << other.error();
  }
  Mapping::remove(theirs);
}

}  // namespace
}  // namespace olvane::frame
