/*
 * Turns the program's argument list into an Options value and refuses argument sets that cannot
 * run. ParseOptions drives three steps in order. ReadArguments walks the arguments once and
 * dispatches each through one of two static tables: flags with no value, and options with a value.
 * Their handlers check the value and store it in Options. TakeLinkedMoves then folds --link values
 * down to one slider move per group, and CheckCombinations rejects modes that conflict. Every
 * refusal is thrown as UsageError. UsageText builds the help text by filling the template's {name}
 * placeholders from the program's constants.
 */
#include "preview/cli/options.h"

#include <charconv>
#include <functional>
#include <map>
#include <string_view>

#include "picture/image.h"
#include "preview/server/memory_budget.h"
#include "video/video_filter.h"

namespace kestrune::preview {

using picture::FormatOfName;
using picture::kDefaultJpegQuality;
using picture::kDefaultMaxPixels;
using picture::kMaxJpegQuality;
using picture::kMaxPixels;
using picture::kMinJpegQuality;
using picture::PictureFormat;
using runner::GroupOptionName;
using runner::SliderRequest;

namespace {

// Every {name} here is a placeholder that UsageText replaces. Each name must be a key of its
// values map, because values.at throws on an unknown one, and any '{' in the text is read as the
// start of a placeholder.
const char kUsageTemplate[] = R"(Usage:
  kestrune-preview [SETTINGS] INPUT.png... -o OUTPUT   filter pictures into a file (one input) or a folder
  kestrune-preview [SETTINGS] IN.mp4 -o OUT.mp4 [VIDEO] filter a video: any container and codec FFmpeg's
                                                       libraries read; OUT's name picks the container
  kestrune-preview [SETTINGS] --raw WxH [-] [-o FILE]  filter rgb24 video frames from stdin to stdout (or FILE)
  kestrune-preview [SETTINGS] --table[=FILE]           print the level table as CSV (input,red,green,blue)
  kestrune-preview [SETTINGS] --curves FILE.png        draw the three transfer curves
  kestrune-preview --chart FILE.png                    write a colour test chart
  kestrune-preview [SETTINGS] --serve [PICTURE] [--port N] [--listen ADDR] [--no-open]
                                                       the settings page in the browser: sliders, picture,
                                                       curves, palette, download; PICTURE or a colour chart
The forms combine, except --raw with pictures or --table. Every run that uses the module (all but --chart
alone) names the palette size on stderr.

Settings (their ranges and defaults, as the module declares them, follow below):
  --levels R,G,B | N    levels each channel keeps
  --gamma1 R,G,B | N    gamma x 100 before the reduction: above 100 moves the breaks into the shadows
  --gamma2 R,G,B | N    gamma x 100 after the reduction: above 100 brightens the kept levels
                        One value N sets all three; an empty entry (--levels ,8,) keeps that slider's default.
  --link                tick the link checkbox: each value given moves one slider and the module sets its
                        group, as in the editor. One entry per group: --link --levels ,8, gives 8,8,8.

Other options:
  -o, --output PATH     output picture, or folder for several inputs (created if missing); - is stdout
                        (and an input named - is stdin).
                        NAME.png is written as PNG, NAME.jpg or NAME.jpeg as JPEG; other extensions are
                        refused; a name without one (-, a device) is PNG unless --format says otherwise
  --format png|jpeg     format of the pictures written into a folder (<name>.png or <name>.jpg) or to a
                        name without extension (default png)
  --quality N           JPEG quality, {min_quality}..{max_quality} (default {default_quality}); JPEGs keep the colour at full
                        resolution (4:4:4), since posterized edges are hard colour edges
  --strip-metadata      write pictures without the EXIF, ICC profile and XMP their input carried (kept by
                        default where the output format holds them; an EXIF orientation is always applied
                        on reading, and written as 1)
  --module PATH         filter module to load (default: the one beside this program)
  --bands N             bands per frame handed to the host's RunParallel, 1..{max_bands} (default: one per core;
                        --raw sizes its bands by the cache instead)
  --port N              --serve's port, 0..65535 (default {default_port}; 0 picks a free one)
  --listen ADDR         --serve's address (default 127.0.0.1, this machine only; another address lets
                        other machines reach the page and is warned about)
  --no-open             --serve does not open the page in the browser (by default it does, with xdg-open,
                        where a desktop is: $DISPLAY or $WAYLAND_DISPLAY set)
  --max-pixels N        largest picture read, in pixels (default {default_max_pixels}, at most {max_pixels}); a file
                        claiming more is refused before any pixel is read
  -h, --help            this text
  --version             print the program's version (kestrune-preview X.Y.Z)

