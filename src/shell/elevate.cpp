#include "shell/elevate.h"

#include <cstdint>

namespace olvane::shell {
namespace {

// `text` as UTF-16 code units; an invalid UTF-8 sequence becomes U+FFFD.
std::u16string utf16(std::string_view text) {
  std::u16string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80           ? 1
                      : (b >> 5) == 0x6  ? 2
                      : (b >> 4) == 0xE  ? 3
                      : (b >> 3) == 0x1E ? 4
                                         : 0;
    std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      ok = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8 either.
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kSmallest[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (!ok) {
      out += u'\uFFFD';
      i += 1;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += len;
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1]))
                                << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kDigits[(n >> shift) & 0x3F];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kDigits[(n >> 18) & 0x3F];
    out += kDigits[(n >> 12) & 0x3F];
    out += rest == 2 ? kDigits[(n >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

// One argument for cmd and then for the program's own parsing (CommandLineToArgvW rules).
std::string cmd_argument(std::string_view arg) {
  // Blanks split arguments; the others are cmd's operators and separators.
  constexpr std::string_view kSpecial = " \t&|<>^(),;=";
  if (!arg.empty() && arg.find_first_of(kSpecial) == std::string_view::npos)
    return std::string(arg);
  std::string quoted = "\"" + std::string(arg);
  // Backslashes before the closing quote would escape it; doubled they stand for themselves.
  for (auto it = arg.rbegin(); it != arg.rend() && *it == '\\'; ++it) quoted += '\\';
  return quoted + "\"";
}

// `text` inside a PowerShell single-quoted string: every kind of single quote PowerShell
// accepts ends the string, so each is doubled.
std::string ps_single_quoted(std::string_view text) {
  static constexpr std::string_view kQuotes[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
  std::string out = "'";
  for (std::size_t i = 0; i < text.size();) {
    bool quote = false;
    for (std::string_view q : kQuotes) {
      if (text.substr(i, q.size()) == q) {
        out.append(q).append(q);
        i += q.size();
        quote = true;
        break;
      }
    }
    if (!quote) out += text[i++];
  }
  return out + "'";
}

}  // namespace

tl::expected<std::string, std::string> cmd_line(const std::vector<std::string>& argv) {
  if (argv.empty()) return tl::unexpected(std::string("no program to run"));
  std::string line;
  for (const std::string& arg : argv) {
    for (char c : arg) {
      // Inside quotes cmd still expands %VAR% (and !VAR! with delayed expansion), and a quote
      // would end the quoting early.
      if (c == '"' || c == '%' || c == '!' || static_cast<unsigned char>(c) < 0x20)
        return tl::unexpected("cannot pass to cmd: " + arg);
    }
    if (!line.empty()) line += ' ';
    line += cmd_argument(arg);
  }
  return "/c \"" + line + "\"";
}

tl::expected<std::string, std::string> elevation_script(const std::vector<std::string>& argv) {
  auto line = cmd_line(argv);
  if (!line) return tl::unexpected(line.error());
  // A declined UAC prompt is an error of Start-Process; Stop makes every error reach the catch.
  return "$ErrorActionPreference = 'Stop'\n"
         "try {\n"
         "  $p = Start-Process cmd -Verb RunAs -Wait -PassThru -WindowStyle Hidden -ArgumentList " +
         ps_single_quoted(*line) +
         "\n"
         "  exit $p.ExitCode\n"
         "} catch {\n"
         "  exit 1223\n"
         "}\n";
}

std::string powershell_encoded(std::string_view script) {
  std::string bytes;
  for (char16_t unit : utf16(script)) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return base64(bytes);
}

}  // namespace olvane::shell
