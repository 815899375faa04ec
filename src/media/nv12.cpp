#include "media/nv12.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace olvane::media {
namespace {

// The rows of the luma plane a decoder's buffer holds (it pads the coded height).
std::uint64_t padded_rows(std::size_t count, const FrameLayout& l) {
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(count) * 2 / 3 / l.stride, l.height);
}

// Whether the bytes hold the whole picture. A row must also hold the V sample of its last
// pixel, which for an odd width lies one byte past the visible ones.
bool covers(std::size_t count, const FrameLayout& l) {
  if (l.width == 0 || l.height == 0 || l.stride == 0) return false;
  if (l.width + (l.width & 1) > l.stride) return false;
  const std::uint64_t rows = padded_rows(count, l);
  return count >= l.stride * (rows + l.height - l.height / 2);
}

// The picture's size, all zero: transparent black until converted.
Frame blank(const FrameLayout& l) {
  Frame f;
  f.width = l.width;
  f.height = l.height;
  f.rgba.assign(l.width * l.height * 4, 0);
  return f;
}

std::uint8_t clamp8(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// The chroma terms of one chroma row, one entry per chroma sample (two pixels): they serve
// two luma rows.
//
// The equations are computed exactly in 16 bits, eight pixels per SSE2 vector: with
// 298·Y = 256·Y + 42·Y and the chroma products split the same way, each channel is
// Y + base + ((42·Y + part) >> 8), since (256·n + x) >> 8 = n + (x >> 8) for an arithmetic
// shift. For every Y, U and V the parts and their sums stay within ±32 000:
//   R = Y + D + ((42Y + 153D − 4640) >> 8)
//   G = Y − D + ((42Y − 100U + 48D + 8160) >> 8)
//   B = Y + 2U − 276 + ((42Y + 4U − 32) >> 8)        with D = V − 128.
// The saturating pack to bytes is then exactly the clamp to 0…255.
struct ChromaRow {
  std::vector<std::int16_t> base_r, part_r, base_g, part_g, base_b, part_b;
  explicit ChromaRow(std::size_t pairs)
      : base_r(pairs), part_r(pairs), base_g(pairs), part_g(pairs), base_b(pairs), part_b(pairs) {}
};

void chroma_pair(ChromaRow& c, std::size_t i, int u, int v) {
  const int d = v - 128;
  c.base_r[i] = static_cast<std::int16_t>(d);
  c.part_r[i] = static_cast<std::int16_t>(153 * d - 4640);
  c.base_g[i] = static_cast<std::int16_t>(-d);
  c.part_g[i] = static_cast<std::int16_t>(-100 * u + 48 * d + 8160);
  c.base_b[i] = static_cast<std::int16_t>(2 * u - 276);
  c.part_b[i] = static_cast<std::int16_t>(4 * u - 32);
}

std::uint32_t channel(int y42, int y, int base, int part) {
  return static_cast<std::uint32_t>(std::clamp(y + base + ((y42 + part) >> 8), 0, 255));
}

// Pixels [from, width) of a row, one at a time.
void luma_tail(const std::uint8_t* y, const ChromaRow& c, std::uint32_t* out, std::size_t from,
               std::size_t width) {
  for (std::size_t x = from; x < width; ++x) {
    const int yy = y[x];
    const int y42 = 42 * yy;
    const std::size_t i = x / 2;
    out[x] = channel(y42, yy, c.base_r[i], c.part_r[i]) |
             (channel(y42, yy, c.base_g[i], c.part_g[i]) << 8) |
             (channel(y42, yy, c.base_b[i], c.part_b[i]) << 16) | 0xFF000000u;
  }
}

#if defined(__SSE2__)
// SSE2 is part of every x86-64 processor.
__m128i load16(const std::int16_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
void store16(std::int16_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

void chroma_terms(const std::uint8_t* u, const std::uint8_t* v, std::size_t step, std::size_t pairs,
                  ChromaRow& c) {
  std::size_t i = 0;
  const __m128i zero = _mm_setzero_si128();
  for (; i + 8 <= pairs; i += 8) {
    __m128i uu, vv;
    if (step == 2) {
      // Eight U, V pairs side by side: U in the low byte of each 16-bit lane.
      const __m128i uv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + 2 * i));
      uu = _mm_and_si128(uv, _mm_set1_epi16(0xFF));
      vv = _mm_srli_epi16(uv, 8);
    } else if (step == 1) {
      uu = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + i)), zero);
      vv = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + i)), zero);
    } else {
      break;
    }
    const __m128i d = _mm_sub_epi16(vv, _mm_set1_epi16(128));
    store16(c.base_r.data() + i, d);
    store16(c.part_r.data() + i,
            _mm_sub_epi16(_mm_mullo_epi16(d, _mm_set1_epi16(153)), _mm_set1_epi16(4640)));
    store16(c.base_g.data() + i, _mm_sub_epi16(zero, d));
    store16(c.part_g.data() + i,
            _mm_add_epi16(_mm_sub_epi16(_mm_mullo_epi16(d, _mm_set1_epi16(48)),
                                        _mm_mullo_epi16(uu, _mm_set1_epi16(100))),
                          _mm_set1_epi16(8160)));
    store16(c.base_b.data() + i, _mm_sub_epi16(_mm_slli_epi16(uu, 1), _mm_set1_epi16(276)));
    store16(c.part_b.data() + i, _mm_sub_epi16(_mm_slli_epi16(uu, 2), _mm_set1_epi16(32)));
  }
  for (; i < pairs; ++i) chroma_pair(c, i, u[i * step], v[i * step]);
}

