// The phone's picture to RGBA against a plain copy of the RGBA picture, at a phone screen's
// size (1080 × 2400): the conversion should cost at most 1.5 copies.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "media/nv12.h"

namespace {

using namespace olvane::media;

constexpr std::uint64_t kWidth = 1080, kHeight = 2400, kStride = 1088, kRows = 2400;

std::vector<std::uint8_t> picture() {
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> byte(16, 240);
  std::vector<std::uint8_t> out(kStride * (kRows + kRows / 2));
  for (auto& b : out) b = static_cast<std::uint8_t>(byte(rng));
  return out;
}

void BM_MemcpyRgba(benchmark::State& state) {
  std::vector<std::uint8_t> from(kWidth * kHeight * 4, 1), to(kWidth * kHeight * 4);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), to.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * to.size()));
}
BENCHMARK(BM_MemcpyRgba)->UseRealTime();

// Into a picture that stays, as the mirror's decoder thread does with its frame buffer.
void BM_Nv12ToRgba(benchmark::State& state) {
  const auto bytes = picture();
  const auto threads = static_cast<unsigned>(state.range(0));
  std::vector<std::uint8_t> out(kWidth * kHeight * 4);
  Yuv420 in{bytes.data(),
            kStride,
            bytes.data() + kStride * kRows,
            bytes.data() + kStride * kRows + 1,
            kStride,
            2,
            kWidth,
            kHeight};
  for (auto _ : state) {
    yuv420_to_rgba(in, out.data(), kWidth * 4, threads);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Nv12ToRgba)->Arg(1)->Arg(2)->UseRealTime();

// The whole call with its fresh, zeroed result, as the decoder's `decode` makes it.
void BM_Nv12ToRgbaFrame(benchmark::State& state) {
  const auto bytes = picture();
  for (auto _ : state) {
    auto f = nv12_to_rgba(bytes, FrameLayout{kWidth, kHeight, kStride});
    benchmark::DoNotOptimize(f.rgba.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWidth * kHeight * 4));
}
BENCHMARK(BM_Nv12ToRgbaFrame)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
