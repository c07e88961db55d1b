// How much a picture read from outside may cost: the one place that states
// the ceilings every reader (and anything that serves pictures) applies
// before it allocates by a header's word.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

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

// Why a header's claim of width x height pixels is refused, or "" when it
// is not: a side above kMaxPictureSide, or more pixels than the limit. The
// product is taken in 64 bits, so no claim of two 32-bit sides wraps.
inline std::string RefusedClaim(std::uint32_t width, std::uint32_t height, const DecodeLimits& limits) {
  const std::string claim = "picture claims " + std::to_string(width) + "x" + std::to_string(height) + " pixels";
  if (width > kMaxPictureSide || height > kMaxPictureSide) {
    return claim + ", a side above " + std::to_string(kMaxPictureSide) + ", the longest a PNG is written with";
  }
  if (std::uint64_t{width} * height > static_cast<std::uint64_t>(limits.max_pixels)) {
    return claim + ", above the limit " + std::to_string(limits.max_pixels) + "; --max-pixels raises it";
  }
  return "";
}

} // namespace kestrune::picture
