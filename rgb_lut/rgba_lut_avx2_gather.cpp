// AVX2 form of the RGBA level look-up by gathers, any table.
//
// A vector holds 8 pixels, one per dword. Channel c's level of a pixel is
// the byte at levels[c][v] (v the pixel's byte c); a dword gather of the 8
// such addresses less c brings that byte to position c of each dword, where
// the pixel keeps channel c. So per 8 pixels: the three channels' inputs as
// dword indices (one byte shuffle each), three gathers, each masked to its
// byte position, and an OR of them with the pixel's alpha byte. Every
// gathered dword lies within the RgbaLut: from levels[0][0] up to one byte
// past levels[2][255], which is the struct's next member.
//
// Steps of 8 pixels; the last 1..7 pixels load and store under a dword
// mask (vpmaskmovd), which suppresses faults on the masked pixels, so
// nothing past the frame is touched. Each step loads before it stores, so
// `in` may be `out`.
#include <immintrin.h>

#include <cstddef>

#include "colour/kernels/kernel_common.h"
#include "rgb_lut/rgba_lut.h"

namespace kestrune {

namespace {

static_assert(offsetof(RgbaLut, levels) == 0 && sizeof(RgbaLut) > sizeof(RgbaLut::levels),
              "a gather of channel 2's last level reads one byte past the levels, within the struct");

struct Lookups {
  const int* bases[3]; // levels[c] - c, as the gathers address it
  __m256i indices[3];  // pshufb patterns: byte c of each dword to its low byte, zeros above
  __m256i positions[3];
  __m256i alpha;
};

KESTRUNE_KERNEL_INLINE void Load(const RgbaLut& lut, Lookups& l) {
  const auto* levels = reinterpret_cast<const char*>(lut.levels);
  for (int c = 0; c < 3; ++c) {
    l.bases[c] = reinterpret_cast<const int*>(levels + kLevelsPerChannel * c - c);
    const auto byte = static_cast<char>(c);
    const char z = static_cast<char>(0x80);
    l.indices[c] =
        _mm256_setr_epi8(byte, z, z, z, static_cast<char>(byte + 4), z, z, z, static_cast<char>(byte + 8), z, z, z,
                         static_cast<char>(byte + 12), z, z, z, byte, z, z, z, static_cast<char>(byte + 4), z, z, z,
                         static_cast<char>(byte + 8), z, z, z, static_cast<char>(byte + 12), z, z, z);
    l.positions[c] = _mm256_set1_epi32(static_cast<std::int32_t>(0xFFu << (8 * c)));
  }
  l.alpha = _mm256_set1_epi32(static_cast<std::int32_t>(0xFF000000u));
}

KESTRUNE_KERNEL_INLINE __m256i Lookup(__m256i pixels, const Lookups& l) {
  __m256i out = _mm256_and_si256(pixels, l.alpha);
  for (int c = 0; c < 3; ++c) {
    const __m256i gathered = _mm256_i32gather_epi32(l.bases[c], _mm256_shuffle_epi8(pixels, l.indices[c]), 1);
    out = _mm256_or_si256(out, _mm256_and_si256(gathered, l.positions[c]));
  }
  return out;
}

} // namespace

void ApplyRgbaLutAvx2Gather(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, const RgbaLut& lut) {
  Lookups l;
  Load(lut, l);
  std::size_t i = 0;
  for (; i + kRgbaLutAvx2GatherStep <= pixels; i += kRgbaLutAvx2GatherStep) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i),
                        Lookup(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * i)), l));
  }
  if (i < pixels) {
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<std::int32_t>(pixels - i)), lane);
    const __m256i loaded = _mm256_maskload_epi32(reinterpret_cast<const int*>(in + 4 * i), mask);
    _mm256_maskstore_epi32(reinterpret_cast<int*>(out + 4 * i), mask, Lookup(loaded, l));
  }
}

} // namespace kestrune
