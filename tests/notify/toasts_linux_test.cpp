// Desktop notifications over D-Bus against real servers on a private session bus: dunst (on
// Xvfb) driven with dunstctl, and python3-dbusmock's notification daemon, which records every
// call and emits the signals a test asks for.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "notify/toasts.h"
#include "rt/rt.h"
#include "support/child_process.h"
#include "support/dbus_session.h"

namespace olvane::notify {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using olvane::test::Child;
using olvane::test::kNotifications;
using olvane::test::Output;
using olvane::test::run;

// What the tests wait for comes from a notification server in a child process.
constexpr auto kPatience = olvane::test::kProcessPatience;

// ---- events ----

std::string describe(const ToastEvent& e) {
  if (const auto* a = std::get_if<Activated>(&e)) {
    return "activated " + a->tag + " " + a->arguments + " [" + a->reply + "]";
  }
  return "dismissed " + std::get<Dismissed>(e).tag;
}

// ---- the private bus ----

rt::RuntimeOptions one_worker() {
  rt::RuntimeOptions options;
  options.workers = 1;
  options.blocking_threads = 1;
  return options;
}

// A private session bus with no service folders, so that nothing starts by itself, set as
// this process's session bus.
class ToastsBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/olvane-toasts-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    bus_ = olvane::test::start_session_bus(dir_, log());
    ASSERT_FALSE(bus_.address.empty()) << "dbus-daemon gave no address";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address.c_str(), 1);
  }

  void TearDown() override {
    toasts_.reset();
    server_.stop();
    bus_.daemon.stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path log() const { return dir_ / "children.log"; }

  Output run(const std::vector<std::string>& argv) const { return notify::run(argv, log()); }

  // Waits until a server owns the notification name.
  void wait_for_server() {
    ASSERT_TRUE(olvane::test::wait_for_notification_server(log()))
        << "no notification server came up";
  }

  void start_mock(const std::string& capabilities) {
    server_ = olvane::test::start_mock_notification_server(capabilities, log());
    wait_for_server();
  }

  void create() {
    auto ch = rt::unbounded_channel<ToastEvent>();
    events_ = std::move(ch.rx);
    auto made = system_toasts(std::move(ch.tx));
    ASSERT_TRUE(made) << made.error();
    toasts_ = std::move(*made);
  }

  // The next event, or nothing when none came in time.
  std::optional<std::string> next_event() {
    auto got = rt_.block_on(rt::timeout(kPatience, events_.recv()));
    if (!got || !*got || !**got) return std::nullopt;
    return describe(***got);
  }

  // Has the mock daemon send `signal` with the arguments given in GVariant text.
  void emit(const std::string& signal, const std::string& types, const std::string& args) {
    ASSERT_TRUE(olvane::test::emit_mock_signal(signal, types, args, log())) << "EmitSignal failed";
  }

  // The arguments of each call of `method` the mock daemon took, one JSON list each.
  std::vector<std::string> calls(const std::string& method) const {
    return olvane::test::mock_calls(method, log());
  }

  fs::path dir_;
  olvane::test::SessionBus bus_;
  Child server_;
  rt::Runtime rt_{one_worker()};
  rt::Receiver<ToastEvent> events_;
  std::unique_ptr<Toasts> toasts_;
};

ToastContent plain_toast(std::string title) {
  ToastContent c;
  c.attribution = "Messages · Pixel";
  c.title = std::move(title);
  c.body = "hello";
  return c;
}

// ---- without a server ----

TEST_F(ToastsBusTest, WithoutServerCreationFailsAndCheckGivesReason) {
  auto ch = rt::unbounded_channel<ToastEvent>();
  const auto made = system_toasts(std::move(ch.tx));
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().find("no notification server"), std::string::npos) << made.error();
  EXPECT_NE(made.error().find(kNotifications), std::string::npos) << made.error();

  const auto reason = check_enabled();
  ASSERT_TRUE(reason);
  EXPECT_NE(reason->find(kNotifications), std::string::npos) << *reason;
}

TEST_F(ToastsBusTest, WithoutBusCreationFailsAndCheckGivesReason) {
  const std::string nowhere = "unix:path=" + (dir_ / "no-bus-here").string();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", nowhere.c_str(), 1);
  auto ch = rt::unbounded_channel<ToastEvent>();
  const auto made = system_toasts(std::move(ch.tx));
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().find("no D-Bus session bus"), std::string::npos) << made.error();
  EXPECT_TRUE(check_enabled());
}

// ---- the mock daemon ----

class ToastsMockTest : public ToastsBusTest {
 protected:
  static constexpr const char* kAllCapabilities = "body body-markup actions inline-reply";
};

