// AVX2 row kernel, 32 pixels a step in two blocks of 16: pixels 0-7 of a
// block in the low 128-bit lane of every vector, pixels 8-15 in the high one.
// The way in gives the three channel levels of all 32 pixels as bytes; each
// channel is looked up in its 256 bytes of KernelTables::levels by 16 byte
// shuffles (one per 16-byte row) and a selection tree over the row bits. The
// way back runs as multiply-adds on 16-bit pairs (x, 128 x) of the levels
// G', R' - G' and B' - G'. A last step of fewer than 32 pixels runs on a copy
// in a local buffer.
#include <immintrin.h>

#include <cstring>

#include "colour/kernels/kernel_common.h"
#include "colour/pixel_convert.h"
#include "colour/row_kernels.h"

namespace kestrune {

namespace {

using namespace kernels;

constexpr int kBlock = 16;
constexpr int kStep = 2 * kBlock;

// The way back on the basis G, U = R - G, W = B - G: with the coefficients
// (a, b, c) of an output on (R, G, B), its sum is (a + b + c) G + a U + c W.
// The outputs cb and cr have a + b + c = 0 and so need U and W alone.
// Each of G, U, W (|x| <= 255) enters as a 16-bit pair (x, 128 x); a
// multiply-add with the pair (l, h), k = 128 h + l, 0 <= l < 128, gives k x
// exactly. The G pair is (G + 2048, 128 G): its extra 2048 l = 32768 is the
// rounding of y. No sum leaves the 32-bit range (|k| < 2^21).
struct BasisCoefficients {
  std::int32_t g, u[3], w[3]; // g for y; u and w for y, cb and cr
};

constexpr std::int32_t PairFor(std::int32_t k) {
  const std::int32_t h = k >> 7; // floor division by 128
  return WordPair(k - 128 * h, h);
}

constexpr BasisCoefficients MakeBasisCoefficients() {
  BasisCoefficients b{};
  b.g = PairFor(kBackCoefficients[0][0] + kBackCoefficients[0][1] + kBackCoefficients[0][2]);
  for (int o = 0; o < 3; ++o) {
    b.u[o] = PairFor(kBackCoefficients[o][0]);
    b.w[o] = PairFor(kBackCoefficients[o][2]);
  }
  return b;
}

constexpr BasisCoefficients kBasis = MakeBasisCoefficients();
constexpr std::int16_t kGreenOffset = 2048;
static_assert(kBackCoefficients[1][0] + kBackCoefficients[1][1] + kBackCoefficients[1][2] == 0 &&
              kBackCoefficients[2][0] + kBackCoefficients[2][1] + kBackCoefficients[2][2] == 0);
static_assert((kBasis.g & 0xFFFF) * kGreenOffset == kBackRounding[0] && kBackRounding[1] == 0 && kBackRounding[2] == 0);
static_assert((kBasis.g >> 16) < 32768 && 128 * 255 < 32768);

// Bytes 16 k .. 16 k + 15 of pixels 0-7 (low lane) and of pixels 8-15.
KESTRUNE_KERNEL_INLINE __m256i LoadLanes(const YcPixel* pixels, int k) {
  const auto* bytes = reinterpret_cast<const char*>(pixels);
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * k));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 48 + 16 * k));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

// The 96 bytes of 16 pixels from o0, o1, o2 in LoadLanes order.
KESTRUNE_KERNEL_INLINE void StoreBlock(YcPixel* pixels, const __m256i& o0, const __m256i& o1, const __m256i& o2) {
  auto* out = reinterpret_cast<__m256i*>(pixels);
  _mm256_storeu_si256(out, _mm256_permute2x128_si256(o0, o1, 0x20));
  _mm256_storeu_si256(out + 1, _mm256_blend_epi32(o2, o0, 0xF0));
  _mm256_storeu_si256(out + 2, _mm256_permute2x128_si256(o1, o2, 0x31));
}

// Levels as 16-bit words from the way-in sums of four pixels per lane in
// `a` and four in `b`: with q = sum >> 15, (sum + 32768) >> 16 is
// (q + 1) >> 1. Negative q saturate to 0 in the unsigned pack; words above
// 255 remain for the byte pack to clamp.
KESTRUNE_KERNEL_INLINE __m256i LevelWords(const __m256i& a, const __m256i& b) {
  const __m256i q = _mm256_packus_epi32(_mm256_srai_epi32(a, 15), _mm256_srai_epi32(b, 15));
  return _mm256_avg_epu16(q, _mm256_setzero_si256());
}

