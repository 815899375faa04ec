#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "proto/envelope.h"
#include "proto/framing_impl.h"
#include "rt/as_result.h"
#include "rt/rt.h"
#include "samples.h"
#include "support/patience.h"

namespace olvane::proto {
namespace {

using asio::ip::tcp;
using test::chunk_with_body;
using test::from_hex;
using test::from_text;
using test::samples;

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Both ends of a real TCP connection on the loopback interface.
struct Loopback {
  explicit Loopback(rt::Runtime& rt) : near(rt.handle().executor()), far(rt.handle().executor()) {
    tcp::acceptor acceptor(rt.handle().executor(),
                           tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    near.connect(acceptor.local_endpoint());
    far = acceptor.accept();
  }
  tcp::socket near;
  tcp::socket far;
};

// Writes `bytes` and closes the sending side, as a peer that says all it has and hangs up.
rt::Task<void> send_and_close(tcp::socket& s, Bytes bytes) {
  auto op = asio::async_write(s, asio::buffer(bytes), rt::as_result);
  auto [ec, n] = co_await std::move(op);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(n, bytes.size());
  s.shutdown(tcp::socket::shutdown_send);
}

// Writes each envelope with write_frame, then closes the sending side.
rt::Task<void> write_all_frames(tcp::socket& s, std::vector<Envelope> envelopes) {
  for (const auto& e : envelopes) {
    auto op = write_frame(s, e);
    auto r = co_await std::move(op);
    EXPECT_TRUE(r) << r.error().text();
  }
  s.shutdown(tcp::socket::shutdown_send);
}

// Reads frames until the end of the stream or an error; the error ends the list as its text.
struct Received {
  std::vector<Envelope> messages;
  std::string end;  // "end", or the error's text
};

rt::Task<Received> read_all_frames(tcp::socket& s) {
  Received got;
  for (;;) {
    auto op = read_frame(s);
    auto r = co_await std::move(op);
    if (!r) {
      got.end = r.error().text();
      co_return got;
    }
    if (!*r) {
      got.end = "end";
      co_return got;
    }
    got.messages.push_back(std::move(**r));
  }
}

// Every byte up to the end of the stream.
rt::Task<Bytes> read_to_end(tcp::socket& s) {
  Bytes rest;
  auto op = asio::async_read(s, asio::dynamic_buffer(rest), rt::as_result);
  auto [ec, n] = co_await std::move(op);
  EXPECT_EQ(ec, asio::error::eof);
  (void)n;
  co_return rest;
}

// What read_frame made of the stream, in words, and the bytes it left unread.
struct Outcome {
  std::string result;  // "end", "message: " + debug_string, or "error: " + text
  Bytes rest;
};

rt::Task<Outcome> read_one_frame(tcp::socket& s) {
  Outcome out;
  auto op = read_frame(s);
  auto r = co_await std::move(op);
  if (!r)
    out.result = "error: " + r.error().text();
  else if (!*r)
    out.result = "end";
  else
    out.result = "message: " + debug_string(**r);
  // After the end or a read error nothing is left, and reading again could wait forever
  // (see read_frame).
  const bool ended = r && !*r;
  const bool stream_failed = !r && r.error().kind() == FrameError::Kind::Io;
  if (!ended && !stream_failed) out.rest = co_await read_to_end(s);
  co_return out;
}

Bytes frame_of(const Envelope& e) { return encode_frame(e).value(); }

TEST(FrameError, Texts) {
  EXPECT_EQ(FrameError::too_large(16777217).text(),
            "frame of 16777217 bytes exceeds limit of 16777216");
  EXPECT_EQ(FrameError::too_large(4294967295).text(),
            "frame of 4294967295 bytes exceeds limit of 16777216");
  const auto reset = std::make_error_code(std::errc::connection_reset);
  EXPECT_EQ(FrameError::io(reset).text(), "i/o: " + reset.message());
  EXPECT_EQ(FrameError::io(reset).io_error(), reset);
  EXPECT_EQ(FrameError::decode("invalid Envelope").text(), "decode: invalid Envelope");
  EXPECT_EQ(FrameError::decode("x").kind(), FrameError::Kind::Decode);
  EXPECT_EQ(FrameError::too_large(5).length(), 5u);
  EXPECT_NE(FrameError::too_large(5), FrameError::too_large(6));
}

TEST(EncodeFrame, PrefixIsTheBigEndianBodyLength) {
  for (std::size_t body_len : {std::size_t{0x10}, std::size_t{0x1234}, std::size_t{0x12345}}) {
    const Envelope e = body_len == 0 ? Envelope() : chunk_with_body(body_len);
    const Bytes frame = frame_of(e);
    ASSERT_EQ(frame.size(), PREFIX_LEN + body_len);
    EXPECT_EQ(frame[0], 0);
    EXPECT_EQ(frame[1], (body_len >> 16) & 0xff);
    EXPECT_EQ(frame[2], (body_len >> 8) & 0xff);
    EXPECT_EQ(frame[3], body_len & 0xff);
    EXPECT_EQ(std::string(frame.begin() + PREFIX_LEN, frame.end()), e.SerializeAsString());
  }
  EXPECT_EQ(frame_of(Envelope()), Bytes(4, 0)) << "an empty Envelope is a bare zero prefix";
  EXPECT_EQ(frame_of(from_text("rotate_screen {}")), bytes_of(from_hex("00000003 b20100")));
}

TEST(EncodeFrame, RefusesBodiesOverTheLimit) {
  const Bytes at_limit = frame_of(chunk_with_body(MAX_FRAME));
  EXPECT_EQ(at_limit.size(), PREFIX_LEN + MAX_FRAME);
  EXPECT_EQ(Bytes(at_limit.begin(), at_limit.begin() + 4), bytes_of(from_hex("01000000")));

  auto over = encode_frame(chunk_with_body(MAX_FRAME + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), FrameError::too_large(MAX_FRAME + 1));
}

TEST(DecodeEnvelope, DropsUnknownFieldsAndKeepsKnownOnes) {
  // Ping { nonce: 5, field 99: 7 } and, beside it in the Envelope, field 50: "z".
  const std::string body = from_hex("1205 0805 980607 920301 7a");
  auto e = decode_envelope(bytes_of(body));
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, from_text("ping { nonce: 5 }"));
  EXPECT_EQ(e->SerializeAsString(), from_hex("1202 0805")) << "nothing unknown is kept";
}

TEST(DecodeEnvelope, EmptyBodyIsAnEnvelopeWithoutMessage) {
  auto e = decode_envelope({});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->msg_case(), Envelope::MSG_NOT_SET);
}

TEST(DecodeEnvelope, RefusesWhatIsNotAnEnvelope) {
  const char* bodies[] = {
      "ff ff ff",  // a tag whose varint never ends
      "6e 6f 74",  // "not": field 13 with wire type 6, which does not exist
      "12 05 08",  // a Ping announced as 5 bytes with only 1 there
      "0a 02 18",  // a Hello whose role varint is cut off
      "00",        // field number 0
  };
  for (const char* hex : bodies) {
    auto e = decode_envelope(bytes_of(from_hex(hex)));
    ASSERT_FALSE(e) << hex;
    EXPECT_EQ(e.error(), FrameError::decode("invalid Envelope")) << hex;
  }
}

// A phone's text that is not UTF-8 is refused as a decode error; what the library says about
// it goes to the program's log, never to stderr (which a desktop program loses, and a phone
// could flood).
TEST(DecodeEnvelope, NonUtf8TextIsRefusedAndTheLibrarysComplaintIsLogged) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("olvane-proto-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  ::setenv("OLVANE_LOG", "debug", 1);
  ASSERT_TRUE(log::init_file(dir / "olvane.log"));
  route_library_log();
  testing::internal::CaptureStderr();
  // clipboard_update { text: "\xff" }
  auto e = decode_envelope(bytes_of(from_hex("2a03 0a01ff")));
  const std::string err = testing::internal::GetCapturedStderr();
  log::shutdown();
  ::unsetenv("OLVANE_LOG");
  std::stringstream logged;
  logged << std::ifstream(dir / "olvane.log").rdbuf();
  fs::remove_all(dir);

  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), FrameError::decode("invalid Envelope"));
  EXPECT_EQ(err, "");
  EXPECT_NE(logged.str().find("DEBUG protobuf: String field 'olvane.v1.ClipboardUpdate.text' "
                              "contains invalid UTF-8"),
            std::string::npos)
      << logged.str();
}

