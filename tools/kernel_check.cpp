// Checks every row kernel this CPU has against the scalar routine, byte for
// byte, on random rows of many widths and on sweeps of each component, under
// several level tables. Runs without a test framework, so that the 32-bit
// Windows build can be checked under Wine. Prints "N passed, N failed".
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "colour/frame_processing.h"
#include "colour/level_table.h"
#include "colour/pixel_convert.h"
#include "colour/row_kernels.h"

namespace {

using kestrune::KernelLevel;
using kestrune::YcPixel;

constexpr std::int32_t kTables[][9] = {
    {5, 5, 5, 100, 100, 100, 100, 100, 100},       {2, 2, 2, 100, 100, 100, 100, 100, 100},
    {256, 256, 256, 100, 100, 100, 100, 100, 100}, {7, 3, 256, 1, 1023, 1, 1023, 1, 260},
    {16, 12, 9, 100, 100, 100, 100, 100, 100},     {14, 17, 10, 100, 100, 100, 100, 100, 100}};

// The kernel's row against the scalar one; the row sits between guard
// pixels that must stay as they were.
bool Agrees(kestrune::RowKernel kernel, const std::vector<YcPixel>& input) {
  constexpr std::size_t kGuard = 8;
  const YcPixel sentinel = {0x5A5A, -0x2BCD, 0x1357};
  std::vector<YcPixel> row(input.size() + 2 * kGuard, sentinel);
  std::copy(input.begin(), input.end(), row.begin() + kGuard);
  std::vector<YcPixel> expected(row);
  const auto width = static_cast<std::int32_t>(input.size());
  kestrune::ConvertRowScalar(expected.data() + kGuard, width, kestrune::level_table);
  kernel(row.data() + kGuard, width, kestrune::level_table, kestrune::kernel_tables);
  return std::memcmp(row.data(), expected.data(), row.size() * sizeof(YcPixel)) == 0;
}

std::int16_t Component(std::mt19937& rng) {
  static constexpr std::int16_t kExtremes[] = {INT16_MIN, INT16_MAX, 0, -1};
  const auto v = static_cast<std::uint32_t>(rng());
  return (v & 15u) < 4u ? kExtremes[v & 3u] : static_cast<std::int16_t>(v >> 16);
}

} // namespace

int main() {
  int passed = 0, failed = 0;
  for (KernelLevel level : {KernelLevel::kSse2, KernelLevel::kAvx2, KernelLevel::kAvx512}) {
    const kestrune::RowKernel kernel = kestrune::RowKernelFor(level);
    if (kernel == nullptr) {
      std::printf("%-7s skipped: this CPU lacks it\n", kestrune::KernelLevelName(level));
      continue;
    }
    int rows = 0, bad = 0;
    std::mt19937 rng(7);
    for (const auto& sliders : kTables) {
      kestrune::BuildLevelTable(sliders);
      for (std::int32_t width = 1; width <= 200; ++width) {
        std::vector<YcPixel> input(static_cast<std::size_t>(width));
        for (YcPixel& p : input) p = {Component(rng), Component(rng), Component(rng)};
        ++rows;
        bad += Agrees(kernel, input) ? 0 : 1;
      }
      for (int component = 0; component < 3; ++component) {
        for (const int value : {-32768, -1, 0, 2048, 32767}) {
          const auto other = static_cast<std::int16_t>(value);
          std::vector<YcPixel> input(65536);
          for (int v = 0; v < 65536; ++v) {
            std::int16_t c[3] = {other, static_cast<std::int16_t>(-other - 1), other};
            c[component] = static_cast<std::int16_t>(v + INT16_MIN);
            input[static_cast<std::size_t>(v)] = {c[0], c[1], c[2]};
          }
          ++rows;
          bad += Agrees(kernel, input) ? 0 : 1;
        }
      }
    }
    std::printf("%-7s %d rows compared, %d differ from the scalar routine\n", kestrune::KernelLevelName(level), rows,
                bad);
    (bad == 0 ? passed : failed) += 1;
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
