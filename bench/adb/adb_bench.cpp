// Throughput of a push to a local sync endpoint, and raw loopback TCP throughput of the same
// data measured in the same run: what the sync framing costs over the bare connection.
#include <benchmark/benchmark.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <vector>

#include "adb/adb.h"
#include "adb/wire_impl.h"
#include "rt/as_result.h"
#include "rt/rt.h"

namespace olvane::adb {
namespace {

using asio::ip::tcp;

constexpr std::size_t kSize = 64 << 20;  // 64 MiB
constexpr std::size_t kReadBuffer = 256 << 10;

const std::vector<std::uint8_t>& payload() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> d(kSize);
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return d;
  }();
  return data;
}

tcp::acceptor listener(rt::Runtime& rt) {
  return tcp::acceptor(rt.handle().executor(), {asio::ip::address_v4::loopback(), 0});
}

// The device's side of a push: OKAY to "host:transport:…" and "sync:", then the sync
// packets are read in large pieces and their data discarded up to DONE, which is answered
// with OKAY.
rt::Task<void> sync_sink(tcp::acceptor& acceptor) {
  tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
  for (int i = 0; i < 2; ++i) {
    char head[4];
    co_await asio::async_read(s, asio::buffer(head), asio::use_awaitable);
    std::vector<char> request(parse_length_prefix({head, 4}).value_or(0));
    co_await asio::async_read(s, asio::buffer(request), asio::use_awaitable);
    co_await asio::async_write(s, asio::buffer("OKAY", 4), asio::use_awaitable);
  }
  std::vector<char> buf(kReadBuffer);
  std::size_t begin = 0;
  std::size_t end = 0;
  std::uint64_t skip = 0;  // data bytes of the current packet still to come
  for (;;) {
    for (;;) {
      const std::size_t take = std::min<std::uint64_t>(skip, end - begin);
      begin += take;
      skip -= take;
      if (skip > 0 || end - begin < 8) break;
      std::uint32_t n = 0;
      std::memcpy(&n, buf.data() + begin + 4, 4);  // little-endian, as is this machine
      const bool done = std::memcmp(buf.data() + begin, "DONE", 4) == 0;
      begin += 8;
      if (done) {
        co_await asio::async_write(s, asio::buffer("OKAY", 4), asio::use_awaitable);
        co_return;
      }
      skip = n;
    }
    std::memmove(buf.data(), buf.data() + begin, end - begin);
    end -= begin;
    begin = 0;
    end += co_await s.async_read_some(asio::buffer(buf.data() + end, buf.size() - end),
                                      asio::use_awaitable);
  }
}

// Reads and discards everything until the peer closes.
rt::Task<std::size_t> discard(tcp::acceptor& acceptor) {
  tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
  std::vector<char> buf(kReadBuffer);
  std::size_t total = 0;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), rt::as_result);
    total += n;
    if (ec) co_return total;
  }
}

rt::Task<void> raw_write(tcp::endpoint to) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(to, asio::use_awaitable);
  s.set_option(tcp::no_delay(true));
  const auto& data = payload();
  co_await asio::async_write(s, asio::buffer(data), asio::use_awaitable);
}

void BM_Push64MiB(benchmark::State& state) {
  rt::Runtime rt({.workers = 2});
  auto acceptor = listener(rt);
  const AdbServer server(acceptor.local_endpoint());
  const auto& data = payload();
  for (auto _ : state) {
    auto sink = rt.handle().spawn(sync_sink(acceptor));
    auto r = rt.block_on(server.push("bench", data, "/data/local/tmp/bench", 420));
    if (!r || !*r) state.SkipWithError("push failed");
    if (!sink.join_blocking()) state.SkipWithError("sink failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Push64MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_RawLoopback64MiB(benchmark::State& state) {
  rt::Runtime rt({.workers = 2});
  auto acceptor = listener(rt);
  (void)payload();
  for (auto _ : state) {
    auto sink = rt.handle().spawn(discard(acceptor));
    if (!rt.block_on(raw_write(acceptor.local_endpoint()))) state.SkipWithError("write failed");
    const auto got = sink.join_blocking();
    if (!got || *got != kSize) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_RawLoopback64MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace olvane::adb

BENCHMARK_MAIN();