// Pixels [from, width) of a row; `from` is even.
void luma_row(const std::uint8_t* y, const ChromaRow& c, std::uint32_t* out, std::size_t from,
              std::size_t width) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i k42 = _mm_set1_epi16(42);
  const __m128i alpha = _mm_set1_epi8(static_cast<char>(0xFF));
  std::size_t x = from;
  for (; x + 16 <= width; x += 16) {
    const __m128i y8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x));
    const __m128i y_lo = _mm_unpacklo_epi8(y8, zero);
    const __m128i y_hi = _mm_unpackhi_epi8(y8, zero);
    const __m128i y42_lo = _mm_mullo_epi16(y_lo, k42);
    const __m128i y42_hi = _mm_mullo_epi16(y_hi, k42);
    const std::size_t i = x / 2;
    // Sixteen pixels of one channel: each chroma term serves two neighbouring pixels.
    const auto chan = [&](const std::vector<std::int16_t>& base,
                          const std::vector<std::int16_t>& part) {
      const __m128i b8 = load16(base.data() + i);
      const __m128i p8 = load16(part.data() + i);
      const __m128i lo =
          _mm_add_epi16(_mm_add_epi16(y_lo, _mm_unpacklo_epi16(b8, b8)),
                        _mm_srai_epi16(_mm_add_epi16(y42_lo, _mm_unpacklo_epi16(p8, p8)), 8));
      const __m128i hi =
          _mm_add_epi16(_mm_add_epi16(y_hi, _mm_unpackhi_epi16(b8, b8)),
                        _mm_srai_epi16(_mm_add_epi16(y42_hi, _mm_unpackhi_epi16(p8, p8)), 8));
      return _mm_packus_epi16(lo, hi);
    };
    const __m128i r = chan(c.base_r, c.part_r);
    const __m128i g = chan(c.base_g, c.part_g);
    const __m128i b = chan(c.base_b, c.part_b);
    const __m128i rg_lo = _mm_unpacklo_epi8(r, g), rg_hi = _mm_unpackhi_epi8(r, g);
    const __m128i ba_lo = _mm_unpacklo_epi8(b, alpha), ba_hi = _mm_unpackhi_epi8(b, alpha);
    auto* o = reinterpret_cast<__m128i*>(out + x);
    _mm_storeu_si128(o + 0, _mm_unpacklo_epi16(rg_lo, ba_lo));
    _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(rg_lo, ba_lo));
    _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(rg_hi, ba_hi));
    _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(rg_hi, ba_hi));
  }
  luma_tail(y, c, out, x, width);
}
#if defined(__GNUC__)
#define OLVANE_HAVE_AVX2_PATH 1
// The same sixteen-bit scheme on 32 pixels, for processors with AVX2 (chosen at run time).
// Within each 128-bit half the steps are those of the SSE2 path; only the stores put the
// halves back in pixel order.
// Thirty-two pixels of one channel: each chroma term serves two neighbouring pixels.
__attribute__((target("avx2"))) inline __m256i channel_avx2(__m256i y_lo, __m256i y_hi,
                                                            __m256i y42_lo, __m256i y42_hi,
                                                            const std::int16_t* base,
                                                            const std::int16_t* part) {
  const __m256i b16 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base));
  const __m256i p16 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(part));
  const __m256i lo = _mm256_add_epi16(
      _mm256_add_epi16(y_lo, _mm256_unpacklo_epi16(b16, b16)),
      _mm256_srai_epi16(_mm256_add_epi16(y42_lo, _mm256_unpacklo_epi16(p16, p16)), 8));
  const __m256i hi = _mm256_add_epi16(
      _mm256_add_epi16(y_hi, _mm256_unpackhi_epi16(b16, b16)),
      _mm256_srai_epi16(_mm256_add_epi16(y42_hi, _mm256_unpackhi_epi16(p16, p16)), 8));
  return _mm256_packus_epi16(lo, hi);  // pixels 0-15 | 16-31
}

