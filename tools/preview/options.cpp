/*
 * Turns command-line words into an Options value and checks requested slider values against a
 * module's declared ranges. ParseOptions walks the arguments once. Each option that takes a value
 * goes through a name-to-handler map, whose lambdas all write into the same Options. After the
 * walk it applies the --link rules and the rules on which forms may combine. Slider values are
 * optionals indexed group*3+channel, so a slider that is not given stays unset; CheckSliderRanges
 * takes that request together with a module's FilterTable.
 */
#include "tools/preview/options.h"

#include <charconv>
#include <functional>
#include <map>

#include "tools/preview/image.h"

namespace kestrune::preview {

const char kUsage[] = R"(Usage:
  kestrune-preview [SETTINGS] INPUT.png... -o OUTPUT   filter pictures into a file (one input) or a folder
  kestrune-preview [SETTINGS] --raw WxH                filter rgb24 video frames from stdin to stdout
  kestrune-preview [SETTINGS] --table                  print the level table as CSV (input,red,green,blue)
  kestrune-preview [SETTINGS] --curves FILE.png        draw the three transfer curves
  kestrune-preview --chart FILE.png                    write a colour test chart
The forms combine, except --raw with pictures or --table. Every run names the palette size on stderr.

Settings (their ranges and defaults, as the module declares them, follow below):
  --levels R,G,B | N    levels each channel keeps
  --gamma1 R,G,B | N    gamma x 100 before the reduction: above 100 moves the breaks into the shadows
  --gamma2 R,G,B | N    gamma x 100 after the reduction: above 100 brightens the kept levels
                        One value N sets all three; an empty entry (--levels ,8,) keeps that slider's default.
  --link                tick the link checkbox: each value given moves one slider and the module sets its
                        group, as in the editor. One entry per group: --link --levels ,8, gives 8,8,8.

Other options:
  -o, --output PATH     output picture, or folder for several inputs (created if missing)
  --module PATH         filter module to load (default: the one beside this program)
  --bands N             bands per frame handed to the host's RunParallel (default: one per core)
  -h, --help            this text

Outputs are complete or absent: each is written to a temporary file and renamed into place.
Exit status: 0 done, 1 a file, stream or the module failed, 2 bad command line.
)";

namespace {

// Group numbers index this array and also the slider layout group*3+channel, so slider 4 is the G
// slider of --gamma1 and SliderOptionName(4) gives "--gamma1 G".
const char* const kGroupOptions[] = {"--levels", "--gamma1", "--gamma2"};
const char kChannels[] = "RGB";

// The whole text must parse as one std::from_chars number, so "12x", " 12", "+12" and values
// beyond int32 are rejected. "-3" passes and is left to the caller's own checks.
std::int32_t ParseInt(const std::string& text, const std::string& option) {
  std::int32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) {
    throw UsageError(option + ": '" + text + "' is not a whole number");
  }
  return value;
}

// "N" or "R,G,B" with entries that may be empty, into values[first..first+2].
void ParseGroup(const std::string& text, int group, SliderRequest& request) {
  const std::string option = kGroupOptions[group];
  std::vector<std::string> entries;
  // Splits on every comma and keeps empty pieces: ",8," gives "", "8", "". The final substr with
  // npos takes the rest of the text.
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(',', start);
    entries.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // A single piece fills all three channels, so "--levels 8" sets 8,8,8 and "--levels=" sets
  // nothing. Two pieces, or four, fall to the next check.
  if (entries.size() == 1) entries.assign(3, entries[0]);
  if (entries.size() != 3) throw UsageError(option + ": expected N or R,G,B, got '" + text + "'");
  for (int channel = 0; channel < 3; ++channel) {
    const std::string& entry = entries[static_cast<std::size_t>(channel)];
    if (entry.empty()) continue;
    // Only non-empty entries assign, so repeated options merge: "--levels 4 --levels ,8," ends as
    // 4,8,4.
    request.values[static_cast<std::size_t>(group * 3 + channel)] = ParseInt(entry, option);
  }
}

// Splits at the first 'x': "640x480" gives 640 by 480, and "x480" fails on the empty width. The
// area is multiplied in 64 bits, so it can be compared with kMaxPixels without int32 overflow.
RawSize ParseRawSize(const std::string& text) {
  const std::size_t x = text.find('x');
  if (x == std::string::npos) throw UsageError("--raw: expected WIDTHxHEIGHT, got '" + text + "'");
  RawSize size{ParseInt(text.substr(0, x), "--raw"), ParseInt(text.substr(x + 1), "--raw")};
  if (size.width <= 0 || size.height <= 0) throw UsageError("--raw: width and height must be at least 1");
  if (static_cast<std::int64_t>(size.width) * size.height > kMaxPixels) {
    throw UsageError("--raw: " + text + " is more than " + std::to_string(kMaxPixels) + " pixels");
  }
  return size;
}

} // namespace

std::string SliderOptionName(int index) { return std::string(kGroupOptions[index / 3]) + " " + kChannels[index % 3]; }

