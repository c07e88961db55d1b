// Every row kernel against the scalar routine, byte for byte, and the
// detection of the CPU's level.
#include "colour/row_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "colour/level_table.h"
#include "colour/pixel_convert.h"
#include "module_runner/host_frame.h"
#include "test_cases/kernel_cases.h"
#include "test_support.h"

namespace kestrune {

void PrintTo(KernelLevel level, std::ostream* os) { *os << KernelLevelName(level); }

namespace {

using kernel_cases::TableCase;
using kernel_cases::UseTable;
using standin::HostFrame;

const std::vector<TableCase>& Tables() {
  static const std::vector<TableCase> tables = kernel_cases::Tables();
  return tables;
}

class RowKernelTest : public ::testing::TestWithParam<KernelLevel> {
 protected:
  void SetUp() override {
    kernel_ = RowKernelFor(GetParam());
    if (kernel_ == nullptr) GTEST_SKIP() << "this CPU lacks " << KernelLevelName(GetParam());
  }

  // Every frame shape under every table.
  void CheckEveryFrameShape() const {
    std::uint32_t seed = 1;
    for (const TableCase& table : Tables()) {
      UseTable(table);
      for (const std::string& failure : kernel_cases::CheckFrameShapes(kernel_, seed)) {
        ADD_FAILURE() << table.name << ", " << failure;
      }
      seed += 1000;
    }
  }