// Per lane, the 8 pixels of a block are dwords d0..d11: d(3m) = (y, cb) of
// pixel 2m, d(3m+1) = (cr of 2m, y of 2m+1), d(3m+2) = (cb, cr) of 2m+1.
// Blends of the three loads gather each kind, shuffles put pair m in lane
// order 0, 3, 2, 1.
constexpr int kBlendLane1 = 0x22;
constexpr int kBlendLane2 = 0x44;
constexpr int kOddWords = 0xAA;

// Level words of the block's 16 pixels per channel: per lane the even
// pixels 0, 6, 4, 2 then the odd pixels 1, 7, 5, 3.
struct BlockLevels {
  __m256i red, green, blue;
};

// The way in on the dword kinds: e = (y, cb) of the even pixels, f = (cr of
// the even, y of the odd), g = (cb, cr) of the odd ones.
KESTRUNE_KERNEL_INLINE void WayIn(const YcPixel* pixels, BlockLevels& out) {
  const __m256i x0 = LoadLanes(pixels, 0); // d0 d1 d2 d3
  const __m256i x1 = LoadLanes(pixels, 1); // d4 d5 d6 d7
  const __m256i x2 = LoadLanes(pixels, 2); // d8 d9 d10 d11
  const __m256i e = _mm256_blend_epi32(_mm256_blend_epi32(x0, x1, kBlendLane2), x2, kBlendLane1); // d0 d9 d6 d3
  const __m256i f = _mm256_shuffle_epi32(_mm256_blend_epi32(_mm256_blend_epi32(x1, x0, kBlendLane1), x2, kBlendLane2),
                                         _MM_SHUFFLE(0, 3, 2, 1)); // d1 d10 d7 d4
  const __m256i g = _mm256_shuffle_epi32(_mm256_blend_epi32(_mm256_blend_epi32(x2, x0, kBlendLane2), x1, kBlendLane1),
                                         _MM_SHUFFLE(1, 0, 3, 2)); // d2 d11 d8 d5

  const __m256i red_even = _mm256_add_epi32(_mm256_madd_epi16(e, _mm256_set1_epi32(WordPair(4080, 0))),
                                            _mm256_madd_epi16(f, _mm256_set1_epi32(WordPair(5720, 0))));
  const __m256i green_even = _mm256_add_epi32(_mm256_madd_epi16(e, _mm256_set1_epi32(WordPair(4080, -1404))),
                                              _mm256_madd_epi16(f, _mm256_set1_epi32(WordPair(-2914, 0))));
  const __m256i blue_even = _mm256_madd_epi16(e, _mm256_set1_epi32(WordPair(4080, 7230)));
  const __m256i luma_odd = _mm256_madd_epi16(f, _mm256_set1_epi32(WordPair(0, 4080)));
  const __m256i red_odd = _mm256_add_epi32(luma_odd, _mm256_madd_epi16(g, _mm256_set1_epi32(WordPair(0, 5720))));
  const __m256i green_odd = _mm256_add_epi32(luma_odd, _mm256_madd_epi16(g, _mm256_set1_epi32(WordPair(-1404, -2914))));
  const __m256i blue_odd = _mm256_add_epi32(luma_odd, _mm256_madd_epi16(g, _mm256_set1_epi32(WordPair(7230, 0))));
  out.red = LevelWords(red_even, red_odd);
  out.green = LevelWords(green_even, green_odd);
  out.blue = LevelWords(blue_even, blue_odd);
}

// a where bit 7 of the byte of `select` is clear, b where it is set. Written
// as asm: the compiler would otherwise turn a selector that several blends
// share into a compared mask first, one more instruction per selector.
KESTRUNE_KERNEL_INLINE __m256i Blend(const __m256i& a, const __m256i& b, const __m256i& select) {
  __m256i out;
  __asm__("vpblendvb %3, %2, %1, %0" : "=x"(out) : "x"(a), "x"(b), "x"(select));
  return out;
}

// Row `row` (16 bytes) of a channel's 256 in both lanes.
KESTRUNE_KERNEL_INLINE __m256i Row(const std::uint8_t* table, int row) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(table + 16 * row)));
}

// table[index] for each byte, from the 256 bytes at `table`. The byte
// shuffle of row h gives table[16 h + (index & 15)], and 0 where bit 7 of
// its index byte is set: rows 0-7 take `index`, rows 8-15 `index` ^ 0x80,
// so each half is 0 where the other applies. Within a half, byte blends on
// bits 4, 5 and 6 of the index (each shifted up to bit 7) pick the row.
KESTRUNE_KERNEL_INLINE __m256i LookUp(const std::uint8_t* table, const __m256i& index) {
  const __m256i bit4 = _mm256_slli_epi16(index, 3);
  const __m256i bit5 = _mm256_slli_epi16(index, 2);
  const __m256i bit6 = _mm256_add_epi8(index, index);
  __m256i half[2];
  for (int upper = 0; upper < 2; ++upper) {
    const __m256i i = upper ? _mm256_xor_si256(index, _mm256_set1_epi8(static_cast<char>(0x80))) : index;
    const int base = 8 * upper;
    __m256i quarter[2];
    for (int q = 0; q < 2; ++q) {
      __m256i pair[2];
      for (int p = 0; p < 2; ++p) {
        const int row = base + 4 * q + 2 * p;
        pair[p] = Blend(_mm256_shuffle_epi8(Row(table, row), i), _mm256_shuffle_epi8(Row(table, row + 1), i), bit4);
      }
      quarter[q] = Blend(pair[0], pair[1], bit5);
    }
    half[upper] = Blend(quarter[0], quarter[1], bit6);
  }
  return _mm256_or_si256(half[0], half[1]);
}