TEST_F(ToastsMockTest, CheckEnabledWhenServerAnswers) {
  start_mock(kAllCapabilities);
  EXPECT_EQ(check_enabled(), std::nullopt);
}

TEST_F(ToastsMockTest, NotifyCarriesTheWholeToast) {
  start_mock(kAllCapabilities);
  create();
  ToastContent call;
  call.attribution = "Phone · Pixel 7";
  call.title = "Ann <mobile>";
  call.body = "a <b> & \"c\"";
  call.actions = {{"Decline", "a0", false}, {"Answer by text", "r1", true}};
  call.placeholder = "Reply…";
  call.icon = "/tmp/icons/00ff.png";
  call.call = true;
  ASSERT_TRUE(toasts_->show("t1", call));

  ToastContent quiet = plain_toast("Bob");
  quiet.body = "";
  ASSERT_TRUE(toasts_->show("t2", quiet));

  const auto got = calls("Notify");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(
      got[0],
      R"(["Phone · Pixel 7", 0, "/tmp/icons/00ff.png", "Ann <mobile>", )"
      R"("a &lt;b&gt; &amp; &quot;c&quot;", ["default", "", "a0", "Decline", "inline-reply", )"
      R"("Answer by text"], {"desktop-entry": "olvane", "image-path": )"
      R"("/tmp/icons/00ff.png", "urgency": "byte:2", "x-kde-reply-placeholder-text": )"
      R"("Reply…"}, -1])");
  EXPECT_EQ(got[1], R"(["Messages · Pixel", 0, "", "Bob", "", ["default", ""], )"
                    R"({"desktop-entry": "olvane"}, -1])");
}

// The action list and reply hint for each kind of button row, per server capabilities.
TEST_F(ToastsMockTest, ActionsFollowTheServersCapabilities) {
  struct Case {
    const char* capabilities;
    std::vector<ToastAction> actions;
    std::string placeholder;
    const char* actions_arg;  // as JSON
    const char* hints_arg;
  };
  const char* const kNoHints = R"({"desktop-entry": "olvane"})";
  const char* const kReplyHints =
      R"({"desktop-entry": "olvane", "x-kde-reply-placeholder-text": "Reply…"})";
  std::vector<ToastAction> seven;
  for (int i = 0; i < 7; ++i) seven.push_back({"b" + std::to_string(i), "a" + std::to_string(i)});
  const std::vector<Case> cases = {
      {kAllCapabilities, seven, "",
       R"(["default", "", "a0", "b0", "a1", "b1", "a2", "b2", "a3", "b3", "a4", "b4"])", kNoHints},
      {kAllCapabilities,
       {{"Like", "a0"}, {"Reply", "r1", true}, {"Reply all", "r2", true}},
       "Reply…",
       R"(["default", "", "a0", "Like", "inline-reply", "Reply", "r2", "Reply all"])",
       kReplyHints},
      {kAllCapabilities,
       {{"Reply", "r0", true}},
       "",
       R"(["default", "", "inline-reply", "Reply"])",
       kNoHints},
      {kAllCapabilities,
       {{"a", "a0"}, {"b", "a1"}, {"c", "a2"}, {"d", "a3"}, {"e", "a4"}, {"Reply", "r5", true}},
       "Reply…",
       R"(["default", "", "a0", "a", "a1", "b", "a2", "c", "a3", "d", "a4", "e"])",
       kNoHints},
      {"body actions",
       {{"Like", "a0"}, {"Reply", "r1", true}},
       "Reply…",
       R"(["default", "", "a0", "Like", "r1", "Reply"])",
       kNoHints},
      {"body inline-reply", {{"Reply", "r0", true}}, "Reply…", "[]", kNoHints},
  };
  std::string running;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i);
    if (running != c.capabilities) {
      toasts_.reset();
      server_.stop();
      start_mock(c.capabilities);
      create();
      running = c.capabilities;
    }
    ToastContent content = plain_toast("case");
    content.actions = c.actions;
    content.placeholder = c.placeholder;
    ASSERT_TRUE(toasts_->show("t" + std::to_string(i), content));
    const auto got = calls("Notify");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), std::string(R"(["Messages · Pixel", 0, "", "case", "hello", )") +
                              c.actions_arg + ", " + c.hints_arg + ", -1]");
  }
}

TEST_F(ToastsMockTest, BodyIsLeftAloneWithoutMarkup) {
  start_mock("body actions");
  create();
  ToastContent content = plain_toast("x");
  content.body = "1 < 2 & 3 > 2";
  ASSERT_TRUE(toasts_->show("t", content));
  const auto got = calls("Notify");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find(R"("1 < 2 & 3 > 2")"), std::string::npos) << got[0];
}

