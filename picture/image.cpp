/*
 * Creates an image of the given size and alpha mode, with a zeroed pixel buffer sized to its
 * channels.
 */
#include "picture/image.h"

namespace kestrune::picture {

RgbImage MakeImage(std::int32_t width, std::int32_t height, bool has_alpha) {
  RgbImage image;
  image.width = width;
  image.height = height;
  image.has_alpha = has_alpha;
  image.pixels.assign(image.pixel_count() * static_cast<std::size_t>(image.channels()), 0);
  return image;
}

} // namespace kestrune::picture
