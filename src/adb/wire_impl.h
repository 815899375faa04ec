// The definitions of the ADB wire templates (adb/wire.h). The program's TCP socket has its
// instantiations in wire.cpp; include this only to use the wire on another stream type (a fake
// stream in a test).
#pragma once

#include <algorithm>
#include <array>
#include <asio/buffer.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "adb/text_names.h"
#include "adb/wire.h"
#include "rt/as_result.h"

namespace olvane::adb {

namespace detail {

// Completes only once `buf` is full: a stream that ends earlier is an error, and the bytes that
// did arrive are not counted for the caller. The buffer's memory belongs to the caller and must
// stay valid until the task ends.
template <class Stream>
rt::Task<Result<void>> read_exact(Stream& stream, asio::mutable_buffer buf) {
  auto [ec, n] = co_await asio::async_read(stream, buf, rt::as_result);
  if (ec) co_return tl::unexpected(io_error(ec));
  co_return Result<void>{};
}

// How much one write may carry. asio's default of 64 KiB would split every full sync packet
// (8-byte header + 64 KiB of data) into a write of 64 KiB and a second one of 8 bytes.
inline std::size_t up_to_4_mib(const std::error_code& ec, std::size_t) {
  // asio asks this before each write for the most bytes the next one may carry; 0 ends the
  // operation, so an error stops it here.
  return ec ? 0 : std::size_t{4} << 20;
}

// `bufs` is taken by value, so the list of buffers lives as long as the task. The bytes it points
// to are still the caller's and must outlive the write.
template <class Stream, class Buffers>
rt::Task<Result<void>> write_all(Stream& stream, Buffers bufs) {
  auto [ec, n] = co_await asio::async_write(stream, bufs, up_to_4_mib, rt::as_result);
  if (ec) co_return tl::unexpected(io_error(ec));
  co_return Result<void>{};
}

// Lowest byte first: 00 00 01 00 reads as 65536. Each byte is widened before its shift, since a
// plain `unsigned char` becomes a signed int and 0x80 or more shifted by 24 would reach its sign
// bit.
inline std::uint32_t read_le32(const std::array<unsigned char, 4>& b) {
  return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
         std::uint32_t(b[3]) << 24;
}

// The reverse of read_le32; `out` needs room for four bytes. The cast keeps the low eight bits of
// each shift.
inline void write_le32(unsigned char* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace detail

// The length is checked before anything is written, so a request that is too long leaves the
// stream untouched. `payload` and `prefix` both live in this task while the write refers to them.
// The answer is left for the caller to read.
template <class Stream>
rt::Task<Result<void>> send_request(Stream& stream, std::string payload) {
  if (payload.size() > kMaxRequest)
    co_return tl::unexpected(
        AdbError::protocol("request too long: " + std::to_string(payload.size()) + " bytes"));
  const auto prefix = length_prefix(payload.size());
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(prefix), asio::buffer(payload)};
  auto op = detail::write_all(stream, bufs);
  co_return co_await std::move(op);
}

template <class Stream>
rt::Task<Result<std::string>> read_length_prefixed(Stream& stream) {
  std::array<char, 4> prefix{};
  auto head = detail::read_exact(stream, asio::buffer(prefix));
  if (auto r = co_await std::move(head); !r) co_return tl::unexpected(std::move(r.error()));
  const std::string_view digits(prefix.data(), prefix.size());
  const auto n = parse_length_prefix(digits);
  // Without a valid length there is no telling where the body ends, so nothing more is read.
  if (!n) co_return tl::unexpected(AdbError::protocol("bad length prefix " + byte_list(digits)));
  std::string body(*n, '\0');
  auto rest = detail::read_exact(stream, asio::buffer(body));
  if (auto r = co_await std::move(rest); !r) co_return tl::unexpected(std::move(r.error()));
  // Replacing invalid bytes can change the size, so the result may be longer or shorter than the
  // prefix said.
  co_return lossy_utf8(body);
}

// OKAY takes just its four bytes and leaves what follows in the stream. FAIL is followed by a
// length-prefixed reason, which becomes the error's text, so a refusal by the server and a broken
// exchange both come back as errors, but of different kinds.
template <class Stream>
rt::Task<Result<void>> read_status(Stream& stream) {
  std::array<char, 4> word{};
  auto head = detail::read_exact(stream, asio::buffer(word));
  if (auto r = co_await std::move(head); !r) co_return tl::unexpected(std::move(r.error()));
  const std::string_view w(word.data(), word.size());
  if (w == "OKAY") co_return Result<void>{};
  if (w == "FAIL") {
    auto text_op = read_length_prefixed(stream);
    auto text = co_await std::move(text_op);
    if (!text) co_return tl::unexpected(std::move(text.error()));
    co_return tl::unexpected(AdbError::failed(std::move(*text)));
  }
  co_return tl::unexpected(AdbError::protocol("unexpected status " + debug_quote(w)));
}

// Writes one packet: the id, the payload's size in little-endian, then the payload. 65536 bytes
// under "DATA" get the header `DATA` 00 00 01 00. The id must fill its four bytes exactly, and the
// size must fit 32 bits or the cast below would cut it. The payload is not copied.
template <class Stream>
rt::Task<Result<void>> sync_write(Stream& stream, std::string_view id, asio::const_buffer payload) {
  if (id.size() != 4)
    co_return tl::unexpected(AdbError::protocol("bad sync packet id " + debug_quote(id)));
  if (payload.size() > std::numeric_limits<std::uint32_t>::max())
    co_return tl::unexpected(
        AdbError::protocol("sync packet too long: " + std::to_string(payload.size()) + " bytes"));
  std::array<unsigned char, 8> header{};
  std::copy(id.begin(), id.end(), header.begin());
  detail::write_le32(header.data() + 4, static_cast<std::uint32_t>(payload.size()));
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(header), payload};
  auto op = detail::write_all(stream, bufs);
  co_return co_await std::move(op);
}

// Sends SEND, the DATA packets and DONE in that order, and stops at the first failure. The
// device's verdict is not read here; sync_read_status does that. `data` must stay valid until the
// task ends.
template <class Stream>
rt::Task<Result<void>> sync_send_file(Stream& stream, std::string remote_path, std::uint32_t mode,
                                      std::span<const std::uint8_t> data, std::uint32_t mtime) {
  // The mode goes out in decimal: 0644 octal becomes "420" after the comma.
  const std::string header = remote_path + "," + std::to_string(mode);
  auto send = sync_write(stream, "SEND", asio::buffer(header));
  if (auto r = co_await std::move(send); !r) co_return r;
  // With pieces of 64 KiB, 150000 bytes go out as 65536, 65536 and 18928. Empty data sends no DATA
  // packet at all.
  for (std::size_t at = 0; at < data.size(); at += kSyncChunk) {
    const auto piece = data.subspan(at, std::min(kSyncChunk, data.size() - at));
    auto op = sync_write(stream, "DATA", asio::buffer(piece.data(), piece.size()));
    if (auto r = co_await std::move(op); !r) co_return r;
  }
  // DONE carries the modification time where other packets have their length, and no payload
  // follows, so it cannot go through sync_write.
  std::array<unsigned char, 8> done{'D', 'O', 'N', 'E'};
  detail::write_le32(done.data() + 4, mtime);
  auto op = detail::write_all(stream, asio::buffer(done));
  co_return co_await std::move(op);
}

// Like read_status, but the length of the failure text is a 32-bit little-endian number here, not
// text.
template <class Stream>
rt::Task<Result<void>> sync_read_status(Stream& stream) {
  std::array<char, 4> word{};
  auto head = detail::read_exact(stream, asio::buffer(word));
  if (auto r = co_await std::move(head); !r) co_return r;
  const std::string_view w(word.data(), word.size());
  if (w == "OKAY") co_return Result<void>{};
  if (w != "FAIL")
    co_return tl::unexpected(AdbError::protocol("unexpected sync status " + debug_quote(w)));
  std::array<unsigned char, 4> len{};
  auto len_op = detail::read_exact(stream, asio::buffer(len));
  if (auto r = co_await std::move(len_op); !r) co_return r;
  const std::size_t n = detail::read_le32(len);
  // The length is 32 bits wide: the text grows with what arrives, never ahead of it by more
  // than one piece.
  std::string text;
  while (text.size() < n) {
    const std::size_t at = text.size();
    const std::size_t step = std::min(kSyncChunk, n - at);
    // Resizing may move the text, so the read below takes its address only afterwards.
    text.resize(at + step);
    auto op = detail::read_exact(stream, asio::buffer(text.data() + at, step));
    if (auto r = co_await std::move(op); !r) co_return r;
  }
  // Converted only when complete, so that a character split between two pieces survives. A length
  // of 0 gives an empty reason.
  co_return tl::unexpected(AdbError::failed(lossy_utf8(text)));
}

}  // namespace olvane::adb
