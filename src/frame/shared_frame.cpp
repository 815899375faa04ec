#include "frame/shared_frame.h"

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace olvane::frame {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the header's fields are stored as the processor holds them: little-endian");

constexpr std::size_t kMagicAt = 0;
constexpr std::size_t kSequenceAt = 8;
constexpr std::size_t kTimeAt = 16;
constexpr std::size_t kWidthAt = 24;
constexpr std::size_t kHeightAt = 28;
constexpr std::uint32_t kMagic = 0x43564C4F;  // "OLVC" read as a little-endian word
constexpr int kAttempts = 4;
// The longest wait for one write under way: a 1080p picture takes about a millisecond to
// write when its memory is cold.
constexpr auto kWriteWait = std::chrono::milliseconds(2);

[[noreturn]] void assertion(const char* what) {
  std::fprintf(stderr, "assertion failed: %s\n", what);
  std::abort();
}

// The header's words are shared with another process: every access is a single aligned one,
// ordered as the protocol needs.
template <class T>
T* at(std::uint8_t* base, std::size_t offset) {
  return reinterpret_cast<T*>(base + offset);
}
template <class T>
const T* at(const std::uint8_t* base, std::size_t offset) {
  return reinterpret_cast<const T*>(base + offset);
}

}  // namespace

void SharedFrame::write(std::span<std::uint8_t> view, std::span<const std::uint8_t> nv12,
                        std::uint32_t width, std::uint32_t height, std::uint64_t time_ms) {
  const std::size_t len = std::size_t{width} * height * 3 / 2;
  if (nv12.size() != len || len > kMaxFrameLen || view.size() < kHeaderSize + len)
    assertion("nv12.len() == len && len <= MAX_FRAME_LEN");
  std::uint8_t* base = view.data();
  auto* sequence = at<std::uint64_t>(base, kSequenceAt);
  const std::uint64_t s = __atomic_load_n(sequence, __ATOMIC_RELAXED) | 1;
  __atomic_store_n(sequence, s, __ATOMIC_RELAXED);
  // The odd sequence is seen before any byte of the picture changes.
  __atomic_thread_fence(__ATOMIC_RELEASE);
  std::memcpy(base + kHeaderSize, nv12.data(), len);
  __atomic_store_n(at<std::uint64_t>(base, kTimeAt), time_ms, __ATOMIC_RELAXED);
  __atomic_store_n(at<std::uint32_t>(base, kWidthAt), width, __ATOMIC_RELAXED);
  __atomic_store_n(at<std::uint32_t>(base, kHeightAt), height, __ATOMIC_RELAXED);
  __atomic_store_n(sequence, s + 1, __ATOMIC_RELEASE);
  __atomic_store_n(at<std::uint32_t>(base, kMagicAt), kMagic, __ATOMIC_RELEASE);
}

bool SharedFrame::read(std::span<const std::uint8_t> view, std::span<std::uint8_t> out,
                       std::uint32_t width, std::uint32_t height, std::uint64_t now_ms) {
  const std::size_t len = std::size_t{width} * height * 3 / 2;
  if (out.size() != len || len > kMaxFrameLen || view.size() < kHeaderSize + len)
    assertion("out.len() == len && len <= MAX_FRAME_LEN");
  const std::uint8_t* base = view.data();
  if (__atomic_load_n(at<std::uint32_t>(base, kMagicAt), __ATOMIC_ACQUIRE) != kMagic) return false;
  const auto* sequence = at<std::uint64_t>(base, kSequenceAt);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::uint64_t s1 = __atomic_load_n(sequence, __ATOMIC_ACQUIRE);
    if (s1 % 2 == 1) {
      // A write under way: wait for it to end (yielding, so that a writer on this core gets
      // to finish it). A bare yield returns at once when the writer runs on another core, and
      // four attempts then passed within microseconds, so that a read that met a write (one
      // in a few dozen) gave nothing.
      const auto until = std::chrono::steady_clock::now() + kWriteWait;
      while (__atomic_load_n(sequence, __ATOMIC_ACQUIRE) == s1 &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      continue;
    }
    if (__atomic_load_n(at<std::uint32_t>(base, kWidthAt), __ATOMIC_RELAXED) != width ||
        __atomic_load_n(at<std::uint32_t>(base, kHeightAt), __ATOMIC_RELAXED) != height)
      return false;
    std::memcpy(out.data(), base + kHeaderSize, len);
    // The copy is complete before the sequence is looked at again.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (__atomic_load_n(sequence, __ATOMIC_RELAXED) != s1) continue;
    const std::uint64_t stamp = __atomic_load_n(at<std::uint64_t>(base, kTimeAt), __ATOMIC_RELAXED);
    return stamp >= now_ms || now_ms - stamp <= kFreshMs;
  }
  return false;
}

}  // namespace olvane::frame
