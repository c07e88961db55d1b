// AVX2 row kernel. The stages and their terms (docs/architecture.md, "Row kernels"):
//   step      32 pixels, the loop's unit; its two halves of 16 pixels each
//             fill three vectors of input (24 dwords D0..D23 per half).
//   to RGB    YCbCr words -> R, G, B (0..255) by multiply-adds on pairs of
//             words; the results index the channels' level tables, hence
//             RgbIndices.
//   look-up   RgbIndices -> RgbLevels, per channel by whichever of these
//             its table allows takes the fewest instructions (ChooseLookUps,
//             once per row): counting run bounds (a channel of at most
//             kMaxRuns runs of equal levels, or of equal offsets level -
//             index, such as the identity of 256 levels), three shuffles by
//             the index's row of 16 (a channel whose rows each change at
//             most once, such as posterizing to 16 levels or fewer; see
//             KernelTables), or 16 byte shuffles of its 256 table bytes and
//             a blend tree.
//   to YCbCr  RgbLevels -> y, cb, cr words by multiply-adds on the basis
//             G, R - G, B - G, stored in the input's layout.
// What a step costs: mostly its count of instructions, and in the 32-bit
// register budget (8 vector registers) the spills added to that count.
// GCC allocates registers in about the order of the source, so the code
// runs in the order that keeps few vectors live: to RGB a channel at a
// time, to YCbCr merging the even pixels' outputs into their types before
// it makes the odd pixels' pairs, and the loop's stages each freeing what
// the next one overwrites. A look-up of 256 entries costs about as much as
// the rest of the step; dword gathers, sums of 16 shuffles over the rows'
// differences, and rows merged in pairs by OR before the blends all ran
// slower or no faster in the kernel (docs/benchmarks.md, "AVX2: the
// look-up of 256 entries").
// Pair types: dword D(3m + t) of a half, m = 0..7, is of type t:
//   type 0 = (y, cb) of pixel 2m   type 1 = (cr of 2m, y of 2m + 1)
//   type 2 = (cb, cr) of pixel 2m + 1
// Each type occupies distinct dword positions of the three vectors, so
// blends gather one type into one vector (GatherType), and a rotation
// (AlignType) puts each pair m at the same position in all three: pair order
// kPairOrder = (0, 3, 6, 1 | 4, 7, 2, 5) in dwords 0-7 (| between the two
// 128-bit lanes). ScatterTypes undoes both; the static_asserts below check
// that gather-then-scatter is the identity.
//
// Layout after each stage (per 128-bit lane L = 0, 1; P(i) = pair
// kPairOrder[4 L + i], e(P) and o(P) its even and odd pixel):
//   stage              type         element i of the lane
//   input              3 x 8 dwords dword D(8 v + 4 L + i) of vector v
//   GatherType+Align   3 x 8 dwords dword i: type t of P(i)
//   channel sums       even, odd    dword i: sum of e(P(i)) / o(P(i))
//   channel words      words        word i < 4: e(P(i)); 4 + i: o(P(i))
//   RgbIndices         bytes        byte j < 8: half 0 word j; 8 + j: half 1
//   RgbLevels          bytes        as RgbIndices
//   basis words        words        as channel words, each level + 2048
//   output sums e/o    dwords       dword i: output of e(P(i)) / o(P(i)) in
//                                   its high 16 bits
//   stored             3 x 8 dwords as the input
// A last step of fewer than 32 pixels runs on a copy in a local buffer.
#include <immintrin.h>

#include <cstring>

#include "colour/kernels/kernel_common.h"
#include "colour/pixel_convert.h"
#include "colour/row_kernels.h"

