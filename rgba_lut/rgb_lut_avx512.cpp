// AVX-512 form of the packed RGB level look-up (F, BW, VBMI), any table:
// the look-up of rgba_lut_avx512_lookup.h with each vector's channel
// masks chosen by its phase, its byte offset mod 3.
//
// Steps of 64 pixels (three vectors); the last 0..191 bytes go as whole
// vectors and then one under a byte mask, which suppresses faults on the
// masked bytes, so nothing past the frame is touched. Each step loads
// before it stores, so `in` may be `out`.
#include <cstdint>

#include "rgba_lut/rgba_lut_avx512_lookup.h"

namespace kestrune {

namespace {

// Bytes i of a vector of packed RGB at a byte offset o with (o + i) mod 3
// = c, for o mod 3 = phase.
constexpr __mmask64 PackedChannelBytes(int c, int phase) {
  std::uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) mask |= static_cast<std::uint64_t>((i + phase) % 3 == c ? 1 : 0) << i;
  return static_cast<__mmask64>(mask);
}

// 64 = 1 mod 3: the vectors of a 192-byte step start at phases 0, 1 and 2.
constexpr __mmask64 kPackedChannels[3][3] = {
    {PackedChannelBytes(0, 0), PackedChannelBytes(1, 0), PackedChannelBytes(2, 0)},
    {PackedChannelBytes(0, 1), PackedChannelBytes(1, 1), PackedChannelBytes(2, 1)},
    {PackedChannelBytes(0, 2), PackedChannelBytes(1, 2), PackedChannelBytes(2, 2)}};

} // namespace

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
