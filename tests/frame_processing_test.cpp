/*
 * Checks how frames are converted in horizontal bands. First ConvertBand is called alone with
 * chosen band indices and counts, and a row counts as converted when its first pixel has turned
 * from kMidGrey into kMidGreyConverted. Then whole frames go through StandInHost, split into bands
 * on several threads, and must match the same frame done as one band on the calling thread. The
 * kernel ceiling set by SetKernelCeiling is process-wide state, so each test that changes it sets
 * it back to kAuto. The level table is a global too: BuildLevelTable fills it before ConvertBand
 * is called directly, and ProcessFrame fills it from the host's sliders.
 */
#include "colour/frame_processing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "colour/level_table.h"
#include "colour/pixel_convert.h"
#include "colour/row_kernels.h"
#include "module_runner/host_frame.h"
#include "module_runner/standin_host.h"
#include "test_cases/kernel_cases.h"
#include "test_support.h"

namespace kestrune {
namespace {

using standin::HostFrame;
using standin::operator==;
using standin::ParallelOptions;
using standin::StandInHost;

// Mid-grey becomes (2056, 0, 0) under the default table, so a converted row
// is told from an untouched one by its first pixel.
constexpr YcPixel kMidGrey = {2048, 0, 0};
constexpr YcPixel kMidGreyConverted = {2056, 0, 0};

// Rows of `frame` whose first pixel was converted.
std::vector<int> ConvertedRows(const HostFrame& frame) {
  std::vector<int> rows;
  for (int row = 0; row < frame.height(); ++row) {
    // Only column 0 is looked at, so a row counts as converted when its first pixel is.
    if (frame.at(0, row) == kMidGreyConverted) rows.push_back(row);
  }
  return rows;
}

// Half-open: Range(3, 6) gives {3, 4, 5}.
std::vector<int> Range(int first, int end) {
  std::vector<int> rows;
  for (int r = first; r < end; ++r) rows.push_back(r);
  return rows;
}

struct BandCase {
  std::string name;
  std::int32_t height;
  std::int32_t band_count;
  std::int32_t band_index;
  std::vector<int> rows;
};

class BandSelectionTest : public ::testing::TestWithParam<BandCase> {};

TEST_P(BandSelectionTest, ConvertsExactlyItsRows) {
  const BandCase& c = GetParam();
  // ConvertBand reads the global level table, so it is built first. Under the default sliders
  // mid-grey becomes kMidGreyConverted.
  BuildLevelTable(testing::kDefaultSliders.data());
  HostFrame frame(3, c.height);
  frame.Fill(kMidGrey);
  ConvertBand(c.band_index, c.band_count, nullptr, frame.info());
  EXPECT_EQ(ConvertedRows(frame), c.rows);
  // The bytes outside the image must be unchanged, including each row's pitch gap.
  EXPECT_TRUE(frame.OutsideImageUntouched());
}

INSTANTIATE_TEST_SUITE_P(
    Splits, BandSelectionTest,
    ::testing::Values(BandCase{"Height3Of8Band0", 3, 8, 0, {0}}, BandCase{"Height3Of8Band2", 3, 8, 2, {2}},
                      BandCase{"Height3Of8Band3", 3, 8, 3, {}}, BandCase{"Height3Of8Band7", 3, 8, 7, {}},
                      BandCase{"Height10Of3Band0", 10, 3, 0, {0, 1, 2}},
                      BandCase{"Height10Of3Band1", 10, 3, 1, {3, 4, 5}},
                      BandCase{"Height10Of3Band2", 10, 3, 2, {6, 7, 8, 9}},
                      BandCase{"OneBandIsWholeFrame", 10, 1, 0, Range(0, 10)}, BandCase{"IndexPastCount", 10, 3, 3, {}},
                      BandCase{"NegativeIndex", 10, 3, -1, {}}, BandCase{"NoBands", 10, 0, 0, {}},
                      BandCase{"NegativeBandCount", 10, -2, 0, {}}, BandCase{"ZeroHeight", 0, 4, 0, {}},
                      BandCase{"NegativeHeight", -5, 4, 0, {}}),
    testing::CaseName());

TEST(BandSelection, WidthOfZeroOrLessTouchesNothing) {
  BuildLevelTable(testing::kDefaultSliders.data());
  for (std::int32_t width : {0, -1, -1000}) {
    HostFrame frame(4, 5);
    frame.Fill(kMidGrey);
    // Copied before the call, so SameImage compares against the pixels as they were.
    const HostFrame before(frame);
    frame.info()->width = width;
    ConvertBand(0, 1, nullptr, frame.info());
    // The real width is put back before comparing, so SameImage and the frame's helpers walk all 4
    // columns.
    frame.info()->width = 4;
    EXPECT_TRUE(frame.SameImage(before)) << "width " << width;
  }
}

// Past 46,340 rows (band_index + 1) * height no longer fits 32 bits; every
// row must still belong to exactly one band.
TEST(BandSelection, TallFrameBandsCoverEveryRowOnce) {
  BuildLevelTable(testing::kDefaultSliders.data());
  constexpr std::int32_t kHeight = 60000;
  // The counts are one band per row, the first count whose square passes 2^31 - 1 (46341² =
  // 2,147,488,281), and a small count. The result has 60000 rows only if no row was left mid-grey.
  for (std::int32_t band_count : {kHeight, 46341, 7}) {
    HostFrame frame(1, kHeight);
    frame.Fill(kMidGrey);
    for (std::int32_t band = 0; band < band_count; ++band) ConvertBand(band, band_count, nullptr, frame.info());
    EXPECT_EQ(ConvertedRows(frame).size(), static_cast<std::size_t>(kHeight)) << band_count << " bands";
  }
}

TEST(BandSelection, OneBandPerRowConvertsItsOwnRow) {
  BuildLevelTable(testing::kDefaultSliders.data());
  HostFrame frame(1, 60000);
  frame.Fill(kMidGrey);
  // The last band's start, 59999 × 60000, is past the 32-bit range, yet exactly row 59999 must
  // change.
  ConvertBand(59999, 60000, nullptr, frame.info());
  EXPECT_EQ(ConvertedRows(frame), std::vector<int>{59999});
}

// The whole frame through the host, with the result compared byte for byte
// against a single band on the calling thread.
struct FrameCase {
  std::string name;
  std::int32_t width, height, pitch;
  ParallelOptions parallel;
};

class ProcessFrameTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(ProcessFrameTest, MatchesOneBandOnTheCallingThread) {
  const FrameCase& c = GetParam();
  HostFrame expected(c.width, c.height, c.pitch);
  // The seed depends on the width, so each case gets a different picture.
  expected.FillRandom(0xC0FFEEu + static_cast<std::uint32_t>(c.width));
  HostFrame frame(expected);

