/*
 * Pins the text format of the translation catalogue and then checks the compiled-in catalogue
 * against it. Small tables of cases fix what parse, rows and unescape give for odd input, and the
 * later tests walk the text from catalogue_text() to show that its rows are complete, unique and
 * consistent between key and value. The tests lean on the difference between rows, which keeps
 * order and repeats, and parse, which holds one value per key. The last test goes through init and
 * tr, in that order, to compare finished English wordings.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/i18n.h"

namespace olvane::i18n {
namespace {

// Copies the catalogue into an ordered map, so a comparison does not depend on the order in which
// Catalogue iterates.
std::map<std::string, std::string> sorted(const Catalogue& catalogue) {
  return {catalogue.begin(), catalogue.end()};
}

// Counts "{}" pairs without overlap: each search resumes two characters past the last match, so
// "{}: {}" gives 2. A form with something between the braces, such as "{0}", is not counted.
std::size_t placeholders(std::string_view text) {
  std::size_t count = 0;
  for (auto at = text.find("{}"); at != std::string_view::npos; at = text.find("{}", at + 2)) {
    ++count;
  }
  return count;
}

// The text views string literals, which live as long as the program, so no case can outlive its
// input.
struct ParseCase {
  const char* what;
  std::string_view text;
  std::map<std::string, std::string> expected;
};

TEST(Parse, ReadsTheLineFormat) {
  // In these literals "\\n" is a backslash and an n inside the catalogue text, while "\n" is a
  // real line end. Only the one CR right before LF belongs to the line end: "v\r\r\n" leaves the
  // value "v\r". A backslash before a TAB does not protect it, so the line still splits there.
  const ParseCase cases[] = {
      {"empty text", "", {}},
      {"LF lines", "а\tb\nв\tc\n", {{"а", "b"}, {"в", "c"}}},
      {"CRLF lines", "а\tb\r\nв\tc\r\n", {{"а", "b"}, {"в", "c"}}},
      {"last line without LF", "k\tv", {{"k", "v"}}},
      {"a CR not before LF stays", "k\r\tv\r\r\n", {{"k\r", "v\r"}}},
      {"blank and white-space lines", "\n   \n\t\n \r\nk\tv\n", {{"k", "v"}}},
      {"comment at column 0", "# Russian\tEnglish\n#\tx\nk\tv", {{"k", "v"}}},
      {"blanks before # make a row", "  #\tx\n", {{"  #", "x"}}},
      {"a line without TAB is skipped", "no tab here\nk\tv\nalso none", {{"k", "v"}}},
      {"nothing is trimmed", " key \t value \n", {{" key ", " value "}}},
      {"the first TAB splits", "k\tv\tw\n", {{"k", "v\tw"}}},
      {"empty sides", "\tv\nk\t\n", {{"", "v"}, {"k", ""}}},
      {"a later duplicate wins", "k\t1\nj\t0\nk\t2\n", {{"j", "0"}, {"k", "2"}}},
      {"backslash-n on both sides", "a\\nb\tc\\nd\n", {{"a\nb", "c\nd"}}},
      {"other backslashes stay", "a\\tb\\\tc\\\\d\\\n", {{"a\\tb\\", "c\\\\d\\"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted(parse(c.text)), c.expected) << c.what;
}

TEST(Rows, KeepsFileOrderAndDuplicates) {
  // The comment and the line without a TAB vanish, and both rows for k stay in file order, where
  // parse would keep only "2".
  const std::vector<Row> expected = {{"k", "1"}, {"  #", "x"}, {"k", "2"}};
  EXPECT_EQ(rows("# head\nk\t1\n  #\tx\nskip\nk\t2\n"), expected);
}

// A doubled backslash does not shield the n: in backslash, backslash, n the first backslash stays
// and the other two characters become a line end. A lone backslash at the end of the text is kept.
TEST(Unescape, OnlyBackslashNIsAnEscape) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"\\n", "\n"},
      {"a\\nb\\n", "a\nb\n"},
      {"n\\nn", "n\nn"},
      {"\\t", "\\t"},
      {"\\N", "\\N"},
      {"a\\", "a\\"},
      {"\\\\n", "\\\n"},
      {"\\\\", "\\\\"},
      {"{}\\n{}", "{}\n{}"},
      {"без\\nэкрана", "без\nэкрана"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(unescape(text), expected) << text;
}

// The compiled-in catalogue.

TEST(Catalogue, StartsWithTheColumnComment) {
  const std::string_view text = catalogue_text();
  ASSERT_FALSE(text.empty());
  // Without any LF, find gives npos and substr takes the whole text as the first line.
  const std::string_view first = text.substr(0, text.find('\n'));
  EXPECT_TRUE(first.starts_with("#")) << first;
}

TEST(Catalogue, EveryNonCommentLineIsARow) {
  // A line without its TAB would be dropped silently; count what the parser should have seen.
  std::size_t lines = 0;
  std::string_view text = catalogue_text();
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack its LF. The npos case needs its own branch, because npos + 1 wraps to
    // 0 and substr(0) would return the same text for ever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Mirrors what the parser skips: white-space lines and a # at column 0 only. CR is in the set
    // because the line is cut at LF here and still carries it.
    if (line.find_first_not_of(" \t\r") != std::string_view::npos && !line.starts_with('#')) {
      ++lines;
      // Does not stop the loop, so one run names each line that lacks its TAB.
      EXPECT_NE(line.find('\t'), std::string_view::npos) << "no TAB: " << line;
    }
  }
  EXPECT_EQ(rows(catalogue_text()).size(), lines);
}

TEST(Catalogue, HasNoDuplicateKeys) {
  std::set<std::string> keys;
  // Walks rows rather than parse, since parse has already folded repeated keys into one.
  for (const auto& [key, value] : rows(catalogue_text())) {
    EXPECT_TRUE(keys.insert(key).second) << "duplicate key: " << key;
  }
  EXPECT_EQ(parse(catalogue_text()).size(), keys.size());
}

TEST(Catalogue, RowsAreWellFormed) {
  for (const auto& [key, value] : rows(catalogue_text())) {
    EXPECT_FALSE(key.empty()) << "empty key, value: " << value;
    EXPECT_FALSE(value.empty()) << "empty value: " << key;
    // Compares the number of slots, not their order or meaning: "{}: {}" needs two on each side.
    EXPECT_EQ(placeholders(key), placeholders(value)) << key << " | " << value;
    // A blank at either end is part of how the text joins its neighbours, so both sides agree.
    EXPECT_EQ(key.front() == ' ', value.front() == ' ') << "'" << key << "' | '" << value << "'";
    EXPECT_EQ(key.back() == ' ', value.back() == ' ') << "'" << key << "' | '" << value << "'";
  }
}

TEST(Catalogue, HoldsTheFixedEnglishWordings) {
  // Keys must match the catalogue character for character, including the «» quotes, the single "…"
  // character and leading blanks.
  const std::pair<const char*, std::string_view> given[] = {
      {"Доступна Olvane {}", "Olvane {} is available"},
      {"Не получилось: {}", "Didn't work: {}"},
      {"Файл с телефона «{}»", "File from the phone «{}»"},
      {"Файл отправлен на «{}»", "File sent to «{}»"},
      {"Исходный", "Original"},
      {"Фронтальная", "Front"},
      {"Основная", "Back"},
      {"Русский", "Русский"},
      {"Установлена версия {}", "Installed version {}"},
      {"Обновить до {}", "Update to {}"},
      {"Приложение на «{}»{}", "App on «{}»{}"},
      {" (не в сети, последняя проверка)", " (offline, last check)"},
      {"Выход", "Quit"},
      {"Подключено: {}", "Connected: {}"},
      {"Скачивание {}…", "Downloading {}…"},
      {"установщик не запустился: {}", "the installer didn't start: {}"},
      {"нужна Windows 10 версии 2004 или новее ({})",
       "needs Windows 10 version 2004 or newer ({})"},
      {"Недавние", "Recents"},
      {"Звук по Bluetooth", "Bluetooth sound"},
      {"Подключено: {}. Телефон появится в списке через несколько секунд.",
       "Connected: {}. The phone shows up in the list in a few seconds."},
      {"Недоступно: {}", "Unavailable: {}"},
      {"Свой канал (базовый режим)", "Own link (basic mode)"},
      {"Слушает порт TCP {}.", "Listening on TCP port {}."},
      {"не готов ({})", "not ready ({})"},
      {"Уведомления не показываются: {}", "Notifications aren't shown: {}"},
      {"{}: проверки ещё не было — обновите и откройте Olvane на телефоне",
       "{}: no check yet — update and open Olvane on the phone"},
      {"{}: всё разрешено", "{}: everything allowed"},
      {"{}: {} (исправить — в Olvane на телефоне)", "{}: {} (fix it in Olvane on the phone)"},
      {"Установлена версия {}.", "Installed version {}."},
      {"Доступна версия {}.", "Version {} is available."},
      {"Windows не показывает уведомления (код {})",
       "Windows doesn't show notifications (code {})"},
      {"Экран: {}", "Screen: {}"},
      {"Звук: {}", "Sound: {}"},
      {"Найти: {}", "Find: {}"},
      {"{} — без экрана (базовый режим)…", "{} — no screen (basic mode)…"},
      {"{} — нет подключённых телефонов", "{} — no connected phones"},
      {"нет {} рядом с программой", "no {} next to the program"},
      {"распаковка: {}", "unpacking: {}"},
      {"создание (MFCreateVirtualCamera): {}", "creating (MFCreateVirtualCamera): {}"},
      {" — служба камер Windows не нашла источник: проверьте, что запущена служба «Windows Camera "
       "Frame Server», и переустановите виртуальную камеру",
       " — Windows' camera service didn't find the source: check that the «Windows Camera Frame "
       "Server» service runs, and reinstall the virtual camera"},
      {"запуск (Start): {}{}", "starting (Start): {}{}"},
      {"виртуальная камера не создалась: {}", "the virtual camera wasn't created: {}"},
      {"pm install: {} (on Xiaomi enable «Установка через USB» in developer options)",
       "pm install: {} (on Xiaomi enable «Install via USB» in developer options)"},
      {"на сайте нет пакета «{}»", "the website has no «{}» package"},
      {"скачивание: {}", "download: {}"},
      {"нельзя записать в {}: {}", "can't write to {}: {}"},
      {"ошибка записи: {}", "write error: {}"},
      {"получено {} из {} байт", "received {} of {} bytes"},
      {"Отразить по горизонтали (как в зеркале)", "Mirror left↔right (like a mirror)"},
      {"Формат кадра", "Aspect ratio"},
      {"Формат кадра:", "Aspect ratio:"},
  };
  // Must come before the first tr, which takes only the key and so relies on the language chosen
  // here.
  init("en", std::nullopt);
  for (const auto& [key, english] : given) EXPECT_EQ(tr(key), english) << key;
  // A lower bound, so adding rows needs no change here; removing rows until fewer than 241 remain
  // means lowering the number too.
  EXPECT_GE(rows(catalogue_text()).size(), 241u) << "rows were lost";
}

}  // namespace
}  // namespace olvane::i18n
