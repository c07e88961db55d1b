// Pictures as the preview tool holds them, and the two kinds of failure it
// reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace kestrune::preview {

// 8-bit RGB, or RGBA when has_alpha: rows top to bottom, pixels interleaved,
// no padding. Alpha is carried through filtering unchanged.
struct RgbImage {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool has_alpha = false;
  std::vector<std::uint8_t> pixels;

  int channels() const { return has_alpha ? 4 : 3; }
  std::size_t pixel_count() const { return static_cast<std::size_t>(width) * static_cast<std::size_t>(height); }
  std::uint8_t* at(std::int32_t x, std::int32_t row) {
    return pixels.data() +
           (static_cast<std::size_t>(row) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) *
               static_cast<std::size_t>(channels());
  }
  const std::uint8_t* at(std::int32_t x, std::int32_t row) const { return const_cast<RgbImage*>(this)->at(x, row); }
};

// An image of the given size with every byte 0 (alpha, when present, 0 too).
RgbImage MakeImage(std::int32_t width, std::int32_t height, bool has_alpha);

// A file, a stream or the module failed: the message names it and the
// fault. Exit status 1.
class PreviewError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The command line is wrong: unknown option, malformed or out-of-range
// value. Exit status 2, before any work is done.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

} // namespace kestrune::preview
