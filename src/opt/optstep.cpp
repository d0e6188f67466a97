// Marquardt (trust-region) and line-search steps of one iteration.
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "frame/model.h"
#include "omb_fpe.h"
#include "omb_model.h"
#include "omb_options.h"
#include "opt/optint.h"

namespace omb {

using optla::packidx;

namespace {

// Trial evaluation with the in-trial mark raised for its duration.  A
// floating-point condition raised at a trial point (an overflow of the
// program at parameters that the step carried too far) makes the point one
// that could not be evaluated: the step is shortened or damped as for any
// failed evaluation, and the condition, held back meanwhile, is dropped with
// the point.  A point that the fit takes is evaluated again outside any
// hold, where a condition ends the run.
int32_t trialeval(OptCore* core) {
  OmbFpHold hold;
  core->intrial = 1;
  int32_t rc = optbiobjpen(core);
  core->intrial = 0;
  if (hold.held() != 0 && rc == 0) rc = 1;
  return rc;
}

// Roundings (units of DBL_EPSILON |f|) within which an objective cannot tell
// a step from no step.  An objective is a sum over observations of terms
// formed from residuals that cancel the data's leading digits, so its noise
// runs to hundreds of roundings of its value.
constexpr double kFlatRoundings = 1024.0;

// The change of the objective from the current point to the trial point as
// the gradients at its two ends tell it, (g_0 + g_t)'(x_t - x_0) / 2: exact
// for a quadratic, and formed from derivatives, which the rounding of the
// objective's value does not touch.  The trial point's gradient comes from
// its objective evaluation; the current point's gradient and observation
// count are put back.  NaN when the gradient could not be formed from the
// same observations.
double slopechange(OptCore* core) {
  const int32_t n = core->npar;
  std::vector<double> g0(core->grad, core->grad + n + 1);
  const int32_t nobs = core->nobs;
  double change = std::nan("");
  if (core->gradfn != nullptr && core->gradfn(core) == 0 && core->nobs == nobs) {
    change = 0.0;
    for (int32_t i = 0; i < n; ++i) change += 0.5 * (g0[i] + core->grad[i]) * (core->xtrial[i] - core->xcur[i]);
  }
  std::copy(g0.begin(), g0.end(), core->grad);
  core->nobs = nobs;
  return change;
}

}  // namespace

double optpointscale(const double* h, const double* x, int32_t n) {
  double scale = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    const double hii = h[packidx(i, i)];
    if (hii > 0.0 && hii * x[i] * x[i] < optla::kHuge) scale += hii * x[i] * x[i];
  }
  return scale;
}

double optpointscale(const OptCore* core) { return optpointscale(core->act->matsave, core->xcur, core->npar); }

namespace {

// True when the objective f at x is the underflow of a sum of squares: of
// magnitude below the smallest normal double but not zero, or zero while
// the gradient, formed from the residuals themselves and not from their
// squares, is not (a model that fits every observation exactly has a zero
// gradient as well).  Residuals below about 1e-154 in magnitude give such
// objectives; they decide nothing about a solution.  A zero objective with
// a zero gradient is an exact fit only where the rounding noise of the
// predictions would itself leave a square above the underflow: at the least
// squares point of data below about 1e-139 the gradient is zero by
// orthogonality and the residuals' squares vanish whether the residuals do
// or not, so the point is not known to fit exactly, and the variance formed
// there would be a zero that the data do not have.  The size of the
// predictions is sqrt(H_ii) |x_i| for a parameter whose second derivative
// H_ii is a normal number; where none is (derivatives below about 1e-154,
// data and regressors alike tiny, so that their squares vanish too) nothing
// says the zero is a fit, and neither does a Hessian of gradient differences,
// which stands a unit diagonal in for a curvature it could not measure: there
// the objective a step away from the point says how large the predictions
// are.  A point of zero predictions (every parameter 0) is an exact fit of
// zero data.
bool underflowedat(double f, const double* g, const double* h, const double* x, int32_t n, double (*probe)(void*),
                   void* context) {
  if (f != 0.0) return std::fabs(f) < optla::kSmallest;
  for (int32_t i = 0; i < n; ++i)
    if (g[i] != 0.0 && std::isfinite(g[i])) return true;
  if (h == nullptr) return false;
  // The largest term sqrt(H_ii) |x_i| (the size of the parameter's share of
  // the predictions, in the objective's units, formed without squaring).
  double term = 0.0;
  bool moved = false;
  for (int32_t i = 0; i < n; ++i) {
    if (x[i] == 0.0) continue;
    moved = true;
    const double hii = h[packidx(i, i)];
    if (hii >= optla::kSmallest && std::isfinite(hii)) term = std::max(term, std::sqrt(hii) * std::fabs(x[i]));
  }
  if (!moved) return false;
  const double least = std::sqrt(optla::kSmallest) / DBL_EPSILON;
  if (!(term >= least)) return true;
  if (probe == nullptr) return false;
  // sqrt(128 p) is the size of the predictions in the units of the term.
  const double p = probe(context);
  return !std::isnan(p) && !(std::sqrt(128.0 * std::fabs(p)) >= least);
}

}  // namespace

