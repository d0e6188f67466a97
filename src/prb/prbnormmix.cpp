// Finite mixtures of normal distributions in log space: log CDF, log survival
// and log density at a point, and the quantile of a lower- or upper-tail
// probability.
#include <algorithm>
#include <cmath>

#include "prb/prb.h"
#include "prb/prb_internal.h"

namespace omb {
namespace {

using namespace prbdetail;

constexpr double kTolerance = 1e-5;

// Log-sum-exp accumulation of the term t into the running value r.
double accumulate(double r, double t) {
  if (r > t) return r + prblog1p(prbexp(t - r));
  if (r < t) return t + prblog1p(prbexp(r - t));
  return r + kLn2;
}

struct Point {
  double x = 0, log_cdf = 0, log_sf = 0, log_pdf = 0;
};

int32_t evalat(PrbNormMix* m, double x, Point* p) {
  m->x = x;
  const int32_t status = prbnormmixeval(m);
  p->x = x;
  p->log_cdf = m->log_cdf;
  p->log_sf = m->log_sf;
  p->log_pdf = m->log_pdf;
  return status;
}

// The value the search drives and its direction: log CDF rises with x,
// log survival falls.
double valueof(const Point& p, int selector) { return selector == 3 ? p.log_sf : p.log_cdf; }

// Crossing of the cubic through (lo, hi) that matches the values and slopes at
// both ends with the target; false when
// the Newton runs leave the bracket twice.
bool cubiccrossing(const Point& lo, const Point& hi, double target, double* out) {
  const double h = hi.x - lo.x;
  const double y0 = lo.log_cdf, y1 = hi.log_cdf;
  const double m0 = prbexp(lo.log_pdf - lo.log_cdf) * h, m1 = prbexp(hi.log_pdf - hi.log_cdf) * h;
  auto value = [&](double s) {
    const double s2 = s * s, s3 = s2 * s;
    return (2 * s3 - 3 * s2 + 1) * y0 + (s3 - 2 * s2 + s) * m0 + (-2 * s3 + 3 * s2) * y1 + (s3 - s2) * m1;
  };
  auto slope = [&](double s) {
    const double s2 = s * s;
    return (6 * s2 - 6 * s) * y0 + (3 * s2 - 4 * s + 1) * m0 + (-6 * s2 + 6 * s) * y1 + (3 * s2 - 2 * s) * m1;
  };
  // stationary points of the cubic decide where the Newton run starts
  const double qa = 6 * y0 + 3 * m0 - 6 * y1 + 3 * m1, qb = -6 * y0 - 4 * m0 + 6 * y1 - 2 * m1, qc = m0;
  bool from_lower = true;
  const double disc = qb * qb - 4 * qa * qc;
  if (qa != 0.0 && disc >= 0.0) {
    const double r1 = (-qb - std::sqrt(disc)) / (2 * qa), r2 = (-qb + std::sqrt(disc)) / (2 * qa);
    const double smaller = std::min(r1, r2);
    from_lower = value(smaller) > target;
  }
  for (int run = 0; run < 2; ++run) {
    double s = (from_lower == (run == 0)) ? 0.0 : 1.0;
    bool left = false;
    for (int i = 0; i < 30; ++i) {
      const double d = slope(s);
      if (d == 0.0) break;
      const double step = (value(s) - target) / d;
      s -= step;
      if (s < 0.0 || s > 1.0) {
        left = true;
        break;
      }
      if (std::fabs(step * h) < 1e-7 * std::max(std::fabs(lo.x + s * h), 0.001)) break;
    }
    if (!left) {
      *out = lo.x + std::clamp(s, 0.0, 1.0) * h;
      return true;
    }
  }
  return false;
}

}  // namespace

int32_t prbnormmixeval(PrbNormMix* m) {
  m->log_cdf = m->log_sf = m->log_pdf = kLogZero;
  const double x = m->x;
  auto fail = [&] {
    m->log_cdf = m->log_sf = m->log_pdf = missing();
    return 1;
  };
  if (isnanbits(x)) return fail();
  for (int32_t i = 0; i < m->n; ++i) {
    const double w = m->weight[i];
    if (!(w > 0.0)) continue;
    const double sigma = std::max(m->sd[i], kSqrtEps);
    const double z = (x - m->mean[i]) / sigma;
    const double log_phi = -z * z / 2.0 - kLnSqrt2Pi;
    double upper;
    if (normlogupper(std::fabs(z), log_phi, &upper) != 0) return fail();
    const double other = prblog1p(-prbexp(upper));
    const double log_w = std::log(w);
    const double comp_cdf = (z > 0 ? other : upper) + log_w;
    const double comp_sf = (z > 0 ? upper : other) + log_w;
    const double comp_pdf = log_w + log_phi - std::log(sigma);
    m->log_cdf = std::min(0.0, accumulate(m->log_cdf, comp_cdf));
    m->log_sf = std::min(0.0, accumulate(m->log_sf, comp_sf));
    m->log_pdf = accumulate(m->log_pdf, comp_pdf);
  }
  return 0;
}

int32_t prbnormmixinv(PrbNormMix* m) {
  double target_cdf, target_sf;
  if (m->mode == 2) {
    if (!(m->p > 0.0 && m->p < 1.0)) return 1;
    target_cdf = std::log(m->p);
    target_sf = prblog1p(-m->p);
  } else if (m->mode == 4) {
    if (!(m->q > 0.0 && m->q < 1.0)) return 1;
    target_cdf = prblog1p(-m->q);
    target_sf = std::log(m->q);
  } else {
    return 1;
  }
  const int32_t n = m->n;
  if (n <= 0) return 1;
  // the normal quantile of the tail probability on the mode's own side
  const double deviate = m->mode == 2 ? prbnorminv(m->p) : -prbnorminv(m->q);

  // --- bracket on the sorted means ---
  Point lo, hi, at;
  int32_t status;
  int32_t i = 0;
  for (; i < n; ++i) {
    if ((status = evalat(m, m->mean[i], &at)) != 0) return status;
    if (at.log_cdf > target_cdf) break;
    lo = at;
  }
  double previous;
  if (i == 0) {
    m->selector = 1;
    hi = at;
    previous = m->mean[0] + m->sd[0] * deviate;
    if ((status = evalat(m, previous, &lo)) != 0) return status;
  } else if (i < n) {
    m->selector = 2;
    hi = at;
    previous = lo.x;
    const double trials[2] = {m->mean[i - 1] + 5.0 * m->sd[i - 1], m->mean[i] - 5.0 * m->sd[i]};
    for (double x : trials) {
      if (!(x > lo.x && x < hi.x)) continue;
      if ((status = evalat(m, x, &at)) != 0) return status;
      if (at.log_cdf > target_cdf)
        hi = at;
      else
        lo = at;
    }
  } else {
    m->selector = 3;
    previous = m->mean[n - 1] + m->sd[n - 1] * deviate;
    if ((status = evalat(m, previous, &hi)) != 0) return status;
  }
  const int selector = m->selector;
  if (selector < 1 || selector > 3) return 1000;
  const double target = selector == 3 ? target_sf : target_cdf;
  m->target = target;
  auto onupperside = [&](const Point& p) {
    return selector == 3 ? valueof(p, selector) <= target : valueof(p, selector) >= target;
  };
  // a start point that fell on the wrong side of its mean widens the bracket
  if (lo.x > hi.x) std::swap(lo, hi);

  // --- main search ---
  bool abandoned = false;
  for (int pass = 0; pass < 40; ++pass) {
    double x;
    if (selector == 1) {
      x = std::min(hi.x, lo.x + prbexp(lo.log_cdf - lo.log_pdf) * (target - lo.log_cdf));
    } else if (selector == 3) {
      x = std::max(lo.x, hi.x - prbexp(hi.log_sf - hi.log_pdf) * (target - hi.log_sf));
    } else {
      if (!cubiccrossing(lo, hi, target, &x)) {
        abandoned = true;
        break;
      }
      x = std::clamp(x, lo.x, hi.x);
    }
    if ((status = evalat(m, x, &at)) != 0) return status;
    if (std::fabs(valueof(at, selector) - target) < kTolerance && std::fabs(x - previous) < kTolerance) {
      m->x = x;
      return 0;
    }
    previous = x;
    if (onupperside(at))
      hi = at;
    else
      lo = at;
  }
  (void)abandoned;

  // --- fallback: midpoints and false position on the bracket ---
  for (int step = 0; step < 40; ++step) {
    const double v_lo = valueof(lo, selector), v_hi = valueof(hi, selector);
    double x;
    if (std::fabs(v_hi - v_lo) <= kSqrtEps)
      x = 0.5 * (lo.x + hi.x);
    else
      x = lo.x - (lo.x - hi.x) * (target - v_lo) / (v_hi - v_lo);
    if ((status = evalat(m, x, &at)) != 0) return status;
    const double v = valueof(at, selector);
    if (onupperside(at))
      hi = at;
    else
      lo = at;
    if (std::fabs(v - target) < kTolerance) {
      m->x = x;
      return 0;
    }
    if (hi.x - lo.x < kTolerance) {
      m->x = x;
      return std::fabs(v - target) < kTolerance ? 0 : 1;
    }
  }
  return 1;
}

int32_t prbnormmix(PrbNormMix* m) {
  const int32_t n = m->n;
  if ((m->flags & 1u) == 0) {
    // --- validate and normalise ---
    double largest = -1.0;
    for (int32_t i = 0; i < n; ++i) {
      const double w = m->weight[i];
      if (!(w >= 0.0)) return n + i;  // negative (or missing)
      largest = std::max(largest, w);
    }
    if (largest <= 0.0) return 10 * n;
    const double divisor = largest >= kDblMax / n ? largest : 1.0;
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i) {
      if (!(m->sd[i] >= 0.0)) return 2 * n + i;
      m->weight[i] /= divisor;
      sum += m->weight[i];
    }
    if (!(sum > 0.0)) return 10 * n;
    for (int32_t i = 0; i < n; ++i) m->weight[i] /= sum;
    if (m->mode & 6u) {
      // diminishing-gap insertion sort by ascending mean, moving mean, sd and
      // weight together
      for (int32_t gap = n / 2; gap > 0; gap /= 2) {
        for (int32_t i = gap; i < n; ++i) {
          for (int32_t j = i - gap; j >= 0 && m->mean[j] >= m->mean[j + gap]; j -= gap) {
            std::swap(m->mean[j], m->mean[j + gap]);
            std::swap(m->sd[j], m->sd[j + gap]);
            std::swap(m->weight[j], m->weight[j + gap]);
          }
        }
      }
    }
    m->flags |= 1u;
  }
  if ((m->mode & 6u) == 0) return prbnormmixeval(m);
  return prbnormmixinv(m);
}

}  // namespace omb
