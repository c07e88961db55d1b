// Pictures in, whatever their type: PNG (png_io) or JPEG (jpeg_io), told
// apart by their first bytes, never by the file name. Both readers check
// the claimed size against the same DecodeLimits before any pixel.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "picture/image.h"
#include "picture/jpeg_io.h"
#include "picture/picture_limits.h"
#include "picture/png_io.h"

namespace kestrune::preview {

// A picture opened from a file or from bytes in memory; the constructor
// reads and checks the header (PreviewError "<name>: not a PNG or JPEG
// file" for anything else), ReadPixels decodes it.
class PictureReader {
 public:
  PictureReader(const std::string& path, const DecodeLimits& limits);
  // `bytes` must outlive the reader.
  PictureReader(std::span<const std::uint8_t> bytes, const std::string& name, const DecodeLimits& limits);

  std::int32_t width() const { return png_ ? png_->width() : jpeg_->width(); }
  std::int32_t height() const { return png_ ? png_->height() : jpeg_->height(); }
  // What the picture costs a batch's budget while in flight, in pixels: its
  // own, and the file bytes the reader holds (a JPEG's) counted as pixels of
  // kBytesPerPixelInFlight bytes, rounded up.
  std::int64_t budget_pixels() const {
    const auto held = static_cast<std::int64_t>(jpeg_ ? jpeg_->held_bytes() : 0);
    return std::int64_t{width()} * height() + (held + kBytesPerPixelInFlight - 1) / kBytesPerPixelInFlight;
  }

  // Decodes the pixels; once only.
  RgbImage ReadPixels() { return png_ ? png_->ReadPixels() : jpeg_->ReadPixels(); }
  // The same into `into`, reusing its buffer; on a fault `into` is left
  // empty.
  void ReadPixels(RgbImage& into) { png_ ? png_->ReadPixels(into) : jpeg_->ReadPixels(into); }

 private:
  std::unique_ptr<PngReader> png_;
  std::unique_ptr<JpegReader> jpeg_;
};

RgbImage ReadPicture(const std::string& path, const DecodeLimits& limits = {});
RgbImage DecodePicture(std::span<const std::uint8_t> bytes, const std::string& name, const DecodeLimits& limits = {});

} // namespace kestrune::preview
