// Rows of 8-bit RGB (or RGBA) to the host's YCbCr and back, with the very
// formulas of colour/pixel_convert.h (RgbToYc, YcToRgb): one scalar row per
// direction that every faster row matches bit for bit, and the one place
// that picks among them.
#pragma once

#include <cstdint>

#include "colour/row_kernels.h"
#include "host/host_records.h"

namespace kestrune {

// Converts `width` pixels of `channels` bytes each (3: RGB, 4: RGBA, alpha
// ignored) to YCbCr with RgbToYc. Writes exactly out[0..width-1].
using RgbToYcRow = void (*)(const std::uint8_t* rgb, std::int32_t channels, YcPixel* out, std::int32_t width);

// Converts `width` YCbCr pixels (any 16-bit values) to RGB with YcToRgb,
// writing the first three bytes of each of the `width` pixels of `channels`
// bytes; alpha is left alone. Never reads or writes outside the two rows.
using YcToRgbRow = void (*)(const YcPixel* in, std::uint8_t* rgb, std::int32_t channels, std::int32_t width);

struct RgbRows {
  RgbToYcRow to_yc;
  YcToRgbRow to_rgb;
};

void RgbToYcRowScalar(const std::uint8_t* rgb, std::int32_t channels, YcPixel* out, std::int32_t width);
void YcToRgbRowScalar(const YcPixel* in, std::uint8_t* rgb, std::int32_t channels, std::int32_t width);
// SSE2.
void RgbToYcRowSse2(const std::uint8_t* rgb, std::int32_t channels, YcPixel* out, std::int32_t width);
void YcToRgbRowSse2(const YcPixel* in, std::uint8_t* rgb, std::int32_t channels, std::int32_t width);
// AVX2.
void RgbToYcRowAvx2(const std::uint8_t* rgb, std::int32_t channels, YcPixel* out, std::int32_t width);
void YcToRgbRowAvx2(const YcPixel* in, std::uint8_t* rgb, std::int32_t channels, std::int32_t width);
// The module's AVX-512 level (F, BW, VBMI, VNNI).
void RgbToYcRowAvx512(const std::uint8_t* rgb, std::int32_t channels, YcPixel* out, std::int32_t width);
void YcToRgbRowAvx512(const YcPixel* in, std::uint8_t* rgb, std::int32_t channels, std::int32_t width);

// The rows of the highest level at most `ceiling` that the CPU has (kNone:
// the scalar rows). RgbRowsFor(KernelLevel::kAuto) is asked once and kept
// by whoever converts frames.
RgbRows RgbRowsFor(KernelLevel ceiling);

} // namespace kestrune
