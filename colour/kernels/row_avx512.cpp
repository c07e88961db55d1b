// AVX-512 row kernel (F, BW, VBMI, VNNI), 64 pixels a step, the last step
// of a row through masked loads and stores. Word permutes pair the inputs
// for multiply-adds, the levels come from byte permutes over the 256 bytes
// of each channel in KernelTables::levels, byte permutes make the 16-bit
// pairs (256 (t - 128), t) of to YCbCr, and word permutes interleave
// the outputs.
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

// The high 16 bits of each dword of a pair of vectors.
constexpr WordIndex HighWords() {
  WordIndex index{};
  for (int i = 0; i < 32; ++i) index.v[i] = static_cast<std::uint16_t>(2 * i + 1);
  return index;
}

// Byte position of pixel p in the packed vector of levels: the unsigned
// saturating pack takes 8 words from each of its two sources per 128 bits.
constexpr int LevelByte(int p) { return 16 * ((p % 32) / 8) + 8 * (p / 32) + p % 8; }

// Pairs (256 (t - 128), t) of the 16 pixels of group q from the levels t
// (first source) and t ^ 0x80 (second source); bytes 0 and 3 of each dword
// are zeroed by kPairBytesMask.
constexpr ByteIndex PairBytes(int q) {
  ByteIndex index{};
  for (int j = 0; j < 16; ++j) {
    const int p = 16 * q + j;
    index.v[4 * j + 1] = static_cast<std::uint8_t>(64 + LevelByte(p));
    index.v[4 * j + 2] = static_cast<std::uint8_t>(LevelByte(p));
  }
  return index;
}
constexpr __mmask64 kPairBytesMask = 0x6666666666666666ull;

// Output vector m (of three per 32 pixels): word w = 32 m + i is component
// w % 3 of pixel w / 3. `first` picks y (0..31) or cb (32..63) from a pair
// of word vectors, `cr` the cr words where `cr_mask` is set.
struct OutputIndex {
  WordIndex first, cr;
  __mmask32 cr_mask;
};

constexpr OutputIndex Interleave(int m) {
  OutputIndex out{};
  for (int i = 0; i < 32; ++i) {
    const int w = 32 * m + i;
    const int pixel = w / 3;
    const int component = w % 3;
    out.first.v[i] = static_cast<std::uint16_t>(component == 1 ? 32 + pixel : pixel);
    out.cr.v[i] = static_cast<std::uint16_t>(pixel);
    if (component == 2) out.cr_mask |= 1u << i;
  }
  return out;
}

constexpr WordIndex kPairIndex[2][2] = {{PairIndex(0, 2), PairIndex(0, 1)}, {PairIndex(16, 2), PairIndex(16, 1)}};
constexpr WordIndex kHighWords = HighWords();
constexpr ByteIndex kPairBytes[4] = {PairBytes(0), PairBytes(1), PairBytes(2), PairBytes(3)};
constexpr OutputIndex kInterleave[3] = {Interleave(0), Interleave(1), Interleave(2)};

KESTRUNE_KERNEL_INLINE __m512i Load(const WordIndex& index) { return _mm512_load_si512(index.v); }
KESTRUNE_KERNEL_INLINE __m512i Load(const ByteIndex& index) { return _mm512_load_si512(index.v); }

// Levels (bytes, in LevelByte order) from four vectors of 16 to-RGB sums.
KESTRUNE_KERNEL_INLINE __m512i Levels(const __m512i* sums) {
  const __m512i high = Load(kHighWords);
  const __m512i first = _mm512_permutex2var_epi16(sums[0], high, sums[1]);
  const __m512i second = _mm512_permutex2var_epi16(sums[2], high, sums[3]);
  return _mm512_packus_epi16(first, second);
}

// table[level] for each byte, from the 256 bytes at `table`.
KESTRUNE_KERNEL_INLINE __m512i LookUp(const std::uint8_t* table, const __m512i& level) {
  const __m512i low = _mm512_permutex2var_epi8(_mm512_load_si512(table), level, _mm512_load_si512(table + 64));
  const __m512i high = _mm512_permutex2var_epi8(_mm512_load_si512(table + 128), level, _mm512_load_si512(table + 192));
  return _mm512_mask_blend_epi8(_mm512_movepi8_mask(level), low, high);
}

struct Channel {
  __m512i level, flipped; // t and t ^ 0x80
};

KESTRUNE_KERNEL_INLINE void Pairs(const Channel& channel, int q, __m512i& pairs) {
  pairs = _mm512_maskz_permutex2var_epi8(kPairBytesMask, channel.level, Load(kPairBytes[q]), channel.flipped);
}