namespace kestrune {

namespace {

using namespace kernels;

constexpr int kHalf = 16;
constexpr int kStep = kAvx2Step;
static_assert(kStep == 2 * kHalf);

// To YCbCr on the basis G, U = R - G, W = B - G: with the coefficients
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

// The dword pair types. TypeMask(v, t): the dword positions of vector v
// holding type t, as a blend mask.
constexpr int kTypes = 3;
constexpr int kDwords = 8;
constexpr int TypeOf(int vector, int position) { return (kDwords * vector + position) % kTypes; }
constexpr int TypeMask(int vector, int type) {
  int mask = 0;
  for (int p = 0; p < kDwords; ++p) mask |= TypeOf(vector, p) == type ? 1 << p : 0;
  return mask;
}

// Pair m of the dword that gathering type t puts at position p: the one
// vector whose position p holds type t (there is exactly one: checked
// below).
constexpr int GatheredPair(int type, int position) {
  for (int v = 0; v < kTypes; ++v) {
    if (TypeOf(v, position) == type) return (kDwords * v + position) / kTypes;
  }
  return -1;
}

// The rotation (in dwords) that puts the pairs of gathered type t in the
// order of type 0: position p takes gathered position (p + r) % 8.
constexpr int TypeRotation(int type) {
  for (int r = 0; r < kDwords; ++r) {
    bool aligned = true;
    for (int p = 0; p < kDwords; ++p) aligned = aligned && GatheredPair(type, (p + r) % kDwords) == GatheredPair(0, p);
    if (aligned) return r;
  }
  return -1;
}

// Gather-then-scatter is the identity: each position of each vector holds
// one type, each type is at each position in exactly one vector, and every
// type can be rotated into type 0's pair order.
constexpr bool GatherScatterIsIdentity() {
  for (int v = 0; v < kTypes; ++v) {
    if ((TypeMask(v, 0) | TypeMask(v, 1) | TypeMask(v, 2)) != 0xFF) return false;
    if ((TypeMask(v, 0) & TypeMask(v, 1)) != 0 || (TypeMask(v, 0) & TypeMask(v, 2)) != 0 ||
        (TypeMask(v, 1) & TypeMask(v, 2)) != 0) {
      return false;
    }
  }
  for (int t = 0; t < kTypes; ++t) {
    for (int p = 0; p < kDwords; ++p) {
      int holders = 0;
      for (int v = 0; v < kTypes; ++v) holders += TypeOf(v, p) == t ? 1 : 0;
      if (holders != 1) return false;
    }
    if (TypeRotation(t) < 0) return false;
  }
  return true;
}
static_assert(GatherScatterIsIdentity());
static_assert(TypeRotation(0) == 0 && TypeRotation(2) % 2 == 0, "type 2 rotates by whole qwords");

// The pair order of every aligned type (that of type 0).
constexpr int kPairOrder[kDwords] = {GatheredPair(0, 0), GatheredPair(0, 1), GatheredPair(0, 2), GatheredPair(0, 3),
                                     GatheredPair(0, 4), GatheredPair(0, 5), GatheredPair(0, 6), GatheredPair(0, 7)};
static_assert(kPairOrder[0] == 0 && kPairOrder[1] == 3 && kPairOrder[4] == 4 && kPairOrder[7] == 5);

// Type kType of the three input vectors, gathered by blends.
template <int kType>
KESTRUNE_KERNEL_INLINE __m256i GatherType(const __m256i (&v)[3]) {
  constexpr int kFromV1 = TypeMask(1, kType);
  constexpr int kFromV2 = TypeMask(2, kType);
  return _mm256_blend_epi32(_mm256_blend_epi32(v[0], v[1], kFromV1), v[2], kFromV2);
}

// Output vector kVector from the three types (each gathered, unaligned).
template <int kVector>
KESTRUNE_KERNEL_INLINE __m256i ScatterTypes(const __m256i (&types)[3]) {
  constexpr int kType1 = TypeMask(kVector, 1);
  constexpr int kType2 = TypeMask(kVector, 2);
  return _mm256_blend_epi32(_mm256_blend_epi32(types[0], types[1], kType1), types[2], kType2);
}

// Position p of the result takes dword (p + kBy) % 8 of v: a qword permute
// (immediate) when kBy is even, else a dword permute.
template <int kBy>
KESTRUNE_KERNEL_INLINE __m256i RotateDwords(const __m256i& v) {
  constexpr int by = (kBy % kDwords + kDwords) % kDwords;
  if constexpr (by == 0) {
    return v;
  } else if constexpr (by % 2 == 0) {
    constexpr int kImmediate =
        ((by / 2) % 4) | (((by / 2 + 1) % 4) << 2) | (((by / 2 + 2) % 4) << 4) | (((by / 2 + 3) % 4) << 6);
    return _mm256_permute4x64_epi64(v, kImmediate);
  } else {
    return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(by, (by + 1) % 8, (by + 2) % 8, (by + 3) % 8, (by + 4) % 8,
                                                            (by + 5) % 8, (by + 6) % 8, (by + 7) % 8));
  }
}

template <int kType>
KESTRUNE_KERNEL_INLINE __m256i AlignType(const __m256i& v) {
  return RotateDwords<TypeRotation(kType)>(v);
}
template <int kType>
KESTRUNE_KERNEL_INLINE __m256i UnalignType(const __m256i& v) {
  return RotateDwords<-TypeRotation(kType)>(v);
}

// Channel values as 16-bit words from the to-RGB sums of four pixels per
// lane in `a` and four in `b`: with q = sum >> 15, (sum + 32768) >> 16 is
// (q + 1) >> 1. Negative q saturate to 0 in the unsigned pack; words above
// 255 remain for the byte pack to clamp.
KESTRUNE_KERNEL_INLINE __m256i ChannelWords(const __m256i& a, const __m256i& b) {
  const __m256i q = _mm256_packus_epi32(_mm256_srai_epi32(a, 15), _mm256_srai_epi32(b, 15));
  return _mm256_avg_epu16(q, _mm256_setzero_si256());
}

constexpr int kOddWords = 0xAA;

// R, G, B of a step as bytes: the indices of the look-ups.
struct RgbIndices {
  __m256i red, green, blue;
};

// The levels of a step as bytes, at the positions of their indices.
struct RgbLevels {
  __m256i red, green, blue;
};

// To RGB on the pair types: even = type 0 = (y, cb), mixed = type 1 = (cr of
// the even pixel, y of the odd), odd = type 2 = (cb, cr); each sum + 32768,
// then >> 16 (ChannelWords):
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
static_assert(kInRounding == 32768, "ChannelWords rounds by halving sum >> 15");

// The pair types of one half, aligned, and the luma sums of its odd pixels
// (shared by their three channels).
struct HalfTypes {
  __m256i even, mixed, odd, luma_odd;
};

KESTRUNE_KERNEL_INLINE void LoadHalf(const YcPixel* pixels, HalfTypes& t) {
  const auto* in = reinterpret_cast<const __m256i*>(pixels);
  const __m256i v[3] = {_mm256_loadu_si256(in), _mm256_loadu_si256(in + 1), _mm256_loadu_si256(in + 2)};
  t.even = AlignType<0>(GatherType<0>(v));
  t.mixed = AlignType<1>(GatherType<1>(v));
  t.odd = AlignType<2>(GatherType<2>(v));
  t.luma_odd = _mm256_madd_epi16(t.mixed, _mm256_set1_epi32(kLumaHigh));
}

// Each channel's words of one half, in the layout of the note's table.
KESTRUNE_KERNEL_INLINE __m256i RedWords(const HalfTypes& t) {
  return ChannelWords(_mm256_add_epi32(_mm256_madd_epi16(t.even, _mm256_set1_epi32(kLumaLow)),
                                       _mm256_madd_epi16(t.mixed, _mm256_set1_epi32(kRedCrLow))),
                      _mm256_add_epi32(t.luma_odd, _mm256_madd_epi16(t.odd, _mm256_set1_epi32(kRedCrHigh))));
}
KESTRUNE_KERNEL_INLINE __m256i GreenWords(const HalfTypes& t) {
  return ChannelWords(_mm256_add_epi32(_mm256_madd_epi16(t.even, _mm256_set1_epi32(kGreenYCb)),
                                       _mm256_madd_epi16(t.mixed, _mm256_set1_epi32(kGreenCrLow))),
                      _mm256_add_epi32(t.luma_odd, _mm256_madd_epi16(t.odd, _mm256_set1_epi32(kGreenCbCr))));
}
KESTRUNE_KERNEL_INLINE __m256i BlueWords(const HalfTypes& t) {
  return ChannelWords(_mm256_madd_epi16(t.even, _mm256_set1_epi32(kBlueYCb)),
                      _mm256_add_epi32(t.luma_odd, _mm256_madd_epi16(t.odd, _mm256_set1_epi32(kBlueCbLow))));
}

// a where bit 7 of the byte of `select` is clear, b where it is set. The
// intrinsic, even where GCC turns a selector shared by several blends into a
// compared mask first: that costs nothing measurable in either build
// (docs/benchmarks.md).
KESTRUNE_KERNEL_INLINE __m256i Blend(const __m256i& a, const __m256i& b, const __m256i& select) {
  return _mm256_blendv_epi8(a, b, select);
}

// Row `row` (16 bytes) of a channel's 256 in both lanes.
KESTRUNE_KERNEL_INLINE __m256i TableRow(const std::uint8_t* table, int row) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(table + 16 * row)));
}

