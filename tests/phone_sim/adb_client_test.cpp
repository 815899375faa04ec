// The simulator's ADB server against the desktop's own ADB client, in one process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <stdexcept>

#include "adb/adb.h"
#include "adb_host.h"
#include "desktop_commands.h"
#include "proto/envelope.h"
#include "proto/framing.h"
#include "rt/rt.h"
#include "screen/screen_server.h"
#include "sim.h"
#include "support/await.h"

namespace olvane::sim {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using olvane::test::kPatience;
using test::start_command;
using ::testing::HasSubstr;

// Runs the simulator's ADB server and the desktop's client on one runtime, talking over loopback.
// The fixture puts one USB phone into a Sim, starts an AdbHost for it and points the client at the
// host's port; tests then act through the client or change the Sim directly and look at the other
// side. A phone-side server needs a fixed order: push the file, open a shell stream with the start
// command, then read its greeting before relying on it. Waiting has a time limit, so a lost event
// fails a fixture test instead of hanging it.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
const std::string kVersion = "0.1.0-00000000000000aa";

// Everything the peer sends until it closes the connection.
rt::Task<std::string> read_to_end(tcp::socket& s) {
  std::string out;
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
    // The bytes are kept before the error is looked at, so a read that ends the loop loses
    // nothing. Any error, not just a clean end, finishes the text.
    out.append(buf.data(), n);
    if (ec) co_return out;
  }
}

// The server's first lines on its shell connection: the two it prints when it starts.
rt::Task<std::string> read_greeting(tcp::socket& s) {
  std::string out;
  // Reading one byte at a time leaves everything after the second newline in the socket. Tests
  // depend on this when they later call read_to_end on the same connection and expect exactly the
  // remainder.
  std::array<char, 1> c;
  while (std::count(out.begin(), out.end(), '\n') < 2) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(c), kNoThrow);
    if (ec) co_return out;
    out += c[0];
  }
  co_return out;
}

// Connects to a forwarded port: true when the connection is taken and then closed with
// nothing sent, as the server does when nothing listens on the phone.
rt::Task<bool> closed_at_once(std::uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), port}, kNoThrow);
  if (ec) co_return false;
  char c;
  auto [rec, n] = co_await s.async_read_some(asio::buffer(&c, 1), kNoThrow);
  // A clean close and a reset both count, but one received byte makes n 1 and the answer false. A
  // refused connection has already returned false above, so true proves that the port was still
  // listening.
  co_return n == 0 && (rec == asio::error::eof || rec == asio::error::connection_reset);
}

// The component version of the Hello that a server behind a forwarded port greets with.
rt::Task<std::string> hello_version(std::uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), port}, kNoThrow);
  if (ec) co_return "no connection";
  auto op = proto::read_frame(s);
  auto frame = co_await std::move(op);
  // The outer test catches a failed read, the inner one a read that succeeded but brought no
  // frame. Both must pass before the envelope is touched.
  if (!frame || !*frame) co_return "no frame";
  const auto* hello = proto::get_if<proto::Hello>(**frame);
  co_return hello ? hello->component_version() : "not a Hello";
}

class AdbClient : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto spec = parse_phone(
        "R58M123,usb,model=Pixel "
        "7,wireless=192.168.1.5:37123,pairing=192.168.1.5:40001,code=482913");
    ASSERT_TRUE(spec);
    ASSERT_TRUE(sim->add_phone(*spec));
    // Port 0 lets the system pick a free port, so test runs do not collide. The real number is
    // known only from host->port(), which is why the client is set up after the host.
    auto h = AdbHost::start(rt.handle(), sim, 0);
    ASSERT_TRUE(h) << h.error();
    host = std::move(*h);
    adb = adb::AdbServer(tcp::endpoint(asio::ip::address_v4::loopback(), host->port()));
  }

  // The task's result; a task that does not end in time fails the test.
  template <class T>
  T await(rt::Task<T> task) {
    return olvane::test::await_within(rt, std::move(task));
  }
  bool ends_in_time(rt::Task<void> task) {
    // Two results are nested here: block_on's own, and inside it the timeout's. Only when both
    // hold did the task finish within kPatience.
    auto r = rt.block_on(rt::timeout(kPatience, std::move(task)));
    return r && *r;
  }
  // Looks the server up afresh on each call, so after a restart it returns the new object. It is
  // null when the serial cannot be attached.
  std::shared_ptr<ScreenServer> server() const {
    auto at = sim->attach({Selector::Kind::Serial, "R58M123"}, true);
    return at ? sim->server_of(*at) : nullptr;
  }
  void push_server_file() {
    // The folder has to come first, because a push does not create missing folders and would fail
    // with "No such file or directory".
    ASSERT_TRUE(await(adb.shell("R58M123", "mkdir -p /data/local/tmp/olvane")));
    ASSERT_TRUE(await(adb.push("R58M123", jar, "/data/local/tmp/olvane/server.jar", 420)));
  }

  // The runtime is declared first because sim and host are built on its handle. Members are
  // destroyed in reverse order, so it also outlives them.
  rt::Runtime rt{rt::RuntimeOptions{.workers = 2}};
  std::shared_ptr<Sim> sim = Sim::create(rt.handle(), SimConfig{});
  std::unique_ptr<AdbHost> host;
  adb::AdbServer adb;
  // Filler bytes are enough: the simulated server starts as soon as a file is at the expected
  // path.
  const std::vector<std::uint8_t> jar = std::vector<std::uint8_t>(150000, 7);
};