// To-YCbCr sums of output o for 16 pixels (output in the high 16 bits).
KESTRUNE_KERNEL_INLINE __m512i ToYcc(int o, const __m512i& red, const __m512i& green, const __m512i& blue) {
  __m512i sum = _mm512_set1_epi32(kToYcc.bias[o]);
  sum = _mm512_dpwssd_epi32(sum, red, _mm512_set1_epi32(kToYcc.coefficients[o][0]));
  sum = _mm512_dpwssd_epi32(sum, green, _mm512_set1_epi32(kToYcc.coefficients[o][1]));
  return _mm512_dpwssd_epi32(sum, blue, _mm512_set1_epi32(kToYcc.coefficients[o][2]));
}

// Converts 64 pixels; only the words whose bit is set in masks[k] (vector k
// holds words 32 k .. 32 k + 31) are read and written. One shape for both
// builds, to RGB of the three channels together: in the 32-bit register
// budget, one channel at a time (inputs loaded and permuted again per
// channel) spills less but runs slower (docs/benchmarks.md).
template <bool kMasked>
KESTRUNE_KERNEL_INLINE void ConvertStep(YcPixel* pixels, const __mmask32 (&masks)[kVectors],
                                        const KernelTables& derived) {
  auto* words = reinterpret_cast<std::int16_t*>(pixels);
  __m512i in[kVectors];
  for (int k = 0; k < kVectors; ++k) {
    in[k] = kMasked ? _mm512_maskz_loadu_epi16(masks[k], words + kWordsPerVector * k)
                    : _mm512_loadu_si512(words + kWordsPerVector * k);
  }

  // To RGB, per group of 16 pixels: groups 0 and 2 start at word 0 of
  // vectors 0-1 and 3-4, groups 1 and 3 at word 16 of vectors 1-2 and 4-5.
  const __m512i rounding = _mm512_set1_epi32(kToRgbRounding);
  __m512i sums[3][4]; // [channel][group]
  for (int q = 0; q < 4; ++q) {
    const int first = q / 2 * 3 + q % 2;
    const WordIndex* index = kPairIndex[q % 2];
    const __m512i ycr = _mm512_permutex2var_epi16(in[first], Load(index[0]), in[first + 1]);
    const __m512i ycb = _mm512_permutex2var_epi16(in[first], Load(index[1]), in[first + 1]);
    sums[0][q] = _mm512_dpwssd_epi32(rounding, ycr, _mm512_set1_epi32(kRedFromYCr));
    sums[1][q] = _mm512_dpwssd_epi32(_mm512_dpwssd_epi32(rounding, ycr, _mm512_set1_epi32(kGreenFromYCr)), ycb,
                                     _mm512_set1_epi32(kGreenFromYCb));
    sums[2][q] = _mm512_dpwssd_epi32(rounding, ycb, _mm512_set1_epi32(kBlueFromYCb));
  }

  Channel channels[3];
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  for (int c = 0; c < 3; ++c) {
    channels[c].level = LookUp(derived.levels + kLevelsPerChannel * c, Levels(sums[c]));
    channels[c].flipped = _mm512_xor_si512(channels[c].level, flip);
  }

  // To YCbCr per group of 16, then per 32 pixels the outputs as words
  // and interleaved.
  __m512i outputs[3][4];
  for (int q = 0; q < 4; ++q) {
    __m512i red, green, blue;
    Pairs(channels[0], q, red);
    Pairs(channels[1], q, green);
    Pairs(channels[2], q, blue);
    for (int o = 0; o < 3; ++o) outputs[o][q] = ToYcc(o, red, green, blue);
  }
  const __m512i high = Load(kHighWords);
  for (int half = 0; half < 2; ++half) {
    const __m512i y = _mm512_permutex2var_epi16(outputs[0][2 * half], high, outputs[0][2 * half + 1]);
    const __m512i cb = _mm512_permutex2var_epi16(outputs[1][2 * half], high, outputs[1][2 * half + 1]);
    const __m512i cr = _mm512_permutex2var_epi16(outputs[2][2 * half], high, outputs[2][2 * half + 1]);
    for (int m = 0; m < 3; ++m) {
      const OutputIndex& index = kInterleave[m];
      const __m512i y_cb = _mm512_permutex2var_epi16(y, Load(index.first), cb);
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
  for (; x + kStep <= width; x += kStep) ConvertStep<false>(row + x, all, derived);
  RecordKernelPaths(KernelLevel::kAvx512,
                    (x > 0 ? 1u << kAvx512FullSteps : 0u) | (x < width ? 1u << kAvx512MaskedStep : 0u));
  if (x >= width) return;
  const std::int32_t words = 3 * (width - x);
  __mmask32 masks[kVectors];
  for (int k = 0; k < kVectors; ++k) {
    const std::int32_t in_vector = words - kWordsPerVector * k;
    masks[k] = in_vector >= kWordsPerVector ? ~0u : (in_vector > 0 ? (1u << in_vector) - 1 : 0u);
  }
  ConvertStep<true>(row + x, masks, derived);
}

} // namespace kestrune
