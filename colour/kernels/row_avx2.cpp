// AVX2 row kernel, 32 pixels a step in two blocks of 16. The way in gives
// the three channel levels of all 32 pixels as bytes; each channel is looked
// up either by counting the bounds of its runs of equal levels (at most 16
// runs) or in its 256 bytes of KernelTables::levels by 16 byte shuffles (one
// per 16-byte row) and a selection tree over the row bits. The way back runs
// as multiply-adds on 16-bit pairs (x, 128 x) of the levels G', R' - G' and
// B' - G'. A last step of fewer than 32 pixels runs on a copy in a local
// buffer.
#include <immintrin.h>

#include <cstring>

#include "colour/kernels/kernel_common.h"
#include "colour/pixel_convert.h"
#include "colour/row_kernels.h"

namespace kestrune {

namespace {

using namespace kernels;

constexpr int kBlock = 16;
constexpr int kStep = kAvx2Step;
static_assert(kStep == 2 * kBlock);

// The way back on the basis G, U = R - G, W = B - G: with the coefficients
// (a, b, c) of an output on (R, G, B), its sum is (a + b + c) G + a U + c W.
// The outputs cb and cr have a + b + c = 0 and so need U and W alone. A
// coefficient k splits as k = 128 h + l, 0 <= l < 128, and |x| <= 255 keeps
// 128 x in 16 bits, so multiply-adds give exact sums on the dwords (G + 2048,
// 128 G) with (l, h) of G, (U, W) with the l of U and W, and (128 U, 128 W)
// with their h. The extra 2048 l of G is 32768, the rounding of y. No sum
// leaves the 32-bit range (|k| < 2^21).
struct BasisCoefficients {
  std::int32_t g;               // for y
  std::int32_t low[3], high[3]; // for y, cb and cr
};

constexpr std::int32_t High(std::int32_t k) { return k >> 7; } // floor division by 128
constexpr std::int32_t Low(std::int32_t k) { return k - 128 * High(k); }

constexpr BasisCoefficients MakeBasisCoefficients() {
  BasisCoefficients b{};
  const std::int32_t g = kBackCoefficients[0][0] + kBackCoefficients[0][1] + kBackCoefficients[0][2];
  b.g = WordPair(Low(g), High(g));
  for (int o = 0; o < 3; ++o) {
    b.low[o] = WordPair(Low(kBackCoefficients[o][0]), Low(kBackCoefficients[o][2]));
    b.high[o] = WordPair(High(kBackCoefficients[o][0]), High(kBackCoefficients[o][2]));
  }
  return b;
}

constexpr BasisCoefficients kBasis = MakeBasisCoefficients();
constexpr std::int16_t kGreenOffset = 2048;
static_assert(kBackCoefficients[1][0] + kBackCoefficients[1][1] + kBackCoefficients[1][2] == 0 &&
              kBackCoefficients[2][0] + kBackCoefficients[2][1] + kBackCoefficients[2][2] == 0);
static_assert(Low(kBackCoefficients[0][0] + kBackCoefficients[0][1] + kBackCoefficients[0][2]) * kGreenOffset ==
                  kBackRounding[0] &&
              kBackRounding[1] == 0 && kBackRounding[2] == 0);

// Every h fits a signed 16-bit word.
constexpr bool HighsFit() {
  bool fit = High(kBackCoefficients[0][0] + kBackCoefficients[0][1] + kBackCoefficients[0][2]) <= 32767;
  for (const auto& row : kBackCoefficients) {
    for (const std::int32_t k : row) fit = fit && High(k) >= -32768 && High(k) <= 32767;
  }
  return fit;
}
static_assert(HighsFit() && 128 * 255 <= 32767);

// A block of 16 pixels is 24 dwords D0..D23 in three vectors of 8: D(3m) =
// (y, cb) of pixel 2m, D(3m+1) = (cr of 2m, y of 2m+1), D(3m+2) = (cb, cr) of
// 2m+1. The dwords of each kind lie at distinct positions of the three
// vectors, so blends gather a kind in one vector; its pairs m then stand in
// the order of kind 0 (m = 0, 3, 6, 1, 4, 7, 2, 5) rotated by 0, 1 or 2
// dwords. Blend masks of the positions of dword kind k in vector v:
constexpr int KindMask(int vector, int kind) {
  int mask = 0;
  for (int p = 0; p < 8; ++p) mask |= (8 * vector + p) % 3 == kind ? 1 << p : 0;
  return mask;
}

// Gathers dword kind kKind of the three vectors: v[0] as the base, then v[1]
// and v[2] blended in where they hold the kind. The masks are template
// arguments held in constants, so they are immediates in every build,
// optimised or not.
template <int kKind>
KESTRUNE_KERNEL_INLINE __m256i Kind(const __m256i (&v)[3]) {
  constexpr int kFromV1 = KindMask(1, kKind);
  constexpr int kFromV2 = KindMask(2, kKind);
  return _mm256_blend_epi32(_mm256_blend_epi32(v[0], v[1], kFromV1), v[2], kFromV2);
}

// Vector kVector back from the kinds (each in its gathered order).
template <int kVector>
KESTRUNE_KERNEL_INLINE __m256i Vector(const __m256i (&kinds)[3]) {
  constexpr int kKind1 = KindMask(kVector, 1);
  constexpr int kKind2 = KindMask(kVector, 2);
  return _mm256_blend_epi32(_mm256_blend_epi32(kinds[0], kinds[1], kKind1), kinds[2], kKind2);
}

static_assert(KindMask(0, 0) == 0x49 && KindMask(1, 0) == 0x92 && KindMask(2, 0) == 0x24);

// Kind 1 in kind 0's pair order and back (a rotation by one dword), kind 2
// likewise (by two dwords, one qword).
KESTRUNE_KERNEL_INLINE __m256i AlignKind1(const __m256i& v) {
  return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 0));
}
KESTRUNE_KERNEL_INLINE __m256i UnalignKind1(const __m256i& v) {
  return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6));
}
KESTRUNE_KERNEL_INLINE __m256i AlignKind2(const __m256i& v) {
  return _mm256_permute4x64_epi64(v, _MM_SHUFFLE(0, 3, 2, 1));
}
KESTRUNE_KERNEL_INLINE __m256i UnalignKind2(const __m256i& v) {
  return _mm256_permute4x64_epi64(v, _MM_SHUFFLE(2, 1, 0, 3));
}

