// Phones in full mode: the keeper connects them when the supervisor sees them online, keeps
// the session published while it lasts, and starts over when it ends.
#include <gmock/gmock.h>

#include "support.h"

namespace olvane::backend::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

config::Config with_phones(std::initializer_list<std::pair<const char*, bool>> phones) {
  config::Config c;
  for (const auto& [serial, full] : phones) c.devices[serial] = config::DeviceConfig{{}, full};
  return c;
}

TEST_F(BackendTest, AConfiguredPhoneIsConnectedAndReconnectedAfterAnUnplug) {
  start_sim({"--phone", "R58M123,usb,model=Pixel 7"});
  auto& b = start(with_phones({{"R58M123", true}}));

  ASSERT_TRUE(wait_log("Pixel 7: connected"));
  ASSERT_TRUE(eventually([&] { return b.phone("R58M123").has_value(); }));
  const auto [serial, phone] = *b.phone("");  // the only one
  EXPECT_EQ(serial, "R58M123");
  EXPECT_EQ(phone.name, "Pixel 7");
  for (auto port :
       {phone.ports.video, phone.ports.audio, phone.ports.camera, phone.ports.microphone})
    EXPECT_NE(port, 0);
  EXPECT_THAT(b.connected(), ElementsAre("R58M123"));
  const auto rows = b.phones();
  ASSERT_EQ(rows.size(), 1u);
  // The companion app that the keeper installed may have connected over the link by now.
  EXPECT_EQ(rows[0],
            (PhoneEntry{"R58M123", "Pixel 7", std::nullopt, true, true, rows[0].link, true, true}));
  EXPECT_TRUE(next_request<ui_channel::RefreshTray>());

  EXPECT_EQ(sim_->command("unplug R58M123"), "ok");
  // The unplug ends the control connection (its reader sees the end of the stream) and the
  // server's shell connection at once; either may be noticed first.
  ASSERT_TRUE(eventually([&] {
    const auto log = log_text();
    return log.find("Pixel 7: disconnected (connection to server closed)") != std::string::npos ||
           log.find("Pixel 7: disconnected (server on the phone exited)") != std::string::npos;
  })) << log_text();
  EXPECT_TRUE(eventually([&] { return !b.phone("R58M123"); }));
  EXPECT_TRUE(eventually([&] {
    auto r = b.phones();
    return r.size() == 1 && r[0].status == "полный режим: ждёт отладку по Wi-Fi" && !r[0].screen;
  }));

  EXPECT_EQ(sim_->command("plug R58M123"), "ok");
  EXPECT_TRUE(wait_log("Pixel 7: connected", 2));
  EXPECT_TRUE(eventually([&] { return b.phone("R58M123").has_value(); }));
}

TEST_F(BackendTest, TheCompanionPairedOverAdbByTheKeeperSharesItsPhonesRow) {
  start_sim({"--phone", "R58M123,usb,model=Pixel 7"});
  auto cfg = with_phones({{"R58M123", true}});
  cfg.link.port = free_port();
  // The desktop's addresses leave out loopback; the simulated app tries this one first.
  ASSERT_EQ(sim_->command("companion-address R58M123 127.0.0.1:" + std::to_string(cfg.link.port)),
            "ok");
  auto& b = start(cfg);

  ASSERT_TRUE(wait_log("companion paired over adb"));
  ASSERT_TRUE(eventually([&] {
    auto rows = b.phones();
    return rows.size() == 1 && rows[0].link && rows[0].screen;
  }));
  EXPECT_TRUE(sim_->wait_event(sim::PhoneSim::has({{"event", "link_hello"}})));
  const auto paired = b.config()->get().link.paired;
  ASSERT_EQ(paired.size(), 1u);
  EXPECT_EQ(paired[0].serial, "R58M123");
  // Ringing goes over the link to the app on that phone.
  EXPECT_TRUE(b.find_phone("R58M123", true));
  EXPECT_TRUE(
      sim_->wait_event(sim::PhoneSim::has({{"event", "link_received"}, {"type", "FindPhone"}})));
}

// How often `text` reached the phone's clipboard from the desktop: through the screen server's
// control connection or through the companion app's link session.
int deliveries(const std::vector<sim::PhoneSim::Event>& events, const std::string& text) {
  int n = 0;
  for (const auto& e : events) {
    const bool control = e.value("event", "") == "control" &&
                         e.value("msg", "") == "ClipboardUpdate" && e.contains("body") &&
                         e["body"].value("text", "") == text;
    const bool link = e.value("event", "") == "link_received" &&
                      e.value("type", "") == "ClipboardUpdate" && e.value("text", "") == text;
    n += control || link;
  }
  return n;
}

