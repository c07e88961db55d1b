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
// levels that no slider setting gives, different in each channel.
struct TableCase {
  std::string name;
  Sliders sliders;
  bool scrambled = false;
};

const TableCase kTables[] = {
    {"Defaults", testing::kDefaultSliders},   {"Levels2", Uniform(2, 100, 100)},
    {"Levels256", testing::kIdentitySliders}, {"ExtremeGammasMixed", {7, 3, 256, 1, 1023, 1, 1023, 1, 260}},
    {"ExtremeGammas", Uniform(5, 1023, 1)},   {"Scrambled", testing::kDefaultSliders, true},
};

void UseTable(const TableCase& table) {
  level_key = {kUnbuiltKey, kUnbuiltKey, kUnbuiltKey}; // forces a rebuild
  BuildLevelTable(table.sliders.data());
  if (!table.scrambled) return;
  std::mt19937 rng(2024);
  std::uniform_int_distribution<int> level(0, 255);
  for (std::int32_t& entry : level_table.entries) entry = level(rng);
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
  for (std::int32_t width : {1, 2, 7, 8, 15, 16, 17, 31, 33, 63, 64, 65, 127, 1920, 1921}) {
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
