// The module driven by kestrune-preview's library: the RGB round trip, the
// level table read through the module, slider moves, pictures, the chart,
// the curves picture and the progress bar.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "colour/level_table.h"
#include "colour/pixel_convert.h"
#include "errors/error.h"
#include "module_runner/module_filter.h"
#include "preview/cli/progress.h"
#include "preview/common/chart.h"
#include "preview/common/curves.h"
#include "preview/common/settings_text.h"
#include "preview_support.h"
#include "test_support.h"

namespace kestrune {

using picture::MakeImage;
using runner::ModuleFilter;
using runner::PixelsOf;
using runner::SliderRequest;
namespace {

using namespace preview;

using kestrune::testing::Sliders;

SliderRequest Request(const Sliders& sliders, bool link = false) {
  SliderRequest request;
  for (std::size_t i = 0; i < sliders.size(); ++i) request.values[i] = sliders[i];
  request.link = link;
  return request;
}

// What the tool promises: a picture goes in with RgbToYc and comes out with
// YcToRgb unchanged, for every 8-bit colour. Its level table read-out and
// its exact identity at levels 256 rest on this.
TEST(RgbRoundTrip, IsTheIdentityOnEveryEightBitColour) {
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

// The table read through the loaded module equals the one the filter's code
// builds for the same sliders.
TEST(ModuleFilter, ReadsTheModulesLevelTable) {
  ModuleFilter filter(KESTRUNE_MODULE_PATH, 4);
  const Sliders cases[] = {kestrune::testing::kDefaultSliders,
                           kestrune::testing::kIdentitySliders,
                           {2, 7, 256, 1, 100, 260, 260, 1, 100},
                           {3, 256, 5, 200, 50, 100, 100, 200, 33}};
  for (const Sliders& sliders : cases) {
    filter.Apply(Request(sliders));
    const LevelCurves curves = filter.Curves();
    BuildLevelTable(sliders.data());
    for (std::size_t c = 0; c < 3; ++c) {
      for (std::size_t v = 0; v < 256; ++v) {
        ASSERT_EQ(curves[c][v], level_table.entries[c * 256 + v]) << "channel " << c << " level " << v;
      }
    }
  }
}

TEST(ModuleFilter, MovesSlidersThroughTheModule) {
  ModuleFilter filter(KESTRUNE_MODULE_PATH, 2);
  EXPECT_EQ(filter.sliders(), kestrune::testing::kDefaultSliders);

  SliderRequest request;
  request.values[1] = 8;   // G levels
  request.values[8] = 150; // gamma2 B
  filter.Apply(request);
  EXPECT_EQ(filter.sliders(), (Sliders{5, 8, 5, 100, 100, 100, 100, 100, 150}));

  request.link = true; // the module spreads each move over its group
  filter.Apply(request);
  EXPECT_EQ(filter.sliders(), (Sliders{8, 8, 8, 100, 100, 100, 150, 150, 150}));
}

// Every pixel's channels go through the table, whatever the bands and
// threads; alpha stays.
TEST(ModuleFilter, FiltersPicturesChannelByChannel) {
  RgbImage chart = testing::SmallChart();
  RgbImage with_alpha = MakeImage(chart.width, chart.height, true);
  for (std::size_t i = 0; i < chart.pixel_count(); ++i) {
    std::copy_n(&chart.pixels[3 * i], 3, &with_alpha.pixels[4 * i]);
    with_alpha.pixels[4 * i + 3] = static_cast<std::uint8_t>(i * 7);
  }
  const Sliders sliders = {3, 6, 2, 70, 100, 180, 100, 130, 100};
  for (const auto& [bands, threads] : {std::pair{1, 1}, std::pair{7, 3}, std::pair{64, 0}}) {
    ModuleFilter filter(KESTRUNE_MODULE_PATH, bands);
    filter.Apply(Request(sliders));
    const LevelCurves curves = filter.Curves();
    for (const RgbImage& before : {chart, with_alpha}) {
      RgbImage after = before;
      filter.Filter(after, threads);
      // From the picture converted once, as the page's server filters each
      // move: the same pixels, every time (the converted frame is copied,
      // never filtered in place).
      standin::HostFrame converted(before.width, before.height);
      filter.ToHost(before, converted, threads);
      for (int pass = 0; pass < 2; ++pass) {
        RgbImage again = before;
        filter.Filter(converted, again, threads);
        ASSERT_TRUE(again.pixels == after.pixels) << pass;
      }
      for (std::size_t i = 0; i < before.pixel_count(); ++i) {
        const std::size_t at = i * static_cast<std::size_t>(before.channels());
        for (std::size_t c = 0; c < 3; ++c) ASSERT_EQ(after.pixels[at + c], curves[c][before.pixels[at + c]]) << i;
        if (before.has_alpha) {
          ASSERT_EQ(after.pixels[at + 3], before.pixels[at + 3]) << i;
        }
      }
    }
  }
}

// Rows filtered in bands converted around the module's own, through chunk
// frames of any height and bands of any size, come out as Filter gives them;
// rows outside the range (clipped to the picture) and alpha stay as they
// were. Filter afterwards runs with the host's own bands again.
TEST(ModuleFilter, FiltersRowsInBandsAsFilterDoes) {
  RgbImage chart = testing::SmallChart();
  RgbImage with_alpha = MakeImage(chart.width, chart.height, true);
  for (std::size_t i = 0; i < chart.pixel_count(); ++i) {
    std::copy_n(&chart.pixels[3 * i], 3, &with_alpha.pixels[4 * i]);
    with_alpha.pixels[4 * i + 3] = static_cast<std::uint8_t>(i * 7);
  }
  ModuleFilter filter(KESTRUNE_MODULE_PATH, 3);
  filter.Apply(Request({3, 6, 2, 70, 100, 180, 100, 130, 100}));
  const std::int32_t h = chart.height;
  struct Case {
    std::int32_t chunk_rows, band_rows;
    BandRows rows;
  };
  const Case cases[] = {{h, 1000, {0, h}},
                        {5, 1, {0, h}},
                        {7, 3, {2, h - 3}},
                        {1, 1, {h - 1, h}},
                        {h + 10, 4, {-3, h + 5}},
                        {8, 2, {9, 9}},
                        {ModuleFilter::RowsPerChunk(chart.width), ModuleFilter::RowsPerBand(chart.width), {0, h}}};
  for (const RgbImage& before : {chart, with_alpha}) {
    RgbImage filtered = before;
    filter.Filter(filtered, 0);
    for (const Case& c : cases) {
      RgbImage expected = before;
      const std::int32_t first = std::max(c.rows.first, 0);
      const std::int32_t end = std::min(c.rows.end, h);
      if (first < end) {
        std::copy(filtered.at(0, first), filtered.at(0, end), expected.at(0, first));
      }
      RgbImage got = before;
      standin::HostFrame chunk(before.width, c.chunk_rows);
      filter.FilterInBands(PixelsOf(got), c.rows, chunk, c.band_rows);
      ASSERT_TRUE(got.pixels == expected.pixels)
          << "chunk " << c.chunk_rows << ", bands of " << c.band_rows << ", rows " << c.rows.first << ".." << c.rows.end
          << ", channels " << before.channels();
    }
    RgbImage again = before;
    filter.Filter(again, 0);
    EXPECT_TRUE(again.pixels == filtered.pixels);
  }
}

TEST(ModuleFilter, NamesTheModuleItCannotLoad) {
  try {
    ModuleFilter filter("/nonexistent/kestrune.so", 1);
    ADD_FAILURE() << "loaded";
  } catch (const Error& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("/nonexistent/kestrune.so: cannot load module")) << error.what();
  }
}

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

TEST(Progress, DrawsOnlyWhenEnabledAndClearsItsLine) {
  for (bool enabled : {false, true}) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
      Progress progress(2, out, enabled, std::chrono::milliseconds(0));
      progress.Advance();
      progress.Print("a.png: not a PNG file");
      progress.Advance();
    }
    std::rewind(out);
    std::string text(4096, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), out));
    std::fclose(out);
    if (!enabled) {
      EXPECT_EQ(text, "a.png: not a PNG file\n");
    } else {
      EXPECT_NE(text.find("[###############---------------] 1/2"), std::string::npos) << text;
      EXPECT_NE(text.find("\r\033[Ka.png: not a PNG file\n"), std::string::npos) << text;
      EXPECT_NE(text.find("[##############################] 2/2"), std::string::npos) << text;
      EXPECT_TRUE(text.ends_with("\r\033[K")) << text;
    }
  }
}

} // namespace
} // namespace kestrune
