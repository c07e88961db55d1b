// Shared fixtures: slider settings by name and a declaration record that
// names the filter's entries, for building a stand-in host in tests.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "colour/frame_processing.h"
#include "host/host_records.h"
#include "module/declaration.h"
#include "settings/slider_link.h"

namespace kestrune::testing {

using Sliders = std::array<std::int32_t, kSliderCount>;

// levels R/G/B, gamma1 R/G/B, gamma2 R/G/B. The defaults are the module's
// declared ones.
inline constexpr Sliders kDefaultSliders = std::to_array(kSliderDefaults);
inline constexpr Sliders kIdentitySliders = {256, 256, 256, 100, 100, 100, 100, 100, 100};

constexpr Sliders Uniform(std::int32_t levels, std::int32_t gamma1, std::int32_t gamma2) {
  Sliders sliders{};
  for (int c = 0; c < kChannelCount; ++c) {
    sliders[static_cast<std::size_t>(SliderIndex(kLevelsGroup, c))] = levels;
    sliders[static_cast<std::size_t>(SliderIndex(kGamma1Group, c))] = gamma1;
    sliders[static_cast<std::size_t>(SliderIndex(kGamma2Group, c))] = gamma2;
  }
  return sliders;
}

// A declaration carrying only the two entries, linked from the filter's code:
// enough for a stand-in host to drive it without loading the module.
inline FilterTable LinkedDeclaration() {
  FilterTable declaration{};
  declaration.process_frame = &ProcessFrame;
  declaration.on_setting_changed = &OnSettingChanged;
  return declaration;
}

// Names a parameterised case after its `name` field.
struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& param_info) const {
    return param_info.param.name;
  }
};

} // namespace kestrune::testing

namespace kestrune {

// Lets GoogleTest print pixels in failure messages.
inline void PrintTo(const YcPixel& p, std::ostream* os) { *os << "(" << p.y << ", " << p.cb << ", " << p.cr << ")"; }

// Prints a parameterised case by its name, in test listings and failures.
// Test files keep their cases in kestrune's unnamed namespace, where
// argument-dependent lookup finds this.
namespace {
template <class Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
} // namespace

} // namespace kestrune
