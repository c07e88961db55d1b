#include "preview/common/curves.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include "host/slider_layout.h"
#include "preview/common/settings_text.h"

namespace kestrune::preview {

using picture::MakeImage;

using picture::RgbImage;
using runner::LevelCurves;

namespace {

// A 5 x 7 pixel font for the few labels drawn here, one row a byte with bit 4
// the leftmost column. A small fixed table keeps the picture the same on
// every machine without a font renderer or installed fonts.
struct Glyph {
  char character;
  std::uint8_t rows[7];
};

constexpr Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x11, 0x1F, 0x11, 0x11}}, {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}}, {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}}, {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}}, {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}}, {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}}, {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}}, {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {',', {0x00, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x08}}, {'=', {0x00, 0x00, 0x1F, 0x00, 0x1F, 0x00, 0x00}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}}, {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
};

constexpr std::int32_t kScale = 2;            // font pixels are 2 x 2
constexpr std::int32_t kAdvance = 6 * kScale; // glyph and one column of space
constexpr std::int32_t kTextHeight = 7 * kScale;

using Colour = std::array<std::uint8_t, 3>;
constexpr Colour kGround = {24, 24, 24};
constexpr Colour kGrid = {56, 56, 56};
constexpr Colour kMajorGrid = {88, 88, 88};
constexpr Colour kAxis = {170, 170, 170};
constexpr Colour kText = {210, 210, 210};
constexpr Colour kChannelColours[kChannelCount] = {{255, 64, 64}, {64, 255, 64}, {80, 120, 255}};
constexpr int kTicks[] = {0, 64, 128, 192, 255};

void Fill(RgbImage& image, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, Colour colour) {
  for (std::int32_t row = std::max(y, 0); row < std::min(y + h, image.height); ++row) {
    for (std::int32_t column = std::max(x, 0); column < std::min(x + w, image.width); ++column) {
      std::copy(colour.begin(), colour.end(), image.at(column, row));
    }
  }
}

std::int32_t TextWidth(const std::string& text) { return static_cast<std::int32_t>(text.size()) * kAdvance - kScale; }

void DrawText(RgbImage& image, std::int32_t x, std::int32_t y, const std::string& text, Colour colour) {
  for (char character : text) {
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(character)));
    const auto glyph =
        std::find_if(std::begin(kFont), std::end(kFont), [&](const Glyph& g) { return g.character == upper; });
    if (glyph != std::end(kFont)) {
      for (std::int32_t row = 0; row < 7; ++row) {
        for (std::int32_t column = 0; column < 5; ++column) {
          if ((glyph->rows[row] >> (4 - column)) & 1)
            Fill(image, x + column * kScale, y + row * kScale, kScale, kScale, colour);
        }
      }
    }
    x += kAdvance;
  }
}

using L = CurvesLayout;

// Grid lines every 32 levels, brighter at the labelled ticks, then the two
// axes along the plot's left and bottom edges.
void DrawGrid(RgbImage& image) {
  for (int level = 0; level <= 256; level += 32) {
    const bool major = level % 64 == 0;
    const std::int32_t offset = std::min(level, 255) * L::kCell;
    Fill(image, L::kPlotLeft + offset, L::kPlotTop, 1, L::kPlotSize, major ? kMajorGrid : kGrid);
    Fill(image, L::kPlotLeft, L::kPlotTop + L::kPlotSize - 1 - offset, L::kPlotSize, 1, major ? kMajorGrid : kGrid);
  }
  Fill(image, L::kPlotLeft - 2, L::kPlotTop, 2, L::kPlotSize + 2, kAxis);
  Fill(image, L::kPlotLeft - 2, L::kPlotTop + L::kPlotSize, L::kPlotSize + 2, 2, kAxis);
}

