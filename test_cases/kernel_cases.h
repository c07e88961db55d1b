// The cases every row kernel is checked on, shared by the unit tests, the
// kernel check program (run on the 32-bit Windows build too) and the fuzzer:
//  - level tables of every kind: from sliders, scrambled, one with each
//    number of runs of equal levels from 1 to kMaxRuns + 1 in every channel
//    (the AVX2 look-ups count the bounds between runs in pairs, then an
//    odd one), some with runs of equal offsets (level - input mod 256,
//    which the AVX2 look-ups count where they are fewer), and one whose
//    rows of 16 inputs each change level once at most (which the AVX2
//    look-ups take by the row) in more than kMaxRuns runs;
//  - frames of every width from 1 to two of the widest kernel's steps plus
//    one, with the pitch equal to the width and with a gap, placed with the
//    byte after the last pixel, or the byte before the first, in a no-access
//    page, so that a read or write past the image faults;
//  - rows sweeping every value of one component, the other two on a grid.
// Without a test framework, so that the Windows check can use it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "colour/kernel_tables.h"
#include "colour/level_table.h"
#include "colour/pixel_convert.h"
#include "colour/row_kernels.h"
#include "module/declaration.h"
#include "module_runner/host_frame.h"

namespace kestrune::kernel_cases {

inline constexpr KernelLevel kKernels[] = {KernelLevel::kSse2, KernelLevel::kAvx2, KernelLevel::kAvx512};

using Sliders = std::array<std::int32_t, kSliderCount>;

// A level table: built from sliders, then (scrambled) filled with arbitrary
// levels that no slider setting gives, different in each channel, or (runs
// > 0) filled in each channel with `runs` ranges of equal arbitrary levels,
// neighbouring ranges different, one range starting at input 1 and one at
// input 255 where there are at least three; or (offsets) the same with
// ranges of equal arbitrary offsets, each level its input plus its range's
// offset, mod 256; or (row_steps) each row of 16 inputs filled with one
// arbitrary level up to an arbitrary place in it and another from there.
struct TableCase {
  std::string name;
  Sliders sliders;
  bool scrambled = false;
  std::int32_t runs = 0;
  bool offsets = false;
  bool row_steps = false;
};

inline std::vector<TableCase> Tables() {
  const Sliders defaults = std::to_array(kSliderDefaults);
  std::vector<TableCase> tables = {
      {"Defaults", defaults},
      {"Levels2", {2, 2, 2, 100, 100, 100, 100, 100, 100}},
      {"Levels256", {256, 256, 256, 100, 100, 100, 100, 100, 100}},
      {"ExtremeGammasMixed", {7, 3, 256, 1, 1023, 1, 1023, 1, 260}},
      {"ExtremeGammas", {5, 5, 5, 1023, 1023, 1023, 1, 1, 1}},
      {"Levels3To9Mixed", {3, 8, 9, 100, 100, 100, 100, 100, 100}},
      {"Levels10To14Mixed", {10, 13, 14, 100, 100, 100, 100, 100, 100}},
      {"Levels12To17Mixed", {16, 17, 12, 100, 100, 100, 100, 100, 100}},
      {"Scrambled", defaults, true},
  };
  for (std::int32_t runs = 1; runs <= kMaxRuns + 1; ++runs) {
    tables.push_back({"Runs" + std::to_string(runs), defaults, false, runs});
  }
  for (const std::int32_t runs : {1, 2, 3, kMaxRuns, kMaxRuns + 1}) {
    tables.push_back({"OffsetRuns" + std::to_string(runs), defaults, false, runs, true});
  }
  tables.push_back({"RowSteps", defaults, false, 0, false, true});
  return tables;
}

// `runs` ranges of arbitrary levels in the 256 entries at `entries`, drawn
// from `rng` (a standard random number engine).
template <class Rng>
void FillRuns(std::int32_t* entries, std::int32_t runs, Rng& rng) {
  std::vector<int> starts = {0};
  if (runs >= 3) starts = {0, 1, 255};
  if (runs == 2) starts = {0, 255};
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

// Rows of 16 in the 256 entries at `entries`, each of an arbitrary level up
// to an arbitrary place in it (its end for some rows) and of another
// arbitrary level from there, drawn from `rng`.
template <class Rng>
void FillRowSteps(std::int32_t* entries, Rng& rng) {
  std::uniform_int_distribution<int> level(0, 255);
  std::uniform_int_distribution<int> step(1, 16);
  for (int row = 0; row < 16; ++row) {
    const int first = level(rng);
    const int second = level(rng);
    const int at = step(rng);
    for (int i = 0; i < 16; ++i) entries[16 * row + i] = i < at ? first : second;
  }
}

// Makes `table` the level table (and the kernel tables derived from it).
inline void UseTable(const TableCase& table) {
  level_key = {kUnbuiltKey, kUnbuiltKey, kUnbuiltKey}; // forces a rebuild
  BuildLevelTable(table.sliders.data());
  if (!table.scrambled && table.runs == 0 && !table.row_steps) return;
  std::mt19937 rng(2024);
  std::uniform_int_distribution<int> level(0, 255);
  if (table.scrambled) {
    for (std::int32_t& entry : level_table.entries) entry = level(rng);
  } else if (table.row_steps) {
    for (int c = 0; c < 3; ++c) FillRowSteps(level_table.entries + c * kLevelsPerChannel, rng);
  } else {
    for (int c = 0; c < 3; ++c) {
      std::int32_t* entries = level_table.entries + c * kLevelsPerChannel;
      FillRuns(entries, table.runs, rng);
      if (!table.offsets) continue;
      for (int v = 0; v < kLevelsPerChannel; ++v) entries[v] = (entries[v] + v) % kLevelsPerChannel;
    }
  }
  RefreshKernelTables();
}

// Frame shapes: every width from 1 to 2 * kWidestStep + 1, pitch equal to
// the width or kGap more, against a no-access page after or before.
struct FrameShape {
  std::int32_t width, height, row_pitch;
  standin::Placement placement;
};

inline constexpr std::int32_t kLargestWidth = 2 * kWidestStep + 1;
// Each kernel's step - 1, step, step + 1 and 2 step - 1 .. 2 step + 1 are
// among the widths, whichever kernel's step is widest.
static_assert(kLargestWidth >= 2 * std::max({kSse2Step, kAvx2Step, kAvx512Step}) + 1);
inline constexpr std::int32_t kGap = 3;
inline constexpr std::int32_t kRows = 2;

inline std::vector<FrameShape> FrameShapes() {
  std::vector<FrameShape> shapes;
  for (std::int32_t width = 1; width <= kLargestWidth; ++width) {
    for (const std::int32_t gap : {0, kGap}) {
      for (const auto placement : {standin::Placement::kPageAfter, standin::Placement::kPageBefore}) {
        shapes.push_back({width, kRows, width + gap, placement});
      }
    }
  }
  return shapes;
}

inline std::string Describe(const FrameShape& shape) {
  return "width " + std::to_string(shape.width) + ", pitch " + std::to_string(shape.row_pitch) +
         (shape.placement == standin::Placement::kPageAfter ? ", no-access page after" : ", no-access page before");
}

// Converts `frame` with `convert` (a kernel over each row, or a host's
// ProcessFrame) and a copy with the scalar routine under the current level
// table; "" when the images agree and nothing outside was written, else what
// went wrong. A read or write past a no-access page faults instead.
template <class Convert>
std::string CompareWithScalar(Convert&& convert, standin::HostFrame& frame) {
  standin::HostFrame expected(frame);
  for (std::int32_t row = 0; row < frame.height(); ++row) {
    ConvertRowScalar(&expected.at(0, row), frame.width(), level_table);
  }
  convert(frame);
  if (!frame.OutsideImageUntouched()) return "wrote outside the image";
  if (!frame.SameImage(expected)) return "image differs from the scalar routine";
  return "";
}

inline std::string CompareWithScalar(RowKernel kernel, standin::HostFrame& frame) {
  return CompareWithScalar(
      [kernel](standin::HostFrame& f) {
        for (std::int32_t row = 0; row < f.height(); ++row)
          kernel(&f.at(0, row), f.width(), level_table, kernel_tables);
      },
      frame);
}

// Every frame shape through `convert` (as CompareWithScalar), each filled
// from its own seed counting up from `seed`; the failures, each described.
template <class Convert>
std::vector<std::string> CheckFrameShapes(Convert&& convert, std::uint32_t seed) {
  std::vector<std::string> failures;
  for (const FrameShape& shape : FrameShapes()) {
    standin::HostFrame frame(shape.width, shape.height, shape.row_pitch, shape.placement);
    frame.FillRandom(seed++);
    const std::string failure = CompareWithScalar(convert, frame);
    if (!failure.empty()) failures.push_back(Describe(shape) + ": " + failure);
  }
  return failures;
}

// Rows of all 65,536 values of one component, the others from this grid,
// under the tables that Swept() picks: the sweeps search the way in and the
// way back, which the run and row tables (look-up paths alone) add nothing
// to.
inline bool Swept(const TableCase& table) { return table.runs == 0 && !table.row_steps; }
inline constexpr std::int16_t kSweepGrid[] = {INT16_MIN, -2049, -1, 0, 1000, 4096, INT16_MAX};

// The row: component `component` runs through every value, the next one
// (cyclically) is `b`, the remaining one `a`.
inline void SweepRow(int component, std::int16_t a, std::int16_t b, std::vector<YcPixel>& row) {
  row.resize(65536);
  for (int v = 0; v < 65536; ++v) {
    std::int16_t values[3] = {a, a, a};
    values[component] = static_cast<std::int16_t>(v + INT16_MIN);
    values[(component + 1) % 3] = b;
    row[static_cast<std::size_t>(v)] = {values[0], values[1], values[2]};
  }
}

// The first pixel of a sweep row that the kernel converts otherwise than
// the scalar routine, or -1.
inline std::int32_t FirstSweepDifference(RowKernel kernel, const std::vector<YcPixel>& input) {
  std::vector<YcPixel> row = input, expected = input;
  const auto width = static_cast<std::int32_t>(input.size());
  ConvertRowScalar(expected.data(), width, level_table);
  kernel(row.data(), width, level_table, kernel_tables);
  for (std::int32_t i = 0; i < width; ++i) {
    const auto at = static_cast<std::size_t>(i);
    if (std::memcmp(&row[at], &expected[at], sizeof(YcPixel)) != 0) return i;
  }
  return -1;
}

// The names of the paths of `level` that no row has taken since the last
// ForgetKernelPaths().
inline std::vector<std::string> UnreachedPaths(KernelLevel level) {
  std::vector<std::string> unreached;
  const KernelPathNames paths = KernelPaths(level);
  const std::uint32_t reached = ReachedKernelPaths(level);
  for (std::int32_t i = 0; i < paths.count; ++i) {
    if ((reached >> i & 1u) == 0) unreached.emplace_back(paths.names[i]);
  }
  return unreached;
}

} // namespace kestrune::kernel_cases
