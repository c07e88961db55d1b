// PNG files in and out: read through libpng; written through libpng's chunk
// writer, the image data filtered and compressed as png_write.cpp says.
// Sample values pass as stored: no gamma or colour-space conversion is
// applied either way.
//
// Reading is bounded by the data, not by what the header claims: the claimed
// size is checked against DecodeLimits before any pixel, ancillary chunks
// are capped (limits.h), and the picture's rows are allocated as they are
// decoded, so a short file that claims a huge picture fails after reading
// what it holds, at the cost of what it holds.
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

// The keyword of the iTXt chunk that holds a PNG's XMP packet.
inline constexpr char kXmpKeyword[] = "XML:com.adobe.xmp";

// A PNG opened from a file or from bytes in memory: the constructor reads the
// header and checks it; ReadPixels decodes the picture. Any PNG comes out as
// 8-bit RGB, or RGBA when it carries alpha (an alpha channel or a tRNS
// chunk): grey becomes R = G = B, palettes and bit depths below 8 are
// expanded, 16-bit samples are scaled to 8 bits with rounding
// (v * 255 / 65535). Faults throw Error "<name>: <fault>", the fault
// being one of: "cannot open: ...", "cannot read: ...", "not a PNG file",
// "truncated PNG: ...", "corrupt PNG data (...)", a claim RefusedClaim
// refuses (picture_limits.h).
class PngReader {
 public:
  // Reads the file at `path`; its name in messages is the path.
  PngReader(const std::string& path, const DecodeLimits& limits);
  // Reads the open `file`, whose first bytes, `start`, were read from it
  // already; `name` stands for it in messages.
  PngReader(InputFile file, std::span<const std::uint8_t> start, std::string name, const DecodeLimits& limits);
  // Reads `bytes`, which must outlive the reader; `name` stands for them in
  // messages.
  PngReader(std::span<const std::uint8_t> bytes, std::string name, const DecodeLimits& limits);
  ~PngReader();
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  std::int32_t width() const;
  std::int32_t height() const;
  bool has_alpha() const;

  // Decodes the pixels, turned upright as the eXIf chunk's orientation says
  // (which the picture's metadata then states as 1), with the eXIf, iCCP and
  // XMP iTXt chunks found before the image data; once only. width() and
  // height() are the upright sides.
  RgbImage ReadPixels();
  // The same into `into`, reusing its buffer (a batch decodes picture after
  // picture without a fresh zero-filled buffer each time); on a fault `into`
  // is left empty.
  void ReadPixels(RgbImage& into);

  struct Session;

 private:
  std::unique_ptr<Session> session_;
};

// One-call forms of PngReader.
RgbImage ReadPng(const std::string& path, const DecodeLimits& limits = {});
RgbImage DecodePng(std::span<const std::uint8_t> bytes, const std::string& name, const DecodeLimits& limits = {});

// The deflate level pictures are written at (libdeflate's scale, 0-12).
inline constexpr int kDefaultPngCompressionLevel = 6;

// Writes 8-bit RGB or RGBA PNGs, one picture after another, keeping its
// buffers (the filtered rows, the compressed data) and its compressor
// between pictures. Every row gets one filter type, chosen per picture
// (png_write.cpp says how), and the image data is one zlib stream at
// `compression_level`. Not for use by several threads at once.
class PngWriter {
 public:
  explicit PngWriter(int compression_level = kDefaultPngCompressionLevel);
  ~PngWriter();
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;

  // Writes `image` to `path` (see OutputFile: "-" is standard output;
  // devices, FIFOs and links to them are written through; files appear
  // complete or not at all), with its metadata in eXIf, iCCP and iTXt
  // chunks. Throws Error "<path>: <fault>".
  void Write(const std::string& path, const RgbImage& image);
  // The PNG file of `image` in memory, its pixels alone (no metadata: what
  // a browser shows from it is the stored samples). Throws Error.
  std::vector<std::uint8_t> Encode(const RgbImage& image);
  // Frees the buffers kept for the next picture.
  void ReleaseBuffers();

  struct Buffers;

 private:
  std::unique_ptr<Buffers> buffers_;
};

// One-call forms of PngWriter: WritePng at the default level, EncodePng at
// `compression_level` (0-12; -1 the default).
void WritePng(const std::string& path, const RgbImage& image);
std::vector<std::uint8_t> EncodePng(const RgbImage& image, int compression_level = -1);

} // namespace kestrune::picture
