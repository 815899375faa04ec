#include "clipboard/pc_clipboard.h"

#include <gtest/gtest.h>

#include <string>

namespace olvane::clipboard {
namespace {

TEST(LineEndings, CrLfBecomesLfAndBack) {
  const struct {
    std::string crlf;  // as a CR LF clipboard holds it
    std::string lf;    // as it is synced
  } cases[] = {
      {"a\r\nb", "a\nb"},                              // one break
      {"", ""},                                        // nothing
      {"\r\n\r\n", "\n\n"},                            // only breaks
      {"end\r\n", "end\n"},                            // a break at the end
      {"no breaks", "no breaks"},                      // nothing to do
      {"\xD0\xB4\r\n\xD0\xB0", "\xD0\xB4\n\xD0\xB0"},  // UTF-8 around a break
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_crlf(c.crlf), c.lf) << c.lf;
    EXPECT_EQ(to_crlf(c.lf), c.crlf) << c.lf;
  }
}

TEST(LineEndings, LoneBreaksAreKeptOnRead) {
  // Only the pair is a line ending of the clipboard; lone CRs and LFs stay as they are.
  EXPECT_EQ(from_crlf("a\rb\nc\r"), "a\rb\nc\r");
  EXPECT_EQ(from_crlf("a\r\r\nb"), "a\r\nb");
}

TEST(LineEndings, EveryLfGetsACrOnWrite) {
  EXPECT_EQ(to_crlf("a\r\nb"), "a\r\r\nb");
  EXPECT_EQ(to_crlf("\n"), "\r\n");
}

}  // namespace
}  // namespace olvane::clipboard
