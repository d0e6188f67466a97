// Both tails of the beta, F, Student's t, gamma and chi-square
// distributions at any shapes, the smaller tail computed directly and never
// as 1 minus the other, and no 1 - x formed.
//
// The beta distribution of shapes a and b is taken at the point whose F
// statistic (of F(2a, 2b)) is f: z = a f/(a f + b) and 1 - z = b/(a f + b)
// are each a quotient of the statistic, and the density of ln F,
// z^a (1 - z)^b / B(a, b), is written about the centre p0 = a/(a + b) as
//   (z/p0)^a ((1 - z)/q0)^b  times  p0^a q0^b / B(a, b),
// where z/p0 - 1 and (1 - z)/q0 - 1 are multiples of f - 1, which the caller
// forms exactly where it can (the F statistic itself, (|t| - 1)(|t| + 1) for
// t).  About the centre the linear terms of the two logarithms cancel and
// ln(1 + s) - s is taken instead; far from it the factors are powers; the
// second factor has no large terms.  So the only rounding that grows with
// the tail is that of the point itself.  A tail is that density times a
// continued fraction wherever the fraction converges, and otherwise (two
// large shapes near the centre) the integral of the density of ln F on
// panels of a 20-point Gauss rule, from the point outward.  The gamma tails
// are the same in the gamma's own terms: a power series below the shape, a
// continued fraction above it, and near the centre of a large shape the
// integral in standard units.
//
// Every sum runs in a fixed order: the values do not depend on the thread
// count.  Pure; may run concurrently.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "prb/prb.h"
#include "prb/prb_internal.h"

