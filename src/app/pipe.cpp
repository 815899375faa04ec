#include "app/pipe.h"

#include <cstdint>

namespace olvane::app::pipe {
namespace {

// Decodes UTF-8, replacing every invalid sequence with U+FFFD.
std::string sanitize_utf8(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b = static_cast<std::uint8_t>(in[i]);
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (b < 0x80) {
      out += in[i++];
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, min = 0x10000;
    }
    std::uint32_t cp = len == 0 ? 0 : b & (0x7F >> len);
    std::size_t n = 1;
    while (len != 0 && n < len && i + n < in.size() &&
           (static_cast<std::uint8_t>(in[i + n]) & 0xC0) == 0x80) {
      cp = (cp << 6) | (static_cast<std::uint8_t>(in[i + n]) & 0x3F);
      ++n;
    }
    if (len != 0 && n == len && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      out.append(in.substr(i, n));
    } else {
      out += kReplacement;
    }
    i += n;
  }
  return out;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

UiRequest parse_request(std::string_view bytes) {
  const std::string text = sanitize_utf8(bytes);
  const std::string_view t = trim(text);
  if (t == "mirror") return ui::Mirror{};
  if (t.starts_with("mirror ")) return ui::Mirror{std::string(trim(t.substr(7)))};
  return ui::Settings{};
}

std::string request_text(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "mirror") return "mirror " + (args.size() > 1 ? args[1] : "");
  return "settings";
}

}  // namespace olvane::app::pipe
