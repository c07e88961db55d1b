// libFuzzer target: kestrune-preview's command line. The input is the
// arguments separated by NUL bytes. Any fault must come out as UsageError;
// what is accepted must hold together (sliders, --bands and --max-pixels in
// range, pictures with -o, never --raw with pictures, --serve with at most
// one picture and no file outputs, --quality in range and --format or
// --quality only for pictures, --curves and --chart named as the tool
// writes).
// Seeds: fuzz/seeds/kestrune-options-fuzz.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "errors/error.h"
#include "picture/image.h"
#include "picture/picture_io.h"
#include "preview/cli/options.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  using namespace kestrune::preview;
  using namespace kestrune::picture;
  using kestrune::UsageError;
  try {
    const Options options = ParseOptions(args);
    if (options.help || options.version) return 0;
    Check(options.bands >= 0 && options.bands <= kMaxBands);
    Check(options.limits.max_pixels >= 1 && options.limits.max_pixels <= kMaxPixels);
    if (options.serve) {
      // The page shows everything: at most one picture, no file outputs, no raw video.
      Check(options.inputs.size() <= 1 && options.output.empty() && options.table.empty() && options.curves.empty());
      Check(!options.raw);
      return 0;
    }
    Check(options.inputs.empty() || !options.output.empty());
    Check(!options.raw || (options.inputs.empty() && options.table.empty()));
    if (options.raw) Check(std::int64_t{options.raw->width} * options.raw->height <= kMaxPixels);
    Check(options.needs_module() || !options.chart.empty());
    if (options.quality) Check(*options.quality >= kMinJpegQuality && *options.quality <= kMaxJpegQuality);
    Check((!options.format && !options.quality) || !options.inputs.empty());
    for (const std::string& name : {options.curves, options.chart}) {
      try {
        if (!name.empty()) FormatOfName(name, "--curves");
      } catch (const UsageError&) {
        std::abort(); // ParseOptions lets through a name the tool cannot write
      }
    }
  } catch (const UsageError&) {
  }
  return 0;
}
