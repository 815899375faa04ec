#include "proto/framing.h"

#include <string>

namespace olvane::proto {

std::string FrameError::text() const {
  switch (kind_) {
    case Kind::Io:
      return "i/o: " + io_.message();
    case Kind::TooLarge:
      return "frame of " + std::to_string(length_) + " bytes exceeds limit of " +
             std::to_string(MAX_FRAME);
    case Kind::Decode:
      return "decode: " + decode_;
  }
  return {};
}

tl::expected<std::vector<std::uint8_t>, FrameError> encode_frame(const Envelope& envelope) {
  const std::size_t length = envelope.ByteSizeLong();
  if (length > MAX_FRAME) return tl::unexpected(FrameError::too_large(length));
  std::vector<std::uint8_t> frame(PREFIX_LEN + length);
  for (std::size_t i = 0; i < PREFIX_LEN; ++i)
    frame[i] = static_cast<std::uint8_t>(length >> (8 * (PREFIX_LEN - 1 - i)));
  // ByteSizeLong above cached every nested size; serialising reuses them.
  envelope.SerializeWithCachedSizesToArray(frame.data() + PREFIX_LEN);
  return frame;
}

tl::expected<Envelope, FrameError> decode_envelope(std::span<const std::uint8_t> body) {
  Envelope envelope;
  // MAX_FRAME keeps every body far below the int the decoder takes.
  if (!envelope.ParseFromArray(body.data(), static_cast<int>(body.size())))
    return tl::unexpected(FrameError::decode("invalid Envelope"));
  // A newer peer's extra fields mean nothing here; keeping them would only hold memory.
  envelope.DiscardUnknownFields();
  return envelope;
}

std::uint32_t prefix_length(const std::array<std::uint8_t, PREFIX_LEN>& prefix) {
  std::uint32_t length = 0;
  for (std::uint8_t byte : prefix) length = (length << 8) | byte;
  return length;
}

}  // namespace olvane::proto