TEST_F(AdbClient, TheTrackerSeesAStateChangeAndAnUnplug) {
  auto tracker = await(adb.track_devices());
  ASSERT_TRUE(tracker) << tracker.error().text();
  // The first list arrives without any change and describes the present state. Each later change
  // is made only after the previous list was received, so every recv matches one known step.
  const auto first = await(tracker->recv());
  ASSERT_TRUE(first && first->size() == 1);
  EXPECT_EQ((*first)[0].serial, "R58M123");
  EXPECT_TRUE((*first)[0].is_online());
  EXPECT_EQ((*first)[0].transport_kind(), adb::TransportKind::Usb);
  EXPECT_EQ((*first)[0].model, "Pixel_7");

  ASSERT_TRUE(sim->set_state("R58M123", TransportState::Unauthorized));
  const auto second = await(tracker->recv());
  ASSERT_TRUE(second && second->size() == 1);
  EXPECT_EQ((*second)[0].state.kind, adb::DeviceState::Kind::Unauthorized);
  EXPECT_EQ((*second)[0].model, std::nullopt);  // known only from an online phone

  ASSERT_TRUE(sim->remove_transport("R58M123"));
  const auto third = await(tracker->recv());
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->empty());
}

TEST_F(AdbClient, AForwardWithNothingBehindItClosesEveryConnection) {
  const auto port = await(adb.forward_any("R58M123", "localabstract:olvane"));
  ASSERT_TRUE(port) << port.error().text();
  EXPECT_TRUE(await(closed_at_once(*port)));
  // The second attempt shows that the forward itself survives a connection that found nothing
  // behind it.
  EXPECT_TRUE(await(closed_at_once(*port)));
  const std::string local = "tcp:" + std::to_string(*port);
  EXPECT_TRUE(await(adb.remove_forward("R58M123", local)));
  EXPECT_TRUE(await(adb.remove_forward("R58M123", local)));  // "not found" counts as removed
  // As adb 29: an unknown serial gets an empty FAIL.
  EXPECT_EQ(await(adb.forward_any("NOPE", "localabstract:olvane")).error().text(), "adb: ");
}

TEST_F(AdbClient, TheServerRunsAsLongAsItsShellConnection) {
  // Opening the stream succeeds even though the file is absent. The failure is text inside the
  // stream, and read_to_end returns because the connection closes after it.
  auto without_file = await(adb.shell_stream("R58M123", start_command(kVersion)));
  ASSERT_TRUE(without_file) << without_file.error().text();
  EXPECT_THAT(
      await(read_to_end(*without_file)),
      HasSubstr("java.lang.ClassNotFoundException: Didn't find class \"kestrune.olvane.Main\""));

  EXPECT_EQ(
      await(adb.push("R58M123", jar, "/data/local/tmp/olvane/server.jar", 420)).error().text(),
      "adb: couldn't create file: No such file or directory");
  push_server_file();
  auto running = await(adb.shell_stream("R58M123", start_command(kVersion)));
  ASSERT_TRUE(running) << running.error().text();
  EXPECT_THAT(await(read_greeting(*running)), HasSubstr(kVersion));
  // Holding this pointer keeps the first server object alive after it is replaced, so that its
  // exited() can still be awaited below.
  const auto first = server();
  ASSERT_TRUE(first && first->running());
  EXPECT_NE(await(adb.shell("R58M123", "pidof olvane-srv")).value(), "");

  // The start command again: the old server dies and its shell connection ends.
  auto second = await(adb.shell_stream("R58M123", start_command(kVersion)));
  ASSERT_TRUE(second);
  EXPECT_TRUE(ends_in_time(first->exited()));
  // The greeting was read in full earlier, so an empty rest means that the old server printed
  // nothing more before its connection ended.
  EXPECT_EQ(await(read_to_end(*running)), "");
  // The open shell connection does not mean the new server is up yet: its greeting does.
  EXPECT_THAT(await(read_greeting(*second)), HasSubstr(kVersion));

  // The desktop lets go of the connection: the server dies with it.
  const auto current = server();
  // Without the comparison, the wait below could be satisfied by the first server, which has
  // already exited.
  ASSERT_TRUE(current && current != first);
  second->close();
  EXPECT_TRUE(ends_in_time(current->exited()));
  EXPECT_EQ(await(adb.shell("R58M123", "pidof olvane-srv")).value(), "");
}

