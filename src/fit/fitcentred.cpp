// The corrected total sum of squares of each equation's actual values, which
// R-square divides by.  The statistics pass sums w·a and w·a²; their
// difference sum(w·a²) - W·mean² cancels when the values vary little about
// a large mean (values near 1e8 that vary by units leave no correct digit).
// An equation whose difference has lost that much gets a second pass that
// sums w·(a - mean)² with the mean of the first.
#include <cmath>
#include <cstring>
#include <vector>

#include "fit/fit.h"
#include "pass/pass.h"
#include "fit/fitstage.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_data.h"
#include "omb_model.h"

namespace omb {

namespace {

// The difference keeps at least 9 of its 16 digits while it is more than
// this share of the sum of squares.
constexpr double kCancelShare = 1e-7;
constexpr double kTinyWeight = 1.491668147e-154;

OmbObsCursor* maincursor(const OmbModel* model, int64_t k) {
  auto* d = model->datadescs != nullptr ? static_cast<OmbDataDesc*>(model->datadescs[kDescMain]) : nullptr;
  return d != nullptr && d->cursors != nullptr ? &d->cursors[k] : nullptr;
}

// The observation of task k: w·(a - mean)² of every equation with an actual
// value into the first words of the sub-task's cross-products, under the
// same screen and the same conditions as the statistics pass.
int64_t centredobs(OmbModel* model, int64_t k) {
  OmbSubTask* sub = ombsubtask(model, k);
  if (sub == nullptr) return 0;
  OmbThreadCtx* ctx = sub->ctx;
  const FitPassCtx* pc = fitpassctx(ctx);
  OmbObsCursor* cur = maincursor(model, sub->taskid);
  const FitProblem* prob = fitpassproblem(ctx, 's');
  if (fitobsscreen(sub) != 0) {
    if (cur != nullptr) cur->missing += 1;
    return 0;
  }
  if (cur != nullptr) cur->used += 1;
  const auto* means = static_cast<const double*>(pc->testset);
  FitSubProblem* slot = sub->curslot != nullptr ? sub->curslot : &sub->slots[kProbMain];
  const int32_t neq = static_cast<int32_t>(prob->resfns.count);
  for (int32_t e = 0; e < neq && slot->eqwork != nullptr; ++e) {
    if (fiteqdropped(sub, e) || prob->eqrecs[e].nodep != 0) continue;
    const double a = fiteqread(slot->eqwork[e].actual);
    const double p = fiteqread(slot->eqwork[e].pred);
    if (ombismissing(a) || ombismissing(p)) continue;
    const double d = a - means[e];
    sub->xpx[e] += sub->weight * d * d;
  }
  return 0;
}

}  // namespace

void fitcentredpass(OmbThreadCtx* ctx) {
  OmbModel* model = ctx->model;
  FitPassCtx* pc = fitpassctx(ctx);
  FitProblem* prob = fitcurproblem(ctx);
  if (prob == nullptr || prob->eqrecs == nullptr) return;
  const int32_t neq = static_cast<int32_t>(prob->resfns.count);

  // ---- the equations whose difference has cancelled
  std::vector<double> means(static_cast<size_t>(neq), 0.0);
  bool needed = false;
  for (int32_t e = 0; e < neq; ++e) {
    FitEqRec& eq = prob->eqrecs[e];
    eq.statcentred = ombmissing();
    const double w = eq.statsum, s1 = eq.statsums[kFitStatActual], s2 = eq.statsums[kFitStatActualSq];
    if (eq.nodep != 0 || !(w > kTinyWeight) || !(s2 > 0.0)) continue;
    means[e] = s1 / w;
    const double total = s2 - w * means[e] * means[e];
    if (total > kCancelShare * s2) continue;
    eq.statcentred = -1.0;  // asked for
    needed = true;
  }
  if (!needed || pc == nullptr || int64_t{8} * neq > ctx->cpsize) {
    for (int32_t e = 0; e < neq; ++e) prob->eqrecs[e].statcentred = ombmissing();
    return;
  }

  // ---- the pass, the stage's sums kept aside
  const int64_t w = ombthreadindex(model);
  FitThreadAcc* acc = &ctx->accs[w];
  const int64_t first = ombblockfirst(ctx, w);
  const int64_t end = std::min<int64_t>(ombblockend(ctx, w), ctx->subcount);
  FitKeptSums kept(ctx, acc);
  for (int64_t j = first; j < end; ++j) std::memset(ctx->subtasks[j].xpx, 0, sizeof(double) * size_t(neq));
  std::memset(acc->xpx, 0, sizeof(double) * size_t(neq));
  pc->auxtest = kFitAuxCentred;
  pc->testset = means.data();
  fitpassnoout(ctx, 's', centredobs);
  pc->auxtest = 0;
  pc->testset = nullptr;
  for (int32_t e = 0; e < neq; ++e) {
    FitEqRec& eq = prob->eqrecs[e];
    eq.statcentred = eq.statcentred == -1.0 && ombtesterror(model->runopts) == 0 ? acc->xpx[e] : ombmissing();
  }
  kept.restore();
}

}  // namespace omb
