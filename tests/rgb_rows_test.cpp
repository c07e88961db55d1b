// kestrune-preview's rows between 8-bit RGB and YCbCr: every faster row
// against the scalar rows, which are RgbToYc and YcToRgb pixel by pixel.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "colour/pixel_convert.h"
#include "module_runner/guarded_pages.h"
#include "rgb/rgb_rows.h"

namespace kestrune {
namespace {

struct Level {
  const char* name;
  KernelLevel level;
};

// The levels this CPU has beyond the scalar rows.
std::vector<Level> FasterLevels() {
  std::vector<Level> levels;
  if (CpuKernelLevel() >= KernelLevel::kSse2) levels.push_back({"sse2", KernelLevel::kSse2});
  if (CpuKernelLevel() >= KernelLevel::kAvx2) levels.push_back({"avx2", KernelLevel::kAvx2});
  if (CpuKernelLevel() >= KernelLevel::kAvx512) levels.push_back({"avx512", KernelLevel::kAvx512});
  return levels;
}

bool SameYc(const YcPixel& a, const YcPixel& b) { return a.y == b.y && a.cb == b.cb && a.cr == b.cr; }

// All 16.7 M colours, a row of 65536 per red value, as RGB and as RGBA with
// varied alpha: the way to YCbCr equals the scalar row, and the way back
// equals the scalar row, which returns every colour unchanged.
TEST(RgbRows, MatchTheScalarRowsOnEveryColour) {
  const std::int32_t width = 65536;
  for (const Level& level : FasterLevels()) {
    const RgbRows rows = RgbRowsFor(level.level);
    for (const std::int32_t channels : {3, 4}) {
      SCOPED_TRACE(std::string(level.name) + ", channels " + std::to_string(channels));
      std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width * channels));
      std::vector<YcPixel> yc(width), yc_scalar(width);
      std::vector<std::uint8_t> back(rgb.size()), back_scalar(rgb.size());
      std::int64_t faults = 0;
      for (int r = 0; r < 256 && faults == 0; ++r) {
        for (std::int32_t i = 0; i < width; ++i) {
          std::uint8_t* p = &rgb[static_cast<std::size_t>(i * channels)];
          p[0] = static_cast<std::uint8_t>(r);
          p[1] = static_cast<std::uint8_t>(i >> 8);
          p[2] = static_cast<std::uint8_t>(i);
          if (channels == 4) p[3] = static_cast<std::uint8_t>(i * 7 + r);
        }
        rows.to_yc(rgb.data(), channels, yc.data(), width);
        RgbToYcRowScalar(rgb.data(), channels, yc_scalar.data(), width);
        back = rgb;
        back_scalar = rgb;
        std::memset(back.data(), 0, back.size());
        std::memset(back_scalar.data(), 0, back_scalar.size());
        if (channels == 4) {
          for (std::size_t a = 3; a < back.size(); a += 4) back[a] = back_scalar[a] = rgb[a];
        }
        rows.to_rgb(yc.data(), back.data(), channels, width);
        YcToRgbRowScalar(yc.data(), back_scalar.data(), channels, width);
        for (std::size_t i = 0; i < yc.size(); ++i) faults += SameYc(yc[i], yc_scalar[i]) ? 0 : 1;
        faults += back == back_scalar ? 0 : 1;
        faults += back_scalar == rgb ? 0 : 1;
        if (faults != 0) ADD_FAILURE() << "first fault at red " << r;
      }
    }
  }
}

// Widths around each step (0..40), rows that end where their allocation
// ends (an over-read faults under ASan), outputs between guard bytes, and
// YCbCr of any 16-bit values, extremes included, on the way back.
TEST(RgbRows, StayInsideTheirRowsAtEveryWidth) {
  std::mt19937 rng(12);
  std::uniform_int_distribution<int> any16(INT16_MIN, INT16_MAX);
  std::uniform_int_distribution<int> pick(0, 7);
  const auto component = [&]() -> std::int16_t {
    static constexpr std::int16_t kExtremes[] = {INT16_MIN, INT16_MAX, 0, -1};
    const int p = pick(rng);
    return p < 4 ? kExtremes[p] : static_cast<std::int16_t>(any16(rng));
  };
  constexpr std::uint8_t kGuard = 0xA7;
  constexpr int kGuardBytes = 64;
  for (const Level& level : FasterLevels()) {
    const RgbRows rows = RgbRowsFor(level.level);
    for (const std::int32_t channels : {3, 4}) {
      for (std::int32_t width = 0; width <= 40; ++width) {
        SCOPED_TRACE(std::string(level.name) + ", channels " + std::to_string(channels) + ", width " +
                     std::to_string(width));
        const std::size_t bytes = static_cast<std::size_t>(width * channels);
        // Both inputs end against a no-access page, so a read past either faults.
        const standin::GuardedPages rgb_pages(bytes);
        const std::span<std::uint8_t> rgb(rgb_pages.end() - bytes, bytes);
        for (std::uint8_t& b : rgb) b = static_cast<std::uint8_t>(any16(rng));
        const standin::GuardedPages yc_pages(static_cast<std::size_t>(width) * sizeof(YcPixel));
        const std::span<YcPixel> yc(reinterpret_cast<YcPixel*>(yc_pages.end()) - width,
                                    static_cast<std::size_t>(width));
        for (YcPixel& p : yc) p = {component(), component(), component()};

        std::vector<YcPixel> yc_out(static_cast<std::size_t>(width) + 2, YcPixel{0x5A5A, -0x2BCD, 0x1357});
        std::vector<YcPixel> yc_scalar(static_cast<std::size_t>(width));
        rows.to_yc(rgb.data(), channels, yc_out.data() + 1, width);
        RgbToYcRowScalar(rgb.data(), channels, yc_scalar.data(), width);
        EXPECT_TRUE(SameYc(yc_out.front(), {0x5A5A, -0x2BCD, 0x1357}) &&
                    SameYc(yc_out.back(), {0x5A5A, -0x2BCD, 0x1357}));
        for (std::int32_t i = 0; i < width; ++i)
          EXPECT_TRUE(SameYc(yc_out[static_cast<std::size_t>(i) + 1], yc_scalar[static_cast<std::size_t>(i)])) << i;

        std::vector<std::uint8_t> rgb_out(bytes + 2 * kGuardBytes, kGuard);
        std::vector<std::uint8_t> rgb_scalar(bytes, kGuard);
        rows.to_rgb(yc.data(), rgb_out.data() + kGuardBytes, channels, width);
        YcToRgbRowScalar(yc.data(), rgb_scalar.data(), channels, width);
        EXPECT_EQ(std::vector<std::uint8_t>(rgb_out.begin() + kGuardBytes, rgb_out.end() - kGuardBytes), rgb_scalar);
        EXPECT_EQ(std::vector<std::uint8_t>(rgb_out.begin(), rgb_out.begin() + kGuardBytes),
                  std::vector<std::uint8_t>(kGuardBytes, kGuard));
        EXPECT_EQ(std::vector<std::uint8_t>(rgb_out.end() - kGuardBytes, rgb_out.end()),
                  std::vector<std::uint8_t>(kGuardBytes, kGuard));
      }
    }
  }
}

} // namespace
} // namespace kestrune