  // The reference host offers no RunParallel, so the module converts the whole frame as one band
  // on this thread. ProcessFrame returns 1 for success.
  StandInHost single(testing::LinkedDeclaration(), {.offer_run_parallel = false});
  // Each channel gets its own levels and gammas, so a channel mix-up between threads shows in the
  // result.
  single.sliders() = {3, 5, 8, 70, 100, 180, 100, 50, 260};
  EXPECT_EQ(single.ProcessFrame(expected), 1);

  StandInHost host(testing::LinkedDeclaration(), c.parallel);
  host.sliders() = single.sliders();
  EXPECT_EQ(host.ProcessFrame(frame), 1);

  EXPECT_TRUE(frame.SameImage(expected));
  EXPECT_TRUE(frame.OutsideImageUntouched());
  EXPECT_TRUE(expected.OutsideImageUntouched());
}

// The cases cover more bands than rows, a single row, and a one-pixel column with pitch 9, plus
// pitches above the width that leave gaps the conversion must skip.
INSTANTIATE_TEST_SUITE_P(
    Frames, ProcessFrameTest,
    ::testing::Values(FrameCase{"ManyThreads", 333, 217, 333, {.band_count = 16, .thread_count = 8}},
                      FrameCase{"WidePitch", 101, 64, 131, {.band_count = 7, .thread_count = 4}},
                      FrameCase{"MoreBandsThanRows", 50, 5, 53, {.band_count = 32, .thread_count = 8}},
                      FrameCase{"OneRow", 1921, 1, 1921, {.band_count = 8, .thread_count = 8}},
                      FrameCase{"OnePixelColumn", 1, 97, 9, {.band_count = 5, .thread_count = 3}}),
    testing::CaseName());

// ProcessFrame under every kernel ceiling, bands on the host's threads, on
// every frame shape against no-access pages: a read or write past the image
// faults.
TEST(ProcessFrame, MatchesScalarOnEveryFrameShapeUnderEveryCeiling) {
  // The sliders include range ends (4 levels, 256, gamma 1 and 260) beside the neutral 100.
  const testing::Sliders sliders = {4, 9, 256, 33, 100, 260, 180, 1, 100};
  StandInHost host(testing::LinkedDeclaration(), {.band_count = 2, .thread_count = 2});
  host.sliders() = sliders;
  BuildLevelTable(sliders.data());
  for (KernelLevel ceiling : {KernelLevel::kNone, KernelLevel::kSse2, KernelLevel::kAvx2, KernelLevel::kAvx512}) {
    SetKernelCeiling(ceiling);
    const auto process = [&host](HostFrame& frame) { EXPECT_EQ(host.ProcessFrame(frame), 1); };
    // Each failure string is reported with the ceiling and the level actually chosen, since the
    // chosen level can be lower than the ceiling on this CPU.
    for (const std::string& failure : kernel_cases::CheckFrameShapes(process, 1)) {
      ADD_FAILURE() << "ceiling " << KernelLevelName(ceiling) << " (kernel " << KernelLevelName(ChosenKernelLevel())
                    << "), " << failure;
    }
  }
  // Sets the ceiling back for later tests.
  SetKernelCeiling(KernelLevel::kAuto);
}

TEST(ProcessFrame, ConvertsEveryPixelWithTheTable) {
  StandInHost host(testing::LinkedDeclaration(), {.band_count = 3, .thread_count = 3});
  host.sliders() = testing::kDefaultSliders;
  // Pitch 12 over width 7 leaves a 5-pixel gap per row.
  HostFrame frame(7, 9, 12);
  frame.FillRandom(7);
  const HostFrame before(frame);
  EXPECT_EQ(host.ProcessFrame(frame), 1);
  for (int row = 0; row < 9; ++row) {
    for (int x = 0; x < 7; ++x) {
      // level_table is the global that ProcessFrame built from the host's sliders, read here after
      // processing.
      ASSERT_TRUE(frame.at(x, row) == ConvertPixel(before.at(x, row), level_table.entries)) << x << "," << row;
    }
  }
}

TEST(ProcessFrame, LeavesTheHostsSlidersUnchanged) {
  StandInHost host(testing::LinkedDeclaration());
  // These values lie outside the declared ranges. Whatever the module does with them, the host's
  // stored values must come back unchanged.
  host.sliders() = {0, 1, 900, -4, 0, 5000, 2000, -1, 7};
  const auto before = host.sliders();
  HostFrame frame(4, 4);
  host.ProcessFrame(frame);
  EXPECT_EQ(host.sliders(), before);
}

// The host's band hooks run once for every band of a RunParallel call, on
// the band's thread, the one before the module's call for the band (it
// fills the band's rows, RowsOfBand over min(bands, height), with mid-grey)
// and the one after it (it finds those rows converted). Bands past the rows
// get their hooks too.
TEST(RunParallel, RunsTheHostsHooksAroundEachBand) {
  struct BandSeen {
    std::thread::id before_thread, after_thread;
    int before_calls = 0, after_calls = 0;
    bool converted_after = false;
  };
  struct Hooked {
    HostFrame frame{3, 10};
    std::vector<BandSeen> seen;
    // Follows the module's split: for a band past min(count, height), {0, 0} means no rows.
    BandRows Rows(std::int32_t band, std::int32_t count) const {
      const std::int32_t bands = std::min(count, frame.height());
      return band < bands ? RowsOfBand(band, bands, frame.height()) : BandRows{0, 0};
    }
  };
  const auto before = [](std::int32_t band, std::int32_t count, void* context) {
    Hooked& h = *static_cast<Hooked*>(context);
    // Each band writes only its own entry, and seen is sized before the run, so threads never
    // share an element.
    BandSeen& seen = h.seen[static_cast<std::size_t>(band)];
    seen.before_thread = std::this_thread::get_id();
    ++seen.before_calls;
    const BandRows rows = h.Rows(band, count);
    for (std::int32_t row = rows.first; row < rows.end; ++row) {
      // A row becomes mid-grey only in its own band's before hook, so if another band converts it
      // too early, it will not hold kMidGreyConverted.
      for (std::int32_t x = 0; x < h.frame.width(); ++x) h.frame.at(x, row) = kMidGrey;
    }
  };
  const auto after = [](std::int32_t band, std::int32_t count, void* context) {
    Hooked& h = *static_cast<Hooked*>(context);
    BandSeen& seen = h.seen[static_cast<std::size_t>(band)];
    seen.after_thread = std::this_thread::get_id();
    ++seen.after_calls;
    const BandRows rows = h.Rows(band, count);
    // Starts true and stays true only if every pixel of the band's rows is converted.
    seen.converted_after = true;
    for (std::int32_t row = rows.first; row < rows.end; ++row) {
      for (std::int32_t x = 0; x < h.frame.width(); ++x)
        seen.converted_after &= h.frame.at(x, row) == kMidGreyConverted;
    }
  };
  // With 10 rows, 12 bands leaves bands 10 and 11 without rows, yet their hooks must still run.
  for (const std::int32_t band_count : {1, 4, 7, 12}) {
    Hooked hooked;
    // Rows no before hook fills stay at -1, which never equals kMidGreyConverted.
    hooked.frame.Fill({-1, -1, -1});
    hooked.seen.resize(static_cast<std::size_t>(band_count));
    StandInHost host(testing::LinkedDeclaration(),
                     {.band_count = band_count, .thread_count = 3, .hooks = {before, after, &hooked}});
    host.sliders() = testing::kDefaultSliders;
    EXPECT_EQ(host.ProcessFrame(hooked.frame), 1);
    EXPECT_EQ(ConvertedRows(hooked.frame), Range(0, 10)) << band_count;
    for (std::size_t band = 0; band < hooked.seen.size(); ++band) {
      const BandSeen& seen = hooked.seen[band];
      EXPECT_EQ(seen.before_calls, 1) << band << " of " << band_count;
      EXPECT_EQ(seen.after_calls, 1) << band << " of " << band_count;
      EXPECT_EQ(seen.before_thread, seen.after_thread) << band << " of " << band_count;
      EXPECT_TRUE(seen.converted_after) << band << " of " << band_count;
    }
  }
}

// Restores the ceiling of the other tests.
struct CeilingGuard {
  // Runs even when a failed assertion leaves the test early.
  ~CeilingGuard() { SetKernelCeiling(KernelLevel::kAuto); }
};

// Whole frames through the host under every kernel ceiling agree with the
// scalar routine, and the ceiling bounds the level chosen.
TEST(KernelChoice, FramesAgreeUnderEveryCeiling) {
  const CeilingGuard guard;
  HostFrame input(997, 23, 1001);
  input.FillRandom(99);
  HostFrame expected(input);
  const testing::Sliders sliders = {3, 9, 200, 60, 100, 300, 250, 90, 100};
  BuildLevelTable(sliders.data());
  for (std::int32_t row = 0; row < expected.height(); ++row) {
    // The expected frame comes from the scalar routine row by row, under the same table the hosts
    // build.
    ConvertRowScalar(&expected.at(0, row), expected.width(), level_table);
  }
  for (KernelLevel ceiling :
       {KernelLevel::kNone, KernelLevel::kSse2, KernelLevel::kAvx2, KernelLevel::kAvx512, KernelLevel::kAuto}) {
    SetKernelCeiling(ceiling);
    // The ceiling is an upper bound. kAuto, last in the list, allows any level.
    EXPECT_LE(ChosenKernelLevel(), ceiling);
    StandInHost host(testing::LinkedDeclaration(), {.band_count = 5, .thread_count = 3});
    host.sliders() = sliders;
    HostFrame frame(input);
    host.ProcessFrame(frame);
    EXPECT_TRUE(frame.SameImage(expected) && frame.OutsideImageUntouched()) << KernelLevelName(ceiling);
  }
}

} // namespace
} // namespace kestrune
