// The supervisor against the phone simulator's ADB server, with phones announced over real
// mDNS by an independent peer (python3-zeroconf). Run in a network namespace of its own
// (tests/mdns/in_netns.sh, which CTest puts in front of this program): the only interface is
// a multicast-capable loopback, so nothing reaches a real network.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "client.h"
#include "discovery/supervisor.h"
#include "support.h"
#include "support/zeroconf_peer.h"

namespace olvane::discovery::test {
namespace {

using olvane::test::not_isolated;
using olvane::test::ZeroconfPeer;
using sim::PhoneSim;

const std::string kPhone = "adb-R58M123-AbCdEf._adb-tls-connect._tcp.local.";
const std::string kEndpoint = "127.0.0.1:37123";
const std::string kMovedEndpoint = "127.0.0.1:40111";

std::string shown(const StatusMap& statuses) {
  std::string out;
  for (const auto& [serial, status] : statuses) out += serial + "=" + to_string(status) + " ";
  return out;
}

// The supervisor's time, moved by the test alone.
class FakeClock {
 public:
  Instant now() const { return Instant{} + std::chrono::hours(1) + Duration(offset_.load()); }
  void advance(rt::Duration by) { offset_ += by.count(); }

 private:
  using Duration = rt::Duration;
  std::atomic<Duration::rep> offset_{0};
};

bool is_connect(const PhoneSim::Event& e) { return e["event"] == "connect"; }
bool is_mdns_list(const PhoneSim::Event& e) {
  return e["event"] == "request" && e["request"] == "host:mdns:services";
}

std::size_t count(PhoneSim& sim, bool (*match)(const PhoneSim::Event&)) {
  const auto all = sim.events();
  return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), match));
}

// Index of the first event from `from` on that `match` accepts; nothing when there is none.
std::optional<std::size_t> index_of(const std::vector<PhoneSim::Event>& events,
                                    const PhoneSim::Match& match, std::size_t from = 0) {
  for (std::size_t i = from; i < events.size(); ++i)
    if (match(events[i])) return i;
  return std::nullopt;
}

