// The module's level table applied to 8-bit RGBA directly. The round trip
// RGB -> the host's YCbCr (RgbToYc) -> YcToRgb returns every 8-bit colour
// unchanged, so for RGB input the module's pixel routine (ConvertPixel) comes
// back to RGB as exactly (table[R], table[256 + G], table[512 + B]): these
// kernels compute that, alpha copied unchanged. One scalar form is the
// arithmetic truth; the other forms match it byte for byte. None relies on
// the table's shape (the module's tables rise from 0 to 255, but any bytes
// are looked up alike).
#pragma once

#include <cstddef>
#include <cstdint>

#include "colour/level_table.h"
#include "colour/row_kernels.h"

namespace kestrune {

// Runs of a channel: the maximal ranges of inputs with equal levels (run 0
// starts at input 0); its bounds are the inputs 1..255 where a run starts.
// The SSE2 form counts bounds and the AVX2 search form searches them when
// every channel has at most kRgbaLutMaxRuns runs (posterize tables up to
// that many levels); the AVX2 search form counts a few more on top.
inline constexpr int kRgbaLutMaxRuns = 16;
inline constexpr int kRgbaLutMaxBounds = kRgbaLutMaxRuns - 1;

// Derived from a level table whose entries lie in 0..255. A dword "pattern"
// holds one byte per position of an RGBA pixel in memory order (R, G, B, A
// from its low byte up), to be repeated over a vector of pixels.
//   levels[c][v]   = entry c * 256 + v of the table
//   placed[c][v]   = levels[c][v] << 8 c: the level at channel c's byte of
//                    a pixel, the other bytes 0
//   bound_count    = the largest number of bounds of a channel (0..255)
//   split          = 1 when every channel splits by nibbles: levels[c][v] =
//                    levels[c][v & 0xF0] + levels[c][v & 15] - levels[c][0]
//                    for every v, in bytes modulo 256; else 0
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
  std::uint32_t placed[3][kLevelsPerChannel];
  std::int32_t bound_count;
  std::int32_t split;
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
//   Scalar:     none (the arithmetic truth).
//   Placed:     none; per pixel the OR of its three placed levels and its
//               alpha, any table.
//   Sse2Count:  SSE2; counts run bounds 16 bytes at a time for tables of at
//               most kRgbaLutMaxRuns runs, else the scalar form.
//   Avx2Search: AVX2 + OS YMM state; for tables of at most
//               kRgbaLutAvx2SearchBounds bounds, a binary search of each
//               byte's run among the first kRgbaLutMaxBounds bounds by byte
//               shuffles, the further bounds counted, over the channels taken
//               apart, 32 pixels at a time; else the scalar form.
//   Avx2Gather: AVX2 + OS YMM state; three dword gathers of placed levels
//               per 8 pixels, any table.
//   Avx2Split:  AVX2 + OS YMM state; for tables that split by nibbles
//               (split), two byte shuffles per channel, over the channels
//               taken apart; else the Avx2Slices form.
//   Avx2Slices: AVX2 + OS YMM state; 16 byte shuffles of 16-entry slices of
//               the levels per channel, over the channels taken apart, any
//               table.
//   Avx512:     the module's AVX-512 level (F, BW, VBMI, VNNI + OS ZMM
//               state); byte permutes over the 256 levels of each channel,
//               any table.
//   WasmSimd:   WebAssembly SIMD (the WebAssembly build's kestrune-simd.wasm
//               alone); counts run bounds 16 bytes at a time for tables of
//               at most kRgbaLutMaxRuns runs, else the scalar form.
// and the forms of the levels, which pick one of those per table by its
// structure (the fastest measured, docs/benchmarks.md):
//   Sse2:       Sse2Count up to kRgbaLutSse2CountBounds bounds, else Placed.
//   Avx2:       Avx2Split for a table that splits, else Avx2Search up to
//               kRgbaLutAvx2SearchBounds bounds, else Avx2Gather.
void ApplyRgbaLutScalar(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, const RgbaLut& lut);
void ApplyRgbaLutPlaced(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, const RgbaLut& lut);
void ApplyRgbaLutSse2Count(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, const RgbaLut& lut);
void ApplyRgbaLutAvx2Search(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, const RgbaLut& lut);
void ApplyRgbaLutAvx2Gather(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, const RgbaLut& lut);
void ApplyRgbaLutAvx2Split(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, const RgbaLut& lut);
void ApplyRgbaLutAvx2Slices(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, const RgbaLut& lut);
void ApplyRgbaLutAvx512(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, const RgbaLut& lut);
void ApplyRgbaLutSse2(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, const RgbaLut& lut);
void ApplyRgbaLutAvx2(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, const RgbaLut& lut);
void ApplyRgbaLutWasmSimd(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, const RgbaLut& lut);

// The SSE2 count form costs three operations per bound per 4 pixels; past
// this many bounds the placed form is faster (docs/benchmarks.md). The AVX2
// search costs the same for every table it takes.
inline constexpr std::int32_t kRgbaLutSse2CountBounds = 7;
static_assert(kRgbaLutSse2CountBounds <= kRgbaLutMaxBounds);

// The AVX2 search form searches the first kRgbaLutMaxBounds bounds of each
// channel and counts the rest, three operations per bound per 32 bytes of
// a channel; past this many bounds the gather form is faster
// (docs/benchmarks.md).
inline constexpr std::int32_t kRgbaLutAvx2SearchBounds = 22;
static_assert(kRgbaLutAvx2SearchBounds >= kRgbaLutMaxBounds);

// Pixels a vector step of each form handles; a call's pixels past its last
// full step go through a shorter path (the tests cover widths about these).
inline constexpr std::size_t kRgbaLutSse2Step = 16;      // four 16-byte vectors
inline constexpr std::size_t kRgbaLutAvx2Step = 32;      // four 32-byte vectors, the last through a buffer
inline constexpr std::size_t kRgbaLutAvx2GatherStep = 8; // one 32-byte vector
inline constexpr std::size_t kRgbaLutAvx512Step = 16;    // one 64-byte vector, the last masked
inline constexpr std::size_t kRgbaLutWasmSimdStep = 16;  // four 16-byte vectors

// The same look-up on packed 8-bit RGB (3 bytes a pixel: R, G, B; video
// frames converted by libswscale): out R, G, B = lut.levels[0..2][in R, G,
// B]. `in` and `out` are the same frame or do not overlap. Reads and writes
// nothing outside the 3 * pixels bytes of each; any alignment. The forms:
//   RgbScalar:  none (the arithmetic truth).
//   RgbAvx512:  the module's AVX-512 level; the RGBA form's byte permutes,
//               the channel of byte i of a 64-byte vector at byte offset o
//               being (o + i) mod 3, any table.
void ApplyRgbLutScalar(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, const RgbaLut& lut);
void ApplyRgbLutAvx512(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, const RgbaLut& lut);

// Pixels a vector step of the packed RGB form handles: three 64-byte
// vectors, after which the channels' byte positions repeat.
inline constexpr std::size_t kRgbLutAvx512Step = 64;

// The form of `level` (kNone: the scalar one), or of the highest level the
// CPU has for kAuto (CpuKernelLevel, asked once); nullptr when the CPU lacks
// `level`.
RgbaLutKernel RgbaLutKernelFor(KernelLevel level);

// The packed RGB form of `level` as above: RgbAvx512 for kAvx512, the
// scalar form for lower levels (they have no vector form yet); nullptr when
// the CPU lacks `level`.
RgbaLutKernel RgbLutKernelFor(KernelLevel level);

} // namespace kestrune
