// PNG files in and out, through libpng. Sample values pass as stored: no
// gamma or colour-space conversion is applied either way.
#pragma once

#include <string>

#include "tools/preview/image.h"

namespace kestrune::preview {

// Reads any PNG as 8-bit RGB, or RGBA when it carries alpha (an alpha
// channel or a tRNS chunk). Grey becomes R = G = B; palettes and bit depths
// below 8 are expanded; 16-bit samples are scaled to 8 bits with rounding
// (v * 255 / 65535). Throws PreviewError "<path>: <fault>" when the file
// cannot be opened or read, is not a PNG, is truncated or corrupt, or holds
// more than kMaxPixels pixels.
RgbImage ReadPng(const std::string& path);

// Writes 8-bit RGB or RGBA, all or nothing (see OutputFile). Throws
// PreviewError "<path>: <fault>".
void WritePng(const std::string& path, const RgbImage& image);

} // namespace kestrune::preview
