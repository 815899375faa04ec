/*
 * Serves fixed-size NV12 samples from the frame channel, in the mode read once at construction. A
 * request checks the state and buffer size, opens the channel if needed, then copies a picture or
 * paints black. The running flag has its own mutex, so start and stop never wait for a fill.
 */
#include "vcam/source.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "frame/shared_frame.h"

namespace olvane::vcam {
namespace {

// A mode file is a dozen bytes; anything much longer is not one.
constexpr std::size_t kLongestModeFile = 256;

frame::Mode read_mode(const std::filesystem::path& folder) {
  std::ifstream in(folder / std::string(frame::kModeFileName), std::ios::binary);
  if (!in) return {};
  std::string text(kLongestModeFile, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A shorter file ends the read early, and gcount still tells how many bytes arrived.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return frame::parse_mode(text).value_or(frame::Mode{});
}

}  // namespace

Source::Source(const std::filesystem::path& folder, OpenChannel open)
    : mode_(read_mode(folder)), open_(std::move(open)) {
  if (!open_) {
    open_ = [] { return frame::Mapping::open(frame::Mapping::channel_name(), true); };
  }
}

std::size_t Source::sample_size() const { return std::size_t{mode_.width} * mode_.height * 3 / 2; }

std::uint64_t Source::sample_duration() const {
  // 30 frames per second give 333,333 units; a rate of 0 counts as 1 to avoid dividing by zero.
  return 10'000'000 / std::max<std::uint64_t>(mode_.fps, 1);
}

void Source::start() {
  std::lock_guard lk(state_mu_);
  if (!shut_down_) running_ = true;
}

void Source::stop() {
  std::lock_guard lk(state_mu_);
  running_ = false;
}

bool Source::running() const {
  std::lock_guard lk(state_mu_);
  return running_;
}

void Source::shutdown() {
  // Set before stop(), so no later start() can turn the source on again.
  shut_down_ = true;
  stop();
  // Declared before the lock, so the mapping is destroyed after the mutex is released.
  std::optional<frame::Mapping> gone;
  std::lock_guard lk(channel_mu_);
  gone.swap(channel_);
}

tl::expected<Sample, SampleError> Source::request_sample(std::span<std::uint8_t> out,
                                                         std::uint64_t now_ms) {
  if (shut_down_) return tl::unexpected(SampleError::ShutDown);
  if (!running()) return tl::unexpected(SampleError::NotRunning);
  if (out.size() != sample_size()) return tl::unexpected(SampleError::WrongSize);
  std::lock_guard lk(channel_mu_);
  // Checked again under the lock, or a request overtaken by shutdown() would reopen the channel.
  if (!channel_ && !shut_down_) {
    if (auto opened = open_()) channel_ = std::move(*opened);
  }
  if (channel_ &&
      frame::SharedFrame::read(channel_->bytes(), out, mode_.width, mode_.height, now_ms))
    return Sample::Picture;
  frame::black(out);
  return Sample::Black;
}

}  // namespace olvane::vcam
