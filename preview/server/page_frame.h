// What the server sends the page after each move: the state as JSON and the
// filtered picture, in one answer, so a move costs one request.
//
// Browsers move large answers slowly (Chromium here: 40-100 MB/s under
// load, so 85 ms or more for a raw 1080p RGBA frame), so the picture goes
// in the smallest of three lossless forms, each checked on every pixel:
//  - channel maps (0 bytes per pixel): when each output channel is a
//    function of the same channel of the page's original picture, as it is
//    for a filter that maps channels through level tables, the four
//    256-entry maps out[c] = map[c][original[c]], sent without pixels. The
//    caller proposes the maps (the server reads them off the grey ramp the
//    module filtered with the picture); they are sent only when every
//    pixel of the filtered picture agrees with them;
//  - palette indices (1 or 2 bytes per pixel): with per-channel value lists
//    of nR, nG, nB and nA entries, a pixel's index is
//    ((iR * nG + iG) * nB + iB) * nA + iA, when the product is at most 256
//    or 65536;
//  - the RGBA samples as they are (4 bytes per pixel).
//
// Layout, little-endian 32-bit words: JSON length L; L bytes of JSON padded
// with spaces to a multiple of 4; width; height; bytes per pixel B (0, 1, 2
// or 4); entries P; then for B = 0 the 1024 map bytes (P = 256: map[0][0..255],
// then green, blue, alpha); for B = 1 or 2 P RGBA entries and an index per
// pixel; for B = 4 the RGBA pixels (P = 0). Rows top to bottom, no padding.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "picture/image.h"

namespace kestrune::preview {

// map[c * 256 + v]: the output sample of channel c (R, G, B, A) for input v.
using ChannelMaps = std::array<std::uint8_t, 1024>;

// `rgba` must hold width x height RGBA pixels. `maps` (may be null) are
// proposed channel maps over `original` (the picture the page holds, of the
// same size, or empty): they are sent when rgba[c] = map[c][original[c]]
// holds for every sample.
std::string PackPageFrame(std::string_view json, std::int32_t width, std::int32_t height,
                          std::span<const std::uint8_t> rgba, std::span<const std::uint8_t> original,
                          const ChannelMaps* maps);

// The inverse, for tests: the JSON and the RGBA samples, channel maps
// applied to `original`. Throws Error on a malformed frame.
struct UnpackedPageFrame {
  std::string json;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t bytes_per_pixel = 0;
  std::vector<std::uint8_t> rgba;
};
UnpackedPageFrame UnpackPageFrame(std::string_view frame, const std::vector<std::uint8_t>& original = {});

} // namespace kestrune::preview
