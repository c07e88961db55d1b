#include "preview/common/chart.h"

#include <algorithm>
#include <array>

namespace kestrune::preview {

using picture::MakeImage;

using picture::RgbImage;

namespace {

// The eight corners of the colour cube as bars: white, yellow, cyan, green,
// magenta, red, blue, black.
constexpr std::array<std::uint8_t, 3> kBars[] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                                 {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};

// Fully saturated colour at hue h in [0, 6): the six sectors of the wheel.
std::array<double, 3> Hue(double h) {
  const double rise = h - static_cast<int>(h);
  switch (static_cast<int>(h)) {
    case 0:
      return {1, rise, 0};
    case 1:
      return {1 - rise, 1, 0};
    case 2:
      return {0, 1, rise};
    case 3:
      return {0, 1 - rise, 1};
    case 4:
      return {rise, 0, 1};
    default:
      return {1, 0, 1 - rise};
  }
}

std::uint8_t ToByte(double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 1.0) * 255.0 + 0.5); }

} // namespace

RgbImage MakeChart(std::int32_t width, std::int32_t height) {
  RgbImage chart = MakeImage(width, height, false);
  const std::int32_t bar_rows = height / 8;
  const std::int32_t sweep_end = height * 3 / 4;
  const std::int32_t sweep_rows = sweep_end - bar_rows;
  const std::int32_t ramp_rows = height - sweep_end;
  for (std::int32_t row = 0; row < height; ++row) {
    for (std::int32_t x = 0; x < width; ++x) {
      std::uint8_t* p = chart.at(x, row);
      if (row < bar_rows) {
        const auto& bar = kBars[x * 8 / width];
        std::copy(bar.begin(), bar.end(), p);
      } else if (row < sweep_end) {
        const std::array<double, 3> colour = Hue(6.0 * x / width);
        // t runs 0 (white) .. 1 (full colour) .. 2 (black).
        const double t = 2.0 * (row - bar_rows) / (sweep_rows - 1);
        for (std::size_t c = 0; c < 3; ++c) p[c] = ToByte(t <= 1 ? 1 - t * (1 - colour[c]) : (2 - t) * colour[c]);
      } else {
        const std::uint8_t level = static_cast<std::uint8_t>(x * 255 / std::max(width - 1, 1));
        const std::int32_t ramp = (row - sweep_end) * 4 / ramp_rows; // 0 grey, 1 red, 2 green, 3 blue
        for (std::int32_t c = 0; c < 3; ++c) p[c] = ramp == 0 || ramp == c + 1 ? level : 0;
      }
    }
  }
  return chart;
}

} // namespace kestrune::preview
