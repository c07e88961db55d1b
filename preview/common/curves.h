// The three transfer curves (input level -> output level) as a picture.
#pragma once

#include <array>
#include <cstdint>

#include "host/host_records.h"
#include "module_runner/module_filter.h"
#include "picture/image.h"

namespace kestrune::preview {

using runner::LevelCurves;

using picture::RgbImage;

// Geometry of the curves picture: a 512 x 512 plot, two pixels per level on
// each axis, with room for the title above and the axis labels below and to
// the left.
struct CurvesLayout {
  static constexpr std::int32_t kPlotLeft = 56;
  static constexpr std::int32_t kPlotTop = 80;
  static constexpr std::int32_t kCell = 2;
  static constexpr std::int32_t kPlotSize = 256 * kCell;
  static constexpr std::int32_t kWidth = kPlotLeft + kPlotSize + 24;
  static constexpr std::int32_t kHeight = kPlotTop + kPlotSize + 48;

  // Top-left pixel of the 2 x 2 cell that marks output `out` at input `in`.
  static constexpr std::int32_t X(int in) { return kPlotLeft + in * kCell; }
  static constexpr std::int32_t Y(int out) { return kPlotTop + (255 - out) * kCell; }
};

// RGB picture of CurvesLayout's size on a dark ground: grid lines every 32
// levels, axes labelled 0, 64, 128, 192, 255, a title with the nine slider
// values and the palette size, and each channel's curve drawn as a
// staircase (a cell at (v, curve[v]) and a riser at every break) in its own
// colour. Curves add where they meet: red and green show yellow, all three
// white.
RgbImage DrawCurves(const LevelCurves& curves, const std::array<std::int32_t, kSliderCount>& sliders);

} // namespace kestrune::preview
