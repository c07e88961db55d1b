// JPEG files in and out, through libjpeg-turbo's TurboJPEG interface. Every
// JPEG comes out as 8-bit RGB (grey as R = G = B, CMYK refused), decoded with
// the library's accurate integer transform and fancy upsampling.
//
// Written JPEGs use the accurate integer transform and keep the chroma at full
// resolution (4:4:4): a posterized picture is flat areas meeting at hard
// colour edges, and 4:2:0 would halve the colour resolution exactly there,
// fringing every edge between two levels, to save some of the file (the
// README gives the figure).
//
// TurboJPEG decodes a picture whole, so its size is checked before any
// pixel, against DecodeLimits and against the data it came in: a JPEG
// claiming more than kMaxJpegPixelsPerByte pixels per byte of the file is
// refused, so a short file cannot make the reader allocate a huge picture.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "picture/image.h"
#include "picture/input_file.h"
#include "picture/picture_limits.h"

namespace kestrune::preview {

// True when `bytes` start as a JPEG does (SOI followed by a marker).
bool LooksLikeJpeg(std::span<const std::uint8_t> bytes);

// A JPEG held in memory: the constructor reads the header and checks it;
// ReadPixels decodes the picture. Faults throw PreviewError "<name>:
// <fault>", the fault being one of: "cannot open: ...", "cannot read: ...",
// "not a JPEG file", "truncated JPEG: the data ends early", "corrupt JPEG
// data (...)", "picture claims WxH pixels, above the limit N; --max-pixels
// raises it", "picture claims WxH pixels from only N bytes".
class JpegReader {
 public:
  // Reads the file at `path` whole (at most kMaxJpegFileBytes); its name in
  // messages is the path.
  JpegReader(const std::string& path, const DecodeLimits& limits);
  // Reads the rest of the open `file` (the same bound), whose first bytes,
  // `start`, were read from it already; `name` stands for it in messages.
  JpegReader(InputFile file, std::span<const std::uint8_t> start, std::string name, const DecodeLimits& limits);
  // Reads `bytes`, which must outlive the reader.
  JpegReader(std::span<const std::uint8_t> bytes, std::string name, const DecodeLimits& limits);
  JpegReader(const JpegReader&) = delete;
  JpegReader& operator=(const JpegReader&) = delete;

  std::int32_t width() const { return width_; }
  std::int32_t height() const { return height_; }
  bool has_alpha() const { return false; }

  // Decodes the pixels; once only.
  RgbImage ReadPixels();
  // The same into `into`, reusing its buffer; on a fault `into` is left
  // empty.
  void ReadPixels(RgbImage& into);

 private:
  void ReadHeader();

  std::string name_;
  DecodeLimits limits_;
  std::vector<std::uint8_t> file_bytes_; // the file's bytes when read from a path
  std::span<const std::uint8_t> bytes_;
  // The decoder (a tjhandle), owned from its creation: a constructor that
  // throws runs no destructor, but destroys its members.
  struct HandleDeleter {
    void operator()(void* handle) const;
  };
  std::unique_ptr<void, HandleDeleter> handle_;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  bool read_ = false;
};

RgbImage DecodeJpeg(std::span<const std::uint8_t> bytes, const std::string& name, const DecodeLimits& limits = {});

// JPEG quality, 1..100 (libjpeg's scale of its quantisation tables).
inline constexpr int kMinJpegQuality = 1;
inline constexpr int kMaxJpegQuality = 100;
inline constexpr int kDefaultJpegQuality = 90;

// The baseline JPEG file of `image` (4:4:4, accurate transform) at
// `quality`. An RGBA image is written from its R, G, B: JPEG has no alpha.
// Throws PreviewError on an encoder fault.
std::vector<std::uint8_t> CompressJpeg(const RgbImage& image, int quality = kDefaultJpegQuality);

// CompressJpeg into `path`, as OutputFile writes (see WritePng). Throws
// PreviewError "<path>: <fault>".
void WriteJpeg(const std::string& path, const RgbImage& image, int quality = kDefaultJpegQuality);

} // namespace kestrune::preview
