/*
 * Plays 48 kHz stereo sound through an SDL output device. The caller's thread interpolates each
 * block to the device's rate and pushes it into a bounded queue; SDL's audio thread drains that
 * queue through a callback, which writes the device's sample format. The queue's mutex guards what
 * the two threads both change. Each fill also measures how much the queue holds without needing
 * it, and the next block is resampled with a slightly larger step to work that off.
 */
#include "media/audio_out.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace olvane::media {

void Resampler::process(std::span<const std::int16_t> samples, std::vector<float>& out) {
  const std::size_t n = samples.size() / 2;
  const auto frame = [&](std::size_t i, int ch) { return samples[2 * i + ch] / 32768.0f; };
  // The position counts input frames from the start of this block, and what overshoots the end
  // carries over. With step 1.5 and 4 frames, output falls at 0, 1.5 and 3; 4.5 ends the loop and
  // leaves 0.5, so the next block starts halfway between this block's last frame and its own
  // first.
  while (position_ < static_cast<double>(n)) {
    const std::size_t i = position_ < 0 ? 0 : static_cast<std::size_t>(std::floor(position_));
    const auto t = static_cast<float>(position_ - static_cast<double>(i));
    for (int ch = 0; ch < 2; ++ch) {
      const float prev = i == 0 ? last_[ch] : frame(i - 1, ch);
      const float cur = frame(i, ch);
      out.push_back(prev + (cur - prev) * t);
    }
    position_ += step_;
  }
  if (n > 0) {
    position_ -= static_cast<double>(n);
    last_[0] = frame(n - 1, 0);
    last_[1] = frame(n - 1, 1);
  }
}

namespace {
constexpr std::size_t kWaitsKept = 512;
constexpr auto kExcessWindow = std::chrono::seconds(1);
// Samples kept against the network's jitter, in seconds.
constexpr double kSlack = 0.010;
// How much faster the player goes per second of excess, and at most (2 % is 34 cents: heard
// on a held note only by a trained ear, and only while catching up).
constexpr double kCatchUpGain = 0.5;
constexpr double kMostCatchUp = 0.02;
}  // namespace

void AudioQueue::push(std::span<const float> samples, Clock::time_point now) {
  if (samples.empty()) return;
  std::lock_guard lk(mu_);
  // Taken before the insert, so the mark holds the stream position of the block's first sample.
  // Positions count from the start of the stream and stay valid when samples leave the front.
  marks_.push_back({front_ + samples_.size(), now});
  samples_.insert(samples_.end(), samples.begin(), samples.end());
  if (samples_.size() > limit_) {
    // Whole left/right pairs, so that the channels stay where they belong.
    const std::size_t drop = (samples_.size() - limit_) & ~std::size_t{1};
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(drop));
    front_ += drop;
    // A block whose start went unplayed never began to play.
    while (!marks_.empty() && marks_.front().first < front_) marks_.pop_front();
  }
}

std::vector<AudioQueue::Clock::duration> AudioQueue::waits() const {
  std::lock_guard lk(mu_);
  return {waits_.begin(), waits_.end()};
}

std::size_t AudioQueue::excess() const {
  std::lock_guard lk(mu_);
  return excess_;
}

std::size_t AudioQueue::size() const {
  std::lock_guard lk(mu_);
  return samples_.size();
}

