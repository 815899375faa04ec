/*
 * Runs a ScreenServer inside the test process and plays the desktop against it. The fixture starts
 * the server on its own runtime and hands it one end of a loopback connection under a socket name;
 * the test then sends the opening request and reads messages, video packets or sound from the
 * other end. The helpers are coroutines, which the test thread runs through await_within. What the
 * server recorded is read back from events.jsonl in a temporary folder. Some tests also write the
 * received video to a file there and have ffprobe decode it, so that program must be installed.
 */
#include "screen/screen_server.h"

#include <gtest/gtest.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "proto/envelope.h"
#include "proto/framing.h"
#include "rt/rt.h"
#include "support/await.h"

namespace olvane::sim {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using asio::ip::tcp;
using olvane::test::await_within;

// Makes an operation return its error code and byte count as a tuple instead of throwing, so the
// end of a stream is an ordinary result here.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// Given to the server in its options and expected back in its Hello.
constexpr std::string_view kVersion = "0.1.0-00000000000000aa";

// ---- the desktop's side of each socket ----

std::string be32(std::uint32_t v) {
  // Most significant byte first: the shift runs 24, 16, 8, 0 and the cast keeps the low byte, so
  // 1280 (0x500) becomes 00 00 05 00.
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (24 - 8 * i));
  return out;
}

std::string screen_request(std::uint32_t max_size, std::uint32_t bit_rate, std::uint32_t max_fps) {
  return be32(max_size) + be32(bit_rate) + be32(max_fps);
}

std::string camera_request(bool front, std::uint32_t max_size, std::uint32_t max_fps, bool wide) {
  // Five words, 20 bytes: the camera, the three words of a screen request with a fixed bit rate,
  // and the shape, where 0 is wide and 1 is not.
  return be32(front ? 1 : 0) + screen_request(max_size, 8'000'000, max_fps) + be32(wide ? 0 : 1);
}

// `bytes` is taken by value so that it lives in the coroutine frame until the write is done. With
// a reference, the caller's string could be gone while the write is suspended.
rt::Task<bool> send_bytes(tcp::socket& s, std::string bytes) {
  auto write = asio::async_write(s, asio::buffer(bytes), kNoThrow);
  auto [ec, n] = co_await std::move(write);
  (void)n;
  co_return !ec;
}

rt::Task<bool> send_msg(tcp::socket& s, proto::Envelope envelope) {
  auto write = proto::write_frame(s, envelope);
  auto r = co_await std::move(write);
  co_return r.has_value();
}

// The next frame's envelope; nothing at the end of the stream; the error otherwise.
rt::Task<tl::expected<std::optional<proto::Envelope>, proto::FrameError>> next_msg(tcp::socket& s) {
  auto read = proto::read_frame(s);
  co_return co_await std::move(read);
}

// Up to `n` bytes: fewer when the stream ended or failed first.
rt::Task<std::string> read_bytes(tcp::socket& s, std::size_t n) {
  std::string out(n, '\0');
  auto read = asio::async_read(s, asio::buffer(out), kNoThrow);
  auto [ec, got] = co_await std::move(read);
  (void)ec;
  // The count is right even when the read failed part way, so the error can be dropped: callers
  // learn of an early end from the shorter size.
  out.resize(got);
  co_return out;
}

// Everything until the stream ends; `ended` tells whether it did so cleanly.
struct Rest {
  std::string bytes;
  bool clean_end = false;
};
rt::Task<Rest> read_to_end(tcp::socket& s) {
  Rest rest;
  std::array<char, 4096> buf{};
  for (;;) {
    auto read = s.async_read_some(asio::buffer(buf), kNoThrow);
    auto [ec, n] = co_await std::move(read);
    // Appended before the error is looked at, so bytes that arrive along with one are not lost.
    rest.bytes.append(buf.data(), n);
    if (ec) {
      // Only an end of file counts as clean. A reset also ends the loop but leaves the flag false.
      rest.clean_end = ec == asio::error::eof;
      co_return rest;
    }
  }
}

// A packet as it came off the socket. `payload` is shorter than `announced` when the stream was
// cut, and empty when only the header was asked for.
struct Packet {
  bool config = false;
  bool key = false;
  std::uint64_t pts = 0;
  std::uint32_t announced = 0;  // the header's payload length
  std::string payload;          // what arrived of it
};