int32_t optjudgepoint(double f, const double* g, const double* h, const double* x, int32_t n,
                      double (*probe)(void*), void* context) {
  // An objective of zero, or within the rounding of its own scale: an exact
  // fit, unless what is zero is the underflow of its squares.
  const bool exact = f == 0.0 || (f >= 0.0 && h != nullptr && f <= kOptExactFit * optpointscale(h, x, n));
  if (exact || std::fabs(f) < optla::kSmallest)
    return underflowedat(f, g, h, x, n, probe, context) ? kOptPointUnderflow : kOptPointExactFit;
  if (std::fabs(f) <= kOptMeasureFloor) return kOptPointNoMeasure;
  return kOptPointSound;
}

void optpointnote(OmbThreadCtx* p, int32_t verdict) {
  if (p == nullptr || p->model == nullptr || (verdict != kOptPointNoMeasure && verdict != kOptPointUnderflow)) return;
  std::string name(p->stagename, strnlen(p->stagename, sizeof p->stagename));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  ombmsg(p->model->msgs, kZvLevelNote, verdict == kOptPointUnderflow ? kOptMsgUnderflow : kOptMsgStepFailure,
         name.c_str());
  if (p->model->runopts != nullptr)
    std::atomic_ref<int32_t>(p->model->runopts->notecount).fetch_add(1, std::memory_order_relaxed);
}

namespace {

// The rounding noise of the objective at the current point.  Besides the
// roundings of its own value, a sum of squares carries those of its
// residuals, which are formed from terms of the predictions' size: each
// residual is off by up to kOptStepRoundings DBL_EPSILON times that size,
// and the sum by twice its products with the residuals, up to that many
// roundings of sqrt(|f| scale), the scale being optpointscale's.  Where the
// predictions are large against the residuals (a regressor near 1e6 fitted
// to residuals of 1) this is far above the roundings of |f|.
double objectivenoise(const OptCore* core, double f0) {
  const double own = std::max(kFlatRoundings * DBL_EPSILON, core->objnoise) * std::fabs(f0);
  const double terms = 2.0 * kOptStepRoundings * DBL_EPSILON * std::sqrt(std::fabs(f0) * optpointscale(core));
  return std::isfinite(terms) ? std::max(own, terms) : own;
}

// A trial point that its objective cannot judge, judged by its gradient.
// Near a solution the decrease the model predicts for the full step,
// R^2 |f0| / 2 with R the convergence measure of the current point, falls
// within kFlatRoundings roundings of f0, and so does the trial objective's
// change: were such steps rejected for showing no strict decrease, each
// rejection would damp the step further until it changed no parameter, and
// whether the run converged would hang on the last bits of the objective.
// The step is taken when the gradients say that the objective fell along it
// (a step that overshoots the minimum along its line, as one from a poor
// second-derivative model does, is rejected and damped as before).  With
// active rows the objective judged is the merit, the objective plus the
// penalty on the rows' values: the gradients kept here are the objective's
// alone, so the penalty's change is added from the rows' values at the two
// ends (an iterated method whose S moves by rounding-sized amounts under a
// restriction meets such steps at every outer iteration near its solution).
bool flatstep(OptCore* core) {
  const OptActiveSet* act = core->act;
  const double r = core->relcrit, f0 = core->objprev, ft = core->obj;
  if (optla::ismissing(r)) return false;
  if (!std::isfinite(f0) || !std::isfinite(ft)) return false;
  const double noise = objectivenoise(core, f0);
  if (!(0.5 * r * r * std::fabs(f0) <= noise && std::fabs(ft - f0) <= noise)) return false;
  double change = slopechange(core);
  if (act->neq + act->nactineq > 0) {
    const double c0 = act->cnormlast, ct = act->cnorm;
    if (!std::isfinite(c0) || !std::isfinite(ct)) return false;
    change += act->penwt * (ct * ct - c0 * c0);
  }
  return change < 0.0;
}

// Acceptance rules of the Marquardt step.
bool marqaccept(OptCore* core) {
  const double ft = core->obj, f0 = core->objprev;
  if (optla::belowfloor(ft, core->objfloor)) return true;
  if (core->nobs > core->nobsprev) return true;
  if (core->nobs < core->nobsprev) return false;
  if (f0 > ft || flatstep(core)) return true;
  return core->act->cnormlast > core->act->cnorm && core->nsubit > 1 && f0 > 0.9 * ft;
}

}  // namespace

