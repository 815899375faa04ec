/*
 * Holds the parts of the wire protocol that are not templates and compiles its coroutines, defined
 * in wire_impl.h, once for the TCP socket.
 */
#include "adb/wire.h"

#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <type_traits>

#include "adb/wire_impl.h"

namespace olvane::adb {

std::optional<std::size_t> parse_length_prefix(std::string_view four) {
  // The length is checked apart from the digits, since a shorter number such as "c" is no valid
  // prefix.
  if (four.size() != 4) return std::nullopt;
  return parse_number<std::size_t>(four, 16);
}

std::array<char, 4> length_prefix(std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Takes four bits at a time, highest first: 300 is 0x12c and gives "012c". Higher bits would be
  // lost, so 0x10000 would read "0000".
  return {kHex[(n >> 12) & 0xF], kHex[(n >> 8) & 0xF], kHex[(n >> 4) & 0xF], kHex[n & 0xF]};
}

AdbError io_error(const std::error_code& ec) {
  // Callers for whom the end is normal, such as read_to_end, must test for it before calling this.
  if (ec == asio::error::eof) return AdbError::io("unexpected end of stream");
  return AdbError::io(ec.message());
}

// The wire's one instantiation in the program: every connection to the server is a TCP socket.
static_assert(std::is_same_v<rt::TcpSocket, asio::ip::tcp::socket>);
// Each extern template in wire.h needs its counterpart here, or users of it fail to link.
template rt::Task<Result<void>> send_request<rt::TcpSocket>(rt::TcpSocket&, std::string);
template rt::Task<Result<std::string>> read_length_prefixed<rt::TcpSocket>(rt::TcpSocket&);
template rt::Task<Result<void>> read_status<rt::TcpSocket>(rt::TcpSocket&);
template rt::Task<Result<void>> sync_write<rt::TcpSocket>(rt::TcpSocket&, std::string_view,
                                                          asio::const_buffer);
template rt::Task<Result<void>> sync_send_file<rt::TcpSocket>(rt::TcpSocket&, std::string,
                                                              std::uint32_t,
                                                              std::span<const std::uint8_t>,
                                                              std::uint32_t);
template rt::Task<Result<void>> sync_read_status<rt::TcpSocket>(rt::TcpSocket&);

}  // namespace olvane::adb
