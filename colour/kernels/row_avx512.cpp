// AVX-512 row kernel (F, BW, VBMI, VNNI), 64 pixels a step, the last step
// of a row through masked loads and stores. Word permutes pair the inputs
// for multiply-adds; shifts, word blends and a pack give the level indices;
// the levels come from byte permutes over the 256 bytes of each channel in
// KernelTables::levels; byte permutes of one source make the 16-bit pairs
// (256 (t - 128), t) of to YCbCr; shifts and word blends merge the outputs
// and word permutes interleave them.
// The step is bound by its permutes, and a permute of two sources (vpermt2w,
// vpermt2b, vpermi2b) costs about as much as two of one source (vpermw,
// vpermb) or four shifts or blends, so two sources are used only where each
// saves at least as much (docs/benchmarks.md, "AVX-512: the permutes").
#include <immintrin.h>

#include "colour/kernels/kernel_common.h"
#include "colour/pixel_convert.h"
#include "colour/row_kernels.h"

namespace kestrune {

namespace {

using namespace kernels;

constexpr int kStep = kAvx512Step;
constexpr int kWordsPerVector = 32;
constexpr int kVectors = 3 * kStep / kWordsPerVector; // 6

constexpr __mmask32 kOddWords = 0xAAAAAAAAu;

struct WordIndex {
  alignas(64) std::uint16_t v[32];
};
struct ByteIndex {
  alignas(64) std::uint8_t v[64];
};

// Pixel j of a group of 16 whose words start at word `offset` of a pair of
// vectors: dword j = (y, second) with second = component 2 (cr) or 1 (cb).
constexpr WordIndex PairIndex(int offset, int component) {
  WordIndex index{};
  for (int j = 0; j < 16; ++j) {
    index.v[2 * j] = static_cast<std::uint16_t>(offset + 3 * j);
    index.v[2 * j + 1] = static_cast<std::uint16_t>(offset + 3 * j + component);
  }
  return index;
}

// Byte position of pixel p in the packed vector of levels (Levels): pixel j
// of group g (p = 16 g + j) is word 2 j + g % 2 of merged vector g / 2, and
// the unsigned saturating pack takes 8 words from each of its two sources
// per 128 bits.
constexpr int LevelByte(int p) {
  const int group = p / 16;
  const int word = 2 * (p % 16) + group % 2;
  return 16 * (word / 8) + 8 * (group / 2) + word % 8;
}

// Pairs (256 (t - 128), t) of the 16 pixels of group q, with a byte
// permute of one source, the levels t: it puts t in bytes 1 and 2 of each
// dword and zeroes bytes 0 and 3 (kPairBytesMask), and flipping bit 15
// (kPairFlip) turns the low word 256 t into 256 (t - 128). A two-source
// permute of t and t ^ 0x80 would need no flip, but costs more than the
// permute and the flip together.
constexpr ByteIndex PairBytes(int q) {
  ByteIndex index{};
  for (int j = 0; j < 16; ++j) {
    const int p = 16 * q + j;
    index.v[4 * j + 1] = static_cast<std::uint8_t>(LevelByte(p));
    index.v[4 * j + 2] = static_cast<std::uint8_t>(LevelByte(p));
  }
  return index;
}
constexpr __mmask64 kPairBytesMask = 0x6666666666666666ull;
constexpr std::int32_t kPairFlip = 0x8000;

// The outputs of 32 pixels (a half step) go out as three vectors of words,
// word w = 32 m + i of vector m being component w % 3 of pixel w / 3. The
// to-YCbCr sums of pixels 0-15 and 16-31 of the half (each output in the
// high 16 bits of a dword) are first merged by shifts and word blends into
//   first  = (y, cb) of pixels 0-15: words 2 j and 2 j + 1 for pixel j
//   second = (y, cb) of pixels 16-31, likewise
//   cr     = cr of pixel j in word 2 j, of pixel 16 + j in word 2 j + 1
// and vector m is then a word permute of first and second (of one of them
// where its y and cb all come from it, kFrom), with the cr words where
// cr_mask is set permuted in from `cr`.
enum class From { kFirst, kSecond, kBoth };
struct OutputIndex {
  WordIndex y_cb, cr; // y_cb: 0-31 first, 32-63 second
  __mmask32 cr_mask;
  From from;
};

constexpr OutputIndex Interleave(int m) {
  OutputIndex out{};
  bool first = false, second = false;
  for (int i = 0; i < 32; ++i) {
    const int w = 32 * m + i;
    const int pixel = w / 3;
    const int component = w % 3;
    if (component == 2) {
      out.cr.v[i] = static_cast<std::uint16_t>(pixel < 16 ? 2 * pixel : 2 * (pixel - 16) + 1);
      out.cr_mask |= 1u << i;
    } else {
      out.y_cb.v[i] =
          static_cast<std::uint16_t>(pixel < 16 ? 2 * pixel + component : 32 + 2 * (pixel - 16) + component);
      (pixel < 16 ? first : second) = true;
    }
  }
  out.from = first && second ? From::kBoth : (first ? From::kFirst : From::kSecond);
  return out;
}

constexpr WordIndex kPairIndex[2][2] = {{PairIndex(0, 2), PairIndex(0, 1)}, {PairIndex(16, 2), PairIndex(16, 1)}};
constexpr ByteIndex kPairBytes[4] = {PairBytes(0), PairBytes(1), PairBytes(2), PairBytes(3)};
constexpr OutputIndex kInterleave[3] = {Interleave(0), Interleave(1), Interleave(2)};

KESTRUNE_KERNEL_INLINE __m512i Load(const WordIndex& index) { return _mm512_load_si512(index.v); }
KESTRUNE_KERNEL_INLINE __m512i Load(const ByteIndex& index) { return _mm512_load_si512(index.v); }

// The high words of `even` and `odd` (each 16 dwords) in the even and the
// odd words: a shift and a word blend, where a word permute of two sources
// costs more. The empty asm keeps GCC from fusing the two back into such a
// permute; the all-ones zeroing mask from a warning of GCC 12 about the
// plain shift's undefined pass-through operand.
KESTRUNE_KERNEL_INLINE __m512i MergeHighWords(const __m512i& even, const __m512i& odd) {
  __m512i shifted = _mm512_maskz_srli_epi32(0xFFFF, even, 16);
  __asm__("" : "+v"(shifted));
  return _mm512_mask_blend_epi16(kOddWords, shifted, odd);
}

// Levels (bytes, in LevelByte order) from four vectors of 16 to-RGB sums,
// each sum's level in its high word.
KESTRUNE_KERNEL_INLINE __m512i Levels(const __m512i* sums) {
  return _mm512_packus_epi16(MergeHighWords(sums[0], sums[1]), MergeHighWords(sums[2], sums[3]));
}

// table[level] for each byte, from the 256 bytes at `table`.
KESTRUNE_KERNEL_INLINE __m512i LookUp(const std::uint8_t* table, const __m512i& level) {
  const __m512i low = _mm512_permutex2var_epi8(_mm512_load_si512(table), level, _mm512_load_si512(table + 64));
  const __m512i high = _mm512_permutex2var_epi8(_mm512_load_si512(table + 128), level, _mm512_load_si512(table + 192));
  return _mm512_mask_blend_epi8(_mm512_movepi8_mask(level), low, high);
}

// Pairs (256 (t - 128), t) of group q from the levels of a channel.
KESTRUNE_KERNEL_INLINE __m512i Pairs(const __m512i& level, int q, const __m512i& flip) {
  return _mm512_xor_si512(_mm512_maskz_permutexvar_epi8(kPairBytesMask, Load(kPairBytes[q]), level), flip);
}

// To YCbCr with nothing to add to the sums. Splitting every coefficient as
// c = 256 h + l (kernel_common.h) makes the sum of the multiply-adds
// S = (sum of c t) - 32768 (sum of h), so an output is
// (S + kBackRounding[o] + 32768 (sum of h)) >> 16. Where that bias is no
// whole multiple of 65536, channel 0 takes h + 1 and l - 256 (still a
// word), which adds 32768 to it. Then the bias is 65536 b[o] for a whole b,
// and (S + 65536 b) >> 16 = (S >> 16) + b: the multiply-adds start from
// zero, and b is added to the output's words (b is 0 for cb and cr).
struct UnbiasedToYcc {
  std::int32_t coefficients[3][3];
  std::int32_t word_offset[3];
};

constexpr UnbiasedToYcc MakeUnbiasedToYcc() {
  UnbiasedToYcc u{};
  for (int o = 0; o < 3; ++o) {
    std::int32_t h[3], l[3];
    std::int32_t bias = kBackRounding[o];
    for (int c = 0; c < 3; ++c) {
      h[c] = kBackCoefficients[o][c] >> 8; // floor division by 256
      l[c] = kBackCoefficients[o][c] - 256 * h[c];
      bias += 32768 * h[c];
    }
    if (bias % 65536 != 0) {
      h[0] += 1;
      l[0] -= 256;
      bias += 32768;
    }
    for (int c = 0; c < 3; ++c) u.coefficients[o][c] = WordPair(h[c], l[c]);
    u.word_offset[o] = bias / 65536;
  }
  return u;
}

constexpr UnbiasedToYcc kUnbiased = MakeUnbiasedToYcc();
static_assert(kUnbiased.word_offset[0] == 2056 && kUnbiased.word_offset[1] == 0 && kUnbiased.word_offset[2] == 0,
              "only y has an offset, added to its words");
static_assert(kBackCoefficients[1][0] - 256 * (kBackCoefficients[1][0] >> 8) - 256 >= -32768 &&
                  kBackCoefficients[2][0] - 256 * (kBackCoefficients[2][0] >> 8) - 256 >= -32768,
              "a shifted low part is still a word");

// The dword constants of a step. The kernel reads them from memory at every
// use (Constants below): a broadcast from memory is a load, often folded
// into the instruction that uses it, where a constant the compiler knows is
// rebuilt in a general register and broadcast (a shuffle-port instruction)
// whenever the register budget has no vector register left to keep it in.
struct StepConstants {
  std::int32_t to_rgb_rounding;
  std::int32_t red_from_ycr, green_from_ycr, green_from_ycb, blue_from_ycb;
  std::int32_t to_ycc[3][3];
  std::int32_t y_offset;  // kUnbiased.word_offset[0] in the low word
  std::int32_t pair_flip; // kPairFlip
};

constexpr StepConstants MakeStepConstants() {
  StepConstants k{};
  k.to_rgb_rounding = kToRgbRounding;
  k.red_from_ycr = kRedFromYCr;
  k.green_from_ycr = kGreenFromYCr;
  k.green_from_ycb = kGreenFromYCb;
  k.blue_from_ycb = kBlueFromYCb;
  for (int o = 0; o < 3; ++o) {
    for (int c = 0; c < 3; ++c) k.to_ycc[o][c] = kUnbiased.coefficients[o][c];
  }
  k.y_offset = WordPair(kUnbiased.word_offset[0], 0);
  k.pair_flip = kPairFlip;
  return k;
}

constexpr StepConstants kStepConstants = MakeStepConstants();

// kStepConstants through a pointer the compiler cannot see through, so that
// it loads every constant where it is used.
KESTRUNE_KERNEL_INLINE const StepConstants* Constants() {
  const StepConstants* k = &kStepConstants;
  __asm__("" : "+r"(k));
  return k;
}

KESTRUNE_KERNEL_INLINE __m512i Broadcast(const std::int32_t& constant) { return _mm512_set1_epi32(constant); }

// To-YCbCr sums of output o for 16 pixels, without its word offset (output
// in the high 16 bits).
KESTRUNE_KERNEL_INLINE __m512i ToYcc(const StepConstants* constants, int o, const __m512i& red, const __m512i& green,
                                     const __m512i& blue) {
  __m512i sum = _mm512_madd_epi16(red, Broadcast(constants->to_ycc[o][0]));
  sum = _mm512_dpwssd_epi32(sum, green, Broadcast(constants->to_ycc[o][1]));
  return _mm512_dpwssd_epi32(sum, blue, Broadcast(constants->to_ycc[o][2]));
}

// Converts 64 pixels; only the words whose bit is set in masks[k] (vector k
// holds words 32 k .. 32 k + 31) are read and written. One shape for both
// builds, to RGB of the three channels together: in the 32-bit register
// budget, one channel at a time (inputs loaded and permuted again per
// channel) spills less but runs slower (docs/benchmarks.md).
template <bool kMasked>
KESTRUNE_KERNEL_INLINE void ConvertStep(YcPixel* pixels, const __mmask32 (&masks)[kVectors],
                                        const KernelTables& derived, const StepConstants* constants) {
  auto* words = reinterpret_cast<std::int16_t*>(pixels);
  __m512i in[kVectors];
  for (int k = 0; k < kVectors; ++k) {
    in[k] = kMasked ? _mm512_maskz_loadu_epi16(masks[k], words + kWordsPerVector * k)
                    : _mm512_loadu_si512(words + kWordsPerVector * k);
  }

  // To RGB, per group of 16 pixels: groups 0 and 2 start at word 0 of
  // vectors 0-1 and 3-4, groups 1 and 3 at word 16 of vectors 1-2 and 4-5.
  __m512i sums[3][4]; // [channel][group]
  for (int q = 0; q < 4; ++q) {
    const int first = q / 2 * 3 + q % 2;
    const WordIndex* index = kPairIndex[q % 2];
    const __m512i ycr = _mm512_permutex2var_epi16(in[first], Load(index[0]), in[first + 1]);
    const __m512i ycb = _mm512_permutex2var_epi16(in[first], Load(index[1]), in[first + 1]);
    sums[0][q] = _mm512_dpwssd_epi32(Broadcast(constants->to_rgb_rounding), ycr, Broadcast(constants->red_from_ycr));
    sums[1][q] = _mm512_dpwssd_epi32(
        _mm512_dpwssd_epi32(Broadcast(constants->to_rgb_rounding), ycr, Broadcast(constants->green_from_ycr)), ycb,
        Broadcast(constants->green_from_ycb));
    sums[2][q] = _mm512_dpwssd_epi32(Broadcast(constants->to_rgb_rounding), ycb, Broadcast(constants->blue_from_ycb));
  }

  __m512i levels[3];
  for (int c = 0; c < 3; ++c) levels[c] = LookUp(derived.levels + kLevelsPerChannel * c, Levels(sums[c]));

  // To YCbCr per group of 16, then per 32 pixels the outputs merged and
  // interleaved.
  __m512i outputs[3][4];
  for (int q = 0; q < 4; ++q) {
    const __m512i red = Pairs(levels[0], q, Broadcast(constants->pair_flip));
    const __m512i green = Pairs(levels[1], q, Broadcast(constants->pair_flip));
    const __m512i blue = Pairs(levels[2], q, Broadcast(constants->pair_flip));
    for (int o = 0; o < 3; ++o) outputs[o][q] = ToYcc(constants, o, red, green, blue);
  }
  for (int half = 0; half < 2; ++half) {
    const __m512i y_offset = Broadcast(constants->y_offset);
    const __m512i first = _mm512_add_epi16(MergeHighWords(outputs[0][2 * half], outputs[1][2 * half]), y_offset);
    const __m512i second =
        _mm512_add_epi16(MergeHighWords(outputs[0][2 * half + 1], outputs[1][2 * half + 1]), y_offset);
    const __m512i cr = MergeHighWords(outputs[2][2 * half], outputs[2][2 * half + 1]);
    for (int m = 0; m < 3; ++m) {
      const OutputIndex& index = kInterleave[m];
      __m512i y_cb;
      if (index.from == From::kBoth) {
        y_cb = _mm512_permutex2var_epi16(first, Load(index.y_cb), second);
      } else {
        // A one-source permute reads the low 5 bits of each index.
        y_cb = _mm512_permutexvar_epi16(Load(index.y_cb), index.from == From::kFirst ? first : second);
      }
      const __m512i out = _mm512_mask_permutexvar_epi16(y_cb, index.cr_mask, Load(index.cr), cr);
      const int k = 3 * half + m;
      if (kMasked) {
        _mm512_mask_storeu_epi16(words + kWordsPerVector * k, masks[k], out);
      } else {
        _mm512_storeu_si512(words + kWordsPerVector * k, out);
      }
    }
  }
}

} // namespace

void ConvertRowAvx512(YcPixel* row, std::int32_t width, const LevelTable& /*levels*/, const KernelTables& derived) {
  std::int32_t x = 0;
  const __mmask32 all[kVectors] = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
  const StepConstants* constants = Constants();
  for (; x + kStep <= width; x += kStep) ConvertStep<false>(row + x, all, derived, constants);
  RecordKernelPaths(KernelLevel::kAvx512,
                    (x > 0 ? 1u << kAvx512FullSteps : 0u) | (x < width ? 1u << kAvx512MaskedStep : 0u));
  if (x >= width) return;
  const std::int32_t words = 3 * (width - x);
  __mmask32 masks[kVectors];
  for (int k = 0; k < kVectors; ++k) {
    const std::int32_t in_vector = words - kWordsPerVector * k;
    masks[k] = in_vector >= kWordsPerVector ? ~0u : (in_vector > 0 ? (1u << in_vector) - 1 : 0u);
  }
  ConvertStep<true>(row + x, masks, derived, constants);
}

} // namespace kestrune