void AudioQueue::fill(std::span<std::uint8_t> out, SampleFormat format, int channels,
                      Clock::time_point now) {
  const std::size_t width = format == SampleFormat::F32 ? 4 : 2;
  const std::size_t frames = out.size() / (width * static_cast<std::size_t>(channels));
  std::lock_guard lk(mu_);
  std::uint8_t* at = out.data();
  const auto put = [&](float v) {
    if (format == SampleFormat::F32) {
      std::memcpy(at, &v, 4);
    } else {
      // Truncated toward zero after the clamp; the unsigned format is the signed one with its
      // top bit flipped.
      auto s = static_cast<std::int16_t>(std::clamp(v * 32768.0f, -32768.0f, 32767.0f));
      auto bits = static_cast<std::uint16_t>(s);
      if (format == SampleFormat::U16) bits ^= 0x8000;
      std::memcpy(at, &bits, 2);
    }
    at += width;
  };
  // The blocks whose first sample this fill takes begin to play now.
  const std::uint64_t taken = std::min<std::uint64_t>(samples_.size(), 2 * frames);
  // A block starting exactly at front_ + taken is left for the next fill. The limit is the count
  // really held, so a fill that runs dry moves front_ only by what the loop below pops.
  while (!marks_.empty() && marks_.front().first < front_ + taken) {
    waits_.push_back(now - marks_.front().pushed);
    if (waits_.size() > kWaitsKept) waits_.pop_front();
    marks_.pop_front();
  }
  front_ += taken;
  for (std::size_t f = 0; f < frames; ++f) {
    float left = 0, right = 0;
    if (samples_.size() >= 2) {
      left = samples_[0];
      right = samples_[1];
      samples_.pop_front();
      samples_.pop_front();
    } else if (samples_.size() == 1) {
      // A lone sample has no partner: it is dropped and the frame stays silent, which keeps left
      // and right aligned for what is pushed later.
      samples_.pop_front();
    }
    if (channels == 1) {
      put((left + right) * 0.5f);
    } else {
      put(left);
      put(right);
      for (int c = 2; c < channels; ++c) put(0.0f);
    }
  }
  // Measured after the fill, at the queue's lowest point. One fill that empties the queue makes
  // the whole window's excess 0.
  least_ = std::min(least_, samples_.size());
  if (!second_) second_ = now;
  if (now - *second_ >= kExcessWindow) {
    // At 48 kHz the slack is 960 samples; a least of 2880 gives an excess of 1920, which stands
    // until the next window closes.
    excess_ = least_ > slack_ ? least_ - slack_ : 0;
    least_ = SIZE_MAX;
    second_ = now;
  }
}

struct AudioOut::Impl {
  SDL_AudioDeviceID device = 0;
  int rate = 0;
  int channels = 0;
  SampleFormat format = SampleFormat::F32;
  Resampler resampler{1.0};
  AudioQueue queue{0};
  std::vector<float> block;

  Impl(int r, int c, SampleFormat f)
      : rate(r),
        channels(c),
        format(f),
        resampler(48000.0 / r),
        queue(static_cast<std::size_t>(r) * 400 / 1000,
              2 * static_cast<std::size_t>(std::lround(r * kSlack))) {}
  // The device is closed first, because its callback uses the queue and SDL waits for a running
  // callback before the close returns. The quit balances the init done in AudioOut::open.
  ~Impl() {
    if (device != 0) SDL_CloseAudioDevice(device);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }

  // Runs on SDL's audio thread, so it touches only the locked queue and the format and channel
  // count, which stay fixed once the device is open.
  static void callback(void* self, Uint8* stream, int len) {
    auto* impl = static_cast<Impl*>(self);
    impl->queue.fill({stream, static_cast<std::size_t>(len)}, impl->format, impl->channels);
  }
};

