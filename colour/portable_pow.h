// x^y computed the same way, bit for bit, on every platform with IEEE-754
// doubles: only +, -, *, / on doubles rounded to nearest (no x87 extended
// precision, no fused multiply-add, no C library call), so the level table
// does not depend on the C library's pow or on the host's x87 settings.
#pragma once

namespace kestrune {

// x^y for finite x >= 0 and finite y; NaN for any other argument.
// x^0 = 1 and 1^y = 1; 0^y is 0 for y > 0 and +infinity for y < 0; x^1 = x.
// Otherwise y * log(x) is formed in double-double arithmetic (about 100
// significant bits) and its exponential rounded once to the nearest double,
// so a result in the normal range is the correctly rounded x^y except when
// x^y lies within about 2^-100 of a midpoint between two doubles, and an
// exact x^y (0.25^0.5 = 0.5) comes out exactly. Results beyond the largest
// double are +infinity; results below 2^-1022 are rounded twice and may be
// one unit in the last place off, and those below about 2^-1075 are 0.
double PortablePow(double x, double y);

} // namespace kestrune
