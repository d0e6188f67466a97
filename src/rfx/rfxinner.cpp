// The inner objective that the optimizer back ends call while the inner
// optimizer of EBESOPT searches a subject's mode.  It lives in a file of its
// own: the optimizer's unit tests stand in for it with a problem of theirs.
#include <cfloat>
#include <cmath>

#include "frame/model.h"
#include "omb_model.h"
#include "omb_thread.h"
#include "opt/opt.h"
#include "rfx/rfx.h"
#include "rfx/rfxrecord.h"

namespace omb {

// The subject of task `task` at the random effects re (q doubles), through
// the inner problem of the search that runs on its work area.  The work
// area's bordered matrix receives the inner Hessian (leading block), the
// gradient (last row) and the inner objective (corner); the lowest point
// evaluated is kept for the search.  The task's counters and cursor are as
// before the call.  Returns 0, or the status of the evaluation (the corner
// is then the largest double).
int32_t rfxinnerobj(OmbModel* model, int64_t task, const double* re) {
  OmbSubTask* sub = model != nullptr ? ombsubtask(model, task) : nullptr;
  OmbThreadCtx* ctx = sub != nullptr ? sub->ctx : nullptr;
  RfxWork* w = ctx != nullptr ? rfxworkarea(ctx, int32_t(sub - ctx->subtasks)) : nullptr;
  if (w == nullptr || w->inner == nullptr || w->head.subjmat == nullptr || re == nullptr) return kRfxMissing;
  const int32_t q = w->rec->q, t = w->rec->t;
  double* m = w->head.subjmat;
  for (int32_t a = 0; a < q; ++a) w->effects[a] = re[a];
  double f = 0.0;
  const int32_t status = w->inner->evaluate(re, &f, m + t, m);
  if (status != 0 || !std::isfinite(f)) {
    m[t + q] = DBL_MAX;
    return status != 0 ? status : kRfxMissing;
  }
  m[t + q] = f;
  if (f < w->bestf) {
    w->bestf = f;
    w->hasbest = 1;
    for (int32_t a = 0; a < q; ++a) w->best[a] = re[a];
  }
  return 0;
}

}  // namespace omb
