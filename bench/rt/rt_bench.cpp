// Throughput and latency of the runtime layer's channels and time limits.
#include <benchmark/benchmark.h>

#include "rt/rt.h"

namespace olvane::rt {
namespace {

// Messages per second through a bounded channel between two tasks.
void BM_ChannelThroughput(benchmark::State& state) {
  Runtime rt({.workers = 2});
  const auto capacity = static_cast<std::size_t>(state.range(0));
  constexpr int kBatch = 100000;
  for (auto _ : state) {
    auto ch = channel<int>(capacity);
    auto producer = rt.handle().spawn([](Sender<int> tx) -> Task<void> {
      for (int i = 0; i < kBatch; ++i) co_await tx.send(i);
    }(std::move(ch.tx)));
    auto sum = rt.block_on([](Receiver<int> rx) -> Task<long> {
      long s = 0;
      while (auto v = co_await rx.recv()) s += *v;
      co_return s;
    }(std::move(ch.rx)));
    benchmark::DoNotOptimize(sum);
    (void)producer.join_blocking();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ChannelThroughput)
    ->Arg(1)
    ->Arg(16)
    ->Arg(256)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One receive under a time limit that a ready value always beats: the cost of a select.
void BM_TimeoutRecv(benchmark::State& state) {
  Runtime rt({.workers = 2});
  auto ch = channel<int>(1);
  for (auto _ : state) {
    auto got = rt.block_on([](Sender<int>& tx, Receiver<int>& rx) -> Task<bool> {
      bool ok = true;
      for (int i = 0; i < 1000; ++i) {
        (void)tx.try_send(int(i));
        ok = ok && (co_await timeout(std::chrono::seconds(1), rx.recv())).has_value();
      }
      co_return ok;
    }(ch.tx, ch.rx));
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_TimeoutRecv)->UseRealTime()->Unit(benchmark::kMillisecond);

// Spawning and joining a trivial task.
void BM_SpawnJoin(benchmark::State& state) {
  Runtime rt({.workers = 2});
  for (auto _ : state) {
    auto r = rt.block_on([]() -> Task<int> {
      int s = 0;
      for (int i = 0; i < 1000; ++i) {
        auto h = spawn([](int x) -> Task<int> { co_return x; }(i));
        s += (co_await h.join()).value();
      }
      co_return s;
    }());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SpawnJoin)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace olvane::rt

BENCHMARK_MAIN();
