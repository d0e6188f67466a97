// ConvergenceStatus: one row with the status of the current method (0
// converged, 3 not) and the reason text.

#include <cstring>

#include "fitstat/fitstat.h"
#include "out/outpriv.h"

namespace omb {

namespace {
constexpr uint32_t kMsgStatusLabel = 0x863fcc26u;
}  // namespace

void outconvstatus(OmbThreadCtx* ctx, const char* qualifier) {
  if (ctx == nullptr || ctx->model == nullptr) return;
  OmbModel* model = ctx->model;
  int32_t status = 0;
  char16_t* reason = nullptr;
  fstconvstatus(ctx, &status, &reason);
  int32_t chars = 0;
  while (reason != nullptr && reason[chars] != 0) ++chars;
  ZvTable* table = outcreatetable(model, u"ConvergenceStatus", nullptr, qualifier,
                                  static_cast<int32_t>(ombctxgroupno(ctx)), nullptr);
  int32_t statusslot = status;
  outaddcolumn(model, table, kMsgStatusLabel, "Status", kOutInt32, &statusslot, 4);
  // The reason slot is as wide as the reason; an empty reason keeps one blank.
  char16_t blank[1] = {u' '};
  char16_t* text = chars > 0 ? reason : blank;
  outaddcolumn(model, table, kMsgStatusLabel, "Reason", kOutText16, text, 2 * (chars > 0 ? chars : 1));
  outtablerow(table);
}

}  // namespace omb
