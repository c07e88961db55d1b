// AVX2 row kernel, 32 pixels a step in two blocks of 16: pixels 0-7 of a
// block in the low 128-bit lane of every vector, pixels 8-15 in the high one.
// The way in gives the three channel levels of all 32 pixels as bytes; each
// channel is looked up in its 256 bytes of KernelTables::levels by 16 byte
// shuffles (one per 16-byte row) and a selection tree over the row bits;
// multiply-adds on 16-bit pairs (t, 128 t) make the way back. A last step of
// fewer than 32 pixels runs on a copy in a local buffer.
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

// The way back on level pairs (t, 128 t): a multiply-add with the 16-bit
// pair (l, h), c = 128 h + l, 0 <= l < 128, gives c t exactly. Output o is
//   (sum over channels of pair . kPairCoefficients[o][channel] + kBackRounding[o]) >> 16.
// No sum leaves the 32-bit range (|c| < 2^20, t <= 255).
struct PairCoefficients {
  std::int32_t v[3][3];
};

constexpr PairCoefficients MakePairCoefficients() {
  PairCoefficients p{};
  for (int o = 0; o < 3; ++o) {
    for (int c = 0; c < 3; ++c) {
      const std::int32_t h = kBackCoefficients[o][c] >> 7; // floor division by 128
      const std::int32_t l = kBackCoefficients[o][c] - 128 * h;
      p.v[o][c] = WordPair(l, h);
    }
  }
  return p;
}

constexpr PairCoefficients kPairCoefficients = MakePairCoefficients();
static_assert(kBackCoefficients[0][1] >> 7 < 32768 && kBackCoefficients[2][1] >> 7 >= -32768);

// Bytes 16 k .. 16 k + 15 of pixels 0-7 (low lane) and of pixels 8-15.
KESTRUNE_KERNEL_INLINE __m256i LoadLanes(const YcPixel* pixels, int k) {
  const auto* bytes = reinterpret_cast<const char*>(pixels);
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * k));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 48 + 16 * k));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

KESTRUNE_KERNEL_INLINE void StoreLanes(YcPixel* pixels, int k, const __m256i& v) {
  auto* bytes = reinterpret_cast<char*>(pixels);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + 16 * k), _mm256_castsi256_si128(v));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + 48 + 16 * k), _mm256_extracti128_si256(v, 1));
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

KESTRUNE_KERNEL_INLINE void WayIn(const YcPixel* pixels, BlockLevels& out) {
  const __m256i x0 = LoadLanes(pixels, 0); // d0 d1 d2 d3
  const __m256i x1 = LoadLanes(pixels, 1); // d4 d5 d6 d7
  const __m256i x2 = LoadLanes(pixels, 2); // d8 d9 d10 d11
  const __m256i e = _mm256_blend_epi32(_mm256_blend_epi32(x0, x1, kBlendLane2), x2, kBlendLane1); // d0 d9 d6 d3
  const __m256i f = _mm256_shuffle_epi32(_mm256_blend_epi32(_mm256_blend_epi32(x1, x0, kBlendLane1), x2, kBlendLane2),
                                         _MM_SHUFFLE(0, 3, 2, 1)); // d1 d10 d7 d4
  const __m256i g = _mm256_shuffle_epi32(_mm256_blend_epi32(_mm256_blend_epi32(x2, x0, kBlendLane2), x1, kBlendLane1),
                                         _MM_SHUFFLE(1, 0, 3, 2)); // d2 d11 d8 d5
  const __m256i y_odd = _mm256_srli_epi32(f, 16);
  const __m256i ycb_even = e;
  const __m256i ycr_even = _mm256_blend_epi16(e, _mm256_slli_epi32(f, 16), kOddWords);
  const __m256i ycr_odd = _mm256_blend_epi16(y_odd, g, kOddWords);
  const __m256i ycb_odd = _mm256_blend_epi16(y_odd, _mm256_slli_epi32(g, 16), kOddWords);

  const __m256i red = _mm256_set1_epi32(kRedFromYCr);
  const __m256i green_ycr = _mm256_set1_epi32(kGreenFromYCr);
  const __m256i green_ycb = _mm256_set1_epi32(kGreenFromYCb);
  const __m256i blue = _mm256_set1_epi32(kBlueFromYCb);
  out.red = LevelWords(_mm256_madd_epi16(ycr_even, red), _mm256_madd_epi16(ycr_odd, red));
  out.green = LevelWords(_mm256_add_epi32(_mm256_madd_epi16(ycr_even, green_ycr), _mm256_madd_epi16(ycb_even, green_ycb)),
                         _mm256_add_epi32(_mm256_madd_epi16(ycr_odd, green_ycr), _mm256_madd_epi16(ycb_odd, green_ycb)));
  out.blue = LevelWords(_mm256_madd_epi16(ycb_even, blue), _mm256_madd_epi16(ycb_odd, blue));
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
        pair[p] = _mm256_blendv_epi8(_mm256_shuffle_epi8(Row(table, row), i),
                                     _mm256_shuffle_epi8(Row(table, row + 1), i), bit4);
      }
      quarter[q] = _mm256_blendv_epi8(pair[0], pair[1], bit5);
    }
    half[upper] = _mm256_blendv_epi8(quarter[0], quarter[1], bit6);
  }
  return _mm256_or_si256(half[0], half[1]);
}

