// JPEG files in and out, through libjpeg-turbo's TurboJPEG interface. Every
// JPEG comes out as 8-bit RGB (grey as R = G = B, CMYK refused), decoded with
// the library's accurate integer transform and fancy upsampling.
//
// Written JPEGs use the accurate integer transform and keep the chroma at full
// resolution (4:4:4): a posterized picture is flat areas meeting at hard
// colour edges, and 4:2:0 would halve the colour resolution exactly there,
// fringing every edge between two levels, to save some of the file
// (docs/benchmarks.md gives the figure).
//
// TurboJPEG decodes a picture whole from memory, so a file is read up to the
// end of its picture (the EOI marker, found by following the markers as
// they come: JpegExtent), never further than one read chunk beyond it, and
// the picture's size is checked before any pixel, against DecodeLimits and
// against the data it came in: a JPEG claiming more than
// kMaxJpegPixelsPerByte pixels per byte of its picture is refused, so a
// short file cannot make the reader allocate a huge picture.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "errors/error.h"
#include "picture/image.h"
#include "picture/input_file.h"
#include "picture/picture_limits.h"

namespace kestrune::picture {

// True when `bytes` start as a JPEG does (SOI followed by a marker).
bool LooksLikeJpeg(std::span<const std::uint8_t> bytes);

// Where a JPEG's picture ends, found as its bytes come: markers and their
// segments' lengths are followed, coded data (after SOS) is passed up to the
// next marker (0xFF not followed by 0x00 or a restart code), and the picture
// ends after EOI, or where the bytes stop being markers (the decoder then
// says what is wrong with what came before).
class JpegExtent {
 public:
  // Consumes `bytes`, the next bytes of the file from its start, and returns
  // how many of them belong to the picture: all, until its end is found.
  std::size_t Feed(std::span<const std::uint8_t> bytes);
  bool ended() const { return state_ == State::kEnded; }

 private:
  enum class State { kMarker, kCode, kLengthHigh, kLengthLow, kSegment, kEntropy, kEntropyMarker, kEnded };
  State state_ = State::kMarker;
  std::uint8_t code_ = 0;     // the marker whose segment is being passed
  std::size_t remaining_ = 0; // bytes of that segment still to pass
};

// A JPEG held in memory: the constructor reads the header and checks it;
// ReadPixels decodes the picture. Faults throw Error "<name>:
// <fault>", the fault being one of: "cannot open: ...", "cannot read: ...",
// "not a JPEG file", "truncated JPEG: the data ends early", "corrupt JPEG
// data (...)", a claim RefusedClaim refuses (picture_limits.h), "picture
// claims WxH pixels from only N bytes", "JPEG picture larger than N bytes".
class JpegReader {
 public:
  // Reads the file at `path` up to the end of its picture (at most
  // kMaxJpegFileBytes); its name in messages is the path.
  JpegReader(const std::string& path, const DecodeLimits& limits);
  // Reads the open `file` on to the end of its picture (the same bound),
  // whose first bytes, `start`, were read from it already; `name` stands for
  // it in messages.
  JpegReader(InputFile file, std::span<const std::uint8_t> start, std::string name, const DecodeLimits& limits);
  // Reads `bytes` up to the end of their picture; they must outlive the
  // reader.
  JpegReader(std::span<const std::uint8_t> bytes, std::string name, const DecodeLimits& limits);
  JpegReader(const JpegReader&) = delete;
  JpegReader& operator=(const JpegReader&) = delete;

  // Bytes of the file the reader holds until the pixels are read.
  std::size_t held_bytes() const { return file_bytes_.size(); }
  std::int32_t width() const { return width_; }
  std::int32_t height() const { return height_; }
  bool has_alpha() const { return false; }

  // Decodes the pixels, turned upright as the EXIF orientation says (which
  // the picture's metadata then states as 1), with the file's EXIF, ICC
  // profile and XMP; once only. width() and height() are the upright sides.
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
  std::int32_t width_ = 0; // upright, as ReadPixels gives the picture
  std::int32_t height_ = 0;
  std::int32_t stored_width_ = 0; // as the file stores it
  std::int32_t stored_height_ = 0;
  PictureMetadata metadata_;
  bool read_ = false;
};

RgbImage DecodeJpeg(std::span<const std::uint8_t> bytes, const std::string& name, const DecodeLimits& limits = {});

// JPEG quality, 1..100 (libjpeg's scale of its quantisation tables).
inline constexpr int kMinJpegQuality = 1;
inline constexpr int kMaxJpegQuality = 100;
inline constexpr int kDefaultJpegQuality = 90;

// The baseline JPEG file of `image` (4:4:4, accurate transform) at
// `quality`. An RGBA image is written from its R, G, B: JPEG has no alpha.
// Throws Error on an encoder fault.
std::vector<std::uint8_t> CompressJpeg(const RgbImage& image, int quality = kDefaultJpegQuality);

// CompressJpeg into `path`, with the image's metadata in its segments
// (WithJpegMetadata), as OutputFile writes (see WritePng). Throws
// Error "<path>: <fault>".
void WriteJpeg(const std::string& path, const RgbImage& image, int quality = kDefaultJpegQuality);

} // namespace kestrune::picture
