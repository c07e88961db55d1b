// SSE2 row kernel, 8 pixels a step. To RGB runs on vectors of the eight
// pixels; the look-up and to YCbCr run per pixel, adding the three
// ready-made contribution vectors (y, cb, cr, 0) of KernelTables::sums.
// Two steps are in flight: the loop runs to RGB of step i + 1 beside the
// look-ups of step i. A step alone is one long dependency chain (loads, to
// RGB, offset extraction, look-ups, stores) that the out-of-order window,
// shared with the other hardware thread of the core, cannot overlap with the
// next step by itself.
#include <emmintrin.h>

#include <cstring>

#include "colour/kernels/kernel_common.h"
#include "colour/pixel_convert.h"
#include "colour/row_kernels.h"

namespace kestrune {

namespace {

using namespace kernels;

constexpr int kStep = kSse2Step;
constexpr int kSumBytes = sizeof(KernelTables::sums[0]);     // 16
constexpr int kChannelBytes = kLevelsPerChannel * kSumBytes; // 4096

KESTRUNE_KERNEL_INLINE __m128i LoadWords(const YcPixel* pixels, int word) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(reinterpret_cast<const std::int16_t*>(pixels) + word));
}

KESTRUNE_KERNEL_INLINE __m128i Blend3(__m128i a, __m128i mask_a, __m128i b, __m128i mask_b, __m128i c, __m128i mask_c) {
  return _mm_or_si128(_mm_or_si128(_mm_and_si128(a, mask_a), _mm_and_si128(b, mask_b)), _mm_and_si128(c, mask_c));
}

// Clamped channel levels of two sums of four pixels each, as byte offsets
// of their KernelTables::sums entries within the channel's 256.
KESTRUNE_KERNEL_INLINE __m128i SumOffsets(__m128i sum_a, __m128i sum_b) {
  const __m128i rounding = _mm_set1_epi32(kToRgbRounding);
  const __m128i a = _mm_srai_epi32(_mm_add_epi32(sum_a, rounding), 16);
  const __m128i b = _mm_srai_epi32(_mm_add_epi32(sum_b, rounding), 16);
  const __m128i level = _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(a, b), _mm_setzero_si128()), _mm_set1_epi16(255));
  return _mm_slli_epi16(level, 4);
}

// The sums offsets of one step: word `lane` of channel[c] is that of channel
// c for the pixel in `lane`; pixel p sits in lane kLane[p].
struct StepOffsets {
  __m128i channel[3];
};
constexpr int kLane[kStep] = {0, 4, 3, 7, 2, 6, 1, 5};

KESTRUNE_KERNEL_INLINE StepOffsets ToRgb(const YcPixel* pixels) {
  // The 8 pixels as dwords d0..d11: d(3m) = (y, cb) of pixel 2m,
  // d(3m+1) = (cr of 2m, y of 2m+1), d(3m+2) = (cb, cr) of 2m+1.
  const __m128i x0 = LoadWords(pixels, 0);  // d0 d1 d2 d3
  const __m128i x1 = LoadWords(pixels, 8);  // d4 d5 d6 d7
  const __m128i x2 = LoadWords(pixels, 16); // d8 d9 d10 d11
  const __m128i lanes03 = _mm_set_epi32(-1, 0, 0, -1);
  const __m128i lane1 = _mm_set_epi32(0, 0, -1, 0);
  const __m128i lane2 = _mm_set_epi32(0, -1, 0, 0);
  // Each of the three pair types (docs/architecture.md) in the lane order m = 0, 3, 2, 1.
  const __m128i e = Blend3(x0, lanes03, x1, lane2, x2, lane1); // d0 d9 d6 d3
  const __m128i f =
      _mm_shuffle_epi32(Blend3(x0, lane1, x1, lanes03, x2, lane2), _MM_SHUFFLE(0, 3, 2, 1)); // d1 d10 d7 d4
  const __m128i g =
      _mm_shuffle_epi32(Blend3(x0, lane2, x1, lane1, x2, lanes03), _MM_SHUFFLE(1, 0, 3, 2)); // d2 d11 d8 d5

  const __m128i low_words = _mm_set1_epi32(0xFFFF);
  const __m128i y_odd = _mm_srli_epi32(f, 16);
  const __m128i ycb_even = e;
  const __m128i ycb_odd = _mm_or_si128(y_odd, _mm_slli_epi32(g, 16));
  const __m128i ycr_even = _mm_or_si128(_mm_and_si128(e, low_words), _mm_slli_epi32(f, 16));
  const __m128i ycr_odd = _mm_or_si128(y_odd, _mm_andnot_si128(low_words, g));

  const __m128i red = _mm_set1_epi32(kRedFromYCr);
  const __m128i green_ycr = _mm_set1_epi32(kGreenFromYCr);
  const __m128i green_ycb = _mm_set1_epi32(kGreenFromYCb);
  const __m128i blue = _mm_set1_epi32(kBlueFromYCb);
  return {{SumOffsets(_mm_madd_epi16(ycr_even, red), _mm_madd_epi16(ycr_odd, red)),
           SumOffsets(_mm_add_epi32(_mm_madd_epi16(ycr_even, green_ycr), _mm_madd_epi16(ycb_even, green_ycb)),
                      _mm_add_epi32(_mm_madd_epi16(ycr_odd, green_ycr), _mm_madd_epi16(ycb_odd, green_ycb))),
           SumOffsets(_mm_madd_epi16(ycb_even, blue), _mm_madd_epi16(ycb_odd, blue))}};
}

