// The frei0r plugin's frames against their limits and peers, side by side in
// one run: a 1080p RGBA frame copied with memcpy (the memory limit), through
// each RGBA look-up form the CPU has (each forced, and the form of each
// level, which picks one per table), through the built plugin's f0r_update
// (loaded with dlopen as a host loads it), through Debian's frei0r
// `posterize` (another posterize filter, its own formula) and through any
// further plugin given with --peer=PATH (e.g. an older build of this one),
// the look-ups and this plugin's builds under the tables of several levels
// settings at once (--levels=5,16,17,256 by default: 5, 16, 17 and 256 runs
// per channel) and of 256 levels under uneven gammas; and the RGB rows
// between RGBA and the host's YCbCr, per form. Outputs of the same
// operation are compared byte for byte in the run (the forms, the plugin
// and every --peer against the scalar form under the same table); a
// mismatch fails the run. The ratios come last, each from the
// fastest repetition of its benchmark, with how far the slowest one lay
// above it.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <frei0r.h>
}

#include "bench/best_time_reporter.h"
#include "colour/level_table.h"
#include "host/slider_layout.h"
#include "module/declaration.h"
#include "rgb/rgb_rows.h"
#include "rgba_lut/rgba_lut.h"

namespace {

using kestrune::KernelLevel;

constexpr std::int32_t kWidth = 1920, kHeight = 1080;
constexpr std::size_t kPixels = std::size_t{kWidth} * kHeight;
constexpr KernelLevel kLevels[] = {KernelLevel::kNone, KernelLevel::kSse2, KernelLevel::kAvx2, KernelLevel::kAvx512};

using SliderValues = std::array<std::int32_t, kestrune::kSliderCount>;

// A table timed: its name in the benchmarks' names and the sliders it is
// built from.
struct Setting {
  std::string name;
  SliderValues sliders;
};

// The same levels in every channel, the gammas at their defaults.
Setting LevelsSetting(std::int32_t levels) {
  SliderValues sliders = std::to_array(kestrune::kSliderDefaults);
  for (int c = 0; c < kestrune::kChannelCount; ++c)
    sliders[static_cast<std::size_t>(kestrune::SliderIndex(kestrune::kLevelsGroup, c))] = levels;
  return {"levels" + std::to_string(levels), sliders};
}

// 256 levels under different gammas per channel: a curve in each channel
// with no structure shared between its 16-entry slices, 170-230 runs.
const Setting kUnevenGammas = {"gammas", {256, 256, 256, 70, 130, 200, 100, 60, 250}};

// The tables timed: --levels=N,... (each 2..256) and --gammas, by default
// 5, 16, 17 and 256 levels and the uneven gammas.
std::vector<Setting> settings = {LevelsSetting(5), LevelsSetting(16), LevelsSetting(17), LevelsSetting(256),
                                 kUnevenGammas};

// A look-up form: forced (a form of its own) or the form of a level.
struct Form {
  const char* name;
  KernelLevel needs;
  kestrune::RgbaLutKernel kernel;
};
const Form kForms[] = {{"scalar", KernelLevel::kNone, &kestrune::ApplyRgbaLutScalar},
                       {"placed", KernelLevel::kNone, &kestrune::ApplyRgbaLutPlaced},
                       {"sse2-count", KernelLevel::kSse2, &kestrune::ApplyRgbaLutSse2Count},
                       {"sse2", KernelLevel::kSse2, &kestrune::ApplyRgbaLutSse2},
                       {"avx2-search", KernelLevel::kAvx2, &kestrune::ApplyRgbaLutAvx2Search},
                       {"avx2-gather", KernelLevel::kAvx2, &kestrune::ApplyRgbaLutAvx2Gather},
                       {"avx2-slices", KernelLevel::kAvx2, &kestrune::ApplyRgbaLutAvx2Slices},
                       {"avx2-split", KernelLevel::kAvx2, &kestrune::ApplyRgbaLutAvx2Split},
                       {"avx2", KernelLevel::kAvx2, &kestrune::ApplyRgbaLutAvx2},
                       {"avx512", KernelLevel::kAvx512, &kestrune::ApplyRgbaLutAvx512}};

const std::vector<std::uint8_t>& Input() {
  static const std::vector<std::uint8_t> frame = [] {
    std::vector<std::uint8_t> bytes(4 * kPixels);
    std::mt19937 rng(11);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    return bytes;
  }();
  return frame;
}

// The look-up derived from the module's table for `setting`, built once.
const kestrune::RgbaLut& Lut(const Setting& setting) {
  static std::map<std::string, kestrune::RgbaLut> luts;
  const auto found = luts.find(setting.name);
  if (found != luts.end()) return found->second;
  kestrune::LevelTable table{};
  kestrune::LevelKey key{kestrune::kUnbuiltKey, kestrune::kUnbuiltKey, kestrune::kUnbuiltKey};
  kestrune::BuildLevelTableInto(setting.sliders.data(), table, key);
  kestrune::DeriveRgbaLut(table, luts[setting.name]);
  return luts[setting.name];
}

// The scalar form's frame under `setting`: what every peer of the same
// operation must give.
const std::vector<std::uint8_t>& Reference(const Setting& setting) {
  static std::map<std::string, std::vector<std::uint8_t>> frames;
  std::vector<std::uint8_t>& frame = frames[setting.name];
  if (frame.empty()) {
    frame.resize(4 * kPixels);
    kestrune::ApplyRgbaLutScalar(Input().data(), frame.data(), kPixels, Lut(setting));
  }
  return frame;
}

std::vector<std::string> mismatches;

void Check(const std::string& name, const Setting& setting, const std::vector<std::uint8_t>& out) {
  if (out != Reference(setting)) mismatches.push_back(name);
}

std::string FrameName(const char* kind, const std::string& form, const Setting& setting) {
  return std::string(kind) + "/" + form + "/" + setting.name;
}

void SetPixels(benchmark::State& state) { state.SetItemsProcessed(state.iterations() * std::int64_t{kPixels}); }

// A frei0r plugin loaded by path, one instance of the frame's size.
class Plugin {
 public:
  explicit Plugin(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
    Entry<int (*)()>("f0r_init")();
    instance_ = Entry<f0r_instance_t (*)(unsigned, unsigned)>("f0r_construct")(kWidth, kHeight);
    update_ = Entry<void (*)(f0r_instance_t, double, const uint32_t*, uint32_t*)>("f0r_update");
  }
  ~Plugin() {
    Entry<void (*)(f0r_instance_t)>("f0r_destruct")(instance_);
    Entry<void (*)()>("f0r_deinit")();
    dlclose(handle_);
  }
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  void Set(int index, double value) {
    Entry<void (*)(f0r_instance_t, f0r_param_t, int)>("f0r_set_param_value")(instance_, &value, index);
  }
  void Update(const std::uint8_t* in, std::uint8_t* out) {
    update_(instance_, 0.0, reinterpret_cast<const uint32_t*>(in), reinterpret_cast<uint32_t*>(out));
  }

