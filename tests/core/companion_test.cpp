/*
 * Tests the text and data helpers behind the companion: quoting a string for the shell, pulling
 * the data field out of broadcast output, and comparing shown notification keys with a snapshot.
 * The snapshot tests build their input with snapshot() and reduce the results to keys, so a
 * mismatch prints readable strings.
 */
#include "core/companion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace olvane::core {
namespace {

TEST(ShQuote, WrapsInSingleQuotesAndEscapesOnlyTheSingleQuote) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A single quote cannot be escaped inside single quotes, so each one closes the string, adds \'
  // and reopens it: it's becomes 'it'\''s'. Everything else, $ and backticks included, passes
  // through unchanged.
  const Case cases[] = {
      {"", "''"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"''", "''\\'''\\'''"},
      {R"($HOME "x" \n `id` ; rm -rf *)", R"('$HOME "x" \n `id` ; rm -rf *')"},
      {"кириллица\tтаб", "'кириллица\tтаб'"},
  };
  for (const Case& c : cases) EXPECT_EQ(sh_quote(c.in), c.want) << c.in;
}

TEST(BroadcastData, TakesTheTextUpToTheLastDoubleQuote) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> want;
  };
  // The value starts after the first data=" and runs to the last double quote in the output, which
  // keeps the unescaped quotes of JSON intact. Empty data gives an empty string, while a missing
  // field or closing quote gives nullopt.
  const Case cases[] = {
      {"json with inner quotes",
       "Broadcasting: Intent { act=kestrune.olvane.PAIR flg=0x400000 }\n"
       "Broadcast completed: result=-1, data=\"{\"code\":\"123456\",\"ok\":true}\"\n",
       R"({"code":"123456","ok":true})"},
      {"no data", "Broadcasting: Intent { act=x }\nBroadcast completed: result=0\n", std::nullopt},
      {"empty data", "Broadcast completed: result=-1, data=\"\"", ""},
      {"no closing quote", "Broadcast completed: result=-1, data=\"abc", std::nullopt},
      {"first data= counts", "data=\"a\" data=\"b\"", "a\" data=\"b"},
      {"extras after the data", "result=-1, data=\"x\", extras: Bundle[{}]", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(broadcast_data(c.output), c.want) << c.name;
}

proto::NotificationSnapshot snapshot(std::initializer_list<const char*> keys) {
  proto::NotificationSnapshot s;
  for (const char* key : keys) {
    auto* n = s.add_notifications();
    n->set_key(key);
    n->set_title(std::string("title of ") + key);
  }
  return s;
}

std::vector<std::string> keys_of(const std::vector<proto::Notification>& ns) {
  std::vector<std::string> out;
  for (const auto& n : ns) out.push_back(n.key());
  return out;
}

// The shown keys come from an unordered set, so gone keys are sorted before comparing; new ones
// must keep snapshot order.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(DiffSnapshot, NewInSnapshotOrderAndGoneKeys) {
  struct Case {
    const char* name;
    std::unordered_set<std::string> shown;
    proto::NotificationSnapshot snap;
    std::vector<std::string> want_new;
    std::vector<std::string> want_gone;  // sorted
  };
  const Case cases[] = {
      {"one kept, one new, one gone", {"a", "b"}, snapshot({"b", "c"}), {"c"}, {"a"}},
      {"nothing shown", {}, snapshot({"z", "y", "x"}), {"z", "y", "x"}, {}},
      {"empty snapshot", {"a", "b"}, snapshot({}), {}, {"a", "b"}},
      {"same set", {"a", "b"}, snapshot({"b", "a"}), {}, {}},
  };
  for (const Case& c : cases) {
    const SnapshotDiff diff = diff_snapshot(c.shown, c.snap);
    EXPECT_EQ(keys_of(diff.new_notifications), c.want_new) << c.name;
    EXPECT_EQ(sorted(diff.gone_keys), c.want_gone) << c.name;
  }
}

TEST(DiffSnapshot, NewNotificationsAreWholeCopies) {
  const auto snap = snapshot({"k"});
  // With nothing shown, "k" counts as new, and comparing whole messages also covers the title,
  // which keys_of would miss.
  const SnapshotDiff diff = diff_snapshot({}, snap);
  ASSERT_EQ(diff.new_notifications.size(), 1u);
  EXPECT_EQ(diff.new_notifications[0], snap.notifications(0));
}

}  // namespace
}  // namespace olvane::core
