// The frei0r plugin: its parameter mapping (the table of docs/frei0r-plugin.md among the
// cases), its frames against kestrune-preview's through the module, on every
// RGBA look-up form this CPU has, all 16.7 M colours at the sliders'
// extremes against the module's round trip, its link box, and the built
// plugin's instances rendering concurrently with different settings.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <frei0r.h>
}

#include "all_colours.h"
#include "frei0r/instance.h"
#include "host/frei0r_parameters.h"
#include "host/slider_layout.h"
#include "kestrune_version.h"
#include "module/declaration.h"
#include "module_runner/module_filter.h"
#include "rgba_lut_forms.h"

namespace kestrune {
namespace {

using frei0r::Instance;

struct Setting {
  std::optional<std::int32_t> sliders[kSliderCount];
  bool link = false;
};

// The double that stands for slider `index` at `value`.
double ParameterFor(int index, std::int32_t value) {
  const FilterTable& d = *GetFilterTable();
  return frei0r::DoubleFromSlider(value, d.slider_minimums[index], d.slider_maximums[index]);
}

// The table of docs/frei0r-plugin.md: the doubles it prints (6 significant digits) for the
// common values, which must land on them.
TEST(Frei0rParameters, TheReadmeTableLandsOnItsValues) {
  const struct {
    const char* text;
    int slider;
    std::int32_t value;
  } cases[] = {{"0", 0, 2},         {"0.00393701", 0, 3}, {"0.00787402", 0, 4}, {"0.011811", 0, 5},
               {"0.023622", 0, 8},  {"0.0551181", 0, 16}, {"1", 0, 256},        {"0", 3, 1},
               {"0.189189", 3, 50}, {"0.382239", 3, 100}, {"0.76834", 6, 200},  {"1", 8, 260}};
  const FilterTable& d = *GetFilterTable();
  for (const auto& c : cases) {
    EXPECT_EQ(frei0r::SliderFromDouble(std::stod(c.text), d.slider_minimums[c.slider], d.slider_maximums[c.slider]),
              c.value)
        << c.text;
  }
}

TEST(Frei0rParameters, EveryDeclaredValueRoundTripsAndOutsideValuesClamp) {
  const FilterTable& d = *GetFilterTable();
  for (int i = 0; i < kSliderCount; ++i) {
    const std::int32_t min = d.slider_minimums[i], max = d.slider_maximums[i];
    for (std::int32_t v = min; v <= max; ++v) ASSERT_EQ(frei0r::SliderFromDouble(ParameterFor(i, v), min, max), v);
    // Halfway between two values goes up; just below it stays.
    const double step = 1.0 / (max - min);
    EXPECT_EQ(frei0r::SliderFromDouble(1.5 * step, min, max), min + 2);
    EXPECT_EQ(frei0r::SliderFromDouble(1.49 * step, min, max), min + 1);
    EXPECT_EQ(frei0r::SliderFromDouble(-0.5, min, max), min);
    EXPECT_EQ(frei0r::SliderFromDouble(7.0, min, max), max);
    EXPECT_EQ(frei0r::SliderFromDouble(std::numeric_limits<double>::quiet_NaN(), min, max), min);
  }
  EXPECT_TRUE(frei0r::TickedFromDouble(0.5));
  EXPECT_FALSE(frei0r::TickedFromDouble(0.4999));
}

// Each slider parameter set alone, as a host passes it, below 0, at 0, at
// 1, above 1 and NaN: the next frame's slider is its own declared range's
// minimum or maximum (slider_layout.h, as the module declares it), and no
// other slider moves. A mapping that takes another slider's or group's
// range, rounds an end inward, lets a value past an end through, or writes
// the wrong slider fails.
TEST(Frei0rInstance, EachParameterOutsideOrAtItsEndsGivesItsSlidersRangeEnd) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  const struct {
    double parameter;
    bool maximum;
  } cases[] = {{-kInfinity, false}, {-1.0, false}, {-1e-300, false},   {-0.0, false}, {0.0, false},
               {kNaN, false},       {1.0, true},   {1.0 + 1e-9, true}, {2.0, true},   {kInfinity, true}};
  const FilterTable& declaration = *GetFilterTable();
  std::vector<std::uint8_t> frame(4 * 3);
  for (int p = 0; p < kSliderCount; ++p) {
    const SliderRange range = SliderRangeOf(p);
    ASSERT_EQ(declaration.slider_minimums[p], range.minimum) << p;
    ASSERT_EQ(declaration.slider_maximums[p], range.maximum) << p;
    for (const auto& c : cases) {
      Instance instance(3, 1, &ApplyRgbaLutScalar);
      instance.SetParameter(frei0r::kLinkParameter, 0.0);
      instance.SetParameter(p, c.parameter);
      instance.Update(frame.data(), frame.data());
      std::vector<std::int32_t> expected(kSliderDefaults, kSliderDefaults + kSliderCount);
      expected[static_cast<std::size_t>(p)] = c.maximum ? range.maximum : range.minimum;
      EXPECT_EQ(std::vector<std::int32_t>(instance.sliders(), instance.sliders() + kSliderCount), expected)
          << "parameter " << p << " set to " << c.parameter;
      EXPECT_EQ(instance.Parameter(p), c.maximum ? 1.0 : 0.0) << "parameter " << p << " set to " << c.parameter;
    }
  }
}

// An RGBA picture of random bytes, alpha included.
std::vector<std::uint8_t> RandomRgba(std::int32_t width, std::int32_t height, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// kestrune-preview's result: the module loaded by path, the sliders moved
// through its OnSettingChanged (one move per given value, the box as set).
std::vector<std::uint8_t> PreviewResult(runner::ModuleFilter& filter, const std::vector<std::uint8_t>& rgba,
                                        std::int32_t width, std::int32_t height, const Setting& setting) {
  runner::SliderRequest request;
  for (int i = 0; i < kSliderCount; ++i) request.values[static_cast<std::size_t>(i)] = setting.sliders[i];
  request.link = setting.link;
  filter.Apply(runner::SliderRequest{}); // back to unticked, values untouched
  for (int i = 0; i < kSliderCount; ++i) {
    runner::SliderRequest reset;
    reset.values[static_cast<std::size_t>(i)] = GetFilterTable()->slider_defaults[i];
    filter.Apply(reset);
  }
  filter.Apply(request);
  picture::RgbImage image = picture::MakeImage(width, height, true);
  image.pixels = rgba;
  filter.Filter(image, 1);
  return image.pixels;
}

// Sets an instance as a host does: the link box first, then the given
// sliders.
void Configure(Instance& instance, const Setting& setting) {
  instance.SetParameter(frei0r::kLinkParameter, setting.link ? 1.0 : 0.0);
  for (int i = 0; i < kSliderCount; ++i) {
    if (setting.sliders[i]) instance.SetParameter(i, ParameterFor(i, *setting.sliders[i]));
  }
}

const Setting kSettings[] = {
    {{}, true},                                                 // the declared defaults
    {{256, 256, 256, 100, 100, 100, 100, 100, 100}, false},     // identity
    {{3, 4, 8, 160, 100, 50, 100, 200, 100}, false},            // every channel its own
    {{2, 256, 17, 1, 260, 33, 260, 1, 77}, false},              // range ends
    {{4, std::nullopt, std::nullopt, 200, std::nullopt}, true}, // one move per group, spread by the box
    {{std::nullopt, 16, std::nullopt, std::nullopt, 50}, true}, // a move of G spreads too
    {{6, std::nullopt, std::nullopt, std::nullopt}, false},     // no box: R alone changes
};

// Frames of odd sizes, one row and one column (the look-up forms' own
// widths are tested in rgba_lut_test.cpp).
TEST(Frei0rInstance, EqualsThePreviewOnEveryFormAndSetting) {
  runner::ModuleFilter filter(KESTRUNE_MODULE_PATH, 2);
  const struct { std::int32_t width, height; } sizes[] = {{67, 45}, {64, 3}, {1, 9}, {129, 1}};
  int kernels_run = 0;
  for (const rgba_lut_forms::Form& form : rgba_lut_forms::kForms) {
    const RgbaLutKernel kernels = rgba_lut_forms::KernelOf(form);
    if (kernels == nullptr) continue; // the CPU lacks it
    ++kernels_run;
    for (const auto& size : sizes) {
      const std::vector<std::uint8_t> in =
          RandomRgba(size.width, size.height, 7u + static_cast<std::uint32_t>(size.width));
      for (const Setting& setting : kSettings) {
        Instance instance(size.width, size.height, kernels);
        Configure(instance, setting);
        std::vector<std::uint8_t> out(in.size(), 0xA5);
        instance.Update(in.data(), out.data());
        const auto expected = PreviewResult(filter, in, size.width, size.height, setting);
        ASSERT_EQ(out, expected) << form.name << " " << size.width << "x" << size.height;
        // In place, as some hosts filter.
        std::vector<std::uint8_t> same = in;
        instance.Update(same.data(), same.data());
        ASSERT_EQ(same, expected);
      }
    }
  }
  EXPECT_GE(kernels_run, 2);
}

// The sliders' extremes (levels 2 and 256, each gamma 1 and 260), every
// combination on some channel: the instance's frame of all 16.7 M colours
// equals the module's round trip through the host's YCbCr under the level
// table the module builds from the same sliders.
TEST(Frei0rInstance, EqualsTheModuleRoundTripOnEveryColourAtTheExtremes) {
  using all_colours::kSide;
  const std::vector<std::uint8_t> colours = all_colours::Frame();
  std::vector<std::uint8_t> out(colours.size());
  const FilterTable& d = *GetFilterTable();
  // Combination k (0..7): levels, gamma1, gamma2 at their minimum or maximum
  // by bits 0, 1, 2 of k.
  const auto extreme = [&](int group, int combination, int channel) {
    const int slider = group * 3 + channel;
    return (combination >> group & 1) != 0 ? d.slider_maximums[slider] : d.slider_minimums[slider];
  };
  for (int k = 0; k < 8; ++k) {
    const int combinations[3] = {k, (k + 3) % 8, (k + 5) % 8}; // R, G, B
    Setting setting;
    std::int32_t sliders[kSliderCount];
    for (int group = 0; group < 3; ++group) {
      for (int c = 0; c < 3; ++c) {
        sliders[group * 3 + c] = extreme(group, combinations[c], c);
        setting.sliders[group * 3 + c] = sliders[group * 3 + c];
      }
    }
    level_key = {kUnbuiltKey, kUnbuiltKey, kUnbuiltKey};
    BuildLevelTable(sliders);
    Instance instance(kSide, kSide, RgbaLutKernelFor(KernelLevel::kAuto));
    Configure(instance, setting);
    instance.Update(colours.data(), out.data());
    ASSERT_EQ(std::vector<std::int32_t>(instance.sliders(), instance.sliders() + kSliderCount),
              std::vector<std::int32_t>(sliders, sliders + kSliderCount));
    EXPECT_EQ(all_colours::FirstRowOffTheRoundTrip(out), -1) << "combination " << k;
  }
}

// Between frames, one changed slider of a group spreads while the box is
// ticked; several changed at once are taken as given; a host setting every
// parameter again to the same values (as MLT does before each frame) moves
// nothing.
TEST(Frei0rInstance, LinkBoxSpreadsOneMoveAndKeepsValuesSetTogether) {
  Instance instance(8, 1, &ApplyRgbaLutScalar);
  std::vector<std::uint8_t> frame(32);
  const auto sliders = [&] { return std::vector<std::int32_t>(instance.sliders(), instance.sliders() + 9); };
  ASSERT_EQ(sliders(), (std::vector<std::int32_t>{5, 5, 5, 100, 100, 100, 100, 100, 100}));

  instance.SetParameter(1, ParameterFor(1, 9)); // ticked by default
  instance.Update(frame.data(), frame.data());
  EXPECT_EQ(sliders(), (std::vector<std::int32_t>{9, 9, 9, 100, 100, 100, 100, 100, 100}));
  EXPECT_EQ(instance.Parameter(0), ParameterFor(0, 9));

  instance.SetParameter(3, ParameterFor(3, 40));
  instance.SetParameter(4, ParameterFor(4, 70));
  instance.SetParameter(8, ParameterFor(8, 30));
  instance.Update(frame.data(), frame.data());
  EXPECT_EQ(sliders(), (std::vector<std::int32_t>{9, 9, 9, 40, 70, 100, 30, 30, 30}));

  for (int i = 0; i < kSliderCount; ++i) instance.SetParameter(i, instance.Parameter(i));
  instance.Update(frame.data(), frame.data());
  EXPECT_EQ(sliders(), (std::vector<std::int32_t>{9, 9, 9, 40, 70, 100, 30, 30, 30}));

  instance.SetParameter(frei0r::kLinkParameter, 0.4); // below the cut: cleared
  instance.SetParameter(2, ParameterFor(2, 3));
  instance.Update(frame.data(), frame.data());
  EXPECT_EQ(sliders(), (std::vector<std::int32_t>{9, 9, 3, 40, 70, 100, 30, 30, 30}));
  EXPECT_EQ(instance.Parameter(frei0r::kLinkParameter), 0.0);
}

// The built plugin through its frei0r entries: its info and parameters, and
// several instances with different settings rendering on threads at once,
// each switching between two settings so that tables are rebuilt while the
// others run. Every frame must equal the preview's.
class Plugin {
 public:
  Plugin() : handle_(dlopen(KESTRUNE_FREI0R_PLUGIN, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
  }
  ~Plugin() { dlclose(handle_); }
  template <typename F>
  F Entry(const char* name) {
    void* symbol = dlsym(handle_, name);
    if (symbol == nullptr) throw std::runtime_error(name);
    return reinterpret_cast<F>(symbol);
  }

 private:
  void* handle_;
};

TEST(Frei0rPlugin, DescribesItselfAndItsTenParameters) {
  Plugin plugin;
  ASSERT_EQ(plugin.Entry<int (*)()>("f0r_init")(), 1);
  f0r_plugin_info_t info{};
  plugin.Entry<void (*)(f0r_plugin_info_t*)>("f0r_get_plugin_info")(&info);
  EXPECT_STREQ(info.name, "kestrune");
  EXPECT_EQ(info.plugin_type, F0R_PLUGIN_TYPE_FILTER);
  EXPECT_EQ(info.color_model, F0R_COLOR_MODEL_RGBA8888);
  EXPECT_EQ(info.frei0r_version, FREI0R_MAJOR_VERSION);
  EXPECT_EQ(info.major_version, KESTRUNE_VERSION_MAJOR);
  EXPECT_EQ(info.minor_version, KESTRUNE_VERSION_MINOR);
  EXPECT_TRUE(std::string(info.explanation).ends_with(" (Kestrune " KESTRUNE_VERSION ")")) << info.explanation;
  ASSERT_EQ(info.num_params, 10);
  const auto param_info = plugin.Entry<void (*)(f0r_param_info_t*, int)>("f0r_get_param_info");
  const char* names[] = {"levels R", "levels G", "levels B", "gamma1 R", "gamma1 G",
                         "gamma1 B", "gamma2 R", "gamma2 G", "gamma2 B", "link"};
  for (int i = 0; i < 10; ++i) {
    f0r_param_info_t p{};
    param_info(&p, i);
    EXPECT_STREQ(p.name, names[i]);
    EXPECT_EQ(p.type, i == 9 ? F0R_PARAM_BOOL : F0R_PARAM_DOUBLE);
    ASSERT_NE(p.explanation, nullptr);
  }
  f0r_param_info_t levels{};
  param_info(&levels, 0);
  EXPECT_EQ(std::string(levels.explanation).rfind("R(\u968e\u8abf) 2..256 (default 5)", 0), 0u) << levels.explanation;
  EXPECT_EQ(std::string(levels.explanation),
            "R(\u968e\u8abf) 2..256 (default 5), levels the red channel keeps: the double d gives 2 + floor(d \u00d7 "
            "254 + 0.5), so for v give (v \u2212 2) / 254: 0.00787402 gives 4, 0.0551181 gives 16");
  f0r_param_info_t gamma2{};
  param_info(&gamma2, 8);
  EXPECT_EQ(std::string(gamma2.explanation),
            "gamma2B 1..260 (default 100), gamma x 100 of blue after the reduction: the double d gives 1 + floor(d "
            "\u00d7 259 + 0.5), so for v give (v \u2212 1) / 259: 0.189189 gives 50, 0.76834 gives 200");
  f0r_param_info_t link{};
  param_info(&link, 9);
  EXPECT_EQ(std::string(link.explanation).rfind("RGB\u30b9\u30e9\u30a4\u30c9\u30d0\u30fc\u540c\u671f", 0), 0u)
      << link.explanation;
  plugin.Entry<void (*)()>("f0r_deinit")();
}

// Standard error while it lives, for the checks of the plugin's warnings.
class CapturedStderr {
 public:
  CapturedStderr() : file_(std::tmpfile()), saved_(dup(STDERR_FILENO)) {
    std::fflush(stderr);
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~CapturedStderr() {
    Text();
    std::fclose(file_);
  }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  // What was written, ending the capture.
  std::string Text() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
    std::string text;
    std::rewind(file_);
    for (int c = std::fgetc(file_); c != EOF; c = std::fgetc(file_)) text += static_cast<char>(c);
    return text;
  }

 private:
  std::FILE* file_;
  int saved_;
};

// A slider's double outside 0..1 is clamped with one warning per instance,
// which gives the double the value was most likely meant as; values within
// 0..1 are taken without a word.
TEST(Frei0rPlugin, WarnsOncePerInstanceAboutAValueOutsideZeroToOne) {
  Plugin plugin;
  ASSERT_EQ(plugin.Entry<int (*)()>("f0r_init")(), 1);
  const auto construct = plugin.Entry<f0r_instance_t (*)(unsigned, unsigned)>("f0r_construct");
  const auto destruct = plugin.Entry<void (*)(f0r_instance_t)>("f0r_destruct");
  const auto set = plugin.Entry<void (*)(f0r_instance_t, f0r_param_t, int)>("f0r_set_param_value");
  const auto get = plugin.Entry<void (*)(f0r_instance_t, f0r_param_t, int)>("f0r_get_param_value");
  const struct {
    std::vector<std::pair<int, double>> values; // parameter, double, set in this order on one instance
    std::string warning;
    double levels_r; // parameter 0 read back afterwards
  } cases[] = {
      {{{0, 4.0}, {3, 160.0}, {1, 2.0}},
       "frei0r kestrune: levels R: 4 is outside 0..1 (a double: 0 is 2 levels, 1 is 256; for 4 levels give "
       "0.00787402); using 1\n",
       1.0},
      {{{0, 0.5}, {3, 160.0}},
       "frei0r kestrune: gamma1 R: 160 is outside 0..1 (a double: 0 is gamma1 1, 1 is 260; for gamma1 160 give "
       "0.6139); using 1\n",
       0.5},
      {{{0, -3.0}}, "frei0r kestrune: levels R: -3 is outside 0..1 (a double: 0 is 2 levels, 1 is 256); using 0\n", 0},
      {{{7, 1000.0}},
       "frei0r kestrune: gamma2 G: 1000 is outside 0..1 (a double: 0 is gamma2 1, 1 is 260); using 1\n",
       ParameterFor(0, 5)},
      {{{0, std::numeric_limits<double>::quiet_NaN()}},
       "frei0r kestrune: levels R: nan is not a number (a double: 0 is 2 levels, 1 is 256); using 0\n",
       0},
      {{{0, 0.0}, {2, 1.0}, {9, 1.0}, {9, 0.0}}, "", 0}};
  for (const auto& c : cases) {
    f0r_instance_t instance = construct(16, 2);
    CapturedStderr captured;
    for (auto [index, value] : c.values) set(instance, &value, index);
    const std::string warnings = captured.Text();
    EXPECT_EQ(warnings, c.warning);
    double levels_r = -1;
    get(instance, &levels_r, 0);
    EXPECT_NEAR(levels_r, c.levels_r, 1e-12) << c.warning;
    destruct(instance);
  }
  plugin.Entry<void (*)()>("f0r_deinit")();
}

TEST(Frei0rPlugin, InstancesRenderConcurrentlyWithTheirOwnSettings) {
  constexpr std::int32_t kWidth = 96, kHeight = 40;
  constexpr int kInstances = 4, kFrames = 12;
  const Setting settings[kInstances][2] = {
      {kSettings[2], kSettings[3]},
      {kSettings[3], kSettings[0]},
      {kSettings[1], kSettings[2]},
      {{{8, 5, 2, 90, 110, 130, 70, 150, 260}, false}, {{16, 16, 16, 50, 50, 50, 200, 200, 200}, false}}};
  const std::vector<std::uint8_t> in = RandomRgba(kWidth, kHeight, 99);
  std::vector<std::uint8_t> expected[kInstances][2];
  {
    runner::ModuleFilter filter(KESTRUNE_MODULE_PATH, 1);
    for (int i = 0; i < kInstances; ++i) {
      for (int s = 0; s < 2; ++s) expected[i][s] = PreviewResult(filter, in, kWidth, kHeight, settings[i][s]);
    }
  }

  Plugin plugin;
  ASSERT_EQ(plugin.Entry<int (*)()>("f0r_init")(), 1);
  const auto construct = plugin.Entry<f0r_instance_t (*)(unsigned, unsigned)>("f0r_construct");
  const auto destruct = plugin.Entry<void (*)(f0r_instance_t)>("f0r_destruct");
  const auto set = plugin.Entry<void (*)(f0r_instance_t, f0r_param_t, int)>("f0r_set_param_value");
  const auto update = plugin.Entry<void (*)(f0r_instance_t, double, const uint32_t*, uint32_t*)>("f0r_update");

  int mismatches[kInstances] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kInstances; ++i) {
    threads.emplace_back([&, i] {
      f0r_instance_t instance = construct(kWidth, kHeight);
      std::vector<uint32_t> out(static_cast<std::size_t>(kWidth) * kHeight);
      for (int frame = 0; frame < kFrames; ++frame) {
        const Setting& setting = settings[i][frame % 2];
        double link = setting.link ? 1.0 : 0.0;
        set(instance, &link, frei0r::kLinkParameter);
        for (int p = 0; p < kSliderCount; ++p) {
          double value = ParameterFor(p, setting.sliders[p].value_or(GetFilterTable()->slider_defaults[p]));
          set(instance, &value, p);
        }
        update(instance, frame * 0.04, reinterpret_cast<const uint32_t*>(in.data()), out.data());
        if (std::memcmp(out.data(), expected[i][frame % 2].data(), in.size()) != 0) ++mismatches[i];
      }
      destruct(instance);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kInstances; ++i) EXPECT_EQ(mismatches[i], 0) << "instance " << i;
}

} // namespace
} // namespace kestrune
