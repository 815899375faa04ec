// The daemon on a real socket against an independent peer (python3-zeroconf). Run in a
// network namespace of its own (in_netns.sh, which CTest puts in front of this program):
// the only interface is a multicast-capable loopback, so nothing reaches a real network.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mdns/mdns.h"
#include "rt/rt.h"
#include "support/zeroconf_peer.h"

namespace olvane::mdns {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Kind = ServiceEvent::Kind;
using Peer = olvane::test::ZeroconfPeer;
using olvane::test::not_isolated;

// Long enough for zeroconf's probing and announcing on a loaded machine; a hang still fails
// the test instead of the run.
constexpr rt::Duration kPatience = 20s;
constexpr std::uint32_t kLoopback = 0x7F000001;

const std::string kAdbType = "_adb-tls-connect._tcp.local.";
const std::string kPhone = "adb-R58M123-AbCdEf._adb-tls-connect._tcp.local.";
const std::string kType = "_olvane._tcp.local.";

class MdnsNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = not_isolated())
      GTEST_SKIP() << "needs a network namespace of its own (" << *why
                   << "); CTest runs this program through tests/mdns/in_netns.sh, as root";
  }

  std::unique_ptr<Daemon> start() {
    auto d = Daemon::start(rt.handle(), Options{.only_loopback = true});
    if (!d) ADD_FAILURE() << d.error();
    return d ? std::move(*d) : nullptr;
  }

  // The first event of `rx` that `match` accepts, within the patience; the events before it
  // go to `skipped`.
  std::optional<ServiceEvent> next_matching(rt::Receiver<ServiceEvent>& rx,
                                            std::function<bool(const ServiceEvent&)> match) {
    auto r = rt.block_on(
        [](rt::Receiver<ServiceEvent>& rx, std::function<bool(const ServiceEvent&)> match,
           std::vector<ServiceEvent>& skipped) -> rt::Task<std::optional<ServiceEvent>> {
          const auto deadline = rt::Clock::now() + kPatience;
          for (;;) {
            auto op = rt::timeout(deadline - rt::Clock::now(), rx.recv());
            auto ev = co_await std::move(op);
            if (!ev || !*ev) co_return std::nullopt;  // time is up, or the stream ended
            if (match(**ev)) co_return std::move(**ev);
            skipped.push_back(std::move(**ev));
          }
        }(rx, std::move(match), skipped));
    return r ? *r : std::nullopt;
  }

  // True when the stream ends within the patience (events still queued are read first).
  bool ends(rt::Receiver<ServiceEvent>& rx) {
    auto r = rt.block_on([](rt::Receiver<ServiceEvent>& rx) -> rt::Task<bool> {
      const auto deadline = rt::Clock::now() + kPatience;
      for (;;) {
        auto op = rt::timeout(deadline - rt::Clock::now(), rx.recv());
        auto ev = co_await std::move(op);
        if (!ev) co_return false;
        if (!*ev) co_return true;
      }
    }(rx));
    return r && *r;
  }

  rt::Runtime rt{rt::RuntimeOptions{.workers = 2}};
  std::vector<ServiceEvent> skipped;
};

auto of(Kind kind, const std::string& full_name) {
  return [=](const ServiceEvent& e) { return e.kind == kind && e.full_name == full_name; };
}

ServiceInfo desk() {
  return {"Olvane on desk",
          kType,
          27190,
          {{"id", "1a2b3c"}, {"fp", "ab:cd:ef"}, {"name", "Мой ПК"}},
          "olvane-1a2b3c.local."};
}

class Browsing : public MdnsNetwork, public ::testing::WithParamInterface<bool> {};

// The phone registers before our browse starts (found by our query) or after it (found by
// its announcement).
TEST_P(Browsing, OurBrowserResolvesAZeroconfServiceFollowsItAndSeesItGo) {
  const bool registered_first = GetParam();
  Peer peer;
  if (registered_first) {
    ASSERT_TRUE(peer.register_service(kAdbType, kPhone, 37123, "Android.local.", {{"v", "1"}}));
  }
  auto daemon = start();
  ASSERT_TRUE(daemon);
  auto rx = daemon->browse(kAdbType);
  ASSERT_TRUE(rx) << rx.error();
  if (!registered_first) {
    ASSERT_TRUE(peer.register_service(kAdbType, kPhone, 37123, "Android.local.", {{"v", "1"}}));
  }

  auto resolved = next_matching(*rx, of(Kind::Resolved, kPhone));
  ASSERT_TRUE(resolved) << "no Resolved event";
  ASSERT_FALSE(skipped.empty());
  EXPECT_EQ(skipped.front().kind, Kind::SearchStarted);
  EXPECT_EQ(resolved->type, kAdbType);
  EXPECT_EQ(resolved->host, "Android.local.");
  EXPECT_EQ(resolved->port, 37123);
  EXPECT_EQ(resolved->ipv4, std::vector<std::uint32_t>{kLoopback});
  EXPECT_EQ(resolved->txt, (std::map<std::string, std::string>{{"v", "1"}}));

  peer.send({{"op", "update"}, {"name", kPhone}, {"port", 40001}});
  auto moved = next_matching(
      *rx, [](const ServiceEvent& e) { return e.kind == Kind::Resolved && e.port == 40001; });
  ASSERT_TRUE(moved) << "the new port was not reported";

  peer.send({{"op", "unregister"}, {"name", kPhone}});
  auto removed = next_matching(*rx, of(Kind::Removed, kPhone));
  ASSERT_TRUE(removed) << "no Removed event";
}

