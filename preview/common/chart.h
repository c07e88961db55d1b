// A colour test chart to filter when no picture is at hand.
#pragma once

#include <cstdint>

#include "picture/image.h"

namespace kestrune::preview {

using picture::RgbImage;

inline constexpr std::int32_t kChartWidth = 512;
inline constexpr std::int32_t kChartHeight = 320;

// RGB, width x height (each at least 8). The top eighth holds eight bars,
// the corners of the colour cube: white, yellow, cyan, green, magenta, red,
// blue, black. Down to three quarters of the height the hue sweeps from left
// to right (red, yellow, green, cyan, blue, magenta, red), running from white
// at the top through full colour to black at the bottom. The last quarter
// holds four ramps from 0 to 255 across the width: grey, red, green and
// blue, so every level of each channel appears when the width is 256 or
// more.
RgbImage MakeChart(std::int32_t width = kChartWidth, std::int32_t height = kChartHeight);

} // namespace kestrune::preview
