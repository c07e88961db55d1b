// What the command line and the settings page show of the settings: the
// one-line description with the palette, the colour chart and the curves
// picture.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

#include "module_runner/module_filter.h"
#include "preview/common/chart.h"
#include "preview/common/curves.h"
#include "preview/common/settings_text.h"
#include "preview_support.h"

namespace kestrune {

using picture::RgbImage;
using runner::ModuleFilter;
namespace {

using namespace preview;

using testing::Request;

TEST(DescribeSettings, GivesThePaletteAndWhatInputReaches) {
  ModuleFilter filter(KESTRUNE_MODULE_PATH, 1);
  filter.Apply(Request({3, 4, 5, 100, 100, 100, 100, 100, 100}));
  EXPECT_EQ(DescribeSettings(filter.sliders(), filter.Curves()),
            "levels 3,4,5  gamma1 100,100,100  gamma2 100,100,100  palette 60 colours (3 x 4 x 5)");
  // gamma1 1 raises v / 255 to the power 100: only the top few inputs leave level 0.
  filter.Apply(Request({256, 2, 2, 1, 100, 100, 100, 100, 100}));
  const std::string text = DescribeSettings(filter.sliders(), filter.Curves());
  const std::array<int, 3> reached = ReachedLevels(filter.Curves());
  EXPECT_LT(reached[0], 256);
  EXPECT_EQ(reached[1], 2);
  EXPECT_EQ(text,
            "levels 256,2,2  gamma1 1,100,100  gamma2 100,100,100  palette 1024 colours (256 x 2 x 2), of which "
            "8-bit input reaches " +
                std::to_string(reached[0] * 4) + " (" + std::to_string(reached[0]) + " x 2 x 2)");
}

TEST(Chart, HoldsEveryLevelOfEveryChannelAndTheSixHues) {
  const RgbImage chart = MakeChart();
  ASSERT_EQ(chart.width, kChartWidth);
  ASSERT_EQ(chart.height, kChartHeight);
  std::set<std::uint8_t> levels[3];
  std::set<std::array<std::uint8_t, 3>> colours;
  for (std::size_t i = 0; i < chart.pixel_count(); ++i) {
    const std::array<std::uint8_t, 3> p = {chart.pixels[3 * i], chart.pixels[3 * i + 1], chart.pixels[3 * i + 2]};
    colours.insert(p);
    for (std::size_t c = 0; c < 3; ++c) levels[c].insert(p[c]);
  }
  for (const auto& channel : levels) EXPECT_EQ(channel.size(), 256u);
  for (const std::array<std::uint8_t, 3>& primary : {std::array<std::uint8_t, 3>{255, 0, 0},
                                                     {255, 255, 0},
                                                     {0, 255, 0},
                                                     {0, 255, 255},
                                                     {0, 0, 255},
                                                     {255, 0, 255},
                                                     {255, 255, 255},
                                                     {0, 0, 0}}) {
    EXPECT_EQ(colours.count(primary), 1u) << int(primary[0]) << "," << int(primary[1]) << "," << int(primary[2]);
  }
}

// Red keeps 2 levels, green and blue all 256: the red staircase stands
// alone, the green and blue diagonals coincide (cyan), and where all three
// meet, at (0, 0) and (255, 255), the cell is white.
TEST(Curves, DrawsEachChannelInItsCellsAndMixesWhereTheyMeet) {
  ModuleFilter filter(KESTRUNE_MODULE_PATH, 1);
  filter.Apply(Request({2, 256, 256, 100, 100, 100, 100, 100, 100}));
  const RgbImage picture = DrawCurves(filter.Curves(), filter.sliders());
  ASSERT_EQ(picture.width, CurvesLayout::kWidth);
  ASSERT_EQ(picture.height, CurvesLayout::kHeight);
  const auto cell = [&](int in, int out) {
    const std::uint8_t* p = picture.at(CurvesLayout::X(in) + 1, CurvesLayout::Y(out) + 1);
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  const std::array<int, 3> red = {255, 64, 64};
  const std::array<int, 3> cyan = {80, 255, 255}; // green (64, 255, 64) and blue (80, 120, 255)
  const std::array<int, 3> white = {255, 255, 255};
  EXPECT_EQ(cell(64, 0), red);
  EXPECT_EQ(cell(64, 64), cyan);
  EXPECT_EQ(cell(200, 255), red);
  EXPECT_EQ(cell(128, 100), red); // the riser at the break 127 -> 128
  EXPECT_EQ(cell(0, 0), white);
  EXPECT_EQ(cell(255, 255), white);
  EXPECT_NE(cell(200, 100), red); // off every curve: ground or grid
  EXPECT_NE(cell(200, 100), cyan);
}

} // namespace
} // namespace kestrune
