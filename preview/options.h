// The command line of kestrune-preview.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/host_records.h"
#include "preview/limits.h"

namespace kestrune::preview {

// Slider values asked for on the command line, in slider order (levels
// R/G/B, gamma1 R/G/B, gamma2 R/G/B); an empty entry keeps the module's
// default. With `link`, the link checkbox is ticked and each given value is
// a slider move that the module's OnSettingChanged spreads over its group;
// without it the checkbox is cleared and every value stands as given.
struct SliderRequest {
  std::array<std::optional<std::int32_t>, kSliderCount> values;
  bool link = false;
};

struct RawSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// --bands: more bands than this only adds overhead (a 2160p frame has 2160
// rows).
inline constexpr std::int32_t kMaxBands = 65536;

// --serve's port unless --port names another.
inline constexpr std::int32_t kDefaultPort = 8765;

struct Options {
  bool help = false;
  SliderRequest sliders;
  std::vector<std::string> inputs;
  std::string output;               // -o: a file for one input, a folder for several; with --raw, the video's file
  std::optional<RawSize> raw;       // --raw WxH: rgb24 frames, stdin to stdout (or -o)
  std::string table;                // --table[=FILE]: level table as CSV; "-" (plain --table) is stdout
  std::string curves;               // --curves FILE.png
  std::string chart;                // --chart FILE.png
  std::string module;               // --module PATH; empty: the module beside the program
  std::int32_t bands = 0;           // --bands N; 0: one per core
  DecodeLimits limits;              // --max-pixels N
  bool serve = false;               // --serve [PICTURE]: the settings page on a local web server
  std::int32_t port = kDefaultPort; // --port N (0: a free port)
  std::string listen = "127.0.0.1"; // --listen ADDR

  // True when the work needs the filter module (everything but --chart).
  bool needs_module() const { return serve || !inputs.empty() || raw.has_value() || !table.empty() || !curves.empty(); }
};

// Parses argv[1..]. Throws UsageError on an unknown option, a missing or
// malformed value, or a combination that cannot work (--raw with --table or
// input pictures, pictures without -o, nothing to do).
Options ParseOptions(const std::vector<std::string>& args);

// Refuses, with UsageError naming the option, channel and range, any given
// value outside the minimum and maximum that `declaration` states for its
// slider. Called before any work.
void CheckSliderRanges(const SliderRequest& request, const FilterTable& declaration);

// The option that sets slider `index`, and its channel: "--gamma1 G".
std::string SliderOptionName(int index);

// The --help text, with the limits filled in.
std::string UsageText();

} // namespace kestrune::preview
