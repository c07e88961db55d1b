#include "module_runner/slider_request.h"

#include "picture/image.h"

namespace kestrune::runner {

std::string GroupOptionName(int group) { return std::string("--") + kGroupKeys[group]; }

std::string SliderOptionName(int index) { return std::string("--") + kSliderKeys.of[index].text; }

void CheckSliderRanges(const SliderRequest& request, const FilterTable& declaration) {
  for (int i = 0; i < kSliderCount; ++i) {
    const auto& value = request.values[static_cast<std::size_t>(i)];
    if (!value) continue;
    if (i >= declaration.slider_count || declaration.slider_minimums == nullptr ||
        declaration.slider_maximums == nullptr) {
      throw UsageError(SliderOptionName(i) + ": the module declares no such slider");
    }
    const std::int32_t minimum = declaration.slider_minimums[i];
    const std::int32_t maximum = declaration.slider_maximums[i];
    if (*value < minimum || *value > maximum) {
      throw UsageError(SliderOptionName(i) + ": " + std::to_string(*value) + " is outside the module's range " +
                       std::to_string(minimum) + ".." + std::to_string(maximum));
    }
  }
}

} // namespace kestrune::runner
