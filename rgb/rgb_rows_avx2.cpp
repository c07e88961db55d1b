// AVX2 rows between 8-bit RGB and the host's YCbCr, 8 pixels a step, each
// 128-bit lane holding 4 of them; the last width % 8 pixels go through the
// scalar row. Neither row reads or writes outside its two rows.
//
// RGB to YCbCr: a byte shuffle turns each channel value t of the 8 pixels
// into the dword pair (256 t, t), and flipping bit 15 makes it the pair
// (256 (t - 128), t) of kernel_common.h's way back, so each output is three
// multiply-adds with kToYcc's word pairs plus its bias, >> 16: the exact
// sums of RgbToYc. Packs to words and two shuffles per lane interleave
// (y, cb, cr) into 24 bytes per 4 pixels.
//
// YCbCr to RGB: two overlapping loads and byte shuffles gather each pixel's
// dword pairs (y, cb) and (y, cr); the sums are multiply-adds of
// kernel_common.h's word pairs, and saturating packs give the clamp to
// 0..255. A byte shuffle per lane orders (R, G, B) per pixel (RGB: 12 bytes
// per lane, closed up by a dword permute; RGBA: merged with the row's alpha).
#include <immintrin.h>

#include "colour/kernels/kernel_common.h"
#include "colour/pixel_convert.h"
#include "rgb/rgb_rows.h"

namespace kestrune {

namespace {

using namespace kernels;

constexpr char kZ = static_cast<char>(0x80); // a shuffle index that gives 0

// Byte masks for one channel of the way back: dword q of each lane is
// (0, t, t, 0) for that lane's pixel q. For RGB, the high lane was loaded 8
// bytes in (so as not to read past the 24 bytes of 8 pixels): its pixels
// start 4 bytes into it.
KESTRUNE_KERNEL_INLINE __m256i ChannelMask(std::int32_t channels, int c) {
  alignas(32) char m[32];
  for (int lane = 0; lane < 2; ++lane) {
    const int base = channels == 3 && lane == 1 ? 4 : 0;
    for (int q = 0; q < 4; ++q) {
      const char at = static_cast<char>(base + channels * q + c);
      char* d = m + 16 * lane + 4 * q;
      d[0] = kZ;
      d[1] = at;
      d[2] = at;
      d[3] = kZ;
    }
  }
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(m));
}

struct ToYcMasks {
  __m256i channel[3];
};

KESTRUNE_KERNEL_INLINE ToYcMasks MakeToYcMasks(std::int32_t channels) {
  return {{ChannelMask(channels, 0), ChannelMask(channels, 1), ChannelMask(channels, 2)}};
}

KESTRUNE_KERNEL_INLINE __m256i Output(const __m256i pairs[3], int o) {
  __m256i sum = _mm256_set1_epi32(kToYcc.bias[o]);
  for (int c = 0; c < 3; ++c)
    sum = _mm256_add_epi32(sum, _mm256_madd_epi16(pairs[c], _mm256_set1_epi32(kToYcc.coefficients[o][c])));
  return _mm256_srai_epi32(sum, 16);
}

KESTRUNE_KERNEL_INLINE void ToYcStep(const std::uint8_t* rgb, std::int32_t channels, const ToYcMasks& masks,
                                     YcPixel* out) {
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb + (channels == 3 ? 8 : 16)));
  const __m256i bytes = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
  const __m256i flip = _mm256_set1_epi32(0x8000);
  const __m256i pairs[3] = {_mm256_xor_si256(_mm256_shuffle_epi8(bytes, masks.channel[0]), flip),
                            _mm256_xor_si256(_mm256_shuffle_epi8(bytes, masks.channel[1]), flip),
                            _mm256_xor_si256(_mm256_shuffle_epi8(bytes, masks.channel[2]), flip)};
  const __m256i ycb = _mm256_packs_epi32(Output(pairs, 0), Output(pairs, 1)); // y0..3 cb0..3 per lane
  const __m256i cr = _mm256_packs_epi32(Output(pairs, 2), Output(pairs, 2));  // cr0..3 cr0..3 per lane
  // Per lane, words y0 cb0 cr0 y1 cb1 cr1 y2 cb2 | cr2 y3 cb3 cr3.
  const __m256i first = _mm256_or_si256(
      _mm256_shuffle_epi8(ycb, _mm256_setr_epi8(0, 1, 8, 9, kZ, kZ, 2, 3, 10, 11, kZ, kZ, 4, 5, 12, 13, 0, 1, 8, 9, kZ,
                                                kZ, 2, 3, 10, 11, kZ, kZ, 4, 5, 12, 13)),
      _mm256_shuffle_epi8(cr, _mm256_setr_epi8(kZ, kZ, kZ, kZ, 0, 1, kZ, kZ, kZ, kZ, 2, 3, kZ, kZ, kZ, kZ, kZ, kZ, kZ,
                                               kZ, 0, 1, kZ, kZ, kZ, kZ, 2, 3, kZ, kZ, kZ, kZ)));
  const __m256i second = _mm256_or_si256(
      _mm256_shuffle_epi8(ycb, _mm256_setr_epi8(kZ, kZ, 6, 7, 14, 15, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, 6,
                                                7, 14, 15, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ)),
      _mm256_shuffle_epi8(cr, _mm256_setr_epi8(4, 5, kZ, kZ, kZ, kZ, 6, 7, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, 4, 5, kZ, kZ,
                                               kZ, kZ, 6, 7, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ)));
  char* bytes_out = reinterpret_cast<char*>(out);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes_out), _mm256_castsi256_si128(first));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes_out + 16), _mm256_castsi256_si128(second));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes_out + 24), _mm256_extracti128_si256(first, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes_out + 40), _mm256_extracti128_si256(second, 1));
}

