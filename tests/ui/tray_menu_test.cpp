// The tray's menu and tooltip for the phones connected, in both languages and with names no
// one should give a phone.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/version.h"
#include "i18n/i18n.h"
#include "support.h"
#include "ui/tray.h"

namespace olvane::ui {
namespace {

using test::basic;
using test::describe;
using test::full;

// Flattens the menu into one text per item, in menu order, so that a single vector comparison
// covers kind, check mark, label, request and the order of the items.
std::vector<std::string> items_of(const TrayMenu& menu) {
  std::vector<std::string> out;
  for (const TrayItem& item : menu.items) out.push_back(describe(item));
  return out;
}

// The version comes from core rather than a literal, so the expected tooltips hold when the
// version changes.
std::string program() { return "Olvane " + std::string(core::version_label()); }

// One row of a table for check(). `items` is the whole menu including the separator and the
// closing entries, because it is compared for equality.
struct MenuCase {
  const char* what;
  std::vector<TrayPhone> phones;
  std::vector<std::string> items;
  std::string tooltip_end;  // after the program's name and version
};

// tray_menu() takes no language, so its labels follow whatever i18n::init() set last for the
// process. Tests here that don't call init() themselves expect Russian.
class TrayMenuTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so the English test can't leave its language to the next
  // one.
  void TearDown() override { i18n::init("ru", std::nullopt); }

