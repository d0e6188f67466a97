// Defaults of the routines that the estimation stage calls in other parts of
// the library (observation passes, estimation statistics, output, random
// effects).  Each is replaced by the real routine where that is linked in;
// until then a call reports that the routine is not available (message
// 0x863fcc71 with its name), raises the run's error flag and gives a failure
// result, so a run that reaches it ends cleanly.
#include "fit/fitstage.h"
#include "fit/fitstagedeps.h"
#include "frame/frame.h"
#include "omb_model.h"
#include "omb_options.h"
#include "omb_stmt.h"

namespace omb {

namespace {

void missing(OmbModel* model, const char* name) {
  if (model == nullptr) return;
  if (model->msgs != nullptr) ombmsg(model->msgs, 4, kFitMsgStageNotBuilt, name);
  if (model->runopts != nullptr) ombseterror(model->runopts);
}
void missing(OmbThreadCtx* ctx, const char* name) { missing(ctx != nullptr ? ctx->model : nullptr, name); }

// Whether a statement of the chain asks for an output data set.
bool anyoutdesc(const void* head) {
  for (auto* n = static_cast<const OmbStmtNode*>(head); n != nullptr; n = n->next)
    if (n->outdesc != nullptr) return true;
  return false;
}

}  // namespace

#define OMB_WEAK __attribute__((weak))

OMB_WEAK void fstestoutrows(OmbThreadCtx* c) {
  if (c != nullptr && anyoutdesc(c->model->runopts->estimatehead)) missing(c, "fstestoutrows");
}
OMB_WEAK void fsttestoutrows(OmbThreadCtx* c) {
  if (c != nullptr && anyoutdesc(c->model->runopts->testhead)) missing(c, "fsttestoutrows");
}

OMB_WEAK void optbisethook(OmbThreadCtx* c) { missing(c, "optbisethook"); }
OMB_WEAK void optbiclearhook(OmbThreadCtx*) {}

#undef OMB_WEAK

}  // namespace omb