namespace omb {
namespace {

using namespace prbdetail;

constexpr double kPi = 3.141592653589793;
constexpr double kLn2Pi = 1.8378770664093453;
// Shapes from which Stirling's series gives ln Gamma to full precision.
constexpr double kStirlingShape = 10.0;
// Steps of a continued fraction or terms of a series before the integral
// takes over.  Near the centre they grow as the square root of the shape,
// and the fraction's forward recurrence loses about an ulp in every few
// steps (near 1e-13 after 300), so the integral, whose rounding does not
// grow, takes the longer ones.
constexpr int32_t kExpansionLimit = 120;
// A product of factors is kept when it lies inside these; outside, the
// factors are multiplied as logarithms.
constexpr double kProductLow = 1e-305, kProductHigh = 1e305;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// u^3/3 + u^5/5 + ..., the odd series of ln((1 + u)/(1 - u))/2 less u,
// for |u| up to about 2/3.
double oddtail(double u) {
  const double u2 = u * u;
  double power = u * u2, sum = 0.0;
  for (int k = 3; k < 200; k += 2) {
    const double term = power / k;
    sum += term;
    if (std::fabs(term) <= 1e-17 * std::fabs(sum)) break;
    power *= u2;
  }
  return sum;
}

// ln(1 + s) - s.  Near 0 as -s^2/(2 + s) + 2 (u^3/3 + u^5/5 + ...) with
// u = s/(2 + s); no term of it cancels another by more than a sixth.
double log1pmx(double s) {
  if (s < -0.5 || s > 1.0) return std::log1p(s) - s;
  return -s * s / (2.0 + s) + 2.0 * oddtail(s / (2.0 + s));
}

// 20-point Gauss-Legendre nodes and weights on [-1, 1], found once by
// Newton's method on the Legendre polynomial.
struct GaussRule {
  std::array<double, 20> node{}, weight{};
  GaussRule() {
    constexpr int n = 20;
    for (int i = 0; i < n; ++i) {
      double x = std::cos(kPi * (i + 0.75) / (n + 0.5)), derivative = 0.0;
      for (int it = 0; it < 100; ++it) {
        double p0 = 1.0, p1 = x;
        for (int k = 2; k <= n; ++k) {
          const double p2 = ((2.0 * k - 1.0) * x * p1 - (k - 1.0) * p0) / k;
          p0 = p1;
          p1 = p2;
        }
        derivative = n * (x * p1 - p0) / (x * x - 1.0);
        const double step = p1 / derivative;
        x -= step;
        if (std::fabs(step) < 1e-16) break;
      }
      node[i] = x;
      weight[i] = 2.0 / ((1.0 - x * x) * derivative * derivative);
    }
  }
};

const GaussRule& gaussrule() {
  static const GaussRule rule;
  return rule;
}

// A power and an exponential whose results may leave the range: a result
// beyond it is infinity (or 0) without a floating-point condition, for the
// product below to take its logarithms instead.
double rangedexp(double x) { return x > 700.0 ? kInfinity : (x < -745.0 ? 0.0 : std::exp(x)); }
double rangedpow(double base, double exponent) {
  const double logvalue = exponent * std::log(base);
  return logvalue > 700.0 ? kInfinity : (logvalue < -745.0 ? 0.0 : std::pow(base, exponent));
}

// A value the compiler must take as it stands where this is reached: an
// empty instruction it may neither drop nor move.  A compiler may evaluate
// both sides of a choice between cheap operations ahead of the test; the
// side that the test rules out would then raise the very condition the test
// avoids.
double kept(double x) {
  __asm__ volatile("" : "+m"(x));
  return x;
}

// A quotient and a product of positive numbers, infinity (without a
// floating-point condition) where they would leave the range.
double rangedquotient(double num, double den) {
  if (den <= num / kDblMax) return kInfinity;
  return kept(num) / den;
}
double rangedproduct(double first, double second) {
  if (first > 1.0 && second > kDblMax / first) return kInfinity;
  return kept(first) * second;
}

// A product of factors, or e^(sum of their logarithms) when a factor or the
// product would leave the normal range (a subnormal factor has lost digits).
// The factors are multiplied only when the sum shows that the product stays
// inside the range, so no partial product overflows.
double product(double first, double second, double third, double logsum) {
  auto normal = [](double v) { return v >= kDblMin && v <= kDblMax; };
  if (normal(first) && normal(second) && normal(third) && logsum > -702.0 && logsum < 702.0) {
    const double p = first * second * third;
    if (p > kProductLow && p < kProductHigh) return p;
  }
  return std::exp(logsum);
}

// ---------------------------------------------------------------------------
// The beta family in F form
// ---------------------------------------------------------------------------

// ln(p0^a q0^b / B(a, b)) with p0 = a/(a + b), q0 = b/(a + b), formed with no
// terms of the size of a ln a.
double lncentre(double a, double b) {
  if (a >= kStirlingShape && b >= kStirlingShape)
    return 0.5 * (std::log(a) + std::log(b) - std::log(a + b) - kLn2Pi) + prbstirling(a + b) - prbstirling(a) -
           prbstirling(b);
  // one small shape s beside a large one l: p0^s q0^l / B = s^s e^-s / Gamma(s)
  // (1 + s/l)^(-1/2) e^(stirling(s + l) - stirling(l))
  if (a >= kStirlingShape || b >= kStirlingShape) {
    const double s = std::min(a, b), l = std::max(a, b);
    const double gamma = std::tgamma(s);
    const double head = std::isfinite(gamma) ? std::log(std::pow(s, s) / gamma) : s * std::log(s) - prblgamma(s);
    return head - s - 0.5 * std::log1p(s / l) + prbstirling(s + l) - prbstirling(l);
  }
  // two small shapes: one product of powers and gamma functions (where the
  // gamma functions of the shapes stay inside the range)
  const double p0 = a / (a + b), q0 = b / (a + b);
  if (std::min(a, b) > 1e-150) {
    const double c = std::pow(p0, a) * std::pow(q0, b) * std::tgamma(a + b) / (std::tgamma(a) * std::tgamma(b));
    if (c > kProductLow && c < kProductHigh) return std::log(c);
  }
  return a * std::log(p0) + b * std::log(q0) - prblgamma(a) - prblgamma(b) + prblgamma(a + b);
}

struct BetaShapes {
  double a = 0, b = 0;
  double lnc = 0;  // lncentre(a, b)
};

// The terms of the density of ln F at the statistic f, given f - 1 as fm1:
// ln(z/p0) and ln((1 - z)/q0) with their arguments of log1p.
struct BetaTerms {
  double sa = 0, sb = 0;    // z/p0 - 1 and (1 - z)/q0 - 1
  double lna = 0, lnb = 0;  // their logarithms
  bool centred = false;     // both within a half of 1
};

BetaTerms betaterms(const BetaShapes& s, double f, double fm1) {
  BetaTerms t;
  const double a = s.a, b = s.b;
  const double den = rangedproduct(a, f) + b;
  if (!std::isfinite(den)) {
    // f beyond the range: z = 1 to working precision
    t.sa = b / a;
    t.sb = -1.0;
    t.lna = std::log1p(b / a);
    t.lnb = std::log(a + b) - std::log(a) - std::log(f);
    return t;
  }
  // (f - 1)/den first: b (f - 1) alone may leave the range
  t.sa = b * (fm1 / den);
  t.sb = -a * (fm1 / den);
  t.centred = std::fabs(t.sa) <= 0.5 && std::fabs(t.sb) <= 0.5;
  t.lna = std::fabs(t.sa) <= 0.5 ? std::log1p(t.sa) : std::log(f / den * (a + b));
  t.lnb = std::fabs(t.sb) <= 0.5 ? std::log1p(t.sb) : std::log((a + b) / den);
  return t;
}

// ln of the density of ln F: ln(z^a (1 - z)^b / B(a, b)).
double lnfdensity(const BetaShapes& s, double f, double fm1) {
  const BetaTerms t = betaterms(s, f, fm1);
  if (t.centred) return s.a * log1pmx(t.sa) + s.b * log1pmx(t.sb) + s.lnc;
  return s.a * t.lna + s.b * t.lnb + s.lnc;
}

// The density of ln F itself; far from the centre its two factors are
// powers of quotients of the statistic, so that their rounding does not grow
// with the size of their logarithms.
double fdensity(const BetaShapes& s, double f, double fm1) {
  const BetaTerms t = betaterms(s, f, fm1);
  if (t.centred) return std::exp(s.a * log1pmx(t.sa) + s.b * log1pmx(t.sb) + s.lnc);
  const double a = s.a, b = s.b;
  const double den = rangedproduct(a, f) + b;
  if (std::isinf(den)) return rangedexp(a * t.lna + b * t.lnb + s.lnc);
  const double first = std::fabs(t.sa) <= 0.5 ? rangedexp(a * t.lna) : rangedpow(f / den * (a + b), a);
  const double second = std::fabs(t.sb) <= 0.5 ? rangedexp(b * t.lnb) : rangedpow((a + b) / den, b);
  return product(first, second, rangedexp(s.lnc), a * t.lna + b * t.lnb + s.lnc);
}

// I_y(p, q) from the density of ln F at the point, xdensity =
// y^p (1 - y)^q / B(p, q), and the odds r = (1 - y)/y, by the library's
// continued fraction (taken at p + 1 for p < 1 and brought back by
// I_y(p, q) = I_y(p + 1, q) + y^p (1 - y)^q / (p B(p, q))); y itself is never
// needed.  False when the fraction has not settled within the limit.
bool betafractiontail(double xdensity, double r, double p, double q, double* tail) {
  const bool shifted = p < 1.0;
  const double ps = shifted ? p + 1.0 : p;
  const BetaFraction fraction = betafractionodds(r, ps, q, 2.3e-16, kExpansionLimit);
  if (!fraction.converged) return false;
  if (shifted)
    *tail = xdensity / p * (1.0 + (p + q) / (r * (p + 1.0)) * fraction.value);
  else
    *tail = xdensity * (1.0 + 1.0 / r) * fraction.value / p;
  return true;
}

// The lower (side < 0) or upper (side > 0) tail of ln F beyond ln f: the
// density is integrated from the point away from the centre on panels of a
// 20-point Gauss rule, each no wider than the spread of ln F and than the
// integrand takes to fall by e^-2, until what is left cannot show.  The
// nodes are f e^u with u measured from the point, so the point is exact.
// The density of ln F is log-concave with exponential tails of rates a
// (left) and b (right) and no singular end whatever the shapes.
double ftailintegral(const BetaShapes& s, double f, double fm1, int side) {
  const GaussRule& rule = gaussrule();
  const double a = s.a, b = s.b;
  const double spread = std::sqrt(1.0 / a + 1.0 / b);
  const double ln0 = lnfdensity(s, f, fm1);
  const double direction = side < 0 ? -1.0 : 1.0;
  auto at = [&](double u) {
    // the statistic f e^u and f e^u - 1
    const double e = std::expm1(u);
    return std::pair<double, double>{f + f * e, fm1 + f * e};
  };
  auto relative = [&](double u) {
    const auto [fu, fum1] = at(u);
    return std::exp(lnfdensity(s, fu, fum1) - ln0);
  };
  // the slope of the log density at u: a - (a + b) z
  auto rate = [&](double u) {
    const double fu = at(u).first;
    return std::fabs(a - (a + b) * (a * fu / (a * fu + b)));
  };
  double sum = 0.0, u = 0.0;
  for (int panel = 0; panel < 100000; ++panel) {
    const double width = std::min(spread, 2.0 / std::max(rate(u), 1e-300));
    const double next = u + direction * width;
    double part = 0.0;
    for (int k = 0; k < 20; ++k) part += rule.weight[k] * relative(0.5 * (u + next) + 0.5 * (next - u) * rule.node[k]);
    sum += 0.5 * width * part;
    u = next;
    // what is left beyond u is at most the density there over the rate at
    // which it falls (the density is log-concave past its mode)
    if (relative(u) / std::max(rate(u), 1e-300) <= 1e-18 * sum) break;
  }
  return fdensity(s, f, fm1) * sum;
}

// The direct tail of the F form on one side: the continued fraction when it
// converges, the integral otherwise.
double ftail(const BetaShapes& s, double f, double fm1, int side) {
  const double a = s.a, b = s.b;
  double tail = 0.0;
  // the odds of the side's own variable: (1 - z)/z = b/(a f), z/(1 - z) = a f/b
  // (infinite where they leave the range: the tail is then its leading term)
  if (side < 0 ? betafractiontail(fdensity(s, f, fm1), rangedquotient(b / a, f), a, b, &tail)
               : betafractiontail(fdensity(s, f, fm1), rangedproduct(a / b, f), b, a, &tail))
    return tail;
  return ftailintegral(s, f, fm1, side);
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
  prbtrigamma(x, &p1);
  prbpolygamma(2, x, &p2);
  prbpolygamma(3, x, &p3);
  prbpolygamma(4, x, &p4);
  prbpolygamma(5, x, &p5);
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
    prbdigammareal(p, &psi);
    const double ip = 1.0 / p;
    const double psiless = p < 1e3 ? psi - std::log(p) : -ip * (0.5 + ip * (1.0 / 12.0 - ip * ip / 120.0));
    d = lngamma1q - lgammastep(p, q, psiless) - q * lnpw;
  } else {
    // Gamma(p) = Gamma(p + 1)/p and Gamma(p + q) = Gamma(p + 1 + q)/(p + q)
    double psi = 0.0;
    prbdigammareal(p + 1.0, &psi);
    d = lngamma1q - lgammastep(p + 1.0, q, psi) + std::log1p(q / p) - q * lnw;
  }
  return -std::expm1(-d) - std::exp(-d) * q * sum;
}

// Both tails of F(2a, 2b) at f with f - 1 given: the side on which the
// continued fraction converges is computed directly.
void fboth(double f, double fm1, double a, double b, double* lower, double* upper) {
  BetaShapes s;
  s.a = a;
  s.b = b;
  s.lnc = lncentre(a, b);
  // z below (a + 1)/(a + b + 2), written without forming z: the odds a f/b
  // below (a + 1)/(b + 1)
  const bool lowerside = f < ((a + 1.0) / a) * (b / (b + 1.0));
  if (lowerside) {
    *lower = std::min(1.0, ftail(s, f, fm1, -1));
    *upper = 1.0 - *lower;
  } else if (const double small =
                 b <= 1e-8 * std::min(1.0, a) && a <= 20.0 ? smallsecond(a, b, oddsof(a, b, f, false)) : -1.0;
             small >= 0.0 && small < 0.5) {
    // a tiny second shape: the lower tail, the small one, by its series
    *lower = small;
    *upper = 1.0 - *lower;
  } else {
    *upper = std::min(1.0, ftail(s, f, fm1, 1));
    *lower = 1.0 - *upper;
  }
}

// ---------------------------------------------------------------------------
// The gamma family
// ---------------------------------------------------------------------------

// a (ln(1 + s) - s) at s + slow (-0.8 <= s <= 2, slow below its rounding) as
// hi + lo to about twice the working precision: the exponent of a far tail
// of a large shape is hundreds, and one rounding of it would move the tail
// by more than the tail's own rounding.  ln(1 + s) - s = -s^2/(2 + s) +
// 2 (u^3/3 + u^5/5 + ...) with u = s/(2 + s); the first term, the larger
// by far over that range, is carried in two parts.
void scaledlog1pmx(double a, double s, double slow, double* hi, double* lo) {
  const double t = 2.0 + s, tlow = (2.0 - t) + s + slow;
  const double p = s * s, plow = std::fma(s, s, -p) + 2.0 * s * slow;
  const double q = p / t, qlow = (std::fma(-q, t, p) + plow - q * tlow) / t;
  const double v = 2.0 * oddtail(s / t);
  const double whole = v - q, wholelow = (v - (whole + q)) - qlow;  // |q| > |v|: the sum's error is exact
  *hi = a * whole;
  *lo = std::fma(a, whole, -*hi) + a * wholelow;
}

// y^a e^-y / Gamma(a), the gamma density times y, formed without the large
// terms a ln y and ln Gamma(a): about the centre of a large shape through
// ln(1 + s) - s with y = a (1 + s), far from it as a power of y/a.
double gammaxdensity(double y, double a) {
  if (a >= kStirlingShape) {
    // s = (y - a)/a carried to twice the working precision: the exponent
    // a (ln(1 + s) - s) moves by a s/(1 + s) for each unit of s, so the
    // rounding of s alone would cost a far tail of a large shape digits
    // (1e-13 at a 5,000 beside 1e-280) that y and a do not lose
    const double d = y - a;
    const double dlow = std::fabs(y) >= std::fabs(a) ? (y - d) - a : y - (d + a);
    const double s = d / a;
    const double slow = (std::fma(-s, a, d) + dlow) / a;
    const double scale = std::sqrt(a / (2.0 * kPi)) * std::exp(-prbstirling(a));
    if (s >= -0.8 && s <= 2.0) {
      double hi = 0.0, lo = 0.0;
      scaledlog1pmx(a, s, slow, &hi, &lo);
      if (hi > -700.0) return scale * std::exp(hi) * (1.0 + lo);
      // below e^-700 the scale joins the exponent first, so that a density
      // in the normal range is not formed from one that is not
      const double lnscale = std::log(scale), e = hi + lnscale, elow = (hi - e) + lnscale;
      return std::exp(e) * (1.0 + (lo + elow));
    }
    return product(rangedpow(y / a, a), rangedexp(a - y), scale,
                   a * std::log(y / a) + (a - y) + 0.5 * (std::log(a) - kLn2Pi) - prbstirling(a));
  }
  const double gamma = std::tgamma(a);
  return product(rangedpow(y, a), rangedexp(-y), 1.0 / gamma, a * std::log(y) - y - prblgamma(a));
}

// The lower or upper tail of the gamma of shape a >= kStirlingShape at y:
// with y = a (1 + s) and u = s sqrt(a) the density in u is
//   exp(-stirling(a)) / sqrt(2 pi) * exp(a (ln(1 + s) - s)) / (1 + s),
// nearly the standard normal; it is integrated from the point away from the
// centre on panels of a 20-point Gauss rule, each as wide as the integrand
// takes to fall by e^-2, until what is left cannot show.
double gammatailintegral(double y, double a, int side) {
  const GaussRule& rule = gaussrule();
  const double root = std::sqrt(a);
  const double start = (y - a) / root;  // u at the point
  // The log integrand at u less its value at the point.  s = u/root is
  // carried to twice the working precision, and a (ln(1 + s) - s) in two
  // parts: the exponent is hundreds in a far tail, and it moves by
  // a s^2/(1 + s) times the relative rounding of s, which would otherwise
  // show in the tail's digits.
  struct Level {
    double hi = 0.0, lo = 0.0, log1p = 0.0;
  };
  auto level = [&](double u) {
    Level l;
    const double s = u / root;
    if (s >= -0.8 && s <= 2.0) {
      scaledlog1pmx(a, s, std::fma(-s, root, u) / root, &l.hi, &l.lo);
    } else {
      l.hi = a * log1pmx(s);
    }
    l.log1p = std::log1p(s);
    return l;
  };
  const Level level0 = level(start);
  auto lnintegrand = [&](double u) {
    const Level l = level(u);
    return ((l.hi - level0.hi) + (l.lo - level0.lo)) - (l.log1p - level0.log1p);
  };
  const double ln0 = 0.0;
  const double direction = side < 0 ? -1.0 : 1.0;
  const double floor = -root;  // s = -1
  double sum = 0.0, u = start;
  for (int panel = 0; panel < 100000; ++panel) {
    // the integrand's rate of decay at u (at least that of a unit normal)
    const double s = u / root;
    const double rate = std::fabs(u) / (1.0 + s) + std::fabs(1.0 / (root * (1.0 + s)));
    double width = std::min(1.0, 2.0 / std::max(rate, 1e-300));
    double next = u + direction * width;
    if (side < 0 && next < floor) next = floor;
    width = std::fabs(next - u);
    double part = 0.0;
    for (int k = 0; k < 20; ++k) {
      const double node = 0.5 * (u + next) + 0.5 * (next - u) * rule.node[k];
      part += rule.weight[k] * std::exp(lnintegrand(node) - ln0);
    }
    sum += 0.5 * width * part;
    u = next;
    if (side < 0 && u <= floor) break;
    if (std::exp(lnintegrand(u) - ln0) * (1.0 + 1.0 / std::max(rate, 1e-300)) <= 1e-18 * sum) break;
  }
  // the density in u at the point is y f(y) / (sqrt(a) (1 + s))
  return gammaxdensity(y, a) / (root * (1.0 + start / root)) * sum;
}

// ln Gamma(1 + a) for 0 <= a <= 0.2 by its Taylor series
// -gamma a + sum_k (-1)^k zeta(k) a^k / k, summed from its smallest term (the
// terms fall at least fivefold), so that the value keeps its relative digits
// as a goes to 0, where 1 + a would lose them; beyond, lgamma itself.
double lngamma1p(double a) {
  if (a > 0.2) return std::lgamma(1.0 + a);
  static constexpr double kZeta[24] = {
      1.6449340668482264, 1.2020569031595942, 1.0823232337111381, 1.03692775514337,   1.0173430619844492,
      1.0083492773819229, 1.0040773561979444, 1.0020083928260821, 1.000994575127818,  1.0004941886041194,
      1.000246086553308,  1.0001227133475785, 1.0000612481350588, 1.000030588236307,  1.0000152822594086,
      1.0000076371976379, 1.000003817293265,  1.0000019082127165, 1.0000009539620338, 1.0000004769329869,
      1.0000002384505027, 1.0000001192199259, 1.0000000596081891, 1.0000000298035034};  // zeta(2) .. zeta(25)
  constexpr double kEuler = 0.5772156649015329;
  double sum = 0.0;
  for (int k = 25; k >= 2; --k) sum = kZeta[k - 2] / k - a * sum;
  return a * (a * sum - kEuler);
}

// Q(a, y) of a shape a < 1 at y <= a + 1, where as a goes to 0 it is about
// a E1(y), small beside P: from the series of the lower tail,
//   Q = (1 - y^a / Gamma(1 + a)) - a y^a / Gamma(1 + a) sum_n>=1 (-1)^n y^n / (n! (n + a)),
// the first part as -expm1 of its logarithm a ln y - ln Gamma(1 + a), so
// that no number near 1 is taken from 1.  The sum's terms fall from n = 2
// (y is below 2) and its value is below y in size.
double gammasmallupper(double y, double a) {
  const double lnpower = a * std::log(y) - lngamma1p(a);
  double term = 1.0, sum = 0.0;
  for (int n = 1; n <= 60; ++n) {
    term *= -y / n;
    const double part = term / (n + a);
    sum += part;
    if (std::fabs(part) <= 1e-17 * std::fabs(sum)) break;
  }
  return -std::expm1(lnpower) - a * std::exp(lnpower) * sum;
}

// P(a, y) by its power series y^a e^-y / Gamma(a + 1) sum y^n / ((a + 1) ...
// (a + n)); false when it has not settled within the limit.
bool gammalowerseries(double y, double a, double* p) {
  double term = 1.0, sum = 1.0;
  for (int32_t n = 1; n <= kExpansionLimit; ++n) {
    term *= y / (a + n);
    sum += term;
    if (term <= 1e-17 * sum) {
      *p = gammaxdensity(y, a) / a * sum;
      return true;
    }
  }
  return false;
}

// Q(a, y) by its continued fraction y^a e^-y / Gamma(a) / (y + 1 - a -
// 1 (1 - a)/(y + 3 - a - 2 (2 - a)/(...))), modified Lentz, for y above
// a + 1; false when it has not settled within the limit.
bool gammaupperfraction(double y, double a, double* q) {
  constexpr double tiny = 1e-300;
  // y - a first: it is exact near the centre, where y + 1 would round away
  // the 1 of a large shape
  double b = (y - a) + 1.0, c = 1.0 / tiny, d = 1.0 / b, h = d;
  for (int32_t i = 1; i <= kExpansionLimit; ++i) {
    const double an = -i * (i - a);
    b += 2.0;
    d = an * d + b;
    if (std::fabs(d) < tiny) d = tiny;
    c = b + an / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1.0 / d;
    const double step = d * c;
    h *= step;
    if (std::fabs(step - 1.0) <= 1e-16) {
      *q = gammaxdensity(y, a) * h;
      return true;
    }
  }
  return false;
}

}  // namespace