// A phone in full mode whose companion app is connected too is one member of the clipboard:
// a text copied on the PC reaches it once, and a text copied on it never comes back.
TEST_F(BackendTest, APhoneAndItsCompanionAppAreOneClipboardMember) {
  start_sim({"--phone", "R58M123,usb,model=Pixel 7"});
  auto cfg = with_phones({{"R58M123", true}});
  cfg.link.port = free_port();
  ASSERT_EQ(sim_->command("companion-address R58M123 127.0.0.1:" + std::to_string(cfg.link.port)),
            "ok");
  clipboard::MemoryClipboard pc;
  auto o = options();
  o.pc_clipboard = [pc] { return std::make_unique<clipboard::MemoryClipboard>(pc); };
  auto& b = start(cfg, std::move(o));
  ASSERT_TRUE(eventually([&] {
    auto rows = b.phones();
    return rows.size() == 1 && rows[0].link && rows[0].screen;
  }));
  ASSERT_TRUE(wait_log("clipboard: phone joined phone=R58M123", 2)) << log_text();

  // After the phone's first delivery, one message down each of its connections: whatever the
  // desktop sent the phone before is recorded by then.
  const auto through_both = [&] {
    const auto before = sim_->events().size();
    EXPECT_TRUE(b.find_phone("R58M123", false));
    b.phone("R58M123")->second.control.send(proto::RotateScreen());
    using sim::PhoneSim;
    EXPECT_TRUE(sim_->wait_event(PhoneSim::has({{"event", "link_received"}, {"type", "FindPhone"}}),
                                 20s, before));
    EXPECT_TRUE(sim_->wait_event(PhoneSim::has({{"event", "control"}, {"msg", "RotateScreen"}}),
                                 20s, before));
  };

  pc.copy("from the PC");
  ASSERT_TRUE(eventually([&] { return deliveries(sim_->events(), "from the PC") > 0; }));
  through_both();
  EXPECT_EQ(deliveries(sim_->events(), "from the PC"), 1);

  ASSERT_EQ(sim_->command("clipboard R58M123 from the phone"), "ok");
  ASSERT_TRUE(eventually([&] { return pc.text() == "from the phone"; }));
  pc.copy("marker");  // the hub has handled the phone's text once this reaches the phone
  ASSERT_TRUE(eventually([&] { return deliveries(sim_->events(), "marker") > 0; }));
  through_both();
  EXPECT_EQ(deliveries(sim_->events(), "from the phone"), 0) << "the text came back";
}

TEST_F(BackendTest, APhoneWhoseServerCannotStartIsRetriedAfterEachPause) {
  log_debug_lines();
  start_sim({"--phone", "R58M123,usb,fault=control-close"});
  auto o = options();
  o.bootstrap_limits.attempts = 2;
  o.bootstrap_limits.pause = 20ms;
  start(with_phones({{"R58M123", true}}), std::move(o));
  ASSERT_TRUE(wait_log("can't start session: ", 3));
  EXPECT_THAT(log_text(), HasSubstr("serial=R58M123"));
  // The same failure again and again is a warning once, then debug lines.
  EXPECT_EQ(count(log_text(), "WARN can't start session: "), 1);
  EXPECT_GE(count(log_text(), "DEBUG can't start session: "), 2);
  EXPECT_FALSE(backend_->phone("R58M123"));
  EXPECT_EQ(count(log_text(), ": connected"), 0);
}

TEST_F(BackendTest, WithoutTheServerBesideTheProgramThePhonesRowSaysSoAndNothingIsPushed) {
  log_debug_lines();
  start_sim({"--phone", "R58M123,usb,model=Pixel 7"});
  auto shipped = artifacts();
  shipped.server_jar.clear();
  auto& b = start(with_phones({{"R58M123", true}}), std::nullopt, std::move(shipped));
  ASSERT_TRUE(wait_log("can't start session: server.jar is missing beside the program", 2));
  EXPECT_EQ(count(log_text(), "WARN can't start session: "), 1);
  EXPECT_TRUE(eventually([&] {
    auto rows = b.phones();
    return rows.size() == 1 &&
           rows[0].status == "полный режим: нет файла server.jar рядом с программой";
  }));
  for (const auto& e : sim_->events()) {
    EXPECT_NE(e.value("event", ""), "push") << e.dump();
    EXPECT_NE(e.value("event", ""), "shell") << e.dump();
  }
  EXPECT_FALSE(b.phone("R58M123"));
}

