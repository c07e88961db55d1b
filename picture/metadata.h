// A picture's metadata in and out of its file: EXIF orientation applied on
// reading, EXIF, ICC profile and XMP found in a JPEG's segments and
// written into a JPEG's. PNG's chunks are read and written through libpng
// (png_io.cpp, png_write.cpp).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "picture/image.h"

namespace kestrune::picture {

// The EXIF orientation (1..8) that the TIFF structure `exif` states in its
// first directory, or 1 when it states none or is malformed:
//   1 as stored, 2 mirrored, 3 turned 180°, 4 flipped top to bottom,
//   5 transposed, 6 turned 90° clockwise to stand upright, 7 transversed,
//   8 turned 90° anticlockwise to stand upright.
int ExifOrientation(std::span<const std::uint8_t> exif);

// Writes `orientation` over the orientation tag of `exif`'s first
// directory, in place; `exif` is left alone when it has no such tag.
void SetExifOrientation(std::span<std::uint8_t> exif, int orientation);

// True when a picture of that orientation stands upright with its width and
// height exchanged (5 to 8).
inline bool SwapsSides(int orientation) { return orientation >= 5 && orientation <= 8; }

// Turns `image`, stored as `orientation` says, upright: pixel (x, y) of the
// result is the stored pixel that a viewer shows there. Orientations
// outside 2..8 leave it alone.
void TurnUpright(RgbImage& image, int orientation);

// Applies the orientation of image.metadata.exif to the pixels and writes
// it as 1, so that the picture and its metadata say the same.
void ApplyExifOrientation(RgbImage& image);

// The metadata of a JPEG's segments before its first scan: APP1 "Exif"
// (EXIF), APP1 XMP and the APP2 "ICC_PROFILE" chunks (joined when every
// chunk is present). `bytes` hold the file from its SOI.
PictureMetadata ReadJpegMetadata(std::span<const std::uint8_t> bytes);

// `jpeg` (a JPEG file from its SOI) with `metadata`'s segments put after
// its SOI and JFIF APP0: each part that fits in JPEG's segments (EXIF and
// XMP in one of at most 65,533 bytes, the profile in up to 255 chunks) is
// written, any other left out.
std::vector<std::uint8_t> WithJpegMetadata(std::span<const std::uint8_t> jpeg, const PictureMetadata& metadata);

} // namespace kestrune::picture
