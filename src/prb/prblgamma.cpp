// Log-gamma, the Stirling correction, log-beta and the multivariate
// log-gamma function.
#include <algorithm>
#include <cmath>

#include "prb/prb.h"
#include "prb/prb_internal.h"

namespace omb {
namespace {

using namespace prbdetail;

// An argument at or below this, zero and negatives included, makes prblgamma return -99, a
// sentinel that callers must test for.
constexpr double kSmallestArg = 2.225073858507202e-308;  // smallest normal plus one ulp
constexpr double kNearOne = 1.110223024625157e-16;
constexpr double kLnGammaThreeHalves = 0.12078223763524522;  // -ln Gamma(1.5)

// Coefficients run in ascending powers of y - 1 here and of y - 2 for kP2 and kQ2.
constexpr double kP1[7] = {-0.5772156649015329, -0.8017986934675778, 0.2079812846119617, 0.7494577256954738,
                           0.36252537533106266, 0.05692342633165193, 0.002126546376940967};
constexpr double kQ1[7] = {1.0, 2.8139668163177345, 2.9550965510668346, 1.4276752135116328,
                           0.31469269123782706, 0.026724016735058816, 0.0005124543681927987};
constexpr double kP2[7] = {0.42278433509846713, 0.9712118746069075, 0.8058203645027399, 0.3098673634213962,
                           0.05678875296955259, 0.004410493669232917, 9.627912858833401e-05};
constexpr double kQ2[7] = {1.0, 1.5344580849517535, 0.8949255863507323, 0.24611091348667924,
                           0.03194668377437606, 0.0016767266689027731, 2.1326962979603636e-05};

// Horner evaluation of both polynomials from index 6 down, so each array must hold seven entries.
double ratio(const double* p, const double* q, double w) {
  double num = p[6], den = q[6];
  for (int i = 5; i >= 0; --i) {
    num = num * w + p[i];
    den = den * w + q[i];
  }
  return num / den;
}

}  // namespace

// Asymptotic series 1/(12x) - 1/(360x^3) + ..., cut after the x^-11 term, so it suits large x
// only.
double prbstirling(double x) {
  if (isnanbits(x)) return missing();
  const double v = 1.0 / x;
  const double s = v * v;
  return v * (0.08333333333333333 +
              s * (-0.002777777777777778 +
                   s * (0.0007936507936507937 +
                        s * (-0.0005952380952380953 + s * (0.0008417508417508417 + s * -0.0019175269175269176)))));
}

double prblgamma(double x) {
  if (isnanbits(x)) return missing();
  if (x <= kSmallestArg) return -99.0;
  if (std::fabs(x - 1.0) < kNearOne || std::fabs(x - 2.0) < kNearOne) return 0.0;
  // Infinity has to leave here, since Stirling's form below would give infinity minus infinity.
  if (std::isinf(x)) return x;
  if (x < 15.0) {
    // reduce the argument into [1, 2]
    double r = 1.0, y = x;
    // Uses Gamma(y) = Gamma(y + 1) / y; x = 0.5 gives r = 2 and y = 1.5.
    while (y < 1.0) {
      r /= y;
      y += 1.0;
    }
    // Uses Gamma(y) = (y - 1) Gamma(y - 1); x = 4.5 gives r = 3.5 * 2.5 * 1.5 = 13.125 and y =
    // 1.5.
    while (y > 2.0) {
      y -= 1.0;
      r *= y;
    }
    // Half-integers all reduce to y = 1.5, where the constant replaces the rational fit.
    const double k = std::trunc(x);
    if (std::fabs(x - 0.5 - k) < kNearOne) return std::log(r) - kLnGammaThreeHalves;
    // Factoring out the distance to the zero at 1 or 2 keeps relative accuracy there; x = 3 gives
    // r = 2, w = 0 and exactly ln 2.
    if (y < 1.5) {
      const double w = y - 1.0;
      return std::log(r) + w * ratio(kP1, kQ1, w);
    }
    const double w = y - 2.0;
    return std::log(r) + w * ratio(kP2, kQ2, w);
  }
  return kLnSqrt2Pi - x + (x - 0.5) * std::log(x) + prbstirling(x);
}

double prblbeta(double a, double b) {
  if (anynan(a, b)) return missing();
  // The failure sentinel here is +99, not the -99 of prblgamma.
  if (a <= 0.0 || b <= 0.0) return 99.0;
  const double big = std::max(a, b);
  const double small = a == b ? a : std::min(a, b);
  if (big < 15.0) return (prblgamma(big) + prblgamma(small)) - prblgamma(small + big);
  // ln Gamma(big) - ln Gamma(big + small) by Stirling's form, the two large
  // log-gamma values cancelled analytically
  const double s = big + small;
  // prblog1p(-small / s) is ln(big / s), which stays accurate when small is tiny beside big.
  return (big - 0.5 + small) * prblog1p(-small / s) + small - small * std::log(big) + prblgamma(small) +
         prbstirling(big) - prbstirling(s);
}

int32_t prblmvgamma(double x, int32_t p, double* result) {
  if (isnanbits(x) || p <= 0) {
    *result = missing();
    return 1;
  }
  // This is the smallest of the p arguments x - (j - 1) / 2, so checking it for positivity covers
  // them all.
  double z = x - (p - 1) / 2.0;
  if (z <= 0.0) {
    *result = missing();
    return 1;
  }
  double l1 = prblgamma(z);
  if (l1 == -99.0) {
    *result = missing();
    return 1;
  }
  // The constant is ln(pi) / 4, giving the p(p - 1)/4 ln(pi) term.
  double sum = 0.28618247146235004 * p * (p - 1.0) + l1;
  if (p == 1) {
    *result = sum;
    return 0;
  }
  double l2 = prblgamma(z + 0.5);
  if (l2 == -99.0) {
    *result = missing();
    return 1;
  }
  sum += l2;
  // the remaining terms by ln Gamma(t + 1) = ln t + ln Gamma(t), alternating
  // between the integer and the half-integer chain
  for (int32_t j = 3; j <= p; ++j) {
    if (j % 2 == 1) {
      l1 = std::log(z) + l1;
      sum += l1;
      z += 0.5;
    } else {
      l2 = std::log(z) + l2;
      sum += l2;
      z += 0.5;
    }
  }
  *result = sum;
  return 0;
}

}  // namespace omb
