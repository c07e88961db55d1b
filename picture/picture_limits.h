// How much a picture read from outside may cost: the one place that states
// the ceilings every reader (and anything that serves pictures) applies
// before it allocates by a header's word.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "errors/error.h"

namespace kestrune::picture {

// Frames are handed to the host as int32 sizes and pixel offsets: at most
// 2^28 pixels keeps every offset, and the YCbCr copy, well within range. No
// option raises a picture above it.
inline constexpr std::int64_t kMaxPixels = std::int64_t{1} << 28;

// The picture size read by default: 64 Mi pixels, above 8K UHD (33 Mpx).
// A caller may raise it, up to kMaxPixels.
inline constexpr std::int64_t kDefaultMaxPixels = std::int64_t{1} << 26;

// The longest side of a picture read: what libpng writes by default
// (PNG_USER_WIDTH_MAX and PNG_USER_HEIGHT_MAX, checked where PNGs are
// written). A picture is read only when its filtered PNG can be written, so
// a longer side is refused from the header, before any pixel.
inline constexpr std::int64_t kMaxPictureSide = 1'000'000;

// Bytes one picture costs while it is filtered: its 8-bit RGBA samples and
// the host's 16-bit YCbCr frame.
inline constexpr std::int64_t kBytesPerPixelInFlight = 4 + 6;

// Ancillary chunks (text, profiles, suggested palettes): the largest one
// libpng allocates, also once decompressed, and how many it keeps.
inline constexpr std::size_t kMaxAncillaryChunkBytes = std::size_t{8} << 20;
inline constexpr std::uint32_t kMaxAncillaryChunks = 128;

// JPEG pictures are decoded whole: one may claim at most this many pixels
// per byte of its picture (a flat 1080p frame at quality 75 needs about
// 100), and a JPEG's picture (SOI to EOI; bytes after it are not read) may
// be at most this size.
inline constexpr std::int64_t kMaxJpegPixelsPerByte = 4096;
inline constexpr std::size_t kMaxJpegFileBytes = std::size_t{1} << 30;

// The longest one step of reading an input may take: opening it (a FIFO
// waiting for its writer), and for a video each packet read and each frame
// decoded.
inline constexpr std::chrono::seconds kStepTimeout{20};

struct DecodeLimits {
  std::int64_t max_pixels = kDefaultMaxPixels; // width x height above it is refused before any pixel
};

// The codes of a reader's refusals: a file that is no picture it reads,
// a header's claim refused before any pixel (a side above kMaxPictureSide,
// more pixels than the limit), and any other fault of the file's bytes.
inline constexpr char kNotAPicture[] = "not_a_picture";
inline constexpr char kPictureSideTooLong[] = "picture_side_too_long";
inline constexpr char kPictureTooLarge[] = "picture_too_large";
inline constexpr char kUnreadablePicture[] = "unreadable_picture";

// What a reader says of a file it refuses: a code, the parameters beside
// the file's name, and the fault's English words, which follow the name
// ("truncated PNG: the file ends early"). Empty words: no fault.
struct PictureFault {
  std::string code = kUnreadablePicture;
  ErrorParams params;
  std::string words;

  PictureFault() = default;
  // A fault with no parameters of its own: unreadable_picture, its words
  // the "detail".
  PictureFault(std::string fault_words) // NOLINT(google-explicit-constructor): faults are assigned as words
      : params{{"detail", fault_words}}, words(std::move(fault_words)) {}
  PictureFault(const char* fault_words)
      : PictureFault(std::string(fault_words)) {} // NOLINT(google-explicit-constructor)
  PictureFault(std::string fault_code, ErrorParams fault_params, std::string fault_words)
      : code(std::move(fault_code)), params(std::move(fault_params)), words(std::move(fault_words)) {}
  bool empty() const { return words.empty(); }
};

// The Error a reader throws for the file named `name`: "<name>: <words>",
// the fault's code, and the name before its parameters.
inline Error PictureError(const std::string& name, const PictureFault& fault) {
  ErrorParams params{{"name", name}};
  params.insert(params.end(), fault.params.begin(), fault.params.end());
  return Error(fault.code, std::move(params), name + ": " + fault.words);
}

// Why a header's claim of width x height pixels is refused, or no fault
// when it is not: a side above kMaxPictureSide (picture_side_too_long), or
// more pixels than the limit (picture_too_large); parameters width, height
// and limit. The product is taken in 64 bits, so no claim of two 32-bit
// sides wraps.
inline PictureFault RefusedClaim(std::uint32_t width, std::uint32_t height, const DecodeLimits& limits) {
  const std::string claim = "picture claims " + std::to_string(width) + "x" + std::to_string(height) + " pixels";
  const auto params = [&](std::int64_t limit) {
    return ErrorParams{{"width", std::int64_t{width}}, {"height", std::int64_t{height}}, {"limit", limit}};
  };
  if (width > kMaxPictureSide || height > kMaxPictureSide) {
    return {kPictureSideTooLong, params(kMaxPictureSide),
            claim + ", a side above " + std::to_string(kMaxPictureSide) + ", the longest a PNG is written with"};
  }
  if (std::uint64_t{width} * height > static_cast<std::uint64_t>(limits.max_pixels)) {
    return {kPictureTooLarge, params(limits.max_pixels),
            claim + ", above the limit " + std::to_string(limits.max_pixels)};
  }
  return {};
}

} // namespace kestrune::picture