// table[index] for each byte, from the 256 bytes at `table`. The byte
// shuffle of row h gives table[16 h + (index & 15)], and 0 where bit 7 of
// its index byte is set: rows 0-7 take `index`, rows 8-15 `index` ^ 0x80,
// so each half is 0 where the other applies. Within a half, byte blends on
// bits 4, 5 and 6 of the index (each shifted up to bit 7) pick the row.
KESTRUNE_KERNEL_INLINE __m256i LookUpByShuffles(const std::uint8_t* table, const __m256i& index) {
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
        pair[p] =
            Blend(_mm256_shuffle_epi8(TableRow(table, row), i), _mm256_shuffle_epi8(TableRow(table, row + 1), i), bit4);
      }
      quarter[q] = Blend(pair[0], pair[1], bit5);
    }
    half[upper] = Blend(quarter[0], quarter[1], bit6);
  }
  return _mm256_or_si256(half[0], half[1]);
}

// table[index] for each byte of channel kChannel, whose run tables describe
// `bounds` + 1 <= kMaxRuns runs (see KernelTables), 1 <= `bounds`: the run
// of an index is the number of run bounds that its key index ^ 0x80 exceeds
// as a signed byte, and one byte shuffle gives the run's value, the level
// itself or (kOffsets) the level less the index. The bounds are counted in
// a loop, two at a time (two counts: less of a dependency chain), with the
// run count known per frame: as fast as code specialised for each count,
// in about half the code (docs/benchmarks.md).
template <int kChannel, bool kOffsets>
KESTRUNE_KERNEL_INLINE __m256i LookUpByRuns(const KernelTables& derived, std::int32_t bounds, const __m256i& index) {
  const __m256i key = _mm256_xor_si256(index, _mm256_set1_epi8(static_cast<char>(0x80)));
  const auto& rows = derived.run_bounds[kChannel];
  const auto bound = [&rows](std::int32_t k) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(rows[k])); };
  // Each count plus 1 per exceeded bound (a comparison's true is -1).
  __m256i count[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
  std::int32_t k = 0;
  for (; k + 2 <= bounds; k += 2) {
    count[0] = _mm256_sub_epi8(count[0], _mm256_cmpgt_epi8(key, bound(k)));
    count[1] = _mm256_sub_epi8(count[1], _mm256_cmpgt_epi8(key, bound(k + 1)));
  }
  if (k < bounds) count[0] = _mm256_sub_epi8(count[0], _mm256_cmpgt_epi8(key, bound(k)));
  const __m256i value =
      _mm256_shuffle_epi8(TableRow(derived.run_values[kChannel], 0), _mm256_add_epi8(count[0], count[1]));
  if constexpr (kOffsets) return _mm256_add_epi8(value, index);
  return value;
}

