/*
 * Converts the first width pixels of a row in place, one ConvertPixel call per pixel, and none
 * when width <= 0.
 */
#include "colour/pixel_convert.h"

namespace kestrune {

void ConvertRowScalar(YcPixel* row, std::int32_t width, const LevelTable& table) {
  for (std::int32_t x = 0; x < width; ++x) row[x] = ConvertPixel(row[x], table.entries);
}

} // namespace kestrune
