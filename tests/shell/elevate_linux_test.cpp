// run_elevated through a fake pkexec first on PATH: what reaches the program, and what each of
// pkexec's ways of ending means to the user.
#include <gtest/gtest.h>

#include "fakes.h"
#include "i18n/i18n.h"
#include "shell/elevate.h"

namespace olvane::shell {
namespace {

namespace fs = std::filesystem;
using test::FakeDesktop;

// Writes each argument it gets on a line of its own.
constexpr const char* kArgsProgram = R"(#!/bin/sh
printf '%s\n' "$@" > "$FAKE_DIR/args"
exit 0
)";

TEST(RunElevated, PassesEachArgumentAsItIsThroughPkexec) {
  FakeDesktop desk;
  desk.program("pkexec", test::kFakePkexec);
  desk.program("show-args", kArgsProgram);
  const std::vector<std::string> argv{"show-args", "a b", "$(touch pwned)", "'q'; ls", "*", ""};
  const auto r = run_elevated(argv);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(desk.read("args"), "a b\n$(touch pwned)\n'q'; ls\n*\n\n");
  EXPECT_EQ(desk.calls(), "pkexec show-args a b $(touch pwned) 'q'; ls * \n");
  EXPECT_FALSE(fs::exists(desk.dir() / "pwned"));
}

TEST(RunElevated, TellsTheUserHowItEnded) {
  struct Case {
    const char* what;
    int pkexec_exit;  // -1: pkexec runs the program, which exits with program_exit
    int program_exit;
    std::string want;  // empty: success
  } cases[] = {
      {"success", -1, 0, ""},
      {"dialog dismissed", 126, 0, i18n::tr("отменено или нет прав администратора")},
      {"not authorised, or no agent", 127, 0, i18n::tr("отменено или нет прав администратора")},
      {"the program failed", -1, 3,
       i18n::trf("команда с правами администратора не удалась ({})", "exit status: 3")},
  };
  for (const auto& c : cases) {
    FakeDesktop desk;
    desk.program("pkexec", test::kFakePkexec);
    desk.program("tool", "#!/bin/sh\nexit " + std::to_string(c.program_exit) + "\n");
    if (c.pkexec_exit >= 0) desk.write("pkexec.exit", std::to_string(c.pkexec_exit) + "\n");
    const auto r = run_elevated({"tool"});
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.want) << c.what;
    }
  }
}

TEST(RunElevated, WithoutPkexecSaysWhatIsMissing) {
  FakeDesktop desk;  // an empty PATH folder
  desk.program("tool", "#!/bin/sh\nexit 0\n");
  const auto r = run_elevated({"tool"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), i18n::tr("pkexec не найден: нужны права администратора"));
  EXPECT_FALSE(run_elevated({}));
}

}  // namespace
}  // namespace olvane::shell