// table[index] for each byte of channel kChannel whose rows change at most
// once each (see KernelTables): the row's first level, plus its change
// where the index is past the row's threshold (compared as signed bytes);
// three byte shuffles by the row.
template <int kChannel>
KESTRUNE_KERNEL_INLINE __m256i LookUpByRowSteps(const KernelTables& derived, const __m256i& index) {
  const __m256i row = _mm256_and_si256(_mm256_srli_epi16(index, 4), _mm256_set1_epi8(0x0F));
  const __m256i past = _mm256_cmpgt_epi8(index, _mm256_shuffle_epi8(TableRow(derived.row_threshold[kChannel], 0), row));
  return _mm256_add_epi8(_mm256_shuffle_epi8(TableRow(derived.row_first[kChannel], 0), row),
                         _mm256_and_si256(past, _mm256_shuffle_epi8(TableRow(derived.row_delta[kChannel], 0), row)));
}

// How a channel is looked up, chosen once per row from its tables: the
// fastest it allows. The identity (levels = indices) takes no vector
// instruction; any other one run (one level, or a shift of the index by one
// offset) two; counting b >= 1 run bounds 3 + 2 b, with a loop and
// branches; the row steps 8; the shuffles about 50. The row steps ran
// faster than counting 2 bounds or more (one row of 1920 pixels in the
// first-level cache, docs/benchmarks.md), so they take every channel of
// 2 bounds or more that they can.
enum class LookUpMode : std::int32_t { kIdentity, kOneRun, kRuns, kOffsetRuns, kRowSteps, kShuffles, kMixed };
struct ChannelLookUp {
  LookUpMode mode;
  std::int32_t bounds; // kRuns, kOffsetRuns: run bounds to count
  bool offsets;        // kOneRun: the run is of offsets
};
struct LookUps {
  ChannelLookUp channel[3];
  LookUpMode shared; // the mode of all three channels, else kMixed
  // kOneRun: the run's value in every byte, and 0xFF in every byte where it
  // is an offset (else 0).
  std::uint8_t one_run_value[3][32];
  std::uint8_t one_run_index_mask[3][32];
};

