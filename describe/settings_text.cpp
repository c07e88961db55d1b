/*
 * Turns slider values into text and works out the palette they allow. The levels sliders give the
 * allowed colours as the product of the red, green and blue level counts. The curves give the
 * levels 8-bit input actually reaches, counted as the distinct outputs over the 256 inputs of each
 * channel. DescribeSettings combines both into the one line shown to the user.
 */
#include "describe/settings_text.h"

#include <set>

namespace kestrune::describe {

std::string GroupText(const Sliders& sliders, int group) {
  std::string text;
  for (int channel = 0; channel < kChannelCount; ++channel) {
    if (channel > 0) text += ",";
    // Values are joined by commas with no spaces: levels of 5, 8 and 5 give "5,8,5".
    text += std::to_string(sliders[static_cast<std::size_t>(SliderIndex(group, channel))]);
  }
  return text;
}

std::array<int, kChannelCount> ReachedLevels(const LevelCurves& curves) {
  std::array<int, kChannelCount> reached{};
  for (std::size_t c = 0; c < kChannelCount; ++c) {
    // The set drops duplicate outputs; a curve sending every input to either 0 or 255 counts 2.
    reached[c] = static_cast<int>(std::set<std::uint8_t>(curves[c].begin(), curves[c].end()).size());
  }
  return reached;
}

namespace {

using ChannelCounts = std::array<std::int64_t, kChannelCount>;

ChannelCounts LevelsOf(const Sliders& sliders) {
  ChannelCounts levels{};
  for (int c = 0; c < kChannelCount; ++c) {
    levels[static_cast<std::size_t>(c)] = sliders[static_cast<std::size_t>(SliderIndex(kLevelsGroup, c))];
  }
  return levels;
}

std::int64_t Product(const ChannelCounts& counts) {
  std::int64_t product = 1;
  for (const std::int64_t count : counts) product *= count;
  return product;
}

// The product written out: "5 x 8 x 5".
std::string ProductText(const ChannelCounts& counts) {
  std::string text;
  // Only the first count has no separator before it.
  for (const std::int64_t count : counts) text += (text.empty() ? "" : " x ") + std::to_string(count);
  return text;
}

} // namespace

std::int64_t PaletteSize(const Sliders& sliders) { return Product(LevelsOf(sliders)); }

Palette PaletteOf(const Sliders& sliders, const LevelCurves& curves) {
  Palette palette;
  palette.levels = LevelsOf(sliders);
  palette.colours = Product(palette.levels);
  ChannelCounts reached{};
  for (std::size_t c = 0; c < kChannelCount; ++c) {
    const std::set<std::uint8_t> levels(curves[c].begin(), curves[c].end());
    // A std::set iterates in ascending order, so the stored levels are ascending and distinct.
    palette.reached_levels[c].assign(levels.begin(), levels.end());
    reached[c] = static_cast<std::int64_t>(levels.size());
  }
  palette.reached_colours = Product(reached);
  return palette;
}

std::string DescribeSettings(const Sliders& sliders, const LevelCurves& curves) {
  std::string text;
  for (int group = 0; group < kGroupCount; ++group) {
    // Two spaces follow each group, which also separates the last group from "palette".
    text += std::string(kGroupKeys[group]) + " " + GroupText(sliders, group) + "  ";
  }
  const Palette palette = PaletteOf(sliders, curves);
  text += "palette " + std::to_string(palette.colours) + " colours (" + ProductText(palette.levels) + ")";
  // Only added when the reached product differs: levels 5,5,5 allow 125, and if red's curve
  // reaches only 4 levels the line adds ", of which 8-bit input reaches 100 (4 x 5 x 5)".
  if (palette.reached_colours != palette.colours) {
    ChannelCounts reached{};
    // The counts are taken again from the stored level lists, since Palette keeps only their
    // product.
    for (std::size_t c = 0; c < kChannelCount; ++c) {
      reached[c] = static_cast<std::int64_t>(palette.reached_levels[c].size());
    }
    text +=
        ", of which 8-bit input reaches " + std::to_string(palette.reached_colours) + " (" + ProductText(reached) + ")";
  }
  return text;
}

} // namespace kestrune::describe
