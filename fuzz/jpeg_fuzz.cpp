// libFuzzer target: arbitrary bytes through kestrune-preview's JPEG reader,
// from memory. Any fault must come out as Error; a crash, a leak, a
// sanitizer report or an allocation beyond the fuzzer's limit is a finding.
// Seeds: fuzz/seeds/kestrune-jpeg-fuzz (baseline colour with and without
// chroma subsampling, grey, progressive, odd sizes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "errors/error.h"
#include "picture/jpeg_io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A ceiling that keeps a picture within the fuzzer's memory limit under
  // AddressSanitizer; what passes it is decoded in full.
  const kestrune::picture::DecodeLimits limits{std::int64_t{1} << 22};
  try {
    const kestrune::picture::RgbImage image = kestrune::picture::DecodeJpeg({data, size}, "fuzz", limits);
    if (image.pixels.size() != image.pixel_count() * 3 || image.has_alpha) std::abort();
  } catch (const kestrune::Error&) {
  }
  return 0;
}
