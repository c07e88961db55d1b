// AVX-512 rows between 8-bit RGB(A) and the host's YCbCr (F, BW, VBMI,
// VNNI: the module's AVX-512 level), 16 pixels a step; the last 1..15
// pixels of a row take the same step with masked loads and stores, which
// suppress faults on the masked bytes, so neither row reads or writes
// outside its two rows.
//
// RGB to YCbCr: one byte permute per channel (vpermb, zeroing under a mask)
// turns channel value t of each of the 16 pixels straight from the packed
// RGB or RGBA bytes into the dword pair (256 t, t); flipping bit 15 makes it
// (256 (t - 128), t), kernel_common.h's way back, so each output is three
// VNNI multiply-adds (vpdpwssd) with kToYcc's word pairs onto its bias,
// >> 16: the exact sums of RgbToYc. A word blend puts cb beside y in each
// dword, and two two-source word permutes (vpermt2w) of (y, cb) and cr lay
// out the 48 words (y, cb, cr) of the 16 pixels: 64 bytes and 32.
//
// YCbCr to RGB: the 48 words arrive in two registers (words 0..31 and
// 32..47); two word permutes gather each pixel's dword pairs (y, cb) and
// (y, cr), four VNNI multiply-adds onto the rounding term give R, G, B
// (kernel_common.h's word pairs), >> 16; saturating packs give the clamp to
// 0..255 (per 128-bit lane: R0..3 G0..3 B0..3 B0..3), and one byte permute
// orders the bytes per pixel. RGBA stores under a mask that leaves every
// alpha byte unwritten; RGB stores 48 bytes.
#include <immintrin.h>

#include "colour/kernels/kernel_common.h"
#include "colour/pixel_convert.h"
#include "rgb/rgb_rows.h"

