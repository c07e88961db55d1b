#include "settings/slider_link.h"

namespace kestrune {

std::int32_t OnSettingChanged(FilterTable* live_record, std::int32_t code) {
  // Unsigned: codes below the base wrap to large values and are rejected
  // with those above base + 8, and no subtraction can overflow.
  const std::uint32_t slider = static_cast<std::uint32_t>(code) - static_cast<std::uint32_t>(kSliderChangedBase);
  if (slider >= static_cast<std::uint32_t>(kSliderCount)) return 1;
  if (*live_record->checkbox_values == 0) return 1;

  std::int32_t* sliders = live_record->slider_values;
  const std::int32_t value = sliders[slider];
  const auto group_first = static_cast<std::uint32_t>(GroupFirst(static_cast<int>(slider)));
  for (std::uint32_t i = group_first; i < group_first + kChannelCount; ++i) sliders[i] = value;
  live_record->host_services->refresh_window(live_record);
  return 1;
}

} // namespace kestrune
