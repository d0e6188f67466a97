// The regularized incomplete beta function I_x(a, b) with the beta density,
// and the log density alone.
#include <cmath>

#include "prb/prb.h"
#include "prb/prb_internal.h"

namespace omb {

namespace prbdetail {

BetaFraction betafraction(double y, double p, double q, double tolerance, int32_t max_steps) {
  return betafractionodds((1.0 - y) / y, p, q, tolerance, max_steps);
}

BetaFraction betafractionodds(double r, double p, double q, double tolerance, int32_t max_steps) {
  double n_prev = 0.0, n = 1.0, d_prev = 1.0, d = 1.0;
  double value = 1.0, previous = 0.0;
  for (int32_t m = 1;; ++m) {
    if (std::fabs(value - previous) < tolerance * value) return {value, 1};
    if (m > max_steps) return {value, 0};
    // divided by the odds last: at huge odds the coefficients underflow
    // towards 0 where the product with the odds would overflow
    const double alpha = -(p + m - 1.0) * (q - m) / ((p + 2.0 * m - 2.0) * (p + 2.0 * m - 1.0)) / r;
    const double beta = m * (p + q + m - 1.0) / ((p + 2.0 * m - 1.0) * (p + 2.0 * m)) / r;
    n_prev = alpha * n_prev + n;
    d_prev = alpha * d_prev + d;
    n = beta * n + n_prev;
    d = beta * d + d_prev;
    previous = value;
    if (d == 0.0) {
      value = kDblMax;
      continue;
    }
    int e;
    const double mantissa = std::frexp(d, &e);
    if (e > 354 || e < -354) {
      // keep numerators and denominators in range by a power of two
      d = mantissa;
      n = std::ldexp(n, -e);
      n_prev = std::ldexp(n_prev, -e);
      d_prev = std::ldexp(d_prev, -e);
    }
    value = n / d;
  }
}

}  // namespace prbdetail

using namespace prbdetail;

namespace {

// Shapes whose sum is above this take the tails of prbbetatails: there the
// log density of the fraction below sums terms of the size of the shapes
// and loses more than 1e-14, and near the centre the fraction needs hundreds
// of steps or does not settle.
constexpr double kWideShapes = 100.0;

// I_x(a, b) as the lower tail of the F form at the statistic b x/(a (1 - x)),
// the density f already found.
int32_t widetails(double x, double a, double b, double f, double* value, double* density) {
  double lower, upper;
  if (prbbetatails(b * x / (a * (1.0 - x)), (x * (a + b) - a) / (a * (1.0 - x)), a, b, &lower, &upper) != 0) {
    *value = -1.0;
    *density = 0.0;
    return -1;
  }
  *value = lower;
  *density = f;
  return 0;
}

}  // namespace

int32_t prbincbeta(double x, double a, double b, double* value, double* density) {
  if (anynan(x, a, b)) {
    *value = -1.0;
    *density = 0.0;
    return -1;
  }
  if (a > 2147483647.0 || b > 2147483647.0) return 1;
  if (x < 0.0 || x > 1.0 || a <= 0.0 || b <= 0.0) {
    *value = -1.0;
    *density = 0.0;
    return -1;
  }
  if (x == 0.0 || x == 1.0) {
    *value = x;
    *density = 0.0;
    return 0;
  }

  // --- log density; a negligible density decides the tail outright ---
  const double log_density = (a - 1.0) * std::log(x) + (b - 1.0) * prblog1p(-x) - prblbeta(a, b);
  if (log_density < kExpUnderflow) {
    *density = 0.0;
    *value = x > a / (a + b) ? 1.0 : 0.0;
    return 0;
  }
  const double f = prbexp(log_density);
  if (a + b > kWideShapes) return widetails(x, a, b, f, value, density);

  // --- orientation: beyond the mean by two sd, evaluate the other tail ---
  const double s = std::sqrt(a * b / (a + b + 1.0));
  const bool exchanged = x * (a + b) > a + 2.0 * s || x * (a + b) + 6.0 * x > a + 3.0;
  const double p = exchanged ? b : a;
  const double q = exchanged ? a : b;
  const double y = exchanged ? 1.0 - x : x;
  const bool shifted = p < 1.0;
  const double ps = shifted ? p + 1.0 : p;

  const BetaFraction fraction = betafraction(y, ps, q, 8.881784197001256e-16, 399);
  if (fraction.converged) {
    double iy;
    if (!shifted)
      iy = y * f * fraction.value / ps;
    else
      iy = y * f * ((1.0 - y) + (ps + q - 1.0) * y * fraction.value / ps) / (ps - 1.0);
    double result = exchanged ? 1.0 - iy : iy;
    *value = std::fmin(1.0, std::fmax(0.0, result));
    *density = f;
    return 0;
  }

  // --- no convergence: the tails of the F form ---
  return widetails(x, a, b, f, value, density);
}

int32_t prbbetalpdf(double x, double a, double b, double* result) {
  if (anynan(x, a, b) || x < 0.0 || x > 1.0 || a <= 0.0 || b <= 0.0) return 1;
  if (x == 0.0) {
    *result = a == 1.0 ? std::log(b) : missing();
    return 0;
  }
  if (x == 1.0) {
    *result = b == 1.0 ? std::log(a) : missing();
    return 0;
  }
  *result = (a - 1.0) * std::log(x) + (b - 1.0) * prblog1p(-x) - prblbeta(a, b);
  return 0;
}

}  // namespace omb
