// Line search along -d: halving, cubic, quadratic and golden-section methods.
#include <cfloat>
#include <cmath>

#include "opt/optint.h"

namespace omb {
namespace {

using optla::kEps;
using optla::kHuge;
using optla::kTiny;

// Each search evaluates trial points x - s * d and returns 1 for an accepted step, 0 for a failed
// one. The objective callback receives only lscontext, so the trial point is passed by writing xt
// first, and xt is left at the last point evaluated.
struct Search {
  const double* d;
  double* xt;
  const double* x;
  int32_t n;
  OptLineSearch* ls;
  double nx = 0.0, nd = 0.0;

  double eval(double s) {
    for (int32_t i = 0; i < n; ++i) xt[i] = x[i] - s * d[i];
    return ls->lsobjfn(ls->lscontext);
  }
  // Called before the first eval, so nx measures xt as the caller left it; both norms then stay
  // fixed while s changes.
  void norms() {
    nx = optla::nrm2(n, 1, xt);
    nd = optla::nrm2(n, 1, d);
  }
  // The step has become negligible against the point.
  bool tiny(double s) const { return kEps * nx > s * nd; }
  // Derivative of the objective with respect to s, negative when d leads downhill. It reads lsgrad
  // as it stands, so g0 is taken before the first eval and gs after each one.
  double slope() const { return -optla::dotv(ls->lsgrad, d, n); }
  void after() {
    if (ls->lsafterfn != nullptr) ls->lsafterfn(ls->lscontext);
  }
  // Success bookkeeping shared by halving, 'C' and 'Q': the accepted step and
  // the first step proposed for the next search.
  int32_t succeed(double s, double f) {
    const double f0 = ls->lsrefobj;
    ls->lsaccstep = s;
    // A full step s = 1 proposes 1 again, and a shortened one is stretched back toward 1: s = 0.5
    // with f = f0 / 2 gives 0.5 / (0.5 + 0.5 * 0.1) = 0.909.
    if (f0 != 0.0 && f != 0.0 && std::fabs(f) < kHuge && f0 < kHuge)
      ls->lsstep = std::fabs(s / (s + (1.0 - s) * f / (5.0 * f0)));
    else
      ls->lsstep = s;
    return 1;
  }

  int32_t halving() {
    const double f0 = ls->lsrefobj;
    double s = ls->lsstep;
    norms();
    double f = eval(s);
    ls->lsresobj = f;
    ls->lsntrials = 0;
    // With no trials allowed, the first point is accepted whatever its objective.
    if (ls->lsmaxtrials == 0) return 1;
    while (f >= f0 && ls->lsntrials < ls->lsmaxtrials) {
      s /= 2.0;
      ls->lsstep = s;
      f = eval(s);
      ls->lsaccstep = s;
      ls->lsntrials += 1;
      ls->lsresobj = f;
      after();
      if (tiny(s)) return 0;
    }
    if (f >= f0) return 0;
    return succeed(s, f);
  }

