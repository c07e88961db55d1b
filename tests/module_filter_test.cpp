// The module loaded by path and driven as the host drives it
// (runner::ModuleFilter): the level table read through the module, slider
// moves, pictures filtered whole and in bands, a module it cannot load.
#include <gtest/gtest.h>

#include <algorithm>

#include "colour/level_table.h"
#include "errors/error.h"
#include "module_runner/module_filter.h"
#include "preview_support.h"
#include "test_support.h"

namespace kestrune {

using picture::RgbImage;
using runner::LevelCurves;
using runner::ModuleFilter;
using runner::PixelsOf;
using runner::SliderRequest;
namespace {

using kestrune::testing::Request;
using kestrune::testing::Sliders;
using kestrune::testing::WithAlpha;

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
  const RgbImage chart = testing::SmallChart();
  const RgbImage with_alpha = WithAlpha(chart);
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
  const RgbImage chart = testing::SmallChart();
  const RgbImage with_alpha = WithAlpha(chart);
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

} // namespace
} // namespace kestrune
