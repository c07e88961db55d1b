// AVX-512 forms of the RGBA and packed RGB level look-ups (F, BW, VBMI),
// any table.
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
// repetition. Packed RGB is the same with the channels' position masks of
// each vector's phase (its byte offset mod 3).
//
// RGBA: steps of 16 pixels; the last 1..15 pixels load and store under a byte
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

// Bytes i of a vector of packed RGB at a byte offset o with (o + i) mod 3
// = c, for o mod 3 = phase.
constexpr __mmask64 PackedChannelBytes(int c, int phase) {
  std::uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) mask |= static_cast<std::uint64_t>((i + phase) % 3 == c ? 1 : 0) << i;
  return static_cast<__mmask64>(mask);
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

constexpr __mmask64 kRgbaChannels[3] = {ChannelBytes(0), ChannelBytes(1), ChannelBytes(2)};
// 64 = 1 mod 3: the vectors of a 192-byte step start at phases 0, 1 and 2.
constexpr __mmask64 kPackedChannels[3][3] = {
    {PackedChannelBytes(0, 0), PackedChannelBytes(1, 0), PackedChannelBytes(2, 0)},
    {PackedChannelBytes(0, 1), PackedChannelBytes(1, 1), PackedChannelBytes(2, 1)},
    {PackedChannelBytes(0, 2), PackedChannelBytes(1, 2), PackedChannelBytes(2, 2)}};

} // namespace

void ApplyRgbaLutAvx512(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, const RgbaLut& lut) {
  Tables t;
  Load(lut, t);
  std::size_t i = 0;
  for (; i + kRgbaLutAvx512Step <= pixels; i += kRgbaLutAvx512Step) {
    _mm512_storeu_si512(out + 4 * i, Lookup(_mm512_loadu_si512(in + 4 * i), t, kRgbaChannels));
  }
  if (i < pixels) {
    const __mmask64 mask = (std::uint64_t{1} << (4 * (pixels - i))) - 1; // 4..60 bytes
    _mm512_mask_storeu_epi8(out + 4 * i, mask, Lookup(_mm512_maskz_loadu_epi8(mask, in + 4 * i), t, kRgbaChannels));
  }
}

// Packed RGB: steps of 64 pixels (three vectors, phases 0, 1, 2); the last
// 0..191 bytes go as whole vectors and then one under a byte mask, at the
// phases that follow.
void ApplyRgbLutAvx512(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, const RgbaLut& lut) {
  Tables t;
  Load(lut, t);
  const std::size_t bytes = 3 * pixels;
  std::size_t i = 0;
  for (; i + 3 * 64 <= bytes; i += 3 * 64) {
    const __m512i a = _mm512_loadu_si512(in + i);
    const __m512i b = _mm512_loadu_si512(in + i + 64);
    const __m512i c = _mm512_loadu_si512(in + i + 128);
    _mm512_storeu_si512(out + i, Lookup(a, t, kPackedChannels[0]));
    _mm512_storeu_si512(out + i + 64, Lookup(b, t, kPackedChannels[1]));
    _mm512_storeu_si512(out + i + 128, Lookup(c, t, kPackedChannels[2]));
  }
  for (int phase = 0; i < bytes; ++phase, i += 64) {
    const std::size_t left = bytes - i;
    if (left >= 64) {
      _mm512_storeu_si512(out + i, Lookup(_mm512_loadu_si512(in + i), t, kPackedChannels[phase]));
    } else {
      const __mmask64 mask = (std::uint64_t{1} << left) - 1; // 1..63 bytes
      _mm512_mask_storeu_epi8(out + i, mask, Lookup(_mm512_maskz_loadu_epi8(mask, in + i), t, kPackedChannels[phase]));
    }
  }
}

} // namespace kestrune
