// The estimation engine's services over the fixture of fakeengine.h.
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

}  // namespace
}  // namespace enginetest

using enginetest::engine;

void fitputparms(OmbThreadCtx* ctx, const double* v) {
  FitProblem& p = *fitcurproblem(ctx);
  for (int32_t k = 0; k < p.nparms; ++k) {
    engine->parms[k] = v[k];
    *p.parmrecs[k].valueaddr = v[k];
  }
  engine->lastput.assign(v, v + p.nparms);
}
int32_t fitobjective(OmbThreadCtx* ctx) {
  ++engine->objcalls;
  enginetest::evaluate(ctx, false);
  return 0;
}
int32_t fitobjfinish(OmbThreadCtx* ctx) {
  enginetest::evaluate(ctx, true);
  return 0;
}
int32_t fitgradient(OmbThreadCtx* ctx) {
  ++engine->gradcalls;
  enginetest::evaluate(ctx, true);
  return 0;
}
// The restriction statements see the trial point in the first sub-task's
// parameter slots, as the restriction callback leaves it there.
int32_t fitevalrestrict(OmbThreadCtx* ctx) {
  ++engine->restrictcalls;
  if (engine->restrict) {
    const FitSubProblem* slot = ctx->subtasks[0].curslot;
    const double x[2] = {slot != nullptr ? slot->parms[0].kept : engine->parms[0],
                         slot != nullptr ? slot->parms[1].kept : engine->parms[1]};
    engine->restrict(x);
  }
  return 0;
}
int32_t fitfinalcov(OmbThreadCtx* ctx) {
  ++engine->finalcovs;
  enginetest::evaluate(ctx, false);
  return 0;
}
// The Hessian of the objective is exact: no gradient to add, nothing to keep.
void fitaddgrad(OmbThreadCtx*, double*) {}
void fitgethess(OmbThreadCtx*, const double*) {}
// The problem has no variance model: its run fails.
int32_t fitobjpass(OmbThreadCtx*) { return -1; }
int32_t fitxpxborder(OmbThreadCtx*) { return 1; }

}  // namespace omb
