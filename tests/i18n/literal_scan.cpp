/*
 * Turns C++ source text into tokens and picks out the string literals that open the argument list
 * of tr or trf. Lexer drops comments, numbers and character literals and decodes strings, so
 * translated_literals only has to match a name, a parenthesis and the strings after it.
 * missing_rows applies this to each source file under a directory and compares the decoded
 * Cyrillic texts with the catalogue keys. Lexer's methods share one position and one line counter,
 * so whatever consumes a newline must also count it.
 */
#include "literal_scan.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>

namespace olvane::i18n::scan {
namespace {

enum class Kind { Ident, String, Punct };

struct Token {
  Kind kind;
  std::string text;  // identifier, one punctuation character, or a decoded literal
  int line;
};

bool ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Encodes one code point as one to four bytes. For U+0436 the second branch gives 0xC0 | 0x10 =
// 0xD0 and 0x80 | 0x36 = 0xB6.
void append_utf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  std::vector<Token> run() {
    std::vector<Token> out;
    while (pos_ < src_.size()) {
      const char c = src_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++pos_;
      } else if (starts("//")) {
        while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
      } else if (starts("/*")) {
        skip_block_comment();
      } else if (c == '"') {
        // Taken before the call, because a line continuation inside the literal moves line_ on.
        const int at = line_;
        out.push_back({Kind::String, quoted('"'), at});
      } else if (c == '\'') {
        // The value is dropped; reading it keeps a quote such as the one in '"' from opening a
        // string.
        quoted('\'');
      } else if (std::isdigit(static_cast<unsigned char>(c))) {
        skip_number();
      } else if (ident_start(c)) {
        identifier(out);
      } else {
        out.push_back({Kind::Punct, std::string(1, c), line_});
        ++pos_;
      }
    }
    return out;
  }

 private:
  // substr accepts a position equal to the size but throws beyond it, so no step may leave pos_
  // past the end.
  bool starts(std::string_view s) const { return src_.substr(pos_).starts_with(s); }

  // Gives '\0' past the end, so callers can look ahead without a bounds check.
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : '\0';
  }

  void advance() {
    if (src_[pos_] == '\n') ++line_;
    ++pos_;
  }

  void skip_block_comment() {
    pos_ += 2;
    while (pos_ < src_.size() && !starts("*/")) advance();
    // An unclosed comment ends at the end of the text, where adding 2 would overshoot.
    pos_ = std::min(pos_ + 2, src_.size());
  }

  // A pp-number; the quote of a digit separator (1'000) must not open a character literal.
  void skip_number() {
    while (pos_ < src_.size()) {
      const char c = src_[pos_];
      if (ident_char(c) || c == '.') {
        ++pos_;
      } else if (c == '\'' && ident_char(peek(1))) {
        // Skips the quote together with the digit after it: in 1'000 the number goes on at the
        // second zero.
        pos_ += 2;
      } else if ((c == '+' || c == '-') && pos_ > 0 &&
                 std::string_view("eEpP").find(src_[pos_ - 1]) != std::string_view::npos) {
        ++pos_;
      } else {
        break;
      }
    }
  }

  // Reads the whole word before judging it, so tr_x or xtr never yields a tr token. A word such as
  // L or u8 is a prefix only when a quote follows directly; otherwise it is an ordinary
  // identifier.
  void identifier(std::vector<Token>& out) {
    const std::size_t begin = pos_;
    while (pos_ < src_.size() && ident_char(src_[pos_])) ++pos_;
    const std::string_view word = src_.substr(begin, pos_ - begin);
    const bool prefix = word == "u8" || word == "u" || word == "U" || word == "L";
    const bool raw_prefix =
        word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR";
    const int at = line_;
    if (raw_prefix && peek() == '"') {
      out.push_back({Kind::String, raw(), at});
    } else if (prefix && peek() == '"') {
      out.push_back({Kind::String, quoted('"'), at});
    } else if (prefix && peek() == '\'') {
      quoted('\'');
    } else {
      out.push_back({Kind::Ident, std::string(word), at});
    }
  }

  // R"delim( ... )delim" — taken verbatim.
  std::string raw() {
    ++pos_;
    const std::size_t open = src_.find('(', pos_);
    if (open == std::string_view::npos) return skip_rest();
    // With the delimiter d the literal ends only at )d", so a plain )" inside it is part of the
    // text.
    const std::string close = ")" + std::string(src_.substr(pos_, open - pos_)) + "\"";
    pos_ = open + 1;
    const std::size_t end = src_.find(close, pos_);
    if (end == std::string_view::npos) return skip_rest();
    // Copied in one piece; the loop below then walks the same range with advance to count its
    // newlines.
    std::string text(src_.substr(pos_, end - pos_));
    while (pos_ < end + close.size()) advance();
    return text;
  }

  std::string skip_rest() {
    pos_ = src_.size();
    return {};
  }

  // A literal closed by `quote` on the same line; its escapes are decoded.
  std::string quoted(char quote) {
    std::string text;
    ++pos_;
    // Stops in front of a newline without consuming it, so an unclosed literal ends there and run
    // counts the line.
    while (pos_ < src_.size() && src_[pos_] != quote && src_[pos_] != '\n') {
      if (src_[pos_] == '\\' && pos_ + 1 < src_.size()) {
        ++pos_;
        // Takes the character after the backslash out of the loop's sight, so an escaped quote
        // doesn't end the literal.
        escape(text);
      } else {
        text += src_[pos_++];
      }
    }
    if (peek() == quote) ++pos_;
    return text;
  }

  void escape(std::string& text) {
    const char c = src_[pos_++];
    switch (c) {
      case 'n':
        text += '\n';
        return;
      case 't':
        text += '\t';
        return;
      case 'r':
        text += '\r';
        return;
      case 'a':
        text += '\a';
        return;
      case 'b':
        text += '\b';
        return;
      case 'f':
        text += '\f';
        return;
      case 'v':
        text += '\v';
        return;
      case 'x':
        // Reads at most eight digits and keeps the low byte: \x41 is 4 * 16 + 1 = 65, the letter
        // A.
        text += static_cast<char>(digits(16, 8));
        return;
      case 'u':
        append_utf8(text, digits(16, 4));
        return;
      case 'U':
        append_utf8(text, digits(16, 8));
        return;
      case '\n':
        // This newline is consumed here and never reaches run, so it has to be counted here.
        ++line_;
        return;  // a line continuation inside the literal
      default:
        break;
    }
    if (c >= '0' && c <= '7') {
      // Goes back to the first digit, which digits must read too: \101 is 64 + 0 + 1 = 65, the
      // letter A.
      --pos_;
      text += static_cast<char>(digits(8, 3));
      return;
    }
    text += c;  // \\ \" \' \? and anything unknown stand for themselves
  }

  // Reads up to `most` digits and stops at the first character that isn't one in this base, such
  // as 8 in octal. Without a digit the value is 0 and pos_ stays.
  unsigned long digits(int base, int most) {
    unsigned long value = 0;
    for (int i = 0; i < most && pos_ < src_.size(); ++i) {
      const char c = src_[pos_];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0 || d >= base) break;
      value = value * base + d;
      ++pos_;
    }
    return value;
  }

  // Only a view: the source must outlive the Lexer. Tokens own their text and may outlive both.
  std::string_view src_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

