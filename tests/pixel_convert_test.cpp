/*
 * Tests the pixel conversion path. Each parameterized case builds the shared level table from a
 * set of slider values, then passes one Y/Cb/Cr pixel through ConvertPixel with that table's
 * entries and expects an exact result. A sweep over extreme inputs checks that every output stays
 * within the nominal ranges. An exhaustive loop checks that RgbToYc followed by YcToRgb gives back
 * every 8-bit colour.
 */
#include "colour/pixel_convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "module_runner/host_frame.h"
#include "test_support.h"

namespace kestrune {
namespace {

using standin::operator==;
using testing::Sliders;
using testing::Uniform;

// One parameterized case: the name labels the test, the sliders build the table, and in must
// convert exactly to out.
struct PixelCase {
  std::string name;
  Sliders sliders;
  YcPixel in;
  YcPixel out;
};

class PixelRoundTripTest : public ::testing::TestWithParam<PixelCase> {};

TEST_P(PixelRoundTripTest, ConvertsToTheExpectedPixel) {
  const PixelCase& c = GetParam();
  // BuildLevelTable fills the global level_table, so it must run before ConvertPixel reads
  // level_table.entries; each case rebuilds it rather than relying on an earlier case's table.
  BuildLevelTable(c.sliders.data());
  const YcPixel out = ConvertPixel(c.in, level_table.entries);
  EXPECT_TRUE(out == c.out) << ::testing::PrintToString(out);
}

// Slider values away from the defaults, including the extremes 1 and 1023; the Odd cases expect
// the same outputs for black, white and the maxima as the defaults do.
constexpr Sliders kOddSliders = {2, 7, 256, 1, 260, 1023, 40, 100, 999};

INSTANTIATE_TEST_SUITE_P(
    Figures, PixelRoundTripTest,
    ::testing::Values(PixelCase{"BlackDefaults", testing::kDefaultSliders, {0, 0, 0}, {0, 0, 0}},
                      PixelCase{"BlackOdd", kOddSliders, {0, 0, 0}, {0, 0, 0}},
                      PixelCase{"WhiteDefaults", testing::kDefaultSliders, {4096, 0, 0}, {4096, 0, 0}},
                      PixelCase{"WhiteOdd", kOddSliders, {4096, 0, 0}, {4096, 0, 0}},
                      PixelCase{"MidGreyDefaults", testing::kDefaultSliders, {2048, 0, 0}, {2056, 0, 0}},
                      PixelCase{"MidGreyIdentity", testing::kIdentitySliders, {2048, 0, 0}, {2056, 0, 0}},
                      PixelCase{"ColourIdentity", testing::kIdentitySliders, {1000, 500, -300}, {1000, 496, -301}},
                      PixelCase{"ColourDefaults", testing::kDefaultSliders, {1000, 500, -300}, {1146, 514, -84}},
                      PixelCase{"MaximaDefaults", testing::kDefaultSliders, {32767, 32767, 32767}, {1693, 1356, 1714}},
                      PixelCase{"MaximaOdd", kOddSliders, {32767, 32767, 32767}, {1693, 1356, 1714}},
                      PixelCase{"MaximaLevels2", Uniform(2, 100, 100), {32767, 32767, 32767}, {1693, 1356, 1714}},
                      // (-32768, -32768, -32768) gives RGB (0, 119, 0).
                      PixelCase{
                          "MinimaIdentity", testing::kIdentitySliders, {-32768, -32768, -32768}, {1121, -634, -801}}),
    testing::CaseName());

// Every output lies in the host's nominal range, whatever the input and table.
TEST(PixelRoundTrip, OutputStaysInNominalRangeForExtremeInputs) {
  // Each edge of the nominal ranges, one step to either side of it, and both int16 limits; the
  // triple loop tries all 11^3 = 1331 combinations with each table.
  const std::int16_t values[] = {INT16_MIN, -2049, -2048, -1, 0, 1, 2047, 2048, 4096, 4097, INT16_MAX};
  for (const Sliders& sliders : {testing::kDefaultSliders, kOddSliders, Uniform(2, 1, 1023)}) {
    BuildLevelTable(sliders.data());
    for (std::int16_t y : values) {
      for (std::int16_t cb : values) {
        for (std::int16_t cr : values) {
          const YcPixel out = ConvertPixel({y, cb, cr}, level_table.entries);
          ASSERT_TRUE(out.y >= 0 && out.y <= 4096 && out.cb >= -2048 && out.cb <= 2047 && out.cr >= -2048 &&
                      out.cr <= 2047)
              << y << " " << cb << " " << cr;
        }
      }
    }
  }
}

// A picture goes in with RgbToYc and comes out with YcToRgb unchanged, for
// every 8-bit colour: kestrune-preview's level table read-out and its exact
// identity at levels 256 rest on this.
TEST(RgbRoundTrip, IsTheIdentityOnEveryEightBitColour) {
  // Largest per-channel difference seen over all 256^3 colours; it must stay 0 for the round trip
  // to be exact.
  int worst = 0;
  for (int r = 0; r < 256; ++r) {
    for (int g = 0; g < 256; ++g) {
      for (int b = 0; b < 256; ++b) {
        const Rgb8 back = YcToRgb(RgbToYc({r, g, b}));
        worst = std::max({worst, std::abs(back.r - r), std::abs(back.g - g), std::abs(back.b - b)});
      }
    }
  }
  EXPECT_EQ(worst, 0);
}

} // namespace
} // namespace kestrune
