// The phone's H.264 video to pictures: one access unit in, its picture out at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "media/nv12.h"

namespace olvane::media {

class Decoder {
 public:
  // A decoder for one stream; an error text when the system has no H.264 decoder.
  static tl::expected<Decoder, std::string> create();
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;
  ~Decoder();

  // Feeds one access unit (Annex B, with the codec configuration in front when it came with
  // one) and hands every picture it completes to `picture`, valid only during the call. A
  // change of the picture's size mid-stream is followed. An error concerns this unit only.
  tl::expected<void, std::string> decode_raw(std::span<const std::uint8_t> unit,
                                             std::uint64_t pts_us,
                                             const std::function<void(const Yuv420&)>& picture);

  // The same, each picture converted to RGBA.
  tl::expected<std::vector<Frame>, std::string> decode(std::span<const std::uint8_t> unit,
                                                       std::uint64_t pts_us);

  struct Impl;

 private:
  explicit Decoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace olvane::media
