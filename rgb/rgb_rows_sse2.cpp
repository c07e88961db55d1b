// SSE2 rows between 8-bit RGB and the host's YCbCr.
//
// RGB to YCbCr, per pixel: the formula is linear in R, G and B, so each
// channel value looks up its ready-made contribution vector (y, cb, cr, 0)
// (kBackCoefficients times the value, the rounding folded into red's); the
// three are added and shifted right by 16 as one vector. Pairs of pixels are
// stored with 8-byte stores whose fourth word lands on the next pixel's y,
// which the next store rewrites; the last two pixels of a row go through the
// scalar row.
//
// YCbCr to RGB, 8 pixels a step on vectors: each group of 4 pixels (24
// bytes) is gathered into dwords (y, cb) and (cb, cr) by byte shifts and lane
// masks, the sums are multiply-adds of kernel_common.h's word pairs, and
// saturating packs give the clamp to 0..255. The bytes (R, G, B, 0) of each
// pixel are merged with the row's alpha (RGBA) or squeezed to 3 bytes (RGB).
// The last width % 8 pixels go through the scalar row.
#include <emmintrin.h>

#include <cstring>

#include "colour/kernels/kernel_common.h"
#include "colour/pixel_convert.h"
#include "rgb/rgb_rows.h"

namespace kestrune {

namespace {

using namespace kernels;

// sums[c][v] = (kBackCoefficients[o][c] * v for o = y, cb, cr, then 0), with
// kBackRounding added to channel 0's.
struct ContributionTable {
  alignas(16) std::int32_t sums[3][256][4];
};

constexpr ContributionTable MakeContributions() {
  ContributionTable t{};
  for (int c = 0; c < 3; ++c) {
    for (int v = 0; v < 256; ++v) {
      for (int o = 0; o < 3; ++o) t.sums[c][v][o] = kBackCoefficients[o][c] * v + (c == 0 ? kBackRounding[o] : 0);
    }
  }
  return t;
}

constexpr ContributionTable kContributions = MakeContributions();

KESTRUNE_KERNEL_INLINE __m128i Contribution(int channel, std::uint8_t value) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(kContributions.sums[channel][value]));
}

// (y, cb, cr, 0) of one pixel as dwords.
KESTRUNE_KERNEL_INLINE __m128i PixelToYc(const std::uint8_t* p) {
  const __m128i sum = _mm_add_epi32(_mm_add_epi32(Contribution(0, p[0]), Contribution(1, p[1])), Contribution(2, p[2]));
  return _mm_srai_epi32(sum, 16);
}

// All ones in dword `lane`, zeros elsewhere.
KESTRUNE_KERNEL_INLINE __m128i Lane(int lane) {
  return _mm_set_epi32(lane == 3 ? -1 : 0, lane == 2 ? -1 : 0, lane == 1 ? -1 : 0, lane == 0 ? -1 : 0);
}

KESTRUNE_KERNEL_INLINE __m128i Pick4(__m128i a, __m128i b, __m128i c, __m128i d) {
  return _mm_or_si128(_mm_or_si128(_mm_and_si128(a, Lane(0)), _mm_and_si128(b, Lane(1))),
                      _mm_or_si128(_mm_and_si128(c, Lane(2)), _mm_and_si128(d, Lane(3))));
}

struct RgbSums {
  __m128i r, g, b;
};

// R, G and B of the 4 pixels at `pixels` (24 bytes, none read past them),
// each as a dword before clamping.
KESTRUNE_KERNEL_INLINE RgbSums YcToRgb4(const YcPixel* pixels) {
  const char* bytes = reinterpret_cast<const char*>(pixels);
  const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));     // bytes 0..15
  const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 8)); // bytes 8..23
  const __m128i s2 = _mm_srli_si128(v0, 2);
  const __m128i s4 = _mm_srli_si128(v0, 4);
  const __m128i t2 = _mm_slli_si128(v1, 2);
  // Pixel p's (y, cb) starts at byte 6p and its (cb, cr) at 6p + 2.
  const __m128i ycb = Pick4(v0, s2, s4, t2);
  const __m128i cbcr = Pick4(s2, s4, t2, v1);
  const __m128i low_words = _mm_set1_epi32(0xFFFF);
  const __m128i ycr = _mm_or_si128(_mm_and_si128(ycb, low_words), _mm_andnot_si128(low_words, cbcr));
  const __m128i rounding = _mm_set1_epi32(kToRgbRounding);
  const __m128i red = _mm_madd_epi16(ycr, _mm_set1_epi32(kRedFromYCr));
  const __m128i green = _mm_add_epi32(_mm_madd_epi16(ycr, _mm_set1_epi32(kGreenFromYCr)),
                                      _mm_madd_epi16(ycb, _mm_set1_epi32(kGreenFromYCb)));
  const __m128i blue = _mm_madd_epi16(ycb, _mm_set1_epi32(kBlueFromYCb));
  return {_mm_srai_epi32(_mm_add_epi32(red, rounding), 16), _mm_srai_epi32(_mm_add_epi32(green, rounding), 16),
          _mm_srai_epi32(_mm_add_epi32(blue, rounding), 16)};
}

