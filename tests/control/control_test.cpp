#include "control/control.h"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "proto/framing.h"
#include "rt/rt.h"
#include "support/await.h"

namespace olvane::control {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using olvane::test::await_within;

// The screen server's control socket, played by the test: a listener on 127.0.0.1 and the
// connection it accepted.
struct Phone {
  rt::Runtime rt{{.workers = 2}};
  tcp::acceptor acceptor{rt.handle().executor(), {asio::ip::address_v4::loopback(), 0}};

  // Connects the desktop's side and accepts the phone's end of it.
  std::pair<Connection, tcp::socket> open() {
    auto c = await_within(rt, connect(acceptor.local_endpoint().port()));
    if (!c) throw std::runtime_error("connect: " + c.error().text());
    tcp::socket peer = await_within(rt, acceptor.async_accept(asio::use_awaitable));
    return {std::move(*c), std::move(peer)};
  }

  TaskEnd ended(const Closed& closed) { return await_within(rt, closed.ended()); }
};

rt::Task<void> send_bytes(tcp::socket& s, Bytes bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
}

rt::Task<void> send_frames(tcp::socket& s, std::vector<proto::Envelope> messages) {
  for (const auto& m : messages) {
    auto op = proto::write_frame(s, m);
    auto r = co_await std::move(op);
    EXPECT_TRUE(r) << r.error().text();
  }
}

// The next message the desktop sent; nothing at the end of the stream.
rt::Task<std::optional<proto::Envelope>> next_frame(tcp::socket& s) {
  auto op = proto::read_frame(s);
  auto r = co_await std::move(op);
  EXPECT_TRUE(r) << r.error().text();
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

proto::ClipboardUpdate clip(std::string text) {
  proto::ClipboardUpdate u;
  u.set_text(std::move(text));
  return u;
}

std::string error_text(const TaskEnd& end) { return end ? "success" : end.error().text(); }

TEST(Control, MessagesFromTwoThreadsArriveWholeAndInEachThreadsOrder) {
  Phone phone;
  auto [conn, peer] = phone.open();
  constexpr int kPerThread = 400;
  auto queue_from = [](Sender sender, int thread) {
    for (int i = 0; i < kPerThread; ++i) {
      // Texts of varying length make frames of varying size, so a torn frame would show.
      proto::InjectText m;
      m.set_text(std::to_string(thread) + ":" + std::to_string(i) + ":" +
                 std::string(static_cast<std::size_t>(i % 97) * 13, 'x'));
      sender.send(std::move(m));
    }
  };
  std::thread a(queue_from, conn.sender, 0);
  std::thread b(queue_from, conn.sender, 1);
  a.join();
  b.join();
  conn.sender = Sender();  // the last Sender: the writer ends once the queue is drained

  int next[2] = {0, 0};
  for (int n = 0; n < 2 * kPerThread; ++n) {
    auto frame = await_within(phone.rt, next_frame(peer));
    ASSERT_TRUE(frame) << "after " << n << " messages";
    const auto* text = proto::get_if<proto::InjectText>(*frame);
    ASSERT_NE(text, nullptr);
    const int thread = text->text()[0] - '0';
    ASSERT_TRUE(thread == 0 || thread == 1) << text->text();
    const int i = next[thread]++;
    EXPECT_EQ(text->text(), std::to_string(thread) + ":" + std::to_string(i) + ":" +
                                std::string(static_cast<std::size_t>(i % 97) * 13, 'x'));
  }
  EXPECT_EQ(next[0], kPerThread);
  EXPECT_EQ(next[1], kPerThread);
  EXPECT_EQ(error_text(phone.ended(conn.closed)), "success");
}

// A window sends input without seeing the wire messages: each call becomes the message the
// screen server expects, with the values it expects.
TEST(Control, WindowInputArrivesAsTheWireMessages) {
  Phone phone;
  auto [conn, peer] = phone.open();
  conn.sender.touch(TouchAction::Move, 0.25f, 0.75f);
  conn.sender.scroll(0.5f, 1.0f, -2.0f, 3.0f);
  conn.sender.key(KeyAction::Up, 61, 0x1001);
  conn.sender.inject_text("привет");
  conn.sender.rotate_screen();

  std::vector<proto::Envelope> expected;
  proto::Touch touch;
  touch.set_action(proto::Touch::ACTION_MOVE);
  touch.set_x(0.25f);
  touch.set_y(0.75f);
  touch.set_pressure(1.0f);
  expected.push_back(proto::wrap(touch));
  proto::Scroll scroll;
  scroll.set_x(0.5f);
  scroll.set_y(1.0f);
  scroll.set_h(-2.0f);
  scroll.set_v(3.0f);
  expected.push_back(proto::wrap(scroll));
  proto::Key key;
  key.set_action(proto::Key::ACTION_UP);
  key.set_keycode(61);
  key.set_meta_state(0x1001);
  expected.push_back(proto::wrap(key));
  proto::InjectText text;
  text.set_text("привет");
  expected.push_back(proto::wrap(text));
  expected.push_back(proto::wrap(proto::RotateScreen()));
  for (const auto& want : expected) {
    auto frame = await_within(phone.rt, next_frame(peer));
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, want) << proto::debug_string(*frame);
  }
}

TEST(Control, QueuingAfterThePhoneClosedNeitherBlocksNorFails) {
  Phone phone;
  auto [conn, peer] = phone.open();
  peer.close();
  EXPECT_EQ(phone.ended(conn.closed), tl::unexpected(ControlError::connection_closed()));
  // The writer may still be writing into the dead connection or may have failed by now;
  // either way queuing returns at once.
  for (int i = 0; i < 1000; ++i) conn.sender.send(proto::RotateScreen());
  const Sender copy = conn.sender;
  copy.send(proto::FindPhone());
}

TEST(Control, AMessageTooLargeToFrameEndsTheWriterWithProtocol) {
  Phone phone;
  auto [conn, peer] = phone.open();
  proto::Key first;
  first.set_keycode(66);
  conn.sender.send(first);
  proto::InjectText huge;
  huge.set_text(std::string(proto::MAX_FRAME, 'a'));
  conn.sender.send(std::move(huge));

  auto frame = await_within(phone.rt, next_frame(peer));
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, proto::wrap(first));
  const TaskEnd end = phone.ended(conn.closed);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), ControlError::Kind::Protocol);
  // The body: a tag byte and a 4-byte length for field 9, the same again for the text.
  EXPECT_EQ(end.error().text(), "protocol: frame of " + std::to_string(proto::MAX_FRAME + 10) +
                                    " bytes exceeds limit of 16777216");
}

