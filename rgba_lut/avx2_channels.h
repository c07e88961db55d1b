// The AVX2 forms that look up each channel's bytes with byte shuffles
// (vpshufb indexes one 16-entry table per 128-bit lane, the same for every
// byte of a lane): 32 pixels (four vectors) are taken apart into one vector
// per channel, each of R, G and B is mapped by the form, and the same steps
// reversed put the pixels back, alpha untouched. Taking apart: a byte
// shuffle groups each 4 pixels' R, G, B, A into dwords, and a 4 x 4
// transpose of dwords across the four vectors (unpacks) gives a vector of
// R, one of G, one of B and one of alpha; 24 shuffles and unpacks per 32
// pixels both ways.
//
// Steps of 32 pixels; the last 1..31 pixels go through a 32-pixel buffer on
// the stack, so nothing outside the frame is read or written. Each step
// loads all its pixels before it stores any, so `in` may be `out`.
//
// Included by the AVX2 files alone (compiled with -mavx2); everything here
// has internal linkage and is inlined, as kernel_common.h requires.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "colour/kernels/kernel_common.h"
#include "rgba_lut/rgba_lut.h"

namespace kestrune {
namespace {

// 32 pixels from `in` to `out`, channel c's 32 bytes x becoming
// map(c, x) for c = 0, 1, 2 (the bytes of a vector in an order of the
// transpose's own, the same for every channel).
template <class Map>
KESTRUNE_KERNEL_INLINE void MapChannelsStep(const std::uint8_t* in, std::uint8_t* out, const Map& map) {
  // Within each 16 bytes: the R of 4 pixels, their G, B, A (an involution).
  const __m256i group = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5, 9, 13,
                                         2, 6, 10, 14, 3, 7, 11, 15);
  __m256i v[4];
  for (int k = 0; k < 4; ++k) {
    v[k] = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in) + k), group);
  }
  const __m256i rg01 = _mm256_unpacklo_epi32(v[0], v[1]), ba01 = _mm256_unpackhi_epi32(v[0], v[1]);
  const __m256i rg23 = _mm256_unpacklo_epi32(v[2], v[3]), ba23 = _mm256_unpackhi_epi32(v[2], v[3]);
  const __m256i r = map(0, _mm256_unpacklo_epi64(rg01, rg23));
  const __m256i g = map(1, _mm256_unpackhi_epi64(rg01, rg23));
  const __m256i b = map(2, _mm256_unpacklo_epi64(ba01, ba23));
  const __m256i a = _mm256_unpackhi_epi64(ba01, ba23);
  const __m256i rg_low = _mm256_unpacklo_epi32(r, g), ba_low = _mm256_unpacklo_epi32(b, a);
  const __m256i rg_high = _mm256_unpackhi_epi32(r, g), ba_high = _mm256_unpackhi_epi32(b, a);
  v[0] = _mm256_unpacklo_epi64(rg_low, ba_low);
  v[1] = _mm256_unpackhi_epi64(rg_low, ba_low);
  v[2] = _mm256_unpacklo_epi64(rg_high, ba_high);
  v[3] = _mm256_unpackhi_epi64(rg_high, ba_high);
  for (int k = 0; k < 4; ++k) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out) + k, _mm256_shuffle_epi8(v[k], group));
  }
}

// `pixels` pixels from `in` to `out` by MapChannelsStep.
template <class Map>
KESTRUNE_KERNEL_INLINE void MapChannels(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, const Map& map) {
  std::size_t i = 0;
  for (; i + kRgbaLutAvx2Step <= pixels; i += kRgbaLutAvx2Step) MapChannelsStep(in + 4 * i, out + 4 * i, map);
  if (i < pixels) {
    std::uint8_t buffer[4 * kRgbaLutAvx2Step] = {};
    std::memcpy(buffer, in + 4 * i, 4 * (pixels - i));
    MapChannelsStep(buffer, buffer, map);
    std::memcpy(out + 4 * i, buffer, 4 * (pixels - i));
  }
}

// A 16-entry table in both lanes.
KESTRUNE_KERNEL_INLINE __m256i BroadcastTable(const std::uint8_t* entries) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(entries)));
}

} // namespace
} // namespace kestrune
