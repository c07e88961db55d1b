// A frame as the host owns it: rows `row_pitch` pixels apart, with guard
// pixels before the first row and after the last, and the gap between the
// width and the pitch, all filled with a sentinel so that any write outside
// the image shows.
#pragma once

#include <cstdint>
#include <vector>

#include "host/host_records.h"

namespace kestrune::standin {

class HostFrame {
 public:
  static constexpr YcPixel kSentinel = {0x5A5A, -0x2BCD, 0x1357};
  static constexpr std::int32_t kGuardPixels = 64;

  // row_pitch defaults to the width. Sizes of zero or below give an empty
  // image (the frame record still carries them as given).
  HostFrame(std::int32_t width, std::int32_t height, std::int32_t row_pitch);
  HostFrame(std::int32_t width, std::int32_t height) : HostFrame(width, height, width) {}

  HostFrame(const HostFrame& other);
  HostFrame& operator=(const HostFrame&) = delete;

  FrameInfo* info() { return &info_; }
  std::int32_t width() const { return info_.width; }
  std::int32_t height() const { return info_.height; }
  std::int32_t row_pitch() const { return info_.row_pitch; }

  YcPixel& at(std::int32_t x, std::int32_t row);
  const YcPixel& at(std::int32_t x, std::int32_t row) const;

  // Fills every image pixel from a seeded generator, with the 16-bit extremes
  // and zero mixed in at a fixed rate.
  void FillRandom(std::uint32_t seed);
  // Fills every image pixel with one value.
  void Fill(YcPixel value);

  // True when the guard areas and the gaps past the width still hold the
  // sentinel.
  bool OutsideImageUntouched() const;
  // True when the image pixels (within width x height) equal other's.
  bool SameImage(const HostFrame& other) const;

 private:
  std::int32_t image_rows() const;
  std::int32_t image_columns() const;
  std::size_t pixel_index(std::int32_t x, std::int32_t row) const;

  std::vector<YcPixel> storage_;
  FrameInfo info_{};
};

bool operator==(const YcPixel& a, const YcPixel& b);

} // namespace kestrune::standin
