/*
 * Tests the level-table builder: BuildLevelTable reads a nine-slider array (levels, then gamma1,
 * then gamma2, each for red, green and blue) and fills the shared level_table.entries with three
 * 256-entry channel maps, red first, while recording the sanitised values in level_key.
 * Parameterised cases compare each channel with a StepMap of expected outputs, and further tests
 * check clamping of out-of-range sliders, fixed endpoints, key packing, agreement with the C
 * library's pow, and whether a build reruns. Every test reuses the one global table, so each reads
 * it right after its own build.
 */
#include "colour/level_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "colour/portable_pow.h"
#include "host/slider_layout.h"
#include "test_support.h"
#include "win32/crosscheck_scenarios.h"

namespace kestrune {
namespace {

using testing::Sliders;
using testing::Uniform;

// A channel map described by its distinct outputs and the input levels at
// which each next output begins.
struct StepMap {
  // Distinct outputs in input order; there must be exactly one more output than there are breaks.
  std::vector<int> outputs;
  // Ascending inputs; the output changes at each one.
  std::vector<int> breaks;

  int At(int v) const {
    // upper_bound counts the breaks at or below v, which is the index of the output in force. For
    // kFiveLevels, At(96) passes 32 and 96, giving outputs[2] = 128, and At(31) gives 0.
    const auto steps_passed = std::upper_bound(breaks.begin(), breaks.end(), v) - breaks.begin();
    return outputs[static_cast<std::size_t>(steps_passed)];
  }
};

// Five outputs need four breaks; the outputs change at 32, 96, 160 and 224.
const StepMap kFiveLevels = {{0, 64, 128, 191, 255}, {32, 96, 160, 224}};

// Breaks at every input from 1 to 255 make At(v) return v itself.
StepMap Identity() {
  StepMap map;
  for (int v = 0; v < 256; ++v) map.outputs.push_back(v);
  for (int v = 1; v < 256; ++v) map.breaks.push_back(v);
  return map;
}

// Copies channel c's 256 entries out of the global table, so later builds don't change the copy.
std::vector<int> Channel(int c) { return {level_table.entries + c * 256, level_table.entries + (c + 1) * 256}; }

struct LevelMapCase {
  std::string name;
  Sliders sliders;
  StepMap red, green, blue;
};

class LevelMapTest : public ::testing::TestWithParam<LevelMapCase> {};

TEST_P(LevelMapTest, EachChannelMapsAsExpected) {
  const LevelMapCase& c = GetParam();
  BuildLevelTable(c.sliders.data());
  const StepMap* expected[] = {&c.red, &c.green, &c.blue};
  for (int channel = 0; channel < 3; ++channel) {
    for (int v = 0; v < 256; ++v) {
      // ASSERT stops at the first mismatch, so one bad channel doesn't flood the log with 256
      // failures.
      ASSERT_EQ(level_table.entries[channel * 256 + v], expected[channel]->At(v))
          << "channel " << channel << " input " << v;
    }
  }
}

LevelMapCase Same(std::string name, Sliders sliders, const StepMap& map) {
  // Gives all three channels the same expected map.
  return {std::move(name), sliders, map, map, map};
}

// Gamma1Brightens keeps the five default outputs but moves the breaks down. Gamma2Brightens keeps
// the default breaks but raises the middle outputs. ChannelsAreIndependent gives red two levels
// while green and blue keep five.
INSTANTIATE_TEST_SUITE_P(
    Maps, LevelMapTest,
    ::testing::Values(Same("Defaults", testing::kDefaultSliders, kFiveLevels),
                      Same("Levels2", Uniform(2, 100, 100), {{0, 255}, {128}}),
                      Same("Levels3", Uniform(3, 100, 100), {{0, 128, 255}, {64, 192}}),
                      Same("Levels7", Uniform(7, 100, 100),
                           {{0, 43, 85, 128, 170, 213, 255}, {22, 64, 107, 149, 192, 234}}),
                      Same("Levels256IsIdentity", testing::kIdentitySliders, Identity()),
                      Same("Gamma1Brightens", Uniform(5, 200, 100), {{0, 64, 128, 191, 255}, {4, 36, 100, 196}}),
                      Same("Gamma2Brightens", Uniform(5, 100, 200), {{0, 128, 180, 221, 255}, {32, 96, 160, 224}}),
                      LevelMapCase{"ChannelsAreIndependent",
                                   {2, 5, 5, 100, 100, 100, 100, 100, 100},
                                   {{0, 255}, {128}},
                                   kFiveLevels,
                                   kFiveLevels}),
    testing::CaseName());

// Out-of-range values behave as the nearest allowed one.
struct SanitiseCase {
  std::string name;
  Sliders given;
  Sliders equivalent;
};

class SanitiseTest : public ::testing::TestWithParam<SanitiseCase> {};

// The clamped sliders are built first and the out-of-range ones second. The table compared is
// therefore the one the bad values produced, not one left over from before.
TEST_P(SanitiseTest, BuildsTheSameTableAsTheClampedValues) {
  const SanitiseCase& c = GetParam();
  BuildLevelTable(c.equivalent.data());
  const std::vector<int> expected(std::begin(level_table.entries), std::end(level_table.entries));
  const Sliders given_before = c.given;
  BuildLevelTable(c.given.data());
  EXPECT_EQ(std::vector<int>(std::begin(level_table.entries), std::end(level_table.entries)), expected);
  // Sanitising must happen on a private copy of the sliders, never on the array passed in.
  EXPECT_EQ(c.given, given_before) << "the builder must not write the host's sliders";
}

// These cases show levels clamping to 2..256 and each gamma clamping independently to 1..1023.
INSTANTIATE_TEST_SUITE_P(
    OutOfRange, SanitiseTest,
    ::testing::Values(SanitiseCase{"Levels1", Uniform(1, 100, 100), Uniform(2, 100, 100)},
                      SanitiseCase{"Levels0", Uniform(0, 130, 70), Uniform(2, 130, 70)},
                      SanitiseCase{"LevelsNegative", Uniform(-7, 100, 100), Uniform(2, 100, 100)},
                      SanitiseCase{"LevelsMinInt", Uniform(INT32_MIN, 100, 100), Uniform(2, 100, 100)},
                      SanitiseCase{"Levels257", Uniform(257, 100, 100), Uniform(256, 100, 100)},
                      SanitiseCase{"LevelsMaxInt", Uniform(INT32_MAX, 90, 90), Uniform(256, 90, 90)},
                      SanitiseCase{"Gamma0", Uniform(5, 0, 0), Uniform(5, 1, 1)},
                      SanitiseCase{"GammaNegative", Uniform(9, -50, INT32_MIN), Uniform(9, 1, 1)},
                      SanitiseCase{"Gamma2000", Uniform(5, 2000, 2000), Uniform(5, 1023, 1023)},
                      SanitiseCase{"GammaMaxInt", Uniform(4, INT32_MAX, 1500), Uniform(4, 1023, 1023)}),
    testing::CaseName());

// Each slider alone set outside its range, on bases whose channels hold
// different levels and gamma pairs away from 100 ((1, 260), (260, 1),
// (50, 200) and the like): the whole table equals that of the clamped value
// (levels to the declared range, gammas to the table's 1..1023), so a clamp
// that reads another channel's or group's slider, or clamps another one,
// shows. On at least one base the clamped value's table differs from that
// of the value one inside the bound, so a bound off by one shows too.
TEST(LevelTable, EachOutOfRangeSliderBuildsTheTableOfItsClampedValue) {
  // Each base mixes level counts and gamma extremes across channels. A clamp applied to the wrong
  // slider therefore changes some channel's map.
  const Sliders bases[] = {
      {256, 256, 256, 1, 260, 50, 260, 1, 200},
      {2, 9, 255, 260, 50, 1, 1, 200, 260},
      {17, 256, 3, 50, 1, 1023, 200, 1023, 1},
  };
  constexpr std::int32_t kGammaMin = 1;
  constexpr std::int32_t kGammaMax = 1023;
  // A value outside the range, the bound it should clamp to, and the value one step inside that
  // bound.
  struct Clamp {
    std::int32_t given, clamped, inside;
  };
  const std::vector<Clamp> levels = {
      {kLevelsSliderMin - 1, kLevelsSliderMin, kLevelsSliderMin + 1},
      {0, kLevelsSliderMin, kLevelsSliderMin + 1},
      {-5, kLevelsSliderMin, kLevelsSliderMin + 1},
      {INT32_MIN, kLevelsSliderMin, kLevelsSliderMin + 1},
      {kLevelsSliderMax + 1, kLevelsSliderMax, kLevelsSliderMax - 1},
      {1000, kLevelsSliderMax, kLevelsSliderMax - 1},
      {INT32_MAX, kLevelsSliderMax, kLevelsSliderMax - 1},
  };
  const std::vector<Clamp> gammas = {
      {kGammaMin - 1, kGammaMin, kGammaMin + 1},
      {-1, kGammaMin, kGammaMin + 1},
      {INT32_MIN, kGammaMin, kGammaMin + 1},
      {kGammaMax + 1, kGammaMax, kGammaMax - 1},
      {kGammaSliderMax * 10, kGammaMax, kGammaMax - 1},
      {INT32_MAX, kGammaMax, kGammaMax - 1},
  };
  // sliders arrives by value, so setting one slider leaves the base untouched for the next call.
  const auto table_with = [](Sliders sliders, int slider, std::int32_t value) {
    sliders[static_cast<std::size_t>(slider)] = value;
    BuildLevelTable(sliders.data());
    return std::vector<int>(std::begin(level_table.entries), std::end(level_table.entries));
  };
  for (int slider = 0; slider < kSliderCount; ++slider) {
    // Levels sliders use the levels bounds and all others the gamma bounds.
    for (const Clamp& clamp : GroupOf(slider) == kLevelsGroup ? levels : gammas) {
      bool bound_told_apart = false;
      for (const Sliders& base : bases) {
        const std::vector<int> expected = table_with(base, slider, clamp.clamped);
        ASSERT_EQ(table_with(base, slider, clamp.given), expected)
            << "slider " << slider << " at " << clamp.given << " on base " << ::testing::PrintToString(base);
        // Records whether any base separates the bound from its inner neighbour; otherwise an
        // off-by-one clamp would pass unnoticed.
        bound_told_apart = bound_told_apart || table_with(base, slider, clamp.inside) != expected;
      }
      EXPECT_TRUE(bound_told_apart) << "slider " << slider << ": no base tells " << clamp.clamped << " from "
                                    << clamp.inside;
    }
  }
}

TEST(LevelTable, EndpointsAreFixedForEveryLevelsValue) {
  // The gammas span the clamp range, from the minimum through 100 to the maximum.
  const std::int32_t gammas[] = {1, 37, 100, 260, 1023};
  for (std::int32_t levels = 2; levels <= 256; ++levels) {
    for (std::int32_t g1 : gammas) {
      for (std::int32_t g2 : gammas) {
        BuildLevelTable(Uniform(levels, g1, g2).data());
        for (int c = 0; c < 3; ++c) {
          ASSERT_EQ(level_table.entries[c * 256], 0) << levels << " " << g1 << " " << g2;
          ASSERT_EQ(level_table.entries[c * 256 + 255], 255) << levels << " " << g1 << " " << g2;
        }
        // Besides the endpoints, every entry of all three channels must stay within 0..255.
        ASSERT_TRUE(std::all_of(std::begin(level_table.entries), std::end(level_table.entries),
                                [](std::int32_t e) { return e >= 0 && e <= 255; }));
      }
    }
  }
}

TEST(LevelTable, KeyPacksTheSanitisedValues) {
  BuildLevelTable(Sliders{2, 300, 17, 1, 0, 2000, 100, 260, 5}.data());
  // Each key packs one group's three sanitised values into 10-bit fields, red highest. The levels
  // are stored less one, so 2 gives 1, 300 clamps to 256 and gives 255, and 17 gives 16.
  EXPECT_EQ(level_key.steps_key, (1u << 20) + (255u << 10) + 16u);
  EXPECT_EQ(level_key.gamma1_key, (1u << 20) + (1u << 10) + 1023u);
  EXPECT_EQ(level_key.gamma2_key, (100u << 20) + (260u << 10) + 5u);
}

// The tables built with the project's power function equal those the C
// library's pow gives, for every levels value and the cross-check's gamma
// pairs (sanitised as the builder does).
TEST(LevelTable, EqualsTheTablesOfTheCLibrarysPow) {
  const PowerFunction c_library_pow = [](double x, double y) { return std::pow(x, y); };
  std::int32_t expected[256];
  std::int32_t actual[256];
  // Steps runs over 1..255, the range level_key's steps field holds for levels 2..256.
  for (std::int32_t steps = 1; steps <= 255; ++steps) {
    for (const auto& pair : crosscheck::kSweepGammaPairs) {
      // The same 1..1023 clamp the builder applies to gammas.
      const std::int32_t gamma1 = std::clamp(pair[0], 1, 1023);
      const std::int32_t gamma2 = std::clamp(pair[1], 1, 1023);
      FillChannelMap(steps, gamma1, gamma2, c_library_pow, expected);
      FillChannelMap(steps, gamma1, gamma2, &PortablePow, actual);
      ASSERT_TRUE(std::equal(std::begin(actual), std::end(actual), expected))
          << "steps " << steps << ", gamma1 " << gamma1 << ", gamma2 " << gamma2;
    }
  }
}

// The cache is observed by marking the table: a build that really runs
// overwrites the marks, one that hits the cache leaves them.
void MarkChannels() {
  // Entry 100 was chosen because the default tables hold 128 there, so a rebuild under the
  // defaults overwrites the mark with a different value.
  for (int c = 0; c < 3; ++c) level_table.entries[c * 256 + 100] = 7;
}

// Sliders that build the table the last build made, equal or equal once
// sanitised, leave every channel as it was.
TEST(LevelTable, EqualSanitisedValuesDoNotRebuild) {
  const Sliders equal = {3, 4, 5, 90, 100, 110, 120, 130, 140};
  // The second pair differs in raw values but sanitises to the same table: 300 becomes 256, 2000
  // becomes 1023 and 0 becomes 1.
  const std::pair<Sliders, Sliders> cases[] = {
      {equal, equal},
      {Uniform(300, 2000, 0), Uniform(256, 1023, 1)},
  };
  for (const auto& [first, second] : cases) {
    SCOPED_TRACE(::testing::PrintToString(first) + " then " + ::testing::PrintToString(second));
    BuildLevelTable(first.data());
    MarkChannels();
    BuildLevelTable(second.data());
    // An unchanged mark in every channel shows that the second build reused the table.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(Channel(c)[100], 7) << "channel " << c;
  }
}

TEST(LevelTable, OneChangedValueRebuildsAllChannels) {
  Sliders sliders = testing::kDefaultSliders;
  BuildLevelTable(sliders.data());
  MarkChannels();
  // Only blue's gamma2 changes, yet the marks must vanish from all three channels, so a rebuild
  // covers the whole table.
  sliders[8] = 150; // gamma2B alone
  BuildLevelTable(sliders.data());
  for (int c = 0; c < 3; ++c) EXPECT_NE(Channel(c)[100], 7) << "channel " << c;
  // Red and green are rebuilt with unchanged sliders, so entry 100 returns to its default of 128.
  EXPECT_EQ(Channel(0)[100], 128);
  EXPECT_EQ(Channel(1)[100], 128);
}

} // namespace
} // namespace kestrune
