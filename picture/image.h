// Pictures as the tools hold them: pixels and the metadata their file
// carried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrune::picture {

// What a picture file carries beside its pixels, kept as the file held it
// and written again where the output format can hold it. Kestrune filters
// pixels as stored: the profile is carried, never applied.
struct PictureMetadata {
  std::vector<std::uint8_t> exif; // a TIFF structure ("II*\0" or "MM\0*" first), as in PNG's eXIf
  std::vector<std::uint8_t> icc;  // an ICC profile, whole
  std::string xmp;                // an XMP packet (UTF-8 XML)

  bool empty() const { return exif.empty() && icc.empty() && xmp.empty(); }
};

// 8-bit RGB, or RGBA when has_alpha: rows top to bottom, pixels interleaved,
// no padding. Alpha is carried through filtering unchanged.
struct RgbImage {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool has_alpha = false;
  std::vector<std::uint8_t> pixels;
  PictureMetadata metadata;

  int channels() const { return has_alpha ? 4 : 3; }
  std::size_t pixel_count() const { return static_cast<std::size_t>(width) * static_cast<std::size_t>(height); }
  std::uint8_t* at(std::int32_t x, std::int32_t row) {
    return pixels.data() +
           (static_cast<std::size_t>(row) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) *
               static_cast<std::size_t>(channels());
  }
  const std::uint8_t* at(std::int32_t x, std::int32_t row) const { return const_cast<RgbImage*>(this)->at(x, row); }
};

// An image of the given size with every byte 0 (alpha, when present, 0 too).
RgbImage MakeImage(std::int32_t width, std::int32_t height, bool has_alpha);

} // namespace kestrune::picture
