// Defaults of the estimation engine's services that the built-in back end
// calls on an estimation problem.  The engine's own definitions replace them
// where the engine is linked in; without it each reports that the engine is
// missing and gives the failure result of its service.
#include "fit/fitstage.h"
#include "frame/frame.h"
#include "omb_model.h"
#include "opt/optint.h"

namespace omb {

namespace {

constexpr uint32_t kMsgSlotUnavailable = 0x863fcc0fu;

void missing(OmbThreadCtx* p, const char* what) {
  OptMethods* t = p != nullptr ? optproblemtable(p) : nullptr;
  if (t != nullptr && t->parmref != nullptr && t->parmref->report != nullptr)
    t->parmref->report(t->parmref->reportcontext, 4, kMsgSlotUnavailable, what);
}

}  // namespace

#define OMB_WEAK __attribute__((weak))

OMB_WEAK void fitputparms(OmbThreadCtx*, const double*) {}
OMB_WEAK int32_t fitobjective(OmbThreadCtx* p) { missing(p, "objective"); return -1; }
OMB_WEAK int32_t fitobjfinish(OmbThreadCtx*) { return 0; }
OMB_WEAK int32_t fitgradient(OmbThreadCtx* p) { missing(p, "gradient"); return 1; }
OMB_WEAK void fitaddgrad(OmbThreadCtx*, double*) {}
OMB_WEAK void fitgethess(OmbThreadCtx*, const double*) {}
OMB_WEAK int32_t fitevalrestrict(OmbThreadCtx* p) { missing(p, "restrictions"); return 1; }
OMB_WEAK int32_t fitfinalcov(OmbThreadCtx* p) { missing(p, "covariance step"); return 1; }
OMB_WEAK int32_t fitobjpass(OmbThreadCtx* p) { missing(p, "variance-model objective"); return -1; }
OMB_WEAK int32_t fitxpxborder(OmbThreadCtx* p) { missing(p, "variance-model Hessian"); return 1; }
OMB_WEAK void ombparmdf(OmbThreadCtx*, FitProblem*, uint32_t) {}
OMB_WEAK void fststderr(OmbThreadCtx*) {}

// Random-effects services: without that code there are no subjects and no
// covariance restriction.
OMB_WEAK int32_t rfxinnerobj(OmbModel* model, int64_t, const double*) {
  if (model != nullptr && model->msgs != nullptr) ombmsg(model->msgs, 4, kMsgSlotUnavailable, "random-effects subject");
  if (model != nullptr && model->runopts != nullptr) ombseterror(model->runopts);
  return 1;
}

OMB_WEAK int32_t optsubrows(const void* record, const ZvStmtValues** values, const RfxPattern2** derivs) {
  const auto* rows = static_cast<const OptStmtRows*>(record);
  if (rows == nullptr) return 1;
  *values = rows->values;
  *derivs = rows->derivs;
  return 0;
}

#undef OMB_WEAK

}  // namespace omb