int32_t optmarqsolve(OptCore* core) {
  OptActiveSet* act = core->act;
  const int32_t n = core->npar;
  // Bounded: each retry multiplies lambda by 8 until it passes 1e25 (a NaN
  // lambda ends the chain at once).
  for (;;) {
    core->stepkind = 1;
    if (core->nsubit > core->maxsubit || !(act->lambda <= 1e25)) return 1;
    std::memcpy(core->mat, act->matsave, size_t(core->matbytes));
    for (int32_t i = 0; i < n; ++i) {
      double& hii = core->mat[packidx(i, i)];
      if (hii > 8.988465674311578e307 / (1.0 + act->lambda)) return 1;
      hii = hii + act->lambda * hii;
    }
    const int32_t rows = act->neq + act->nactineq;
    if (rows > 0) {
      optla::vscale(act->corrstep, act->corrstep, n, 0.7);
      for (int32_t i = 0; i < n; ++i)
        act->corrgrad[i] = -optla::packrowdot(core->mat + packidx(i, 0), i, act->corrstep, n);
      const int32_t t = act->nactive;
      if (t > 0 && t < n) {
        const int32_t nz = n - t;
        optla::packquad(core->mat, n, act->zcols[0], nz, core->wkpack, core->wkvec, 0);
        std::memcpy(core->mat, core->wkpack, sizeof(double) * size_t(nz) * (nz + 1) / 2);
        optla::vadd(core->wkpair, core->grad, act->corrgrad, n);
        double* border = core->mat + packidx(nz, 0);
        for (int32_t i = 0; i < nz; ++i) border[i] = optla::dotv(act->zcols[i], core->wkpair, n);
        border[nz] = core->objg;
      }
    }
    act->instep = 1;
    const int32_t found = optbinewton(core, 0);
    act->lambda *= 8.0;
    act->instep = 0;
    if (found != 0) {
      bool changed = n > 0 ? false : false;
      for (int32_t i = 0; i < n; ++i) {
        core->xtrial[i] = core->xcur[i] - act->step[i];
        if (!(core->xtrial[i] == core->xcur[i])) changed = true;
      }
      return changed ? 0 : 1;
    }
  }
}

int32_t optmarqstep(OptCore* core) {
  OptActiveSet* act = core->act;
  const int32_t n = core->npar;
  act->lambda = std::max(0.1 * act->lambda, 1e-7);
  act->addpending = 0;
  core->stepkind = 0;
  if (act->pivflags != nullptr && act->pivflags != act->wspiv) std::memcpy(act->pivflags, act->wspiv, size_t(n));
  bool havetrial = true;
  if (act->lambda > 1e-6) {
    act->lambda = act->lambda / 8.0 > 1e8 ? 10.0 : act->lambda / 8.0;
    // A first damped solve that finds no step leaves no trial point: the step
    // fails as the further solves would.
    if (optmarqsolve(core) != 0) havetrial = false;
  } else {
    for (int32_t i = 0; i < n; ++i) core->xtrial[i] = core->xcur[i] - act->step[i];
  }
  if (!havetrial) {
    if (core->stepflag) act->lambda /= 10.0;
    act->stepfail = 1;
    return 1;
  }
  int32_t rc = trialeval(core);
  for (;;) {
    if (rc == 0 && marqaccept(core)) {
      if (act->pivflags != nullptr) std::fill(act->pivflags, act->pivflags + n + 1, '1');
      return 0;
    }
    core->nsubit += 1;
    if (optmarqsolve(core) != 0) {
      if (core->stepflag) {
        act->lambda /= 10.0;
        core->nsubit -= 1;
      }
      act->stepfail = 1;
      return 1;
    }
    if (act->violated) act->addpending = 1;
    rc = trialeval(core);
  }
}

double optlsobj(void* context) {
  auto* core = static_cast<OptCore*>(context);
  OptActiveSet* act = core->act;
  core->nsubit = core->ls.lsntrials;
  const int32_t rc = trialeval(core);
  if (act->violated) act->addpending = 1;
  if (rc != 0) return DBL_MAX;
  if (core->nobs > core->nobsprev) return -DBL_MAX;
  if (core->nobs < core->nobsprev) return DBL_MAX;
  if (optla::belowfloor(core->obj, core->objfloor) || flatstep(core)) return -DBL_MAX;
  if (act->cnormlast > act->cnorm && core->nsubit > 2 && core->objprev > 0.9 * core->obj) return -DBL_MAX;
  return core->obj;
}

void optlsafter(void* context) {
  auto* core = static_cast<OptCore*>(context);
  core->nsubit = core->ls.lsntrials;
  if (core->logfn != nullptr) core->logfn(core);
}

int32_t optlsstep(OptCore* core) {
  OptActiveSet* act = core->act;
  const int32_t n = core->npar;
  if (act->pivflags != nullptr) std::fill(act->pivflags, act->pivflags + n, '1');
  act->addpending = 0;
  core->ls.lsrefobj = core->obj;
  core->ls.lsobjfn = optlsobj;
  core->ls.lsafterfn = (core->itprint > 1 || core->itdetail) ? optlsafter : nullptr;
  if (optlinesearch(act->step, core->xtrial, core->xcur, n, &core->ls) == 0) {
    act->stepfail = 1;
    return 1;
  }
  act->stepfail = 0;
  core->nsubit = core->ls.lsntrials;
  return 0;
}

}  // namespace omb
