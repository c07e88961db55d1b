#include "colour/level_table.h"

#include <cmath>

#include "colour/kernel_tables.h"
#include "colour/portable_pow.h"
#include "host/slider_layout.h"

namespace kestrune {

LevelTable level_table = {};
LevelKey level_key = {kUnbuiltKey, kUnbuiltKey, kUnbuiltKey};

namespace {

// The gammas the table formula accepts, wider than the sliders' declared
// range: the table's own sanitising, which any value a host writes passes
// through, declared or not. Each fits the key's 10 bits.
constexpr std::int32_t kTableGammaMin = 1;
constexpr std::int32_t kTableGammaMax = 1023;

// steps = levels - 1, with levels clamped to the declared levels range
// (2..256): 1..255.
std::int32_t SanitisedSteps(std::int32_t levels) {
  if (levels < kLevelsSliderMin) return kLevelsSliderMin - 1;
  if (levels > kLevelsSliderMax) return kLevelsSliderMax - 1;
  return levels - 1;
}

std::int32_t SanitisedGamma(std::int32_t gamma) {
  if (gamma < kTableGammaMin) return kTableGammaMin;
  if (gamma > kTableGammaMax) return kTableGammaMax;
  return gamma;
}

std::uint32_t PackKey(const std::int32_t (&parts)[kChannelCount]) {
  return (static_cast<std::uint32_t>(parts[kRed]) << 20) | (static_cast<std::uint32_t>(parts[kGreen]) << 10) |
         static_cast<std::uint32_t>(parts[kBlue]);
}

} // namespace

bool BuildLevelTableInto(const std::int32_t* slider_values, LevelTable& table, LevelKey& built_key) {
  std::int32_t steps[kChannelCount];
  std::int32_t gamma1[kChannelCount];
  std::int32_t gamma2[kChannelCount];
  for (int c = 0; c < kChannelCount; ++c) {
    steps[c] = SanitisedSteps(slider_values[SliderIndex(kLevelsGroup, c)]);
    gamma1[c] = SanitisedGamma(slider_values[SliderIndex(kGamma1Group, c)]);
    gamma2[c] = SanitisedGamma(slider_values[SliderIndex(kGamma2Group, c)]);
  }

  const LevelKey key = {PackKey(steps), PackKey(gamma1), PackKey(gamma2)};
  if (key.steps_key == built_key.steps_key && key.gamma1_key == built_key.gamma1_key &&
      key.gamma2_key == built_key.gamma2_key) {
    return false;
  }
  built_key = key;

  for (int c = 0; c < kChannelCount; ++c) {
    FillChannelMap(steps[c], gamma1[c], gamma2[c], &PortablePow, table.entries + c * kLevelsPerChannel);
  }
  return true;
}

void BuildLevelTable(const std::int32_t* slider_values) {
  if (BuildLevelTableInto(slider_values, level_table, level_key)) RefreshKernelTables();
}

void FillChannelMap(std::int32_t steps, std::int32_t gamma1, std::int32_t gamma2, PowerFunction power,
                    std::int32_t* out) {
  // The double nearest to 1/255. Every step below is one rounded double
  // operation in the stated order (this file is built without contraction
  // into fused multiply-adds), so the map is the same on every platform
  // whose power function gives the same results.
  constexpr double k = 1.0 / 255.0;
  const double s = steps;
  const double inv = 1.0 / s;
  const double e1 = 100.0 / gamma1;
  const double e2 = 100.0 / gamma2;
  for (int v = 0; v < kLevelsPerChannel; ++v) {
    const double x = ((s * k) * inv) * v;            // v / 255
    const double p1 = power(x, e1);                  // gamma1 curve
    const double q = std::floor(p1 * s + 0.5);       // nearest step, 0..s
    const double p2 = power(q * inv, e2);            // gamma2 curve
    const double o = ((p2 * s) * 255.0) * inv + 0.5; // back to 0..255
    const auto level = static_cast<std::int32_t>(o); // truncation toward zero
    out[v] = level < 0 ? 0 : (level > 255 ? 255 : level);
  }
}

} // namespace kestrune