Video (an output named .mp4, .mkv, .mov, .webm, .avi, .nut, ...):
  --codec NAME          video encoder (default: libx264, or the container's own when it cannot hold H.264)
  --crf N               the encoder's constant-quality value, lower is better (default 18 for libx264 and
                        libx265; other encoders: their own default); --quality is JPEG's, not video's
  --pix-fmt NAME        pixel format (default yuv420p where the encoder takes it; odd sizes are padded)
  --max-memory MiB      a video whose frames, decoder and encoder are estimated above this is refused
                        before decoding (default {default_max_memory}); with --serve, the page's memory budget
                        for uploads, clips and exports at once (default {default_page_memory})
Audio, subtitles, other video streams, metadata and rotation are copied; every frame keeps its timestamp.

Pictures are PNG or JPEG files, told apart by their first bytes. PNG output is lossless: 8-bit RGB, or
RGBA when the input has alpha, which passes through. JPEG has no alpha: it is dropped, with a note.
Outputs never replace what they do not name: - is standard output; a device, FIFO or link to one is
written through; a file (or the file a link points to) appears complete or not at all, also when the run
is interrupted. No output may be an input or another output.
Exit status: 0 done, 1 a file, stream or the module failed, 2 bad command line, 128+N ended by signal N.

In Japanese (日本語): the settings page (--serve) has a language switch, and the release zip's README.txt
explains the filter and its sliders.
)";

// Accepts only a text that is entirely one integer of type Int. from_chars takes no leading '+' or
// whitespace, and a '-' sign only for signed types. For int32, "3000000000" reports out of range,
// "12a" and "" report not a whole number.
template <typename Int = std::int32_t>
Int ParseInt(const std::string& text, const std::string& option) {
  Int value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // Out of range is reported only when the digits reach the end of the text, so "99999999999x"
  // gets the not-a-whole-number message instead.
  if (!text.empty() && stop == end && error == std::errc::result_out_of_range) {
    throw UsageError(option + ": " + text + " is out of range");
  }
  if (text.empty() || error != std::errc() || stop != end) {
    throw UsageError(option + ": '" + text + "' is not a whole number");
  }
  return value;
}

// "N" or "R,G,B" with entries that may be empty, into the values of slider
// group `group`.
void ParseGroup(const std::string& text, int group, SliderRequest& request) {
  // The group's option name, for example --levels, prefixes every message so the user sees which
  // option failed.
  const std::string option = GroupOptionName(group);
  if (text.empty()) throw UsageError(option + ": empty value; give N or R,G,B");
  std::vector<std::string> entries;
  // Splits on every comma. On the last piece, comma is npos and substr clamps the length, so ",8,"
  // yields three entries: "", "8" and "".
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(',', start);
    entries.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  constexpr auto kEntries = static_cast<std::size_t>(kChannelCount);
  // A single entry stands for all three channels: "8" becomes 8,8,8. A lone empty entry cannot
  // reach this point because an empty text was refused above.
  if (entries.size() == 1) entries.assign(kEntries, entries[0]);
  // Two entries, or four or more, are refused. Examples are "1,2" and "1,2,3,4".
  if (entries.size() != kEntries) throw UsageError(option + ": expected N or R,G,B, got '" + text + "'");
  for (int channel = 0; channel < kChannelCount; ++channel) {
    const std::string& entry = entries[static_cast<std::size_t>(channel)];
    // An empty entry leaves that slider's value untouched. It keeps its default, or a value set by
    // an earlier option for the same group, which a later option otherwise overwrites.
    if (entry.empty()) continue;
    request.values[static_cast<std::size_t>(SliderIndex(group, channel))] = ParseInt(entry, option);
  }
}