__attribute__((target("avx2"))) void luma_row_avx2(const std::uint8_t* y, const ChromaRow& c,
                                                   std::uint32_t* out, std::size_t width) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i k42 = _mm256_set1_epi16(42);
  const __m256i alpha = _mm256_set1_epi8(static_cast<char>(0xFF));
  std::size_t x = 0;
  for (; x + 32 <= width; x += 32) {
    const __m256i y8 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + x));
    const __m256i y_lo = _mm256_unpacklo_epi8(y8, zero);  // pixels 0-7 | 16-23
    const __m256i y_hi = _mm256_unpackhi_epi8(y8, zero);  // pixels 8-15 | 24-31
    const __m256i y42_lo = _mm256_mullo_epi16(y_lo, k42);
    const __m256i y42_hi = _mm256_mullo_epi16(y_hi, k42);
    const std::size_t i = x / 2;
    const __m256i r =
        channel_avx2(y_lo, y_hi, y42_lo, y42_hi, c.base_r.data() + i, c.part_r.data() + i);
    const __m256i g =
        channel_avx2(y_lo, y_hi, y42_lo, y42_hi, c.base_g.data() + i, c.part_g.data() + i);
    const __m256i b =
        channel_avx2(y_lo, y_hi, y42_lo, y42_hi, c.base_b.data() + i, c.part_b.data() + i);
    const __m256i rg_lo = _mm256_unpacklo_epi8(r, g), rg_hi = _mm256_unpackhi_epi8(r, g);
    const __m256i ba_lo = _mm256_unpacklo_epi8(b, alpha), ba_hi = _mm256_unpackhi_epi8(b, alpha);
    const __m256i p0 = _mm256_unpacklo_epi16(rg_lo, ba_lo);  // pixels 0-3 | 16-19
    const __m256i p1 = _mm256_unpackhi_epi16(rg_lo, ba_lo);  // 4-7 | 20-23
    const __m256i p2 = _mm256_unpacklo_epi16(rg_hi, ba_hi);  // 8-11 | 24-27
    const __m256i p3 = _mm256_unpackhi_epi16(rg_hi, ba_hi);  // 12-15 | 28-31
    auto* o = reinterpret_cast<__m256i*>(out + x);
    _mm256_storeu_si256(o + 0, _mm256_permute2x128_si256(p0, p1, 0x20));
    _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(p2, p3, 0x20));
    _mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(p0, p1, 0x31));
    _mm256_storeu_si256(o + 3, _mm256_permute2x128_si256(p2, p3, 0x31));
  }
  // The rest in the SSE2 path's steps.
  luma_row(y, c, out, x, width);
}
#endif
#else
void chroma_terms(const std::uint8_t* u, const std::uint8_t* v, std::size_t step, std::size_t pairs,
                  ChromaRow& c) {
  for (std::size_t i = 0; i < pairs; ++i) chroma_pair(c, i, u[i * step], v[i * step]);
}

