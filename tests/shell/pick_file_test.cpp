// The path in a file URI, and in zenity's output.
#include "shell/pick_file.h"

#include <gtest/gtest.h>

namespace olvane::shell {
namespace {

// A row with no wanted path must be refused: an escaped NUL, a cut-off or non-hex escape, another
// host, a missing absolute path, or another scheme. An escaped slash counts as a separator, so
// "/a%2fb%2Fc" gives "/a/b/c".
TEST(FileUriPath, DecodesLocalFileUris) {
  struct Case {
    std::string uri;
    std::optional<std::string> want;
  } cases[] = {
      {"file:///home/u/a.txt", "/home/u/a.txt"},
      {"file:///home/u/a%20b.txt", "/home/u/a b.txt"},
      {"file:///home/u/%D1%84%D0%B0%D0%B9%D0%BB.pdf", "/home/u/файл.pdf"},
      {"file:///home/u/файл.pdf", "/home/u/файл.pdf"},  // left as it is when not escaped
      {"file:///a%2fb%2Fc", "/a/b/c"},
      {"file:///100%25%20sure", "/100% sure"},
      {"FILE:///x", "/x"},
      {"file://localhost/etc/hosts", "/etc/hosts"},
      {"file:///a/b?x=1#frag", "/a/b"},
      {"file:///a%00b", std::nullopt},
      {"file:///a%2", std::nullopt},
      {"file:///a%zz", std::nullopt},
      {"file://server/share/a", std::nullopt},
      {"file:relative", std::nullopt},
      {"file://", std::nullopt},
      {"https://example.org/a", std::nullopt},
      {"smb://nas/a.txt", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = file_uri_path(c.uri);
    if (c.want) {
      ASSERT_TRUE(got) << c.uri;
      EXPECT_EQ(got->string(), *c.want) << c.uri;
    } else {
      // The message is built only when the expectation fails, and then `got` holds a path, so
      // dereferencing it here is fine.
      EXPECT_FALSE(got) << c.uri << " → " << got->string();
    }
  }
}

// The blank before the line break belongs to the file name and must survive. Output without a line
// break passes through whole, and empty output gives an empty path.
TEST(ZenityPath, DropsOnlyTheFinalLineBreak) {
  EXPECT_EQ(zenity_path("/home/u/a b.txt\n").string(), "/home/u/a b.txt");
  EXPECT_EQ(zenity_path("/home/u/ends with blank \n").string(), "/home/u/ends with blank ");
  EXPECT_EQ(zenity_path("/home/u/x").string(), "/home/u/x");
  EXPECT_EQ(zenity_path("").string(), "");
}

}  // namespace
}  // namespace olvane::shell
