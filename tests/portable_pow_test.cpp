#include "colour/portable_pow.h"

#include <gtest/gtest.h>

#if KESTRUNE_HAVE_QUADMATH
#include <quadmath.h>
#endif

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace kestrune {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Distance in units in the last place between two positive finite doubles.
std::int64_t UlpDistance(double a, double b) { return std::bit_cast<std::int64_t>(a) - std::bit_cast<std::int64_t>(b); }

struct ExactCase {
  std::string name;
  double x, y, expected;
};

class PortablePowExactTest : public ::testing::TestWithParam<ExactCase> {};

TEST_P(PortablePowExactTest, GivesTheExactResult) {
  const ExactCase& c = GetParam();
  const double result = PortablePow(c.x, c.y);
  if (std::isnan(c.expected)) {
    EXPECT_TRUE(std::isnan(result)) << result;
  } else {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(result), std::bit_cast<std::uint64_t>(c.expected))
        << std::hexfloat << result << " expected " << c.expected;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortablePowExactTest,
    ::testing::Values(ExactCase{"ZeroToPositive", 0.0, 0.0977, 0.0}, ExactCase{"ZeroToNegative", 0.0, -2.5, kInfinity},
                      ExactCase{"ZeroToZero", 0.0, 0.0, 1.0}, ExactCase{"OneToAny", 1.0, 1e300, 1.0},
                      ExactCase{"AnyToZero", 0.3, 0.0, 1.0}, ExactCase{"AnyToOne", 0.123456789, 1.0, 0.123456789},
                      ExactCase{"SquareRootOfQuarter", 0.25, 0.5, 0.5},
                      ExactCase{"SquareRootOfNineSixteenths", 0.5625, 0.5, 0.75},
                      ExactCase{"FourthRoot", 0.0625, 0.25, 0.5}, ExactCase{"Square", 0.75, 2.0, 0.5625},
                      ExactCase{"Cube", 0.5, 3.0, 0.125}, ExactCase{"HundredthPower", 0.5, 100.0, 0x1p-100},
                      ExactCase{"InverseSquare", 0.25, -2.0, 16.0}, ExactCase{"LargeBase", 0x1p600, 1.5, 0x1p900},
                      ExactCase{"SmallestSubnormalRoot", 0x1p-1074, 0.5, 0x1p-537},
                      ExactCase{"SubnormalResult", 0x1p-537, 2.0, 0x1p-1074},
                      ExactCase{"Overflow", 2.0, 1024.0, kInfinity}, ExactCase{"Underflow", 0.5, 1076.0, 0.0},
                      ExactCase{"HugeExponent", 0.999, 1e300, 0.0},
                      ExactCase{"HugeNegativeExponent", 0.999, -1e300, kInfinity},
                      ExactCase{"NegativeBase", -0.5, 2.0, kNaN}, ExactCase{"InfiniteBase", kInfinity, 0.5, kNaN},
                      ExactCase{"NaNBase", kNaN, 0.5, kNaN}, ExactCase{"InfiniteExponent", 0.5, kInfinity, kNaN}),
    testing::CaseName());

// Inputs of the table formula: x = ((s k) inv) v and q / s for steps s, and
// exponents 100 / g for every gamma g.
struct PowSample {
  double x, y;
};

std::vector<PowSample> TableSamples(int count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> steps_of(1, 255), level_of(0, 255), gamma_of(1, 1023);
  std::vector<PowSample> samples;
  for (int i = 0; i < count; ++i) {
    const double s = steps_of(rng);
    const double inv = 1.0 / s;
    const int v = level_of(rng);
    const double x = i % 2 == 0 ? ((s * (1.0 / 255.0)) * inv) * v : std::min(v, steps_of(rng)) * inv;
    samples.push_back({x, 100.0 / gamma_of(rng)});
  }
  return samples;
}

// Bases over many binades and exponents of either sign, with normal results.
std::vector<PowSample> BroadSamples(int count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> mantissa(0.5, 1.0), exponent(-60.0, 60.0);
  std::uniform_int_distribution<int> binade(-40, 40);
  std::vector<PowSample> samples;
  while (static_cast<int>(samples.size()) < count) {
    const PowSample sample = {std::ldexp(mantissa(rng), binade(rng)), exponent(rng)};
    const double result = std::pow(sample.x, sample.y);
    if (std::isnormal(result) && result != 1.0) samples.push_back(sample);
  }
  return samples;
}

// The C library's pow is not always correctly rounded: the two may differ by
// one unit in the last place, rarely.
TEST(PortablePow, WithinOneUnitOfTheCLibrarysPowAndMostlyEqual) {
  const std::pair<const char*, std::vector<PowSample>> sample_sets[] = {{"table", TableSamples(200000, 1)},
                                                                        {"broad", BroadSamples(100000, 2)}};
  for (const auto& [name, samples] : sample_sets) {
    SCOPED_TRACE(name);
    int differing = 0;
    for (const PowSample& s : samples) {
      const std::int64_t distance = UlpDistance(PortablePow(s.x, s.y), std::pow(s.x, s.y));
      ASSERT_LE(std::abs(distance), 1) << std::hexfloat << s.x << " ^ " << s.y;
      differing += distance != 0;
    }
    EXPECT_LE(differing, static_cast<int>(samples.size()) / 500);
  }
}

#if KESTRUNE_HAVE_QUADMATH
__extension__ using Quad = __float128;

// Against quadruple precision (113-bit significand, powq accurate to about
// 2^-112): the nearest double to x^y is decided unless the quadruple value
// lies within 2^-100 of a midpoint between doubles, and PortablePow must give
// it. An error of 2^-70 in the double-double work would already show.
TEST(PortablePow, CorrectlyRoundedAgainstQuadruplePrecision) {
  int undecided = 0;
  for (const auto& samples : {TableSamples(60000, 3), BroadSamples(40000, 4)}) {
    for (const PowSample& s : samples) {
      const Quad reference = powq(static_cast<Quad>(s.x), static_cast<Quad>(s.y));
      const double result = PortablePow(s.x, s.y);
      if (reference == 0) {
        ASSERT_EQ(result, 0.0);
        continue;
      }
      const Quad below = (static_cast<Quad>(result) + static_cast<Quad>(std::nextafter(result, 0.0))) / 2;
      const Quad above = (static_cast<Quad>(result) + static_cast<Quad>(std::nextafter(result, kInfinity))) / 2;
      const Quad margin = reference * static_cast<Quad>(0x1p-100);
      if (fabsq(reference - below) < margin || fabsq(reference - above) < margin) {
        ++undecided;
        continue;
      }
      ASSERT_TRUE(below < reference && reference < above) << std::hexfloat << s.x << " ^ " << s.y << " gave " << result
                                                          << ", nearest is " << static_cast<double>(reference);
    }
  }
  EXPECT_EQ(undecided, 0);
}
#endif

} // namespace
} // namespace kestrune
