// The evaluation services that the optimizer back ends call back on an
// estimation problem: objective, gradient and Hessian, the covariance step
// after convergence, the restriction evaluation, the variance-model pass, and
// putting a trial point into the parameters.  The likelihood objectives, the
// variance model, the random-effects passes and the statistics of the
// covariance step are the running stage's hooks.
#include <algorithm>
#include <cstring>

#include "dla/dla.h"
#include "fit/fitcalls.h"
#include "fit/fiteval.h"
#include "pass/fitrecords.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_model.h"
#include "omb_options.h"
#include "opt/opt.h"
#include "opt/optwrap.h"
#include "pass/pass.h"
#include "pass/passhooks.h"

namespace omb {

namespace {

inline OptMethods* table(OmbThreadCtx* ctx) { return ctx->opt; }
inline OmbRunOptions* runopts(OmbThreadCtx* ctx) { return ctx->model->runopts; }
inline OmbMethodOptions* methodopts(OmbThreadCtx* ctx) { return ctx->model->methodopts; }

// The mode of a default pass: the derivative method 1 accumulates the gradient.
int64_t defaultmode(OmbThreadCtx* ctx) { return methodopts(ctx)->derivmethod == 1 ? 'a' : 'c'; }

// Updates the stage's observation window after a usable evaluation.
void updaterefs(FitThreadAcc* b) {
  b->refused = std::max(b->refused, b->used);
  b->refmissing = std::min(b->refmissing, b->missing);
  b->refcopy = b->refused;
  b->missing = b->refmissing;
}

FitParmSlot* blockslot(OmbThreadCtx* ctx, int64_t sub, int32_t k) {
  FitSubProblem* slot = ctx->subtasks[sub].curslot;
  return slot != nullptr && slot->parms != nullptr ? slot->parms + k : nullptr;
}

}  // namespace

int32_t fitobjective(OmbThreadCtx* ctx) {
  FitThreadAcc* b = fitacc(ctx);
  int32_t r = 0;
  switch (ctx->methodcode) {
    case kFitCodeLik: passfithooks()->likobjective(ctx); break;
    case kFitCodeFiml: passfithooks()->fimlobjective(ctx); break;
    case kFitCodeRfx: r = passrfxhooks()->objpass(ctx); break;
    default:
      fitpass(ctx, defaultmode(ctx), fitaccum);
      b->xpxcurrent = 1;
      break;
  }
  if (b->used < b->refused) return -1;
  if (ctx->methodcode == kFitCodeInst) passfithooks()->covparms(ctx);
  fitobjsum(ctx);
  if (ombismissing(b->objective)) return -1;
  updaterefs(b);
  return r;
}

int32_t fitobjfinish(OmbThreadCtx* ctx) {
  // A likelihood's gradient comes from its own pass: there are no
  // least-squares cross-products to assemble.
  if (ctx->methodcode != kFitCodeFiml && ctx->methodcode != kFitCodeRfx && ctx->methodcode != kFitCodeLik)
    passfithooks()->assemblegh(ctx);
  return 0;
}

int32_t fitgradient(OmbThreadCtx* ctx) {
  FitThreadAcc* b = fitacc(ctx);
  int32_t r = 0;
  switch (ctx->methodcode) {
    case kFitCodeLik: return 0;
    case kFitCodeFiml: passfithooks()->fimlgradient(ctx); break;
    case kFitCodeRfx: r = passrfxhooks()->gradpass(ctx); break;
    default:
      if (b->xpxcurrent == 0) fitpass(ctx, defaultmode(ctx), fitaccum);
      break;
  }
  if (ombtesterror(runopts(ctx)) != 0) return 1;
  if (ctx->methodcode != kFitCodeFiml && ctx->methodcode != kFitCodeRfx) passfithooks()->assemblegh(ctx);
  return r;
}

void fitaddgrad(OmbThreadCtx* ctx, double* v) {
  if (methodopts(ctx)->derivmethod != 1) return;
  const FitThreadAcc* b = fitacc(ctx);
  if (b->vec == nullptr) return;
  // v is the optimizer's packed matrix of order p + 1; the accumulated
  // gradient may be sized for a wider observation row.
  const int64_t p = fitcurproblem(ctx)->nparms;
  const int64_t n = std::min<int64_t>(ctx->vecsize / 8, (p + 1) * (p + 2) / 2);
  for (int64_t i = 0; i < n; ++i) v[i] += b->vec[i];
}

void fitkeephess(OmbThreadCtx* ctx, const double* h) {
  if (methodopts(ctx)->prtreduced == 0 || ctx->hessstore == nullptr) return;
  const int64_t p = fitcurproblem(ctx)->nparms;
  std::memcpy(ctx->hessstore, h, sizeof(double) * size_t(p * (p + 1) / 2));
}

void fitgethess(OmbThreadCtx* ctx, const double* h) { fitkeephess(ctx, h); }

namespace {

// Runs the V-matrix pass with the simulated-moments draw count in place.
void vmatpassdraws(OmbThreadCtx* ctx, void (*pass)(OmbThreadCtx*)) {
  const bool exchange = methodopts(ctx)->ndraw != 0;
  const int32_t kept = ctx->ndraws;
  if (exchange) ctx->ndraws = ctx->ncovdraws;
  pass(ctx);
  if (exchange) ctx->ndraws = kept;
}

}  // namespace

int32_t fitfinalcov(OmbThreadCtx* ctx) {
  FitThreadAcc* b = fitacc(ctx);
  OmbMethodOptions* mo = methodopts(ctx);
  OptMethods* t = table(ctx);
  const PassFitHooks* stage = passfithooks();

  // ---- S from the current residuals, and whether it has settled ----
  // (for least squares its divisor counts the parameters estimated at the
  // point: the ones a linear dependency drops count in no equation, and a
  // restriction takes its share from the first S on, so the coefficients of
  // the active rows are brought up to the point first)
  if (ctx->methodcode == kFitCodeLs && ctx->gmm == 0) {
    if (fitoptnrows(ctx) != 0 && optslotfilled(t, 19)) t->projectif(ctx, 0);
    stage->parmsummary(ctx, ctx->accs[0].restrweights, ctx->constrrows,
                       static_cast<int32_t>(fitcurproblem(ctx)->parms.count), 1, 1);
  }
  stage->sestimate(ctx, 'f', ctx->s);
  ctx->lastiter = (!ombismissing(b->sconv) && mo->sconvcrit >= b->sconv) ? 1 : 0;
  if (ctx->scopy != nullptr && ctx->s != nullptr) std::memcpy(ctx->scopy, ctx->s, size_t(ctx->ressize));
  stage->saveparms(ctx, ctx->scopy);
  stage->sinverse(ctx, ctx->s, ctx->singleeq, mo->itall);

  // ---- what the objective depends on ----
  if (ctx->gmm != 0) {
    vmatpassdraws(ctx, stage->vmatpass);
    stage->vardefscale(ctx);
    if (b->vmat != nullptr && b->vcopy != nullptr) std::memcpy(b->vcopy, b->vmat, size_t(ctx->gmmweightsize));
    stage->covparms(ctx);
  } else if (ctx->methodcode == kFitCodeInst) {
    if (b->xpxcurrent == 0) fitpass(ctx, defaultmode(ctx), fitaccum);
    if (ombtesterror(runopts(ctx)) == 0) stage->assemblegh(ctx);
  }

  // ---- active constraints at the point ----
  if (optslotfilled(t, 19)) t->projectif(ctx, 0);
  fitoptfactor(ctx);

  stage->parmsummary(ctx, ctx->accs[0].restrweights, ctx->constrrows,
                     static_cast<int32_t>(fitcurproblem(ctx)->parms.count), 1, 1);
  fitobjsum(ctx);
  return 0;
}

int32_t fitevalrestrict(OmbThreadCtx* ctx) {
  OmbModel* model = ctx->model;
  const int64_t w = fitworker(ctx);
  const int64_t first = ombblockfirst(ctx, w);
  const OmbSubTask& sub = ctx->subtasks[first];
  const int64_t t = sub.taskid;
  const auto* rr = static_cast<const uint8_t*>(runopts(ctx)->restricthead);
  const auto* sp = static_cast<const uint8_t*>(ctx->subproblem);
  const bool rfx = ctx->rfx != nullptr;
  auto count = [](const uint8_t* rec, size_t at) {
    int32_t n;
    std::memcpy(&n, rec + at, sizeof n);
    return n;
  };

  // The restriction group needs the parameter derivatives of its expressions
  // (the coefficients of the constraint rows), whatever level the task is at
  // between observation passes; the level goes back when the group has run.
  OmbTaskRec& rec = model->tasks[t];
  struct LevelGuard {
    OmbTaskRec& rec;
    uint32_t saved;
    ~LevelGuard() { rec.derivlevel = saved; }
  } guard{rec, rec.derivlevel};
  rec.derivlevel = std::max(rec.derivlevel, 1u);

  bool ran = false;
  if (rr != nullptr || rfx) {
    rec.restrictword = 1;
    if (rfx || count(rr, 48) > 0) {
      fitprogexec(model, t);
      ran = true;
    }
    if (fitprogexeccode(model, t, 3) != 0) return 1;
  }
  if (sp != nullptr) {
    if (count(sp, 272) > 0 && !ran) fitprogexec(model, t);
    if (fitprogexeccode(model, t, 1) != 0) return 1;
  }

  // During the grid search: how far each gridded parameter moved from its kept value.
  FitThreadAcc* b = ctx->accs + w;
  if (ctx->startpending != 0 && b->restrweights != nullptr) {
    const FitProblem* prob = fitcurproblem(ctx);
    for (int32_t k = 0; k < prob->nparms; ++k) {
      if (prob->parmrecs[k].gridcount < 1) continue;
      if (const FitParmSlot* e = blockslot(ctx, first, k); e != nullptr && e->addr != nullptr)
        b->restrweights[k] = *e->addr - e->kept;
    }
  }
  return 0;
}

int32_t fitobjpass(OmbThreadCtx* ctx) {
  const int64_t w = fitworker(ctx);
  FitThreadAcc* b = ctx->accs + w;
  b->objective = 0.0;
  b->objparts = 0;
  if (b->xpx != nullptr) std::memset(b->xpx, 0, size_t(ctx->cpsize));
  const int64_t first = ombblockfirst(ctx, w), end = ombblockend(ctx, w);
  for (int64_t s = first; s < end; ++s) ctx->subtasks[s].objpart = 0.0;

  fitpass(ctx, 'v', passfithooks()->objpartobs);

  double sum = 0.0;
  for (int64_t s = first; s < end; ++s) sum += ctx->subtasks[s].objpart;
  b->objective = sum;
  if (b->used < b->refused || ombismissing(b->objective)) return -1;
  updaterefs(b);
  return 0;
}

int32_t fitxpxborder(OmbThreadCtx* ctx) {
  FitThreadAcc* b = fitacc(ctx);
  const FitProblem& prob = *fitcurproblem(ctx);
  std::memset(b->pmat, 0, size_t(ctx->phsize));
  for (int32_t i = 0; i < prob.nentries; ++i) {
    const int32_t ai = prob.entrycol[i], pi = prob.entryparm[i];
    for (int32_t j = 0; j <= i; ++j) {
      const int32_t aj = prob.entrycol[j], pj = prob.entryparm[j];
      const double f = (pi == pj && i != j) ? 2.0 : 1.0;
      b->pmat[dlapackidx(pi, pj)] += f * b->xpx[dlapackidx(ai, aj)];
    }
  }
  const FitProblem& vm = ctx->problems[kProbVariance];
  const int32_t q = vm.nparms;
  const int32_t rc = vm.rescolstart;
  for (int32_t j = 0; j < q; ++j) b->pmat[dlapackidx(q, j)] = b->xpx[dlapackidx(rc, j)];
  b->pmat[dlapackidx(q, q)] = b->objective;
  if (b->amat != nullptr) std::memcpy(b->amat, b->pmat, size_t(ctx->phsize));
  return 0;
}

void fitputparms(OmbThreadCtx* ctx, const double* v) { fitputparmsn(ctx, fitcurproblem(ctx)->nparms, v); }

}  // namespace omb
