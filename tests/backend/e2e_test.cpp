// The olvane program as the user runs it, as a child process: a simulated phone behind its ADB
// server, the desktop's notification server (python3-dbusmock on a private session bus), and
// settings, log and instance lock in folders of the test's own. What the program did is read
// from its log, the simulator's event log and the calls the notification server recorded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client.h"
#include "e2e_support.h"

namespace olvane::backend::e2e {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;
using sim::PhoneSim;

constexpr const char* kSerial = "R58M123";
// The program ends within its own 2 s shutdown grace; a sanitizer build needs longer.
constexpr auto kStopPatience = 10s;

std::string tail(const std::string& text, std::size_t n = 3000) {
  return text.size() <= n ? text : "…" + text.substr(text.size() - n);
}

std::string head(const std::string& text, std::size_t n) {
  return text.size() <= n ? text : text.substr(0, n) + "…";
}

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/olvane-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    for (const char* sub : {"home", "config", "state", "data", "cache", "program", "bus"})
      fs::create_directories(dir_ / sub);
    // The instance lock goes only into a folder that nobody else can reach.
    fs::create_directories(dir_ / "runtime");
    fs::permissions(dir_ / "runtime", fs::perms::owner_all);

    env_.set("HOME", (dir_ / "home").string());
    env_.set("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_.set("XDG_STATE_HOME", (dir_ / "state").string());
    env_.set("XDG_DATA_HOME", (dir_ / "data").string());
    env_.set("XDG_CACHE_HOME", (dir_ / "cache").string());
    env_.set("XDG_RUNTIME_DIR", (dir_ / "runtime").string());
    // No display: the program runs as on a headless session; English texts.
    for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY", "LC_ALL", "LC_MESSAGES", "LANGUAGE"})
      env_.unset(var);
    env_.set("LANG", "en_US.UTF-8");

    ASSERT_NO_FATAL_FAILURE(start_bus());
    ASSERT_NO_FATAL_FAILURE(start_notification_server());

    auto started = PhoneSim::start({"--phone", std::string(kSerial) + ",usb,model=Pixel 7"});
    ASSERT_TRUE(started) << started.error();
    sim_.emplace(std::move(*started));
    env_.set("ANDROID_ADB_SERVER_PORT", std::to_string(sim_->adb_port()));

    const std::uint16_t link_port = free_port();
    write_settings(link_port);
    // The program's own addresses leave out loopback; the simulated app tries this one first.
    ASSERT_EQ(sim_->command("companion-address " + std::string(kSerial) +
                            " 127.0.0.1:" + std::to_string(link_port)),
              "ok");
    ASSERT_NO_FATAL_FAILURE(install_program());
  }

