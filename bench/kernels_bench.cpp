// Per-frame cost of the pixel round trip, set against an in-place
// read-modify-write pass over the same frame (the memory limit). All figures
// come from one run: the ratios at the end compare benchmarks timed side by
// side, never against fixed numbers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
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

// Interleaved rounds (--rounds=N): the benchmark library times one
// benchmark's repetitions after another, so a change in the machine's load
// or clock between two benchmarks lands in their ratio. Here every round
// times each contender in turn (the in-place pass, the scalar routine and
// every kernel the CPU has), the order rotating by one each round, and each
// round gives its own kernel/in-place ratios; the spread of those over the
// rounds shows how far a figure holds. Each turn restores the frame from
// one random fill (untimed) before every timed frame, so that every
// contender starts from the same pixels with the frame equally warm, and
// keeps the fastest of its frames.
struct Contender {
  const char* name;
  kestrune::RowKernel kernel; // nullptr: the in-place pass
  std::vector<double> ns;     // per round, the fastest frame of the turn
};

std::int32_t interleaved_rounds = 0;
constexpr std::int32_t kFramesPerTurn = 3;
constexpr std::int32_t kRoundLevels[] = {5, 256};

void CopyImage(const HostFrame& from, HostFrame& to) {
  for (std::int32_t row = 0; row < from.height(); ++row) {
    std::memcpy(&to.at(0, row), &from.at(0, row), sizeof(kestrune::YcPixel) * static_cast<std::size_t>(from.width()));
  }
}

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

void RunRounds(const FrameSize& size, std::vector<Contender>& contenders) {
  HostFrame pristine(size.width, size.height);
  pristine.FillRandom(1);
  HostFrame frame(pristine);
  const auto count = static_cast<std::int32_t>(contenders.size());
  for (std::int32_t round = 0; round < interleaved_rounds; ++round) {
    for (std::int32_t turn = 0; turn < count; ++turn) {
      Contender& contender = contenders[static_cast<std::size_t>((turn + round) % count)];
      double best = 0;
      for (std::int32_t f = 0; f < kFramesPerTurn; ++f) {
        CopyImage(pristine, frame);
        const auto start = std::chrono::steady_clock::now();
        if (contender.kernel == nullptr) {
          InPlacePass(frame);
        } else {
          ConvertRows(frame, contender.kernel);
        }
        benchmark::ClobberMemory();
        const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        best = f == 0 || ns < best ? ns : best;
      }
      contender.ns.push_back(best);
    }
  }
}

// The rounds at 1080p and 2160p, at 5 and at 256 levels of every channel,
// and their figures: per kernel the median ns/pixel and the min, median and
// max over the rounds of kernel/in-place, and the kernel with the lowest
// median ratio.
void RunInterleaved() {
  std::printf("=== interleaved: %d rounds, each contender in turn (order rotating), fastest of %d frames a turn ===\n",
              static_cast<int>(interleaved_rounds), static_cast<int>(kFramesPerTurn));
  std::printf(
      "kernels built with %s; kAuto picks %s\n",
      KESTRUNE_NARROW_REGISTERS ? "the 32-bit module's register budget (8 vector, 7 general)" : "the native registers",
      kestrune::KernelLevelName(kestrune::ChosenKernelLevel()));
  for (const std::int32_t levels : kRoundLevels) {
    std::array<std::int32_t, kestrune::kSliderCount> sliders = std::to_array(kestrune::kSliderDefaults);
    for (int c = 0; c < kestrune::kChannelCount; ++c) {
      sliders[static_cast<std::size_t>(kestrune::SliderIndex(kestrune::kLevelsGroup, c))] = levels;
    }
    kestrune::BuildLevelTable(sliders.data());
    for (const FrameSize& size : kSizes) {
      std::vector<Contender> contenders = {{"in-place", nullptr, {}}};
      for (KernelLevel level : {KernelLevel::kNone, KernelLevel::kSse2, KernelLevel::kAvx2, KernelLevel::kAvx512}) {
        const kestrune::RowKernel kernel = kestrune::RowKernelFor(level);
        if (kernel != nullptr) contenders.push_back({kestrune::KernelLevelName(level), kernel, {}});
      }
      RunRounds(size, contenders);
      const double pixels = double{1} * size.width * size.height;
      const std::vector<double>& limit = contenders[0].ns;
      std::printf("%s, %d levels: in-place pass %.3f ns/pixel (median)\n", size.name, static_cast<int>(levels),
                  Percentile(limit, 0.5) / pixels);
      std::printf("  %-7s %9s   %-26s\n", "kernel", "ns/pixel", "kernel/in-place min  median  max");
      const char* fastest = "";
      double fastest_ratio = 0;
      for (std::size_t k = 1; k < contenders.size(); ++k) {
        std::vector<double> ratios;
        for (std::size_t r = 0; r < limit.size(); ++r) ratios.push_back(contenders[k].ns[r] / limit[r]);
        const double median = Percentile(ratios, 0.5);
        std::printf("  %-7s %9.3f   %22.2f %7.2f %5.2f\n", contenders[k].name,
                    Percentile(contenders[k].ns, 0.5) / pixels, Percentile(ratios, 0), median, Percentile(ratios, 1));
        if (k > 1 && (fastest_ratio == 0 || median < fastest_ratio)) {
          fastest = contenders[k].name;
          fastest_ratio = median;
        }
      }
      std::printf("  fastest kernel (median): %s\n", fastest);
    }
  }
}

// --ceiling=none|sse2|avx2|avx512|auto sets the kernel ceiling of the
// frames through RunParallel and of the choice printed; the single-band
// benchmarks time every kernel the CPU has regardless. --levels=N (2..256)
// sets the levels sliders of the frame benchmarks. --rounds=N runs the
// interleaved rounds instead of the benchmark library. Takes these arguments
// out of argv; false after printing why for a bad one.
bool TakeOwnArguments(int& argc, char** argv) {
  constexpr const char* kCeiling = "--ceiling=";
  constexpr const char* kLevels = "--levels=";
  constexpr const char* kRounds = "--rounds=";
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
    } else if (std::strncmp(argv[i], kRounds, std::strlen(kRounds)) == 0) {
      char* end = nullptr;
      const long rounds = std::strtol(argv[i] + std::strlen(kRounds), &end, 10);
      if (end == argv[i] + std::strlen(kRounds) || *end != '\0' || rounds < 1 || rounds > 10000) {
        std::fprintf(stderr, "rounds in %s must be 1..10000\n", argv[i]);
        return false;
      }
      interleaved_rounds = static_cast<std::int32_t>(rounds);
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
  if (interleaved_rounds > 0) {
    if (argc > 1) {
      std::fprintf(stderr, "--rounds takes no benchmark library arguments (%s)\n", argv[1]);
      return 1;
    }
    RunInterleaved();
    return 0;
  }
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
