#include "settings/slider_link.h"

#include <gtest/gtest.h>

#include <string>

#include "module_runner/standin_host.h"
#include "test_support.h"

namespace kestrune {
namespace {

using standin::StandInHost;
using testing::Sliders;

// Every slider holds a distinct value, so a spread group shows which slider it copied from; the
// cases below treat indices 0–2, 3–5 and 6–8 as the three groups (code 7 gives 120, 120, 120).
constexpr Sliders kMixed = {3, 4, 5, 60, 70, 80, 110, 120, 130};

// One call of the change handler: the stored state before it, the code passed, and the sliders and
// redraw count expected after it.
struct LinkCase {
  std::string name;
  std::int32_t checkbox;
  std::int32_t slider; // index moved by the user, -1 for none
  std::int32_t value;  // its new value
  // SliderChangeCode(i) for slider i, or a raw value such as 0 or INT32_MIN that names no slider.
  std::int32_t code;
  Sliders after;
  // 1 when the handler spread a group, 0 when it left the others alone.
  int refresh_calls;
};

class SliderLinkTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(SliderLinkTest, WritesTheGroupAndRedraws) {
  const LinkCase& c = GetParam();
  StandInHost host(testing::LinkedDeclaration());
  host.sliders() = kMixed;
  host.checkbox() = c.checkbox;
  // The move is written into the slider store before the code is reported, as the editor does; the
  // handler reads the value from there, not from the code.
  if (c.slider >= 0) host.sliders()[static_cast<std::size_t>(c.slider)] = c.value;

