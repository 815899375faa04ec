// The tray's menu, built the same way on every system.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/version.h"
#include "i18n/i18n.h"
#include "text/text.h"
#include "ui/tray.h"

namespace olvane::ui {
namespace {

using ui_channel::UiRequest;

// The code point that starts at `at` in valid UTF-8, and the number of its bytes.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  if (lead < 0xE0) return {char32_t(lead & 0x1F) << 6 | (byte(1) & 0x3F), 2};
  if (lead < 0xF0) {
    return {char32_t(lead & 0x0F) << 12 | char32_t(byte(1) & 0x3F) << 6 | (byte(2) & 0x3F), 3};
  }
  return {char32_t(lead & 0x07) << 18 | char32_t(byte(1) & 0x3F) << 12 |
              char32_t(byte(2) & 0x3F) << 6 | (byte(3) & 0x3F),
          4};
}

// Marks, embeddings, overrides and isolates: in a name they would turn the label's own words
// around ("Screen: " read backwards), so they are dropped; letters keep their direction.
bool steers_direction(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// Tabs, line breaks and other control characters would break the menu line.
bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// A name as the menu shows it: valid UTF-8 on one line, runs of blanks as one space, no
// blanks at the ends, at most kMaxShownName code points with "…" for what was cut.
std::string clean_name(std::string_view raw) {
  const std::string valid = text::lossy_utf8(raw);
  std::vector<std::string_view> chars;  // one code point each
  bool blank = false;
  for (std::size_t at = 0; at < valid.size();) {
    const auto [c, len] = decode(valid, at);
    const std::string_view piece(valid.data() + at, len);
    at += len;
    if (steers_direction(c)) continue;
    if (c == ' ' || is_control(c)) {
      blank = !chars.empty();
      continue;
    }
    if (blank) chars.push_back(" ");
    blank = false;
    chars.push_back(piece);
  }
  const bool cut = chars.size() > kMaxShownName;
  if (cut) {
    chars.resize(kMaxShownName - 1);
    if (chars.back() == " ") chars.pop_back();
  }
  std::string out;
  for (const std::string_view piece : chars) out += piece;
  if (cut) out += "…";
  return out;
}

std::string shown_name(const TrayPhone& phone) {
  std::string name = clean_name(phone.name);
  return name.empty() ? clean_name(phone.serial) : name;
}

}  // namespace

TrayMenu tray_menu(const std::vector<TrayPhone>& phones) {
  TrayMenu menu;
  const auto add = [&](TrayItem::Kind kind, std::string label,
                       std::optional<UiRequest> request = std::nullopt, bool checked = false) {
    menu.items.push_back(TrayItem{kind, std::move(label), checked, std::move(request)});
  };
  using Kind = TrayItem::Kind;

  if (phones.empty()) add(Kind::Disabled, i18n::tr("Нет подключённых телефонов"));
  std::vector<std::string> names;
  std::size_t screens = 0;
  for (const TrayPhone& phone : phones) {
    const std::string name = shown_name(phone);
    names.push_back(name);
    if (phone.screen) {
      ++screens;
      add(Kind::Action, i18n::trf("Экран: {}", name), ui_channel::Mirror{phone.serial});
      add(Kind::Check, i18n::trf("Звук: {}", name), ui_channel::ToggleAudio{phone.serial},
          phone.sound_on);
    }
    if (phone.ring) {
      add(Kind::Action, i18n::trf("Найти: {}", name), ui_channel::FindPhone{phone.serial});
    }
    if (!phone.screen) {
      // Without full mode the screen can't be shown; the settings tell how to get it.
      add(Kind::Action, i18n::trf("{} — без экрана (базовый режим)…", name),
          ui_channel::Settings{});
    }
  }
  if (screens > 1) add(Kind::Action, i18n::tr("Показать все экраны"), ui_channel::Mirror{""});
  add(Kind::Separator, "");
  add(Kind::Action, i18n::tr("Настройки…"), ui_channel::Settings{});
  add(Kind::Action, i18n::tr("Выход"), ui_channel::Quit{});

  const std::string program = "Olvane " + std::string(core::version_label());
  if (phones.empty()) {
    menu.tooltip = i18n::trf("{} — нет подключённых телефонов", program);
  } else {
    menu.tooltip = program + " — ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) menu.tooltip += ", ";
      menu.tooltip += names[i];
    }
  }
  return menu;
}

}  // namespace olvane::ui
