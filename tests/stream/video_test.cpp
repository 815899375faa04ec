/*
 * Feeds VideoClient scripted packet streams from a phone played over loopback TCP and compares
 * each result of next() with an expected unit or error text. The table of scripts covers
 * configuration handling, truncated streams, oversized lengths and a reset, all through one
 * parameterized test. Separate tests cover a packet at the size limit, the camera request and
 * refused connections. In the tests with a phone the order is connect, accept, read the request,
 * then send packets.
 */
#include "stream/video.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "phone.h"

namespace olvane::stream {

// Readable failures: the unit's fields and size instead of a raw dump.
void PrintTo(const AccessUnit& u, std::ostream* os) {
  *os << "AccessUnit{" << u.data.size() << " bytes, pts " << u.pts << ", key " << u.key_frame
      << ", config " << u.config << "}";
}

namespace {

using namespace test;

// The two top bits of a header's first eight bytes are flags and the other 62 carry the time, so a
// flag and a time are combined with OR: kKey | 1000000 is a key frame at pts 1000000.
constexpr std::uint64_t kConfig = std::uint64_t{1} << 63;
constexpr std::uint64_t kKey = std::uint64_t{1} << 62;
const VideoParams kParams{.max_size = 1920, .bit_rate = 8000000, .max_fps = 60};

// What one call of next() gives: a unit, or an error's text.
using Outcome = std::variant<AccessUnit, std::string>;

// Makes one call of next() and compares it with the wanted alternative. The wanted value and the
// step name are taken by value, so they live in the coroutine frame and callers may pass
// temporaries. The client is held by reference and must outlive the task.
rt::Task<void> expect_outcome(VideoClient& client, Outcome want, std::string step) {
  auto op = client.next();
  auto got = co_await std::move(op);
  if (const auto* unit = std::get_if<AccessUnit>(&want)) {
    EXPECT_TRUE(got) << step << ": " << (got ? "" : got.error().text());
    if (got) {
      EXPECT_EQ(*got, *unit) << step;
    }
  } else {
    // A unit where an error was wanted fails here, and the guard below keeps error() from being
    // called on a success.
    EXPECT_FALSE(got) << step;
    if (!got) {
      EXPECT_EQ(got.error().text(), std::get<std::string>(want)) << step;
    }
  }
}

// One scripted connection. The list of outcomes must not be empty and must end with an error text,
// because the test asks for its last entry a second time.
struct Script {
  const char* name;
  Bytes sent;  // what the phone sends after the request, before it closes
  bool reset;  // the phone resets the connection instead of closing it
  std::vector<Outcome> want;
};

class VideoScript : public ::testing::TestWithParam<Script> {};

// The phone answers the screen request with the script's bytes and closes; each next()
// gives the script's next outcome, and the final error stays.
TEST_P(VideoScript, Plays) {
  const Script& script = GetParam();
  rt::Runtime rt({.workers = 2});
  Phone phone(rt);
  await_within(rt, [](Phone& phone, const Script& script) -> rt::Task<void> {
    auto connect = VideoClient::connect(phone.port(), kParams);
    auto client = co_await std::move(connect);
    EXPECT_TRUE(client) << (client ? "" : client.error().text());
    if (!client) co_return;
    auto accept = phone.accept();
    tcp::socket peer = co_await std::move(accept);
    auto request = read_exact(peer, 12);
    const Bytes asked = co_await std::move(request);
    // The parameters as three big-endian words: 1920 is 0x0780, 8000000 is 0x7A1200 and 60 is
    // 0x3C.
    EXPECT_EQ(asked, (Bytes{0, 0, 7, 0x80, 0, 0x7A, 0x12, 0, 0, 0, 0, 0x3C}));
    // The whole script is written before the client reads anything, so scripts must stay small
    // enough for the socket buffers. A larger stream needs a concurrent writer, as in the 16 MiB
    // test.
    auto out = send(peer, script.sent);
    co_await std::move(out);
    if (script.reset)
      reset(peer);
    else
      peer.shutdown(tcp::socket::shutdown_send);
    for (std::size_t i = 0; i < script.want.size(); ++i) {
      auto step = expect_outcome(*client, script.want[i], "step " + std::to_string(i));
      co_await std::move(step);
    }
    auto again = expect_outcome(*client, script.want.back(), "after the end");
    co_await std::move(again);
  }(phone, script));
}

// The three byte ranges, from 0xC0, 0x10 and 0x20, don't overlap, so a piece that is lost or
// joined in the wrong order changes the comparison.
const Bytes kCfg16 = counting(16, 0xC0);
const Bytes kPic5 = counting(5, 0x10);
const Bytes kPic7 = counting(7, 0x20);

AccessUnit unit(Bytes data, std::uint64_t pts, bool key, bool config) {
  return AccessUnit{.data = std::move(data), .pts = pts, .key_frame = key, .config = config};
}

// A unit that takes a pending configuration has it in front of its data: 16 plus 5 bytes give 21.
// In the replacement script the key picture has length 0, so its unit holds just the newer four
// configuration bytes, with the picture's pts 7 and not the configuration's 5. An end before or
// inside a header counts as the phone closing, while an end inside a payload is an I/O error. The
// oversized scripts send a header alone, so the refusal has to come from the length, before any
// payload is read.
INSTANTIATE_TEST_SUITE_P(
    Scripts, VideoScript,
    ::testing::Values(
        Script{
            "configuration_goes_in_front_of_the_next_picture_only",
            join({header(kConfig, 16), kCfg16, header(kKey | 1000000, 5), kPic5, header(1033333, 7),
                  kPic7}),
            false,
            {unit(join({kCfg16, kPic5}), 1000000, true, true), unit(kPic7, 1033333, false, false),
             std::string("video stream closed by the phone")}},
        Script{"a_newer_configuration_replaces_the_pending_one",
               join({header(kConfig, 3), counting(3, 1), header(kConfig | 5, 4), counting(4, 9),
                     header(kKey | 7, 0), header(8, 2), counting(2, 50)}),
               false,
               {unit(counting(4, 9), 7, true, true), unit(counting(2, 50), 8, false, false),
                std::string("video stream closed by the phone")}},
        Script{"a_configuration_without_a_picture_is_never_returned",
               join({header(kConfig, 16), kCfg16}),
               false,
               {std::string("video stream closed by the phone")}},
        Script{"end_before_a_header", {}, false, {std::string("video stream closed by the phone")}},
        Script{"end_inside_a_header",
               Bytes(5, 0),
               false,
               {std::string("video stream closed by the phone")}},
        Script{"end_inside_a_payload",
               join({header(kKey, 10), counting(4, 0)}),
               false,
               {std::string("video: End of file")}},
        Script{"end_inside_a_payload_after_a_configuration",
               join({header(kConfig, 16), kCfg16, header(0, 10), counting(9, 0)}),
               false,
               {std::string("video: End of file")}},
        Script{"packet_over_16_MiB",
               header(0, 16777217),
               false,
               {std::string("video protocol: video packet of 16777217 bytes")}},
        Script{"oversized_configuration",
               join({header(kConfig, 0xFFFFFFFF)}),
               false,
               {std::string("video protocol: video packet of 4294967295 bytes")}},
        Script{"reset", {}, true, {std::string("video: Connection reset by peer")}}),
    [](const auto& info) { return std::string(info.param.name); });

// Sends and closes the sending side. The socket stays open until its owner drops it: a
// socket closed with megabytes still in flight can be reset by the kernel.
rt::Task<void> send_and_end(tcp::socket& peer, Bytes bytes) {
  // Works on the caller's socket by reference, so the caller must keep it alive until this task
  // has finished.
  auto op = send(peer, std::move(bytes));
  co_await std::move(op);
  peer.shutdown(tcp::socket::shutdown_send);
}

TEST(VideoClient, AcceptsAPacketOfExactly16MiB) {
  rt::Runtime rt({.workers = 2});
  Phone phone(rt);
  // Exactly the limit must pass; the script with 16777217 bytes is one byte over and must fail.
  Bytes payload = counting(MAX_PACKET, 3);
  await_within(rt, [](rt::Runtime& rt, Phone& phone, const Bytes& payload) -> rt::Task<void> {
    auto connect = VideoClient::connect(phone.port(), kParams);
    auto client = co_await std::move(connect);
    EXPECT_TRUE(client);
    if (!client) co_return;
    auto accept = phone.accept();
    tcp::socket peer = co_await std::move(accept);
    // More than the socket buffers hold: the phone writes while the client reads.
    auto writer =
        rt.handle().spawn(send_and_end(peer, join({header(kKey | 42, MAX_PACKET), payload})));
    // The read has to come before the join below: the writer can't finish until the client drains
    // the socket, so waiting for it first would leave both sides stuck.
    auto first = client->next();
    auto got = co_await std::move(first);
    EXPECT_TRUE(got) << (got ? "" : got.error().text());
    if (got) {
      EXPECT_EQ(got->data.size(), MAX_PACKET);
      // Compared as a bool, so that a mismatch doesn't print megabytes of bytes.
      EXPECT_TRUE(got->data == payload);
      EXPECT_EQ(got->pts, 42u);
    }
    auto done = writer.join();
    const auto written = co_await std::move(done);
    EXPECT_TRUE(written);
    auto last = client->next();
    auto end = co_await std::move(last);
    EXPECT_EQ(end.error(), VideoError::phone_closed());
  }(rt, phone, payload));
}

TEST(VideoClient, CameraRequestThenPackets) {
  rt::Runtime rt({.workers = 2});
  Phone phone(rt);
  await_within(rt, [](Phone& phone) -> rt::Task<void> {
    const VideoParams params{.max_size = 1280, .bit_rate = 8000000, .max_fps = 30};
    auto connect = VideoClient::connect_camera(phone.port(), true, params, false);
    auto client = co_await std::move(connect);
    EXPECT_TRUE(client);
    if (!client) co_return;
    auto accept = phone.accept();
    tcp::socket peer = co_await std::move(accept);
    // Twenty bytes: a four-byte camera selector, the twelve bytes of parameters and a four-byte
    // aspect word.
    auto request = read_exact(peer, 20);
    // The expected bytes come from the encoder itself, so this checks that the client sends them
    // unchanged; the layout is pinned down by the wire tests.
    const auto want = camera_request(true, params, false);
    const Bytes asked = co_await std::move(request);
    EXPECT_EQ(asked, Bytes(want.begin(), want.end()));
    auto out = send(peer, join({header(kConfig, 16), kCfg16, header(kKey | 5, 5), kPic5}));
    co_await std::move(out);
    auto step = expect_outcome(*client, unit(join({kCfg16, kPic5}), 5, true, true), "camera");
    co_await std::move(step);
  }(phone));
}

// The port was free a moment ago and has no listener, so both ways to connect must report an I/O
// error instead of a client.
TEST(VideoClient, ConnectionRefusedIsIo) {
  rt::Runtime rt({.workers = 2});
  const std::uint16_t port = closed_port(rt);
  auto got = await_within(rt, VideoClient::connect(port, kParams));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), VideoError::io(make_error_code(asio::error::connection_refused)));
  auto camera = await_within(rt, VideoClient::connect_camera(port, false, kParams, true));
  ASSERT_FALSE(camera);
  EXPECT_EQ(camera.error().kind(), VideoError::Kind::Io);
}

}  // namespace
}  // namespace olvane::stream
