// libFuzzer target: arbitrary frame bytes, sizes, placement, level table and
// kernel ceiling through the scalar routine and through the fast path (every
// row kernel the CPU has, and ProcessFrame under the ceiling with the bands
// split as the input says). Any difference, or a write outside the image,
// aborts; frames lie against no-access pages (test_cases/kernel_cases.h), so a
// read past the image faults.
//
// Depth over breadth: the shared tables are built once and then copied in,
// and frames stay small, with widths and heights around every kernel's step
// size.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "colour/frame_processing.h"
#include "colour/kernel_tables.h"
#include "colour/level_table.h"
#include "colour/pixel_convert.h"
#include "colour/row_kernels.h"
#include "module_runner/host_frame.h"
#include "module_runner/standin_host.h"
#include "test_cases/kernel_cases.h"

namespace {

using kestrune::KernelLevel;
using kestrune::kernel_cases::Sliders;
using kestrune::standin::HostFrame;
using kestrune::standin::Placement;

// Input layout:
//   0-1  width: 0 .. 3 * kWidestStep + 8
//   2    height: one of kHeights
//   3    low 4 bits: pitch gap 0..15; high bits: placement (0-2)
//   4    kernel ceiling (mod 5)
//   5    bands per RunParallel call, 0 (no RunParallel) .. 15
//   6    table: below the number of shared table cases, that case;
//        otherwise runs of arbitrary levels, per channel a run count
//        1..24 and a seed for the runs from 4 bytes of 7-18
//   then pixel bytes, repeated to fill the image.
// Tables from arbitrary sliders would be rebuilt on nearly every run, at
// more cost than the rest of it; the shared cases hold slider tables of
// every kind, and the arbitrary runs cover every look-up the kernels have.
constexpr std::size_t kHeaderBytes = 7 + 4 * 3;
constexpr std::int32_t kWidths = 3 * kestrune::kWidestStep + 9;
constexpr std::int32_t kHeights[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 31, 32, 33, 63, 64, 65};
// Frames of more rows than 9 are kept to about this many pixels.
constexpr std::int32_t kMaxPixels = 1024;

// The level table with the tables derived from it and its key, as
// BuildLevelTable (or a shared table case) left them.
struct Tables {
  kestrune::LevelTable level;
  kestrune::KernelTables derived;
  kestrune::LevelKey key;
};

Tables Current() { return {kestrune::level_table, kestrune::kernel_tables, kestrune::level_key}; }

void Restore(const Tables& tables) {
  kestrune::level_table = tables.level;
  kestrune::kernel_tables = tables.derived;
  kestrune::level_key = tables.key;
}

// Makes the table the input names current; returns the sliders whose key it
// carries (ProcessFrame, handed them, finds the key unchanged and keeps it).
Sliders UseTable(std::uint8_t selector, const std::uint8_t* table_bytes) {
  static const std::vector<kestrune::kernel_cases::TableCase> cases = kestrune::kernel_cases::Tables();
  static std::vector<Tables> case_tables;
  if (case_tables.empty()) {
    for (const auto& table : cases) {
      kestrune::kernel_cases::UseTable(table);
      case_tables.push_back(Current());
    }
  }
  if (selector < cases.size()) {
    Restore(case_tables[selector]);
    return cases[selector].sliders;
  }
  // Under the key of the first case, so that ProcessFrame keeps the table.
  Restore(case_tables[0]);
  for (int c = 0; c < 3; ++c) {
    const std::uint8_t* bytes = table_bytes + 4 * c;
    std::minstd_rand rng(static_cast<std::uint32_t>(bytes[1] | bytes[2] << 8 | bytes[3] << 16) + 1u);
    kestrune::kernel_cases::FillRuns(kestrune::level_table.entries + c * kestrune::kLevelsPerChannel,
                                     1 + bytes[0] % (kestrune::kMaxRuns + 8), rng);
  }
  kestrune::RefreshKernelTables();
  return cases[0].sliders;
}

// The image from `bytes` repeated (zeros when there are none).
void Fill(HostFrame& frame, const std::uint8_t* bytes, std::size_t count) {
  constexpr std::size_t kMaxBytes = std::size_t{kWidths} * 9 * sizeof(kestrune::YcPixel);
  static_assert(kMaxPixels + 65 <= kWidths * 9);
  static std::array<std::uint8_t, kMaxBytes> pattern; // static: no allocation per run
  const std::size_t row_bytes = static_cast<std::size_t>(frame.width()) * sizeof(kestrune::YcPixel);
  const std::size_t needed = row_bytes * static_cast<std::size_t>(frame.height());
  if (needed == 0) return;
  std::fill_n(pattern.begin(), needed, std::uint8_t{0});
  if (count > 0) {
    std::memcpy(pattern.data(), bytes, std::min(count, needed));
    for (std::size_t filled = std::min(count, needed); filled < needed; filled *= 2) {
      std::memcpy(pattern.data() + filled, pattern.data(), std::min(filled, needed - filled));
    }
  }
  for (std::int32_t row = 0; row < frame.height(); ++row) {
    std::memcpy(&frame.at(0, row), pattern.data() + static_cast<std::size_t>(row) * row_bytes, row_bytes);
  }
}

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "kernels fuzz: %s\n", what);
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeaderBytes) return 0;
  const std::int32_t height = kHeights[data[2] % std::size(kHeights)];
  std::int32_t width = (data[0] | (data[1] << 8)) % kWidths;
  if (height > 9) width %= kMaxPixels / height + 1;
  const std::int32_t pitch = width + (data[3] & 15);
  const auto placement = static_cast<Placement>((data[3] >> 4) % 3);
  const auto ceiling = static_cast<KernelLevel>(data[4] % 5);
  const std::int32_t bands = data[5] & 15;

  static const kestrune::FilterTable declaration = [] {
    kestrune::FilterTable table{};
    table.process_frame = &kestrune::ProcessFrame;
    return table;
  }();
  static kestrune::standin::StandInHost host(declaration);
  host.set_parallel({.offer_run_parallel = bands > 0, .band_count = bands, .thread_count = 1});
  const Sliders sliders = UseTable(data[6], data + 7);
  host.sliders() = sliders;

  HostFrame input(width, height, pitch, placement);
  Fill(input, data + kHeaderBytes, size - kHeaderBytes);

  HostFrame expected(input);
  for (std::int32_t row = 0; row < height; ++row) {
    kestrune::ConvertRowScalar(&expected.at(0, row), width, kestrune::level_table);
  }

  for (const KernelLevel level : kestrune::kernel_cases::kKernels) {
    const kestrune::RowKernel kernel = kestrune::RowKernelFor(level);
    if (kernel == nullptr) continue;
    HostFrame frame(input);
    for (std::int32_t row = 0; row < height; ++row) {
      kernel(&frame.at(0, row), width, kestrune::level_table, kestrune::kernel_tables);
    }
    Check(frame.SameImage(expected), kestrune::KernelLevelName(level));
    Check(frame.OutsideImageUntouched(), "a kernel wrote outside the image");
  }

  kestrune::SetKernelCeiling(ceiling);
  HostFrame frame(input);
  host.ProcessFrame(frame);
  Check(frame.SameImage(expected), "ProcessFrame");
  Check(frame.OutsideImageUntouched(), "ProcessFrame wrote outside the image");
  return 0;
}