namespace kestrune {

namespace {

using namespace kernels;

constexpr std::int32_t kStep = 16;

struct ByteIndex {
  alignas(64) std::uint8_t v[64];
};
struct WordIndex {
  alignas(64) std::uint16_t v[32];
};

// Dword q of the result: bytes (0, t, t, 0) of pixel q's channel c, under
// kPairBytes (bytes 1 and 2 of each dword).
constexpr ByteIndex ChannelPairs(int channels, int c) {
  ByteIndex index{};
  for (int q = 0; q < kStep; ++q) {
    const auto at = static_cast<std::uint8_t>(channels * q + c);
    for (int b = 0; b < 4; ++b) index.v[4 * q + b] = at;
  }
  return index;
}
constexpr __mmask64 kPairBytes = 0x6666666666666666ull;

// Output words `first`..`first + 31` of (y, cb, cr) per pixel, from the
// dwords (y, cb) of pixel p (words 2p, 2p + 1 of the first source) and cr
// (word 2p of the second, index 32 + 2p).
constexpr WordIndex Interleave(int first) {
  WordIndex index{};
  for (int i = 0; i < 32; ++i) {
    const int w = first + i;
    const int p = w / 3, part = w % 3;
    index.v[i] = static_cast<std::uint16_t>(part == 2 ? 32 + 2 * p : 2 * p + part);
  }
  return index;
}

// Dword p of the result: words (3p, 3p + second) of the input pixels, word
// w from the first source for w < 32, else the second.
constexpr WordIndex Pairs(int second) {
  WordIndex index{};
  for (int p = 0; p < kStep; ++p) {
    index.v[2 * p] = static_cast<std::uint16_t>(3 * p);
    index.v[2 * p + 1] = static_cast<std::uint16_t>(3 * p + second);
  }
  return index;
}

// Byte c of pixel p (channel c of p) from the packed levels: per 128-bit
// lane L (pixels 4L..4L + 3), R at 16L + j, G at 16L + 4 + j, B at 16L + 8 + j.
constexpr ByteIndex OrderBytes(int channels) {
  ByteIndex index{};
  for (int p = 0; p < kStep; ++p) {
    for (int c = 0; c < 3; ++c) index.v[channels * p + c] = static_cast<std::uint8_t>(16 * (p / 4) + 4 * c + p % 4);
  }
  return index;
}

constexpr ByteIndex kRgbPairs[3] = {ChannelPairs(3, 0), ChannelPairs(3, 1), ChannelPairs(3, 2)};
constexpr ByteIndex kRgbaPairs[3] = {ChannelPairs(4, 0), ChannelPairs(4, 1), ChannelPairs(4, 2)};
constexpr WordIndex kInterleaveLow = Interleave(0);
constexpr WordIndex kInterleaveHigh = Interleave(32);
constexpr WordIndex kYCbPairs = Pairs(1);
constexpr WordIndex kYCrPairs = Pairs(2);
constexpr ByteIndex kRgbOrder = OrderBytes(3);
constexpr ByteIndex kRgbaOrder = OrderBytes(4);
constexpr __mmask64 kRgbaColourBytes = 0x7777777777777777ull;

KESTRUNE_KERNEL_INLINE __m512i Load(const void* index) { return _mm512_load_si512(index); }

// Shifts of every dword by 16 (the zeroing forms under a full mask: the
// plain ones start from an undefined vector, which GCC 12 warns about).
KESTRUNE_KERNEL_INLINE __m512i ShiftRight16(__m512i v) { return _mm512_maskz_srai_epi32(0xFFFF, v, 16); }
KESTRUNE_KERNEL_INLINE __m512i ShiftLeft16(__m512i v) { return _mm512_maskz_slli_epi32(0xFFFF, v, 16); }

// The lowest n bits (n <= 64).
KESTRUNE_KERNEL_INLINE __mmask64 Low64(std::int32_t n) { return n >= 64 ? ~0ull : (1ull << n) - 1; }
KESTRUNE_KERNEL_INLINE __mmask32 Low32(std::int32_t n) {
  return n >= 32 ? 0xFFFFFFFFu : n <= 0 ? 0u : static_cast<__mmask32>((1u << n) - 1);
}

// `count` (1..16) pixels of `channels` bytes each at `rgb` to YCbCr.
KESTRUNE_KERNEL_INLINE void ToYcStep(const std::uint8_t* rgb, std::int32_t channels, YcPixel* out, std::int32_t count) {
  const __m512i bytes = _mm512_maskz_loadu_epi8(Low64(channels * count), rgb);
  const ByteIndex* pairs = channels == 3 ? kRgbPairs : kRgbaPairs;
  const __m512i flip = _mm512_set1_epi32(0x8000);
  __m512i channel[3];
  for (int c = 0; c < 3; ++c)
    channel[c] = _mm512_xor_si512(_mm512_maskz_permutexvar_epi8(kPairBytes, Load(pairs[c].v), bytes), flip);
  __m512i output[3];
  for (int o = 0; o < 3; ++o) {
    __m512i sum = _mm512_set1_epi32(kToYcc.bias[o]);
    for (int c = 0; c < 3; ++c)
      sum = _mm512_dpwssd_epi32(sum, channel[c], _mm512_set1_epi32(kToYcc.coefficients[o][c]));
    output[o] = ShiftRight16(sum);
  }
  const __m512i y_cb = _mm512_mask_blend_epi16(0xAAAAAAAAu, output[0], ShiftLeft16(output[1]));
  const __m512i low = _mm512_permutex2var_epi16(y_cb, Load(kInterleaveLow.v), output[2]);
  const __m512i high = _mm512_permutex2var_epi16(y_cb, Load(kInterleaveHigh.v), output[2]);
  auto* words = reinterpret_cast<std::int16_t*>(out);
  _mm512_mask_storeu_epi16(words, Low32(3 * count), low);
  _mm512_mask_storeu_epi16(words + 32, Low32(3 * count - 32), high);
}

// `count` (1..16) YCbCr pixels at `in` to `channels` bytes each at `rgb`.
KESTRUNE_KERNEL_INLINE void ToRgbStep(const YcPixel* in, std::uint8_t* rgb, std::int32_t channels, std::int32_t count) {
  const auto* words = reinterpret_cast<const std::int16_t*>(in);
  const __m512i low = _mm512_maskz_loadu_epi16(Low32(3 * count), words);
  const __m512i high = _mm512_maskz_loadu_epi16(Low32(3 * count - 32), words + 32);
  const __m512i ycb = _mm512_permutex2var_epi16(low, Load(kYCbPairs.v), high);
  const __m512i ycr = _mm512_permutex2var_epi16(low, Load(kYCrPairs.v), high);
  const __m512i rounding = _mm512_set1_epi32(kToRgbRounding);
  const __m512i red = ShiftRight16(_mm512_dpwssd_epi32(rounding, ycr, _mm512_set1_epi32(kRedFromYCr)));
  const __m512i green = ShiftRight16(_mm512_dpwssd_epi32(
      _mm512_dpwssd_epi32(rounding, ycr, _mm512_set1_epi32(kGreenFromYCr)), ycb, _mm512_set1_epi32(kGreenFromYCb)));
  const __m512i blue = ShiftRight16(_mm512_dpwssd_epi32(rounding, ycb, _mm512_set1_epi32(kBlueFromYCb)));
  // Saturating packs: 32 to 16 bits keeps every sum (|sum| < 6000), 16 to 8
  // bits unsigned is the clamp to 0..255.
  const __m512i levels = _mm512_packus_epi16(_mm512_packs_epi32(red, green), _mm512_packs_epi32(blue, blue));
  if (channels == 4) {
    const __m512i pixels = _mm512_maskz_permutexvar_epi8(~__mmask64{0}, Load(kRgbaOrder.v), levels);
    _mm512_mask_storeu_epi8(rgb, kRgbaColourBytes & Low64(4 * count), pixels);
  } else {
    const __m512i pixels = _mm512_maskz_permutexvar_epi8(~__mmask64{0}, Load(kRgbOrder.v), levels);
    _mm512_mask_storeu_epi8(rgb, Low64(3 * count), pixels);
  }
}

} // namespace

void RgbToYcRowAvx512(const std::uint8_t* rgb, std::int32_t channels, YcPixel* out, std::int32_t width) {
  for (std::int32_t x = 0; x < width; x += kStep) {
    ToYcStep(rgb + x * channels, channels, out + x, width - x < kStep ? width - x : kStep);
  }
}

void YcToRgbRowAvx512(const YcPixel* in, std::uint8_t* rgb, std::int32_t channels, std::int32_t width) {
  for (std::int32_t x = 0; x < width; x += kStep) {
    ToRgbStep(in + x, rgb + x * channels, channels, width - x < kStep ? width - x : kStep);
  }
}

} // namespace kestrune
