// Confidence intervals of the parameters after a converged stage: Wald
// intervals (estimate +- z * standard error, each end checked by the
// optimizer's feasibility step) and profile-likelihood intervals (the values
// of one parameter at which the objective, minimised over all the others with
// that one held fixed, has risen by the chi-square threshold above its
// minimum).  The re-optimisation with one parameter held is the optimizer back
// end's profile sub-problem; it reads the record's OptInterval part (the
// current vector, the profiled index, its fixed value and the indicator
// coefficients of the profile constraint).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "fit/fitcalls.h"
#include "fit/fiteval.h"
#include "pass/fitrecords.h"
#include "fitstat/fitstat.h"
#include "fitstat/fstprofci.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_model.h"
#include "omb_options.h"
#include "opt/opt.h"
#include "prb/prb.h"

namespace omb {

namespace {

constexpr double kTiny = 1.491668147e-154;         // below this a difference or error counts as none
constexpr double kUlp = 1.1102230246251565e-16;    // 2^-53
constexpr double kFarOut = 1e6;                    // standard errors beyond which a bound is .I
constexpr double kHugeRatio = 1000.0;              // |estimate / se| from which .I is not given
constexpr int32_t kSeedTries = 9;                  // first trial points d/k^3, k = 1..9
constexpr int32_t kOutwardSteps = 10;              // steps outward looking for the crossing
// The level is met within this share of the rise: an end then lies within
// about 1e-8 of the interval's half-width of the profile's crossing, below the
// eight digits printed.
constexpr double kProfRelTol = 1e-8;
constexpr double kCritFloor = 1e-7;               // profile sub-problem criterion: no tighter than this
constexpr double kCritCeiling = 1e-2;             // and no looser than this
constexpr uint32_t kMsgLevelHigh = 0x863fc9e0u;    // note: level above 0.999 lowered
constexpr uint32_t kMsgLevelLow = 0x863fc9e1u;     // note: level below 0.0001 raised

FitThreadAcc* workeracc(OmbThreadCtx* ctx) {
  const int64_t w = ombthreadindex(ctx->model);
  return &ctx->accs[w >= 0 && w < ombnblocks(ctx->model) ? w : 0];
}

FitProblem* curproblem(OmbThreadCtx* ctx) { return static_cast<FitProblem*>(ctx->curproblem); }

// The record's least-squares kinds: 1 the F-type level on the unweighted
// sum, kOwnVariances each equation weighed by its own estimated variance.
constexpr int32_t kOwnVariances = 2;

bool stagenamed(const char* name, const char* word) {
  const size_t n = std::strlen(word);
  if (std::strncmp(name, word, n) != 0) return false;
  for (size_t k = n; k < 16 && name[k] != 0; ++k)
    if (name[k] != ' ') return false;
  return true;
}

bool olsname(const char* name) { return stagenamed(name, "OLS"); }

bool leastsqname(const char* name) { return stagenamed(name, "OLS") || stagenamed(name, "2SLS"); }

// Puts a parameter vector into the parameter records (the first sub-task's
// values) and the worker's slots; fitoptsetstart then hands it to the optimizer.
void putvector(OmbThreadCtx* ctx, const double* v, int32_t count) {
  FitProblem* prob = curproblem(ctx);
  for (int32_t k = 0; prob != nullptr && prob->parmrecs != nullptr && k < count; ++k) {
    FitParmRec& r = prob->parmrecs[k];
    if (r.valueaddr != nullptr) *r.valueaddr = v[k];
    r.current = v[k];
  }
  fitputparmsn(ctx, count, v);
}

// Builds a record for the current parameter list: entries from the parameter
// records, the estimates in the vector, the settings of the method options.
FstCiRecord* newrecord(OmbThreadCtx* ctx, double alpha) {
  FitProblem* prob = curproblem(ctx);
  const OmbMethodOptions* mo = ctx->model->methodopts;
  if (prob == nullptr || prob->parmrecs == nullptr || prob->nparms < 1) return nullptr;
  const int32_t p = prob->nparms;
  auto* pool = static_cast<ZvPool*>(ctx->pool);
  auto* rec = static_cast<FstCiRecord*>(ombpoolalloc(pool, sizeof(FstCiRecord), ctx->model));
  auto* entries = static_cast<FstCiEntry*>(ombpoolalloc(pool, sizeof(FstCiEntry) * size_t(p), ctx->model));
  auto* values = static_cast<double*>(ombpoolalloc(pool, sizeof(double) * size_t(p), ctx->model));
  if (rec == nullptr || entries == nullptr || values == nullptr) return nullptr;
  std::memset(rec, 0, sizeof *rec);
  std::memset(entries, 0, sizeof(FstCiEntry) * size_t(p));
  rec->list.count = p;
  rec->list.alpha = alpha;
  rec->list.entries = entries;
  rec->list.work = rec;
  rec->ivl.count = p;
  rec->ivl.values = values;
  rec->ivl.index = -1;
  rec->ctx = ctx;
  rec->leastsq = leastsqname(ctx->stagename) ? 1 : 0;
  rec->nobs = static_cast<int32_t>(fitnused(workeracc(ctx)));
  rec->reltol = mo->proftol > 0.0 ? mo->proftol : kProfRelTol;
  // A zero-filled option record asks for no particular limit: the default.
  rec->maxiter = mo->profmaxiter > 0 ? mo->profmaxiter : 100;
  fitgetparms(ctx, p, values);
  for (int32_t k = 0; k < p; ++k) {
    FstCiEntry& e = entries[k];
    const ZvSymbol* sym = k < static_cast<int32_t>(prob->parms.count) ? prob->parms.items[k] : nullptr;
    e.name = sym != nullptr && sym->name != nullptr ? sym->name
             : prob->parmnames != nullptr                ? prob->parmnames[k]
                                                         : "";
    e.namelen = static_cast<int32_t>(std::strlen(e.name));
    e.estimate = values[k];
    e.stderr_ = prob->parmrecs[k].stderr_;
    e.valueaddr = prob->parmrecs[k].valueaddr;
    e.upper = e.lower = ombmissing();
  }
  return rec;
}

// The objective the intervals compare: the negative log-likelihood of the
// likelihood methods, the negative marginal log-likelihood of random effects
// (a word of its own: their likelihood word is never written, so the profile
// would look flat), half the weighted residual sum of the others.
double objectiveof(const FstCiRecord* rec) {
  const OmbThreadCtx* ctx = rec->ctx;
  const FitThreadAcc* acc = workeracc(const_cast<OmbThreadCtx*>(ctx));
  const double v = ctx->methodcode == kFitCodeRfx     ? acc->rfxobjective
                   : ctx->methodcode >= kFitCodeFiml ? acc->loglik
                                                     : 0.5 * acc->objective * rec->nobs;
  return std::isfinite(v) && !ombismissing(v) ? v : ombmissing();
}

// Whether the equations of the current list have variances to weigh them
// by at the last pass: their VARDEF= divisors and their error degrees of
// freedom, each summed over the equations, are positive.
bool divisorsexist(OmbThreadCtx* ctx) {
  const FitProblem* prob = curproblem(ctx);
  const FitThreadAcc* acc = workeracc(ctx);
  if (prob == nullptr) return false;
  const int32_t m = static_cast<int32_t>(prob->resfns.count);
  double divisors = 0.0, dfe = 0.0;
  for (int32_t i = 0; i < m; ++i) {
    const double dfp = prob->eqrecs != nullptr ? prob->eqrecs[i].dfweight : 0.0;
    double nobs = 0.0;
    divisors += fsteqvardef(ctx, acc, i, dfp, &nobs);
    dfe += nobs - dfp;
  }
  return dfe > 0.0 && divisors > 0.0;
}

// Whether an OLS or 2SLS profile weighs each equation by the variance the
// stage estimated for it: OLS of several equations or 2SLS (OLS of one
// equation keeps the F-type level on its own sum of squares, which the
// weight would only scale), the equations share no parameter and no
// restriction ties them (their estimates then minimise each equation's own
// sum, whatever the weights), the variances are the stage's own (not given
// by SDATA=), each equation's instruments are the shared list, and every
// equation keeps the same rows (under MISSING=PAIRWISE the objective's
// divisor is the mean count over the equations, not each one's own, so the
// weighted rise would not be each equation's).
bool ownvariances(OmbThreadCtx* ctx) {
  const OmbModel* model = ctx->model;
  const bool sdata = model->datadescs != nullptr && model->datadescs[kDescSData] != nullptr;
  const FitProblem* prob = curproblem(ctx);
  if (prob == nullptr || (prob->resfns.count == 1 && olsname(ctx->stagename))) return false;
  return ctx->singleeq != 0 && ctx->shared == 0 && !sdata && model->runopts != nullptr &&
         model->runopts->eqinstchain == nullptr && model->runopts->pereqmissing == 0 && ctx->s != nullptr &&
         ctx->ressize > 0 &&
         ctx->opt != nullptr && fitoptnrows(ctx) == 0;
}

// Interpolates the vector between the bracket's two end vectors at x.
void interpolate(FstCiRecord* rec, double a, double b, double x) {
  const double wu = (x - a) / (b - a), wl = (b - x) / (b - a);
  for (int32_t k = 0; k < rec->ivl.count; ++k) rec->ivl.values[k] = wu * rec->upvec[k] + wl * rec->lowvec[k];
}

// Which side a search runs: the upper bound steps up, the lower one down.
struct Side {
  double sign;
  double FstCiEntry::*bound;
};

// One end of parameter j's profile interval, from the estimates xhat: trial
// points inside the region, steps outward until the difference changes sign,
// then the root finder on the bracket.  The entry's bound on that side is the
// starting distance on entry and the end found (or missing, or .I) on return.
void searchside(FstCiRecord* rec, const std::vector<double>& xhat, int32_t j, const Side& side) {
  OmbThreadCtx* ctx = rec->ctx;
  const int32_t p = rec->ivl.count;
  FstCiEntry& e = rec->list.entries[j];
  const double est = xhat[size_t(j)], se = e.stderr_;
  const double start = e.*side.bound;
  double& bound = e.*side.bound;
  auto restart = [&] {
    std::copy(xhat.begin(), xhat.end(), rec->ivl.values);
    putvector(ctx, xhat.data(), p);
    fitoptsetstart(ctx);
  };

  // ---- first trial points: the starting bound's distance, shrunk by k^3
  // until a point inside the region is found.  A start the Wald record could
  // not give (a rejected end) is replaced by the Wald distance itself.
  double d = ombismissing(start) ? prbnorminv(1.0 - rec->list.alpha / 2.0) * se : side.sign * (start - est);
  if (d == 0.0) d = std::fabs(kUlp * est);
  if (!(d > 0.0)) d = se;
  bound = ombmissing();
  double t = est, diff = ombmissing();
  int32_t k = 1;
  for (; k <= kSeedTries; ++k) {
    restart();
    t = est + side.sign * d / (double(k) * k * k);
    diff = fstprofdiff(rec, t);
    if (!ombismissing(diff) && diff >= 0.0) break;
  }
  if (ombismissing(diff)) return;
  if (std::fabs(diff) < rec->tolerance) {
    bound = t;
    return;
  }
  if (k > kSeedTries) return;

  // ---- step outward until the difference changes sign
  double step = se / 2.0;
  double tin = t, din = diff;
  std::vector<double> vin(static_cast<size_t>(p));
  int32_t steps = 0;
  for (; steps < kOutwardSteps && diff > 0.0 && std::fabs(diff) > rec->tolerance; ++steps) {
    tin = t;
    din = diff;
    std::copy(rec->ivl.values, rec->ivl.values + p, vin.begin());
    t += side.sign * step;
    diff = fstprofdiff(rec, t);
    if (ombismissing(diff)) {
      // A failed re-optimisation: back to the last good point, half the step.
      step /= 2.0;
      t = tin;
      diff = din;
      std::copy(vin.begin(), vin.end(), rec->ivl.values);
      continue;
    }
    if (diff != din) {
      const double predicted = -step * diff / (diff - din);
      step = predicted > 8.0 * step ? 8.0 * step : std::fabs(predicted);
    }
    if (se > kTiny && std::fabs(est / se) < kHugeRatio && side.sign * (t - est) > kFarOut * se) {
      bound = ombspecialmiss(u'I');
      return;
    }
  }
  if (std::fabs(diff) < rec->tolerance) {
    bound = t;
    return;
  }
  if (steps >= kOutwardSteps || diff > 0.0 || t == tin) return;

  // ---- the crossing is bracketed: inside end (tin, din, vin), outside end
  // (t, diff, current vector)
  double a, da, b, db;
  if (side.sign > 0) {
    a = tin, da = din, b = t, db = diff;
    std::copy(vin.begin(), vin.end(), rec->lowvec);
    std::copy(rec->ivl.values, rec->ivl.values + p, rec->upvec);
  } else {
    a = t, da = diff, b = tin, db = din;
    std::copy(rec->ivl.values, rec->ivl.values + p, rec->lowvec);
    std::copy(vin.begin(), vin.end(), rec->upvec);
  }
  bound = fstprofroot(fstprofdiff, rec, a, da, b, db, rec->tolerance, rec->maxiter);
}

}  // namespace

double fstprofdiff(FstCiRecord* rec, double value) {
  OmbThreadCtx* ctx = rec->ctx;
  const int32_t p = rec->ivl.count;
  const int32_t j = rec->ivl.index;
  rec->trial = value;
  rec->ivl.fixed = value;
  rec->diff = ombmissing();
  if (j < 0 || j >= p) return rec->diff;
  // The re-optimisation starts from the record's vector with the profiled
  // parameter at its trial value.
  rec->ivl.values[j] = value;
  putvector(ctx, rec->ivl.values, p);
  fitoptsetstart(ctx);
  FitThreadAcc* acc = workeracc(ctx);
  fitsetrefnused(acc, 0);
  const int32_t failed = fitoptprofile(ctx, j, value);
  fitgetparms(ctx, p, rec->ivl.values);
  if (failed != 0) return rec->diff;
  const double objective = objectiveof(rec);
  if (ombismissing(objective)) return rec->diff;
  fitoptgradout(ctx, rec->grad);
  // The profile's slope in the held value is the objective's gradient
  // component there (the others are at their optimum); the back end's
  // gradient is on the scale of the objective compared here.
  rec->deriv = -rec->grad[j];
  rec->diff = rec->target - objective;
  return rec->diff;
}

double fstprofroot(double (*eval)(FstCiRecord*, double), FstCiRecord* rec, double a, double da, double b, double db,
                   double tolerance, int32_t maxiter) {
  const double miss = ombmissing();
  const int32_t j = rec->ivl.index;
  const double se = j >= 0 && j < rec->list.count ? std::fabs(rec->list.entries[j].stderr_) : 0.0;
  // ---- the first point: Newton from the last evaluation, else the secant
  if (rec->deriv == 0.0 || ombismissing(rec->deriv)) return miss;
  double x = rec->trial - rec->diff / rec->deriv;
  if (!(x > a && x < b) && std::fabs(db - da) > kTiny) x = (a * db - da * b) / (db - da);
  if (a == b) return miss;
  interpolate(rec, a, b, x);
  double d = eval(rec, x);
  if (ombismissing(d)) return d;

  // ---- safeguarded Newton: regula falsi or the midpoint when Newton leaves
  // the bracket or stalls, the damping lambda halved then and regrown after
  double lambda = 1.0;
  int32_t iter = 0;
  while (std::fabs(d) > tolerance) {
    if (iter >= maxiter) return miss;
    ++iter;
    if ((d < 0.0) != (db < 0.0) || d == 0.0 || db == 0.0) {
      a = x, da = d;
      std::copy(rec->ivl.values, rec->ivl.values + rec->ivl.count, rec->lowvec);
    } else {
      b = x, db = d;
      std::copy(rec->ivl.values, rec->ivl.values + rec->ivl.count, rec->upvec);
    }
    if (rec->deriv == 0.0 || ombismissing(rec->deriv)) return miss;
    const double s = lambda * d / rec->deriv;
    x = rec->trial - s;
    if ((!(x > a && x < b) && db != da) || std::fabs(b - a) > 10.0 * std::fabs(s)) {
      x = (a * db - da * b) / (db - da);
      if (std::fabs(std::fabs(b - x) - std::fabs(x - a)) / (b - a) > 0.9) x = 0.5 * (a + b);
      lambda = std::max(lambda / 2.0, kUlp);
    } else {
      lambda = std::min(lambda * 1.5, 1.0);
    }
    // The bracket is small on the scale of the parameter's standard error
    // (its value's own scale may be far larger): its end nearer the level.
    if (a == b || std::fabs(b - a) < rec->reltol * se) return std::fabs(da) <= std::fabs(db) ? a : b;
    interpolate(rec, a, b, x);
    d = eval(rec, x);
    if (ombismissing(d)) return d;
  }
  return iter < maxiter ? x : miss;
}

int32_t fstprofsearch(OmbThreadCtx* ctx, FstCiRecord* rec) {
  const int32_t p = rec->ivl.count;
  std::vector<double> xhat(rec->ivl.values, rec->ivl.values + p);

  // ---- the minimum and the level the profile must reach
  if (ctx->methodcode >= kFitCodeFiml) std::memcpy(ctx->vardef, "N      ", 8);
  putvector(ctx, xhat.data(), p);
  fitobjective(ctx);
  rec->base = objectiveof(rec);
  double q = 0.0;
  // Without a level no end is found: the Wald ends the entries start from
  // must not stand in the profile table.
  auto noends = [&] {
    for (int32_t j = 0; j < p; ++j) rec->list.entries[j].upper = rec->list.entries[j].lower = ombmissing();
    return 0;
  };
  if (prbchiinv(1.0 - rec->list.alpha, 1.0, &q) != 0 || ombismissing(rec->base)) return noends();
  // Least squares (OLS, 2SLS) take an F-type level: the rise is the quantile
  // times the residual variance the standard errors use, not 1, so that the
  // ends of a model linear in its parameters are its Wald ends under every
  // VARDEF=.  When the search weighs each equation by its own estimated
  // variance (S's diagonal as the stage estimated it, over the equation's
  // VARDEF= divisor), that variance is the one its standard errors take, and
  // the rise is Q/2 in the weighted objective: for several untied equations
  // each parameter's ends are those of its equation fitted alone; for 2SLS,
  // whose criterion is the residuals' projection on the instruments (0 at
  // the estimates when they just identify the parameters), the ends of a
  // linear model are its Wald ends.  One OLS equation keeps its unweighted
  // (weighted by WEIGHT only) sum, base = SSE / 2, and rises by Q SSE / (2 d),
  // d its VARDEF= divisor (n - P, n, the sum of the weights or that sum less
  // P); with no error degrees of freedom left (n = P) there is no variance
  // to scale by, and it rises by Q / 2.
  if (rec->leastsq == kOwnVariances) {
    if (!divisorsexist(ctx)) return noends();
    rec->target = rec->base + 0.5 * q;
  } else {
    const int32_t dfe = rec->nobs - p;
    const double divisor =
        rec->leastsq != 0 && dfe > 0 ? fsteqvardef(ctx, workeracc(ctx), 0, static_cast<double>(p)) : 0.0;
    rec->target = divisor > 0 ? rec->base + q * rec->base / divisor : rec->base + q / 2.0;
    // The F-type level on the unweighted sum belongs to one equation (its
    // divisor and its sum of squares) estimated by OLS.  Several equations that
    // are not each weighed by their own variance (a parameter or restriction
    // ties them, or SDATA= gave the variances), and 2SLS, whose criterion is
    // the residuals' projection on the instruments and no sum of squares,
    // have no such level: no profile end is given there.
    const FitProblem* prob = curproblem(ctx);
    if (rec->leastsq != 0 && (prob == nullptr || prob->resfns.count != 1 || !olsname(ctx->stagename)))
      return noends();
  }
  // The difference is accepted as zero within a fraction of the rise itself:
  // a fraction of |base| would exceed the rise of a likelihood summed over
  // many observations (or of least squares with many degrees of freedom) and
  // take the first trial point for the bound.
  rec->tolerance = (rec->target - rec->base) * rec->reltol;
  // The sub-problem solves to the accuracy the search needs, not to the
  // stage's criterion: the built-in optimizer stops when the square root of
  // its predicted decrease relative to the objective is below its criterion,
  // so a criterion c leaves about c^2 |base| of the objective, which is kept
  // at a tenth of the tolerance.  A stage's very tight criterion would ask
  // for rounding noise (a line search that fails, on some processors and not
  // others); its loose default would blur the level the search looks for.
  const OmbMethodOptions* mo = ctx->model->methodopts;
  if (mo->optimizer == kOptBuiltin && ctx->opt != nullptr && rec->base != 0.0) {
    const double criterion = std::sqrt(0.1 * rec->tolerance / std::fabs(rec->base));
    optbisetconvcrit(ctx->opt, std::clamp(criterion, kCritFloor, kCritCeiling));
  }

  // ---- each parameter with a usable standard error, up then down
  for (int32_t j = 0; j < p; ++j) {
    const double se = rec->list.entries[j].stderr_;
    if (ombismissing(se) || se == 0.0) continue;
    rec->ivl.index = j;
    std::fill(rec->ivl.coefs, rec->ivl.coefs + p, 0.0);
    rec->ivl.coefs[j] = 1.0;
    searchside(rec, xhat, j, Side{1.0, &FstCiEntry::upper});
    searchside(rec, xhat, j, Side{-1.0, &FstCiEntry::lower});
    rec->ivl.coefs[j] = 0.0;
  }
  rec->ivl.index = -1;

  // ---- the estimates back
  std::copy(xhat.begin(), xhat.end(), rec->ivl.values);
  putvector(ctx, xhat.data(), p);
  return 0;
}

void fstprofileci(OmbThreadCtx* ctx, FstCiList** first, FstCiList** second) {
  if (first != nullptr) *first = nullptr;
  if (second != nullptr) *second = nullptr;
  if (ctx == nullptr || ctx->model == nullptr || ctx->model->methodopts == nullptr) return;
  OmbModel* model = ctx->model;
  const OmbMethodOptions* mo = model->methodopts;
  const bool wald = mo->intervalflags[1] != 0, profile = mo->intervalflags[2] != 0;
  if (!wald && !profile) return;

  // ---- the level
  double alpha = mo->intervallevel;
  if (alpha < 0.0) {
    alpha = 0.05;
  } else if (alpha > 0.999) {
    alpha = 0.999;
    ombmsg(model->msgs, kZvLevelNote, kMsgLevelHigh);
  } else if (alpha < 0.0001) {
    alpha = 0.0001;
    ombmsg(model->msgs, kZvLevelNote, kMsgLevelLow);
  }

  // ---- Wald intervals, each end checked by the feasibility step
  FitThreadAcc* acc = workeracc(ctx);
  const double objective = acc->objective;
  FstCiRecord* w = newrecord(ctx, alpha);
  if (w == nullptr) {
    ombseterror(model->runopts);
    return;
  }
  const int32_t p = w->ivl.count;
  ctx->interval = &w->ivl;
  const double z = prbnorminv(1.0 - alpha / 2.0);
  std::vector<double> est(w->ivl.values, w->ivl.values + p);
  const bool checkable = ctx->opt != nullptr && optslotfilled(ctx->opt, 4) != 0;
  // A point the feasibility step had to move is outside the region: its
  // bound stays missing.
  auto admissible = [&](int32_t j, double v) {
    std::copy(est.begin(), est.end(), w->ivl.values);
    w->ivl.values[j] = v;
    putvector(ctx, w->ivl.values, p);
    if (!checkable) return true;
    if (fitoptfeasible(ctx) == 0) return false;
    return std::fabs(w->ivl.values[j] - v) <= 4.0 * kUlp * std::max(1.0, std::fabs(v));
  };
  for (int32_t j = 0; j < p; ++j) {
    FstCiEntry& e = w->list.entries[j];
    if (ombismissing(e.stderr_)) continue;
    const double up = e.estimate + z * e.stderr_, down = e.estimate - z * e.stderr_;
    if (admissible(j, up)) e.upper = up;
    if (admissible(j, down)) e.lower = down;
  }
  std::copy(est.begin(), est.end(), w->ivl.values);
  putvector(ctx, est.data(), p);
  if (ctx->opt != nullptr && optslotfilled(ctx->opt, 0) != 0) fitoptsetstart(ctx);
  ctx->interval = nullptr;
  acc->objective = objective;
  if (wald && first != nullptr) *first = &w->list;
  if (!profile) return;

  // ---- profile intervals, starting from the Wald ends
  FstCiRecord* r = newrecord(ctx, alpha);
  auto* pool = static_cast<ZvPool*>(ctx->pool);
  if (r != nullptr) {
    for (int32_t j = 0; j < p; ++j) {
      r->list.entries[j].upper = w->list.entries[j].upper;
      r->list.entries[j].lower = w->list.entries[j].lower;
    }
    r->upvec = static_cast<double*>(ombpoolalloc(pool, sizeof(double) * size_t(p), ctx->model));
    r->lowvec = static_cast<double*>(ombpoolalloc(pool, sizeof(double) * size_t(p), ctx->model));
    r->ivl.coefs = static_cast<double*>(ombpoolalloc(pool, sizeof(double) * size_t(p), ctx->model));
    r->grad = static_cast<double*>(ombpoolalloc(pool, sizeof(double) * size_t(p + 1), ctx->model));
  }
  // The search needs the back end's re-solve with one parameter held (slot
  // 11).  Opening and closing a profile sub-problem (slots 9 and 10) are the
  // built-in optimizer's own: a back end that holds the parameter by its
  // bounds leaves them empty, and the empty operations succeed.  A back end
  // without the re-solve cannot give the intervals, and says so.
  OptMethods* t = ctx->opt;
  if (t == nullptr || optslotfilled(t, 11) == 0) {
    ombmsg(model->msgs, kZvLevelError, kOptMsgUnavailable, "profile-likelihood confidence intervals");
    ombseterror(model->runopts);
    return;
  }
  if (r == nullptr || r->upvec == nullptr || r->lowvec == nullptr || r->ivl.coefs == nullptr || r->grad == nullptr) {
    ombseterror(model->runopts);
    return;
  }
  std::fill(r->ivl.coefs, r->ivl.coefs + p, 0.0);

  // What the search changes and puts back: S and its inverse, the estimated
  // S, the covariance of the estimates, the objective and VARDEF=.
  auto keep = [](const double* v, int64_t bytes) {
    return v != nullptr && bytes > 0 ? std::vector<double>(v, v + bytes / int64_t(sizeof(double))) : std::vector<double>();
  };
  auto restore = [](double* v, const std::vector<double>& kept) {
    if (v != nullptr && !kept.empty()) std::memcpy(v, kept.data(), kept.size() * sizeof(double));
  };
  const std::vector<double> s = keep(ctx->s, ctx->ressize), scopy = keep(ctx->scopy, ctx->ressize);
  const std::vector<double> covb = keep(acc->pmat, ctx->phsize), amat = keep(acc->amat, ctx->phsize);
  const double loglik = acc->loglik, rfxobjective = acc->rfxobjective;
  const int64_t refused = acc->refused;
  const int32_t iters = ctx->iters;  // the evaluations count the sub-problem's iterations there
  char vardef[8];
  std::memcpy(vardef, ctx->vardef, sizeof vardef);
  if (r->leastsq != 0 && ownvariances(ctx)) {
    // S holds the stage's estimate: its diagonal, inverted, weighs the
    // equations (the off-diagonal part is dropped by the diagonal inverse).
    r->leastsq = kOwnVariances;
    fstsinverse(ctx, ctx->s, 1, 0);
  } else if (ctx->s != nullptr && ctx->scopy != nullptr && ctx->ressize > 0) {
    std::memcpy(ctx->s, ctx->scopy, size_t(ctx->ressize));
    fstsinverse(ctx, ctx->s, static_cast<uint32_t>(ctx->singleeq), 0);
  }

  ctx->interval = &r->ivl;
  if (fitoptprofopen(ctx) != 0) {
    ombseterror(model->runopts);
  } else {
    fstprofsearch(ctx, r);
    fitoptprofclose(ctx);
    if (second != nullptr) *second = &r->list;
  }
  ctx->interval = nullptr;

  // ---- everything back as the stage left it
  restore(ctx->s, s);
  restore(ctx->scopy, scopy);
  restore(acc->pmat, covb);
  restore(acc->amat, amat);
  std::memcpy(ctx->vardef, vardef, sizeof vardef);
  putvector(ctx, est.data(), p);
  if (optslotfilled(t, 0) != 0) fitoptsetstart(ctx);
  acc->objective = objective;
  acc->loglik = loglik;
  acc->rfxobjective = rfxobjective;
  fitsetrefnused(acc, refused);
  ctx->iters = iters;
}

}  // namespace omb
