// The supervisor's task against the real ADB server (Debian's adb 29), with the mDNS network
// played by the test.
#include "discovery/supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "rt/as_result.h"
#include "support.h"

namespace olvane::discovery::test {
namespace {

const Instant kT0 = Instant{} + std::chrono::hours(1);
using SK = mdns::ServiceEvent::Kind;

std::string shown(const StatusMap& statuses) {
  std::string out;
  for (const auto& [serial, status] : statuses) out += serial + "=" + to_string(status) + " ";
  return out;
}

// Holds every connection made to it open without a word: the ADB server lists a device
// connected to it as offline.
class SilentPhone {
 public:
  explicit SilentPhone(rt::Runtime& rt) {
    tcp::acceptor acceptor(rt.handle().executor(), {asio::ip::address_v4::loopback(), 0});
    port_ = acceptor.local_endpoint().port();
    task_ = rt::AbortOnDrop(rt.handle().spawn(accept_all(std::move(acceptor))));
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // The task owns the acceptor: an abort must never reach a socket that is gone.
  static rt::Task<void> accept_all(tcp::acceptor acceptor) {
    std::vector<tcp::socket> held;
    for (;;) held.push_back(co_await acceptor.async_accept(asio::use_awaitable));
  }
  std::uint16_t port_ = 0;
  rt::AbortOnDrop task_;
};

class Supervisor : public RealAdbTest {
 protected:
  // Starts the supervisor; it is stopped when the test's body ends.
  void start(std::set<std::string> known, SupervisorOptions options) {
    task_ = rt::AbortOnDrop(rt.handle().spawn(
        run(adb, std::move(known), std::move(new_known_.rx), statuses, std::move(options))));
  }

  // Waits until the published map reads `want` ("serial=Status " for each phone).
  void expect_statuses(const std::string& want) {
    auto rx = statuses.subscribe();
    const auto got =
        await_within(rt, rx.wait_for([&](const StatusMap& m) { return shown(m) == want; }));
    EXPECT_TRUE(got) << "last published: " << shown(statuses.get());
  }

