// The daemon on a real socket against an independent peer (python3-zeroconf). Run in a
// network namespace of its own (in_netns.sh, which CTest puts in front of this program):
// the only interface is a multicast-capable loopback, so nothing reaches a real network.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mdns/dns.h"
#include "mdns/mdns.h"
#include "rt/rt.h"
#include "support/patience.h"
#include "support/zeroconf_peer.h"
#include "udp_socket.h"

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
constexpr std::uint16_t kPort = 5353;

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

// zeroconf's service stands on our host name at another address; a querier keeps asking for
// that name, and zeroconf's answers to it reach our daemon. We take "-2" and zeroconf
// resolves our service there.
TEST_F(MdnsNetwork, AHostNameZeroconfHoldsIsTakenWithANumber) {
  Peer peer;
  const std::string other = "Other." + kType;
  peer.send({{"op", "register"},
             {"type", kType},
             {"name", other},
             {"port", 1111},
             {"server", "olvane-1a2b3c.local."},
             {"addresses", {"10.9.9.9"}},
             {"txt", json::object()}});
  ASSERT_TRUE(peer.wait_for("registered", other));
  auto daemon = start();
  ASSERT_TRUE(daemon);
  auto reg = daemon->announce(desk());
  ASSERT_TRUE(reg);
  peer.send({{"op", "browse"}, {"type", kType}});

  std::atomic<bool> stop{false};
  std::thread asker([&] {
    test::UdpSocket querier(0x7F000002, kPort);
    dns::Message q;
    q.questions = {{"olvane-1a2b3c.local.", dns::Type::A}};
    const std::string bytes = dns::write_message(q).value();
    while (!stop) {
      querier.send_to_group(bytes);
      // Paces the questions; the answers are awaited by the test thread.
      std::this_thread::sleep_for(250ms);
    }
  });
  const std::string full = "Olvane on desk." + kType;
  auto ours = peer.wait_for([&](const json& e) {
    return (e["event"] == "added" || e["event"] == "changed") && e["name"] == full &&
           e["server"] == "olvane-1a2b3c-2.local.";
  });
  stop = true;
  asker.join();
  ASSERT_TRUE(ours) << "zeroconf did not see our service on the renamed host";
  EXPECT_EQ((*ours)["addresses"], json({"127.0.0.1"}));
  EXPECT_EQ((*ours)["port"], 27190);
  EXPECT_EQ((*reg)->instance(), "Olvane on desk") << "the instance name was not in question";
}

// ---- a flood of queries ----

double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// "name TYPE" of every record of a response of ours, with their counts added to `to`.
void count_records(const std::string& bytes, std::map<std::string, int>& to) {
  const auto m = dns::parse_message(bytes);
  if (!m || !m->is_response()) return;
  for (const auto* section : {&m->answers, &m->additionals}) {
    for (const auto& r : *section) {
      const std::string name = dns::name_key(r.name);
      if (name.find("olvane") == std::string::npos) continue;  // not ours
      ++to[name + " " + dns::to_string(r.type())];
    }
  }
}