// Every message type, a large file chunk and an empty Envelope travel over a real TCP
// connection back to back and arrive equal, in order; then the stream ends cleanly.
TEST(ReadWriteFrame, EveryMessageRoundTripsOverTcp) {
  std::vector<Envelope> sent;
  for (const auto& s : samples()) sent.push_back(from_text(s.text));
  FileChunk big;
  big.set_id(9);
  big.set_data(std::string(3 << 20, '\x7f'));
  sent.push_back(wrap(std::move(big)));
  sent.push_back(Envelope());
  sent.push_back(from_text("ping { nonce: 18446744073709551615 }"));

  rt::Runtime rt({.workers = 2});
  Loopback link(rt);
  auto writer = rt.handle().spawn(write_all_frames(link.far, sent));
  auto got = rt.block_on(read_all_frames(link.near));
  ASSERT_TRUE(writer.join_blocking());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->end, "end");
  ASSERT_EQ(got->messages.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(got->messages[i], sent[i]) << "frame " << i << ": " << msg_name(sent[i]);
}

TEST(ReadWriteFrame, OversizeEnvelopeWritesNothing) {
  rt::Runtime rt({.workers = 2});
  Loopback link(rt);
  auto r = rt.block_on([](tcp::socket& s) -> rt::Task<tl::expected<void, FrameError>> {
    auto op = write_frame(s, chunk_with_body(MAX_FRAME + 1));
    auto r = co_await std::move(op);
    s.shutdown(tcp::socket::shutdown_send);
    co_return r;
  }(link.far));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), FrameError::too_large(MAX_FRAME + 1));
  auto seen = rt.block_on(read_to_end(link.near));
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->empty()) << seen->size() << " bytes reached the peer";
}