  LogFile log;
  // A map no supervisor publishes, so that its first publication shows.
  rt::Watch<StatusMap> statuses{StatusMap{{"(nothing yet)", DeviceStatus::pending()}}};
  rt::Channel<std::string> new_known_ = rt::channel<std::string>(4);
  std::shared_ptr<FakeNetwork> net = std::make_shared<FakeNetwork>();
  rt::AbortOnDrop task_;
};

TEST_F(Supervisor, WithNoKnownPhoneItPublishesAnEmptyMapAndSleeps) {
  start({}, {.tick = 1ms, .browser = failing_browser("no multicast here")});
  expect_statuses("");
  // Nothing to look for: no tick, let alone a question to the server. (A first tick would be
  // due at once.)
  EXPECT_EQ(log.count("supervisor tick"), 0u);
  EXPECT_EQ(log.count("host:mdns:services"), 0u);
  EXPECT_EQ(log.count("WARN mDNS: no multicast here"), 1u);

  // A phone becomes known: it is absent, and the server's own mDNS list is asked for, which
  // adb 29 does not know.
  ASSERT_TRUE(await_within(rt, new_known_.tx.send("olvane-absent")));
  expect_statuses("olvane-absent=Absent ");
  EXPECT_TRUE(log.wait_for("DEBUG adb mdns services: adb: unknown host service"));

  // The last sender of known serials goes; the supervisor carries on.
  new_known_.tx = {};
  const auto ticks = log.count("supervisor tick");
  EXPECT_TRUE(log.wait_for("supervisor tick", ticks + 5));
}

TEST_F(Supervisor, AsksAServerThatRefusesMdnsServicesOnceUntilItRestarts) {
  start({"olvane-absent"}, {.tick = 5ms, .retry = 10ms, .browser = failing_browser("none")});
  expect_statuses("olvane-absent=Absent ");
  const std::string refused = "DEBUG adb mdns services: adb: unknown host service";
  const std::string asked = "request=host:mdns:services";
  ASSERT_TRUE(log.wait_for(refused));
  auto ticks = log.count("supervisor tick");
  ASSERT_TRUE(log.wait_for("supervisor tick", ticks + 20));
  EXPECT_EQ(log.count(asked), 1u);

  // Another server may know the question: it is asked once more.
  ASSERT_TRUE(adb_command(port(), "kill-server"));
  ASSERT_TRUE(log.wait_for(refused, 2));
  ticks = log.count("supervisor tick");
  ASSERT_TRUE(log.wait_for("supervisor tick", ticks + 20));
  EXPECT_EQ(log.count(asked), 2u);
}

TEST_F(Supervisor, ReopensTheTrackerAfterTheServerWentAway) {
  SilentPhone phone(rt);
  start({phone.address()}, {.tick = 1s, .retry = 10ms, .browser = failing_browser("none")});
  expect_statuses(phone.address() + "=Absent ");
  // The server's connect waits for the phone's answer, but lists the device at once.
  auto connect = rt.handle().spawn(adb.connect(phone.address()));
  expect_statuses(phone.address() + "=Offline ");

  ASSERT_TRUE(adb_command(port(), "kill-server"));
  EXPECT_TRUE(log.wait_for("WARN lost adb server, retrying"));
  // The supervisor starts the server again; the new tracker's list no longer holds the device.
  expect_statuses(phone.address() + "=Absent ");
  EXPECT_GE(log.count("INFO adb server not running, starting it"), 1u);
  EXPECT_FALSE(await_within(rt, connect.join()).value());
}

TEST_F(Supervisor, ConnectsAnAnnouncedPhoneAndBacksOffWhileItRefuses) {
  const tcp::endpoint refusing = closed_endpoint(rt);
  const std::string addr = address_text(refusing);
  auto clock = std::make_shared<std::atomic<rt::Duration::rep>>(0);
  start({"olvane1"}, {.tick = 5ms,
                      .now = [clock] { return kT0 + rt::Duration(clock->load()); },
                      .browser = fake_browser(net)});
  await_within(rt, net->browses_started(1));
  EXPECT_EQ(net->browsed_types(), std::vector<std::string>{std::string(kConnectType)});
  expect_statuses("olvane1=Absent ");

  await_within(rt, net->deliver(service(SK::Resolved, kConnectType, "adb-olvane1-x",
                                        {refusing.address().to_v4().to_uint()}, refusing.port())));
  const std::string attempt = "INFO connecting serial=olvane1 addr=" + addr;
  ASSERT_TRUE(log.wait_for(attempt));
  EXPECT_TRUE(log.wait_for("WARN connect failed: adb: failed to connect to '" + addr +
                           "': Connection refused serial=olvane1"));
  expect_statuses("olvane1=Pending ");

  // The clock stands still: ticks come and go without a second attempt.
  const auto ticks = log.count("supervisor tick");
  ASSERT_TRUE(log.wait_for("supervisor tick", ticks + 10));
  EXPECT_EQ(log.count(attempt), 1u);
  // A second later it tries again.
  clock->store(rt::Duration(std::chrono::seconds(1)).count());
  EXPECT_TRUE(log.wait_for(attempt, 2));

  await_within(rt, net->deliver(service(SK::Removed, kConnectType, "adb-olvane1-x")));
  expect_statuses("olvane1=Absent ");
  // The browser stops; known phones still arrive.
  net->stop();
  ASSERT_TRUE(await_within(rt, new_known_.tx.send("olvane2")));
  expect_statuses("olvane1=Absent olvane2=Absent ");
}

// A reply of the ADB server played by the test: its bytes, then either silence until the
// client closes the connection (`hold`) or the end of the connection.
struct Reply {
  std::string bytes;
  bool hold = true;
};

inline std::string prefixed(std::string_view text) {
  const auto p = adb::length_prefix(text.size());
  return std::string(p.data(), p.size()) + std::string(text);
}

// An ADB server played by the test: answers "host:track-devices-l" and "host:mdns:services"
// with the replies given, every other request with OKAY and an empty text (held), and keeps
// when each request came.
class MisbehavingAdb {
 public:
  MisbehavingAdb(rt::Runtime& rt, Reply track, Reply mdns) {
    tcp::acceptor acceptor(rt.handle().executor(), {asio::ip::address_v4::loopback(), 0});
    addr_ = acceptor.local_endpoint();
    task_ = rt::AbortOnDrop(rt.handle().spawn(
        accept_all(std::move(acceptor), std::move(track), std::move(mdns), seen_)));
  }

  adb::AdbServer adb() const { return adb::AdbServer(addr_); }

  // When `request` came, each time.
  std::vector<rt::Clock::time_point> times_of(const std::string& request) const {
    std::lock_guard lk(seen_->mu);
    std::vector<rt::Clock::time_point> out;
    for (const auto& [r, t] : seen_->list)
      if (r == request) out.push_back(t);
    return out;
  }

 private:
  struct Seen {
    mutable std::mutex mu;
    std::vector<std::pair<std::string, rt::Clock::time_point>> list;
  };

