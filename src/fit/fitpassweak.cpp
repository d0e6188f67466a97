// Defaults of the routines of other subsystems that the observation passes
// call.  Each is weak: the subsystem that owns the routine replaces it.  Until
// then a call reports that the routine is missing and raises the run's error
// flag, so a pass that needs it fails visibly instead of going on without it.
#include "fit/fit.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "frame/modelsvc.h"

namespace omb {
namespace {

int32_t missingpart(OmbModel* model, const char* what) {
  ombunavailable(model, what);
  return 1;
}

OmbModel* modelof(const OmbSubTask* sub) { return sub != nullptr && sub->ctx != nullptr ? sub->ctx->model : nullptr; }

}  // namespace

#define OMB_WEAK __attribute__((weak))

OMB_WEAK void simautovars(OmbModel* model, int64_t) { missingpart(model, "automatic-variable set-up"); }
OMB_WEAK void simsetsimiter(OmbModel* model, int64_t, int64_t) { missingpart(model, "draw-counter set-up"); }
OMB_WEAK int32_t fitaccumlik(OmbSubTask* sub, uint32_t) {
  return missingpart(modelof(sub), "likelihood accumulation kernel");
}

}  // namespace omb
