// The empirical error distribution of data (step form and form with Student
// t tails) and the means of the distributions that the function service
// evaluates.
#include <algorithm>
#include <cmath>

#include "frame/frame.h"
#include "omb_errmodel.h"
#include "prb/prb.h"
#include "rfx/rfxerrdist.h"

namespace omb {
namespace {

// Points of a tied group stand this far apart, or one representable step
// when the data are too large for it: the brackets never have width 0.
constexpr double kTieGap = 1e-12;
// Below this tail percentage the t quantile underflows: the tails are flat.
constexpr double kTinyPercent = 1.491668147e-154;
constexpr double kFlatTailT = 1.3407807929943e154;

double above(double v) { return std::max(v + kTieGap, std::nextafter(v, HUGE_VAL)); }
double below(double v) { return std::min(v - kTieGap, std::nextafter(v, -HUGE_VAL)); }

// Linear interpolation at v of b over a (n entries), in the bracket of v in a.
double interpolate(const double* a, const double* b, int32_t n, double v) {
  const int32_t i = rfxbracket(a, n, v);
  const double width = a[i + 1] - a[i];
  if (!(width > 0.0)) return b[i];
  // Written as start plus fraction of the step rather than as a weighted
  // sum of the ends: each operation is monotone in v, so the rounded result
  // is too, also when the ends lie a unit in the last place apart (tied
  // data), where the weighted sum wobbles between them.
  const double r = b[i] + (v - a[i]) / width * (b[i + 1] - b[i]);
  return std::clamp(r, std::min(b[i], b[i + 1]), std::max(b[i], b[i + 1]));
}

double tquantile(double p, double df) {
  double t = 0.0;
  if (prbtinv(p, df, 0.0, &t) != 0 || ombismissing(t)) return ombmissing();
  return t;
}

double tcdf(double x, double df) {
  double r = 0.0;
  if (prbtcdf(x, df, 0.0, &r) != 0 || ombismissing(r)) return ombmissing();
  return r;
}

}  // namespace

int32_t rfxbracket(const double* a, int32_t n, double v) {
  // Halve the range while it holds more than five entries, then step.
  int32_t first = 0, size = n;
  while (size > 5) {
    const int32_t h = (size + 1) / 2;
    if (a[first + h - 1] <= v) {
      first += h;
      size -= h;
    } else {
      size = h;
    }
  }
  int32_t r = first;
  while (r < first + size && v > a[r]) ++r;
  const int32_t i = r == 0 ? 0 : r - 1;
  return std::min(i, n - 2);
}

int32_t rfxempbuild(std::vector<double>* data, bool tails, double percent, double df, RfxAlloc alloc, void* context,
                    RfxEmpirical* out) {
  std::vector<double>& x = *data;
  const int32_t n = static_cast<int32_t>(x.size());
  if (n < 3) return kRfxEmpTooFew;
  if (tails && !(percent >= 0.0 && percent < 50.0)) return kRfxEmpBadPercent;
  if (tails && !(df > 0.0)) return kRfxEmpBadDf;
  std::sort(x.begin(), x.end());
  std::vector<double> values, probs;
  RfxEmpirical emp;
  emp.tails = tails;
  // The table's arrays from the caller's allocator.
  auto keep = [&](int32_t from, int32_t to) {
    emp.n = to - from + 1;
    emp.values = alloc(context, emp.n);
    emp.probs = alloc(context, emp.n);
    if (emp.values == nullptr || emp.probs == nullptr) return false;
    std::copy(values.begin() + from, values.begin() + to + 1, emp.values);
    std::copy(probs.begin() + from, probs.begin() + to + 1, emp.probs);
    return true;
  };

  if (!tails) {
    // ---- step form: the data at (k - 1/2)/n between the extremes at 0 and 1
    values.push_back(x.front());
    probs.push_back(0.0);
    for (int32_t k = 0; k < n; ++k) {
      values.push_back(x[k]);
      probs.push_back((k + 0.5) / n);
    }
    values.push_back(x.back());
    probs.push_back(1.0);
    if (!keep(0, n + 1)) return kRfxEmpNoMemory;
    emp.median = rfxempquant(emp, 0.5);
    *out = emp;
    return kRfxEmpOk;
  }

  // ---- distinct points: a tied group gives its first and last position
  const double denom = n - 1;
  for (int32_t a = 0; a < n;) {
    int32_t b = a;
    while (b + 1 < n && x[b + 1] - x[a] <= kTieGap) ++b;
    values.push_back(x[a]);
    probs.push_back(a / denom);
    if (b > a) {
      values.push_back(above(x[b]));
      probs.push_back(b / denom);
    }
    a = b + 1;
  }
  // A group's raised end may reach the next group: lower the earlier point.
  for (size_t i = values.size() - 1; i >= 1; --i) {
    while (!(values[i - 1] < values[i])) {
      values[i] = std::min(values[i], x.back());
      values[i - 1] = below(values[i - 1]);
    }
  }
  const int32_t m = static_cast<int32_t>(values.size());

  // ---- cut points and tail scales
  emp.plow = percent / 100.0;
  emp.phigh = 1.0 - emp.plow;
  emp.df = df;
  emp.median = interpolate(probs.data(), values.data(), m, 0.5);
  double t = percent < kTinyPercent ? kFlatTailT : tquantile(emp.plow, df);
  if (ombismissing(t) || t == 0.0) return kRfxEmpBadDf;
  emp.xlow = interpolate(probs.data(), values.data(), m, emp.plow);
  emp.xhigh = interpolate(probs.data(), values.data(), m, emp.phigh);
  emp.slow = (emp.xlow - emp.median) / t;
  emp.shigh = -(emp.xhigh - emp.median) / t;

  // ---- keep the points from xL's bracket to the one after xU's
  const int32_t from = rfxbracket(values.data(), m, emp.xlow);
  const int32_t to = std::min(m - 1, rfxbracket(values.data(), m, emp.xhigh) + 1);
  if (!keep(from, to)) return kRfxEmpNoMemory;
  *out = emp;
  return kRfxEmpOk;
}

double rfxempquant(const RfxEmpirical& emp, double p) {
  if (ombismissing(p)) return ombmissing();
  if (!emp.tails) {
    const int32_t i = rfxbracket(emp.probs, emp.n, p);
    return (emp.probs[i] + emp.probs[i + 1]) / 2.0 > p ? emp.values[i] : emp.values[i + 1];
  }
  if (p >= emp.plow && p <= emp.phigh) return interpolate(emp.probs, emp.values, emp.n, p);
  const double t = tquantile(p, emp.df);
  if (ombismissing(t)) return ombmissing();
  return emp.median + (p < emp.plow ? emp.slow : emp.shigh) * t;
}

double rfxempcdf(const RfxEmpirical& emp, double x) {
  if (ombismissing(x)) return ombmissing();
  if (!emp.tails) {
    const int32_t i = rfxbracket(emp.values, emp.n, x);
    const double r = (emp.values[i] + emp.values[i + 1]) / 2.0 > x ? emp.probs[i] : emp.probs[i + 1];
    return std::clamp(r, 0.0, 1.0);
  }
  if (x >= emp.xlow && x <= emp.xhigh) return std::clamp(interpolate(emp.values, emp.probs, emp.n, x), 0.0, 1.0);
  const double s = x < emp.xlow ? emp.slow : emp.shigh;
  if (s == 0.0) return x < emp.xlow ? 0.0 : 1.0;
  return tcdf((x - emp.median) / s, emp.df);
}

double rfxdistmean(uint32_t code, const double* parms, int32_t count) {
  const double miss = ombmissing();
  auto given = [&](int32_t i) { return i < count; };
  auto bad = [](double v) { return ombismissing(v) || !std::isfinite(v); };
  switch (code) {
    case kErrPoisson: {
      if (!given(0) || bad(parms[0]) || parms[0] <= 0.0) return miss;
      return parms[0];
    }
    case kErrCauchy:
      // The location (the distribution has no mean; the centre is used).
      return given(0) ? (bad(parms[0]) ? miss : parms[0]) : 0.0;
    case kErrChiSquared: {
      if (!given(0)) return miss;
      const double nu = parms[0], delta = given(1) ? parms[1] : 0.0;
      if (bad(nu) || bad(delta) || nu <= 1e-11 || delta < 0.0) return miss;
      return nu + delta;
    }
    case kErrF: {
      if (!given(1)) return miss;
      const double d1 = parms[0], d2 = parms[1], delta = given(2) ? parms[2] : 0.0;
      if (bad(d1) || bad(d2) || bad(delta) || d1 <= 0.0 || d2 <= 0.0 || delta < 0.0 || d2 <= 2.0) return miss;
      return (d1 + delta) * d2 / (d2 - 2.0) / d1;
    }
    case kErrUniform: {
      const double a = given(0) ? parms[0] : 0.0;
      const double b = given(1) ? parms[1] : 1.0;
      if (bad(a) || bad(b) || a >= 0.99999999999 * b) return miss;
      return (a + b) / 2.0;
    }
    default: return miss;
  }
}

int32_t rfxerrspecial(uint32_t code) {
  return code == kErrNormal || code == kErrT || code == kErrEmpirical || code == kErrStdNormal ? 0 : 1;
}

}  // namespace omb
