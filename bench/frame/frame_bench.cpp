// The webcam path's per-picture work at 1080p against a plain copy of the same NV12 picture
// (3.1 MB) in the same run: packing the decoder's picture, cutting it to an aspect ratio,
// turning it, fitting it into the camera's size, and the frame channel's write and read, and
// how long a picture takes through the channel to a reader on another thread.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <thread>

#include "frame/picture.h"
#include "frame/shared_frame.h"
#include "frame/shm.h"
#include "media/nv12.h"

namespace {

using namespace olvane;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;
constexpr std::size_t kLen = std::size_t{kWidth} * kHeight * 3 / 2;

std::vector<std::uint8_t> picture(std::size_t len) {
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> byte(16, 240);
  std::vector<std::uint8_t> out(len);
  for (auto& b : out) b = static_cast<std::uint8_t>(byte(rng));
  return out;
}

void finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLen));
}

void BM_Memcpy(benchmark::State& state) {
  const auto from = picture(kLen);
  std::vector<std::uint8_t> to(kLen);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kLen);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  finish(state);
}
BENCHMARK(BM_Memcpy)->UseRealTime();

// A decoder's picture with rows padded to 1984 bytes, packed tight.
void BM_PackNv12(benchmark::State& state) {
  constexpr std::uint64_t stride = 1984;
  const auto from = picture(stride * kHeight * 3 / 2);
  for (auto _ : state) {
    auto packed = media::pack_nv12(from, {kWidth, kHeight, stride});
    benchmark::DoNotOptimize(packed->bytes.data());
  }
  finish(state);
}
BENCHMARK(BM_PackNv12)->UseRealTime();

// 16:9 to 4:3: the middle 1440 columns.
void BM_Crop(benchmark::State& state) {
  const auto from = picture(kLen);
  for (auto _ : state) {
    auto cut = frame::crop_nv12(from, kWidth, kHeight, 4, 3);
    benchmark::DoNotOptimize(cut.bytes.data());
  }
  finish(state);
}
BENCHMARK(BM_Crop)->UseRealTime();

// Quarter turns 0 to 3, with and without mirroring (a front camera is mirrored).
void BM_Transform(benchmark::State& state) {
  const auto from = picture(kLen);
  const auto turns = static_cast<std::uint32_t>(state.range(0));
  const bool mirror = state.range(1) != 0;
  for (auto _ : state) {
    auto turned = frame::transform_nv12(from, kWidth, kHeight, turns, mirror);
    benchmark::DoNotOptimize(turned.bytes.data());
  }
  finish(state);
}
BENCHMARK(BM_Transform)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->UseRealTime();

// A portrait 1080 × 1920 picture into the 1920 × 1080 camera: scaled, with black bars.
void BM_Fit(benchmark::State& state) {
  const auto from = picture(kLen);
  std::vector<std::uint8_t> to(kLen);
  for (auto _ : state) {
    frame::fit_nv12(from, kHeight, kWidth, to, kWidth, kHeight);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  finish(state);
}
BENCHMARK(BM_Fit)->UseRealTime();

// One picture into the channel and out of it again (the two copies a picture costs).
void BM_ChannelWriteRead(benchmark::State& state) {
  const auto from = picture(kLen);
  std::vector<std::uint8_t> view(frame::kMappingSize), out(kLen);
  std::uint64_t now = 1;
  for (auto _ : state) {
    frame::SharedFrame::write(view, from, kWidth, kHeight, now);
    if (!frame::SharedFrame::read(view, out, kWidth, kHeight, now)) state.SkipWithError("stale");
    benchmark::DoNotOptimize(out.data());
    ++now;
  }
  finish(state);
}
BENCHMARK(BM_ChannelWriteRead)->UseRealTime();

// From the start of a write to the end of the read that takes that picture, with the reader
// on another thread polling without pause: the least delay the channel itself adds between
// the feeder and the camera host (the host reads on its own clock, so in use a picture waits
// up to one frame time more). Writer and reader each map the shared memory on their own, as
// the two programs do.
void BM_ChannelLatency(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto from = picture(kLen);
  const std::string name = "/olvane-bench-" + std::to_string(::getpid());
  auto writer_side = frame::Mapping::open(name, true);
  auto reader_side = frame::Mapping::open(name, false);
  frame::Mapping::remove(name);  // both stay mapped
  if (!writer_side || !reader_side) {
    state.SkipWithError("no shared memory");
    return;
  }
  const auto view = writer_side->bytes();
  const auto reader_view = reader_side->bytes();
  std::atomic<std::uint32_t> wanted{0}, taken{0};
  std::atomic<Clock::rep> taken_at{0};
  std::atomic<bool> done{false};
  // Each picture carries its number in its first bytes, so that the reader knows it has the
  // new one and not the one before.
  auto number = [](std::span<const std::uint8_t> p) {
    std::uint32_t n;
    std::memcpy(&n, p.data(), sizeof n);
    return n;
  };
  std::thread reader([&] {
    std::vector<std::uint8_t> out(kLen);
    while (!done.load(std::memory_order_relaxed)) {
      const auto want = wanted.load(std::memory_order_acquire);
      if (want == taken.load(std::memory_order_relaxed)) continue;
      if (frame::SharedFrame::read(reader_view, out, kWidth, kHeight, 1) && number(out) == want) {
        taken_at.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        taken.store(want, std::memory_order_release);
      }
    }
  });
  std::uint32_t n = 0;
  for (auto _ : state) {
    ++n;
    std::memcpy(from.data(), &n, sizeof n);
    const auto start = Clock::now();
    wanted.store(n, std::memory_order_release);
    frame::SharedFrame::write(view, from, kWidth, kHeight, 1);
    while (taken.load(std::memory_order_acquire) != n) {
    }
    const auto end = Clock::time_point(Clock::duration(taken_at.load(std::memory_order_relaxed)));
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  done = true;
  reader.join();
  finish(state);
}
BENCHMARK(BM_ChannelLatency)->UseManualTime();

}  // namespace
BENCHMARK_MAIN();