std::uint64_t from_be(std::string_view b) {
  std::uint64_t v = 0;
  // The loop variable is unsigned so that a byte above 0x7f is not sign-extended into the higher
  // bits. The bytes 01 00 give 256; up to eight bytes fit.
  for (unsigned char c : b) v = v << 8 | c;
  return v;
}

// One video packet; with `payload` false only its header. Nothing when no header came.
rt::Task<std::optional<Packet>> next_packet(tcp::socket& s, bool payload = true) {
  auto read_header = read_bytes(s, 12);
  const std::string header = co_await std::move(read_header);
  // A header cut short counts as no packet, just like a stream that ended between packets.
  if (header.size() < 12) co_return std::nullopt;
  Packet p;
  // The first eight bytes hold two flags above a 62-bit time stamp, and the last four hold the
  // payload length. For example, 0x400000000000C350 is a key frame at 50,000.
  const std::uint64_t head = from_be(std::string_view(header).substr(0, 8));
  p.config = (head >> 63) & 1;
  p.key = (head >> 62) & 1;
  p.pts = head & ((1ULL << 62) - 1);
  p.announced = static_cast<std::uint32_t>(from_be(std::string_view(header).substr(8, 4)));
  // Without this read the payload stays in the socket, and a further call would take its bytes for
  // a header. Header-only must therefore be the last read on a connection.
  if (payload) {
    auto read_payload = read_bytes(s, p.announced);
    p.payload = co_await std::move(read_payload);
  }
  co_return p;
}

// Gives fewer than `n` packets when the stream ends early, so callers check the size before they
// index.
rt::Task<std::vector<Packet>> next_packets(tcp::socket& s, std::size_t n) {
  std::vector<Packet> packets;
  while (packets.size() < n) {
    auto read = next_packet(s);
    auto p = co_await std::move(read);
    if (!p) break;
    // A short payload means the stream ended: never read it again (asio 1.22 would hang).
    const bool ended = p->payload.size() < p->announced;
    // The cut packet is kept, so a test can see how much of it arrived. `ended` has to be worked
    // out before this move, which gives the payload away.
    packets.push_back(std::move(*p));
    if (ended) break;
  }
  co_return packets;
}

// ---- checking the video with an independent decoder ----

struct Probed {
  int width = 0;
  int height = 0;
  int frames = 0;  // pictures the decoder returned
};

// Writes the payloads (Annex B) to `file` and asks ffprobe to decode every picture.
Probed probe(const std::filesystem::path& file, const std::vector<Packet>& packets) {
  {
    // The enclosing block closes the file, and so flushes it, before ffprobe opens it.
    std::ofstream out(file, std::ios::binary);
    for (const auto& p : packets) out << p.payload;
  }
  // Error output is merged into the pipe, so ffprobe's complaints can be quoted when the test
  // fails.
  const std::string command =
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=width,height,nb_read_frames -of default=noprint_wrappers=1 '" +
      file.string() + "' 2>&1";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("can't run ffprobe");
  std::string output;
  std::array<char, 256> buf{};
  while (std::fgets(buf.data(), buf.size(), pipe) != nullptr) output += buf.data();
  pclose(pipe);

  Probed probed;
  std::istringstream lines(output);
  // Each value comes as a line such as "width=1080". Lines without '=' are passed over, and so are
  // unknown keys, so error messages mixed in do no harm to the parsing.
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "width") probed.width = value;
    if (key == "height") probed.height = value;
    if (key == "nb_read_frames") probed.frames = value;
  }
  // A width still at zero means that ffprobe reported no picture size. The failure is added
  // without leaving the function, since the ASSERT macros need one that returns void.
  if (probed.width == 0) ADD_FAILURE() << "ffprobe said: " << output;
  return probed;
}

// ---- the fixture: a server driven in process over loopback connections ----

class ScreenServerTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The random suffix keeps test processes that run side by side out of each other's
    // events.jsonl.
    dir_ = std::filesystem::temp_directory_path() /
           ("olvane-sim-screen-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(dir_);
    auto log = EventLog::open(dir_ / "events.jsonl");
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // event log.
    ASSERT_TRUE(log) << log.error();
    events_ = *log;
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code is used so that a failed clean-up does not throw out of
    // TearDown.
    std::filesystem::remove_all(dir_, ec);
  }

  std::shared_ptr<ScreenServer> start(std::set<std::string> faults = {},
                                      std::filesystem::path clips = default_clips_folder()) {
    ScreenServer::Options options;
    options.phone = "SIM0001";
    options.version = std::string(kVersion);
    options.events = events_;
    options.clips = std::move(clips);
    options.faults = std::move(faults);
    options.on_clipboard = [this](const std::string& text) {
      // The callback may run on a runtime worker while the test thread is in clipboard(), so both
      // take the mutex.
      std::lock_guard lk(mu_);
      clipboard_.push_back(text);
    };
    return ScreenServer::start(rt.handle(), std::move(options));
  }

  // A connection to the server's socket `name` as a forward brings it; the desktop's end.
  tcp::socket connect(ScreenServer& server, const std::string& name, bool accepted = true) {
    // Port 0 lets the system choose a free port, so tests that run at once do not collide.
    tcp::acceptor acceptor(rt.handle().executor(), {asio::ip::address_v4::loopback(), 0});
    tcp::socket desktop(rt.handle().executor());
    // Connecting before accept() does not block on this single thread: the listening socket queues
    // the connection until the next line takes it.
    desktop.connect(acceptor.local_endpoint());
    EXPECT_EQ(server.accept(name, acceptor.accept()), accepted) << name;
    return desktop;
  }

  // A connection with its opening request already sent.
  tcp::socket open_stream(ScreenServer& server, const std::string& name, std::string request) {
    auto s = connect(server, name);
    // A failed write is noted but does not stop the helper, which still has to return a socket.
    EXPECT_TRUE(await_within(rt, send_bytes(s, std::move(request))));
    return s;
  }

  // The events recorded so far under `event`.
  std::vector<nlohmann::json> events(std::string_view event) const {
    std::vector<nlohmann::json> found;
    // Opened afresh on each call, so it sees what was recorded since the last one. Wait for a
    // reply that proves the event was handled before counting.
    std::ifstream in(dir_ / "events.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto json = nlohmann::json::parse(line);
      if (json["event"] == event) found.push_back(std::move(json));
    }
    return found;
  }

  std::vector<std::string> clipboard() {
    // Returns a copy made under the lock, so the caller can compare it while the server goes on.
    std::lock_guard lk(mu_);
    return clipboard_;
  }

  std::filesystem::path dir() const { return dir_; }

  // The workers carry the server's tasks while the test thread waits or sleeps.
  rt::Runtime rt{rt::RuntimeOptions{.workers = 2}};

 private:
  std::filesystem::path dir_;
  EventLog events_;
  std::mutex mu_;
  std::vector<std::string> clipboard_;
};

// The nonce comes back in the Pong, which lets a test tie the answer to its own Ping.
proto::Envelope ping(std::uint64_t nonce) {
  proto::Ping p;
  p.set_nonce(nonce);
  return proto::wrap(std::move(p));
}

// ---- control ----