TEST(Control, PongHelloAndOtherMessagesAreIgnored) {
  Phone phone;
  auto [conn, peer] = phone.open();
  proto::Hello hello;
  hello.set_component_version("1");
  proto::Pong pong;
  pong.set_nonce(7);
  await_within(phone.rt,
               send_frames(peer, {proto::wrap(hello), proto::wrap(pong), proto::Envelope(),
                                  proto::wrap(clip("one")), proto::wrap(proto::Ping()),
                                  proto::wrap(proto::Touch()), proto::wrap(clip("two"))}));
  peer.shutdown(tcp::socket::shutdown_send);

  std::vector<std::string> got;
  while (auto update = await_within(phone.rt, conn.clipboard.recv())) got.push_back(update->text());
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(phone.ended(conn.closed), tl::unexpected(ControlError::connection_closed()));
}

rt::Task<void> send_updates(tcp::socket& peer, int count, std::size_t size) {
  for (int i = 0; i < count; ++i) {
    auto op = send_frames(peer, {proto::wrap(clip(std::to_string(i) + std::string(size, '.')))});
    co_await std::move(op);
  }
}

TEST(Control, SixteenUnreadClipboardUpdatesHoldTheReaderBack) {
  Phone phone;
  auto [conn, peer] = phone.open();
  // One update more than the channel holds, then the end of the stream: a reader that
  // waits for room with the 17th never gets to see the end.
  constexpr int kUpdates = static_cast<int>(CLIPBOARD_CAPACITY) + 1;
  await_within(phone.rt, send_updates(peer, kUpdates, 100));
  peer.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(await_within(phone.rt, rt::timeout(300ms, conn.closed.ended())), std::nullopt)
      << "the reader went on with 16 updates unread";

  auto first = await_within(phone.rt, conn.clipboard.recv());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text(), "0" + std::string(100, '.'));
  // Room for one: the 17th goes in, and the reader reaches the end.
  EXPECT_EQ(phone.ended(conn.closed), tl::unexpected(ControlError::connection_closed()));
  for (int i = 1; i < kUpdates; ++i) {
    auto update = await_within(phone.rt, conn.clipboard.recv());
    ASSERT_TRUE(update) << i;
    EXPECT_EQ(update->text(), std::to_string(i) + std::string(100, '.'));
  }
  EXPECT_FALSE(await_within(phone.rt, conn.clipboard.recv()));
}