int32_t prbbetasmallsecond(double f, double a, double b, int32_t inverse, double* lower) {
  if (anynan(f, a) || isnanbits(b) || !(f > 0.0) || std::isinf(f) || !(a > 0.0) || std::isinf(a) || !(b > 0.0) ||
      b > kSeriesShape)
    return 1;
  const Odds o = oddsof(a, b, f, inverse != 0);
  if (!(o.q >= (a + 1.0) / (b + 1.0))) return 1;
  *lower = smallsecond(a, b, o);
  return 0;
}

int32_t prbbetatails(double f, double fm1, double a, double b, double* lower, double* upper) {
  if (anynan(f, fm1) || anynan(a, b) || !(f >= 0.0) || !(a > 0.0) || !(b > 0.0) || std::isinf(a) || std::isinf(b))
    return 1;
  if (f == 0.0 || std::isinf(f)) {
    *lower = f == 0.0 ? 0.0 : 1.0;
    *upper = 1.0 - *lower;
    return 0;
  }
  fboth(f, fm1, a, b, lower, upper);
  return 0;
}

int32_t prbftails(double f, double df1, double df2, double* lower, double* upper) {
  if (isnanbits(f)) return 1;
  return prbbetatails(f, f - 1.0, 0.5 * df1, 0.5 * df2, lower, upper);
}

