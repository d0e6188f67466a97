// The model language's chi-square, t and F distribution functions, its
// gamma-family and normal functions where they need more than the library's
// routine, and ROUND to a unit.  The distributions are the library's tails, which keep
// their digits into the far tails and at any degrees of freedom.
#include "vmprob.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "prb/prb.h"

namespace kelpix {

namespace {

constexpr double kLn2 = 0.6931471805599453;

// e^(-w^2/2) / sqrt(2 pi), 0 beyond |w| = 40.
double normalpdf(double w) {
  const double a = std::fabs(w);
  if (a > 40.0) return 0.0;
  const double hi = static_cast<double>(static_cast<float>(a)), lo = a - hi;
  return 0.3989422804014327 * omb::prbexp(-0.5 * hi * hi) * omb::prbexp(-(hi * lo + 0.5 * lo * lo));
}

// P(X <= x) for X chi-square with k >= 1e20 degrees of freedom: the gamma
// distribution of shape s = k/2 at y = x/2 by its uniform expansion about
// the mean, P = Phi(w) + phi(w) (1/3 - mu/12) / sqrt(s) with mu = y/s - 1 and
// w = eta sqrt(s), eta^2 / 2 = mu - ln(1 + mu); the next term is of order
// 1/s (below 1e-19 of the value).  Beyond |mu| = 1e-6 the point lies more
// than 7000 standard deviations from the mean: 0 or 1.
double chisquarehuge(double x, double k) {
  const double mu = (x - k) / k;
  if (mu < -1e-6) return 0.0;
  if (mu > 1e-6) return 1.0;
  const double s = 0.5 * k, root = std::sqrt(s);
  // eta by its series in mu
  const double eta = mu * (1.0 - mu / 3.0 + 7.0 * mu * mu / 36.0);
  const double w = eta * root;
  return omb::prbnormcdf(w) + normalpdf(w) * (1.0 / 3.0 - mu / 12.0) / root;
}

// P(T <= t) for T Student's t with df < 1e-8: with a = df/2 and
// z = df / (df + t^2), P(T <= -|t|) = I_z(a, 1/2) / 2, and to first order in a
// I_z(a, 1/2) = z^a (1 - 2 a ln 2) + 2 a ln(2 / (1 + sqrt(1 - z))), which
// leaves an error of order a^2 (below 3e-17).
double studenttiny(double t, double df) {
  if (t == 0.0) return 0.5;
  const double a = 0.5 * df, at = std::fabs(t);
  // ln z without forming t^2 where it would overflow
  const double lnz = at > 1.0 ? std::log(df) - 2.0 * std::log(at) - omb::prblog1p(df / at / at)
                              : std::log(df) - std::log(df + at * at);
  const double z = std::exp(lnz);
  const double tail =
      0.5 * (std::exp(a * lnz) * (1.0 - 2.0 * a * kLn2) + 2.0 * a * (kLn2 - omb::prblog1p(std::sqrt(1.0 - z))));
  return t < 0.0 ? tail : 1.0 - tail;
}

// The chi-square density's slope at y > 0 times y^2/n, y f(y)/n
// ((k/2 - 1) - y/2), the factor y f(y)/n formed as one logarithm (y^2 and
// f(y) alone may leave the range where the product does not).
double chisquareslope(double y, double k, double n) {
  const double lnyf = 0.5 * k * std::log(y) - std::log(n) - 0.5 * y - 0.5 * k * kLn2 - std::lgamma(0.5 * k);
  if (lnyf < -745.0) return 0.0;
  return std::exp(lnyf) * ((0.5 * k - 1.0) - 0.5 * y);
}

// P(F <= x) for F with m and n degrees of freedom where one of them is at
// least 1e20, or at least 1e7 and 1e7 times the other at a point beyond
// 1e100 or below 1e-100.  With n the larger
// and m at most 1e10 and 1e-7 n, F is the chi-square
// of m degrees of freedom over m times D = chi2_n / n, of mean 1 and
// variance 2/n: P = P_chi(m x) + (m x)^2 f'_chi(m x) / n, whose error is of
// order (m/n)^2.  With m the larger and n at most 1e10 and 1e-7 m, likewise on the
// upper tail of chi2_n at n/x.  Else both are above 1e10, and ln F is nearly normal:
// the Edgeworth series to its second order on the cumulants of ln F (the
// polygamma functions of m/2 and n/2 by their series in 1/s), whose error
// is of order min(m, n)^(-3/2).
bool fisherhuge(double x, double m, double n, double* result) {
  const double big = 1e10;
  if (x == 0.0) {
    *result = 0.0;
    return true;
  }
  double lower = 0.0, upper = 0.0;
  if (m <= big && m <= 1e-7 * n) {
    if (std::log(x) + std::log(m) > 690.0) {
      *result = 1.0;
      return true;
    }
    const double y = m * x;
    if (omb::prbchitails(y, m, &lower, &upper) != 0) return false;
    *result = lower + chisquareslope(y, m, n);
    return true;
  }
  if (n <= big && n <= 1e-7 * m) {
    if (x < n / 1e300) {
      *result = 0.0;
      return true;
    }
    const double y = n / x;
    if (omb::prbchitails(y, n, &lower, &upper) != 0) return false;
    *result = upper - chisquareslope(y, n, m);
    return true;
  }
  // cumulants of ln(chi2_k / k) in u = 2/k: psi(1/u) + ln u and the first
  // three derivatives of psi, by their series in u (no power of k formed)
  auto k1 = [](double u) { return -0.5 * u - u * u / 12.0; };
  auto k2 = [](double u) { return u + 0.5 * u * u + u * u * u / 6.0; };
  auto k3 = [](double u) { return -u * u - u * u * u; };
  auto k4 = [](double u) { return 2.0 * u * u * u; };
  const double um = 2.0 / m, un = 2.0 / n;
  const double mean = k1(um) - k1(un), var = k2(um) + k2(un), sd = std::sqrt(var);
  const double w = (std::log(x) - mean) / sd;
  if (w < -40.0 || w > 40.0) {
    *result = w < 0.0 ? 0.0 : 1.0;
    return true;
  }
  const double g1 = (k3(um) - k3(un)) / var / sd, g2 = (k4(um) + k4(un)) / var / var;
  const double he2 = w * w - 1.0, he3 = w * (w * w - 3.0), he5 = w * (w * w * (w * w - 10.0) + 15.0);
  *result = omb::prbnormcdf(w) - normalpdf(w) * (g1 / 6.0 * he2 + g2 / 24.0 * he3 + g1 * g1 / 72.0 * he5);
  return true;
}

}  // namespace

bool probchi(double x, double df, double* result) {
  double lower = 0.0, upper = 0.0;
  if (!(x >= 0.0) || !(df > 0.0) || std::isinf(df)) return false;
  if (df < 1e-20) {
    // 1 - P is below df times ln(1/x), under 1e-17 for every double x > 0
    *result = x > 0.0 ? 1.0 : 0.0;
    return true;
  }
  if (df >= 1e20) {
    *result = chisquarehuge(x, df);
    return true;
  }
  if (omb::prbchitails(x, df, &lower, &upper) != 0) return false;
  *result = lower;
  return true;
}

bool probt(double t, double df, double* result) {
  double lower = 0.0, upper = 0.0;
  if (std::isnan(t) || !(df > 0.0) || std::isinf(df)) return false;
  if (df >= 1e20) {
    // the normal to working precision: the two differ by about
    // phi(t) (t^3 + t) / (4 df), below 1e-14 of the value for |t| <= 40,
    // and beyond |t| = 40 both are below the smallest double or 1 - 1e-300
    *result = omb::prbnormcdf(t);
    return true;
  }
  if (df < 1e-8) {
    *result = studenttiny(t, df);
    return true;
  }
  if (omb::prbttails(t, df, &lower, &upper) != 0) return false;
  *result = lower;
  return true;
}

bool probf(double x, double df1, double df2, double* result) {
  double lower = 0.0, upper = 0.0;
  if (!(x >= 0.0) || !(df1 > 0.0) || !(df2 > 0.0) || std::isinf(df1) || std::isinf(df2)) return false;
  if (x == 0.0 || std::isinf(x)) {
    *result = x == 0.0 ? 0.0 : 1.0;
    return true;
  }
  // a small shape: the tail beside it by its own series where that tail is
  // the small one
  const double a = 0.5 * df1, b = 0.5 * df2;
  if (a == 0.0 || b == 0.0) {
    // a degrees of freedom of the smallest doubles, whose half is 0: the
    // limit, all the mass at 0 (df1) or beyond every x (df2), the weights
    // of the two in the ratio of the degrees of freedom when both are such
    *result = a == 0.0 && b == 0.0 ? df2 / (df1 + df2) : (a == 0.0 ? 1.0 : 0.0);
    return true;
  }
  double tail = 0.0;
  if (omb::prbbetasmallsecond(x, a, b, 0, &tail) == 0 && tail <= 0.5) {
    *result = std::fmax(0.0, tail);
    return true;
  }
  if (omb::prbbetasmallsecond(x, b, a, 1, &tail) == 0 && tail <= 0.5) {
    *result = 1.0 - std::fmax(0.0, tail);
    return true;
  }
  const double lo = std::min(df1, df2), hi = std::max(df1, df2);
  // (the far points of a large degrees of freedom beside a small one: the
  // chi-square limit, where the library's tails would overflow)
  const bool far = x <= 1e-100 || x >= 1e100;
  if (hi >= 1e20 || (far && hi >= 1e7 && lo <= 1e-7 * hi)) return fisherhuge(x, df1, df2, result);
  if (omb::prbftails(x, df1, df2, &lower, &upper) != 0) return false;
  *result = lower;
  return true;
}

namespace {

// x held behind a barrier: an operation on the value returned is not formed
// ahead of the test that guards it.
double heldback(double x) {
  __asm__ volatile("" : "+m"(x));
  return x;
}

// Both tails of a distribution of the language as its function gives it:
// which = 1 chi-square at x with m degrees of freedom, 2 Student's t at x
// with m, 3 and 4 F at x with m and n.  The upper tail of t is the lower at
// -t, that of F(m, n) at x the lower of F(n, m) at 1/x; that of the
// chi-square is the library's own in the range the function reads it from.
bool functiontails(int which, double x, double m, double n, double* lower, double* upper) {
  if (which == 1) {
    if (m >= 1e-20 && m < 1e20) return x >= 0.0 && m > 0.0 && omb::prbchitails(x, m, lower, upper) == 0;
    if (!probchi(x, m, lower)) return false;
    *upper = 1.0 - *lower;
    return true;
  }
  if (which == 2) return probt(x, m, lower) && probt(-x, m, upper);
  if (!probf(x, m, n, lower)) return false;
  if (x >= 1e-300 && x <= 1e300) return probf(1.0 / heldback(x), n, m, upper);
  *upper = 1.0 - *lower;
  return true;
}

}  // namespace

bool probshapeslope(int which, const double* args, double* result) {
  if (which < 1 || which > 4) return false;
  const double x = args[0];
  double df[2] = {args[1], which >= 3 ? args[2] : 0.0};
  const int k = which == 4 ? 1 : 0;
  const double nu = df[k];
  double lower = 0.0, upper = 0.0;
  if (!functiontails(which, x, df[0], df[1], &lower, &upper)) return false;
  // the smaller tail s, and the sign of its share of the function
  const bool below = lower <= upper;
  const double s = below ? lower : upper;
  if (!(s > 0.0) || !(nu >= 1e-290 && nu <= 1e290)) {
    // a tail of 0 does not move in the doubles; the function at degrees of
    // freedom beyond these is its limit, which does not move with them
    *result = 0.0;
    return true;
  }
  // ln s at nu e^u
  auto logtail = [&](double u, double* value) {
    double moved[2] = {df[0], df[1]};
    moved[k] = nu * std::exp(u);
    double lo = 0.0, up = 0.0;
    if (!functiontails(which, x, moved[0], moved[1], &lo, &up)) return false;
    const double t = below ? lo : up;
    if (!(t > 0.0) || std::isinf(t)) return false;
    *value = std::log(heldback(t));
    return true;
  };
  // d ln s / d ln nu by central differences of steps h, h/2, h/4, h/8 and
  // Richardson's extrapolation to order h^8.  The step is the smaller of
  // 1/8 and half the inverse of the scale on which ln s moves (its slope and
  // the square root of its curvature, read from a step of 2^-10), so that no
  // point of the stencil leaves the tail's range and the truncation stays
  // near h^8 / 9! of the slope; the rounding of ln s, of relative size 1e-15
  // at most, adds about 1e-13 of the slope.  (A tail that is 1 less the
  // other, as the chi-square's upper one at a tiny degrees of freedom, has a
  // larger noise: read over a much shorter step, that noise passed for
  // curvature and made the step needlessly short.)
  const double l0 = std::log(s);
  const double delta = 0x1p-10;
  double lp = 0.0, lm = 0.0;
  double scale = 1.0;
  if (logtail(delta, &lp) && logtail(-delta, &lm)) {
    const double slope = (lp - lm) / (2.0 * delta);
    const double curve = (lp - 2.0 * l0 + lm) / (delta * delta);
    scale = std::max({1.0, std::fabs(slope), std::sqrt(std::fabs(curve))});
  }
  double h = std::min(0.125, 0.5 / scale);
  double table[4][4] = {};
  bool done = false;
  for (int attempt = 0; attempt < 8 && !done; ++attempt, h *= 0.125) {
    done = true;
    for (int i = 0; i < 4 && done; ++i) {
      const double step = std::ldexp(h, -i);
      double up = 0.0, down = 0.0;
      done = logtail(step, &up) && logtail(-step, &down);
      table[i][0] = (up - down) / (2.0 * step);
      for (int j = 1; j <= i; ++j)
        table[i][j] = table[i][j - 1] + (table[i][j - 1] - table[i - 1][j - 1]) / (std::ldexp(1.0, 2 * j) - 1.0);
    }
  }
  if (!done) return false;
  // d s / d nu = s (d ln s / d ln nu) / nu, with the sign of the tail; a
  // quotient beyond the doubles is not formed
  const double num = s * table[3][3];
  if (nu < 1.0 && std::fabs(num) > 1e300 * nu) return false;
  const double slope = num / heldback(nu);
  *result = below ? slope : -slope;
  return true;
}

namespace {

// e^(-x^2/2) / sqrt(2 pi) with x^2 taken as hi^2 + (2 hi lo + lo^2), hi of
// 24 bits so that hi^2 is exact; 0 where the value is below the smallest
// double.
double normaldensity(double x) {
  const double a = std::fabs(x);
  if (a > 40.0) return 0.0;
  const double hi = static_cast<double>(static_cast<float>(a)), lo = a - hi;
  return 0.3989422804014327 * omb::prbexp(-0.5 * hi * hi) * omb::prbexp(-(hi * lo + 0.5 * lo * lo));
}

}  // namespace

bool trigamma(double x, double* result) { return omb::prbtrigamma(x, result) == 0; }

bool polygamma(int n, double x, double* result) { return omb::prbpolygamma(n, x, result) == 0; }

bool digamma(double x, double* result) { return omb::prbdigammareal(x, result) == 0; }

bool lgammaabs(double x, double* result) {
  if (std::isnan(x) || std::isinf(x) || (x <= 0.0 && x == std::floor(x))) return false;
  int sign = 0;
  *result = ::lgamma_r(x, &sign);
  return true;
}

double pdfnormal(double x) { return normaldensity(x); }

bool probit(double p, double* result) {
  if (!(p > 0.0 && p < 1.0)) return false;
  if (p == 0.5) {
    *result = 0.0;
    return true;
  }
  // the lower half: 1 - p is exact above 0.5, so PROBIT(1 - p) = -PROBIT(p)
  const bool upper = p > 0.5;
  const double r = upper ? 1.0 - p : p;
  double z = omb::prbnorminv(r);
  // Halley steps on Phi(z) = r; near the centre the residual is formed as
  // erf(z / sqrt 2) / 2 + (1/2 - r), which has no cancellation
  for (int step = 0; step < 2; ++step) {
    const double e = r > 0.25 ? 0.5 * omb::prberf(z * 0.7071067811865476) + (0.5 - r) : omb::prbnormcdf(z) - r;
    const double density = normaldensity(z);
    if (!(density > 0.0)) break;
    const double h = e / density;
    z -= h / (1.0 + 0.5 * z * h);
  }
  *result = upper ? -z : z;
  return true;
}

double logistic(double x) {
  // e^x / (1 + e^x) below 0: e^-x would overflow where the value is tiny
  if (x >= 0.0) return 1.0 / (1.0 + omb::prbexp(-x));
  const double e = omb::prbexp(x);
  return e / (1.0 + e);
}

namespace {

// A unit written as a decimal: m * 10^e with m an integer of at most 17
// digits, the shortest that reads back as the unit.
struct DecimalUnit {
  double unit = 0.0;
  double mantissa = 0.0;
  int exponent = 0;
};

DecimalUnit decimalunit(double unit) {
  DecimalUnit d;
  d.unit = unit;
  char text[40];
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*e", digits - 1, unit);
    if (std::strtod(text, nullptr) != unit) continue;
    // "d.ddddde+XX": the digits as an integer, the exponent less the
    // places after the point
    double m = 0.0;
    const char* c = text;
    for (; *c != 'e'; ++c)
      if (*c >= '0' && *c <= '9') m = 10.0 * m + (*c - '0');
    d.mantissa = m;
    d.exponent = std::atoi(c + 1) - (digits - 1);
    return d;
  }
  d.mantissa = 0.0;  // not found: no decimal form
  return d;
}

}  // namespace