class SupervisorOnSim : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = not_isolated())
      GTEST_SKIP() << "needs a network namespace of its own (" << *why
                   << "); CTest runs this program through tests/mdns/in_netns.sh, as root";
  }
  // Every task ends before the test's members (its log above all) go.
  void TearDown() override {
    task_ = {};
    rt.shutdown(2s);
  }

  static PhoneSim start_sim(std::vector<std::string> args) {
    auto sim = PhoneSim::start(std::move(args));
    if (!sim) throw std::runtime_error("the phone simulator did not start: " + sim.error());
    return std::move(*sim);
  }

  // A simulator whose phone R58M123 (mDNS suffix AbCdEf) has no transport: it is reachable
  // only by a wireless connect. Its ADB server does not list mDNS services (as adb 29), so
  // only the zeroconf peer's announcements tell the supervisor where the phone is.
  static PhoneSim wireless_only_sim(const std::string& phone_items) {
    PhoneSim sim = start_sim({"--old-adb", "--phone", "R58M123,suffix=AbCdEf" + phone_items});
    if (sim.command("remove-transport R58M123") != "ok")
      throw std::runtime_error("cannot remove the USB transport");
    return sim;
  }

  // Starts the supervisor for `known` against `sim`'s ADB server, browsing loopback only, on
  // the fake clock. It never starts a real ADB server: the program it would run fails.
  void start(const PhoneSim& sim, std::set<std::string> known, rt::Duration tick = 2s) {
    SupervisorOptions options;
    options.tick = tick;
    options.retry = 20ms;
    options.now = [this] { return clock.now(); };
    options.browser = []() {
      return Browser::start(rt::Handle::current(), mdns::Options{.only_loopback = true});
    };
    const adb::AdbServer adb =
        adb::AdbServer(tcp::endpoint(asio::ip::address_v4::loopback(), sim.adb_port()))
            .with_program("/bin/false");
    task_ = rt::AbortOnDrop(rt.handle().spawn(
        run(adb, std::move(known), rt::channel<std::string>(1).rx, statuses, options)));
  }

  // Waits until the published map reads `want` ("serial=Status " for each phone).
  bool wait_statuses(const std::string& want) {
    auto rx = statuses.subscribe();
    auto wait = rt::timeout(20s, rx.wait_for([&](const StatusMap& m) { return shown(m) == want; }));
    const auto r = rt.block_on(std::move(wait));
    const bool got = r && *r && **r;
    if (!got) ADD_FAILURE() << "wanted " << want << "; last published: " << shown(statuses.get());
    return got;
  }

  // Waits, polling the simulator's event log, until `n` events accepted by `match` have been
  // logged in all.
  static bool wait_count(PhoneSim& sim, bool (*match)(const PhoneSim::Event&), std::size_t n) {
    const auto deadline = rt::Clock::now() + 20s;
    while (count(sim, match) < n) {
      if (rt::Clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Waits until the supervisor has handled the n-th refused connect to its end (its result
  // recorded with the clock's time): a tick is logged after the n-th "connect failed" line.
  bool wait_refusal_handled(std::size_t n) {
    const auto deadline = rt::Clock::now() + 20s;
    for (;;) {
      const std::string text = log.text();
      std::size_t at = 0, found = 0;
      for (std::size_t p = 0; (p = text.find("connect failed", p)) != std::string::npos; ++p) {
        at = p;
        ++found;
      }
      if (found >= n && text.find("supervisor tick", at) != std::string::npos) return true;
      if (rt::Clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  // Lets the supervisor go through several ticks at the clock's present time (each logs a
  // line; the server, as adb 29, refused the mDNS list once and is not asked again).
  void let_ticks_pass() {
    ASSERT_TRUE(log.wait_for("supervisor tick", log.count("supervisor tick") + 5));
  }

  LogFile log;
  rt::Runtime rt{rt::RuntimeOptions{.workers = 2}};
  FakeClock clock;
  rt::Watch<StatusMap> statuses{StatusMap{{"(nothing yet)", DeviceStatus::pending()}}};
  ZeroconfPeer peer;
  rt::AbortOnDrop task_;
};

TEST_F(SupervisorOnSim, ServerSideStatesArePublished) {
  struct Case {
    const char* phone;
    const char* status;
  };
  const Case cases[] = {
      {"R58M123,usb", "R58M123=Online(Usb) "},
      {"R58M123,usb/unauthorized", "R58M123=Unauthorized "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phone);
    PhoneSim sim = start_sim({"--phone", c.phone});
    start(sim, {"R58M123"});
    wait_statuses(c.status);
    task_ = {};
  }
}

TEST_F(SupervisorOnSim, APhoneAnnouncedOverMdnsIsConnectedAndComesOnline) {
  PhoneSim sim = wireless_only_sim(",wireless=" + kEndpoint);
  start(sim, {"R58M123"});
  ASSERT_TRUE(wait_statuses("R58M123=Absent "));

  ASSERT_TRUE(peer.register_service(std::string(kConnectType), kPhone, 37123));
  wait_statuses("R58M123=Online(Tcp) ");
  EXPECT_TRUE(sim.wait_event(PhoneSim::has(
      {{"event", "connect"}, {"address", kEndpoint}, {"reply", "connected to " + kEndpoint}})));

  // The phone stops wireless debugging: its goodbye makes it absent once its transport goes.
  ASSERT_EQ(sim.command("wireless R58M123 off"), "ok");
  ASSERT_TRUE(peer.unregister_service(kPhone));
  ASSERT_EQ(sim.command("remove-transport " + kEndpoint), "ok");
  wait_statuses("R58M123=Absent ");
}

TEST_F(SupervisorOnSim, RefusedConnectsBackOffLongerEachTimeUntilOneSucceeds) {
  // Announced at an endpoint the simulator does not serve yet: every connect is refused.
  PhoneSim sim = wireless_only_sim("");
  start(sim, {"R58M123"}, 10ms);
  ASSERT_TRUE(peer.register_service(std::string(kConnectType), kPhone, 37123));
  ASSERT_TRUE(wait_count(sim, is_connect, 1));
  EXPECT_TRUE(sim.wait_event(
      PhoneSim::has({{"event", "connect"},
                     {"reply", "failed to connect to '" + kEndpoint + "': Connection refused"}})));

  // After the n-th refusal the next connect waits 2^(n-1) seconds: not a moment less.
  std::size_t connects = 1;
  for (const auto wait : {1s, 2s, 4s, 8s}) {
    SCOPED_TRACE(std::to_string(wait.count()) + " s after refusal " + std::to_string(connects));
    ASSERT_TRUE(wait_refusal_handled(connects));
    clock.advance(wait - 1ms);
    let_ticks_pass();
    EXPECT_EQ(count(sim, is_connect), connects) << "connected again before the backoff ended";
    clock.advance(1ms);
    ASSERT_TRUE(wait_count(sim, is_connect, ++connects)) << "log:\n" << log.text();
  }

  // The phone's endpoint opens: the connect after the current wait (16 s) succeeds.
  ASSERT_EQ(sim.command("wireless R58M123 " + kEndpoint), "ok");
  ASSERT_TRUE(wait_refusal_handled(connects));
  clock.advance(16s);
  ASSERT_TRUE(wait_statuses("R58M123=Online(Tcp) "));
  EXPECT_TRUE(sim.wait_event(PhoneSim::has(
      {{"event", "connect"}, {"address", kEndpoint}, {"reply", "connected to " + kEndpoint}})));

  // The success cleared the backoff: once the endpoint refuses again, the phone is tried at
  // once, and then after 1 s, not 32.
  connects = count(sim, is_connect);
  const std::size_t refusals = log.count("connect failed");
  ASSERT_EQ(sim.command("wireless R58M123 off"), "ok");
  ASSERT_EQ(sim.command("remove-transport " + kEndpoint), "ok");
  ASSERT_TRUE(wait_count(sim, is_connect, connects + 1));
  ASSERT_TRUE(wait_refusal_handled(refusals + 1));
  clock.advance(999ms);
  let_ticks_pass();
  EXPECT_EQ(count(sim, is_connect), connects + 1);
  clock.advance(1ms);
  EXPECT_TRUE(wait_count(sim, is_connect, connects + 2));
  // The server refused the mDNS list the first time; the same server is not asked again.
  EXPECT_EQ(count(sim, is_mdns_list), 1u);
}

TEST_F(SupervisorOnSim, AReannouncementOnANewPortDropsTheStaleTransportFirst) {
  PhoneSim sim = wireless_only_sim(",wireless=" + kEndpoint);
  start(sim, {"R58M123"});
  ASSERT_TRUE(peer.register_service(std::string(kConnectType), kPhone, 37123));
  ASSERT_TRUE(wait_statuses("R58M123=Online(Tcp) "));

  // Wireless debugging restarts on a new port; the old connection goes offline.
  ASSERT_EQ(sim.command("wireless R58M123 " + kMovedEndpoint), "ok");
  ASSERT_EQ(sim.command("state " + kEndpoint + " offline"), "ok");
  ASSERT_TRUE(peer.move_service(kPhone, 40111));

  const auto connected_again = PhoneSim::has({{"event", "connect"},
                                              {"address", kMovedEndpoint},
                                              {"reply", "connected to " + kMovedEndpoint}});
  ASSERT_TRUE(sim.wait_event(connected_again));
  wait_statuses("R58M123=Online(Tcp) ");
  const auto events = sim.events();
  const auto drop = index_of(events, PhoneSim::has({{"event", "disconnect"},
                                                    {"address", kEndpoint},
                                                    {"reply", "disconnected " + kEndpoint}}));
  ASSERT_TRUE(drop) << "the stale transport was not dropped";
  const auto first_new_connect = index_of(events, [](const PhoneSim::Event& e) {
    return is_connect(e) && e["address"] == kMovedEndpoint;
  });
  EXPECT_LT(*drop, *first_new_connect) << "the new connect came before the stale transport went";
  EXPECT_EQ(log.count("dropping stale transport"), 1u);
}

TEST_F(SupervisorOnSim, TheTrackerDroppedByTheServerIsReopened) {
  auto first = std::make_optional(start_sim({"--phone", "R58M123,usb"}));
  const std::uint16_t port = first->adb_port();
  start(*first, {"R58M123"});
  ASSERT_TRUE(wait_statuses("R58M123=Online(Usb) "));

  first->command("quit");
  first.reset();
  ASSERT_TRUE(log.wait_for("lost adb server, retrying"));
  // Without a server nothing is online, whatever the last list said.
  ASSERT_TRUE(wait_statuses("R58M123=Absent "));

  // A new server on the same port: the tracker is opened there, and its news arrive.
  PhoneSim second =
      start_sim({"--adb-port", std::to_string(port), "--phone", "R58M123,usb,model=Pixel 8"});
  EXPECT_TRUE(second.wait_event([](const PhoneSim::Event& e) {
    return e["event"] == "request" &&
           e["request"].get<std::string>().starts_with("host:track-devices");
  }));
  ASSERT_TRUE(wait_statuses("R58M123=Online(Usb) "));
  ASSERT_EQ(second.command("unplug R58M123"), "ok");
  wait_statuses("R58M123=Absent ");
}

}  // namespace
}  // namespace olvane::discovery::test