TEST(ReadWriteFrame, WritingToAClosedPeerIsIo) {
  rt::Runtime rt({.workers = 2});
  Loopback link(rt);
  link.near.close();
  // The first writes may still land in the kernel's buffer; the reset shows on a later one.
  auto r = rt.block_on([](tcp::socket& s) -> rt::Task<FrameError::Kind> {
    for (int i = 0; i < 1000; ++i) {
      auto op = write_frame(s, chunk_with_body(1 << 16));
      auto r = co_await std::move(op);
      if (!r) co_return r.error().kind();
    }
    co_return FrameError::Kind::TooLarge;  // never failed: wrong
  }(link.far));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, FrameError::Kind::Io);
}

// A chunk given up to write_frame is written from its own buffer; the peer must still get
// exactly the frame encode_frame makes of it.
TEST(ReadWriteFrame, ChunkGivenUpArrivesAsEncoded) {
  struct Case {
    std::uint64_t id;
    std::size_t size;
  };
  const Case cases[] = {{0, 1}, {1, 127}, {300, 128}, {~std::uint64_t{0}, 70000}, {5, 3 << 20}};
  rt::Runtime rt({.workers = 2});
  for (const auto& c : cases) {
    SCOPED_TRACE("id " + std::to_string(c.id) + ", " + std::to_string(c.size) + " bytes");
    FileChunk chunk;
    chunk.set_id(c.id);
    chunk.set_data(std::string(c.size, static_cast<char>(c.size)));
    const Envelope sent = wrap(std::move(chunk));
    Loopback link(rt);
    auto writer = rt.handle().spawn([](tcp::socket& s, Envelope e) -> rt::Task<void> {
      auto op = write_frame(s, std::move(e));
      auto r = co_await std::move(op);
      EXPECT_TRUE(r) << r.error().text();
      s.shutdown(tcp::socket::shutdown_send);
    }(link.far, sent));
    auto seen = rt.block_on(read_to_end(link.near));
    ASSERT_TRUE(writer.join_blocking());
    ASSERT_TRUE(seen);
    EXPECT_TRUE(*seen == frame_of(sent)) << seen->size() << " bytes";
  }
}

// Bodies near the layout of a file chunk decode as the general decoder decodes them.
TEST(ReadFrame, ChunkLikeBodiesDecodeAsTheDecoderSays) {
  const char* bodies[] = {
      "920106 0801 120200ff",              // the usual chunk
      "920104 120200ff",                   // id 0 left out
      "92018600 0801 120200ff",            // the chunk's length in a longer varint than needed
      "920106 120200ff 0801",              // data before the id
      "920108 0801 0802 120200ff",         // the id twice: the last counts
      "920102 1200",                       // empty data
      "920107 0801 120200ff 00",           // a stray byte after the data
      "920106 0801 120300ff",              // data longer than the body
      "920106 0801 120200ff 1203 08ac02",  // another message after the chunk: it counts
      "9201ffffffff0f 0801 120200ff",      // a chunk length far past the body
  };
  for (const char* hex : bodies) {
    SCOPED_TRACE(hex);
    const std::string body = from_hex(hex);
    const auto expected = decode_envelope(bytes_of(body));
    const auto got = detail::decode_body(body);
    ASSERT_EQ(got.has_value(), expected.has_value());
    if (got)
      EXPECT_EQ(*got, *expected) << debug_string(*got);
    else
      EXPECT_EQ(got.error(), expected.error());
  }
}

