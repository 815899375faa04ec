// The definitions of the framing templates (proto/framing.h). The program's TCP socket and TLS
// stream have their instantiations in framing_streams.cpp; include this only to frame another
// stream type (a memory stream in a fuzzer or test).
#pragma once

#include <algorithm>
#include <array>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "proto/framing.h"
#include "rt/as_result.h"

namespace olvane::proto {

namespace detail {

// Completion token that turns an I/O error into a value instead of an exception.
template <class Stream>
rt::Task<tl::expected<void, FrameError>> write_all(
    Stream& stream, tl::expected<std::vector<std::uint8_t>, FrameError> frame) {
  using Result = tl::expected<void, FrameError>;
  if (!frame) co_return Result(tl::unexpect, std::move(frame.error()));
  auto op = asio::async_write(stream, asio::buffer(*frame), rt::as_result);
  auto [ec, written] = co_await std::move(op);
  (void)written;
  if (ec) co_return Result(tl::unexpect, FrameError::io(ec));
  co_return Result();
}

template <class Stream>
rt::Task<tl::expected<void, FrameError>> write_chunk_from(Stream& stream, ChunkHead head,
                                                          const std::string& data) {
  using Result = tl::expected<void, FrameError>;
  if (head.body_length > MAX_FRAME)
    co_return Result(tl::unexpect, FrameError::too_large(head.body_length));
  const std::array<asio::const_buffer, 2> frame{asio::buffer(head.bytes.data(), head.size),
                                                asio::buffer(data)};
  auto op = asio::async_write(stream, frame, rt::as_result);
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

template <class Stream>
rt::Task<tl::expected<void, FrameError>> write_frame(Stream& stream, const Envelope& envelope) {
  return detail::write_all(stream, encode_frame(envelope));
}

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
  auto read_prefix = asio::async_read(stream, asio::buffer(prefix), rt::as_result);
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
  auto read_head = asio::async_read(stream, asio::buffer(head.data(), head_len), rt::as_result);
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
      auto read_body = asio::async_read(
          stream, asio::buffer(body.data() + have, body.size() - have), rt::as_result);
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

template <class Stream>
rt::Task<tl::expected<std::optional<Envelope>, FrameError>> read_frame(Stream& stream) {
  std::string spare;
  auto op = detail::read_frame_into(stream, spare, MAX_FRAME);
  co_return co_await std::move(op);
}

template <class Stream>
rt::Task<tl::expected<std::optional<Envelope>, FrameError>> read_small_frame(Stream& stream,
                                                                             std::size_t limit) {
  std::string spare;
  auto op = detail::read_frame_into(stream, spare, limit);
  co_return co_await std::move(op);
}

template <class Stream>
rt::Task<tl::expected<std::optional<Envelope>, FrameError>> read_frame(Stream& stream,
                                                                       std::string& spare) {
  return detail::read_frame_into(stream, spare, MAX_FRAME);
}

}  // namespace olvane::proto
