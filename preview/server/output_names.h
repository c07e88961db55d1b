// The names of the files the page's server makes from a picture or a clip.
#pragma once

#include <string>

#include "describe/same_result.h"

namespace kestrune::preview {

using describe::kChartName;

// A filtered picture's file name: "<stem>-posterized.png".
std::string OutputName(const std::string& name);

// The file name an export of the clip named `name` gets:
// "<stem>-kestrune<ext>", the clip's extension kept when it names a video
// container, else ".mkv"; `number` above 1 adds "-<number>" after
// "-kestrune".
std::string ExportFileName(const std::string& name, int number = 1);

} // namespace kestrune::preview