// Levels as 16-bit words from the way-in sums of four pixels per lane in
// `a` and four in `b`: with q = sum >> 15, (sum + 32768) >> 16 is
// (q + 1) >> 1. Negative q saturate to 0 in the unsigned pack; words above
// 255 remain for the byte pack to clamp.
KESTRUNE_KERNEL_INLINE __m256i LevelWords(const __m256i& a, const __m256i& b) {
  const __m256i q = _mm256_packus_epi32(_mm256_srai_epi32(a, 15), _mm256_srai_epi32(b, 15));
  return _mm256_avg_epu16(q, _mm256_setzero_si256());
}

constexpr int kOddWords = 0xAA;

// Level words (clamped only at 0) of the block's 16 pixels per channel:
// words 0-3 of each lane the even pixels of the lane's pairs m in kind 0's
// order, words 4-7 the odd ones.
struct BlockLevels {
  __m256i red, green, blue;
};

// The way in on the dword kinds: e = (y, cb) of the even pixels, f = (cr of
// the even, y of the odd), g = (cb, cr) of the odd ones, each sum + 32768
// then >> 16 (LevelWords):
//   R = 4080 y + 5720 cr,  G = 4080 y - 1404 cb - 2914 cr,  B = 4080 y + 7230 cb
constexpr std::int32_t kLumaLow = WordPair(kInLuma, 0);
constexpr std::int32_t kLumaHigh = WordPair(0, kInLuma);
constexpr std::int32_t kRedCrLow = WordPair(kInChroma[0][1], 0);
constexpr std::int32_t kRedCrHigh = WordPair(0, kInChroma[0][1]);
constexpr std::int32_t kGreenYCb = WordPair(kInLuma, kInChroma[1][0]);
constexpr std::int32_t kGreenCrLow = WordPair(kInChroma[1][1], 0);
constexpr std::int32_t kGreenCbCr = WordPair(kInChroma[1][0], kInChroma[1][1]);
constexpr std::int32_t kBlueYCb = WordPair(kInLuma, kInChroma[2][0]);
constexpr std::int32_t kBlueCbLow = WordPair(kInChroma[2][0], 0);
static_assert(kInRounding == 32768, "LevelWords rounds by halving sum >> 15");

