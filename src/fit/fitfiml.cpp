// Full-information maximum likelihood at thread level: the concentrated
// objective with its gradient, the Hessian approximations by cross-products
// and by differences of analytic gradients, and the covariance alternatives
// computed after convergence.
//
// All of these run on the worker thread of a block and write only that
// block's accumulator B; the observation passes fan out to the part threads.
// Sub-task sums are added in increasing sub-task order so that a layout gives
// the same bits on every run.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "dla/dla.h"
#include "fit/fit.h"
#include "fitstat/fitstat.h"
#include "frame/data.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_data.h"
#include "omb_model.h"
#include "omb_options.h"
#include "sparse/solver/spssolver.h"
#include "zvprogram.h"

namespace omb {

// Generalized inverse of the parameter matrix into the covariance of the
// estimates (an optimizer-method slot).  Weak: the optimizer's estimation
// side replaces it; until then the covariance alternatives say it is missing.
__attribute__((weak)) int32_t fitoptginv(OmbThreadCtx* ctx) {
  ombmsg(static_cast<ZvMessages*>(ctx->model->msgs), kZvLevelError, kFitMsgNotBuilt,
         "generalized inverse of the parameter matrix");
  ombseterror(ctx->model->runopts);
  return 1;
}

namespace {

int64_t packedsize(int64_t n) { return n * (n + 1) / 2; }

struct Block {
  FitThreadAcc* acc;
  int64_t first, end;
};

Block blockof(OmbThreadCtx* ctx) {
  const int64_t w = std::max<int64_t>(ombthreadindex(ctx->model), 0);
  return {&ctx->accs[w], ombblockfirst(ctx, w), std::min<int64_t>(ombblockend(ctx, w), ctx->subcount)};
}

void clear(double* p, int64_t n) {
  if (p != nullptr && n > 0) std::memset(p, 0, sizeof(double) * static_cast<size_t>(n));
}

void add(double* to, const double* from, int64_t n) {
  if (to == nullptr || from == nullptr) return;
  for (int64_t i = 0; i < n; ++i) to[i] += from[i];
}

int32_t jacorder(const OmbThreadCtx* ctx) { return static_cast<int32_t>(ctx->endolist.count); }

// The parameter matrix is bordered: order n + 1, row n the gradient, the
// corner |objective|.
int64_t borderedsize(int32_t n) { return packedsize(int64_t{n} + 1); }

}  // namespace

// ---------------------------------------------------------------------------
// Concentrated objective
// ---------------------------------------------------------------------------

double fitfimlconcentrated(int64_t nused, int32_t g, int32_t k, double logjacsum, double* s, int32_t* pivots,
                           double tol) {
  if (nused < 1) return g * kFitHalfLog2PiE + logjacsum;
  double det[5] = {};
  dlabkinertia(k, tol, det, s, pivots);
  const double mantissa = det[0];
  const double exponent = det[1];
  const double n = static_cast<double>(nused);
  // t is the objective per observation less the constant: half the log
  // determinant of S less the mean log-Jacobian.
  double t;
  if (std::fabs(mantissa) > 0.0)
    t = (exponent * kFitLn10 + std::log(std::fabs(mantissa))) * 0.5 - logjacsum / n;
  else
    t = logjacsum;
  return n * (g * kFitHalfLog2PiE + t);
}

int32_t fitfimlfinish(OmbThreadCtx* ctx) {
  const Block blk = blockof(ctx);
  FitThreadAcc* acc = blk.acc;
  const FitProblem& fp = ctx->problems[kProbFiml];
  const int32_t n = fp.nparms;
  const int32_t e = static_cast<int32_t>(fp.resfns.count);
  const int64_t ns = packedsize(e);

  // ---- log-Jacobian sum and used count of the pass
  double logjac = 0.0;
  for (int64_t j = blk.first; j < blk.end; ++j)
    if (ctx->subtasks[j].liksums != nullptr) logjac += ctx->subtasks[j].liksums[0];
  acc->refcopy = acc->used;

  // ---- S from the residual cross-products (the leading block of the
  //      augmented ones), kept twice, and its inverse
  if (acc->resxpx != nullptr && acc->xpx != nullptr) std::memcpy(acc->resxpx, acc->xpx, sizeof(double) * ns);
  if (acc->sxpx != nullptr && acc->xpx != nullptr)
    std::memcpy(acc->sxpx, acc->xpx, sizeof(double) * packedsize(fp.ncols));
  double* sinv = acc->fimlres1;
  double* scopy = acc->fimlres2;
  double* grad = acc->likgrad;
  if (sinv == nullptr || grad == nullptr || acc->xpx == nullptr) {
    // The FIML arrays were not made: nothing can be evaluated.
    ombseterror(ctx->model->runopts);
    acc->objective = ombmissing();
    return 1;
  }
  fstsestimate(ctx, 'f', sinv);
  if (scopy != nullptr) std::memcpy(scopy, sinv, sizeof(double) * ns);
  std::vector<double> sdet(sinv, sinv + ns);
  fstsinverse(ctx, sinv, ctx->singleeq != 0 ? 1u : 0u, ctx->noprint == 0 ? 1u : 0u);

  // ---- gradient: S^-1-weighted residual-derivative cross-products plus the
  //      Jacobian trace terms that the pass left per sub-task
  fitfimlsinvterms(static_cast<const FitFimlParm*>(ctx->fimlparmrecs), n, sinv, acc->xpx, e, grad);
  for (int64_t j = blk.first; j < blk.end; ++j) add(grad, ctx->subtasks[j].likgrad, n);

  // ---- objective
  std::vector<int32_t> pivots(static_cast<size_t>(std::max(e, 1)));
  const double objective = fitfimlconcentrated(acc->used, jacorder(ctx), e, logjac, sdet.data(), pivots.data(),
                                               ctx->model->runopts->singulartol);
  acc->objective = objective;
  acc->gradnorm = dlanorm2(n, 1, grad);
  grad[n] = std::fabs(objective);
  return 0;
}

int32_t fitfimlobjective(OmbThreadCtx* ctx) {
  const Block blk = blockof(ctx);
  FitThreadAcc* acc = blk.acc;
  FitProblem& fp = ctx->problems[kProbFiml];
  const int32_t n = fp.nparms;
  const int64_t nx = packedsize(fp.ncols);

  // ---- clear B and the block's sub-tasks
  clear(acc->likgrad, n + 1);
  clear(acc->xpx, nx);
  acc->objective = 0.0;
  for (int64_t j = blk.first; j < blk.end; ++j) {
    OmbSubTask& sub = ctx->subtasks[j];
    if (sub.liksums != nullptr) sub.liksums[0] = 0.0;
    clear(sub.xpx, nx);
    clear(sub.likgrad, n);
  }
  if (ctx->model->methodopts->fimlhess == 'g') {
    const auto* const* blocks = reinterpret_cast<FitEqBlock* const*>(ctx->fimlblocks);
    const int32_t g = jacorder(ctx);
    for (int32_t i = 0; blocks != nullptr && ctx->fimlblockcounts != nullptr && i < n; ++i) {
      for (int32_t b = 0; b < ctx->fimlblockcounts[i]; ++b) {
        if (acc->fimlblocks != nullptr && acc->fimlblocks[i] != nullptr)
          clear(static_cast<double**>(acc->fimlblocks[i])[b], g);
        for (int64_t j = blk.first; j < blk.end; ++j) {
          void** sb = ctx->subtasks[j].fimlblocks;
          if (sb != nullptr && sb[i] != nullptr) clear(static_cast<double**>(sb[i])[b], g);
        }
      }
    }
  }

  if (ctx->problems[kProbVariance].resfns.count == 0) {
    fitpass(ctx, 'f', fitaccum);
    return fitfimlfinish(ctx);
  }

  // ---- modelled variances: the pass forms the whole objective
  for (uint32_t q = 0; q < fp.resfns.count; ++q) {
    fp.eqrecs[q].statsum = 0.0;
    fp.eqrecs[q].statsum2 = 0.0;
  }
  fitpass(ctx, 'p', fitaccum);
  double lik = 0.0;
  for (int64_t j = blk.first; j < blk.end; ++j) {
    add(acc->likgrad, ctx->subtasks[j].likgrad, n);
    if (ctx->subtasks[j].liksums != nullptr) lik += ctx->subtasks[j].liksums[0];
  }
  if (acc->sxpx != nullptr && acc->xpx != nullptr) std::memcpy(acc->sxpx, acc->xpx, sizeof(double) * nx);
  acc->refcopy = acc->used;
  acc->objective = lik + jacorder(ctx) * kFitHalfLog2Pi * static_cast<double>(std::max<int64_t>(acc->used, 1));
  acc->gradnorm = dlanorm2(n, 1, acc->likgrad);
  acc->likgrad[n] = std::fabs(acc->objective);
  return 0;
}

// ---------------------------------------------------------------------------
// Hessian approximations
// ---------------------------------------------------------------------------

void fitfimlcross(OmbThreadCtx* ctx) {
  const Block blk = blockof(ctx);
  FitThreadAcc* acc = blk.acc;
  const int32_t n = ctx->problems[kProbFiml].nparms;
  for (int64_t j = blk.first; j < blk.end; ++j) clear(ctx->subtasks[j].pmat, ctx->phsize / 8);
  fitpass(ctx, ctx->problems[kProbVariance].resfns.count != 0 ? 'P' : 'h', fitaccum);
  // B's gradient stays the objective's: the pass leaves in each sub-task only
  // the terms of its last observation, which are no gradient of anything.
  for (int64_t j = blk.first; j < blk.end; ++j) add(acc->pmat, ctx->subtasks[j].pmat, packedsize(n));
}

void fitfimlfdrows(OmbThreadCtx* ctx, const double* g0, int32_t (*objective)(OmbThreadCtx*)) {
  const Block blk = blockof(ctx);
  FitThreadAcc* acc = blk.acc;
  const int32_t n = ctx->problems[kProbFiml].nparms;
  double* h = acc->pmat;
  if (ctx->subcount < 1 || h == nullptr) return;
  const FitParmSlot* first = ctx->subtasks[0].slots[kProbFiml].parms;
  for (int32_t i = 0; i < n && first != nullptr; ++i) {
    const double x = first[i].kept;
    double s = kFitFdStep * x;
    if (s == 0.0) s = kFitFdStep;
    auto put = [&](double v) {
      for (int32_t j = 0; j < ctx->subcount; ++j) {
        FitParmSlot* p = ctx->subtasks[j].slots[kProbFiml].parms;
        if (p != nullptr && p[i].addr != nullptr) *p[i].addr = v;
      }
    };
    put(x + s);
    objective(ctx);
    put(x);
    for (int32_t j = 0; j < n; ++j) {
      const double d = (acc->likgrad[j] - g0[j]) / s;
      if (j == i)
        h[dlapackidx(i, i)] = d;
      else
        h[dlapackidx(i, j)] += 0.5 * d;
    }
  }
  objective(ctx);
}

void fitfimlfdhess(OmbThreadCtx* ctx) {
  const uint8_t saved = ctx->noprint;
  ctx->noprint = 1;
  const FitThreadAcc* acc = blockof(ctx).acc;
  const int32_t n = ctx->problems[kProbFiml].nparms;
  std::vector<double> g0(static_cast<size_t>(n));
  for (int32_t j = 0; j < n; ++j) g0[static_cast<size_t>(j)] = acc->pmat[dlapackidx(n, j)];
  fitfimlfdrows(ctx, g0.data(), fitfimlobjective);
  ctx->noprint = saved;
}

int32_t fitfimlgradient(OmbThreadCtx* ctx) {
  const Block blk = blockof(ctx);
  FitThreadAcc* acc = blk.acc;
  const FitProblem& fp = ctx->problems[kProbFiml];
  const int32_t n = fp.nparms;
  const int64_t nb = borderedsize(n);
  clear(acc->pmat, nb);
  clear(acc->xpx, packedsize(fp.ncols));
  for (int64_t j = blk.first; j < blk.end; ++j) clear(ctx->subtasks[j].xpx, packedsize(fp.ncols));

  // ---- border: the gradient and |objective|
  for (int32_t j = 0; j < n; ++j) acc->pmat[dlapackidx(n, j)] = acc->likgrad[j];
  acc->pmat[dlapackidx(n, n)] = std::fabs(acc->objective);

  switch (ctx->model->methodopts->fimlhess) {
    case 'c':
      fitfimlcross(ctx);
      break;
    case 'h':
      fitfimlfdhess(ctx);
      break;
    case 'g':
      fitfimlouter(ctx);
      if (ombtesterror(ctx->model->runopts) != 0) return 1;
      break;
    default:
      break;
  }
  if (ctx->hessstore2 != nullptr) std::memcpy(ctx->hessstore2, acc->pmat, sizeof(double) * nb);
  if (acc->fimlres2 != nullptr && acc->resxpx != nullptr)
    std::memcpy(acc->fimlres2, acc->resxpx, sizeof(double) * packedsize(fp.resfns.count));
  return 0;
}

// ---------------------------------------------------------------------------
// Outer-product Hessian
//
// The concentrated likelihood's gradient for parameter p is
//   sum_t r_t' S^-1 dr_t/dp  -  sum_t tr(J_t^-1 dJ_t/dp).
// The trace term is carried into the observations as an adjustment of the
// residual derivatives: with x_t = J_t^-1 r_t and D = dJ_t/dp,
//   z_t = dr_t/dp - D x_t,
// so that sum_t r_t' S^-1 z_t is the gradient whenever D J^-1 does not vary
// over the observations (exactly so for a system linear in its endogenous
// variables, where z_t is the derivative with every endogenous variable
// replaced by its reduced-form prediction).  One adjusted derivative is kept
// per derivative triple (equation e, derivative index a, parameter p); the
// Hessian approximation is then
//   H(p_i, p_j) = sum over triples i, j of S^-1(e_i, e_j) C(a_i, a_j),
// C the weighted cross-products of the adjusted derivatives: the expected
// outer product of the observation scores.
// ---------------------------------------------------------------------------

namespace {

// Value of the program symbol for the sub-task's instance (missing when the
// program has no address for it).
double progvalue(const OmbSubTask* sub, ZvSymbol* sym) {
  auto* prog = static_cast<ZvProgram*>(sub->ctx->model->program);
  if (prog == nullptr || sym == nullptr) return ombmissing();
  const double* addr = prog->address(prog, sym, sub->instance, 0);
  return addr != nullptr ? *addr : ombmissing();
}

// Column of the Jacobian that a derivative block differentiates.
int32_t blockcolumn(const OmbThreadCtx* ctx, const FitEqBlock& blk) {
  const auto* pat = static_cast<const FitPattern*>(ctx->jacpattern);
  if (pat != nullptr && pat->colindex != nullptr && blk.entry >= 0 &&
      static_cast<uint32_t>(blk.entry) < pat->entries.count)
    return static_cast<int32_t>(pat->colindex[blk.entry]);
  return blk.entry;
}

}  // namespace

int32_t fitfimlscore(OmbSubTask* sub, double w) {
  OmbThreadCtx* ctx = sub->ctx;
  const FitProblem& fp = ctx->problems[kProbFiml];
  const int32_t e = static_cast<int32_t>(fp.resfns.count);
  const int32_t nt = ctx->ntriples;
  const auto* teq = static_cast<const int32_t*>(ctx->triples[0]);
  const auto* tidx = static_cast<const int32_t*>(ctx->triples[1]);
  const auto* tparm = static_cast<const int32_t*>(ctx->triples[2]);
  const auto* const* blocks = reinterpret_cast<FitEqBlock* const*>(ctx->fimlblocks);
  SpsLinSolver* solver = sub->solver;
  const double* row = sub->vec;
  double* z = sub->fimlvec2;
  if (teq == nullptr || tidx == nullptr || tparm == nullptr || solver == nullptr || row == nullptr || z == nullptr ||
      sub->xpx == nullptr || solver->n != e)
    return 1;

  // ---- x = J^-1 r, J factored for this observation
  if (fitjacfactor(sub) != 0) return 1;
  double* x = z + nt;
  std::copy(row, row + e, x);
  solver->solve(solver, x, x);

  // ---- adjusted derivatives
  const double bound = kFitValueBound / std::sqrt(w);
  for (int32_t a = 0; a < nt; ++a) {
    const int32_t eq = teq[a], p = tparm[a];
    double v = row[fp.entrycol != nullptr ? fp.entrycol[tidx[a]] : e + tidx[a]];
    for (int32_t b = 0; p >= 0 && blocks != nullptr && blocks[p] != nullptr && b < ctx->fimlblockcounts[p]; ++b) {
      const FitEqBlock& blk = blocks[p][b];
      const int32_t c = blockcolumn(ctx, blk);
      if (c < 0 || c >= e) continue;
      for (int32_t k = 0; k < blk.fill; ++k) {
        if (blk.aux[k] != eq) continue;
        const double d = progvalue(sub, reinterpret_cast<ZvSymbol*>(blk.items[k]));
        if (ombismissing(d) || std::fabs(d) > kFitJacHuge) return 1;
        v -= d * x[c];
      }
    }
    if (ombismissing(v) || !(std::fabs(v) < bound)) return 1;
    z[a] = v;
  }

  // ---- commit w z z'
  double* h = sub->xpx;
  for (int32_t i = 0; i < nt; ++i) {
    const double c = w * z[i];
    if (c == 0.0) continue;
    double* hrow = h + packedsize(i);
    for (int32_t j = 0; j <= i; ++j) hrow[j] += c * z[j];
  }
  return 0;
}

void fitfimlouterassemble(OmbThreadCtx* ctx) {
  FitThreadAcc* acc = blockof(ctx).acc;
  const int32_t nt = ctx->ntriples;
  const auto* teq = static_cast<const int32_t*>(ctx->triples[0]);
  const auto* tidx = static_cast<const int32_t*>(ctx->triples[1]);
  const auto* tparm = static_cast<const int32_t*>(ctx->triples[2]);
  const double* sinv = acc->fimlres1;
  const double* cross = acc->xpx;
  double* h = acc->pmat;
  if (teq == nullptr || sinv == nullptr || cross == nullptr || h == nullptr) return;
  for (int32_t i = 0; i < nt; ++i) {
    if (tparm[i] < 0) continue;
    for (int32_t j = 0; j <= i; ++j) {
      if (tparm[j] < 0) continue;
      // Pairs j > i are not visited: on the diagonal of H they count twice.
      const double f = tparm[i] == tparm[j] && i != j ? 2.0 : 1.0;
      h[dlapackidx(tparm[i], tparm[j])] += f * sinv[dlapackidx(teq[i], teq[j])] * cross[dlapackidx(tidx[i], tidx[j])];
    }
  }
}

int64_t fitfimlzobs(OmbModel* model, int64_t k) {
  OmbSubTask* sub = ombsubtask(model, k);
  if (sub == nullptr) return 0;
  FitPassSub* ps = fitpasssub(sub);
  auto* desc = model->datadescs != nullptr ? static_cast<OmbDataDesc*>(model->datadescs[kDescMain]) : nullptr;
  OmbObsCursor* cur = desc != nullptr && desc->cursors != nullptr ? &desc->cursors[sub->taskid] : nullptr;
  if (fitobsscreen(sub) != 0 || fitfimlscore(sub, sub->weight) != 0) {
    sub->weight = 0.0;
    if (cur != nullptr) cur->missing += 1;
    return 0;
  }
  if (cur != nullptr) {
    cur->used += 1;
    cur->missingatlast = cur->missing;
  }
  if (ps != nullptr) ps->weightsum += sub->weight;
  return 0;
}

void fitfimlouter(OmbThreadCtx* ctx) {
  const Block blk = blockof(ctx);
  FitThreadAcc* acc = blk.acc;
  const FitProblem& fp = ctx->problems[kProbFiml];
  const int32_t n = fp.nparms;
  const int64_t nx = ctx->cpsize / 8;

  // ---- the screen copies the FIML row of every observation into the
  //      sub-task's row, as for the objective
  FitPassCtx* pc = ctx->triples[0] != nullptr ? fitpassctx(ctx) : nullptr;
  if (pc == nullptr && ctx->triples[0] != nullptr && fitpassarrays(ctx) != 0) pc = fitpassctx(ctx);
  if (pc == nullptr) {
    ombmsg(static_cast<ZvMessages*>(ctx->model->msgs), kZvLevelError, kFitMsgNotBuilt,
           "outer-product tables of the likelihood");
    ombseterror(ctx->model->runopts);
    return;
  }
  // Every worker of the context writes the same length: once, atomically.
  std::atomic_ref<int32_t> outlen(pc->outlen);
  if (outlen.load(std::memory_order_relaxed) != fp.ncols) outlen.store(fp.ncols, std::memory_order_relaxed);
  for (int64_t j = blk.first; j < blk.end; ++j) {
    OmbSubTask& sub = ctx->subtasks[j];
    FitPassSub* ps = fitpasssub(&sub);
    if (ps != nullptr) {
      ps->outlist = sub.slots[kProbFiml].colvec;
      ps->outrow = sub.vec;
    }
    clear(sub.xpx, nx);
  }
  clear(acc->xpx, nx);

  // ---- cross-products of the adjusted derivatives, then H; the counts and
  //      the objective stay those of the evaluation
  const int64_t used = acc->used, missing = acc->missing;
  const double weight = acc->weighttotal, objective = acc->objective;
  fitpass(ctx, 'z', fitfimlzobs);
  fitfimlouterassemble(ctx);
  acc->used = used;
  acc->missing = missing;
  acc->weighttotal = weight;
  acc->objective = objective;
  if (ctx->hessstore2 != nullptr && acc->pmat != nullptr)
    std::memcpy(ctx->hessstore2, acc->pmat, sizeof(double) * static_cast<size_t>(borderedsize(n)));
}

// ---------------------------------------------------------------------------
// Set-up of the outer-product tables (from the work-array set-up)
// ---------------------------------------------------------------------------

void fitfimlsetup(OmbThreadCtx* ctx) {
  OmbModel* model = ctx->model;
  const FitProblem& fp = ctx->problems[kProbFiml];
  const int32_t g = jacorder(ctx);
  const int32_t neq = static_cast<int32_t>(fp.resfns.count);
  const int32_t nder = fp.nentries;
  const int64_t nw = std::max<int64_t>(1, ombnblocks(model));
  auto failed = [&] { return ombtesterror(model->runopts) != 0; };

  // ---- 1. sizes: the cross-products also hold the adjusted derivatives'
  //      (order: derivative count), which the FIML row (order g + derivative
  //      count) already bounds
  if (ctx->cpsize < fitpackedbytes(std::max(g, nder))) {
    ombmsg(static_cast<ZvMessages*>(model->msgs), kZvLevelError, kFitMsgNotBuilt,
           "cross-products of the outer-product Hessian");
    ombseterror(model->runopts);
    return;
  }
  for (int64_t w = 0; w < nw; ++w) {
    ctx->accs[w].fimlres1 = static_cast<double*>(fitalloc(ctx, ctx->ressize, kSizeResid));
    ctx->accs[w].fimlres2 = static_cast<double*>(fitalloc(ctx, ctx->ressize, kSizeResid));
  }
  // The sub-task's score vector: the adjusted derivatives, then J^-1 r.
  for (int32_t s = 0; s < ctx->subcount; ++s) {
    OmbSubTask& sub = ctx->subtasks[s];
    if (sub.fimlvec2 == nullptr || ctx->fimlcolbound < nder + g)
      sub.fimlvec2 = static_cast<double*>(fitalloc(ctx, 8 * (int64_t{nder} + g + 1), kSizeVectors));
  }
  if (failed()) return;

  // ---- 2. the triples (equation, derivative index, parameter)
  auto* teq = static_cast<int32_t*>(fitalloc(ctx, 4 * int64_t{nder}, kSizeEntryMaps));
  auto* tidx = static_cast<int32_t*>(fitalloc(ctx, 4 * int64_t{nder}, kSizeEntryMaps));
  auto* tparm = static_cast<int32_t*>(fitalloc(ctx, 4 * int64_t{nder}, kSizeEntryMaps));
  if (failed()) return;
  int32_t a = 0;
  for (int32_t e = 0; e < neq && fp.eqrecs != nullptr; ++e) {
    const FitEqRec& eq = fp.eqrecs[e];
    for (int32_t k = 0; k < eq.nentries && a < nder; ++k, ++a) {
      teq[a] = e;
      tidx[a] = a;
      tparm[a] = eq.entries[k].index;
    }
  }
  ctx->triples[0] = teq;
  ctx->triples[1] = tidx;
  ctx->triples[2] = tparm;
  ctx->ntriples = a;

  // ---- 4. per-parameter solved derivative columns (g doubles per block)
  const auto* const* blocks = reinterpret_cast<FitEqBlock* const*>(ctx->fimlblocks);
  for (int32_t i = 0; blocks != nullptr && ctx->fimlblockcounts != nullptr && i < fp.nparms; ++i) {
    for (int32_t b = 0; b < ctx->fimlblockcounts[i]; ++b) {
      for (int64_t w = 0; w < nw; ++w)
        if (ctx->accs[w].fimlblocks != nullptr && ctx->accs[w].fimlblocks[i] != nullptr)
          static_cast<double**>(ctx->accs[w].fimlblocks[i])[b] =
              static_cast<double*>(fitalloc(ctx, 8 * int64_t{g}, kSizeVectors));
      for (int32_t s = 0; s < ctx->subcount; ++s)
        if (ctx->subtasks[s].fimlblocks != nullptr && ctx->subtasks[s].fimlblocks[i] != nullptr)
          static_cast<double**>(ctx->subtasks[s].fimlblocks[i])[b] =
              static_cast<double*>(fitalloc(ctx, 8 * int64_t{g}, kSizeVectors));
      if (failed()) return;
    }
  }
}

// ---------------------------------------------------------------------------
// Covariance alternatives after convergence
// ---------------------------------------------------------------------------

void fitfimlcovc(OmbThreadCtx* ctx) {
  const Block blk = blockof(ctx);
  FitThreadAcc* acc = blk.acc;
  clear(acc->pmat, borderedsize(ctx->problems[kProbFiml].nparms));
  for (int64_t j = blk.first; j < blk.end; ++j) clear(ctx->subtasks[j].pmat, ctx->phsize / 8);
  ctx->fimlcovbusy = 1;
  fitpass(ctx, 'h', fitaccum);
  ctx->fimlcovbusy = 0;
  // Pass-end reduces the outer products itself only under the outer-product
  // letter; otherwise they are added here, in sub-task order.
  if (ctx->model->methodopts->fimlhess != 'g')
    for (int64_t j = blk.first; j < blk.end; ++j) add(acc->pmat, ctx->subtasks[j].pmat, packedsize(ctx->problems[kProbFiml].nparms));
  fitoptginv(ctx);
}

void fitfimlcovg(OmbThreadCtx* ctx) {
  // The scores need S^-1 of the point whose covariance is wanted: the last
  // evaluation may have been a trial point of the optimizer.
  const uint8_t saved = ctx->noprint;
  ctx->noprint = 1;
  fitfimlobjective(ctx);
  ctx->noprint = saved;
  if (ombtesterror(ctx->model->runopts) != 0) return;
  const Block blk = blockof(ctx);
  FitThreadAcc* acc = blk.acc;
  clear(acc->pmat, borderedsize(ctx->problems[kProbFiml].nparms));
  fitfimlouter(ctx);
  fitoptginv(ctx);
}

void fitfimlcovh(OmbThreadCtx* ctx) {
  const uint8_t saved = ctx->noprint;
  ctx->noprint = 1;
  fitfimlobjective(ctx);
  FitThreadAcc* acc = blockof(ctx).acc;
  const int32_t n = ctx->problems[kProbFiml].nparms;
  std::vector<double> g0(acc->likgrad, acc->likgrad + n);
  clear(acc->pmat, borderedsize(n));
  fitfimlfdrows(ctx, g0.data(), fitfimlobjective);
  ctx->noprint = saved;
  fitoptginv(ctx);
}

}  // namespace omb