  int32_t cubic() {
    const double f0 = ls->lsrefobj;
    double s = 1.0;
    ls->lsstep = 1.0;
    norms();
    const double g0 = slope();
    double f = eval(s);
    ls->lsresobj = f;
    if (f > kHuge) return halving();
    double suff = f0 + 0.25 * s * g0;
    const double w = 0.95 * g0;
    ls->lsntrials = 0;
    double gs = slope();
    for (;;) {
      if (f <= suff && gs >= w) break;
      if (ls->lsntrials >= ls->lsmaxtrials) break;
      // After three trials any decrease is enough.
      if (ls->lsntrials > 2 && f < f0) break;
      // lsstep equals s here, so halving starts from this step, with its trial count back at 0.
      if (f > kHuge) return halving();
      const double b = 3.0 * (f - f0) - 2.0 * g0 - gs;
      const double acub = g0 + gs + 2.0 * (f0 - f);
      const double disc = (2.0 * b) * (2.0 * b) - 12.0 * acub * g0;
      if (std::fabs(2.0 * b) > kHuge || disc < 0.0 || acub == 0.0) {
        s /= 2.0;
      } else {
        const double r = std::sqrt(disc);
        double t = (2.0 * b - r) / (6.0 * acub);
        if (t <= 0.0 || t >= 1.0) t = (2.0 * b + r) / (6.0 * acub);
        // lsstep still holds the previous step, so t is a fraction of it; otherwise s is halved,
        // and either way the next trial is shorter.
        s = (t > 0.0 && t < 1.0) ? t * ls->lsstep : s / 2.0;
      }
      f = eval(s);
      ls->lsntrials += 1;
      ls->lsresobj = f;
      gs = slope();
      suff = f0 + 0.25 * s * g0;
      ls->lsstep = s;
      after();
      if (tiny(s)) return halving();
    }
    if (f < f0 || ls->lsntrials < ls->lsmaxtrials) return succeed(s, f);
    return halving();
  }

  int32_t quadratic() {
    const double f0 = ls->lsrefobj;
    double s = 1.0;
    ls->lsstep = 1.0;
    norms();
    const double g0 = slope();
    double f = eval(s);
    ls->lsresobj = f;
    ls->lsntrials = 0;
    double gs = slope();
    double suff = f0 + 0.25 * s * g0;
    for (;;) {
      // The slope condition rejects only NaN and minus infinity.
      if (f <= suff && gs >= -DBL_MAX) {
        if (ls->lsntrials >= ls->lsmaxtrials) return 0;
        return succeed(s, f);
      }
      if (ls->lsntrials >= ls->lsmaxtrials) return 0;
      const double k = ((f - f0) - g0 * s) / (s * s);
      if (std::fabs(g0) > kHuge || std::fabs(k) < kTiny) {
        s /= 2.0;
      } else {
        // Minimum of the parabola f0 + g0 * s + k * s * s through the trial. With f0 = 10, g0 =
        // -4, s = 1 and f = 12, k is 6 and t is 0.333.
        const double t = -g0 / (2.0 * k);
        s = (t > 0.0 && t < 1.0) ? std::fmax(0.1 * s, t) : s / 2.0;
      }
      f = eval(s);
      ls->lsntrials += 1;
      ls->lsresobj = f;
      ls->lsstep = s;
      after();
      if (tiny(s)) return 0;
      suff = f0 + 0.25 * s * g0;
      gs = slope();
    }
  }

  int32_t golden() {
    const double f0 = ls->lsrefobj;
    norms();
    double a = 0.0, b = 3.0;
    (void)eval(3.0);
    double u = 1.8541019662496843;
    double fu = eval(u);
    double e = 1.1458980337503157;
    double fe = eval(e);
    ls->lsntrials = 0;
    while (ls->lsntrials < ls->lsmaxtrials) {
      if (fu >= fe) {
        // The points keep the order a < e < u < b. Dropping the end beyond u reuses e as the new
        // u, so each trial costs one evaluation: b becomes 1.854, u 1.146 and the new e 0.708.
        b = u, u = e, fu = fe;
        e = a + (b - u);
        fe = eval(e);
      } else {
        a = e, e = u, fe = fu;
        u = a + (b - e);
        fu = eval(u);
      }
      ls->lsntrials += 1;
      after();
      if (tiny(u)) return 0;
      if ((b - a) / (b + kEps) <= 0.001) break;
    }
    if (f0 > fu) return 1;
    return ls->lsntrials < ls->lsmaxtrials ? 1 : 0;
  }
};

}  // namespace

int32_t optlinesearch(const double* d, double* xt, const double* x, int32_t n, OptLineSearch* ls) {
  Search search{d, xt, x, n, ls};
  switch (ls->lsletter) {
    case 'C': return search.cubic();
    case 'Q': return search.quadratic();
    case 'G': return search.golden();
    default: return search.halving();
  }
}

}  // namespace omb