// 10,000 queries a second for our type, instance and host, most as an mDNS querier would send
// them (QM and QU, from port 5353 of another address), some as one-shot queries, for at least
// five seconds; meanwhile zeroconf starts browsing and must resolve us. Every record of ours
// may go out about once a second, by multicast and to each asker directly.
TEST_F(MdnsNetwork, AFloodOfQueriesIsAnsweredOnceASecondAndZeroconfStillResolvesUs) {
  constexpr auto kFloodFor = 5s;
  constexpr int kPerMillisecond = 10;
  constexpr auto kTail = 1500ms;  // for answers held back by the once-a-second rule
  Peer peer;
  auto daemon = start();
  ASSERT_TRUE(daemon);
  const ServiceInfo info = desk();
  const std::string full = "Olvane on desk." + kType;

  test::UdpSocket listener(0, kPort);
  listener.join_group();
  std::atomic<bool> flooding{false}, listening{true};
  std::mutex mu;
  std::map<std::string, int> multicast;  // records of ours multicast since the flood began
  int announced = 0;
  double listener_cpu = 0;
  std::thread listen([&] {
    double cpu_at_start = -1;
    while (listening) {
      const auto p = listener.receive(50ms);
      if (flooding && cpu_at_start < 0) cpu_at_start = cpu_seconds(RUSAGE_THREAD);
      if (!p || !p->multicast || p->bytes.size() < 3 || !(p->bytes[2] & 0x80)) continue;
      std::lock_guard lk(mu);
      if (flooding) {
        count_records(p->bytes, multicast);
      } else {
        std::map<std::string, int> seen;
        count_records(p->bytes, seen);
        if (seen.count(dns::name_key(kType) + " PTR")) ++announced;
      }
    }
    listener_cpu = cpu_seconds(RUSAGE_THREAD) - std::max(cpu_at_start, 0.0);
  });

  auto reg = daemon->announce(info);
  ASSERT_TRUE(reg);
  const bool settled = olvane::test::eventually(
      [&] {
        std::lock_guard lk(mu);
        return announced >= 3;
      },
      kPatience);

  std::vector<std::pair<bool, std::string>> queries;  // one-shot?, bytes
  auto add_query = [&](std::string name, dns::Type type, bool qu, bool one_shot) {
    dns::Message q;
    q.questions = {{std::move(name), type, dns::kClassIn, qu}};
    queries.emplace_back(one_shot, dns::write_message(q).value());
  };
  add_query(kType, dns::Type::Ptr, false, false);
  add_query(full, dns::Type::Srv, false, false);
  add_query(full, dns::Type::Txt, false, false);
  add_query(info.host, dns::Type::A, false, false);
  add_query(kType, dns::Type::Ptr, true, false);
  add_query(full, dns::Type::Srv, true, false);
  add_query(kType, dns::Type::Ptr, false, true);
  add_query(full, dns::Type::Srv, false, true);

  std::atomic<bool> resolved{false};
  int sent = 0;
  double flooder_cpu = 0;
  std::map<std::string, int> direct_qu, direct_one_shot;  // records sent to our queriers
  rt::Duration flood_length{};
  const double cpu_before = cpu_seconds(RUSAGE_SELF);
  const auto began = rt::Clock::now();
  flooding = true;
  std::thread flood([&] {
    test::UdpSocket querier(0x7F000002, kPort);  // an mDNS querier on another host
    test::UdpSocket one_shot(0x7F000003, 0);     // a one-shot resolver
    auto drain = [&](std::chrono::milliseconds wait) {
      while (auto p = querier.receive(wait)) count_records(p->bytes, direct_qu);
      while (auto p = one_shot.receive(wait)) count_records(p->bytes, direct_one_shot);
    };
    const auto start = rt::Clock::now();
    auto next = start;
    while ((!resolved || rt::Clock::now() - start < kFloodFor) &&
           rt::Clock::now() - start < kPatience) {
      for (int i = 0; i < kPerMillisecond; ++i, ++sent) {
        const auto& [is_one_shot, bytes] = queries[sent % queries.size()];
        (is_one_shot ? one_shot : querier).send_to_group(bytes);
      }
      drain(0ms);
      next += 1ms;
      std::this_thread::sleep_until(next);  // paces the flood
    }
    flood_length = rt::Clock::now() - start;
    const auto tail_end = rt::Clock::now() + kTail;
    while (rt::Clock::now() < tail_end) drain(50ms);
    flooder_cpu = cpu_seconds(RUSAGE_THREAD);
  });
  peer.send({{"op", "browse"}, {"type", kType}});
  auto added = peer.wait_for("added", full);
  resolved = true;
  flood.join();
  const double window = std::chrono::duration<double>(rt::Clock::now() - began).count();
  const double cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
  listening = false;
  listen.join();
  ASSERT_TRUE(settled) << "our announcements were not seen";

  const double flood_seconds = std::chrono::duration<double>(flood_length).count();
  const double daemon_cpu = cpu - flooder_cpu - listener_cpu;
  auto most_of = [](const std::map<std::string, int>& counts) {
    int n = 0;
    for (const auto& [name, count] : counts) n = std::max(n, count);
    return n;
  };
  std::printf(
      "mDNS flood: %d queries in %.1f s (%.0f a second); daemon CPU %.0f ms in %.1f s (%.1f %% "
      "of a core); flooder %.0f ms, listener %.0f ms; one record at most %d times multicast, "
      "%d times to the QU asker, %d times to the one-shot asker\n",
      sent, flood_seconds, sent / flood_seconds, daemon_cpu * 1000, window,
      100 * daemon_cpu / window, flooder_cpu * 1000, listener_cpu * 1000, most_of(multicast),
      most_of(direct_qu), most_of(direct_one_shot));
  RecordProperty("daemon_cpu_percent", std::to_string(100 * daemon_cpu / window));

  ASSERT_TRUE(added) << "zeroconf did not resolve us during the flood";
  EXPECT_EQ((*added)["port"], 27190);
  EXPECT_GE(sent, 25000) << "the flood did not happen";
  // At most one multicast a second per record over the window, plus one for where the window
  // cuts a second.
  const int most = static_cast<int>(window) + 2;
  for (const auto* counts : {&multicast, &direct_qu, &direct_one_shot}) {
    for (const auto& [name, n] : *counts) {
      SCOPED_TRACE(name);
      EXPECT_LE(n, most);
    }
  }
  const std::string srv = dns::name_key(full) + " SRV";
  EXPECT_GE(multicast[srv], 2) << "answers went out during the flood";
  EXPECT_GE(direct_qu[srv], 1) << "a QU question is answered directly";
  EXPECT_GE(direct_one_shot[srv], 1) << "a one-shot question is answered directly";
  // A very generous bound, far above what the daemon needs, that only a busy loop or a wake-up
  // per query could reach.
  EXPECT_LT(daemon_cpu, 0.9 * window);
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
