// Stand-ins for routines of other parts of the library that the estimation
// set-up and the run driver call.  Each definition is weak: the real routine,
// where it is linked in, replaces it.  A stand-in whose work is asked for
// reports that the work is not available in this build and raises the run's
// error flag; one whose work is not asked for (no such statement, option or
// data set in the run) does nothing, as the real routine would then do.
#include "fit/fit.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_data.h"
#include "omb_model.h"
#include "omb_options.h"
#include "omb_stmt.h"

#define OMB_WEAK __attribute__((weak))

namespace omb {

namespace {

void notavailable(OmbModel* model, const char* what) { ombunavailable(model, what); }


bool anyoutdesc(const void* head) {
  for (auto* n = static_cast<const OmbStmtNode*>(head); n != nullptr; n = n->next)
    if (n->outdesc != nullptr) return true;
  return false;
}

}  // namespace

OMB_WEAK void fitworkarrays(OmbThreadCtx* ctx, int32_t*, const FitSymList*) {
  notavailable(ctx->model, "work-array set-up of the estimation");
}
OMB_WEAK void fitaccumarrays(OmbThreadCtx* ctx) { notavailable(ctx->model, "accumulator set-up of the estimation"); }
OMB_WEAK void fitfimlarrays(OmbThreadCtx* ctx, const FitPattern*) {
  notavailable(ctx->model, "FIML work-array set-up");
}
OMB_WEAK void fitnresidbind(OmbThreadCtx* ctx, const FitPattern*) {
  notavailable(ctx->model, "likelihood residual binding");
}
OMB_WEAK void fitjacsetup(OmbThreadCtx* ctx, const FitPattern*, uint32_t) {
  notavailable(ctx->model, "FIML Jacobian set-up");
}
// Without tables there is nothing to release.
OMB_WEAK void fitoptcloseall(OmbModel*) {}

OMB_WEAK void fstmethodseq(OmbThreadCtx* ctx) {
  notavailable(ctx->model, "estimation method sequencer");
  ombctxstop(ctx);
}
// Without the sequencer no group starts.
OMB_WEAK void fstgroupstarts(OmbModel*) {}
// The statements' output data sets; statements that ask for none need nothing here.
OMB_WEAK void fstdeclareestout(OmbModel* model) {
  if (anyoutdesc(model->runopts->estimatehead)) notavailable(model, "ESTIMATE output");
}
OMB_WEAK void fstdeclaretestout(OmbModel* model) {
  if (anyoutdesc(model->runopts->testhead)) notavailable(model, "TEST output");
}
OMB_WEAK void fstreadsdata(OmbModel* model, int32_t, const char* const*, const uint16_t*) {
  notavailable(model, "SDATA= reader");
}
OMB_WEAK void fstreadestdata(OmbModel* model) { notavailable(model, "ESTDATA= reader"); }
OMB_WEAK int64_t outproglist(OmbModel* model) {
  if (model->runopts->listflags[0] != 0) notavailable(model, "program listing");
  return 0;
}
OMB_WEAK void simodebindfact(void*) {}

}  // namespace omb