constexpr std::int32_t kRowStepsFromBounds = 2;

LookUps ChooseLookUps(const KernelTables& derived) {
  LookUps choice{};
  for (int c = 0; c < 3; ++c) {
    const bool offsets = derived.runs_are_offsets[c] != 0;
    const std::int32_t bounds = (offsets ? derived.offset_run_count[c] : derived.run_count[c]) - 1;
    if (bounds == 0) {
      const bool identity = offsets && derived.run_values[c][0] == 0;
      choice.channel[c] = {identity ? LookUpMode::kIdentity : LookUpMode::kOneRun, 0, offsets};
    } else if (bounds < kRowStepsFromBounds || (bounds < kMaxRuns && derived.row_steps[c] == 0)) {
      choice.channel[c] = {offsets ? LookUpMode::kOffsetRuns : LookUpMode::kRuns, bounds, offsets};
    } else if (derived.row_steps[c] != 0) {
      choice.channel[c] = {LookUpMode::kRowSteps, 0, false};
    } else {
      choice.channel[c] = {LookUpMode::kShuffles, 0, false};
    }
    for (int i = 0; i < 32; ++i) {
      choice.one_run_value[c][i] = derived.run_values[c][0];
      choice.one_run_index_mask[c][i] = offsets ? 0xFF : 0;
    }
  }
  // The loops compiled for a shared look-up: those of the tables that
  // sliders give (the shuffles gain nothing from one, being slow anyway).
  const LookUpMode first = choice.channel[0].mode;
  const bool shared = choice.channel[1].mode == first && choice.channel[2].mode == first;
  const bool compiled = first == LookUpMode::kIdentity || first == LookUpMode::kRuns || first == LookUpMode::kRowSteps;
  choice.shared = shared && compiled ? first : LookUpMode::kMixed;
  return choice;
}

