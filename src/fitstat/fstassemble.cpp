// Objective, gradient and Gauss-Newton Hessian of the least-squares-type
// stages from the swept cross-products, weighted by the inverse of S, as one
// bordered packed matrix: rows 0..P-1 the Hessian approximation, row P the
// gradient, (P, P) the objective.
#include <cstring>
#include <unordered_map>
#include <vector>

#include "fit/fitarrays.h"
#include "fitstat/fitstat.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_model.h"
#include "omb_options.h"

namespace omb {

namespace {

inline int64_t pk(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// The term of the Hessian that comes from the residuals' second derivatives
// (second derivatives from the program, no instruments): with A the 'a'
// matrix (one row of E residual products per second-derivative entry),
// cell (i, j) of the parameter matrix gets S^-1(e(q), k) x A(q, k) for every
// entry q on (e(q), i, j) and equation k (k = e(q) alone in a
// single-equation stage); the parameter matrix is then added to the leading
// rows of H.
void fstassemblesecond(OmbThreadCtx* ctx, const FitProblem* problem, const FitHessRec* t, const double* a,
                       double* out, double* h) {
  const int32_t np = problem->nparms;
  const int32_t neqs = static_cast<int32_t>(problem->resfns.count);
  const int64_t cells = int64_t{np} * (np + 1) / 2;
  std::vector<double> local;
  if (out == nullptr || ctx->hessparmsize < 8 * cells) {
    local.assign(static_cast<size_t>(cells), 0.0);
    out = local.data();
  }
  std::memset(out, 0, sizeof(double) * static_cast<size_t>(cells));
  std::unordered_map<const ZvSymbol*, int32_t> parmpos, eqpos;
  for (int32_t i = 0; i < np && i < static_cast<int32_t>(problem->parms.count); ++i)
    parmpos.emplace(problem->parms.items[i], i);
  for (int32_t e = 0; e < neqs; ++e) eqpos.emplace(problem->resfns.items[e], e);
  const bool single = ctx->singleeq != 0;
  const double* sinv = ctx->s;
  const int64_t cap = ctx->phsize / 8;
  for (int32_t q = 0; q < t->nentries && int64_t{q + 1} * neqs <= cap; ++q) {
    const auto pi = parmpos.find(t->vars[t->first[q]]);
    const auto pj = parmpos.find(t->vars[t->second[q]]);
    const auto pe = eqpos.find(t->rows[q]);
    if (pi == parmpos.end() || pj == parmpos.end() || pe == eqpos.end()) continue;
    const int32_t e = pe->second;
    double u = 0.0;
    for (int32_t k = 0; k < neqs; ++k) {
      if (single && k != e) continue;
      u += (sinv != nullptr ? sinv[pk(e, k)] : 1.0) * a[int64_t{q} * neqs + k];
    }
    out[pk(pi->second, pj->second)] += u;
  }
  for (int64_t c = 0; c < cells; ++c) h[c] += out[c];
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
  auto sweight = [&](int32_t a, int32_t b) { return presweighted || sinv == nullptr ? 1.0 : sinv[pk(a, b)]; };
  auto itemweight = [&](int32_t k) { return useweights && weights[k] != nullptr ? *weights[k] : 1.0; };
  auto rescol = [&](int32_t e) { return problem->eqrecs[e].rescolumn; };

  const int32_t nitems = problem->nentries;
  const int32_t* eq = problem->entryeq;
  const int32_t* row = problem->entrycol;
  const int32_t* pos = problem->entryparm;

  // ---- Hessian approximation
  for (int32_t k = 0; k < nitems; ++k) {
    const double wk = itemweight(k);
    for (int32_t l = 0; l <= k; ++l) {
      if (single && eq[k] != eq[l]) continue;
      // Both orders of a pair of distinct items on one parameter land in the
      // same diagonal cell.
      const double c = (l != k && pos[l] == pos[k]) ? 2.0 : 1.0;
      h[pk(pos[k], pos[l])] += sweight(eq[k], eq[l]) * wk * itemweight(l) * c * x[pk(row[k], row[l])];
    }
  }

  // ---- gradient in row P
  double* grad = h + pk(nparms, 0);
  for (int32_t k = 0; k < nitems; ++k) {
    double g = 0.0;
    for (int32_t i = 0; i < neqs; ++i) {
      if (single && i != eq[k]) continue;
      g += x[pk(rescol(i), row[k])] * sweight(i, eq[k]);
    }
    grad[pos[k]] += itemweight(k) * g;
  }

  // ---- objective at (P, P)
  double f = 0.0;
  for (int32_t i = 0; i < neqs; ++i) {
    if (single) {
      f += sweight(i, i) * x[pk(rescol(i), rescol(i))];
      continue;
    }
    for (int32_t j = 0; j <= i; ++j) {
      const double term = sweight(i, j) * x[pk(rescol(i), rescol(j))];
      f += j == i ? term : 2.0 * term;
    }
  }
  h[pk(nparms, nparms)] = f;

  if (hcopy != nullptr) std::memcpy(hcopy, h, static_cast<size_t>(bytes));
}

void fstassemblegh(OmbThreadCtx* ctx) {
  const auto* problem = static_cast<const FitProblem*>(ctx->curproblem);
  if (problem == nullptr) return;
  FitThreadAcc* acc = &ctx->accs[ombthreadindex(ctx->model)];
  if (acc->pmat == nullptr) return;
  if (ctx->gmm != 0) {
    // The GMM stages read H off their swept augmented matrix.
    std::memset(acc->pmat, 0, static_cast<size_t>(ctx->phsize));
    fstgmmassemble(ctx, acc->pmat, acc->amat, ctx->phsize);
    return;
  }
  const auto* t = static_cast<const FitHessRec*>(ctx->problems[kProbMain].hessrec);
  const OmbMethodOptions* mo = ctx->model->methodopts;
  if (mo != nullptr && mo->derivmethod == 1 && ctx->methodcode == 0 && ctx->rfx == nullptr && t != nullptr &&
      t->slots != nullptr && acc->amat != nullptr) {
    // The 'a' matrix of the last objective pass stays for the next assembly:
    // no copy of H goes over it.
    fstassembleghto(ctx, problem, ctx->methodcode, acc->pmat, nullptr, ctx->phsize, nullptr, acc->xpx);
    fstassemblesecond(ctx, problem, t, acc->amat, acc->hessparm, acc->pmat);
    return;
  }
  fstassembleghto(ctx, problem, ctx->methodcode, acc->pmat, acc->amat, ctx->phsize, nullptr, acc->xpx);
}

}  // namespace omb