void luma_row(const std::uint8_t* y, const ChromaRow& c, std::uint32_t* out, std::size_t from,
              std::size_t width) {
  luma_tail(y, c, out, from, width);
}
#endif

std::atomic<bool> g_wide_allowed{true};

#if defined(OLVANE_HAVE_AVX2_PATH)
bool has_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}
#endif

// One row with the widest path this processor has.
void row_to_rgba(const std::uint8_t* y, const ChromaRow& c, std::uint32_t* out, std::size_t width) {
#if defined(OLVANE_HAVE_AVX2_PATH)
  if (g_wide_allowed.load(std::memory_order_relaxed) && has_avx2()) {
    luma_row_avx2(y, c, out, width);
    return;
  }
#endif
  luma_row(y, c, out, 0, width);
}

// Rows [first, last) of the picture; `first` is even.
void convert_band(const Yuv420& in, std::uint8_t* out, std::size_t out_stride, std::size_t first,
                  std::size_t last) {
  const std::size_t pairs = (in.width + 1) / 2;
  ChromaRow chroma(pairs);
  for (std::size_t row = first; row < last; ++row) {
    if (row == first || row % 2 == 0) {
      const std::size_t at = in.uv_stride * (row / 2);
      chroma_terms(in.u + at, in.v + at, in.uv_step, pairs, chroma);
    }
    auto* dst = out + out_stride * row;
    // The RGBA bytes of a pixel as one little-endian word; rows of an RGBA picture are
    // always word aligned where this is called with a vector's own buffer, and a copy keeps
    // any other destination correct.
    if (reinterpret_cast<std::uintptr_t>(dst) % alignof(std::uint32_t) == 0) {
      row_to_rgba(in.y + in.y_stride * row, chroma, reinterpret_cast<std::uint32_t*>(dst),
                  in.width);
    } else {
      std::vector<std::uint32_t> tmp(in.width);
      row_to_rgba(in.y + in.y_stride * row, chroma, tmp.data(), in.width);
      std::memcpy(dst, tmp.data(), in.width * 4);
    }
  }
}

}  // namespace

void yuv420_to_rgba(const Yuv420& in, std::uint8_t* out, std::size_t out_stride, unsigned threads) {
  if (in.width == 0 || in.height == 0) return;
  static_assert(sizeof(std::uint32_t) == 4);
  if (threads == 0) {
    // A second core pays for itself on pictures of a screen's size; the thread costs more
    // than it saves on small ones.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    threads = in.width * in.height >= 256 * 1024 ? std::min(cores, 8u) : 1;
  }
  // Bands of an even number of rows, so that no two share a chroma row.
  std::size_t rows = (in.height + threads - 1) / threads;
  rows += rows % 2;
  std::vector<std::thread> workers;
  for (std::size_t first = rows; first < in.height; first += rows)
    workers.emplace_back(convert_band, std::cref(in), out, out_stride, first,
                         std::min(in.height, first + rows));
  convert_band(in, out, out_stride, 0, std::min(in.height, rows));
  for (auto& t : workers) t.join();
}

Frame nv12_to_rgba(std::span<const std::uint8_t> bytes, const FrameLayout& l) {
  Frame f = blank(l);
  if (!covers(bytes.size(), l)) return f;
  Yuv420 in;
  in.y = bytes.data();
  in.y_stride = l.stride;
  in.u = bytes.data() + l.stride * padded_rows(bytes.size(), l);
  in.v = in.u + 1;
  in.uv_stride = l.stride;
  in.uv_step = 2;
  in.width = l.width;
  in.height = l.height;
  yuv420_to_rgba(in, f.rgba.data(), l.width * 4);
  return f;
}