// table[index] for each byte of channel kChannel, as `choice` says; kMode is
// the mode of every channel, known at compile time, or kMixed.
template <int kChannel, LookUpMode kMode>
KESTRUNE_KERNEL_INLINE __m256i LookUpChannel(const KernelTables& derived, const LookUps& choice, const __m256i& index) {
  const ChannelLookUp& channel = choice.channel[kChannel];
  const LookUpMode mode = kMode == LookUpMode::kMixed ? channel.mode : kMode;
  if (mode == LookUpMode::kIdentity) return index;
  if (mode == LookUpMode::kOneRun) {
    const auto row = [](const std::uint8_t* bytes) {
      return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
    };
    return _mm256_add_epi8(row(choice.one_run_value[kChannel]),
                           _mm256_and_si256(index, row(choice.one_run_index_mask[kChannel])));
  }
  if (mode == LookUpMode::kRuns) return LookUpByRuns<kChannel, false>(derived, channel.bounds, index);
  if (mode == LookUpMode::kOffsetRuns) return LookUpByRuns<kChannel, true>(derived, channel.bounds, index);
  if (mode == LookUpMode::kRowSteps) return LookUpByRowSteps<kChannel>(derived, index);
  return LookUpByShuffles(derived.levels + kLevelsPerChannel * kChannel, index);
}

// The paths that `choice` takes for the three channels.
std::uint32_t LookUpPaths(const LookUps& choice) {
  std::uint32_t paths = 0;
  for (const ChannelLookUp& channel : choice.channel) {
    if (channel.mode == LookUpMode::kShuffles) {
      paths |= 1u << kAvx2Shuffles;
    } else if (channel.mode == LookUpMode::kRowSteps) {
      paths |= 1u << kAvx2RowSteps;
    } else {
      paths |= 1u << (channel.bounds % 2 == 0 ? kAvx2RunsEvenBounds : kAvx2RunsOddBounds);
      if (channel.offsets) paths |= 1u << kAvx2RunsOfOffsets;
    }
  }
  return paths;
}

// The bytes of half kHalf of a level vector as words level + 2048.
template <int kHalf>
KESTRUNE_KERNEL_INLINE __m256i BasisWords(const __m256i& levels) {
  const __m256i offset = _mm256_set1_epi8(static_cast<char>(kGreenOffset >> 8));
  if constexpr (kHalf == 0) return _mm256_unpacklo_epi8(levels, offset);
  return _mm256_unpackhi_epi8(levels, offset);
}

// Output o of four pixels per lane from their pairs (U, W) and
// (128 U, 128 W): cb or cr, in the high 16 bits of each dword.
KESTRUNE_KERNEL_INLINE __m256i ChromaSums(int o, const __m256i& uw, const __m256i& uw_scaled) {
  return _mm256_add_epi32(_mm256_madd_epi16(uw, _mm256_set1_epi32(kBasis.low[o])),
                          _mm256_madd_epi16(uw_scaled, _mm256_set1_epi32(kBasis.high[o])));
}

// y of four pixels per lane from their pairs (G + 2048, 128 G), (U, W) and
// (128 U, 128 W), in the high 16 bits of each dword.
KESTRUNE_KERNEL_INLINE __m256i LumaSums(const __m256i& green, const __m256i& uw, const __m256i& uw_scaled) {
  return _mm256_add_epi32(_mm256_madd_epi16(green, _mm256_set1_epi32(kBasis.g)), ChromaSums(0, uw, uw_scaled));
}

