// The AVX-512 look-up of the module's level table shared by the RGBA and
// packed RGB forms (F, BW, VBMI): included by their kernel files alone,
// each of which builds its own copy (internal linkage), so no AVX-512 code
// is shared between objects.
//
// Each channel's 256 levels stay in four registers, its low half (inputs
// 0..127) in two and its high half in two. A two-source byte permute
// (vpermi2b) looks up all 64 bytes of a vector in one half at once, by the
// low 7 bits of each byte; the input's top bit (vpmovb2m) picks between the
// halves with a byte blend. That gives the channel's level for every byte;
// a blend under the channel's position mask keeps it where the byte is that
// channel, so three channels cost six permutes and six blends per vector.
// No deinterleaving: a permute reads all 64 bytes of the table pair
// wherever the byte lies, so the interleaved layout costs only the
// per-channel repetition.
#pragma once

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

// Each byte of `bytes` under channel_bytes[c] becomes channel c's level of
// it; the others stay.
KESTRUNE_KERNEL_INLINE __m512i Lookup(__m512i bytes, const Tables& t, const __mmask64 (&channel_bytes)[3]) {
  const __mmask64 high = _mm512_movepi8_mask(bytes); // inputs 128..255
  __m512i out = bytes;
  for (int c = 0; c < 3; ++c) {
    const __m512i low_half = _mm512_permutex2var_epi8(t.quarter[c][0], bytes, t.quarter[c][1]);
    const __m512i high_half = _mm512_permutex2var_epi8(t.quarter[c][2], bytes, t.quarter[c][3]);
    out = _mm512_mask_blend_epi8(channel_bytes[c], out, _mm512_mask_blend_epi8(high, low_half, high_half));
  }
  return out;
}

} // namespace

} // namespace kestrune
