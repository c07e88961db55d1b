/*
 * Derives an RgbaLut's look-up data from a level table and picks, per instruction-set level, the
 * form that applies it. DeriveRgbaLut must run before any form: it fills the plain levels, the
 * placed dwords, and the bound_count and split values the dispatchers read. It also fills the
 * base, threshold and delta patterns, which stay 0 past kRgbaLutMaxBounds. The scalar and placed
 * forms read a pixel's bytes before writing them, so `in` may equal `out`.
 */
#include "rgba_lut/rgba_lut.h"

#include <cstring>

namespace kestrune {

namespace {

constexpr std::uint32_t PatternByte(int position, std::uint32_t value) { return (value & 0xFFu) << (8 * position); }

// Filler for alpha and for missing bounds: 0x7F is the largest signed byte, so no input v ^ 0x80
// exceeds it, and its delta stays 0.
constexpr std::uint32_t kNoBound = 0x7Fu;

} // namespace

void DeriveRgbaLut(const LevelTable& table, RgbaLut& lut) {
  // Zeroing starts bound_count at 0 for the maxima below, readies base and deltas for OR, and
  // leaves every unused pattern 0.
  std::memset(&lut, 0, sizeof lut);
  for (int c = 0; c < 3; ++c) {
    for (int v = 0; v < kLevelsPerChannel; ++v) {
      lut.levels[c][v] = static_cast<std::uint8_t>(table.entries[c * kLevelsPerChannel + v]);
      lut.placed[c][v] = static_cast<std::uint32_t>(lut.levels[c][v]) << (8 * c);
    }
  }
  std::int32_t bounds[3] = {};
  for (int c = 0; c < 3; ++c) {
    // A bound is each v whose level differs from v - 1. For example, levels 0, 0, 9, 9, ... give a
    // bound at 2.
    for (int v = 1; v < kLevelsPerChannel; ++v) bounds[c] += lut.levels[c][v] != lut.levels[c][v - 1] ? 1 : 0;
    lut.bound_count = bounds[c] > lut.bound_count ? bounds[c] : lut.bound_count;
  }
  lut.split = 1;
  for (int c = 0; c < 3; ++c) {
    const std::uint8_t* levels = lut.levels[c];
    for (int v = 0; v < kLevelsPerChannel; ++v) {
      // For example, v = 0x35 must equal levels[0x30] + levels[5] - levels[0] in bytes; one
      // mismatch in any channel clears split.
      if (levels[v] != static_cast<std::uint8_t>(levels[v & 0xF0] + levels[v & 15] - levels[0])) lut.split = 0;
    }
  }
  // With more bounds than the patterns hold, base, thresholds and deltas all stay 0.
  if (lut.bound_count > kRgbaLutMaxBounds) return;
  for (int j = 0; j < lut.bound_count; ++j) lut.thresholds[j] = PatternByte(3, kNoBound);
  for (int c = 0; c < 3; ++c) {
    const std::uint8_t* levels = lut.levels[c];
    lut.base |= PatternByte(c, levels[0]);
    int j = 0;
    for (int v = 1; v < kLevelsPerChannel; ++v) {
      if (levels[v] == levels[v - 1]) continue;
      // For a bound at 128 the threshold is 127 ^ 0x80 = 0xFF (-1 signed); input 128 gives 0,
      // above it, and input 127 gives -1, not above.
      lut.thresholds[j] |= PatternByte(c, static_cast<std::uint32_t>(v - 1) ^ 0x80u);
      lut.deltas[j] |= PatternByte(c, static_cast<std::uint32_t>(levels[v] - levels[v - 1]));
      ++j;
    }
    // A channel with fewer bounds than bound_count fills its remaining slots with kNoBound, so
    // they never add a delta.
    for (; j < lut.bound_count; ++j) lut.thresholds[j] |= PatternByte(c, kNoBound);
  }
}

void ApplyRgbaLutScalar(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, const RgbaLut& lut) {
  for (std::size_t i = 0; i < pixels; ++i, in += 4, out += 4) {
    const std::uint8_t r = in[0], g = in[1], b = in[2], a = in[3];
    out[0] = lut.levels[0][r];
    out[1] = lut.levels[1][g];
    out[2] = lut.levels[2][b];
    out[3] = a;
  }
}

void ApplyRgbLutScalar(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, const RgbaLut& lut) {
  for (std::size_t i = 0; i < pixels; ++i, in += 3, out += 3) {
    const std::uint8_t r = in[0], g = in[1], b = in[2];
    out[0] = lut.levels[0][r];
    out[1] = lut.levels[1][g];
    out[2] = lut.levels[2][b];
  }
}

// x86 is little-endian: byte c of a pixel in memory is bits 8c..8c+7 of
// its dword.
void ApplyRgbaLutPlaced(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, const RgbaLut& lut) {
  for (std::size_t i = 0; i < pixels; ++i, in += 4, out += 4) {
    std::uint32_t pixel;
    // memcpy reads the dword at any alignment.
    std::memcpy(&pixel, in, 4);
    const std::uint32_t mapped = lut.placed[0][pixel & 0xFFu] | lut.placed[1][(pixel >> 8) & 0xFFu] |
                                 lut.placed[2][(pixel >> 16) & 0xFFu] | (pixel & 0xFF000000u);
    std::memcpy(out, &mapped, 4);
  }
}

#if KESTRUNE_X86_KERNELS
void ApplyRgbaLutSse2(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, const RgbaLut& lut) {
  if (lut.bound_count <= kRgbaLutSse2CountBounds) {
    ApplyRgbaLutSse2Count(in, out, pixels, lut);
  } else {
    ApplyRgbaLutPlaced(in, out, pixels, lut);
  }
}

// The fastest AVX2 form measured for each kind of table, 1080p, × memcpy of
// the frame in the same run (docs/benchmarks.md, Sapphire Rapids, AVX2
// forced): a table that splits takes two shuffles per channel, 1.00 × at 5
// and 256 levels, where the search takes 1.10 × and the gathers 1.9 ×; up
// to 22 bounds the search, 1.1 × at 16 and 17 runs and 1.83 × at 22 runs
// against the gathers' 2.1 ×, meeting them at 23 bounds; beyond, the
// gathers, 1.9 × against the slices' 2.05 ×.
void ApplyRgbaLutAvx2(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, const RgbaLut& lut) {
  // A table that splits takes the split form whatever its bound count.
  if (lut.split != 0) {
    ApplyRgbaLutAvx2Split(in, out, pixels, lut);
  } else if (lut.bound_count <= kRgbaLutAvx2SearchBounds) {
    ApplyRgbaLutAvx2Search(in, out, pixels, lut);
  } else {
    ApplyRgbaLutAvx2Gather(in, out, pixels, lut);
  }
}
#endif

RgbaLutKernel RgbaLutKernelFor(KernelLevel level) {
  // kAuto becomes the CPU's own level; any level above it yields nullptr.
  if (level == KernelLevel::kAuto) level = CpuKernelLevel();
  if (level > CpuKernelLevel()) return nullptr;
  switch (level) {
#if KESTRUNE_X86_KERNELS
    case KernelLevel::kSse2:
      return &ApplyRgbaLutSse2;
    case KernelLevel::kAvx2:
      return &ApplyRgbaLutAvx2;
    case KernelLevel::kAvx512:
      return &ApplyRgbaLutAvx512;
#endif
    // kNone, and any level with no case here, gets the scalar form.
    default:
      return &ApplyRgbaLutScalar;
  }
}

RgbaLutKernel RgbLutKernelFor(KernelLevel level) {
  if (level == KernelLevel::kAuto) level = CpuKernelLevel();
  if (level > CpuKernelLevel()) return nullptr;
#if KESTRUNE_X86_KERNELS
  // Only AVX-512 has a packed RGB vector form; every lower level gets the scalar one.
  if (level == KernelLevel::kAvx512) return &ApplyRgbLutAvx512;
#endif
  return &ApplyRgbLutScalar;
}

} // namespace kestrune
