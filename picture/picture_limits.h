// How much a picture read from outside may cost: the one place that states
// the ceilings every reader (and anything that serves pictures) applies
// before it allocates by a header's word.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrune::preview {

// Frames are handed to the host as int32 sizes and pixel offsets: at most
// 2^28 pixels keeps every offset, and the YCbCr copy, well within range. No
// option raises a picture above it.
inline constexpr std::int64_t kMaxPixels = std::int64_t{1} << 28;

// The picture size read by default: 64 Mi pixels, above 8K UHD (33 Mpx).
// --max-pixels raises it, up to kMaxPixels.
inline constexpr std::int64_t kDefaultMaxPixels = std::int64_t{1} << 26;

// Bytes one picture costs while it is filtered: its 8-bit RGBA samples and
// the host's 16-bit YCbCr frame.
inline constexpr std::int64_t kBytesPerPixelInFlight = 4 + 6;

// Pictures a batch holds at once, summed: a new one is read only while the
// others in flight claim fewer pixels than this (one alone may always run).
inline constexpr std::int64_t kBatchPixelsInFlight = std::int64_t{1} << 27;

// Ancillary chunks (text, profiles, suggested palettes): the largest one
// libpng allocates, also once decompressed, and how many it keeps.
inline constexpr std::size_t kMaxAncillaryChunkBytes = std::size_t{8} << 20;
inline constexpr std::uint32_t kMaxAncillaryChunks = 128;

// JPEG pictures are decoded whole: one may claim at most this many pixels
// per byte of its file (a flat 1080p frame at quality 75 needs about 100),
// and a JPEG file is read only up to this size.
inline constexpr std::int64_t kMaxJpegPixelsPerByte = 4096;
inline constexpr std::size_t kMaxJpegFileBytes = std::size_t{1} << 30;

// A picture sent to the preview page: its file at most this size.
inline constexpr std::size_t kMaxUploadBytes = std::size_t{256} << 20;

struct DecodeLimits {
  std::int64_t max_pixels = kDefaultMaxPixels; // width x height above it is refused before any pixel
};

} // namespace kestrune::preview
