// Per-frame cost of the pixel round trip, set against an in-place
// read-modify-write pass over the same frame (the memory limit). All figures
// come from one run: the ratios at the end compare benchmarks timed side by
// side, never against fixed numbers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/best_time_reporter.h"
#include "colour/frame_processing.h"
#include "colour/level_table.h"
#include "colour/pixel_convert.h"
#include "colour/row_kernels.h"
#include "module/declaration.h"
#include "module_runner/host_frame.h"
#include "module_runner/standin_host.h"
#include "module_runner/usable_cpus.h"

namespace {

using kestrune::KernelLevel;
using kestrune::standin::HostFrame;

struct FrameSize {
  const char* name;
  std::int32_t width, height;
};
constexpr FrameSize kSizes[] = {{"1080p", 1920, 1080}, {"2160p", 3840, 2160}};

// The sliders of every frame benchmark: the defaults, with the levels of all
// three channels set by --levels=N. A kernel's look-ups may cost more with
// more levels.
std::array<std::int32_t, kestrune::kSliderCount> frame_sliders = std::to_array(kestrune::kSliderDefaults);

// Every 16-bit word of the image read, changed and written back once.
void InPlacePass(HostFrame& frame) {
  for (std::int32_t row = 0; row < frame.height(); ++row) {
    auto* words = reinterpret_cast<std::uint16_t*>(&frame.at(0, row));
    const std::int32_t count = 3 * frame.width();
    for (std::int32_t i = 0; i < count; ++i) words[i] = static_cast<std::uint16_t>(words[i] ^ 0x0101u);
  }
}

void ConvertRows(HostFrame& frame, kestrune::RowKernel kernel) {
  for (std::int32_t row = 0; row < frame.height(); ++row) {
    kernel(&frame.at(0, row), frame.width(), kestrune::level_table, kestrune::kernel_tables);
  }
}

void SetPixelsProcessed(benchmark::State& state, const HostFrame& frame) {
  state.SetItemsProcessed(state.iterations() * std::int64_t{frame.width()} * frame.height());
}

void RegisterFrameBenchmarks(const FrameSize& size) {
  const std::string suffix = std::string("/") + size.name;
  benchmark::RegisterBenchmark(("InPlacePass" + suffix).c_str(), [size](benchmark::State& state) {
    HostFrame frame(size.width, size.height);
    frame.FillRandom(1);
    for (auto _ : state) {
      InPlacePass(frame);
      benchmark::ClobberMemory();
    }
    SetPixelsProcessed(state, frame);
  });
  // The scalar routine as the release builds it, and every kernel the CPU has.
  for (KernelLevel level : {KernelLevel::kNone, KernelLevel::kSse2, KernelLevel::kAvx2, KernelLevel::kAvx512}) {
    const kestrune::RowKernel kernel = kestrune::RowKernelFor(level);
    if (kernel == nullptr) continue;
    const std::string name =
        level == KernelLevel::kNone ? "Scalar" : std::string("Kernel/") + kestrune::KernelLevelName(level);
    benchmark::RegisterBenchmark((name + suffix).c_str(), [size, kernel](benchmark::State& state) {
      kestrune::BuildLevelTable(frame_sliders.data());
      HostFrame frame(size.width, size.height);
      frame.FillRandom(1);
      for (auto _ : state) {
        ConvertRows(frame, kernel);
        benchmark::ClobberMemory();
      }
      SetPixelsProcessed(state, frame);
    });
  }
}

std::vector<std::int32_t> ThreadCounts() {
  const std::int32_t cores = kestrune::runner::UsableCpuCount();
  std::vector<std::int32_t> counts;
  for (std::int32_t n : {1, 2, 4, cores}) {
    if (n <= cores && std::find(counts.begin(), counts.end(), n) == counts.end()) counts.push_back(n);
  }
  return counts;
}

// Whole frames through the stand-in host's RunParallel: a fixed split into
// kBands bands, run on 1, 2, 4 and all usable CPUs (the stand-in host keeps its
// threads waiting between frames, as a host does).
constexpr std::int32_t kBands = 16;

std::string ThreadsName(const FrameSize& size, std::int32_t threads) {
  return std::string("Threads/") + size.name + "/" + std::to_string(threads);
}

void RegisterThreadBenchmarks(const FrameSize& size) {
  for (std::int32_t threads : ThreadCounts()) {
    benchmark::RegisterBenchmark(ThreadsName(size, threads).c_str(), [size, threads](benchmark::State& state) {
      kestrune::FilterTable declaration{};
      declaration.process_frame = &kestrune::ProcessFrame;
      kestrune::standin::StandInHost host(declaration, {.band_count = kBands, .thread_count = threads});
      std::copy(std::begin(frame_sliders), std::end(frame_sliders), host.sliders().begin());
      HostFrame frame(size.width, size.height);
      frame.FillRandom(1);
      for (auto _ : state) {
        host.ProcessFrame(frame);
        benchmark::ClobberMemory();
      }
      SetPixelsProcessed(state, frame);
    })->UseRealTime();
  }
}

void RegisterTableRebuild() {
  benchmark::RegisterBenchmark("TableRebuild", [](benchmark::State& state) {
    std::array<std::int32_t, kestrune::kSliderCount> sliders = std::to_array(kestrune::kSliderDefaults);
    for (auto _ : state) {
      sliders[8] = sliders[8] == 100 ? 101 : 100; // a new key every time
      kestrune::BuildLevelTable(sliders.data());
      benchmark::ClobberMemory();
    }
  });
}

// Prints the ratios of the fastest times, side by side.
class RatioReporter : public kestrune::bench::BestTimeReporter {
 public:
  void PrintRatios() const {
    std::printf("\n=== ratios (fastest of the repetitions; one run, side by side) ===\n");
    std::printf("kernel chosen for frames through RunParallel: %s (ceiling %s)\n",
                kestrune::KernelLevelName(kestrune::ChosenKernelLevel()),
                kestrune::KernelLevelName(kestrune::KernelCeiling()));
    std::printf("kernels built with %s\n", KESTRUNE_NARROW_REGISTERS
                                               ? "the 32-bit module's register budget (8 vector, 7 general)"
                                               : "the native registers");
    std::printf(
        "levels of each channel in the frame benchmarks: %d\n",
        static_cast<int>(
            frame_sliders[static_cast<std::size_t>(kestrune::SliderIndex(kestrune::kLevelsGroup, kestrune::kRed))]));
    for (const FrameSize& size : kSizes) {
      const std::string suffix = std::string("/") + size.name;
      const double pixels = double{1} * size.width * size.height;
      const double limit = Get("InPlacePass" + suffix);
      const double scalar = Get("Scalar" + suffix);
      if (limit <= 0 || scalar <= 0) continue;
      std::printf("%s, 1 thread: in-place pass %.3f ns/pixel, scalar %.3f ns/pixel (scalar/limit %.1fx)\n", size.name,
                  limit / pixels, scalar / pixels, scalar / limit);
      for (KernelLevel level : {KernelLevel::kSse2, KernelLevel::kAvx2, KernelLevel::kAvx512}) {
        const double kernel = Get(std::string("Kernel/") + kestrune::KernelLevelName(level) + suffix);
        if (kernel <= 0) continue;
        std::printf("  %-7s %.3f ns/pixel   kernel/limit %5.2fx   scalar/kernel %5.2fx\n",
                    kestrune::KernelLevelName(level), kernel / pixels, kernel / limit, scalar / kernel);
      }
    }
    for (const FrameSize& size : kSizes) {
      const double one_thread = Get(ThreadsName(size, 1));
      if (one_thread <= 0) continue;
      std::printf("%s through RunParallel, %d bands (speed-up over 1 thread):\n", size.name, kBands);
      for (std::int32_t threads : ThreadCounts()) {
        const double t = Get(ThreadsName(size, threads));
        std::printf("  %2d threads  %.3f ms/frame   %.2fx\n", threads, t / 1e6, one_thread / t);
      }
    }
    const double rebuild = Get("TableRebuild");
    const double frame = Get(ThreadsName(kSizes[0], 1));
    if (rebuild > 0 && frame > 0) {
      std::printf("table rebuild %.1f us = %.3f of one 1080p frame (ProcessFrame, 1 thread)\n", rebuild / 1e3,
                  rebuild / frame);
    }
  }
};

// --ceiling=none|sse2|avx2|avx512|auto sets the kernel ceiling of the
// frames through RunParallel and of the choice printed; the single-band
// benchmarks time every kernel the CPU has regardless. --levels=N (2..256)
// sets the levels sliders of the frame benchmarks. Takes these arguments
// out of argv; false after printing why for a bad one.
bool TakeOwnArguments(int& argc, char** argv) {
  constexpr const char* kCeiling = "--ceiling=";
  constexpr const char* kLevels = "--levels=";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kCeiling, std::strlen(kCeiling)) == 0) {
      KernelLevel ceiling = KernelLevel::kAuto;
      if (!kestrune::KernelLevelFromName(argv[i] + std::strlen(kCeiling), ceiling)) {
        std::fprintf(stderr, "unknown ceiling in %s (none, sse2, avx2, avx512 or auto)\n", argv[i]);
        return false;
      }
      kestrune::SetKernelCeiling(ceiling);
    } else if (std::strncmp(argv[i], kLevels, std::strlen(kLevels)) == 0) {
      char* end = nullptr;
      const long levels = std::strtol(argv[i] + std::strlen(kLevels), &end, 10);
      if (end == argv[i] + std::strlen(kLevels) || *end != '\0' || levels < kestrune::kLevelsSliderMin ||
          levels > kestrune::kLevelsSliderMax) {
        std::fprintf(stderr, "levels in %s must be %d..%d\n", argv[i], static_cast<int>(kestrune::kLevelsSliderMin),
                     static_cast<int>(kestrune::kLevelsSliderMax));
        return false;
      }
      for (int c = 0; c < kestrune::kChannelCount; ++c) {
        frame_sliders[static_cast<std::size_t>(kestrune::SliderIndex(kestrune::kLevelsGroup, c))] =
            static_cast<std::int32_t>(levels);
      }
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return true;
}

} // namespace

int main(int argc, char** argv) {
  if (!TakeOwnArguments(argc, argv)) return 1;
  for (const FrameSize& size : kSizes) RegisterFrameBenchmarks(size);
  for (const FrameSize& size : kSizes) RegisterThreadBenchmarks(size);
  RegisterTableRebuild();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
