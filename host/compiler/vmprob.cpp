// The model language's chi-square, t and F distribution functions and its
// trigamma function, computed so that they keep their digits in the tails
// and at large degrees of freedom.
//
// The library's incomplete beta function takes its point as one number x
// and forms 1 - x itself; where the mass sits near x = 1 (a t statistic at
// many degrees of freedom, an F statistic with a large numerator) that
// subtraction alone costs up to log10(df) digits, and its shapes stop at
// 2^31.  Here the t and F tails are integrals of the density of ln F, which
// is smooth and log-concave with no singular end whatever the degrees of
// freedom, and the chi-square tails at 20 df and more are integrals of the
// gamma density in its standard units or its power series.  The densities
// of large shapes are written about the centre with ln(1 + s) - s, whose
// value is small there, instead of as differences of large logarithms, so
// that the only rounding that grows with the tail is that of ln x itself.
// The sums run in a fixed order: the values do not depend on the machine's
// thread count.
#include "vmprob.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "prb/prb.h"

namespace kelpix {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kLn2Pi = 1.8378770664093453;
// Shapes from which Stirling's series gives ln Gamma to full precision.
constexpr double kStirlingShape = 10.0;

// ln(1 + s) - s.  Near 0 as -s^2/(2 + s) + 2 (u^3/3 + u^5/5 + ...) with
// u = s/(2 + s), the odd series of ln((1 + u)/(1 - u)); no term of it
// cancels another by more than a sixth.
double log1pmx(double s) {
  if (s < -0.5 || s > 1.0) return std::log1p(s) - s;
  const double u = s / (2.0 + s), u2 = u * u;
  double power = u * u2, sum = 0.0;
  for (int k = 3; k < 200; k += 2) {
    const double term = power / k;
    sum += term;
    if (std::fabs(term) <= 1e-17 * std::fabs(sum)) break;
    power *= u2;
  }
  return -s * s / (2.0 + s) + 2.0 * sum;
}

// ln Gamma(a) - (a - 1/2) ln a + a - ln(2 pi)/2, a >= kStirlingShape.
double stirling(double a) { return omb::prbstirling(a); }

// ln B(a, b), formed so that nothing of the size of a ln a cancels.
double lnbeta(double a, double b) {
  if (a < b) std::swap(a, b);
  if (b >= kStirlingShape)
    return 0.5 * kLn2Pi - 0.5 * std::log(a) - 0.5 * std::log(b) + 0.5 * std::log(a + b) + stirling(a) + stirling(b) -
           stirling(a + b) + a * std::log(a / (a + b)) + b * std::log(b / (a + b));
  if (a >= kStirlingShape)
    // ln Gamma(a) - ln Gamma(a + b) by Stirling's series, with
    // -a ln(1 + b/a) + b taken as -a (ln(1 + b/a) - b/a)
    return std::lgamma(b) - a * log1pmx(b / a) + 0.5 * std::log1p(b / a) - b * std::log(a + b) + stirling(a) -
           stirling(a + b);
  return std::lgamma(a) + std::lgamma(b) - std::lgamma(a + b);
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

// ---- the beta family: F statistics and t statistics

// z of w = e^lnw: w/(1 + w) without overflow.
double zofw(double lnw) { return lnw > 0 ? 1.0 / (1.0 + std::exp(-lnw)) : std::exp(lnw) / (1.0 + std::exp(lnw)); }

// ln of the density of v = ln F, where with a = df1/2, b = df2/2, k = a/b,
// w = k e^v = df1 F/df2 and z = w/(1 + w) it is z^a (1 - z)^b / B(a, b).
// For two large shapes the logarithms are taken about the centre
// z = a/(a + b): there a ln z + b ln(1 - z) is a difference of numbers of
// size a ln a.
double lnfdensity(double v, double a, double b, double lnk, double lnb) {
  const double lnw = lnk + v;
  // ln z = ln w - ln(1 + w), ln(1 - z) = -ln(1 + w), each formed without
  // subtracting nearly equal logarithms
  const double lnz = lnw > 0 ? -std::log1p(std::exp(-lnw)) : lnw - std::log1p(std::exp(lnw));
  const double ln1mz = lnw > 0 ? -lnw - std::log1p(std::exp(-lnw)) : -std::log1p(std::exp(lnw));
  if (a < kStirlingShape || b < kStirlingShape) return a * lnz + b * ln1mz - lnb;
  // a ln(z/p0) + b ln((1 - z)/q0) about the centre p0 = a/(a + b), with
  // e = z - p0 = k expm1(v) / ((1 + w)(1 + k)); the linear terms a e/p0 and
  // b e/q0 cancel.  Far from the centre the logarithms are taken directly.
  const double k = a / b, p0 = a / (a + b), q0 = b / (a + b);
  const double w = std::exp(lnw);
  const double e = std::isfinite(w) ? k * std::expm1(v) / ((1.0 + w) * (1.0 + k)) : q0;
  const double sa = e / p0, sb = -e / q0;
  // ln((1 - z)/q0) = ln((1 + k)/(1 + w)) and ln(z/p0) = v + that, each the
  // logarithm of one ratio rather than a difference of two large ones
  const double lnratio = std::isfinite(w) ? std::log((1.0 + k) / (1.0 + w)) : (ln1mz - std::log(q0));
  const double parta = std::fabs(sa) <= 0.5 ? log1pmx(sa) : (v + lnratio) - sa;
  const double partb = std::fabs(sb) <= 0.5 ? log1pmx(sb) : lnratio - sb;
  return 0.5 * (std::log(a) + std::log(b) - std::log(a + b) - kLn2Pi) - stirling(a) - stirling(b) + stirling(a + b) +
         a * parta + b * partb;
}

// The lower (side < 0) or upper (side > 0) tail of ln F beyond v: the
// density is integrated from v away from the centre on panels of a 20-point
// Gauss rule, each no wider than the spread of ln F and than the integrand
// takes to fall by e^-2, until what is left cannot show.  The density of
// ln F is log-concave, with exponential tails of rates a (left) and b
// (right), and has no singular end whatever the shapes.
double ftailquad(double v, double a, double b, int side) {
  const GaussRule& rule = gaussrule();
  const double lnk = std::log(a / b), lnb = lnbeta(a, b);
  const double spread = std::sqrt(1.0 / a + 1.0 / b);
  const double ln0 = lnfdensity(v, a, b, lnk, lnb);
  if (!std::isfinite(ln0)) return 0.0;
  const double direction = side < 0 ? -1.0 : 1.0;
  double sum = 0.0, at = v;
  for (int panel = 0; panel < 100000; ++panel) {
    // the slope of the log density at the panel's start: a - (a + b) z
    const double rate = std::fabs(a - (a + b) * zofw(lnk + at));
    const double width = std::min(spread, 2.0 / std::max(rate, 1e-300));
    const double next = at + direction * width;
    double part = 0.0;
    for (int k = 0; k < 20; ++k) {
      const double node = 0.5 * (at + next) + 0.5 * (next - at) * rule.node[k];
      part += rule.weight[k] * std::exp(lnfdensity(node, a, b, lnk, lnb) - ln0);
    }
    sum += 0.5 * width * part;
    at = next;
    // what is left beyond `at` is at most the density there over the rate
    // at which it falls (the density is log-concave past its mode)
    const double tailrate = std::max(std::fabs(a - (a + b) * zofw(lnk + at)), 1e-300);
    if (std::exp(lnfdensity(at, a, b, lnk, lnb) - ln0) / tailrate <= 1e-18 * sum) break;
  }
  return std::exp(ln0 + std::log(sum));
}

// ---- the gamma tails

// The lower (side < 0) or upper (side > 0) tail of the gamma distribution
// of shape a >= kStirlingShape at y, for y no lower than a/2.  With
// y = a (1 + s) and u = s sqrt(a) the density is
//   exp(-stirling(a)) / sqrt(2 pi) * exp(a (ln(1 + s) - s)) / (1 + s)
// in u, nearly the standard normal; it is integrated from the point away
// from the centre on panels of a 20-point Gauss rule, each as wide as the
// integrand takes to fall by e^-2, until what is left cannot show.
double gammatailquad(double y, double a, int side) {
  const GaussRule& rule = gaussrule();
  const double root = std::sqrt(a);
  const double start = (y - a) / root;  // u at the point
  auto lnintegrand = [&](double u) {
    const double s = u / root;
    return a * log1pmx(s) - std::log1p(s);
  };
  const double ln0 = lnintegrand(start);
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
      const double at = 0.5 * (u + next) + 0.5 * (next - u) * rule.node[k];
      part += rule.weight[k] * std::exp(lnintegrand(at) - ln0);
    }
    sum += 0.5 * width * part;
    u = next;
    if (side < 0 && u <= floor) break;
    if (std::exp(lnintegrand(u) - ln0) * (1.0 + 1.0 / std::max(rate, 1e-300)) <= 1e-18 * sum) break;
  }
  return std::exp(ln0 - stirling(a) - 0.5 * kLn2Pi + std::log(sum));
}

