#include "adb/wire.h"

#include <asio/error.hpp>

namespace olvane::adb {

std::optional<std::size_t> parse_length_prefix(std::string_view four) {
  if (four.size() != 4) return std::nullopt;
  return parse_number<std::size_t>(four, 16);
}

std::array<char, 4> length_prefix(std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  return {kHex[(n >> 12) & 0xF], kHex[(n >> 8) & 0xF], kHex[(n >> 4) & 0xF], kHex[n & 0xF]};
}

AdbError io_error(const std::error_code& ec) {
  if (ec == asio::error::eof) return AdbError::io("unexpected end of stream");
  return AdbError::io(ec.message());
}

}  // namespace olvane::adb
