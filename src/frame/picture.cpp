#include "frame/picture.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace olvane::frame {
namespace {

using u64 = std::uint64_t;

constexpr std::uint8_t kBlackLuma = 16;
constexpr std::uint8_t kNeutralChroma = 128;
constexpr std::uint32_t kMaxModeWidth = 1920;
constexpr std::uint32_t kMaxModeHeight = 1080;
constexpr std::uint32_t kMaxModeFps = 120;

u64 nv12_len(u64 w, u64 h) { return w * h * 3 / 2; }
std::uint32_t even(u64 v) { return static_cast<std::uint32_t>(v & ~u64{1}); }

std::optional<std::uint32_t> parse_number(std::string_view token) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return value;
}

// Where a scaled picture goes: its planes may be a window of a larger picture.
struct Place {
  std::uint8_t* luma;
  u64 luma_stride;
  std::uint8_t* chroma;
  u64 chroma_stride;
  std::uint32_t width;
  std::uint32_t height;
};

// Nearest neighbour, integer only: one read per written byte.
void scale_into(const std::uint8_t* src, u64 sw, u64 sh, const Place& to) {
  const u64 tw = to.width, th = to.height;
  if (tw == 0 || th == 0 || sw == 0 || sh == 0) return;
  if (tw == sw) {
    // Rows taken whole: the common case of a camera picture already at the output's width.
    for (u64 y = 0; y < th; ++y)
      std::memcpy(to.luma + y * to.luma_stride, src + (sh * y / th) * sw, tw);
    if (th <= 1 || tw <= 1) return;
    const std::uint8_t* chroma = src + sw * sh;
    for (u64 y = 0; y < th / 2; ++y)
      std::memcpy(to.chroma + y * to.chroma_stride, chroma + (sh * y / th) * sw, tw & ~u64{1});
    return;
  }
  std::vector<std::uint32_t> column(tw);
  for (u64 x = 0; x < tw; ++x) column[x] = static_cast<std::uint32_t>(sw * x / tw);
  for (u64 y = 0; y < th; ++y) {
    const std::uint8_t* row = src + (sh * y / th) * sw;
    std::uint8_t* out = to.luma + y * to.luma_stride;
    for (u64 x = 0; x < tw; ++x) out[x] = row[column[x]];
  }
  if (th <= 1 || tw <= 1) return;
  const std::uint8_t* chroma = src + sw * sh;
  for (u64 y = 0; y < th / 2; ++y) {
    const std::uint8_t* row = chroma + (sh * y / th) * sw;
    std::uint8_t* out = to.chroma + y * to.chroma_stride;
    for (u64 x = 0; x < tw / 2; ++x) {
      const std::uint8_t* pair = row + 2 * u64{column[x]};
      out[2 * x] = pair[0];
      out[2 * x + 1] = pair[1];
    }
  }
}

#if defined(__SSE2__)
// Transposes 16 vectors of 16 bytes: four rounds of interleaving vector i with vector i + 8
// rotate the eight bits of each byte's (vector, place) index by four.
void transpose_bytes(__m128i* v) {
  for (int round = 0; round < 4; ++round) {
    __m128i t[16];
    for (int i = 0; i < 8; ++i) {
      t[2 * i] = _mm_unpacklo_epi8(v[i], v[i + 8]);
      t[2 * i + 1] = _mm_unpackhi_epi8(v[i], v[i + 8]);
    }
    std::copy(t, t + 16, v);
  }
}

// The cells of a vector in reverse order (cells of 1 or 2 bytes).
template <std::size_t kCell>
__m128i reversed(__m128i v) {
  v = _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3));
  v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
  v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
  if constexpr (kCell == 1) v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
  return v;
}

// The same for 8 vectors of 8 two-byte cells, in three rounds.
void transpose_pairs(__m128i* v) {
  for (int round = 0; round < 3; ++round) {
    __m128i t[8];
    for (int i = 0; i < 4; ++i) {
      t[2 * i] = _mm_unpacklo_epi16(v[i], v[i + 4]);
      t[2 * i + 1] = _mm_unpackhi_epi16(v[i], v[i + 4]);
    }
    std::copy(t, t + 8, v);
  }
}
#endif

// One (U, V) pair of the chroma plane.
struct Pair {
  std::uint8_t u, v;
};

