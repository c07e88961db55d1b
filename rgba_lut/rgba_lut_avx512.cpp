// AVX-512 form of the RGBA level look-up (F, BW, VBMI), any table.
//
// Each channel's 256 levels stay in four registers, its low half (inputs
// 0..127) in two and its high half in two. A two-source byte permute
// (vpermi2b) looks up all 64 bytes of a vector in one half at once, by the
// low 7 bits of each byte; the input's top bit (vpmovb2m) picks between the
// halves with a byte blend. That gives the channel's level for every byte;
// a blend under the channel's fixed position mask (bytes 4k + c) keeps it
// where the byte is that channel, so three channels cost six permutes and
// six blends per 16 pixels, and alpha (bytes 4k + 3) keeps the input. No
// deinterleaving: a permute reads all 64 bytes of the table pair wherever
// the byte lies, so the interleaved layout costs only the per-channel
// repetition.
//
// Steps of 16 pixels; the last 1..15 pixels load and store under a byte
// mask, which suppresses faults on the masked bytes, so nothing past the
// frame is touched. Each step loads before it stores, so `in` may be `out`.
#include <immintrin.h>

#include "colour/kernels/kernel_common.h"
#include "rgba_lut/rgba_lut.h"

namespace kestrune {

namespace {

struct Tables {
  __m512i quarter[3][4]; // channel c's levels of inputs 64 q .. 64 q + 63
};

KESTRUNE_KERNEL_INLINE void Load(const RgbaLut& lut, Tables& t) {
  for (int c = 0; c < 3; ++c) {
    for (int q = 0; q < 4; ++q) t.quarter[c][q] = _mm512_loadu_si512(lut.levels[c] + 64 * q);
  }
}

// Bytes 4k + c of a vector.
constexpr __mmask64 ChannelBytes(int c) { return static_cast<__mmask64>(0x1111111111111111ull << c); }

KESTRUNE_KERNEL_INLINE __m512i Lookup(__m512i bytes, const Tables& t) {
  const __mmask64 high = _mm512_movepi8_mask(bytes); // inputs 128..255
  __m512i out = bytes;
  for (int c = 0; c < 3; ++c) {
    const __m512i low_half = _mm512_permutex2var_epi8(t.quarter[c][0], bytes, t.quarter[c][1]);
    const __m512i high_half = _mm512_permutex2var_epi8(t.quarter[c][2], bytes, t.quarter[c][3]);
    out = _mm512_mask_blend_epi8(ChannelBytes(c), out, _mm512_mask_blend_epi8(high, low_half, high_half));
  }
  return out;
}

} // namespace

void ApplyRgbaLutAvx512(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, const RgbaLut& lut) {
  Tables t;
  Load(lut, t);
  std::size_t i = 0;
  for (; i + kRgbaLutAvx512Step <= pixels; i += kRgbaLutAvx512Step) {
    _mm512_storeu_si512(out + 4 * i, Lookup(_mm512_loadu_si512(in + 4 * i), t));
  }
  if (i < pixels) {
    const __mmask64 mask = (std::uint64_t{1} << (4 * (pixels - i))) - 1; // 4..60 bytes
    _mm512_mask_storeu_epi8(out + 4 * i, mask, Lookup(_mm512_maskz_loadu_epi8(mask, in + 4 * i), t));
  }
}

} // namespace kestrune
