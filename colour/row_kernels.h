// Row kernels: the per-pixel round trip of pixel_convert.h over one row,
// one implementation per instruction set, and the one place that picks
// among them.
#pragma once

#include <cstdint>

#include "colour/kernel_tables.h"
#include "colour/level_table.h"
#include "host/host_records.h"

// 1 in the test builds, which record the kernel paths that rows take.
#ifndef KESTRUNE_RECORD_KERNEL_PATHS
#define KESTRUNE_RECORD_KERNEL_PATHS 0
#endif

// 1 where the kernels have the 32-bit module's registers (8 vector and 7
// general ones): in 32-bit builds and in the benchmark's 64-bit build with
// that budget (KESTRUNE_I386_REGISTER_BUDGET). The kernels take their shapes
// for it from this, and the frame dispatch its choice.
#if defined(__i386__) || defined(KESTRUNE_I386_REGISTER_BUDGET)
#define KESTRUNE_NARROW_REGISTERS 1
#else
#define KESTRUNE_NARROW_REGISTERS 0
#endif

// 1 where the vector kernels exist (x86); elsewhere CpuKernelLevel() is
// kNone and every choice is the scalar kernel.
#if defined(__x86_64__) || defined(__i386__)
#define KESTRUNE_X86_KERNELS 1
#else
#define KESTRUNE_X86_KERNELS 0
#endif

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

// Pixels per step of each kernel; a row's last step may be shorter.
inline constexpr std::int32_t kSse2Step = 8;
inline constexpr std::int32_t kAvx2Step = 32;
inline constexpr std::int32_t kAvx512Step = 64;
inline constexpr std::int32_t kWidestStep = kAvx512Step;

// The specialised paths of each kernel: every one must be reached by the
// kernel tests (a path added here without a case that takes it fails them).
enum Sse2Path : std::int32_t { kSse2FullSteps, kSse2ScalarLeftover, kSse2PathCount };
enum Avx2Path : std::int32_t {
  kAvx2Pipeline,             // rows of two steps or more: the loop of three steps in flight, channels looked up unlike
  kAvx2SharedLookUpPipeline, // the same loop compiled for a look-up all three channels share (identity, runs, rows)
  kAvx2LoneStep,             // a full step outside the loop
  kAvx2PartialStep,          // the last step, of fewer pixels, on a copy
  kAvx2RunsEvenBounds,       // look-ups counting run bounds, an even number (0, 2, .. 14: 1, 3, .. 15 runs)
  kAvx2RunsOddBounds,        // an odd number (1, 3, .. 15: 2, 4, .. 16 runs), the last after the pairs
  kAvx2RunsOfOffsets,        // look-ups by runs of equal offsets (level - index), fewer than its runs of levels
  kAvx2RowSteps,             // look-ups of a channel whose rows of 16 inputs each change at most once
  kAvx2Shuffles,             // look-ups of any other channel (more than kMaxRuns runs of levels and of offsets)
  kAvx2PathCount
};
enum Avx512Path : std::int32_t { kAvx512FullSteps, kAvx512MaskedStep, kAvx512PathCount };

// Names of the paths of `level`, indexed by its enumeration above (none for
// kNone and kAuto).
struct KernelPathNames {
  const char* const* names;
  std::int32_t count;
};
KernelPathNames KernelPaths(KernelLevel level);

// In builds that keep it (the test builds: KESTRUNE_RECORD_KERNEL_PATHS),
// bit i of ReachedKernelPaths(level) is set once a row has taken path i of
// that kernel, until ForgetKernelPaths(); otherwise nothing is recorded.
bool KernelPathsRecorded();
std::uint32_t ReachedKernelPaths(KernelLevel level);
void ForgetKernelPaths();

// The record itself, for the kernels: one word per level, set with relaxed
// atomic ORs (bands run concurrently).
extern std::uint32_t reached_kernel_paths[4];

// Marks the paths in `mask` as taken by a row of kernel `level`; a load
// alone once they are. Of internal linkage, like all the kernels' helpers.
static inline void RecordKernelPaths([[maybe_unused]] KernelLevel level, [[maybe_unused]] std::uint32_t mask) {
#if KESTRUNE_RECORD_KERNEL_PATHS
  std::uint32_t& word = reached_kernel_paths[static_cast<std::int32_t>(level)];
  if ((__atomic_load_n(&word, __ATOMIC_RELAXED) & mask) != mask) __atomic_fetch_or(&word, mask, __ATOMIC_RELAXED);
#endif
}

// The highest level this CPU and OS support (cpuid and xgetbv, asked once).
KernelLevel CpuKernelLevel();

// The ceiling that RowKernelFor(kAuto) respects; kAuto (no limit) initially.
void SetKernelCeiling(KernelLevel ceiling);
KernelLevel KernelCeiling();

// min(ceiling, CpuKernelLevel(), the fastest kernel of this build).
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
