// The beta distribution in log space: log tails by the continued fraction,
// the log density, and the quantile by Newton steps (with a second-order
// correction) and, as fallback, a search in u = -ln(-ln x).
#include <algorithm>
#include <cmath>

#include "prb/prb.h"
#include "prb/prb_internal.h"

namespace omb {
namespace {

using namespace prbdetail;

// Floor for the tolerance in prbbetalogcf, which stores the raised value in the record, so later
// calls keep it.
constexpr double kEvalTolerance = 5.551115123125785e-16;
constexpr double kLowerEnd = 2.225073858507202e-293;
constexpr double kUpperEnd = 0.999999999999889;
constexpr double kMaxP = 0.9999999894632878;

// ln(1 - e^l), the log of the complementary tail: l = ln 0.25 gives ln 0.75 = -0.288. Where e^l
// rounds to 1 the logarithm would be infinite, so a finite -kHuge stands in.
double otherTail(double l) {
  const double e = prbexp(l);
  return e == 1.0 ? -kHuge : prblog1p(-e);
}

// Log tails at x (original shapes), the record's x restored afterwards.
int32_t tailsat(PrbBetaState* s, double x) {
  // Only x is put back: log_p, log_q and log_density stay those of the trial point, and the
  // callers read them right after the call.
  const double saved = s->x;
  s->x = x;
  const int32_t status = prbbetalogcf(s);
  s->x = saved;
  return status;
}

int32_t search(PrbBetaState* s);

// With both quantile bits set, P wins. Returns 0 with the quantile in x, or 1 when the target is
// out of reach or the search fails.
int32_t quantile(PrbBetaState* s) {
  const bool upper = (s->operations & kPrbQuantileP) == 0;
  double p, tail;
  if (!upper) {
    p = s->p;
    if (p == 0.0) {
      s->x = 0.0;
      return 0;
    }
    if (p == 1.0) {
      s->x = 1.0;
      return 0;
    }
    s->target_log_p = std::log(p);
  } else {
    const double q = s->q;
    if (isnanbits(q) || q < 0.0 || q > 1.0) return 1;
    if (q == 0.0) {
      s->x = 1.0;
      return 0;
    }
    if (q == 1.0) {
      s->x = 0.0;
      return 0;
    }
    p = 1.0 - q;
    // log1p keeps a small q alive: for q = 1e-20, 1 - q rounds to 1 and its log would be 0.
    s->target_log_p = prblog1p(-q);
  }

  // --- the target must lie between the two ends ---
  s->lower_end = kLowerEnd;
  s->upper_end = kUpperEnd;
  if (tailsat(s, kLowerEnd) != 0) return 1;
  const double log_p_low = s->log_p;
  if (tailsat(s, kUpperEnd) != 0) return 1;
  const double log_p_high = s->log_p;
  s->p_lower_end = prbexp(log_p_low);
  s->p_upper_end = prbexp(log_p_high);
  // A quantile outside the two ends is refused. With a = 0.001 and b = 1, P = x^a is already about
  // 0.51 at the lower end, so p = 0.4 returns 1.
  if (log_p_low > s->target_log_p || log_p_high < s->target_log_p) return 1;

  // --- orientation: solve in the tail below one half ---
  const double g = upper ? 1.0 - s->q : p;
  // Flipping swaps the shapes and solves for 1 - x. For q = 0.01, g is 0.99, so the tail becomes q
  // itself, without the rounding of a subtraction.
  s->flipped = g > 0.5 ? 1 : 0;
  s->working_a = s->flipped ? s->b : s->a;
  s->working_b = s->flipped ? s->a : s->b;
  tail = s->flipped ? (upper ? s->q : 1.0 - p) : g;
  s->target_tail = tail;
  const double pp = s->working_a, qq = s->working_b;

  // --- start ---
  const double y = as26222(tail);
  double x0;
  // Mean minus deviate times standard deviation; if that falls near or below 0, tail^(1/pp)
  // replaces it, e.g. 0.01 with pp = 0.5 starts at 0.0001.
  if (pp <= 1.0 || qq <= 1.0) {
    const double sum = pp + qq;
    x0 = pp / sum - y * std::sqrt(pp * qq / (sum * sum * (sum + 1.0)));
    s->start_kind = 0;
    if (x0 < 1e-9) x0 = prbexp(std::log(tail) / pp);
  } else {
    // Both shapes exceed 1 here, so ss and tt are below 1 and h is above 1; as r is at least -0.5,
    // the square root below has a positive argument.
    const double ss = 1.0 / (2.0 * pp - 1.0), tt = 1.0 / (2.0 * qq - 1.0);
    const double h = 2.0 / (ss + tt);
    const double r = (y * y - 3.0) / 6.0;
    const double w = y * std::sqrt(h + r) / h - (tt - ss) * (r + 0.8333 - 0.6666 / h);
    x0 = 2.0 * w > kExpOverflow ? 0.0 : pp / (pp + qq * prbexp(2.0 * w));
    s->start_kind = 1;
  }
  // Kept in the original orientation, because the fallback search works with the unflipped shapes.
  s->start = s->flipped ? 1.0 - x0 : x0;

  // --- Newton steps, with a second-order correction from the two-sided start ---
  s->x = -1.0;
  double x = x0;
  for (int step = 1; step <= 30; ++step) {
    double value, density;
    if (prbincbeta(x, pp, qq, &value, &density) != 0) return search(s);
    double x_new;
    if (density >= 5.562684646268004e-305) {
      // The bracket is the derivative of the log density; it turns the Newton step into a Halley
      // step.
      if (s->start_kind == 1)
        density -= 0.5 * (value - tail) * ((pp - 1.0) / x - (qq - 1.0) / (1.0 - x));
      x_new = x - (value - tail) / density;
    } else {
      x_new = value <= tail ? 1.0 : 0.0;
    }
    // A step leaving (0, 1) goes halfway to the end it crossed: from x = 0.3, to 0.65 or 0.15.
    if (x_new >= 1.0)
      x_new = (x + 1.0) / 2.0;
    else if (x_new <= 0.0)
      x_new = x / 2.0;
    // The test judges the old x, while the result is the point one step further on.
    if (std::fabs(value - tail) < 1e-7 * tail) {
      if (step == 30) break;
      s->x = s->flipped ? 1.0 - x_new : x_new;
      return 0;
    }
    x = x_new;
  }
  return search(s);
}

// Secant search on the log-odds against u, x = e^(-e^(-u)).
int32_t search(PrbBetaState* s) { return prbbetainvsearch(s); }

}  // namespace

int32_t prbbetalogcf(PrbBetaState* s) {
  const double x = s->x, a = s->a, b = s->b;
  // The moments are computed once per record; reusing it with other shapes requires clearing
  // moments_known.
  if (!s->moments_known) {
    const double sum = a + b;
    s->mean = a / sum;
    s->sd = std::sqrt(a * b / (sum * sum * (sum + 1.0)));
    s->moments_known = 1;
  }
  s->tolerance = std::max(s->tolerance, kEvalTolerance);
  s->saved_x = x;
  s->saved_a = a;
  s->saved_b = b;
  // An end point is accepted only if its shape is 1, since otherwise the density there is 0 or
  // infinite and has no finite log.
  if (anynan(x, a, b) || a > 2147483647.0 || b > 2147483647.0 || x < 0.0 || x > 1.0 || a <= 0.0 || b <= 0.0 ||
      (x == 0.0 && a != 1.0) || (x == 1.0 && b != 1.0))
    return 1;
  if (x == 0.0) {  // a = 1
    s->log_density = std::log(b);
    // -kDblMax stands for ln 0, keeping the record finite.
    s->log_p = -kDblMax;
    s->log_q = 0.0;
    s->direct_tail = s->log_p;
    return 0;
  }
  if (x == 1.0) {  // b = 1
    s->log_density = std::log(a);
    s->log_p = 0.0;
    s->log_q = -kDblMax;
    s->direct_tail = s->log_q;
    return 0;
  }
  const double log_density = (a - 1.0) * std::log(x) + (b - 1.0) * prblog1p(-x) - prblbeta(a, b);
  s->log_density = log_density;
  s->shape_sum = a + b;

  // --- orientation, shift and the continued fraction ---
  const double spread = std::sqrt(a * b / (a + b + 1.0));
  // Exchange when x is over two standard deviations above the mean, or above (a + 3)/(a + b + 6).
  // For a = 2, b = 3 the second limit is 5/11, so x = 0.5 is exchanged.
  bool exchanged = x * (a + b) > a + 2.0 * spread || x * (a + b) + 6.0 * x > a + 3.0;
  BetaFraction fraction{};
  double y = 0, ps = 0;
  bool shifted = false;
  for (int run = 0; run < 2; ++run) {
    const double p = exchanged ? b : a;
    const double q = exchanged ? a : b;
    y = exchanged ? 1.0 - x : x;
    shifted = p < 1.0;
    ps = shifted ? p + 1.0 : p;
    s->first_shape_before_shift = shifted ? p : p - 1.0;
    s->other_side = exchanged ? x : 1.0 - x;
    fraction = betafraction(y, ps, q, s->tolerance, 399);
    if (fraction.converged || run == 1 || !(p < 0.1)) break;
    exchanged = !exchanged;  // a very small first shape: try the other tail once
  }
  s->shifted = shifted;
  s->exchanged = exchanged;
  double factor;
  // The tail is y times the density times this factor. After a shift, the recurrence I_y(p, q) =
  // y^p (1 - y)^q / (p B(p, q)) + I_y(p + 1, q) leads back to the original shape p = ps - 1.
  if (!shifted)
    factor = fraction.value / ps;
  else
    factor = ((1.0 - y) + y * fraction.value * (a + b) / ps) / (ps - 1.0);
  int32_t status = 0;
  // Written as a negation so that a NaN factor fails too, before its log is taken.
  if (!(factor > 0.0)) {
    status = 1;
  } else {
    const double direct = std::log(y) + std::log(factor) + log_density;
    s->direct_tail = direct;
    if (!exchanged) {
      s->log_p = direct;
      s->log_q = otherTail(direct);
    } else {
      s->log_q = direct;
      s->log_p = otherTail(direct);
    }
  }
  s->x = s->saved_x;
  s->a = s->saved_a;
  s->b = s->saved_b;
  s->shifted = s->exchanged = 0;
  return status;
}

int32_t prbbetainvsearch(PrbBetaState* s) {
  const bool upper = (s->operations & kPrbQuantileP) == 0;
  const double prob = upper ? s->q : s->p;
  if (s->a < 1e-12 || s->b < 0.001 || !(prob > 0.0) || prob > kMaxP) return 1;
  // Both forms are ln(P/Q), matching log_p - log_q: P = 0.8 gives ln 4 = 1.386.
  const double target = upper ? std::log((1.0 - s->q) / s->q) : std::log(s->p / (1.0 - s->p));
  const double target_lp = s->target_log_p;

  // Maps u to x, increasing: u = 0 gives 0.368, u = 1 gives 0.692. Points are held strictly
  // between the ends, and clamp_state records which end was hit (1 lower, 2 upper).
  auto point = [&](double u) {
    double x = -u > kExpOverflow ? 0.0 : prbexp(-prbexp(-u));
    s->clamp_state = 0;
    if (!(x > kLowerEnd)) {
      x = std::nextafter(kLowerEnd, 1.0);
      s->clamp_state = 1;
    } else if (!(x < kUpperEnd)) {
      x = std::nextafter(kUpperEnd, 0.0);
      s->clamp_state = 2;
    }
    return x;
  };
  const double start = std::clamp(s->start, kLowerEnd, kUpperEnd);
  double u = -std::log(-std::log(start));
  double x = point(u);
  if (tailsat(s, x) != 0) return 1;
  // tailsat has restored the old x, so each successful point must be stored explicitly.
  s->x = x;

  // --- bracket by unit steps in u ---
  double u_prev = u, l_prev = s->log_p - s->log_q;
  int steps = 0;
  const bool below = s->log_p < target_lp;
  // Moves until log_p crosses the target, leaving the last two points on either side of it. Being
  // clamped at an end with the target still beyond it is a failure.
  while ((s->log_p < target_lp) == below) {
    if (s->log_p == target_lp) return 0;
    if (s->clamp_state == 1 && s->log_p > target_lp) return 1;
    if (s->clamp_state == 2 && s->log_p < target_lp) return 1;
    if (++steps > 30) return 1;
    u_prev = u;
    l_prev = s->log_p - s->log_q;
    u += below ? 1.0 : -1.0;
    x = point(u);
    if (tailsat(s, x) != 0) return 1;
    s->x = x;
  }
  if (s->log_p == target_lp) return 0;

  // --- secant steps on the log-odds against u ---
  double u1 = u_prev, l1 = l_prev, u2 = u, l2 = s->log_p - s->log_q;
  for (int step = 0; step < 30; ++step) {
    // Equal log-odds would make the secant divide by zero.
    if (l2 == l1) return 1;
    const double u_new = u2 + (u2 - u1) * (target - l2) / (l2 - l1);
    x = point(u_new);
    if (tailsat(s, x) != 0) return 1;
    s->x = x;
    const double l_new = s->log_p - s->log_q;
    // For P = 0.5 the target is 0 and the first test cannot hold, so the step in u decides.
    const bool done = std::fabs(l_new - l2) < std::fabs(target) * s->tolerance ||
                      std::fabs(u_new - u2) < 1e-7 * std::fabs(u_new);
    u1 = u2;
    l1 = l2;
    u2 = u_new;
    l2 = l_new;
    if (done) return 0;
  }
  return 1;
}

int32_t prbbetalog(PrbBetaState* s) {
  if (s->operations == 0) s->operations = kPrbLogTails;
  const uint32_t ops = s->operations;
  if (anynan(s->a, s->b) || s->a <= 0.0 || s->b <= 0.0) return 1;
  if ((ops & kPrbLogTails) && (isnanbits(s->x) || s->x < 0.0 || s->x > 1.0)) return 1;
  if ((ops & kPrbQuantileP) && (isnanbits(s->p) || s->p < 0.0 || s->p > 1.0)) return 1;
  // One operation runs per call, in this order: log tails, quantile, log density. The range of q
  // is checked in quantile.
  if (ops & kPrbLogTails) return prbbetalogcf(s);
  if (ops & (kPrbQuantileP | kPrbQuantileQ)) return quantile(s);
  if (ops & kPrbLogDensity) return prbbetalpdf(s->x, s->a, s->b, &s->log_density);
  return 1;
}

}  // namespace omb