TEST_F(ToastsMockTest, SignalsBecomeToastEvents) {
  start_mock(kAllCapabilities);
  create();
  ToastContent content = plain_toast("x");
  content.actions = {{"Like", "a0"}, {"Reply", "r1", true}};
  ASSERT_TRUE(toasts_->show("first", content));   // id 1
  ASSERT_TRUE(toasts_->show("second", content));  // id 2

  struct Case {
    const char* signal;
    const char* types;
    const char* args;
    const char* expected;  // the next event; nullptr: none (a later signal's event comes first)
  };
  const std::vector<Case> cases = {
      {"ActionInvoked", "us", "[<uint32 1>, <'default'>]", "activated first open []"},
      {"ActionInvoked", "us", "[<uint32 2>, <'a0'>]", "activated second a0 []"},
      {"NotificationReplied", "us", "[<uint32 1>, <'on my way'>]",
       "activated first r1 [on my way]"},
      {"ActionInvoked", "us", "[<uint32 2>, <'inline-reply'>]", "activated second r1 []"},
      {"ActionInvoked", "us", "[<uint32 99>, <'a0'>]", nullptr},
      {"NotificationReplied", "us", "[<uint32 99>, <'x'>]", nullptr},
      {"NotificationClosed", "uu", "[<uint32 99>, <uint32 2>]", nullptr},
      {"NotificationClosed", "uu", "[<uint32 1>, <uint32 1>]", nullptr},  // expired
      {"ActionInvoked", "us", "[<uint32 1>, <'a0'>]", nullptr},           // forgotten now
      {"NotificationClosed", "uu", "[<uint32 2>, <uint32 2>]", "dismissed second"},
      {"NotificationClosed", "uu", "[<uint32 2>, <uint32 2>]", nullptr},  // only once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.signal << " " << c.args);
    emit(c.signal, c.types, c.args);
    if (c.expected != nullptr) {
      EXPECT_EQ(next_event(), c.expected);
    }
  }
  // Signals are delivered in order: had any ignored one made an event, it would come here
  // before this one.
  ASSERT_TRUE(toasts_->show("third", content));  // id 3
  emit("ActionInvoked", "us", "[<uint32 3>, <'default'>]");
  EXPECT_EQ(next_event(), "activated third open []");
}

TEST_F(ToastsMockTest, SameTagReplacesAndRemoveCloses) {
  start_mock(kAllCapabilities);
  create();
  ASSERT_TRUE(toasts_->show("a", plain_toast("one")));
  ASSERT_TRUE(toasts_->show("b", plain_toast("other")));
  ASSERT_TRUE(toasts_->show("a", plain_toast("two")));
  toasts_->remove("a");
  toasts_->remove("a");        // forgotten: no second close
  toasts_->remove("unknown");  // never shown
  // Once closed, the tag starts afresh.
  ASSERT_TRUE(toasts_->show("a", plain_toast("three")));

  const auto notify = calls("Notify");
  ASSERT_EQ(notify.size(), 4u);
  const std::vector<std::string> replaces = {R"(, 0, "", "one")", R"(, 0, "", "other")",
                                             R"(, 1, "", "two")", R"(, 0, "", "three")"};
  for (std::size_t i = 0; i < replaces.size(); ++i) {
    EXPECT_NE(notify[i].find(replaces[i]), std::string::npos) << notify[i];
  }
  EXPECT_EQ(calls("CloseNotification"), std::vector<std::string>{"[1]"});

  // The mock answers the close with NotificationClosed reason 1; a removed toast is no
  // longer ours, so even the user's dismissal of it must not come back.
  emit("NotificationClosed", "uu", "[<uint32 1>, <uint32 2>]");
  emit("ActionInvoked", "us", "[<uint32 2>, <'default'>]");
  EXPECT_EQ(next_event(), "activated b open []");
}

TEST_F(ToastsMockTest, RestartedServerStartsAfresh) {
  start_mock(kAllCapabilities);
  create();
  ASSERT_TRUE(toasts_->show("a", plain_toast("one")));  // id 1 of the first server
  ASSERT_TRUE(toasts_->show("b", plain_toast("two")));  // id 2
  server_.stop();
  start_mock(kAllCapabilities);

  ASSERT_TRUE(toasts_->show("c", plain_toast("three")));  // id 1 of the new server
  // The first server's id 2 names nothing of ours any more, and id 1 is "c" now.
  emit("NotificationClosed", "uu", "[<uint32 2>, <uint32 2>]");
  emit("NotificationClosed", "uu", "[<uint32 1>, <uint32 2>]");
  EXPECT_EQ(next_event(), "dismissed c");

  // A tag of the first server is shown afresh, not as a replacement.
  ASSERT_TRUE(toasts_->show("b", plain_toast("four")));
  const auto notify = calls("Notify");
  ASSERT_EQ(notify.size(), 2u);
  EXPECT_NE(notify[1].find(R"(, 0, "", "four")"), std::string::npos) << notify[1];
}

