// Observation passes: the pass drivers, the standard pass-begin entry that
// clears what the pass's mode fills, and the pass-end reduction that adds the
// sub-tasks' records into the worker's accumulator one sub-task at a time in
// increasing index, so that a layout always gives the same bits whether its
// sub-tasks ran on part threads or inline.  Also the side records that only
// the passes use.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "fit/fit.h"
#include "frame/data.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "frame/modelsvc.h"
#include "zvprogram.h"

namespace omb {
namespace {

constexpr uint32_t kModeEstimation = 1;
constexpr uint32_t kCodeInstrumental = 1;
constexpr uint32_t kCodeFiml = 3;
constexpr uint32_t kCodeLikelihood = 4;
constexpr int64_t kReportLimitDefault = 50;  // executions reported when the run gives no positive limit

// A run without a run mode counts as not estimating, and fitpassbegin then clears nothing.
bool estimating(const OmbModel* model) {
  return model->runopts->runmode != nullptr && *model->runopts->runmode == kModeEstimation;
}

// A null buffer or a size of zero or less is a no-op, so callers can clear a buffer that this
// configuration never allocated.
void clearbytes(void* p, int64_t bytes) {
  if (p != nullptr && bytes > 0) std::memset(p, 0, static_cast<size_t>(bytes));
}

// dst[i] += src[i] over the doubles of `bytes`; a plain loop, so the order
// of the additions is fixed.
void addbytes(double* dst, const double* src, int64_t bytes) {
  if (dst == nullptr || src == nullptr) return;
  // Whole doubles only: 20 bytes give n = 2, and the last 4 bytes are left alone.
  const int64_t n = bytes / 8;
  for (int64_t i = 0; i < n; ++i) dst[i] += src[i];
}

// Same fixed order as addbytes, but n counts doubles, not bytes; passing a byte size here would
// run eight times too far.
void adddoubles(double* dst, const double* src, int64_t n) {
  if (dst == nullptr || src == nullptr) return;
  for (int64_t i = 0; i < n; ++i) dst[i] += src[i];
}

int32_t eqcount(const FitProblem* p) { return p != nullptr ? static_cast<int32_t>(p->resfns.count) : 0; }

int32_t fullequations(const OmbThreadCtx* ctx) {
  return std::max(eqcount(&ctx->problems[kProbFull]), eqcount(&ctx->problems[kProbMain]));
}

// The index k is a task id, not a sub-task's position in its context; fitpassend passes
// sub->taskid.
OmbObsCursor* maincursor(const OmbModel* model, int64_t k) {
  auto* d = model->datadescs != nullptr ? static_cast<OmbDataDesc*>(model->datadescs[kDescMain]) : nullptr;
  return d != nullptr && d->cursors != nullptr ? &d->cursors[k] : nullptr;
}

// Zero bytes give null without touching the pool, so callers that read null as failure must keep
// their sizes at one or more.
void* ctxalloc(OmbThreadCtx* ctx, uint64_t bytes) {
  if (bytes == 0) return nullptr;
  return ombpoolalloc(static_cast<ZvPool*>(ctx->pool), bytes, ctx->model);
}

}  // namespace

// ---------------------------------------------------------------------------
// Side records
// ---------------------------------------------------------------------------

FitPassCtx* fitpassctx(const OmbThreadCtx* ctx) {
  // The acquire load pairs with the exchange in fitpassarrays: a worker that sees the pointer also
  // sees the arrays set behind it. The const_cast is there because atomic_ref needs a non-const
  // object.
  return static_cast<FitPassCtx*>(std::atomic_ref<void*>(const_cast<OmbThreadCtx*>(ctx)->passwork).load(
      std::memory_order_acquire));
}

// The index comes from pointer subtraction, so sub must be an element of its context's subtasks
// array; a copy of a sub-task would give a meaningless index. The result is null until
// fitpassarrays has published a record.
FitPassSub* fitpasssub(const OmbSubTask* sub) {
  const FitPassCtx* pc = sub->ctx != nullptr ? fitpassctx(sub->ctx) : nullptr;
  return pc != nullptr ? &pc->subs[sub - sub->ctx->subtasks] : nullptr;
}

// Builds the side records once per context. It returns 1 when a record is in place and 0 when it
// gives up; nothing is published before the last step, so after a 0 the next pass starts afresh.
int32_t fitpassarrays(OmbThreadCtx* ctx) {
  if (fitpassctx(ctx) != nullptr) return 1;
  OmbModel* model = ctx->model;
  const OmbMethodOptions* mo = model->methodopts;
  auto* pc = static_cast<FitPassCtx*>(ctxalloc(ctx, sizeof(FitPassCtx)));
  if (pc == nullptr) return 0;
  // Starting from 1 keeps the per-equation sizes above zero even when no problem has equations;
  // ctxalloc would otherwise return null.
  int32_t neq = 1;
  for (const FitProblem& p : ctx->problems) neq = std::max(neq, eqcount(&p));
  pc->neqmax = neq;
  int32_t npmax = 1;
  for (const FitProblem& p : ctx->problems) npmax = std::max(npmax, p.nparms + 1);
  const int64_t nblocks = std::max<int64_t>(1, ombnblocks(model));
  const int32_t nsub = std::max(ctx->subcount, 0);
  pc->usable = static_cast<int32_t*>(ctxalloc(ctx, sizeof(int32_t) * static_cast<uint64_t>(nblocks)));
  // Two doubles per block, found at 2 * w: block 3 owns elements 6 and 7.
  pc->liksums = static_cast<double*>(ctxalloc(ctx, sizeof(double) * 2 * static_cast<uint64_t>(nblocks)));
  // At least one record is requested, so a context without sub-tasks is not taken for a failed
  // allocation by the test below.
  pc->subs = static_cast<FitPassSub*>(ctxalloc(ctx, sizeof(FitPassSub) * static_cast<uint64_t>(std::max(nsub, 1))));
  if (pc->usable == nullptr || pc->subs == nullptr || pc->liksums == nullptr) return 0;

  const int32_t ndraw = std::max({ctx->ndraws, ctx->ncovdraws, 1});
  const bool draws = mo != nullptr && mo->ndraw != 0;
  // The larger of the context's vector size in bytes and colbound doubles: with vecsize 120 and
  // colbound 20 the result is 160.
  const int64_t vecbytes = std::max<int64_t>(ctx->vecsize, 8 * std::max<int64_t>(ctx->colbound, 1));
  // Room for one double per instrument and equation, and never less than vecbytes: 10 instruments
  // and 3 equations ask for 240 bytes.
  const int64_t hcbytes =
      std::max<int64_t>(vecbytes, 8 * int64_t{ctx->instlist.count} * std::max(fullequations(ctx), 1));
  for (int32_t j = 0; j < nsub; ++j) {
    FitPassSub* ps = &pc->subs[j];
    ps->eqs = static_cast<FitPassEq*>(ctxalloc(ctx, sizeof(FitPassEq) * static_cast<uint64_t>(neq)));
    ps->avec = static_cast<double*>(ctxalloc(ctx, static_cast<uint64_t>(vecbytes) + 8u * 64u));
    // One scratch array serves both per-equation and per-parameter use, so it takes the longer of
    // the two lengths.
    ps->scratch = static_cast<double*>(ctxalloc(ctx, sizeof(double) * static_cast<uint64_t>(std::max(neq, npmax))));
    ps->actpred = static_cast<double*>(ctxalloc(ctx, sizeof(double) * 2 * static_cast<uint64_t>(neq)));
    ps->actpredvals = static_cast<double**>(ctxalloc(ctx, sizeof(double*) * static_cast<uint64_t>(neq)));
    if (draws) {
      ps->states = static_cast<void**>(ctxalloc(ctx, sizeof(void*) * static_cast<uint64_t>(ndraw)));
      if (ctx->leadcount > 0)
        ps->drawsums = static_cast<double*>(ctxalloc(ctx, sizeof(double) * static_cast<uint64_t>(ctx->leadcount)));
    }
    // The robust buffers are added just where the sub-task has none of its own. fitrobustcopy and
    // fitrobustwork make the same test when they choose, so the conditions must stay in step.
    if (mo != nullptr && mo->hccme != 0.0) {
      const OmbSubTask& sub = ctx->subtasks[j];
      if (sub.robustmat == nullptr)
        ps->robust = static_cast<double*>(ctxalloc(ctx, static_cast<uint64_t>(std::max<int64_t>(fitrobustbytes(ctx), 8))));
      if (sub.robustvec == nullptr) ps->hcwork = static_cast<double*>(ctxalloc(ctx, static_cast<uint64_t>(hcbytes)));
    }
    // A run in error leaves here before the record is published, so no other worker can pick up a
    // partly built one.
    if (ombtesterror(model->runopts) != 0) return 0;
  }
  // Workers of one context (grid threads among them) may get here together:
  // the first record published is the one every worker uses; a later one
  // stays unused in the pool.
  void* expected = nullptr;
  std::atomic_ref<void*>(ctx->passwork).compare_exchange_strong(expected, pc, std::memory_order_acq_rel);
  return 1;
}

// Bytes of one packed triangle of order instruments x equations, or the cross-product size if that
// is larger. With 4 instruments and 3 equations the order is 12, which gives 78 doubles or 624
// bytes. Without instruments it is the cross-product size.
int64_t fitrobustbytes(const OmbThreadCtx* ctx) {
  const int64_t ninst = ctx->problems[kProbFull].ninst;
  const int64_t ei = ninst * fullequations(ctx);
  return ninst == 0 ? ctx->cpsize : std::max<int64_t>(8 * (ei * (ei + 1) / 2), ctx->cpsize);
}

// The sub-task's own matrix comes first, then the one in its side record; null means that neither
// exists.
double* fitrobustcopy(const OmbSubTask* sub) {
  if (sub->robustmat != nullptr) return sub->robustmat;
  const FitPassSub* ps = fitpasssub(sub);
  return ps != nullptr ? ps->robust : nullptr;
}

// Chosen separately from the matrix, so one of the two may be the sub-task's own and the other
// from the side record.
double* fitrobustwork(const OmbSubTask* sub) {
  if (sub->robustvec != nullptr) return sub->robustvec;
  const FitPassSub* ps = fitpasssub(sub);
  return ps != nullptr ? ps->hcwork : nullptr;
}

// fitpass calls passbegin and passend, and taskbody when it runs inline, through these pointers
// without testing them, so they must be set before the first pass.
void fitpassinstall(OmbThreadCtx* ctx) {
  ctx->passbegin = fitpassbegin;
  ctx->taskbody = fittaskloop;
  ctx->passend = fitpassend;
}

// ---------------------------------------------------------------------------
// Pass drivers
// ---------------------------------------------------------------------------

uint32_t fitpass(OmbThreadCtx* ctx, int64_t mode, FitObsCallback callback) {
  OmbModel* model = ctx->model;
  const int64_t w = ombthreadindex(model);
  // Must come before any task runs: it stores the callback and mode and clears the sums the pass
  // will fill.
  ctx->passbegin(ctx, callback, mode);
  uint64_t result = 0;
  // Run inline, the tasks go in increasing index and their result bits are ORed, so results 0, 4
  // and 1 give 5. Otherwise ombrunparts supplies the result.
  if (model->runopts->singlethread != 0) {
    const int64_t end = ombctxtaskend(ctx, w);
    for (int64_t t = ombctxtaskfirst(ctx, w); t < end; ++t)
      result |= static_cast<uint32_t>(ctx->taskbody(model, mode, callback, t));
  } else {
    result = static_cast<uint64_t>(ombrunparts(ctx));
  }
  // The reduction reads the sub-tasks' records, so it has to follow the last task.
  ctx->passend(ctx);
  return static_cast<uint32_t>(result);
}

// Detaches the context's output writer for the length of one pass and then puts it back. The
// result of the pass is dropped and 0 is returned, so callers learn nothing from the return value.
uint32_t fitpassnoout(OmbThreadCtx* ctx, int64_t mode, FitObsCallback callback) {
  void* writer = ctx->outwriter;
  ctx->outwriter = nullptr;
  fitpass(ctx, mode, callback);
  ctx->outwriter = writer;
  return 0;
}

// ---------------------------------------------------------------------------
// Pass-begin
// ---------------------------------------------------------------------------

void fitpassbegin(void* vctx, FitObsCallback callback, int64_t mode) {
  auto* ctx = static_cast<OmbThreadCtx*>(vctx);
  OmbModel* model = ctx->model;
  const OmbMethodOptions* mo = model->methodopts;
  const int64_t w = ombthreadindex(model);
  FitThreadAcc* acc = &ctx->accs[w];
  // Stored before the estimation test, so they are set in every run mode. fitpassend is not given
  // the mode and reads it back from here.
  acc->callback = callback;
  acc->passmode = static_cast<uint32_t>(mode);
  if (!estimating(model)) return;
  // A new pass: its cross-products are neither those of the point the
  // objective was last formed at nor swept yet.
  acc->xpxcurrent = 0;
  acc->invdone = 0;
  fitpassarrays(ctx);
  // Read back rather than taken from the call above, since another worker's record may have been
  // the one published. It is null if the allocation failed, hence the tests that follow.
  FitPassCtx* pc = fitpassctx(ctx);
  const int64_t first = ombblockfirst(ctx, w);
  // The block's end is capped at the sub-tasks that exist: a block from 4 up to 8 in a context of
  // 6 covers 4 and 5.
  const int64_t end = std::min<int64_t>(ombblockend(ctx, w), ctx->subcount);

  clearbytes(acc->resxpx, ctx->ressize);
  const bool aux = pc != nullptr && pc->auxtest != 0;
  // In modes not named here, and without the auxiliary test, acc->xpx keeps its earlier contents
  // through this step.
  if (mode == 'c' || mode == 'a' || (mode == 'u' && ctx->methodcode == kCodeInstrumental) || aux)
    clearbytes(acc->xpx, ctx->cpsize);
  if (mode == 'P' || mode == 'h') {
    for (int64_t j = first; j < end; ++j) clearbytes(ctx->subtasks[j].pmat, ctx->phsize);
  }
  if (mo != nullptr && mo->sxpx != 0 && mode == 's') {
    clearbytes(acc->sxpx, ctx->cpsize);
  } else if (mode == 'v') {
    for (int64_t j = first; j < end; ++j) clearbytes(ctx->subtasks[j].xpx, ctx->cpsize);
  }
  if (ctx->weighted != 0 && pc != nullptr) {
    for (int64_t j = first; j < end; ++j) pc->subs[j].weightsum = 0.0;
  }
  // Both levels are cleared because the pass end adds the sub-tasks' matrices to the worker's; a
  // remnant in either would be counted again.
  if (mode == 'a') {
    for (int64_t j = first; j < end; ++j) clearbytes(ctx->subtasks[j].amat, ctx->phsize);
    clearbytes(acc->amat, ctx->phsize);
  }
  if (model->runopts->pereqmissing != 0) {
    const int32_t neq = eqcount(static_cast<const FitProblem*>(ctx->curproblem));
    clearbytes(acc->eqcounts, int64_t{4} * neq);
    clearbytes(acc->eqsums, int64_t{8} * neq);
  }
  // The kernel bandwidth of the moment covariance is the same for every
  // sub-task of the block: it is settled here, once, on the worker thread,
  // rather than by every part thread at its first observation.
  if (mode == 'v') {
    // The block's own usable count is preferred; when it is zero or there is no side record,
    // acc->refused is used.
    const int64_t n = pc != nullptr && pc->usable[w] != 0 ? pc->usable[w] : acc->refused;
    acc->bandwidth = fitbandwidth(model, n);
  }
}

// ---------------------------------------------------------------------------
// Pass-end and reduction
// ---------------------------------------------------------------------------

void fitpassend(void* vctx) {
  auto* ctx = static_cast<OmbThreadCtx*>(vctx);
  OmbModel* model = ctx->model;
  OmbRunOptions* run = model->runopts;
  const OmbMethodOptions* mo = model->methodopts;
  const int64_t w = ombthreadindex(model);
  FitThreadAcc* acc = &ctx->accs[w];
  FitPassCtx* pc = fitpassctx(ctx);
  const uint32_t mode = acc->passmode;
  const bool aux = pc != nullptr && pc->auxtest != 0;
  const int64_t first = ombblockfirst(ctx, w);
  const int64_t end = std::min<int64_t>(ombblockend(ctx, w), ctx->subcount);

  int64_t used = 0;
  int64_t missing = 0;
  int64_t exectotal = 0;
  double weighttotal = 0.0;
  double* liksums = pc != nullptr ? &pc->liksums[2 * w] : nullptr;
  const FitProblem& fiml = ctx->problems[kProbFiml];
  // The likelihood gradient has the main problem's parameter count, unless word 4 of the
  // likelihood record is 1, when the FIML problem's count applies.
  int32_t ngrad = ctx->problems[kProbMain].nparms;
  if (const auto* lik = static_cast<const int32_t*>(run->likerec); lik != nullptr && lik[4] == 1) ngrad = fiml.nparms;

  // Every sum is formed in increasing sub-task index on top of what the
  // worker's record holds: this order fixes the bits for a given layout.
  for (int64_t j = first; j < end; ++j) {
    OmbSubTask* sub = &ctx->subtasks[j];
    // Two indexes are in play: j finds the sub-task within the context, while t finds its task and
    // cursor in the model.
    const int64_t t = sub->taskid;
    OmbObsCursor* cur = maincursor(model, t);
    FitPassSub* ps = fitpasssub(sub);
    exectotal += model->tasks[t].execcount;
    if (cur != nullptr) {
      used += cur->used;
      missing += cur->missing;
      if (ps != nullptr) ps->prevmissing = cur->missing;
    }
    if (ps != nullptr) weighttotal += ps->weightsum;

    // With robustflag set these two products are not reduced; the robust copies further down are
    // added instead.
    if (ctx->robustflag == 0) {
      // A statistics pass leaves the worker's cross-products as they were, unless the auxiliary
      // test needs them.
      if (!(mode == 's' && !aux)) addbytes(acc->xpx, sub->xpx, ctx->cpsize);
      addbytes(acc->resxpx, sub->resxpx, ctx->ressize);
    }
    // These blocks are held per parameter and then per block. The context's descriptors give the
    // length in doubles, and a parameter with no array on either side is skipped.
    if (ctx->methodcode == kCodeFiml && mo != nullptr && mo->fimlhess == 'g') {
      const auto* const* blocks = reinterpret_cast<FitEqBlock* const*>(ctx->fimlblocks);
      for (int32_t i = 0; blocks != nullptr && i < fiml.nparms; ++i) {
        const int32_t nb = ctx->fimlblockcounts != nullptr ? ctx->fimlblockcounts[i] : 0;
        auto* const* src = static_cast<double* const*>(sub->fimlblocks != nullptr ? sub->fimlblocks[i] : nullptr);
        auto* const* dst = static_cast<double* const*>(acc->fimlblocks != nullptr ? acc->fimlblocks[i] : nullptr);
        for (int32_t b = 0; src != nullptr && dst != nullptr && b < nb; ++b)
          adddoubles(dst[b], src[b], blocks[i][b].fill);
      }
      if (liksums != nullptr && sub->liksums != nullptr) liksums[0] += sub->liksums[0];
      if (mode == 'h' && ctx->fimlcovbusy != 0) addbytes(acc->pmat, sub->pmat, ctx->phsize);
    }
    if (ctx->methodcode == kCodeLikelihood) {
      if (liksums != nullptr && sub->liksums != nullptr) {
        liksums[0] += sub->liksums[0];
        liksums[1] += sub->liksums[1];
      }
      adddoubles(acc->likgrad, sub->likgrad, ngrad);
    }
    // The whole copy: with instruments the products have order instruments x
    // equations, which can exceed the cross-product size.
    if (ctx->robustflag != 0) addbytes(ctx->robust, fitrobustcopy(sub), fitrobustbytes(ctx));
    if (mode == 'a') addbytes(acc->amat, sub->amat, ctx->phsize);
    if (run->pereqmissing != 0 && acc->eqcounts != nullptr && sub->eqcounts != nullptr) {
      const int32_t neq = fullequations(ctx);
      for (int32_t e = 0; e < neq; ++e) acc->eqcounts[e] += sub->eqcounts[e];
      adddoubles(acc->eqsums, sub->eqsums, neq);
    }
  }

  // Other contexts' workers write the same run words at the same time.
  std::atomic_ref<int32_t>(run->exectotal).store(static_cast<int32_t>(exectotal), std::memory_order_relaxed);
  const int32_t listing = std::atomic_ref<int32_t>(run->listingword).load(std::memory_order_relaxed);
  if (exectotal >= 1 && listing != 0 && run->noprint == 0 && model->program != nullptr) {
    auto* prog = static_cast<ZvProgram*>(model->program);
    // With 80 executions, a limit of 0 reports 50 and a limit of 200 reports 80.
    const int64_t limit = run->reportlimit < 1 ? kReportLimitDefault : run->reportlimit;
    prog->execreport(prog, std::min<int64_t>(exectotal, limit), msvc::messages(model));
  }
  // Assigned, not added, so each pass replaces the counts of the one before.
  acc->used = used;
  acc->missing = missing;
  // The weight total has a field of its own: the objective field keeps the
  // objective of the last evaluation, which the stage's results report
  // after the statistics pass.
  acc->weighttotal = weighttotal;
  fitpassendeqs(ctx);
}

void fitpassendeqs(OmbThreadCtx* ctx) {
  OmbModel* model = ctx->model;
  auto* prob = static_cast<FitProblem*>(ctx->curproblem);
  if (prob == nullptr || ctx->subcount < 1) return;
  const int64_t t0 = ctx->subtasks[0].taskid;
  // The mode is taken from the first sub-task's task; any mode but 's' leaves the equation records
  // untouched.
  if (model->tasks[t0].passmode != 's') return;
  const int64_t w = ombthreadindex(model);
  const int64_t first = ombblockfirst(ctx, w);
  const int64_t end = std::min<int64_t>(ombblockend(ctx, w), ctx->subcount);
  const int32_t m = model->methodopts != nullptr ? model->methodopts->eqveclen : 0;
  const int32_t neq = eqcount(prob);
  // The current problem must be an element of ctx->problems, because its position there selects
  // the matching slot in each sub-task.
  const int64_t slot = prob - ctx->problems;
  for (int32_t e = 0; e < neq; ++e) {
    FitEqRec& rec = prob->eqrecs[e];
    // Sub-tasks are taken in increasing index for each equation, which keeps the order of
    // additions as fixed as in fitpassend.
    for (int64_t j = first; j < end; ++j) {
      OmbSubTask* sub = &ctx->subtasks[j];
      const FitEqWork* wk = sub->slots[slot].eqwork != nullptr ? &sub->slots[slot].eqwork[e] : nullptr;
      // A sub-task without work for this problem is skipped whole, its side-record sums included.
      if (wk == nullptr) continue;
      rec.statsum += wk->wsum;
      rec.statcount += static_cast<uint32_t>(wk->scount);
      for (int i = 0; i < 5; ++i) rec.statsums[i] += wk->ssum[i];
      if (m > 0) {
        adddoubles(rec.statvec1, wk->vec1, m);
        adddoubles(rec.statvec2, wk->vec2, m);
      }
      const FitPassSub* ps = fitpasssub(sub);
      if (ps != nullptr && ps->eqs != nullptr) {
        rec.statsum2 += ps->eqs[e].sqsum;
        rec.statcount2 += ps->eqs[e].lagcount;
      }
    }
  }
}

}  // namespace omb