 private:
  template <typename F>
  F Entry(const char* name) {
    void* symbol = dlsym(handle_, name);
    if (symbol == nullptr) throw std::runtime_error(std::string("no ") + name);
    return reinterpret_cast<F>(symbol);
  }

  void* handle_;
  f0r_instance_t instance_ = nullptr;
  void (*update_)(f0r_instance_t, double, const uint32_t*, uint32_t*) = nullptr;
};

// This plugin's ten parameters for `setting`, the link box cleared.
void ConfigureKestrune(Plugin& plugin, const Setting& setting) {
  plugin.Set(kestrune::kSliderCount, 0.0);
  const SliderValues& sliders = setting.sliders;
  for (int i = 0; i < kestrune::kSliderCount; ++i) {
    const kestrune::SliderRange range = kestrune::SliderRangeOf(i);
    plugin.Set(
        i, static_cast<double>(sliders[static_cast<std::size_t>(i)] - range.minimum) / (range.maximum - range.minimum));
  }
}

struct PluginPeer {
  std::string name, path;
  bool same_operation; // compared with the scalar form
};
std::vector<PluginPeer> plugin_peers;

void RegisterFrameBenchmarks() {
  benchmark::RegisterBenchmark("Memcpy", [](benchmark::State& state) {
    std::vector<std::uint8_t> out(4 * kPixels);
    for (auto _ : state) {
      std::memcpy(out.data(), Input().data(), out.size());
      benchmark::ClobberMemory();
    }
    SetPixels(state);
  });
  for (const Setting& setting : settings) {
    for (const Form& form : kForms) {
      if (form.needs > kestrune::CpuKernelLevel()) continue;
      const std::string name = FrameName("Lut", form.name, setting);
      benchmark::RegisterBenchmark(name.c_str(), [form, setting, name](benchmark::State& state) {
        std::vector<std::uint8_t> out(4 * kPixels);
        for (auto _ : state) {
          form.kernel(Input().data(), out.data(), kPixels, Lut(setting));
          benchmark::ClobberMemory();
        }
        Check(name, setting, out);
        SetPixels(state);
      });
    }
  }
  for (const PluginPeer& peer : plugin_peers) {
    // Another filter's plugin at its own defaults, once; builds of this one
    // under each table timed.
    const std::vector<Setting> timed = peer.same_operation ? settings : std::vector<Setting>{LevelsSetting(2)};
    for (const Setting& setting : timed) {
      const std::string name = peer.same_operation ? FrameName("Plugin", peer.name, setting) : "Plugin/" + peer.name;
      benchmark::RegisterBenchmark(name.c_str(), [peer, setting, name](benchmark::State& state) {
        Plugin plugin(peer.path);
        if (peer.same_operation) ConfigureKestrune(plugin, setting);
        std::vector<std::uint8_t> out(4 * kPixels);
        for (auto _ : state) {
          plugin.Update(Input().data(), out.data());
          benchmark::ClobberMemory();
        }
        if (peer.same_operation) Check(name, setting, out);
        SetPixels(state);
      });
    }
  }
}

// The RGB rows over the frame's rows as RGBA and as RGB (the raw pipe's
// rgb24: the same bytes read 3 a pixel), each direction alone.
std::string RowsName(const char* direction, std::int32_t channels, KernelLevel level) {
  return std::string(direction) + (channels == 3 ? "/rgb/" : "/rgba/") + kestrune::KernelLevelName(level);
}

void RegisterRowBenchmarks() {
  for (KernelLevel level : kLevels) {
    if (level > kestrune::CpuKernelLevel()) continue;
    const kestrune::RgbRows rows = kestrune::RgbRowsFor(level);
    for (const std::int32_t channels : {3, 4}) {
      const std::size_t row_bytes = std::size_t{kWidth} * static_cast<std::size_t>(channels);
      benchmark::RegisterBenchmark(
          RowsName("RowsToYc", channels, level).c_str(), [rows, channels, row_bytes](benchmark::State& state) {
            std::vector<kestrune::YcPixel> yc(static_cast<std::size_t>(kWidth));
            for (auto _ : state) {
              for (std::int32_t y = 0; y < kHeight; ++y) {
                rows.to_yc(Input().data() + row_bytes * static_cast<std::size_t>(y), channels, yc.data(), kWidth);
                benchmark::ClobberMemory();
              }
            }
            SetPixels(state);
          });
      benchmark::RegisterBenchmark(
          RowsName("RowsToRgb", channels, level).c_str(), [rows, channels, row_bytes](benchmark::State& state) {
            std::vector<kestrune::YcPixel> yc(static_cast<std::size_t>(kWidth));
            rows.to_yc(Input().data(), 4, yc.data(), kWidth);
            std::vector<std::uint8_t> out(4 * kPixels);
            for (auto _ : state) {
              for (std::int32_t y = 0; y < kHeight; ++y) {
                rows.to_rgb(yc.data(), out.data() + row_bytes * static_cast<std::size_t>(y), channels, kWidth);
              }
              benchmark::ClobberMemory();
            }
            SetPixels(state);
          });
    }
  }
}

class RatioReporter : public kestrune::bench::BestTimeReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    BestTimeReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      std::string name = run.benchmark_name();
      name = name.substr(0, name.find("/real_time"));
      name = name.substr(0, name.find("/repeats:"));
      const double ns = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
      double& slowest = slowest_ns_[name];
      slowest = std::max(slowest, ns);
    }
  }

  // The slowest repetition of `name` over its fastest, less 1 (0 for one
  // repetition): how far the repetitions of the run spread.
  double Spread(const std::string& name) const {
    const auto found = slowest_ns_.find(name);
    return found == slowest_ns_.end() || Get(name) <= 0 ? 0.0 : found->second / Get(name) - 1.0;
  }

  void PrintRatios() const {
    std::printf("\n=== ratios (fastest of the repetitions; one run, side by side; 1080p RGBA, 1 thread) ===\n");
    std::printf("look-up form the plugin picks: %s\n", kestrune::KernelLevelName(kestrune::CpuKernelLevel()));
    const double memcpy_ns = Get("Memcpy");
    if (memcpy_ns > 0) {
      std::printf("memcpy of the frame  %.3f ms  (%.3f ns/pixel)\n", memcpy_ns / 1e6, memcpy_ns / kPixels);
      std::printf(
          "x memcpy (fastest repetition), +%% the slowest repetition's excess over the fastest,\n"
          "per table (most runs of a channel):\n  %-26s",
          "");
      for (const Setting& setting : settings) {
        const int runs = Lut(setting).bound_count + 1;
        std::printf("  %9s (%3d)", setting.name.c_str(), runs);
      }
      std::printf("\n");
      std::vector<std::string> rows;
      for (const Form& form : kForms) rows.push_back(std::string("Lut/") + form.name);
      for (const PluginPeer& peer : plugin_peers) {
        if (peer.same_operation) rows.push_back("Plugin/" + peer.name);
      }
      for (const std::string& row : rows) {
        const std::size_t slash = row.find('/');
        if (Get(FrameName(row.substr(0, slash).c_str(), row.substr(slash + 1), settings.front())) <= 0) continue;
        std::printf("  %-26s", row.c_str());
        for (const Setting& setting : settings) {
          const std::string name = FrameName(row.substr(0, slash).c_str(), row.substr(slash + 1), setting);
          std::printf("  %6.2f +%3.0f%%", Get(name) / memcpy_ns, 100.0 * Spread(name));
        }
        std::printf("\n");
      }
      const double other = Get("Plugin/debian-posterize");
      if (other > 0) std::printf("  %-26s  %9.2f (its defaults)\n", "Plugin/debian-posterize", other / memcpy_ns);
    }
    std::printf("RGB rows (to and from the host's YCbCr), ns/pixel:      RGBA            RGB\n");
    for (KernelLevel level : kLevels) {
      const double rgba_yc = Get(RowsName("RowsToYc", 4, level)), rgba_rgb = Get(RowsName("RowsToRgb", 4, level));
      const double rgb_yc = Get(RowsName("RowsToYc", 3, level)), rgb_rgb = Get(RowsName("RowsToRgb", 3, level));
      if (rgba_yc <= 0) continue;
      std::printf("  %-7s to YCbCr / to RGB                    %.3f / %.3f   %.3f / %.3f\n",
                  kestrune::KernelLevelName(level), rgba_yc / kPixels, rgba_rgb / kPixels, rgb_yc / kPixels,
                  rgb_rgb / kPixels);
    }
    std::printf("memcpy's repetitions spread +%.0f%%\n", 100.0 * Spread("Memcpy"));
    std::printf("byte-equal to the scalar form: %s\n",
                mismatches.empty() ? "every form and plugin of the same operation" : "NO");
    for (const std::string& name : mismatches) std::printf("  MISMATCH: %s\n", name.c_str());
  }

 private:
  std::map<std::string, double> slowest_ns_;
};