Options ParseOptions(const std::vector<std::string>& args) {
  Options options;
  using ValueHandler = std::function<void(const std::string&)>;
  const std::map<std::string, ValueHandler> with_value = {
      {"--levels", [&](const std::string& v) { ParseGroup(v, 0, options.sliders); }},
      {"--gamma1", [&](const std::string& v) { ParseGroup(v, 1, options.sliders); }},
      {"--gamma2", [&](const std::string& v) { ParseGroup(v, 2, options.sliders); }},
      {"--raw", [&](const std::string& v) { options.raw = ParseRawSize(v); }},
      {"--curves", [&](const std::string& v) { options.curves = v; }},
      {"--chart", [&](const std::string& v) { options.chart = v; }},
      {"--module", [&](const std::string& v) { options.module = v; }},
      {"--output", [&](const std::string& v) { options.output = v; }},
      {"-o", [&](const std::string& v) { options.output = v; }},
      {"--bands",
       [&](const std::string& v) {
         options.bands = ParseInt(v, "--bands");
         if (options.bands < 1) throw UsageError("--bands: must be at least 1");
       }},
  };

  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // Inputs are any word not starting with '-', a lone "-", an empty word, and every word after
    // "--".
    if (options_ended || arg == "-" || arg.empty() || arg[0] != '-') {
      options.inputs.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      options.help = true;
      continue;
    }
    if (arg == "--link") {
      options.sliders.link = true;
      continue;
    }
    if (arg == "--table") {
      options.table = true;
      continue;
    }
    std::optional<std::string> value;
    // Only long options take "=value": "--levels=8" splits into name and value, while "-o=x" stays
    // whole and is reported as unknown. The value after '=' may be empty.
    if (const std::size_t equals = arg.find('='); arg.starts_with("--") && equals != std::string::npos) {
      value = arg.substr(equals + 1);
      arg.resize(equals);
    }
    const auto handler = with_value.find(arg);
    if (handler == with_value.end()) throw UsageError("unknown option '" + arg + "'");
    if (!value) {
      // Otherwise the next word is the value even when it starts with '-', so "--levels -3" reads
      // -3 and "-o --link" names an output called "--link".
      if (i + 1 >= args.size()) throw UsageError(arg + ": needs a value");
      value = args[++i];
    }
    handler->second(*value);
  }
  // Help skips every check below, so "-h" is accepted alongside incomplete options.
  if (options.help) return options;

  if (options.sliders.link) {
    for (std::size_t group = 0; group < 3; ++group) {
      int given = 0;
      for (std::size_t channel = 0; channel < 3; ++channel)
        given += options.sliders.values[group * 3 + channel] ? 1 : 0;
      // "N" fills all three entries; under --link it is one move of the R slider.
      const auto& first = options.sliders.values[group * 3];
      // Three equal values, from "8" or "8,8,8", collapse to the R slider alone: --link --levels 8
      // leaves 8, unset, unset. A single given value stays as it is. Two given values, or three
      // that differ, are rejected.
      if (given == 3 && first == options.sliders.values[group * 3 + 1] &&
          first == options.sliders.values[group * 3 + 2]) {
        options.sliders.values[group * 3 + 1].reset();
        options.sliders.values[group * 3 + 2].reset();
      } else if (given > 1) {
        throw UsageError(std::string(kGroupOptions[group]) +
                         ": with --link the group moves together; give one value, e.g. 8 or ,8,");
      }
    }
  }
  if (options.raw && (!options.inputs.empty() || options.table)) {
    throw UsageError("--raw writes the video to stdout: it does not combine with input pictures or --table");
  }
  if (!options.inputs.empty() && options.output.empty()) throw UsageError("input pictures need -o OUTPUT");
  if (options.inputs.empty() && !options.output.empty()) throw UsageError("-o given without input pictures");
  if (!options.needs_module() && options.chart.empty()) throw UsageError("nothing to do");
  return options;
}

// Only values the request sets are checked, against the inclusive minimum and maximum at the same
// index. A set value past slider_count, or a declaration without range arrays, becomes a usage
// error before either array is read.
void CheckSliderRanges(const SliderRequest& request, const FilterTable& declaration) {
  for (int i = 0; i < kSliderCount; ++i) {
    const auto& value = request.values[static_cast<std::size_t>(i)];
    if (!value) continue;
    if (i >= declaration.slider_count || declaration.slider_minimums == nullptr ||
        declaration.slider_maximums == nullptr) {
      throw UsageError(SliderOptionName(i) + ": the module declares no such slider");
    }
    const std::int32_t minimum = declaration.slider_minimums[i];
    const std::int32_t maximum = declaration.slider_maximums[i];
    if (*value < minimum || *value > maximum) {
      throw UsageError(SliderOptionName(i) + ": " + std::to_string(*value) + " is outside the module's range " +
                       std::to_string(minimum) + ".." + std::to_string(maximum));
    }
  }
}

} // namespace kestrune::preview
