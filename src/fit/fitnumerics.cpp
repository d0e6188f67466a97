// Stage numerics: the statistics pass after the iterations, the GMM
// moment-covariance (V) pass, the GMM covariance preparation, the sandwich
// covariance after the leverage pass, the restriction summary, the general
// likelihood objective and the variance-model objective per observation.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "dla/dla.h"
#include "fit/fit.h"
#include "pass/pass.h"
#include "fit/fitstage.h"
#include "fit/fitstagedeps.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_data.h"
#include "omb_model.h"
#include "omb_options.h"
#include "opt/opt.h"

namespace omb {

namespace {

constexpr double kWeightLimit = 1.3407807929942597e152;

inline OmbRunOptions* runopts(OmbThreadCtx* ctx) { return ctx->model->runopts; }
inline OmbMethodOptions* methodopts(OmbThreadCtx* ctx) { return ctx->model->methodopts; }
inline bool perequation(OmbThreadCtx* ctx) { return runopts(ctx)->eqinstchain != nullptr; }

template <typename T>
T* poolarray(OmbThreadCtx* ctx, int64_t count) {
  return static_cast<T*>(ombpoolalloc(static_cast<ZvPool*>(ctx->pool), uint64_t(count) * sizeof(T), ctx->model));
}

// Sets row and column i of a packed symmetric matrix of order n to zero.
void zerorowcol(double* a, int64_t i, int64_t n) {
  for (int64_t j = 0; j < n; ++j) a[dlapackidx(i, j)] = 0.0;
}

void clearstats(FitEqRec& eq, int32_t veclen) {
  eq.statsum = 0.0;
  eq.statcount = 0;
  std::fill(std::begin(eq.statsums), std::end(eq.statsums), 0.0);
  if (eq.statvec1 != nullptr) std::fill(eq.statvec1, eq.statvec1 + veclen, 0.0);
  if (eq.statvec2 != nullptr) std::fill(eq.statvec2, eq.statvec2 + veclen, 0.0);
  eq.statsum2 = 0.0;
  eq.statcount2 = 0;
}

void clearstats(FitEqWork& ew, int32_t veclen) {
  ew.wsum = 0.0;
  ew.scount = 0;
  std::fill(std::begin(ew.ssum), std::end(ew.ssum), 0.0);
  if (ew.vec1 != nullptr) std::fill(ew.vec1, ew.vec1 + veclen, 0.0);
  if (ew.vec2 != nullptr) std::fill(ew.vec2, ew.vec2 + veclen, 0.0);
}

void copystats(FitEqRec& to, const FitEqRec& from, int32_t veclen) {
  to.statsum = from.statsum;
  to.statcount = from.statcount;
  std::copy(std::begin(from.statsums), std::end(from.statsums), std::begin(to.statsums));
  to.statcentred = from.statcentred;
  if (to.statvec1 != nullptr && from.statvec1 != nullptr) std::copy(from.statvec1, from.statvec1 + veclen, to.statvec1);
  if (to.statvec2 != nullptr && from.statvec2 != nullptr) std::copy(from.statvec2, from.statvec2 + veclen, to.statvec2);
  to.statsum2 = from.statsum2;
  to.statcount2 = from.statcount2;
}

bool likelihoodfromfiml(OmbThreadCtx* ctx) {
  return ctx->methodcode == kFitCodeFiml || (ctx->methodcode == kFitCodeLik && ctx->likrecord != 0);
}

// Grows the GMM work arrays of the context to `bytes` (they never shrink):
// the summed derivative-moment matrix, its two products, and one
// derivative-moment matrix per sub-task, which the statistics pass fills
// through the moment-term table.  The sub-tasks' matrices are apart from
// the moment vectors of the V pass.
void growgmmwork(OmbThreadCtx* ctx, int64_t bytes, int32_t nparms) {
  if (bytes <= ctx->gmmworkcap) return;
  const int64_t doubles = bytes / 8;
  ctx->gmmwork = poolarray<double>(ctx, doubles);
  ctx->gmmprod1 = poolarray<double>(ctx, doubles);
  ctx->gmmprod2 = poolarray<double>(ctx, doubles);
  ctx->gmmpack = poolarray<double>(ctx, int64_t(nparms) * (nparms + 1) / 2);
  if (FitPassCtx* pc = fitpassctx(ctx); pc != nullptr) {
    pc->momentarray = poolarray<double>(ctx, doubles * std::max<int64_t>(ctx->subcount, 1));
    pc->momentstride = doubles;
  }
  ctx->gmmworkcap = bytes;
}

// The moment terms of the current problem: one per derivative entry, its
// value at the entry's row position, added into the block of its parameter
// and the moments of its equation.
void gmmmomentterms(OmbThreadCtx* ctx, const FitProblem& prob) {
  FitPassCtx* pc = fitpassctx(ctx);
  if (pc == nullptr) return;
  const int32_t t = std::max(prob.nentries, 0);
  if (pc->nterms < t || pc->termpos == nullptr) {
    pc->termpos = poolarray<int32_t>(ctx, std::max(t, 1));
    pc->termeq = poolarray<int32_t>(ctx, std::max(t, 1));
    pc->termblock = poolarray<int32_t>(ctx, std::max(t, 1));
  }
  if (pc->termpos == nullptr || pc->termeq == nullptr || pc->termblock == nullptr) {
    pc->nterms = 0;
    return;
  }
  for (int32_t k = 0; k < t; ++k) {
    pc->termpos[k] = prob.entrycol[k];
    pc->termeq[k] = prob.entryeq[k];
    pc->termblock[k] = prob.entryparm[k];
  }
  pc->nterms = t;
  pc->termfactor = nullptr;
  pc->factorpos = -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Statistics pass
// ---------------------------------------------------------------------------

void fitstatpass(uint32_t print, OmbThreadCtx* ctx) {
  const int32_t veclen = methodopts(ctx)->eqveclen;
  if (likelihoodfromfiml(ctx)) {
    ctx->vareqs = 1;
    fstbindparmlist(ctx, &ctx->problems[kProbMain], kProbMain);
  }
  FitProblem* prob = fitcurproblem(ctx);
  const int32_t neq = static_cast<int32_t>(prob->resfns.count);
  const int64_t first = ombblockfirst(ctx, 0), end = ombblockend(ctx, 0);

  // ---- clear the per-equation statistics ----
  for (int32_t e = 0; e < neq; ++e) {
    clearstats(prob->eqrecs[e], veclen);
    for (int64_t s = first; s < end; ++s)
      if (FitSubProblem* slot = ctx->subtasks[s].curslot; slot != nullptr && slot->eqwork != nullptr)
        clearstats(slot->eqwork[e], veclen);
  }

  // ---- GMM work arrays for the covariance at the estimates ----
  if (print != 0 || ctx->noprint == 0) {
    if (ctx->gmm != 0 && ctx->gmmreeval != 0) ctx->gmmvready = 1;
    if (ctx->gmmvready != 0) {
      const int64_t m = perequation(ctx) ? prob->totalinst : int64_t(neq) * ctx->instlist.count;
      const int64_t bytes = m * 8 * int64_t(prob->parms.count);
      growgmmwork(ctx, bytes, prob->nparms);
      if (ctx->gmmreeval != 0 && ctx->vsave == nullptr) ctx->vsave = poolarray<double>(ctx, ctx->gmmweightsize / 8);
      if (ombtesterror(runopts(ctx)) == 0 && ctx->gmmwork != nullptr) {
        std::memset(ctx->gmmwork, 0, size_t(ctx->gmmworkcap));
        std::memset(ctx->gmmprod1, 0, size_t(ctx->gmmworkcap));
        // The sub-tasks' matrices are sums over this pass alone.
        FitPassCtx* pc = fitpassctx(ctx);
        if (pc != nullptr && pc->momentarray != nullptr) {
          std::memset(pc->momentarray, 0, size_t(ctx->gmmworkcap) * size_t(std::max<int64_t>(ctx->subcount, 1)));
          gmmmomentterms(ctx, *prob);
          pc->gmmmoments = pc->nterms > 0 ? 1 : 0;
        }
      }
    }
  }

  // ---- the pass (random effects: the plain task loop for this pass) ----
  OmbPassBodyFn body = ctx->taskbody;
  if (ctx->methodcode == kFitCodeRfx) ctx->taskbody = fittaskloop;
  for (int64_t s = 0; s < ctx->subcount; ++s)
    if (FitPassSub* ps = fitpasssub(&ctx->subtasks[s])) ps->boundrows = 0;
  fitpass(ctx, 's', fitaccum);
  ctx->taskbody = body;
  // Rows lost to overflow at the estimates: the statistics (and the
  // estimates, which were found without them) are those of the other rows.
  int64_t boundrows = 0;
  for (int64_t s = 0; s < ctx->subcount; ++s)
    if (const FitPassSub* ps = fitpasssub(&ctx->subtasks[s])) boundrows += ps->boundrows;
  if (boundrows > 0 && (print != 0 || ctx->noprint == 0)) {
    char stage[17];
    std::memcpy(stage, ctx->stagename, 16);
    int32_t len = 16;
    while (len > 0 && stage[len - 1] == ' ') --len;
    stage[len] = '\0';
    ombmsg(static_cast<ZvMessages*>(ctx->model->msgs), kZvLevelWarning, kFitMsgRowsOverflow,
           static_cast<long long>(boundrows), stage);
    std::atomic_ref<int32_t>(runopts(ctx)->warncount).fetch_add(1, std::memory_order_relaxed);
  }
  fitcentredpass(ctx);
  fitfirststagepass(ctx);
  if (FitPassCtx* pc = fitpassctx(ctx); pc != nullptr) pc->gmmmoments = 0;

  if (likelihoodfromfiml(ctx)) {
    FitProblem& fiml = ctx->problems[kProbFiml];
    fstbindparmlist(ctx, &fiml, kProbFiml);
    ctx->vareqs = 0;
    const FitProblem& main = ctx->problems[kProbMain];
    const int32_t n = std::min<int32_t>(static_cast<int32_t>(main.resfns.count), static_cast<int32_t>(fiml.resfns.count));
    for (int32_t e = 0; e < n; ++e) {
      copystats(fiml.eqrecs[e], main.eqrecs[e], veclen);
      for (int64_t s = first; s < end; ++s) {
        const FitEqWork* from = ctx->subtasks[s].slots[kProbMain].eqwork;
        FitEqWork* to = ctx->subtasks[s].slots[kProbFiml].eqwork;
        if (from == nullptr || to == nullptr) continue;
        to[e].wsum = from[e].wsum;
        to[e].scount = from[e].scount;
        std::copy(std::begin(from[e].ssum), std::end(from[e].ssum), std::begin(to[e].ssum));
      }
    }
  }

  ctx->accs[0].usedf64 = double(fitnused(ctx->accs));

  // ---- MSE. variables ----
  prob = fitcurproblem(ctx);
  for (uint32_t i = 0; i < ctx->mselist.count && ctx->mseslots != nullptr; ++i) {
    if (i >= prob->resfns.count) break;
    const FitEqRec& eq = prob->eqrecs[i];
    // the weighted residual square sum over the weight sum
    const double w = eq.statsum;
    ctx->mseslots[i] = w == 0.0 ? ombmissing() : eq.statsums[kFitStatResidSq] / w;
  }
}

// ---------------------------------------------------------------------------
// V-matrix pass
// ---------------------------------------------------------------------------

namespace {

void vmatpass(OmbThreadCtx* ctx, uint32_t (*pass)(OmbThreadCtx*, int64_t, FitObsCallback)) {
  const int64_t w = fitworker(ctx);
  FitThreadAcc* b = ctx->accs + w;
  pass(ctx, 'v', fitaccum);
  // Each sub-task starts where the range of observations before it ended.
  const int64_t first = ombblockfirst(ctx, w), end = ombblockend(ctx, w);
  fitvmathandover(ctx, w);
  pass(ctx, 'V', fitaccum);
  if (b->vmat == nullptr) return;
  std::memset(b->vmat, 0, size_t(ctx->gmmweightsize));
  const FitProblem& full = ctx->problems[kProbFull];
  const int64_t m = perequation(ctx) ? full.totalinst : int64_t(full.resfns.count) * ctx->instlist.count;
  const int64_t count = m * (m + 1) / 2;
  for (int64_t s = first; s < end; ++s) {
    const double* block = ctx->subtasks[s].gmm2;
    if (block == nullptr) continue;
    for (int64_t k = 0; k < count; ++k) b->vmat[k] += block[k];
  }
}

}  // namespace

void fitvmatpass(OmbThreadCtx* ctx) { vmatpass(ctx, fitpass); }
void fitvmatpassnoout(OmbThreadCtx* ctx) { vmatpass(ctx, fitpassnoout); }

void fitoutputpass(OmbThreadCtx* ctx, void (*body)(OmbThreadCtx*)) {
  // A stage whose own problem is the full-information one binds its value
  // list for the likelihood modes only: the other modes read the equations
  // through the main problem's bindings, as the statistics pass does.
  const bool rebind = likelihoodfromfiml(ctx);
  void* kept = ctx->curproblem;
  std::vector<FitSubProblem*> keptslots;
  const int32_t keptvareqs = ctx->vareqs;
  if (rebind) {
    keptslots.resize(static_cast<size_t>(std::max<int32_t>(ctx->subcount, 0)));
    for (int32_t j = 0; j < ctx->subcount; ++j) keptslots[size_t(j)] = ctx->subtasks[j].curslot;
    ctx->vareqs = 1;
    fstbindparmlist(ctx, &ctx->problems[kProbMain], kProbMain);
  }
  // The pass reports nothing of its own: the counts of the stage are those
  // of its statistics pass.
  FitThreadAcc* acc = fitacc(ctx);
  const int64_t used = acc->used, missing = acc->missing;
  const double weighttotal = acc->weighttotal;
  body(ctx);
  acc->used = used;
  acc->missing = missing;
  acc->weighttotal = weighttotal;
  if (rebind) {
    ctx->curproblem = kept;
    for (int32_t j = 0; j < ctx->subcount; ++j) ctx->subtasks[j].curslot = keptslots[size_t(j)];
    ctx->vareqs = keptvareqs;
  }
}

namespace {

void outputvmatpass(OmbThreadCtx* ctx) { fitoutputpass(ctx, &fitvmatpassnoout); }

}  // namespace

void fstwriteoutvrows(OmbThreadCtx* ctx) { fstwriteoutvrowswith(ctx, &outputvmatpass); }

// ---------------------------------------------------------------------------
// GMM covariance preparation
// ---------------------------------------------------------------------------

void fitgmmcovprep(OmbThreadCtx* ctx) {
  FitThreadAcc& b0 = ctx->accs[0];
  const FitProblem& prob = *fitcurproblem(ctx);
  const int32_t n = static_cast<int32_t>(prob.parms.count);
  const int64_t m = perequation(ctx) ? prob.totalinst : int64_t(prob.resfns.count) * ctx->instlist.count;
  const int64_t doubles = ctx->gmmworkcap / 8;
  const FitPassCtx* pc = fitpassctx(ctx);
  for (int64_t s = ombblockfirst(ctx, 0); s < ombblockend(ctx, 0); ++s) {
    if (pc == nullptr || pc->momentarray == nullptr) break;
    const double* part = pc->momentarray + s * pc->momentstride;
    for (int64_t k = 0; k < doubles; ++k) ctx->gmmwork[k] += part[k];
  }
  for (int32_t i = 0; i < n; ++i)
    if (b0.status != nullptr && b0.status[i] == '0') zerorowcol(b0.pmat, i, n);
  // First product P G'; second P G' W, W the moment block of the swept
  // augmented matrix of the last evaluation: the sandwich at the estimates
  // is (P G' W) V (P G' W)'.
  dlapackdensemul(ctx->gmmprod1, b0.pmat, ctx->gmmwork, n, static_cast<int32_t>(m));
  dladensepackmul(ctx->gmmprod2, ctx->gmmprod1, b0.vmat, n, static_cast<int32_t>(m));
  ctx->gmmprodready = 1;
}

// ---------------------------------------------------------------------------
// Sandwich covariance
// ---------------------------------------------------------------------------

void fitrobustmeat(OmbThreadCtx* ctx, const FitThreadAcc* b, double* meat) {
  const FitProblem& prob = *fitcurproblem(ctx);
  const int32_t p = ctx->problems[kProbMain].nparms;
  const int32_t neq = static_cast<int32_t>(prob.resfns.count);
  const int32_t q = static_cast<int32_t>(ctx->instlist.count);
  const bool pereq = perequation(ctx);
  const int64_t m = pereq ? prob.totalinst : int64_t(neq) * q;
  double* c = ctx->robustdense;
  std::memset(c, 0, sizeof(double) * size_t(p) * size_t(m));
  // Equation of each moment, for the single-equation cut.
  auto momenteq = [&](int64_t r) -> int64_t {
    if (!pereq) return r / std::max(q, 1);
    for (int32_t e = neq - 1; e >= 0; --e)
      if (r >= prob.eqrecs[e].instoffset) return e;
    return 0;
  };
  // ---- C: the cross-products of each parameter's derivative with the moments ----
  for (int32_t e = 0; e < neq; ++e) {
    const FitEqRec& eq = prob.eqrecs[e];
    for (int32_t k = 0; k < eq.nentries; ++k) {
      const int64_t pk = eq.entries[k].index, ak = eq.entries[k].column;
      if (!pereq) {
        for (int32_t j = 0; j < q; ++j) c[pk * m + int64_t(e) * q + j] = b->xpx[dlapackidx(ak, j)];
      } else {
        const int64_t se = eq.instoffset;
        for (int32_t j = 0; j < eq.ninst; ++j) c[pk * m + se + j] = b->xpx[dlapackidx(ak, eq.instpos[j])];
      }
    }
  }
  // ---- single-equation stages: no cross-equation moment products ----
  if (ctx->singleeq != 0)
    for (int64_t r = 0; r < m; ++r)
      for (int64_t s = 0; s < r; ++s)
        if (momenteq(r) != momenteq(s)) ctx->robust[dlapackidx(r, s)] = 0.0;
  dlapacksandwich(meat, c, ctx->robust, c, p, static_cast<int32_t>(m));
}

void fitrobustborder(OmbThreadCtx*, double* meat, int32_t p, int32_t rows) {
  // The estimates and multipliers solve [H R'; R 0] (d, l) = -(g, 0): the
  // restrictions hold exactly, so only the gradient g varies, and the
  // bordered inverse B gives cov(d, l) = B [M 0; 0 0] B.  The constraint
  // rows of the meat are zero; the multipliers' block is then Q M Q'
  // (Q the constraint rows of B), a variance that cannot be negative.
  for (int32_t i = 0; i < rows; ++i)
    for (int32_t j = 0; j <= p + i; ++j) meat[dlapackidx(p + i, j)] = 0.0;
}

namespace {

bool robustready(OmbThreadCtx* ctx) { return ctx->opt != nullptr && optslotfilled(ctx->opt, 33); }

// The bread of the sandwich: the optimizer's covariance with S = I, of order
// p + rows (a row per constraint bordering the parameters), the rows and
// columns of dropped parameters zero.  What it changes of S is put back;
// the block's parameter matrix holds the assembled cross-products after it.
std::vector<double> robustbread(OmbThreadCtx* ctx) {
  FitThreadAcc* b = ctx->accs + fitworker(ctx);
  const FitProblem& prob = *fitcurproblem(ctx);
  const int32_t p = ctx->problems[kProbMain].nparms;
  const int32_t n = static_cast<int32_t>(prob.parms.count);
  const int32_t neq = static_cast<int32_t>(prob.resfns.count);
  const int32_t order = p + fitoptnrows(ctx);
  const size_t sdoubles = size_t(neq) * (neq + 1) / 2;
  const std::vector<double> skept(ctx->s, ctx->s + sdoubles);
  fstsestimate(ctx, 'i', ctx->s);
  fstsaveparms(ctx, ctx->s);
  if (perequation(ctx) && ctx->methodcode == kFitCodeInst) fstcovparms(ctx);
  fstassemblegh(ctx);
  fitoptproject(ctx);
  fitoptcovar(ctx);
  // The block's arrays hold one bordering row, so the bread is formed in an
  // array of its own (the optimizer's matrix holds every row).
  const size_t count = size_t(order) * size_t(order + 1) / 2;
  std::vector<double> bread(count, 0.0);
  if (const double* opt = fitoptmatrix(ctx); opt != nullptr) std::copy(opt, opt + count, bread.begin());
  for (int32_t i = 0; i < n; ++i)
    if (b->status != nullptr && b->status[i] == '0') zerorowcol(bread.data(), i, n);
  std::copy(skept.begin(), skept.end(), ctx->s);
  return bread;
}

}  // namespace

void fitsystemleverage(OmbThreadCtx* ctx) {
  FitThreadAcc* b = ctx->accs + fitworker(ctx);
  const int32_t neq = static_cast<int32_t>(fitcurproblem(ctx)->resfns.count);
  if (ctx->levcov == 0 || ctx->sroot == nullptr || b->pmat == nullptr || !robustready(ctx)) {
    fitpassnoout(ctx, 'l', fitaccum);
    return;
  }
  // The stage's covariance, the optimizer's matrix and the sweep's S are
  // put back after the pass.
  const size_t ph = size_t(ctx->phsize) / sizeof(double);
  const std::vector<double> pkept(b->pmat, b->pmat + ph);
  std::vector<double> akept;
  if (b->amat != nullptr) akept.assign(b->amat, b->amat + ph);
  double* opt = fitoptmatrix(ctx);
  std::vector<double> optkept;
  const int64_t order = ctx->problems[kProbMain].nparms + fitoptnrows(ctx);
  const int64_t optsize = std::max<int64_t>(std::max(fitoptmatsize(ctx), 0) / 8, order * (order + 1) / 2);
  if (opt != nullptr) optkept.assign(opt, opt + optsize);
  const size_t sdoubles = size_t(neq) * (neq + 1) / 2;
  std::vector<double> ssavedkept;
  if (ctx->ssaved != nullptr) ssavedkept.assign(ctx->ssaved, ctx->ssaved + sdoubles);

  const std::vector<double> bread = robustbread(ctx);
  const int32_t p = ctx->problems[kProbMain].nparms;
  std::copy(bread.begin(), bread.begin() + int64_t(p) * (p + 1) / 2, b->pmat);
  std::fill(ctx->sroot, ctx->sroot + sdoubles, 0.0);
  for (int32_t e = 0; e < neq; ++e) ctx->sroot[dlapackidx(e, e)] = 1.0;
  fitpassnoout(ctx, 'l', fitaccum);

  std::copy(pkept.begin(), pkept.end(), b->pmat);
  if (!akept.empty()) std::copy(akept.begin(), akept.end(), b->amat);
  if (opt != nullptr) std::copy(optkept.begin(), optkept.end(), opt);
  if (!ssavedkept.empty()) std::copy(ssavedkept.begin(), ssavedkept.end(), ctx->ssaved);
}

void fitrobustcov(OmbThreadCtx* ctx) {
  // A back end without the reduction to the free directions (QUEM) cannot
  // give the sandwich: the step is skipped with a warning.
  if (!robustready(ctx)) {
    ombmsg(ctx->model->msgs, kZvLevelWarning, kOptMsgSlotSkipped, "heteroscedasticity-consistent covariance");
    std::atomic_ref<int32_t>(runopts(ctx)->warncount).fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const int64_t w = fitworker(ctx);
  FitThreadAcc* b = ctx->accs + w;
  const FitProblem& prob = *fitcurproblem(ctx);
  const int32_t p = ctx->problems[kProbMain].nparms;
  const int32_t neq = static_cast<int32_t>(prob.resfns.count);
  const int32_t rows = fitoptnrows(ctx);
  const size_t sbytes = size_t(neq) * (neq + 1) / 2 * sizeof(double);
  const std::vector<double> skept(ctx->s, ctx->s + sbytes / sizeof(double));
  auto puts = [&] { std::copy(skept.begin(), skept.end(), ctx->s); };
  if (ctx->savedpmat != nullptr) std::memcpy(ctx->savedpmat, b->pmat, size_t(ctx->phsize));

  // ---- bread ----
  const int32_t order = p + rows;
  const size_t count = size_t(order) * size_t(order + 1) / 2;
  const size_t kept = std::min(count, size_t(ctx->breadsize) / sizeof(double));
  const std::vector<double> bread = robustbread(ctx);
  std::vector<double> meatfull(count, 0.0), sandwich(count, 0.0);
  std::copy(bread.begin(), bread.begin() + int64_t(kept), ctx->bread);

  // ---- meat, in the block's parameter matrix ----
  double* meat = b->pmat;
  if (ctx->methodcode != kFitCodeInst) {
    for (size_t k = 0; k < sbytes / sizeof(double); ++k) ctx->s[k] = 1.0;
    fstsaveparms(ctx, ctx->s);
    std::memcpy(b->xpx, ctx->robust, size_t(ctx->cpsize));
    fstassemblegh(ctx);
    puts();
  } else {
    std::memset(b->pmat, 0, size_t(ctx->phsize));
    if (b->amat != nullptr) std::memset(b->amat, 0, size_t(ctx->phsize));
    fitrobustmeat(ctx, b, meat);
  }
  std::copy(meat, meat + std::min(count, size_t(dlapackidx(p, p) + 1)), meatfull.begin());
  fitrobustborder(ctx, meatfull.data(), p, rows);

  // ---- bread x meat x bread ----
  dlapacktriple(sandwich.data(), bread.data(), meatfull.data(), bread.data(), order);
  const size_t room = size_t(ctx->phsize) / sizeof(double);
  std::copy(sandwich.begin(), sandwich.begin() + int64_t(std::min(count, room)), b->pmat);
  if (b->amat != nullptr) std::copy(sandwich.begin(), sandwich.begin() + int64_t(std::min(count, room)), b->amat);
  if (rows != 0) {
    if (double* opt = fitoptmatrix(ctx)) {
      std::copy(sandwich.begin(), sandwich.end(), opt);
      for (int32_t i = 0; i < rows; ++i) opt[dlapackidx(p + i, p + i)] = -opt[dlapackidx(p + i, p + i)];
    }
  }
}

// ---------------------------------------------------------------------------
// Restriction summary
// ---------------------------------------------------------------------------

void fitparmsummary(OmbThreadCtx* ctx, double* weights, int32_t* counts, int32_t n, uint32_t use, uint32_t dep) {
  const int32_t rows = fitoptnrows(ctx);
  // Without a row-count array of the context the counts are kept here.
  std::vector<int32_t> local;
  if (counts == nullptr && rows > 0) {
    local.assign(size_t(rows), 0);
    counts = local.data();
  }
  if (weights != nullptr) std::fill(weights, weights + n, 0.0);
  for (int32_t i = 0; i < rows; ++i) {
    if (counts != nullptr) counts[i] = 0;
    if (fitoptconstatus(ctx, i) != '1') continue;
    int32_t c = 0;
    for (int32_t j = 0; j < n; ++j) c += fitoptconcoef(ctx, i, j) != 0.0;
    if (counts != nullptr) counts[i] = c;
  }
  if (weights != nullptr && counts != nullptr)
    for (int32_t i = 0; i < rows; ++i) {
      if (fitoptconstatus(ctx, i) != '1' || counts[i] == 0) continue;
      for (int32_t j = 0; j < n; ++j)
        if (fitoptconcoef(ctx, i, j) != 0.0) weights[j] += 1.0 / counts[i];
    }
  FitProblem* vm = &ctx->problems[kProbVariance];
  const bool withvm = use != 0 && vm->parms.count != 0 && ctx->gmm == 0 && ctx->methodcode != kFitCodeFiml &&
                      ctx->methodcode != kFitCodeLik;
  FitThreadAcc& b0 = ctx->accs[0];
  const int32_t p = fitcurproblem(ctx)->nparms;
  // Least squares and the instrumental methods (GMM too) weigh the
  // residuals by an S (or a V) formed at the point between their
  // iterations, before the back end has inverted the matrix of the point:
  // what it would drop is found here by a sweep of that matrix.
  const bool swept = (ctx->methodcode == kFitCodeLs || ctx->methodcode == kFitCodeInst) && vm->parms.count == 0;
  if (dep == 0 || !swept || b0.status == nullptr || b0.pmat == nullptr || p < 1) {
    ombparmdf(ctx, withvm ? vm : nullptr, dep);
    return;
  }
  // The parameters that are linearly dependent on the others are found by
  // a sweep of the matrix of the point (the cross-products between the
  // iterations, whatever status the back end gave the parameters at its
  // last inversion; at GMM's start the first step's covariance, whose
  // pivots drop the same parameters), in the order the stage's results find
  // them, so that the next S's (or V's) divisor counts only the parameters
  // estimated; and the stage's final rule applies to what the sweep drops:
  // a parameter that depends on none and that no active restriction takes
  // in has a derivative that is zero in every row used, and counts in no
  // equation.  A parameter that an active restriction takes in is left to
  // the restriction's share.
  auto* pool = static_cast<ZvPool*>(ctx->pool);
  DlaPackInv* ws = dlapackinvnew(pool, p, 0, nullptr, 0);
  if (ws == nullptr) {
    ombparmdf(ctx, withvm ? vm : nullptr, dep);
    return;
  }
  std::vector<double> matrix(b0.pmat, b0.pmat + dlapackidx(p - 1, p - 1) + 1);
  std::vector<char> flags(size_t(p) + 1, '1');
  std::memset(ws->flags, '0', size_t(p));
  if (dlapackinv(matrix.data(), nullptr, p, p, ws) == 0) std::copy(ws->flags, ws->flags + p, flags.begin());
  // A matrix not formed yet (zero, at the start from given estimates)
  // estimates nothing and tells nothing of the parameters it drops: they
  // are estimated again, as before the final rule.
  const bool formed = std::find(flags.begin(), flags.begin() + p, '1') != flags.begin() + p;
  for (int32_t i = 0; i < p && weights != nullptr && i < n; ++i)
    if (weights[i] != 0.0) flags[size_t(i)] = '1';
  dlapackinvfree(pool, ws);
  char* const status = b0.status;
  double* const pmat = b0.pmat;
  b0.status = flags.data();
  b0.pmat = matrix.data();
  ombparmdf(ctx, withvm ? vm : nullptr, formed ? kParmDfFinal : dep);
  b0.status = status;
  b0.pmat = pmat;
}

// ---------------------------------------------------------------------------
// General likelihood objective
// ---------------------------------------------------------------------------

void fitlikobjective(OmbThreadCtx* ctx) {
  const int64_t w = fitworker(ctx);
  FitThreadAcc* b = ctx->accs + w;
  const int32_t n = static_cast<int32_t>(ctx->problems[kProbMain].parms.count);
  b->objective = 0.0;
  if (b->likgrad != nullptr) std::fill(b->likgrad, b->likgrad + n, 0.0);
  for (int64_t s = ombblockfirst(ctx, w); s < ombblockend(ctx, w); ++s) {
    OmbSubTask& sub = ctx->subtasks[s];
    sub.objpart = 0.0;
    if (sub.likgrad != nullptr) std::fill(sub.likgrad, sub.likgrad + n, 0.0);
    if (sub.liksums != nullptr) sub.liksums[0] = sub.liksums[1] = 0.0;
  }
  const auto* rec = static_cast<const uint8_t*>(runopts(ctx)->likerec);
  int32_t kind = 0;
  if (rec != nullptr) std::memcpy(&kind, rec + 16, sizeof kind);
  if (kind == 1) {
    // the pass leaves the negative log-likelihood in the objective word;
    // the optimizers read the likelihood word
    fstlikpass(ctx);
    b->loglik = b->objective;
    return;
  }
  // The pass end adds the sub-tasks' sums on top of the worker's.
  fitpassarrays(ctx);
  FitPassCtx* pc = fitpassctx(ctx);
  if (pc != nullptr) pc->liksums[2 * w] = pc->liksums[2 * w + 1] = 0.0;
  fitpass(ctx, 'g', fitaccum);
  b->loglik = pc != nullptr ? pc->liksums[2 * w] : ombmissing();
  if (ctx->evaluating == 0 && b->sxpx != nullptr && b->xpx != nullptr) std::memcpy(b->sxpx, b->xpx, size_t(ctx->ressize));
  if (b->likgrad != nullptr) {
    b->gradnorm = dlanorm2(n, 1, b->likgrad);
    b->likgrad[n] = std::fabs(b->loglik);
  }
}

// ---------------------------------------------------------------------------
// Variance-model objective, one observation
// ---------------------------------------------------------------------------

int64_t fitobjpartobs(OmbModel* model, int64_t task) {
  OmbSubTask* u = ombsubtask(model, task);
  OmbThreadCtx* ctx = u->ctx;
  OmbTaskRec& rec = model->tasks[task];
  // The task's cursor of the main input holds its counts; the pass end adds them up.
  OmbObsCursor* cur = nullptr;
  if (model->datadescs != nullptr && model->datadescs[kDescMain] != nullptr)
    cur = static_cast<OmbDataDesc*>(model->datadescs[kDescMain])->cursors + task;
  auto countmissing = [&] { if (cur != nullptr) ++cur->missing; };
  auto countused = [&] { if (cur != nullptr) ++cur->used; };

  // ---- weight: _WEIGHT_ times the WEIGHT statement's variable, as the
  // observation screen of the mean runs takes it ----
  double wt = rec.weight;
  if (ombismissing(wt) || !(wt > 0.0) || wt > kWeightLimit) {
    countmissing();
    return 0;
  }
  const FitPassSub* ps = fitpasssub(u);
  if (const double* mult = ps != nullptr && ps->multiplier != nullptr ? ps->multiplier : u->weightaddr;
      mult != nullptr) {
    if (ombismissing(*mult) || !(*mult > 0.0) || *mult > kWeightLimit) return 0;
    wt *= *mult;
  }

  // ---- derivatives of the variance model ----
  const FitProblem& vm = ctx->problems[kProbVariance];
  FitSubProblem& slot = u->slots[kProbVariance];
  double* d = u->vec;
  for (int32_t k = 0; k < vm.ncols; ++k) {
    const double v = fiteqread(slot.colvec[k]);
    if (ombismissing(v) || std::fabs(v) >= kFitDerivLimit) {
      u->weight = 0.0;
      countmissing();
      return 0;
    }
    d[k] = v;
  }
  // The variance model is fitted on the observations of its mean equations:
  // one that lacks a value of any of them (the residual of an equation
  // without a variance equation, say) is none of them.
  if (double* const* mv = u->slots[kProbMain].colvec; mv != nullptr) {
    const double bound = kFitValueBound / std::sqrt(wt);
    for (int32_t k = 0; k < ctx->problems[kProbMain].ncols; ++k) {
      const double v = fiteqread(mv[k]);
      if (ombismissing(v) || std::fabs(v) >= bound) {
        u->weight = 0.0;
        countmissing();
        return 0;
      }
    }
  }

  // ---- objective: sum of w r^2/h + log h ----
  double obj = 0.0;
  const int32_t neq = static_cast<int32_t>(vm.resfns.count);
  // Word 1 of a variance equation's work record holds the mean equation's
  // residual, word 2 the "H." variance value (both bound addresses).
  auto valueat = [](const double* p) { return p != nullptr ? *p : ombmissing(); };
  for (int32_t e = 0; e < neq; ++e) {
    const double r = valueat(slot.eqwork[e].resfn), h = valueat(slot.eqwork[e].resid);
    if (ombismissing(r) || ombismissing(h) || std::fabs(r) > kFitResidLimit || h < kFitVarFloor) {
      countmissing();
      return 0;
    }
    // A weighted observation's error has the variance h / w, as in the mean
    // runs, which weigh its residual by w / h.
    obj += wt * r * r / h + std::log(h);
  }

  // ---- gradient row and scaled derivatives, into the sub-task's
  // cross-products (the pass end sums them; the run's gradient and Hessian
  // read them there) ----
  const FitProblem& curprob = *fitcurproblem(ctx);
  int32_t preveq = -1;
  double a = 0.0, bfac = 0.0;
  for (int32_t k = 0; k < curprob.nentries; ++k) {
    const int32_t e = vm.entryeq[k];
    if (e != preveq) {
      const double r = valueat(slot.eqwork[e].resfn), h = valueat(slot.eqwork[e].resid);
      a = (1.0 - wt * r * r / h) / h;
      bfac = (2.0 * wt * r * r / h - 1.0) / (h * h);
      preveq = e;
    }
    u->xpx[dlapackidx(vm.rescolstart, vm.entryparm[k])] += a * d[k];
    d[k] *= bfac;
  }
  for (int32_t k = 1; k <= curprob.nentries; ++k) {
    const double v = fiteqread(slot.colvec[k - 1]);
    if (v != 0.0) dlavaxpy(u->xpx + dlapackidx(k - 1, 0), u->xpx + dlapackidx(k - 1, 0), d, k, v);
  }
  u->objpart += obj;
  countused();
  return 0;
}

}  // namespace omb
