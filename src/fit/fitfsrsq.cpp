// First-stage R-square of the instrumental-variables stages: for each
// parameter, the R-square of the regression of its derivative column (for a
// linear equation the regressor the parameter multiplies) on the
// instruments.  A regressor that is an instrument itself gets 1; an
// endogenous one tells how well the instruments predict it.  The
// cross-products of the instruments, the derivative columns and a constant
// are gathered in one observation pass; the sweep of the instrument rows
// leaves each column's residual sum of squares.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "dla/dla.h"
#include "fit/fit.h"
#include "fit/fitarrays.h"
#include "fit/fitcalls.h"
#include "pass/pass.h"
#include "fit/fitstage.h"
#include "fitstat/fitstat.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_data.h"
#include "omb_model.h"
#include "omb_options.h"
#include "fitstat/outrecords.h"

namespace omb {

namespace {

// A residual sum of squares at or below this share of the column's own sum
// of squares is rounding: the column lies in the span of the instruments.
constexpr double kSpanShare = 1e-12;

OmbObsCursor* maincursor(const OmbModel* model, int64_t k) {
  auto* d = model->datadescs != nullptr ? static_cast<OmbDataDesc*>(model->datadescs[kDescMain]) : nullptr;
  return d != nullptr && d->cursors != nullptr ? &d->cursors[k] : nullptr;
}

int64_t packedcount(int64_t order) { return order * (order + 1) / 2; }

// The observation of task k: the row's instruments and derivative columns
// (its leading rescolstart values) and a constant 1, as w v v' into the
// sub-task's cross-products.
int64_t firststageobs(OmbModel* model, int64_t k) {
  OmbSubTask* sub = ombsubtask(model, k);
  if (sub == nullptr) return 0;
  OmbThreadCtx* ctx = sub->ctx;
  OmbObsCursor* cur = maincursor(model, sub->taskid);
  const FitProblem* prob = fitpassproblem(ctx, 's');
  // Under MISSING=PAIRWISE an equation dropped from the row has its
  // derivative columns zeroed: the regressions take the complete rows.
  bool complete = fitobsscreen(sub) == 0;
  for (uint32_t e = 0; complete && e < prob->resfns.count; ++e) complete = !fiteqdropped(sub, static_cast<int32_t>(e));
  if (!complete) {
    if (cur != nullptr) cur->missing += 1;
    return 0;
  }
  if (cur != nullptr) cur->used += 1;
  const int32_t cols = prob->rescolstart;
  std::vector<double> v(sub->vec, sub->vec + cols);
  v.push_back(1.0);
  dlapackrank1(v.data(), static_cast<int32_t>(v.size()), sub->weight, sub->xpx);
  return 0;
}

// Each parameter's R-square from the gathered cross-products a (packed, order
// cols + 1, the constant last) of the problem's m instruments and derivative
// columns.
void rsquares(OmbThreadCtx* ctx, const FitProblem* prob, std::vector<double> a, double* out) {
  const int32_t m = prob->ninst, cols = prob->rescolstart, order = cols + 1;
  const std::vector<double> raw = a;
  DlaPackInv* ws = dlapackinvnew(static_cast<ZvPool*>(ctx->pool), order, 0, nullptr, 0);
  if (ws == nullptr) return;
  std::memset(ws->flags, '0', static_cast<size_t>(order));
  const int32_t swept = dlapackinv(a.data(), nullptr, m, order, ws);
  dlapackinvfree(static_cast<ZvPool*>(ctx->pool), ws);
  if (swept != 0) return;
  // The constant's own residual: when the instruments span it, R-square is
  // about the mean, else about zero.
  const double wtotal = raw[packedcount(order) - 1];
  if (!(wtotal > 0.0)) return;
  const bool centred = a[packedcount(order) - 1] <= kSpanShare * wtotal;
  for (int32_t i = 0; i < prob->nparms; ++i) {
    double sse = 0.0, sst = 0.0, own = 0.0;
    bool found = false;
    for (uint32_t e = 0; e < prob->resfns.count; ++e) {
      const FitEqRec& eq = prob->eqrecs[e];
      for (int32_t k = 0; k < eq.nentries; ++k) {
        const int32_t c = eq.entries[k].column;
        if (eq.entries[k].index != i || c < m || c >= cols) continue;
        found = true;
        const double dd = raw[dlapackidx(c, c)], sum = raw[dlapackidx(cols, c)];
        own += dd;
        sse += std::max(0.0, a[dlapackidx(c, c)]);
        sst += centred ? dd - sum * sum / wtotal : dd;
      }
    }
    if (!found) continue;
    if (sse <= kSpanShare * own) {
      out[i] = 1.0;
    } else if (sst > kSpanShare * own) {
      out[i] = std::clamp(1.0 - sse / sst, 0.0, 1.0);
    }
  }
}

// Keeps n first-stage R-squares (null: none) in the stage's output record.
void keep(OmbThreadCtx* ctx, const double* values, int32_t n) {
  FitOutInfo* info = fstoutinfo(ctx);
  if (info == nullptr) return;
  info->fsrsq = nullptr;
  if (values == nullptr || n < 1) return;
  if (n > info->fsrsqcap) {
    auto* store = static_cast<double*>(fitalloc(ctx, static_cast<int64_t>(sizeof(double)) * n, kSizeVectors));
    if (store == nullptr) return;
    info->fsrsqstore = store;
    info->fsrsqcap = n;
  }
  std::memcpy(info->fsrsqstore, values, sizeof(double) * static_cast<size_t>(n));
  info->fsrsq = info->fsrsqstore;
}

}  // namespace

void fitfirststagepass(OmbThreadCtx* ctx) {
  OmbModel* model = ctx->model;
  keep(ctx, nullptr, 0);
  const OmbMethodOptions* mo = model->methodopts;
  FitPassCtx* pc = fitpassctx(ctx);
  const FitProblem* prob = fitpassproblem(ctx, 's');
  // Only a stage of common instruments: equations with instrument lists of
  // their own regress each column on another set.
  if (mo == nullptr || mo->fsrsq == 0 || ctx->methodcode != kFitCodeInst || pc == nullptr || prob == nullptr ||
      prob->eqrecs == nullptr || model->runopts->eqinstchain != nullptr || prob->ninst < 1 ||
      prob->rescolstart < prob->ninst || prob->nparms < 1)
    return;
  const int64_t order = prob->rescolstart + 1;
  if (packedcount(order) * 8 > ctx->cpsize) return;

  // ---- the pass, the stage's sums kept aside
  const int64_t w = ombthreadindex(model);
  FitThreadAcc* acc = &ctx->accs[w];
  const int64_t first = ombblockfirst(ctx, w);
  const int64_t end = std::min<int64_t>(ombblockend(ctx, w), ctx->subcount);
  FitKeptSums kept(ctx, acc);
  for (int64_t j = first; j < end; ++j) std::memset(ctx->subtasks[j].xpx, 0, 8 * packedcount(order));
  std::memset(acc->xpx, 0, 8 * packedcount(order));
  pc->auxtest = kFitAuxFirstStage;
  pc->testcount = packedcount(order);
  fitpassnoout(ctx, 's', firststageobs);
  pc->auxtest = 0;
  pc->testcount = 0;
  const std::vector<double> sums(acc->xpx, acc->xpx + packedcount(order));
  kept.restore();
  if (ombtesterror(model->runopts) != 0) return;

  // ---- each parameter's R-square
  std::vector<double> values(static_cast<size_t>(prob->nparms), ombmissing());
  rsquares(ctx, prob, sums, values.data());
  keep(ctx, values.data(), prob->nparms);
}

}  // namespace omb
