// The ADB host protocol on one open connection: requests, status words, length-prefixed
// replies, and the file-sync sub-protocol. Generic over any asio byte stream; the program's
// one stream type, the TCP socket, is instantiated once in wire.cpp (the extern declarations
// below), so includers compile none of the coroutines. Another stream type (a fake in a test)
// includes adb/wire_impl.h, which has the definitions.
//
// Views passed in (the sync id, payloads, file data) must stay alive until the returned task
// has completed; strings are taken by value.
#pragma once

#include <array>
#include <asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "adb/error.h"
#include "rt/net_fwd.h"
#include "rt/task.h"

namespace olvane::adb {

// The longest request: its length must fit the four hexadecimal digits before it.
inline constexpr std::size_t kMaxRequest = 0xffff;
// The largest DATA packet of a sync transfer.
inline constexpr std::size_t kSyncChunk = 64 * 1024;

// The value of four hexadecimal digits (0-9, a-f, A-F); nothing for anything else.
std::optional<std::size_t> parse_length_prefix(std::string_view four);
// `n` (at most kMaxRequest) as four lower-case hexadecimal digits: "000c".
std::array<char, 4> length_prefix(std::size_t n);
// An error of a read or write on an open connection.
AdbError io_error(const std::error_code& ec);

// Sends one request: its length as four lower-case hexadecimal digits, then its bytes, in
// one write. A request longer than kMaxRequest fails with Protocol and sends nothing.
template <class Stream>
rt::Task<Result<void>> send_request(Stream& stream, std::string payload);

// Reads a text announced by four hexadecimal digits; invalid UTF-8 is replaced. At most
// 0xffff bytes, so the announced length bounds what is allocated.
template <class Stream>
rt::Task<Result<std::string>> read_length_prefixed(Stream& stream);

// Reads the status word of a reply: OKAY is success, FAIL and its text is Failed, anything
// else is Protocol.
template <class Stream>
rt::Task<Result<void>> read_status(Stream& stream);

// One sync packet: the 4-byte id (exactly four bytes), the payload's length as a
// little-endian 32-bit number, the payload; header and payload leave in one gathered write.
template <class Stream>
rt::Task<Result<void>> sync_write(Stream& stream, std::string_view id, asio::const_buffer payload);

// Sends a whole file from memory: SEND "{remote_path},{mode}" (mode in decimal), DATA
// packets of at most kSyncChunk bytes (none for empty data), then DONE with `mtime`
// (seconds since the Unix epoch).
template <class Stream>
rt::Task<Result<void>> sync_send_file(Stream& stream, std::string remote_path, std::uint32_t mode,
                                      std::span<const std::uint8_t> data, std::uint32_t mtime);

// Reads the status that ends a sync transfer: OKAY (only those four bytes), FAIL with a
// little-endian 32-bit length and text (Failed), anything else Protocol.
template <class Stream>
rt::Task<Result<void>> sync_read_status(Stream& stream);

extern template rt::Task<Result<void>> send_request<rt::TcpSocket>(rt::TcpSocket&, std::string);
extern template rt::Task<Result<std::string>> read_length_prefixed<rt::TcpSocket>(rt::TcpSocket&);
extern template rt::Task<Result<void>> read_status<rt::TcpSocket>(rt::TcpSocket&);
extern template rt::Task<Result<void>> sync_write<rt::TcpSocket>(rt::TcpSocket&, std::string_view,
                                                                 asio::const_buffer);
extern template rt::Task<Result<void>> sync_send_file<rt::TcpSocket>(rt::TcpSocket&, std::string,
                                                                     std::uint32_t,
                                                                     std::span<const std::uint8_t>,
                                                                     std::uint32_t);
extern template rt::Task<Result<void>> sync_read_status<rt::TcpSocket>(rt::TcpSocket&);

}  // namespace olvane::adb
