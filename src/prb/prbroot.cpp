// Bracketing quantile root finder: solves value(x) = target for a probability,
// a log lower-tail or a log upper-tail probability, comparing on the logit
// scale so that far-tail targets are met with relative accuracy.
#include <algorithm>
#include <cmath>

#include "prb/prb.h"
#include "prb/prb_internal.h"

namespace omb {
namespace {

using namespace prbdetail;

// Caps the bracketing steps of prbquantroot and the secant steps of both searches.
constexpr int kStepLimit = 70;

// Logit of P, from P (kind 0), ln P (kind 1) or ln Q (kind 2).
double logit(int32_t kind, double v) {
  // The clamp keeps the logit finite: P = 1 gives about 20.7.
  if (kind == 0) {
    v = std::clamp(v, 1.110223024625157e-16, 0.999999999);
    return std::log(v / (1.0 - v));
  }
  // Keeps expm1 away from 0, so a log probability of 0 gives a logit of magnitude 36 instead of
  // infinity. For P = 0.8, ln P under kind 1 and ln 0.2 under kind 2 both give ln 4 = 1.386.
  v = std::min(v, -2.220446049250314e-16);
  if (kind == 1) return v - std::log(-prbexpm1(v));
  return std::log(-prbexpm1(v)) - v;
}

enum class Eval { kFailed, kConverged, kGoing };

// Evaluates at x: the callback's value, its logit and the convergence test.
Eval evaluate(PrbRoot* r, double x) {
  // The callback reads x from trial and must leave its result in *value. The current_ fields
  // change only when it succeeds with a number.
  r->trial = x;
  if (r->eval_callback(r) != 0) return Eval::kFailed;
  const double v = *r->value;
  if (isnanbits(v)) return Eval::kFailed;
  r->current_value = v;
  r->current_logit = logit(r->kind, v);
  bool met;
  // Kind 0 compares P itself, relative to the target. The log kinds compare logits, with the scale
  // held at 1 or more so that a target logit near 0 can still be met.
  if (r->kind == 0)
    met = std::fabs(v - r->target) < std::fabs(r->target) * r->tolerance;
  else
    met = std::fabs(r->current_logit - r->target_logit) < std::max(1.0, std::fabs(r->target_logit)) * r->tolerance;
  r->converged = met ? 1 : 0;
  return met ? Eval::kConverged : Eval::kGoing;
}

// x need not be the last point evaluated, so what the callback stored may belong to another trial.
int32_t succeed(PrbRoot* r, double x) {
  r->trial = x;
  r->code = 0;
  return 0;
}

// The return value is 1 for every failure and code tells them apart; a failed callback returns 1
// without setting code.
int32_t fail(PrbRoot* r, int32_t code) {
  r->code = code;
  return 1;
}

// Places (x, value, logit) at the bracket end on its side of the target.
void takeend(PrbRoot* r, double x) {
  // Sides are decided by the logit in the current_ fields, not by x, so those fields must belong
  // to x on entry.
  if (r->current_logit < r->target_logit) {
    r->lower_end = x;
    r->lower_value = r->current_value;
    r->lower_logit = r->current_logit;
  } else if (r->current_logit > r->target_logit) {
    r->upper_end = x;
    r->upper_value = r->current_value;
    r->upper_logit = r->current_logit;
  } else {
    // an exact hit closes the bracket on it
    r->lower_end = r->upper_end = x;
    r->lower_value = r->upper_value = r->current_value;
    r->lower_logit = r->upper_logit = r->current_logit;
  }
}

}  // namespace

// On entry *value holds the target. It is copied first, since each evaluation overwrites it.
int32_t prbquantroot(PrbRoot* r) {
  if (r->value == nullptr || r->kind < 0 || r->kind > 2 || r->eval_callback == nullptr) return 1;

  // --- target ---
  r->target = *r->value;
  const bool target_missing = isnanbits(r->target);
  r->target_logit = logit(r->kind, r->target);
  r->tolerance = std::max(r->tolerance, kSqrtEps);
  r->converged = 0;

  // --- start: with support 1, the sign of the start from the value at 0 ---
  if (r->start_callback != nullptr) {
    if (r->start_callback(r) != 0) return 1;
    if (r->support == 1 && !target_missing) {
      const Eval e = evaluate(r, 0.0);
      if (e == Eval::kFailed) return 1;
      if (e == Eval::kConverged) return succeed(r, 0.0);
      // A logit at 0 above the target puts the quantile below 0. After the exchange factor_down is
      // the one that enlarges, so a start of -2 with 1.5 moves to -3, further down.
      if (r->current_logit > r->target_logit) {
        r->start = -std::fabs(r->start);
        std::swap(r->factor_up, r->factor_down);
      } else {
        r->start = std::fabs(r->start);
      }
    }
  }

  if (!r->bracket_given) {
    // --- bracketing by multiplicative steps ---
    if (target_missing || r->start < r->floor) return fail(r, kPrbRootBadStart);
    double x = r->start;
    Eval e = evaluate(r, x);
    if (e == Eval::kFailed) return 1;
    if (e == Eval::kConverged) return succeed(r, x);
    // Steps go on until the logit changes side. The start must not be 0, because a product would
    // never move it.
    const bool above = r->current_logit > r->target_logit;
    double previous_x = x, previous_value = r->current_value, previous_logit = r->current_logit;
    int steps = 0;
    while ((r->current_logit > r->target_logit) == above) {
      if (++steps > kStepLimit) return fail(r, 1);
      previous_x = x;
      previous_value = r->current_value;
      previous_logit = r->current_logit;
      x *= above ? r->factor_down : r->factor_up;
      e = evaluate(r, x);
      if (e == Eval::kFailed) return 1;
      if (e == Eval::kConverged) return succeed(r, x);
    }
    // takeend reads the current_ fields, so the previous point is put into them for its own call
    // and the latest point restored afterwards.
    takeend(r, x);
    const double current_value = r->current_value, current_logit = r->current_logit;
    r->current_value = previous_value;
    r->current_logit = previous_logit;
    takeend(r, previous_x);
    r->current_value = current_value;
    r->current_logit = current_logit;
  } else {
    if (target_missing) return fail(r, kPrbRootBadStart);
    // Copied because takeend may overwrite either end. The two given ends must lie on opposite
    // sides of the target, as each call fills the end for one side.
    const double lo = r->lower_end, hi = r->upper_end;
    Eval e = evaluate(r, lo);
    if (e == Eval::kFailed) return 1;
    if (e == Eval::kConverged) return succeed(r, lo);
    takeend(r, lo);
    e = evaluate(r, hi);
    if (e == Eval::kFailed) return 1;
    if (e == Eval::kConverged) return succeed(r, hi);
    takeend(r, hi);
  }

  // --- secant steps on the logit ---
  const double target = r->target_logit;
  for (int step = 0; step < kStepLimit; ++step) {
    const double x_lo = r->lower_end, x_hi = r->upper_end;
    const double l_lo = r->lower_logit, l_hi = r->upper_logit;
    // Equal logits leave no slope to divide by: this is either an exact hit or a failure.
    if (l_lo == l_hi) {
      if (std::fabs(l_lo - target) < std::fabs(target) * r->tolerance) return succeed(r, x_lo);
      return fail(r, 1);
    }
    // With logits -1 and 3 and target 0 the fraction is 0.25. Ends 2 and 8 then give 3.5 on the
    // linear scale, and 2 * 4^0.25 = 2.83 with support 2.
    const double fraction = (target - l_lo) / (l_hi - l_lo);
    double x, increment;
    if (r->support == 2) {
      if (x_hi <= 0.0 || x_lo <= 0.0) return fail(r, 1);
      // The cap limits one step to a factor of e^5, about 148.
      increment = std::min(5.0, std::log(x_hi / x_lo) * fraction);
      x = x_lo * prbexp(increment);
    } else {
      increment = (x_hi - x_lo) * fraction;
      x = x_lo + increment;
    }
    // the increment of ln x (support 2) is already a relative change of x
    const double increment_scale = r->support == 2 ? 1.0 : std::fabs(x);
    // Accepts x without evaluating it, when the step is relatively small or the upper end is
    // already close to the target.
    if (std::fabs(increment) < increment_scale * r->tolerance ||
        std::fabs(target - l_hi) < std::max(std::fabs(target), std::fabs(l_hi)) * r->value_tolerance)
      return succeed(r, x);

    Eval e = evaluate(r, x);
    if (e == Eval::kFailed) return 1;
    if (e == Eval::kConverged) return succeed(r, x);
    if (r->midpoint) {
      // also try the bracket's midpoint and keep the point nearer the target
      const double x_value = r->current_value, x_logit = r->current_logit;
      double mid = 0.5 * (x_lo + x_hi);
      const double far_end = std::fabs(x - x_lo) > std::fabs(x - x_hi) ? x_lo : x_hi;
      e = evaluate(r, mid);
      // A midpoint with the same logit as x tells nothing new, so it is moved halfway to the end
      // farther from x, up to ten times.
      for (int i = 0; i < 10 && e == Eval::kGoing && r->current_logit == x_logit; ++i) {
        mid = 0.5 * (mid + far_end);
        e = evaluate(r, mid);
      }
      if (e == Eval::kFailed) return 1;
      if (e == Eval::kConverged) return succeed(r, mid);
      if (std::fabs(r->current_logit - target) < std::fabs(x_logit - target)) {
        x = mid;
      } else {
        // Brings back the values of x for takeend, as the midpoint's evaluation replaced them.
        r->current_value = x_value;
        r->current_logit = x_logit;
      }
    }
    takeend(r, x);
  }
  return fail(r, 1);
}

// Secant search for the x with CDF p, which must lie strictly between 0 and 1. It brackets first,
// then keeps just the last two points, so a later step may leave the bracket. On success the logs
// belong to the final x, which was evaluated.
int32_t prbdetail::logitsecant(double p, const LogitSecant& s) {
  const double lp = std::log(p);
  const double target = std::log(p / (1.0 - p));
  double& x = *s.x;
  const auto logit = [&s] { return *s.log_cdf - *s.log_sf; };
  if (s.tails(s.context) != 0) return 1;
  double x_prev = x, l_prev = logit();
  const bool below = *s.log_cdf < lp;
  // From x = 2 with factor_up 1.5 the trials are 3 and 4.5; x_prev stays one step behind, so the
  // two end on either side of p.
  for (int i = 0; (*s.log_cdf < lp) == below; ++i) {
    if (i == 50) return 1;
    x_prev = x;
    l_prev = logit();
    x *= below ? s.factor_up : s.factor_down;
    if (s.tails(s.context) != 0) return 1;
  }
  double x1 = x_prev, l1 = l_prev, x2 = x, l2 = logit();
  for (int step = 0; step < kStepLimit; ++step) {
    if (l2 == l1) return 1;
    double x_new;
    if (s.logscale != 0) {
      const double exponent = std::log(x1 / x2) * (target - l2) / (l1 - l2);
      // Written in the negative so that NaN, as from points of opposite sign, is refused too.
      if (!(exponent <= kExpOverflow)) return 1;  // the step would leave the double range
      x_new = x2 * prbexp(exponent);
      if (!(x_new > 0.0)) return 1;
    } else {
      x_new = x2 + (x2 - x1) * (target - l2) / (l2 - l1);
    }
    x = x_new;
    if (s.tails(s.context) != 0) return 1;
    const double l_new = logit();
    // steptest measures the change of the logit between steps, otherwise the distance left to the
    // target. For p = 0.5 the target is 0 and this test cannot pass, so the test on x must end the
    // search.
    const double moved = s.steptest != 0 ? l_new - l2 : target - l_new;
    const bool done = std::fabs(moved) < s.tolerance * std::fabs(target) ||
                      std::fabs(x_new - x2) < s.x_tolerance * std::max(std::fabs(x_new), s.x_floor);
    x1 = x2;
    l1 = l2;
    x2 = x_new;
    l2 = l_new;
    if (done) return 0;
  }
  return 1;
}

}  // namespace omb
