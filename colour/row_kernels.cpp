#include "colour/row_kernels.h"

#include <cstring>

#include "colour/pixel_convert.h"

namespace kestrune {

namespace {

KernelLevel kernel_ceiling = KernelLevel::kAuto;

// The highest kernel that kAuto picks in this build, where the CPU has it:
// the fastest one. AVX-512 is the fastest on every processor family
// measured, in the 64-bit build and in the 32-bit register budget alike
// (tools/bench.sh; docs/benchmarks.md), so both builds pick it. On an Intel
// Xeon (family 6, model 167), in the register budget at 1080p, the median
// over three runs of 20 interleaved rounds of kernel/in-place pass was
// 2.47-3.01 for AVX-512 against 2.87-3.51 for AVX2 at 5 levels; AVX-512 had
// the lower median in every run at 1080p and 2160p. At 256 levels with the
// default gammas, whose identity tables AVX2 does not look up, the two tied
// (2.60-2.99 against 2.49-2.87); on tables of more than 16 runs that change
// more than once in a row of 16 (other gammas at 256 levels) AVX-512 is
// twice as fast. On AMD Zen 4 and Zen 5 it tied AVX2 at few levels and won
// at many (measured with the AVX-512 kernel's earlier shape). A family
// where AVX2 won would cap at kAvx2 here (KESTRUNE_NARROW_REGISTERS). The
// kernel checks test every kernel the CPU has regardless.
constexpr KernelLevel kFastestLevel = KernelLevel::kAvx512;

} // namespace

void ConvertRowNone(YcPixel* row, std::int32_t width, const LevelTable& levels, const KernelTables& /*derived*/) {
  ConvertRowScalar(row, width, levels);
}

std::uint32_t reached_kernel_paths[4] = {};

KernelPathNames KernelPaths(KernelLevel level) {
  static constexpr const char* kSse2[kSse2PathCount] = {"full steps", "scalar leftover"};
  static constexpr const char* kAvx2[kAvx2PathCount] = {"pipeline",
                                                        "pipeline, one look-up shared by the channels",
                                                        "lone step",
                                                        "partial step",
                                                        "runs, even number of bounds",
                                                        "runs, odd number of bounds",
                                                        "runs of offsets",
                                                        "steps within rows of 16",
                                                        "shuffles"};
  static constexpr const char* kAvx512[kAvx512PathCount] = {"full steps", "masked last step"};
  switch (level) {
    case KernelLevel::kSse2:
      return {kSse2, kSse2PathCount};
    case KernelLevel::kAvx2:
      return {kAvx2, kAvx2PathCount};
    case KernelLevel::kAvx512:
      return {kAvx512, kAvx512PathCount};
    default:
      return {nullptr, 0};
  }
}

bool KernelPathsRecorded() { return KESTRUNE_RECORD_KERNEL_PATHS != 0; }

std::uint32_t ReachedKernelPaths(KernelLevel level) {
  const auto index = static_cast<std::int32_t>(level);
  return index >= 0 && index < 4 ? __atomic_load_n(&reached_kernel_paths[index], __ATOMIC_RELAXED) : 0;
}

void ForgetKernelPaths() {
  for (std::uint32_t& word : reached_kernel_paths) __atomic_store_n(&word, 0u, __ATOMIC_RELAXED);
}

void SetKernelCeiling(KernelLevel ceiling) { kernel_ceiling = ceiling; }

KernelLevel KernelCeiling() { return kernel_ceiling; }

KernelLevel ChosenKernelLevel() {
  KernelLevel level = CpuKernelLevel();
  level = kFastestLevel < level ? kFastestLevel : level;
  return kernel_ceiling < level ? kernel_ceiling : level;
}

RowKernel RowKernelFor(KernelLevel level) {
  if (level == KernelLevel::kAuto) level = ChosenKernelLevel();
  if (level > CpuKernelLevel()) return nullptr;
  switch (level) {
#if KESTRUNE_X86_KERNELS
    case KernelLevel::kSse2:
      return &ConvertRowSse2;
    case KernelLevel::kAvx2:
      return &ConvertRowAvx2;
    case KernelLevel::kAvx512:
      return &ConvertRowAvx512;
#endif
    default:
      return &ConvertRowNone;
  }
}

const char* KernelLevelName(KernelLevel level) {
  switch (level) {
    case KernelLevel::kNone:
      return "none";
    case KernelLevel::kSse2:
      return "sse2";
    case KernelLevel::kAvx2:
      return "avx2";
    case KernelLevel::kAvx512:
      return "avx512";
    default:
      return "auto";
  }
}

bool KernelLevelFromName(const char* name, KernelLevel& level) {
  for (std::int32_t i = 0; i <= static_cast<std::int32_t>(KernelLevel::kAuto); ++i) {
    const auto candidate = static_cast<KernelLevel>(i);
    if (std::strcmp(name, KernelLevelName(candidate)) == 0) {
      level = candidate;
      return true;
    }
  }
  return false;
}

} // namespace kestrune