// What read_frame makes of byte streams that a peer writes and then ends.
struct StreamCase {
  const char* name;
  Bytes stream;
  std::string result;
  Bytes rest;  // what must still be unread afterwards
};

std::vector<StreamCase> stream_cases() {
  Bytes at_limit = frame_of(chunk_with_body(MAX_FRAME));
  const std::string at_limit_text =
      "message: file_chunk { data: <" + std::to_string(MAX_FRAME - 11) + " bytes> }";
  return {
      {"empty body", bytes_of(from_hex("00000000")), "message: ", {}},
      {"body of exactly the limit", std::move(at_limit), at_limit_text, {}},
      {"length over the limit", bytes_of(from_hex("01000001 0000000100")),
       "error: frame of 16777217 bytes exceeds limit of 16777216",
       bytes_of(from_hex("0000000100"))},
      {"largest announced length",
       bytes_of(from_hex("ffffffff")),
       "error: frame of 4294967295 bytes exceeds limit of 16777216",
       {}},
      {"no bytes at all", {}, "end", {}},
      {"end after 2 prefix bytes", bytes_of(from_hex("0000")), "end", {}},
      {"end after 3 prefix bytes", bytes_of(from_hex("000001")), "end", {}},
      {"end inside a body",
       bytes_of(from_hex("00000005 1203")),
       "error: i/o: " + asio::error::make_error_code(asio::error::eof).message(),
       {}},
      {"body that is not protobuf",
       bytes_of(from_hex("00000003") + "not"),
       "error: decode: invalid Envelope",
       {}},
      {"one frame of two", bytes_of(from_hex("00000004 12020805 00000000")),
       "message: ping { nonce: 5 }", bytes_of(from_hex("00000000"))},
  };
}

TEST(ReadFrame, EdgesOfTheStream) {
  rt::Runtime rt({.workers = 2});
  for (auto& c : stream_cases()) {
    SCOPED_TRACE(c.name);
    Loopback link(rt);
    auto peer = rt.handle().spawn(send_and_close(link.far, std::move(c.stream)));
    auto seen = rt.block_on(read_one_frame(link.near));
    ASSERT_TRUE(peer.join_blocking());
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->result, c.result);
    EXPECT_EQ(seen->rest, c.rest);
  }
}

}  // namespace
}  // namespace olvane::proto

namespace olvane::proto {
namespace {

// This process's resident memory in bytes (Linux).
std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

std::size_t unread_bytes(tcp::socket& s) {
  int n = 0;
  ::ioctl(s.native_handle(), FIONREAD, &n);
  return static_cast<std::size_t>(n);
}

// Peers that announce the largest frame and send only a few bytes of it make the readers hold
// little: a body grows with what arrives instead of being allocated up front.
TEST(ReadFrame, ABodyGrowsWithWhatArrivesNotWithWhatIsAnnounced) {
  rt::Runtime rt({.workers = 2});
  constexpr int kPeers = 40;
  std::vector<std::unique_ptr<Loopback>> links;
  std::vector<rt::JoinHandle<std::string>> readers;
  const std::size_t before = resident_bytes();
  for (int i = 0; i < kPeers; ++i) {
    links.push_back(std::make_unique<Loopback>(rt));
    readers.push_back(rt.handle().spawn([](tcp::socket& s) -> rt::Task<std::string> {
      auto op = read_frame(s);
      auto r = co_await std::move(op);
      co_return r ? std::string("a frame") : r.error().text();
    }(links.back()->near)));
    Bytes sent = {0x01, 0x00, 0x00, 0x00};  // MAX_FRAME announced, then a few bytes of it
    sent.resize(4 + 40, 0x20);
    asio::write(links.back()->far, asio::buffer(sent));
  }
  // Once a reader has taken every byte sent, it waits inside the body with its buffer made.
  for (auto& l : links)
    ASSERT_TRUE(olvane::test::eventually([&] { return unread_bytes(l->near) == 0; }));
  const std::size_t grown = resident_bytes() - std::min(before, resident_bytes());
  EXPECT_LT(grown, 64u << 20) << "readers hold " << (grown >> 20) << " MiB for " << kPeers * 44
                              << " bytes received";
  for (auto& l : links) l->far.close();
  for (auto& r : readers) EXPECT_EQ(r.join_blocking().value(), "i/o: End of file");
}

}  // namespace
}  // namespace olvane::proto
