// The stand-in evaluator over the fixture of fakeengine.h and the table of
// the test program's random-effects routines.
#include "fakeengine.h"

namespace omb {

namespace enginetest {

Engine* engine = nullptr;

namespace {

void evaluate(OmbThreadCtx* ctx, bool derivs) {
  FitThreadAcc& a = ctx->accs[0];
  const Sse s = sse(engine->parms[0], engine->parms[1]);
  a.objective = s.value;
  a.used = 14;
  if (!derivs) return;
  a.pmat[0] = s.h[0];
  a.pmat[1] = s.h[1];
  a.pmat[2] = s.h[2];
  a.pmat[3] = s.g[0];
  a.pmat[4] = s.g[1];
  a.pmat[5] = s.value;
}

void putparms(OmbThreadCtx* ctx, const double* v) {
  FitProblem& p = *fitcurproblem(ctx);
  for (int32_t k = 0; k < p.nparms; ++k) {
    engine->parms[k] = v[k];
    *p.parmrecs[k].valueaddr = v[k];
  }
  engine->lastput.assign(v, v + p.nparms);
}
int32_t objective(OmbThreadCtx* ctx) {
  ++engine->objcalls;
  evaluate(ctx, false);
  return 0;
}
int32_t objfinish(OmbThreadCtx* ctx) {
  evaluate(ctx, true);
  return 0;
}
int32_t gradient(OmbThreadCtx* ctx) {
  ++engine->gradcalls;
  evaluate(ctx, true);
  return 0;
}
// The restriction statements see the trial point in the first sub-task's
// parameter slots, as the restriction callback leaves it there.
int32_t evalrestrict(OmbThreadCtx* ctx) {
  ++engine->restrictcalls;
  if (engine->restrict) {
    const FitSubProblem* slot = ctx->subtasks[0].curslot;
    const double x[2] = {slot != nullptr ? slot->parms[0].kept : engine->parms[0],
                         slot != nullptr ? slot->parms[1].kept : engine->parms[1]};
    engine->restrict(x);
  }
  return 0;
}
int32_t finalcov(OmbThreadCtx* ctx) {
  ++engine->finalcovs;
  evaluate(ctx, false);
  return 0;
}
// The Hessian of the objective is exact: no gradient to add, nothing to keep.
void addgrad(OmbThreadCtx*, double*) {}
void gethess(OmbThreadCtx*, const double*) {}
// The problem has no variance model: its run fails.
int32_t objpass(OmbThreadCtx*) { return -1; }
int32_t xpxborder(OmbThreadCtx*) { return 1; }

// The window's reference count and the degrees of freedom: the engine's
// plain forms (a problem without a variance model shares nothing).
int64_t refnused(const FitThreadAcc* acc) { return acc->refused; }
void parmdf(OmbThreadCtx*, FitProblem*, uint32_t) {}

}  // namespace

const OptEvaluator kEvaluator{
    .putparms = putparms,
    .objective = objective,
    .objfinish = objfinish,
    .gradient = gradient,
    .addgrad = addgrad,
    .gethess = gethess,
    .finalcov = finalcov,
    .restrictions = evalrestrict,
    .objpass = objpass,
    .xpxborder = xpxborder,
    .refnused = refnused,
    .parmdf = parmdf,
};

const OptRfxCalls kRfxCalls{
    .innerobj = innerobj,
    .restrictpsd = restrictpsd,
    .covrefresh = covrefresh,
    .workarea = workarea,
    .psdrecord = psdrecord,
};

}  // namespace enginetest
}  // namespace omb
