// The page's "same result elsewhere": the current settings given to
// kestrune-preview, to ffmpeg's frei0r filter and to melt, each setting
// every slider with the link box cleared, so every slider stands as given
// whatever the module's linking does.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "host/host_records.h"
#include "host/slider_layout.h"

namespace kestrune::preview {

using Sliders = std::array<std::int32_t, kSliderCount>;

// The command that writes the same picture: "kestrune-preview --levels
// R,G,B --gamma1 R,G,B --gamma2 R,G,B <input> -o <output>", each file
// a shell word (FileArgument). Without `input_name` the input is the colour
// chart, written first ("kestrune-preview --chart chart.png && ...").
// `output_name`: the file it writes.
std::string PreviewCommand(const Sliders& sliders, const std::string& input_name, const std::string& output_name);

// ffmpeg's -vf option: "frei0r=kestrune:d0|...|d8|n", each slider as the
// plugin's double (host/frei0r_parameters.h), the box "n".
std::string FfmpegFilter(const FilterTable& declaration, const Sliders& sliders);

// melt's arguments: "-filter frei0r.kestrune '<key>=<double>' ... link=0".
std::string MeltFilter(const FilterTable& declaration, const Sliders& sliders);

} // namespace kestrune::preview
