// Every 8-bit colour as one 4096 x 4096 RGBA frame (row r holds red r / 16,
// green 16 (r % 16) + x / 256, blue x % 256; alpha varies), and what the
// module makes of it, a row at a time: through the host's YCbCr (the RGB
// rows), the module's row kernel under the current level table, and back to
// RGB, alpha kept, as kestrune-preview and the module's frames compute it.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "colour/kernel_tables.h"
#include "colour/level_table.h"
#include "colour/row_kernels.h"
#include "rgb/rgb_rows.h"

namespace kestrune::all_colours {

inline constexpr std::int32_t kSide = 4096;
inline constexpr std::size_t kPixels = std::size_t{kSide} * kSide;

// Row `row` (0..kSide - 1) of the frame: 4 * kSide bytes at `rgba`.
inline void FillRow(std::size_t row, std::uint8_t* rgba) {
  for (std::size_t x = 0; x < kSide; ++x) {
    const std::size_t i = row * kSide + x;
    std::uint8_t* p = rgba + 4 * x;
    p[0] = static_cast<std::uint8_t>(i >> 16);
    p[1] = static_cast<std::uint8_t>(i >> 8);
    p[2] = static_cast<std::uint8_t>(i);
    p[3] = static_cast<std::uint8_t>(i * 37 + (i >> 12));
  }
}

inline std::vector<std::uint8_t> Frame() {
  std::vector<std::uint8_t> frame(4 * kPixels);
  for (std::size_t row = 0; row < kSide; ++row) FillRow(row, &frame[4 * kSide * row]);
  return frame;
}

// One row of RGBA (kSide pixels, at `rgba`) through the module's round trip
// under level_table and kernel_tables, in place, with the fastest rows and
// kernel this CPU has; `yc` holds kSide pixels.
inline void ModuleRoundTrip(std::uint8_t* rgba, YcPixel* yc) {
  static const RgbRows rows = RgbRowsFor(KernelLevel::kAuto);
  static const RowKernel kernel = RowKernelFor(KernelLevel::kAuto);
  rows.to_yc(rgba, 4, yc, kSide);
  kernel(yc, kSide, level_table, kernel_tables);
  rows.to_rgb(yc, rgba, 4, kSide);
}

// The first row of `frame` (a filtered Frame()) that differs from the
// module's round trip of Frame() under the current tables, or -1.
inline std::int64_t FirstRowOffTheRoundTrip(const std::vector<std::uint8_t>& frame) {
  std::vector<std::uint8_t> expected(4 * kSide);
  std::vector<YcPixel> yc(kSide);
  for (std::size_t row = 0; row < kSide; ++row) {
    FillRow(row, expected.data());
    ModuleRoundTrip(expected.data(), yc.data());
    if (std::memcmp(expected.data(), &frame[4 * kSide * row], expected.size()) != 0)
      return static_cast<std::int64_t>(row);
  }
  return -1;
}

} // namespace kestrune::all_colours
