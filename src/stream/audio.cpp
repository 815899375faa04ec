/*
 * Opens the sound connection and turns each socket read into samples, keeping the odd byte and the
 * first error in the client between calls.
 */
#include "stream/audio.h"

#include <span>
#include <utility>

namespace olvane::stream {

rt::Task<AudioClient::Result<AudioClient>> AudioClient::connect(std::uint16_t port) {
  const auto request = audio_request();
  // Nagle's algorithm off: the request leaves at once instead of waiting for an earlier
  // segment's acknowledgement.
  auto op = detail::Connection::open(
      port, std::vector<std::uint8_t>(request.begin(), request.end()), true);
  auto conn = co_await std::move(op);
  if (!conn) co_return tl::unexpected(AudioError::io(conn.error()));
  co_return AudioClient(std::move(*conn));
}

rt::Task<AudioClient::Result<std::vector<std::int16_t>>> AudioClient::next() {
  if (failed_) co_return tl::unexpected(*failed_);
  auto op = conn_.read_some(buf_);
  auto got = co_await std::move(op);
  if (!got && !detail::end_of_stream(got.error()))
    failed_ = AudioError::io(got.error());
  else if (!got || *got == 0)
    failed_ = AudioError::phone_closed();
  if (failed_) co_return tl::unexpected(*failed_);
  // A read of 5 bytes gives 2 samples and carries 1 byte; 3 more bytes then give another 2. One
  // byte with nothing carried gives an empty vector, which is not the end of the stream.
  co_return samples(std::span(buf_).first(*got), carry_);
}

}  // namespace olvane::stream