TEST_F(ScreenServerTest, ControlGreetsAnswersPingsAndRecordsWhatTheDesktopSent) {
  auto server = start();
  auto desktop = connect(*server, "olvane");

  auto hello = await_within(rt, next_msg(desktop));
  // Two layers: the outer value says that reading did not fail, the inner that a message came
  // rather than the end of the stream. Only then may `**hello` be read.
  ASSERT_TRUE(hello && *hello);
  const auto* h = proto::get_if<proto::Hello>(**hello);
  ASSERT_NE(h, nullptr) << proto::msg_name(**hello);
  EXPECT_EQ(h->component_version(), kVersion);
  EXPECT_EQ(h->role(), proto::Hello::ROLE_SERVER);

  proto::Touch touch;
  touch.set_action(proto::Touch::ACTION_MOVE);
  touch.set_pointer_id(2);
  touch.set_x(10.5f);
  touch.set_y(20.25f);
  touch.set_pressure(1.0f);
  proto::ClipboardUpdate copied;
  copied.set_text("from the desktop");
  for (auto& msg :
       {proto::wrap(touch), proto::wrap(copied), proto::wrap(proto::RotateScreen()), ping(77)}) {
    ASSERT_TRUE(await_within(rt, send_msg(desktop, msg)));
  }
  // Messages are handled in order, so once the Pong is here everything before it was seen.
  auto pong = await_within(rt, next_msg(desktop));
  ASSERT_TRUE(pong && *pong);
  const auto* p = proto::get_if<proto::Pong>(**pong);
  ASSERT_NE(p, nullptr) << proto::msg_name(**pong);
  EXPECT_EQ(p->nonce(), 77u);

  const auto recorded = events("control");
  // The Ping is recorded as well, which makes four. The server's own Hello and Pong are not under
  // this event.
  ASSERT_EQ(recorded.size(), 4u);
  std::vector<std::string> names;
  for (const auto& e : recorded) {
    EXPECT_EQ(e["phone"], "SIM0001");
    names.push_back(e["msg"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Touch", "ClipboardUpdate", "RotateScreen", "Ping"}));
  const auto& body = recorded[0]["body"];
  EXPECT_EQ(body["action"], "ACTION_MOVE");
  EXPECT_EQ(body["pointer_id"], 2);
  // 10.5 and 20.25 have exact binary forms, so they survive the trip through float and JSON and
  // can be compared for equality.
  EXPECT_EQ(body["x"], 10.5);
  EXPECT_EQ(body["y"], 20.25);
  EXPECT_EQ(clipboard(), std::vector<std::string>{"from the desktop"});
}

TEST_F(ScreenServerTest, PhoneClipboardReachesEveryControlConnection) {
  auto server = start();
  std::vector<tcp::socket> desktops;
  for (int i = 0; i < 2; ++i) {
    desktops.push_back(connect(*server, "olvane"));
    auto hello = await_within(rt, next_msg(desktops.back()));  // registered once it greeted
    ASSERT_TRUE(hello && *hello && proto::holds<proto::Hello>(**hello));
  }

  // Called only after both Hellos were read; a connection that is not registered yet could miss
  // the update.
  server->phone_clipboard_changed("abc");

  for (auto& desktop : desktops) {
    auto msg = await_within(rt, next_msg(desktop));
    ASSERT_TRUE(msg && *msg);
    const auto* update = proto::get_if<proto::ClipboardUpdate>(**msg);
    ASSERT_NE(update, nullptr) << proto::msg_name(**msg);
    EXPECT_EQ(update->text(), "abc");
    // A fixed value for the text "abc", so a change in how the hash is computed shows up here.
    EXPECT_EQ(update->content_hash(), 0xe71fa2190541574bULL);
    EXPECT_FALSE(update->is_sensitive());
  }
}

// ---- video ----

struct VideoCase {
  const char* name;
  const char* socket;
  std::string request;
  const char* event;
  // Must repeat the limit inside `request`: the test holds both the decoded size and the recorded
  // event against it.
  std::uint32_t max_size;
  // Gets the decoded width and height, in that order.
  std::function<bool(int, int)> shape;
  int exact_width = 0;  // 0: any size within max_size
  int exact_height = 0;
};

class VideoStreams : public ScreenServerTest, public ::testing::WithParamInterface<VideoCase> {};

// Five packets are the configuration and four pictures, hence the four decoded frames below. Only
// the first picture is a key frame, as the built clips have one a second.
TEST_P(VideoStreams, StartWithConfigurationThenKeyFrameThatADecoderReads) {
  const VideoCase& c = GetParam();
  auto server = start();
  auto desktop = open_stream(*server, c.socket, c.request);

  const auto packets = await_within(rt, next_packets(desktop, 5));
  ASSERT_EQ(packets.size(), 5u);
  EXPECT_TRUE(packets[0].config);
  EXPECT_FALSE(packets[0].key);
  EXPECT_FALSE(packets[1].config);
  EXPECT_TRUE(packets[1].key);
  for (std::size_t i = 2; i < packets.size(); ++i) {
    EXPECT_FALSE(packets[i].config || packets[i].key) << "packet " << i;
    // The first comparison is between packets 2 and 1, both pictures, so the configuration's own
    // time stamp is left open.
    EXPECT_GT(packets[i].pts, packets[i - 1].pts) << "packet " << i;
  }

  const auto probed = probe(dir() / "stream.h264", packets);
  EXPECT_EQ(probed.frames, 4) << "every picture decodes";
  EXPECT_TRUE(c.shape(probed.width, probed.height)) << probed.width << "x" << probed.height;
  if (c.max_size != 0) {
    // The limit is on the longer side, whichever way the picture is turned.
    EXPECT_LE(std::max(probed.width, probed.height), static_cast<int>(c.max_size));
  }
  if (c.exact_width != 0) {
    EXPECT_EQ(probed.width, c.exact_width);
    EXPECT_EQ(probed.height, c.exact_height);
  }

  const auto requests = events(c.event);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["max_size"], c.max_size);
}

bool portrait(int w, int h) { return h > w; }
// Multiplying across avoids rounding: 1920 x 9 and 1080 x 16 are both 17,280. For standard(), 1440
// x 3 and 1080 x 4 are both 4,320.
bool wide(int w, int h) { return w * 9 == h * 16; }
bool standard(int w, int h) { return w * 3 == h * 4; }

// Only the first row names an exact size. The others leave both fields at zero, which skips that
// check and leaves the shape and the limit.
INSTANTIATE_TEST_SUITE_P(
    Requests, VideoStreams,
    ::testing::Values(VideoCase{"ScreenOwnSize", "olvane-video", screen_request(0, 8'000'000, 60),
                                "video", 0, portrait, 1080, 2400},
                      VideoCase{"ScreenWithin1280", "olvane-video",
                                screen_request(1280, 4'000'000, 60), "video", 1280, portrait},
                      VideoCase{"BackCameraWideWithin1280", "olvane-camera",
                                camera_request(false, 1280, 30, true), "camera", 1280, wide},
                      VideoCase{"FrontCameraStandard", "olvane-camera",
                                camera_request(true, 0, 30, false), "camera", 0, standard}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScreenServerTest, VideoIsPacedInRealTimeAtTheRequestedRate) {
  auto server = start();
  // Read before the connection is made, so set-up time can only lengthen `elapsed` and never make
  // a server that sends too fast look slow enough by less than it was.
  const auto opened = rt::Clock::now();
  auto desktop = open_stream(*server, "olvane-video", screen_request(800, 1'000'000, 20));

  const auto packets = await_within(rt, next_packets(desktop, 9));  // configuration and 8 pictures
  const auto elapsed = rt::Clock::now() - opened;

  ASSERT_EQ(packets.size(), 9u);
  // Time stamps count microseconds: 1,000,000 / 20 is 50,000 between pictures.
  for (std::size_t i = 2; i < packets.size(); ++i) {
    EXPECT_GE(packets[i].pts - packets[i - 1].pts, 50'000u) << "20 frames a second, packet " << i;
  }
  // The 8th picture is due 7 frame times after the first.
  EXPECT_GE(elapsed, 350ms);
}

// A clip of three made-up pictures at 100 frames a second: the loop and its time stamps show
// within a few frames. The server never decodes what it sends.
TEST_F(ScreenServerTest, ClipLoopsWithConfigurationBeforeEveryKeyFrameAndRisingTimes) {
  const auto clips = dir() / "clips";
  std::filesystem::create_directories(clips);
  {
    // The file name carries the size and rate that the server goes by; the units inside are one
    // IDR and two P slices, each a picture of its own. The block closes the file before the server
    // loads the folder.
    std::ofstream out(clips / "screen-64x128-100fps.h264", std::ios::binary);
    out << "\0\0\0\1\x67\x42\xc0\x1e"s
        << "\0\0\0\1\x68\xce\x38\x80"s
        << "\0\0\0\1\x65\x88\x84\x21"s
        << "\0\0\0\1\x41\x9a\x02"s
        << "\0\0\0\1\x41\x9a\x03"s;
  }
  auto server = start({}, clips);
  auto desktop = open_stream(*server, "olvane-video", screen_request(0, 1'000'000, 0));

  const auto packets = await_within(rt, next_packets(desktop, 11));  // three loops and a bit
  ASSERT_EQ(packets.size(), 11u);
  std::string kinds;
  std::uint64_t last_pts = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto& p = packets[i];
    kinds += p.config ? 'C' : p.key ? 'K' : 'P';
    if (p.config) {
      EXPECT_EQ(p.payload, "\0\0\0\1\x67\x42\xc0\x1e\0\0\0\1\x68\xce\x38\x80"s);
    } else if (i > 1) {
      // At 100 frames a second pictures are 10,000 microseconds apart. `last_pts` skips
      // configurations, so the check also spans the seam between loops: packet 5 is compared with
      // packet 3. Packet 1 has no picture before it.
      EXPECT_GE(p.pts, last_pts + 10'000) << "packet " << i;
    }
    if (!p.config) last_pts = p.pts;
  }
  // One loop is four packets, CKPP, so eleven are 4 + 4 + 3, and the configuration has to come
  // again with each restart.
  EXPECT_EQ(kinds, "CKPPCKPPCKP");
}

TEST_F(ScreenServerTest, RotationSwitchesAnOpenScreenStreamToTheOtherOrientation) {
  auto server = start();
  auto video = open_stream(*server, "olvane-video", screen_request(0, 8'000'000, 60));
  auto control = connect(*server, "olvane");
  // Reading the start first makes sure the stream is running in portrait before the turn, and
  // gives the configuration to compare with.
  auto first = await_within(rt, next_packets(video, 2));
  ASSERT_EQ(first.size(), 2u);
  const std::string portrait_config = first[0].payload;

  ASSERT_TRUE(await_within(rt, send_msg(control, proto::wrap(proto::RotateScreen()))));
  ASSERT_TRUE(await_within(rt, send_msg(control, ping(1))));
  for (;;) {  // Hello, then the Pong that shows the rotation was handled
    auto msg = await_within(rt, next_msg(control));
    ASSERT_TRUE(msg && *msg);
    if (proto::holds<proto::Pong>(**msg)) break;
  }

  // Pictures already on their way come first; the new configuration follows within a frame.
  std::vector<Packet> turned;
  for (int i = 0; i < 40 && turned.empty(); ++i) {
    auto p = await_within(rt, next_packet(video));
    ASSERT_TRUE(p);
    // Comparing the payload matters: the portrait configuration is sent again whenever its clip
    // restarts, and that is no sign of a turn. The loop gives up after 40 packets.
    if (p->config && p->payload != portrait_config) turned.push_back(std::move(*p));
  }
  ASSERT_EQ(turned.size(), 1u) << "no new configuration";
  auto rest = await_within(rt, next_packets(video, 3));
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_TRUE(rest[0].key);
  // The new configuration and the three pictures after it form a stream that decodes by itself,
  // which is why three frames are expected below.
  turned.insert(turned.end(), rest.begin(), rest.end());

  const auto probed = probe(dir() / "turned.h264", turned);
  EXPECT_EQ(probed.width, 2400);
  EXPECT_EQ(probed.height, 1080);
  EXPECT_EQ(probed.frames, 3);
}

// ---- sound and microphone ----

struct AudioCase {
  const char* socket;
  double tone_hz;
};

class AudioStreams : public ScreenServerTest, public ::testing::WithParamInterface<AudioCase> {};

// A frame is two 16-bit samples, 4 bytes, so 9,600 frames are 38,400 bytes. At 200 ms that makes
// 48,000 frames a second.
TEST_P(AudioStreams, SendAToneInRealTimeInWholeStereoFrames) {
  const AudioCase& c = GetParam();
  auto server = start();
  const auto opened = rt::Clock::now();
  auto desktop = open_stream(*server, c.socket, be32(0));

  constexpr std::size_t kFrames = 9600;  // 200 ms
  const std::string pcm = await_within(rt, read_bytes(desktop, kFrames * 4));
  const auto elapsed = rt::Clock::now() - opened;
  ASSERT_EQ(pcm.size(), kFrames * 4);
  // The bound is below the 200 ms of sound read, so a server that runs up to 50 ms ahead still
  // passes.
  EXPECT_GE(elapsed, 150ms) << "no faster than real time";

  auto sample = [&](std::size_t i) {
    // Samples are little-endian. The bytes are widened as unsigned to keep the low one from
    // spilling into the high one, and the cast then restores the sign: ff ff is -1. Index 2f is
    // the left channel of frame f, and 2f + 1 the right.
    return static_cast<std::int16_t>(static_cast<unsigned char>(pcm[2 * i]) |
                                     static_cast<unsigned char>(pcm[2 * i + 1]) << 8);
  };
  int crossings = 0;
  for (std::size_t f = 0; f < kFrames; ++f) {
    ASSERT_EQ(sample(2 * f), sample(2 * f + 1)) << "both channels alike, frame " << f;
    if (f > 0 && (sample(2 * f - 2) < 0) != (sample(2 * f) < 0)) ++crossings;
  }
  // A tone changes sign twice in each period, so 440 Hz gives about 176 crossings in 0.2 s, and
  // 176 / 2 / 0.2 is 440. The tolerance of 5 percent covers a crossing lost at either edge.
  const double hz = crossings / 2.0 / 0.2;
  EXPECT_NEAR(hz, c.tone_hz, c.tone_hz * 0.05);

  server->kill();
  const auto rest = await_within(rt, read_to_end(desktop));
  EXPECT_TRUE(rest.clean_end);
  // Whole frames were read before the kill, so the remainder starts on a frame boundary and its
  // size alone shows whether the last frame is whole.
  EXPECT_EQ(rest.bytes.size() % 4, 0u) << "the stream ends after a whole stereo frame";
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, AudioStreams,
    ::testing::Values(AudioCase{"olvane-audio", 440}, AudioCase{"olvane-mic", 660}),
    [](const auto& info) {
      // `socket` is a C string; making one side a std::string compares the text rather than the
      // pointers.
      return std::string(info.param.socket == std::string("olvane-audio") ? "Sound" : "Microphone");
    });

// ---- the process ----

TEST_F(ScreenServerTest, KillEndsEveryStreamAndRefusesNewConnections) {
  auto server = start();
  // A name the server does not know is refused while it is still running, so this is apart from
  // the refusals after the kill.
  connect(*server, "olvane-unknown", false);

  auto control = connect(*server, "olvane");
  auto video = open_stream(*server, "olvane-video", screen_request(0, 8'000'000, 60));
  auto camera = open_stream(*server, "olvane-camera", camera_request(true, 1280, 30, true));
  auto sound = open_stream(*server, "olvane-audio", be32(0));
  auto mic = open_stream(*server, "olvane-mic", be32(0));
  // Every stream runs before the kill.
  EXPECT_TRUE(await_within(rt, next_msg(control)).has_value());
  EXPECT_TRUE(await_within(rt, next_packet(video)).has_value());
  EXPECT_TRUE(await_within(rt, next_packet(camera)).has_value());
  EXPECT_EQ(await_within(rt, read_bytes(sound, 4)).size(), 4u);
  EXPECT_EQ(await_within(rt, read_bytes(mic, 4)).size(), 4u);
  // The wait for the exit starts before the kill, so the next line can show that it does not
  // finish while the server is up.
  auto exited = rt.handle().spawn(server->exited());
  EXPECT_FALSE(exited.finished());
  EXPECT_TRUE(server->running());

  server->kill();

  // Checked with no wait in between: the server must count as stopped by the time kill() returns.
  EXPECT_FALSE(server->running());
  for (auto* s : {&control, &video, &camera, &sound, &mic}) {
    await_within(rt, read_to_end(*s));  // ends, whatever was still on its way
  }
  EXPECT_TRUE(await_within(rt, exited.join()).has_value());
  connect(*server, "olvane", false);
  connect(*server, "olvane-video", false);
  server->kill();  // again: nothing happens
}

// ---- faults ----

struct FaultCase {
  const char* fault;
  const char* socket;
  std::string request;
  // What the desktop sees, checked on its end of the connection.
  std::function<void(ScreenServerTest&, rt::Runtime&, tcp::socket&)> check;
};

class Faults : public ScreenServerTest, public ::testing::WithParamInterface<FaultCase> {};

// Each row starts a server with just its one fault. The control sockets have no opening request,
// so their empty string skips the write.
TEST_P(Faults, GiveTheDesktopWhatItsErrorPathsExpect) {
  const FaultCase& c = GetParam();
  auto server = start({c.fault});
  auto desktop = connect(*server, c.socket);
  if (!c.request.empty()) {
    ASSERT_TRUE(await_within(rt, send_bytes(desktop, c.request)));
  }
  c.check(*this, rt, desktop);
}

void expect_end_without_data(ScreenServerTest&, rt::Runtime& rt, tcp::socket& s) {
  const auto rest = await_within(rt, read_to_end(s));
  // Either kind of ending passes; only the absence of data counts.
  EXPECT_TRUE(rest.bytes.empty());
}

void expect_oversize(ScreenServerTest&, rt::Runtime& rt, tcp::socket& s) {
  // Reads the header alone, so the test neither sets aside the announced 17,825,792 bytes (17 x
  // 1,048,576) nor waits for them.
  const auto header = await_within(rt, next_packet(s, false));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->announced, 17825792u);
}

void expect_cut(ScreenServerTest&, rt::Runtime& rt, tcp::socket& s) {
  // Asks for three so that a stream that is not cut would show. next_packets stops at the short
  // payload and returns two.
  const auto packets = await_within(rt, next_packets(s, 3));
  ASSERT_EQ(packets.size(), 2u) << "the configuration and a cut picture, then the end";
  EXPECT_TRUE(packets[0].config);
  EXPECT_EQ(packets[0].payload.size(), packets[0].announced);
  EXPECT_TRUE(packets[1].key);
  EXPECT_GT(packets[1].payload.size(), 0u);
  EXPECT_LT(packets[1].payload.size(), packets[1].announced);
}

INSTANTIATE_TEST_SUITE_P(
    Named, Faults,
    ::testing::Values(
        FaultCase{"control-no-hello", "olvane", "",
                  [](ScreenServerTest&, rt::Runtime& rt, tcp::socket& s) {
                    ASSERT_TRUE(await_within(rt, send_msg(s, ping(5))));
                    auto first = await_within(rt, next_msg(s));
                    // The Pong being the very first frame proves that no Hello went before it.
                    ASSERT_TRUE(first && *first);
                    const auto* pong = proto::get_if<proto::Pong>(**first);
                    ASSERT_NE(pong, nullptr) << proto::msg_name(**first);
                    EXPECT_EQ(pong->nonce(), 5u);
                  }},
        FaultCase{"control-no-pong", "olvane", "",
                  [](ScreenServerTest& t, rt::Runtime& rt, tcp::socket& s) {
                    auto hello = await_within(rt, next_msg(s));
                    ASSERT_TRUE(hello && *hello && proto::holds<proto::Hello>(**hello));
                    ASSERT_TRUE(await_within(rt, send_msg(s, ping(5))));
                    // The Ping is seen, then the server goes quiet.
                    auto quiet = rt.block_on(rt::timeout(300ms, next_msg(s)));
                    // The outer value says that the wait itself ran through; the inner one is
                    // empty when 300 ms passed without an answer.
                    ASSERT_TRUE(quiet);
                    EXPECT_FALSE(quiet->has_value()) << "no answer";
                    // The recorded Ping shows that the message did arrive, so the silence is the
                    // server's doing.
                    EXPECT_EQ(t.events("control").size(), 1u);
                  }},
        FaultCase{"control-garbage", "olvane", "",
                  [](ScreenServerTest&, rt::Runtime& rt, tcp::socket& s) {
                    auto first = await_within(rt, next_msg(s));
                    // A clean end would be a success that holds nothing, so this asks for a real
                    // framing error, and the next line for the one about size.
                    ASSERT_FALSE(first) << "a frame arrived";
                    EXPECT_EQ(first.error().kind(), proto::FrameError::Kind::TooLarge);
                  }},
        FaultCase{"control-close", "olvane", "", expect_end_without_data},
        FaultCase{"video-close", "olvane-video", screen_request(0, 8'000'000, 60),
                  expect_end_without_data},
        FaultCase{"video-oversize", "olvane-video", screen_request(0, 8'000'000, 60),
                  expect_oversize},
        FaultCase{"video-cut", "olvane-video", screen_request(0, 8'000'000, 60), expect_cut},
        FaultCase{"camera-oversize", "olvane-camera", camera_request(false, 0, 30, true),
                  expect_oversize},
        FaultCase{"camera-cut", "olvane-camera", camera_request(true, 0, 30, false), expect_cut},
        FaultCase{"audio-close", "olvane-audio", be32(0), expect_end_without_data},
        FaultCase{"mic-close", "olvane-mic", be32(0), expect_end_without_data}),
    [](const auto& info) {
      std::string name;
      // Test names may hold only letters, digits and underscores, so "video-cut" becomes
      // "video_cut".
      for (char ch : std::string(info.param.fault)) name += ch == '-' ? '_' : ch;
      return name;
    });

}  // namespace
}  // namespace olvane::sim
