/*
 * Checks that the storage of file chunk buffers is reused instead of allocated anew. The tests
 * follow one buffer by the address of its characters: through the pool itself, through read_frame,
 * which fills a spare buffer from a socket, and through receive, which returns a buffer after
 * writing it. The strings are long enough to live on the heap, so a move keeps their address and a
 * copy would change it.
 */
#include "link/chunk_buffers.h"

#include <asio/write.hpp>

#include "link/files.h"
#include "support.h"

namespace olvane::link::test {
namespace {

using detail::ChunkBuffers;

TEST(ChunkBuffers, KeepsAFewBuffersWithTheirStorage) {
  // Keeps at most two buffers and none above 1024 bytes; take returns an empty string when nothing
  // is left.
  ChunkBuffers buffers(2, 1024);
  EXPECT_TRUE(buffers.take().empty());
  std::string first(1000, 'a');
  const char* first_at = first.data();
  buffers.give(std::move(first));
  buffers.give(std::string(2000, 'l'));  // too large to keep
  buffers.give(std::string(900, 'b'));
  buffers.give(std::string(800, 'c'));  // two are kept already
  std::string x = buffers.take();
  std::string y = buffers.take();
  EXPECT_TRUE(buffers.take().empty());
  // Sorts the two results out by address, so the test doesn't depend on the order in which take
  // returns them.
  const std::string& again = x.data() == first_at ? x : y;
  const std::string& other = x.data() == first_at ? y : x;
  EXPECT_EQ(again.data(), first_at);
  EXPECT_EQ(again, std::string(1000, 'a'));
  EXPECT_EQ(other, std::string(900, 'b'));
}

// A connected pair of loopback sockets.
struct Loopback {
  explicit Loopback(rt::Runtime& rt) : near(rt.handle().executor()), far(rt.handle().executor()) {
    // Port 0 lets the system pick a free port, which the next line reads back.
    tcp::acceptor acceptor(rt.handle().executor(), {asio::ip::address_v4::loopback(), 0});
    // The connection completes in the listen queue, so one thread can connect first and accept
    // afterwards.
    far.connect(acceptor.local_endpoint());
    acceptor.accept(near);
  }
  tcp::socket near;
  tcp::socket far;
};

// Reads two digits per byte and skips blanks between the pairs; a blank within a pair is not
// allowed for.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

std::string frame(const std::string& body) {
  // The length goes in front with its highest byte first. If PREFIX_LEN is 4, a body of 300 bytes
  // gets 00 00 01 2C.
  std::string out(proto::PREFIX_LEN, '\0');
  for (std::size_t i = 0; i < proto::PREFIX_LEN; ++i)
    out[i] = static_cast<char>(body.size() >> (8 * (proto::PREFIX_LEN - 1 - i)));
  return out + body;
}

std::string chunk_body(std::uint64_t id, std::string data) {
  proto::FileChunk chunk;
  chunk.set_id(id);
  chunk.set_data(std::move(data));
  return proto::wrap(std::move(chunk)).SerializeAsString();
}

// A file chunk is read into the spare buffer's storage, whichever way its head falls against
// the first bytes read; any other body decodes as the decoder says and leaves the spare alone.
TEST(ReadFrame, AChunkArrivesInTheSpareBuffer) {
  proto::FileStart start;
  start.set_id(3);
  start.set_name("a.bin");
  // The chunk flag names the expected outcome: true means the data must land in the spare's
  // storage, false that the spare stays as it was.
  const struct {
    const char* name;
    std::string body;
    bool chunk;
  } cases[] = {
      {"full chunk", chunk_body(7, std::string(kChunkSize, 'd')), true},
      {"data inside the first bytes", chunk_body(0, "12345"), true},
      {"data across the first bytes", chunk_body(~std::uint64_t{0}, std::string(40, 'e')), true},
      {"smaller than the spare", chunk_body(300, std::string(70000, 'f')), true},
      {"file start", proto::wrap(start).SerializeAsString(), false},
      {"data before the id", from_hex("920106 120200ff 0801"), false},
      {"another message after the chunk", from_hex("920106 0801 120200ff 1203 08ac02"), false},
      {"empty data", from_hex("920102 1200"), false},
      {"empty body", "", false},
  };
  rt::Runtime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The ordinary decoder, given the whole body at once, supplies the result that read_frame must
    // match.
    const auto expected = proto::decode_envelope(
        {reinterpret_cast<const std::uint8_t*>(c.body.data()), c.body.size()});
    ASSERT_TRUE(expected);
    // A new connection for each case, so bytes left unread by one can't reach the next.
    Loopback link(rt);
    // The write finishes before anything reads, so the frame has to fit in the socket buffers.
    asio::write(link.far, asio::buffer(frame(c.body)));
    std::string spare(kChunkSize, 's');
    const char* spare_at = spare.data();
    auto got = await_within(rt, proto::read_frame(link.near, spare));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, *expected) << proto::debug_string(**got);
    if (c.chunk) {
      EXPECT_EQ((*got)->file_chunk().data().data(), spare_at);
      // The storage now belongs to the message, so the spare must have been given up.
      EXPECT_TRUE(spare.empty());
    } else {
      EXPECT_EQ(spare.data(), spare_at);
      EXPECT_EQ(spare, std::string(kChunkSize, 's'));
    }
  }
}

// `receive` hands each chunk's buffer back once the data is written.
TEST(Receive, GivesWrittenChunkBuffersBack) {
  auto& buffers = detail::chunk_buffers();
  // Empties the shared pool, since a buffer left from earlier use could be the one returned at the
  // end.
  while (!buffers.take().empty()) {
  }
  rt::Runtime rt;
  TempDir dir;
  auto files = rt::channel<proto::Envelope>(4);
  auto answers = rt::unbounded_channel<proto::Envelope>();
  auto& to_desktop = files.tx;
  auto receiving = rt.handle().spawn(
      receive(std::move(files.rx), control::Sender(std::move(answers.tx)), dir.path(), nullptr));
  proto::FileStart start;
  start.set_id(1);
  start.set_name("x.bin");
  start.set_size(kChunkSize);
  EXPECT_TRUE(await_within(rt, to_desktop.send(proto::wrap(start))));
  std::string data(kChunkSize, 'x');
  // Noted before the string moves into the envelope; the same address must come back out of the
  // pool.
  const char* data_at = data.data();
  EXPECT_TRUE(await_within(rt, to_desktop.send(proto::detail::chunk_envelope(1, std::move(data)))));
  proto::FileEnd end;
  end.set_id(1);
  EXPECT_TRUE(await_within(rt, to_desktop.send(proto::wrap(end))));
  // The result arrives after the end of the file has been handled, so by then the chunk is written
  // and its buffer returned. Looking into the pool earlier would race with receive.
  auto answer = await_within(rt, answers.rx.recv());
  ASSERT_TRUE(answer && proto::holds<proto::FileResult>(*answer));
  EXPECT_TRUE(answer->file_result().ok()) << answer->file_result().error();
  EXPECT_EQ(buffers.take().data(), data_at);
  // One chunk was sent, so exactly one buffer may have come back.
  EXPECT_TRUE(buffers.take().empty());
}

}  // namespace
}  // namespace olvane::link::test
