// The words that describe the module's settings to the user: the groups'
// values and the palette they allow.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "describe/level_curves.h"
#include "host/host_records.h"
#include "host/slider_layout.h"

namespace kestrune::describe {

using Sliders = std::array<std::int32_t, kSliderCount>;

// Distinct output levels per channel: what 8-bit input can reach.
std::array<int, kChannelCount> ReachedLevels(const LevelCurves& curves);

// The three values of slider group `group` (kLevelsGroup, kGamma1Group,
// kGamma2Group) as "R,G,B".
std::string GroupText(const Sliders& sliders, int group);

// Colours the levels sliders allow: levels R x G x B.
std::int64_t PaletteSize(const Sliders& sliders);

// The palette the sliders allow and the part of it 8-bit input reaches:
// what the command line's settings line says and the page words.
struct Palette {
  std::array<std::int64_t, kChannelCount> levels{};           // levels R, G, B
  std::int64_t colours = 0;                                   // their product
  std::array<std::vector<int>, kChannelCount> reached_levels; // each channel's output levels, ascending
  std::int64_t reached_colours = 0;                           // the product of their counts
};
Palette PaletteOf(const Sliders& sliders, const LevelCurves& curves);

// One line for the user: each group's key and values and the palette size, e.g.
// "levels 5,5,5  gamma1 100,100,100  gamma2 100,100,100  palette 125 colours (5 x 5 x 5)", noting when the gammas
// leave some levels unreachable from 8-bit input.
std::string DescribeSettings(const Sliders& sliders, const LevelCurves& curves);

} // namespace kestrune::describe
