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

// ln Gamma(x + b) - ln Gamma(x) - b c for x >= 1 and 0 < b <= kSmallShape, given
// psi(x) - c as psic: the Taylor series in b to its sixth term,
//   b (psi(x) - c) + b^2/2 psi'(x) + ... + b^6/720 psi^(5)(x),
// whose first omitted term is below b^7 zeta(7)/7 (1e-19 of b here).
constexpr double kSmallShape = 1e-3;
// The largest small shape whose tail the series below gives.
constexpr double kSeriesShape = 0.5;

double lgammastep(double x, double b, double psic) {
  double p1 = 0.0, p2 = 0.0, p3 = 0.0, p4 = 0.0, p5 = 0.0;
  kelpix::trigamma(x, &p1);
  kelpix::polygamma(2, x, &p2);
  kelpix::polygamma(3, x, &p3);
  kelpix::polygamma(4, x, &p4);
  kelpix::polygamma(5, x, &p5);
  return b * (psic + b / 2.0 * (p1 + b / 3.0 * (p2 + b / 4.0 * (p3 + b / 5.0 * (p4 + b / 6.0 * p5)))));
}

// ln Gamma(x + b) - ln Gamma(x) - b ln x for x > 0 and kSmallShape < b <= 1/2:
// x raised by the recurrence to y >= 20 (each step a log1p(b/(x + k))),
// then Stirling's series, whose difference at y + b and y is
//   (y - 1/2 + b) log1p(b/y) - b + [the difference of its 1/(12 y) - ...]
// with no term of the size of y ln y; the first omitted term of the series
// moves by below 1e-17 of b.
double lgammarise(double x, double b) {
  double y = x, steps = 0.0;
  int n = 0;
  while (y < 20.0) {
    steps += std::log1p(b / y);
    y += 1.0;
    ++n;
  }
  const double yb = y + b;
  auto power = [](double v, int k) {
    double r = 1.0;
    for (int j = 0; j < k; ++j) r /= v;
    return r;
  };
  const double series = -(b / 12.0) / y / yb - (power(yb, 3) - power(y, 3)) / 360.0 +
                        (power(yb, 5) - power(y, 5)) / 1260.0 - (power(yb, 7) - power(y, 7)) / 1680.0 +
                        (power(yb, 9) - power(y, 9)) / 1188.0;
  const double high = (y - 0.5 + b) * std::log1p(b / y) - b + series;
  // back to x: less the steps, and b ln(y/x) for the power of y
  return high + (n > 0 ? b * std::log1p(n / x) : 0.0) - steps;
}

// The odds z/(1 - z) = r f (or r / f) of the beta variable at an F
// statistic, with its logarithm; the odds are formed only where they lie
// inside the range (beyond it they are infinity or 0, flagged by no
// condition, and the logarithm carries them).
struct Odds {
  double q = 0.0, lnq = 0.0;
  double lnpq = 0.0;  // ln(a/q), a the shape beside the small one b: b/f, or b f inverted
};

Odds oddsof(double a, double b, double f, bool inverse) {
  Odds o;
  const double lnr = std::log(a) - std::log(b);
  o.lnq = inverse ? lnr - std::log(f) : lnr + std::log(f);
  if (std::fabs(o.lnq) < 700.0 && std::fabs(lnr) < 700.0)
    o.q = inverse ? (a / b) / f : (a / b) * f;
  else
    o.q = o.lnq > 709.0 ? std::numeric_limits<double>::infinity() : (o.lnq < -745.0 ? 0.0 : std::exp(o.lnq));
  // the quotient itself where it is a normal number: its logarithm keeps
  // its digits where ln p and ln q are large and nearly equal
  const double lnf = std::log(f);
  const double lnb = std::log(b);
  const double pq = inverse ? (lnb + lnf < 700.0 ? b * f : 0.0) : (lnb - lnf < 700.0 ? b / f : 0.0);
  o.lnpq = std::isnormal(pq) ? std::log(pq) : (inverse ? lnb + lnf : lnb - lnf);
  return o;
}

