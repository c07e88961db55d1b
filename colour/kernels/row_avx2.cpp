// AVX2 row kernel, 16 pixels a step: pixels 0-7 in the low 128-bit lane of
// every vector, pixels 8-15 in the high one, each lane worked as the SSE2
// kernel's way in. The levels come by gathers from KernelTables::pairs as
// ready 16-bit pairs for the multiply-adds of the way back.
#include <immintrin.h>

#include "colour/kernels/kernel_common.h"
#include "colour/pixel_convert.h"
#include "colour/row_kernels.h"

namespace kestrune {

namespace {

using namespace kernels;

constexpr int kStep = 16;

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

// Channel levels 0..255 from way-in sums.
KESTRUNE_KERNEL_INLINE __m256i Level(const __m256i& sum) {
  const __m256i shifted = _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(kWayInRounding)), 16);
  return _mm256_min_epi32(_mm256_max_epi32(shifted, _mm256_setzero_si256()), _mm256_set1_epi32(255));
}

// Way-back sums of output o for four pixels per lane: the output in the
// high 16 bits of each dword.
KESTRUNE_KERNEL_INLINE __m256i WayBack(int o, const __m256i& red, const __m256i& green, const __m256i& blue) {
  const __m256i r = _mm256_madd_epi16(red, _mm256_set1_epi32(kWayBack.coefficients[o][0]));
  const __m256i g = _mm256_madd_epi16(green, _mm256_set1_epi32(kWayBack.coefficients[o][1]));
  const __m256i b = _mm256_madd_epi16(blue, _mm256_set1_epi32(kWayBack.coefficients[o][2]));
  return _mm256_add_epi32(_mm256_add_epi32(r, g), _mm256_add_epi32(b, _mm256_set1_epi32(kWayBack.bias[o])));
}

// Outputs (y, cb, cr) of four pixels per lane from their (y, cr) and (y, cb)
// pairs, as way-back sums.
struct Outputs {
  __m256i y, cb, cr;
};

KESTRUNE_KERNEL_INLINE void Convert4(const __m256i& ycr, const __m256i& ycb, const KernelTables& derived,
                                     Outputs& out) {
  const __m256i r = Level(_mm256_madd_epi16(ycr, _mm256_set1_epi32(kRedFromYCr)));
  const __m256i g = Level(_mm256_add_epi32(_mm256_madd_epi16(ycr, _mm256_set1_epi32(kGreenFromYCr)),
                                           _mm256_madd_epi16(ycb, _mm256_set1_epi32(kGreenFromYCb))));
  const __m256i b = Level(_mm256_madd_epi16(ycb, _mm256_set1_epi32(kBlueFromYCb)));
  const __m256i red = _mm256_i32gather_epi32(derived.pairs, r, 4);
  const __m256i green = _mm256_i32gather_epi32(derived.pairs + kLevelsPerChannel, g, 4);
  const __m256i blue = _mm256_i32gather_epi32(derived.pairs + 2 * kLevelsPerChannel, b, 4);
  out.y = WayBack(0, red, green, blue);
  out.cb = WayBack(1, red, green, blue);
  out.cr = WayBack(2, red, green, blue);
}

// Per lane, the 8 pixels are dwords d0..d11: d(3m) = (y, cb) of pixel 2m,
// d(3m+1) = (cr of 2m, y of 2m+1), d(3m+2) = (cb, cr) of 2m+1. Blends of the
// three loads gather each kind, shuffles put pair m in lane order 0, 3, 2, 1.
constexpr int kBlendLane1 = 0x22;
constexpr int kBlendLane2 = 0x44;
constexpr int kOddWords = 0xAA;

KESTRUNE_KERNEL_INLINE void ConvertStep(YcPixel* pixels, const KernelTables& derived) {
  const __m256i x0 = LoadLanes(pixels, 0);                                                        // d0 d1 d2 d3
  const __m256i x1 = LoadLanes(pixels, 1);                                                        // d4 d5 d6 d7
  const __m256i x2 = LoadLanes(pixels, 2);                                                        // d8 d9 d10 d11
  const __m256i e = _mm256_blend_epi32(_mm256_blend_epi32(x0, x1, kBlendLane2), x2, kBlendLane1); // d0 d9 d6 d3
  const __m256i f = _mm256_shuffle_epi32(_mm256_blend_epi32(_mm256_blend_epi32(x1, x0, kBlendLane1), x2, kBlendLane2),
                                         _MM_SHUFFLE(0, 3, 2, 1)); // d1 d10 d7 d4
  const __m256i g = _mm256_shuffle_epi32(_mm256_blend_epi32(_mm256_blend_epi32(x2, x0, kBlendLane2), x1, kBlendLane1),
                                         _MM_SHUFFLE(1, 0, 3, 2)); // d2 d11 d8 d5
  const __m256i y_odd = _mm256_srli_epi32(f, 16);
  const __m256i ycr_even = _mm256_blend_epi16(e, _mm256_slli_epi32(f, 16), kOddWords);
  const __m256i ycr_odd = _mm256_blend_epi16(y_odd, g, kOddWords);
  const __m256i ycb_odd = _mm256_blend_epi16(y_odd, _mm256_slli_epi32(g, 16), kOddWords);

  Outputs even, odd;
  Convert4(ycr_even, e, derived, even);
  Convert4(ycr_odd, ycb_odd, derived, odd);

  // The same dword kinds back, outputs taken from the high 16 bits.
  const __m256i e_out = _mm256_blend_epi16(_mm256_srli_epi32(even.y, 16), even.cb, kOddWords);
  const __m256i f_out = _mm256_shuffle_epi32(_mm256_blend_epi16(_mm256_srli_epi32(even.cr, 16), odd.y, kOddWords),
                                             _MM_SHUFFLE(2, 1, 0, 3)); // d4 d1 d10 d7
  const __m256i g_out = _mm256_shuffle_epi32(_mm256_blend_epi16(_mm256_srli_epi32(odd.cb, 16), odd.cr, kOddWords),
                                             _MM_SHUFFLE(1, 0, 3, 2)); // d8 d5 d2 d11
  StoreLanes(pixels, 0, _mm256_blend_epi32(_mm256_blend_epi32(e_out, f_out, kBlendLane1), g_out, kBlendLane2));
  StoreLanes(pixels, 1, _mm256_blend_epi32(_mm256_blend_epi32(f_out, g_out, kBlendLane1), e_out, kBlendLane2));
  StoreLanes(pixels, 2, _mm256_blend_epi32(_mm256_blend_epi32(g_out, e_out, kBlendLane1), f_out, kBlendLane2));
}

} // namespace

void ConvertRowAvx2(YcPixel* row, std::int32_t width, const LevelTable& levels, const KernelTables& derived) {
  std::int32_t x = 0;
  for (; x + kStep <= width; x += kStep) ConvertStep(row + x, derived);
  ConvertRowScalar(row + x, width - x, levels);
}

} // namespace kestrune
