// The phone's sound on its way to the device: the resampler, the queue between network and
// device with its conversions, and a real SDL device (its "disk" back end, which writes what
// it plays to a file).
#include "media/audio_out.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "support/patience.h"

namespace olvane::media {
namespace {

TEST(Resampler, SameRateIsTheInputOneFrameLate) {
  Resampler r(1.0);
  std::vector<float> out;
  r.process(std::vector<std::int16_t>{16384, -16384, 8192, 0, -32768, 32767}, out);
  const std::vector<float> want = {0, 0, 0.5f, -0.5f, 0.25f, 0};
  EXPECT_EQ(out, want);
  out.clear();
  r.process(std::vector<std::int16_t>{0, 0}, out);
  EXPECT_EQ(out, (std::vector<float>{-1.0f, 32767 / 32768.0f}));
}

TEST(Resampler, InterpolatesBetweenFramesAndIgnoresAnUnpairedSample) {
  Resampler r(0.5);  // twice the rate
  std::vector<float> out;
  r.process(std::vector<std::int16_t>{16384, 0, 0, 16384, 123}, out);
  const std::vector<float> want = {0, 0, 0.25f, 0, 0.5f, 0, 0.25f, 0.25f};
  EXPECT_EQ(out, want);
}

TEST(Resampler, HowTheInputIsCutIntoBlocksChangesNothing) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  std::vector<std::int16_t> in(48000 * 2);
  for (auto& s : in) s = static_cast<std::int16_t>(sample(rng));
  for (double step : {48000.0 / 44100, 48000.0 / 48000, 48000.0 / 96000, 48000.0 / 22050}) {
    Resampler whole(step);
    std::vector<float> once;
    whole.process(in, once);
    Resampler parts(step);
    std::vector<float> cut;
    std::uniform_int_distribution<std::size_t> frames(0, 1000);
    for (std::size_t at = 0; at < in.size();) {
      const std::size_t n = std::min(in.size() - at, 2 * frames(rng));
      parts.process({in.data() + at, n}, cut);
      at += n;
    }
    ASSERT_EQ(once.size(), cut.size()) << step;
    for (std::size_t i = 0; i < once.size(); ++i) ASSERT_NEAR(once[i], cut[i], 1e-6) << i;
    // One second of input is one second at the device's rate, give or take the frame the
    // rounding of the step adds up to.
    EXPECT_NEAR(static_cast<double>(once.size()) / 2, 48000 / step, 2.0) << step;
  }
}

TEST(AudioQueue, KeepsTheNewestWholePairsUnderItsLimit) {
  AudioQueue q(6);
  q.push(std::vector<float>{1, 2, 3, 4});
  q.push(std::vector<float>{5, 6, 7, 8, 9});  // 9 samples: the oldest 2 go (an even count)
  EXPECT_EQ(q.size(), 7u);
  std::vector<std::uint8_t> out(4 * 2 * 4);
  q.fill(out, SampleFormat::F32, 2);
  std::vector<float> got(8);
  std::memcpy(got.data(), out.data(), out.size());
  // Pairs stay aligned; the single sample left is dropped as silence.
  EXPECT_EQ(got, (std::vector<float>{3, 4, 5, 6, 7, 8, 0, 0}));
  EXPECT_EQ(q.size(), 0u);
}

// How long each block waited before the device took its first sample: blocks are told apart
// by their position in the stream, across fills that split them, and a block dropped for the
// limit never counts.
TEST(AudioQueue, MeasuresHowLongEachBlockWaitedToPlay) {
  using namespace std::chrono_literals;
  const AudioQueue::Clock::time_point t0{};
  AudioQueue q(8);
  std::vector<std::uint8_t> out(2 * 2 * 4);  // two stereo float frames per fill
  const std::vector<float> block(4, 0.5f);   // two frames
  q.push(block, t0);
  q.push(block, t0 + 1ms);
  q.fill(out, SampleFormat::F32, 2, t0 + 5ms);   // the first block
  q.fill(out, SampleFormat::F32, 2, t0 + 9ms);   // the second
  q.fill(out, SampleFormat::F32, 2, t0 + 12ms);  // silence: nothing began
  EXPECT_EQ(q.waits(), (std::vector<AudioQueue::Clock::duration>{5ms, 8ms}));

  // Three blocks of two frames into room for two frames: only the last one plays.
  AudioQueue small(4);
  small.push(block, t0);
  small.push(block, t0 + 1ms);
  small.push(block, t0 + 2ms);
  small.fill(out, SampleFormat::F32, 2, t0 + 3ms);
  EXPECT_EQ(small.waits(), (std::vector<AudioQueue::Clock::duration>{1ms}));
}

// What the queue held beyond its slack at its emptiest over a second is what it never
// needed; a queue that ran dry needed all it had.
TEST(AudioQueue, TellsHowMuchItHeldBeyondWhatItNeeded) {
  using namespace std::chrono_literals;
  const AudioQueue::Clock::time_point t0{};
  std::vector<std::uint8_t> out(2 * 2 * 4);  // two stereo frames per fill
  AudioQueue q(1000, 4);
  q.push(std::vector<float>(20, 0.1f), t0);
  q.fill(out, SampleFormat::F32, 2, t0);           // 16 left
  q.fill(out, SampleFormat::F32, 2, t0 + 500ms);   // 12
  EXPECT_EQ(q.excess(), 0u);                       // the second is not over yet
  q.fill(out, SampleFormat::F32, 2, t0 + 1000ms);  // 8: the least, 4 beyond the slack
  EXPECT_EQ(q.excess(), 4u);
  q.fill(out, SampleFormat::F32, 2, t0 + 1500ms);  // 4
  q.fill(out, SampleFormat::F32, 2, t0 + 1800ms);  // 0: ran dry
  q.push(std::vector<float>(40, 0.1f), t0 + 1900ms);
  q.fill(out, SampleFormat::F32, 2, t0 + 2000ms);
  EXPECT_EQ(q.excess(), 0u);
}

// A faster pace gives proportionally fewer frames: how the player catches up.
TEST(Resampler, AFasterStepShortensTheSound) {
  const std::vector<std::int16_t> second(2 * 48000, 1000);
  Resampler normal(1.0), faster(1.0);
  faster.set_step(1.02);
  std::vector<float> a, b;
  normal.process(second, a);
  faster.process(second, b);
  EXPECT_EQ(a.size(), 2u * 48000);
  EXPECT_NEAR(static_cast<double>(b.size()) / 2, 48000 / 1.02, 2.0);
}

TEST(AudioQueue, ConvertsToEveryDeviceFormatAndChannelCount) {
  struct Case {
    SampleFormat format;
    int channels;
    std::vector<float> in;
    std::vector<int> want;  // the written values, as signed or unsigned 16-bit
  };
  const std::vector<Case> cases = {
      {SampleFormat::S16, 2, {0.5f, -1.0f, 1.5f, -0.00001f}, {16384, -32768, 32767, 0}},
      {SampleFormat::U16, 2, {0.0f, -1.0f, 0.99999f, 0.25f}, {32768, 0, 65535, 40960}},
      {SampleFormat::S16, 1, {0.5f, 0.25f, -1.0f, 1.0f}, {12288, 0}},
      {SampleFormat::S16, 3, {0.5f, -0.5f}, {16384, -16384, 0}},
  };
  for (const auto& c : cases) {
    AudioQueue q(100);
    q.push(c.in);
    std::vector<std::uint8_t> out(c.want.size() * 2);
    q.fill(out, c.format, c.channels);
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      std::uint16_t bits;
      std::memcpy(&bits, out.data() + 2 * i, 2);
      const int value = c.format == SampleFormat::U16 ? bits : static_cast<std::int16_t>(bits);
      EXPECT_EQ(value, c.want[i]) << "case " << &c - cases.data() << " value " << i;
    }
  }
}

