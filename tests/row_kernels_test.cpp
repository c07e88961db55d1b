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
#include "standin_host/host_frame.h"
#include "test_support.h"

namespace kestrune {

void PrintTo(KernelLevel level, std::ostream* os) { *os << KernelLevelName(level); }

namespace {

using standin::HostFrame;
using testing::Sliders;
using testing::Uniform;

// A level table: built from sliders, or (scrambled) filled with arbitrary
// levels that no slider setting gives, different in each channel, or (runs
// > 0) filled in each channel with `runs` ranges of equal arbitrary levels,
// neighbouring ranges different, one range starting at input 1 and one at
// input 255 where there are at least three.
struct TableCase {
  std::string name;
  Sliders sliders;
  bool scrambled = false;
  std::int32_t runs = 0;
};

// Besides the slider settings of every kind, tables of the run counts
// around each size a kernel may handle differently (posterize levels give
// as many runs): 1-4, 5, 7, 8, 9, 10, 12, 13, 14, 16, 17 and 256 runs.
const TableCase kTables[] = {
    {"Defaults", testing::kDefaultSliders},
    {"Levels2", Uniform(2, 100, 100)},
    {"Levels256", testing::kIdentitySliders},
    {"ExtremeGammasMixed", {7, 3, 256, 1, 1023, 1, 1023, 1, 260}},
    {"ExtremeGammas", Uniform(5, 1023, 1)},
    {"Scrambled", testing::kDefaultSliders, true},
    {"Levels3To9Mixed", {3, 8, 9, 100, 100, 100, 100, 100, 100}},
    {"Levels10To14Mixed", {10, 13, 14, 100, 100, 100, 100, 100, 100}},
    {"Levels16To17Mixed", {16, 17, 12, 100, 100, 100, 100, 100, 100}},
    {"ScrambledRuns1", testing::kDefaultSliders, false, 1},
    {"ScrambledRuns4", testing::kDefaultSliders, false, 4},
    {"ScrambledRuns16", testing::kDefaultSliders, false, 16},
    {"ScrambledRuns17", testing::kDefaultSliders, false, 17},
};

// `runs` ranges of arbitrary levels in the 256 entries at `entries`.
void FillRuns(std::int32_t* entries, std::int32_t runs, std::mt19937& rng) {
  std::vector<int> starts = {0};
  if (runs >= 3) starts = {0, 1, 255};
  std::uniform_int_distribution<int> start(2, 254);
  while (static_cast<std::int32_t>(starts.size()) < runs) {
    const int s = start(rng);
    if (std::find(starts.begin(), starts.end(), s) == starts.end()) starts.push_back(s);
  }
  std::sort(starts.begin(), starts.end());
  std::uniform_int_distribution<int> level(0, 255);
  int value = level(rng);
  for (std::size_t k = 0; k < starts.size(); ++k) {
    if (k > 0) {
      const int previous = value;
      while (value == previous) value = level(rng);
    }
    const int end = k + 1 < starts.size() ? starts[k + 1] : kLevelsPerChannel;
    for (int v = starts[k]; v < end; ++v) entries[v] = value;
  }
}

void UseTable(const TableCase& table) {
  level_key = {kUnbuiltKey, kUnbuiltKey, kUnbuiltKey}; // forces a rebuild
  BuildLevelTable(table.sliders.data());
  if (!table.scrambled && table.runs == 0) return;
  std::mt19937 rng(2024);
  std::uniform_int_distribution<int> level(0, 255);
  if (table.scrambled) {
    for (std::int32_t& entry : level_table.entries) entry = level(rng);
  } else {
    for (int c = 0; c < 3; ++c) FillRuns(level_table.entries + c * kLevelsPerChannel, table.runs, rng);
  }
  RefreshKernelTables();
}

void ConvertFrame(HostFrame& frame, RowKernel kernel) {
  for (std::int32_t row = 0; row < frame.height(); ++row) {
    kernel(&frame.at(0, row), frame.width(), level_table, kernel_tables);
  }
}

void ConvertFrameScalar(HostFrame& frame) {
  for (std::int32_t row = 0; row < frame.height(); ++row)
    ConvertRowScalar(&frame.at(0, row), frame.width(), level_table);
}

class RowKernelTest : public ::testing::TestWithParam<KernelLevel> {
 protected:
  void SetUp() override {
    kernel_ = RowKernelFor(GetParam());
    if (kernel_ == nullptr) GTEST_SKIP() << "this CPU lacks " << KernelLevelName(GetParam());
  }