TEST_F(BackendTest, RemovingAConnectedPhoneEndsItsKeeperAndItsForwards) {
  start_sim({"--phone", "R58M123,usb,model=Pixel 7"});
  auto& b = start(with_phones({{"R58M123", true}, {"OTHER1", false}}));
  ASSERT_TRUE(eventually([&] { return b.phone("R58M123").has_value(); }));

  b.remove_phone("R58M123");
  EXPECT_FALSE(b.phone("R58M123"));
  EXPECT_THAT(log_text(), HasSubstr("phone removed serial=R58M123"));
  EXPECT_EQ(b.config()->get().devices.count("R58M123"), 0u);
  // The settings file follows off the caller's thread.
  ASSERT_TRUE(eventually([&] {
    auto saved = config::Config::load(options().config_file);
    return saved && saved->devices.count("R58M123") == 0 && saved->devices.count("OTHER1") == 1;
  }));
  // The aborted keeper's session is still closed: none of its five forwards stays behind.
  EXPECT_TRUE(eventually([&] {
    auto status = sim_->command("status");
    return status.find("\"forwards\":[]") != std::string::npos;
  })) << sim_->command("status");
  EXPECT_EQ(count(log_text(), "disconnected"), 0);
}

TEST_F(BackendTest, FullModeSwitchesTheKeeperOffAndOnAgain) {
  start_sim({"--phone", "R58M123,usb,model=Pixel 7"});
  auto& b = start(with_phones({{"R58M123", true}}));
  ASSERT_TRUE(eventually([&] { return b.phone("R58M123").has_value(); }));

  b.set_full_mode("R58M123", false);
  EXPECT_FALSE(b.phone("R58M123"));
  EXPECT_FALSE(b.config()->get().devices.at("R58M123").full_mode);
  auto rows = b.phones();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].status);  // basic mode shows no full-mode status
  EXPECT_FALSE(rows[0].screen);
  // Still online only through the companion app, when its link session is up by now.
  EXPECT_EQ(rows[0].online, rows[0].link);

  b.set_full_mode("R58M123", true);
  EXPECT_TRUE(wait_log("Pixel 7: connected", 2));
  EXPECT_TRUE(eventually([&] { return b.phone("R58M123").has_value(); }));

  // A serial without an entry gets no entry, but a keeper all the same.
  b.set_full_mode("NEW1", true);
  EXPECT_EQ(b.config()->get().devices.count("NEW1"), 0u);
}

TEST_F(BackendTest, TwoPhonesAreConnectedSideBySideAndRestartedOneByOne) {
  start_sim({"--phone", "R58M123,usb,model=Pixel 7", "--phone", "HT4A1,usb,model=Nexus 5"});
  auto& b = start(with_phones({{"R58M123", true}, {"HT4A1", true}}));
  ASSERT_TRUE(eventually([&] { return b.connected().size() == 2; }));
  EXPECT_THAT(b.connected(), ElementsAre("HT4A1", "R58M123"));
  EXPECT_FALSE(b.phone(""));  // two sessions: no "only one"

  b.restart_phone("HT4A1");
  EXPECT_TRUE(wait_log("Nexus 5: connected", 2));
  EXPECT_TRUE(eventually([&] { return b.connected().size() == 2; }));
  EXPECT_EQ(count(log_text(), "Pixel 7: connected"), 1);
}

TEST(StatusText, FollowsTheSupervisorsStatus) {
  using discovery::DeviceStatus;
  const struct {
    std::optional<DeviceStatus> status;
    const char* text;
  } cases[] = {
      {DeviceStatus::online(adb::TransportKind::Usb), "полный режим: запуск на телефоне…"},
      {DeviceStatus::pending(), "полный режим: подключение…"},
      {DeviceStatus::of({adb::DeviceState::Kind::Unauthorized, {}}),
       "полный режим: разрешите отладку на телефоне"},
      {DeviceStatus::of({adb::DeviceState::Kind::Offline, {}}), "полный режим: телефон не готов"},
      {DeviceStatus::absent(), "полный режим: ждёт отладку по Wi-Fi"},
      {std::nullopt, "полный режим: ждёт отладку по Wi-Fi"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_text(c.status), c.text);
}

TEST(StatusText, AFailedStartTheUserMustMendStandsInForTheOnlineStatus) {
  using discovery::DeviceStatus;
  const std::string failure = "полный режим: нет файла server.jar рядом с программой";
  EXPECT_EQ(status_text(DeviceStatus::online(adb::TransportKind::Usb), failure), failure);
  EXPECT_EQ(status_text(DeviceStatus::pending(), failure), "полный режим: подключение…");
  EXPECT_EQ(status_text(std::nullopt, failure), "полный режим: ждёт отладку по Wi-Fi");
}

}  // namespace
}  // namespace olvane::backend::test
