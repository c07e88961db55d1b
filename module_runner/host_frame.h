// A frame as the host owns it: rows `row_pitch` pixels apart, with the gap
// between the width and the pitch filled with a sentinel so that any write
// there shows. Either side of the image can be placed against a no-access
// page, so that a read or write just past it faults; otherwise that side has
// guard pixels holding the sentinel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "host/host_records.h"
#include "module_runner/guarded_pages.h"

namespace kestrune::standin {

// Where the image sits in its memory.
enum class Placement {
  kGuardPixels, // guard pixels before and after, each side in its own pages
  kPageAfter,   // the byte after the last image pixel is in a no-access page
                // (the last row has no gap); guard pixels before
  kPageBefore,  // the byte before the first pixel is in a no-access page;
                // the last row's gap and guard pixels after
};

class HostFrame {
 public:
  static constexpr YcPixel kSentinel = {0x5A5A, -0x2BCD, 0x1357};
  static constexpr std::int32_t kGuardPixels = 64;

  // row_pitch defaults to the width. Sizes of zero or below give an empty
  // image (the frame record still carries them as given).
  HostFrame(std::int32_t width, std::int32_t height, std::int32_t row_pitch,
            Placement placement = Placement::kGuardPixels);
  HostFrame(std::int32_t width, std::int32_t height) : HostFrame(width, height, width) {}

  // The same image, sizes and placement in memory of its own.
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

  // True when the guard pixels and the gaps past the width still hold the
  // sentinel.
  bool OutsideImageUntouched() const;
  // True when the image pixels (within width x height) equal other's.
  bool SameImage(const HostFrame& other) const;

 private:
  std::int32_t image_rows() const;
  std::int32_t image_columns() const;
  std::size_t pixel_index(std::int32_t x, std::int32_t row) const;

  Placement placement_;
  std::size_t lead_ = 0;  // pixels before the image
  std::size_t span_ = 0;  // pixels from the first image pixel to the end of the image's rows
  std::size_t total_ = 0; // lead_ + span_ + pixels after
  std::unique_ptr<GuardedPages> pages_;
  YcPixel* storage_ = nullptr;
  FrameInfo info_{};
};

bool operator==(const YcPixel& a, const YcPixel& b);

} // namespace kestrune::standin