// The tick values under the input axis and left of the output axis, and
// each axis's name.
void LabelAxes(RgbImage& image) {
  for (int tick : kTicks) {
    const std::string label = std::to_string(tick);
    DrawText(image, L::X(tick) + 1 - TextWidth(label) / 2, L::kPlotTop + L::kPlotSize + 8, label, kText);
    DrawText(image, L::kPlotLeft - 8 - TextWidth(label), L::Y(tick) + 1 - kTextHeight / 2, label, kText);
  }
  DrawText(image, L::kPlotLeft + L::kPlotSize - TextWidth("INPUT LEVEL"), L::kHeight - kTextHeight - 4, "INPUT LEVEL",
           kText);
  DrawText(image, 8, L::kPlotTop - kTextHeight - 8, "OUTPUT LEVEL", kText);
}

// Two lines: the levels group and the palette size, then the gamma groups.
void DrawTitle(RgbImage& image, const std::array<std::int32_t, kSliderCount>& sliders) {
  const auto group = [&](int g) { return std::string(kGroupKeys[g]) + " " + GroupText(sliders, g); };
  DrawText(image, 8, 8, group(kLevelsGroup) + "  PALETTE " + std::to_string(PaletteSize(sliders)), kText);
  DrawText(image, 8, 8 + kTextHeight + 6, group(kGamma1Group) + "  " + group(kGamma2Group), kText);
}

// mask[in][out] bit c: channel c's staircase passes through cell (in, out),
// at its level or on the riser from the previous input's level.
using CellChannels = std::array<std::array<std::uint8_t, 256>, 256>;
CellChannels CurveCells(const LevelCurves& curves) {
  CellChannels mask{};
  for (std::size_t c = 0; c < kChannelCount; ++c) {
    for (std::size_t in = 0; in < 256; ++in) {
      const int out = curves[c][in];
      const int previous = in == 0 ? out : curves[c][in - 1];
      for (int level = std::min(out, previous); level <= std::max(out, previous); ++level) {
        mask[in][static_cast<std::size_t>(level)] |= static_cast<std::uint8_t>(1u << c);
      }
    }
  }
  return mask;
}

// Each marked cell in the colours of its channels added (the brightest of
// each component).
void DrawCurveCells(RgbImage& image, const CellChannels& mask) {
  for (int in = 0; in < 256; ++in) {
    for (int out = 0; out < 256; ++out) {
      const std::uint8_t channels = mask[static_cast<std::size_t>(in)][static_cast<std::size_t>(out)];
      if (channels == 0) continue;
      Colour colour{};
      for (std::size_t c = 0; c < kChannelCount; ++c) {
        if (!((channels >> c) & 1)) continue;
        for (std::size_t k = 0; k < 3; ++k) colour[k] = std::max(colour[k], kChannelColours[c][k]);
      }
      Fill(image, L::X(in), L::Y(out), L::kCell, L::kCell, colour);
    }
  }
}

// The channels' keys in their colours and "ALL THREE" in white, in the
// plot's top-left corner, which rising curves leave empty.
void DrawLegend(RgbImage& image) {
  std::int32_t x = L::kPlotLeft + 12;
  const std::int32_t y = L::kPlotTop + 12;
  for (std::size_t c = 0; c < kChannelCount; ++c) {
    DrawText(image, x, y, std::string(1, kChannelKeys[c]), kChannelColours[c]);
    x += 2 * kAdvance;
  }
  DrawText(image, x, y, "ALL THREE", {255, 255, 255});
}

} // namespace

RgbImage DrawCurves(const LevelCurves& curves, const std::array<std::int32_t, kSliderCount>& sliders) {
  RgbImage image = MakeImage(L::kWidth, L::kHeight, false);
  Fill(image, 0, 0, image.width, image.height, kGround);
  DrawGrid(image);
  LabelAxes(image);
  DrawTitle(image, sliders);
  DrawCurveCells(image, CurveCells(curves));
  DrawLegend(image);
  return image;
}

} // namespace kestrune::preview
