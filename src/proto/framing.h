// Envelope messages on a byte stream: each one a 4-byte big-endian length, then its encoding.
// The stream functions are templates over any asio stream; the program's two stream types, the
// TCP socket and the TLS stream over one, are instantiated once in framing_streams.cpp (the
// extern declarations below), so includers compile none of the coroutines. Another stream type
// (a memory stream in a fuzzer) includes proto/framing_impl.h, which has the definitions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "proto/envelope.h"
#include "proto/frame_error.h"
#include "rt/net_fwd.h"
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

// Writes a chunk's frame head and then its data from where it is; `data` must outlive the
// task, which lets the caller reuse its buffer afterwards.
template <class Stream>
rt::Task<tl::expected<void, FrameError>> write_chunk_from(Stream& stream, ChunkHead head,
                                                          const std::string& data);

}  // namespace detail

// Sends `envelope` as one frame on any asio write stream (TCP socket, TLS stream): one write
// of the whole frame, partial writes repeated. TooLarge writes nothing. The envelope is encoded
// before this returns, so it need not outlive the call. asio streams have no separate flush: a
// TLS stream hands each record to the socket as part of the write.
// Only one task may write frames on a stream, one frame after the other.
template <class Stream>
rt::Task<tl::expected<void, FrameError>> write_frame(Stream& stream, const Envelope& envelope);

// The same for an envelope the caller gives up: a file chunk's data is written from where it
// is, not copied into a frame first (the same bytes reach the stream).
template <class Stream>
rt::Task<tl::expected<void, FrameError>> write_frame(Stream& stream, Envelope&& envelope);

// Receives one frame from any asio read stream: the Envelope; nullopt at the end of the stream
// (also when it ends inside a length prefix: a peer may close between frames); or an error.
// A length over MAX_FRAME is refused before any of the body is read; a stream that ends inside
// a body is Io. The body's buffer grows as its bytes arrive, up to the announced length.
// After the end or an Io error, do not read the stream again: with asio 1.22 a further read on
// a TCP socket that already reported its end waits for an event that never comes.
template <class Stream>
rt::Task<tl::expected<std::optional<Envelope>, FrameError>> read_frame(Stream& stream);

// The same, refusing (TooLarge, before any of the body is read) a body longer than `limit`:
// for a peer that is not yet trusted with more than a small first message.
template <class Stream>
rt::Task<tl::expected<std::optional<Envelope>, FrameError>> read_small_frame(Stream& stream,
                                                                             std::size_t limit);

// The same, reading a FileChunk's data into `spare`'s storage (the chunk's data then owns it
// and `spare` is left empty): a reader that reuses the buffers of chunks it has handled saves
// a fresh allocation per chunk. Other frames leave `spare` as it was.
template <class Stream>
rt::Task<tl::expected<std::optional<Envelope>, FrameError>> read_frame(Stream& stream,
                                                                       std::string& spare);

// The instantiations in framing_streams.cpp, one set per stream type of the program.
#define OLVANE_PROTO_FRAMING_FOR(Prefix, Stream)                                                  \
  Prefix template rt::Task<tl::expected<void, FrameError>> detail::write_chunk_from<Stream>(      \
      Stream&, detail::ChunkHead, const std::string&);                                            \
  Prefix template rt::Task<tl::expected<void, FrameError>> write_frame<Stream>(Stream&,           \
                                                                               const Envelope&);  \
  Prefix template rt::Task<tl::expected<void, FrameError>> write_frame<Stream>(Stream&,           \
                                                                               Envelope &&);      \
  Prefix template rt::Task<tl::expected<std::optional<Envelope>, FrameError>> read_frame<Stream>( \
      Stream&);                                                                                   \
  Prefix template rt::Task<tl::expected<std::optional<Envelope>, FrameError>>                     \
  read_small_frame<Stream>(Stream&, std::size_t);                                                 \
  Prefix template rt::Task<tl::expected<std::optional<Envelope>, FrameError>> read_frame<Stream>( \
      Stream&, std::string&);

OLVANE_PROTO_FRAMING_FOR(extern, rt::TcpSocket)
OLVANE_PROTO_FRAMING_FOR(extern, rt::TlsStream)

}  // namespace olvane::proto
