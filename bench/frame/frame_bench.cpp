// The webcam path's per-picture work at 1080p against a plain copy of the same NV12 picture
// (3.1 MB) in the same run: packing the decoder's picture, cutting it to an aspect ratio,
// turning it, fitting it into the camera's size, and the frame channel's write and read.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "frame/picture.h"
#include "frame/shared_frame.h"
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

}  // namespace
BENCHMARK_MAIN();
