#include "shell/shell.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <variant>

#include "i18n/i18n.h"
#include "sys/sys.h"
#include "temp_env.h"
#include "ui_channel/ui_request.h"

namespace olvane::shell {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ui_channel::Waker;
namespace test = app::test;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Shell, ExecArgumentsAreQuotedOnlyWhenNeeded) {
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"/usr/bin/olvane", "/usr/bin/olvane"},
      {"/opt/My Apps/olvane", "\"/opt/My Apps/olvane\""},
      {"/opt/100%/olvane", "/opt/100%%/olvane"},
      {"/opt/$HOME/olvane", "\"/opt/\\\\$HOME/olvane\""},
      {"/opt/a\"b/olvane", "\"/opt/a\\\\\"b/olvane\""},
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_quote(c.arg), c.want) << c.arg;
}

TEST(Shell, DesktopEntryPointsAtTheProgramAndIcon) {
  auto text = desktop_entry("/opt/Olvane Beta/olvane", "/home/u/.local/state/Olvane/icon.png",
                            "Android phone on the desktop", false);
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(text.find("\nExec=\"/opt/Olvane Beta/olvane\"\n"), std::string::npos);
  EXPECT_NE(text.find("\nIcon=/home/u/.local/state/Olvane/icon.png\n"), std::string::npos);
  EXPECT_NE(text.find("\nName=Olvane\n"), std::string::npos);
  EXPECT_NE(text.find("\nComment=Android phone on the desktop\n"), std::string::npos);
  EXPECT_EQ(text.find("Autostart"), std::string::npos);
  // A line break in a value cannot start a key of its own.
  auto sneaky = desktop_entry("/bin/olvane", "", "a\nExec=/bin/evil", true);
  EXPECT_EQ(sneaky.find("\nExec=/bin/evil"), std::string::npos);
  EXPECT_NE(sneaky.find("X-GNOME-Autostart-enabled=true"), std::string::npos);
}

TEST(Shell, AutostartEntryComesAndGoes) {
  test::TempDir dir;
  test::EnvGuard env;
  test::isolate(env, dir);
  const fs::path entry = dir / "config/autostart/olvane.desktop";
  set_autostart(false);  // nothing there yet: not an error
  EXPECT_FALSE(fs::exists(entry));
  set_autostart(true);
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_NE(slurp(entry).find("Exec=" + exec_quote(exe().string()) + "\n"), std::string::npos);
  set_autostart(false);
  EXPECT_FALSE(fs::exists(entry));
}

TEST(Shell, MenuEntryCarriesTheRegisteredIconAndIsRewritten) {
  test::TempDir dir;
  test::EnvGuard env;
  test::isolate(env, dir);
  const fs::path entry = dir / "share/applications/olvane.desktop";
  register_app_identity(dir / "state/Olvane/icon.png");
  ensure_start_menu_shortcut();
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_NE(slurp(entry).find("Icon=" + (dir / "state/Olvane/icon.png").string()),
            std::string::npos);
  { std::ofstream(entry) << "stale"; }
  ensure_start_menu_shortcut();
  EXPECT_NE(slurp(entry).find("[Desktop Entry]"), std::string::npos);
}

TEST(Shell, UiLanguageFollowsTheFirstLocaleVariableSet) {
  struct Case {
    std::optional<std::string> lc_all, lc_messages, lang;
    std::string want;
  } cases[] = {
      {std::nullopt, std::nullopt, "ru_RU.UTF-8", "ru"},
      {std::nullopt, std::nullopt, "de_DE.UTF-8", "en"},
      {"en_US.UTF-8", std::nullopt, "ru_RU.UTF-8", "en"},
      {"", "ru_UA.UTF-8", "en_US.UTF-8", "ru"},  // an empty variable counts as not set
      {std::nullopt, std::nullopt, std::nullopt, "en"},
      {"C", std::nullopt, "ru_RU.UTF-8", "en"},
  };
  for (const auto& c : cases) {
    test::EnvGuard env;
    env.set("LC_ALL", c.lc_all);
    env.set("LC_MESSAGES", c.lc_messages);
    env.set("LANG", c.lang);
    EXPECT_EQ(ui_language(), c.want) << c.lang.value_or("-");
  }
}

TEST(Shell, OnlyTheFirstClaimOfTheInstanceWins) {
  test::TempDir dir;
  test::EnvGuard env;
  test::isolate(env, dir);
  EXPECT_TRUE(claim_single_instance());
  // The lock belongs to an open file description: a second claim fails even in-process.
  EXPECT_FALSE(claim_single_instance());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Shell, PrivateFolderCheckRefusesTraps) {
  test::TempDir dir;
  EXPECT_FALSE(sys::ensure_private_dir(dir / "new/deeper"));
  fs::create_directories(dir / "open");
  fs::permissions(dir / "open", fs::perms::all);
  EXPECT_TRUE(sys::ensure_private_dir(dir / "open"));
  fs::create_directory_symlink(dir / "new", dir / "link");
  EXPECT_TRUE(sys::ensure_private_dir(dir / "link"));
}

// A program that holds many connections must not stop at the usual desktop limit of 1024
// open descriptors when the system allows more.
TEST(Shell, TheOpenFileLimitIsRaisedToTheHardLimit) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max <= 1024) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  rlimit lowered = lim;
  lowered.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const std::uint64_t raised = sys::raise_open_file_limit();
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(lim.rlim_cur, lim.rlim_max);
  EXPECT_EQ(raised, lim.rlim_max == RLIM_INFINITY ? UINT64_MAX : lim.rlim_max);
}

TEST(Shell, WakerWakesItsThreadFromAnother) {
  const Waker w = Waker::for_current_thread();
  (void)w.wait(0s);  // the thread's waker may hold wake-ups from earlier tests
  EXPECT_FALSE(w.wait(0s));
  std::thread t([w] { EXPECT_TRUE(w.wake()); });
  EXPECT_TRUE(w.wait(10s));
  t.join();
  // Wake-ups are consumed by the wait that saw them.
  EXPECT_FALSE(w.wait(0s));
}

// What other threads send reaches the UI thread's inbox in order and wakes it; once every
// sender is gone the inbox says so, and what was queued before can still be taken.
TEST(Shell, UiChannelWakesTheUiThreadAndKeepsOrder) {
  const Waker w = Waker::for_current_thread();
  (void)w.wait(0s);
  auto channel = ui_channel::make_ui_channel(w);
  std::thread t([sender = std::move(channel.sender)] {
    sender.send(ui_channel::Mirror{"R58M123"});
    sender.send(ui_channel::FindPhone{"R58M123"});
  });
  t.join();
  EXPECT_TRUE(w.wait(10s));
  auto first = channel.inbox.try_take();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<ui_channel::Mirror>(*first));
  EXPECT_EQ(std::get<ui_channel::Mirror>(*first).serial, "R58M123");
  EXPECT_TRUE(channel.inbox.closed());  // the thread's sender went with it
  auto second = channel.inbox.try_take();
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<ui_channel::FindPhone>(*second));
  EXPECT_FALSE(channel.inbox.try_take());
}

}  // namespace
}  // namespace olvane::shell
