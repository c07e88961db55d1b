// AVX2 form of the RGBA level look-up for tables that split by nibbles:
// in every channel, levels[v] = A[v >> 4] + B[v & 15] in bytes modulo 256,
// with A[h] = levels[16 h] and B[l] = levels[l] - levels[0] (RgbaLut::split;
// the identity, 256 levels under gammas of 100, is one). Per 32 bytes of a
// channel: two byte shuffles (vpshufb) of 16-entry tables, by the high and
// the low nibble, their sum, and three operations taking the nibbles apart.
//
// The channels are taken apart and put back by avx2_channels.h. A table
// that does not split goes through the slices form whole.
#include <immintrin.h>

#include "colour/kernels/kernel_common.h"
#include "rgba_lut/avx2_channels.h"
#include "rgba_lut/rgba_lut.h"

namespace kestrune {

namespace {

struct Nibbles {
  __m256i high[3]; // entry h: A[h] of channel c
  __m256i low[3];  // entry l: B[l] of channel c
};

KESTRUNE_KERNEL_INLINE void Load(const RgbaLut& lut, Nibbles& n) {
  for (int c = 0; c < 3; ++c) {
    const std::uint8_t* levels = lut.levels[c];
    std::uint8_t high[16], low[16];
    for (int k = 0; k < 16; ++k) {
      high[k] = levels[16 * k];
      low[k] = static_cast<std::uint8_t>(levels[k] - levels[0]);
    }
    n.high[c] = BroadcastTable(high);
    n.low[c] = BroadcastTable(low);
  }
}

struct NibblesMap {
  const Nibbles& n;
  __attribute__((always_inline)) __m256i operator()(int c, __m256i x) const {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble);
    return _mm256_add_epi8(_mm256_shuffle_epi8(n.high[c], high),
                           _mm256_shuffle_epi8(n.low[c], _mm256_and_si256(x, nibble)));
  }
};

} // namespace

void ApplyRgbaLutAvx2Split(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, const RgbaLut& lut) {
  if (lut.split == 0) {
    ApplyRgbaLutAvx2Slices(in, out, pixels, lut);
    return;
  }
  Nibbles n;
  Load(lut, n);
  MapChannels(in, out, pixels, NibblesMap{n});
}

} // namespace kestrune
