// The client of the screen server's sound socket: raw 48 kHz stereo PCM as 16-bit samples.
#pragma once

#include <cstdint>
#include <optional>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "rt/task.h"
#include "stream/connection.h"
#include "stream/error.h"
#include "stream/wire.h"

namespace olvane::stream {

// An open sound connection. Dropping it closes the connection, which ends the stream on the
// phone. One task reads it at a time; it must outlive each `next()` it is awaited for.
class AudioClient {
 public:
  template <class T>
  using Result = tl::expected<T, AudioError>;

  // Connects to 127.0.0.1:port with Nagle's algorithm off and asks for the sound.
  static rt::Task<Result<AudioClient>> connect(std::uint16_t port);

  // The samples of one read of at most AUDIO_READ bytes: interleaved left and right, signed
  // 16-bit. An odd byte at the end of a read is carried to the next call. After an error
  // the stream is over: every later call returns the same error without reading again.
  rt::Task<Result<std::vector<std::int16_t>>> next();

 private:
  explicit AudioClient(detail::Connection conn) : conn_(std::move(conn)) {}

  detail::Connection conn_;
  std::optional<std::uint8_t> carry_;
  std::optional<AudioError> failed_;
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(AUDIO_READ);
};

}  // namespace olvane::stream