// Splits at the first 'x': "640x480" gives 640 and 480. A second 'x' ends up in the height, so
// "1x2x3" fails as "2x3" is not a whole number.
RawSize ParseRawSize(const std::string& text) {
  const std::size_t x = text.find('x');
  if (x == std::string::npos) throw UsageError("--raw: expected WIDTHxHEIGHT, got '" + text + "'");
  if (x == 0) throw UsageError("--raw: the width is missing in '" + text + "'");
  if (x + 1 == text.size()) throw UsageError("--raw: the height is missing in '" + text + "'");
  RawSize size{ParseInt(text.substr(0, x), "--raw"), ParseInt(text.substr(x + 1), "--raw")};
  if (size.width <= 0 || size.height <= 0) throw UsageError("--raw: width and height must be at least 1");
  // The product is taken in 64 bits so that large sizes do not overflow int32 before the
  // comparison. For example, 50000x50000 gives 2,500,000,000.
  if (static_cast<std::int64_t>(size.width) * size.height > kMaxPixels) {
    throw UsageError("--raw: " + text + " is more than " + std::to_string(kMaxPixels) + " pixels");
  }
  return size;
}

// --crf: a number from 0 to 100 (each encoder checks its own range).
double ParseCrf(const std::string& text) {
  double crf = 0;
  // Unlike ParseInt, this accepts fractions such as "18.5".
  const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), crf);
  // The negated range test also refuses "nan", which from_chars parses but which fails both
  // comparisons. "inf" fails the upper bound.
  if (text.empty() || error != std::errc() || stop != text.data() + text.size() || !(crf >= 0 && crf <= 100)) {
    throw UsageError("--crf: '" + text + "' is not a number from 0 to 100");
  }
  return crf;
}

// Returns its own argument by reference, so the handler that calls it copies the text into the
// field only when it is not empty.
const std::string& NonEmpty(const std::string& text, const std::string& option) {
  if (text.empty()) throw UsageError(option + ": empty name");
  return text;
}

// Options without a value, matched on the whole argument: each with what
// it sets.
using FlagHandler = void (*)(Options& options);
// The table is built once, on the first call. A flag matches only the whole argument, so "--table"
// here means standard output, while "--table=FILE" misses this table and reaches the value table.
// "--table FILE" never consumes FILE, which then counts as an input.
const std::map<std::string, FlagHandler>& FlagOptions() {
  static const std::map<std::string, FlagHandler> flags = {
      {"-h", [](Options& o) { o.help = true; }},
      {"--help", [](Options& o) { o.help = true; }},
      {"--version", [](Options& o) { o.version = true; }},
      {"--serve", [](Options& o) { o.serve = true; }},
      {"--no-open", [](Options& o) { o.open_browser = false; }},
      {"--strip-metadata", [](Options& o) { o.strip_metadata = true; }},
      {std::string("--") + kLinkKey, [](Options& o) { o.sliders.link = true; }},
      {"--table", [](Options& o) { o.table.assign(1, '-'); }}, // standard output
  };
  return flags;
}

// --listen: any address but an empty one.
std::string ParseListenAddress(const std::string& text) {
  // The text is not checked as an address here, only refused when empty.
  if (text.empty()) throw UsageError("--listen: empty address");
  return text;
}

// --port: 0..65535.
std::int32_t ParsePort(const std::string& text) {
  const std::int32_t port = ParseInt(text, "--port");
  // 0 is allowed and, as the usage text says, lets the system pick a free port.
  if (port < 0 || port > 65535) throw UsageError("--port: " + text + " is outside 0..65535");
  return port;
}

// --format: png, or jpeg (also spelt jpg).
PictureFormat ParseFormat(const std::string& text) {
  if (text == "png") return PictureFormat::kPng;
  // "jpg" is accepted as a second spelling and gives the same format as "jpeg".
  if (text == "jpeg" || text == "jpg") return PictureFormat::kJpeg;
  throw UsageError("--format: '" + text + "' is not png or jpeg");
}

