// The gamma distribution (shape a, scale 1) in log space: log tails, log
// density and the quantiles of a lower- or upper-tail probability.
#include <algorithm>
#include <cmath>

#include "prb/prb.h"
#include "prb/prb_internal.h"

namespace omb {
namespace {

using namespace prbdetail;

// Lower bound that prbgammalog puts on the caller's tolerance and writes back to the record before
// dispatching; logtails applies the smaller kEvalTolerance again for itself.
constexpr double kMinTolerance = 8.881784197001256e-16;
constexpr double kEvalTolerance = 5.551115123125785e-16;
constexpr double kMaxP = 0.9999999894632878;
constexpr double kLargeShape = 1e9;

// ln(1 - e^l), with -kHuge standing for ln 0.
double otherTail(double l) {
  // For l so near 0 that e^l rounds to 1, ln(1 - e) would be ln 0, so -kHuge stands in.
  const double e = prbexp(l);
  return e == 1.0 ? -kHuge : prblog1p(-e);
}

// Log tails at x into the record (operation 1).
int32_t logtails(PrbGammaState* s) {
  const double x = s->x, a = s->a;
  if (anynan(x, a) || x < 0.0 || a <= 1e-9) return 1;
  if (x == 0.0) {
    s->log_p = -kDblMax;
    s->log_q = 0.0;
    // The density at 0 is infinite for a < 1, zero for a > 1 and exactly 1 for a = 1, hence log 0
    // there.
    s->log_density = a > 1.0 ? -kDblMax : (a < 1.0 ? kDblMax : 0.0);
    return 0;
  }
  s->tolerance = std::max(s->tolerance, kEvalTolerance);
  int32_t status;
  if (x / a >= 100.0 && a >= 0.5) {
    // asymptotic series far above the mode
    double sum = 0.0, term = 1.0;
    int k = 1;
    for (; k <= 100; ++k) {
      // The sum leaves out the leading 1, which prblog1p adds back. With a = 2, x = 200 the terms
      // are 0.005 and 0, so log_q = ln 200 + ln 1.005 - 200. For a = 1 the first term is already 0
      // and the loop ends at once.
      term *= (a - k) / x;
      sum += term;
      if (std::fabs(term) <= 1e-12 * std::fabs(sum)) break;
    }
    const double lg = prblgamma(a);
    s->log_density = (a - 1.0) * std::log(x) - lg - x;
    s->log_q = (a - 1.0) * std::log(x) + (sum == -1.0 ? -kHuge : prblog1p(sum)) - lg - x;
    s->log_p = otherTail(s->log_q);
    status = 0;
    // A loop that runs out leaves k = 101; such a slow series is discarded and the integral
    // overwrites its tails.
    if (k >= 99) status = prbgammalogint(s);
  } else {
    status = prbgammalogcf(s);
    if (status != 0) status = prbgammalogint(s);
  }
  if (status != 0 || s->log_p > 0.0 || s->log_q > 0.0) return 1;
  return 0;
}

int32_t quantileP(PrbGammaState* s) {
  const double a = s->a, p = s->p;
  if (anynan(a, p) || a <= 1e-9 || p == 0.0 || !(p <= kMaxP) || p < 0.0) return 1;
  const double target = std::log(p / (1.0 - p));
  const double lp = std::log(p);

  // --- start and bracket ---
  const double z = prbnorminv(p);
  double x = std::max(1.0, a + z * std::sqrt(a));
  // step_up lies in [1.5, 3]. For a = 4, p = 0.5 the start is 4, the upward factor 1.5 and the
  // downward one 0.667.
  s->step_up = std::min(3.0, std::max(1.5, 1.0 + 1.0 / (a * x)));
  s->step_down = std::min(0.9, 1.0 / s->step_up);
  s->x = x;
  if (logtails(s) != 0) return 1;
  double kept_x = x, kept_l = s->log_p - s->log_q;
  int steps = 0;
  // Walk down until log_p is no longer above the target, keeping the previous point as the other
  // end. If this undershoots, the next loop steps back up; both loops share the budget of 50
  // steps.
  while (s->log_p > lp) {
    if (++steps > 50) return 1;
    kept_x = s->x;
    kept_l = s->log_p - s->log_q;
    s->x *= s->step_down;
    if (logtails(s) != 0) return 1;
  }
  while (s->log_p < lp) {
    if (++steps > 50) return 1;
    kept_x = s->x;
    kept_l = s->log_p - s->log_q;
    s->x *= s->step_up;
    if (logtails(s) != 0) return 1;
  }

  // --- secant steps on the log-odds against ln x ---
  double x1 = kept_x, l1 = kept_l;
  double x2 = s->x, l2 = s->log_p - s->log_q;
  double x_new = x2;
  for (int step = 0; step < 70; ++step) {
    const double d = l2 - l1, t = target - l1;
    // Equal log-odds would divide by zero below. This also ends the search when the start hits the
    // target exactly, since both points are then the same.
    if (std::fabs(d) <= kDblMin * std::max(2.0, std::fabs(t))) {
      s->x = x1;
      return 0;
    }
    // With x1 = 2, x2 = 4, log-odds -1 and 1 and target 0, the exponent is ln 2 / 2 and the new
    // point 2.828.
    const double exponent = (std::log(x2) - std::log(x1)) * t / d;
    if (!(exponent <= kExpOverflow)) return 1;  // the step would leave the double range
    x_new = x1 * prbexp(exponent);
    if (!(x_new >= kDblMin)) return 1;
    s->x = x_new;
    if (logtails(s) != 0) return 1;
    // The older point is dropped whichever side it lies on, so from here the two points need not
    // enclose the target.
    x2 = x1;
    l2 = l1;
    const double previous = x1;
    x1 = x_new;
    l1 = s->log_p - s->log_q;
    if (std::fabs(x_new - previous) < kSqrtEps * std::max(std::fabs(x_new), s->x_floor)) {
      s->x = x_new;
      return 0;
    }
  }
  s->x = x_new;
  return 1;
}

int32_t quantileQ(PrbGammaState* s) {
  double target = std::log(s->q);
  // The target reaches the solver only through log_q, to which root.value points; each evaluation
  // by logtails then overwrites it.
  s->log_q = target;
  PrbRoot root;
  root.kind = 2;
  root.support = 2;
  root.tolerance = kSqrtEps;
  root.value_tolerance = 1e-13;
  root.value = &s->log_q;
  root.context = s;
  root.start_callback = prbgammarootstart;
  root.eval_callback = prbgammarooteval;
  const int32_t status = prbquantroot(&root);
  s->x = status == 0 ? root.trial : missing();
  return status;
}

}  // namespace

int32_t prbgammaintegrand(double t, void* context, double* value) {
  PrbGammaState* s = static_cast<PrbGammaState*>(context);
  PrbQuad* q = s->quad;
  const double v = (s->a - 1.0) * std::log(t) - t;
  // The shared exponent only rises, which keeps the returned value from overflowing: v = 3.7 sets
  // it to 3 and returns e^0.7. The integrator rescales its sums when the exponent has moved.
  if (v > q->exponent) {
    // The range is checked before the cast, because converting an out-of-range double to an
    // integer is undefined.
    if (!(v >= -2147483647.0 && v <= 2147483647.0)) return 1;
    q->exponent = static_cast<int32_t>(v);
  }
  *value = prbexp(v - q->exponent);
  return 0;
}

int32_t prbgammalogcf(PrbGammaState* s) {
  const double x = s->x;
  const double a = s->a;
  const bool shifted = a < 1.0;
  const double ap = shifted ? a + 1.0 : a;
  s->a = ap;
  s->a_minus_one = shifted ? a : a - 1.0;
  const double tol = s->tolerance;
  const double log_density = gammalogdensity(x, ap);
  s->log_density = log_density;
  const bool lower = ap >= x || x <= 1.0;

  // Every exit after s->a has been replaced by the working shape must go through here, or the
  // caller's shape stays shifted.
  auto finish = [&](int32_t status) {
    s->a = a;
    s->a_minus_one = a - 1.0;
    return status;
  };

  double sum;
  if (ap >= kLargeShape && std::fabs(x - ap) <= 0.7 * std::sqrt(ap) + 0.02 * ap) {
    // cube-root normal approximation: the normal log forms at z, uncorrected
    s->method = 2;
    const double nine_a = 9.0 * ap;
    const double z = (std::cbrt(x / ap) - 1.0 + 1.0 / nine_a) * std::sqrt(nine_a);
    double log_pdf;
    const int32_t status = prbnormlogs(z, &s->log_p, &s->log_q, &log_pdf);
    s->tail_value = lower ? s->log_p : s->log_q;
    return finish(status);
  }
  bool ok;
  if (lower) {
    if (ap < kLargeShape) {
      s->method = 0;
      ok = gammaseries(x, ap, tol, 2000, &sum);
      if (!ok) {
        s->method = 4;
        ok = gammaseriesfraction(x, ap, tol, &sum);
      }
    } else {
      s->method = 4;
      ok = gammaseriesfraction(x, ap, tol, &sum);
    }
  } else {
    s->method = 3;
    ok = gammaupperfraction(x, ap, tol, &sum);
  }
  s->tail_value = sum;
  if (!ok) return finish(1);

  double direct;
  if (shifted && lower) {
    // P(a, x) = P(a + 1, x) + f(a + 1, x), and sum is P(a + 1, x) / f(a + 1, x), so the factor is
    // 1 + sum.
    direct = log_density + (sum == -1.0 ? -kHuge : prblog1p(sum));
  } else if (shifted) {
    // The upper tail subtracts the density instead, leaving the factor sum - 1, whose logarithm
    // needs sum > 1.
    if (sum <= 1.0) return finish(1);
    direct = log_density + std::log(sum - 1.0);
  } else {
    if (sum <= 0.0) return finish(1);
    direct = log_density + std::log(sum);
  }
  s->tail_value = direct;
  if (lower) {
    s->log_p = direct;
    s->log_q = otherTail(direct);
  } else {
    s->log_q = direct;
    s->log_p = otherTail(direct);
  }
  // f(a, x) = f(a + 1, x) a / x brings the density back to the caller's shape.
  if (shifted) s->log_density = std::log(a) - std::log(x) + log_density;
  return finish(0);
}

int32_t prbgammalogint(PrbGammaState* s) {
  const double x = s->x, a = s->a;
  const bool shifted = a < 1.0;
  const double ap = shifted ? a + 1.0 : a;
  // prbgammaintegrand reads the shape from the record, so the shifted value must stay there until
  // prbintegrate returns.
  s->a = ap;

  PrbQuad quad;
  quad.mapping = 2;
  quad.lower = x;
  quad.rule = 1;
  quad.halving_limit = 30;
  quad.tolerance = s->tolerance;
  quad.first_step = 1.0 / std::max(1.0, std::log(ap));
  const double mode = std::max(ap - 1.0, 0.0);
  // The centre has to lie above the lower limit x, as the integrator maps its distance from x. For
  // x = 10, ap = 4 it is 12.5; at x equal to the mode the distance is 0 and the integrator uses
  // first_step.
  quad.centre = x > mode ? x * (1.0 + 1.0 / ap) : mode;
  quad.scaled = 1;
  quad.scale_base = 2.718281828459045;
  // Starting at the bottom lets the first integrand call, at the centre, set the real exponent.
  quad.exponent = -2147483647;
  quad.sum_exponent = -2147483647;
  quad.strict_ends = 1;
  quad.accept_tiny = 1;
  quad.integrand = prbgammaintegrand;
  quad.context = s;
  s->quad = &quad;
  double integral;
  const int32_t status = prbintegrate(&quad, &integral);
  // quad is a local, so the pointer is cleared before this function can return.
  s->quad = nullptr;
  s->a = a;
  if (status != 0 || !(integral > 0.0)) return 1;

  const double lg = prblgamma(ap);
  const double log_f = (ap - 1.0) * std::log(x) - lg - x;
  const double log_q_shifted = std::log(integral) + quad.exponent - lg;
  s->log_density = log_f;
  if (!shifted) {
    s->log_q = std::min(log_q_shifted, 0.0);
    s->log_p = otherTail(s->log_q);
    return 0;
  }
  // Q(a, x) = Q(a + 1, x) - f(a + 1, x)
  if (log_q_shifted <= log_f) {
    // The difference would be zero or negative and has no logarithm; log_q keeps the tail at a + 1
    // and the status reports failure.
    s->log_q = log_q_shifted;
    return 1;
  }
  // For Q(a + 1, x) = 0.5 and f = 0.2 this is ln(0.5 (1 - 0.4)) = ln 0.3.
  s->log_q = std::min(0.0, log_q_shifted + prblog1p(-prbexp(log_f - log_q_shifted)));
  s->log_p = otherTail(s->log_q);
  s->log_density = std::log(a) - std::log(x) + log_f;
  return 0;
}

int32_t prbgammarootstart(PrbRoot* root) {
  PrbGammaState* s = static_cast<PrbGammaState*>(root->context);
  const double z = prbnorminv(s->q);
  // z belongs to the upper-tail probability, so it is subtracted here where quantileP adds it.
  const double start = std::max(1.0, s->a - z * std::sqrt(s->a));
  s->step_up = std::max(1.5, 1.0 + 1.0 / (s->a * start));
  s->step_down = std::min(0.9, 1.0 / s->step_up);
  root->start = start;
  root->factor_up = s->step_up;
  root->factor_down = s->step_down;
  return 0;
}

int32_t prbgammarooteval(PrbRoot* root) {
  PrbGammaState* s = static_cast<PrbGammaState*>(root->context);
  s->x = root->trial;
  return logtails(s);
}

int32_t prbgammalog(PrbGammaState* s) {
  const uint32_t ops = s->operations;
  if (ops == 0 || ops > 15) return 1;
  const double tol = std::max(kMinTolerance, s->tolerance);
  s->x_floor = std::max(s->x_floor, 2.225073858507202e-305 / tol);
  s->tolerance = tol;
  int32_t status = 0;
  // Quantile operations exclude the others: the lower one wins over the upper, and tails or
  // density are computed only when neither is asked for.
  if (ops & kPrbQuantileP) {
    status = quantileP(s);
  } else if (ops & kPrbQuantileQ) {
    status = quantileQ(s);
  } else {
    if (ops & kPrbLogTails) status = logtails(s);
    if (status == 0 && (ops & kPrbLogDensity)) {
      const double x = s->x, a = s->a;
      if (anynan(x, a) || x < 0.0 || a <= 0.0) {
        status = 1;
      } else if (x == 0.0) {
        // Unlike logtails, which stores signed kDblMax at x = 0, the density operation gives a
        // missing value there unless a = 1.
        s->log_density = a == 1.0 ? 0.0 : missing();
      } else {
        prbgammalpdf(x, a, &s->log_density);
      }
    }
  }
  s->operations = ops;
  return status;
}

}  // namespace omb
