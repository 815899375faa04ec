// The probe against a scripted server on loopback: what it answers decides whether the phone's
// server is ours.
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "bootstrap/bootstrap.h"
#include "proto/framing.h"
#include "rt/rt.h"

namespace olvane::bootstrap {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

using Script = std::function<rt::Task<void>(tcp::socket&)>;

// The envelope is taken by value, so it stays in this coroutine's frame until the write has
// finished. The result of the write is dropped: a case is judged by what the probe returns, not by
// whether the server could send.
rt::Task<void> send(tcp::socket& s, proto::Envelope e) {
  auto op = proto::write_frame(s, e);
  (void)co_await std::move(op);
}

// Waits for the probe's Ping and returns its nonce.
rt::Task<std::uint64_t> ping_nonce(tcp::socket& s) {
  auto op = proto::read_frame(s);
  auto frame = co_await std::move(op);
  // Two layers are checked before the message type: the result of the read, then the envelope
  // inside it. A failed read, no envelope or any other message gives 0, which a script can't tell
  // from a Ping whose nonce is 0.
  if (!frame || !*frame || !proto::holds<proto::Ping>(**frame)) co_return 0;
  co_return proto::get_if<proto::Ping>(**frame)->nonce();
}

proto::Envelope hello(std::string version) {
  proto::Hello h;
  h.set_component_version(std::move(version));
  return proto::wrap(std::move(h));
}

proto::Envelope pong(std::uint64_t nonce) {
  proto::Pong p;
  p.set_nonce(nonce);
  return proto::wrap(std::move(p));
}

// Takes one connection and runs the script on it. The acceptor is held by reference, so it must
// outlive this task, while the script is held by value and lives as long as the coroutine it
// started. The socket is a local and closes when this returns; without the sleep at the end,
// "silence" would turn into "closed at once".
rt::Task<void> serve_once(tcp::acceptor& acceptor, Script script) {
  auto accepting = acceptor.async_accept(asio::use_awaitable);
  tcp::socket s = co_await std::move(accepting);
  auto op = script(s);
  co_await std::move(op);
  // Keep the connection open until the probe gives up or the test ends.
  auto waiting = rt::sleep(5s);
  co_await std::move(waiting);
}

TEST(Probe, TellsOurServerFromOthers) {
  struct Case {
    const char* what;
    Script script;
    // No value means that our server did not answer. An empty string means that the right pong
    // came but no hello before it, so there is a server without a known version.
    std::optional<std::string> want;
  } cases[] = {
      {"hello then pong",
       [](tcp::socket& s) -> rt::Task<void> {
         {
           auto op = send(s, hello("0.1.0-ours"));
           co_await std::move(op);
         }
         auto reading = ping_nonce(s);
         auto n = co_await std::move(reading);
         {
           auto op = send(s, pong(n));
           co_await std::move(op);
         }
       },
       "0.1.0-ours"},
      {"pong without hello",
       [](tcp::socket& s) -> rt::Task<void> {
         auto reading = ping_nonce(s);
         auto n = co_await std::move(reading);
         {
           auto op = send(s, pong(n));
           co_await std::move(op);
         }
       },
       ""},
      {"a pong of another nonce is not the answer",
       [](tcp::socket& s) -> rt::Task<void> {
         auto reading = ping_nonce(s);
         auto n = co_await std::move(reading);
         {
           // With a Ping of nonce 7 the probe first gets a pong of 8, then the hello, then the
           // pong of 7. Getting the late version back proves that it kept reading after the wrong
           // pong.
           auto op = send(s, pong(n + 1));
           co_await std::move(op);
         }
         {
           auto op = send(s, hello("0.1.0-late"));
           co_await std::move(op);
         }
         {
           auto op = send(s, pong(n));
           co_await std::move(op);
         }
       },
       "0.1.0-late"},
      {"the last hello counts",
       [](tcp::socket& s) -> rt::Task<void> {
         {
           auto op = send(s, hello("0.1.0-a"));
           co_await std::move(op);
         }
         {
           auto op = send(s, hello("0.1.0-b"));
           co_await std::move(op);
         }
         auto reading = ping_nonce(s);
         auto n = co_await std::move(reading);
         {
           auto op = send(s, pong(n));
           co_await std::move(op);
         }
       },
       "0.1.0-b"},
      {"silence", [](tcp::socket&) -> rt::Task<void> { co_return; }, std::nullopt},
      {"closed at once",
       [](tcp::socket& s) -> rt::Task<void> {
         s.close();
         co_return;
       },
       std::nullopt},
      {"garbage",
       [](tcp::socket& s) -> rt::Task<void> {
         auto reading = ping_nonce(s);
         (void)co_await std::move(reading);
         std::string junk = "\x00\x00\x00\x05hello";
         auto writing = asio::async_write(s, asio::buffer(junk), asio::use_awaitable);
         co_await std::move(writing);
       },
       std::nullopt},
  };
  rt::Runtime rt({.workers = 2});
  for (Case& c : cases) {
    // Port 0 lets the system pick a free port for each case. The acceptor listens from its
    // construction, so the probe can connect even before the spawned task reaches its accept.
    tcp::acceptor acceptor(rt.handle().executor(),
                           tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = acceptor.local_endpoint().port();
    auto server = rt.handle().spawn(serve_once(acceptor, c.script));
    auto got = rt.block_on(probe(port, 300ms));
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
    // The task may still be in its 5 s sleep. It is stopped and joined here, inside the loop body,
    // because it refers to the acceptor that is destroyed at the end of this round.
    server.abort();
    (void)server.join_blocking();
  }
}

TEST(Probe, NothingListeningIsNoAnswer) {
  rt::Runtime rt({.workers = 2});
  std::uint16_t port;
  {
    // Binding and closing at once yields a port number that was free a moment ago, so that
    // connecting to it is refused.
    tcp::acceptor gone(rt.handle().executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = gone.local_endpoint().port();
  }
  auto got = rt.block_on(probe(port, 300ms));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
}

}  // namespace
}  // namespace olvane::bootstrap
