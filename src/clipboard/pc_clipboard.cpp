/*
 * Converts text between LF and CR LF line endings in a single pass.
 */
#include "clipboard/pc_clipboard.h"

namespace olvane::clipboard {

std::string from_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped: "a\r\nb\r" becomes "a\nb\r".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

std::string to_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace olvane::clipboard
