// The Windows elevation script, built and encoded on any system.
#include "shell/elevate.h"

#include <gtest/gtest.h>

namespace olvane::shell {
namespace {

TEST(CmdLine, QuotesWhatCmdOrTheProgramWouldSplit) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {{"netsh", "advfirewall", "show"}, R"(/c "netsh advfirewall show")"},
      {{"C:\\Program Files\\x.exe", "a b"}, R"(/c ""C:\Program Files\x.exe" "a b"")"},
      {{"netsh", "name=Olvane", "dir=in"}, R"(/c "netsh "name=Olvane" "dir=in"")"},
      {{"x", "a&b", "c|d", "e>f", "g^h", "(i)", "j;k", "l,m"},
       R"x(/c "x "a&b" "c|d" "e>f" "g^h" "(i)" "j;k" "l,m"")x"},
      {{"x", ""}, R"(/c "x """)"},
      // A backslash before the closing quote would escape it.
      {{"x", "C:\\My Dir\\"}, R"(/c "x "C:\My Dir\\"")"},
      {{"x", "Файл"}, "/c \"x Файл\""},
  };
  for (const auto& c : cases) {
    const auto line = cmd_line(c.argv);
    ASSERT_TRUE(line) << c.want;
    EXPECT_EQ(*line, c.want);
  }
}

TEST(CmdLine, RefusesWhatCmdCannotCarry) {
  const std::vector<std::string> bad_args{"a\"b", "%PATH%", "!x!",
                                          "a\nb", "a\rb",   std::string("a\0b", 3)};
  for (const std::string& bad : bad_args) {
    const auto line = cmd_line({"x", bad});
    EXPECT_FALSE(line) << bad;
  }
  EXPECT_FALSE(cmd_line({}));
}

TEST(ElevationScript, RunsCmdElevatedInOneQuotedArgument) {
  const auto script = elevation_script({"netsh", "it's", "‘q’"});
  ASSERT_TRUE(script);
  // Every kind of single quote PowerShell knows is doubled inside the quoted argument.
  EXPECT_NE(script->find("Start-Process cmd -Verb RunAs -Wait -PassThru -WindowStyle Hidden "
                         "-ArgumentList '/c \"netsh it''s ‘‘q’’\"'\n"),
            std::string::npos)
      << *script;
  EXPECT_NE(script->find("exit $p.ExitCode"), std::string::npos);
  EXPECT_NE(script->find("exit 1223"), std::string::npos);
  EXPECT_NE(script->find("$ErrorActionPreference = 'Stop'"), std::string::npos);
  EXPECT_FALSE(elevation_script({"x", "%TEMP%"}));
}

TEST(PowershellEncoded, IsUtf16LittleEndianInBase64) {
  struct Case {
    std::string script, want;
  } cases[] = {
      {"", ""},
      {"d", "ZAA="},
      {"di", "ZABpAA=="},
      {"dir", "ZABpAHIA"},
      {"Ж", "FgQ="},
      {"😀", "PdgA3g=="},         // a surrogate pair
      {"a\xFF", "YQD9/w=="},     // an invalid byte becomes U+FFFD
      {"\xC0\xAF", "/f/9/w=="},  // an overlong form too, byte by byte
      {"exit 0", "ZQB4AGkAdAAgADAA"},
  };
  for (const auto& c : cases) EXPECT_EQ(powershell_encoded(c.script), c.want) << c.script;
}

}  // namespace
}  // namespace olvane::shell
