// The per-pixel round trip YCbCr -> 8-bit RGB -> level table -> YCbCr.
// This scalar routine is the arithmetic truth: every faster row kernel must
// produce the same y, cb and cr, bit for bit, for every 16-bit input.
#pragma once

#include <cstdint>

#include "colour/level_table.h"
#include "host/host_records.h"

namespace kestrune {

// Clamps to at most 255 first, then to at least 0.
constexpr std::int32_t ClampToByte(std::int32_t v) {
  v = v > 255 ? 255 : v;
  return v < 0 ? 0 : v;
}

// 8-bit red, green and blue, each 0..255.
struct Rgb8 {
  std::int32_t r;
  std::int32_t g;
  std::int32_t b;
};

// To RGB: YCbCr to 8-bit RGB. All arithmetic is signed 32-bit; >> is an
// arithmetic shift (floor division by 65536). No intermediate exceeds about
// 3.7e8 in magnitude for any 16-bit input.
//   Y = 4080 y
//   R = clamp((Y + 5720 cr + 32768) >> 16)
//   G = clamp((Y - 1404 cb - 2914 cr + 32768) >> 16)
//   B = clamp((Y + 7230 cb + 32768) >> 16)
// The coefficient of y, those of each channel (R, G, B) on (cb, cr), and the
// rounding term; the row kernels derive their constants from these.
inline constexpr std::int32_t kInLuma = 4080;
inline constexpr std::int32_t kInChroma[3][2] = {{0, 5720}, {-1404, -2914}, {7230, 0}};
inline constexpr std::int32_t kInRounding = 32768;

inline Rgb8 YcToRgb(YcPixel in) {
  const std::int32_t luma = kInLuma * in.y + kInRounding;
  const auto channel = [&](int c) {
    return ClampToByte((luma + kInChroma[c][0] * in.cb + kInChroma[c][1] * in.cr) >> 16);
  };
  return {channel(0), channel(1), channel(2)};
}

// To YCbCr: 8-bit RGB (each 0..255) back to YCbCr; only y is rounded.
//   y  = (314659 R + 617517 G + 120512 B + 32768) >> 16   in 0..4096
//   cb = (526344 B - 177631 R - 348713 G) >> 16           in -2048..2047
//   cr = (526344 R - 440750 G - 85594 B) >> 16            in -2048..2047
// The coefficients per output (y, cb, cr) and channel (R, G, B), and the
// rounding term per output; the row kernels derive their constants from
// these.
inline constexpr std::int32_t kBackCoefficients[3][3] = {
    {314659, 617517, 120512}, {-177631, -348713, 526344}, {526344, -440750, -85594}};
inline constexpr std::int32_t kBackRounding[3] = {32768, 0, 0};

inline YcPixel RgbToYc(Rgb8 in) {
  const auto output = [&](int o) {
    const std::int32_t sum = kBackCoefficients[o][0] * in.r + kBackCoefficients[o][1] * in.g +
                             kBackCoefficients[o][2] * in.b + kBackRounding[o];
    return static_cast<std::int16_t>(sum >> 16);
  };
  return {output(0), output(1), output(2)};
}

// The round trip: each RGB channel through its 256 entries of the table
// (R' = table[R], G' = table[256 + G], B' = table[512 + B]), then back.
inline YcPixel ConvertPixel(YcPixel in, const std::int32_t* table) {
  const Rgb8 rgb = YcToRgb(in);
  return RgbToYc({table[rgb.r], table[kLevelsPerChannel + rgb.g], table[2 * kLevelsPerChannel + rgb.b]});
}

// Converts the first `width` pixels of one row in place (none if width <= 0).
void ConvertRowScalar(YcPixel* row, std::int32_t width, const LevelTable& table);

} // namespace kestrune
