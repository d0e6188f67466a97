// Observation windows of a stage: the used and missing counts of a worker,
// the objective over the equations and the adjusted used count.
#include <algorithm>
#include <cmath>

#include "dla/dla.h"
#include "pass/fitrecords.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_model.h"
#include "omb_options.h"
#include "pass/passcalls.h"
#include "zvhost.h"

namespace omb {

int64_t fitnused(const FitThreadAcc* acc) { return acc->used; }
void fitsetnused(FitThreadAcc* acc, int64_t n) { acc->used = n; }
int64_t fitrefnused(const FitThreadAcc* acc) { return acc->refused; }
void fitsetrefnused(FitThreadAcc* acc, int64_t n) { acc->refused = n; }
int64_t fitrefnmiss(const FitThreadAcc* acc) { return acc->refmissing; }
void fitsetrefnmiss(FitThreadAcc* acc, int64_t n) { acc->refmissing = n; }

namespace {

// Moment count of a GMM objective: the problem's total instrument count with
// per-equation instruments, else equations x instruments.
int64_t momentcount(const OmbThreadCtx* ctx, const FitProblem& prob) {
  if (ctx->model->runopts->eqinstchain != nullptr) return prob.totalinst;
  return int64_t(prob.resfns.count) * int64_t(ctx->instlist.count);
}

double sumcounts(const int32_t* counts, int32_t n) {
  double sum = 0.0;
  if (counts != nullptr)
    for (int32_t e = 0; e < n; ++e) sum += counts[e];
  return sum;
}

}  // namespace

void fitobjsum(OmbThreadCtx* ctx) {
  FitThreadAcc* b = fitacc(ctx);
  const FitProblem& prob = *fitcurproblem(ctx);
  const OmbRunOptions* run = ctx->model->runopts;
  const int64_t used = fitnused(b);
  if (used < ctx->minobs) {
    b->objective = b->msesum = ombmissing();
    return;
  }
  b->objective = 0.0;
  b->msesum = 0.0;
  const int32_t neq = static_cast<int32_t>(prob.resfns.count);
  const bool pereq = run->pereqmissing != 0;

  // ---- mean-square sum with the VARDEF= divisors ----
  for (int32_t e = 0; e < neq; ++e) {
    const double m = pereq ? double(b->eqcounts[e]) : 0.0;
    const double w = pereq ? b->eqsums[e] : b->weighttotal;
    double d = ombvardef(ctx->vardef, double(used) - m, prob.eqrecs[e].dfweight, w);
    if (!(d > 0.0)) d = 1.0;
    b->msesum += b->resxpx[ombsidx(ctx, e, e)] / d;
  }

  // ---- the objective by the method ----
  const bool single = ctx->singleeq != 0;
  const double* s = ctx->s;
  double obj = 0.0;
  // Adds one term; false when it is too large (the objective is then the largest double).
  auto add = [&](double t) {
    if (std::fabs(t) > kFitTermLimit) return false;
    obj += t;
    return true;
  };
  auto overflow = [&] { b->objective = kFitLargest; };
  switch (ctx->methodcode) {
    case kFitCodeFiml:
      obj = b->gradnorm;
      break;
    case kFitCodeRfx:
      obj = b->rfxobjective;
      break;
    case kFitCodeInst: {
      if (ctx->gmm != 0) {
        const int64_t z = int64_t(prob.parms.count) + momentcount(ctx, prob);
        obj = b->vmat[dlapackidx(z, z)];
        break;
      }
      const bool ones = run->eqinstchain != nullptr;
      const int64_t base = prob.rescolstart;
      // Kept by equation (single here): each residual's own projection.
      const FitEqXp* byeq = prob.eqxp != nullptr && prob.eqxp->ninst > 0 ? prob.eqxp : nullptr;
      auto projected = [&](int32_t e, int32_t f) {
        return byeq != nullptr ? fiteqxpat(*byeq, b->xpx, e, fiteqxpres(*byeq, e), fiteqxpres(*byeq, e))
                               : b->xpx[dlapackidx(base + e, base + f)];
      };
      for (int32_t e = 0; e < neq; ++e)
        for (int32_t f = single || byeq != nullptr ? e : 0; f <= e; ++f) {
          const double weight = ones ? 1.0 : s[ombsidx(ctx, e, f)];
          double t = weight * projected(e, f);
          if (e != f) t += t;
          if (!add(t)) return overflow();
        }
      break;
    }
    default:
      for (int32_t e = 0; e < neq; ++e)
        for (int32_t f = single ? e : 0; f <= e; ++f) {
          double t = s[ombsidx(ctx, e, f)] * b->resxpx[ombsidx(ctx, e, f)];
          if (e != f) t += t;
          if (!add(t)) return overflow();
        }
      break;
  }

  // ---- divide by the observations used ----
  if (pereq)
    obj /= double(used) - sumcounts(b->eqcounts, neq) / double(std::max(neq, 1));
  else
    obj /= double(used);
  b->objective = obj;
}

double fitnusedadj(OmbModel* model) {
  // The calling thread's own context: another context may be writing its
  // counts while this one prints.
  OmbThreadCtx* ctx = nullptr;
  if (ZvHost* host = ombhost()) {
    void* value = nullptr;
    if (ZvTask* task = zvcurrenttask(host)) zvtaskgettls(task, model->tlskey1, &value);
    ctx = static_cast<OmbThreadCtx*>(value);
  }
  if (ctx == nullptr) ctx = model->ctxs;
  return fitnusedadj(ctx->accs + ombthreadindex(model), fitcurproblem(ctx));
}

double fitnusedadj(const FitThreadAcc* acc, const FitProblem* prob) {
  const int32_t neq = prob != nullptr ? static_cast<int32_t>(prob->resfns.count) : 0;
  return double(fitnused(acc)) - sumcounts(acc->eqcounts, neq) / double(std::max(neq, 1));
}

}  // namespace omb