// table[index] for each byte, for a channel of at most kBounds + 1 runs
// (see KernelTables; the bounds past the channel's last never compare
// lower): the run of an index is the number of run bounds it exceeds, and
// one byte shuffle gives the run's value.
template <int kBounds>
KESTRUNE_KERNEL_INLINE __m256i LookUpRuns(const KernelTables& derived, int channel, const __m256i& index) {
  const __m256i key = _mm256_xor_si256(index, _mm256_set1_epi8(static_cast<char>(0x80)));
  // Two counts (less a dependency chain), each less 1 per exceeded bound.
  __m256i count[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
  for (int k = 0; k < kBounds; ++k) {
    count[k % 2] = _mm256_add_epi8(count[k % 2], _mm256_cmpgt_epi8(key, Row(derived.run_bounds[channel][k], 0)));
  }
  const __m256i run = _mm256_sub_epi8(_mm256_setzero_si256(), _mm256_add_epi8(count[0], count[1]));
  return _mm256_shuffle_epi8(Row(derived.run_values[channel], 0), run);
}

// LookUpRuns with the fewest bounds, of kBounds or the sizes below it, that
// cover the channel's `bounds`: exact up to 8, then 11 and 15.
template <int kBounds>
KESTRUNE_KERNEL_INLINE __m256i LookUpRunsCovering(const KernelTables& derived, int channel, std::int32_t bounds,
                                                 const __m256i& index) {
  constexpr int kSmaller = kBounds == 15 ? 11 : (kBounds == 11 ? 8 : kBounds - 1);
  if constexpr (kSmaller >= 1) {
    if (bounds <= kSmaller) return LookUpRunsCovering<kSmaller>(derived, channel, bounds, index);
  }
  return LookUpRuns<kBounds>(derived, channel, index);
}

// table[index] for each byte of channel `channel`, by runs where it has
// few.
KESTRUNE_KERNEL_INLINE __m256i LookUpChannel(const KernelTables& derived, int channel, const __m256i& index) {
  const std::int32_t bounds = derived.run_count[channel] - 1;
  if (bounds < kMaxRuns) return LookUpRunsCovering<kMaxRuns - 1>(derived, channel, bounds, index);
  return LookUp(derived.levels + kLevelsPerChannel * channel, index);
}

// Looked-up levels of the 32 pixels of a step as bytes, per lane: bytes
// 0-7 block 0 (in BlockLevels order), bytes 8-15 block 1.
struct StepLevels {
  __m256i red, green, blue;
};

// The pair (x, 128 x) of each word x of four pixels per lane: the low (even
// pixels) or high (odd pixels) four words of each lane of `words`.
KESTRUNE_KERNEL_INLINE __m256i Pairs(const __m256i& words, const __m256i& scaled, bool odd) {
  return odd ? _mm256_unpackhi_epi16(words, scaled) : _mm256_unpacklo_epi16(words, scaled);
}

// The outputs of four pixels per lane (the even or odd ones of a block):
// each in the high 16 bits of a dword.
struct Outputs {
  __m256i y, cb, cr;
};

KESTRUNE_KERNEL_INLINE void WayBack(const __m256i& green, const __m256i& u, const __m256i& w, Outputs& out) {
  const __m256i u_y = _mm256_madd_epi16(u, _mm256_set1_epi32(kBasis.u[0]));
  const __m256i w_y = _mm256_madd_epi16(w, _mm256_set1_epi32(kBasis.w[0]));
  out.y = _mm256_add_epi32(_mm256_madd_epi16(green, _mm256_set1_epi32(kBasis.g)), _mm256_add_epi32(u_y, w_y));
  out.cb = _mm256_add_epi32(_mm256_madd_epi16(u, _mm256_set1_epi32(kBasis.u[1])),
                            _mm256_madd_epi16(w, _mm256_set1_epi32(kBasis.w[1])));
  out.cr = _mm256_add_epi32(_mm256_madd_epi16(u, _mm256_set1_epi32(kBasis.u[2])),
                            _mm256_madd_epi16(w, _mm256_set1_epi32(kBasis.w[2])));
}

// The way back of block `block` and its store, the dword kinds of WayIn
// back from the outputs.
KESTRUNE_KERNEL_INLINE void BackBlock(YcPixel* pixels, const StepLevels& levels, int block) {
  const __m256i offset = _mm256_set1_epi8(static_cast<char>(kGreenOffset >> 8));
  const __m256i red = block == 0 ? _mm256_unpacklo_epi8(levels.red, offset) : _mm256_unpackhi_epi8(levels.red, offset);
  const __m256i green =
      block == 0 ? _mm256_unpacklo_epi8(levels.green, offset) : _mm256_unpackhi_epi8(levels.green, offset);
  const __m256i blue =
      block == 0 ? _mm256_unpacklo_epi8(levels.blue, offset) : _mm256_unpackhi_epi8(levels.blue, offset);
  // Words G + 2048, R - G, B - G and 128 times each; 128 (G + 2048) is 128 G
  // in 16 bits.
  const __m256i u = _mm256_sub_epi16(red, green);
  const __m256i w = _mm256_sub_epi16(blue, green);
  const __m256i green_scaled = _mm256_slli_epi16(green, 7);
  const __m256i u_scaled = _mm256_slli_epi16(u, 7);
  const __m256i w_scaled = _mm256_slli_epi16(w, 7);
  Outputs even, odd;
  WayBack(Pairs(green, green_scaled, false), Pairs(u, u_scaled, false), Pairs(w, w_scaled, false), even);
  WayBack(Pairs(green, green_scaled, true), Pairs(u, u_scaled, true), Pairs(w, w_scaled, true), odd);
  const __m256i e_out = _mm256_blend_epi16(_mm256_srli_epi32(even.y, 16), even.cb, kOddWords);
  const __m256i f_out = _mm256_shuffle_epi32(_mm256_blend_epi16(_mm256_srli_epi32(even.cr, 16), odd.y, kOddWords),
                                             _MM_SHUFFLE(2, 1, 0, 3)); // d4 d1 d10 d7
  const __m256i g_out = _mm256_shuffle_epi32(_mm256_blend_epi16(_mm256_srli_epi32(odd.cb, 16), odd.cr, kOddWords),
                                             _MM_SHUFFLE(1, 0, 3, 2)); // d8 d5 d2 d11
  StoreBlock(pixels, _mm256_blend_epi32(_mm256_blend_epi32(e_out, f_out, kBlendLane1), g_out, kBlendLane2),
             _mm256_blend_epi32(_mm256_blend_epi32(f_out, g_out, kBlendLane1), e_out, kBlendLane2),
             _mm256_blend_epi32(_mm256_blend_epi32(g_out, e_out, kBlendLane1), f_out, kBlendLane2));
}

// The way in and the look-ups of the 32 pixels at `pixels`.
KESTRUNE_KERNEL_INLINE void LevelsOf(const YcPixel* pixels, const KernelTables& derived, StepLevels& levels) {
  BlockLevels block0, block1;
  WayIn(pixels, block0);
  WayIn(pixels + kBlock, block1);
  levels.red = LookUpChannel(derived, 0, _mm256_packus_epi16(block0.red, block1.red));
  levels.green = LookUpChannel(derived, 1, _mm256_packus_epi16(block0.green, block1.green));
  levels.blue = LookUpChannel(derived, 2, _mm256_packus_epi16(block0.blue, block1.blue));
}

KESTRUNE_KERNEL_INLINE void Back(YcPixel* pixels, const StepLevels& levels) {
  BackBlock(pixels, levels, 0);
  BackBlock(pixels + kBlock, levels, 1);
}

} // namespace

// Each pass of the loop takes the next step's way in and look-ups together
// with the current step's way back, two independent chains.
void ConvertRowAvx2(YcPixel* row, std::int32_t width, const LevelTable& /*levels*/, const KernelTables& derived) {
  std::int32_t x = 0;
  if (width >= kStep) {
    StepLevels current;
    LevelsOf(row, derived, current);
    for (; x + 2 * kStep <= width; x += kStep) {
      StepLevels next;
      LevelsOf(row + x + kStep, derived, next);
      Back(row + x, current);
      current = next;
    }
    Back(row + x, current);
    x += kStep;
  }
  if (x >= width) return;
  const auto rest = static_cast<std::size_t>(width - x);
  YcPixel buffer[kStep] = {};
  std::memcpy(buffer, row + x, rest * sizeof(YcPixel));
  StepLevels last;
  LevelsOf(buffer, derived, last);
  Back(buffer, last);
  std::memcpy(row + x, buffer, rest * sizeof(YcPixel));
}

} // namespace kestrune