// --levels=N,... (each 2..256: these levels tables, then the uneven gammas); --plugin=PATH (this plugin, default the
// build's);
// --posterize=PATH (Debian's, default its installed path under
// /usr/lib/x86_64-linux-gnu/frei0r-1/ or /usr/lib/frei0r-1/; skipped when
// missing); --peer=NAME=PATH (another build of this plugin, same
// operation). Takes them out of argv; false after printing why for a bad
// one.
bool TakeOwnArguments(int& argc, char** argv) {
  std::string plugin = KESTRUNE_FREI0R_PLUGIN;
  std::string posterize = "/usr/lib/x86_64-linux-gnu/frei0r-1/posterize.so";
  if (access(posterize.c_str(), R_OK) != 0) posterize = "/usr/lib/frei0r-1/posterize.so"; // Debian 12's path
  std::vector<PluginPeer> peers;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&](const char* key) { return arg.substr(std::strlen(key)); };
    if (arg.rfind("--levels=", 0) == 0) {
      settings.clear();
      const std::string list = value("--levels=");
      for (std::size_t at = 0; at <= list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        const std::string item = list.substr(at, comma - at);
        char* end = nullptr;
        const long n = std::strtol(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || n < kestrune::kLevelsSliderMin || n > kestrune::kLevelsSliderMax) {
          std::fprintf(stderr, "levels in %s out of range\n", argv[i]);
          return false;
        }
        settings.push_back(LevelsSetting(static_cast<std::int32_t>(n)));
        at = comma + 1;
      }
    } else if (arg.rfind("--plugin=", 0) == 0) {
      plugin = value("--plugin=");
    } else if (arg.rfind("--posterize=", 0) == 0) {
      posterize = value("--posterize=");
    } else if (arg.rfind("--peer=", 0) == 0 && value("--peer=").find('=') != std::string::npos) {
      const std::string peer = value("--peer=");
      peers.push_back({peer.substr(0, peer.find('=')), peer.substr(peer.find('=') + 1), true});
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (settings.back().name != kUnevenGammas.name) settings.push_back(kUnevenGammas);
  plugin_peers.push_back({"kestrune", plugin, true});
  for (const PluginPeer& peer : peers) plugin_peers.push_back(peer);
  if (access(posterize.c_str(), R_OK) == 0) {
    plugin_peers.push_back({"debian-posterize", posterize, false});
  } else {
    std::fprintf(stderr, "frei0r-bench: no %s (Debian's frei0r-plugins), not timed\n", posterize.c_str());
  }
  return true;
}

} // namespace

int main(int argc, char** argv) {
  if (!TakeOwnArguments(argc, argv)) return 1;
  RegisterFrameBenchmarks();
  RegisterRowBenchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return mismatches.empty() ? 0 : 1;
}