KESTRUNE_KERNEL_INLINE void WayIn(const YcPixel* pixels, BlockLevels& out) {
  const auto* in = reinterpret_cast<const __m256i*>(pixels);
  const __m256i v[3] = {_mm256_loadu_si256(in), _mm256_loadu_si256(in + 1), _mm256_loadu_si256(in + 2)};
  const __m256i e = Kind<0>(v);
  const __m256i f = AlignKind1(Kind<1>(v));
  const __m256i g = AlignKind2(Kind<2>(v));

  const __m256i red_even = _mm256_add_epi32(_mm256_madd_epi16(e, _mm256_set1_epi32(kLumaLow)),
                                            _mm256_madd_epi16(f, _mm256_set1_epi32(kRedCrLow)));
  const __m256i green_even = _mm256_add_epi32(_mm256_madd_epi16(e, _mm256_set1_epi32(kGreenYCb)),
                                              _mm256_madd_epi16(f, _mm256_set1_epi32(kGreenCrLow)));
  const __m256i blue_even = _mm256_madd_epi16(e, _mm256_set1_epi32(kBlueYCb));
  const __m256i luma_odd = _mm256_madd_epi16(f, _mm256_set1_epi32(kLumaHigh));
  const __m256i red_odd = _mm256_add_epi32(luma_odd, _mm256_madd_epi16(g, _mm256_set1_epi32(kRedCrHigh)));
  const __m256i green_odd = _mm256_add_epi32(luma_odd, _mm256_madd_epi16(g, _mm256_set1_epi32(kGreenCbCr)));
  const __m256i blue_odd = _mm256_add_epi32(luma_odd, _mm256_madd_epi16(g, _mm256_set1_epi32(kBlueCbLow)));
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
// (see KernelTables; its bounds past the last run are 0x7F, which no key
// exceeds): the run of an index is the number of run bounds that its key
// index ^ 0x80 exceeds as a signed byte, and one byte shuffle gives the
// run's value.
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

// The paths LookUpChannel takes for the three channels.
std::uint32_t LookUpPaths(const KernelTables& derived) {
  std::uint32_t paths = 0;
  for (const std::int32_t runs : derived.run_count) {
    paths |= 1u << (runs <= kMaxRuns ? kAvx2Runs1 + runs - 1 : kAvx2Shuffles);
  }
  return paths;
}

// Looked-up levels of the 32 pixels of a step as bytes, per lane: bytes
// 0-7 block 0 (in BlockLevels order), bytes 8-15 block 1.
struct StepLevels {
  __m256i red, green, blue;
};

// The outputs of four pixels per lane (the even or odd ones of a block):
// each in the high 16 bits of a dword.
struct Outputs {
  __m256i y, cb, cr;
};

KESTRUNE_KERNEL_INLINE void WayBack(const __m256i& green, const __m256i& uw, const __m256i& uw_scaled, Outputs& out) {
  const __m256i uw_y = _mm256_add_epi32(_mm256_madd_epi16(uw, _mm256_set1_epi32(kBasis.low[0])),
                                        _mm256_madd_epi16(uw_scaled, _mm256_set1_epi32(kBasis.high[0])));
  out.y = _mm256_add_epi32(_mm256_madd_epi16(green, _mm256_set1_epi32(kBasis.g)), uw_y);
  out.cb = _mm256_add_epi32(_mm256_madd_epi16(uw, _mm256_set1_epi32(kBasis.low[1])),
                            _mm256_madd_epi16(uw_scaled, _mm256_set1_epi32(kBasis.high[1])));
  out.cr = _mm256_add_epi32(_mm256_madd_epi16(uw, _mm256_set1_epi32(kBasis.low[2])),
                            _mm256_madd_epi16(uw_scaled, _mm256_set1_epi32(kBasis.high[2])));
}

// The way back of block `block` and its store, the dword kinds of WayIn
// back from the outputs.
KESTRUNE_KERNEL_INLINE void BackBlock(YcPixel* pixels, const StepLevels& levels, int block) {
  // Words R + 2048, G + 2048, B + 2048: the levels of the block's even
  // pixels in words 0-3 of each lane, of the odd ones in words 4-7.
  const __m256i offset = _mm256_set1_epi8(static_cast<char>(kGreenOffset >> 8));
  const __m256i red = block == 0 ? _mm256_unpacklo_epi8(levels.red, offset) : _mm256_unpackhi_epi8(levels.red, offset);
  const __m256i green =
      block == 0 ? _mm256_unpacklo_epi8(levels.green, offset) : _mm256_unpackhi_epi8(levels.green, offset);
  const __m256i blue =
      block == 0 ? _mm256_unpacklo_epi8(levels.blue, offset) : _mm256_unpackhi_epi8(levels.blue, offset);
  const __m256i u = _mm256_sub_epi16(red, green);
  const __m256i w = _mm256_sub_epi16(blue, green);
  const __m256i green_scaled = _mm256_slli_epi16(green, 7); // 128 G in 16 bits
  const __m256i uw_even = _mm256_unpacklo_epi16(u, w);
  const __m256i uw_odd = _mm256_unpackhi_epi16(u, w);
  Outputs even, odd;
  WayBack(_mm256_unpacklo_epi16(green, green_scaled), uw_even, _mm256_slli_epi16(uw_even, 7), even);
  WayBack(_mm256_unpackhi_epi16(green, green_scaled), uw_odd, _mm256_slli_epi16(uw_odd, 7), odd);
  const __m256i kinds[3] = {_mm256_blend_epi16(_mm256_srli_epi32(even.y, 16), even.cb, kOddWords),
                            UnalignKind1(_mm256_blend_epi16(_mm256_srli_epi32(even.cr, 16), odd.y, kOddWords)),
                            UnalignKind2(_mm256_blend_epi16(_mm256_srli_epi32(odd.cb, 16), odd.cr, kOddWords))};
  auto* out = reinterpret_cast<__m256i*>(pixels);
  _mm256_storeu_si256(out, Vector<0>(kinds));
  _mm256_storeu_si256(out + 1, Vector<1>(kinds));
  _mm256_storeu_si256(out + 2, Vector<2>(kinds));
}

// The way in of the 32 pixels at `pixels`: their channel levels as bytes.
KESTRUNE_KERNEL_INLINE void IndicesOf(const YcPixel* pixels, StepLevels& indices) {
  BlockLevels block0, block1;
  WayIn(pixels, block0);
  WayIn(pixels + kBlock, block1);
  indices.red = _mm256_packus_epi16(block0.red, block1.red);
  indices.green = _mm256_packus_epi16(block0.green, block1.green);
  indices.blue = _mm256_packus_epi16(block0.blue, block1.blue);
}

KESTRUNE_KERNEL_INLINE void LookUps(const KernelTables& derived, const StepLevels& indices, StepLevels& levels) {
  levels.red = LookUpChannel(derived, 0, indices.red);
  levels.green = LookUpChannel(derived, 1, indices.green);
  levels.blue = LookUpChannel(derived, 2, indices.blue);
}

KESTRUNE_KERNEL_INLINE void Back(YcPixel* pixels, const StepLevels& levels) {
  BackBlock(pixels, levels, 0);
  BackBlock(pixels + kBlock, levels, 1);
}

// One step on its own, for rows too short for the loop and the last step;
// out of line, so that only the loop's copy of the step code is large.
__attribute__((noinline)) void ConvertStepAlone(YcPixel* pixels, const KernelTables& derived) {
  StepLevels indices, levels;
  IndicesOf(pixels, indices);
  LookUps(derived, indices, levels);
  Back(pixels, levels);
}

} // namespace