AudioOut::AudioOut(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioOut::AudioOut(AudioOut&&) noexcept = default;
AudioOut& AudioOut::operator=(AudioOut&&) noexcept = default;
AudioOut::~AudioOut() = default;

int AudioOut::rate() const { return impl_->rate; }
int AudioOut::channels() const { return impl_->channels; }

void AudioOut::play(std::span<const std::int16_t> samples) {
  // What the queue never needed is drained by playing a little faster.
  const double excess = static_cast<double>(impl_->queue.excess()) / 2 / impl_->rate;
  // An excess of 1920 samples at 48 kHz is 0.02 s, giving a pace of 1.01: fewer output frames per
  // input frame, so the queue shrinks. From 0.04 s on, the cap of 1.02 holds.
  const double pace = 1.0 + std::min(kMostCatchUp, excess * kCatchUpGain);
  impl_->resampler.set_step(48000.0 / impl_->rate * pace);
  // The block is reused between calls to spare allocations. It and the resampler have no lock, so
  // calls to play must not overlap.
  impl_->block.clear();
  impl_->resampler.process(samples, impl_->block);
  impl_->queue.push(impl_->block);
}

std::vector<AudioQueue::Clock::duration> AudioOut::waits() const { return impl_->queue.waits(); }

namespace {

// SDL's names for the formats it may report, for the refusal text.
std::string format_name(SDL_AudioFormat f) {
  switch (f) {
    case AUDIO_S32SYS:
      return "I32";
    case AUDIO_U8:
      return "U8";
    case AUDIO_S8:
      return "I8";
    default:
      return "format " + std::to_string(f);
  }
}

}  // namespace

std::optional<std::string> AudioOut::find_output(const std::string& name) {
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return std::nullopt;
  std::optional<std::string> found;
  const int count = SDL_GetNumAudioDevices(0);
  for (int i = 0; i < count && !found; ++i) {
    const char* device = SDL_GetAudioDeviceName(i, 0);
    if (device != nullptr && std::string(device).find(name) != std::string::npos) found = device;
  }
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  return found;
}

tl::expected<AudioOut, std::string> AudioOut::open(const std::optional<std::string>& name) {
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return tl::unexpected(std::string(SDL_GetError()));
  // The device's own configuration: SDL converts nothing then.
  SDL_AudioSpec want{};
  char* default_name = nullptr;
  if (!name) {
    if (SDL_GetDefaultAudioInfo(&default_name, &want, 0) != 0) {
      // Some back ends cannot tell their default; stereo float at 48 kHz is what they take.
      want.freq = 48000;
      want.format = AUDIO_F32SYS;
      want.channels = 2;
    }
    SDL_free(default_name);
  } else {
    want.freq = 48000;
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    const int count = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < count; ++i) {
      if (std::string(SDL_GetAudioDeviceName(i, 0)) != *name) continue;
      // Read into a separate spec, so that a failed query leaves the 48 kHz stereo float request
      // intact.
      SDL_AudioSpec spec{};
      if (SDL_GetAudioDeviceSpec(i, 0, &spec) == 0) want = spec;
    }
  }
  SampleFormat format;
  if (want.format == AUDIO_F32SYS) {
    format = SampleFormat::F32;
  } else if (want.format == AUDIO_S16SYS) {
    format = SampleFormat::S16;
  } else if (want.format == AUDIO_U16SYS) {
    format = SampleFormat::U16;
  } else {
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return tl::unexpected("unsupported output format " + format_name(want.format));
  }
  // Checked before Impl is built, which divides by the rate; fill divides by the channel count.
  if (want.freq <= 0 || want.channels == 0) {
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return tl::unexpected(std::string("no audio output device"));
  }
  auto impl = std::make_unique<Impl>(want.freq, want.channels, format);
  want.samples = 1024;
  want.callback = &Impl::callback;
  // A plain pointer is enough: moving an AudioOut moves only the owning pointer, and the Impl
  // keeps its address.
  want.userdata = impl.get();
  SDL_AudioSpec got{};
  // With no changes allowed, SDL converts if the hardware differs, so the callback gets exactly
  // the requested format and Impl can rely on `want`.
  impl->device = SDL_OpenAudioDevice(name ? name->c_str() : nullptr, 0, &want, &got, 0);
  if (impl->device == 0) {
    // Copied before returning, since destroying impl then shuts SDL audio down again.
    std::string why = SDL_GetError();
    return tl::unexpected(why.empty() ? std::string("no audio output device") : why);
  }
  // SDL opens devices paused; the callback runs only from here on, writing silence until play
  // queues something.
  SDL_PauseAudioDevice(impl->device, 0);
  return AudioOut(std::move(impl));
}

}  // namespace olvane::media
