/*
 * Checks the ADB client's framing of requests and replies over loopback TCP, against a server
 * scripted by the test. A case first hands a script to the fake server, then runs the client call
 * and compares its result as text, and last joins the script to see what the server received. The
 * script has to be started before the call is awaited, because the client waits for its reply.
 */
#include "adb/wire.h"

#include <gtest/gtest.h>

#include "support.h"

namespace olvane::adb::test {
namespace {

using Wire = FakeServerTest;

// Reads one request, sends `reply`; the request it read.
rt::Task<std::string> answer_with(tcp::socket& s, std::string reply) {
  // The request is read to its end before the reply goes out: closing a socket with unread input
  // can reset the connection, and the client might then see a reset where a case expects the end
  // of the stream.
  auto read = read_request(s);
  std::string request = co_await std::move(read);
  auto write = send(s, reply);
  co_await std::move(write);
  co_return request;
}

// A script that answers one request with `reply` and closes.
auto answer(std::string reply) {
  // The lambda is a plain function that passes a copy of `reply` to the coroutine, which keeps it
  // in its own frame.
  return [reply](tcp::socket& s) { return answer_with(s, reply); };
}

TEST_F(Wire, RequestsArePrefixedWithTheirLengthInLowerCaseHex) {
  // 12 shows the zero padding and the lower-case digit; 65535 is the largest length four
  // hexadecimal digits can hold.
  const std::pair<std::size_t, std::string> cases[] = {
      {0, "0000"}, {12, "000c"}, {255, "00ff"}, {0xabc, "0abc"}, {65535, "ffff"}};
  for (const auto& [size, prefix] : cases) {
    // read_request would drop the prefix, so this script reads both parts itself and returns the
    // digits as they were sent: size 12 gives "000c", a blank and twelve r's. An unreadable prefix
    // counts as length 0, which leaves the payload empty and fails the comparison below.
    auto h = fake.serve([](tcp::socket& s) -> rt::Task<std::string> {
      auto head = read_exact(s, 4);
      const std::string digits = co_await std::move(head);
      auto body = read_exact(s, parse_length_prefix(digits).value_or(0));
      const std::string payload = co_await std::move(body);
      auto reply = send(s, "OKAY" + prefixed(""));
      co_await std::move(reply);
      co_return digits + " " + payload;
    });
    const std::string payload(size, 'r');
    EXPECT_EQ(text_of(await_within(rt, adb.query(payload))), "ok: ") << size;
    EXPECT_EQ(join_within(rt, h), prefix + " " + payload) << size;
  }
}

TEST_F(Wire, ARequestTooLongFailsBeforeAnythingIsWritten) {
  // read_to_end returns only once a client has connected and closed its end, so joining this
  // script also proves that a connection was made.
  auto h = fake.serve([](tcp::socket& s) -> rt::Task<std::string> {
    auto all = read_to_end(s);
    co_return co_await std::move(all);
  });
  // One byte more than the prefix can express.
  const auto got = await_within(rt, adb.query(std::string(65536, 'r')));
  EXPECT_EQ(text_of(got), "adb protocol: request too long: 65536 bytes");
  EXPECT_EQ(got.error().kind, AdbError::Kind::Protocol);
  EXPECT_EQ(join_within(rt, h), "") << "the connection closed with nothing sent";
}

// Replies to one query: status words, length prefixes, FAIL texts and replies cut short.
TEST_F(Wire, ReadsStatusAndLengthPrefixedReplies) {
  // `name` only labels a failure; `want` is the form text_of gives, "ok: " plus the text or the
  // error's own text.
  struct Case {
    const char* name;
    std::string reply;
    std::string want;
  };
  // Lengths count raw bytes before any replacement: the invalid UTF-8 case announces 3 and yields
  // 7, as two bytes become three each. Its literals are split because a hex escape would swallow
  // the following "A". Bad prefixes are reported as decimal byte values, so "001g" is [48, 48, 49,
  // 103]. In the cut-short cases the announced length exceeds what arrives: "000a" promises 10
  // bytes and 3 follow.
  const Case cases[] = {
      {"okay and text", "OKAY" + prefixed("0029"), "ok: 0029"},
      {"empty text", "OKAY0000", "ok: "},
      {"upper-case hex length", "OKAY000A0123456789", "ok: 0123456789"},
      {"invalid UTF-8 replaced",
       "OKAY0003\xFF\xFE"
       "A",
       "ok: \xEF\xBF\xBD\xEF\xBF\xBD"
       "A"},
      {"FAIL with text", "FAIL" + prefixed("device offline"), "adb: device offline"},
      {"FAIL without text", "FAIL0000", "adb: "},
      {"lower-case status", "okay", "adb protocol: unexpected status \"okay\""},
      {"status with quotes and controls", std::string("\0K\"\n", 4),
       "adb protocol: unexpected status \"\\0K\\\"\\n\""},
      {"status not UTF-8", "\xFFOKA", "adb protocol: unexpected status \"\xEF\xBF\xBDOKA\""},
      {"length not hex", "OKAY001g", "adb protocol: bad length prefix [48, 48, 49, 103]"},
      {"length with a sign", "OKAY+fff", "adb protocol: bad length prefix [43, 102, 102, 102]"},
      {"length with 0x", "OKAY0x1f", "adb protocol: bad length prefix [48, 120, 49, 102]"},
      {"length with blanks", "OKAY 12 ", "adb protocol: bad length prefix [32, 49, 50, 32]"},
      {"length not UTF-8",
       "OKAY\xC3\xA9"
       "00",
       "adb protocol: bad length prefix [195, 169, 48, 48]"},
      {"FAIL with a bad length", "FAILxxxx",
       "adb protocol: bad length prefix [120, 120, 120, 120]"},
      {"closed before the status", "", "i/o: unexpected end of stream"},
      {"closed inside the status", "OK", "i/o: unexpected end of stream"},
      {"closed inside the length", "OKAY00", "i/o: unexpected end of stream"},
      {"closed inside the text", "OKAY000aabc", "i/o: unexpected end of stream"},
      {"closed inside a FAIL text", "FAIL0010device", "i/o: unexpected end of stream"},
  };
  for (const auto& c : cases) {
    // A script serves a single connection, so each case needs a fresh one.
    auto h = fake.serve(answer(c.reply));
    EXPECT_EQ(text_of(await_within(rt, adb.query("host:version"))), c.want) << c.name;
    EXPECT_EQ(join_within(rt, h), "host:version") << c.name;
  }
}

TEST_F(Wire, AServerThatIsNotThereIsUnreachable) {
  // The fixture's own port would not do: its acceptor is already listening, so a connection there
  // succeeds even without a script.
  const AdbServer gone(closed_endpoint(rt));
  const auto got = await_within(rt, gone.query("host:version"));
  EXPECT_EQ(got.error(), AdbError::unreachable(gone.addr_text()));
  EXPECT_EQ(got.error().text(), "adb server is not reachable at " + gone.addr_text());
  EXPECT_TRUE(gone.addr_text().starts_with("127.0.0.1:"));
}

TEST_F(Wire, RequestHandsOverTheConnectionRightAfterTheOkay) {
  auto h = fake.serve([](tcp::socket& s) -> rt::Task<std::string> {
    auto read = read_request(s);
    const std::string request = co_await std::move(read);
    // Status and following bytes go out in one write, so they may arrive together. A client that
    // read past the four status bytes would swallow "rest", which the caller must still find on
    // the socket.
    auto reply = send(s, "OKAYrest");
    co_await std::move(reply);
    co_return request;
  });
  auto conn = await_within(rt, adb.request("host:transport-any"));
  ASSERT_TRUE(conn) << text_of(conn);
  // This ends when the script returns and its socket closes.
  std::string rest = await_within(rt, read_to_end(*conn));
  EXPECT_EQ(rest, "rest");
  EXPECT_EQ(join_within(rt, h), "host:transport-any");
}

}  // namespace
}  // namespace olvane::adb::test
