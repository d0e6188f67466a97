// The estimate data sets of an estimation run: OUTEST= (a row of estimates
// per stage and BY group, optionally followed by the covariance rows of the
// estimates), and the binding of an output data set's BY columns to the
// group a thread context has just estimated.

#include <algorithm>
#include <cstring>

#include "fitstat/fitstat.h"
#include "frame/data.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_data.h"
#include "omb_model.h"

namespace omb {

void fstbindbyvals(OmbModel* model, OmbDataDesc* desc, int32_t t) {
  if (model == nullptr || desc == nullptr || model->datadescs == nullptr || model->ctxs == nullptr) return;
  const auto* main = static_cast<const OmbDataDesc*>(model->datadescs[kDescMain]);
  if (main == nullptr || main->by == nullptr || main->by->count < 1 || desc->by == nullptr || desc->by->count < 1)
    return;
  if (t < 0 || t >= desc->nparts || desc->cursors == nullptr || main->cursors == nullptr) return;
  const OmbThreadCtx& ctx = model->ctxs[t];
  if (ctx.subtasks == nullptr) return;
  const int64_t task = ctx.subtasks[0].taskid;
  if (task < 0 || task >= main->nparts) return;
  const OmbObsCursor& cur = main->cursors[task];
  if (ombcurpos(&cur) <= 0 || cur.prevbuf == nullptr) return;
  const int32_t count = std::min(main->by->count, desc->by->count);
  for (int32_t i = 0; i < count; ++i) {
    OmbDataVar* out = desc->by->vars[i];
    const OmbDataVar* in = main->by->vars[i];
    if (out == nullptr || in == nullptr || out->addrs == nullptr) continue;
    out->addrs[t] = cur.prevbuf + in->offset;
  }
  OmbObsCursor& entry = desc->cursors[t];
  if (main->by->groupoff > 0 && desc->by->groupoff > 0 && entry.curbuf != nullptr)
    std::memcpy(entry.curbuf + desc->by->groupoff, cur.prevbuf + main->by->groupoff, sizeof(int64_t));
}

}  // namespace omb
