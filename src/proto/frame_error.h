// Why a frame could not be read or written, and the limits of a frame: what a module that only
// reports framing failures needs, without the stream templates of proto/framing.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

namespace olvane::proto {

// The largest body allowed in either direction, in bytes (16 MiB).
inline constexpr std::size_t MAX_FRAME = 16777216;

// The length prefix in front of every body.
inline constexpr std::size_t PREFIX_LEN = 4;

// Why reading or writing a frame failed. After any of them the stream is out of step with the
// frame boundaries: the caller ends the connection.
class FrameError {
 public:
  enum class Kind { Io, TooLarge, Decode };

  static FrameError io(std::error_code cause) { return FrameError(Kind::Io, cause, 0, {}); }
  static FrameError too_large(std::uint64_t length) {
    return FrameError(Kind::TooLarge, {}, length, {});
  }
  static FrameError decode(std::string cause) {
    return FrameError(Kind::Decode, {}, 0, std::move(cause));
  }

  Kind kind() const { return kind_; }
  // The cause of an Io: the read or write error.
  std::error_code io_error() const { return io_; }
  // The body length of a TooLarge: announced by the peer, or of the envelope to be sent.
  std::uint64_t length() const { return length_; }
  // The cause of a Decode: the decoder's text.
  const std::string& decode_error() const { return decode_; }

  // "i/o: …", "frame of N bytes exceeds limit of 16777216", "decode: …".
  std::string text() const;

  bool operator==(const FrameError&) const = default;

 private:
  FrameError(Kind kind, std::error_code io, std::uint64_t length, std::string decode)
      : kind_(kind), io_(io), length_(length), decode_(std::move(decode)) {}

  Kind kind_;
  std::error_code io_;
  std::uint64_t length_;
  std::string decode_;
};

}  // namespace olvane::proto
