// One-dimensional integration by the trapezoidal rule after an exponential
// change of variable, with step halving and an optional scaling protocol for
// integrands whose logarithm leaves the double range.
#include <cmath>

#include "prb/prb.h"
#include "prb/prb_internal.h"

namespace omb {
namespace {

using namespace prbdetail;

constexpr double kTailFraction = 0.33333333333333;
constexpr double kLogHuge = 354.8913564437;  // ln 1.3407807929943e154

// Brings the running sums to the callback's current exponent: the sum, the
// estimate field and the remembered tail terms are multiplied by
// B^-(E - sum exponent).  False when that factor overflows.
bool rescale(PrbQuad* q, double* sum, double* tail) {
  if (!q->scaled || q->exponent == q->sum_exponent) return true;
  const double e = -(static_cast<double>(q->exponent) - q->sum_exponent) * q->log_base;
  if (e > kExpOverflow) return false;
  const double factor = e < kExpUnderflow ? 0.0 : prbexp(e);
  *sum *= factor;
  q->estimate *= factor;
  if (tail != nullptr)
    for (int i = 0; i < 3; ++i) tail[i] *= factor;
  q->sum_exponent = q->exponent;
  return true;
}

// The term at mapped offset `offset` from the centre (t = m + offset for the
// whole line, u = u0 e^offset otherwise).  False on failure.
bool term(PrbQuad* q, double offset, bool at_centre, double* out) {
  double x, weight, mapped;
  if (q->mapping == 1) {
    mapped = q->centre + offset;
    x = mapped;
    weight = 1.0;
  } else {
    // u0 e^offset beyond the largest admissible mapped value: fail before
    // the exponential could overflow
    if (offset > kExpOverflow || std::log(q->centre) + offset > kLogHuge) return false;
    mapped = q->centre * prbexp(offset);
    if (q->mapping == 2) {
      x = q->lower + mapped;
      weight = mapped;
    } else {
      x = (q->lower + q->upper * mapped) / (1.0 + mapped);
      weight = mapped / ((1.0 + mapped) * (1.0 + mapped));
    }
    const bool at_end = x == q->lower || (q->mapping == 3 && x == q->upper);
    if (at_end) {
      // the point fell onto an end of the range: the integrand is not called
      q->term_before_saturation = q->last_term;
      q->saturated = 1;
      q->saturation_point = x;
      if (at_centre) q->estimate = 0.0;
      if (std::fabs(q->last_term) > q->tolerance * std::fabs(q->running_result)) {
        if (q->strict_ends) return false;
      } else {
        q->last_term = 0.0;
      }
      *out = 0.0;
      return !q->failed;
    }
  }
  double value;
  if (q->integrand(x, q->context, &value) != 0) return false;
  if (ismissing(value) || isnanbits(value)) return false;
  *out = weight * value;
  q->last_term = *out;
  if (std::fabs(mapped) > kHuge) return false;
  return !q->failed;
}

// Converts the centre to the mapped variable.
void convertcentre(PrbQuad* q) {
  if (q->mapping == 2) {
    const double u0 = q->centre - q->lower;
    q->centre = u0 > 0 ? u0 : q->first_step;
  } else if (q->mapping == 3) {
    q->width = q->upper - q->lower;
    double u0 = (q->centre - q->lower) / (q->upper - q->centre);
    if (std::fabs(q->centre - q->upper) < kSqrtEps * std::fabs(q->upper) || u0 < 0) u0 = 1.0;
    q->centre = u0;
  }
}

// One trapezoid pass at step h: the centre term into the estimate field, then
// each direction, ended by the tail test (first pass) or after exactly
// count + 1 terms.  Leaves the sum of the direction terms in q->sum.
bool trapezoidpass(PrbQuad* q, double h, bool first_pass) {
  double centre_term;
  if (!term(q, 0.0, true, &centre_term)) return false;
  if (ismissing(centre_term) || std::fabs(centre_term) < (1.0 / q->tolerance) / kDblMax) return false;
  if (q->failed) return false;
  q->estimate = centre_term;
  if (q->scaled) q->sum_exponent = q->exponent;
  q->sum = 0.0;
  q->running_result = q->scaled ? q->exponent + 1.0 : 1.0;

  for (int direction = 0; direction < 2; ++direction) {
    const double sign = direction == 0 ? 1.0 : -1.0;
    int32_t* count = direction == 0 ? &q->count_above : &q->count_below;
    double tail[3] = {kHuge, kHuge, kHuge};
    const int32_t limit = first_pass ? 10001 : *count + 1;
    int32_t k = 1;
    for (; k <= limit; ++k) {
      double t;
      if (!term(q, sign * k * h, false, &t)) return false;
      if (!rescale(q, &q->sum, tail)) return false;
      q->sum += t;
      if (std::fabs(q->sum) > kHuge) {
        q->failed = 1;
        return false;
      }
      tail[0] = tail[1];
      tail[1] = tail[2];
      tail[2] = t;
      if (first_pass &&
          std::fabs(q->tail_tolerance * q->sum) >= std::fabs(tail[0]) + std::fabs(tail[1]) + std::fabs(tail[2])) {
        *count = k;
        break;
      }
    }
    if (first_pass && k > limit) *count = 10000;
    if (direction == 0) q->running_result = q->sum + (q->scaled ? q->exponent : 0);
  }
  return true;
}

double comparisonvalue(const PrbQuad* q, double integral) {
  if (!q->scaled) return integral;
  return std::log(std::fabs(integral)) * q->inverse_log_base + q->exponent;
}

}  // namespace

int32_t prbquadpass(int32_t first_pass, PrbQuad* q) {
  const double h = q->half_step;
  q->step = h;
  if (first_pass) {
    q->tail_tolerance = kTailFraction * q->tolerance;
    q->count_above = q->count_below = 10000;
    if (q->scaled) {
      q->log_base = std::log(q->scale_base);
      q->inverse_log_base = 1.0 / q->log_base;
    }
    convertcentre(q);
  }
  if (!trapezoidpass(q, h, first_pass != 0)) return 1;
  const double pass_sum = (q->sum + q->estimate) * h;
  q->running_result = pass_sum + (q->scaled ? q->exponent : 0);
  q->estimate = q->mapping == 3 ? pass_sum * q->width : pass_sum;
  return 0;
}

int32_t prbintegrate(PrbQuad* q, double* result) {
  // --- set-up ---
  const double tol = q->tolerance;
  if (!(tol > 0) || q->integrand == nullptr) return 1;
  q->tail_tolerance = kTailFraction * tol;
  const double qtol = q->precision_mark == kPrbPrecisionMark ? std::pow(tol, 0.75) : std::sqrt(tol);
  q->count_below = q->count_above = 10000;
  q->estimate = 0.0;
  if (q->scaled) {
    q->log_base = std::log(q->scale_base);
    q->inverse_log_base = 1.0 / q->log_base;
  }
  const double h0 = q->first_step;
  q->step = q->half_step = h0;
  const int32_t point_limit = q->point_limit < 32767 ? 32767 : q->point_limit;

  // --- centre and first pass ---
  convertcentre(q);
  if (!trapezoidpass(q, h0, true)) return 1;
  double integral = (q->sum + q->estimate) * h0;
  q->running_result = integral + (q->scaled ? q->exponent : 0);
  if (q->mapping == 3) integral *= q->width;
  q->estimate = integral;
  double v = comparisonvalue(q, integral);

  // --- halvings: only the new midpoints are evaluated ---
  int32_t n_above = q->count_above, n_below = q->count_below;
  q->half_step = q->step / 2.0;
  for (;;) {
    if (++q->halvings > q->halving_limit) return 1;
    const double h = q->step;
    double mid_sum = 0.0;
    for (int direction = 0; direction < 2; ++direction) {
      const double sign = direction == 0 ? 1.0 : -1.0;
      const int32_t n = direction == 0 ? n_above : n_below;
      for (int32_t j = 1; j <= n + 1; ++j) {
        double t;
        if (!term(q, sign * (h / 2.0 + (j - 1) * h), false, &t)) return 1;
        if (!rescale(q, &mid_sum, nullptr)) return 1;
        mid_sum += t;
        if (std::fabs(mid_sum) > kHuge) {
          q->failed = 1;
          return 1;
        }
      }
    }
    double new_integral = h * mid_sum;
    if (q->mapping == 3) new_integral *= q->width;
    new_integral = (new_integral + q->estimate) / 2.0;
    q->estimate = new_integral;
    const double v_new = comparisonvalue(q, new_integral);

    q->step = q->half_step;
    q->half_step = q->step / 2.0;
    n_above *= 2;
    n_below *= 2;
    if (q->count_below > point_limit || q->count_above > point_limit) return 1;
    q->count_above += n_above;
    q->count_below += n_below;

    const double change = std::fabs(v - v_new);
    q->relative_change = v_new == 0.0 ? kHuge : change / std::fabs(v_new);
    bool converged = false;
    if (q->rule == 0)
      converged = change < std::fmax(std::fabs(qtol * v_new), tol);
    else if (q->rule == 1)
      converged = change < std::fabs(qtol * v_new) || (q->scaled && q->accept_tiny && std::fabs(v_new) < tol);
    if (converged) {
      *result = new_integral;
      return 0;
    }
    v = v_new;
    integral = new_integral;
  }
}

}  // namespace omb