TEST(AudioOut, PlaysWhatItIsGivenOnARealDevice) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("olvane-audio-" + std::to_string(::getpid()) + ".raw");
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  ::setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
  ::setenv("SDL_DISKAUDIODELAY", "1", 1);
  {
    auto out = AudioOut::open();
    ASSERT_TRUE(out) << out.error();
    ASSERT_GT(out->rate(), 0);
    // A tone the device must pass on: a square wave at half scale.
    std::vector<std::int16_t> tone(48000 / 10 * 2);
    for (std::size_t i = 0; i < tone.size(); ++i)
      tone[i] = static_cast<std::int16_t>(((i / 2) / 24) % 2 ? 16384 : -16384);
    out->play(tone);
    // The device writes out what it plays: the tone's level, exactly, at its own 48 kHz.
    EXPECT_TRUE(olvane::test::eventually([&] {
      std::ifstream in(file, std::ios::binary);
      const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
        float v;
        std::memcpy(&v, data.data() + i, 4);
        if (v == 0.5f) return true;
      }
      return false;
    }));
  }
  std::filesystem::remove(file);
  ::unsetenv("SDL_AUDIODRIVER");
}

TEST(AudioOut, FindsDevicesByPartOfTheirName) {
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  EXPECT_FALSE(AudioOut::find_output("no such device anywhere"));
  ::unsetenv("SDL_AUDIODRIVER");
}

}  // namespace
}  // namespace olvane::media
