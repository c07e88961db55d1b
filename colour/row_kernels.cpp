#include "colour/row_kernels.h"

#include <cstring>

#include "colour/pixel_convert.h"

namespace kestrune {

namespace {

KernelLevel kernel_ceiling = KernelLevel::kAuto;

} // namespace

void ConvertRowNone(YcPixel* row, std::int32_t width, const LevelTable& levels, const KernelTables& /*derived*/) {
  ConvertRowScalar(row, width, levels);
}

void SetKernelCeiling(KernelLevel ceiling) { kernel_ceiling = ceiling; }

KernelLevel KernelCeiling() { return kernel_ceiling; }

KernelLevel ChosenKernelLevel() {
  const KernelLevel cpu = CpuKernelLevel();
  return kernel_ceiling < cpu ? kernel_ceiling : cpu;
}

RowKernel RowKernelFor(KernelLevel level) {
  if (level == KernelLevel::kAuto) level = ChosenKernelLevel();
  if (level > CpuKernelLevel()) return nullptr;
  switch (level) {
    case KernelLevel::kSse2:
      return &ConvertRowSse2;
    case KernelLevel::kAvx2:
      return &ConvertRowAvx2;
    case KernelLevel::kAvx512:
      return &ConvertRowAvx512;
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
