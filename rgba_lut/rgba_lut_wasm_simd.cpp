// WebAssembly SIMD (128-bit) form of the RGBA level look-up, by counting run
// bounds: the SSE2 form's arithmetic (rgba_lut_sse2.cpp) in WebAssembly's
// vector instructions. Per bound, a signed byte compare of the input ^ 0x80
// against the bound's threshold pattern gives 0xFF where the input reaches
// it, masks the bound's delta pattern, and a byte add sums it onto the base
// pattern; alpha's byte is ORed back from the input. Steps of 16 pixels
// (four vectors), then single vectors of 4 pixels, then the scalar form
// for the last 0..3 pixels. Each step loads all its pixels before it
// stores any, so `in` may be `out`.
//
// A table of more than kRgbaLutMaxRuns runs goes through the scalar form
// whole.
#include <wasm_simd128.h>

#include "colour/kernels/kernel_common.h"
#include "rgba_lut/rgba_lut.h"

namespace kestrune {

namespace {

constexpr std::size_t kVectors = kRgbaLutWasmSimdStep / 4;

struct Patterns {
  v128_t thresholds[kRgbaLutMaxBounds];
  v128_t deltas[kRgbaLutMaxBounds];
  v128_t base;
  std::int32_t count;
};

KESTRUNE_KERNEL_INLINE void Load(const RgbaLut& lut, Patterns& p) {
  p.count = lut.bound_count;
  p.base = wasm_u32x4_splat(lut.base);
  for (std::int32_t j = 0; j < p.count; ++j) {
    p.thresholds[j] = wasm_u32x4_splat(lut.thresholds[j]);
    p.deltas[j] = wasm_u32x4_splat(lut.deltas[j]);
  }
}

template <std::size_t kCount>
KESTRUNE_KERNEL_INLINE void Step(const std::uint8_t* in, std::uint8_t* out, const Patterns& p) {
  const v128_t flip = wasm_u8x16_splat(0x80);
  const v128_t alpha = wasm_u32x4_splat(0xFF000000u);
  v128_t pixels[kCount], flipped[kCount], sums[kCount];
  for (std::size_t k = 0; k < kCount; ++k) {
    pixels[k] = wasm_v128_load(in + 16 * k);
    flipped[k] = wasm_v128_xor(pixels[k], flip);
    sums[k] = p.base;
  }
  for (std::int32_t j = 0; j < p.count; ++j) {
    for (std::size_t k = 0; k < kCount; ++k) {
      sums[k] = wasm_i8x16_add(sums[k], wasm_v128_and(wasm_i8x16_gt(flipped[k], p.thresholds[j]), p.deltas[j]));
    }
  }
  for (std::size_t k = 0; k < kCount; ++k) {
    wasm_v128_store(out + 16 * k, wasm_v128_or(sums[k], wasm_v128_and(pixels[k], alpha)));
  }
}

} // namespace

void ApplyRgbaLutWasmSimd(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, const RgbaLut& lut) {
  if (lut.bound_count > kRgbaLutMaxBounds) {
    ApplyRgbaLutScalar(in, out, pixels, lut);
    return;
  }
  Patterns p;
  Load(lut, p);
  std::size_t i = 0;
  for (; i + kRgbaLutWasmSimdStep <= pixels; i += kRgbaLutWasmSimdStep) Step<kVectors>(in + 4 * i, out + 4 * i, p);
  for (; i + 4 <= pixels; i += 4) Step<1>(in + 4 * i, out + 4 * i, p);
  ApplyRgbaLutScalar(in + 4 * i, out + 4 * i, pixels - i, lut);
}

} // namespace kestrune