  // The task owns the acceptor: an abort must never reach a socket that is gone.
  static rt::Task<void> accept_all(tcp::acceptor acceptor, Reply track, Reply mdns,
                                   std::shared_ptr<Seen> seen) {
    for (;;) {
      tcp::socket sock = co_await acceptor.async_accept(asio::use_awaitable);
      (void)rt::Handle::current().spawn(serve(std::move(sock), track, mdns, seen));
    }
  }
  static rt::Task<void> serve(tcp::socket sock, Reply track, Reply mdns,
                              std::shared_ptr<Seen> seen) {
    std::string head(4, '\0');
    // A connection that only probes whether the server is there closes without a request.
    if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(head), rt::as_result); ec)
      co_return;
    std::string request(adb::parse_length_prefix(head).value_or(0), '\0');
    if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(request), rt::as_result); ec)
      co_return;
    {
      std::lock_guard lk(seen->mu);
      seen->list.emplace_back(request, rt::Clock::now());
    }
    Reply reply{"OKAY" + prefixed(""), true};
    if (request == "host:track-devices-l") reply = track;
    if (request == "host:mdns:services") reply = mdns;
    if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(reply.bytes), rt::as_result);
        ec)
      co_return;
    if (!reply.hold) co_return;
    char byte;
    (void)co_await asio::async_read(sock, asio::buffer(&byte, 1), rt::as_result);
  }

  tcp::endpoint addr_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  rt::AbortOnDrop task_;
};

