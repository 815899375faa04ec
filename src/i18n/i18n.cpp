#include "i18n/i18n.h"

#include <atomic>

namespace olvane::i18n::detail {
// Generated from catalogue.tsv at build time.
extern const unsigned char catalogue_bytes[];
extern const std::size_t catalogue_size;
}  // namespace olvane::i18n::detail

namespace olvane::i18n {
namespace {

enum : std::uint8_t { kNotChosen = 0, kRu = 1, kEn = 2 };

// The language is one byte read by every thread that builds a text and written only by init.
// Nothing else is published with it, so relaxed order is enough and tr in Russian costs a load.
std::atomic<std::uint8_t> g_lang{kNotChosen};
std::atomic<bool> g_loaded{false};

void set(Lang lang) { g_lang.store(lang == Lang::En ? kEn : kRu, std::memory_order_relaxed); }

bool english() { return g_lang.load(std::memory_order_relaxed) == kEn; }

// Built on the first English lookup; the function-local static makes concurrent first callers
// wait for the single build, after which every reader shares the immutable table without locks.
const Catalogue& table() {
  static const Catalogue map = [] {
    Catalogue built = parse(catalogue_text());
    g_loaded.store(true, std::memory_order_relaxed);
    return built;
  }();
  return map;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

void init(std::string_view configured, std::optional<std::string_view> system) {
  if (configured == "ru") {
    set(Lang::Ru);
  } else if (configured == "en") {
    set(Lang::En);
  } else if (system) {
    set(from_locale(*system));
  } else {
    set(Lang::Ru);
  }
}

Lang from_locale(std::string_view locale) {
  const bool ru =
      locale.size() >= 2 && ascii_lower(locale[0]) == 'r' && ascii_lower(locale[1]) == 'u';
  return ru ? Lang::Ru : Lang::En;
}

Lang current() { return english() ? Lang::En : Lang::Ru; }

const char* tr(const char* text) {
  if (!english() || text == nullptr) return text;
  const Catalogue& map = table();
  const auto found = map.find(std::string_view(text));
  return found == map.end() ? text : found->second.c_str();
}

std::string fill(std::string_view tmpl, std::span<const std::string> shown) {
  constexpr std::string_view kPlaceholder = "{}";
  std::string out;
  out.reserve(tmpl.size() + 16);
  std::size_t next = 0;
  std::size_t from = 0;
  for (auto at = tmpl.find(kPlaceholder); at != std::string_view::npos;
       at = tmpl.find(kPlaceholder, from)) {
    out.append(tmpl.substr(from, at - from));
    out.append(next < shown.size() ? std::string_view(shown[next++]) : kPlaceholder);
    from = at + kPlaceholder.size();
  }
  out.append(tmpl.substr(from));
  return out;
}

std::vector<Row> rows(std::string_view text) {
  std::vector<Row> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Only column 0 marks a comment: keys may begin with blanks, so a "#" after them is text.
    const bool blank = line.find_first_not_of(" \t\v\f\r") == std::string_view::npos;
    if (blank || line.front() == '#') continue;
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    out.emplace_back(unescape(line.substr(0, tab)), unescape(line.substr(tab + 1)));
  }
  return out;
}

Catalogue parse(std::string_view text) {
  Catalogue map;
  for (auto& [key, value] : rows(text)) map.insert_or_assign(std::move(key), std::move(value));
  return map;
}

std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string_view catalogue_text() {
  return {reinterpret_cast<const char*>(detail::catalogue_bytes), detail::catalogue_size};
}

bool catalogue_loaded() { return g_loaded.load(std::memory_order_relaxed); }

}  // namespace olvane::i18n