  RowKernel kernel_ = nullptr;
};

// Every width up to two of the widest steps plus one, pitch equal to the
// width or with a gap, against a no-access page after the last pixel or
// before the first: a read or write past the image faults.
TEST_P(RowKernelTest, MatchesScalarOnEveryFrameShapeUnderEveryTable) { CheckEveryFrameShape(); }

// The frame shapes and tables take every path the kernel lists.
TEST_P(RowKernelTest, FrameShapesAndTablesReachEveryPath) {
  if (!KernelPathsRecorded()) GTEST_SKIP() << "this build keeps no record of kernel paths";
  ForgetKernelPaths();
  CheckEveryFrameShape();
  for (const std::string& path : kernel_cases::UnreachedPaths(GetParam())) ADD_FAILURE() << "never reached: " << path;
}

TEST_P(RowKernelTest, WidthOfZeroOrLessTouchesNothing) {
  UseTable(Tables()[0]);
  for (std::int32_t width : {0, -1, -64}) {
    HostFrame frame(8, 1, 8, standin::Placement::kPageAfter);
    frame.FillRandom(1);
    const HostFrame before(frame);
    kernel_(&frame.at(0, 0), width, level_table, kernel_tables);
    EXPECT_TRUE(frame.SameImage(before) && frame.OutsideImageUntouched()) << "width " << width;
  }
}

// Long rows with a gap, under every table.
TEST_P(RowKernelTest, MatchesScalarOnRandomFramesUnderEveryTable) {
  for (const TableCase& table : Tables()) {
    UseTable(table);
    HostFrame frame(1921, 4, 1930, standin::Placement::kPageAfter);
    frame.FillRandom(0xBEEFu);
    EXPECT_EQ(kernel_cases::CompareWithScalar(kernel_, frame), "") << table.name;
  }
}

// All 65,536 values of one component, the other two on a grid.
TEST_P(RowKernelTest, MatchesScalarForEveryValueOfEachComponent) {
  std::vector<YcPixel> input;
  for (const TableCase& table : Tables()) {
    if (!kernel_cases::Swept(table)) continue;
    UseTable(table);
    for (int component = 0; component < 3; ++component) {
      for (std::int16_t a : kernel_cases::kSweepGrid) {
        for (std::int16_t b : kernel_cases::kSweepGrid) {
          kernel_cases::SweepRow(component, a, b, input);
          const std::int32_t at = kernel_cases::FirstSweepDifference(kernel_, input);
          ASSERT_EQ(at, -1) << table.name << ": " << ::testing::PrintToString(input[static_cast<std::size_t>(at)]);
        }
      }
    }
  }
}

// The run tables describe each channel's runs of equal levels, or its runs
// of equal offsets (level - input mod 256) where those are fewer, when they
// number at most kMaxRuns: an input's run is the number of bounds that it
// (as a signed byte v ^ 0x80) exceeds, and that run's value is the entry,
// or the offset.
TEST(KernelTables, RunsDescribeEveryChannelOfFewRuns) {
  for (const TableCase& table : Tables()) {
    UseTable(table);
    for (int c = 0; c < 3; ++c) {
      const std::int32_t* entries = level_table.entries + c * kLevelsPerChannel;
      const auto offset = [entries](int v) { return (entries[v] - v + kLevelsPerChannel) % kLevelsPerChannel; };
      std::int32_t runs = 1;
      std::int32_t offset_runs = 1;
      for (int v = 1; v < kLevelsPerChannel; ++v) {
        runs += entries[v] != entries[v - 1] ? 1 : 0;
        offset_runs += offset(v) != offset(v - 1) ? 1 : 0;
      }
      ASSERT_EQ(kernel_tables.run_count[c], runs) << table.name << ", channel " << c;
      ASSERT_EQ(kernel_tables.offset_run_count[c], offset_runs) << table.name << ", channel " << c;
      const bool offsets = offset_runs < runs;
      ASSERT_EQ(kernel_tables.runs_are_offsets[c], offsets ? 1 : 0) << table.name << ", channel " << c;
      if (table.runs > 0) {
        ASSERT_EQ(table.offsets ? offset_runs : runs, table.runs) << table.name << ", channel " << c;
        ASSERT_EQ(offsets, table.offsets) << table.name << ", channel " << c;
      }
      if ((offsets ? offset_runs : runs) > kMaxRuns) continue;
      for (int v = 0; v < kLevelsPerChannel; ++v) {
        const auto key = static_cast<std::int8_t>(v ^ 0x80);
        int run = 0;
        for (const auto& bound : kernel_tables.run_bounds[c]) {
          for (const std::uint8_t byte : bound) ASSERT_EQ(byte, bound[0]) << table.name;
          run += key > static_cast<std::int8_t>(bound[0]) ? 1 : 0;
        }
        ASSERT_EQ(kernel_tables.run_values[c][run], offsets ? offset(v) : entries[v])
            << table.name << ", channel " << c << ", input " << v;
      }
    }
  }
}

// The row tables describe each channel whose rows of 16 inputs each change
// level once at most: an input's level is its row's first level plus, past
// the row's threshold, the row's change. The RowSteps table has such rows
// and more than kMaxRuns runs in every channel.
TEST(KernelTables, RowsDescribeEveryChannelThatChangesAtMostOncePerRow) {
  for (const TableCase& table : Tables()) {
    UseTable(table);
    for (int c = 0; c < 3; ++c) {
      const std::int32_t* entries = level_table.entries + c * kLevelsPerChannel;
      bool steps = true;
      std::int32_t runs = 1;
      for (int v = 1; v < kLevelsPerChannel; ++v) {
        runs += entries[v] != entries[v - 1] ? 1 : 0;
        // Within a row, a change after the first one.
        if (v % 16 >= 2 && entries[v] != entries[v - 1] && entries[v - 1] != entries[v - v % 16]) steps = false;
      }
      ASSERT_EQ(kernel_tables.row_steps[c], steps ? 1 : 0) << table.name << ", channel " << c;
      if (table.row_steps) {
        ASSERT_TRUE(steps && runs > kMaxRuns) << table.name << ", channel " << c << ", " << runs << " runs";
      }
      for (int v = 0; v < kLevelsPerChannel; ++v) {
        const int row = v / 16;
        const std::uint8_t first = kernel_tables.row_first[c][row];
        const std::uint8_t threshold = kernel_tables.row_threshold[c][row];
        const std::uint8_t delta = kernel_tables.row_delta[c][row];
        if (!steps) {
          ASSERT_EQ(first | threshold | delta, 0) << table.name << ", channel " << c << ", row " << row;
          continue;
        }
        ASSERT_EQ(threshold / 16, row) << table.name << ", channel " << c << ", row " << row;
        const int level = (first + (v > threshold ? delta : 0)) % 256;
        ASSERT_EQ(level, entries[v]) << table.name << ", channel " << c << ", input " << v;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, RowKernelTest,
                         ::testing::Values(KernelLevel::kSse2, KernelLevel::kAvx2, KernelLevel::kAvx512),
                         [](const ::testing::TestParamInfo<KernelLevel>& param_info) {
                           return std::string(KernelLevelName(param_info.param));
                         });

// The level detected from cpuid and xgetbv agrees with the kernel's view of
// the CPU's flags.
TEST(KernelChoice, DetectedLevelAgreesWithTheKernelsCpuFlags) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line) && line.rfind("flags", 0) != 0) {
  }
  if (line.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags";
  std::istringstream words(line);
  std::vector<std::string> flags;
  for (std::string word; words >> word;) flags.push_back(word);
  auto has = [&](const char* flag) { return std::find(flags.begin(), flags.end(), flag) != flags.end(); };
  KernelLevel expected = KernelLevel::kNone;
  if (has("sse2")) expected = KernelLevel::kSse2;
  if (has("sse2") && has("avx2")) expected = KernelLevel::kAvx2;
  if (expected == KernelLevel::kAvx2 && has("avx512f") && has("avx512bw") && has("avx512vbmi") && has("avx512_vnni")) {
    expected = KernelLevel::kAvx512;
  }
  EXPECT_EQ(CpuKernelLevel(), expected);
}

} // namespace
} // namespace kestrune
