// Tail probabilities of t, tau, chi-square and F statistics, and the
// chi-square quantile.
#include <algorithm>
#include <cmath>

#include "prb/prb.h"
#include "prb/prb_internal.h"

namespace omb {

using namespace prbdetail;

double prbtpvalue(double t_squared, int32_t df) {
  if (isnanbits(t_squared)) return missing();
  // the upper tail of F(1, df) at t^2
  double lower, upper;
  if (prbbetatails(t_squared, t_squared - 1.0, 0.5, 0.5 * df, &lower, &upper) != 0) return -2.0;
  return upper;
}

double prbtaupvalue(double v, int32_t n) {
  if (isnanbits(v) || n <= 1 || !(std::fabs(v) < 1.3407807929943e154)) return missing();
  const double x = std::min(1.0, v * v / n);
  double value, density;
  if (prbincbeta(x, 0.5, (n - 1) / 2.0, &value, &density) != 0) return missing();
  return 1.0 - value;
}

double prbchiupper(double x, int32_t df) {
  double lower, upper, density;
  if (df > 0 && !isnanbits(x)) return prbchitails(x, df, &lower, &upper) == 0 ? upper : missing();
  if (prbincgamma(x / 2.0, df / 2.0, &lower, &upper, &density) != 0) return missing();
  return upper;
}

double prbfupper(double f, double df1, double df2) {
  if (anynan(f, df1, df2)) return missing();
  if (f < 0.0 || df2 <= 0.0 || df1 <= 0.0) return -1.0;
  if (f == 0.0) return 1.0;
  if (df2 / (f * df1 + df2) == 0.0) return 0.0;
  double lower, upper;
  if (prbftails(f, df1, df2, &lower, &upper) != 0) return -2.0;
  return upper;
}

int32_t prbchiinv(double p, double df, double* x) {
  if (anynan(p, df) || p < 0.0 || p >= 0.9999999999999 || df <= 0.0 || df >= 1e14) return 1;
  if (p == 0.0) {
    *x = 0.0;
    return 0;
  }
  // work on the gamma scale y = x/2 with shape a = df/2
  const double a = df / 2.0;
  const double q = std::min(p, 1.0 - p);
  const double eps = 1e-7 * q;
  double z = as26222(q);
  if (p < 0.5) z = -z;
  // cube-root normal start, else the small-p start (p Gamma(a + 1))^(1/a)
  const double w = 1.0 - 1.0 / (9.0 * a) + z / std::sqrt(9.0 * a);
  double y = w > 0 ? a * w * w * w : 0.0;
  if (y <= 0.0) y = prbexp((prblgamma(a) + std::log(a * p)) / a);
  if (y <= kDblMin) y = a;

  for (int evaluations = 0; evaluations < 11; ++evaluations) {
    if (y <= kDblMin) return 1;
    double lower, upper, density;
    if (prbincgamma(y, a, &lower, &upper, &density) != 0) return 1;
    if (upper == 0.0 || density == 0.0) {
      y /= 2.0;
      continue;
    }
    if (lower == 0.0) {
      y *= 2.0;
      continue;
    }
    if (lower == 1.0) return 1;
    const double diff = p - lower;
    if (p < 0.2)
      y = y * prbpow(p / lower, lower / (y * density));  // Newton on the logarithms
    else if (p > 0.8)
      y = y - prblog1p(-diff / (1.0 - lower)) * (1.0 - lower) / density;  // Newton on log Q
    else
      y = y + diff / (density + 0.5 * diff * (std::max(a - 1.0, 0.0) / y - 1.0));  // second-order step
    if (std::fabs(diff) <= eps) {
      *x = 2.0 * y;
      return 0;
    }
  }
  return 1;
}

}  // namespace omb
