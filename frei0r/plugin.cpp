// The frei0r entry points: a filter of colour model RGBA8888 with ten
// parameters (host/frei0r_parameters.h), each instance an Instance of its own.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <utility>

extern "C" {
#include <frei0r.h>
}

#include "frei0r/instance.h"
#include "host/declaration_text.h"
#include "host/frei0r_parameters.h"
#include "host/slider_layout.h"
#include "kestrune_version.h"
#include "module/declaration.h"

namespace kestrune::frei0r {
namespace {

// Chosen once by f0r_init, which hosts call before any instance exists;
// instances only read it.
RgbaLutKernel frame_kernel = &ApplyRgbaLutScalar;
// Each parameter's explanation: the module's declared text in UTF-8, what
// the slider does, the declared range the double spans, the formula both
// ways and two worked values.
std::string explanations[kParameterCount];

constexpr const char* kChannelNames[kChannelCount] = {"red", "green", "blue"};
// What a group's slider does, "%s" standing for the channel's name.
constexpr const char* kGroupMeanings[kGroupCount] = {
    "levels the %s channel keeps", "gamma x 100 of %s before the reduction", "gamma x 100 of %s after the reduction"};
// The slider values each group's explanation works out.
constexpr std::int32_t kWorkedValues[kGroupCount][2] = {{4, 16}, {50, 200}, {50, 200}};

std::string Explanation(const FilterTable& declaration, int index) {
  if (index == kLinkParameter) {
    return CheckboxLabel(declaration) + " (the link box: a levels or gamma value changed alone spreads over " +
           "its R, G, B group)";
  }
  const SliderRange range = DeclaredRange(declaration, index);
  const std::int32_t min = range.minimum;
  const std::int32_t max = range.maximum;
  const std::string low = std::to_string(min);
  const std::string span = std::to_string(max - min);
  std::string meaning = kGroupMeanings[GroupOf(index)];
  meaning.replace(meaning.find("%s"), 2, kChannelNames[ChannelOf(index)]);
  const std::int32_t* worked = kWorkedValues[GroupOf(index)];
  return SliderName(declaration, index) + " " + low + ".." + std::to_string(max) + " (default " +
         std::to_string(declaration.slider_defaults[index]) + "), " + meaning + ": the double d gives " + low +
         " + floor(d \u00d7 " + span + " + 0.5), so for v give (v \u2212 " + low + ") / " + span + ": " +
         DoubleText(DoubleFromSlider(worked[0], min, max)) + " gives " + std::to_string(worked[0]) + ", " +
         DoubleText(DoubleFromSlider(worked[1], min, max)) + " gives " + std::to_string(worked[1]);
}

// The warning for a slider's double outside 0..1, which is clamped; empty
// when the double is within 0..1. A value within the slider's own range was
// most likely meant as that slider value, and the warning gives its double.
std::string OutOfRangeWarning(int index, double value) {
  if (value >= 0.0 && value <= 1.0) return {};
  const SliderRange range = DeclaredRange(*GetFilterTable(), index);
  const std::int32_t min = range.minimum;
  const std::int32_t max = range.maximum;
  const bool levels = GroupOf(index) == kLevelsGroup;
  const auto said = [&](std::int32_t v) {
    return levels ? std::to_string(v) + " levels" : std::string(kGroupKeys[GroupOf(index)]) + " " + std::to_string(v);
  };
  std::string hint = "a double: 0 is " + said(min) + ", 1 is " + std::to_string(max);
  if (value == std::floor(value) && value >= min && value <= max) {
    const auto meant = static_cast<std::int32_t>(value);
    hint += "; for " + said(meant) + " give " + DoubleText(DoubleFromSlider(meant, min, max));
  }
  const bool is_number = !std::isnan(value);
  return std::string("frei0r kestrune: ") + ParameterName(index) + ": " + DoubleText(value) +
         (is_number ? " is outside 0..1 (" : " is not a number (") + hint + "); using " +
         (is_number && value > 1.0 ? "1" : "0") + "\n";
}

// An instance as the host holds it: the filter, and whether it has warned
// yet (once per instance, so a host setting values every frame does not
// flood standard error).
struct PluginInstance {
  template <typename... Args>
  explicit PluginInstance(Args&&... args) : filter(std::forward<Args>(args)...) {}
  Instance filter;
  bool warned = false;
};

} // namespace
} // namespace kestrune::frei0r

using kestrune::frei0r::PluginInstance;

int f0r_init() {
  using namespace kestrune;
  frei0r::frame_kernel = RgbaLutKernelFor(KernelLevel::kAuto);
  for (int i = 0; i < frei0r::kParameterCount; ++i) frei0r::explanations[i] = frei0r::Explanation(*GetFilterTable(), i);
  return 1;
}

void f0r_deinit() {}

void f0r_get_plugin_info(f0r_plugin_info_t* info) {
  info->name = "kestrune";
  info->author = "Kestrune";
  info->plugin_type = F0R_PLUGIN_TYPE_FILTER;
  info->color_model = F0R_COLOR_MODEL_RGBA8888;
  info->frei0r_version = FREI0R_MAJOR_VERSION;
  // frei0r holds a major and a minor version; the explanation names the
  // whole one.
  info->major_version = KESTRUNE_VERSION_MAJOR;
  info->minor_version = KESTRUNE_VERSION_MINOR;
  info->num_params = kestrune::frei0r::kParameterCount;
  info->explanation =
      "Posterizes each colour channel to its own number of levels, with a gamma curve before and "
      "after the reduction; alpha passes through (Kestrune " KESTRUNE_VERSION ")";
}

void f0r_get_param_info(f0r_param_info_t* info, int param_index) {
  using namespace kestrune::frei0r;
  if (param_index < 0 || param_index >= kParameterCount) return;
  info->name = ParameterName(param_index);
  info->type = param_index == kLinkParameter ? F0R_PARAM_BOOL : F0R_PARAM_DOUBLE;
  info->explanation = explanations[param_index].c_str();
}

f0r_instance_t f0r_construct(unsigned int width, unsigned int height) {
  if (width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) return nullptr;
  // The instance may fail to allocate: no exception may cross into the
  // host, which gets a null instance instead.
  try {
    return new PluginInstance(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height),
                              kestrune::frei0r::frame_kernel);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void f0r_destruct(f0r_instance_t instance) { delete static_cast<PluginInstance*>(instance); }

// A slider's double outside 0..1 is clamped (Instance::SetParameter), with
// one warning on standard error per instance.
void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int param_index) {
  auto* plugin = static_cast<PluginInstance*>(instance);
  const double value = *static_cast<const double*>(param);
  if (!plugin->warned && param_index >= 0 && param_index < kestrune::kSliderCount) {
    const std::string warning = kestrune::frei0r::OutOfRangeWarning(param_index, value);
    if (!warning.empty()) {
      std::fputs(warning.c_str(), stderr);
      plugin->warned = true;
    }
  }
  plugin->filter.SetParameter(param_index, value);
}

void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int param_index) {
  *static_cast<double*>(param) = static_cast<const PluginInstance*>(instance)->filter.Parameter(param_index);
}

void f0r_update(f0r_instance_t instance, double /*time*/, const uint32_t* inframe, uint32_t* outframe) {
  static_cast<PluginInstance*>(instance)->filter.Update(reinterpret_cast<const std::uint8_t*>(inframe),
                                                        reinterpret_cast<std::uint8_t*>(outframe));
}
