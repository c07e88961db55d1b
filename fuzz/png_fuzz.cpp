// libFuzzer target: arbitrary bytes through kestrune-preview's PNG reader,
// from memory. Any fault must come out as Error; a crash, a leak, a
// sanitizer report or an allocation beyond the fuzzer's limit is a finding.
// Seeds: fuzz/seeds/kestrune-png-fuzz (every colour type and bit depth,
// interlaced, tRNS).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "errors/error.h"
#include "picture/png_io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A ceiling that keeps a picture within the fuzzer's memory limit under
  // AddressSanitizer; what passes it is decoded in full.
  const kestrune::picture::DecodeLimits limits{std::int64_t{1} << 22};
  try {
    const kestrune::picture::RgbImage image = kestrune::picture::DecodePng({data, size}, "fuzz", limits);
    const std::size_t expected = image.pixel_count() * static_cast<std::size_t>(image.channels());
    if (image.pixels.size() != expected) std::abort();
  } catch (const kestrune::Error&) {
  }
  return 0;
}
