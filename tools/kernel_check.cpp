// Checks every row kernel this CPU has against the scalar routine, byte for
// byte, on the shared kernel cases (test_cases/kernel_cases.h): every frame shape
// against no-access pages and the sweeps of each component, under every
// level table; in builds that record kernel paths, also that the cases
// reached every path. Runs without a test framework, so that the 32-bit
// Windows build can be checked under Wine. Prints "N passed, N failed".
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "colour/row_kernels.h"
#include "test_cases/kernel_cases.h"

int main() {
  namespace cases = kestrune::kernel_cases;
  const std::vector<cases::TableCase> tables = cases::Tables();
  int passed = 0, failed = 0;
  std::vector<kestrune::YcPixel> sweep;
  for (const kestrune::KernelLevel level : cases::kKernels) {
    const char* name = kestrune::KernelLevelName(level);
    const kestrune::RowKernel kernel = kestrune::RowKernelFor(level);
    if (kernel == nullptr) {
      std::printf("%-7s skipped: this CPU lacks it\n", name);
      continue;
    }
    kestrune::ForgetKernelPaths();
    int frames = 0, rows = 0, bad = 0;
    std::uint32_t seed = 1;
    for (const cases::TableCase& table : tables) {
      cases::UseTable(table);
      const std::vector<std::string> failures = cases::CheckFrameShapes(kernel, seed);
      for (const std::string& failure : failures)
        std::printf("%-7s %s, %s\n", name, table.name.c_str(), failure.c_str());
      frames += static_cast<int>(cases::FrameShapes().size());
      bad += static_cast<int>(failures.size());
      seed += 1000;
      if (!cases::Swept(table)) continue;
      for (int component = 0; component < 3; ++component) {
        for (const std::int16_t a : cases::kSweepGrid) {
          for (const std::int16_t b : cases::kSweepGrid) {
            cases::SweepRow(component, a, b, sweep);
            ++rows;
            const std::int32_t at = cases::FirstSweepDifference(kernel, sweep);
            if (at < 0) continue;
            ++bad;
            const kestrune::YcPixel& p = sweep[static_cast<std::size_t>(at)];
            std::printf("%-7s %s: sweep differs at (%d, %d, %d)\n", name, table.name.c_str(), p.y, p.cb, p.cr);
          }
        }
      }
    }
    std::printf("%-7s %d frames and %d sweep rows compared, %d differ from the scalar routine\n", name, frames, rows,
                bad);
    if (kestrune::KernelPathsRecorded()) {
      for (const std::string& path : cases::UnreachedPaths(level)) {
        std::printf("%-7s path never reached: %s\n", name, path.c_str());
        ++bad;
      }
    } else {
      std::printf("%-7s paths: this build keeps no record of them\n", name);
    }
    (bad == 0 ? passed : failed) += 1;
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
