// The command line's options that set the sliders, named from the sliders'
// ASCII keys (host/slider_layout.h).
#pragma once

#include <string>

namespace kestrune::describe {

// The option that sets slider group `group` (kLevelsGroup, kGamma1Group,
// kGamma2Group): "--" + its key, "--gamma1".
std::string GroupOptionName(int group);

// The option that sets slider `index`, and its channel: "--" + the slider's
// key, "--gamma1 G".
std::string SliderOptionName(int index);

} // namespace kestrune::describe
