// Observation passes: the pass drivers, the standard pass-begin entry that
// clears what the pass's mode fills, and the pass-end reduction that adds the
// sub-tasks' records into the worker's accumulator one sub-task at a time in
// increasing index, so that a layout always gives the same bits whether its
// sub-tasks ran on part threads or inline.  Also the side records that only
// the passes use.
#include <algorithm>
#include <atomic>
#include <cfenv>
#include <cstring>

#include "frame/data.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "frame/modelsvc.h"
#include "omb_fpe.h"
#include "pass/pass.h"
#include "pass/passhooks.h"
#include "zvprogram.h"

namespace omb {
namespace {

constexpr uint32_t kModeEstimation = 1;
constexpr int64_t kReportLimitDefault = 50;  // executions reported when the run gives no positive limit
// Rows a sub-task holds for the block cross-products, and the bytes they
// may take: a window of the kernel streams the held rows from the first
// level of the cache.
constexpr int64_t kHeldRows = 64;
constexpr int64_t kHeldBytes = int64_t{1} << 18;

bool estimating(const OmbModel* model) {
  return model->runopts->runmode != nullptr && *model->runopts->runmode == kModeEstimation;
}

void clearbytes(void* p, int64_t bytes) {
  if (p != nullptr && bytes > 0) std::memset(p, 0, static_cast<size_t>(bytes));
}

// dst[i] += src[i] over the doubles of `bytes`; a plain loop, so the order
// of the additions is fixed.
void addbytes(double* dst, const double* src, int64_t bytes) {
  if (dst == nullptr || src == nullptr) return;
  const int64_t n = bytes / 8;
  for (int64_t i = 0; i < n; ++i) dst[i] += src[i];
}

void adddoubles(double* dst, const double* src, int64_t n) {
  if (dst == nullptr || src == nullptr) return;
  for (int64_t i = 0; i < n; ++i) dst[i] += src[i];
}

int32_t eqcount(const FitProblem* p) { return p != nullptr ? static_cast<int32_t>(p->resfns.count) : 0; }

int32_t fullequations(const OmbThreadCtx* ctx) {
  return std::max(eqcount(&ctx->problems[kProbFull]), eqcount(&ctx->problems[kProbMain]));
}

OmbObsCursor* maincursor(const OmbModel* model, int64_t k) {
  auto* d = model->datadescs != nullptr ? static_cast<OmbDataDesc*>(model->datadescs[kDescMain]) : nullptr;
  return d != nullptr && d->cursors != nullptr ? &d->cursors[k] : nullptr;
}

void* ctxalloc(OmbThreadCtx* ctx, uint64_t bytes) {
  if (bytes == 0) return nullptr;
  return ombpoolalloc(static_cast<ZvPool*>(ctx->pool), bytes, ctx->model);
}

}  // namespace

// ---------------------------------------------------------------------------
// Side records
// ---------------------------------------------------------------------------

FitPassCtx* fitpassctx(const OmbThreadCtx* ctx) {
  return static_cast<FitPassCtx*>(std::atomic_ref<void*>(const_cast<OmbThreadCtx*>(ctx)->passwork).load(
      std::memory_order_acquire));
}

FitPassSub* fitpasssub(const OmbSubTask* sub) {
  const FitPassCtx* pc = sub->ctx != nullptr ? fitpassctx(sub->ctx) : nullptr;
  return pc != nullptr ? &pc->subs[sub - sub->ctx->subtasks] : nullptr;
}

bool fitdropzzpass(const OmbThreadCtx* ctx, uint32_t mode) {
  const FitPassCtx* pc = fitpassctx(ctx);
  return (mode == 'c' || mode == 'a' || mode == 'u') && pc != nullptr && pc->dropzzsum != nullptr && pc->auxtest == 0 &&
         ctx->methodcode == kFitCodeInst && ctx->gmm == 0;
}

int32_t fitpassarrays(OmbThreadCtx* ctx) {
  if (fitpassctx(ctx) != nullptr) return 1;
  OmbModel* model = ctx->model;
  const OmbMethodOptions* mo = model->methodopts;
  auto* pc = static_cast<FitPassCtx*>(ctxalloc(ctx, sizeof(FitPassCtx)));
  if (pc == nullptr) return 0;
  int32_t neq = 1;
  for (const FitProblem& p : ctx->problems) neq = std::max(neq, eqcount(&p));
  pc->neqmax = neq;
  int32_t npmax = 1;
  for (const FitProblem& p : ctx->problems) npmax = std::max(npmax, p.nparms + 1);
  const int64_t nblocks = std::max<int64_t>(1, ombnblocks(model));
  const int32_t nsub = std::max(ctx->subcount, 0);
  pc->usable = static_cast<int32_t*>(ctxalloc(ctx, sizeof(int32_t) * static_cast<uint64_t>(nblocks)));
  pc->liksums = static_cast<double*>(ctxalloc(ctx, sizeof(double) * 2 * static_cast<uint64_t>(nblocks)));
  pc->subs = static_cast<FitPassSub*>(ctxalloc(ctx, sizeof(FitPassSub) * static_cast<uint64_t>(std::max(nsub, 1))));
  pc->blocknodes = static_cast<FitBlockNode**>(ctxalloc(ctx, sizeof(FitBlockNode*) * static_cast<uint64_t>(nblocks)));
  pc->blocknodecap = static_cast<int32_t*>(ctxalloc(ctx, sizeof(int32_t) * static_cast<uint64_t>(nblocks)));
  if (pc->usable == nullptr || pc->subs == nullptr || pc->liksums == nullptr || pc->blocknodes == nullptr ||
      pc->blocknodecap == nullptr)
    return 0;

  // The rows that dropped an equation under MISSING=PAIRWISE, for the
  // instrumental stages.
  int64_t dropper = 0;
  if (model->runopts->pereqmissing != 0 && ctx->instlist.count > 0) {
    int32_t m = static_cast<int32_t>(ctx->instlist.count);
    for (const FitProblem& p : ctx->problems) m = std::max(m, p.ninst);
    pc->dropinst = m;
    pc->dropstride = int64_t{m} * (m + 1) / 2;
    dropper = pc->dropstride * neq;
    pc->dropzzsum = static_cast<double*>(ctxalloc(ctx, sizeof(double) * static_cast<uint64_t>(dropper * nblocks)));
    pc->dropready = static_cast<uint8_t*>(ctxalloc(ctx, static_cast<uint64_t>(nblocks)));
    if (pc->dropzzsum == nullptr || pc->dropready == nullptr) return 0;
    if (model->runopts->eqinstchain != nullptr) {
      pc->dropkept = static_cast<double*>(ctxalloc(ctx, sizeof(double) * static_cast<uint64_t>(dropper * nblocks)));
      pc->dropkeptok = static_cast<uint8_t*>(ctxalloc(ctx, static_cast<uint64_t>(nblocks)));
      if (pc->dropkept == nullptr || pc->dropkeptok == nullptr) return 0;
    }
  }
  const int32_t ndraw = std::max({ctx->ndraws, ctx->ncovdraws, 1});
  const bool draws = mo != nullptr && mo->ndraw != 0;
  const int64_t vecbytes = std::max<int64_t>(ctx->vecsize, 8 * std::max<int64_t>(ctx->colbound, 1));
  const int64_t hcbytes =
      std::max<int64_t>(vecbytes, 8 * int64_t{ctx->instlist.count} * std::max(fullequations(ctx), 1));
  // Rows held for the block cross-products: up to kHeldRows rows of the
  // widest observation row, at most kHeldBytes a sub-task.
  const int64_t ld = vecbytes / 8 + 4;
  const int64_t held = std::min<int64_t>(kHeldRows, std::max<int64_t>(kHeldBytes / (16 * ld), 1));
  for (int32_t j = 0; j < nsub; ++j) {
    FitPassSub* ps = &pc->subs[j];
    ps->blocks.current = -1;
    if (ld <= INT32_MAX / 2) {
      auto* rows = static_cast<double*>(ctxalloc(ctx, sizeof(double) * 2 * static_cast<uint64_t>(held * ld)));
      if (rows != nullptr) {
        ps->rows.values = rows;
        ps->rows.scaled = rows + held * ld;
        ps->rows.ld = static_cast<int32_t>(ld);
        ps->rows.cap = static_cast<int32_t>(held);
      }
    }
    if (dropper > 0) ps->dropzz = static_cast<double*>(ctxalloc(ctx, sizeof(double) * static_cast<uint64_t>(dropper)));
    ps->eqs = static_cast<FitPassEq*>(ctxalloc(ctx, sizeof(FitPassEq) * static_cast<uint64_t>(neq)));
    ps->avec = static_cast<double*>(ctxalloc(ctx, static_cast<uint64_t>(vecbytes) + 8u * 64u));
    ps->scratch = static_cast<double*>(ctxalloc(ctx, sizeof(double) * static_cast<uint64_t>(std::max(neq, npmax))));
    ps->actpred = static_cast<double*>(ctxalloc(ctx, sizeof(double) * 2 * static_cast<uint64_t>(neq)));
    ps->actpredvals = static_cast<double**>(ctxalloc(ctx, sizeof(double*) * static_cast<uint64_t>(neq)));
    if (draws) {
      ps->states = static_cast<void**>(ctxalloc(ctx, sizeof(void*) * static_cast<uint64_t>(ndraw)));
      if (ctx->leadcount > 0)
        ps->drawsums = static_cast<double*>(ctxalloc(ctx, sizeof(double) * static_cast<uint64_t>(ctx->leadcount)));
    }
    if (mo != nullptr && mo->hccme != 0.0) {
      const OmbSubTask& sub = ctx->subtasks[j];
      if (sub.robustmat == nullptr)
        ps->robust = static_cast<double*>(ctxalloc(ctx, static_cast<uint64_t>(std::max<int64_t>(fitrobustbytes(ctx), 8))));
      if (sub.robustvec == nullptr) ps->hcwork = static_cast<double*>(ctxalloc(ctx, static_cast<uint64_t>(hcbytes)));
    }
    if (ombtesterror(model->runopts) != 0) return 0;
  }
  // Workers of one context (grid threads among them) may get here together:
  // the first record published is the one every worker uses; a later one
  // stays unused in the pool.
  void* expected = nullptr;
  std::atomic_ref<void*>(ctx->passwork).compare_exchange_strong(expected, pc, std::memory_order_acq_rel);
  return 1;
}

int64_t fitrobustbytes(const OmbThreadCtx* ctx) {
  const int64_t ninst = ctx->problems[kProbFull].ninst;
  const int64_t ei = ninst * fullequations(ctx);
  return ninst == 0 ? ctx->cpsize : std::max<int64_t>(8 * (ei * (ei + 1) / 2), ctx->cpsize);
}

double* fitrobustcopy(const OmbSubTask* sub) {
  if (sub->robustmat != nullptr) return sub->robustmat;
  const FitPassSub* ps = fitpasssub(sub);
  return ps != nullptr ? ps->robust : nullptr;
}

double* fitrobustwork(const OmbSubTask* sub) {
  if (sub->robustvec != nullptr) return sub->robustvec;
  const FitPassSub* ps = fitpasssub(sub);
  return ps != nullptr ? ps->hcwork : nullptr;
}

// ---------------------------------------------------------------------------
// Block sums
// ---------------------------------------------------------------------------

namespace {

// Calls add(values, count) for every live accumulator of `sub` that a pass
// in `mode` fills from zero (cleared by the task start, pass-begin or the
// stage before the pass) and that pass-end, or the caller of the pass, then
// adds up over the sub-tasks.  Accumulators a mode only uses as scratch (the
// cross-products of 'h', the 's' cross-products that the leverage pass
// borrows) and state carried from one observation to the next (the lag
// buffers) are not listed.
template <class Add>
void listspans(OmbThreadCtx* ctx, OmbSubTask* sub, FitPassSub* ps, uint32_t mode, FitObsCallback callback, Add add) {
  OmbModel* model = ctx->model;
  const OmbRunOptions* run = model->runopts;
  const OmbMethodOptions* mo = model->methodopts;
  const uint32_t code = ctx->methodcode;
  const FitProblem& fiml = ctx->problems[kProbFiml];
  add(&ps->weightsum, 1);
  if (ctx->robustflag == 0 && mode != 'f' && mode != 'h') add(sub->resxpx, ctx->ressize / 8);
  if (ctx->robustflag == 0 && (mode == 'c' || mode == 'a' || (mode == 'u' && code == kFitCodeInst)))
    add(sub->xpx, ctx->cpsize / 8);
  if (mode == 'a') add(sub->amat, ctx->phsize / 8);
  if (mode == 'a' && code <= kFitCodeInst) add(sub->hess2, ctx->hess2size / 8);
  // The variance model's run: the objective parts, and the gradient row and
  // second-derivative terms it forms in the cross-products (all cleared by
  // pass-begin or the caller).
  if (mode == 'v' && callback == passfithooks()->objpartobs) {
    add(&sub->objpart, 1);
    add(sub->xpx, ctx->cpsize / 8);
  }
  if (run->pereqmissing != 0) add(sub->eqsums, fullequations(ctx));
  if (fitdropzzpass(ctx, mode) && ps->dropzz != nullptr) {
    const FitPassCtx* pd = fitpassctx(ctx);
    add(ps->dropzz, pd->dropstride * pd->neqmax);
  }
  // An auxiliary test pass in mode 's' gathers only its own cross-products:
  // the stage's per-equation sums are left as the stage left them.
  const FitPassCtx* pcx = fitpassctx(ctx);
  if (mode == 's' && pcx != nullptr && pcx->auxtest == kFitAuxCentred)
    add(sub->xpx, eqcount(static_cast<const FitProblem*>(ctx->curproblem)));
  if (mode == 's' && pcx != nullptr && (pcx->auxtest == kFitAuxHetero || pcx->auxtest == kFitAuxFirstStage))
    add(sub->xpx, pcx->testcount);
  if (mode == 's' && (pcx == nullptr || pcx->auxtest == 0)) {
    const auto* prob = static_cast<const FitProblem*>(ctx->curproblem);
    const int64_t slot = prob != nullptr ? prob - ctx->problems : 0;
    FitEqWork* work = prob != nullptr ? sub->slots[slot].eqwork : nullptr;
    const int32_t m = mo != nullptr ? mo->eqveclen : 0;
    for (int32_t e = 0; work != nullptr && e < eqcount(prob); ++e) {
      add(&work[e].wsum, 1);
      add(work[e].ssum, 5);
      if (m > 0) add(work[e].vec2, m);
      if (ps->eqs != nullptr) add(&ps->eqs[e].sqsum, 1);
    }
  }
  if (mode == 'l' && ctx->robustflag != 0) add(fitrobustcopy(sub), fitrobustbytes(ctx) / 8);
  if (code == kFitCodeFiml && mode == 'f') {
    add(sub->xpx, int64_t{fiml.ncols} * (fiml.ncols + 1) / 2);
    add(sub->liksums, 1);
    add(sub->likgrad, fiml.nparms);
    const auto* const* blocks = reinterpret_cast<FitEqBlock* const*>(ctx->fimlblocks);
    if (mo != nullptr && mo->fimlhess == 'g' && blocks != nullptr && sub->fimlblocks != nullptr) {
      for (int32_t i = 0; i < fiml.nparms; ++i) {
        const int32_t nb = ctx->fimlblockcounts != nullptr ? ctx->fimlblockcounts[i] : 0;
        auto* const* arrays = static_cast<double* const*>(sub->fimlblocks[i]);
        for (int32_t b = 0; arrays != nullptr && b < nb; ++b) add(arrays[b], blocks[i][b].fill);
      }
    }
  }
  // FIML with variance equations: the pass forms the whole objective and its
  // gradient.
  if (code == kFitCodeFiml && mode == 'p') {
    add(sub->liksums, 1);
    add(sub->likgrad, fiml.nparms);
  }
  if (mode == 'P' || (mode == 'h' && code == kFitCodeFiml)) add(sub->pmat, ctx->phsize / 8);
  // Multivariate t errors: the sub-task's own sums of the pass's phase (the
  // cross-products in the first pass, the t terms in the second), cleared by
  // the likelihood pass before each.
  if (mode == 't' && ctx->mvt != nullptr) {
    const PassSpanFn each = [](void* arg, double* base, int64_t count) { (*static_cast<Add*>(arg))(base, count); };
    passfithooks()->mvtspans(ctx, sub, each, &add);
  }
  if (code == kFitCodeLik && (mode == 'g' || mode == 'p' || mode == 't')) {
    int32_t ngrad = ctx->problems[kProbMain].nparms;
    if (const auto* lik = static_cast<const int32_t*>(run->likerec); lik != nullptr && lik[4] == 1)
      ngrad = fiml.nparms;
    add(sub->liksums, 2);
    add(sub->likgrad, ngrad);
  }
}

int32_t bitlength(int64_t k) {
  int32_t n = 0;
  for (; k > 0; k >>= 1) ++n;
  return n;
}

// Lists the spans of every sub-task of [first, end) for a pass in `mode`
// and sizes its node stack: a task whose blocks are dealt whole and in order
// never holds more than two nodes per level of the tree.  The nodes' values
// are taken as the stack first reaches them (growstore): a task of few
// blocks, or none, holds no more than it uses.  A sub-task whose
// lists cannot be made (allocation failure) keeps nothing listed, and the
// pass sums as before, in sub-task order.
void blockbegin(OmbThreadCtx* ctx, int64_t first, int64_t end, uint32_t mode, FitObsCallback callback) {
  OmbModel* model = ctx->model;
  const FitPassCtx* pc = fitpassctx(ctx);
  // Side records made elsewhere than by fitpassarrays have no node lists.
  if (pc == nullptr || pc->blocknodes == nullptr || pc->blocknodecap == nullptr) return;
  for (int64_t j = first; j < end; ++j) {
    OmbSubTask* sub = &ctx->subtasks[j];
    FitPassSub* ps = fitpasssub(sub);
    if (ps == nullptr) continue;
    FitBlockSums& b = ps->blocks;
    b.nspans = 0;
    b.nnodes = 0;
    b.current = -1;
    b.overflow = 0;
    int32_t n = 0;
    int64_t width = 0;
    listspans(ctx, sub, ps, mode, callback, [&](double* p, int64_t count) {
      if (p == nullptr || count <= 0) return;
      ++n;
      width += count;
    });
    if (n == 0) continue;
    if (n > b.spancap) {
      auto* spans = static_cast<FitBlockSpan*>(ctxalloc(ctx, sizeof(FitBlockSpan) * static_cast<uint64_t>(2 * n)));
      if (spans == nullptr) continue;
      b.spans = spans;
      b.spancap = 2 * n;
    }
    OmbObsCursor* cur = maincursor(model, sub->taskid);
    const int64_t rows = cur != nullptr ? ombcurnobs(model, cur) : 0;
    const int32_t depth = 2 * bitlength(rows / kObsBlockRows + 2) + 4;
    if (depth > b.nodecap) {
      auto* nodes = static_cast<FitBlockNode*>(ctxalloc(ctx, sizeof(FitBlockNode) * static_cast<uint64_t>(depth)));
      if (nodes == nullptr) continue;
      b.nodes = nodes;
      b.nodecap = depth;
    }
    listspans(ctx, sub, ps, mode, callback, [&](double* p, int64_t count) {
      if (p == nullptr || count <= 0) return;
      b.spans[b.nspans++] = FitBlockSpan{p, count};
    });
    b.width = width;
  }
}

void addnode(double* dst, const double* src, int64_t width) {
  for (int64_t i = 0; i < width; ++i) dst[i] += src[i];
}

// Room for the values of `need` nodes of the stack, kept in one store: a
// larger store takes the values of the nodes held and their places.  False
// when it cannot be had.
bool growstore(OmbSubTask* sub, FitBlockSums& b, int32_t need) {
  const int64_t want = int64_t{need} * b.width;
  if (want <= b.storecap) return true;
  const int64_t nodes = std::min<int64_t>(b.nodecap, std::max<int64_t>(need, 2 * (b.storecap / b.width)));
  const int64_t size = std::max(want, nodes * b.width);
  auto* store = static_cast<double*>(ctxalloc(sub->ctx, sizeof(double) * static_cast<uint64_t>(size)));
  if (store == nullptr) return false;
  for (int32_t k = 0; k < b.nnodes; ++k) {
    double* to = store + int64_t{k} * b.width;
    std::memcpy(to, b.nodes[k].values, sizeof(double) * static_cast<size_t>(b.width));
    b.nodes[k].values = to;
  }
  if (b.store != nullptr) ombpoolfree(b.store, static_cast<ZvPool*>(sub->ctx->pool));
  b.store = store;
  b.storecap = size;
  return true;
}

}  // namespace

int64_t fitobsnumber(const OmbObsCursor* cursor) {
  const OmbDataDesc* d = cursor != nullptr ? cursor->desc : nullptr;
  if (d == nullptr || d->obsoff < 0 || cursor->curbuf == nullptr) return 0;
  int64_t obs;
  std::memcpy(&obs, cursor->curbuf + d->obsoff, sizeof obs);
  return obs >= 1 ? obs : 0;
}

int64_t fitobsblock(const OmbObsCursor* cursor) {
  const int64_t obs = fitobsnumber(cursor);
  return obs >= 1 ? (obs - 1) / kObsBlockRows : 0;
}

void fitblockobs(OmbSubTask* sub, const OmbObsCursor* cursor) { fitblockobsat(sub, fitobsnumber(cursor)); }

void fitblockobsat(OmbSubTask* sub, int64_t obs) {
  FitPassSub* ps = fitpasssub(sub);
  if (ps == nullptr) return;
  ps->obsnumber = obs;
  const int64_t block = obs >= 1 ? (obs - 1) / kObsBlockRows : 0;
  if (ps->blocks.nspans == 0) return;
  if (block == ps->blocks.current) return;
  fitblockflush(sub);
  ps->blocks.current = block;
}

void fitblockflush(OmbSubTask* sub) {
  fitrowsflush(sub);
  FitPassSub* ps = fitpasssub(sub);
  if (ps == nullptr) return;
  FitBlockSums& b = ps->blocks;
  const int64_t block = b.current;
  b.current = -1;
  if (block < 0 || b.nspans == 0 || b.nodecap < 1) return;
  // ---- the block's partial sums become a leaf (or, with the stack full,
  // join its top: blocks were not dealt whole, the sums follow task order)
  double* dst;
  bool add = false;
  if (b.nnodes < b.nodecap && !growstore(sub, b, b.nnodes + 1)) {
    // No room for a leaf: the sums stay where they are (the failed
    // allocation has ended the run), or join the top of the stack.
    b.overflow = 1;
    if (b.nnodes == 0) return;
    dst = b.nodes[b.nnodes - 1].values;
    add = true;
  } else if (b.nnodes < b.nodecap) {
    FitBlockNode& leaf = b.nodes[b.nnodes];
    leaf.level = 0;
    leaf.index = block;
    leaf.values = b.store + int64_t{b.nnodes} * b.width;
    dst = leaf.values;
    ++b.nnodes;
  } else {
    b.overflow = 1;
    dst = b.nodes[b.nnodes - 1].values;
    add = true;
  }
  for (int32_t i = 0; i < b.nspans; ++i) {
    const FitBlockSpan& sp = b.spans[i];
    if (add) {
      addnode(dst, sp.base, sp.count);
    } else {
      std::memcpy(dst, sp.base, sizeof(double) * static_cast<size_t>(sp.count));
    }
    std::memset(sp.base, 0, sizeof(double) * static_cast<size_t>(sp.count));
    dst += sp.count;
  }
  // ---- siblings of the tree merge as soon as both are there
  while (b.overflow == 0 && b.nnodes >= 2) {
    FitBlockNode& left = b.nodes[b.nnodes - 2];
    const FitBlockNode& right = b.nodes[b.nnodes - 1];
    if (left.level != right.level || (left.index & 1) != 0 || right.index != left.index + 1) break;
    addnode(left.values, right.values, b.width);
    left.level += 1;
    left.index >>= 1;
    --b.nnodes;
  }
}

void fitblockcombine(OmbThreadCtx* ctx, int64_t w, int64_t first, int64_t end) {
  FitPassCtx* pc = fitpassctx(ctx);
  if (pc == nullptr || first >= end || pc->blocknodes == nullptr || pc->blocknodecap == nullptr) return;
  FitPassSub* head = fitpasssub(&ctx->subtasks[first]);
  auto release = [&]() {
    for (int64_t j = first; j < end; ++j) {
      FitPassSub* ps = fitpasssub(&ctx->subtasks[j]);
      if (ps == nullptr) continue;
      ps->blocks.nspans = 0;
      ps->blocks.nnodes = 0;
      ps->blocks.current = -1;
      ps->blocks.overflow = 0;
    }
  };
  // Every sub-task of the block lists the same spans unless an allocation
  // failed; then each sub-task's nodes go back into its live accumulators.
  int64_t total = 0;
  bool overflow = false;
  bool alike = head != nullptr;
  for (int64_t j = first; j < end && alike; ++j) {
    const FitPassSub* ps = fitpasssub(&ctx->subtasks[j]);
    alike = ps != nullptr && ps->blocks.nspans == head->blocks.nspans && ps->blocks.width == head->blocks.width;
    if (alike) {
      total += ps->blocks.nnodes;
      overflow = overflow || ps->blocks.overflow != 0;
    }
  }
  if (!alike) {
    for (int64_t j = first; j < end; ++j) {
      const FitPassSub* ps = fitpasssub(&ctx->subtasks[j]);
      for (int32_t k = 0; ps != nullptr && k < ps->blocks.nnodes; ++k) {
        const double* v = ps->blocks.nodes[k].values;
        for (int32_t i = 0; i < ps->blocks.nspans; ++i) {
          addnode(ps->blocks.spans[i].base, v, ps->blocks.spans[i].count);
          v += ps->blocks.spans[i].count;
        }
      }
    }
    release();
    return;
  }
  if (total == 0 || head->blocks.nspans == 0) {
    release();
    return;
  }
  if (total > pc->blocknodecap[w]) {
    auto* list = static_cast<FitBlockNode*>(ctxalloc(ctx, sizeof(FitBlockNode) * static_cast<uint64_t>(2 * total)));
    if (list == nullptr) {
      release();
      return;
    }
    pc->blocknodes[w] = list;
    pc->blocknodecap[w] = static_cast<int32_t>(2 * total);
  }
  FitBlockNode* list = pc->blocknodes[w];
  int64_t n = 0;
  for (int64_t j = first; j < end; ++j) {
    const FitBlockSums& b = fitpasssub(&ctx->subtasks[j])->blocks;
    for (int32_t k = 0; k < b.nnodes; ++k) list[n++] = b.nodes[k];
  }
  const int64_t width = head->blocks.width;

  if (overflow) {
    // ---- blocks were not dealt whole: task order, fixed for the layout
    for (int64_t k = 1; k < n; ++k) addnode(list[0].values, list[k].values, width);
    n = 1;
  } else {
    // ---- the rest of the tree, level by level from the lowest: a node
    // whose sibling is there merges with it (left + right), a node alone
    // rises unchanged.  Nodes are ordered by their first block (stable:
    // a block met twice, which whole blocks never are, adds in task order).
    auto start = [](const FitBlockNode& x) { return x.index << x.level; };
    for (int64_t k = 1; k < n; ++k) {
      const FitBlockNode x = list[k];
      int64_t i = k;
      for (; i > 0 && start(list[i - 1]) > start(x); --i) list[i] = list[i - 1];
      list[i] = x;
    }
    while (n > 1) {
      int32_t low = list[0].level;
      for (int64_t k = 1; k < n; ++k) low = std::min(low, list[k].level);
      int64_t out = 0;
      for (int64_t k = 0; k < n; ++k) {
        FitBlockNode x = list[k];
        if (x.level == low) {
          const int64_t parent = x.index >> 1;
          while (k + 1 < n && list[k + 1].level == low && (list[k + 1].index >> 1) == parent) {
            addnode(x.values, list[k + 1].values, width);
            ++k;
          }
          x.level += 1;
          x.index = parent;
        }
        list[out++] = x;
      }
      n = out;
    }
  }

  // ---- the total into the first sub-task, -0.0 (x + -0.0 = x for every
  // x, zeros of either sign included) into the others
  const double* v = list[0].values;
  for (int32_t i = 0; i < head->blocks.nspans; ++i) {
    const FitBlockSpan& sp = head->blocks.spans[i];
    std::memcpy(sp.base, v, sizeof(double) * static_cast<size_t>(sp.count));
    v += sp.count;
  }
  for (int64_t j = first + 1; j < end; ++j) {
    const FitBlockSums& b = fitpasssub(&ctx->subtasks[j])->blocks;
    for (int32_t i = 0; i < b.nspans; ++i) std::fill(b.spans[i].base, b.spans[i].base + b.spans[i].count, -0.0);
  }
  release();
}

void fitpassinstall(OmbThreadCtx* ctx) {
  ctx->passbegin = fitpassbegin;
  ctx->taskbody = fittaskloop;
  ctx->passend = fitpassend;
}

// ---------------------------------------------------------------------------
// Pass drivers
// ---------------------------------------------------------------------------

uint32_t fitpass(OmbThreadCtx* ctx, FitPassMode mode, FitObsCallback callback) {
  OmbModel* model = ctx->model;
  const int64_t w = ombthreadindex(model);
  const int64_t first = ombblockfirst(ctx, w);
  const int64_t last = std::min<int64_t>(ombblockend(ctx, w), ctx->subcount);
  const bool holding = ombfpholding();
  for (int64_t j = first; j < last; ++j) {
    ctx->subtasks[j].fpseen = 0;
    if (FitPassSub* ps = fitpasssub(&ctx->subtasks[j])) {
      ps->fphold = holding ? 1 : 0;
      ps->fpobs = 0;
      ps->fpfault = 0;
    }
  }
  OmbFpWatch watch;
  ctx->passbegin(ctx, callback, mode);
  uint64_t result = 0;
  if (model->runopts->singlethread != 0) {
    const int64_t end = ombctxtaskend(ctx, w);
    for (int64_t t = ombctxtaskfirst(ctx, w); t < end; ++t)
      result |= static_cast<uint32_t>(ctx->taskbody(model, mode, callback, t));
  } else {
    result = static_cast<uint64_t>(ombrunparts(ctx));
  }
  ctx->passend(ctx);
  // The last safety net: a condition that no routine of the pass reported,
  // on this thread or on a part thread of the block.  The part threads have
  // finished (the pass waited for them), so their records are read safely.
  // An overflow is named by the earliest place the tasks' programs noted.
  uint32_t seen = watch.seen();
  const FitPassSub* first_place = nullptr;
  for (int64_t j = first; j < last; ++j) {
    seen |= ctx->subtasks[j].fpseen;
    FitPassSub* ps = fitpasssub(&ctx->subtasks[j]);
    if (ps == nullptr) continue;
    ps->fphold = 0;
    if (ps->fpobs <= 0) continue;
    // an overflow's place before a fault's, then the earliest
    if (first_place == nullptr || ombfpplacebefore(ps->fpobs, ps->fpline, ps->fpfault != 0, first_place->fpobs,
                                                   first_place->fpline, first_place->fpfault != 0))
      first_place = ps;
  }
  // the place named is of the condition reported: an overflow first
  const char* where = "an observation pass";
  if (first_place != nullptr && ((seen & FE_OVERFLOW) != 0) == (first_place->fpfault == 0))
    where = ombfpoverflowplace(first_place->fpline, first_place->fpobs);
  if (seen != 0) ombfpreportseen(seen, where);
  return static_cast<uint32_t>(result);
}

uint32_t fitpassnoout(OmbThreadCtx* ctx, FitPassMode mode, FitObsCallback callback) {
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
  acc->callback = callback;
  acc->passmode = static_cast<uint32_t>(mode);
  if (!estimating(model)) return;
  // A new pass: its cross-products are neither those of the point the
  // objective was last formed at nor swept yet.
  acc->xpxcurrent = 0;
  acc->invdone = 0;
  fitpassarrays(ctx);
  FitPassCtx* pc = fitpassctx(ctx);
  const int64_t first = ombblockfirst(ctx, w);
  const int64_t end = std::min<int64_t>(ombblockend(ctx, w), ctx->subcount);

  clearbytes(acc->resxpx, ctx->ressize);
  const bool aux = pc != nullptr && pc->auxtest != 0;
  if (mode == 'c' || mode == 'a' || (mode == 'u' && ctx->methodcode == kFitCodeInst) || aux)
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
  if (mode == 'a') {
    for (int64_t j = first; j < end; ++j) clearbytes(ctx->subtasks[j].amat, ctx->phsize);
    clearbytes(acc->amat, ctx->phsize);
    if (ctx->methodcode <= kFitCodeInst) {
      for (int64_t j = first; j < end; ++j) clearbytes(ctx->subtasks[j].hess2, ctx->hess2size);
      clearbytes(acc->hess2, ctx->hess2size);
    }
  }
  if (model->runopts->pereqmissing != 0) {
    const int32_t neq = eqcount(static_cast<const FitProblem*>(ctx->curproblem));
    clearbytes(acc->eqcounts, int64_t{4} * neq);
    clearbytes(acc->eqsums, int64_t{8} * neq);
  }
  if (pc != nullptr && pc->dropready != nullptr) pc->dropready[w] = 0;
  if (fitdropzzpass(ctx, static_cast<uint32_t>(mode))) {
    const int64_t per = pc->dropstride * pc->neqmax;
    clearbytes(pc->dropzzsum + w * per, 8 * per);
    for (int64_t j = first; j < end; ++j) clearbytes(pc->subs[j].dropzz, 8 * per);
  }
  // The kernel bandwidth of the moment covariance is the same for every
  // sub-task of the block: it is settled here, once, on the worker thread,
  // rather than by every part thread at its first observation.  Its count of
  // observations is the published copy of the reference used count: the
  // sequencer sets it to the previous stage's count before a GMM stage, when
  // the stage's own reference count still stands at its reset value of 1
  // (the weight would otherwise be formed with the bandwidth of a single
  // observation, and the standard errors with that of n).
  if (mode == 'v') {
    const int64_t published = acc->refcopy != 0 ? acc->refcopy : acc->refused;
    const int64_t n = pc != nullptr && pc->usable[w] != 0 ? pc->usable[w] : published;
    acc->bandwidth = passfithooks()->bandwidth(model, n);
  }
  // Sums that the layout must not change are formed block by block.
  if (pc != nullptr) blockbegin(ctx, first, end, static_cast<uint32_t>(mode), callback);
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
  int32_t ngrad = ctx->problems[kProbMain].nparms;
  if (const auto* lik = static_cast<const int32_t*>(run->likerec); lik != nullptr && lik[4] == 1) ngrad = fiml.nparms;

  // The block sums of the pass leave each listed total in the first
  // sub-task; the sums below are then formed in increasing sub-task index on
  // top of what the worker's record holds, which fixes the bits of what is
  // not listed for a given layout.
  for (int64_t j = first; j < end; ++j) fitrowsflush(&ctx->subtasks[j]);
  fitblockcombine(ctx, w, first, end);
  for (int64_t j = first; j < end; ++j) {
    OmbSubTask* sub = &ctx->subtasks[j];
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

    if (ctx->robustflag == 0) {
      if (!(mode == 's' && !aux)) addbytes(acc->xpx, sub->xpx, ctx->cpsize);
      addbytes(acc->resxpx, sub->resxpx, ctx->ressize);
    }
    if (ctx->methodcode == kFitCodeFiml && mo != nullptr && mo->fimlhess == 'g') {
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
    if (ctx->methodcode == kFitCodeLik) {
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
    if (mode == 'a' && ctx->methodcode <= kFitCodeInst) addbytes(acc->hess2, sub->hess2, ctx->hess2size);
    if (run->pereqmissing != 0 && acc->eqcounts != nullptr && sub->eqcounts != nullptr) {
      const int32_t neq = fullequations(ctx);
      for (int32_t e = 0; e < neq; ++e) acc->eqcounts[e] += sub->eqcounts[e];
      adddoubles(acc->eqsums, sub->eqsums, neq);
    }
    if (fitdropzzpass(ctx, mode) && ps != nullptr) {
      const int64_t per = pc->dropstride * pc->neqmax;
      adddoubles(pc->dropzzsum + w * per, ps->dropzz, per);
    }
  }

  if (fitdropzzpass(ctx, mode)) pc->dropready[w] = 1;
  // Other contexts' workers write the same run words at the same time.
  std::atomic_ref<int32_t>(run->exectotal).store(static_cast<int32_t>(exectotal), std::memory_order_relaxed);
  const int32_t listing = std::atomic_ref<int32_t>(run->listingword).load(std::memory_order_relaxed);
  if (exectotal >= 1 && listing != 0 && run->noprint == 0 && model->program != nullptr) {
    auto* prog = static_cast<ZvProgram*>(model->program);
    const int64_t limit = run->reportlimit < 1 ? kReportLimitDefault : run->reportlimit;
    prog->execreport(prog, std::min<int64_t>(exectotal, limit), msvc::messages(model));
  }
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
  if (model->tasks[t0].passmode != 's') return;
  if (const FitPassCtx* pc = fitpassctx(ctx); pc != nullptr && pc->auxtest != 0) return;
  const int64_t w = ombthreadindex(model);
  const int64_t first = ombblockfirst(ctx, w);
  const int64_t end = std::min<int64_t>(ombblockend(ctx, w), ctx->subcount);
  const int32_t m = model->methodopts != nullptr ? model->methodopts->eqveclen : 0;
  const int32_t neq = eqcount(prob);
  const int64_t slot = prob - ctx->problems;
  for (int32_t e = 0; e < neq; ++e) {
    FitEqRec& rec = prob->eqrecs[e];
    for (int64_t j = first; j < end; ++j) {
      OmbSubTask* sub = &ctx->subtasks[j];
      const FitEqWork* wk = sub->slots[slot].eqwork != nullptr ? &sub->slots[slot].eqwork[e] : nullptr;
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
