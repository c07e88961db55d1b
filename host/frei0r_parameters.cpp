/*
 * Maps frei0r's parameter numbers to their ASCII keys, and converts between frei0r's doubles in
 * [0, 1] and a slider's declared integer range.
 */
#include "host/frei0r_parameters.h"

#include <cmath>
#include <cstdio>

namespace kestrune::frei0r {

const char* ParameterName(int index) {
  if (index == kLinkParameter) return kLinkKey;
  if (index < 0 || index >= kSliderCount) return nullptr;
  return kSliderKeys.of[index].text;
}

std::int32_t SliderFromDouble(double d, std::int32_t min, std::int32_t max) {
  if (!(d > 0.0)) return min; // also NaN
  if (d >= 1.0) return max;
  // Rounds to the nearest step. For example, d = 0.5 on levels [2, 256] gives 0.5 * 254 + 0.5 =
  // 127.5, floored to 127, so the result is 129.
  return min + static_cast<std::int32_t>(std::floor(d * (max - min) + 0.5));
}

double DoubleFromSlider(std::int32_t value, std::int32_t min, std::int32_t max) {
  return max > min ? static_cast<double>(value - min) / (max - min) : 0.0;
}

std::string DoubleText(double d) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", d);
  return text;
}

} // namespace kestrune::frei0r