std::optional<PackedNv12> pack_nv12(std::span<const std::uint8_t> bytes, const FrameLayout& l) {
  const std::uint64_t w = l.width & ~std::uint64_t{1};
  const std::uint64_t h = l.height & ~std::uint64_t{1};
  if (w == 0 || w > l.stride || l.height <= 1) return std::nullopt;
  const std::uint64_t rows = std::max<std::uint64_t>(bytes.size() * 2 / 3 / l.stride, h);
  if (bytes.size() < l.stride * (l.height / 2 + rows)) return std::nullopt;
  PackedNv12 p;
  p.width = w;
  p.height = h;
  p.bytes.resize(w * h * 3 / 2);
  auto* dst = p.bytes.data();
  for (std::uint64_t r = 0; r < h; ++r, dst += w) std::memcpy(dst, bytes.data() + l.stride * r, w);
  for (std::uint64_t r = 0; r < h / 2; ++r, dst += w)
    std::memcpy(dst, bytes.data() + l.stride * (rows + r), w);
  return p;
}

namespace {

// One chroma row from separate U and V planes into NV12's interleaved row of `w` bytes.
void interleave_row(const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* dst,
                    std::uint64_t w) {
  std::uint64_t i = 0;
#if defined(__SSE2__)
  for (; i + 32 <= w; i += 32) {
    const __m128i us = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i / 2));
    const __m128i vs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i / 2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_unpacklo_epi8(us, vs));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 16), _mm_unpackhi_epi8(us, vs));
  }
#endif
  for (; i + 2 <= w; i += 2) {
    dst[i] = u[i / 2];
    dst[i + 1] = v[i / 2];
  }
}

}  // namespace

bool pack_yuv420_into(const Yuv420& in, PackedNv12& p) {
  const std::uint64_t w = in.width & ~std::uint64_t{1};
  const std::uint64_t h = in.height & ~std::uint64_t{1};
  if (w == 0 || h == 0) return false;
  p.width = w;
  p.height = h;
  p.bytes.resize(w * h * 3 / 2);
  auto* dst = p.bytes.data();
  for (std::uint64_t r = 0; r < h; ++r, dst += w) std::memcpy(dst, in.y + in.y_stride * r, w);
  for (std::uint64_t r = 0; r < h / 2; ++r, dst += w) {
    const std::uint8_t* u = in.u + in.uv_stride * r;
    const std::uint8_t* v = in.v + in.uv_stride * r;
    if (in.uv_step == 2 && v == u + 1) {
      std::memcpy(dst, u, w);  // already interleaved
    } else if (in.uv_step == 1) {
      interleave_row(u, v, dst, w);
    } else {
      for (std::uint64_t i = 0; i < w / 2; ++i) {
        dst[2 * i] = u[i * in.uv_step];
        dst[2 * i + 1] = v[i * in.uv_step];
      }
    }
  }
  return true;
}

std::optional<PackedNv12> pack_yuv420(const Yuv420& in) {
  PackedNv12 p;
  if (!pack_yuv420_into(in, p)) return std::nullopt;
  return p;
}

namespace detail {
void allow_wide_vectors(bool allowed) { g_wide_allowed = allowed; }
}  // namespace detail

namespace reference {

Frame nv12_to_rgba(std::span<const std::uint8_t> bytes, const FrameLayout& l) {
  Frame f = blank(l);
  if (!covers(bytes.size(), l)) return f;
  const std::uint64_t rows = padded_rows(bytes.size(), l);
  const std::uint64_t chroma = l.stride * rows;
  for (std::uint64_t y = 0; y < l.height; ++y) {
    for (std::uint64_t x = 0; x < l.width; ++x) {
      const int Y = bytes[l.stride * y + x];
      const int U = bytes[chroma + l.stride * (y / 2) + (x & ~std::uint64_t{1})];
      const int V = bytes[chroma + l.stride * (y / 2) + (x | 1)];
      const int C = 298 * Y;
      const int D = V - 128;
      auto* px = &f.rgba[(l.width * y + x) * 4];
      px[0] = clamp8((C + 409 * D - 4640) >> 8);
      px[1] = clamp8((C - 100 * U - 208 * D + 8160) >> 8);
      px[2] = clamp8((C + 516 * U - 70688) >> 8);
      px[3] = 255;
    }
  }
  return f;
}

}  // namespace reference

}  // namespace olvane::media
