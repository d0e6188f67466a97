// Digamma and the difference of two digammas, expm1, log1p and the normal
// Mills ratio.
#include <algorithm>
#include <cmath>

#include "prb/prb.h"
#include "prb/prb_internal.h"

namespace omb {
namespace {

using namespace prbdetail;

constexpr double kPi = 3.141592653589793;
// Asymptotic series coefficients B_2k / (2k), k = 1..8.
constexpr double kDigammaC[8] = {0.08333333333333333,  -0.008333333333333333, 0.003968253968253968,
                                 -0.004166666666666666, 0.007575757575757576,  -0.0210927960927961,
                                 0.08333333333333333,  -0.443259803921569};
constexpr double kDigammaP[7] = {0.9676722454476212,    1.204498326430075,     0.5378360457327382,
                                 0.10584618401804752,   0.008905175232167111,  0.0002457423193842438,
                                 4.6358835743887255e-07};
constexpr double kDigammaQ[7] = {1.0,
                                 1.7022927992025696,
                                 1.067560678680108,
                                 0.31252643484142645,
                                 0.04399281485507783,
                                 0.002693446899164847,
                                 5.07487259536148e-05};
constexpr double kDigammaRoot = 1.4616321449683622;

// psi(x) by reflection, recurrence onto [1, 2] or the asymptotic series;
// false at a pole or below -2147483647 (and for NaN).
bool digammavalue(double x, double* psi) {
  if (isnanbits(x)) return false;
  double acc = 0.0;
  if (x < 0.5) {
    if (-x > 2147483647.0) return false;
    const double distance = std::floor(0.5 - x) + x;  // signed distance from the nearest integer
    if (1e-12 * std::max(1.0, -x) > std::fabs(distance)) return false;
    // pi cot(pi x) of the distance itself, which is exact: pi x rounded
    // would lose the digits that decide the value near a pole
    acc = -kPi * std::cos(kPi * distance) / std::sin(kPi * distance);
    x = 1.0 - x;
  }
  if (x < 20.0) {
    while (x > 2.0) {
      x -= 1.0;
      acc += 1.0 / x;
    }
    while (x < 1.0) {
      acc -= 1.0 / x;
      x += 1.0;
    }
    const double z = x - kDigammaRoot;
    double num = kDigammaP[6];
    double den = kDigammaQ[6];
    for (int i = 5; i >= 0; --i) {
      num = num * z + kDigammaP[i];
      den = den * z + kDigammaQ[i];
    }
    *psi = acc + z * num / den;
    return true;
  }
  const double v = 1.0 / x, s = v * v;  // x * x would overflow above 1.3e154
  double series = kDigammaC[7];
  for (int i = 6; i >= 0; --i) series = series * s + kDigammaC[i];
  *psi = acc - 0.5 * v + std::log(x) - s * series;
  return true;
}

// S(t) = sum c_k / t^(2k), k = 1..8.
double asymptoticsum(double t) {
  const double s = 1.0 / (t * t);
  double series = kDigammaC[7];
  for (int i = 6; i >= 0; --i) series = series * s + kDigammaC[i];
  return s * series;
}

}  // namespace

int32_t prbdigamma(double x, double* result) {
  double psi;
  if (!digammavalue(x, &psi)) {
    *result = missing();
    return 1;
  }
  *result = psi;
  return 0;
}

int32_t prbdigammadiff(double x, double y, double* result) {
  if (anynan(x, y)) {
    *result = 0.0;
    return 1;
  }
  if (std::fabs(x - y) <= 1e-12 * std::max(std::fabs(x), std::fabs(y))) {
    *result = 0.0;
    return 0;
  }
  double lo = std::min(x, y);
  const double hi = std::max(x, y);
  double diff;  // psi(lo) - psi(hi)
  if (hi > 20.0 && hi - lo < 1000.0 && hi < 9007199254740992.0) {
    // close large arguments: avoid cancelling the two logarithms
    double acc = 0.0;
    while (hi - lo > 1.0) {
      acc -= 1.0 / lo;
      lo += 1.0;
    }
    const double d = lo - hi;
    diff = prblog1p(d / hi) + 0.5 * d / (lo * hi) + acc - asymptoticsum(lo) + asymptoticsum(hi);
  } else {
    double psi_lo, psi_hi;
    if (!digammavalue(lo, &psi_lo) || !digammavalue(hi, &psi_hi)) {
      *result = 0.0;
      return 1;
    }
    diff = psi_lo - psi_hi;
  }
  *result = x > y ? -diff : diff;
  return 0;
}

double prbexpm1(double x) {
  if (isnanbits(x)) return missing();
  if (std::fabs(x) > 0.01) return prbexp(x) - 1.0;
  return x * (1.0 + (x * 0.5) * (1.0 + (x / 3.0) * (1.0 + (x * 0.25) * (1.0 + (x / 5.0) * (1.0 + x / 6.0)))));
}

double prblog1p(double x) {
  if (isnanbits(x) || x < -1.0) return missing();
  if (std::fabs(x) > 0.03125) return std::log(1.0 + x);
  const double u = x / (1.0 + 0.5 * x);
  const double s = u * u;
  return u + s * u * (0.08333333333333427 - 0.0023812878804825234 * s) / (1.0 - 0.178575454351365 * s);
}

int32_t prbmills(double x, double* result) {
  if (isnanbits(x)) {
    *result = missing();
    return 1;
  }
  if (x < 5.0) {
    double ratio = prbexp(0.5 * x * x + kLnSqrt2Pi);
    if (x >= -10.0) ratio *= prbnormcdf(-x);
    *result = ratio;
    return 0;
  }
  // the continued fraction 1/(x + 1/(x + 2/(x + ...))) in v = 1/x
  const double v = 1.0 / x;
  const double s = v * v;
  double a_prev = 0.0, a = v, b_prev = 1.0, b = 1.0;
  double previous = v;
  double ratio = v;
  for (int k = 1; k <= 101; ++k) {
    const double a_new = a + k * s * a_prev;
    const double b_new = b + k * s * b_prev;
    a_prev = a;
    a = a_new;
    b_prev = b;
    b = b_new;
    ratio = a / b;
    if (std::fabs(ratio - previous) <= 5.551115123125785e-16 * ratio) {
      *result = ratio;
      return k <= 99 ? 0 : 1;
    }
    previous = ratio;
  }
  *result = ratio;
  return 1;
}

}  // namespace omb
