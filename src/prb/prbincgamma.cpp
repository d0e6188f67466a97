// The regularized incomplete gamma function P(a, x), Q(a, x) with the gamma
// density, and the log density alone.
#include <cmath>

#include "prb/prb.h"
#include "prb/prb_internal.h"

namespace omb {
namespace {

using namespace prbdetail;

constexpr double kEps = 5.551115123125785e-16;
constexpr double kRescaleHigh = 1.3407807929943e154;
constexpr double kRescaleLow = 1.491668147e-154;
// Shapes above which the tails are those of prbgammatails: there the
// expansions' log density would lose more than 1e-14.
constexpr double kWideShape = 100.0;

int32_t fail(double* lower, double* upper, double* density) {
  *lower = -2.0;
  *upper = -2.0;
  *density = 0.0;
  return 1;
}

// Keeps the forward recurrence of a continued fraction in range: when the
// value just moved into the older slot leaves [T, H], all four are scaled by
// the power of two that brings it into [0.5, 1).
void rescale(double* a_old, double* a_new, double* b_old, double* b_new) {
  if (*a_old > kRescaleHigh || *a_old < kRescaleLow) {
    int e;
    std::frexp(*a_old, &e);
    *a_old = std::ldexp(*a_old, -e);
    *a_new = std::ldexp(*a_new, -e);
    *b_old = std::ldexp(*b_old, -e);
    *b_new = std::ldexp(*b_new, -e);
  }
}

}  // namespace

namespace prbdetail {

// Log density at shape a (near the mode for a >= 10 by Stirling's form).
double gammalogdensity(double x, double a) {
  if (a >= 10.0 && std::fabs(x / a - 1.0) <= 0.3)
    // a - x first: both are large and nearly equal here
    return (a - x) + (a - 1.0) * std::log(x / a) - kLnSqrt2Pi - 0.5 * std::log(a) - prbstirling(a);
  return (a - 1.0) * std::log(x) - x - prblgamma(a);
}

// x * sum_n x^n / (a (a+1) ... (a+n)) by the power series; false after
// max_terms added terms.
bool gammaseries(double x, double a, double tolerance, int max_terms, double* s) {
  double term = 1.0 / a;
  double sum = term;
  for (int n = 1; n <= max_terms; ++n) {
    term *= x / (a + n);
    sum += term;
    if (term / sum <= tolerance) {
      *s = x * sum;
      return true;
    }
  }
  *s = x * sum;
  return false;
}

// The same sum as a continued fraction, for large shapes; false when the
// terms n = 2 .. 1000 do not converge.
bool gammaseriesfraction(double x, double a, double tolerance, double* s) {
  double a_old = x / a, b_old = 1.0;
  double a_cur = x / a, b_cur = 1.0 - x / (a + 1.0);
  double value = a_cur / b_cur;
  for (int n = 2; n <= 1000; ++n) {
    const int k = n / 2;
    const double c = a + n;
    const double d = (n % 2 == 0) ? k * x / ((c - 1.0) * c) : -(a + k) * x / ((c - 1.0) * c);
    const double a_new = a_cur + d * a_old;
    const double b_new = b_cur + d * b_old;
    a_old = a_cur;
    b_old = b_cur;
    a_cur = a_new;
    b_cur = b_new;
    const double next = a_cur / b_cur;
    const bool done = std::fabs(next - value) < tolerance * next;
    value = next;
    if (done) {
      *s = value;
      return true;
    }
    rescale(&a_old, &a_cur, &b_old, &b_cur);
  }
  *s = value;
  return false;
}

// The continued fraction of the upper tail, 1/(1 + e0/(1 + e1/...)).
bool gammaupperfraction(double x, double a, double tolerance, double* s) {
  double a_old = 0.0, b_old = 1.0, a_cur = 1.0, b_cur = 1.0;
  double value = 1.0;
  for (int n = 0; n <= 1000; ++n) {
    const int m = n / 2;
    const double e = (n % 2 == 0) ? (m + 1.0 - a) / x : (m + 1.0) / x;
    const double a_new = a_cur + e * a_old;
    const double b_new = b_cur + e * b_old;
    a_old = a_cur;
    b_old = b_cur;
    a_cur = a_new;
    b_cur = b_new;
    const double next = a_cur / b_cur;
    const bool done = std::fabs(next - value) < tolerance * next;
    value = next;
    if (done) {
      *s = value;
      return true;
    }
    rescale(&a_old, &a_cur, &b_old, &b_cur);
  }
  *s = value;
  return false;
}

}  // namespace prbdetail

int32_t prbincgamma(double x, double a, double* lower, double* upper, double* density) {
  if (anynan(x, a) || a < 0.0 || x < 0.0) return fail(lower, upper, density);
  if (a == 0.0) {
    *lower = 1.0;
    *upper = 0.0;
    *density = 0.0;
    return 0;
  }
  if (x == 0.0) {
    *lower = 0.0;
    *upper = 1.0;
    *density = a == 1.0 ? 1.0 : 0.0;
    return 0;
  }
  if (std::isinf(x) || std::isinf(a)) {
    *lower = std::isinf(x) ? 1.0 : 0.0;
    *upper = 1.0 - *lower;
    *density = 0.0;
    return 0;
  }

  // --- shift a < 1 to a + 1 and take the log density there ---
  const bool shifted = a < 1.0;
  const double ap = shifted ? a + 1.0 : a;
  const double log_density = gammalogdensity(x, ap);
  const bool lower_direct = ap >= x || x <= 1.0;

  // --- the directly computed tail ---
  double tail;
  double f;  // density at the working shape
  // --- large shapes: the log density sums terms of the size of the shape,
  // whose rounding the tails of prbgammatails do not carry ---
  if (ap > kWideShape) {
    if (prbgammatails(x, a, lower, upper) != 0) return fail(lower, upper, density);
    *density = log_density < -kExpOverflow ? 0.0 : prbexp(log_density);
    return 0;
  }
  double s;
  const bool ok = lower_direct ? gammaseries(x, ap, kEps, 2000, &s) : gammaupperfraction(x, ap, kEps, &s);
  if (!ok) return fail(lower, upper, density);

  // --- exponentiation; the density clamped so prbexp never overflows ---
  tail = s > 0 ? prbexp(log_density + std::log(s)) : 0.0;
  if (log_density < -kExpOverflow)
    f = 0.0;
  else if (log_density > kExpOverflow)
    f = kDblMax;
  else
    f = prbexp(log_density);

  // --- undo the shift: P(a, x) = P(a + 1, x) + f, Q(a, x) = Q(a + 1, x) - f ---
  if (shifted) {
    tail = lower_direct ? tail + f : tail - f;
    f = f * a / x;
  }
  tail = std::fmin(1.0, std::fmax(0.0, tail));
  if (lower_direct) {
    *lower = tail;
    *upper = 1.0 - tail;
  } else {
    *upper = tail;
    *lower = 1.0 - tail;
  }
  *density = f;
  return 0;
}

int32_t prbgammalpdf(double x, double a, double* result) {
  if (anynan(x, a) || x < 0.0 || a <= 0.0) return 1;
  if (x == 0.0) {
    *result = a == 1.0 ? 0.0 : missing();
    return 0;
  }
  *result = prbdetail::gammalogdensity(x, a);
  return 0;
}

}  // namespace omb
