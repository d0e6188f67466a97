// Student's t with real degrees of freedom: the central quantile, the
// noncentral CDF (Poisson-weighted series or integration over the chi-square
// mixing variable) and the noncentral quantile.
#include <algorithm>
#include <cmath>

#include "prb/prb.h"
#include "prb/prb_internal.h"

namespace omb {
namespace {

using namespace prbdetail;

// Quantiles and cumulative probabilities of Student's t, each routine built on a simpler one. The
// central quantile turns a two-sided probability into a beta quantile found by Newton steps, or
// uses a short series beside the median. The noncentral probability comes from an integral or from
// two outward sums, chosen by the sign and size of t and delta, and the noncentral quantile runs a
// secant search over it from a central start. A status of 1 means failure, and what the output
// then holds differs between routines, so the status must be tested first.
constexpr int kCentralNewtonLimit = 100;

struct TKernelContext {
  double c;           // t sqrt(2) / sqrt(nu)
  double delta;
  double half_nu_m1;  // nu/2 - 1
  double lgamma_half_nu;
};

}  // namespace

// Solves I_x(a, b) = p for x. Both end points are answered exactly; a failure leaves -1, which no
// solution can equal.
int32_t prbbetainvnewton(double p, double a, double b, double* x) {
  if (anynan(p, a, b)) {
    *x = -1.0;
    return 1;
  }
  if (p == 0.0) {
    *x = 0.0;
    return 0;
  }
  if (p == 1.0) {
    *x = 1.0;
    return 0;
  }
  // Work on the smaller tail through I_x(a, b) = 1 - I_(1-x)(b, a), so that the relative stopping
  // test below refers to a small probability; the result is turned back on return.
  const bool exchanged = p > 0.5;
  const double pp = exchanged ? 1.0 - p : p;
  if (exchanged) std::swap(a, b);

  const double y = as26222(pp);
  double xv;
  bool second_order;
  if (a > 1.0 && b > 1.0) {
    const double sigma = 1.0 / (2.0 * b - 1.0), tau = 1.0 / (2.0 * a - 1.0);
    const double h = 2.0 / (sigma + tau);
    const double r = (y * y - 3.0) / 6.0;
    const double w = y * std::sqrt(h + r) / h - (sigma - tau) * (r + 0.8333 - 0.6666 / h);
    // a start so far out that e^(2w) overflows is the limit 0 itself
    xv = 2.0 * w > kExpOverflow ? 0.0 : a / (a + b * prbexp(2.0 * w));
    second_order = true;
  } else {
    xv = a / (a + b) - y * std::sqrt(a * b / ((a + b) * (a + b + 1.0)));
    // The mean less y standard deviations can fall to 0 or below; pp^(1/a) is positive, e.g. pp =
    // 0.04 and a = 0.5 give 0.0016.
    if (xv < 1e-9) xv = prbexp(std::log(pp) / a);
    second_order = false;
  }

  *x = -1.0;
  for (int step = 0; step < 30; ++step) {
    double value, density;
    if (prbincbeta(xv, a, b, &value, &density) != 0) return 1;
    const double e = value - pp;
    double proposed;
    // With almost no density the quotient could overflow, so only the direction is kept; the
    // bounds below turn it into a halving towards that end: 0.4 becomes 0.2 or 0.7.
    if (density < 5.562684646268004e-305) {
      proposed = value > pp ? 0.0 : 1.0;
    } else {
      // Halley's correction: the bracket is the derivative of the log density, which brings in the
      // curvature of I_x.
      const double slope =
          second_order ? density - 0.5 * e * ((a - 1.0) / xv - (b - 1.0) / (1.0 - xv)) : density;
      proposed = xv - e / slope;
    }
    if (proposed >= 1.0)
      xv = (xv + 1.0) / 2.0;
    else if (proposed <= 0.0)
      xv = xv / 2.0;
    else
      xv = proposed;
    // The error belongs to the point before this step, so the value returned is one step better
    // than the one tested.
    if (std::fabs(e) < 1e-7 * pp) {
      *x = exchanged ? 1.0 - xv : xv;
      return 0;
    }
  }
  return 1;
}

// Invalid input leaves *x untouched, while a later failure leaves 0 in it.
int32_t prbtinvcentral(double p, double df, double* x) {
  if (anynan(p, df) || p <= 0.0 || p >= 1.0 || df <= 0.0) return 1;
  *x = 0.0;
  if (std::fabs(p - 0.5) < 0.001 && df >= 1.0) {
    // series of (F(t) - 1/2)/f(0) about 0, solved by Newton's method
    const double t0 = (p - 0.5) * prbexp(prblbeta(0.5, df / 2.0) + 0.5 * std::log(df));
    if (std::fabs(t0) < kSqrtEps) {
      *x = t0;
      return 0;
    }
    const double u = 1.0 / df;
    // With df = 1 the coefficients are 1/3 and 1/5, those of the arctangent, as the Cauchy
    // distribution requires.
    const double c3 = (1.0 + u) / 6.0;
    const double c5 = (1.0 + u) * (1.0 + 3.0 * u) / 40.0;
    double t = t0;
    for (int step = 0; step < kCentralNewtonLimit; ++step) {
      const double t2 = t * t;
      const double g = t - c3 * t * t2 + c5 * t * t2 * t2;
      const double slope = 1.0 - 0.5 * (1.0 + u) * t2 + 0.125 * (1.0 + u) * (1.0 + 3.0 * u) * t2 * t2;
      const double delta = (g - t0) / slope;
      t -= delta;
      if (std::fabs(delta) <= std::fabs(1e-7 * t)) {
        *x = t;
        return 0;
      }
    }
    return 1;  // the series did not settle
  }
  // P(|T| > t) = I_x(df/2, 1/2) at x = df/(df + t^2), solved for t below: df = 2 and x = 0.5 give
  // t = sqrt(2).
  const double two_sided = 2.0 * std::min(p, 1.0 - p);
  double xb;
  if (prbbetainvnewton(two_sided, df / 2.0, 0.5, &xb) != 0) return 1;
  const double t = std::sqrt(df * (1.0 - xb) / xb);
  *x = p <= 0.5 ? -t : t;
  return 0;
}

// Normal probability given the mixing variable, times the gamma density of shape nu/2 at y, where
// 2y is the chi-square variable.
int32_t prbtcdfkernel(double y, void* context, double* value) {
  const TKernelContext* k = static_cast<const TKernelContext*>(context);
  *value = prbnormcdf(k->c * std::sqrt(y) - k->delta) *
           prbexp(k->half_nu_m1 * std::log(y) - y - k->lgamma_half_nu);
  return 0;
}

// Sums the Poisson-weighted I_x terms of one parity of k. *start_sum is the beta value at the
// start index times the total weight, and *deviation_sum adds what the other terms differ from it,
// so the caller needs both.
int32_t prbtcdfseries(int32_t k, double t, double df, double delta, double* deviation_sum, double* start_sum,
                      double tolerance) {
  *deviation_sum = 0.0;
  *start_sum = 0.0;
  if (anynan(t, df, delta)) return 1;
  const double t2 = t * t;
  const double x = t2 / (t2 + df);
  const double b = df / 2.0;
  const double lambda = delta * delta / 2.0;
  const double m = k / 2.0;
  const double a = m + 0.5;
  if (1.0 - x < 1e-15) return 1;

  // --- start term r = x^a (1-x)^b / (a B(a, b)) in logarithms ---
  double ln_x, ln_1mx;
  // Takes log1p of whichever of x and 1 - x is small: t2 = 9 and df = 1 give ln 0.9 as
  // log1p(-0.1).
  if (t2 > df / 2.0) {
    ln_x = prblog1p(-df / (t2 + df));
    ln_1mx = std::log(1.0 - x);
  } else {
    ln_x = std::log(x);
    ln_1mx = prblog1p(-x);
  }
  const double r0 = prbexp(a * ln_x + b * ln_1mx - std::log(a) - prblbeta(a, b));
  double i0, density;
  if (prbincbeta(x, a, b, &i0, &density) != 0) return 1;

  // --- Poisson weight at the start index ---
  const double weight_exponent = (m == 0.0 ? 0.0 : m * std::log(lambda)) - lambda - prblgamma(m + 1.0);
  if (weight_exponent < kExpUnderflow) return 1;
  const double w0 = 0.5 * prbexp(weight_exponent);

  // --- sum outward, one backward and one forward step per cycle ---
  const int32_t start = static_cast<int32_t>(std::floor(m));
  const double f = m - start;
  const int32_t lowest = std::max(start - 1000, 0), highest = start + 1000;
  // The infinite last terms force a first step each way while s is still 0.
  double r_b = r0, w_b = w0, sum_b = 0.0, last_b = HUGE_VAL;
  double r_f = r0, w_f = w0, sum_f = 0.0, last_f = HUGE_VAL;
  int32_t j_b = start, j_f = start;
  double s = 0.0;
  for (;;) {
    double step_b = 0.0, step_f = 0.0;
    if (j_b > lowest && std::fabs(last_b) > std::fabs(tolerance * s)) {
      // Lowering a by one raises I_x by the r of the lower a, so r_b is updated before it is
      // added.
      r_b = r_b * (j_b + f + 0.5) / ((j_b + f - 0.5 + b) * x);
      w_b = w_b * (j_b + f) / lambda;
      sum_b += r_b;
      step_b = sum_b * w_b;
      s += step_b;
      last_b = step_b;
      --j_b;
    }
    if (j_f < highest && std::fabs(last_f) > std::fabs(tolerance * s)) {
      const int32_t next = j_f + 1;
      // Raising a by one lowers I_x by the current r, so it is subtracted before r_f advances.
      sum_f -= r_f;
      w_f = w_f * lambda / (next + f);
      r_f = r_f * (next + f - 0.5 + b) * x / (next + f + 0.5);
      step_f = sum_f * w_f;
      s += step_f;
      last_f = step_f;
      j_f = next;
    }
    if (std::fabs(step_b + step_f) <= std::fabs(tolerance * s)) break;
  }
  *deviation_sum = s;
  if (j_f >= highest) return 1;
  *start_sum = (k % 2 == 0) ? 0.5 * i0 : 0.5 * prberf(std::fabs(delta) / kSqrt2) * i0;
  return 0;
}

int32_t prbtcdf(double t, double df, double delta, double* cdf) {
  *cdf = missing();
  if (anynan(t, df, delta)) return 1;
  if (t == 0.0) {
    *cdf = prbnormcdf(-delta);
    return 0;
  }
  if (delta == 0.0) {
    double upper;
    return prbttails(t, df, cdf, &upper) == 0 ? 0 : 1;
  }

  double result;
  // Here the sums would cancel or need a distant start index, so the integral is used.
  if ((t < 0 && delta > 0) || std::fabs(delta) > 20.0) {
    // --- integration over the chi-square mixing variable ---
    if (df < 0.5) return 1;
    TKernelContext context{t * kSqrt2 / std::sqrt(df), delta, df / 2.0 - 1.0, prblgamma(df / 2.0)};
    double scale = 0.0;
    int found = 0;
    for (int i = 0; i < 10; ++i) {
      const double y = std::ldexp(1.0, i);
      double value;
      prbtcdfkernel(y, &context, &value);
      if (value >= 4.0083367200179447e-292) {
        scale = y;
        found = i + 1;
        break;
      }
    }
    // A first hit at y = 512, the tenth trial, is refused as well.
    if (found == 0 || found == 10) return 1;
    PrbQuad quad;
    quad.mapping = 2;
    quad.lower = 0.0;
    quad.centre = scale;
    quad.first_step = 1.0;
    quad.tolerance = 2e-15;
    quad.rule = 1;
    quad.halving_limit = 8;
    quad.integrand = prbtcdfkernel;
    quad.context = &context;
    if (prbintegrate(&quad, &result) != 0) return 1;
  } else {
    // --- Poisson-weighted series outward from the start index ---
    const double q = 0.55 * (delta * delta - 1.0);
    if (q > 2147483647.0) return 1;
    // Starts near the largest weights, at an even index: delta = 3 gives 4.4 and so 4, delta = 20
    // gives 219 and so 218.
    int32_t k0 = q < 0 ? 0 : static_cast<int32_t>(q);
    if (k0 % 2 != 0) k0 -= 1;
    double s1, b1, s2, b2;
    if (prbtcdfseries(k0, t, df, delta, &s1, &b1) != 0) return 1;
    if (prbtcdfseries(k0 + 1, t, df, delta, &s2, &b2) != 0) return 1;
    // The odd terms were summed with |delta| and take the sign of delta t here.
    const double s = delta * t > 0 ? s1 + s2 + b1 + b2 : s1 - s2 + b1 - b2;
    result = t > 0 ? prbnormcdf(-delta) + s : prbnormcdf(-delta) - s;
  }
  *cdf = std::fmin(1.0, std::fmax(0.0, result));
  return 0;
}

int32_t prbtinv(double p, double df, double delta, double* t) {
  double x0;
  if (anynan(p, df, delta)) {
    *t = missing();
    return 1;
  }
  // From here on a failed search leaves the central quantile in *t.
  if (prbtinvcentral(p, df, &x0) != 0) return 1;
  *t = x0;
  if (delta == 0.0) return 0;

  double t0, t1;
  if (df > 10.0) {
    t0 = x0 + delta;
    // F(0) = Phi(-delta), so this comparison tells the sign of the quantile.
    t1 = t0 + 0.1;
  } else if (prbnormcdf(-delta) > p) {
    t0 = -1.0;
    t1 = -1.0 - std::fabs(delta);
  } else {
    t1 = std::fabs(delta) + 1.0;
    t0 = t1 / 2.0;
  }
  if (std::fabs(t1 - t0) < kSqrtEps) t1 = t0 + 0.1;

  constexpr double kTiny = 4.450147717014404e-306;
  double f1;
  if (prbtcdf(t1, df, delta, &f1) != 0 || f1 < kTiny) return 1;
  const double eps = 1e-6 * std::min(p, 1.0 - p);
  for (int pass = 0; pass < 71; ++pass) {
    double f0;
    if (prbtcdf(t0, df, delta, &f0) != 0 || f0 < kTiny) return 1;
    // So near 1 the logit has lost its digits; t0 moves left and the other point is kept.
    if (f0 > 0.999999999999) {
      t0 = t0 > 0 ? t0 / 2.0 : t0 * 2.0;
    } else {
      // secant step on the logit scale
      const double old_t0 = t0;
      // For p = 0.5, f0 = 0.2 at t0 = 0 and f1 = 0.8 at t1 = 1, the logs are -1.386 and -2.773,
      // giving 0.5.
      t0 = t0 + (t1 - t0) * std::log(f0 * (1.0 - p) / (p * (1.0 - f0))) /
                    std::log(f0 * (1.0 - f1) / (f1 * (1.0 - f0)));
      t1 = old_t0;
      f1 = f0;
    }
    if (std::fabs(f0 - p) <= eps) {
      *t = t0;
      return 0;
    }
  }
  return 1;
}

}  // namespace omb