// --quality: kMinJpegQuality..kMaxJpegQuality.
int ParseQuality(const std::string& text) {
  const int quality = ParseInt(text, "--quality");
  // The bounds are the picture library's constants, the same ones that fill {min_quality} and
  // {max_quality} in the help text.
  if (quality < kMinJpegQuality || quality > kMaxJpegQuality) {
    throw UsageError("--quality: " + text + " is outside " + std::to_string(kMinJpegQuality) + ".." +
                     std::to_string(kMaxJpegQuality));
  }
  return quality;
}

// --bands: 1..kMaxBands.
std::int32_t ParseBands(const std::string& text) {
  const std::int32_t bands = ParseInt(text, "--bands");
  // 0 is refused, so the default of one band per core is only reached by leaving --bands out.
  if (bands < 1 || bands > kMaxBands) {
    throw UsageError("--bands: " + text + " is outside 1.." + std::to_string(kMaxBands));
  }
  return bands;
}

// --max-pixels: 1..kMaxPixels.
std::int64_t ParseMaxPixels(const std::string& text) {
  // Read as int64 so the comparison against kMaxPixels is made without first narrowing the value
  // to int32.
  const auto max_pixels = ParseInt<std::int64_t>(text, "--max-pixels");
  if (max_pixels < 1 || max_pixels > kMaxPixels) {
    throw UsageError("--max-pixels: " + text + " is outside 1.." + std::to_string(kMaxPixels));
  }
  return max_pixels;
}

// --max-memory: 1 MiB up to 2^24 MiB (16 TiB).
std::int64_t ParseMaxMemory(const std::string& text) {
  const auto mib = ParseInt<std::int64_t>(text, "--max-memory");
  // 1 << 24 is 16777216 MiB, the upper bound stated in the message.
  if (mib < 1 || mib > (std::int64_t{1} << 24)) {
    throw UsageError("--max-memory: " + text + " is outside 1.." + std::to_string(std::int64_t{1} << 24));
  }
  return mib;
}

// Options with a value (the next argument, or after '=' in "--name=VALUE"):
// each with how it reads the value into the options, one of them for each
// slider group (--levels, --gamma1, --gamma2).
using ValueHandler = std::function<void(const std::string& value, Options& options)>;
// Each handler parses its value and writes the field it belongs to. A later occurrence of the same
// option overwrites an earlier one, except for slider groups, whose empty entries leave earlier
// values in place.
std::map<std::string, ValueHandler> MakeValueOptions() {
  std::map<std::string, ValueHandler> handlers = {
      {"--raw", [](const std::string& v, Options& o) { o.raw = ParseRawSize(v); }},
      {"--curves", [](const std::string& v, Options& o) { o.curves = v; }},
      {"--chart", [](const std::string& v, Options& o) { o.chart = v; }},
      {"--module", [](const std::string& v, Options& o) { o.module = v; }},
      {"--listen", [](const std::string& v, Options& o) { o.listen = ParseListenAddress(v); }},
      {"--port", [](const std::string& v, Options& o) { o.port = ParsePort(v); }},
      {"--format", [](const std::string& v, Options& o) { o.format = ParseFormat(v); }},
      {"--quality", [](const std::string& v, Options& o) { o.quality = ParseQuality(v); }},
      {"--output", [](const std::string& v, Options& o) { o.output = v; }},
      {"-o", [](const std::string& v, Options& o) { o.output = v; }},
      {"--codec", [](const std::string& v, Options& o) { o.video.codec = NonEmpty(v, "--codec"); }},
      {"--pix-fmt", [](const std::string& v, Options& o) { o.video.pix_fmt = NonEmpty(v, "--pix-fmt"); }},
      {"--crf", [](const std::string& v, Options& o) { o.video.crf = ParseCrf(v); }},
      {"--max-memory", [](const std::string& v, Options& o) { o.video.max_memory_mib = ParseMaxMemory(v); }},
      {"--table", [](const std::string& v, Options& o) { o.table = v.empty() ? std::string(1, '-') : v; }},
      {"--bands", [](const std::string& v, Options& o) { o.bands = ParseBands(v); }},
      {"--max-pixels", [](const std::string& v, Options& o) { o.limits.max_pixels = ParseMaxPixels(v); }},
  };
  // Each lambda captures its own group index by value, so the handler for each group name writes
  // only its own three sliders.
  for (int group = 0; group < kGroupCount; ++group) {
    handlers[GroupOptionName(group)] = [group](const std::string& v, Options& o) { ParseGroup(v, group, o.sliders); };
  }
  return handlers;
}