// P(a, y) by its power series when y is well below the shape a >= 10:
// y^a e^-y / Gamma(a + 1) * sum y^n / ((a + 1) ... (a + n)).
double gammalowerseries(double y, double a) {
  double term = 1.0, sum = 1.0;
  for (int n = 1; n < 100000; ++n) {
    term *= y / (a + n);
    sum += term;
    if (term <= 1e-17 * sum) break;
  }
  const double lnfactor = a * (std::log(y / a) - (y - a) / a) + 0.5 * (std::log(a) - kLn2Pi) - stirling(a);
  return std::exp(lnfactor + std::log(sum)) / a;
}

}  // namespace

bool probchi(double x, double df, double* result) {
  if (!(x >= 0.0) || !(df > 0.0) || std::isinf(df)) return false;
  const double a = df / 2.0, y = x / 2.0;
  if (y == 0.0) {
    *result = 0.0;
    return true;
  }
  if (std::isinf(y)) {
    *result = 1.0;
    return true;
  }
  if (a < kStirlingShape) {
    double lower = 0.0, upper = 0.0, density = 0.0;
    if (omb::prbincgamma(y, a, &lower, &upper, &density) != 0) return false;
    *result = lower;
    return true;
  }
  if (y < 0.5 * a) *result = gammalowerseries(y, a);
  else if (y <= a) *result = gammatailquad(y, a, -1);
  else *result = 1.0 - gammatailquad(y, a, 1);
  return true;
}

