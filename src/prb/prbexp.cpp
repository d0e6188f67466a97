// The library's own exponential and power, which report overflow and a
// negative base with a fractional exponent through the floating-point raise.
#include <array>
#include <cmath>
#include <cstring>

#include "omb_fpe.h"
#include "prb/prb.h"
#include "prb/prb_internal.h"

namespace omb {
namespace {

using namespace prbdetail;

constexpr double kExpRaiseAbove = 709.78271289339;
constexpr double kExpOne = 2.710505e-20;

// Reduction by a multiple of ln 2 with a single constant (no high/low split)
// and the rational form 0.5 + gP/(Q - gP) of e^g / 2.
double expcore(double x) {
  double n = std::trunc(std::fabs(x) * 1.4426950408889634 + 0.5);
  if (x < 0) n = -n;
  const double g = x - n * 0.6931471805599453;
  const double z = g * g;
  const double gp = g * ((1.6520330026827912e-5 * z + 0.006943600015117929) * z + 0.25);
  const double q = (0.0004958628849054413 * z + 0.05555386669690012) * z + 0.5;
  return std::ldexp(0.5 + gp / (q - gp), static_cast<int>(n) + 1);
}

// ---------------------------------------------------------------------------
// The power for a positive base and a fractional exponent: x^y = 2^(y log2 x).
// A product y log2 x near 1000 must be known to a few parts in 10^20 for the
// result to be right to the last bit, so log2 x and the product are carried
// as unevaluated sums hi + lo of two doubles ("double-double"), whose error
// terms come exactly from fused multiply-adds.

struct Twin {
  double hi;
  double lo;
};

// a + b exactly, for any a and b.
Twin exactsum(double a, double b) {
  const double sum = a + b;
  const double b_part = sum - a;
  const double error = (a - (sum - b_part)) + (b - b_part);
  return {sum, error};
}

// a + b exactly when |a| >= |b| (or a is 0).
Twin exactsumordered(double a, double b) {
  const double sum = a + b;
  return {sum, b - (sum - a)};
}

// a * b exactly.
Twin exactproduct(double a, double b) {
  const double product = a * b;
  return {product, std::fma(a, b, -product)};
}

// (a.hi + a.lo) * (b.hi + b.lo) to about 2^-104 relative.
Twin twinproduct(Twin a, Twin b) {
  Twin p = exactproduct(a.hi, b.hi);
  p.lo += a.hi * b.lo + a.lo * b.hi;
  return exactsumordered(p.hi, p.lo);
}

// Constants as pairs: the double nearest to the value, then the double
// nearest to what it misses.
constexpr Twin kLog2E = {1.4426950408889634, 2.0355273740931033e-17};    // 1 / ln 2
constexpr Twin kLn2Twin = {0.6931471805599453, 2.3190468138462996e-17};  // ln 2
constexpr Twin kTwoThirds = {0.6666666666666666, 3.700743415417188e-17};
constexpr Twin kTwoFifths = {0.4, -2.2204460492503132e-17};

// y log2 x beyond which the power overflows: 2^(1024 - kOverflowMargin) is
// the largest double plus half its last place.
constexpr double kOverflowMargin = 8.0085662595372944372e-17;
// At or below this the power rounds to 0, even with gradual underflow.
constexpr double kUnderflowExponent = -1075.0;

// ln m for m in [1/sqrt 2, sqrt 2) as a pair: with s = (m - 1) / (m + 1),
// ln m = 2 atanh s = 2s + (2/3)s^3 + (2/5)s^5 + ...; |s| <= 0.1716.  The
// first three terms are kept as pairs, the rest (below 1.3e-6) in plain
// doubles; the series is cut where its terms fall below 1e-20.  (A power
// y log2 x near 1000 with |y| in the thousands multiplies the error of log2 x
// by |y|: a tail of 6e-5 rounded in doubles would already cost a quarter of
// the last place.)
Twin lnnearone(double m) {
  // ---- s as a pair: m - 1 is exact here, m + 1 need not be
  const double num = m - 1.0;
  const Twin den = exactsum(m, 1.0);
  const double s_hi = num / den.hi;
  const double s_lo = (std::fma(-s_hi, den.hi, num) - s_hi * den.lo) / den.hi;
  const Twin s = {s_hi, s_lo};

  // ---- s^2, (2/3) s^3 and (2/5) s^5 as pairs
  const Twin s2 = twinproduct(s, s);
  const Twin s3 = twinproduct(s, s2);
  const Twin s5 = twinproduct(s3, s2);
  const Twin cubic = twinproduct(kTwoThirds, s3);
  const Twin quintic = twinproduct(kTwoFifths, s5);

  // ---- (2/7) s^7 + (2/9) s^9 + ... + (2/25) s^25 in doubles
  constexpr int kLastOdd = 25;
  double tail = 2.0 / kLastOdd;
  for (int odd = kLastOdd - 2; odd >= 7; odd -= 2) tail = tail * s2.hi + 2.0 / odd;
  tail *= s5.hi * s2.hi;

  // ---- 2s + cubic + quintic + tail
  Twin sum = exactsum(2.0 * s.hi, cubic.hi);
  const Twin withquintic = exactsum(sum.hi, quintic.hi);
  sum.hi = withquintic.hi;
  sum.lo += withquintic.lo + 2.0 * s.lo + cubic.lo + quintic.lo + tail;
  return exactsumordered(sum.hi, sum.lo);
}

// 1/k! for k = 0 .. kLastTerm, each rounded once (k! is exact in a double
// up to 18!).
constexpr int kLastTerm = 16;
constexpr std::array<double, kLastTerm + 1> kInverseFactorial = [] {
  std::array<double, kLastTerm + 1> inverse{};
  double factorial = 1.0;
  for (int k = 0; k <= kLastTerm; ++k) {
    if (k > 0) factorial *= k;
    inverse[k] = 1.0 / factorial;
  }
  return inverse;
}();

// 2^f for |f| <= 0.5 + a little, f given as a pair: e^g with g = f ln 2,
// |g| < 0.35, by e^g = 1 + g + g^2/2 + g^3 (1/3! + g/4! + ... + g^13/16!);
// the series is cut where its terms fall below 1e-20.  The low part of g
// enters as the factor 1 + g.lo.
Twin exp2small(Twin f) {
  Twin g = exactproduct(f.hi, kLn2Twin.hi);
  g.lo += f.hi * kLn2Twin.lo + f.lo * kLn2Twin.hi;
  g = exactsumordered(g.hi, g.lo);

  double cubicrest = kInverseFactorial[kLastTerm];
  for (int k = kLastTerm - 1; k >= 3; --k) cubicrest = cubicrest * g.hi + kInverseFactorial[k];
  cubicrest *= g.hi * g.hi * g.hi;

  const Twin square = exactproduct(g.hi, g.hi);
  Twin sum = exactsumordered(1.0, g.hi);
  const Twin withsquare = exactsum(sum.hi, 0.5 * square.hi);
  sum.hi = withsquare.hi;
  sum.lo += withsquare.lo + 0.5 * square.lo + cubicrest;
  sum = exactsumordered(sum.hi, sum.lo);
  // times 1 + g.lo
  sum.lo += sum.hi * g.lo;
  return exactsumordered(sum.hi, sum.lo);
}

// x^y for finite x > 0 and a finite y that is not a whole number of 32-bit
// range.  Overflow gives the standard missing value and underflow 0; results
// below the smallest normal double are rounded to the subnormal grid.
double powpositive(double x, double y) {
  if (y == 0.5) return std::sqrt(x);
  if (x == 1.0) return 1.0;
  if (std::isinf(x)) return y > 0 ? x : 0.0;

  // ---- x = 2^e m with m in [1/sqrt 2, sqrt 2); frexp is exact, subnormals too
  int e = 0;
  double m = std::frexp(x, &e);
  if (m < kSqrtHalf) {
    m *= 2.0;
    e -= 1;
  }

  // ---- log2 x = e + ln m / ln 2, as a pair
  const Twin log2m = twinproduct(lnnearone(m), kLog2E);
  Twin log2x = exactsum(static_cast<double>(e), log2m.hi);
  log2x.lo += log2m.lo;
  log2x = exactsumordered(log2x.hi, log2x.lo);

  // ---- z = y log2 x, as a pair
  Twin z = exactproduct(y, log2x.hi);
  z.lo += y * log2x.lo;
  z = exactsumordered(z.hi, z.lo);

  // ---- outside the range of doubles
  if (z.hi > 1024.0 || (z.hi == 1024.0 && z.lo > -kOverflowMargin)) return missing();
  if (z.hi < kUnderflowExponent || (z.hi == kUnderflowExponent && z.lo <= 0.0)) return 0.0;

  // ---- 2^z = 2^n 2^f with n the whole number nearest to z; z.hi - n is exact
  const double whole = std::nearbyint(z.hi);
  const Twin fraction = exactsum(z.hi - whole, z.lo);
  const Twin scaled = exp2small(fraction);
  const double result = std::ldexp(scaled.hi + scaled.lo, static_cast<int>(whole));
  return std::isinf(result) ? missing() : result;
}

}  // namespace

double prbexp(double x) {
  if (isnanbits(x)) return missing();
  if (x > kExpRaiseAbove) {
    ombfpraise(kFpOverflow);
    // A handler continued: the ordinary computation, whose scaling overflows.
    if (x > 1e6) return HUGE_VAL;
    return expcore(x);
  }
  if (x < kExpUnderflow) return 0.0;
  if (std::fabs(x) < kExpOne) return 1.0;
  const double result = expcore(x);
  // Arguments between ln(DBL_MAX) and the raise threshold overflow in the
  // scaling; report that overflow too rather than return infinity silently.
  if (result == HUGE_VAL) ombfpraise(kFpOverflow);
  return result;
}

double prbpow(double x, double y) {
  if (x == 0.0) return y == 0.0 ? 1.0 : 0.0;
  if (anynan(x, y)) return missing();

  // exponent beyond the 32-bit integer range
  if (y < -2147483647.0 || y > 2147483647.0) {
    if (x < 0) {
      ombfpraise(kFpNegativePower);
      return kDblMax;
    }
    const double t = std::log(x) * y;
    if (t > kExpOverflow) {
      ombfpraise(kFpOverflow);
      return kDblMax;
    }
    if (t < kExpUnderflow) return 0.0;
    return prbexp(t);
  }

  // a whole exponent: repeated squaring
  const int32_t whole = static_cast<int32_t>(y);
  if (static_cast<double>(whole) == y) {
    int64_t n = whole;
    double base = x;
    if (n < 0) {
      base = 1.0 / base;
      n = -n;
    }
    double r = 1.0;
    for (;;) {
      if (n & 1) r *= base;
      n >>= 1;
      if (n == 0) break;
      base *= base;
    }
    return r;
  }

  if (x < 0) {
    ombfpraise(kFpNegativePower);
    return kDblMax;
  }
  return powpositive(x, y);
}

}  // namespace omb
