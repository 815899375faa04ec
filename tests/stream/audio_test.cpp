/*
 * Plays the phone's side of an audio connection over loopback TCP and checks the samples and
 * errors AudioClient gives back. The socket tests get a connected pair from open(), then write,
 * end or reset on the peer socket and pull results through next(). The refused-connection test
 * needs no peer and checks connect() alone.
 */
#include "stream/audio.h"

#include <gtest/gtest.h>

#include <vector>

#include "phone.h"

namespace olvane::stream {
namespace {

using namespace test;
using Samples = std::vector<std::int16_t>;

// Connects, accepts the phone's end and checks the 4-byte request.
rt::Task<tcp::socket> open(Phone& phone, std::optional<AudioClient>& client) {
  // connect() has to finish without a byte from the phone, because the phone's end is accepted
  // further down in this same coroutine.
  auto connect = AudioClient::connect(phone.port());
  auto got = co_await std::move(connect);
  EXPECT_TRUE(got) << (got ? "" : got.error().text());
  // On failure the optional stays empty, and callers leave with co_return. The ASSERT macros can't
  // do this here, since they expand to a plain return, which a coroutine may not contain.
  if (got) client.emplace(std::move(*got));
  auto accept = phone.accept();
  tcp::socket peer = co_await std::move(accept);
  auto request = read_exact(peer, 4);
  const Bytes asked = co_await std::move(request);
  EXPECT_EQ(asked, (Bytes{0, 0, 0, 0}));
  co_return peer;
}

rt::Task<AudioClient::Result<Samples>> next(AudioClient& client) {
  auto op = client.next();
  co_return co_await std::move(op);
}

TEST(AudioClient, AnOddByteIsCarriedIntoTheNextRead) {
  rt::Runtime rt({.workers = 2});
  Phone phone(rt);
  await_within(rt, [](Phone& phone) -> rt::Task<void> {
    std::optional<AudioClient> client;
    auto open_op = open(phone, client);
    tcp::socket peer = co_await std::move(open_op);
    if (!client) co_return;
    // The second write goes out only after the first read returned, so the reads split as
    // the writes do.
    auto first_write = send(peer, {1, 2, 3, 4, 5});
    co_await std::move(first_write);
    auto first = next(*client);
    auto a = co_await std::move(first);
    EXPECT_EQ(a, (Samples{0x0201, 0x0403}));
    // Byte 5 had no partner in the first read, so it becomes the low half of 0x0605 when 6
    // arrives.
    auto second_write = send(peer, {6, 7, 8});
    co_await std::move(second_write);
    auto second = next(*client);
    auto b = co_await std::move(second);
    EXPECT_EQ(b, (Samples{0x0605, 0x0807}));
  }(phone));
}

TEST(AudioClient, ReadsAtMost20MsAtATimeAndKeepsTheStreamWhole) {
  rt::Runtime rt({.workers = 2});
  Phone phone(rt);
  await_within(rt, [](Phone& phone) -> rt::Task<void> {
    std::optional<AudioClient> client;
    auto open_op = open(phone, client);
    tcp::socket peer = co_await std::move(open_op);
    if (!client) co_return;
    constexpr std::size_t kBytes = 20001;  // odd: the last byte never makes a sample
    auto out = send(peer, counting(kBytes, 0));
    co_await std::move(out);
    // Ends only the sending direction, so the client can still drain what is in flight before it
    // meets the end.
    peer.shutdown(tcp::socket::shutdown_send);
    Samples all;
    for (;;) {
      auto op = next(*client);
      auto got = co_await std::move(op);
      if (!got) {
        EXPECT_EQ(got.error().text(), "audio stream closed by the phone");
        break;
      }
      EXPECT_LE(got->size(), AUDIO_READ / 2);
      all.insert(all.end(), got->begin(), got->end());
    }
    // One conversion of the whole stream gives the expected 10000 samples, however the reads were
    // split; the last byte, 0x20, stays in carry.
    std::optional<std::uint8_t> carry;
    EXPECT_EQ(all, samples(counting(kBytes, 0), carry));
    // The end must be repeatable: another call gives the same error.
    auto again = next(*client);
    auto end = co_await std::move(again);
    EXPECT_EQ(end.error(), AudioError::phone_closed());
  }(phone));
}

TEST(AudioClient, AResetIsIo) {
  rt::Runtime rt({.workers = 2});
  Phone phone(rt);
  await_within(rt, [](Phone& phone) -> rt::Task<void> {
    std::optional<AudioClient> client;
    auto open_op = open(phone, client);
    tcp::socket peer = co_await std::move(open_op);
    if (!client) co_return;
    reset(peer);
    auto op = next(*client);
    auto got = co_await std::move(op);
    EXPECT_FALSE(got);
    if (!got) {
      EXPECT_EQ(got.error().text(), "audio: Connection reset by peer");
    }
  }(phone));
}

TEST(AudioClient, ConnectionRefusedIsIo) {
  rt::Runtime rt({.workers = 2});
  auto got = await_within(rt, AudioClient::connect(closed_port(rt)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), AudioError::io(make_error_code(asio::error::connection_refused)));
}

}  // namespace
}  // namespace olvane::stream
