/*
 * Runs the client's operations against a scripted server and checks both what the caller gets and
 * what went over the connection. A test hands a script to fake.serve, awaits the client call, and
 * then joins the script's handle to see what the script recorded, often the list of requests. The
 * script has to be in place before the call, and a script that reads to the end of the stream
 * finishes only once the client closes, so the join also proves the close. Results are mostly
 * compared as text through text_of, which covers values and errors alike. The last tests need no
 * script: they use an address where nothing listens, environment variables and small shell
 * programs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "adb/adb.h"
#include "support.h"

namespace olvane::adb::test {
namespace {

using Requests = std::vector<std::string>;
using Operations = FakeServerTest;

// Answers each request in turn with its reply, then sends `tail`; the requests it read.
rt::Task<Requests> answer_all(tcp::socket& s, std::vector<std::string> replies,
                              std::string tail = {}) {
  // A reply goes out only after a request was read, so the length of `replies` is the number of
  // requests the script waits for. An empty reply still uses up a request, which lets a script
  // read one and leave it unanswered.
  Requests got;
  for (const auto& reply : replies) {
    auto read = read_request(s);
    got.push_back(co_await std::move(read));
    auto write = send(s, reply);
    co_await std::move(write);
  }
  // The tail follows the last reply without waiting for another request. It stands for what a
  // server sends unasked, such as command output or further device lists.
  auto write = send(s, tail);
  co_await std::move(write);
  co_return got;
}

// A script of answer_all that closes the connection after the tail. (The lambda only calls
// the coroutine, which keeps its own copies: a lambda that is itself a coroutine would leave
// its captures behind in the lambda object.)
auto answers(std::vector<std::string> replies, std::string tail = {}) {
  return [replies, tail](tcp::socket& s) { return answer_all(s, replies, tail); };
}

// Being a std::string and not a literal, it can be joined to a literal with +, as in kOkay +
// "done".
const std::string kOkay = "OKAY";

// ---- shell ----

TEST_F(Operations, ShellReturnsTheWholeOutput) {
  std::string big(200000, 'x');  // more than one read
  // The first OKAY answers the choice of device and the second the shell request; the output runs
  // until the script closes the connection. The byte FF is not valid UTF-8 and comes back as the
  // replacement character, the bytes EF BF BD.
  auto h = fake.serve(answers({kOkay, kOkay}, "hi\n\xFF" + big));
  const auto got = await_within(rt, adb.shell("SER", "echo hi"));
  ASSERT_TRUE(got) << text_of(got);
  // Comparing inside EXPECT_TRUE keeps a failure short: it prints the first 100 bytes and not two
  // strings of 200000.
  EXPECT_TRUE(*got == "hi\n\xEF\xBF\xBD" + big) << got->substr(0, 100);
  EXPECT_EQ(join_within(rt, h), (Requests{"host:transport:SER", "shell:echo hi"}));
}

TEST_F(Operations, ShellFailsWithTheServersWords) {
  // The refusal comes at the first step, so the shell request must not follow; the joined list
  // shows that one request was sent.
  auto h = fake.serve(answers({"FAIL" + prefixed("device 'SER' not found")}));
  const auto got = await_within(rt, adb.shell("SER", "true"));
  EXPECT_EQ(text_of(got), "adb: device 'SER' not found");
  EXPECT_EQ(join_within(rt, h), (Requests{"host:transport:SER"}));

  // Here the device is accepted and the command refused, so both requests were sent before the
  // error.
  auto h2 = fake.serve(answers({kOkay, "FAIL" + prefixed("closed")}));
  EXPECT_EQ(text_of(await_within(rt, adb.shell("SER", "true"))), "adb: closed");
  EXPECT_EQ(join_within(rt, h2).size(), 2u);
}

TEST_F(Operations, AShellThatNeverEndsTimesOut) {
  // The command prints a little and keeps running; the script then waits for the client to
  // give up and close.
  auto h = fake.serve([](tcp::socket& s) -> rt::Task<std::string> {
    auto run = answer_all(s, {kOkay, kOkay}, "partial");
    co_await std::move(run);
    auto rest = read_to_end(s);
    co_return co_await std::move(rest);
  });
  // The output received before the limit is not returned: the caller gets only the error, which
  // names the command.
  const auto got = await_within(rt, adb.shell("SER", "sleep 1000", 100ms));
  EXPECT_EQ(text_of(got), "adb: shell `sleep 1000` timed out");
  // The join returns because the client closed its end, and the empty text means that it sent
  // nothing after the shell request.
  EXPECT_EQ(join_within(rt, h), "") << "the client closed the connection";
}

TEST_F(Operations, TheShellLimitCountsFromTheOkay) {
  // A slow server (the wait before its OKAY is longer than the limit) is not a slow command.
  auto h = fake.serve([](tcp::socket& s) -> rt::Task<Requests> {
    auto first = answer_all(s, {kOkay});
    Requests got = co_await std::move(first);
    auto read = read_request(s);
    got.push_back(co_await std::move(read));
    // The wait of 1200 ms is longer than the limit of 1 s passed below. Were the limit counted
    // from the request, this call would time out; counted from the OKAY, the command ends at once.
    auto wait = rt::sleep(1200ms);
    co_await std::move(wait);
    auto rest = send(s, kOkay + "done");
    co_await std::move(rest);
    co_return got;
  });
  EXPECT_EQ(text_of(await_within(rt, adb.shell("SER", "true", 1s))), "ok: done");
  EXPECT_EQ(join_within(rt, h).size(), 2u);
}

TEST_F(Operations, ShellStreamHandsOverTheRunningCommand) {
  auto h = fake.serve([](tcp::socket& s) -> rt::Task<Requests> {
    // The script sends one line and then stays open, so the caller must get the connection while
    // the command still runs and not at its end.
    auto start = answer_all(s, {kOkay, kOkay}, "line 1\n");
    Requests got = co_await std::move(start);
    auto rest = read_to_end(s);  // ends when the caller drops the connection
    got.push_back(co_await std::move(rest));
    co_return got;
  });
  {
    // The connection lives in this inner block because the script reads until the client closes.
    // Joining the script while `conn` still existed would leave both sides waiting.
    auto conn = await_within(rt, adb.shell_stream("SER", "logcat -v raw"));
    ASSERT_TRUE(conn) << text_of(conn);
    EXPECT_EQ(await_within(rt, read_exact(*conn, 7)), "line 1\n");
  }
  // A stream asks for "shell,raw:" where the plain call asks for "shell:". The last, empty entry
  // is what the client sent after the command started.
  EXPECT_EQ(join_within(rt, h), (Requests{"host:transport:SER", "shell,raw:logcat -v raw", ""}));
}

// ---- push ----

struct SyncRecord {
  Requests requests;
  std::string send;
  // The lengths of the DATA packets in order of arrival. They show how the file was split, which
  // the joined `data` cannot.
  std::vector<std::uint32_t> data_sizes;
  std::string data;
  // Stays empty until DONE arrives, since the time travels in that packet.
  std::optional<std::uint32_t> mtime;
  std::string after;  // what the client sent after the status (no QUIT)
};

// The device's side of a push: reads the sync packets up to DONE, then answers `status`.
auto sync_device(std::string status) {
  return [status](tcp::socket& s) -> rt::Task<SyncRecord> {
    SyncRecord rec;
    auto start = answer_all(s, {kOkay, kOkay});
    rec.requests = co_await std::move(start);
    // A packet starts with 8 bytes: a four-letter id and a 32-bit little-endian number. For SEND
    // and DATA the number is the length of the body that follows.
    for (;;) {
      auto head_op = read_exact(s, 8);
      const std::string head = co_await std::move(head_op);
      const std::string id = head.substr(0, 4);
      const std::uint32_t n = from_le32(head.substr(4));
      // DONE must be handled before a body is read: its number is the file's time and has no body
      // behind it. Taken as a length, it would make the script wait for more than a billion bytes.
      if (id == "DONE") {
        rec.mtime = n;
        break;
      }
      auto body_op = read_exact(s, n);
      std::string body = co_await std::move(body_op);
      if (id == "SEND") rec.send = body;
      // The body has been read by now whatever the id is, so the next turn starts at a packet
      // head.
      if (id != "DATA") continue;
      rec.data_sizes.push_back(n);
      rec.data += body;
    }
    auto reply = send(s, status);
    co_await std::move(reply);
    // Nothing follows the status: a cut-short one must show as the end of the stream.
    s.shutdown(tcp::socket::shutdown_send);
    // Only the sending side was shut down, so the script can still receive, and this read lasts
    // until the client closes.
    auto rest = read_to_end(s);
    rec.after = co_await std::move(rest);
    co_return rec;
  };
}

// The result has 32 bits, like the number in the DONE packet it is compared with.
std::uint32_t now_seconds() {
  using namespace std::chrono;
  return static_cast<std::uint32_t>(
      duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

TEST_F(Operations, PushSendsTheFileInPacketsOfAtMost64KiB) {
  // An empty file sends no DATA packet at all. 65536 bytes fit in one packet, 65537 need a second
  // one with a single byte, and 150000 is 2 * 65536 + 18928.
  const std::pair<std::size_t, std::vector<std::uint32_t>> cases[] = {
      {0, {}}, {1, {1}}, {65536, {65536}}, {65537, {65536, 1}}, {150000, {65536, 65536, 18928}},
  };
  for (const auto& [size, sizes] : cases) {
    std::vector<std::uint8_t> data(size);
    // i * 7 alone repeats every 256 bytes, so full packets would look alike. The term i / 251
    // grows by 261 or 262 over 65536 bytes, so a byte differs from the one at the same place in
    // the next packet, and swapped or repeated packets show up.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    auto h = fake.serve(sync_device(kOkay));
    // The client stamps the file with the current time, so the test reads the clock before and
    // after the call and accepts the range between. An exact comparison would fail when a second
    // passes during the push.
    const auto before = now_seconds();
    const auto got =
        await_within(rt, adb.push("SER", data, "/data/local/tmp/olvane/server.jar", 420));
    const auto after = now_seconds();
    EXPECT_EQ(text_of(got), "ok") << size;
    const SyncRecord rec = join_within(rt, h);
    EXPECT_EQ(rec.requests, (Requests{"host:transport:SER", "sync:"}));
    // The path and the number given to push travel in one text, joined by a comma, with the number
    // in decimal.
    EXPECT_EQ(rec.send, "/data/local/tmp/olvane/server.jar,420");
    EXPECT_EQ(rec.data_sizes, sizes) << size;
    EXPECT_EQ(rec.data, std::string(data.begin(), data.end())) << size;
    ASSERT_TRUE(rec.mtime);
    EXPECT_GE(*rec.mtime, before);
    EXPECT_LE(*rec.mtime, after);
    EXPECT_EQ(rec.after, "") << "nothing follows the status";
  }
}

TEST_F(Operations, PushReportsTheSyncStatus) {
  // A failure carries a binary length from le32 here, not the text form that `prefixed` builds for
  // other replies. The four status bytes must match exactly, so "okay" is rejected. A status or
  // message that is cut short, such as 5 of 100 bytes, is reported as the end of the stream and
  // not as a shorter message.
  const std::pair<std::string, std::string> cases[] = {
      {"FAIL" + le32(39) + "secure_mkdirs failed: Permission denied",
       "adb: secure_mkdirs failed: Permission denied"},
      {"FAIL" + le32(0), "adb: "},
      {"FAIL" + le32(3) + "\xFFok", "adb: \xEF\xBF\xBDok"},
      {"DAMN", "adb protocol: unexpected sync status \"DAMN\""},
      {"okay", "adb protocol: unexpected sync status \"okay\""},
      {"OK", "i/o: unexpected end of stream"},
      {"FAIL" + le32(100) + "short", "i/o: unexpected end of stream"},
      // A length of 4 GiB is not taken as an order to allocate that much.
      {"FAIL" + le32(0xffffffff) + "short", "i/o: unexpected end of stream"},
  };
  const std::vector<std::uint8_t> data(10, 1);
  for (const auto& [status, want] : cases) {
    auto h = fake.serve(sync_device(status));
    EXPECT_EQ(text_of(await_within(rt, adb.push("SER", data, "/sdcard/x", 420))), want);
    // The ten bytes fit in one packet and are sent before the status is read, so the device has
    // them even when the push fails.
    EXPECT_EQ(join_within(rt, h).data_sizes.size(), 1u);
  }
}

TEST_F(Operations, PushToAnUnknownDeviceSendsNothingMore) {
  auto h = fake.serve([](tcp::socket& s) -> rt::Task<std::string> {
    auto refuse = answer_all(s, {"FAIL" + prefixed("device 'SER' not found")});
    co_await std::move(refuse);
    auto rest = read_to_end(s);
    co_return co_await std::move(rest);
  });
  const std::vector<std::uint8_t> data(10, 1);
  EXPECT_EQ(text_of(await_within(rt, adb.push("SER", data, "/sdcard/x", 420))),
            "adb: device 'SER' not found");
  // The script kept reading after its refusal, so the empty text proves that neither the sync
  // request nor file data followed.
  EXPECT_EQ(join_within(rt, h), "");
}

// ---- forwards ----

TEST_F(Operations, ForwardAnyReadsThePortAfterTheSecondOkay) {
  // These are the bytes after the first OKAY, which is added below. The port is read with blanks
  // around it ignored, but an error quotes the text as received, line feed included. 70000 is a
  // number yet no port, as it is above 65535, and a missing text after the second OKAY is an end
  // of stream.
  const std::pair<std::string, std::string> cases[] = {
      {kOkay + prefixed("41234\n"), "ok: 41234"},
      {kOkay + prefixed(" 8080 "), "ok: 8080"},
      {kOkay + prefixed("abc"), "adb protocol: forward tcp:0 replied \"abc\""},
      {kOkay + prefixed("70000\n"), "adb protocol: forward tcp:0 replied \"70000\\n\""},
      {kOkay + prefixed(""), "adb protocol: forward tcp:0 replied \"\""},
      {"FAIL" + prefixed("cannot bind listener"), "adb: cannot bind listener"},
      {kOkay, "i/o: unexpected end of stream"},
  };
  for (const auto& [reply, want] : cases) {
    auto h = fake.serve(answers({kOkay + reply}));
    EXPECT_EQ(text_of(await_within(rt, adb.forward_any("SER", "localabstract:olvane"))), want);
    // The serial is part of the request, so no separate transport request comes before it,
    // although two statuses are read.
    EXPECT_EQ(join_within(rt, h), (Requests{"host-serial:SER:forward:tcp:0;localabstract:olvane"}));
  }
}

TEST_F(Operations, RemoveForwardTakesAMissingForwardAsDone) {
  // A missing forward and a real failure arrive with the same FAIL, so only the server's words
  // tell them apart. An empty message does not count as missing and stays an error.
  const std::pair<std::string, std::string> cases[] = {
      {kOkay, "ok"},
      {"FAIL" + prefixed("listener 'tcp:41234' not found"), "ok"},
      {"FAIL" + prefixed("device offline"), "adb: device offline"},
      {"FAIL" + prefixed(""), "adb: "},
      {"OKEY", "adb protocol: unexpected status \"OKEY\""},
  };
  for (const auto& [reply, want] : cases) {
    auto h = fake.serve(answers({reply}));
    EXPECT_EQ(text_of(await_within(rt, adb.remove_forward("SER", "tcp:41234"))), want);
    EXPECT_EQ(join_within(rt, h), (Requests{"host-serial:SER:killforward:tcp:41234"}));
  }
  // Nothing listens at this address. A server that cannot be reached must not pass for a forward
  // that is already gone.
  const AdbServer gone(closed_endpoint(rt));
  EXPECT_EQ(await_within(rt, gone.remove_forward("SER", "tcp:1")).error().kind,
            AdbError::Kind::Unreachable);
}

// ---- host requests answered with one text ----

TEST_F(Operations, HostQueriesSendTheirRequestAndReadTheReply) {
  const std::string ok = kOkay;
  struct Case {
    const char* name;
    std::string reply;
    // Each row wraps its own operation to return text, so calls with different result types fit in
    // one table.
    std::function<rt::Task<std::string>(const AdbServer&)> call;
    std::string request;
    std::string want;
  };
  // The lambda captures nothing and takes the task by value, so the coroutine owns all it needs
  // after the lambda's call has returned.
  auto text = [](auto task) -> rt::Task<std::string> {
    auto r = co_await std::move(task);
    co_return text_of(r);
  };
  // The texts after "ok: " are the returned values: connect gives 1 when the device was already
  // connected and 0 when it is new, and disconnect has no value to show. A refused connect arrives
  // inside an OKAY and must still become an error. The version is hexadecimal: "0029" is 2 * 16 +
  // 9 = 41 and "001f" is 31.
  const Case cases[] = {
      {"connect, already", ok + prefixed("already connected to 10.0.0.2:5555"),
       [&](const AdbServer& a) { return text(a.connect("10.0.0.2:5555")); },
       "host:connect:10.0.0.2:5555", "ok: 1"},
      {"connect, new", ok + prefixed("connected to 10.0.0.2:5555"),
       [&](const AdbServer& a) { return text(a.connect("10.0.0.2:5555")); },
       "host:connect:10.0.0.2:5555", "ok: 0"},
      {"connect, refused inside an OKAY",
       ok + prefixed("failed to connect to '10.0.0.2:5555': Connection refused\n"),
       [&](const AdbServer& a) { return text(a.connect("10.0.0.2:5555")); },
       "host:connect:10.0.0.2:5555",
       "adb: failed to connect to '10.0.0.2:5555': Connection refused"},
      {"disconnect drops the reply", ok + prefixed("disconnected 10.0.0.2:5555"),
       [&](const AdbServer& a) { return text(a.disconnect("10.0.0.2:5555")); },
       "host:disconnect:10.0.0.2:5555", "ok"},
      {"disconnect, unknown", "FAIL" + prefixed("no such device '10.0.0.2:5555'"),
       [&](const AdbServer& a) { return text(a.disconnect("10.0.0.2:5555")); },
       "host:disconnect:10.0.0.2:5555", "adb: no such device '10.0.0.2:5555'"},
      {"pair", ok + prefixed("Successfully paired to 10.0.0.2:37000 [guid=adb-X]"),
       [&](const AdbServer& a) { return text(a.pair("123456", "10.0.0.2:37000")); },
       "host:pair:123456:10.0.0.2:37000", "ok: Successfully paired to 10.0.0.2:37000 [guid=adb-X]"},
      {"server version", ok + prefixed("0029"),
       [&](const AdbServer& a) { return text(a.server_version()); }, "host:version", "ok: 41"},
      {"server version with blanks", ok + prefixed(" 001f\n"),
       [&](const AdbServer& a) { return text(a.server_version()); }, "host:version", "ok: 31"},
      {"server version not hex", ok + prefixed("zz\n"),
       [&](const AdbServer& a) { return text(a.server_version()); }, "host:version",
       "adb protocol: bad version \"zz\\n\""},
  };
  for (const auto& c : cases) {
    auto h = fake.serve(answers({c.reply}));
    EXPECT_EQ(await_within(rt, c.call(adb)), c.want) << c.name;
    EXPECT_EQ(join_within(rt, h), (Requests{c.request})) << c.name;
  }
}

TEST_F(Operations, DevicesParsesTheLongList) {
  // Two lines are enough here to show that the reply reaches the parser; the rules for single
  // lines have their own tests.
  auto h = fake.serve(answers({kOkay + prefixed("R58M123 device usb:1-1 model:SM_A525F\n"
                                                "192.168.1.5:5555 offline transport_id:7\n")}));
  const auto got = await_within(rt, adb.devices());
  ASSERT_TRUE(got) << text_of(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].model, "SM_A525F");
  EXPECT_TRUE((*got)[0].is_online());
  EXPECT_EQ((*got)[1].transport_kind(), TransportKind::Tcp);
  EXPECT_EQ((*got)[1].transport_id, 7u);
  EXPECT_EQ(join_within(rt, h), (Requests{"host:devices-l"}));
}

TEST_F(Operations, MdnsServicesParsesTheReply) {
  auto h =
      fake.serve(answers({kOkay + prefixed("adb-X-Y\t_adb-tls-connect._tcp.\t192.168.1.5:37123\n"
                                           "bad\t_adb._tcp.\tnonsense\n")}));
  const auto got = await_within(rt, adb.mdns_services());
  ASSERT_TRUE(got) << text_of(got);
  // The second line has no readable address and is dropped without failing the call.
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].type, "_adb-tls-connect._tcp");
  EXPECT_EQ((*got)[0].addr.port(), 37123);
  EXPECT_EQ(join_within(rt, h), (Requests{"host:mdns:services"}));
}

// ---- device tracking ----

TEST_F(Operations, TrackDevicesDeliversEachListThenTheEnd) {
  // Both lists come from the one request. Each is complete and not a difference: the second names
  // A again beside the new B.
  auto h = fake.serve(answers({kOkay}, prefixed("A device usb:1-1\n") +
                                           prefixed("A device usb:1-1\nB unauthorized usb:1-2\n")));
  auto tracker = await_within(rt, adb.track_devices());
  ASSERT_TRUE(tracker) << text_of(tracker);
  const auto first = await_within(rt, tracker->recv());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].serial, "A");
  const auto second = await_within(rt, tracker->recv());
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[1].state.kind, DeviceState::Kind::Unauthorized);
  // The server closed the connection: the stream ends.
  EXPECT_EQ(await_within(rt, tracker->recv()), std::nullopt);
  EXPECT_EQ(join_within(rt, h), (Requests{"host:track-devices-l"}));
}

TEST_F(Operations, TrackDevicesEndsOnABrokenReply) {
  // An empty text is a valid list without devices and is delivered as an empty vector, which the
  // caller can tell from the nullopt at the end. "00zz" is not a readable length, so the tracker
  // stops there.
  auto h = fake.serve(answers({kOkay}, prefixed("") + "00zz"));
  auto tracker = await_within(rt, adb.track_devices());
  ASSERT_TRUE(tracker) << text_of(tracker);
  EXPECT_EQ(await_within(rt, tracker->recv()), std::vector<Device>{});
  EXPECT_EQ(await_within(rt, tracker->recv()), std::nullopt);
  join_within(rt, h);
}

TEST_F(Operations, DroppingTheTrackerClosesItsConnection) {
  auto h = fake.serve([](tcp::socket& s) -> rt::Task<std::string> {
    auto start = answer_all(s, {kOkay}, prefixed("A device\n"));
    co_await std::move(start);
    // The server keeps the connection open for further changes; only the client ends it.
    auto rest = read_to_end(s);
    co_return co_await std::move(rest);
  });
  {
    // The block ends the tracker's life before the join. The script finishes only when its
    // connection closes, so the join would not return if the tracker's task kept the socket open.
    auto tracker = await_within(rt, adb.track_devices());
    ASSERT_TRUE(tracker) << text_of(tracker);
    EXPECT_EQ(await_within(rt, tracker->recv())->size(), 1u);
    // The tracker's task now waits on the socket for the next list.
  }
  EXPECT_EQ(join_within(rt, h), "") << "the tracker's connection closed";
}

TEST_F(Operations, TrackDevicesFailsWithTheServersWords) {
  // With FAIL in place of the OKAY the call itself fails, and the caller never gets a tracker.
  auto h = fake.serve(answers({"FAIL" + prefixed("no")}));
  EXPECT_EQ(await_within(rt, adb.track_devices()).error().text(), "adb: no");
  join_within(rt, h);
}

// ---- time limits ----

// Answers the requests in turn, then stays silent until the client closes the connection.
rt::Task<Requests> answer_then_hold(tcp::socket& s, std::vector<std::string> replies) {
  auto answering = answer_all(s, std::move(replies));
  Requests got = co_await std::move(answering);
  // What arrives here is thrown away; the read serves only to keep the connection open and silent
  // until the client leaves.
  auto rest = read_to_end(s);
  co_await std::move(rest);
  co_return got;
}

auto answers_then_hold(std::vector<std::string> replies) {
  return [replies](tcp::socket& s) { return answer_then_hold(s, replies); };
}

TEST_F(Operations, AHostRequestLeftUnansweredFailsAtItsLimitAndClosesTheConnection) {
  struct Case {
    const char* what;
    std::string reply;
  };
  // "OKAYffff" announces a text that never comes. The status and length are read in time, so this
  // row fails if the limit covers only the first bytes and not the whole reply.
  const Case cases[] = {
      {"no answer", ""},
      {"OKAY and a length without its text", "OKAYffff"},
      {"FAIL and a length without its text", "FAILffff"},
  };
  // The short limit is set on a separate AdbServer value, which keeps the test quick.
  const AdbServer limited = adb.with_request_limit(150ms);
  for (const Case& c : cases) {
    auto h = fake.serve(answers_then_hold({c.reply}));
    const auto start = rt::Clock::now();
    const auto got = await_within(rt, limited.mdns_services());
    EXPECT_EQ(text_of(got), "adb server did not answer host:mdns:services in time") << c.what;
    // Without this lower bound, a client that gave up at once with the same error would pass.
    EXPECT_GE(rt::Clock::now() - start, 150ms) << c.what;
    // The script ends only once the client has closed its end.
    EXPECT_EQ(join_within(rt, h), (Requests{"host:mdns:services"})) << c.what;
  }
}

TEST_F(Operations, StreamsHaveALimitUntilTheirOkayOnly) {
  const AdbServer limited = adb.with_request_limit(150ms);
  // The empty reply uses up the request but sends nothing, so the client is still waiting for its
  // OKAY when the limit ends.
  auto tracking = fake.serve(answers_then_hold({""}));
  EXPECT_EQ(await_within(rt, limited.track_devices()).error().text(),
            "adb server did not answer host:track-devices-l in time");
  join_within(rt, tracking);
  // The device is accepted and the silence starts at the second request, so the error must name
  // the shell request and not the transport one.
  auto shell = fake.serve(answers_then_hold({kOkay, ""}));
  EXPECT_EQ(await_within(rt, limited.shell_stream("A", "cat")).error().text(),
            "adb server did not answer shell,raw:cat in time");
  join_within(rt, shell);

  // Once started, a tracker waits as long as the server says nothing, and ends when it closes.
  auto quiet = fake.serve([](tcp::socket& s) -> rt::Task<Requests> {
    auto start = answer_all(s, {kOkay}, prefixed("A device\n"));
    auto got = co_await std::move(start);
    // The silence of 600 ms is four times the request limit, so a tracker that still kept the
    // limit would end too early.
    co_await rt::sleep(600ms);
    co_return got;
  });
  auto tracker = await_within(rt, limited.track_devices());
  ASSERT_TRUE(tracker) << text_of(tracker);
  EXPECT_EQ(await_within(rt, tracker->recv())->size(), 1u);
  const auto since = rt::Clock::now();
  EXPECT_EQ(await_within(rt, tracker->recv()), std::nullopt);
  // The clock starts after the first list was received, when part of the 600 ms may have passed.
  // 450 ms leaves room for that and is still three times the limit.
  EXPECT_GE(rt::Clock::now() - since, 450ms) << "the tracker ended before the server closed";
  join_within(rt, quiet);
}

// ---- the server's address and start ----

TEST(AdbServerAddress, DefaultsToLoopback5037OrThePortTheEnvironmentNames) {
  const char* saved = std::getenv("ANDROID_ADB_SERVER_PORT");
  // The value is copied because setenv and unsetenv below may invalidate the pointer from getenv.
  // The variable belongs to the whole process, so it is put back at the end for later tests.
  const std::optional<std::string> restore =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  // A null pointer means that the variable is unset. The value must be a whole port number from 1
  // to 65535; 0, 65536, other text and even a leading blank fall back to 5037.
  const std::pair<const char*, std::uint16_t> cases[] = {
      {nullptr, 5037}, {"5038", 5038}, {"65535", 65535}, {"0", 5037},
      {"65536", 5037}, {"abc", 5037},  {"", 5037},       {" 5038", 5037},
  };
  for (const auto& [value, port] : cases) {
    if (value)
      ::setenv("ANDROID_ADB_SERVER_PORT", value, 1);
    else
      ::unsetenv("ANDROID_ADB_SERVER_PORT");
    // Created anew in each turn, after the variable was set, because the default constructor picks
    // up the port.
    const AdbServer server;
    EXPECT_EQ(server.addr_text(), "127.0.0.1:" + std::to_string(port)) << (value ? value : "unset");
    EXPECT_EQ(server.program(), "adb");
  }
  if (restore)
    ::setenv("ANDROID_ADB_SERVER_PORT", restore->c_str(), 1);
  else
    ::unsetenv("ANDROID_ADB_SERVER_PORT");
}

TEST(AdbServerAddress, WithProgramKeepsTheAddress) {
  const AdbServer server(tcp::endpoint(asio::ip::make_address("::1"), 5039));
  // with_program returns a changed copy; `server` keeps its own program, as the last check shows.
  // An IPv6 address is printed in brackets, which sets it apart from the port.
  const AdbServer shipped = server.with_program("/opt/olvane/adb");
  EXPECT_EQ(shipped.program(), "/opt/olvane/adb");
  EXPECT_EQ(shipped.addr_text(), "[::1]:5039");
  EXPECT_EQ(server.program(), "adb");
}

TEST_F(Operations, EnsureRunningLeavesARunningServerAlone) {
  auto h = fake.serve([](tcp::socket& s) -> rt::Task<std::string> {
    auto rest = read_to_end(s);
    co_return co_await std::move(rest);
  });
  // The program would fail if it were started.
  const auto got = await_within(rt, adb.with_program("/nonexistent/adb").ensure_running());
  // A successful connection is enough: the client closes it again without sending a request, which
  // is why the script reads nothing.
  EXPECT_EQ(text_of(got), "ok");
  EXPECT_EQ(join_within(rt, h), "") << "a connection that was opened and closed";
}

// Gives each test a temporary folder of its own for fake programs, removed afterwards with its
// contents, and a client, `stopped`, whose address has no listener. ensure_running on that client
// therefore has to go on to start the program.
class EnsureRunning : public ::testing::Test {
 protected:
  EnsureRunning() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir_template[] = "/tmp/olvane-adb-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp");
    dir = dir_template;
  }
  ~EnsureRunning() override { std::filesystem::remove_all(dir); }

  // An executable shell script in the test's folder.
  std::filesystem::path script(const std::string& name, const std::string& body) {
    const auto p = dir / name;
    // The temporary stream is closed at the end of this statement. The file must be written out
    // and closed before it is run, since Linux refuses to execute a file that is open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
  }

  // Must stay above `stopped`: members are initialised in order of declaration, and
  // closed_endpoint(rt) needs the runtime.
  rt::Runtime rt{rt::RuntimeOptions{.workers = 2}};
  std::filesystem::path dir;
  AdbServer stopped{closed_endpoint(rt)};
};

TEST_F(EnsureRunning, ReportsAProgramThatCannotRun) {
  // The rows cover a name that PATH does not hold, a full path without a file, a program that
  // exits with 1, one that kills its own shell with signal 9, and a folder, which exists but
  // cannot be executed. The first two give the same message; the last is an i/o error, so "not
  // found" is kept for programs that are really absent.
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {"olvane-no-such-adb",
       "adb: `adb` not found in PATH; install android-tools (platform-tools)"},
      {dir / "missing", "adb: `adb` not found in PATH; install android-tools (platform-tools)"},
      {"/bin/false", "adb: `adb start-server` exited with exit status: 1"},
      {script("killed", "kill -9 $$"), "adb: `adb start-server` exited with signal: 9"},
      {dir, "i/o: Permission denied"},
  };
  for (const auto& [program, want] : cases)
    EXPECT_EQ(text_of(await_within(rt, stopped.with_program(program).ensure_running())), want)
        << program;
}

TEST_F(EnsureRunning, StartsTheServerOnItsPortAndConnectsOnceMore) {
  // The "server" only writes down how it was started and never listens.
  const auto args = dir / "args";
  // "$@" in quotes keeps the arguments apart and printf writes one per line, so the file shows
  // exactly where each argument ends.
  const auto fake_adb = script("adb", "printf '%s\\n' \"$@\" > '" + args.string() + "'");
  const auto got = await_within(rt, stopped.with_program(fake_adb).ensure_running());
  // The program succeeds but nothing listens afterwards, so the error comes from the new attempt
  // to connect and names the address.
  EXPECT_EQ(text_of(got), "adb server is not reachable at " + stopped.addr_text());
  std::ifstream in(args);
  // The extra parentheses around the first iterator keep the line from being read as the
  // declaration of a function.
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The port of the client's own address is handed on with -P; otherwise the server would start on
  // a port the client does not try.
  EXPECT_EQ(written, "-P\n" + std::to_string(stopped.addr().port()) + "\nstart-server\n");
}

}  // namespace
}  // namespace olvane::adb::test