bool roundunit(double x, double unit, double* result) {
  if (!(unit > 0.0) || std::isinf(unit)) return false;
  // the unit below the spacing of doubles at x: x is the nearest double to
  // every multiple within half a unit of it (and x / unit might overflow)
  if (std::fabs(x) / 9007199254740992.0 >= unit) {
    *result = x;
    return true;
  }
  const double q = x / unit;
  double n = std::round(q);
  // a tie written in decimals lies within the roundings of x, the unit and
  // the quotient of the half: it goes away from zero
  const double whole = std::trunc(q);
  if (std::fabs(std::fabs(q - whole) - 0.5) <= 2.0 * 2.220446049250313e-16 * std::fabs(q))
    n = whole + (q < 0.0 ? -1.0 : 1.0);
  // a quotient of 2^50 or more keeps too few digits after its point to
  // tell the nearest multiple: the remainder x - n unit, exact (the product
  // is not rounded before the subtraction, whose result is a double) where
  // x and n unit are as near as this, says which way to go
  if (std::fabs(q) >= 0x1p50) {
    for (int step = 0; step < 4; ++step) {
      const double r = std::fma(-n, unit, x);
      if (2.0 * std::fabs(r) < unit || (2.0 * std::fabs(r) == unit && (r < 0.0) != (x < 0.0))) break;
      n += r < 0.0 ? -1.0 : 1.0;
    }
  }
  if (n == 0.0) {
    *result = 0.0 * x;  // keeps the sign of x
    return true;
  }
  // n times the decimal unit, rounded once: n m exact, then one
  // multiplication or division by an exact power of ten
  thread_local DecimalUnit last;
  if (last.unit != unit) last = decimalunit(unit);
  static constexpr double kTen[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const double nm = n * last.mantissa;
  if (last.mantissa > 0.0 && std::fabs(nm) < 9007199254740992.0 && last.exponent >= -22 && last.exponent <= 22) {
    *result = last.exponent >= 0 ? nm * kTen[last.exponent] : nm / kTen[-last.exponent];
    return true;
  }
  // a power of ten that is not a double: n m and the exponent read as
  // the decimal they write, rounded once
  if (last.mantissa > 0.0 && std::fabs(nm) < 9007199254740992.0) {
    char text[48];
    std::snprintf(text, sizeof text, "%.0fe%d", nm, last.exponent);
    *result = std::strtod(text, nullptr);
    return true;
  }
  *result = n * unit;
  return true;
}

}  // namespace kelpix
