// AVX2 form of the RGBA level look-up by a binary search over run bounds,
// for tables of at most kRgbaLutMaxRuns runs per channel.
//
// Channel c's level of input v is the level of its run r(v), the number of
// the channel's bounds b_1 < b_2 < ... that v reaches (rgba_lut.h). With the
// bounds' compare values (thresholds: v reaches b exactly when the signed
// byte v ^ 0x80 exceeds (b - 1) ^ 0x80; 0x7F, never exceeded, past the last
// bound) as a 16-entry table B[1..15], r(v) is found in four steps of a
// branchless binary search: r = 0, then for each step s of 8, 4, 2, 1, r
// grows by s where v reaches B[r + s]. B[r + s] for every byte at once is
// one byte shuffle (vpshufb) of a 16-entry table indexed by r; the first
// step's table has one entry. A last shuffle of the channel's 16 run levels
// by r gives the level. Per 32 bytes of a channel: 4 shuffles, 4 compares,
// 3 ANDs and adds, the level's shuffle.
//
// The shuffles index one channel's tables, so 32 pixels (four vectors) are
// first taken apart into one vector per channel: a byte shuffle groups each
// 4 pixels' R, G, B, A into dwords, and a 4 x 4 transpose of dwords across
// the four vectors (unpacks) gives a vector of R, one of G, one of B and one
// of alpha; the same steps reversed put the pixels back, alpha untouched.
// Steps of 32 pixels; the last 1..31 pixels go through a 32-pixel buffer on
// the stack. Each step loads all its pixels before it stores any, so `in`
// may be `out`.
//
// A table of more runs goes through the scalar form whole.
#include <immintrin.h>

#include <cstring>

#include "colour/kernels/kernel_common.h"
#include "rgba_lut/rgba_lut.h"

namespace kestrune {

namespace {

constexpr std::size_t kStep = kRgbaLutAvx2Step;

struct Channel {
  __m256i first;    // B[8] in every byte
  __m256i steps[3]; // entry r: B[r + 4], B[r + 2], B[r + 1] (0x7F past 15)
  __m256i levels;   // entry r: the level of run r
};

struct Search {
  Channel channels[3];
};

KESTRUNE_KERNEL_INLINE __m256i Table(const std::uint8_t (&entries)[16]) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(entries)));
}

KESTRUNE_KERNEL_INLINE void Load(const RgbaLut& lut, Search& s) {
  for (int c = 0; c < 3; ++c) {
    const auto byte = [c](std::uint32_t pattern) { return static_cast<std::uint8_t>(pattern >> (8 * c)); };
    std::uint8_t bounds[32]; // B[1..15], then never reached
    std::memset(bounds, 0x7F, sizeof bounds);
    std::uint8_t levels[16] = {};
    std::uint8_t level = byte(lut.base);
    levels[0] = level;
    for (std::int32_t j = 0; j < lut.bound_count; ++j) {
      bounds[j + 1] = byte(lut.thresholds[j]);
      level = static_cast<std::uint8_t>(level + byte(lut.deltas[j]));
      levels[j + 1] = level;
    }
    Channel& channel = s.channels[c];
    channel.first = _mm256_set1_epi8(static_cast<char>(bounds[8]));
    const int offsets[3] = {4, 2, 1};
    for (int k = 0; k < 3; ++k) {
      std::uint8_t step[16];
      std::memcpy(step, bounds + offsets[k], sizeof step);
      channel.steps[k] = Table(step);
    }
    channel.levels = Table(levels);
  }
}

// The levels of 32 inputs of one channel.
KESTRUNE_KERNEL_INLINE __m256i Levels(__m256i inputs, const Channel& c) {
  const __m256i x = _mm256_xor_si256(inputs, _mm256_set1_epi8(static_cast<char>(0x80)));
  __m256i r = _mm256_and_si256(_mm256_cmpgt_epi8(x, c.first), _mm256_set1_epi8(8));
  r = _mm256_add_epi8(r,
                      _mm256_and_si256(_mm256_cmpgt_epi8(x, _mm256_shuffle_epi8(c.steps[0], r)), _mm256_set1_epi8(4)));
  r = _mm256_add_epi8(r,
                      _mm256_and_si256(_mm256_cmpgt_epi8(x, _mm256_shuffle_epi8(c.steps[1], r)), _mm256_set1_epi8(2)));
  r = _mm256_sub_epi8(r, _mm256_cmpgt_epi8(x, _mm256_shuffle_epi8(c.steps[2], r)));
  return _mm256_shuffle_epi8(c.levels, r);
}

// 32 pixels from `in` to `out`.
KESTRUNE_KERNEL_INLINE void Step(const std::uint8_t* in, std::uint8_t* out, const Search& s) {
  // Within each 16 bytes: the R of 4 pixels, their G, B, A (an involution).
  const __m256i group = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5, 9, 13,
                                         2, 6, 10, 14, 3, 7, 11, 15);
  __m256i v[4];
  for (int k = 0; k < 4; ++k) {
    v[k] = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in) + k), group);
  }
  const __m256i rg01 = _mm256_unpacklo_epi32(v[0], v[1]), ba01 = _mm256_unpackhi_epi32(v[0], v[1]);
  const __m256i rg23 = _mm256_unpacklo_epi32(v[2], v[3]), ba23 = _mm256_unpackhi_epi32(v[2], v[3]);
  const __m256i r = Levels(_mm256_unpacklo_epi64(rg01, rg23), s.channels[0]);
  const __m256i g = Levels(_mm256_unpackhi_epi64(rg01, rg23), s.channels[1]);
  const __m256i b = Levels(_mm256_unpacklo_epi64(ba01, ba23), s.channels[2]);
  const __m256i a = _mm256_unpackhi_epi64(ba01, ba23);
  const __m256i rg_low = _mm256_unpacklo_epi32(r, g), ba_low = _mm256_unpacklo_epi32(b, a);
  const __m256i rg_high = _mm256_unpackhi_epi32(r, g), ba_high = _mm256_unpackhi_epi32(b, a);
  v[0] = _mm256_unpacklo_epi64(rg_low, ba_low);
  v[1] = _mm256_unpackhi_epi64(rg_low, ba_low);
  v[2] = _mm256_unpacklo_epi64(rg_high, ba_high);
  v[3] = _mm256_unpackhi_epi64(rg_high, ba_high);
  for (int k = 0; k < 4; ++k) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out) + k, _mm256_shuffle_epi8(v[k], group));
  }
}

} // namespace

void ApplyRgbaLutAvx2Search(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, const RgbaLut& lut) {
  if (lut.bound_count > kRgbaLutMaxBounds) {
    ApplyRgbaLutScalar(in, out, pixels, lut);
    return;
  }
  Search s;
  Load(lut, s);
  std::size_t i = 0;
  for (; i + kStep <= pixels; i += kStep) Step(in + 4 * i, out + 4 * i, s);
  if (i < pixels) {
    std::uint8_t buffer[4 * kStep] = {};
    std::memcpy(buffer, in + 4 * i, 4 * (pixels - i));
    Step(buffer, buffer, s);
    std::memcpy(out + 4 * i, buffer, 4 * (pixels - i));
  }
}

} // namespace kestrune