KESTRUNE_KERNEL_INLINE void ToRgbStep(const YcPixel* in, std::uint8_t* out, std::int32_t channels) {
  const char* bytes = reinterpret_cast<const char*>(in);
  // Lane 0 holds pixels 0..3 (bytes 0..23), lane 1 pixels 4..7 (24..47):
  // `a` bytes 0..15 of the lane's pixels, `b` bytes 8..23.
  const __m256i a =
      _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(bytes + 24), reinterpret_cast<const __m128i*>(bytes));
  const __m256i b =
      _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(bytes + 32), reinterpret_cast<const __m128i*>(bytes + 8));
  // Pixel q's y is at byte 6q of its lane's pixels, cb at 6q + 2, cr at 6q + 4.
  const __m256i ycb = _mm256_or_si256(
      _mm256_shuffle_epi8(a, _mm256_setr_epi8(0, 1, 2, 3, 6, 7, 8, 9, 12, 13, 14, 15, kZ, kZ, kZ, kZ, 0, 1, 2, 3, 6, 7,
                                              8, 9, 12, 13, 14, 15, kZ, kZ, kZ, kZ)),
      _mm256_shuffle_epi8(b, _mm256_setr_epi8(kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, 10, 11, 12, 13, kZ, kZ,
                                              kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, 10, 11, 12, 13)));
  const __m256i ycr = _mm256_or_si256(
      _mm256_shuffle_epi8(a, _mm256_setr_epi8(0, 1, 4, 5, 6, 7, 10, 11, 12, 13, kZ, kZ, kZ, kZ, kZ, kZ, 0, 1, 4, 5, 6,
                                              7, 10, 11, 12, 13, kZ, kZ, kZ, kZ, kZ, kZ)),
      _mm256_shuffle_epi8(b, _mm256_setr_epi8(kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, 8, 9, 10, 11, 14, 15, kZ, kZ, kZ,
                                              kZ, kZ, kZ, kZ, kZ, kZ, kZ, 8, 9, 10, 11, 14, 15)));
  const __m256i rounding = _mm256_set1_epi32(kToRgbRounding);
  const __m256i red =
      _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(ycr, _mm256_set1_epi32(kRedFromYCr)), rounding), 16);
  const __m256i green =
      _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(ycr, _mm256_set1_epi32(kGreenFromYCr)),
                                                          _mm256_madd_epi16(ycb, _mm256_set1_epi32(kGreenFromYCb))),
                                         rounding),
                        16);
  const __m256i blue =
      _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(ycb, _mm256_set1_epi32(kBlueFromYCb)), rounding), 16);
  // Saturating packs: 32 to 16 bits keeps every sum (|sum| < 6000), 16 to 8
  // bits unsigned is the clamp to 0..255. Per lane: R0..3 G0..3 B0..3 B0..3.
  const __m256i rgb_bytes = _mm256_packus_epi16(_mm256_packs_epi32(red, green), _mm256_packs_epi32(blue, blue));
  if (channels == 4) {
    const __m256i pixels =
        _mm256_shuffle_epi8(rgb_bytes, _mm256_setr_epi8(0, 4, 8, kZ, 1, 5, 9, kZ, 2, 6, 10, kZ, 3, 7, 11, kZ, 0, 4, 8,
                                                        kZ, 1, 5, 9, kZ, 2, 6, 10, kZ, 3, 7, 11, kZ));
    __m256i* rgba = reinterpret_cast<__m256i*>(out);
    const __m256i alpha = _mm256_set1_epi32(static_cast<std::int32_t>(0xFF000000u));
    _mm256_storeu_si256(rgba, _mm256_or_si256(pixels, _mm256_and_si256(_mm256_loadu_si256(rgba), alpha)));
  } else {
    const __m256i lanes =
        _mm256_shuffle_epi8(rgb_bytes, _mm256_setr_epi8(0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, kZ, kZ, kZ, kZ, 0, 4, 8,
                                                        1, 5, 9, 2, 6, 10, 3, 7, 11, kZ, kZ, kZ, kZ));
    const __m256i packed = _mm256_permutevar8x32_epi32(lanes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(packed, 1));
  }
}

} // namespace

void RgbToYcRowAvx2(const std::uint8_t* rgb, std::int32_t channels, YcPixel* out, std::int32_t width) {
  const ToYcMasks masks = MakeToYcMasks(channels);
  std::int32_t x = 0;
  for (; x + 8 <= width; x += 8) ToYcStep(rgb + x * channels, channels, masks, out + x);
  RgbToYcRowScalar(rgb + x * channels, channels, out + x, width - x);
}

void YcToRgbRowAvx2(const YcPixel* in, std::uint8_t* rgb, std::int32_t channels, std::int32_t width) {
  std::int32_t x = 0;
  for (; x + 8 <= width; x += 8) ToRgbStep(in + x, rgb + x * channels, channels);
  YcToRgbRowScalar(in + x, rgb + x * channels, channels, width - x);
}

} // namespace kestrune
