// The module's level table applied to 8-bit RGBA directly. The round trip
// RGB -> the host's YCbCr (RgbToYc) -> YcToRgb returns every 8-bit colour
// unchanged, so for RGB input the module's pixel routine (ConvertPixel) comes
// back to RGB as exactly (table[R], table[256 + G], table[512 + B]): these
// kernels compute that, alpha copied unchanged. One scalar form is the
// arithmetic truth; the vector forms match it byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "colour/level_table.h"
#include "colour/row_kernels.h"

namespace kestrune {

// Runs of a channel: the maximal ranges of inputs with equal levels (run 0
// starts at input 0); its bounds are the inputs 1..255 where a run starts.
// The SSE2 and AVX2 forms count bounds when every channel has at most
// kRgbaLutMaxRuns runs (posterize tables up to that many levels).
inline constexpr int kRgbaLutMaxRuns = 16;
inline constexpr int kRgbaLutMaxBounds = kRgbaLutMaxRuns - 1;

// Derived from a level table whose entries lie in 0..255. A dword "pattern"
// holds one byte per position of an RGBA pixel in memory order (R, G, B, A
// from its low byte up), to be repeated over a vector of pixels.
//   levels[c][v]   = entry c * 256 + v of the table
//   bound_count    = the largest number of bounds of a channel (0..255)
// and, when bound_count <= kRgbaLutMaxBounds, for j < bound_count, with
// b = channel c's bound j (in ascending order) where it has one:
//   base           = pattern of levels[c][0], alpha byte 0
//   thresholds[j]  = pattern of (b - 1) ^ 0x80, else (no such bound, alpha)
//                    0x7F: input v >= b exactly when the signed byte
//                    v ^ 0x80 is greater than it, and no byte exceeds 0x7F
//   deltas[j]      = pattern of (levels[c][b] - levels[c][b - 1]) mod 256,
//                    else 0
// so that levels[c][v] = base + the sum of the deltas whose threshold v
// exceeds, in bytes modulo 256. Unused patterns are 0.
struct RgbaLut {
  alignas(64) std::uint8_t levels[3][kLevelsPerChannel];
  std::int32_t bound_count;
  std::uint32_t base;
  std::uint32_t thresholds[kRgbaLutMaxBounds];
  std::uint32_t deltas[kRgbaLutMaxBounds];
};

// Derives `lut` from `table` as described above.
void DeriveRgbaLut(const LevelTable& table, RgbaLut& lut);

// Maps `pixels` RGBA pixels (4 bytes each: R, G, B, A) of `in` to `out`:
// out R, G, B = lut.levels[0..2][in R, G, B], out A = in A. `in` and `out`
// are the same frame or do not overlap. Reads and writes nothing outside
// the 4 * pixels bytes of each; any alignment.
using RgbaLutKernel = void (*)(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, const RgbaLut& lut);

// The forms, each needing the instruction set of its name:
//   Scalar: none (the arithmetic truth).
//   Sse2:   SSE2; counts run bounds 16 bytes at a time, else the scalar form.
//   Avx2:   AVX2 + OS YMM state; counts run bounds 32 bytes at a time, else
//           the scalar form.
//   Avx512: the module's AVX-512 level (F, BW, VBMI, VNNI + OS ZMM state);
//           byte permutes over the 256 levels of each channel, any table.
//   WasmSimd: WebAssembly SIMD (the WebAssembly build's kestrune-simd.wasm
//           alone); counts run bounds 16 bytes at a time, else the scalar
//           form.
void ApplyRgbaLutScalar(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, const RgbaLut& lut);
void ApplyRgbaLutSse2(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, const RgbaLut& lut);
void ApplyRgbaLutAvx2(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, const RgbaLut& lut);
void ApplyRgbaLutAvx512(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, const RgbaLut& lut);
void ApplyRgbaLutWasmSimd(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, const RgbaLut& lut);

// Pixels a vector step of each form handles; a call's pixels past its last
// full step go through a shorter path (the tests cover widths about these).
inline constexpr std::size_t kRgbaLutSse2Step = 16;     // four 16-byte vectors
inline constexpr std::size_t kRgbaLutAvx2Step = 32;     // four 32-byte vectors
inline constexpr std::size_t kRgbaLutAvx512Step = 16;   // one 64-byte vector, the last masked
inline constexpr std::size_t kRgbaLutWasmSimdStep = 16; // four 16-byte vectors

// The form of `level` (kNone: the scalar one), or of the highest level the
// CPU has for kAuto (CpuKernelLevel, asked once); nullptr when the CPU lacks
// `level`.
RgbaLutKernel RgbaLutKernelFor(KernelLevel level);

} // namespace kestrune
