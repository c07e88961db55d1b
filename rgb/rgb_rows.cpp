/*
 * Scalar rows convert one pixel at a time through RgbToYc and YcToRgb, and RgbRowsFor returns the
 * fastest pair of rows allowed by both a ceiling and the CPU.
 */
#include "rgb/rgb_rows.h"

#include <algorithm>

#include "colour/pixel_convert.h"

namespace kestrune {

void RgbToYcRowScalar(const std::uint8_t* rgb, std::int32_t channels, YcPixel* out, std::int32_t width) {
  // The pointer steps by `channels` but only bytes 0..2 are read, so RGBA alpha is skipped.
  for (std::int32_t x = 0; x < width; ++x, rgb += channels) out[x] = RgbToYc({rgb[0], rgb[1], rgb[2]});
}

void YcToRgbRowScalar(const YcPixel* in, std::uint8_t* rgb, std::int32_t channels, std::int32_t width) {
  for (std::int32_t x = 0; x < width; ++x, rgb += channels) {
    const Rgb8 c = YcToRgb(in[x]);
    rgb[0] = static_cast<std::uint8_t>(c.r);
    rgb[1] = static_cast<std::uint8_t>(c.g);
    rgb[2] = static_cast<std::uint8_t>(c.b);
  }
}

RgbRows RgbRowsFor(KernelLevel ceiling) {
  // Levels are compared by their order: a ceiling of kAvx2 on a CPU with kAvx512 gives the AVX2
  // rows, and a level below kSse2 gives the scalar ones.
  const KernelLevel level = std::min(ceiling, CpuKernelLevel());
  if (level >= KernelLevel::kAvx512) return {&RgbToYcRowAvx512, &YcToRgbRowAvx512};
  if (level >= KernelLevel::kAvx2) return {&RgbToYcRowAvx2, &YcToRgbRowAvx2};
  if (level >= KernelLevel::kSse2) return {&RgbToYcRowSse2, &YcToRgbRowSse2};
  return {&RgbToYcRowScalar, &YcToRgbRowScalar};
}

} // namespace kestrune
