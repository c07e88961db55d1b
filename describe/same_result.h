// The page's "same result elsewhere": the current settings given to
// kestrune-preview, to ffmpeg's frei0r filter, to melt and to GStreamer,
// each a whole command that runs as pasted in the folder its files are
// named from, each setting every slider with the link box cleared, so every
// slider stands as given whatever the module's linking does. Words only:
// the program and the files are given by name, nothing is looked up.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "describe/settings_text.h"
#include "host/host_records.h"
#include "host/slider_layout.h"

namespace kestrune::describe {

// The colour chart's name in the lines, when they have no input.
inline constexpr char kChartName[] = "chart.png";

// What the lines read and write, and with what.
struct SameResultFiles {
  std::string program = "kestrune-preview"; // kestrune-preview as a shell word
  std::string input;                        // a path from the folder the lines run in; empty: the colour chart
  std::string output;                       // the file each line writes
  std::int32_t width = 0;                   // the frame's size
  std::int32_t height = 0;
  bool clip = false;         // a video: the hosts encode as the clip's export does (H.264, crf 18)
  std::string plugin_folder; // the folder of the frei0r plugin; empty: one the hosts search themselves
};

// The command that writes the same picture: "kestrune-preview --levels
// R,G,B --gamma1 R,G,B --gamma2 R,G,B <input> -o <output>", each file a
// shell word (FileArgument). Without an input the colour chart is written
// first ("kestrune-preview --chart chart.png && ..."), in every line.
std::string PreviewCommand(const Sliders& sliders, const SameResultFiles& files);

// ffmpeg's frei0r filter "frei0r=kestrune:d0|...|d8|n", each slider as the
// plugin's double (host/frei0r_parameters.h), the box "n"; on a frame whose
// width is not a multiple of 16 pixels it is
// "pad=ceil(iw/16)*16:ih,frei0r=...,crop=W:H:0:0", since ffmpeg's filter
// hands the plugin such a frame's padded rows as if they were not padded.
std::string FfmpegFilter(const FilterTable& declaration, const Sliders& sliders, std::int32_t width,
                         std::int32_t height);
// "[FREI0R_PATH=<folder>] ffmpeg -i <input> -vf '<filter>' <output options> <output>".
std::string FfmpegCommand(const FilterTable& declaration, const Sliders& sliders, const SameResultFiles& files);
// "LC_ALL=C [FREI0R_PATH=<folder>] melt <input> -filter frei0r.kestrune
// '<key>=<double>' ... link=0 -consumer avformat:<output> ..." (the C locale
// for the decimal point MLT reads doubles with).
std::string MeltCommand(const FilterTable& declaration, const Sliders& sliders, const SameResultFiles& files);
// "[FREI0R_PATH=<folder>] gst-launch-1.0 filesrc location=<input> ! decodebin
// ! videoconvert ! frei0r-filter-kestrune <property>=<double> ... link=false
// ! videoconvert ! <encoder> ! filesink location=<output>", the encoder
// pngenc for a picture, for a clip encodebin making H.264 in the output's
// container with the encoder GStreamer has (x264enc, openh264enc, ...).
std::string GstCommand(const FilterTable& declaration, const Sliders& sliders, const SameResultFiles& files);

} // namespace kestrune::describe
