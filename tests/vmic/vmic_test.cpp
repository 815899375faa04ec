// The virtual microphone against a private PipeWire sound server: a tone played into it comes
// out of a recording program at its pitch, in stereo and unclipped; the node is there exactly
// while the microphone is; it comes back by itself with a server that went away; and without
// a server both calls say so.
#include "vmic/vmic.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

#include "i18n/i18n.h"
#include "support/child_process.h"
#include "support/patience.h"
#include "support/pipewire_server.h"
#include "support/wav.h"

namespace olvane::vmic {
namespace {

using test::pitch;
using test::read_wav;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kTone = 660;
constexpr double kLeft = 0.6, kRight = 0.3;  // different, so that a mixed channel shows

class VmicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(folder);
    server.emplace(OLVANE_SOUND_SERVER, folder / "server");
    server->use_in_this_process();
  }
  void TearDown() override {
    server.reset();
    fs::remove_all(folder);
  }

  const fs::path folder = fs::temp_directory_path() / ("olvane-vmic-" + std::to_string(::getpid()));
  std::optional<test::PipeWireServer> server;
};

// The phone's microphone as it arrives: 10 ms blocks of 48 kHz stereo, in real time.
void play_tone(VirtualMic& mic, std::chrono::milliseconds length) {
  constexpr int kBlock = kRate / 100;
  std::vector<std::int16_t> block(kBlock * kChannels);
  std::uint64_t n = 0;
  auto next = std::chrono::steady_clock::now();
  for (auto played = 0ms; played < length; played += 10ms) {
    for (int i = 0; i < kBlock; ++i, ++n) {
      const double v = std::sin(2 * std::numbers::pi * kTone * static_cast<double>(n) / kRate);
      block[2 * i] = static_cast<std::int16_t>(std::lround(v * kLeft * 32767));
      block[2 * i + 1] = static_cast<std::int16_t>(std::lround(v * kRight * 32767));
    }
    mic.play(block);
    next += 10ms;
    std::this_thread::sleep_until(next);
  }
}

// The samples of a 16-bit stereo WAV file, one vector per channel.
double peak(const std::vector<double>& x) {
  double p = 0;
  for (const double v : x) p = std::max(p, std::abs(v));
  return p;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST_F(VmicTest, ATonePlayedIsRecordedAtItsPitchInStereoWithoutClipping) {
  auto mic = VirtualMic::create();
  ASSERT_TRUE(mic) << mic.error();
  ASSERT_TRUE(mic->connected());
  const fs::path wav = folder / "recorded.wav";
  {
    test::Child recorder({"pw-record", "--target", kNodeName, "--rate", "48000", "--channels", "2",
                          "--format", "s16", wav.string()},
                         folder / "pw-record.log");
    play_tone(*mic, 2500ms);
  }  // the recorder ends here (SIGTERM), closing its file
  auto [left, right] = read_wav(wav);
  // The tone's part of the recording, without its edges.
  const auto loud = [](double v) { return std::abs(v) > 0.05; };
  const auto first = std::find_if(left.begin(), left.end(), loud) - left.begin();
  const auto last = left.rend() - std::find_if(left.rbegin(), left.rend(), loud);
  ASSERT_GT(last - first, kRate) << "less than a second of the tone in " << left.size()
                                 << " recorded frames";
  const auto margin = kRate / 10;
  left = {left.begin() + first + margin, left.begin() + last - margin};
  right = {right.begin() + first + margin, right.begin() + last - margin};

  EXPECT_NEAR(pitch(left), kTone, 3);
  EXPECT_NEAR(pitch(right), kTone, 3);
  // Each channel keeps its own level: nothing summed, nothing clipped.
  EXPECT_NEAR(peak(left), kLeft, 0.05);
  EXPECT_NEAR(peak(right), kRight, 0.05);
}

TEST_F(VmicTest, TheNodeIsPresentExactlyWhileTheMicExists) {
  auto before = present();
  ASSERT_TRUE(before) << before.error();
  EXPECT_FALSE(*before);
  {
    auto mic = VirtualMic::create();
    ASSERT_TRUE(mic) << mic.error();
    // create() waits for the node: it is there for whoever looks next.
    EXPECT_TRUE(mic->connected());
    auto now = present();
    ASSERT_TRUE(now) << now.error();
    EXPECT_TRUE(*now);
    // A move keeps the one node.
    VirtualMic moved = std::move(*mic);
    EXPECT_TRUE(moved.connected());
    moved.play(std::vector<std::int16_t>(960, 1000));
  }
  EXPECT_TRUE(test::eventually([] {
    auto p = present();
    return p && !*p;
  })) << "the node outlived its microphone";
}

TEST_F(VmicTest, TheNodeComesBackWithTheServer) {
  auto mic = VirtualMic::create();
  ASSERT_TRUE(mic) << mic.error();
  ASSERT_TRUE(mic->connected());

  server->stop();
  ASSERT_TRUE(test::eventually([&] { return !mic->connected(); })) << "the loss went unnoticed";
  EXPECT_FALSE(present().has_value());
  // Looking for the server once a second costs next to nothing.
  const double cpu = cpu_seconds();
  std::this_thread::sleep_for(1500ms);
  EXPECT_LT(cpu_seconds() - cpu, 0.2);

  server->start();
  server->use_in_this_process();
  ASSERT_TRUE(test::eventually([&] { return mic->connected(); })) << "the node did not come back";
  auto p = present();
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(*p);
}

TEST(VmicNoServer, CreateAndPresentSayThereIsNoServer) {
  const fs::path empty =
      fs::temp_directory_path() / ("olvane-vmic-none-" + std::to_string(::getpid()));
  fs::create_directories(empty);
  fs::permissions(empty, fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", empty.c_str(), 1);
  ::setenv("PIPEWIRE_RUNTIME_DIR", empty.c_str(), 1);
  ::unsetenv("PIPEWIRE_REMOTE");
  for (const auto& [lang, prefix] : {std::pair{"en", "no PipeWire sound server: "},
                                     std::pair{"ru", "нет звукового сервера PipeWire: "}}) {
    i18n::init(lang, std::nullopt);
    auto mic = VirtualMic::create();
    ASSERT_FALSE(mic) << lang;
    EXPECT_EQ(mic.error().rfind(prefix, 0), 0u) << mic.error();
    EXPECT_GT(mic.error().size(), std::strlen(prefix)) << "the reason is missing";
    auto p = present();
    ASSERT_FALSE(p) << lang;
    EXPECT_EQ(p.error().rfind(prefix, 0), 0u) << p.error();
  }
  fs::remove_all(empty);
}

}  // namespace
}  // namespace olvane::vmic
