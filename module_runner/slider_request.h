// Slider values asked of the module, and the options that name them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "describe/option_names.h"
#include "errors/error.h"
#include "host/host_records.h"
#include "host/slider_layout.h"

namespace kestrune::runner {

// Slider values asked for, in slider order (levels R/G/B, gamma1 R/G/B,
// gamma2 R/G/B); an empty entry keeps the module's value. With `link`, the
// link checkbox is ticked and each given value is a slider move that the
// module's OnSettingChanged spreads over its group; without it the checkbox
// is cleared and every value stands as given.
struct SliderRequest {
  std::array<std::optional<std::int32_t>, kSliderCount> values;
  bool link = false;
};

using describe::GroupOptionName;
using describe::SliderOptionName;

// The codes of a slider value refused: one outside its slider's declared
// range (parameters slider: its key, "levels R"; index; min; max; value),
// one for a slider the module does not declare (slider, index).
inline constexpr char kSliderOutOfRange[] = "slider_out_of_range";
inline constexpr char kNoSuchSlider[] = "no_such_slider";

// Refuses `value` for slider `index` (0..kSliderCount-1) unless it lies
// within the range `declaration` states for that slider (FitOf): a
// UsageError with one of the codes above, worded for the command line
// ("--levels R: 300 is outside the module's range 2..256"). Every entry
// that takes slider values from outside checks them here.
void CheckSlider(const FilterTable& declaration, int index, std::int32_t value);

// CheckSlider for every value given. Called before any work.
void CheckSliderRanges(const SliderRequest& request, const FilterTable& declaration);

} // namespace kestrune::runner