// Copies an ow × oh picture of `Cell`s whose cell (r, c) is source cell s0 + r·dr + c·dc.
// Without a quarter turn each output row is a source row read forwards or backwards; with one
// (dr = ±1), blocks of 16 bytes square are turned with a vector transpose.
template <class Cell>
void remap(const std::uint8_t* src, std::uint8_t* dst, u64 ow, u64 oh, std::int64_t s0,
           std::int64_t dr, std::int64_t dc) {
  const auto* in = reinterpret_cast<const Cell*>(src);
  auto* out = reinterpret_cast<Cell*>(dst);
  const auto cell = [&](u64 r, u64 c) -> const Cell& {
    return in[s0 + static_cast<std::int64_t>(r) * dr + static_cast<std::int64_t>(c) * dc];
  };
  if (dc == 1 || dc == -1) {
    for (u64 r = 0; r < oh; ++r) {
      const Cell* row = in + s0 + static_cast<std::int64_t>(r) * dr;
      Cell* to = out + r * ow;
      if (dc == 1) {
        std::memcpy(to, row, ow * sizeof(Cell));
        continue;
      }
      u64 c = 0;
#if defined(__SSE2__)
      constexpr u64 n = 16 / sizeof(Cell);
      for (; c + n <= ow; c += n) {
        const __m128i v = _mm_loadu_si128(
            reinterpret_cast<const __m128i*>(row - static_cast<std::int64_t>(c + n - 1)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + c), reversed<sizeof(Cell)>(v));
      }
#endif
      for (; c < ow; ++c) to[c] = row[-static_cast<std::int64_t>(c)];
    }
    return;
  }
  u64 full_rows = 0, full_cols = 0;
#if defined(__SSE2__)
  constexpr u64 n = 16 / sizeof(Cell);  // cells per vector
  full_rows = oh - oh % n;
  full_cols = ow - ow % n;
  for (u64 r0 = 0; r0 < full_rows; r0 += n) {
    for (u64 c0 = 0; c0 < full_cols; c0 += n) {
      // Vector k holds output column c0 + k of these rows, from its lowest address up.
      const u64 low = dr == 1 ? r0 : r0 + n - 1;
      __m128i v[16];
      for (u64 k = 0; k < n; ++k)
        v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&cell(low, c0 + k)));
      if constexpr (sizeof(Cell) == 1) {
        transpose_bytes(v);
      } else {
        transpose_pairs(v);
      }
      for (u64 m = 0; m < n; ++m) {
        const u64 r = dr == 1 ? r0 + m : r0 + n - 1 - m;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + r * ow + c0), v[m]);
      }
    }
  }
#endif
  // What the blocks left: the right edge, then the bottom edge.
  for (u64 r = 0; r < oh; ++r)
    for (u64 c = r < full_rows ? full_cols : 0; c < ow; ++c) out[r * ow + c] = cell(r, c);
}

// Source index steps of a w × h picture (rows of `stride` cells) turned q quarter turns
// clockwise, then mirrored: cell (r, c) of the result is s0 + r·dr + c·dc.
struct Steps {
  std::int64_t s0, dr, dc;
};
Steps steps(std::int64_t w, std::int64_t h, std::int64_t stride, std::uint32_t q, bool mirror) {
  const std::int64_t last_row = (h - 1) * stride, last_col = w - 1;
  switch (q) {
    case 0:
      return mirror ? Steps{last_col, stride, -1} : Steps{0, stride, 1};
    case 1:
      return mirror ? Steps{0, 1, stride} : Steps{last_row, 1, -stride};
    case 2:
      return mirror ? Steps{last_row, -stride, 1} : Steps{last_row + last_col, -stride, -1};
    default:
      return mirror ? Steps{last_row + last_col, -1, -stride} : Steps{last_col, -1, stride};
  }
}

}  // namespace

std::string format_mode(const Mode& m) {
  return std::to_string(m.width) + ' ' + std::to_string(m.height) + ' ' + std::to_string(m.fps) +
         '\n';
}

std::optional<Mode> parse_mode(std::string_view text) {
  std::uint32_t v[3] = {};
  std::size_t found = 0;
  std::size_t at = 0;
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (found < 3) {
    while (at < text.size() && space(text[at])) ++at;
    if (at == text.size()) return std::nullopt;
    std::size_t end = at;
    while (end < text.size() && !space(text[end])) ++end;
    const auto n = parse_number(text.substr(at, end - at));
    if (!n) return std::nullopt;
    v[found++] = *n;
    at = end;
  }
  const Mode m{v[0], v[1], v[2]};
  const bool ok = m.width >= 2 && m.width <= kMaxModeWidth && m.width % 2 == 0 && m.height >= 2 &&
                  m.height <= kMaxModeHeight && m.height % 2 == 0 && m.fps >= 1 &&
                  m.fps <= kMaxModeFps;
  if (!ok) return std::nullopt;
  return m;
}

void black(std::span<std::uint8_t> buffer) {
  const std::size_t luma = buffer.size() * 2 / 3;
  std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(luma), kBlackLuma);
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(luma), buffer.end(), kNeutralChroma);
}

void scale_nv12(std::span<const std::uint8_t> source, std::uint32_t sw, std::uint32_t sh,
                std::span<std::uint8_t> target, std::uint32_t tw, std::uint32_t th) {
  if (source.size() < nv12_len(sw, sh) || target.size() < nv12_len(tw, th)) return;
  scale_into(source.data(), sw, sh, {target.data(), tw, target.data() + u64{tw} * th, tw, tw, th});
}

