/*
 * Keeps each group's three sliders equal while the link checkbox is on: OnSettingChanged copies a
 * moved slider's value over its group and asks the host to redraw, and MoveSlidersTo replays a
 * whole set of requested values through it, one group at a time.
 */
#include "settings/slider_link.h"

namespace kestrune {

std::int32_t OnSettingChanged(FilterTable* live_record, std::int32_t code) {
  // Unsigned: codes below the base wrap to large values and are rejected
  // with those above base + 8, and no subtraction can overflow.
  const std::uint32_t slider = static_cast<std::uint32_t>(code) - static_cast<std::uint32_t>(kSliderChangedBase);
  if (slider >= static_cast<std::uint32_t>(kSliderCount)) return 1;
  // Only the first checkbox's value is read; zero leaves the sliders unlinked and untouched.
  if (*live_record->checkbox_values == 0) return 1;

  std::int32_t* sliders = live_record->slider_values;
  const std::int32_t value = sliders[slider];
  const auto group_first = static_cast<std::uint32_t>(GroupFirst(static_cast<int>(slider)));
  // The moved slider is among the kChannelCount sliders written from group_first, so it keeps its
  // own value.
  for (std::uint32_t i = group_first; i < group_first + kChannelCount; ++i) sliders[i] = value;
  live_record->host_services->refresh_window(live_record);
  return 1;
}

void MoveSlidersTo(FilterTable* live_record, std::int32_t* requested) {
  std::int32_t* sliders = live_record->slider_values;
  for (int group = 0; group < kGroupCount; ++group) {
    int changed = 0;
    // Only read when exactly one slider differs, and by then it holds that slider.
    int last = SliderIndex(group, 0);
    for (int channel = 0; channel < kChannelCount; ++channel) {
      const int slider = SliderIndex(group, channel);
      if (requested[slider] != sliders[slider]) {
        ++changed;
        last = slider;
      }
    }
    if (changed == 0) continue;
    // For example, if only green of gamma1 differs, it is written and OnSettingChanged copies it
    // to red and blue of gamma1.
    if (changed == 1 && *live_record->checkbox_values != 0) {
      sliders[last] = requested[last];
      OnSettingChanged(live_record, SliderChangeCode(last));
    } else {
      for (int channel = 0; channel < kChannelCount; ++channel) {
        sliders[SliderIndex(group, channel)] = requested[SliderIndex(group, channel)];
      }
    }
  }
  // Copies back so `requested` shows any spreading, not just what was asked.
  for (int slider = 0; slider < kSliderCount; ++slider) requested[slider] = sliders[slider];
}

} // namespace kestrune
