// The frei0r entry points: a filter of colour model RGBA8888 with ten
// parameters (parameters.h), each instance an Instance of its own.
#include <cstdint>
#include <new>
#include <string>

extern "C" {
#include <frei0r.h>
}

#include "frei0r/instance.h"
#include "frei0r/parameters.h"
#include "host/declaration.h"
#include "host/declaration_text.h"

namespace kestrune::frei0r {
namespace {

// Chosen once by f0r_init, which hosts call before any instance exists;
// instances only read them.
FrameKernels frame_kernels = {&ConvertRowNone, RgbRowsFor(KernelLevel::kNone)};
// Each parameter's explanation: the module's declared text in UTF-8 and the
// declared range the double spans.
std::string explanations[kParameterCount];

std::string Explanation(const FilterTable& declaration, int index) {
  if (index == kLinkParameter) {
    return CheckboxLabel(declaration) + " (the link box: a levels or gamma value changed alone spreads over " +
           "its R, G, B group)";
  }
  return SliderName(declaration, index) + " " + std::to_string(declaration.slider_minimums[index]) + ".." +
         std::to_string(declaration.slider_maximums[index]) + " (default " +
         std::to_string(declaration.slider_defaults[index]) + "): 0 is " +
         std::to_string(declaration.slider_minimums[index]) + ", 1 is " +
         std::to_string(declaration.slider_maximums[index]) + ", linear, rounded to the nearest";
}

} // namespace
} // namespace kestrune::frei0r

using kestrune::frei0r::Instance;

int f0r_init() {
  using namespace kestrune;
  frei0r::frame_kernels = {RowKernelFor(KernelLevel::kAuto), RgbRowsFor(KernelLevel::kAuto)};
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
  info->major_version = 0;
  info->minor_version = 1;
  info->num_params = kestrune::frei0r::kParameterCount;
  info->explanation =
      "Posterizes each colour channel to its own number of levels, with a gamma curve before and "
      "after the reduction; alpha passes through";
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
  // The instance's row buffer may fail to allocate too: no exception may
  // cross into the host, which gets a null instance instead.
  try {
    return new Instance(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height),
                        kestrune::frei0r::frame_kernels);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void f0r_destruct(f0r_instance_t instance) { delete static_cast<Instance*>(instance); }

void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int param_index) {
  static_cast<Instance*>(instance)->SetParameter(param_index, *static_cast<const double*>(param));
}

void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int param_index) {
  *static_cast<double*>(param) = static_cast<const Instance*>(instance)->Parameter(param_index);
}

void f0r_update(f0r_instance_t instance, double /*time*/, const uint32_t* inframe, uint32_t* outframe) {
  static_cast<Instance*>(instance)->Update(reinterpret_cast<const std::uint8_t*>(inframe),
                                           reinterpret_cast<std::uint8_t*>(outframe));
}
