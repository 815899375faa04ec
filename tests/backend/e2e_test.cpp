// The olvane program as the user runs it, as a child process: a simulated phone behind its ADB
// server, the desktop's notification server (python3-dbusmock on a private session bus), and
// settings, log and instance lock in folders of the test's own. What the program did is read
// from its log, the simulator's event log and the calls the notification server recorded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "client.h"
#include "e2e_support.h"

namespace olvane::backend::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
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

    link_port_ = free_port();
    write_settings({kSerial});
    ASSERT_NO_FATAL_FAILURE(reach_program(kSerial));
    ASSERT_NO_FATAL_FAILURE(install_program());
  }

  void TearDown() override {
    olvane_.stop();
    sim_.reset();
    mock_.stop();
    bus_.daemon.stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // ---- set-up ----

  void start_bus() {
    bus_ = olvane::test::start_session_bus(dir_ / "bus", children_log(), env_);
    ASSERT_FALSE(bus_.address.empty()) << "dbus-daemon gave no address";
    env_.set("DBUS_SESSION_BUS_ADDRESS", bus_.address);
  }

  void start_notification_server() {
    mock_ = olvane::test::start_mock_notification_server("actions body body-markup inline-reply",
                                                         children_log(), env_);
    ASSERT_TRUE(olvane::test::wait_for_notification_server(children_log(), env_))
        << "no notification server came up\n"
        << tail(read_text(children_log()));
  }

  // The settings file: `serials` are known phones in full mode; `extra` is added as it stands.
  void write_settings(const std::vector<std::string>& serials, std::string_view extra = "") {
    fs::create_directories(dir_ / "config" / "Olvane");
    std::ofstream out(config_file());
    for (const auto& serial : serials) out << "[devices." << serial << "]\nfull_mode = true\n\n";
    // No update checks: the test stays off the network.
    out << "[link]\nport = " << link_port_ << "\n\n"
        << "[update]\ncheck = false\n\n"
        << extra;
  }

  // The program's own addresses leave out loopback; the phone's simulated app tries this one
  // first.
  void reach_program(const std::string& serial) {
    ASSERT_EQ(
        sim_->command("companion-address " + serial + " 127.0.0.1:" + std::to_string(link_port_)),
        "ok");
  }

  // One more phone (a phone SPEC of the simulator) whose companion app reaches the program.
  void add_phone(const std::string& serial, const std::string& items) {
    ASSERT_EQ(sim_->command("add-phone " + serial + "," + items), "ok");
    ASSERT_NO_FATAL_FAILURE(reach_program(serial));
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
  fs::path config_file() const { return dir_ / "config" / "Olvane" / "config.toml"; }
  fs::path children_log() const { return dir_ / "children.log"; }

  void start_olvane() { olvane_ = Child({program().string()}, env_, dir_ / "olvane.out"); }

  std::string log_text() const { return read_text(log_file()); }

  // Waits until the program's log holds `text` `times` times.
  bool wait_log(std::string_view text, int times = 1) const {
    return eventually([&] { return count(log_text(), text) >= times; }, kPatience);
  }

  // What the program and the servers said, for a failure's message. The program's own output
  // is empty unless it crashed: a sanitizer's report is told by its first lines.
  std::string diagnostics() const {
    return "\n--- olvane.log ---\n" + tail(log_text()) + "\n--- olvane output ---\n" +
           head(read_text(dir_ / "olvane.out"), 8000) + "\n--- servers ---\n" +
           tail(read_text(children_log()), 1000);
  }

  // The phone's session is up and its companion app, paired over ADB, is connected by the link.
  void expect_connected_and_paired(const std::string& serial = kSerial,
                                   const std::string& model = "Pixel 7") {
    ASSERT_TRUE(wait_log(model + ": connected")) << diagnostics();
    ASSERT_TRUE(wait_log("companion paired over adb")) << diagnostics();
    ASSERT_TRUE(
        sim_->wait_event(PhoneSim::has({{"event", "link_hello"}, {"phone", serial}}), kPatience))
        << diagnostics();
  }

  // ---- the phone's notifications ----

  // A notification as the simulator takes it; posted now unless `posted_at_ms` says when.
  static std::string note(const std::string& key, const std::string& package,
                          const std::string& title, std::int64_t posted_at_ms = 0) {
    Json n = {{"key", key}, {"package", package}, {"app_name", package}, {"title", title}};
    if (posted_at_ms != 0) n["posted_at_ms"] = posted_at_ms;
    return n.dump();
  }

  void notify(const std::string& serial, const std::string& json) {
    ASSERT_EQ(sim_->command("notify " + serial + " " + json), "ok");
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
    std::vector<Json> got;
    for (const std::string& line : olvane::test::mock_calls(method, children_log(), env_)) {
      Json call = Json::parse(line, nullptr, false);
      if (call.is_array() && call.size() == 8) got.push_back(std::move(call));
    }
    return got;
  }

  // The titles of the notifications shown, in the order the server got them.
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const Json& call : calls("Notify")) out.push_back(call.at(3));
    return out;
  }

  // Waits until a notification titled `title` was shown.
  bool wait_shown(const std::string& title, Clock::duration patience = kPatience) const {
    return eventually(
        [&] {
          const auto shown = titles();
          return std::find(shown.begin(), shown.end(), title) != shown.end();
        },
        patience);
  }

  // The server's id of the notification titled `title`: it numbers new notifications from 1
  // in the order it gets them; 0 when there is none.
  std::uint32_t shown_id(const std::string& title) const {
    std::uint32_t fresh = 0;
    for (const Json& call : calls("Notify")) {
      if (call.at(1) == 0) ++fresh;
      if (call.at(3) == title) return call.at(1) == 0 ? fresh : call.at(1).get<std::uint32_t>();
    }
    return 0;
  }

  // The user clicks the notification titled `title`; true when the phone's app gets the
  // NotificationAction for `key` (index -1: the notification itself).
  bool answer_reaches_phone(const std::string& serial, const std::string& title,
                            const std::string& key) {
    const std::uint32_t id = shown_id(title);
    if (id == 0) return false;
    const std::size_t from = sim_->events().size();
    emit("ActionInvoked", "us", "[<uint32 " + std::to_string(id) + ">, <'default'>]");
    return sim_
        ->wait_event(PhoneSim::has({{"event", "link_received"},
                                    {"phone", serial},
                                    {"type", "NotificationAction"},
                                    {"key", key},
                                    {"action_index", -1}}),
                     kPatience, from)
        .has_value();
  }

  // Has the notification server send `signal` with the arguments given in GVariant text.
  void emit(const std::string& signal, const std::string& types, const std::string& args) {
    ASSERT_TRUE(olvane::test::emit_mock_signal(signal, types, args, children_log(), env_))
        << "EmitSignal " << signal;
  }

  fs::path dir_;
  std::uint16_t link_port_ = 0;
  Environment env_;
  olvane::test::SessionBus bus_;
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

  ASSERT_TRUE(wait_shown("Ann")) << diagnostics();
  EXPECT_THAT(calls("Notify"), ElementsAre(Json::parse(R"(["Chat · Pixel 7", 0, "", "Ann", "hi",
      ["default", "", "inline-reply", "Reply", "a1", "Mark read"],
      {"desktop-entry": "olvane", "x-kde-reply-placeholder-text": "Reply…"}, -1])")));
  const std::uint32_t id = shown_id("Ann");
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

TEST_F(EndToEndTest, AMutedAppsNotificationsAreNotShownAndTheProgramKeepsTheMuteList) {
  write_settings({kSerial}, "[notifications]\nmuted = [\"com.muted\"]\n");
  start_olvane();
  ASSERT_NO_FATAL_FAILURE(expect_connected_and_paired());

  // One session carries them in this order: once the last is shown, the muted ones had their
  // turn (a new one, and the same one updated).
  for (const char* title : {"Muted secret", "Muted secret, updated"})
    ASSERT_NO_FATAL_FAILURE(notify(kSerial, note("m1", "com.muted", title)));
  ASSERT_NO_FATAL_FAILURE(notify(kSerial, note("c1", "com.chat", "Not muted")));
  ASSERT_TRUE(wait_shown("Not muted")) << diagnostics();
  EXPECT_THAT(titles(), ElementsAre("Not muted"));

  // The program saved the settings itself (the companion app it paired); the user's mute list
  // is still in them. The file is written off the pairing's thread, so it may trail a little.
  EXPECT_TRUE(eventually(
      [&] { return read_text(config_file()).find("[[link.paired]]") != std::string::npos; },
      kPatience));
  const std::string saved = read_text(config_file());
  EXPECT_THAT(saved, HasSubstr(R"(muted = ["com.muted"])"));
  expect_clean_stop();
}

TEST_F(EndToEndTest, ASnapshotAfterReconnectingShowsOnlyRecentNotificationsNotShownBefore) {
  start_olvane();
  ASSERT_NO_FATAL_FAILURE(expect_connected_and_paired());
  ASSERT_NO_FATAL_FAILURE(notify(kSerial, note("before", "com.chat", "Shown before")));
  ASSERT_TRUE(wait_shown("Shown before")) << diagnostics();

  ASSERT_EQ(sim_->command(std::string("companion-disconnect ") + kSerial), "ok");
  ASSERT_TRUE(
      sim_->wait_event(PhoneSim::has({{"event", "link_closed"}, {"phone", kSerial}}), kPatience))
      << diagnostics();

  // Posted on the phone while it was away; the snapshot of its next session brings them.
  struct Case {
    const char* title;
    std::chrono::minutes age;
    bool pops_up;  // younger than five minutes
  };
  const Case cases[] = {
      {"An hour old", 60min, false},
      {"Six minutes old", 6min, false},
      {"Four minutes old", 4min, true},
      {"Just now", 0min, true},
  };
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::vector<std::string> expected = {"Shown before"};
  for (const Case& c : cases) {
    const auto posted = now - std::chrono::duration_cast<std::chrono::milliseconds>(c.age);
    ASSERT_NO_FATAL_FAILURE(notify(kSerial, note(c.title, "com.mail", c.title, posted.count())));
    if (c.pops_up) expected.push_back(c.title);
  }
  const std::size_t from = sim_->events().size();
  ASSERT_EQ(sim_->command(std::string("companion-connect ") + kSerial), "ok");
  ASSERT_TRUE(sim_->wait_event(
      PhoneSim::has({{"event", "link_sent"}, {"phone", kSerial}, {"type", "NotificationSnapshot"}}),
      kPatience, from))
      << diagnostics();
  ASSERT_TRUE(wait_shown(expected.back())) << diagnostics();

  // The same list again shows nothing again; a later notification is shown after it.
  ASSERT_EQ(sim_->command(std::string("notify-snapshot ") + kSerial), "ok");
  ASSERT_NO_FATAL_FAILURE(notify(kSerial, note("after", "com.chat", "After")));
  expected.push_back("After");
  ASSERT_TRUE(wait_shown("After")) << diagnostics();
  EXPECT_EQ(titles(), expected);
  expect_clean_stop();
}

// Hundreds of messages a second from one phone, big and broken ones among them, while the
// other phone is served; then the program's memory and its clean end.
TEST_F(EndToEndTest, AFloodOfBadNotificationsFromOnePhoneLeavesTheOtherServedAndMemoryBounded) {
  const std::string other = "S21X999";
  ASSERT_NO_FATAL_FAILURE(add_phone(other, "usb,model=Galaxy S21"));
  write_settings({kSerial, other});
  // A sanitizer build keeps freed memory in quarantine (256 MiB by default): kept small, the
  // resident memory tells what the program holds on to.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env_.set("ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=1");
  start_olvane();
  ASSERT_NO_FATAL_FAILURE(expect_connected_and_paired());
  ASSERT_NO_FATAL_FAILURE(expect_connected_and_paired(other, "Galaxy S21"));
  const auto before = resident_kib(olvane_.pid());
  ASSERT_TRUE(before);

  // 32 texts of 1 MiB in all; random bytes as an icon, and a PNG cut short in its header.
  const std::string big_text(1 << 20, 'x');
  const std::string noise = "q83vRxIjRVZ4mrze8BI0VniavN7wEjRWeJq83g==";
  const std::string cut_png = "iVBORw0KGgoAAAANSUhEUgAA";
  struct Kind {
    int count;
    const char* name;
    std::string fields;  // a notification's, after its key; none: removals of unknown keys
  };
  const std::vector<Kind> kinds = {
      {100, "small", R"("title": "Flood {n}", "text": "t")"},
      {16, "big", R"("title": "Big {n}", "text": ")" + big_text + "\""},
      {30, "noise", R"("title": "Noise {n}", "icon_png": ")" + noise + "\""},
      {30, "cut", R"("title": "Cut {n}", "icon_png": ")" + cut_png + "\""},
      {50, "unknown", ""},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Kind& k : kinds) {
      const std::string key = "r" + std::to_string(round) + "-" + k.name + "-{n}";
      const std::string json = k.fields.empty()
                                   ? R"({"notification_removed": {"key": ")" + key + "\"}}"
                                   : R"({"notification": {"key": ")" + key +
                                         R"(", "package": "com.flood", )" + k.fields + "}}";
      ASSERT_EQ(sim_->command("link-flood " + std::string(kSerial) + " " + std::to_string(k.count) +
                              " " + json),
                "ok");
    }
  }
  // The phone sends in order: once this is written, the whole flood is.
  ASSERT_EQ(sim_->command(std::string("link-send ") + kSerial +
                          R"( {"notification_removed": {"key": "end of flood"}})"),
            "ok");
  const auto flood_start = sim_->wait_event(PhoneSim::has({{"event", "link_sent"}, {"flood", 0}}));
  const auto flood_end =
      sim_->wait_event(PhoneSim::has({{"event", "link_sent"}, {"key", "end of flood"}}));
  ASSERT_TRUE(flood_start && flood_end) << diagnostics();
  RecordProperty("flood_ms",
                 flood_end->at("time_ms").get<int>() - flood_start->at("time_ms").get<int>());

  // The other phone: its notification is shown, and the user's answer reaches it.
  ASSERT_NO_FATAL_FAILURE(notify(other, note("b1", "com.bank", "Payment received")));
  ASSERT_TRUE(wait_shown("Payment received")) << diagnostics();
  EXPECT_TRUE(answer_reaches_phone(other, "Payment received", "b1")) << diagnostics();

  // What the program could not keep up with was dropped; once a notification posted after
  // the flood is shown, everything before it has been handled.
  bool drained = false;
  for (int i = 0; i < 20 && !drained; ++i) {
    const std::string title = "After the flood " + std::to_string(i);
    ASSERT_NO_FATAL_FAILURE(notify(kSerial, note("after" + std::to_string(i), "com.chat", title)));
    drained = wait_shown(title, 3s);
  }
  ASSERT_TRUE(drained) << diagnostics();

  // The program keeps at most 500 notifications per phone with texts cut to 4 KiB, about
  // 2.5 MiB: 16 MiB over the start leaves room for the allocator, and is half of what the
  // big texts alone would take if they were kept whole.
  const auto after = resident_kib(olvane_.pid());
  ASSERT_TRUE(after);
  RecordProperty("rss_growth_kib", static_cast<int>(*after - *before));
  EXPECT_LT(*after - *before, 16 * 1024)
      << "VmRSS " << *before << " kB before the flood, " << *after << " kB after";

  // Only the picture that starts as a PNG was stored; its name stands for its bytes.
  std::vector<std::string> icons;
  for (const auto& f : fs::directory_iterator(dir_ / "runtime" / "icons"))
    icons.push_back(read_text(f.path()));
  EXPECT_THAT(icons, ElementsAre(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0", 18)));

  EXPECT_THAT(log_text(), Not(HasSubstr("Galaxy S21: disconnected"))) << diagnostics();
  expect_clean_stop();
}

// The notification server goes away while the program runs, and another one comes.
TEST_F(EndToEndTest, WhenTheNotificationServerGoesAndComesBackNotificationsAreShownAgain) {
  start_olvane();
  ASSERT_NO_FATAL_FAILURE(expect_connected_and_paired());
  ASSERT_NO_FATAL_FAILURE(notify(kSerial, note("n1", "com.chat", "First server")));
  ASSERT_TRUE(wait_shown("First server")) << diagnostics();

  ASSERT_TRUE(mock_.signal_and_wait(SIGKILL, kPatience)) << "the notification server lived on";
  ASSERT_NO_FATAL_FAILURE(notify(kSerial, note("n2", "com.chat", "No server")));
  ASSERT_TRUE(wait_log("WARN toast: org.freedesktop.DBus.Error.ServiceUnknown")) << diagnostics();

  ASSERT_NO_FATAL_FAILURE(start_notification_server());
  ASSERT_NO_FATAL_FAILURE(notify(kSerial, note("n3", "com.chat", "Second server")));
  ASSERT_TRUE(wait_shown("Second server")) << diagnostics();
  EXPECT_THAT(titles(), ElementsAre("Second server"));
  EXPECT_TRUE(answer_reaches_phone(kSerial, "Second server", "n3")) << diagnostics();

  // The phone's session and its companion app's link were up all along.
  EXPECT_THAT(log_text(), Not(HasSubstr("Pixel 7: disconnected"))) << diagnostics();
  EXPECT_FALSE(sim_->wait_event(PhoneSim::has({{"event", "link_closed"}}), 0ms));
  expect_clean_stop();
}

}  // namespace
}  // namespace olvane::backend::e2e
