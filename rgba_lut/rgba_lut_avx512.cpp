// AVX-512 form of the RGBA level look-up (F, BW, VBMI), any table: the
// look-up of rgba_lut_avx512_lookup.h with the channels' fixed position
// masks (bytes 4k + c), alpha (bytes 4k + 3) keeping the input.
//
// Steps of 16 pixels; the last 1..15 pixels load and store under a byte
// mask, which suppresses faults on the masked bytes, so nothing past the
// frame is touched. Each step loads before it stores, so `in` may be `out`.
#include "rgba_lut/rgba_lut_avx512_lookup.h"

namespace kestrune {

namespace {

// Bytes 4k + c of a vector.
constexpr __mmask64 ChannelBytes(int c) { return static_cast<__mmask64>(0x1111111111111111ull << c); }

constexpr __mmask64 kRgbaChannels[3] = {ChannelBytes(0), ChannelBytes(1), ChannelBytes(2)};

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

} // namespace kestrune
