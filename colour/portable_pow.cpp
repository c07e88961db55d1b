#include "colour/portable_pow.h"

#include <array>
#include <bit>
#include <cstdint>
#include <limits>

// Double-double arithmetic: a value is the unevaluated sum hi + lo of two
// doubles with |lo| <= ulp(hi) / 2, about 106 significant bits. Every step is
// one rounded double operation in the order written; this file is built
// without contraction into fused multiply-adds, which would change them.

namespace kestrune {
namespace {

struct DoubleDouble {
  double hi;
  double lo;
};

// a + b exactly, for |a| >= |b| or a = 0.
constexpr DoubleDouble QuickTwoSum(double a, double b) {
  const double sum = a + b;
  return {sum, b - (sum - a)};
}

// a + b exactly.
constexpr DoubleDouble TwoSum(double a, double b) {
  const double sum = a + b;
  const double b_part = sum - a;
  return {sum, (a - (sum - b_part)) + (b - b_part)};
}

// a = hi + lo exactly, each with at most 26 significant bits (|a| < 2^995).
constexpr DoubleDouble Split(double a) {
  const double scaled = 134217729.0 * a; // 2^27 + 1
  const double hi = scaled - (scaled - a);
  return {hi, a - hi};
}

// a * b exactly (Dekker's product).
constexpr DoubleDouble TwoProduct(double a, double b) {
  const double product = a * b;
  const DoubleDouble as = Split(a);
  const DoubleDouble bs = Split(b);
  return {product, ((as.hi * bs.hi - product) + as.hi * bs.lo + as.lo * bs.hi) + as.lo * bs.lo};
}

// Relative error below 3 * 2^-106 of the sum.
constexpr DoubleDouble Add(DoubleDouble a, DoubleDouble b) {
  const DoubleDouble high = TwoSum(a.hi, b.hi);
  const DoubleDouble low = TwoSum(a.lo, b.lo);
  const DoubleDouble partial = QuickTwoSum(high.hi, high.lo + low.hi);
  return QuickTwoSum(partial.hi, partial.lo + low.lo);
}

constexpr DoubleDouble Multiply(DoubleDouble a, DoubleDouble b) {
  const DoubleDouble product = TwoProduct(a.hi, b.hi);
  return QuickTwoSum(product.hi, product.lo + (a.hi * b.lo + a.lo * b.hi));
}

constexpr DoubleDouble Multiply(DoubleDouble a, double b) {
  const DoubleDouble product = TwoProduct(a.hi, b);
  return QuickTwoSum(product.hi, product.lo + a.lo * b);
}

// a / b, with the remainder a - q b (exact by Sterbenz) carried into lo.
constexpr DoubleDouble Divide(double a, double b) {
  const double quotient = a / b;
  const DoubleDouble back = TwoProduct(quotient, b);
  return QuickTwoSum(quotient, ((a - back.hi) - back.lo) / b);
}

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kSqrt2 = 0x1.6a09e667f3bcdp+0;
constexpr DoubleDouble kLn2 = {0x1.62e42fefa39efp-1, 0x1.abc9e3b39803fp-56};
// e^z overflows above log(DBL_MAX) = 709.78 and is below half the smallest
// subnormal, 2^-1075, under -745.2; these bounds leave a margin.
constexpr double kExpOverflow = 710.0;
constexpr double kExpUnderflow = -746.0;

// Sum of c[n] t^n for n < terms by Horner's rule; the terms from n =
// double_double_terms on are small enough to be summed in doubles.
constexpr DoubleDouble Series(const DoubleDouble* c, int terms, int double_double_terms, DoubleDouble t) {
  double tail = c[terms - 1].hi;
  for (int n = terms - 2; n >= double_double_terms; --n) tail = tail * t.hi + c[n].hi;
  DoubleDouble sum = {tail, 0.0};
  for (int n = double_double_terms - 1; n >= 0; --n) sum = Add(Multiply(sum, t), c[n]);
  return sum;
}

// log(m / c) = 2 atanh(s) = s (2 + 2/3 t + 2/5 t^2 + ...), s = (m - c) / (m + c), t = s^2.
constexpr int kAtanhTerms = 20;
constexpr auto kAtanhCoefficients = [] {
  std::array<DoubleDouble, kAtanhTerms> c{};
  for (int n = 0; n < kAtanhTerms; ++n) c[static_cast<std::size_t>(n)] = Divide(2.0, 2.0 * n + 1.0);
  return c;
}();

// log(m / c) for m within a factor 2 of c, summing `terms` terms.
constexpr DoubleDouble LogRatio(double m, double c, int terms, int double_double_terms) {
  const double numerator = m - c; // exact (Sterbenz)
  const DoubleDouble denominator = TwoSum(m, c);
  const double s_hi = numerator / denominator.hi;
  const DoubleDouble back = TwoProduct(s_hi, denominator.hi);
  const DoubleDouble s =
      QuickTwoSum(s_hi, (((numerator - back.hi) - back.lo) - s_hi * denominator.lo) / denominator.hi);
  return Multiply(Series(kAtanhCoefficients.data(), terms, double_double_terms, Multiply(s, s)), s);
}

// log(1 + j/64) for j = -19..27, centres covering (sqrt(1/2), sqrt(2)] in
// steps of 1/64. Built by the compiler from 20 terms of the series: |s| <
// 0.175, t < 2^-5.04, so the first omitted term is below 2^-106 of the sum,
// and the terms from n = 10 on are below 2^-54 of it.
constexpr int kLogCentreFirst = -19;
constexpr int kLogCentres = 47;
constexpr double kLogCentreStep = 64.0;
constexpr auto kLogCentreTable = [] {
  std::array<DoubleDouble, kLogCentres> table{};
  for (int i = 0; i < kLogCentres; ++i) {
    table[static_cast<std::size_t>(i)] = LogRatio(1.0 + (i + kLogCentreFirst) / kLogCentreStep, 1.0, kAtanhTerms, 10);
  }
  return table;
}();

// log(x) for finite x > 0, relative error about 2^-104.
DoubleDouble Log(double x) {
  constexpr std::uint64_t kFractionMask = (std::uint64_t{1} << 52) - 1;
  constexpr std::uint64_t kExponentOfOne = std::uint64_t{1023} << 52;
  std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  std::int32_t exponent = -1023;
  if ((bits >> 52) == 0) { // subnormal: scale into the normal range
    bits = std::bit_cast<std::uint64_t>(x * 0x1p54);
    exponent -= 54;
  }
  exponent += static_cast<std::int32_t>(bits >> 52);
  // x = m 2^exponent, m in (sqrt(1/2), sqrt(2)].
  double m = std::bit_cast<double>((bits & kFractionMask) | kExponentOfOne);
  if (m > kSqrt2) {
    m *= 0.5;
    ++exponent;
  }
  // m = c (m / c) with the nearest centre c: |s| < 0.0056, t < 2^-14.9, so
  // 7 terms leave out less than 2^-108 of the sum and those from n = 4 on are
  // below 2^-61 of it.
  const auto j = static_cast<std::int32_t>((m - 1.0) * kLogCentreStep + 32.5) - 32; // round half up
  const double centre = 1.0 + j / kLogCentreStep;
  const DoubleDouble log_m =
      Add(kLogCentreTable[static_cast<std::size_t>(j - kLogCentreFirst)], LogRatio(m, centre, 7, 4));
  return Add(Multiply(kLn2, static_cast<double>(exponent)), log_m);
}

// expm1(q) = q (1 + q/2! + q^2/3! + ...), coefficient 1/(n+1)! for term n.
constexpr int kExpm1Terms = 11;
constexpr auto kExpm1Coefficients = [] {
  std::array<DoubleDouble, kExpm1Terms> c{};
  double factorial = 1.0; // (n + 1)!, exact up to 11!
  for (int n = 0; n < kExpm1Terms; ++n) {
    factorial *= n + 1.0;
    c[static_cast<std::size_t>(n)] = Divide(1.0, factorial);
  }
  return c;
}();

// expm1(q) for |q| < 0.0109 (2^-6.5): the 11 terms leave out less than
// 2^-100 of the sum, and those from n = 6 on are below 2^-51 of it.
constexpr DoubleDouble Expm1(DoubleDouble q) {
  return Multiply(Series(kExpm1Coefficients.data(), kExpm1Terms, 6, q), q);
}

// 2^(j/32) for j = 0..31, built by the compiler: e^r = (1 + e)^(2^6) with
// r = j ln2 / 32 < 0.68 and e = expm1(r / 2^6), squared six times as
// (1 + e)^2 - 1 = e (2 + e), which keeps e's relative accuracy.
constexpr int kExpSteps = 32;
constexpr DoubleDouble kLn2OverSteps = {kLn2.hi / kExpSteps, kLn2.lo / kExpSteps};
constexpr auto kExpStepTable = [] {
  std::array<DoubleDouble, kExpSteps> table{};
  for (int j = 0; j < kExpSteps; ++j) {
    const DoubleDouble r = Multiply(kLn2OverSteps, static_cast<double>(j));
    DoubleDouble e = Expm1({r.hi / 64.0, r.lo / 64.0});
    for (int i = 0; i < 6; ++i) e = Multiply(e, Add({2.0, 0.0}, e));
    table[static_cast<std::size_t>(j)] = Add({1.0, 0.0}, e);
  }
  return table;
}();

// v 2^k; exact whenever the result is a normal double.
double Scale(double v, std::int32_t k) {
  if (k > 1023) {
    v *= 0x1p1023;
    k -= 1023;
  } else if (k < -1022) {
    v *= 0x1p-600;
    k += 600;
  }
  return v * std::bit_cast<double>(static_cast<std::uint64_t>(k + 1023) << 52);
}

// e^z, rounded once to the nearest double (for a normal result).
double Exp(DoubleDouble z) {
  if (z.hi > kExpOverflow) return kInfinity;
  if (z.hi < kExpUnderflow) return 0.0;
  // z = (32 k + j) ln2 / 32 + r with |r| <= ln2 / 64 (plus rounding):
  // e^z = 2^k 2^(j/32) (1 + expm1(r)).
  constexpr double kStepsPerUnit = kExpSteps * 0x1.71547652b82fep+0; // 32 / ln2
  const double scaled = z.hi * kStepsPerUnit;
  const auto n = static_cast<std::int32_t>(scaled < 0.0 ? scaled - 0.5 : scaled + 0.5);
  const DoubleDouble n_step = Multiply(kLn2OverSteps, static_cast<double>(n));
  const DoubleDouble r = Add(z, {-n_step.hi, -n_step.lo});
  const DoubleDouble step = kExpStepTable[static_cast<std::size_t>(n & (kExpSteps - 1))];
  // The sum's hi is its nearest double.
  return Scale(Add(step, Multiply(step, Expm1(r))).hi, n >> 5);
}

} // namespace

double PortablePow(double x, double y) {
  if (!(x >= 0.0 && x < kInfinity) || !(y > -kInfinity && y < kInfinity)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (y == 1.0) return x;
  if (y == 0.0 || x == 1.0) return 1.0;
  if (x == 0.0) return y > 0.0 ? 0.0 : kInfinity;
  const DoubleDouble log_x = Log(x);
  // Decide overflow and underflow before the exact product, whose splitting
  // would overflow for huge y.
  const double estimate = log_x.hi * y;
  if (estimate > kExpOverflow) return kInfinity;
  if (estimate < kExpUnderflow) return 0.0;
  return Exp(Multiply(log_x, y));
}

} // namespace kestrune
