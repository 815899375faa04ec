/*
 * Checks the rules the clipboard sync rests on: the hash of a text, the update message built from
 * it, and the state that decides whether a text is new.
 */
#include "clipboard/clipboard.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace olvane::clipboard {
namespace {

TEST(ContentHash, IsFnv1a64OverTheUtf8Bytes) {
  // For "a" the one step is the offset basis xor 0x61, times the prime 0x100000001b3, modulo 2^64.
  // A signed char would widen 0xC3 to 0xFFFFFFFFFFFFFFC3 and spoil the last case.
  const struct {
    std::string text;
    std::uint64_t hash;
  } cases[] = {
      {"", 0xcbf29ce484222325},          // the offset basis
      {"a", 0xaf63dc4c8601ec8c},         // one step
      {"abc", 0xe71fa2190541574b},       // what the phones expect for "abc"
      {"foobar", 0x85944171f73967e8},    // a published test vector
      {"\xC3\xA9", 0x0ac21707b7181e01},  // "é": both bytes, taken unsigned
  };
  for (const auto& c : cases) EXPECT_EQ(content_hash(c.text), c.hash) << c.text;
}

TEST(Update, CarriesTheTextItsHashAndNeverSensitive) {
  const proto::ClipboardUpdate u = update("abc");
  EXPECT_EQ(u.text(), "abc");
  EXPECT_EQ(u.content_hash(), 0xe71fa2190541574bu);
  EXPECT_FALSE(u.is_sensitive());
}

TEST(SyncState, TakesOnlyNewTextsOfASyncableSize) {
  SyncState s;
  EXPECT_FALSE(s.last());
  EXPECT_FALSE(s.take("")) << "empty";
  EXPECT_FALSE(s.last());

  EXPECT_TRUE(s.take("abc"));
  EXPECT_EQ(s.last(), "abc");
  EXPECT_FALSE(s.take("abc")) << "the same text again";

  EXPECT_FALSE(s.take(std::string(1048577, 'x'))) << "over 1 MiB";
  EXPECT_FALSE(s.take("")) << "empty";
  EXPECT_EQ(s.last(), "abc") << "a refused text leaves the stored one";

  const std::string mib(1048576, 'x');
  EXPECT_TRUE(s.take(mib)) << "exactly 1 MiB";
  EXPECT_EQ(s.last(), mib);
  // Only the last taken text is compared, not a history, so this passes although "abc" was taken
  // before.
  EXPECT_TRUE(s.take("abc")) << "an earlier text is new again once another came between";
}

}  // namespace
}  // namespace olvane::clipboard
