// Cost of framing messages: encode_frame and decode_envelope of the common envelopes.
#include <benchmark/benchmark.h>

#include <span>
#include <string>

#include "proto/framing.h"

namespace olvane::proto {
namespace {

// A finger moving across the mirror window: the most frequent message of the control link.
Envelope typical_touch() {
  Touch t;
  t.set_action(Touch::ACTION_MOVE);
  t.set_pointer_id(0);
  t.set_x(0.4213f);
  t.set_y(0.7734f);
  t.set_pressure(1.0f);
  return wrap(std::move(t));
}

// One chunk of a file transfer.
Envelope file_chunk(std::size_t size) {
  FileChunk c;
  c.set_id(0x9e3779b97f4a7c15ULL);
  c.set_data(std::string(size, '\xa5'));
  return wrap(std::move(c));
}

// Builds the frame, then decodes its body: one message each way per iteration.
void encode_decode(benchmark::State& state, const Envelope& e) {
  // Declared outside the loop because each frame dies with its iteration, while the byte rate is
  // worked out after the last one. The same envelope is encoded every time, so the last length
  // stands for them all.
  std::size_t frame_len = 0;
  for (auto _ : state) {
    auto frame = encode_frame(e);
    frame_len = frame->size();
    // The decoder gets only the body, so the length prefix is skipped. The span is a view into
    // `frame`, which has to stay alive until the decode is done.
    auto back = decode_envelope(std::span(*frame).subspan(PREFIX_LEN));
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
  // A round trip counts its frame once, not once for each direction.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame_len));
}

// Building the frame and freeing it at the end of each iteration are both timed.
void encode_only(benchmark::State& state, const Envelope& e) {
  std::size_t frame_len = 0;
  for (auto _ : state) {
    auto frame = encode_frame(e);
    frame_len = frame->size();
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame_len));
}

void decode_only(benchmark::State& state, const Envelope& e) {
  // Encoded once, before timing starts; `body` points into this vector, so it must outlive the
  // loop.
  const auto frame = encode_frame(e).value();
  const auto body = std::span(frame).subspan(PREFIX_LEN);
  for (auto _ : state) {
    auto back = decode_envelope(body);
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
  // Counts the prefix too, though only the body is decoded, which keeps the byte rate on the same
  // basis as the encoding runs.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}

// The temporary envelope lives until the call returns, so the reference stays valid and building
// the message is not timed.
void BM_TouchEncodeDecode(benchmark::State& state) { encode_decode(state, typical_touch()); }
void BM_TouchEncode(benchmark::State& state) { encode_only(state, typical_touch()); }
void BM_TouchDecode(benchmark::State& state) { decode_only(state, typical_touch()); }
void BM_FileChunk256KiBEncodeDecode(benchmark::State& state) {
  // 256 << 10 is 262144 bytes of payload; the frame adds its prefix and the other fields.
  encode_decode(state, file_chunk(256 << 10));
}
void BM_FileChunk256KiBEncode(benchmark::State& state) {
  encode_only(state, file_chunk(256 << 10));
}
void BM_FileChunk256KiBDecode(benchmark::State& state) {
  decode_only(state, file_chunk(256 << 10));
}

BENCHMARK(BM_TouchEncodeDecode);
BENCHMARK(BM_TouchEncode);
BENCHMARK(BM_TouchDecode);
BENCHMARK(BM_FileChunk256KiBEncodeDecode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileChunk256KiBEncode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileChunk256KiBDecode)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace olvane::proto

BENCHMARK_MAIN();
