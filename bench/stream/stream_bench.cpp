// Video throughput through VideoClient from a local sender with no pacing, and raw loopback
// TCP reads of the same bytes in the same run: what packet parsing and per-unit buffers cost
// over the bare connection.
#include <benchmark/benchmark.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <vector>

#include "rt/rt.h"
#include "stream/video.h"

namespace olvane::stream {
namespace {

using asio::ip::tcp;

constexpr std::size_t kStreamBytes = 64 << 20;  // per iteration, whatever the unit size
constexpr std::size_t kRawReadBuffer = 256 << 10;

// A configuration packet, then key and plain pictures of `unit` bytes filling kStreamBytes.
std::vector<std::uint8_t> video_stream(std::size_t unit, std::size_t& units) {
  units = kStreamBytes / unit;
  std::vector<std::uint8_t> out;
  out.reserve(HEADER_LEN + 32 + units * (HEADER_LEN + unit));
  auto put_header = [&](std::uint64_t flags_and_pts, std::uint32_t length) {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(flags_and_pts >> (8 * i)));
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  };
  put_header(std::uint64_t{1} << 63, 32);
  out.insert(out.end(), 32, 0x67);
  for (std::size_t i = 0; i < units; ++i) {
    const std::uint64_t key = i % 60 == 0 ? std::uint64_t{1} << 62 : 0;
    put_header(key | (i * 16667), static_cast<std::uint32_t>(unit));
    for (std::size_t b = 0; b < unit; ++b) out.push_back(static_cast<std::uint8_t>(i + b * 7));
  }
  return out;
}

// The phone's side: reads the request, sends the whole stream as fast as the socket takes
// it, ends its sending side, and closes once the reader has closed (a socket closed with
// megabytes still in flight may be reset by the kernel).
rt::Task<void> send_stream(tcp::acceptor& acceptor, std::size_t request_len,
                           const std::vector<std::uint8_t>& bytes) {
  tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
  std::vector<std::uint8_t> request(request_len);
  co_await asio::async_read(s, asio::buffer(request), asio::use_awaitable);
  co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
  s.shutdown(tcp::socket::shutdown_send);
  std::uint8_t byte = 0;
  (void)co_await s.async_read_some(asio::buffer(&byte, 1),
                                   asio::experimental::as_tuple(asio::use_awaitable));
}

rt::Task<std::size_t> read_units(std::uint16_t port) {
  auto connect = VideoClient::connect(port, {.max_size = 1920, .bit_rate = 8000000, .max_fps = 60});
  auto client = co_await std::move(connect);
  if (!client) co_return 0;
  std::size_t units = 0;
  for (;;) {
    auto op = client->next();
    auto unit = co_await std::move(op);
    if (!unit) co_return units;
    benchmark::DoNotOptimize(unit->data.data());
    ++units;
  }
}

rt::Task<std::size_t> read_raw(std::uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
  const auto request = encode_params({.max_size = 1920, .bit_rate = 8000000, .max_fps = 60});
  co_await asio::async_write(s, asio::buffer(request), asio::use_awaitable);
  std::vector<std::uint8_t> buf(kRawReadBuffer);
  std::size_t total = 0;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    total += n;
    if (ec) co_return total;
  }
}

void report(benchmark::State& state, std::size_t units, std::size_t bytes) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * units));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_VideoClient(benchmark::State& state) {
  std::size_t units = 0;
  const auto bytes = video_stream(static_cast<std::size_t>(state.range(0)), units);
  rt::Runtime rt({.workers = 2});
  tcp::acceptor acceptor(rt.handle().executor(), {asio::ip::address_v4::loopback(), 0});
  for (auto _ : state) {
    auto sender = rt.handle().spawn(send_stream(acceptor, 12, bytes));
    const auto got = rt.block_on(read_units(acceptor.local_endpoint().port()));
    if (!got || *got != units) state.SkipWithError("units missing");
    if (!sender.join_blocking()) state.SkipWithError("sender failed");
  }
  report(state, units, bytes.size());
}

void BM_RawLoopback(benchmark::State& state) {
  std::size_t units = 0;
  const auto bytes = video_stream(static_cast<std::size_t>(state.range(0)), units);
  rt::Runtime rt({.workers = 2});
  tcp::acceptor acceptor(rt.handle().executor(), {asio::ip::address_v4::loopback(), 0});
  for (auto _ : state) {
    auto sender = rt.handle().spawn(send_stream(acceptor, 12, bytes));
    const auto got = rt.block_on(read_raw(acceptor.local_endpoint().port()));
    if (!got || *got != bytes.size()) state.SkipWithError("bytes missing");
    if (!sender.join_blocking()) state.SkipWithError("sender failed");
  }
  report(state, units, bytes.size());
}

// Each size through VideoClient and then raw, side by side, so that both see the same load.
void register_benchmarks() {
  for (const std::int64_t unit :
       {std::int64_t{4} << 10, std::int64_t{64} << 10, std::int64_t{1} << 20}) {
    for (auto [name, fn] : {std::pair{"BM_VideoClient", &BM_VideoClient},
                            std::pair{"BM_RawLoopback", &BM_RawLoopback}})
      benchmark::RegisterBenchmark(name, fn)
          ->Arg(unit)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond)
          ->MinTime(2.0);
  }
}

}  // namespace
}  // namespace olvane::stream

int main(int argc, char** argv) {
  olvane::stream::register_benchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