const std::map<std::string, ValueHandler>& ValueOptions() {
  // A function-local static, so the table is built once and the build is thread-safe.
  static const std::map<std::string, ValueHandler> with_value = MakeValueOptions();
  return with_value;
}

// Reads the arguments in order, each option as its table says; the rest
// (and all after "--", and "-") are input pictures. Throws UsageError on an
// unknown option or a missing or malformed value.
Options ReadArguments(const std::vector<std::string>& args) {
  Options options;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // "-" (standard input or output), an empty argument, anything not starting with '-', and
    // everything after "--" are kept as inputs in their order.
    if (options_ended || arg == "-" || arg.empty() || arg[0] != '-') {
      options.inputs.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    // Flags are looked up before '=' is split off. So "--help=1" is not a flag: it splits into
    // "--help" and "1", misses the value table, and fails as unknown option '--help'.
    if (const auto flag = FlagOptions().find(arg); flag != FlagOptions().end()) {
      flag->second(options);
      continue;
    }
    std::optional<std::string> value;
    // Only long options are split, and at the first '='. So "--output=a=b" sets output to "a=b",
    // while "-o=x" is looked up whole and is unknown.
    if (const std::size_t equals = arg.find('='); arg.starts_with("--") && equals != std::string::npos) {
      value = arg.substr(equals + 1);
      arg.resize(equals);
    }
    const auto handler = ValueOptions().find(arg);
    if (handler == ValueOptions().end()) throw UsageError("unknown option '" + arg + "'");
    if (!value) {
      // The next argument is taken as the value even when it starts with '-'. So "-o -" names
      // standard output and "--module --help" sets the module path to "--help".
      if (i + 1 >= args.size()) throw UsageError(arg + ": needs a value");
      value = args[++i];
    }
    handler->second(*value, options);
  }
  return options;
}

// Under --link each value given is one slider move, so each group takes one:
// "N" (every entry of the group the same) becomes one move of its R slider;
// two or more entries otherwise are refused.
void TakeLinkedMoves(SliderRequest& request) {
  // Ends with each group holding either at most one given value, or an error thrown. Three equal
  // values (from "8" or "8,8,8") are reduced to the red one. A single value stays on its own
  // channel, so ",8," keeps green. Two or three unequal values are refused.
  for (int group = 0; group < kGroupCount; ++group) {
    const auto at = [&](int channel) -> std::optional<std::int32_t>& {
      return request.values[static_cast<std::size_t>(SliderIndex(group, channel))];
    };
    int given = 0;
    bool all_equal = true;
    for (int channel = 0; channel < kChannelCount; ++channel) {
      given += at(channel) ? 1 : 0;
      // Compares the optionals themselves, so the flag stays true only while each channel has the
      // same value as red, or is empty like red.
      all_equal = all_equal && at(channel) == at(kRed);
    }
    if (given == kChannelCount && all_equal) {
      for (int channel = 0; channel < kChannelCount; ++channel) {
        if (channel != kRed) at(channel).reset();
      }
    } else if (given > 1) {
      throw UsageError(GroupOptionName(group) +
                       ": with --link the group moves together; give one value, e.g. 8 or ,8,");
    }
  }
}

