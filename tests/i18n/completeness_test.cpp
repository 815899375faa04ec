/*
 * Checks the literal scanner on small source snippets, then uses it to hold the program to its
 * catalogue. The Scan tests feed text straight to translated_literals and has_cyrillic. The
 * TempTree test writes a small source tree to disk and runs missing_rows over it. The last test
 * runs the same function over the real src directory, so a Cyrillic text passed to tr or trf
 * without a catalogue row fails there.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/i18n.h"
#include "literal_scan.h"

namespace olvane::i18n::scan {
namespace {

namespace fs = std::filesystem;

struct ScanCase {
  const char* what;
  std::string_view source;
  std::vector<std::string> expected;
};

// Drops the line numbers, so a case in the table has to state only the decoded texts, in source
// order.
std::vector<std::string> texts(std::string_view source) {
  std::vector<std::string> out;
  for (const Literal& literal : translated_literals(source)) out.push_back(literal.text);
  return out;
}

TEST(Scan, FindsTheFirstLiteralOfEachCall) {
  const ScanCase cases[] = {
      {"plain calls", R"s(tr("а"); i18n::tr("б"); x = trf("в {}", 1);)s", {"а", "б", "в {}"}},
      {"blanks and line breaks", "trf (\n  \"а {}\",\n  n);\ntr\n(\"б\")", {"а {}", "б"}},
      {"comments between", "tr(/* c */ \"а\"); trf( // c\n \"б\")", {"а", "б"}},
      {"adjacent literals join", "tr(\"од\" \"но\"\n \"й\")", {"одной"}},
      {"escaped quotes", R"s(tr("«\"а\"» \\"); tr("б"))s", {"«\"а\"» \\", "б"}},
      {"escapes decoded", R"s(tr("а\nб\t\x41\101\u0436"))s", {"а\nб\tAAж"}},
      {"raw strings", R"x(tr(R"(а "б")"); tr(R"d(в)")d"))x", {"а \"б\"", "в)\""}},
      {"other names are not calls", R"s(str("а"); attr("б"); tr_x("в"); trf2("г"); xtr("д"))s", {}},
      {"not a literal", "tr(text); trf(tmpl, \"а\"); tr(nullptr)", {}},
      {"calls in comments", "// tr(\"а\")\n/* trf(\"б\") */ tr(\"в\")", {"в"}},
      {"calls in literals", R"s(s = "tr(\"а\")"; c = '"'; tr("б"))s", {"б"}},
      {"char literals with quotes", "c = '\\''; d = '\"'; tr(\"а\")", {"а"}},
      {"digit separators", "n = 1'000'000; tr(\"а\"); m = 0x1'F;", {"а"}},
      {"prefixed literals", R"s(u8"tr(\"x\")"; L'"'; tr("а"))s", {"а"}},
  };
  // EXPECT_EQ doesn't stop the loop, so one run reports each failing case under its name.
  for (const auto& c : cases) EXPECT_EQ(texts(c.source), c.expected) << c.what;
}

TEST(Scan, ReportsTheLineWhereTheLiteralStarts) {
  const auto found = translated_literals("/* one\ntwo */\ntr(\n\n\"а\");\n");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].line, 5);
}

TEST(Scan, RecognisesCyrillic) {
  EXPECT_TRUE(has_cyrillic("Выход"));
  EXPECT_TRUE(has_cyrillic("pm install: «Установка через USB»"));
  EXPECT_TRUE(has_cyrillic("ё"));
  EXPECT_FALSE(has_cyrillic("Quit «{}» — …"));
  EXPECT_FALSE(has_cyrillic(""));
}

class TempTree : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("olvane-i18n-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The path can repeat between runs, and files left by an interrupted run would show up as
    // extra results.
    fs::remove_all(root_);
    fs::create_directories(root_ / "mod");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The parent directory must exist, because ofstream creates files but not directories; SetUp
  // makes mod for this.
  void write(const fs::path& relative, std::string_view text) {
    std::ofstream(root_ / relative, std::ios::binary) << text;
  }

  fs::path root_;
};

TEST_F(TempTree, NamesEveryLiteralWithoutARow) {
  write("mod/a.cpp", "auto a = tr(\"Выход\");\nauto b = trf(\"Выдуманный {}\",\n 1);\n");
  write("mod/b.h", "inline auto c = tr(\"Ещё \\\"одна\\\"\");\n");
  write("mod/c.txt", "tr(\"Не исходник\")");
  write("d.cpp",
        "auto d = tr(\"english only\"); auto e = tr(\" (не в сети, последняя проверка)\");");
  const Catalogue catalogue = parse(catalogue_text());
  const std::vector<std::string> expected = {
      (root_ / "mod/a.cpp").string() + ":2: Выдуманный {}",
      (root_ / "mod/b.h").string() + ":1: Ещё \"одна\"",
  };
  EXPECT_EQ(missing_rows(root_, catalogue), expected);
}

TEST(Completeness, EveryTranslatedLiteralUnderSrcHasARow) {
  const Catalogue catalogue = parse(catalogue_text());
  const fs::path src = fs::path(OLVANE_SOURCE_DIR) / "src";
  // Iterating over a directory that doesn't exist would throw, so the test stops here with the
  // path instead.
  ASSERT_TRUE(fs::is_directory(src)) << src;
  std::string report;
  // Gathers all the lines first, so one failure lists every text that needs a row.
  for (const std::string& line : missing_rows(src, catalogue)) report += line + "\n";
  EXPECT_TRUE(report.empty()) << "texts without a row in src/i18n/catalogue.tsv:\n" << report;
}

}  // namespace
}  // namespace olvane::i18n::scan
