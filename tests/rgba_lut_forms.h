// The look-up forms the tests run: each RGBA form forced, and the forms of
// the levels, which pick one per table; then the packed RGB forms; with
// what each needs of the CPU.
#pragma once

#include "colour/row_kernels.h"
#include "rgba_lut/rgba_lut.h"

namespace kestrune::rgba_lut_forms {

struct Form {
  const char* name;
  KernelLevel needs;
  RgbaLutKernel kernel;
};

inline constexpr Form kForms[] = {{"scalar", KernelLevel::kNone, &ApplyRgbaLutScalar},
                                  {"placed", KernelLevel::kNone, &ApplyRgbaLutPlaced},
                                  {"sse2-count", KernelLevel::kSse2, &ApplyRgbaLutSse2Count},
                                  {"sse2", KernelLevel::kSse2, &ApplyRgbaLutSse2},
                                  {"avx2-search", KernelLevel::kAvx2, &ApplyRgbaLutAvx2Search},
                                  {"avx2-gather", KernelLevel::kAvx2, &ApplyRgbaLutAvx2Gather},
                                  {"avx2-slices", KernelLevel::kAvx2, &ApplyRgbaLutAvx2Slices},
                                  {"avx2-split", KernelLevel::kAvx2, &ApplyRgbaLutAvx2Split},
                                  {"avx2", KernelLevel::kAvx2, &ApplyRgbaLutAvx2},
                                  {"avx512", KernelLevel::kAvx512, &ApplyRgbaLutAvx512}};

// The packed RGB forms (3 bytes a pixel).
inline constexpr Form kRgbForms[] = {{"rgb-scalar", KernelLevel::kNone, &ApplyRgbLutScalar},
                                     {"rgb-avx512", KernelLevel::kAvx512, &ApplyRgbLutAvx512}};

// The form's kernel, or nullptr when the CPU lacks what it needs.
inline RgbaLutKernel KernelOf(const Form& form) { return form.needs <= CpuKernelLevel() ? form.kernel : nullptr; }

} // namespace kestrune::rgba_lut_forms
