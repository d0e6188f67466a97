// Diagnostics of an estimation stage: whether the calling worker used enough
// observations for the estimation to mean anything.

#include "fit/fitcalls.h"
#include "fitstat/fitstat.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "frame/run.h"
#include "omb_model.h"

namespace omb {

namespace {
constexpr uint32_t kFstMsgTooFewObs = 0x863fc835u;  // used, minimum
}  // namespace

int32_t fstnobscheck(OmbThreadCtx* ctx) {
  OmbModel* model = ctx->model;
  const int64_t used = fitnused(ctx->accs + ombthreadindex(model));
  if (used >= ctx->minobs) return 0;
  ombmsg(static_cast<ZvMessages*>(model->msgs), kZvLevelError, kFstMsgTooFewObs, static_cast<long long>(used),
         static_cast<long long>(ctx->minobs));
  return 1;
}

}  // namespace omb