// I_z(p, q) for a small second shape, q <= kSeriesShape, at odds
// z/(1 - z) at least (p + 1)/(q + 1): the side where the lower tail is the
// small one while the continued fraction converges on the upper.  With
// w = 1 - z and the binomial series of (1 - t)^(p - 1) integrated,
//   I_z(p, q) = 1 - w^q / G (1 + q T),  T = sum_j c_j w^j / (j + q),
// c_j = (1 - p)(2 - p)...(j - p)/j!, G = q B(p, q) = e^(lnG); written with
// D = lnG - q ln w as  -expm1(-D) - e^(-D) q T,  where D and q T are both of
// the size of q and the value is formed without 1 less anything near 1.
// The terms of D of the size of q ln p cancel: they are taken together as
// q ln(p w) and q (psi(p) - ln p).  The series terms fall at least as
// (p w)^j / j! (p w is below about 1 on this side) and w^j below p = 1.
double smallsecond(double p, double q, const Odds& odds) {
  constexpr double kEuler = 0.5772156649015329;
  constexpr double kZeta[7] = {0, 0, 1.6449340668482264, 1.2020569031595942, 1.0823232337111382,
                               1.0369277551433699, 1.0173430619844491};
  // w, ln w and ln(p w) without forming 1 - z
  double w = 0.0, lnw = 0.0, lnpw = 0.0;
  if (odds.q < 1e300) {
    w = 1.0 / (1.0 + odds.q);
    lnw = -std::log1p(odds.q);
    lnpw = p >= 1.0 ? std::log(p / (1.0 + odds.q)) : 0.0;
  } else {
    lnw = -odds.lnq;
    w = lnw < -745.0 ? 0.0 : std::exp(lnw);
    lnpw = odds.lnpq;
  }
  double t = 1.0, sum = 0.0;
  for (int j = 1; j <= 5000 && w > 0.0; ++j) {
    t *= (j - p) * w / j;
    const double term = t / (j + q);
    sum += term;
    if (term == 0.0 || std::fabs(term) <= 1e-17 * std::fabs(sum)) break;
  }
  if (q > kSmallShape) {
    const double lnp = std::log(p);
    const double dm = lgammarise(1.0, q) - lgammarise(p, q) - (p >= 1.0 ? q * lnpw : q * (lnp + lnw));
    return -std::expm1(-dm) - std::exp(-dm) * q * sum;
  }
  // ln Gamma(1 + q) by its series
  const double lngamma1q =
      q * (-kEuler + q * (kZeta[2] / 2.0 - q * (kZeta[3] / 3.0 - q * (kZeta[4] / 4.0 - q * (kZeta[5] / 5.0 - q * kZeta[6] / 6.0)))));
  double d = 0.0;
  if (p >= 1.0) {
    // ln Gamma(p + q) - ln Gamma(p) - q ln p with psi(p) - ln p
    double psi = 0.0;
    kelpix::digamma(p, &psi);
    const double ip = 1.0 / p;
    const double psiless = p < 1e3 ? psi - std::log(p) : -ip * (0.5 + ip * (1.0 / 12.0 - ip * ip / 120.0));
    d = lngamma1q - lgammastep(p, q, psiless) - q * lnpw;
  } else {
    // Gamma(p) = Gamma(p + 1)/p and Gamma(p + q) = Gamma(p + 1 + q)/(p + q)
    double psi = 0.0;
    kelpix::digamma(p + 1.0, &psi);
    d = lngamma1q - lgammastep(p + 1.0, q, psi) + std::log1p(q / p) - q * lnw;
  }
  return -std::expm1(-d) - std::exp(-d) * q * sum;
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
  if (b <= kSeriesShape) {
    const Odds o = oddsof(a, b, x, false);
    if (o.q >= (a + 1.0) / (b + 1.0)) {
      const double lower = smallsecond(a, b, o);
      if (lower <= 0.5) {
        *result = std::fmax(0.0, lower);
        return true;
      }
    }
  }
  if (a <= kSeriesShape) {
    const Odds o = oddsof(b, a, x, true);
    if (o.q >= (b + 1.0) / (a + 1.0)) {
      const double upper = smallsecond(b, a, o);
      if (upper <= 0.5) {
        *result = 1.0 - std::fmax(0.0, upper);
        return true;
      }
    }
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

constexpr double kPi = 3.141592653589793;
// The positive root of psi less the double nearest it.
constexpr double kDigammaRootLow = 9.549995429965697e-17;

// psi'(x) for x > 0: sum 1/(x + k)^2 for k below the shift, then the
// asymptotic series 1/z + 1/(2 z^2) + sum B_2k / z^(2k+1) at z >= 20, where
// its first omitted term is below 1e-19 of the value.  The recurrence terms
// are added from the smallest up; each is the square of 1/(x + k), so a
// value beyond the range overflows where it is (no division by zero).
double trigammapositive(double x) {
  int shift = 0;
  while (x + shift < 20.0) ++shift;
  const double iz = 1.0 / (x + shift), r = iz * iz;
  double value = iz + 0.5 * r +
                 (r * iz) * (1.0 / 6 - r * (1.0 / 30 - r * (1.0 / 42 - r * (1.0 / 30 - r * (5.0 / 66 - r * (691.0 / 2730 - r * (7.0 / 6)))))));
  for (int k = shift - 1; k >= 0; --k) {
    const double ik = 1.0 / (x + k);
    value += ik * ik;
  }
  return value;
}

// x less the integer nearest it, exactly (|x| below 2^52 is not an integer
// here): sin and cos of pi times it keep the digits that pi x rounded loses.
double fromnearestinteger(double x) { return x - std::nearbyint(x); }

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

bool trigamma(double x, double* result) {
  if (std::isnan(x) || std::isinf(x) || (x <= 0.0 && x == std::floor(x))) return false;
  if (x > 0.0) {
    *result = trigammapositive(x);
    return true;
  }
  // reflection: psi'(x) + psi'(1 - x) = pi^2 / sin^2(pi x)
  const double q = kPi / std::sin(kPi * fromnearestinteger(x));
  *result = q * q - trigammapositive(1.0 - x);
  return true;
}

namespace {

// psi^(n)(x) for x > 0 and 2 <= n <= 5: (-1)^(n+1) n! times the sum of
// 1/(x + k)^(n+1) for k below the shift, then the asymptotic series
// (-1)^(n+1) [(n-1)!/z^n + n!/(2 z^(n+1)) + sum B_2k (2k+n-1)!/(2k)! / z^(2k+n)]
// at z >= 20, whose first omitted term (k = 8) is below 6e-17 of the value
// for n <= 5.  Powers are taken of 1/z and 1/(x + k), so a value below the
// smallest double underflows and one beyond the range overflows where it is.
double polygammapositive(int n, double x) {
  static constexpr double kBernoulli[8] = {1.0 / 6, -1.0 / 30, 1.0 / 42, -1.0 / 30, 5.0 / 66, -691.0 / 2730, 7.0 / 6,
                                           -3617.0 / 510};
  int shift = 0;
  while (x + shift < 20.0) ++shift;
  const double iz = 1.0 / (x + shift), r = iz * iz;
  double nfact = 1.0;  // n!
  for (int k = 2; k <= n; ++k) nfact *= k;
  // the series in 1/z^2 from its smallest term up, term k
  // B_2k (2k+n-1)!/(2k)! r^k
  double series = 0.0;
  for (int k = 7; k >= 1; --k) {
    double c = kBernoulli[k - 1];
    for (int j = 2 * k + 1; j <= 2 * k + n - 1; ++j) c *= j;  // (2k+n-1)!/(2k)!
    series = (series + c) * r;
  }
  double izn = 1.0;  // 1/z^n
  for (int k = 0; k < n; ++k) izn *= iz;
  double value = izn * (nfact / n + 0.5 * nfact * iz + series);
  for (int k = shift - 1; k >= 0; --k) {
    const double ik = 1.0 / (x + k);
    double p = ik;
    for (int j = 0; j < n; ++j) p *= ik;
    value += nfact * p;
  }
  return n % 2 == 0 ? -value : value;
}

}  // namespace

bool polygamma(int n, double x, double* result) {
  if (n < 2 || n > 5 || std::isnan(x) || std::isinf(x) || (x <= 0.0 && x == std::floor(x))) return false;
  if (x > 0.0) {
    *result = polygammapositive(n, x);
    return true;
  }
  // reflection, psi(1 - x) - psi(x) = pi cot(pi x) differentiated n times:
  // psi^(n)(x) = (-1)^n psi^(n)(1 - x) - pi^(n+1) P_n(cot(pi x)), where
  // P_0(c) = c and P_(k+1)(c) = -(1 + c^2) P_k'(c) are the derivatives of
  // the cotangent as polynomials in it (coefficients below, lowest first)
  // (cos(pi d) from sin(pi (1/2 - |d|)), exact where that is, so the
  // cotangent is 0 at the half-integers)
  const double d = fromnearestinteger(x), ad = std::fabs(d);
  const double c = (ad > 0.25 ? std::sin(kPi * (0.5 - ad)) : std::cos(kPi * d)) / std::sin(kPi * d);
  double poly[7] = {0.0, 1.0};
  for (int k = 0; k < n; ++k) {
    double next[7] = {};
    for (int j = 1; j <= k + 1; ++j) {
      const double dj = j * poly[j];  // the coefficient of c^(j-1) of P_k'
      next[j - 1] -= dj;
      next[j + 1] -= dj;
    }
    std::copy(next, next + 7, poly);
  }
  double pc = 0.0;
  for (int j = n + 1; j >= 0; --j) pc = pc * c + poly[j];
  double pin = kPi;
  for (int k = 0; k < n; ++k) pin *= kPi;
  const double reflected = polygammapositive(n, 1.0 - x);
  *result = (n % 2 == 0 ? reflected : -reflected) - pin * pc;
  return true;
}

bool digamma(double x, double* result) {
  if (std::isnan(x) || std::isinf(x) || (x <= 0.0 && x == std::floor(x))) return false;
  double acc = 0.0;
  if (x < 0.0) {
    // reflection: psi(x) = psi(1 - x) - pi cot(pi x)
    const double d = fromnearestinteger(x);
    acc = -kPi * std::cos(kPi * d) / std::sin(kPi * d);
    x = 1.0 - x;
  } else if (x < 1.0) {
    // recurrence: psi(x) = psi(x + 1) - 1/x, also next to the pole at 0
    acc = -1.0 / x;
    x += 1.0;
  }
  double psi = 0.0;
  if (omb::prbdigamma(x, &psi) != 0) return false;
  // The library's form on [1, 2] is taken about the double nearest the
  // root of psi; the root lies 9.55e-17 above it, which is all of the
  // value next to the root: psi moves by psi' times the shift.
  if (x >= 1.0 && x <= 2.0) psi -= kDigammaRootLow * trigammapositive(x);
  *result = acc + psi;
  return true;
}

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
