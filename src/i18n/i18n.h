// Translation of the program's Russian UI texts into English at run time.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace olvane::i18n {

enum class Lang : std::uint8_t { Ru, En };

// Chooses the display language: "ru" or "en" exactly as configured win; anything else
// (such as "auto") follows the system locale when one is given, and Russian otherwise.
void init(std::string_view configured, std::optional<std::string_view> system);

// Russian when the locale text starts with "ru" in any letter case, English otherwise.
Lang from_locale(std::string_view locale);

// The language chosen by the last init; Russian before any init.
Lang current();

// The English text of a Russian literal in English mode, otherwise the literal itself. The result
// lives as long as the program: it is the argument or an entry of the never-changing table.
const char* tr(const char* text);

// Replaces each "{}" of an already translated template, left to right, with the next shown
// argument; placeholders beyond the arguments stay "{}" and surplus arguments are dropped.
std::string fill(std::string_view tmpl, std::span<const std::string> shown);

// tr, then fill with the display text of each argument (what fmt shows for "{}"). The template
// itself is never given to fmt: any brace other than "{}" is plain text.
template <typename... Args>
std::string trf(const char* tmpl, const Args&... args) {
  const std::array<std::string, sizeof...(Args)> shown{fmt::format("{}", args)...};
  return fill(tr(tmpl), shown);
}

// Heterogeneous lookup lets tr find a literal without building a std::string from it.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};
using Catalogue = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;
using Row = std::pair<std::string, std::string>;

// The rows of a catalogue text in file order: lines split at LF (a CR before it dropped), blank
// lines and lines starting with "#" skipped, the rest split at the first TAB, both sides
// unescaped and never trimmed; a line without a TAB is skipped.
std::vector<Row> rows(std::string_view text);

// The rows as a table; a later row with the same key replaces an earlier one.
Catalogue parse(std::string_view text);

// Turns every backslash-n into a line break; every other backslash stays as it is.
std::string unescape(std::string_view text);

// The catalogue text compiled into the program.
std::string_view catalogue_text();

// Whether the English table has been built in this process (it never is in Russian mode).
bool catalogue_loaded();

}  // namespace olvane::i18n
