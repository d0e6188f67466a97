// Objective, gradient and Gauss-Newton Hessian of the least-squares-type
// stages from the swept cross-products, weighted by the inverse of S, as one
// bordered packed matrix: rows 0..P-1 the Hessian approximation, row P the
// gradient, (P, P) the objective.
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "dla/dla.h"
#include "pass/fitrecords.h"
#include "fitstat/fitstat.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_model.h"
#include "omb_options.h"

namespace omb {

namespace {

// Positions of the parameters and equations of `problem` by symbol.
struct Positions {
  std::unordered_map<const ZvSymbol*, int32_t> parm, eq;
  explicit Positions(const FitProblem* problem) {
    const int32_t np = problem->nparms;
    for (int32_t i = 0; i < np && i < static_cast<int32_t>(problem->parms.count); ++i)
      parm.emplace(problem->parms.items[i], i);
    for (uint32_t e = 0; e < problem->resfns.count; ++e) eq.emplace(problem->resfns.items[e], static_cast<int32_t>(e));
  }
};

// Adds the packed parameter matrix `out` (cleared here; a local one when the
// context's is missing or too small) into the leading rows of H, after
// `fill` has written the second-derivative term into it.
template <class Fill>
void addsecond(OmbThreadCtx* ctx, const FitProblem* problem, double* out, double* h, Fill fill) {
  const int32_t np = problem->nparms;
  const int64_t cells = int64_t{np} * (np + 1) / 2;
  std::vector<double> local;
  if (out == nullptr || ctx->hessparmsize < 8 * cells) {
    local.assign(static_cast<size_t>(cells), 0.0);
    out = local.data();
  }
  std::memset(out, 0, sizeof(double) * static_cast<size_t>(cells));
  fill(out);
  for (int64_t c = 0; c < cells; ++c) h[c] += out[c];
}

// The term of the Hessian that comes from the residuals' second derivatives
// (second derivatives from the program): cell (i, j) of the parameter
// matrix gets S^-1(e(q), k) x u(q, k) for every entry q on (e(q), i, j) and
// equation k (k = e(q) alone in a single-equation stage), u(q, k) being the
// weighted sum of second derivative q times the residual of equation k (no
// instruments) or its product through the instruments' projection.
template <class Product>
void fstassemblesecond(OmbThreadCtx* ctx, const FitProblem* problem, const FitHessRec* t, double* out, double* h,
                       Product u) {
  addsecond(ctx, problem, out, h, [&](double* cellsout) {
    const Positions pos(problem);
    const int32_t neqs = static_cast<int32_t>(problem->resfns.count);
    const bool single = ctx->singleeq != 0;
    const double* sinv = ctx->s;
    for (int32_t q = 0; q < t->nentries; ++q) {
      const auto pi = pos.parm.find(t->vars[t->first[q]]);
      const auto pj = pos.parm.find(t->vars[t->second[q]]);
      const auto pe = pos.eq.find(t->rows[q]);
      if (pi == pos.parm.end() || pj == pos.parm.end() || pe == pos.eq.end()) continue;
      const int32_t e = pe->second;
      double sum = 0.0;
      for (int32_t k = 0; k < neqs; ++k) {
        if (single && k != e) continue;
        sum += (sinv != nullptr ? sinv[ombsidx(ctx, e, k)] : 1.0) * u(q, k);
      }
      cellsout[dlapackidx(pi->second, pj->second)] += sum;
    }
  });
}

// Sweeps the leading k rows of a copy of packed a (order n) as the
// instrument sweep does: the trailing rows marked swept, so that their block
// receives A_TL A_LL^-1 A_LT.  False when the workspace cannot serve.
bool sweepcopy(DlaPackInv* ws, const double* a, int64_t k, int64_t n, std::vector<double>* out) {
  if (ws == nullptr || a == nullptr || ws->capacity < n || k > n) return false;
  out->assign(a, a + n * (n + 1) / 2);
  std::memset(ws->flags, '0', static_cast<size_t>(k));
  std::memset(ws->flags + k, '1', static_cast<size_t>(n - k));
  ws->options[0] = 'z';
  const int32_t status = dlapackinv(out->data(), nullptr, static_cast<int32_t>(k), static_cast<int32_t>(n), ws);
  ws->options[0] = ' ';
  return status == 0;
}

// Second-derivative term of a 2SLS or 3SLS stage.  The 'a' matrix of the
// pass holds, over the instruments Z, Z'Z, the residuals' rows Z'e_k and the
// second derivatives' rows Z'd_q; swept on Z, its cell (d_q, e_k) is
// d_q'Z(Z'Z)^-1Z'e_k, the product of the second derivative with the
// residual through the instruments' projection.
void instsecond(OmbThreadCtx* ctx, const FitProblem* problem, const FitHessRec* t, FitThreadAcc* acc) {
  const int64_t m = problem->ninst;
  const int64_t neqs = static_cast<int64_t>(problem->resfns.count);
  const int64_t n1 = m + neqs + t->nentries;
  if (8 * (n1 * (n1 + 1) / 2) > ctx->hess2size) return;
  std::vector<double> swept;
  if (!sweepcopy(acc->hesspinv, acc->hess2, m, n1, &swept)) return;
  fstassemblesecond(ctx, problem, t, acc->hessparm, acc->pmat,
                    [&](int32_t q, int32_t k) { return swept[dlapackidx(m + neqs + q, m + k)]; });
}

// Second-derivative term of a 2SLS or 3SLS stage with instruments of each
// equation.  The residuals' and second derivatives' rows of the 'a' matrix
// are taken against their own equation's instruments only, beside the
// instrument blocks s_ij Z_i'Z_j weighted by the stage's S as in the
// equation-specific sweep of the cross-products; swept on the instrument
// blocks, cell (d_q, e_k) is (Z_e'd_q)' (W^-1)_ek Z_k'e_k, and its sum over
// k is the term of entry q (the weighting by S is already in it).
void eqinstsecond(OmbThreadCtx* ctx, const FitProblem* problem, const FitHessRec* t, FitThreadAcc* acc) {
  const int64_t m = problem->ninst;
  const int32_t neqs = static_cast<int32_t>(problem->resfns.count);
  const int64_t n1 = m + neqs + t->nentries;
  const double* s = ctx->ssaved != nullptr ? ctx->ssaved : ctx->s;
  if (8 * (n1 * (n1 + 1) / 2) > ctx->hess2size || acc->hess2 == nullptr || problem->eqrecs == nullptr || s == nullptr)
    return;
  const double* a = acc->hess2;

  // ---- block offsets of the equations' instruments
  std::vector<int64_t> instoff(static_cast<size_t>(neqs) + 1, 0);
  for (int32_t e = 0; e < neqs; ++e) instoff[e + 1] = instoff[e] + std::max(problem->eqrecs[e].ninst, 0);
  const int64_t tot = instoff[neqs];
  const int64_t order = tot + neqs + t->nentries;
  std::vector<double> w(static_cast<size_t>(order * (order + 1) / 2), 0.0);
  const Positions pos(problem);
  auto instof = [&](int32_t e, int32_t k) { return int64_t{problem->eqrecs[e].instpos[k]}; };

  int64_t dropstride = 0;
  const double* drops = fstowndrops(ctx, &dropstride);
  fstinstblocks(ctx, problem, s, a, instoff.data(), w.data(), drops, dropstride);
  // ---- residual and second-derivative rows against their equation's instruments
  for (int32_t e = 0; e < neqs; ++e)
    for (int32_t x = 0; x < problem->eqrecs[e].ninst; ++x)
      w[dlapackidx(tot + e, instoff[e] + x)] = a[dlapackidx(m + e, instof(e, x))];
  std::vector<int32_t> eqof(static_cast<size_t>(t->nentries), -1);
  for (int32_t q = 0; q < t->nentries; ++q) {
    const auto pe = pos.eq.find(t->rows[q]);
    if (pe == pos.eq.end()) continue;
    const int32_t e = pe->second;
    eqof[q] = e;
    for (int32_t x = 0; x < problem->eqrecs[e].ninst; ++x)
      w[dlapackidx(tot + neqs + q, instoff[e] + x)] = a[dlapackidx(m + neqs + q, instof(e, x))];
  }

  std::vector<double> swept;
  if (!sweepcopy(acc->hesspinv, w.data(), tot, order, &swept)) return;
  addsecond(ctx, problem, acc->hessparm, acc->pmat, [&](double* cellsout) {
    for (int32_t q = 0; q < t->nentries; ++q) {
      if (eqof[q] < 0) continue;
      const auto pi = pos.parm.find(t->vars[t->first[q]]);
      const auto pj = pos.parm.find(t->vars[t->second[q]]);
      if (pi == pos.parm.end() || pj == pos.parm.end()) continue;
      double sum = 0.0;
      for (int32_t k = 0; k < neqs; ++k) sum += swept[dlapackidx(tot + neqs + q, tot + k)];
      cellsout[dlapackidx(pi->second, pj->second)] += sum;
    }
  });
}

// Second-derivative term of a GMM stage.  The second GMM matrix borders the
// moment covariance V with the moments m = (Z'e_k) in row M and, in the row
// of each pair of parameters, the moments of the second derivatives on that
// pair (Z'd_q in the columns of q's equation); swept on V, its cell
// (pair, M) is the pair's second-derivative moments times V^-1 m.
void gmmsecond(OmbThreadCtx* ctx, const FitProblem* problem, const FitHessRec* t, FitThreadAcc* acc) {
  const FitProblem& full = ctx->problems[kProbFull];
  const int64_t nz = static_cast<int64_t>(ctx->instlist.count);
  const int64_t neqs = static_cast<int64_t>(full.resfns.count);
  // The moments of equation e: its own instruments (their rows in the 'a'
  // matrix) with instruments of each equation, else all nz of them.
  const bool own = ctx->model->runopts->eqinstchain != nullptr && full.eqrecs != nullptr;
  std::vector<int64_t> momoff(static_cast<size_t>(neqs) + 1, 0);
  for (int64_t e = 0; e < neqs; ++e) momoff[e + 1] = momoff[e] + (own ? std::max(full.eqrecs[e].ninst, 0) : nz);
  auto instrow = [&](int64_t e, int64_t k) { return own ? int64_t{full.eqrecs[e].instpos[k]} : k; };
  const int64_t moments = momoff[neqs];
  const int64_t order = moments + full.npairs + 1;
  const int64_t n1 = nz + neqs + t->nentries;
  if (acc->hesscomb == nullptr || acc->vcopy == nullptr || acc->hess2 == nullptr || full.pairmap == nullptr ||
      8 * (order * (order + 1) / 2) > ctx->hesscombsize || 8 * (n1 * (n1 + 1) / 2) > ctx->hess2size)
    return;
  const double* a = acc->hess2;
  double* c = acc->hesscomb;
  std::memset(c, 0, sizeof(double) * static_cast<size_t>(order * (order + 1) / 2));
  std::memcpy(c, acc->vcopy, sizeof(double) * static_cast<size_t>(moments * (moments + 1) / 2));
  const Positions pos(&full);
  for (int64_t e = 0; e < neqs; ++e)
    for (int64_t j = momoff[e]; j < momoff[e + 1]; ++j) c[dlapackidx(moments, j)] = a[dlapackidx(nz + e, instrow(e, j - momoff[e]))];
  const int64_t nv = t->nvars;
  for (int32_t q = 0; q < t->nentries; ++q) {
    const auto pe = pos.eq.find(t->rows[q]);
    if (pe == pos.eq.end()) continue;
    const int64_t i = std::max(t->first[q], t->second[q]), j = std::min(t->first[q], t->second[q]);
    if (i >= nv) continue;
    const int64_t row = full.pairmap[i * (i + 1) / 2 + j];
    if (row <= moments || row >= order) continue;
    const int64_t e = pe->second;
    for (int64_t z = momoff[e]; z < momoff[e + 1]; ++z) c[dlapackidx(row, z)] += a[dlapackidx(nz + neqs + q, instrow(e, z - momoff[e]))];
  }
  std::vector<double> swept;
  if (!sweepcopy(acc->hesspinv, c, moments, order, &swept)) return;
  addsecond(ctx, problem, acc->hessparm, acc->pmat, [&](double* cellsout) {
    const Positions ppos(problem);
    for (int32_t k = 0; k < full.npairs; ++k) {
      const int64_t idx = full.pairinv[k];
      int64_t i = 0;
      while ((i + 1) * (i + 2) / 2 <= idx) ++i;
      const int64_t j = idx - i * (i + 1) / 2;
      const auto pi = ppos.parm.find(t->vars[i]);
      const auto pj = ppos.parm.find(t->vars[j]);
      if (pi == ppos.parm.end() || pj == ppos.parm.end()) continue;
      cellsout[dlapackidx(pi->second, pj->second)] += swept[dlapackidx(moments + 1 + k, moments)];
    }
  });
}

}  // namespace

void fstassembleghto(OmbThreadCtx* ctx, const FitProblem* problem, uint32_t code, double* h, double* hcopy,
                     int64_t hbytes, double* const* weights, const double* x) {
  const OmbRunOptions* run = ctx->model->runopts;
  const int32_t nparms = problem->nparms;
  const int64_t order = nparms + 1;
  const int64_t bytes = hbytes > 0 ? hbytes : static_cast<int64_t>(sizeof(double)) * order * (order + 1) / 2;
  std::memset(h, 0, static_cast<size_t>(bytes));
  if (x == nullptr) return;

  const int32_t neqs = static_cast<int32_t>(problem->resfns.count);
  const bool single = ctx->singleeq != 0;
  // The equation-specific sweep has already weighted the cross-products by S.
  const bool presweighted = run->eqinstchain != nullptr && code == 1;
  const bool useweights = weights != nullptr && run->pereqmissing == 0 && run->eqinstchain == nullptr;
  const double* sinv = ctx->s;
  auto sweight = [&](int32_t a, int32_t b) { return presweighted || sinv == nullptr ? 1.0 : sinv[ombsidx(ctx, a, b)]; };
  auto itemweight = [&](int32_t k) { return useweights && weights[k] != nullptr ? *weights[k] : 1.0; };
  auto rescol = [&](int32_t e) { return problem->eqrecs[e].rescolumn; };

  const int32_t nitems = problem->nentries;
  const int32_t* eq = problem->entryeq;
  const int32_t* row = problem->entrycol;
  const int32_t* pos = problem->entryparm;
  // The sums of two items, of an item and its equation's residual, and of a
  // residual with itself, from the full triangle or the equations' own.
  const FitEqXp* byeq = single ? problem->eqxp : nullptr;
  auto items = [&](int32_t k, int32_t l) {
    return byeq != nullptr ? fiteqxpat(*byeq, x, eq[k], byeq->itemlocal[k], byeq->itemlocal[l])
                           : x[dlapackidx(row[k], row[l])];
  };
  auto itemres = [&](int32_t k) {
    return byeq != nullptr ? fiteqxpat(*byeq, x, eq[k], fiteqxpres(*byeq, eq[k]), byeq->itemlocal[k])
                           : x[dlapackidx(rescol(eq[k]), row[k])];
  };
  auto ownres = [&](int32_t e) {
    return byeq != nullptr ? fiteqxpat(*byeq, x, e, fiteqxpres(*byeq, e), fiteqxpres(*byeq, e))
                           : x[dlapackidx(rescol(e), rescol(e))];
  };

  // ---- Hessian approximation
  // A one-equation method pairs an item only with the items of its own
  // equation: each item's list of the earlier items of its equation, in
  // item order, keeps the sums of every pair of items as they were formed
  // over all earlier items, in as many steps as there are such pairs.
  std::vector<int32_t> sameeq;   // items by equation, in item order
  std::vector<int32_t> eqfirst;  // an equation's first place in sameeq
  std::vector<int32_t> place;    // an item's place in sameeq
  if (single) {
    eqfirst.assign(static_cast<size_t>(neqs) + 1, 0);
    for (int32_t k = 0; k < nitems; ++k) ++eqfirst[static_cast<size_t>(eq[k]) + 1];
    for (int32_t e = 0; e < neqs; ++e) eqfirst[e + 1] += eqfirst[e];
    std::vector<int32_t> fill(eqfirst.begin(), eqfirst.end() - 1);
    sameeq.resize(static_cast<size_t>(nitems));
    place.resize(static_cast<size_t>(nitems));
    for (int32_t k = 0; k < nitems; ++k) {
      place[k] = fill[eq[k]];
      sameeq[fill[eq[k]]++] = k;
    }
  }
  auto pair = [&](int32_t k, int32_t l, double wk) {
    // Both orders of a pair of distinct items on one parameter land in the
    // same diagonal cell.
    const double c = (l != k && pos[l] == pos[k]) ? 2.0 : 1.0;
    h[dlapackidx(pos[k], pos[l])] += sweight(eq[k], eq[l]) * wk * itemweight(l) * c * items(k, l);
  };
  for (int32_t k = 0; k < nitems; ++k) {
    const double wk = itemweight(k);
    if (single) {
      for (int32_t j = eqfirst[eq[k]]; j <= place[k]; ++j) pair(k, sameeq[j], wk);
    } else {
      for (int32_t l = 0; l <= k; ++l) pair(k, l, wk);
    }
  }

  // ---- gradient in row P
  double* grad = h + dlapackidx(nparms, 0);
  for (int32_t k = 0; k < nitems; ++k) {
    double g = 0.0;
    if (single) {
      g += itemres(k) * sweight(eq[k], eq[k]);
    } else {
      for (int32_t i = 0; i < neqs; ++i) g += x[dlapackidx(rescol(i), row[k])] * sweight(i, eq[k]);
    }
    grad[pos[k]] += itemweight(k) * g;
  }

  // ---- objective at (P, P)
  double f = 0.0;
  for (int32_t i = 0; i < neqs; ++i) {
    if (single) {
      f += sweight(i, i) * ownres(i);
      continue;
    }
    for (int32_t j = 0; j <= i; ++j) {
      const double term = sweight(i, j) * x[dlapackidx(rescol(i), rescol(j))];
      f += j == i ? term : 2.0 * term;
    }
  }
  h[dlapackidx(nparms, nparms)] = f;

  if (hcopy != nullptr) std::memcpy(hcopy, h, static_cast<size_t>(bytes));
}

void fstassemblegh(OmbThreadCtx* ctx) {
  const auto* problem = static_cast<const FitProblem*>(ctx->curproblem);
  if (problem == nullptr) return;
  FitThreadAcc* acc = &ctx->accs[ombthreadindex(ctx->model)];
  if (acc->pmat == nullptr) return;
  const auto* t = static_cast<const FitHessRec*>(ctx->problems[kProbMain].hessrec);
  const OmbMethodOptions* mo = ctx->model->methodopts;
  const bool second = mo != nullptr && mo->derivmethod == 1 && ctx->methodcode <= kFitCodeInst && ctx->rfx == nullptr &&
                      t != nullptr && t->slots != nullptr;
  if (ctx->gmm != 0) {
    // The GMM stages read H off their swept augmented matrix.
    std::memset(acc->pmat, 0, static_cast<size_t>(ctx->phsize));
    if (!second) {
      fstgmmassemble(ctx, acc->pmat, acc->amat, ctx->phsize);
      return;
    }
    fstgmmassemble(ctx, acc->pmat, nullptr, ctx->phsize);
    gmmsecond(ctx, problem, t, acc);
    if (acc->amat != nullptr) std::memcpy(acc->amat, acc->pmat, static_cast<size_t>(ctx->phsize));
    return;
  }
  if (second) {
    fstassembleghto(ctx, problem, ctx->methodcode, acc->pmat, nullptr, ctx->phsize, nullptr, acc->xpx);
    if (ctx->methodcode == kFitCodeInst && ctx->model->runopts->eqinstchain != nullptr) {
      eqinstsecond(ctx, problem, t, acc);
    } else if (ctx->methodcode == kFitCodeInst) {
      instsecond(ctx, problem, t, acc);
    } else if (acc->hess2 != nullptr) {
      // Without instruments the 'a' matrix of the pass is one row of E
      // residual products per second-derivative entry.
      const int32_t neqs = static_cast<int32_t>(problem->resfns.count);
      const int64_t cap = ctx->hess2size / 8;
      const double* a = acc->hess2;
      fstassemblesecond(ctx, problem, t, acc->hessparm, acc->pmat, [&](int32_t q, int32_t k) {
        return int64_t{q + 1} * neqs <= cap ? a[int64_t{q} * neqs + k] : 0.0;
      });
    }
    if (acc->amat != nullptr) std::memcpy(acc->amat, acc->pmat, static_cast<size_t>(ctx->phsize));
    return;
  }
  fstassembleghto(ctx, problem, ctx->methodcode, acc->pmat, acc->amat, ctx->phsize, nullptr, acc->xpx);
}

}  // namespace omb
