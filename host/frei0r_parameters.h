// The plugin's ten parameters: the module's nine sliders and its link box,
// as frei0r numbers them, and the mapping between frei0r's doubles in
// [0, 1] and the sliders' declared integer ranges.
#pragma once

#include <cstdint>
#include <string>

#include "host/host_records.h"
#include "host/slider_layout.h"

namespace kestrune::frei0r {

// Parameters 0-8 are the sliders in the module's order (levels R/G/B,
// gamma1 R/G/B, gamma2 R/G/B), parameter 9 is the link box.
inline constexpr int kLinkParameter = kSliderCount;
inline constexpr int kParameterCount = kSliderCount + 1;

// Parameter `index`'s ASCII name: a slider's key ("levels R"), the link
// box's "link"; the hosts turn it into their own identifiers (GStreamer:
// lowercased, spaces to '-': "levels R" -> levels-r). Null outside
// 0..kParameterCount-1.
const char* ParameterName(int index);

// The slider value for frei0r's double d: with the declared range
// [min, max], min + floor(d (max - min) + 0.5), d clamped to [0, 1] first
// (NaN counts as 0).
std::int32_t SliderFromDouble(double d, std::int32_t min, std::int32_t max);

// The double that SliderFromDouble maps back to `value`:
// (value - min) / (max - min).
double DoubleFromSlider(std::int32_t value, std::int32_t min, std::int32_t max);

// A double as the tools write it for the plugin's hosts (the page's
// command lines, the README, the plugin's messages): printf's %g, six
// significant digits, which tell apart every value of a range of up to
// 10^5 values and map back to it.
std::string DoubleText(double d);

// A bool parameter arrives as a double (some hosts pass any value they were
// given): ticked when d >= 0.5.
constexpr bool TickedFromDouble(double d) { return d >= 0.5; }

} // namespace kestrune::frei0r