TEST(SupervisorWithAStallingServer, GoesOnAfterTheRequestsLimitAndWarnsOnce) {
  struct Case {
    const char* what;
    std::string reply;
  };
  const Case cases[] = {
      {"no answer", ""},
      {"OKAY and a length without its text", "OKAYffff"},
      {"FAIL and a length without its text", "FAILffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogFile log;
    rt::Runtime rt{rt::RuntimeOptions{.workers = 2}};
    MisbehavingAdb server(rt, {"OKAY" + prefixed("usb1 device usb:1-1 transport_id:1\n")},
                          {c.reply});
    rt::Watch<StatusMap> statuses{StatusMap{}};
    auto known = rt::channel<std::string>(1);
    rt::AbortOnDrop task(rt.handle().spawn(run(server.adb().with_request_limit(100ms),
                                               {"usb1", "wifi1"}, std::move(known.rx), statuses,
                                               {.tick = 5ms, .browser = failing_browser("none")})));

    // The phone on USB comes online although the question about wireless phones never gets
    // its answer.
    auto rx = statuses.subscribe();
    EXPECT_TRUE(await_within(rt, rx.wait_for([](const StatusMap& m) {
      return shown(m) == "usb1=Online(Usb) wifi1=Absent ";
    }))) << shown(statuses.get());
    const std::string stall =
        "adb mdns services: adb server did not answer host:mdns:services in time";
    ASSERT_TRUE(log.wait_for("DEBUG " + stall, 2));
    EXPECT_EQ(log.count("WARN " + stall), 1u);
    task = {};
    rt.shutdown(2s);
  }
}

TEST(SupervisorWithABrokenServer, WaitsTwiceAsLongAfterEachFailureAndWarnsOnce) {
  struct Case {
    const char* what;
    Reply track;
    std::string failure;  // the line the failure logs
  };
  const Case cases[] = {
      {"garbage", {"XXXX", false}, "track-devices: adb protocol: unexpected status \"XXXX\""},
      {"a list cut short", {"OKAY00", false}, "lost adb server, retrying"},
      {"a refusal", {"FAIL" + prefixed("boom"), false}, "track-devices: adb: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogFile log;
    rt::Runtime rt{rt::RuntimeOptions{.workers = 2}};
    MisbehavingAdb server(rt, c.track, {"OKAY" + prefixed("")});
    rt::Watch<StatusMap> statuses{StatusMap{}};
    auto known = rt::channel<std::string>(1);
    rt::AbortOnDrop task(rt.handle().spawn(
        run(server.adb(), {}, std::move(known.rx), statuses,
            {.retry = 20ms, .max_retry = 160ms, .browser = failing_browser("none")})));

    ASSERT_TRUE(olvane::test::eventually(
        [&] { return server.times_of("host:track-devices-l").size() >= 7; }));
    const auto times = server.times_of("host:track-devices-l");
    for (std::size_t i = 1; i < 7; ++i) {
      const auto want = std::min<rt::Duration>(20ms * (1 << (i - 1)), 160ms);
      const auto gap = times[i] - times[i - 1];
      EXPECT_GE(gap, want) << "attempt " << i;
      EXPECT_LT(gap, want + 500ms) << "attempt " << i;
    }
    EXPECT_EQ(log.count("WARN " + c.failure), 1u);
    EXPECT_GE(log.count("DEBUG " + c.failure), 5u);
    task = {};
    rt.shutdown(2s);
  }
}

TEST(SupervisorWithoutAdb, TriesLessAndLessOftenAndSaysSoOnce) {
  LogFile log;
  rt::Runtime rt{rt::RuntimeOptions{.workers = 2}};
  rt::Watch<StatusMap> statuses{StatusMap{}};
  auto known = rt::channel<std::string>(1);
  const auto nowhere = adb::AdbServer(closed_endpoint(rt)).with_program("/nonexistent/adb");
  rt::AbortOnDrop task(
      rt.handle().spawn(run(nowhere, {}, std::move(known.rx), statuses,
                            {.retry = 10ms, .max_retry = 40ms, .browser = failing_browser("no")})));
  const std::string starting = "adb server not running, starting it";
  const std::string missing =
      "adb: `adb` not found in PATH; install android-tools (platform-tools)";
  ASSERT_TRUE(log.wait_for(missing, 6));
  EXPECT_EQ(log.count("INFO " + starting), 1u);
  EXPECT_EQ(log.count("WARN " + missing), 1u);
  EXPECT_GE(log.count("DEBUG " + missing), 5u);
  task = {};
  rt.shutdown(2s);
}

class Operations : public RealAdbTest {
 protected:
  LogFile log;
};

TEST_F(Operations, ARefusedConnectStartsTheBackoffAndAStaleTransportIsDropped) {
  State state({"R58M123"});
  state.on_mdns(MdnsEvent::resolved("adb-R58M123-x", endpoint("127.0.0.1", 1), false));
  auto actions = state.plan(kT0);
  ASSERT_EQ(actions.size(), 1u);
  await_within(rt, execute(adb, state, actions.front(), [] { return kT0; }));
  EXPECT_TRUE(state.connecting().empty());
  EXPECT_TRUE(state.plan(kT0 + 999ms).empty());
  EXPECT_EQ(state.plan(kT0 + 1s).size(), 1u);
  EXPECT_EQ(log.count("WARN connect failed: adb: failed to connect to '127.0.0.1:1': Connection "
                      "refused serial=R58M123"),
            1u);

  await_within(
      rt, execute(adb, state, Action::disconnect(endpoint("127.0.0.1", 1)), [] { return kT0; }));
  EXPECT_EQ(log.count("INFO dropping stale transport addr=127.0.0.1:1"), 1u);
  EXPECT_EQ(log.count("DEBUG disconnect: adb: no such device '127.0.0.1:1'"), 1u);
}

TEST_F(Operations, Adb29HasNoMdnsListToGive) {
  EXPECT_TRUE(await_within(rt, adb_mdns(adb)).empty());
  EXPECT_EQ(log.count("DEBUG adb mdns services: adb: unknown host service"), 1u);
}

TEST_F(Operations, OpenTrackerGivesTheTrackerOrLogsWhyNot) {
  auto tracker = await_within(rt, open_tracker(adb));
  ASSERT_TRUE(tracker);
  EXPECT_EQ(await_within(rt, tracker->recv()), std::vector<adb::Device>{});

  const auto nowhere = adb::AdbServer(closed_endpoint(rt)).with_program("/nonexistent/adb");
  EXPECT_FALSE(await_within(rt, open_tracker(nowhere)));
  EXPECT_EQ(log.count("WARN adb: `adb` not found in PATH; install android-tools (platform-tools)"),
            1u);
}

TEST(AdbMdns, KeepsTheConnectServicesOfTheServersList) {
  rt::Runtime rt{rt::RuntimeOptions{.workers = 2}};
  ScriptedAdb server(rt);
  auto request = server.answer_once("OKAY",
                                    "adb-R58M123-x\t_adb-tls-connect._tcp.\t192.168.1.5:37123\n"
                                    "adb-R58M123-x\t_adb-tls-pairing._tcp.\t192.168.1.5:40001\n"
                                    "adb-R58M124-y\t_adb-tls-connect._tcp\t192.168.1.6:5555\n");
  EXPECT_EQ(await_within(rt, adb_mdns(server.adb())),
            (std::vector<MdnsEvent>{
                MdnsEvent::resolved("adb-R58M123-x", endpoint("192.168.1.5", 37123), false),
                MdnsEvent::resolved("adb-R58M124-y", endpoint("192.168.1.6", 5555), false)}));
  EXPECT_EQ(await_within(rt, request.join()), "host:mdns:services");
}

}  // namespace
}  // namespace olvane::discovery::test
