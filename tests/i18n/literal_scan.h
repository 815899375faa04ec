// Finds the string literals that C++ sources pass to tr( and trf(, for the catalogue check.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/i18n.h"

namespace olvane::i18n::scan {

struct Literal {
  int line = 0;      // where the call's first literal starts, counted from 1
  std::string text;  // the literal's value: escapes decoded, adjacent literals joined
};

// The first argument of every tr/trf call whose first argument is a string literal. Comments,
// character literals and raw strings are skipped as the compiler would; a call may span lines.
std::vector<Literal> translated_literals(std::string_view source);

// Whether the text holds a Cyrillic letter (UTF-8 lead bytes of U+0400..U+04FF).
bool has_cyrillic(std::string_view text);

// "path:line: text" for every Cyrillic literal under root (.cpp, .cc, .h, .hpp files) that
// is not a key of the catalogue, in path order.
std::vector<std::string> missing_rows(const std::filesystem::path& root,
                                      const Catalogue& catalogue);

}  // namespace olvane::i18n::scan