// The loop runs three steps at once, each at another stage: the way in of
// step i + 2, the look-ups of step i + 1 and the way back of step i, so that
// independent work stands side by side.
void ConvertRowAvx2(YcPixel* row, std::int32_t width, const LevelTable& /*levels*/, const KernelTables& derived) {
  if (width <= 0) return;
  std::uint32_t paths = LookUpPaths(derived);
  std::int32_t x = 0;
  if (width >= 2 * kStep) {
    paths |= 1u << kAvx2Pipeline;
    StepLevels indices, current;
    IndicesOf(row, indices);
    LookUps(derived, indices, current);
    IndicesOf(row + kStep, indices);
    for (; x + 3 * kStep <= width; x += kStep) {
      StepLevels next_indices, next;
      IndicesOf(row + x + 2 * kStep, next_indices);
      LookUps(derived, indices, next);
      Back(row + x, current);
      current = next;
      indices = next_indices;
    }
    StepLevels next;
    LookUps(derived, indices, next);
    Back(row + x, current);
    Back(row + x + kStep, next);
    x += 2 * kStep;
  }
  if (width - x >= kStep) {
    paths |= 1u << kAvx2LoneStep;
    ConvertStepAlone(row + x, derived);
    x += kStep;
  }
  if (x < width) paths |= 1u << kAvx2PartialStep;
  RecordKernelPaths(KernelLevel::kAvx2, paths);
  if (x >= width) return;
  const auto rest = static_cast<std::size_t>(width - x);
  YcPixel buffer[kStep] = {};
  std::memcpy(buffer, row + x, rest * sizeof(YcPixel));
  ConvertStepAlone(buffer, derived);
  std::memcpy(row + x, buffer, rest * sizeof(YcPixel));
}

} // namespace kestrune