// Refuses the combinations that cannot work: --serve with file outputs,
// --raw, --format, --quality or more than one picture; --raw with pictures
// or --table; pictures without -o, -o without pictures or --raw, several
// pictures to standard output; nothing to do; --curves or --chart named
// with an extension the tool cannot write; --format or --quality without
// pictures.
void CheckCombinations(const Options& options) {
  // The --serve branch returns early. The checks below, including the --no-open one, apply only to
  // runs without --serve.
  if (options.serve) {
    if (options.video.given()) throw UsageError("--serve does not take --codec, --crf or --pix-fmt");
    if (options.raw || !options.table.empty() || !options.curves.empty() || !options.output.empty() || options.format ||
        options.quality) {
      throw UsageError(
          "--serve shows everything on the page: it does not combine with --raw, --table, --curves, -o, "
          "--format or --quality");
    }
    if (options.inputs.size() > 1) throw UsageError("--serve takes one picture; the page opens others");
    return;
  }
  // open_browser is false only after --no-open, so the flag is refused outside --serve.
  if (!options.open_browser) throw UsageError("--no-open is for --serve");
  if (options.video.given() && (options.raw || options.inputs.size() != 1)) {
    throw UsageError("--codec, --crf and --pix-fmt are for one video input with -o OUT.mp4 (or .mkv, .mov, ...)");
  }
  // A lone "-" input has already been removed by ParseOptions for --raw, so only explicit pictures
  // trigger this. Two or more "-" inputs still do.
  if (options.raw && (!options.inputs.empty() || !options.table.empty())) {
    throw UsageError("--raw writes the video to stdout: it does not combine with input pictures or --table");
  }
  if (!options.inputs.empty() && options.output.empty()) throw UsageError("input pictures need -o OUTPUT");
  // With --raw, -o is allowed without inputs, because the frames come from standard input.
  if (options.inputs.empty() && !options.raw && !options.output.empty()) {
    throw UsageError("-o given without input pictures");
  }
  if (options.inputs.size() > 1 && options.output == "-") {
    throw UsageError("-o -: several pictures cannot all go to standard output; name a folder");
  }
  // A run passes only if needs_module() reports work to do or --chart names a file.
  if (!options.needs_module() && options.chart.empty()) throw UsageError("nothing to do");
  // FormatOfName's result is discarded. The call is made for its refusal of a name whose extension
  // it cannot map to a picture format.
  if (!options.curves.empty()) FormatOfName(options.curves, "--curves");
  if (!options.chart.empty()) FormatOfName(options.chart, "--chart");
  // When both options are given, the message names --format.
  if ((options.format || options.quality) && options.inputs.empty()) {
    throw UsageError(std::string(options.format ? "--format" : "--quality") + " is for pictures written with -o");
  }
}

} // namespace

// Copies the template and replaces each {name} with the decimal value of that key. For example,
// {max_bands} becomes std::to_string(kMaxBands).
std::string UsageText() {
  const std::map<std::string, std::int64_t> values = {{"max_bands", kMaxBands},
                                                      {"default_port", kDefaultPort},
                                                      {"default_max_pixels", kDefaultMaxPixels},
                                                      {"max_pixels", kMaxPixels},
                                                      {"min_quality", kMinJpegQuality},
                                                      {"max_quality", kMaxJpegQuality},
                                                      {"default_quality", kDefaultJpegQuality},
                                                      {"default_max_memory", video::kDefaultMaxMemoryMiB},
                                                      {"default_page_memory", kPageMemoryBudgetMiB}};
  const std::string_view text = kUsageTemplate;
  std::string usage;
  for (std::size_t at = 0;;) {
    const std::size_t open = text.find('{', at);
    // When no '{' is left, the rest of the template is appended and the finished text is returned.
    // This is the loop's only exit.
    if (open == std::string_view::npos) return usage.append(text.substr(at));
    const std::size_t close = text.find('}', open);
    usage.append(text.substr(at, open - at));
    // values.at throws std::out_of_range for a placeholder name that is not in the map.
    usage += std::to_string(values.at(std::string(text.substr(open + 1, close - open - 1))));
    at = close + 1;
  }
}

Options ParseOptions(const std::vector<std::string>& args) {
  Options options = ReadArguments(args);
  // Help and version return before any combination check, so "--serve --raw 2x2 --help" still
  // shows the help. Unknown options and bad values have already been thrown by ReadArguments.
  if (options.help || options.version) return options;
  // Linked moves are folded before CheckCombinations and before the caller sees the sliders, so
  // each group carries at most one value.
  if (options.sliders.link) TakeLinkedMoves(options.sliders);
  // --raw reads standard input, which "-" names.
  if (options.raw && options.inputs == std::vector<std::string>{"-"}) options.inputs.clear();
  CheckCombinations(options);
  return options;
}

} // namespace kestrune::preview
