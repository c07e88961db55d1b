// AVX2 form of the RGBA level look-up by gathers, any table.
//
// A vector holds 8 pixels, one per dword. A dword gather of placed[c] at
// the pixels' bytes c (as dword indices, one byte shuffle each) gives each
// pixel's level of channel c at its byte c, the other bytes 0, so per 8
// pixels: three gathers ORed together and with the pixels' alpha bytes.
//
// Steps of 8 pixels; the last 1..7 pixels load and store under a dword
// mask (vpmaskmovd), which suppresses faults on the masked pixels, so
// nothing past the frame is touched. Each step loads before it stores, so
// `in` may be `out`.
#include <immintrin.h>

#include "colour/kernels/kernel_common.h"
#include "rgba_lut/rgba_lut.h"

namespace kestrune {

namespace {

struct Lookups {
  const int* tables[3];
  __m256i indices[3]; // byte shuffles: byte c of each dword to its low byte, zeros above
  __m256i alpha;
};

KESTRUNE_KERNEL_INLINE void Load(const RgbaLut& lut, Lookups& l) {
  for (int c = 0; c < 3; ++c) {
    l.tables[c] = reinterpret_cast<const int*>(lut.placed[c]);
    const auto byte = static_cast<char>(c);
    const char z = static_cast<char>(0x80);
    l.indices[c] =
        _mm256_setr_epi8(byte, z, z, z, static_cast<char>(byte + 4), z, z, z, static_cast<char>(byte + 8), z, z, z,
                         static_cast<char>(byte + 12), z, z, z, byte, z, z, z, static_cast<char>(byte + 4), z, z, z,
                         static_cast<char>(byte + 8), z, z, z, static_cast<char>(byte + 12), z, z, z);
  }
  l.alpha = _mm256_set1_epi32(static_cast<std::int32_t>(0xFF000000u));
}

KESTRUNE_KERNEL_INLINE __m256i Lookup(__m256i pixels, const Lookups& l) {
  __m256i out = _mm256_and_si256(pixels, l.alpha);
  for (int c = 0; c < 3; ++c) {
    out = _mm256_or_si256(out, _mm256_i32gather_epi32(l.tables[c], _mm256_shuffle_epi8(pixels, l.indices[c]), 4));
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
