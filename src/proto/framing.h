// Envelope messages on a byte stream: each one a 4-byte big-endian length, then its encoding.
#pragma once

#include <algorithm>
#include <array>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "proto/envelope.h"
#include "proto/frame_error.h"
#include "rt/task.h"

namespace olvane::proto {

// The complete frame of `envelope` (prefix and body, in one allocation of exactly that size),
// or TooLarge when its body would exceed MAX_FRAME.
tl::expected<std::vector<std::uint8_t>, FrameError> encode_frame(const Envelope& envelope);

// Decodes a frame's body. Fields of numbers the schema does not know are dropped. An empty
// body is an Envelope without a message.
tl::expected<Envelope, FrameError> decode_envelope(std::span<const std::uint8_t> body);

// The body length a prefix announces.
std::uint32_t prefix_length(const std::array<std::uint8_t, PREFIX_LEN>& prefix);

namespace detail {

// The bytes of a FileChunk's frame in front of its data: prefix, the envelope's and the
// chunk's keys and lengths, and the id (room for the longest varints).
struct ChunkHead {
  std::array<std::uint8_t, PREFIX_LEN + 2 + 10 + 1 + 10 + 1 + 10> bytes{};
  std::size_t size = 0;
  std::uint64_t body_length = 0;
};

// The head of `envelope`'s frame when it is a FileChunk with data and nothing that protobuf
// would write after the data (unknown fields): such a frame is written with the data in
// place, without copying it into an encoded frame.
std::optional<ChunkHead> chunk_head(const Envelope& envelope);

// Decodes a frame's body as decode_envelope does; a FileChunk body keeps its buffer as the
// chunk's data instead of copying it.
tl::expected<Envelope, FrameError> decode_body(std::string body);

// The most bytes of a body read before the rest: enough for a FileChunk's keys, lengths and id.
inline constexpr std::size_t HEAD_LEN = 32;

// Where a FileChunk's data starts in a body of `body_length` bytes, and the chunk's id, read
// from the body's first bytes `head`, when the body is exactly what encode_frame makes of a
// chunk with data; nothing for any other body.
std::optional<std::pair<std::size_t, std::uint64_t>> chunk_layout(
    std::span<const std::uint8_t> head, std::size_t body_length);

// The Envelope of a FileChunk whose data is `data`.
Envelope chunk_envelope(std::uint64_t id, std::string data);

// Completion token that turns an I/O error into a value instead of an exception.
inline constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

template <class Stream>
rt::Task<tl::expected<void, FrameError>> write_all(
    Stream& stream, tl::expected<std::vector<std::uint8_t>, FrameError> frame) {
  using Result = tl::expected<void, FrameError>;
  if (!frame) co_return Result(tl::unexpect, std::move(frame.error()));
  auto op = asio::async_write(stream, asio::buffer(*frame), as_result);
  auto [ec, written] = co_await std::move(op);
  (void)written;
  if (ec) co_return Result(tl::unexpect, FrameError::io(ec));
  co_return Result();
}

// Writes a chunk's frame head and then its data from where it is; `data` must outlive the
// task, which lets the caller reuse its buffer afterwards.
template <class Stream>
rt::Task<tl::expected<void, FrameError>> write_chunk_from(Stream& stream, ChunkHead head,
                                                          const std::string& data) {
  using Result = tl::expected<void, FrameError>;
  if (head.body_length > MAX_FRAME)
    co_return Result(tl::unexpect, FrameError::too_large(head.body_length));
  const std::array<asio::const_buffer, 2> frame{asio::buffer(head.bytes.data(), head.size),
                                                asio::buffer(data)};
  auto op = asio::async_write(stream, frame, as_result);
  auto [ec, written] = co_await std::move(op);
  (void)written;
  if (ec) co_return Result(tl::unexpect, FrameError::io(ec));
  co_return Result();
}

template <class Stream>
rt::Task<tl::expected<void, FrameError>> write_chunk(Stream& stream, ChunkHead head,
                                                     std::string data) {
  auto op = write_chunk_from(stream, head, data);
  co_return co_await std::move(op);
}

}  // namespace detail

// Sends `envelope` as one frame on any asio write stream (TCP socket, TLS stream): one write
// of the whole frame, partial writes repeated. TooLarge writes nothing. The envelope is encoded
// before this returns, so it need not outlive the call. asio streams have no separate flush: a
// TLS stream hands each record to the socket as part of the write.
// Only one task may write frames on a stream, one frame after the other.
template <class Stream>
rt::Task<tl::expected<void, FrameError>> write_frame(Stream& stream, const Envelope& envelope) {
  return detail::write_all(stream, encode_frame(envelope));
}

// The same for an envelope the caller gives up: a file chunk's data is written from where it
// is, not copied into a frame first (the same bytes reach the stream).
template <class Stream>
rt::Task<tl::expected<void, FrameError>> write_frame(Stream& stream, Envelope&& envelope) {
  auto head = detail::chunk_head(envelope);
  if (!head) return detail::write_all(stream, encode_frame(envelope));
  return detail::write_chunk(stream, *head,
                             std::move(*envelope.mutable_file_chunk()->mutable_data()));
}

namespace detail {

// The first piece of a body that is read before it grows: a peer that announces a large frame
// and sends little makes the reader hold little. A whole file chunk's data (256 KiB) fits, so
// the frames that carry files are read into one allocation.
inline constexpr std::size_t FIRST_PIECE = 262144;

template <class Stream>
rt::Task<tl::expected<std::optional<Envelope>, FrameError>> read_frame_into(Stream& stream,
                                                                            std::string& spare,
                                                                            std::size_t limit) {
  using Result = tl::expected<std::optional<Envelope>, FrameError>;
  std::array<std::uint8_t, PREFIX_LEN> prefix{};
  auto read_prefix = asio::async_read(stream, asio::buffer(prefix), as_result);
  auto [prefix_ec, prefix_got] = co_await std::move(read_prefix);
  (void)prefix_got;
  if (prefix_ec == asio::error::eof) co_return Result(std::nullopt);
  if (prefix_ec) co_return Result(tl::unexpect, FrameError::io(prefix_ec));

  const std::uint32_t length = prefix_length(prefix);
  if (length > std::min(limit, MAX_FRAME))
    co_return Result(tl::unexpect, FrameError::too_large(length));

  // The head first: a file chunk's data is then read straight to where it stays, the start of
  // its own buffer, instead of being shifted there after the whole body arrived.
  std::array<std::uint8_t, HEAD_LEN> head{};
  const std::size_t head_len = std::min<std::size_t>(length, head.size());
  auto read_head = asio::async_read(stream, asio::buffer(head.data(), head_len), as_result);
  auto [head_ec, head_got] = co_await std::move(read_head);
  (void)head_got;
  if (head_ec) co_return Result(tl::unexpect, FrameError::io(head_ec));

  const auto layout = chunk_layout({head.data(), head_len}, length);
  const std::size_t skip = layout ? layout->first : 0;
  std::string body;
  if (layout) {
    body = std::move(spare);
    spare.clear();
  }
  const std::size_t want = length - skip;
  // The body grows with what arrives (doubling), never ahead of it by more than it holds.
  body.resize(std::min(want, std::max(FIRST_PIECE, body.capacity())));
  std::copy(head.begin() + static_cast<std::ptrdiff_t>(skip),
            head.begin() + static_cast<std::ptrdiff_t>(head_len), body.begin());
  std::size_t have = head_len - skip;
  for (;;) {
    if (have < body.size()) {
      auto read_body =
          asio::async_read(stream, asio::buffer(body.data() + have, body.size() - have), as_result);
      auto [body_ec, body_got] = co_await std::move(read_body);
      (void)body_got;
      if (body_ec) co_return Result(tl::unexpect, FrameError::io(body_ec));
      have = body.size();
    }
    if (have == want) break;
    body.resize(std::min(want, 2 * have));
  }

  if (layout) co_return Result(chunk_envelope(layout->second, std::move(body)));
  auto envelope =
      decode_envelope({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
  if (!envelope) co_return Result(tl::unexpect, std::move(envelope.error()));
  co_return Result(std::move(*envelope));
}

}  // namespace detail

// Receives one frame from any asio read stream: the Envelope; nullopt at the end of the stream
// (also when it ends inside a length prefix: a peer may close between frames); or an error.
// A length over MAX_FRAME is refused before any of the body is read; a stream that ends inside
// a body is Io. The body's buffer grows as its bytes arrive, up to the announced length.
// After the end or an Io error, do not read the stream again: with asio 1.22 a further read on
// a TCP socket that already reported its end waits for an event that never comes.
template <class Stream>
rt::Task<tl::expected<std::optional<Envelope>, FrameError>> read_frame(Stream& stream) {
  std::string spare;
  auto op = detail::read_frame_into(stream, spare, MAX_FRAME);
  co_return co_await std::move(op);
}

// The same, refusing (TooLarge, before any of the body is read) a body longer than `limit`:
// for a peer that is not yet trusted with more than a small first message.
template <class Stream>
rt::Task<tl::expected<std::optional<Envelope>, FrameError>> read_small_frame(Stream& stream,
                                                                             std::size_t limit) {
  std::string spare;
  auto op = detail::read_frame_into(stream, spare, limit);
  co_return co_await std::move(op);
}

// The same, reading a FileChunk's data into `spare`'s storage (the chunk's data then owns it
// and `spare` is left empty): a reader that reuses the buffers of chunks it has handled saves
// a fresh allocation per chunk. Other frames leave `spare` as it was.
template <class Stream>
rt::Task<tl::expected<std::optional<Envelope>, FrameError>> read_frame(Stream& stream,
                                                                       std::string& spare) {
  return detail::read_frame_into(stream, spare, MAX_FRAME);
}

}  // namespace olvane::proto