// The dwords (R, G, B, 0) of 4 pixels squeezed into their first 12 bytes.
KESTRUNE_KERNEL_INLINE __m128i Squeeze(__m128i pixels) {
  const __m128i rgb = _mm_set1_epi32(0x00FFFFFF);
  const __m128i kept = _mm_and_si128(pixels, rgb);
  return _mm_or_si128(
      _mm_or_si128(_mm_and_si128(kept, Lane(0)), _mm_srli_si128(_mm_and_si128(kept, Lane(1)), 1)),
      _mm_or_si128(_mm_srli_si128(_mm_and_si128(kept, Lane(2)), 2), _mm_srli_si128(_mm_and_si128(kept, Lane(3)), 3)));
}

KESTRUNE_KERNEL_INLINE void YcToRgbStep(const YcPixel* in, std::uint8_t* out, std::int32_t channels) {
  const RgbSums a = YcToRgb4(in);
  const RgbSums b = YcToRgb4(in + 4);
  // Saturating packs: 32 to 16 bits keeps every sum (|sum| < 6000), 16 to 8
  // bits unsigned is the clamp to 0..255.
  const __m128i rg = _mm_packus_epi16(_mm_packs_epi32(a.r, b.r), _mm_packs_epi32(a.g, b.g)); // R0..R7 G0..G7
  const __m128i bb = _mm_packus_epi16(_mm_packs_epi32(a.b, b.b), _mm_setzero_si128());       // B0..B7 0..0
  const __m128i rg_pairs = _mm_unpacklo_epi8(rg, _mm_srli_si128(rg, 8));
  const __m128i b_pairs = _mm_unpacklo_epi8(bb, _mm_setzero_si128());
  const __m128i first = _mm_unpacklo_epi16(rg_pairs, b_pairs); // pixels 0..3 as (R, G, B, 0)
  const __m128i second = _mm_unpackhi_epi16(rg_pairs, b_pairs);
  if (channels == 4) {
    const __m128i alpha = _mm_set1_epi32(static_cast<std::int32_t>(0xFF000000u));
    __m128i* rgba = reinterpret_cast<__m128i*>(out);
    _mm_storeu_si128(rgba, _mm_or_si128(first, _mm_and_si128(_mm_loadu_si128(rgba), alpha)));
    _mm_storeu_si128(rgba + 1, _mm_or_si128(second, _mm_and_si128(_mm_loadu_si128(rgba + 1), alpha)));
  } else {
    const __m128i low = Squeeze(first);
    const __m128i high = Squeeze(second);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(low, _mm_slli_si128(high, 12)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm_srli_si128(high, 4));
  }
}

} // namespace

void RgbToYcRowSse2(const std::uint8_t* rgb, std::int32_t channels, YcPixel* out, std::int32_t width) {
  std::int32_t x = 0;
  // Each pair's second store reaches 2 bytes into pixel x + 2, which stays
  // inside the row.
  for (; x + 2 < width; x += 2) {
    const __m128i pair =
        _mm_packs_epi32(PixelToYc(rgb + x * channels), PixelToYc(rgb + (x + 1) * channels)); // y cb cr 0 y cb cr 0
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), pair);
    _mm_storeh_pi(reinterpret_cast<__m64*>(out + x + 1), _mm_castsi128_ps(pair));
  }
  RgbToYcRowScalar(rgb + x * channels, channels, out + x, width - x);
}

void YcToRgbRowSse2(const YcPixel* in, std::uint8_t* rgb, std::int32_t channels, std::int32_t width) {
  std::int32_t x = 0;
  for (; x + 8 <= width; x += 8) YcToRgbStep(in + x, rgb + x * channels, channels);
  YcToRgbRowScalar(in + x, rgb + x * channels, channels, width - x);
}

} // namespace kestrune