// Looked-up levels of the 32 pixels of a step as bytes, per lane: bytes
// 0-7 block 0 (in BlockLevels order), bytes 8-15 block 1.
struct StepLevels {
  __m256i red, green, blue;
};

// Level pairs (t, 128 t) of the four pixels per lane in group g of a step:
// g = 2 block + (0 even, 1 odd).
KESTRUNE_KERNEL_INLINE __m256i Pairs(const __m256i& levels, int g) {
  const __m256i words = g < 2 ? _mm256_unpacklo_epi8(levels, _mm256_setzero_si256())
                              : _mm256_unpackhi_epi8(levels, _mm256_setzero_si256());
  const __m256i scaled = _mm256_slli_epi16(words, 7);
  return g % 2 == 0 ? _mm256_unpacklo_epi16(words, scaled) : _mm256_unpackhi_epi16(words, scaled);
}

// Way-back sums of output o for group g: the output in the high 16 bits
// of each dword.
KESTRUNE_KERNEL_INLINE __m256i WayBack(int o, const __m256i& red, const __m256i& green, const __m256i& blue) {
  const __m256i r = _mm256_madd_epi16(red, _mm256_set1_epi32(kPairCoefficients.v[o][0]));
  const __m256i g = _mm256_madd_epi16(green, _mm256_set1_epi32(kPairCoefficients.v[o][1]));
  const __m256i b = _mm256_madd_epi16(blue, _mm256_set1_epi32(kPairCoefficients.v[o][2]));
  const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(r, g), b);
  return kBackRounding[o] == 0 ? sum : _mm256_add_epi32(sum, _mm256_set1_epi32(kBackRounding[o]));
}

struct Outputs {
  __m256i y, cb, cr;
};

KESTRUNE_KERNEL_INLINE void GroupOutputs(const StepLevels& levels, int g, Outputs& out) {
  const __m256i red = Pairs(levels.red, g);
  const __m256i green = Pairs(levels.green, g);
  const __m256i blue = Pairs(levels.blue, g);
  out.y = WayBack(0, red, green, blue);
  out.cb = WayBack(1, red, green, blue);
  out.cr = WayBack(2, red, green, blue);
}

// The dword kinds of WayIn back from the block's outputs, each taken from
// the high 16 bits.
KESTRUNE_KERNEL_INLINE void StoreBlock(YcPixel* pixels, const StepLevels& levels, int block) {
  Outputs even, odd;
  GroupOutputs(levels, 2 * block, even);
  GroupOutputs(levels, 2 * block + 1, odd);
  const __m256i e_out = _mm256_blend_epi16(_mm256_srli_epi32(even.y, 16), even.cb, kOddWords);
  const __m256i f_out = _mm256_shuffle_epi32(_mm256_blend_epi16(_mm256_srli_epi32(even.cr, 16), odd.y, kOddWords),
                                             _MM_SHUFFLE(2, 1, 0, 3)); // d4 d1 d10 d7
  const __m256i g_out = _mm256_shuffle_epi32(_mm256_blend_epi16(_mm256_srli_epi32(odd.cb, 16), odd.cr, kOddWords),
                                             _MM_SHUFFLE(1, 0, 3, 2)); // d8 d5 d2 d11
  StoreLanes(pixels, 0, _mm256_blend_epi32(_mm256_blend_epi32(e_out, f_out, kBlendLane1), g_out, kBlendLane2));
  StoreLanes(pixels, 1, _mm256_blend_epi32(_mm256_blend_epi32(f_out, g_out, kBlendLane1), e_out, kBlendLane2));
  StoreLanes(pixels, 2, _mm256_blend_epi32(_mm256_blend_epi32(g_out, e_out, kBlendLane1), f_out, kBlendLane2));
}

KESTRUNE_KERNEL_INLINE void ConvertStep(YcPixel* pixels, const std::uint8_t* tables) {
  BlockLevels block0, block1;
  WayIn(pixels, block0);
  WayIn(pixels + kBlock, block1);
  StepLevels levels;
  levels.red = LookUp(tables, _mm256_packus_epi16(block0.red, block1.red));
  levels.green = LookUp(tables + kLevelsPerChannel, _mm256_packus_epi16(block0.green, block1.green));
  levels.blue = LookUp(tables + 2 * kLevelsPerChannel, _mm256_packus_epi16(block0.blue, block1.blue));
  StoreBlock(pixels, levels, 0);
  StoreBlock(pixels + kBlock, levels, 1);
}

} // namespace

void ConvertRowAvx2(YcPixel* row, std::int32_t width, const LevelTable& /*levels*/, const KernelTables& derived) {
  std::int32_t x = 0;
  for (; x + kStep <= width; x += kStep) ConvertStep(row + x, derived.levels);
  if (x >= width) return;
  const auto rest = static_cast<std::size_t>(width - x);
  YcPixel buffer[kStep] = {};
  std::memcpy(buffer, row + x, rest * sizeof(YcPixel));
  ConvertStep(buffer, derived.levels);
  std::memcpy(row + x, buffer, rest * sizeof(YcPixel));
}

} // namespace kestrune
