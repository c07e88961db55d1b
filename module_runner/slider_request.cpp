/*
 * Checks requested slider values against the ranges the module declares, throwing a UsageError on
 * the first value refused.
 */
#include "module_runner/slider_request.h"

#include "picture/image.h"

namespace kestrune::runner {

void CheckSlider(const FilterTable& declaration, int index, std::int32_t value) {
  const std::string key = kSliderKeys.of[index].text;
  const SliderFit fit = FitOf(declaration, index, value);
  if (fit == SliderFit::kInside) return;
  // This is tested before the range is read, so DeclaredRange is only asked about a slider the
  // module declares.
  if (fit == SliderFit::kNoSuchSlider) {
    throw UsageError(kNoSuchSlider, {{"slider", key}, {"index", index}},
                     SliderOptionName(index) + ": the module declares no such slider");
  }
  const SliderRange range = DeclaredRange(declaration, index);
  throw UsageError(
      kSliderOutOfRange,
      {{"slider", key}, {"index", index}, {"min", range.minimum}, {"max", range.maximum}, {"value", value}},
      SliderOptionName(index) + ": " + std::to_string(value) + " is outside the module's range " +
          std::to_string(range.minimum) + ".." + std::to_string(range.maximum));
}

void CheckSliderRanges(const SliderRequest& request, const FilterTable& declaration) {
  for (int i = 0; i < kSliderCount; ++i) {
    const auto& value = request.values[static_cast<std::size_t>(i)];
    // Empty entries keep the module's value and are skipped; the first refused value throws, so
    // later ones go unchecked.
    if (value) CheckSlider(declaration, i, *value);
  }
}

} // namespace kestrune::runner
