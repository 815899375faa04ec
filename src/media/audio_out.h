// The phone's sound on a desktop output device: a linear-interpolation resampler from the
// phone's 48 kHz stereo, a short queue the device drains, and the device itself (SDL2).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace olvane::media {

// 48 kHz stereo 16-bit in, the device's rate out (stereo float), carried across blocks.
class Resampler {
 public:
  // `step`: input frames per output frame, 48000 / the device's rate.
  explicit Resampler(double step) : step_(step) {}
  // A new step from the next frame on (a slightly faster pace drains a queue that grew).
  void set_step(double step) { step_ = step; }
  // Appends the resampled frames of `samples` (interleaved left, right; an unpaired last
  // sample is ignored) to `out`. Output frame p lies between input frames p − 1 and p: the
  // stream is one input frame late.
  void process(std::span<const std::int16_t> samples, std::vector<float>& out);

 private:
  double step_;
  double position_ = 0;
  float last_[2] = {0, 0};
};

// The device formats the program writes.
enum class SampleFormat { F32, S16, U16 };

// Interleaved stereo float samples between the network and the device. At most `limit`
// samples wait (0.2 s at the device's rate): the oldest pairs go first, so that the sound
// never lags behind the phone.
//
// The device takes samples exactly as fast as the phone makes them, so whatever the queue
// gained once (a burst after the network or the program was held up) it would keep for good.
// `excess()` tells how much the queue never needed in the last second: the least it held
// after a fill, above `slack` samples kept against jitter; the player then plays slightly
// faster until that is gone.
class AudioQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AudioQueue(std::size_t limit, std::size_t slack = 0) : limit_(limit), slack_(slack) {}
  void push(std::span<const float> samples, Clock::time_point now = Clock::now());
  // Fills `out` (frames × channels of `format`) from the front of the queue, silence where
  // it runs dry: one channel gets the mean of left and right, two or more get left, right
  // and silence.
  void fill(std::span<std::uint8_t> out, SampleFormat format, int channels,
            Clock::time_point now = Clock::now());
  std::size_t size() const;
  // For the most recent blocks that began to play (at most 512): how long each waited from
  // its push to the fill that took its first sample. Blocks dropped unplayed are left out.
  std::vector<Clock::duration> waits() const;
  // Samples the queue held in the last full second beyond what it needed (see above).
  std::size_t excess() const;

 private:
  struct Mark {
    std::uint64_t first = 0;  // the position of the block's first sample in the stream
    Clock::time_point pushed;
  };
  mutable std::mutex mu_;
  std::deque<float> samples_;
  std::size_t limit_;
  std::uint64_t front_ = 0;  // the stream position of samples_.front()
  std::deque<Mark> marks_;
  std::deque<Clock::duration> waits_;
  std::size_t slack_;
  std::size_t least_ = SIZE_MAX;             // the least held after a fill in this second
  std::optional<Clock::time_point> second_;  // when this second began
  std::size_t excess_ = 0;
};

// One playing output device.
class AudioOut {
 public:
  // Opens the default output device, or the first whose name contains `name`
  // (case-sensitive), at its own rate, channel count and format. Errors: "no audio output
  // device", "unsupported output format {}", or the system's text.
  static tl::expected<AudioOut, std::string> open(const std::optional<std::string>& name = {});
  // The first output device whose name contains `name` (case-sensitive), as its full name.
  static std::optional<std::string> find_output(const std::string& name);

  AudioOut(AudioOut&&) noexcept;
  AudioOut& operator=(AudioOut&&) noexcept;
  ~AudioOut();

  int rate() const;
  int channels() const;
  // Queues the phone's 48 kHz stereo samples, resampled to the device's rate.
  void play(std::span<const std::int16_t> samples);
  // How long the latest blocks waited from `play` until the device began to play them.
  std::vector<AudioQueue::Clock::duration> waits() const;

  struct Impl;

 private:
  explicit AudioOut(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace olvane::media