int32_t prbttails(double t, double df, double* lower, double* upper) {
  if (anynan(t, df) || !(df > 0.0) || std::isinf(df)) return 1;
  if (t == 0.0) {
    *lower = *upper = 0.5;
    return 0;
  }
  // P(|T| > |t|) is the upper tail of F(1, df) at t^2
  const double size = std::fabs(t);
  double below = 0.0, beyond = 0.0;
  if (size <= 1e150) {
    prbbetatails(size * size, (size - 1.0) * (size + 1.0), 0.5, 0.5 * df, &below, &beyond);
  } else {
    // t^2 beyond the range: I_x(df/2, 1/2) at x = df/(df + t^2), whose
    // density factor x^(df/2) (1 - x)^(1/2) / B is taken as df^(df/2) |t|^-df
    const double b = 0.5 * df, x = (df / size) / size;
    const double lnbeta = prblbeta(0.5, b);
    const double lndensity = b * std::log(df) - df * std::log(size) + 0.5 * std::log1p(-x) - lnbeta;
    const double density =
        product(rangedpow(df, b), rangedpow(size, -df), std::sqrt(1.0 - x) / rangedexp(lnbeta), lndensity);
    double tail = 0.0;
    if (std::isinf(size)) {
      beyond = 0.0;
    } else if (2.0 * std::log(size) - std::log(df) > 575.6) {
      // the odds t^2/df beyond 1e250: x is below 1e-250 and the tail is
      // its leading term x^b (1 - x)^(1/2) / (b B(b, 1/2)) to working precision
      beyond = density / b;
    } else if (betafractiontail(density, (size / df) * size, b, 0.5, &tail)) {
      beyond = tail;
    }
    below = 1.0 - beyond;
  }
  // each side of t from the smaller of the two F tails
  const double half = beyond <= below ? 0.5 * beyond : 0.5 - 0.5 * below;
  *lower = t < 0.0 ? half : 1.0 - half;
  *upper = t < 0.0 ? 1.0 - half : half;
  return 0;
}