bool probt(double t, double df, double* result) {
  if (!(df > 0.0) || std::isnan(t) || std::isinf(df)) return false;
  if (std::isinf(t)) {
    *result = t > 0 ? 1.0 : 0.0;
    return true;
  }
  // P(T <= -|t|) is half the upper tail of F(1, df) at t^2, taken on ln F
  const double v = 2.0 * std::log(std::fabs(t));
  if (!(v > -1400.0)) {
    *result = 0.5;
    return true;
  }
  const double a = 0.5, b = 0.5 * df;
  const double tail = v >= 0.0 ? ftailquad(v, a, b, 1) : 1.0 - ftailquad(v, a, b, -1);
  *result = t < 0 ? 0.5 * tail : 1.0 - 0.5 * tail;
  return true;
}

bool probf(double x, double df1, double df2, double* result) {
  if (!(x >= 0.0) || !(df1 > 0.0) || !(df2 > 0.0) || std::isinf(df1) || std::isinf(df2)) return false;
  if (x == 0.0 || std::isinf(x)) {
    *result = x == 0.0 ? 0.0 : 1.0;
    return true;
  }
  // ln F is centred near 0: the side of x below it is the smaller
  const double v = std::log(x), a = 0.5 * df1, b = 0.5 * df2;
  *result = v <= 0.0 ? ftailquad(v, a, b, -1) : 1.0 - ftailquad(v, a, b, 1);
  return true;
}

bool trigamma(double x, double* result) {
  if (!(x > 0.0) || std::isinf(x)) return false;
  // psi'(x) = sum 1/(x + k)^2 for k below the shift, then the asymptotic
  // series 1/z + 1/(2 z^2) + sum B_2k / z^(2k+1) at z >= 20, where its
  // first omitted term is below 1e-19 of the value.  The recurrence terms
  // are added from the smallest up.
  int shift = 0;
  while (x + shift < 20.0) ++shift;
  const double z = x + shift, r = 1.0 / (z * z);
  double value = 1.0 / z + 0.5 * r +
                 (r / z) * (1.0 / 6 - r * (1.0 / 30 - r * (1.0 / 42 - r * (1.0 / 30 - r * (5.0 / 66 - r * (691.0 / 2730 - r * (7.0 / 6)))))));
  for (int k = shift - 1; k >= 0; --k) value += 1.0 / ((x + k) * (x + k));
  *result = value;
  return true;
}

}  // namespace kelpix
