// Weak defaults of the services that other subsystems provide to the
// statistics code.  A build that links their real definitions replaces these;
// until then a call reports what is missing and raises the run's error flag,
// so no stage is taken for converged.
#include "fitstat/fitstat.h"
#include "frame/frame.h"
#include "omb_model.h"

namespace omb {

namespace {

void missingservice(OmbModel* model, const char16_t* what) {
  if (model == nullptr) return;
  ombmsgprint(model->msgs, 4, what, 0);
  ombseterror(model->runopts);
}

}  // namespace

__attribute__((weak)) void fitstage(OmbThreadCtx* ctx, uint32_t, uint32_t, uint32_t, const char*, uint32_t) {
  ctx->converged = 0;
  missingservice(ctx->model, u"The estimation stage is not available in this build.");
}

__attribute__((weak)) void fitoptsetderiv(OmbThreadCtx* ctx, int32_t) {
  missingservice(ctx->model, u"The derivative switch of the optimizer is not available in this build.");
}

}  // namespace omb