int32_t prbgammatails(double y, double a, double* lower, double* upper) {
  if (anynan(y, a) || !(y >= 0.0) || !(a > 0.0) || std::isinf(a)) return 1;
  if (y == 0.0 || std::isinf(y)) {
    *lower = y == 0.0 ? 0.0 : 1.0;
    *upper = 1.0 - *lower;
    return 0;
  }
  double tail = 0.0;
  if (y < a + 1.0) {
    if (!gammalowerseries(y, a, &tail)) tail = gammatailintegral(y, a, -1);
    *lower = std::min(1.0, tail);
    // a small shape's upper tail, the smaller, directly
    *upper = a < 1.0 && *lower > 0.5 ? std::max(0.0, gammasmallupper(y, a)) : 1.0 - *lower;
  } else {
    if (!gammaupperfraction(y, a, &tail)) tail = gammatailintegral(y, a, 1);
    *upper = std::min(1.0, tail);
    *lower = 1.0 - *upper;
  }
  return 0;
}

int32_t prbchitails(double x, double df, double* lower, double* upper) {
  if (anynan(x, df)) return 1;
  if (x > 0.0 && x < 1e-290 && df > 0.0 && df < 300.0) {
    // x / 2 would lose digits below the normal range (or be 0): to working
    // precision P = (x/2)^k / Gamma(k + 1) with k = df/2, as e^(-x/2) and
    // the series' later terms are 1 within 1e-290; the power is taken of x
    // itself, exact, and of 1/2
    const double k = 0.5 * df;
    const double lnp = k * (std::log(x) - kLn2) - lngamma1p(k);
    const double p = std::pow(x, k) * std::pow(0.5, k) / std::tgamma(k + 1.0);
    *lower = lnp > -700.0 && std::isnormal(p) ? p : std::exp(lnp);
    *upper = -std::expm1(lnp);
    return 0;
  }
  return prbgammatails(0.5 * x, 0.5 * df, lower, upper);
}

}  // namespace omb
