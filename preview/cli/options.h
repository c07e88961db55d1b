// The command line of kestrune-preview.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/host_records.h"
#include "module_runner/slider_request.h"
#include "picture/picture_io.h"
#include "picture/picture_limits.h"

namespace kestrune::preview {

using picture::DecodeLimits;
using picture::PictureFormat;
using runner::SliderRequest;

struct RawSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// Video outputs (-o OUT.mp4): the encoder's settings, checked against the
// libraries when the video is set up (video/video_filter.h).
struct VideoOptions {
  std::string codec;         // --codec NAME
  std::optional<double> crf; // --crf N
  std::string pix_fmt;       // --pix-fmt NAME
  // --max-memory MiB; video::kDefaultMaxMemoryMiB when not given.
  std::optional<std::int64_t> max_memory_mib;
  bool given() const { return !codec.empty() || crf.has_value() || !pix_fmt.empty(); }
};

// --bands: more bands than this only adds overhead (a 2160p frame has 2160
// rows).
inline constexpr std::int32_t kMaxBands = 65536;

// --serve's port unless --port names another.
inline constexpr std::int32_t kDefaultPort = 8765;

struct Options {
  bool help = false;
  bool version = false; // --version: the program's name and version, nothing else
  SliderRequest sliders;
  std::vector<std::string> inputs;
  std::string output;                  // -o: a file for one input, a folder for several; with --raw, the video's file
  std::optional<PictureFormat> format; // --format png|jpeg: a folder's pictures, or a file named without extension
  std::optional<int> quality;          // --quality N: JPEG quality (kDefaultJpegQuality when not given)
  bool strip_metadata = false;         // --strip-metadata: pictures written without their input's metadata
  std::optional<RawSize> raw;          // --raw WxH: rgb24 frames, stdin to stdout (or -o)
  std::string table;                   // --table[=FILE]: level table as CSV; "-" (plain --table) is stdout
  std::string curves;                  // --curves FILE.png
  std::string chart;                   // --chart FILE.png
  std::string module;                  // --module PATH; empty: the module beside the program
  std::int32_t bands = 0;              // --bands N; 0: one per core
  DecodeLimits limits;                 // --max-pixels N
  bool serve = false;                  // --serve [PICTURE]: the settings page on a local web server
  std::int32_t port = kDefaultPort;    // --port N (0: a free port)
  std::string listen = "127.0.0.1";    // --listen ADDR
  bool open_browser = true;            // --serve opens the page where a desktop is; --no-open: never
  VideoOptions video;                  // --codec, --crf, --pix-fmt

  // True when the work needs the filter module (everything but --chart).
  bool needs_module() const { return serve || !inputs.empty() || raw.has_value() || !table.empty() || !curves.empty(); }
};

// Parses argv[1..]. Throws UsageError on an unknown option, a missing or
// malformed value, or a combination that cannot work (--raw with --table or
// input pictures, pictures without -o, nothing to do, --curves or --chart
// named with an extension the tool cannot write).
Options ParseOptions(const std::vector<std::string>& args);

// The --help text, with the limits filled in.
std::string UsageText();

} // namespace kestrune::preview
