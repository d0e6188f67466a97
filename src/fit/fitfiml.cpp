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
#include <cmath>
#include <cstring>
#include <vector>

#include "dla/dla.h"
#include "fit/fit.h"
#include "fitstat/fitstat.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_model.h"
#include "omb_options.h"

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
      // Outer products of the scores need the per-observation score pass,
      // which this build lacks: report it rather than go on without a
      // Hessian.
      ombmsg(static_cast<ZvMessages*>(ctx->model->msgs), kZvLevelError, kFitMsgNotBuilt,
             "outer-product Hessian of the likelihood");
      ombseterror(ctx->model->runopts);
      return 1;
    default:
      break;
  }
  if (ctx->hessstore2 != nullptr) std::memcpy(ctx->hessstore2, acc->pmat, sizeof(double) * nb);
  if (acc->fimlres2 != nullptr && acc->resxpx != nullptr)
    std::memcpy(acc->fimlres2, acc->resxpx, sizeof(double) * packedsize(fp.resfns.count));
  return 0;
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
  ombmsg(static_cast<ZvMessages*>(ctx->model->msgs), kZvLevelError, kFitMsgNotBuilt,
         "outer-product covariance of the likelihood");
  ombseterror(ctx->model->runopts);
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
