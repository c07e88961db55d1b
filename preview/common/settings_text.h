// The words that describe the module's settings to the user: the groups'
// values and the palette they allow (describe/), and the sliders as the
// module declares them.
#pragma once

#include <string>

#include "describe/settings_text.h"
#include "host/host_records.h"

namespace kestrune::preview {

using describe::DescribeSettings;
using describe::GroupText;
using describe::Palette;
using describe::PaletteOf;
using describe::PaletteSize;
using describe::ReachedLevels;

// The module's sliders with their declared names (UTF-8), ranges and
// defaults, one per line ("  --levels R  R(階調)  2..256, default 5"), and
// its checkbox ("  --link  <label>  default ticked").
std::string DescribeSliders(const FilterTable& declaration);

} // namespace kestrune::preview
