/*
 * Builds the command-line option names by putting "--" before the ASCII key of a slider group or
 * of a single slider.
 */
#include "describe/option_names.h"

#include "host/slider_layout.h"

namespace kestrune::describe {

std::string GroupOptionName(int group) { return std::string("--") + kGroupKeys[group]; }

std::string SliderOptionName(int index) { return std::string("--") + kSliderKeys.of[index].text; }

} // namespace kestrune::describe