INSTANTIATE_TEST_SUITE_P(Mdns, Browsing, ::testing::Bool(), [](const auto& info) {
  return info.param ? "RegisteredFirst" : "BrowsingFirst";
});

TEST_F(MdnsNetwork, ZeroconfResolvesOurServiceAndSeesItGo) {
  Peer peer;
  peer.send({{"op", "browse"}, {"type", kType}});
  auto daemon = start();
  ASSERT_TRUE(daemon);
  auto reg = daemon->announce(desk());
  ASSERT_TRUE(reg) << reg.error();
  const std::string full = "Olvane on desk." + kType;

  auto added = peer.wait_for("added", full);
  ASSERT_TRUE(added) << "zeroconf did not resolve our service";
  EXPECT_EQ((*added)["port"], 27190);
  EXPECT_EQ((*added)["server"], "olvane-1a2b3c.local.");
  EXPECT_EQ((*added)["addresses"], json({"127.0.0.1"}));
  EXPECT_EQ((*added)["txt"], json({{"id", "1a2b3c"}, {"fp", "ab:cd:ef"}, {"name", "Мой ПК"}}));
  EXPECT_EQ((*reg)->instance(), "Olvane on desk");

  reg->reset();
  EXPECT_TRUE(peer.wait_for("removed", full)) << "zeroconf did not see the goodbye";
}

TEST_F(MdnsNetwork, ANameZeroconfHoldsIsTakenAsName2) {
  Peer peer;
  ASSERT_TRUE(peer.register_service(kType, "Olvane on desk." + kType, 1111, "other.local."));
  auto daemon = start();
  ASSERT_TRUE(daemon);
  auto rx = daemon->browse(kType);
  ASSERT_TRUE(rx);
  auto reg = daemon->announce(desk());
  ASSERT_TRUE(reg);
  // Our browser sees our own announcement come back over loopback.
  auto ours = next_matching(*rx, of(Kind::Resolved, "Olvane on desk (2)." + kType));
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->port, 27190);
  EXPECT_EQ((*reg)->instance(), "Olvane on desk (2)");
  peer.send({{"op", "browse"}, {"type", kType}});
  auto theirs = peer.wait_for("added", "Olvane on desk." + kType);
  ASSERT_TRUE(theirs);
  EXPECT_EQ((*theirs)["port"], 1111) << "zeroconf's service kept its name";
}

TEST_F(MdnsNetwork, StoppingTheDaemonEndsStreamsAndSaysGoodbye) {
  Peer peer;
  peer.send({{"op", "browse"}, {"type", kType}});
  auto daemon = start();
  ASSERT_TRUE(daemon);
  auto rx = daemon->browse(kType);
  ASSERT_TRUE(rx);
  auto reg = daemon->announce(desk());
  ASSERT_TRUE(reg);
  const std::string full = "Olvane on desk." + kType;
  ASSERT_TRUE(peer.wait_for("added", full));
  daemon.reset();
  EXPECT_TRUE(peer.wait_for("removed", full)) << "no goodbye when the daemon stopped";
  EXPECT_TRUE(ends(*rx)) << "the browse stream did not end";
  EXPECT_EQ((*reg)->instance(), "Olvane on desk") << "a registration outlives its daemon";
}

// Two daemons of one machine share port 5353 as they would with avahi; a slow reader of a
// stream with room for one event still gets every event.
TEST_F(MdnsNetwork, TwoDaemonsShareThePortAndASlowReaderLosesNothing) {
  Peer peer;
  peer.send({{"op", "browse"}, {"type", kType}});
  auto announcer = start();
  auto browser = start();
  ASSERT_TRUE(announcer && browser);
  auto rx = browser->browse(kType, 1);
  ASSERT_TRUE(rx);
  std::vector<std::unique_ptr<Registration>> regs;
  for (int i = 1; i <= 5; ++i) {
    auto info = desk();
    info.instance = "Desk " + std::to_string(i);
    info.port = static_cast<std::uint16_t>(27000 + i);
    auto reg = announcer->announce(info);
    ASSERT_TRUE(reg);
    regs.push_back(std::move(*reg));
  }
  for (int i = 1; i <= 5; ++i)
    ASSERT_TRUE(peer.wait_for("added", "Desk " + std::to_string(i) + "." + kType));
  // Only now does the reader start; every instance is there.
  std::map<std::string, int> ports;
  while (ports.size() < 5) {
    auto resolved =
        next_matching(*rx, [](const ServiceEvent& e) { return e.kind == Kind::Resolved; });
    ASSERT_TRUE(resolved) << "resolved so far: " << ports.size();
    ports[resolved->full_name] = resolved->port;
  }
  for (int i = 1; i <= 5; ++i)
    EXPECT_EQ(ports["Desk " + std::to_string(i) + "." + kType], 27000 + i);
}

TEST_F(MdnsNetwork, BadArgumentsAreRefused) {
  EXPECT_FALSE(Daemon::start(rt::Handle(), Options{.only_loopback = true}));
  auto daemon = start();
  ASSERT_TRUE(daemon);
  EXPECT_FALSE(daemon->browse("_x.._tcp.local."));
  EXPECT_FALSE(daemon->browse("_x._tcp.example."));
  auto info = desk();
  info.port = 0;
  EXPECT_FALSE(daemon->announce(info));
}

}  // namespace
}  // namespace olvane::mdns
