// Every test sets the language it needs with init first: the language is process-wide.
#include "i18n/i18n.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace olvane::i18n {
namespace {

const char* name(Lang lang) { return lang == Lang::Ru ? "Ru" : "En"; }

// One call of init: the configured value, the system locale (nullopt when there is none) and the
// language that must result.
struct InitCase {
  std::string_view configured;
  std::optional<std::string_view> system;
  Lang expected;
};

// Exactly "ru" or "en" decides alone. Other values, "auto" among them, leave the choice to the
// system locale, and without one the result is Ru. The pairs are picked to tell these paths apart:
// "RU" with system "en" gives En, so "RU" was not taken as "ru". An empty system locale still
// counts as present and gives En.
TEST(Init, ChoosesTheLanguageWhateverWasChosenBefore) {
  const InitCase cases[] = {
      {"en", "ru", Lang::En},
      {"auto", "ru", Lang::Ru},
      {"auto", "en", Lang::En},
      {"RU", "en", Lang::En},
      {"auto", std::nullopt, Lang::Ru},
      {"ru", "en", Lang::Ru},
      {"en", std::nullopt, Lang::En},
      {"ru", std::nullopt, Lang::Ru},
      {"En", "ru", Lang::Ru},
      {" en", std::nullopt, Lang::Ru},
      {"", std::nullopt, Lang::Ru},
      {"", "de-DE", Lang::En},
      {"auto", "ru_RU.UTF-8", Lang::Ru},
      {"auto", "", Lang::En},
  };
  // Starting from either language catches an init that keeps the old one for some input.
  for (const std::string_view before : {"ru", "en"}) {
    for (const auto& c : cases) {
      // An exact name with no system locale fixes the starting language, whatever the previous
      // case left behind.
      init(before, std::nullopt);
      init(c.configured, c.system);
      EXPECT_EQ(current(), c.expected)
          << "before " << before << ", configured '" << c.configured << "', system '"
          << c.system.value_or("(none)") << "': got " << name(current());
    }
  }
}

// Only the first two letters count, in either case, so "Russian" and "Ru-ru" pass. "r" is too
// short, and " ru" fails because blanks are not trimmed.
TEST(FromLocale, RussianOnlyWhenTheTextBeginsWithRu) {
  const std::pair<std::string_view, Lang> cases[] = {
      {"ru_RU.UTF-8", Lang::Ru},
      {"RU", Lang::Ru},
      {"Russian", Lang::Ru},
      {"rU", Lang::Ru},
      {"Ru-ru", Lang::Ru},
      {"ru", Lang::Ru},
      {"", Lang::En},
      {"r", Lang::En},
      {"R", Lang::En},
      {"de-DE", Lang::En},
      {"en_US", Lang::En},
      {" ru", Lang::En},
      {"ur", Lang::En},
      {"\xD1\x80\xD1\x83", Lang::En},  // Cyrillic "ру"
  };
  for (const auto& [locale, expected] : cases) {
    EXPECT_EQ(from_locale(locale), expected) << "'" << locale << "'";
  }
}

// The list mixes texts that have a row with an unknown one, an empty one and plain ASCII: in
// Russian mode they must all come back alike.
TEST(Tr, RussianModeReturnsTheArgumentItself) {
  init("ru", "en");
  for (const char* text : {"Формат кадра", "Выход", " (не в сети, последняя проверка)",
                           "нет такой строки", "", "plain"}) {
    EXPECT_EQ(tr(text), text) << text;  // the same pointer, not an equal copy
  }
  EXPECT_EQ(tr(nullptr), nullptr);
}

TEST(Tr, EnglishModeLooksUpTheExactText) {
  init("en", "ru");
  const std::pair<const char*, std::string_view> cases[] = {
      {"Формат кадра", "Aspect ratio"},
      {"Формат кадра:", "Aspect ratio:"},
      {"Выход", "Quit"},
      {" (не в сети, последняя проверка)", " (offline, last check)"},
      {"Подключено: {}", "Connected: {}"},
      {"Русский", "Русский"},
  };
  // The expected value is a string_view, so this compares characters, while the loop below
  // compares two const char* by address.
  for (const auto& [key, english] : cases) EXPECT_EQ(tr(key), english) << key;

  // Near misses are different texts: no trimming, no case folding.
  for (const char* text : {"нет такой строки", "Формат кадра ", "формат кадра",
                           "(не в сети, последняя проверка)", "", "Aspect ratio"}) {
    // A lookup that finds nothing returns the caller's own pointer, so even an equal copy would
    // fail here.
    EXPECT_EQ(tr(text), text) << "'" << text << "'";
  }
  EXPECT_EQ(tr(nullptr), nullptr);
}

// Callers may keep the pointer that tr returns in English mode, even over a change of language and
// back.
TEST(Tr, EnglishResultStaysValidAndIdenticalAcrossCalls) {
  init("en", std::nullopt);
  const char* first = tr("Выход");
  // Holds the characters apart from the table, so the last check notices if the storage behind
  // first has changed.
  const std::string copy = first;
  init("ru", std::nullopt);
  EXPECT_STREQ(tr("Выход"), "Выход");
  init("en", std::nullopt);
  EXPECT_EQ(tr("Выход"), first);  // the table is never rebuilt
  EXPECT_EQ(std::string(first), copy);
}

TEST(Tr, OwnLanguageNameIsTheSameInBothLanguages) {
  for (const std::string_view lang : {"ru", "en"}) {
    init(lang, std::nullopt);
    EXPECT_STREQ(tr("Русский"), "Русский") << lang;
  }
}

struct FillCase {
  std::string_view tmpl;
  std::vector<std::string> args;
  std::string_view expected;
};

// Only the exact pair "{}" is a placeholder. Spare arguments are ignored and spare placeholders
// stay as they are. In "{{}}" the scan passes the first brace, replaces the inner pair with "a"
// and copies the last brace, which gives "{a}".
TEST(Fill, FillsPlaceholdersLeftToRightAndNothingElse) {
  const FillCase cases[] = {
      {"нельзя записать в {}: {}", {"C:\\x"}, "нельзя записать в C:\\x: {}"},
      {"нельзя записать в {}: {}", {"a", "b", "c"}, "нельзя записать в a: b"},
      {"нельзя записать в {}: {}", {}, "нельзя записать в {}: {}"},
      {"{}{}", {"a", "b"}, "ab"},
      {"{} и {}", {"{}", "b"}, "{} и b"},  // an argument is never scanned again
      {"без заполнителей", {"x"}, "без заполнителей"},
      {"", {"x"}, ""},
      {"{{}}", {"a"}, "{a}"},  // no escaping of braces
      {"{0} {name} {:>3} {}", {"x"}, "{0} {name} {:>3} x"},
      {"{ } { }", {"x"}, "{ } { }"},
      {"{", {"x"}, "{"},
      {"}{}{", {"x"}, "}x{"},
      {"{{}", {"x"}, "{x"},
      {"{}}", {"x"}, "x}"},
      {"{}", {""}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fill(c.tmpl, c.args), c.expected) << c.tmpl;
}

TEST(Trf, TranslatesTheTemplateThenFillsIt) {
  init("en", "ru");
  EXPECT_EQ(trf("получено {} из {} байт", 5, 10), "received 5 of 10 bytes");
  EXPECT_EQ(trf("нельзя записать в {}: {}", "C:\\Temp"), "can't write to C:\\Temp: {}");
  EXPECT_EQ(trf("нельзя записать в {}: {}", "a", "b", "c"), "can't write to a: b");
  // The second argument begins with its own blank, so the template has its two placeholders with
  // nothing but the closing quote between them.
  EXPECT_EQ(trf("Приложение на «{}»{}", "Pixel", tr(" (не в сети, последняя проверка)")),
            "App on «Pixel» (offline, last check)");
  // An argument is not translated by trf; the caller passes it through tr first.
  EXPECT_EQ(trf("Не получилось: {}", tr("неверный код")), "Didn't work: wrong code");
  // A template without a row is still filled. "{0}" is not a placeholder and stays.
  EXPECT_EQ(trf("нет такой {} строки {0}", 1), "нет такой 1 строки {0}");

  init("ru", "en");
  EXPECT_EQ(trf("получено {} из {} байт", 5, 10), "получено 5 из 10 байт");
  EXPECT_EQ(trf("нельзя записать в {}: {}", "a"), "нельзя записать в a: {}");
  EXPECT_EQ(trf("Не получилось: {}", tr("неверный код")), "Не получилось: неверный код");
}

TEST(Trf, ShowsEachArgumentAsFmtDoes) {
  // Russian mode returns templates unchanged, so only the formatting of the arguments is under
  // test.
  init("ru", std::nullopt);
  const std::string owned = "строка";
  const std::string_view view = "вид";
  // 18446744073709551615 is the largest 64-bit unsigned value and would come out as -1 if it
  // passed through a signed type. The char must appear as a letter and the bool as a word.
  EXPECT_EQ(
      trf("{}|{}|{}|{}|{}|{}|{}", owned, view, "литерал", -42, 18446744073709551615ull, 'x', true),
      "строка|вид|литерал|-42|18446744073709551615|x|true");
  EXPECT_EQ(trf("{} {}", 1.5, "{:x}"), "1.5 {:x}");  // an argument's braces are plain text
  EXPECT_EQ(trf("Выход"), "Выход");
}

// Runs `check` in a new process that has never chosen a language nor built the table, and
// exits with 0 when it returns no complaint.
[[noreturn]] void in_fresh_process(std::string (*check)()) {
  const std::string complaint = check();
  // The parent process captures the child's stderr and prints it when the death test fails, which
  // is how the complaint reaches the test log.
  std::fputs(complaint.c_str(), stderr);
  // _Exit runs no static destructors or atexit handlers, so the exit code depends on the complaint
  // alone.
  std::_Exit(complaint.empty() ? 0 : 1);
}

// GoogleTest runs suites whose names end in DeathTest before the others, so keep that ending when
// renaming.
class FreshProcessDeathTest : public testing::Test {
 protected:
  // "threadsafe" re-executes the test binary, so the child starts with the language not chosen.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FreshProcessDeathTest, BeforeInitTrIsRussian) {
  EXPECT_EXIT(in_fresh_process([]() -> std::string {
                // The key is held in a variable because the check below compares addresses, and
                // two equal literals need not share one.
                const char* key = "Формат кадра";
                if (tr(key) != key) return "tr translated before init";
                if (current() != Lang::Ru) return "current() is not Ru before init";
                if (trf("получено {} из {} байт", 5, 10) != "получено 5 из 10 байт") {
                  return "trf translated before init";
                }
                // Asked last, so that the lookups above have had their chance to build the table.
                if (catalogue_loaded()) return "the table was built before init";
                return "";
              }),
              testing::ExitedWithCode(0), "");
}

// The steps depend on their order: Russian lookups, then init to English, then the first English
// lookup. The table may appear only at the last of them, and it never goes away to let an earlier
// step be checked later.
TEST_F(FreshProcessDeathTest, RussianModeNeverBuildsTheTable) {
  EXPECT_EXIT(in_fresh_process([]() -> std::string {
                init("ru", "en");
                tr("Формат кадра");
                tr("нет такой строки");
                trf("получено {} из {} байт", 5, 10);
                if (catalogue_loaded()) return "Russian lookups built the table";
                init("en", std::nullopt);
                if (catalogue_loaded()) return "init built the table";
                if (std::string_view(tr("Выход")) != "Quit") return "English lookup failed";
                if (!catalogue_loaded()) return "the first English lookup left no table";
                return "";
              }),
              testing::ExitedWithCode(0), "");
}

TEST_F(FreshProcessDeathTest, ConcurrentFirstEnglishLookupsShareOneTable) {
  EXPECT_EXIT(in_fresh_process([]() -> std::string {
                init("en", std::nullopt);
                constexpr int kThreads = 8;
                // Holds the threads until all eight have arrived, so that their first lookups
                // overlap as far as possible.
                std::latch start(kThreads);
                std::vector<const char*> seen(kThreads);
                std::vector<std::thread> threads;
                for (int i = 0; i < kThreads; ++i) {
                  threads.emplace_back([&, i] {
                    start.arrive_and_wait();
                    // Each thread writes only its own element, and the vector is not resized, so
                    // no lock is needed; the joins come before the reads.
                    seen[i] = tr("Формат кадра");
                  });
                }
                for (auto& t : threads) t.join();
                for (const char* text : seen) {
                  if (text != seen[0]) return "threads saw different tables";
                }
                // Equal pointers are not enough: if every lookup had failed, each thread would
                // have got back the address of the same literal.
                if (std::string_view(seen[0]) != "Aspect ratio") return "wrong translation";
                return "";
              }),
              testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace olvane::i18n
