// The virtual camera's source, whatever system hosts it (a PipeWire node on Linux, a Media
// Foundation source on Windows): one NV12 stream at the mode file's size and rate, each sample
// the frame channel's fresh picture or black. It never fails a sample for lack of pictures.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>

#include "frame/picture.h"
#include "frame/shm.h"

namespace olvane::vcam {

enum class SampleError {
  NotRunning,
  ShutDown,
  WrongSize,  // the buffer is not sample_size() bytes
};

// What a filled sample holds.
enum class Sample { Picture, Black };

class Source {
 public:
  // Opens the frame channel; tried again on every sample until it succeeds.
  using OpenChannel = std::function<tl::expected<frame::Mapping, std::string>()>;

  // A stopped source offering the mode written in `folder`'s mode file, or 1280 × 720 at 30
  // frames per second when it is missing or invalid. Without `open`, the user's channel is
  // created (or opened) on the first sample.
  explicit Source(const std::filesystem::path& folder, OpenChannel open = {});

  const frame::Mode& mode() const { return mode_; }
  // Bytes per sample: width × height × 3 / 2.
  std::size_t sample_size() const;
  // How long a sample lasts, in units of 100 ns: 10 000 000 / the frame rate.
  std::uint64_t sample_duration() const;

  void start();
  void stop();
  // Ends the source for good; the channel is let go.
  void shutdown();
  bool running() const;

  // Fills `out` (sample_size() bytes) with the channel's picture if it is fresh at `now_ms`
  // (milliseconds since 1970), otherwise with black. Concurrent calls fill one after the other.
  tl::expected<Sample, SampleError> request_sample(std::span<std::uint8_t> out,
                                                   std::uint64_t now_ms);

 private:
  frame::Mode mode_;
  OpenChannel open_;
  std::atomic<bool> shut_down_{false};
  mutable std::mutex state_mu_;
  bool running_ = false;
  std::mutex channel_mu_;  // held for a whole fill
  std::optional<frame::Mapping> channel_;
};

}  // namespace olvane::vcam