TEST_F(AdbClient, AForwardReachesTheRunningServer) {
  push_server_file();
  auto running = await(adb.shell_stream("R58M123", start_command(kVersion)));
  ASSERT_TRUE(running);
  EXPECT_THAT(await(read_greeting(*running)), HasSubstr(kVersion));
  const auto port = await(adb.forward_any("R58M123", "localabstract:olvane"));
  ASSERT_TRUE(port);
  EXPECT_EQ(await(hello_version(*port)), kVersion);
  // Each connection gets its own Hello, and the end of the first one does not stop the server.
  EXPECT_EQ(await(hello_version(*port)), kVersion);
}

TEST_F(AdbClient, AnUnplugEndsTheServerAndTheForwards) {
  push_server_file();
  auto running = await(adb.shell_stream("R58M123", start_command(kVersion)));
  ASSERT_TRUE(running);
  EXPECT_THAT(await(read_greeting(*running)), HasSubstr(kVersion));
  ASSERT_TRUE(await(adb.forward_any("R58M123", "localabstract:olvane-video")));
  // The server must be fetched before the unplug, since afterwards the serial can no longer be
  // attached.
  const auto s = server();
  ASSERT_TRUE(s);

  ASSERT_TRUE(sim->remove_transport("R58M123"));
  EXPECT_EQ(await(read_to_end(*running)), "");
  EXPECT_TRUE(ends_in_time(s->exited()));
  EXPECT_EQ(sim->list_forwards(), "");
  EXPECT_EQ(await(adb.shell("R58M123", "true")).error().text(), "adb: device 'R58M123' not found");
}

TEST_F(AdbClient, WirelessDebuggingConnectsPairsAndDisconnects) {
  const std::string wireless = "192.168.1.5:37123";
  EXPECT_EQ(await(adb.connect(wireless)).value(), false);
  EXPECT_EQ(await(adb.connect(wireless)).value(), true);  // already connected
  EXPECT_EQ(await(adb.connect("10.0.0.9")).error().text(),
            "adb: failed to connect to '10.0.0.9:5555': Connection refused");
  const auto devices = await(adb.devices()).value();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1].serial, wireless);
  EXPECT_EQ(devices[1].transport_kind(), adb::TransportKind::Tcp);
  // Under its wireless name the phone tells its hardware serial.
  EXPECT_EQ(await(adb.shell(wireless, "getprop ro.serialno")).value(), "R58M123\n");

  const auto services = await(adb.mdns_services()).value();
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0].type, "_adb-tls-connect._tcp");
  EXPECT_EQ(services[1].type, "_adb-tls-pairing._tcp");
  EXPECT_THAT(services[0].name, ::testing::StartsWith("adb-R58M123-"));
  // A wrong code is still an answered request, so the refusal is found in value() and not in
  // error(). Callers have to read the text to tell it from success.
  EXPECT_EQ(await(adb.pair("000000", "192.168.1.5:40001")).value(),
            "Failed: Wrong password or connection was dropped.");
  // The guid in the answer equals the name of the connect service, which links a finished pairing
  // to the service listed for the same phone.
  EXPECT_EQ(await(adb.pair("482913", "192.168.1.5:40001")).value(),
            "Successfully paired to 192.168.1.5:40001 [guid=" + services[0].name + "]");

  EXPECT_TRUE(await(adb.disconnect(wireless)));
  EXPECT_EQ(await(adb.disconnect(wireless)).error().text(),
            "adb: no such device '192.168.1.5:37123'");
}

// Sets up its own runtime and host because the fixture's Sim has the default configuration. Since
// block_on adds an outer result, each check first asserts that the task ran and then reads the ADB
// error inside.
TEST(OldAdb, KnowsNoMdnsServicesNorPairing) {
  rt::Runtime rt{rt::RuntimeOptions{.workers = 2}};
  auto sim = Sim::create(rt.handle(), SimConfig{.old_adb = true});
  auto host = AdbHost::start(rt.handle(), sim, 0);
  ASSERT_TRUE(host);
  const adb::AdbServer adb(tcp::endpoint(asio::ip::address_v4::loopback(), (*host)->port()));
  const auto mdns = rt.block_on(adb.mdns_services());
  ASSERT_TRUE(mdns);
  EXPECT_EQ(mdns->error().text(), "adb: unknown host service");
  const auto pair = rt.block_on(adb.pair("123456", "192.168.1.5:40001"));
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->error().text(), "adb: unknown host service");
  // Other host requests still work in this mode: the version is answered as usual.
  EXPECT_EQ(rt.block_on(adb.server_version())->value(), 41u);
}

}  // namespace
}  // namespace olvane::sim
