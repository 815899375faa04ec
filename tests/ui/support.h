// What the tray tests share: requests and menu items as short texts, so that tests compare
// whole menus at a glance, and phones of each kind.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "ui/tray.h"
#include "ui_channel/ui_request.h"

namespace olvane::ui::test {

// "settings", "mirror [R58M]", "mirror []" (every phone), ...
inline std::string describe(const ui_channel::UiRequest& request) {
  std::string out(ui_channel::name_of(request));
  std::visit(
      [&](const auto& r) {
        if constexpr (requires { r.serial; }) out += " [" + r.serial + "]";
      },
      request);
  return out;
}

// "Выход → quit", "[x] Звук: A → toggle audio [a]", "(Нет подключённых телефонов)", "---".
inline std::string describe(const TrayItem& item) {
  std::string out;
  switch (item.kind) {
    case TrayItem::Kind::Separator:
      out = "---";
      break;
    case TrayItem::Kind::Disabled:
      out = "(" + item.label + ")";
      break;
    case TrayItem::Kind::Check:
      out = (item.checked ? "[x] " : "[ ] ") + item.label;
      break;
    case TrayItem::Kind::Action:
      out = item.label;
      break;
  }
  if (item.request) out += " → " + describe(*item.request);
  return out;
}

// A phone without full mode; `ring`: its companion app is connected.
inline TrayPhone basic(std::string serial, std::string name, bool ring = true) {
  return {std::move(serial), std::move(name), false, ring, false};
}

// A phone in full mode.
inline TrayPhone full(std::string serial, std::string name, bool sound_on = false,
                      bool ring = false) {
  return {std::move(serial), std::move(name), true, ring, sound_on};
}

}  // namespace olvane::ui::test
