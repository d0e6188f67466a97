// Stage reset of a thread context: clears what one estimation stage
// accumulates, sets each equation's parameter count for degrees of freedom
// and sets up and inverts the S the stage starts from.
#include <atomic>
#include <cstring>

#include "dla/dla.h"
#include "pass/fitrecords.h"
#include "fitstat/fitstat.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_frame.h"
#include "omb_model.h"
#include "omb_options.h"

namespace omb {

namespace {

constexpr int64_t kNoMissingYet = 2147483647;

void clearstats(FitEqRec& eq, int32_t veclen) {
  eq.statsum = 0.0;
  eq.statcount = 0;
  std::memset(eq.statsums, 0, sizeof(eq.statsums));
  eq.statsum2 = 0.0;
  eq.statcount2 = 0;
  if (veclen > 0) {
    if (eq.statvec1 != nullptr) std::memset(eq.statvec1, 0, sizeof(double) * veclen);
    if (eq.statvec2 != nullptr) std::memset(eq.statvec2, 0, sizeof(double) * veclen);
  }
}

}  // namespace

void fststagereset(OmbThreadCtx* ctx) {
  OmbModel* model = ctx->model;
  const OmbMethodOptions* mo = model->methodopts;
  auto* p = static_cast<FitProblem*>(ctx->curproblem);
  const int64_t nb = ombnblocks(model);

  // ---- stop request, task accumulator and block counts.  Only this
  // context's request is cleared: the run's word keeps a stop that another
  // thread context has asked for.
  ombctxgo(ctx);
  if (ctx->subcount > 0 && model->tasks != nullptr) model->tasks[ombsubtaskid(&ctx->subtasks[0])].accum = 0.0;
  for (int64_t b = 0; b < nb; ++b) {
    FitThreadAcc& acc = ctx->accs[b];
    acc.refmissing = kNoMissingYet;
    acc.refused = 1;
    acc.objective = ombmissing();
  }
  ctx->sdet = ombmissing();

  // ---- equation statistics and degrees-of-freedom parameter counts
  if (p != nullptr && p->eqrecs != nullptr) {
    const int32_t veclen = mo != nullptr ? mo->eqveclen : 0;
    const bool shared = ctx->shared != 0 && ctx->startpending == 0;
    for (uint32_t e = 0; e < p->resfns.count; ++e) {
      FitEqRec& eq = p->eqrecs[e];
      clearstats(eq, veclen);
      double count = eq.nentries;
      if (shared) {
        count = 0.0;
        for (int32_t k = 0; k < eq.nentries; ++k) {
          const int32_t i = eq.entries[k].index;
          const int32_t m = i >= 0 && i < static_cast<int32_t>(p->parms.count) ? p->parmrecs[i].usecount : 0;
          if (m > 0) count += 1.0 / m;
        }
      }
      eq.dfweight = count;
    }
    for (int32_t s = 0; s < ctx->subcount; ++s) {
      FitSubProblem* slot = ctx->subtasks[s].curslot;
      if (slot == nullptr || slot->eqwork == nullptr) continue;
      for (uint32_t e = 0; e < p->resfns.count; ++e) {
        FitEqWork& w = slot->eqwork[e];
        w.wsum = 0.0;
        w.scount = 0;
        std::memset(w.ssum, 0, sizeof(w.ssum));
      }
    }
  }

  // ---- the normality workspace with its residual files.  (A UTILITY file
  // that nobody keeps is not opened for the utility-file options: it would
  // only stay open until the end of the run.)
  if (mo != nullptr && mo->normal != 0 && ctx->noprint == 0) {
    auto* work = static_cast<FstNormWork*>(ctx->normwork);
    if (work == nullptr) {
      work = static_cast<FstNormWork*>(ombpoolalloc(static_cast<ZvPool*>(ctx->pool), sizeof(FstNormWork), model));
      ctx->normwork = work;
    }
    if (work != nullptr) {
      fstnormclose(work);
      // One store per sub-task of the context: sub-tasks of different
      // blocks run at the same time and must not share a file.
      work->nstores = ctx->subcount;
      work->p = p != nullptr ? static_cast<int32_t>(p->resfns.count) : 0;
      work->inv = ctx->accs[0].packinv != nullptr && ctx->accs[0].packinv->capacity >= work->p
                      ? ctx->accs[0].packinv : nullptr;
      if (model->instance != nullptr) {
        work->namesvc = model->instance->zvhamo;
        work->filesvc = model->instance->zvjirt;
      }
      const bool opened = fstnormopen(work) == 0;
      if (!opened) {
        ombmsg(model->msgs, kZvLevelError, kFstMsgNormOpen);
        ombseterror(model->runopts);
      }
      // The observation kernel finds its sub-task's store in the pass record.
      auto* pc = static_cast<FitPassCtx*>(std::atomic_ref<void*>(ctx->passwork).load(std::memory_order_acquire));
      for (int32_t s = 0; pc != nullptr && pc->subs != nullptr && s < ctx->subcount; ++s)
        pc->subs[s].residstore = opened ? &work->stores[s] : nullptr;
    }
  }

  // ---- the S the stage starts from
  if (ctx->startpending != 0 || ctx->s == nullptr || p == nullptr) return;
  if (fstsmatrix(model) != nullptr) fstsestimate(ctx, 'd', ctx->s);
  if (ctx->scopy != nullptr && ctx->scopy != ctx->s)
    std::memcpy(ctx->scopy, ctx->s, static_cast<size_t>(ctx->ressize));
  fstsinverse(ctx, ctx->s, static_cast<uint32_t>(ctx->singleeq), 0);
}

}  // namespace omb
