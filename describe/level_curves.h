// The three transfer curves of a filter setting, as the tools read them off
// the module's output and the page shows them.
#pragma once

#include <array>
#include <cstdint>

#include "host/slider_layout.h"

namespace kestrune::describe {

// curves[c][v]: output level for input level v of channel c (kRed, kGreen,
// kBlue).
using LevelCurves = std::array<std::array<std::uint8_t, 256>, kChannelCount>;

} // namespace kestrune::describe
