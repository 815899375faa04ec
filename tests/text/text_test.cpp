/*
 * Checks the text helpers by comparing their results with literal values, with no state shared
 * between tests. The cases cluster where such helpers tend to slip: malformed UTF-8, embedded NUL
 * bytes, numeric limits, line ends and broken escapes. Parsing and decoding report bad input as an
 * empty optional, while lossy_utf8 and debug_quote put U+FFFD in its place.
 */
#include "text/text.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace olvane::text {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(LossyUtf8, KeepsValidTextAndReplacesEachBadSequenceOnce) {
  // Bytes that could still begin a character share one replacement, so E2 82 gives one; ED cannot
  // be followed by A0, so ED A0 80 gives three. The literal "a\xFF" "b" is split because b is a
  // hex digit and would join the escape.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + kFffd + "b"},
      {"\xFF\xFE", kFffd + kFffd},
      {"\xC0\xAF", kFffd + kFffd},                          // overlong: no lead byte at all
      {"\xE2\x82", kFffd},                                  // truncated at the end: one for both
      {"\xE2\x82x", kFffd + "x"},                           // truncated in the middle
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},              // a surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xF0\x9F\x98", kFffd},
      {"\x80", kFffd},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(lossy_utf8(in), want) << testing::PrintToString(in);
}

TEST(DebugQuote, QuotesAndEscapesLikeADebuggingPrint) {
  const std::pair<std::string, std::string> cases[] = {
      {"okay", "\"okay\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\0K\"\n", 4), "\"\\0K\\\"\\n\""},
      {"\x01\x1F\x7F", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"\xC2\x85", "\"\\u{85}\""},
      {"\xFFOKA", "\"" + kFffd + "OKA\""},
      {"\xC3\xA9'", "\"\xC3\xA9'\""},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(debug_quote(in), want) << testing::PrintToString(in);
}

TEST(ByteList, DecimalValues) {
  EXPECT_EQ(byte_list("001g"), "[48, 48, 49, 103]");
  // Without a length the literal ends at its NUL, so only 255 is listed; the next line passes the
  // size to keep both bytes.
  EXPECT_EQ(byte_list("\xFF\x00"), "[255]");
  EXPECT_EQ(byte_list(std::string("\xFF\x00", 2)), "[255, 0]");
  EXPECT_EQ(byte_list(""), "[]");
}

TEST(ParseNumber, DigitsOnlyWithinRange) {
  EXPECT_EQ(parse_number<std::uint16_t>("41234"), 41234);
  EXPECT_EQ(parse_number<std::uint16_t>("0"), 0);
  EXPECT_EQ(parse_number<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(parse_number<std::uint32_t>("0029", 16), 41u);
  EXPECT_EQ(parse_number<std::uint32_t>("FfFf", 16), 0xffffu);
  // 65536 is one more than 16 bits hold.
  for (std::string_view bad : {"", "65536", "+1", "-1", " 1", "1 ", "1a", "0x10", "abc"})
    EXPECT_EQ(parse_number<std::uint16_t>(bad), std::nullopt) << bad;
  // This is 2^32, one past the largest 32-bit value.
  EXPECT_EQ(parse_number<std::uint32_t>("100000000", 16), std::nullopt);
  EXPECT_EQ(parse_number<std::uint32_t>("0x29", 16), std::nullopt);
}

TEST(SplitLines, AtLineFeedsWithoutTheirCarriageReturn) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_lines("a\nb\r\nc"), (V{"a", "b", "c"}));
  // A final line feed ends the last line and opens no empty one.
  EXPECT_EQ(split_lines("a\n"), (V{"a"}));
  EXPECT_EQ(split_lines("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(split_lines("a\r\r\nb\r"), (V{"a\r", "b\r"}));  // a CR goes only before an LF
  EXPECT_EQ(split_lines(""), V{});
}

TEST(Trim, AsciiWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim(" \t41234\r\n"), "41234");
  EXPECT_EQ(trim("a b"), "a b");
  EXPECT_EQ(trim(" \n "), "");
}

TEST(Fnv1a, PublishedVectorsAndPiecesHashAsTheirConcatenation) {
  EXPECT_EQ(fnv1a(""), 0xcbf29ce484222325u);
  EXPECT_EQ(fnv1a("a"), 0xaf63dc4c8601ec8cu);
  EXPECT_EQ(fnv1a("foobar"), 0x85944171f73967e8u);
  // The second argument is the hash so far, so hashing can resume from it.
  EXPECT_EQ(fnv1a("bar", fnv1a("foo")), fnv1a("foobar"));
  EXPECT_EQ(fnv1a("\xff"), 0xaf64724c8602eb6eu);  // bytes are unsigned
}

TEST(PercentDecode, TurnsEscapesIntoBytesAndRefusesBrokenOnes) {
  EXPECT_EQ(percent_decode("%D0%9C%D0%BE%D0%B9%20%D0%9F%D0%9A"), "Мой ПК");
  EXPECT_EQ(percent_decode("a%2cb%2C"), "a,b,");
  EXPECT_EQ(percent_decode("plain-text_~."), "plain-text_~.");
  // One bad escape refuses the whole input, even after valid text as in "ab%zz".
  for (const char* broken : {"%", "%4", "%G0", "ab%zz"})
    EXPECT_EQ(percent_decode(broken), std::nullopt) << broken;
}

}  // namespace
}  // namespace olvane::text