Nv12 crop_nv12(std::span<const std::uint8_t> source, std::uint32_t w, std::uint32_t h,
               std::uint32_t aw, std::uint32_t ah) {
  Nv12 out;
  if (source.size() < nv12_len(w, h)) return out;
  std::uint32_t nw = w, nh = h;
  if (aw != 0 && ah != 0) {
    if (u64{h} * aw < u64{w} * ah) {
      nw = even(u64{h} * aw / ah);
    } else {
      nh = even(u64{w} * ah / aw);
    }
  }
  if (nw == 0 || nh == 0 || (nw == w && nh == h)) {
    out.bytes.assign(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(nv12_len(w, h)));
    out.width = w;
    out.height = h;
    return out;
  }
  const u64 x0 = even((u64{w} - nw) / 2);
  const u64 chroma_row0 = (u64{h} - nh) / 4;
  const u64 luma_row0 = 2 * chroma_row0;
  out.width = nw;
  out.height = nh;
  out.bytes.resize(nv12_len(nw, nh));
  std::uint8_t* dst = out.bytes.data();
  for (u64 r = 0; r < nh; ++r, dst += nw)
    std::memcpy(dst, source.data() + (luma_row0 + r) * w + x0, nw);
  const std::uint8_t* chroma = source.data() + u64{w} * h;
  for (u64 r = 0; r < nh / 2; ++r, dst += nw)
    std::memcpy(dst, chroma + (chroma_row0 + r) * w + x0, nw);
  return out;
}

Nv12 transform_nv12(std::span<const std::uint8_t> source, std::uint32_t w, std::uint32_t h,
                    std::uint32_t quarter_turns, bool mirror) {
  Nv12 out;
  if (source.size() < nv12_len(w, h) || w == 0 || h == 0) return out;
  const std::uint32_t q = quarter_turns % 4;
  out.width = q % 2 == 1 ? h : w;
  out.height = q % 2 == 1 ? w : h;
  out.bytes.resize(nv12_len(out.width, out.height));
  const Steps luma = steps(w, h, w, q, mirror);
  remap<std::uint8_t>(source.data(), out.bytes.data(), out.width, out.height, luma.s0, luma.dr,
                      luma.dc);
  if (out.width <= 1 || out.height <= 1) return out;
  // The chroma plane is a (w / 2) × (h / 2) picture of (U, V) pairs in rows of w & ~1 bytes.
  const std::int64_t cw = w / 2, ch = h / 2;
  if (cw == 0 || ch == 0) return out;
  const Steps pairs = steps(cw, ch, (w & ~1u) / 2, q, mirror);
  remap<Pair>(source.data() + u64{w} * h, out.bytes.data() + u64{out.width} * out.height,
              out.width / 2, out.height / 2, pairs.s0, pairs.dr, pairs.dc);
  return out;
}

void fit_nv12(std::span<const std::uint8_t> source, std::uint32_t sw, std::uint32_t sh,
              std::span<std::uint8_t> target, std::uint32_t tw, std::uint32_t th) {
  if (source.size() < nv12_len(sw, sh) || target.size() < nv12_len(tw, th) || sw == 0 || sh == 0)
    return;
  std::uint32_t w = tw, h = th;
  u64 margin = 0;
  if (u64{sh} * tw < u64{sw} * th) {
    h = even(u64{sh} * tw / sw);
    margin = th - h;
  } else {
    w = even(u64{sw} * th / sh);
  }
  if (w == tw && h == th) {
    scale_nv12(source, sw, sh, target, tw, th);
    return;
  }
  black(target.first(nv12_len(tw, th)));
  if (w == 0 || h == 0) return;
  const u64 x = even((u64{tw} - w) / 2);
  const u64 chroma_row = margin / 4;
  std::uint8_t* luma = target.data() + 2 * chroma_row * tw + x;
  std::uint8_t* chroma = target.data() + u64{tw} * th + chroma_row * tw + x;
  scale_into(source.data(), sw, sh, {luma, tw, chroma, tw, w, h});
}

void shape(const Nv12& picture, const Shape& s, std::span<std::uint8_t> out) {
  const std::uint32_t aw = s.wide ? 16 : 4, ah = s.wide ? 9 : 3;
  // A picture already at the aspect is used as it is, not copied first.
  const bool at_aspect = u64{picture.width} * ah == u64{picture.height} * aw;
  Nv12 cut;
  std::span<const std::uint8_t> bytes = picture.bytes;
  std::uint32_t w = picture.width, h = picture.height;
  if (!at_aspect) {
    cut = crop_nv12(picture.bytes, picture.width, picture.height, aw, ah);
    bytes = cut.bytes;
    w = cut.width;
    h = cut.height;
  }
  if (s.quarter_turns % 4 != 0 || s.mirror) {
    cut = transform_nv12(bytes, w, h, s.quarter_turns, s.mirror);
    bytes = cut.bytes;
    w = cut.width;
    h = cut.height;
  }
  fit_nv12(bytes, w, h, out, s.width, s.height);
}

}  // namespace olvane::frame