bool is_source(const std::filesystem::path& path) {
  const auto ext = path.extension().string();
  return ext == ".cpp" || ext == ".cc" || ext == ".h" || ext == ".hpp";
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::vector<Literal> translated_literals(std::string_view source) {
  const std::vector<Token> tokens = Lexer(source).run();
  std::vector<Literal> out;
  // Moves on by one token even after a match, so a tr call among the arguments of trf is found as
  // well. Writing i + 2 on the left avoids the unsigned wrap that size() - 2 would give for short
  // input.
  for (std::size_t i = 0; i + 2 < tokens.size(); ++i) {
    const Token& name = tokens[i];
    if (name.kind != Kind::Ident || (name.text != "tr" && name.text != "trf")) continue;
    if (tokens[i + 1].kind != Kind::Punct || tokens[i + 1].text != "(") continue;
    Literal literal{tokens[i + 2].line, {}};
    std::size_t j = i + 2;
    // Adjacent literals form one value, as in C++, so the three pieces "од" "но" "й" are looked up
    // as "одной".
    for (; j < tokens.size() && tokens[j].kind == Kind::String; ++j) literal.text += tokens[j].text;
    // j has not moved when the first argument isn't a literal, as in tr(text) or in a declaration
    // of tr.
    if (j > i + 2) out.push_back(std::move(literal));
  }
  return out;
}

bool has_cyrillic(std::string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const auto next = static_cast<unsigned char>(text[i + 1]);
    // Requires a continuation byte after the lead byte. The quotes « and » start with 0xC2 and
    // dashes with 0xE2, so typographic signs in English text don't match.
    if (lead >= 0xD0 && lead <= 0xD3 && (next & 0xC0) == 0x80) return true;
  }
  return false;
}

std::vector<std::string> missing_rows(const std::filesystem::path& root,
                                      const Catalogue& catalogue) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && is_source(entry.path())) files.push_back(entry.path());
  }
  // Directory iteration has no defined order; sorting makes the report the same on each run.
  std::sort(files.begin(), files.end());
  std::vector<std::string> missing;
  for (const auto& file : files) {
    // The file's text is a temporary, which is fine because each Literal owns its string.
    for (const Literal& literal : translated_literals(read_all(file))) {
      if (has_cyrillic(literal.text) && !catalogue.contains(literal.text)) {
        missing.push_back(file.string() + ":" + std::to_string(literal.line) + ": " + literal.text);
      }
    }
  }
  return missing;
}

}  // namespace olvane::i18n::scan
