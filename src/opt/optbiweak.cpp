// Defaults of the random-effects services that the built-in back end calls
// on an estimation problem.  The random-effects code's own definitions replace
// them once it is built; until then each reports that the code is missing and
// gives the failure result of its service.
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

// Without the random-effects code there are no subjects and no covariance
// restriction.
OMB_WEAK int32_t rfxinnerobj(OmbModel* model, int64_t, const double*) {
  if (model != nullptr && model->msgs != nullptr) ombmsg(model->msgs, 4, kMsgSlotUnavailable, "random-effects subject");
  if (model != nullptr && model->runopts != nullptr) ombseterror(model->runopts);
  return 1;
}
OMB_WEAK int32_t rfxrestrictpsd(OmbThreadCtx*) { return 0; }

OMB_WEAK int32_t rfxcovrefresh(RfxWork*, double*) { return 1; }
OMB_WEAK RfxWork* rfxworkarea(OmbThreadCtx* p, int32_t) {
  missing(p, "random-effects work area");
  return nullptr;
}

#undef OMB_WEAK

}  // namespace omb