  void TearDown() override {
    olvane_.stop();
    sim_.reset();
    mock_.stop();
    bus_.stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // ---- set-up ----

  void start_bus() {
    std::ofstream(dir_ / "bus" / "bus.conf") << bus_config(dir_ / "bus");
    bus_ = Child({"dbus-daemon", "--config-file=" + (dir_ / "bus" / "bus.conf").string(),
                  "--print-address=1", "--nofork"},
                 env_, children_log(), true);
    const std::string address = bus_.first_line();
    ASSERT_FALSE(address.empty()) << "dbus-daemon gave no address";
    env_.set("DBUS_SESSION_BUS_ADDRESS", address);
  }

  void start_notification_server() {
    mock_ = Child({kPython, "-m", "dbusmock", "--template", "notification_daemon", "-p",
                   R"({"capabilities": "actions body body-markup inline-reply"})"},
                  env_, children_log());
    const Output waited = run({"gdbus", "wait", "--session", "--timeout", "20", kNotifications},
                              env_, children_log());
    ASSERT_EQ(waited.status, std::optional<int>(0)) << "no notification server came up\n"
                                                    << tail(read_text(children_log()));
  }

  void write_settings(std::uint16_t link_port) {
    fs::create_directories(dir_ / "config" / "Olvane");
    // No update checks: the test stays off the network.
    std::ofstream(dir_ / "config" / "Olvane" / "config.toml")
        << "[devices." << kSerial << "]\nfull_mode = true\n\n"
        << "[link]\nport = " << link_port << "\n\n"
        << "[update]\ncheck = false\n";
  }

  // The program as it is shipped: the screen server and the companion app beside it.
  void install_program() {
    const fs::path built = OLVANE_PROGRAM;
    std::error_code ec;
    fs::create_hard_link(built, program(), ec);
    if (ec) {
      ASSERT_TRUE(fs::copy_file(built, program())) << "copying " << built;
    }
    std::string jar;
    for (int i = 0; i < 5000; ++i) jar.push_back(static_cast<char>(i * 7));
    std::ofstream(dir_ / "program" / "server.jar", std::ios::binary) << jar;
    std::ofstream(dir_ / "program" / "companion.apk", std::ios::binary) << std::string(2000, 'Z');
  }

  // ---- the program ----

  fs::path program() const { return dir_ / "program" / "olvane"; }
  fs::path log_file() const { return dir_ / "state" / "Olvane" / "olvane.log"; }
  fs::path children_log() const { return dir_ / "children.log"; }

  void start_olvane() { olvane_ = Child({program().string()}, env_, dir_ / "olvane.out"); }

  std::string log_text() const { return read_text(log_file()); }

  // Waits until the program's log holds `text` `times` times.
  bool wait_log(std::string_view text, int times = 1) const {
    return eventually([&] { return count(log_text(), text) >= times; });
  }

  // What the program and the servers said, for a failure's message. The program's own output
  // is empty unless it crashed: a sanitizer's report is told by its first lines.
  std::string diagnostics() const {
    return "\n--- olvane.log ---\n" + tail(log_text()) + "\n--- olvane output ---\n" +
           head(read_text(dir_ / "olvane.out"), 8000) + "\n--- servers ---\n" +
           tail(read_text(children_log()), 1000);
  }

  // The phone's session is up and its companion app, paired over ADB, is connected by the link.
  void expect_connected_and_paired() {
    ASSERT_TRUE(wait_log("Pixel 7: connected")) << diagnostics();
    ASSERT_TRUE(wait_log("companion paired over adb")) << diagnostics();
    ASSERT_TRUE(sim_->wait_event(PhoneSim::has({{"event", "link_hello"}}), kPatience))
        << diagnostics();
  }

  // SIGTERM ends the program cleanly and soon.
  void expect_clean_stop() {
    EXPECT_EQ(olvane_.signal_and_wait(SIGTERM, kStopPatience), std::optional<int>(0))
        << diagnostics();
    EXPECT_THAT(log_text(), HasSubstr("Olvane stopped"));
  }

  // ---- the notification server ----

  // The arguments of each call of `method` the notification server took, in order.
  std::vector<Json> calls(const std::string& method) const {
    const Output out =
        run({kPython, "-c", kCallsScript, kNotifications, kNotificationsPath, method}, env_,
            children_log());
    std::vector<Json> got;
    std::istringstream lines(out.text);
    for (std::string line; std::getline(lines, line);) {
      Json call = Json::parse(line, nullptr, false);
      if (call.is_array() && call.size() == 8) got.push_back(std::move(call));
    }
    return got;
  }

  // Has the notification server send `signal` with the arguments given in GVariant text.
  void emit(const std::string& signal, const std::string& types, const std::string& args) {
    const Output out = run({"gdbus", "call", "--session", "--dest", kNotifications, "--object-path",
                            kNotificationsPath, "--method", "org.freedesktop.DBus.Mock.EmitSignal",
                            "", signal, types, args},
                           env_, children_log());
    ASSERT_EQ(out.status, std::optional<int>(0)) << "EmitSignal " << signal;
  }

  fs::path dir_;
  Environment env_;
  Child bus_;
  Child mock_;
  std::optional<PhoneSim> sim_;
  Child olvane_;
};

TEST_F(EndToEndTest, PhoneNotificationsBecomeDesktopNotificationsAndTheUsersAnswersGoBack) {
  start_olvane();
  ASSERT_NO_FATAL_FAILURE(expect_connected_and_paired());

  ASSERT_EQ(sim_->command(std::string("notify ") + kSerial +
                          R"( {"key":"k1","package":"com.chat","app_name":"Chat","title":"Ann",)"
                          R"("text":"hi","actions":[{"title":"Reply","accepts_reply":true},)"
                          R"({"title":"Mark read"}]})"),
            "ok");

  // The server numbers new notifications from 1 in the order it gets them.
  Json shown;
  std::uint32_t id = 0;
  ASSERT_TRUE(eventually([&] {
    std::uint32_t fresh = 0;
    for (const Json& call : calls("Notify")) {
      if (call.at(1) == 0) ++fresh;
      if (call.at(0) == "Chat · Pixel 7") {
        shown = call;
        id = fresh;
        return true;
      }
    }
    return false;
  })) << diagnostics();
  EXPECT_EQ(shown, Json::parse(R"(["Chat · Pixel 7", 0, "", "Ann", "hi",
      ["default", "", "inline-reply", "Reply", "a1", "Mark read"],
      {"desktop-entry": "olvane", "x-kde-reply-placeholder-text": "Reply…"}, -1])"));
  ASSERT_NE(id, 0u);

  // The user's answers on the desktop, and what the app on the phone gets for each.
  struct Case {
    const char* signal;
    const char* types;
    std::string args;
    Json received;
  };
  const std::string on = "<uint32 " + std::to_string(id) + ">";
  const std::vector<Case> cases = {
      {"ActionInvoked",
       "us",
       "[" + on + ", <'a1'>]",
       {{"type", "NotificationAction"},
        {"key", "k1"},
        {"action_index", 1},
        {"known", true},
        {"title", "Mark read"}}},
      {"NotificationReplied",
       "us",
       "[" + on + ", <'on my way'>]",
       {{"type", "NotificationAction"},
        {"key", "k1"},
        {"reply_text", "on my way"},
        {"known", true},
        {"title", "Reply"}}},
      // Reason 2: the user closed it.
      {"NotificationClosed",
       "uu",
       "[" + on + ", <uint32 2>]",
       {{"type", "DismissNotification"}, {"key", "k1"}, {"known", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    const std::size_t from = sim_->events().size();
    ASSERT_NO_FATAL_FAILURE(emit(c.signal, c.types, c.args));
    Json match = c.received;
    match["event"] = "link_received";
    const auto got = sim_->wait_event(PhoneSim::has(match), kPatience, from);
    EXPECT_TRUE(got) << c.received.dump() << diagnostics();
  }

  expect_clean_stop();
}

TEST_F(EndToEndTest, AnUnpluggedPhoneIsConnectedAgainWhenPluggedInAndSigtermStopsTheProgram) {
  start_olvane();
  ASSERT_NO_FATAL_FAILURE(expect_connected_and_paired());
  EXPECT_TRUE(fs::exists(dir_ / "runtime" / "olvane.lock"));

  ASSERT_EQ(sim_->command(std::string("unplug ") + kSerial), "ok");
  ASSERT_TRUE(wait_log("Pixel 7: disconnected (")) << diagnostics();
  ASSERT_EQ(sim_->command(std::string("plug ") + kSerial), "ok");
  ASSERT_TRUE(wait_log("Pixel 7: connected", 2)) << diagnostics();

  expect_clean_stop();
}

}  // namespace
}  // namespace olvane::backend::e2e