  // Uses EXPECT, so one bad row doesn't hide the rows after it; the trace names the row that
  // failed.
  static void check(const std::vector<MenuCase>& cases) {
    for (const MenuCase& c : cases) {
      SCOPED_TRACE(c.what);
      const TrayMenu menu = tray_menu(c.phones);
      EXPECT_EQ(items_of(menu), c.items);
      EXPECT_EQ(menu.tooltip, program() + c.tooltip_end);
    }
  }
};

// The rows fix the order within a phone: screen, sound, find for full mode; find, then the
// settings hint for basic mode. The entry for all screens needs two phones with a screen: A and B
// both full give it, A basic with B full does not.
TEST_F(TrayMenuTest, FollowsThePhonesAbilities) {
  const std::vector<std::string> tail = {"---", "Настройки… → settings", "Выход → quit"};
  // Takes the items by value, so the shared tail is appended to a copy of its own.
  const auto with_tail = [&](std::vector<std::string> items) {
    items.insert(items.end(), tail.begin(), tail.end());
    return items;
  };
  check({
      {"no phone",
       {},
       with_tail({"(Нет подключённых телефонов)"}),
       " — нет подключённых телефонов"},
      {"basic mode, can ring",
       {basic("R58M", "Galaxy")},
       with_tail({"Найти: Galaxy → find phone [R58M]",
                  "Galaxy — без экрана (базовый режим)… → settings"}),
       " — Galaxy"},
      {"basic mode, companion away",
       {basic("R58M", "Galaxy", false)},
       with_tail({"Galaxy — без экрана (базовый режим)… → settings"}),
       " — Galaxy"},
      {"screen, sound on the phone",
       {full("p7", "Pixel 7")},
       with_tail({"Экран: Pixel 7 → mirror [p7]", "[ ] Звук: Pixel 7 → toggle audio [p7]"}),
       " — Pixel 7"},
      {"screen, sound here, can ring",
       {full("p7", "Pixel 7", true, true)},
       with_tail({"Экран: Pixel 7 → mirror [p7]", "[x] Звук: Pixel 7 → toggle audio [p7]",
                  "Найти: Pixel 7 → find phone [p7]"}),
       " — Pixel 7"},
      {"two screens: all of them at once too",
       {full("a", "A", false, true), full("b", "B", true)},
       with_tail({"Экран: A → mirror [a]", "[ ] Звук: A → toggle audio [a]",
                  "Найти: A → find phone [a]", "Экран: B → mirror [b]",
                  "[x] Звук: B → toggle audio [b]", "Показать все экраны → mirror []"}),
       " — A, B"},
      {"one screen among two phones",
       {basic("a", "A"), full("b", "B")},
       with_tail({"Найти: A → find phone [a]", "A — без экрана (базовый режим)… → settings",
                  "Экран: B → mirror [b]", "[ ] Звук: B → toggle audio [b]"}),
       " — A, B"},
  });
}

// The language must be set before check() runs, since the labels are made inside tray_menu().
TEST_F(TrayMenuTest, SpeaksEnglish) {
  i18n::init("en", std::nullopt);
  const std::vector<std::string> tail = {"---", "Settings… → settings", "Quit → quit"};
  // The brackets around "No connected phones" are added by describe() for a disabled item and are
  // not part of the label. In the second row C can ring by basic()'s default, and A and B are the
  // two screens that bring "Show all screens".
  check({
      {"no phone",
       {},
       {"(No connected phones)", tail[0], tail[1], tail[2]},
       " — no connected phones"},
      {"every kind",
       {full("a", "A", true, true), full("b", "B"), basic("c", "C")},
       {"Screen: A → mirror [a]", "[x] Sound: A → toggle audio [a]", "Find: A → find phone [a]",
        "Screen: B → mirror [b]", "[ ] Sound: B → toggle audio [b]", "Find: C → find phone [c]",
        "C — no screen (basic mode)… → settings", "Show all screens → mirror []", tail[0], tail[1],
        tail[2]},
       " — A, B, C"},
  });
}

// What a phone may call itself, and how the menu shows it.
TEST_F(TrayMenuTest, HostileNamesStayReadable) {
  const std::string ellipsis = "…";
  // Each letter takes two bytes in UTF-8, so this name is 20,000 bytes long. A limit counted in
  // bytes would keep too few letters or split one in half.
  std::string ya10000;
  for (int i = 0; i < 10'000; ++i) ya10000 += "я";
  // 39 letters plus the ellipsis make the 40 characters of the limit. This count, like the 38 in
  // the row cut at a blank, is written out, so both must follow if kMaxShownName changes.
  std::string ya39;
  for (int i = 0; i < 39; ++i) ya39 += "я";
  const std::string forty(kMaxShownName, 'x');
  struct Case {
    const char* what;
    std::string name;
    std::string shown;
  };
  // Controls and line separators turn into blanks, runs of blanks shrink to one and the ends are
  // trimmed, whereas direction marks vanish without a blank: "a b c" against "abc". In the row cut
  // at a blank, 39 characters are kept, the last a blank, which goes before the ellipsis is added.
  // Some literals are split because a hex escape would otherwise swallow a following letter such
  // as "e" or "c".
  const std::vector<Case> cases = {
      {"10,000 characters", ya10000, ya39 + ellipsis},
      {"exactly the limit", forty, forty},
      {"one above the limit", forty + "y", std::string(kMaxShownName - 1, 'x') + ellipsis},
      {"cut at a blank", std::string(38, 'a') + " bbbbbbbbbb", std::string(38, 'a') + ellipsis},
      {"line breaks and tabs", "Pixel\n7\tPro\r\n", "Pixel 7 Pro"},
      {"blanks at the ends and in runs", "   Pixel    7  ", "Pixel 7"},
      {"terminal escapes", "\x1b[31mRed\x1b[0m\x07", "[31mRed [0m"},
      {"C1 controls and line separators",
       "a\xc2\x85"
       "b\xe2\x80\xa8"
       "c",
       "a b c"},
      {"right-to-left override",
       "\xe2\x80\xae"
       "enoz",
       "enoz"},
      {"marks and isolates",
       "\xe2\x80\x8f"
       "a\xe2\x81\xa6"
       "b\xe2\x81\xa9\xd8\x9c"
       "c",
       "abc"},
      {"right-to-left letters stay", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", "שלום"},
      {"invalid UTF-8",
       "Pix\xff"
       "el\xc3",
       "Pix\xef\xbf\xbd"
       "el\xef\xbf\xbd"},
      {"braces are not placeholders", "{} {0}", "{} {0}"},
      {"nothing left: the serial", " \n\xe2\x80\x8f ", "serial-1"},
      {"empty: the serial", "", "serial-1"},
  };
  // Each name goes to a basic and a full phone at once, which takes it through the find, settings,
  // screen and sound labels and the tooltip. With one screen there is no entry for all screens.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TrayMenu menu = tray_menu({basic("serial-1", c.name), full("serial-2", c.name)});
    // A phone whose name shows nothing shows its own serial.
    const std::string second = c.shown == "serial-1" ? "serial-2" : c.shown;
    // The requests name serial-1 and serial-2 whatever the label shows, so two phones with the
    // same name stay distinct.
    EXPECT_EQ(items_of(menu),
              (std::vector<std::string>{"Найти: " + c.shown + " → find phone [serial-1]",
                                        c.shown + " — без экрана (базовый режим)… → settings",
                                        "Экран: " + second + " → mirror [serial-2]",
                                        "[ ] Звук: " + second + " → toggle audio [serial-2]", "---",
                                        "Настройки… → settings", "Выход → quit"}));
    // The tooltip shows the same shortened and cleaned names as the menu, in the order of the
    // phones.
    EXPECT_EQ(menu.tooltip, program() + " — " + c.shown + ", " + second);
  }
}

// The serial is how the program finds the phone again: it goes into requests as it came.
TEST_F(TrayMenuTest, RequestsCarryTheSerialUntouched) {
  // Holds a line break and a right-to-left override, which a shown name would not keep.
  const std::string serial = "192.168.1.7:5555\n\xe2\x80\xae_x";
  const TrayMenu menu = tray_menu({full(serial, "P", false, true)});
  // Stops the test here if items are lacking, as the lines below index the first three: screen,
  // sound and find.
  ASSERT_GE(menu.items.size(), 3u);
  EXPECT_EQ(describe(*menu.items[0].request), "mirror [" + serial + "]");
  EXPECT_EQ(describe(*menu.items[1].request), "toggle audio [" + serial + "]");
  EXPECT_EQ(describe(*menu.items[2].request), "find phone [" + serial + "]");
}

}  // namespace
}  // namespace olvane::ui