TEST(Control, UpdatesNobodyReceivesAreDroppedAndReadingGoesOn) {
  Phone phone;
  auto [conn, peer] = phone.open();
  conn.clipboard = rt::Receiver<proto::ClipboardUpdate>();
  await_within(phone.rt, send_updates(peer, 3 * static_cast<int>(CLIPBOARD_CAPACITY), 10));
  peer.shutdown(tcp::socket::shutdown_send);
  // The end of the stream is only seen by a reader that got past every update.
  EXPECT_EQ(phone.ended(conn.closed), tl::unexpected(ControlError::connection_closed()));
}

struct ReaderEnd {
  const char* name;
  Bytes sent;  // then the phone closes its sending side
  bool reset;  // or resets the connection
  std::string want;
};

class ReaderEnds : public ::testing::TestWithParam<ReaderEnd> {};

TEST_P(ReaderEnds, EndTheConnectionWith) {
  const ReaderEnd& c = GetParam();
  Phone phone;
  auto [conn, peer] = phone.open();
  await_within(phone.rt, send_bytes(peer, c.sent));
  if (c.reset) {
    peer.set_option(asio::socket_base::linger(true, 0));
    peer.close();
  } else {
    peer.shutdown(tcp::socket::shutdown_send);
  }
  EXPECT_EQ(error_text(phone.ended(conn.closed)), c.want);
  // The reader's end closes the clipboard channel.
  EXPECT_FALSE(await_within(phone.rt, conn.clipboard.recv()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderEnds,
    ::testing::Values(
        ReaderEnd{"clean_close", {}, false, "connection to server closed"},
        ReaderEnd{"close_inside_a_prefix", {0, 0}, false, "connection to server closed"},
        ReaderEnd{"close_inside_a_body", {0, 0, 0, 5, 0x2A, 0}, false, "i/o: End of file"},
        ReaderEnd{"frame_over_the_limit",
                  {1, 0, 0, 1},
                  false,
                  "protocol: frame of 16777217 bytes exceeds limit of 16777216"},
        ReaderEnd{"body_that_does_not_decode",
                  {0, 0, 0, 2, 0xFF, 0xFF},
                  false,
                  "protocol: decode: invalid Envelope"},
        ReaderEnd{"reset", {}, true, "i/o: Connection reset by peer"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Control, DroppingTheGuardClosesTheConnection) {
  Phone phone;
  auto [conn, peer] = phone.open();
  auto waiting = conn.closed.ended();
  { Closed gone = std::move(conn.closed); }
  // The Sender and the clipboard receiver are still held: only the guard ended the tasks.
  EXPECT_EQ(await_within(phone.rt, next_frame(peer)), std::nullopt);
  EXPECT_FALSE(await_within(phone.rt, conn.clipboard.recv()));
  EXPECT_EQ(await_within(phone.rt, std::move(waiting)),
            tl::unexpected(ControlError::connection_closed()));
  conn.sender.send(proto::RotateScreen());
}

TEST(Control, ConnectionRefusedIsIo) {
  rt::Runtime rt({.workers = 2});
  std::uint16_t port = 0;
  {
    tcp::acceptor a(rt.handle().executor(), {asio::ip::address_v4::loopback(), 0});
    port = a.local_endpoint().port();
  }
  auto c = await_within(rt, connect(port));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), ControlError::io(make_error_code(asio::error::connection_refused)));
  EXPECT_EQ(c.error().text(), "i/o: Connection refused");
}

TEST(ControlError, DisplayTexts) {
  EXPECT_EQ(ControlError::protocol(proto::FrameError::too_large(16777217)).text(),
            "protocol: frame of 16777217 bytes exceeds limit of 16777216");
  EXPECT_EQ(ControlError::protocol(proto::FrameError::decode("invalid Envelope")).text(),
            "protocol: decode: invalid Envelope");
  const auto eof = make_error_code(asio::error::eof);
  EXPECT_EQ(ControlError::io(eof).text(), "i/o: " + eof.message());
  EXPECT_EQ(ControlError::connection_closed().text(), "connection to server closed");
}

}  // namespace
}  // namespace olvane::control
