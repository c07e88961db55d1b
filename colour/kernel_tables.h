// Tables derived from the level table for the row kernels, rebuilt together
// with it and only read while frames run.
#pragma once

#include <cstdint>

#include "colour/level_table.h"

namespace kestrune {

// The coefficients of the way back, per output (y, cb, cr) and channel
// (R', G', B'): output = (sum of coefficient * level + rounding) >> 16.
inline constexpr std::int32_t kBackCoefficients[3][3] = {
    {314659, 617517, 120512}, {-177631, -348713, 526344}, {526344, -440750, -85594}};
inline constexpr std::int32_t kBackRounding[3] = {32768, 0, 0};

// Every entry of `levels`, `pairs` and `sums` is a function of the level
// table entry with the same index i = channel * 256 + v, whose value t must
// lie in 0..255:
//   levels[i]  = t
//   pairs[i]   = low 16 bits 256 * (t - 128), high 16 bits t; a multiply-add
//                of two 16-bit halves with (h, l) gives (256 h + l) t - 32768 h
//   sums[i][o] = kBackCoefficients[o][channel] * t, plus kBackRounding[o] for
//                channel 0; sums[i][3] = 0
struct KernelTables {
  alignas(64) std::uint8_t levels[kLevelTableEntries];
  alignas(64) std::int32_t pairs[kLevelTableEntries];
  alignas(64) std::int32_t sums[kLevelTableEntries][4];
};

// Derived from level_table; the initial value is derived from the initial
// (all zero) level table. BuildLevelTable keeps it current.
extern KernelTables kernel_tables;

// Derives kernel_tables from level_table as it is now. For whoever writes
// level_table.entries directly; BuildLevelTable calls it after each rebuild.
void RefreshKernelTables();

} // namespace kestrune
