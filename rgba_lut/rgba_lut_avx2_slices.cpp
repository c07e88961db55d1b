// AVX2 form of the RGBA level look-up by byte shuffles over the 16-entry
// slices of each channel's 256 levels, any table.
//
// Slice k of a channel holds its levels of inputs 16 k .. 16 k + 15, T_k. A
// byte shuffle (vpshufb) looks up 16 entries by the low 4 bits of each index
// byte and gives 0 where the index byte's top bit is set, so the level of
// input x (high nibble h, low nibble l) is an XOR of shuffles whose indices
// have l in their low bits and their top bit clear for the slices that
// count:
//   lower half, k = 1..8:  index x + (128 - 16 k) with unsigned saturation,
//                          top bit clear exactly when x < 16 k;
//   upper half, k = 8..15: index (x ^ 0x80) - 16 (k - 8) with signed
//                          saturation, top bit clear exactly when x >= 16 k.
// With the tables D_k = T_(k-1) ^ T_k (k = 1..7 and 9..15), D_8 = T_7 in
// the lower half and T_8 in the upper, the shuffles reached by x are those
// of k = h + 1..8 (h < 8) or k = 8..h (h >= 8), whose XOR telescopes to T_h.
// Per 32 bytes of a channel: 16 shuffles, 15 XORs, 14 index additions and
// one flip of the top bit.
//
// The channels are taken apart and put back by avx2_channels.h.
#include <immintrin.h>

#include "colour/kernels/kernel_common.h"
#include "rgba_lut/avx2_channels.h"
#include "rgba_lut/rgba_lut.h"

namespace kestrune {

namespace {

struct Slices {
  __m256i lower[3][8]; // channel c's D_1..D_8 of the lower half
  __m256i upper[3][8]; // channel c's D_8..D_15 of the upper half
};

KESTRUNE_KERNEL_INLINE void Load(const RgbaLut& lut, Slices& s) {
  for (int c = 0; c < 3; ++c) {
    const std::uint8_t* levels = lut.levels[c];
    for (int k = 0; k < 8; ++k) {
      std::uint8_t lower[16], upper[16];
      for (int l = 0; l < 16; ++l) {
        // Lower k + 1: T_k ^ T_(k+1), T_7 for k = 7; upper 8 + k: T_8, then T_(7+k) ^ T_(8+k).
        lower[l] = static_cast<std::uint8_t>(levels[16 * k + l] ^ (k < 7 ? levels[16 * (k + 1) + l] : 0));
        upper[l] = static_cast<std::uint8_t>(levels[16 * (8 + k) + l] ^ (k > 0 ? levels[16 * (7 + k) + l] : 0));
      }
      s.lower[c][k] = BroadcastTable(lower);
      s.upper[c][k] = BroadcastTable(upper);
    }
  }
}

// The levels of 32 inputs of one channel.
KESTRUNE_KERNEL_INLINE __m256i Levels(__m256i x, const __m256i (&lower)[8], const __m256i (&upper)[8]) {
  const __m256i flipped = _mm256_xor_si256(x, _mm256_set1_epi8(static_cast<char>(0x80)));
  __m256i out = _mm256_xor_si256(_mm256_shuffle_epi8(lower[7], x), _mm256_shuffle_epi8(upper[0], flipped));
  for (int k = 0; k < 7; ++k) {
    const __m256i below = _mm256_adds_epu8(x, _mm256_set1_epi8(static_cast<char>(128 - 16 * (k + 1))));
    const __m256i above = _mm256_subs_epi8(flipped, _mm256_set1_epi8(static_cast<char>(16 * (k + 1))));
    out = _mm256_xor_si256(out, _mm256_shuffle_epi8(lower[k], below));
    out = _mm256_xor_si256(out, _mm256_shuffle_epi8(upper[k + 1], above));
    // Keeps the XOR chain in this order: GCC otherwise regroups it, computes
    // every shuffle first and spills them to the stack.
    __asm__("" : "+x"(out));
  }
  return out;
}

struct SlicesMap {
  const Slices& s;
  __attribute__((always_inline)) __m256i operator()(int c, __m256i x) const {
    return Levels(x, s.lower[c], s.upper[c]);
  }
};

} // namespace

void ApplyRgbaLutAvx2Slices(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, const RgbaLut& lut) {
  Slices s;
  Load(lut, s);
  MapChannels(in, out, pixels, SlicesMap{s});
}

} // namespace kestrune
