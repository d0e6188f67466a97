// The tests on the residuals of a finished stage, in their fixed order:
// heteroscedasticity (HETERO), normality (NORMAL), Chow (CHOW=, PCHOW=),
// each followed by its table.  Called once per stage at the end of its
// results, on the thread of the stage's thread context.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "fit/fit.h"
#include "pass/pass.h"
#include "fit/fitstagedeps.h"
#include "fitstat/fitstat.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_model.h"
#include "omb_options.h"

namespace omb {

namespace {

constexpr uint32_t kMsgNoResidForm = 0x863fcb90u;  // HETERO with a likelihood that defines no residuals
constexpr uint32_t kMsgUtilityOption = 0x863fcd15u;
constexpr uint32_t kMsgChowMethod = 0x863fc973u;  // %.*hs: the stage's method
// Residuals whose sum of squares is at most this share of the actual
// values' sum of squares are rounding noise: a root mean square below 1e-11
// of the actual values', some ten thousand units in their last place.
constexpr double kExactShare = 1e-22;


// Makes the main problem current, and every sub-task's binding set with it.
void usemain(OmbThreadCtx* ctx) {
  ctx->curproblem = &ctx->problems[kProbMain];
  for (int32_t j = 0; j < ctx->subcount; ++j) ctx->subtasks[j].curslot = &ctx->subtasks[j].slots[kProbMain];
}

}  // namespace

bool fitexactresid(const OmbThreadCtx* ctx, int32_t e) {
  const FitProblem* prob = ctx != nullptr ? fitcurproblem(ctx) : nullptr;
  if (prob == nullptr || prob->eqrecs == nullptr || e < 0 || static_cast<uint32_t>(e) >= prob->resfns.count)
    return false;
  const FitEqRec& rec = prob->eqrecs[e];
  if (rec.normal == 0 || rec.nodep != 0 || rec.statcount < 1) return false;
  const double sse = rec.statsums[kFitStatDiffSq], size = rec.statsums[kFitStatActualSq];
  return std::isfinite(sse) && std::isfinite(size) && size > 0.0 && sse <= kExactShare * size;
}

bool fitexactfit(const OmbThreadCtx* ctx) {
  const FitProblem* prob = ctx != nullptr ? fitcurproblem(ctx) : nullptr;
  if (prob == nullptr || prob->resfns.count == 0) return false;
  for (uint32_t e = 0; e < prob->resfns.count; ++e)
    if (!fitexactresid(ctx, static_cast<int32_t>(e))) return false;
  return true;
}

void fstresidtests(OmbThreadCtx* ctx, const char* label) {
  if (ctx == nullptr || ctx->model == nullptr) return;
  OmbModel* model = ctx->model;
  OmbRunOptions* run = model->runopts;
  const OmbMethodOptions* mo = model->methodopts;
  const uint32_t code = ctx->methodcode;

  // A general likelihood's residual equations are those of its main
  // problem: the problem and every sub-task's binding set switch to it for
  // the rest of the pass, and stay there.
  if (code == kFitCodeLik) usemain(ctx);

  // ---- heteroscedasticity: the equations of the stage
  if (run->heterolist != nullptr && ctx->tests != nullptr) {
    if (code == kFitCodeLik && ctx->likrecord == 0) {
      ombmsg(model->msgs, kZvLevelWarning, kMsgNoResidForm);
    } else {
      // FIML's tests see its least-squares equations, and FIML's own
      // problem is current again after them.
      void* kept = ctx->curproblem;
      std::vector<FitSubProblem*> keptslots(static_cast<size_t>(ctx->subcount));
      for (int32_t j = 0; j < ctx->subcount; ++j) keptslots[j] = ctx->subtasks[j].curslot;
      if (code == kFitCodeFiml) usemain(ctx);
      int32_t requests = 0, rows = 0;
      for (FstHeteroSpec* rec = ctx->tests; rec != nullptr; rec = rec->next) {
        fitheteropass(ctx, rec);
        ++requests;
        for (FstHeteroSet* s = rec->sets; s != nullptr; s = s->next) rows += s->tested >= 0 ? 1 : 0;
      }
      ctx->curproblem = kept;
      for (int32_t j = 0; j < ctx->subcount; ++j) ctx->subtasks[j].curslot = keptslots[j];
      outheterotest(ctx, rows, requests, label);
    }
  }
  if (ombtesterror(run) != 0) return;
  if (mo == nullptr) return;
  if (mo->utilfileopt != 0) ombmsg(model->msgs, kZvLevelWarning, kMsgUtilityOption);
  if (ombtesterror(run) != 0) return;

  // ---- normality: the residual stores of the stage
  auto* work = static_cast<FstNormWork*>(ctx->normwork);
  if (mo->normal != 0 && work != nullptr && work->pool != nullptr && work->merged != nullptr) {
    fstnormtests(work);
    std::vector<uint8_t> exact(static_cast<size_t>(std::max(work->p, 0)));
    for (int32_t j = 0; j < work->p; ++j) exact[j] = fitexactresid(ctx, j) ? 1 : 0;
    work->exacteq = exact.data();
    outnormtest(ctx, label);
    work->exacteq = nullptr;
  }
  if (ombtesterror(run) != 0) return;

  // ---- Chow tests
  if (mo->chowcount <= 0 && mo->pchowcount <= 0) return;
  if (ctx->gmm != 0 || code >= kFitCodeFiml) {
    int32_t chars = static_cast<int32_t>(strnlen(ctx->stagename, sizeof ctx->stagename));
    while (chars > 0 && ctx->stagename[chars - 1] == ' ') --chars;
    ombmsg(model->msgs, kZvLevelWarning, kMsgChowMethod, chars, ctx->stagename);
    return;
  }
  fstchowpass(ctx, label);
}

}  // namespace omb