// To YCbCr of half kHalf of a step's levels, stored in the input's layout.
// The even pixels' outputs are merged into their types before the odd
// pixels' pairs are made, so that few sums are live at a time (the
// 32-bit register budget spills less).
template <int kHalf>
KESTRUNE_KERNEL_INLINE void HalfToYcc(YcPixel* pixels, const RgbLevels& levels) {
  // Words G + 2048, U = R - G and W = B - G: the half's even pixels in
  // words 0-3 of each lane, its odd ones in words 4-7.
  const __m256i green = BasisWords<kHalf>(levels.green);
  const __m256i u = _mm256_sub_epi16(BasisWords<kHalf>(levels.red), green);
  const __m256i w = _mm256_sub_epi16(BasisWords<kHalf>(levels.blue), green);
  const __m256i green_scaled = _mm256_slli_epi16(green, 7); // 128 G in 16 bits

  const __m256i uw_even = _mm256_unpacklo_epi16(u, w);
  const __m256i uw_even_scaled = _mm256_slli_epi16(uw_even, 7);
  const __m256i y_even = LumaSums(_mm256_unpacklo_epi16(green, green_scaled), uw_even, uw_even_scaled);
  const __m256i type0 =
      _mm256_blend_epi16(_mm256_srli_epi32(y_even, 16), ChromaSums(1, uw_even, uw_even_scaled), kOddWords);
  const __m256i cr_even = _mm256_srli_epi32(ChromaSums(2, uw_even, uw_even_scaled), 16);

  const __m256i uw_odd = _mm256_unpackhi_epi16(u, w);
  const __m256i uw_odd_scaled = _mm256_slli_epi16(uw_odd, 7);
  const __m256i y_odd = LumaSums(_mm256_unpackhi_epi16(green, green_scaled), uw_odd, uw_odd_scaled);
  const __m256i types[3] = {
      UnalignType<0>(type0), UnalignType<1>(_mm256_blend_epi16(cr_even, y_odd, kOddWords)),
      UnalignType<2>(_mm256_blend_epi16(_mm256_srli_epi32(ChromaSums(1, uw_odd, uw_odd_scaled), 16),
                                        ChromaSums(2, uw_odd, uw_odd_scaled), kOddWords))};
  auto* out = reinterpret_cast<__m256i*>(pixels);
  _mm256_storeu_si256(out, ScatterTypes<0>(types));
  _mm256_storeu_si256(out + 1, ScatterTypes<1>(types));
  _mm256_storeu_si256(out + 2, ScatterTypes<2>(types));
}

// Stage 1 of a step: to RGB of the 32 pixels at `pixels`.
KESTRUNE_KERNEL_INLINE void ToRgb(const YcPixel* pixels, RgbIndices& indices) {
  HalfTypes types;
  LoadHalf(pixels, types);
  const __m256i red = RedWords(types);
  const __m256i green = GreenWords(types);
  const __m256i blue = BlueWords(types);
  LoadHalf(pixels + kHalf, types);
  indices.red = _mm256_packus_epi16(red, RedWords(types));
  indices.green = _mm256_packus_epi16(green, GreenWords(types));
  indices.blue = _mm256_packus_epi16(blue, BlueWords(types));
}

// Stage 2: the look-ups.
template <LookUpMode kMode>
KESTRUNE_KERNEL_INLINE void LookUp(const KernelTables& derived, const LookUps& choice, const RgbIndices& indices,
                                   RgbLevels& levels) {
  levels.red = LookUpChannel<0, kMode>(derived, choice, indices.red);
  levels.green = LookUpChannel<1, kMode>(derived, choice, indices.green);
  levels.blue = LookUpChannel<2, kMode>(derived, choice, indices.blue);
}

// Stage 3: to YCbCr and the stores.
KESTRUNE_KERNEL_INLINE void ToYcc(YcPixel* pixels, const RgbLevels& levels) {
  HalfToYcc<0>(pixels, levels);
  HalfToYcc<1>(pixels + kHalf, levels);
}

