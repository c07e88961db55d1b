// Constants and helpers shared by the row kernels. Everything here has
// internal linkage: each kernel file is compiled for its own instruction set,
// and no out-of-line copy of a helper may be shared between them.
#pragma once

#include <cstdint>

#include "colour/kernel_tables.h"

// Helpers taking or returning vectors are always inlined, so that no vector
// crosses a call (32-bit Windows aligns its stack to 4 bytes only).
#define KESTRUNE_KERNEL_INLINE static inline __attribute__((always_inline))

namespace kestrune::kernels {

// A dword holding `low` in its low and `high` in its high 16 bits: the two
// coefficients of a 16-bit multiply-add (pmaddwd) against a dword holding a
// pair of 16-bit values.
static constexpr std::int32_t WordPair(std::int32_t low, std::int32_t high) {
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(high) << 16) |
                                   (static_cast<std::uint32_t>(low) & 0xFFFFu));
}

// True when v fits a signed 16-bit word, as each coefficient of a 16-bit
// multiply-add must.
static constexpr bool FitsWord(std::int32_t v) { return v >= -32768 && v <= 32767; }

static_assert(FitsWord(kInLuma) && FitsWord(kInChroma[0][1]) && FitsWord(kInChroma[1][0]) &&
                  FitsWord(kInChroma[1][1]) && FitsWord(kInChroma[2][0]),
              "the to-RGB coefficients are multiply-add words");
// R takes no cb and B no cr: each is one multiply-add on one word pair.
static_assert(kInChroma[0][0] == 0 && kInChroma[2][1] == 0);
// G splits its luma evenly over its two multiply-adds.
static_assert(kInLuma % 2 == 0);

// To RGB on dword pairs (y, cr) and (y, cb), each sum + kInRounding then
// >> 16 (with the coefficients of pixel_convert.h):
//   R = (y, cr) . (4080, 5720)
//   G = (y, cr) . (2040, -2914) + (y, cb) . (2040, -1404)
//   B = (y, cb) . (4080, 7230)
// No sum leaves the 32-bit range for 16-bit inputs (|sum| < 3.7e8).
static constexpr std::int32_t kRedFromYCr = WordPair(kInLuma, kInChroma[0][1]);
static constexpr std::int32_t kGreenFromYCr = WordPair(kInLuma / 2, kInChroma[1][1]);
static constexpr std::int32_t kGreenFromYCb = WordPair(kInLuma / 2, kInChroma[1][0]);
static constexpr std::int32_t kBlueFromYCb = WordPair(kInLuma, kInChroma[2][0]);
static constexpr std::int32_t kToRgbRounding = kInRounding;

// To YCbCr on level pairs: a dword with low 16 bits 256 (t - 128) and
// high 16 bits t for a level t. With a coefficient c = 256 h + l,
// 0 <= l < 256, a multiply-add of such a pair with (h, l) gives
// c t - 32768 h. So output o is
//   (sum over channels of pairs . kToYcc.coefficients[o][channel]
//    + kToYcc.bias[o]) >> 16
// with kToYcc.bias[o] = kBackRounding[o] + 32768 * (sum of the h of o).
struct ToYccConstants {
  std::int32_t coefficients[3][3];
  std::int32_t bias[3];
};

static constexpr ToYccConstants MakeToYcc() {
  ToYccConstants w{};
  for (int o = 0; o < 3; ++o) {
    w.bias[o] = kBackRounding[o];
    for (int c = 0; c < 3; ++c) {
      const std::int32_t h = kBackCoefficients[o][c] >> 8; // floor division by 256
      const std::int32_t l = kBackCoefficients[o][c] - 256 * h;
      w.coefficients[o][c] = WordPair(h, l);
      w.bias[o] += 32768 * h;
    }
  }
  return w;
}

// Every h fits a signed 16-bit word (l, in 0..255, always does).
static constexpr bool ToYccHighsFit() {
  bool fit = true;
  for (const auto& row : kBackCoefficients) {
    for (const std::int32_t k : row) fit = fit && FitsWord(k >> 8);
  }
  return fit;
}
static_assert(ToYccHighsFit(), "the to-YCbCr coefficients are multiply-add words");

static constexpr ToYccConstants kToYcc = MakeToYcc();
static_assert(kToYcc.bias[0] == 134742016 && kToYcc.bias[1] == -32768 && kToYcc.bias[2] == -32768);

} // namespace kestrune::kernels
