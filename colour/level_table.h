// Per-channel level maps built from the nine slider values.
#pragma once

#include <cstdint>

#include "host/slider_layout.h"

namespace kestrune {

inline constexpr int kLevelsPerChannel = 256;
inline constexpr int kLevelTableEntries = kChannelCount * kLevelsPerChannel;

// Entry c * 256 + v is the output level (0..255) for input level v of
// channel c (0 red, 1 green, 2 blue). All 0 before the first build.
struct LevelTable {
  std::int32_t entries[kLevelTableEntries];
};

// Packed sanitised parameters the table was last built from:
// key = R * 2^20 + G * 2^10 + B, each part < 1024. 0xFFFFFFFF before the
// first build, a value no real key can take.
struct LevelKey {
  std::uint32_t steps_key;
  std::uint32_t gamma1_key;
  std::uint32_t gamma2_key;
};

inline constexpr std::uint32_t kUnbuiltKey = 0xFFFFFFFFu;

// Process-wide state, written only by BuildLevelTable on the calling thread
// before any band runs; band workers only read it.
extern LevelTable level_table;
extern LevelKey level_key;

// x^y as the table formula uses it: x in [0, 1], y in [100/1023, 100].
using PowerFunction = double (*)(double x, double y);

// Fills one channel's 256 entries from sanitised values (steps 1..255,
// gamma1 and gamma2 1..1023), in double precision and in this order, with
// s = steps, inv = 1 / s, k = the double nearest 1/255, for v = 0..255:
//   x = ((s k) inv) v;  q = floor(x^(100/gamma1) s + 0.5);
//   out[v] = clamp(trunc(((q inv)^(100/gamma2) s 255) inv + 0.5), 0, 255).
// The module's tables use PortablePow, which gives the same tables on every
// platform; any other power function is for comparison.
void FillChannelMap(std::int32_t steps, std::int32_t gamma1, std::int32_t gamma2, PowerFunction power,
                    std::int32_t* out);

// Brings `table` up to date with the slider values as BuildLevelTable
// describes, with `key` the key it was last built from ({kUnbuiltKey, ...}
// before the first build). Returns true when it rebuilt the table, false
// when the key was unchanged. Touches no other state, so each caller may
// keep tables of its own.
bool BuildLevelTableInto(const std::int32_t* slider_values, LevelTable& table, LevelKey& key);

// Brings level_table up to date with the slider values (levels R/G/B,
// gamma1 R/G/B, gamma2 R/G/B). Values are clamped on copies: levels to
// their declared range 2..256, gammas to the table's own 1..1023. When the packed key equals level_key nothing is
// computed; otherwise all 768 entries are rebuilt by FillChannelMap with
// PortablePow. Never writes the sliders.
void BuildLevelTable(const std::int32_t* slider_values);

} // namespace kestrune
