// What the CPU and the OS offer, from cpuid and xgetbv; kNone on processors
// without the vector kernels.
#include "colour/row_kernels.h"

#if KESTRUNE_X86_KERNELS
#include <cpuid.h>

namespace kestrune {

namespace {

struct CpuidRegisters {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
};

CpuidRegisters Cpuid(unsigned leaf, unsigned subleaf) {
  CpuidRegisters r;
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
  return r;
}

// XCR0: the register states the OS saves and restores.
std::uint64_t EnabledStates() {
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (std::uint64_t{hi} << 32) | lo;
}

constexpr bool Has(unsigned reg, int bit) { return ((reg >> bit) & 1u) != 0; }

constexpr std::uint64_t kXmmYmmStates = 0x6; // SSE, AVX
constexpr std::uint64_t kZmmStates = 0xE6;   // SSE, AVX, opmask, ZMM_Hi256, Hi16_ZMM

KernelLevel Detect() {
  if (__get_cpuid_max(0, nullptr) < 1) return KernelLevel::kNone;
  const CpuidRegisters leaf1 = Cpuid(1, 0);
  if (!Has(leaf1.edx, 26)) return KernelLevel::kNone; // SSE2
  const bool os_saves_ymm = Has(leaf1.ecx, 27) /* OSXSAVE */ && Has(leaf1.ecx, 28) /* AVX */ &&
                            (EnabledStates() & kXmmYmmStates) == kXmmYmmStates;
  if (!os_saves_ymm || __get_cpuid_max(0, nullptr) < 7) return KernelLevel::kSse2;
  const CpuidRegisters leaf7 = Cpuid(7, 0);
  if (!Has(leaf7.ebx, 5)) return KernelLevel::kSse2; // AVX2
  const bool avx512 = Has(leaf7.ebx, 16) /* F */ && Has(leaf7.ebx, 30) /* BW */ && Has(leaf7.ecx, 1) /* VBMI */ &&
                      Has(leaf7.ecx, 11) /* VNNI */ && (EnabledStates() & kZmmStates) == kZmmStates;
  return avx512 ? KernelLevel::kAvx512 : KernelLevel::kAvx2;
}

// -1 until the first question; then the detected level.
std::int32_t detected_level = -1;

} // namespace

KernelLevel CpuKernelLevel() {
  if (detected_level < 0) detected_level = static_cast<std::int32_t>(Detect());
  return static_cast<KernelLevel>(detected_level);
}

} // namespace kestrune

#else

namespace kestrune {

KernelLevel CpuKernelLevel() { return KernelLevel::kNone; }

} // namespace kestrune

#endif
