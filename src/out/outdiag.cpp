// CollinDiagnostics: the eigenvalues of the column-scaled cross-product
// matrix of the parameters (built from the derivative columns' cross-products
// equation by equation), their condition indices and, per parameter, the
// share of its variance that each eigenvalue accounts for.

#include <cmath>
#include <vector>

#include "fitstat/fitstat.h"
#include "out/outpriv.h"

namespace omb {

namespace {
constexpr uint32_t kMsgNumber = 0x863fcc25u;
constexpr uint32_t kMsgEigenvalue = 0x863fcc24u;
constexpr uint32_t kMsgCondition = 0x863fcc23u;
constexpr uint32_t kMsgParameter = 0x863fca04u;
// The cross-product matrix of the parameters (packed, order n) from the
// accumulator's cross-products of the derivative columns: parameters p and q
// get the sum over the pairs of entries of one equation that belong to them.
// Empty when the problem has no entry maps: the leading block of the
// cross-products is then the parameters' own.
std::vector<double> parmcrossproducts(const FitProblem& problem, const double* xpx, int32_t n) {
  const int32_t ne = problem.nentries;
  if (xpx == nullptr || ne < 1 || problem.entryeq == nullptr || problem.entrycol == nullptr ||
      problem.entryparm == nullptr)
    return {};
  std::vector<double> block(static_cast<size_t>(n) * (n + 1) / 2, 0.0);
  for (int32_t i = 0; i < ne; ++i)
    for (int32_t j = 0; j < ne; ++j) {
      const int32_t pi = problem.entryparm[i], pj = problem.entryparm[j];
      if (problem.entryeq[i] != problem.entryeq[j] || pi < pj || pi >= n || pj < 0) continue;
      block[static_cast<size_t>(outpv::packidx(pi, pj))] += xpx[outpv::packidx(problem.entrycol[i], problem.entrycol[j])];
    }
  return block;
}

}  // namespace

void outcollin(OmbThreadCtx* ctx, const char* qualifier) {
  if (ctx == nullptr || ctx->model == nullptr || ctx->accs == nullptr) return;
  OmbModel* model = ctx->model;
  const FitProblem* problem = outcurproblem(ctx);
  const int32_t n = problem != nullptr ? problem->nparms : 0;

  // ---- the decomposition of the parameters' cross-product block
  FstCollin rec{};
  rec.msgs = static_cast<ZvMessages*>(model->msgs);
  rec.pool = static_cast<ZvPool*>(ctx->pool != nullptr ? ctx->pool : model->pool);
  rec.model = model;
  const std::vector<double> block = parmcrossproducts(*problem, ctx->accs[0].xpx, n);
  fstcollindiag(block.empty() ? ctx->accs[0].xpx : block.data(), n, nullptr, 0, &rec);
  const int32_t d = rec.dim;
  if (d < 1) {
    fstcollinfree(&rec);
    return;
  }

  // ---- the table: fixed columns, then one per parameter
  ZvTable* table = outcreatetable(model, u"CollinDiagnostics", nullptr, qualifier,
                                  static_cast<int32_t>(ombctxgroupno(ctx)), "Parameter");
  int32_t number = 0;
  double eigenvalue = 0.0, condition = 0.0;
  outaddcolumn(model, table, kMsgNumber, "Number", kOutInt32, &number, 4);
  outaddcolumn(model, table, kMsgEigenvalue, "Eigenvalue", kOutDouble, &eigenvalue, 8);
  outaddcolumn(model, table, kMsgCondition, "Condition", kOutDouble, &condition, 8);
  auto* shares = static_cast<double*>(outfr::alloc(model, sizeof(double) * static_cast<uint64_t>(d)));
  if (shares == nullptr) {
    fstcollinfree(&rec);
    return;
  }
  for (int32_t j = 0; j < d; ++j) {
    const ZvSymbol* parm = j < static_cast<int32_t>(problem->parms.count) ? problem->parms.items[j] : nullptr;
    const char* name = parm != nullptr ? parm->name : "";
    outaddcolumn(model, table, kMsgParameter, name, kOutDouble, shares + j, 8);
  }

  // ---- one row per eigenvalue, largest first
  for (int32_t k = 0; k < d; ++k) {
    const double lambda = rec.eigvals[k];
    number = k + 1;
    eigenvalue = lambda;
    // After a failed decomposition only the eigenvalues it left are shown.
    const bool usable = rec.failed == 0 && lambda > 0.0;
    condition = usable ? std::sqrt(rec.first / lambda) : outpv::missing();
    for (int32_t j = 0; j < d; ++j) {
      const double v = rec.eigvecs[j + int64_t(k) * d];
      const double denom = lambda * rec.phi[j];
      shares[j] = usable && denom > 0.0 ? v * v / denom : outpv::missing();
    }
    outtablerow(table);
  }
  fstcollinfree(&rec);
}

}  // namespace omb