  // Converts `frame` with the kernel and a copy with the scalar routine;
  // true when the images agree and nothing outside the image was written.
  ::testing::AssertionResult MatchesScalar(HostFrame& frame) const {
    HostFrame expected(frame);
    ConvertFrameScalar(expected);
    ConvertFrame(frame, kernel_);
    if (!frame.OutsideImageUntouched()) return ::testing::AssertionFailure() << "wrote outside the image";
    if (!frame.SameImage(expected)) return ::testing::AssertionFailure() << "image differs from the scalar routine";
    return ::testing::AssertionSuccess();
  }

  RowKernel kernel_ = nullptr;
};

// Widths around every step size, with a gap between width and pitch.
TEST_P(RowKernelTest, MatchesScalarAtEveryWidthAndLeavesTheGapAlone) {
  UseTable(kTables[3]);
  for (std::int32_t width : {1, 2, 7, 8, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 95, 96, 97, 127, 1920, 1921}) {
    HostFrame frame(width, 3, width + 5);
    frame.FillRandom(static_cast<std::uint32_t>(width));
    EXPECT_TRUE(MatchesScalar(frame)) << "width " << width;
  }
}

TEST_P(RowKernelTest, WidthOfZeroOrLessTouchesNothing) {
  UseTable(kTables[0]);
  for (std::int32_t width : {0, -1, -64}) {
    HostFrame frame(8, 1);
    frame.FillRandom(1);
    const HostFrame before(frame);
    kernel_(&frame.at(0, 0), width, level_table, kernel_tables);
    EXPECT_TRUE(frame.SameImage(before) && frame.OutsideImageUntouched()) << "width " << width;
  }
}

TEST_P(RowKernelTest, MatchesScalarOnRandomFramesUnderEveryTable) {
  for (const TableCase& table : kTables) {
    UseTable(table);
    HostFrame frame(1921, 4, 1930);
    frame.FillRandom(0xBEEFu);
    EXPECT_TRUE(MatchesScalar(frame)) << table.name;
  }
}

// All 65,536 values of one component, the other two on a grid.
TEST_P(RowKernelTest, MatchesScalarForEveryValueOfEachComponent) {
  constexpr std::int16_t kGrid[] = {INT16_MIN, -2049, -1, 0, 1000, 4096, INT16_MAX};
  std::vector<YcPixel> input(65536), row, expected;
  for (const TableCase& table : kTables) {
    UseTable(table);
    for (int component = 0; component < 3; ++component) {
      for (std::int16_t a : kGrid) {
        for (std::int16_t b : kGrid) {
          for (int v = 0; v < 65536; ++v) {
            std::int16_t values[3] = {a, b, a};
            values[component] = static_cast<std::int16_t>(v + INT16_MIN);
            values[(component + 1) % 3] = b;
            input[static_cast<std::size_t>(v)] = {values[0], values[1], values[2]};
          }
          row = input;
          expected = input;
          ConvertRowScalar(expected.data(), 65536, level_table);
          kernel_(row.data(), 65536, level_table, kernel_tables);
          for (std::size_t i = 0; i < row.size(); ++i) {
            ASSERT_TRUE(std::memcmp(&row[i], &expected[i], sizeof(YcPixel)) == 0)
                << table.name << ": " << ::testing::PrintToString(input[i]) << " gives "
                << ::testing::PrintToString(row[i]) << ", scalar " << ::testing::PrintToString(expected[i]);
          }
        }
      }
    }
  }
}

// The run tables describe each channel of at most kMaxRuns runs: an input's
// run is the number of bounds that it (as a signed byte v ^ 0x80) exceeds,
// and that run's value is the entry.
TEST(KernelTables, RunsDescribeEveryChannelOfFewRuns) {
  for (const TableCase& table : kTables) {
    UseTable(table);
    for (int c = 0; c < 3; ++c) {
      const std::int32_t* entries = level_table.entries + c * kLevelsPerChannel;
      std::int32_t runs = 1;
      for (int v = 1; v < kLevelsPerChannel; ++v) runs += entries[v] != entries[v - 1] ? 1 : 0;
      ASSERT_EQ(kernel_tables.run_count[c], runs) << table.name << ", channel " << c;
      if (table.runs > 0) {
        ASSERT_EQ(runs, table.runs) << table.name << ", channel " << c;
      }
      if (runs > kMaxRuns) continue;
      for (int v = 0; v < kLevelsPerChannel; ++v) {
        const auto key = static_cast<std::int8_t>(v ^ 0x80);
        int run = 0;
        for (const auto& bound : kernel_tables.run_bounds[c]) {
          for (const std::uint8_t byte : bound) ASSERT_EQ(byte, bound[0]) << table.name;
          run += key > static_cast<std::int8_t>(bound[0]) ? 1 : 0;
        }
        ASSERT_EQ(kernel_tables.run_values[c][run], entries[v]) << table.name << ", channel " << c << ", input " << v;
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
