/*
 * Builds the text of a desktop entry and replaces files on disk in one step. Comment and icon go
 * through entry_string alone, while the program path goes through exec_quote, which adds
 * command-line quoting first and the same string escaping last. The writer knows nothing of the
 * format and returns its failures as text.
 */
#include "shell/shell.h"

#include <fstream>
#include <system_error>

#include "i18n/i18n.h"

namespace olvane::shell {
namespace fs = std::filesystem;
namespace {

// A desktop entry's string value: backslash and control characters escaped.
std::string entry_string(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string exec_quote(std::string_view arg) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  // An empty argument needs quotes too, or it would vanish from the command line.
  bool needs_quotes = arg.empty();
  for (char c : arg) {
    if (reserved.find(c) != std::string_view::npos) needs_quotes = true;
    // These four are also in `reserved`, so a backslash added here always ends up inside quotes.
    // One backslash becomes two here and four after entry_string.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
    if (c == '%') quoted += '%';
  }
  if (needs_quotes) quoted = '"' + quoted + '"';
  // The Exec value is itself a string value, whose own escaping comes on top.
  return entry_string(quoted);
}

std::string desktop_entry(const fs::path& exe, const fs::path& icon, std::string_view comment,
                          bool autostart) {
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=Olvane\n";
  text += "Comment=" + entry_string(comment) + "\n";
  text += "Exec=" + exec_quote(exe.string()) + "\n";
  if (!icon.empty()) text += "Icon=" + entry_string(icon.string()) + "\n";
  text += "Terminal=false\n";
  text += "Categories=Utility;\n";
  text += "StartupNotify=false\n";
  if (autostart) text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

tl::expected<void, std::string> write_file_atomically(const fs::path& file, std::string_view text) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return tl::unexpected(ec.message());
  fs::path tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffer, so the check below also catches late write errors, as well as a
    // failed open.
    out.close();
    if (!out) {
      fs::remove(tmp, ec);
      return tl::unexpected("cannot write " + tmp.string());
    }
  }
  // The temporary file sits in the same folder, so the rename stays on one file system.
  fs::rename(tmp, file, ec);
  if (ec) {
    // A separate code keeps the rename's error for the message.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return tl::unexpected(ec.message());
  }
  return {};
}

}  // namespace olvane::shell