TEST_F(ToastsMockTest, VanishedServerGivesErrors) {
  start_mock(kAllCapabilities);
  create();
  ASSERT_TRUE(toasts_->show("a", plain_toast("one")));
  server_.stop();
  const auto shown = toasts_->show("b", plain_toast("two"));
  ASSERT_FALSE(shown);
  EXPECT_NE(shown.error().find(kNotifications), std::string::npos) << shown.error();
  toasts_->remove("a");
  EXPECT_TRUE(check_enabled());
}

TEST_F(ToastsMockTest, ABusThatGoesAwayGivesErrorsAndEndsNothing) {
  start_mock(kAllCapabilities);
  create();
  ASSERT_TRUE(toasts_->show("a", plain_toast("one")));
  bus_.daemon.stop();  // the session ends under the program
  const auto shown = toasts_->show("b", plain_toast("two"));
  EXPECT_FALSE(shown);
  toasts_->remove("a");
  toasts_.reset();  // and closing does not hang
}

TEST_F(ToastsMockTest, HungServerTimesOut) {
  start_mock(kAllCapabilities);
  create();
  server_.suspend();
  const auto started = Clock::now();
  const auto shown = toasts_->show("a", plain_toast("one"));
  EXPECT_FALSE(shown);
  // Far below D-Bus' own 25 s.
  EXPECT_LT(Clock::now() - started, 10s);
}

// ---- dunst ----

class ToastsDunstTest : public ToastsBusTest {
 protected:
  void SetUp() override {
    ToastsBusTest::SetUp();
    if (HasFatalFailure()) return;
    x_.emplace(log());
    ::setenv("DISPLAY", x_->name().c_str(), 1);
    // dunst's context menu runs this in place of dmenu: it picks the "Archive" button.
    const fs::path pick = dir_ / "pick.sh";
    std::ofstream(pick) << "#!/bin/sh\ngrep -m1 '^#Archive'\n";
    fs::permissions(pick, fs::perms::owner_all);
    std::ofstream(dir_ / "dunstrc") << "[global]\ndmenu = " << pick.string()
                                    << "\nstack_duplicates = false\n"
                                       "[urgency_low]\ntimeout = 0\n"
                                       "[urgency_normal]\ntimeout = 0\n"
                                       "[urgency_critical]\ntimeout = 0\n";
    server_ = Child({"dunst", "-config", (dir_ / "dunstrc").string()}, log());
    wait_for_server();
  }

  void TearDown() override {
    ToastsBusTest::TearDown();
    x_.reset();
  }

  void dunstctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"dunstctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(run(argv).status, 0) << "dunstctl " << args.front();
  }

  // How many notifications are on screen once none waits to be shown.
  // How many toasts dunst displays once it shows `want` (a removal is not awaited by the
  // notifier), or what it displays when the time is up.
  int displayed(int want) {
    const auto deadline = Clock::now() + kPatience;
    for (;;) {
      const bool settled = std::stoi(run({"dunstctl", "count", "waiting"}).text) == 0;
      const int shown = std::stoi(run({"dunstctl", "count", "displayed"}).text);
      if ((settled && shown == want) || Clock::now() > deadline) return shown;
    }
  }

  std::optional<olvane::test::Xvfb> x_;
};

ToastContent two_buttons(std::string title) {
  ToastContent c = plain_toast(std::move(title));
  c.actions = {{"Mark read", "a0"}, {"Archive", "a1"}};
  return c;
}

TEST_F(ToastsDunstTest, ActionsAndDismissal) {
  create();
  ASSERT_TRUE(toasts_->show("mail", two_buttons("New mail")));
  dunstctl({"action", "0"});
  EXPECT_EQ(next_event(), "activated mail open []");
  dunstctl({"context"});
  EXPECT_EQ(next_event(), "activated mail a1 []");
  dunstctl({"close"});
  EXPECT_EQ(next_event(), "dismissed mail");
  EXPECT_EQ(displayed(0), 0);
}

TEST_F(ToastsDunstTest, SameTagReplacesAndRemoveClosesQuietly) {
  create();
  ASSERT_TRUE(toasts_->show("mail", two_buttons("1 new mail")));
  ASSERT_TRUE(toasts_->show("mail", two_buttons("2 new mails")));
  EXPECT_EQ(displayed(1), 1);

  toasts_->remove("mail");
  EXPECT_EQ(displayed(0), 0);

  // Had the removal come back as a dismissal, it would arrive before this one.
  ASSERT_TRUE(toasts_->show("chat", two_buttons("Ann")));
  dunstctl({"close"});
  EXPECT_EQ(next_event(), "dismissed chat");
}

}  // namespace
}  // namespace olvane::notify
