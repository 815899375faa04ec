// Text helpers for what arrives from outside: lossy UTF-8, debugging quotes, splitting and
// strict number parsing.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace olvane::text {

// `bytes` as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// `bytes` (read as lossy UTF-8) in double quotes, with quotes, backslashes and control
// characters escaped as a debugging print of a string shows them: "okay", "a\"b\n\u{1}".
std::string debug_quote(std::string_view bytes);

// `bytes` as a list of decimal byte values: "[48, 48, 49, 103]".
std::string byte_list(std::string_view bytes);

// 64-bit FNV-1a over `bytes`, continuing from `h` (the offset basis by default), so that
// several pieces hash as their concatenation. A fingerprint, not a defence against anyone.
inline constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t fnv1a(std::string_view bytes, std::uint64_t h = kFnvBasis) {
  for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  return h;
}

// `text` without leading and trailing white space.
std::string_view trim(std::string_view text);

// The lines of `text`, split at LF, each without a CR before the LF. A final empty line
// (after a closing LF) is not included.
std::vector<std::string_view> split_lines(std::string_view text);

// The words of `line`, split at runs of white space.
std::vector<std::string_view> split_words(std::string_view line);

// The fields of `line` between `sep` characters (empty fields kept).
std::vector<std::string_view> split(std::string_view line, char sep);

// `text` as a number in `base`, digits only (no sign, no blanks), within the type's range.
template <class T>
std::optional<T> parse_number(std::string_view text, int base = 10) {
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The value of a hexadecimal digit; -1 for any other character.
int hex_digit(char c);

// `text` with each "%XY" turned into the byte 0xXY; nothing when a "%" is not followed by two
// hexadecimal digits. Other characters, "+" included, stay as they are.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace olvane::text
