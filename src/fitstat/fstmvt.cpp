// Multivariate t likelihood: the objective and gradient of a likelihood
// stage whose errors follow a multivariate t distribution, evaluated in two
// observation passes (cross-products of the standardised residuals and their
// derivatives in each sub-task's crossproducts accumulator, read back by
// name; then the t terms against S^-1) and the per-observation terms of the
// accumulation kernel's mode 't'.  The set-up of its tables is in
// fstmvtsetup.cpp.
//
// A worker writes only its own FstMvtWork and accumulator; the sub-tasks of
// its block write their own FstMvtSub.  The pass-end forms each of their sums
// block by block of observations (fitblockcombine) and leaves the total in
// the block's first sub-task, -0.0 in the others, so the sums below come out
// with the same bits whatever the number of tasks.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "dla/dla.h"
#include "fit/fitcalls.h"
#include "pass/fitrecords.h"
#include "fitstat/fitstat.h"
#include "frame/data.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_model.h"
#include "omb_options.h"
#include "prb/prb.h"
#include "zvprogram.h"

namespace omb {

namespace {

constexpr double kLnPi = 1.1447298858494002;

int64_t packedsize(int64_t n) { return n * (n + 1) / 2; }

void clear(double* p, int64_t n) {
  if (p != nullptr && n > 0) std::memset(p, 0, sizeof(double) * static_cast<size_t>(n));
}

int64_t workerof(const OmbThreadCtx* ctx) { return std::max<int64_t>(ombthreadindex(ctx->model), 0); }

FstMvtWork* workof(const OmbSubTask* sub) {
  const auto* mv = static_cast<const FstMvt*>(sub->ctx->mvt);
  const int64_t nb = std::max<int64_t>(ombnblocks(sub->ctx->model), 1);
  return &mv->works[std::min<int64_t>(std::max<int64_t>(ombsubblock(sub), 0), nb - 1)];
}

double readvalue(const double* addr) { return addr != nullptr ? *addr : ombmissing(); }

void fail(FitThreadAcc* acc) { acc->objective = DBL_MAX; }

// Cholesky factor of packed a (order m) in place; false when a pivot is not
// above tol times its diagonal element (a numerically singular a).  log det a
// into *logdet.
bool cholesky(double* a, int32_t m, double tol, double* logdet) {
  double ld = 0.0;
  for (int32_t k = 0; k < m; ++k) {
    double* rowk = a + packedsize(k);
    for (int32_t j = 0; j <= k; ++j) {
      const double* rowj = a + packedsize(j);
      double v = rowk[j];
      for (int32_t l = 0; l < j; ++l) v -= rowk[l] * rowj[l];
      if (j < k) {
        rowk[j] = v / rowj[j];
      } else {
        if (!(v > tol * rowk[k]) || !(v > 0.0)) return false;
        rowk[k] = std::sqrt(v);
        ld += std::log(v);
      }
    }
  }
  *logdet = ld;
  return true;
}

// Inverse of packed a (order m) from its Cholesky factor l: column by column
// with forward and back substitution.  work: m doubles.
void cholinverse(const double* l, int32_t m, double* inv, double* work) {
  for (int32_t c = 0; c < m; ++c) {
    for (int32_t i = 0; i < m; ++i) {
      double v = i == c ? 1.0 : 0.0;
      for (int32_t k = 0; k < i; ++k) v -= l[packedsize(i) + k] * work[k];
      work[i] = v / l[packedsize(i) + i];
    }
    for (int32_t i = m - 1; i >= 0; --i) {
      double v = work[i];
      for (int32_t k = i + 1; k < m; ++k) v -= l[packedsize(k) + i] * work[k];
      work[i] = v / l[packedsize(i) + i];
    }
    for (int32_t i = c; i < m; ++i) inv[packedsize(i) + c] = work[i];
  }
}

// True when equation i has a variance equation: its errors, divided by the
// square root of that variance, have unit scale.
bool hasvariance(const FstMvt* mv, int32_t i) {
  return mv->subs != nullptr && mv->subs[0].hvals != nullptr && mv->subs[0].hvals[i] != nullptr;
}

// The scale d_i of equation i in the shape matrix D R D of the standardised
// errors (R their correlations): 1 for an equation whose variance equation
// gives its scale, else the standard deviation s_i of its residuals, whose
// scale the data estimate.
double shapescale(const FstMvt* mv, const FstMvtWork& wk, int32_t i) {
  return hasvariance(mv, i) ? 1.0 : wk.stdevs[i];
}

}  // namespace

// ---------------------------------------------------------------------------
// One observation (mode 't')
// ---------------------------------------------------------------------------

int32_t fstmvtobs(OmbSubTask* sub, double w, const FstJacobian& jac) {
  OmbThreadCtx* ctx = sub->ctx;
  auto* mv = static_cast<FstMvt*>(ctx->mvt);
  if (mv == nullptr || mv->subs == nullptr || mv->works == nullptr) {
    ombmsg(static_cast<ZvMessages*>(ctx->model->msgs), kZvLevelError, kFitMsgNotBuilt,
           "multivariate t likelihood tables");
    ombseterror(ctx->model->runopts);
    return 1;
  }
  FstMvtSub& ms = mv->subs[sub - ctx->subtasks];
  FstMvtWork* wk = workof(sub);
  const int32_t m = mv->m, q = mv->q, c = m + q;
  if (ms.vals == nullptr || ms.row == nullptr || ms.sscp == nullptr) return 1;

  // ---- the row, scaled by the square root of the weight.  Both passes
  //      screen every value against the kernel's bound, so that they use
  //      the same observations; the accumulator's own bound is wider.
  const double sw = std::sqrt(w);
  const double bound = kFitValueBound / sw;
  double* row = ms.row;
  for (int32_t i = 0; i < c; ++i) {
    const double v = readvalue(ms.vals[i]);
    if (ombismissing(v) || !(std::fabs(v) < bound)) return 1;
    row[i] = sw * v;
  }
  if (wk->phase == 0) return fstsscpadd(ms.sscp, nullptr, ms.vals, w, 1.0) > 0.0 ? 0 : 1;

  // ---- Jacobian terms (only for a model with endogenous variables)
  double* g = ms.gwork;
  const int32_t np = mv->nparms;
  std::fill(g, g + np, 0.0);
  double ld = 0.0;
  if (sub->solver != nullptr && ctx->jacpattern != nullptr) {
    if (jac.factor(sub) != 0) return 1;
    if (jac.grad(sub, g) != 0) return 1;
    ld = jac.logdet(sub);
    if (ombismissing(ld) || !std::isfinite(ld)) return 1;
  }

  // ---- variances
  double lnh = 0.0;
  for (int32_t i = 0; ms.hvals != nullptr && i < m; ++i) {
    if (ms.hvals[i] == nullptr) continue;  // an equation without a variance equation
    const double h = readvalue(ms.hvals[i]);
    if (ombismissing(h) || h < kFitVarFloor || h > kFitLikBound) return 1;
    lnh += std::log(h);
  }
  for (int32_t k = 0; k < mv->nh; ++k) {
    const double d = readvalue(ms.hderivs[k]);
    const double h = readvalue(ms.hvals != nullptr ? ms.hvals[mv->hentries[k].eq] : nullptr);
    if (ombismissing(d) || ombismissing(h) || std::fabs(d) > kFitLikBound) return 1;
  }

  // ---- t = S^-1 u, Q = u' t
  const double nu = readvalue(ms.nu);
  double t[64];
  std::vector<double> tbig;
  double* tv = t;
  if (m > 64) {
    tbig.resize(static_cast<size_t>(m));
    tv = tbig.data();
  }
  double quad = 0.0;
  for (int32_t i = 0; i < m; ++i) {
    double v = 0.0;
    for (int32_t j = 0; j < m; ++j) v += wk->sinv[dlapackidx(i, j)] * row[j];
    tv[i] = v;
    quad += v * row[i];
  }
  const double a = 1.0 + quad / nu;
  if (!(a > 0.0) || !std::isfinite(a)) return 1;
  const double k1 = (nu + m) / (nu + quad);

  // ---- commit
  ms.sums[0] += std::log(a);
  ms.sums[1] += k1 * quad;
  double l = -ld + 0.5 * lnh;
  if (w != 1.0) l -= 0.5 * m * std::log(w);
  ms.sums[2] += l;
  for (int32_t i = 0; i < np; ++i) ms.grad[i] += g[i];
  for (int32_t k = 0; k < q; ++k) {
    const FstMvtEntry& en = mv->entries[k];
    if (en.parm >= 0 && en.parm < np) ms.grad[en.parm] += k1 * tv[en.eq] * row[m + k];
  }
  for (int32_t k = 0; k < mv->nh; ++k) {
    const FstMvtEntry& en = mv->hentries[k];
    if (en.parm >= 0 && en.parm < np)
      ms.grad[en.parm] += 0.5 * readvalue(ms.hderivs[k]) / readvalue(ms.hvals[en.eq]);
  }
  dlapackrank1(tv, m, k1, ms.tt);
  return 0;
}

// ---------------------------------------------------------------------------
// The evaluation
// ---------------------------------------------------------------------------

int32_t fstmvtbegin(OmbThreadCtx* ctx) {
  const int64_t w = workerof(ctx);
  FitThreadAcc* acc = &ctx->accs[w];
  auto* mv = static_cast<FstMvt*>(ctx->mvt);
  acc->objective = 0.0;
  if (mv == nullptr || mv->subs == nullptr || mv->works == nullptr || ctx->subcount < 1) {
    fail(acc);
    return 1;
  }
  FstMvtWork& wk = mv->works[w];
  wk.phase = 0;
  const int64_t first = ombblockfirst(ctx, w);
  const int64_t end = std::min<int64_t>(ombblockend(ctx, w), ctx->subcount);
  const double nu = readvalue(mv->subs[std::max<int64_t>(first, 0)].nu);
  if (ombismissing(nu) || !(nu > 0.0)) {
    fail(acc);
    return 1;
  }
  clear(acc->likgrad, mv->nparms);
  for (int64_t j = first; j < end; ++j) {
    FstMvtSub& ms = mv->subs[j];
    std::fill(ms.sums, ms.sums + 3, 0.0);
    clear(ms.grad, mv->nparms);
    fstsscpreset(ms.sscp, kFstResetFull);
    clear(ms.tt, packedsize(mv->m));
  }
  return 0;
}

int32_t fstmvtmiddle(OmbThreadCtx* ctx, int64_t n) {
  const int64_t w = workerof(ctx);
  FitThreadAcc* acc = &ctx->accs[w];
  auto* mv = static_cast<FstMvt*>(ctx->mvt);
  FstMvtWork& wk = mv->works[w];
  const int32_t m = mv->m, c = m + mv->q;
  if (n < 1) {
    fail(acc);
    return 1;
  }
  wk.nfirst = n;

  // ---- the block's cross-products in row order, in sub-task order.  Only
  //      the products with the NRESID. columns are kept by the accumulators
  //      (the rest extracts as 0) and only those are read below.
  clear(wk.xpx, packedsize(c));
  const int64_t first = ombblockfirst(ctx, w);
  const int64_t end = std::min<int64_t>(ombblockend(ctx, w), ctx->subcount);
  for (int64_t j = first; j < end; ++j) {
    if (mv->subs[j].allmap == nullptr) {
      fail(acc);
      return 1;
    }
    fstsscpextract(mv->subs[j].allmap, wk.scratch);
    for (int64_t k = 0; k < packedsize(c); ++k) wk.xpx[k] += wk.scratch[k];
  }

  // ---- S = X / n, its standard deviations and correlations
  const double tol = ctx->model->runopts->singulartol;
  for (int32_t i = 0; i < m; ++i) {
    const double sii = wk.xpx[dlapackidx(i, i)] / static_cast<double>(n);
    wk.stdevs[i] = sii > 0.0 ? std::sqrt(sii) : 0.0;
  }
  for (int32_t i = 0; i < m; ++i)
    for (int32_t j = 0; j <= i; ++j) {
      const double prod = wk.stdevs[i] * wk.stdevs[j];
      wk.rcopy[dlapackidx(i, j)] =
          prod > tol ? wk.xpx[dlapackidx(i, j)] / static_cast<double>(n) / prod : 0.0;
    }

  // ---- R^-1 and det R; the shape's inverse D^-1 R^-1 D^-1
  std::vector<double> l(wk.rcopy, wk.rcopy + packedsize(m)), work(static_cast<size_t>(m));
  double logdet = 0.0;
  if (!cholesky(l.data(), m, std::max(tol, 16 * DBL_EPSILON), &logdet)) {
    fail(acc);
    return 1;
  }
  for (int32_t i = 0; i < m; ++i)
    if (!(wk.stdevs[i] > 0.0)) {
      fail(acc);
      return 1;
    }
  wk.logdetr = logdet;
  cholinverse(l.data(), m, wk.sinv, work.data());
  for (int32_t i = 0; i < m; ++i)
    for (int32_t j = 0; j <= i; ++j) wk.sinv[dlapackidx(i, j)] /= shapescale(mv, wk, i) * shapescale(mv, wk, j);
  wk.phase = 1;
  return 0;
}

int32_t fstmvtend(OmbThreadCtx* ctx, int64_t n) {
  const int64_t w = workerof(ctx);
  FitThreadAcc* acc = &ctx->accs[w];
  auto* mv = static_cast<FstMvt*>(ctx->mvt);
  FstMvtWork& wk = mv->works[w];
  const int32_t m = mv->m, q = mv->q, np = mv->nparms;
  double* grad = acc->likgrad;
  if (n < 1 || grad == nullptr) {
    fail(acc);
    return 1;
  }
  const double nu = readvalue(mv->subs[std::max<int64_t>(ombblockfirst(ctx, w), 0)].nu);
  const double dn = static_cast<double>(n);

  // ---- the block's sums, in sub-task order
  double sumlog = 0.0, sumkq = 0.0, terms = 0.0;
  clear(wk.tt, packedsize(m));
  clear(grad, np);
  const int64_t first = ombblockfirst(ctx, w);
  const int64_t end = std::min<int64_t>(ombblockend(ctx, w), ctx->subcount);
  for (int64_t j = first; j < end; ++j) {
    const FstMvtSub& ms = mv->subs[j];
    sumlog += ms.sums[0];
    sumkq += ms.sums[1];
    terms += ms.sums[2];
    for (int64_t k = 0; k < packedsize(m); ++k) wk.tt[k] += ms.tt[k];
    for (int32_t i = 0; i < np; ++i) grad[i] += ms.grad[i];
  }

  // ---- objective
  double sumlns = 0.0;
  for (int32_t i = 0; i < m; ++i) sumlns += std::log(shapescale(mv, wk, i));
  const double half = 0.5 * (nu + m);
  const double objective = dn * (0.5 * m * (kLnPi + std::log(nu)) - prblgamma(half) + prblgamma(0.5 * nu)) +
                           half * sumlog + 0.5 * dn * wk.logdetr + dn * sumlns + terms;

  // ---- gradient through S = X / n: (1/n1) sum_j W(e_k, j) X(m + k, j) per
  //      entry.  The shape is V = C S C with C = D diag(s)^-1, so with
  //      W0 = n V^-1 - sum k1 t t' (twice the objective's derivative in V),
  //      W = C W0 C, less (V W0)_ii / S_ii on the diagonal of an equation
  //      whose variance equation fixes its scale (its c_i = S_ii^-1/2 moves
  //      with S_ii).  For one such equation W = 0: its residuals' own spread
  //      does not enter the objective.
  std::vector<double> cf(static_cast<size_t>(m)), vw(static_cast<size_t>(m), 0.0);
  for (int32_t i = 0; i < m; ++i) cf[static_cast<size_t>(i)] = shapescale(mv, wk, i) / wk.stdevs[i];
  for (int64_t k = 0; k < packedsize(m); ++k) wk.w[k] = dn * wk.sinv[k] - wk.tt[k];
  for (int32_t i = 0; i < m; ++i) {
    if (!hasvariance(mv, i)) continue;
    double v = 0.0;
    for (int32_t j = 0; j < m; ++j)
      v += shapescale(mv, wk, i) * shapescale(mv, wk, j) * wk.rcopy[dlapackidx(i, j)] * wk.w[dlapackidx(j, i)];
    vw[static_cast<size_t>(i)] = v / (wk.stdevs[i] * wk.stdevs[i]);
  }
  for (int32_t i = 0; i < m; ++i)
    for (int32_t j = 0; j <= i; ++j) {
      double& v = wk.w[dlapackidx(i, j)];
      v *= cf[static_cast<size_t>(i)] * cf[static_cast<size_t>(j)];
      if (i == j) v -= vw[static_cast<size_t>(i)];
    }
  const double n1 = static_cast<double>(std::max<int64_t>(wk.nfirst, 1));
  auto term = [&](int32_t e, int32_t pos, int32_t parm) {
    double v = 0.0;
    for (int32_t i = 0; i < m; ++i) v += wk.w[dlapackidx(e, i)] * wk.xpx[dlapackidx(m + pos, i)];
    grad[parm] += v / n1;
  };
  // Tables made without per-equation lists: the flat entries, in row order.
  for (int32_t k = 0; mv->eqlists == nullptr && k < q; ++k)
    if (mv->entries[k].parm >= 0 && mv->entries[k].parm < np) term(mv->entries[k].eq, k, mv->entries[k].parm);
  for (int32_t e = 0; mv->eqlists != nullptr && e < m; ++e) {
    const FstMvtEqList& el = mv->eqlists[e];
    for (int32_t j = 0; j < el.count; ++j) {
      const FstMvtEqEntry& en = el.entries[j];
      // the degrees of freedom have no derivative column: their term follows
      if (en.pos < 0 || en.pos >= q || en.parmindex < 0 || en.parmindex >= np) continue;
      term(e, en.pos, en.parmindex);
    }
  }

  // ---- degrees of freedom
  if (mv->nuindex >= 0 && mv->nuindex < np) {
    double psi1 = 0.0, psi2 = 0.0;
    if (prbdigamma(half, &psi1) != 0 || prbdigamma(0.5 * nu, &psi2) != 0) {
      fail(acc);
      return 1;
    }
    grad[mv->nuindex] += dn * (0.5 * (psi2 - psi1) + 0.5 * m / nu) + 0.5 * sumlog - 0.5 * sumkq / nu;
  }
  acc->objective = objective;
  acc->gradnorm = dlanorm2(np, 1, grad);
  grad[np] = std::fabs(objective);
  return 0;
}

void fstlikpass(OmbThreadCtx* ctx) {
  FitThreadAcc* acc = &ctx->accs[workerof(ctx)];
  if (ctx->mvt == nullptr) {
    // The set-up found no NRESID. variables (or did not run): the stage
    // cannot evaluate anything, and must not iterate on the failure value.
    ombmsg(static_cast<ZvMessages*>(ctx->model->msgs), kZvLevelError, kFitMsgNotBuilt,
           "multivariate t likelihood tables");
    ombseterror(ctx->model->runopts);
    fail(acc);
    return;
  }
  if (fstmvtbegin(ctx) != 0) return;
  fitpass(ctx, 't', fitaccum);
  if (fstmvtmiddle(ctx, acc->used) != 0) return;
  fitpass(ctx, 't', fitaccum);
  fstmvtend(ctx, acc->used);
}

}  // namespace omb
