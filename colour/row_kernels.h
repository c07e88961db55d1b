// Row kernels: the per-pixel round trip of pixel_convert.h over one row,
// one implementation per instruction set, and the one place that picks
// among them.
#pragma once

#include <cstdint>

#include "colour/kernel_tables.h"
#include "colour/level_table.h"
#include "host/host_records.h"

namespace kestrune {

// Instruction-set levels, in ascending order. kAuto as a ceiling means no
// limit.
enum class KernelLevel : std::int32_t { kNone = 0, kSse2 = 1, kAvx2 = 2, kAvx512 = 3, kAuto = 4 };

// Converts the first `width` pixels of `row` in place (none if width <= 0),
// bit for bit as ConvertPixel with levels.entries. Never reads or writes
// past pixel width - 1. `derived` must be derived from `levels`.
using RowKernel = void (*)(YcPixel* row, std::int32_t width, const LevelTable& levels, const KernelTables& derived);

// The kernels. Each needs the instruction set it is named after:
//   Sse2:   SSE2.
//   Avx2:   AVX2, with the YMM state enabled by the OS.
//   Avx512: AVX-512 F, BW, VBMI and VNNI, with the ZMM and mask state enabled.
void ConvertRowNone(YcPixel* row, std::int32_t width, const LevelTable& levels, const KernelTables& derived);
void ConvertRowSse2(YcPixel* row, std::int32_t width, const LevelTable& levels, const KernelTables& derived);
void ConvertRowAvx2(YcPixel* row, std::int32_t width, const LevelTable& levels, const KernelTables& derived);
void ConvertRowAvx512(YcPixel* row, std::int32_t width, const LevelTable& levels, const KernelTables& derived);

// The highest level this CPU and OS support (cpuid and xgetbv, asked once).
KernelLevel CpuKernelLevel();

// The ceiling that RowKernelFor(kAuto) respects; kAuto (no limit) initially.
void SetKernelCeiling(KernelLevel ceiling);
KernelLevel KernelCeiling();

// min(ceiling, CpuKernelLevel()).
KernelLevel ChosenKernelLevel();

// The kernel of `level`, or of ChosenKernelLevel() for kAuto; nullptr when
// the CPU lacks that level.
RowKernel RowKernelFor(KernelLevel level);

// "none", "sse2", "avx2", "avx512" or "auto".
const char* KernelLevelName(KernelLevel level);

// The level named `name` (as KernelLevelName gives it) in `level`; false,
// leaving `level` alone, for any other name.
bool KernelLevelFromName(const char* name, KernelLevel& level);

} // namespace kestrune
