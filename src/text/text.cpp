/*
 * Turns raw bytes into displayable text and cuts text into pieces. `lossy_utf8` walks its input
 * with `utf8_sequence`, and `debug_quote` builds on its result, so the escaping deals with
 * well-formed UTF-8 only. The trimming and splitting functions copy no characters: their views
 * point into the caller's text, which must outlive them.
 */
#include "text/text.h"

namespace olvane::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence at the start of `s`; 0 when it is not one. On
// failure `valid_prefix` is the number of bytes that began a sequence correctly (at least 1),
// which one replacement character stands for, as the Unicode standard recommends.
std::size_t utf8_sequence(std::string_view s, std::size_t& valid_prefix) {
  // Reads the first byte unchecked, so `s` must not be empty.
  const auto c = static_cast<unsigned char>(s[0]);
  valid_prefix = 1;
  if (c < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  // C0 and C1 are left out because they could only begin overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c == 0xE0) {
    // A lower second byte would be an overlong form of a character below U+0800; the raised bound
    // for F0 does the same below U+10000.
    need = 2, lo = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    need = 2;
  } else if (c == 0xED) {
    need = 2, hi = 0x9F;  // no surrogates
  } else if (c == 0xF0) {
    need = 3, lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    need = 3;
  } else if (c == 0xF4) {
    need = 3, hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // A stray continuation byte, C0, C1 or anything from F5 up cannot start a sequence.
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    // For E2 82 41 the prefix grows to 2 before 41 fails, so E2 82 becomes one replacement and 41
    // is read afresh as "A".
    valid_prefix = k + 1;
  }
  return need + 1;
}

void append_escaped_unicode(std::string& out, unsigned value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  // The digits come out lowest first and are put in front: 0x1B gives "b", then "1b". Testing at
  // the end lets zero still yield one digit.
  do {
    digits.insert(digits.begin(), kHex[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  out += "\\u{" + digits + "}";
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t prefix = 0;
    if (const std::size_t n = utf8_sequence(bytes, prefix); n > 0) {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    } else {
      out.append(kReplacement);
      // `prefix` is at least 1, so the loop moves on even over bad bytes.
      bytes.remove_prefix(prefix);
    }
  }
  return out;
}

std::string debug_quote(std::string_view bytes) {
  // Decoding first ensures that a C2 byte below is followed by its continuation byte.
  const std::string text = lossy_utf8(bytes);
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        // Inside the switch, `continue` moves on to the next character, while `break` leads to the
        // control character tests below.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      append_escaped_unicode(out, c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // U+0080..U+009F, the second block of control characters
      append_escaped_unicode(out, static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string byte_list(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    // Without the cast, a byte such as FF would print as -1 where char is signed.
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  // The search from the end cannot fail, since a character that is not blank was found above.
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// A final line feed adds no empty line: "a\n" gives one line, "a\n\nb" gives three.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(lf + 1);
      // A carriage return goes only when a line feed followed it; one at the very end of the text
      // stays.
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    lines.push_back(line);
  }
  return lines;
}

// Runs of blanks count as one separator, and blanks at either end give no empty words.
std::vector<std::string_view> split_words(std::string_view line) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  std::vector<std::string_view> words;
  for (;;) {
    const auto start = line.find_first_not_of(kBlank);
    if (start == std::string_view::npos) return words;
    line.remove_prefix(start);
    const auto end = line.find_first_of(kBlank);
    words.push_back(line.substr(0, end));
    if (end == std::string_view::npos) return words;
    line.remove_prefix(end);
  }
}

// Empty fields are kept: "a,,b" split at the comma gives "a", "" and "b", and an empty line gives
// one empty field.
std::vector<std::string_view> split(std::string_view line, char sep) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto at = line.find(sep);
    fields.push_back(line.substr(0, at));
    if (at == std::string_view::npos) return fields;
    line.remove_prefix(at + 1);
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One malformed escape rejects the whole text. The result is raw bytes and need not be valid
// UTF-8; a plus sign stays as it is.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%41" passes with 2 < 3, "%4" fails.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_digit(text[i + 1]);
    const int lo = hex_digit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%41" gives 4 * 16 + 1 = 65, the letter "A".
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace olvane::text