  // The handler returns 1 in every case here, whether it acted or not.
  EXPECT_EQ(host.SettingChanged(c.code), 1);
  EXPECT_EQ(host.sliders(), c.after);
  EXPECT_EQ(host.refresh_calls(), c.refresh_calls);
}

INSTANTIATE_TEST_SUITE_P(
    Groups, SliderLinkTest,
    ::testing::Values(
        LinkCase{"RedLevelsMovesLevels", 1, 0, 8, SliderChangeCode(0), {8, 8, 8, 60, 70, 80, 110, 120, 130}, 1},
        LinkCase{
            "BlueLevelsMovesLevels", 1, 2, 256, SliderChangeCode(2), {256, 256, 256, 60, 70, 80, 110, 120, 130}, 1},
        LinkCase{"Gamma1GreenMovesGamma1", 1, 4, 150, SliderChangeCode(4), {3, 4, 5, 150, 150, 150, 110, 120, 130}, 1},
        LinkCase{"Gamma2RedMovesGamma2", 1, 6, 1, SliderChangeCode(6), {3, 4, 5, 60, 70, 80, 1, 1, 1}, 1},
        LinkCase{"Gamma2BlueMovesGamma2", 1, 8, 260, SliderChangeCode(8), {3, 4, 5, 60, 70, 80, 260, 260, 260}, 1},
        LinkCase{"AnyNonZeroCheckboxLinks", -7, 3, 90, SliderChangeCode(3), {3, 4, 5, 90, 90, 90, 110, 120, 130}, 1},
        LinkCase{"OutOfRangeValueIsCopiedAsIs",
                 1,
                 1,
                 -40,
                 SliderChangeCode(1),
                 {-40, -40, -40, 60, 70, 80, 110, 120, 130},
                 1},
        // The group takes the current value of the slider the code names.
        LinkCase{"UnmovedSliderCodeEqualisesItsGroup",
                 1,
                 -1,
                 0,
                 SliderChangeCode(7),
                 {3, 4, 5, 60, 70, 80, 120, 120, 120},
                 1},
        LinkCase{"CheckboxClearedChangesNothingElse",
                 0,
                 4,
                 150,
                 SliderChangeCode(4),
                 {3, 4, 5, 60, 150, 80, 110, 120, 130},
                 0},
        LinkCase{"CodeZeroIgnored", 1, 0, 9, 0, {9, 4, 5, 60, 70, 80, 110, 120, 130}, 0},
        LinkCase{"CodeBelowBaseIgnored", 1, -1, 0, SliderChangeCode(-1), kMixed, 0},
        LinkCase{"CodeAfterLastSliderIgnored", 1, -1, 0, SliderChangeCode(9), kMixed, 0},
        LinkCase{"MostNegativeCodeIgnored", 1, -1, 0, INT32_MIN, kMixed, 0},
        LinkCase{"LargestCodeIgnored", 1, -1, 0, INT32_MAX, kMixed, 0}),
    testing::CaseName());

// One MoveSlidersTo call: the checkbox, the values asked for, and what both the store and the
// request array hold afterwards.
struct MoveCase {
  std::string name;
  std::int32_t checkbox;
  Sliders requested;
  Sliders after;
  int refresh_calls; // one per group spread by OnSettingChanged
};

class MoveSlidersTest : public ::testing::TestWithParam<MoveCase> {};

// From kMixed: a group with one slider requested differently is that
// slider's move (spread while the box is ticked); a group with several is
// taken as given; `requested` comes back as the sliders that result.
TEST_P(MoveSlidersTest, MovesEachGroupAsTheEditorWould) {
  const MoveCase& c = GetParam();
  StandInHost host(testing::LinkedDeclaration());
  host.sliders() = kMixed;
  host.checkbox() = c.checkbox;
  // A copy, since MoveSlidersTo writes the resulting values back into the array it is given.
  Sliders requested = c.requested;
  MoveSlidersTo(host.live_record(), requested.data());
  EXPECT_EQ(host.sliders(), c.after);
  EXPECT_EQ(requested, c.after);
  EXPECT_EQ(host.refresh_calls(), c.refresh_calls);
}

// In LinkedOneMovePerGroupSpreadsEach, slider 2 (→2), slider 3 (→1) and slider 7 (→260) are each
// the only change in their group, so each group takes that value and three redraws follow.
INSTANTIATE_TEST_SUITE_P(
    Groups, MoveSlidersTest,
    ::testing::Values(
        MoveCase{"NothingRequestedChangesNothing", 1, kMixed, kMixed, 0},
        MoveCase{
            "LinkedOneMoveSpreads", 1, {3, 9, 5, 60, 70, 80, 110, 120, 130}, {9, 9, 9, 60, 70, 80, 110, 120, 130}, 1},
        MoveCase{"LinkedOneMovePerGroupSpreadsEach",
                 1,
                 {3, 4, 2, 1, 70, 80, 110, 260, 130},
                 {2, 2, 2, 1, 1, 1, 260, 260, 260},
                 3},
        MoveCase{"LinkedSeveralInAGroupTakenAsGiven",
                 1,
                 {6, 7, 5, 60, 70, 80, 110, 120, 131},
                 {6, 7, 5, 60, 70, 80, 131, 131, 131},
                 1},
        MoveCase{
            "LinkedWholeGroupTakenAsGiven", 1, {3, 4, 5, 1, 2, 3, 110, 120, 130}, {3, 4, 5, 1, 2, 3, 110, 120, 130}, 0},
        MoveCase{
            "UnlinkedOneMoveStays", 0, {3, 9, 5, 60, 70, 80, 110, 120, 130}, {3, 9, 5, 60, 70, 80, 110, 120, 130}, 0},
        MoveCase{"UnlinkedEveryValueTaken",
                 0,
                 {2, 256, 17, 1, 260, 99, 260, 1, 100},
                 {2, 256, 17, 1, 260, 99, 260, 1, 100},
                 0}),
    testing::CaseName());

// The handler spreads and redraws without first comparing against the group's values.
TEST(SliderLink, RedrawsEvenWhenTheGroupAlreadyHeldTheValue) {
  StandInHost host(testing::LinkedDeclaration());
  host.sliders() = {7, 7, 7, 100, 100, 100, 100, 100, 100};
  host.checkbox() = 1;
  EXPECT_EQ(host.SettingChanged(SliderChangeCode(1)), 1);
  EXPECT_EQ(host.refresh_calls(), 1);
  EXPECT_EQ(host.sliders()[0], 7);
}

// A code that is not a slider's returns before reading anything: a record
// whose value and service words are all null must not be dereferenced.
TEST(SliderLink, NonSliderCodesReadNothing) {
  // Every pointer in this record is null, so any read through it would fail the test by crashing.
  FilterTable empty_record{};
  // 0x20000 lies far above the slider codes, checking that codes are bounded from above as well.
  for (std::int32_t code : {0, SliderChangeCode(-1), SliderChangeCode(9), INT32_MIN, INT32_MAX, 0x20000}) {
    EXPECT_EQ(OnSettingChanged(&empty_record, code), 1) << code;
  }
}

// With the checkbox cleared, the sliders and services are never touched.
TEST(SliderLink, ClearedCheckboxReadsNoSlider) {
  std::int32_t cleared = 0;
  FilterTable record{};
  // Only the checkbox word points anywhere; reading a slider or calling a service would go through
  // a null pointer.
  record.checkbox_values = &cleared;
  for (std::int32_t slider = 0; slider < kSliderCount; ++slider)
    EXPECT_EQ(OnSettingChanged(&record, SliderChangeCode(slider)), 1);
}

} // namespace
} // namespace kestrune
