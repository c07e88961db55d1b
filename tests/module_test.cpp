// The module end to end, as the host drives it: loaded by path, a live
// record built from its declaration, entries called through the record.
#include <gtest/gtest.h>

#include "colour/level_table.h"
#include "colour/pixel_convert.h"
#include "module_runner/module_loader.h"
#include "module_runner/standin_host.h"
#include "test_cases/kernel_cases.h"
#include "test_support.h"

namespace kestrune {
namespace {

using standin::HostFrame;
using standin::LoadedModule;
using standin::operator==;
using standin::StandInHost;

TEST(Module, DefaultsThenLinkedSliderThenThreadedFrame) {
  LoadedModule module(KESTRUNE_MODULE_PATH);
  StandInHost host(module.declaration(), {.band_count = 12, .thread_count = 4});
  EXPECT_EQ(host.sliders(), testing::kDefaultSliders);
  EXPECT_EQ(host.checkbox(), 1);

  // Under the defaults (1000, 500, -300) becomes (1146, 514, -84).
  HostFrame frame(37, 29, 41);
  frame.Fill({1000, 500, -300});
  EXPECT_EQ(host.ProcessFrame(frame), 1);
  EXPECT_TRUE(frame.at(36, 28) == (YcPixel{1146, 514, -84}));

  // The user drags "G(階調)" to 2: the linked group follows. The pixel's RGB
  // (36, 65, 117) then maps to (0, 0, 0).
  host.sliders()[1] = 2;
  EXPECT_EQ(host.SettingChanged(SliderChangeCode(1)), 1);
  EXPECT_EQ(host.sliders(), (testing::Sliders{2, 2, 2, 100, 100, 100, 100, 100, 100}));
  EXPECT_EQ(host.refresh_calls(), 1);

  frame.Fill({1000, 500, -300});
  frame.at(0, 0) = {3000, 100, 200}; // RGB (205, 176, 198) -> (255, 255, 255)
  EXPECT_EQ(host.ProcessFrame(frame), 1);
  EXPECT_TRUE(frame.at(0, 0) == (YcPixel{4096, 0, 0}));
  for (int row = 0; row < frame.height(); ++row) {
    for (int x = row == 0 ? 1 : 0; x < frame.width(); ++x) ASSERT_TRUE(frame.at(x, row) == (YcPixel{0, 0, 0}));
  }
  EXPECT_TRUE(frame.OutsideImageUntouched());
}

// The loaded module and the filter's code linked into this test agree on a
// random frame, with and without the host's threads.
TEST(Module, MatchesTheLinkedCode) {
  LoadedModule module(KESTRUNE_MODULE_PATH);
  const testing::Sliders sliders = {4, 9, 256, 33, 100, 260, 180, 1, 100};
  BuildLevelTable(sliders.data());

  for (bool threaded : {true, false}) {
    StandInHost host(module.declaration(), {.offer_run_parallel = threaded, .band_count = 8, .thread_count = 8});
    host.sliders() = sliders;
    HostFrame frame(301, 77, 320);
    frame.FillRandom(42);
    const HostFrame before(frame);
    host.ProcessFrame(frame);
    for (int row = 0; row < frame.height(); ++row) {
      for (int x = 0; x < frame.width(); ++x) {
        ASSERT_TRUE(frame.at(x, row) == ConvertPixel(before.at(x, row), level_table.entries)) << x << "," << row;
      }
    }
    EXPECT_TRUE(frame.OutsideImageUntouched());
  }
}

// The module's ProcessFrame (with the kernel it picks for this CPU), bands
// on the host's threads, on every frame shape against no-access pages: a
// read or write past the image faults.
TEST(Module, MatchesScalarOnEveryFrameShape) {
  LoadedModule module(KESTRUNE_MODULE_PATH);
  const testing::Sliders sliders = {3, 7, 16, 33, 100, 260, 180, 1, 100};
  BuildLevelTable(sliders.data());
  StandInHost host(module.declaration(), {.band_count = 2, .thread_count = 2});
  host.sliders() = sliders;
  const auto process = [&host](HostFrame& frame) { EXPECT_EQ(host.ProcessFrame(frame), 1); };
  for (const std::string& failure : kernel_cases::CheckFrameShapes(process, 1)) ADD_FAILURE() << failure;
}

} // namespace
} // namespace kestrune