// (y, cb, cr, 0) of pixel p: the three contributions summed, >> 16.
template <int kPixel>
KESTRUNE_KERNEL_INLINE __m128i ToYcc(const char* sums, const StepOffsets& offsets) {
  constexpr int kLaneOf = kLane[kPixel];
  const auto entry = [&](int c) {
    const int offset = _mm_extract_epi16(offsets.channel[c], kLaneOf);
    return _mm_load_si128(reinterpret_cast<const __m128i*>(sums + c * kChannelBytes + offset));
  };
  return _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(entry(0), entry(1)), entry(2)), 16);
}

// Pixels p and p + 1 as words (y, cb, cr, 0, y, cb, cr, 0).
template <int kPixel>
KESTRUNE_KERNEL_INLINE __m128i ToYccPair(const char* sums, const StepOffsets& offsets) {
  return _mm_packs_epi32(ToYcc<kPixel>(sums, offsets), ToYcc<kPixel + 1>(sums, offsets));
}

// Pixel pairs p, p + 1 for p = kPixel, kPixel + 2, ... up to the last pair,
// stored 8 bytes per pixel in ascending order: each store's fourth word lands
// on the next pixel's y, which the next store rewrites.
template <int kPixel>
KESTRUNE_KERNEL_INLINE void StorePairs(YcPixel* pixels, const char* sums, const StepOffsets& offsets) {
  const __m128i pair = ToYccPair<kPixel>(sums, offsets);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(pixels + kPixel), pair);
  _mm_storeh_pi(reinterpret_cast<__m64*>(pixels + kPixel + 1), _mm_castsi128_ps(pair));
  if constexpr (kPixel + 2 < kStep - 2) StorePairs<kPixel + 2>(pixels, sums, offsets);
}

// Look-up and to YCbCr of one step, stored in place. The last pixel is
// stored as exactly 6 bytes.
KESTRUNE_KERNEL_INLINE void LookUpAndStore(YcPixel* pixels, const char* sums, const StepOffsets& offsets) {
  StorePairs<0>(pixels, sums, offsets);
  const __m128i last = ToYccPair<kStep - 2>(sums, offsets);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(pixels + kStep - 2), last);
  const std::int32_t y_cb = _mm_cvtsi128_si32(_mm_srli_si128(last, 8));
  const auto cr = static_cast<std::int16_t>(_mm_extract_epi16(last, 6));
  std::memcpy(reinterpret_cast<char*>(pixels + kStep - 1), &y_cb, sizeof y_cb);
  pixels[kStep - 1].cr = cr;
}

} // namespace

void ConvertRowSse2(YcPixel* row, std::int32_t width, const LevelTable& levels, const KernelTables& derived) {
  const char* sums = reinterpret_cast<const char*>(derived.sums);
  std::int32_t x = 0;
  if (width >= kStep) {
    // Invariant at the top: `offsets` holds to RGB of the step at x, whose
    // pixels are not yet written; steps before x are done. To RGB of the
    // next step reads only its own pixels, which this step never writes.
    StepOffsets offsets = ToRgb(row);
    for (; x + 2 * kStep <= width; x += kStep) {
      const StepOffsets next = ToRgb(row + x + kStep);
      LookUpAndStore(row + x, sums, offsets);
      offsets = next;
    }
    LookUpAndStore(row + x, sums, offsets);
    x += kStep;
  }
  RecordKernelPaths(KernelLevel::kSse2,
                    (x > 0 ? 1u << kSse2FullSteps : 0u) | (x < width ? 1u << kSse2ScalarLeftover : 0u));
  ConvertRowScalar(row + x, width - x, levels);
}

} // namespace kestrune