// One step on its own, for rows too short for the loop and the last step;
// out of line, so that only the loop's copy of the step code is large.
__attribute__((noinline)) void ConvertStepAlone(YcPixel* pixels, const KernelTables& derived, const LookUps& choice) {
  RgbIndices indices;
  RgbLevels levels;
  ToRgb(pixels, indices);
  LookUp<LookUpMode::kMixed>(derived, choice, indices, levels);
  ToYcc(pixels, levels);
}

} // namespace

// Rows of two steps or more go through a loop that keeps three steps in
// flight, each at another stage, so that independent work stands side by
// side. Invariant at the top of each pass (x a multiple of kStep, x + 2
// kStep <= width): `levels` holds the looked-up levels of step x, `indices`
// the RGB indices of step x + kStep, and nothing from x on has been stored.
// A pass runs to YCbCr of x, the look-ups of x + kStep and to RGB of
// x + 2 kStep, in that order: each stage frees the vectors the next one
// overwrites, so only three of them are live between stages (the 32-bit
// register budget spills less). One or two steps in flight run slower, in
// the 32-bit register budget too, so both builds keep three
// (docs/benchmarks.md). The loop is compiled for the look-ups that all
// three channels share in the tables sliders give (kMode: the identity,
// runs, row steps) and for any mix (kMixed), so that the loop of a shared
// one holds no choice. Returns the pixels it converted.
namespace {

template <LookUpMode kMode>
std::int32_t ConvertSteps(YcPixel* row, std::int32_t width, const KernelTables& derived, const LookUps& choice) {
  RgbIndices indices;
  RgbLevels levels;
  ToRgb(row, indices);
  LookUp<kMode>(derived, choice, indices, levels);
  ToRgb(row + kStep, indices);
  std::int32_t x = 0;
  for (; x + 3 * kStep <= width; x += kStep) {
    ToYcc(row + x, levels);
    LookUp<kMode>(derived, choice, indices, levels);
    ToRgb(row + x + 2 * kStep, indices);
  }
  RgbLevels next_levels;
  LookUp<kMode>(derived, choice, indices, next_levels);
  ToYcc(row + x, levels);
  ToYcc(row + x + kStep, next_levels);
  return x + 2 * kStep;
}

} // namespace

void ConvertRowAvx2(YcPixel* row, std::int32_t width, const LevelTable& /*levels*/, const KernelTables& derived) {
  if (width <= 0) return;
  const LookUps choice = ChooseLookUps(derived);
  std::uint32_t paths = LookUpPaths(choice);
  std::int32_t x = 0;
  if (width >= 2 * kStep) {
    switch (choice.shared) {
      case LookUpMode::kIdentity:
        x = ConvertSteps<LookUpMode::kIdentity>(row, width, derived, choice);
        break;
      case LookUpMode::kRuns:
        x = ConvertSteps<LookUpMode::kRuns>(row, width, derived, choice);
        break;
      case LookUpMode::kRowSteps:
        x = ConvertSteps<LookUpMode::kRowSteps>(row, width, derived, choice);
        break;
      default:
        x = ConvertSteps<LookUpMode::kMixed>(row, width, derived, choice);
        break;
    }
    paths |= 1u << (choice.shared == LookUpMode::kMixed ? kAvx2Pipeline : kAvx2SharedLookUpPipeline);
  }
  if (width - x >= kStep) {
    paths |= 1u << kAvx2LoneStep;
    ConvertStepAlone(row + x, derived, choice);
    x += kStep;
  }
  if (x < width) paths |= 1u << kAvx2PartialStep;
  RecordKernelPaths(KernelLevel::kAvx2, paths);
  if (x >= width) return;
  const auto rest = static_cast<std::size_t>(width - x);
  YcPixel buffer[kStep] = {};
  std::memcpy(buffer, row + x, rest * sizeof(YcPixel));
  ConvertStepAlone(buffer, derived, choice);
  std::memcpy(row + x, buffer, rest * sizeof(YcPixel));
}

} // namespace kestrune
