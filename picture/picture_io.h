// Pictures in, whatever their type: PNG (png_io) or JPEG (jpeg_io), told
// apart by their first bytes, never by the file name. Both readers check
// the claimed size against the same DecodeLimits before any pixel.
//
// Pictures out in the format their name says: .png is PNG, .jpg and .jpeg
// JPEG (any case); a name without an extension ("-", a device) is written as
// asked, PNG unless told otherwise; any other extension is refused.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "errors/error.h"
#include "picture/image.h"
#include "picture/jpeg_io.h"
#include "picture/picture_limits.h"
#include "picture/png_io.h"

namespace kestrune::picture {

// A picture opened from a file or from bytes in memory; the constructor
// reads and checks the header (Error "<name>: not a PNG or JPEG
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

enum class PictureFormat { kPng, kJpeg };

// How pictures are written.
struct PictureOutput {
  PictureFormat format = PictureFormat::kPng;
  int jpeg_quality = kDefaultJpegQuality; // kMinJpegQuality..kMaxJpegQuality
};

// The format `path`'s extension names, or nullopt when its file name has no
// extension. Throws UsageError "<option> <path>: cannot write .<ext>
// pictures; name it .png, .jpg or .jpeg" for any other extension.
std::optional<PictureFormat> FormatOfName(const std::string& path, const std::string& option);

// The extension a folder's outputs get: ".png" or ".jpg".
const char* ExtensionOf(PictureFormat format);
// "PNG" or "JPEG".
const char* NameOf(PictureFormat format);

// Writes `image` to `path` (WritePng or WriteJpeg).
void WritePicture(const std::string& path, const RgbImage& image, const PictureOutput& how);

} // namespace kestrune::picture
