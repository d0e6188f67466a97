// Likelihood modes of the accumulation kernel ('g', 'p', 'P', 'f', 'h', 't')
// and the per-observation Jacobian and covariance terms of full-information
// maximum likelihood that they use.
//
// Every mode works on the sub-task's own records; S^-1 and the worker's
// matrices are read only.  A mode that counts the observation missing returns
// 1 and the kernel keeps the observation out of the used count; what the mode
// accumulates is committed only once the observation is accepted.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "dla/dla.h"
#include "fit/fit.h"
#include "pass/pass.h"
#include "fit/fitsetup.h"
#include "fitstat/fitstat.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_model.h"
#include "omb_options.h"
#include "sparse/solver/spssolver.h"
#include "zvprogram.h"

namespace omb {
namespace {

int64_t packedsize(int64_t n) { return n * (n + 1) / 2; }

ZvProgram* progof(const OmbThreadCtx* ctx) { return static_cast<ZvProgram*>(ctx->model->program); }

double symvalue(const OmbSubTask* sub, ZvSymbol* sym) {
  ZvProgram* prog = progof(sub->ctx);
  if (prog == nullptr || sym == nullptr) return ombmissing();
  const double* addr = prog->address(prog, sym, sub->instance, 0);
  return addr != nullptr ? *addr : ombmissing();
}

FitThreadAcc* accof(const OmbSubTask* sub) {
  OmbThreadCtx* ctx = sub->ctx;
  const int64_t nb = std::max<int64_t>(ombnblocks(ctx->model), 1);
  return &ctx->accs[std::min<int64_t>(ombsubblock(sub), nb - 1)];
}

int32_t eqcount(const FitProblem& p) { return static_cast<int32_t>(p.resfns.count); }

// Solve vector of the derivative columns: G doubles (the first 2 E' double as
// work vectors of the covariance terms).
double* solvevec(const OmbSubTask* sub) { return sub->fimlwork; }

// Work vectors g (and g2 after it) of the likelihood modes: after the solve
// vector in the sub-task's FIML work area of 2 (P + E) doubles.
double* scratchg(const OmbSubTask* sub) {
  if (sub->fimlwork == nullptr) return nullptr;
  const int32_t e = static_cast<int32_t>(sub->ctx->problems[kProbFiml].resfns.count);
  const int32_t g = sub->solver != nullptr ? sub->solver->n : e;
  return sub->fimlwork + std::max(e, g);
}

const FitFimlParm* pairsof(const OmbThreadCtx* ctx) { return static_cast<const FitFimlParm*>(ctx->fimlparmrecs); }

// Derivative column of parameter i, column record b: x := J^-1 dJ/dtheta_i e_c.
// 0 on success; 1 missing value, 2 huge value (the symbol in *bad).
int32_t derivcolumn(OmbSubTask* sub, const FitEqBlock& blk, double* x, ZvSymbol** bad) {
  SpsLinSolver* solver = sub->solver;
  const int32_t g = solver->n;
  std::fill(x, x + g, 0.0);
  for (int32_t k = 0; k < blk.fill; ++k) {
    auto* sym = reinterpret_cast<ZvSymbol*>(blk.items[k]);
    const double v = symvalue(sub, sym);
    if (ombismissing(v) || std::fabs(v) > kFitJacHuge) {
      *bad = sym;
      return ombismissing(v) ? 1 : 2;
    }
    const int32_t row = blk.aux[k];
    if (row >= 0 && row < g) x[row] = v;
  }
  solver->solve(solver, x, x);
  return 0;
}

// Column of J that a block differentiates.
int32_t blockcolumn(const OmbThreadCtx* ctx, const FitEqBlock& blk) {
  const auto* pat = static_cast<const FitPattern*>(ctx->jacpattern);
  if (pat != nullptr && pat->colindex != nullptr && blk.entry >= 0 &&
      static_cast<uint32_t>(blk.entry) < pat->entries.count)
    return static_cast<int32_t>(pat->colindex[blk.entry]);
  return blk.entry;
}

OmbObsCursor* cursorof(const OmbSubTask* sub) {
  OmbModel* model = sub->ctx->model;
  auto* desc = model->datadescs != nullptr ? static_cast<OmbDataDesc*>(model->datadescs[kDescMain]) : nullptr;
  return desc != nullptr && desc->cursors != nullptr ? &desc->cursors[sub->taskid] : nullptr;
}

// Adds w row[0..e) row[0..e)' into the leading block of the packed xpx and
// w row[j] row[0..e) into the first e elements of packed row j, e <= j < f.
void addrowproducts(double* xpx, const double* row, int32_t e, int32_t f, double w) {
  if (xpx == nullptr) return;
  for (int32_t i = 0; i < e; ++i) {
    const double wi = w * row[i];
    if (wi == 0.0) continue;
    double* r = xpx + packedsize(i);
    for (int32_t j = 0; j <= i; ++j) r[j] += wi * row[j];
  }
  for (int32_t j = e; j < f; ++j) {
    if (row[j] == 0.0) continue;
    const double wj = w * row[j];
    double* r = xpx + packedsize(j);
    for (int32_t i = 0; i < e; ++i) r[i] += wj * row[i];
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Jacobian and covariance terms
// ---------------------------------------------------------------------------

int32_t fitjacgrad(OmbSubTask* sub, double* gradient) {
  OmbThreadCtx* ctx = sub->ctx;
  const auto* const* blocks = reinterpret_cast<FitEqBlock* const*>(ctx->fimlblocks);
  const int32_t np = ctx->problems[kProbFiml].nparms;
  double* x = solvevec(sub);
  if (blocks == nullptr || ctx->fimlblockcounts == nullptr || sub->solver == nullptr || x == nullptr) return 0;
  for (int32_t i = 0; i < np; ++i) {
    double t = 0.0;
    for (int32_t b = 0; blocks[i] != nullptr && b < ctx->fimlblockcounts[i]; ++b) {
      const FitEqBlock& blk = blocks[i][b];
      ZvSymbol* bad = nullptr;
      const int32_t rc = derivcolumn(sub, blk, x, &bad);
      if (rc != 0) {
        if (ctx->noprint == 0) {
          const int32_t row = blk.aux[0];
          const int32_t col = blockcolumn(ctx, blk);
          const char* eqname = row >= 0 && static_cast<uint32_t>(row) < ctx->fimleqs.count && ctx->fimleqs.items != nullptr
                                   ? ctx->fimleqs.items[row]->name
                                   : "";
          const char* var = ctx->endonames != nullptr && col >= 0 && static_cast<uint32_t>(col) < ctx->endolist.count
                                ? ctx->endonames[col]
                                : "";
          ombmsg(static_cast<ZvMessages*>(ctx->model->msgs), kZvLevelWarning,
                 rc == 1 ? kFitMsgDerivMissing : kFitMsgDerivHuge, bad != nullptr ? bad->name : "", eqname, var);
        }
        return 1;
      }
      const int32_t c = blockcolumn(ctx, blk);
      if (c >= 0 && c < sub->solver->n) t += x[c];
    }
    if (!ombismissing(gradient[i])) gradient[i] -= t;
  }
  return 0;
}

namespace {

// The solved derivative columns added into the sub-task's column arrays;
// false on a missing or huge derivative value (arrays of the earlier
// columns already added).
bool jaccols(OmbSubTask* sub) {
  OmbThreadCtx* ctx = sub->ctx;
  const auto* const* blocks = reinterpret_cast<FitEqBlock* const*>(ctx->fimlblocks);
  const int32_t np = ctx->problems[kProbFiml].nparms;
  if (blocks == nullptr || ctx->fimlblockcounts == nullptr || sub->solver == nullptr) return true;
  double* x = solvevec(sub);
  const int32_t g = sub->solver->n;
  for (int32_t i = 0; i < np; ++i) {
    auto* const* cols = sub->fimlblocks != nullptr ? static_cast<double* const*>(sub->fimlblocks[i]) : nullptr;
    for (int32_t b = 0; blocks[i] != nullptr && b < ctx->fimlblockcounts[i]; ++b) {
      ZvSymbol* bad = nullptr;
      if (derivcolumn(sub, blocks[i][b], x, &bad) != 0) return false;
      if (cols != nullptr && cols[b] != nullptr)
        for (int32_t r = 0; r < g; ++r) cols[b][r] += x[r];
    }
  }
  return true;
}

}  // namespace

void fitjaccols(OmbSubTask* sub) {
  if (jaccols(sub)) return;
  if (OmbObsCursor* cur = cursorof(sub); cur != nullptr) cur->missing += 1;
}

int32_t fitcovgrad(OmbSubTask* sub, double* gradient) {
  OmbThreadCtx* ctx = sub->ctx;
  const FitProblem& fp = ctx->problems[kProbFiml];
  const FitThreadAcc* acc = accof(sub);
  const int64_t n = acc->refcopy;
  if (n == 0) return 1;
  const int32_t e = eqcount(fp);
  const int32_t f = fp.ncols;
  const double* sinv = acc->fimlres1;
  const double* r = sub->xpx;
  const double* sxpx = acc->sxpx;
  if (sinv == nullptr || r == nullptr || sxpx == nullptr || sub->fimlwork == nullptr) return 1;
  const FitFimlParm* pairs = pairsof(ctx);
  double* t = solvevec(sub);
  double* work = t + e;
  double* valrow = sub->vec;
  for (int32_t i = 0; i < e; ++i) {
    // ---- t = e_i - (R S^-1) row i
    for (int32_t j = 0; j < e; ++j) {
      double sum = 0.0;
      for (int32_t k = 0; k < e; ++k) sum += r[dlapackidx(i, k)] * sinv[dlapackidx(k, j)];
      t[j] = -sum;
    }
    t[i] += 1.0;
    // ---- U_k = 2 (row i of S^-1) . (row E'+k of the 's' cross-products) / n
    for (int32_t k = 0; k < f - e; ++k) {
      const double* srow = sxpx + packedsize(e + k);
      double sum = 0.0;
      for (int32_t m = 0; m < e; ++m) sum += sinv[dlapackidx(i, m)] * srow[m];
      valrow[e + k] = 2.0 * sum / static_cast<double>(n);
    }
    // ---- gradient terms
    for (int32_t p = 0; pairs != nullptr && p < fp.nparms; ++p) {
      std::fill(work, work + e, 0.0);
      for (int32_t q = 0; q < pairs[p].count; ++q) work[pairs[p].eqs[q]] = valrow[pairs[p].cols[q]];
      double dot = 0.0;
      for (int32_t m = 0; m < e; ++m) dot += work[m] * t[m];
      gradient[p] += 0.5 * dot;
    }
  }
  return 0;
}

void fitfimlsinvterms(const FitFimlParm* pairs, int32_t nparms, const double* sinv, const double* xpx, int32_t e,
                      double* gradient) {
  if (pairs == nullptr || sinv == nullptr || xpx == nullptr) return;
  for (int32_t p = 0; p < nparms; ++p) {
    double sum = 0.0;
    for (int32_t q = 0; q < pairs[p].count; ++q) {
      const int32_t a = pairs[p].eqs[q];
      const double* brow = xpx + packedsize(pairs[p].cols[q]);
      sum += dlapackrowdot(sinv + packedsize(a), a, brow, e);
    }
    gradient[p] += sum;
  }
}

int32_t fitsinvgrad(OmbSubTask* sub, double* gradient) {
  OmbThreadCtx* ctx = sub->ctx;
  const FitProblem& fp = ctx->problems[kProbFiml];
  fitfimlsinvterms(pairsof(ctx), fp.nparms, accof(sub)->fimlres1, sub->xpx, eqcount(fp), gradient);
  return 0;
}

// ---------------------------------------------------------------------------
// Likelihood modes
// ---------------------------------------------------------------------------
namespace {

// 'g': the program's own objective and its derivatives with respect to the
// parameters of the current (main) problem: from the context's likelihood
// record when the set-up made one, else from the problem's entry columns of
// the screened row with the objective the pass bound.
int32_t modeg(OmbSubTask* sub, double w) {
  OmbThreadCtx* ctx = sub->ctx;
  const auto* lik = static_cast<const FitLikRec*>(ctx->likrec);
  const FitProblem* prob = static_cast<const FitProblem*>(ctx->curproblem);
  FitPassSub* ps = fitpasssub(sub);
  if ((lik == nullptr || lik->objective == nullptr) && (ps == nullptr || ps->objective == nullptr)) {
    // No objective was set up for this context: nothing can be
    // accumulated, and the run must not go on as if it could.
    OmbModel* model = ctx->model;
    ombmsg(static_cast<ZvMessages*>(model->msgs), kZvLevelError, kFitMsgNotBuilt,
           "general-likelihood objective binding");
    ombseterror(model->runopts);
    return 1;
  }
  if (prob == nullptr || sub->liksums == nullptr || sub->likgrad == nullptr) return 1;
  const int32_t n = prob->nparms;
  double* g = scratchg(sub);
  if (g == nullptr) g = ps != nullptr ? ps->scratch : nullptr;
  if (g == nullptr) return 1;
  std::fill(g, g + n, 0.0);
  double o;
  if (lik != nullptr && lik->objective != nullptr) {
    ZvProgram* prog = progof(ctx);
    // The screen tests the objective from the next observation on.
    if (ps != nullptr && ps->objective == nullptr && prog != nullptr)
      ps->objective = prog->address(prog, lik->objective, sub->instance, 0);
    o = symvalue(sub, lik->objective);
    if (ombismissing(o) || std::fabs(o) > kFitLikBound) return 1;
    for (int32_t i = 0; i < lik->nentries; ++i) {
      const int32_t k = lik->parmpos[i];
      if (k < 0 || k >= n) continue;
      const double v = symvalue(sub, lik->derivs[i]);
      if (ombismissing(v) || std::fabs(v) > kFitLikBound) return 1;
      g[k] += v * w;
    }
  } else {
    o = *ps->objective;
    for (int32_t i = 0; i < prob->nentries; ++i) {
      const double v = sub->vec[prob->entrycol[i]];
      if (ombismissing(v) || std::fabs(v) > kFitLikBound) return 1;
      g[prob->entryparm[i]] = v * w;
    }
  }
  sub->liksums[0] += o * w;
  for (int32_t i = 0; i < n; ++i) sub->likgrad[i] += g[i];
  return 0;
}

// The derivative slots of a FIML equation hold the addresses of the
// program's derivative values (bound on every task): the k-th residual
// derivative, and the k-th derivative of the equation's variance (kept in
// the sub-task's slots of the equation).
double fimlderiv(const FitEqWork& wk, int32_t k) {
  return fiteqread(reinterpret_cast<double* const*>(wk.fimlderivs)[k]);
}
const double* varderivwords(const OmbSubTask* sub, const FitEqWork& wk, int32_t q) {
  if (wk.varderivs != nullptr) return wk.varderivs;
  return sub->varderivslots != nullptr ? sub->varderivslots[q] : nullptr;
}
double varderiv(const double* words, int32_t k) { return fiteqread(reinterpret_cast<double* const*>(words)[k]); }

// 'p': normal errors with modelled variances, objective and gradient.  One
// equation (ctx->varcorr 0): its own normal likelihood.  A system: the errors
// are normal with covariance D R D, D the modelled standard deviations (1 for
// an equation without a variance equation) and R concentrated out by the
// stage from the cross-products of the standardized residuals z = r/sqrt(v)
// that the first pass (varcorr 1) gathers; the second pass (varcorr 2) forms
// the gradient with R^-1, which holds R at its optimum.
int32_t modep(OmbSubTask* sub, double w) {
  OmbThreadCtx* ctx = sub->ctx;
  const FitProblem& fp = ctx->problems[kProbFiml];
  const int32_t n = fp.nparms;
  double* g = scratchg(sub);
  if (g == nullptr) return 1;
  std::fill(g, g + n, 0.0);
  if (fitjacfactor(sub) != 0) return 1;
  if (fitjacgrad(sub, g) != 0) return 1;
  const int32_t e = eqcount(fp);
  const FitEqWork* wk = sub->slots[kProbFiml].eqwork;
  const int32_t phase = e > 1 ? ctx->varcorr : 0;
  const double* rinv = phase == 2 ? accof(sub)->fimlres1 : nullptr;
  if (phase == 2 && rinv == nullptr) return 1;
  // the standardized residuals (the solve vector is free once the Jacobian
  // terms are in g)
  double* z = solvevec(sub);
  double s = 0.0;
  for (int32_t q = 0; q < e; ++q) {
    const double r = wk[q].resfn != nullptr ? *wk[q].resfn : fiteqread(wk[q].resid);
    const double v = fiteqread(wk[q].variance);
    if (ombismissing(r) || ombismissing(v) || std::fabs(r) > kFitLikBound || v < kFitVarFloor || v > kFitLikBound)
      return 1;
    z[q] = r / std::sqrt(v);
    // A weighted observation's error has the variance v / w: its squared
    // residual counts w times, and -ln w/2 per equation joins the sum below.
    s += phase == 0 ? std::log(v) + w * r * r / v : std::log(v);
  }
  for (int32_t q = 0; q < e; ++q) {
    const double r = wk[q].resfn != nullptr ? *wk[q].resfn : fiteqread(wk[q].resid);
    const double v = fiteqread(wk[q].variance);
    // u: w (R^-1 z)_q / sqrt(v), which is w r / v for independent errors
    double u = w * r / v;
    if (rinv != nullptr) {
      u = 0.0;
      for (int32_t p = 0; p < e; ++p) u += rinv[dlapackidx(q, p)] * z[p];
      u *= w / std::sqrt(v);
    }
    const FitEqRec& rec = fp.eqrecs[q];
    const double* vwords = varderivwords(sub, wk[q], q);
    for (int32_t k = 0; k < rec.nvarentries && vwords != nullptr; ++k) {
      const double dv = varderiv(vwords, k);
      if (ombismissing(dv) || std::fabs(dv) > kFitLikBound) return 1;
      g[rec.varentries[k].index] += dv * (1.0 / v - u * r / v) * 0.5;
    }
    for (int32_t k = 0; k < rec.nfimlentries && wk[q].fimlderivs != nullptr; ++k) {
      const double dr = fimlderiv(wk[q], k);
      if (ombismissing(dr) || std::fabs(dr) > kFitLikBound) return 1;
      g[rec.fimlentries[k].index] += dr * u;
    }
  }
  if (phase == 2) {
    // the objective is the first pass's
    for (int32_t i = 0; i < n; ++i) sub->likgrad[i] += g[i];
    return 0;
  }
  // ---- commit
  auto* ewk = sub->slots[kProbFiml].eqwork;
  for (int32_t q = 0; q < e; ++q) {
    const double r = ewk[q].resfn != nullptr ? *ewk[q].resfn : fiteqread(ewk[q].resid);
    ewk[q].ssum[0] += r * r;
    ewk[q].ssum[1] += fiteqread(ewk[q].variance);
  }
  if (phase == 1) addrowproducts(sub->xpx, z, e, e, w);
  // The sum is a negative log-likelihood: the Jacobian enters with -ln|det J|,
  // the sign its gradient terms (the subtracted traces) carry.
  double lik = sub->liksums[0] - fitjaclogdet(sub);
  if (w != 1.0) lik -= 0.5 * e * std::log(w);
  sub->liksums[0] = 0.5 * s + lik;
  if (phase == 0)
    for (int32_t i = 0; i < n; ++i) sub->likgrad[i] += g[i];
  return 0;
}

// 'f': FIML objective and gradient.
int32_t modef(OmbSubTask* sub, double w) {
  OmbThreadCtx* ctx = sub->ctx;
  const FitProblem& fp = ctx->problems[kProbFiml];
  const int32_t e = eqcount(fp);
  const int32_t np = fp.nparms;
  if (fitjacfactor(sub) != 0) return 1;
  // The trace terms are formed apart and committed with the rest, so that an
  // observation dropped by a bad derivative leaves no partial sums behind.
  double* g = scratchg(sub);
  if (g == nullptr || sub->liksums == nullptr || sub->likgrad == nullptr) return 1;
  std::fill(g, g + np, 0.0);
  if (fitjacgrad(sub, g) != 0) return 1;
  if (ctx->model->methodopts->fimlhess == 'g' && fitfimljrows(sub) != 0) return 1;
  addrowproducts(sub->xpx, sub->vec, e, fp.ncols, w);
  // This sum enters the objective with the opposite sign (the objective
  // subtracts it, as it subtracts ln|det J|): the error of a weighted
  // observation has the covariance S / w, whose -ln w/2 per equation in the
  // negative log-likelihood is +ln w/2 here.
  double lik = fitjaclogdet(sub) + sub->liksums[0];
  if (w != 1.0) lik += 0.5 * e * std::log(w);
  sub->liksums[0] = lik;
  for (int32_t i = 0; i < np; ++i) sub->likgrad[i] += g[i];
  return 0;
}

// 'h': the observation's gradient terms and their outer product.
int32_t modeh(OmbSubTask* sub, double w) {
  OmbThreadCtx* ctx = sub->ctx;
  const FitProblem& fp = ctx->problems[kProbFiml];
  const int32_t e = eqcount(fp);
  const int32_t np = fp.nparms;
  if (sub->xpx == nullptr || sub->likgrad == nullptr || sub->pmat == nullptr) return 1;
  std::memset(sub->xpx, 0, sizeof(double) * static_cast<size_t>(packedsize(fp.ncols)));
  std::fill(sub->likgrad, sub->likgrad + np, 0.0);
  addrowproducts(sub->xpx, sub->vec, e, fp.ncols, w);
  if (fitcovgrad(sub, sub->likgrad) != 0) return 0;
  if (fitjacfactor(sub) != 0) return 0;
  if (fitjacgrad(sub, sub->likgrad) != 0) return 0;
  if (fitsinvgrad(sub, sub->likgrad) != 0) return 0;
  dlapackrank1(sub->likgrad, np, 1.0, sub->pmat);
  return 0;
}

// 'P': second derivatives of the modelled-variance likelihood.
int32_t modeP(OmbSubTask* sub, double w) {
  OmbThreadCtx* ctx = sub->ctx;
  const FitProblem& fp = ctx->problems[kProbFiml];
  const int32_t n = fp.nparms;
  const int32_t e = eqcount(fp);
  double* g = scratchg(sub);
  double* g2 = g + n;
  double* h = sub->pmat;
  if (g == nullptr || h == nullptr) return 1;
  std::fill(g, g + 2 * n, 0.0);
  if (fitjacfactor(sub) != 0) return 1;
  if (fitjacgrad(sub, g) != 0) return 1;
  const FitEqWork* wk = sub->slots[kProbFiml].eqwork;
  auto resid = [&](int32_t q) { return wk[q].resfn != nullptr ? *wk[q].resfn : fiteqread(wk[q].resid); };
  for (int32_t q = 0; q < e; ++q) {
    const double r = resid(q);
    const double v = fiteqread(wk[q].variance);
    if (ombismissing(r) || ombismissing(v) || std::fabs(r) > kFitLikBound || v < kFitVarFloor) return 1;
  }
  // In a system the standardized derivatives D^-1 dr enter as dr' D^-1 R^-1
  // D^-1 dr, through the Cholesky factor L of R^-1 (R^-1 = L L'): column q of
  // L' D^-1 dr gathers the equations p >= q.
  const double* lfac = e > 1 && ctx->varcorr == 2 ? accof(sub)->fimlres2 : nullptr;
  for (int32_t q = 0; q < e; ++q) {
    for (int32_t p = q; p < (lfac != nullptr ? e : q + 1); ++p) {
      const FitEqRec& rec = fp.eqrecs[p];
      const double v = fiteqread(wk[p].variance);
      const double c = (lfac != nullptr ? lfac[dlapackidx(p, q)] : 1.0) * std::sqrt(w / v);
      for (int32_t k = 0; k < rec.nfimlentries && wk[p].fimlderivs != nullptr; ++k)
        g[rec.fimlentries[k].index] += fimlderiv(wk[p], k) * c;
    }
    dlapackrank1(g, n, 1.0, h);
    std::fill(g, g + n, 0.0);
  }
  auto addouter = [&]() {
    for (int32_t i = 0; i < n; ++i) {
      if (g[i] == 0.0) continue;
      for (int32_t j = i; j < n; ++j) h[dlapackidx(i, j)] += g[i] * g2[j];
    }
  };
  for (int32_t q = 0; q < e; ++q) {
    const FitEqRec& rec = fp.eqrecs[q];
    std::fill(g, g + 2 * n, 0.0);
    const double r = resid(q);
    const double u = 1.0 / fiteqread(wk[q].variance);
    const double* vwords = varderivwords(sub, wk[q], q);
    for (int32_t k = 0; k < rec.nvarentries && vwords != nullptr; ++k) {
      const double dv = varderiv(vwords, k);
      g[rec.varentries[k].index] += dv * u * u * (u * w * r * r - 0.5);
      g2[rec.varentries[k].index] += dv;
    }
    addouter();
  }
  for (int32_t q = 0; q < e; ++q) {
    const FitEqRec& rec = fp.eqrecs[q];
    std::fill(g, g + 2 * n, 0.0);
    const double r = resid(q);
    const double v = fiteqread(wk[q].variance);
    const double* vwords = varderivwords(sub, wk[q], q);
    for (int32_t k = 0; k < rec.nvarentries && vwords != nullptr; ++k)
      g[rec.varentries[k].index] += varderiv(vwords, k) * (-2.0 * w * r / v / v);
    for (int32_t k = 0; k < rec.nfimlentries && wk[q].fimlderivs != nullptr; ++k)
      g2[rec.fimlentries[k].index] += fimlderiv(wk[q], k);
    addouter();
  }
  return 0;
}

}  // namespace

int32_t fitaccumlik(OmbSubTask* sub, uint32_t mode) {
  const double w = sub->weight;
  switch (mode) {
    case 'g':
      return modeg(sub, w);
    case 'p':
      return modep(sub, w);
    case 'P':
      return modeP(sub, w);
    case 'f':
      return modef(sub, w);
    case 'h':
      return modeh(sub, w);
    case 't':
      return fstmvtobs(sub, w, FstJacobian{&fitjacfactor, &fitjacgrad, &fitjaclogdet});
    default:
      return 1;
  }
}

}  // namespace omb
