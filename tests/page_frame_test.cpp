// The frames the settings page's server packs: every form lossless.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "preview/server/page_frame.h"

namespace kestrune {
namespace {

using namespace preview;

// Every form of the page's frame gives back the very samples packed.
TEST(PageFrame, EveryFormIsLossless) {
  std::mt19937 random(12);
  const auto picture = [&](int values_per_channel) {
    std::vector<std::uint8_t> rgba(61 * 7 * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i) {
      rgba[i] =
          static_cast<std::uint8_t>((i & 3) == 3 ? 255u : random() % static_cast<unsigned>(values_per_channel) * 37u);
    }
    return rgba;
  };
  const std::vector<std::uint8_t> original = picture(256);
  std::vector<std::uint8_t> mapped(original.size());
  for (std::size_t i = 0; i < original.size(); ++i) {
    mapped[i] = (i & 3) == 3 ? original[i] : static_cast<std::uint8_t>(original[i] / 50 * 50 + (i & 3));
  }
  // The maps `mapped` follows: v / 50 * 50 + c for R, G, B, alpha kept.
  ChannelMaps maps{};
  for (std::size_t i = 0; i < maps.size(); ++i) {
    const std::size_t c = i / 256;
    const std::size_t v = i % 256;
    maps[i] = static_cast<std::uint8_t>(c == 3 ? v : v / 50 * 50 + c);
  }
  struct Case {
    std::string name;
    std::vector<std::uint8_t> rgba;
    const std::vector<std::uint8_t>* original;
    const ChannelMaps* maps;
    std::int32_t bytes_per_pixel;
  };
  // Each half a function of the original, but not the same one: maps that
  // hold for one half (the pixels are checked in bands) are not sent.
  std::vector<std::uint8_t> two_maps = mapped;
  for (std::size_t i = two_maps.size() / 2; i < two_maps.size(); ++i) {
    if ((i & 3) != 3) two_maps[i] = static_cast<std::uint8_t>(original[i] / 50 * 50 + 7);
  }
  // A function of the original in every pixel but the last, whose red
  // sample breaks the maps the other pixels agree with.
  std::vector<std::uint8_t> last_original = original;
  std::vector<std::uint8_t> last_breaks = mapped;
  const std::size_t last = original.size() - 4;
  std::copy_n(original.begin(), 3, last_original.begin() + static_cast<std::ptrdiff_t>(last));
  std::copy_n(mapped.begin(), 3, last_breaks.begin() + static_cast<std::ptrdiff_t>(last));
  last_breaks[last] ^= 1;
  const std::vector<std::uint8_t> few = picture(6);   // 6 x 6 x 6 colours
  const std::vector<std::uint8_t> more = picture(40); // 40^3: too many for one byte
  const std::vector<Case> cases = {
      {"ChannelMaps", mapped, &original, &maps, 0},
      {"TwoMapsAreNotOne", two_maps, &original, &maps, 2},
      {"LastPixelBreaksTheMap", last_breaks, &last_original, &maps, 1},
      {"PaletteBytes", few, &original, &maps, 1}, // not a function of the original's channels
      {"PaletteBytesWithoutMaps", mapped, &original, nullptr, 1},
      {"PaletteBytesWithoutOriginal", mapped, nullptr, &maps, 1},
      {"PaletteWords", more, nullptr, nullptr, 2},
      {"Rgba", original, nullptr, nullptr, 4},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> none;
    const std::string frame =
        PackPageFrame("{\"a\":1}", 61, 7, c.rgba, c.original != nullptr ? *c.original : none, c.maps);
    const UnpackedPageFrame unpacked = UnpackPageFrame(frame, original);
    EXPECT_EQ(unpacked.bytes_per_pixel, c.bytes_per_pixel) << c.name;
    EXPECT_EQ(unpacked.json, "{\"a\":1} ") << c.name;
    EXPECT_EQ(unpacked.width, 61);
    EXPECT_EQ(unpacked.height, 7);
    EXPECT_TRUE(unpacked.rgba == c.rgba) << c.name;
  }
}

} // namespace
} // namespace kestrune
