// SSE2 form of the RGBA level look-up, by counting run bounds.
//
// For a table of at most kRgbaLutMaxRuns runs per channel, each byte's
// level is base + the sum of the deltas of the bounds its input reaches
// (rgba_lut.h): per bound, a signed compare of the input ^ 0x80 against the
// bound's threshold pattern gives 0xFF where the input reaches it, masks
// the bound's delta pattern, and a byte add sums it. The patterns repeat
// per pixel (R, G, B, A), so the channels of interleaved pixels need no
// shuffling; alpha's patterns are threshold 0x7F (never reached) and delta
// 0, and its byte is ORed back from the input. Steps of 16 pixels (four
// vectors, which share each bound's two pattern loads), then single vectors
// of 4 pixels, then the scalar form for the last 0..3 pixels. Each step
// loads all its pixels before it stores any, so `in` may be `out`.
//
// A table of more runs goes through the scalar form whole (the form of the
// level, rgba_lut.cpp, picks this one only for tables of few bounds).
#include <emmintrin.h>

#include "colour/kernels/kernel_common.h"
#include "rgba_lut/rgba_lut.h"

namespace kestrune {

namespace {

constexpr std::size_t kVectors = kRgbaLutSse2Step / 4;

struct Patterns {
  __m128i thresholds[kRgbaLutMaxBounds];
  __m128i deltas[kRgbaLutMaxBounds];
  __m128i base;
  std::int32_t count;
};

KESTRUNE_KERNEL_INLINE void Load(const RgbaLut& lut, Patterns& p) {
  p.count = lut.bound_count;
  p.base = _mm_set1_epi32(static_cast<std::int32_t>(lut.base));
  for (std::int32_t j = 0; j < p.count; ++j) {
    p.thresholds[j] = _mm_set1_epi32(static_cast<std::int32_t>(lut.thresholds[j]));
    p.deltas[j] = _mm_set1_epi32(static_cast<std::int32_t>(lut.deltas[j]));
  }
}

template <std::size_t kCount>
KESTRUNE_KERNEL_INLINE void Step(const std::uint8_t* in, std::uint8_t* out, const Patterns& p) {
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i alpha = _mm_set1_epi32(static_cast<std::int32_t>(0xFF000000u));
  __m128i pixels[kCount], flipped[kCount], sums[kCount];
  for (std::size_t k = 0; k < kCount; ++k) {
    pixels[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in) + k);
    flipped[k] = _mm_xor_si128(pixels[k], flip);
    sums[k] = p.base;
  }
  for (std::int32_t j = 0; j < p.count; ++j) {
    for (std::size_t k = 0; k < kCount; ++k) {
      sums[k] = _mm_add_epi8(sums[k], _mm_and_si128(_mm_cmpgt_epi8(flipped[k], p.thresholds[j]), p.deltas[j]));
    }
  }
  for (std::size_t k = 0; k < kCount; ++k) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out) + k, _mm_or_si128(sums[k], _mm_and_si128(pixels[k], alpha)));
  }
}

} // namespace

void ApplyRgbaLutSse2Count(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, const RgbaLut& lut) {
  if (lut.bound_count > kRgbaLutMaxBounds) {
    ApplyRgbaLutScalar(in, out, pixels, lut);
    return;
  }
  Patterns p;
  Load(lut, p);
  std::size_t i = 0;
  for (; i + kRgbaLutSse2Step <= pixels; i += kRgbaLutSse2Step) Step<kVectors>(in + 4 * i, out + 4 * i, p);
  for (; i + 4 <= pixels; i += 4) Step<1>(in + 4 * i, out + 4 * i, p);
  ApplyRgbaLutScalar(in + 4 * i, out + 4 * i, pixels - i, lut);
}

} // namespace kestrune
