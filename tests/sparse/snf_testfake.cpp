// Test-only numeric phase for the sparse direct back end: a dense LU without
// pivoting of the matrix in the analysis's pivot order.  It writes the pivots
// where the log-determinant reads them (singleton lines, supernode panels) so
// that the back end's own operations run end to end; the real supernodal
// factorization replaces it in the library.
#include <cmath>
#include <map>
#include <mutex>
#include <vector>

#include "sparse/solver/spsdirect.h"

namespace omb {
namespace {

struct DenseLu {
  int32_t n = 0;
  std::vector<double> lu;  // row-major, n x n, in pivot order
};
std::mutex g_mutex;
std::map<const SnfFactor*, DenseLu>& factors() {
  static std::map<const SnfFactor*, DenseLu> f;
  return f;
}

}  // namespace

int32_t snffactor(int32_t n, const int32_t* colptr, const int32_t*, const int32_t* rowind, const double* values,
                  SpsSolver* handle, SnfFactor* factor, SnfWork* work) {
  DenseLu d;
  d.n = n;
  d.lu.assign(static_cast<size_t>(n) * n, 0.0);
  for (int32_t j = 0; j < n; ++j) {
    for (int32_t p = colptr[j]; p < colptr[j + 1]; ++p) {
      d.lu[static_cast<size_t>(factor->rowinv[rowind[p]]) * n + factor->colinv[j]] += values[p];
    }
  }
  for (int32_t k = 0; k < n; ++k) {
    const double pivot = d.lu[static_cast<size_t>(k) * n + k];
    if (!(std::fabs(pivot) > handle->pivotthreshold) && handle->pivotfail != 0) return 5;
    for (int32_t i = k + 1; i < n; ++i) {
      double& l = d.lu[static_cast<size_t>(i) * n + k];
      if (l == 0.0) continue;
      l /= pivot;
      for (int32_t j = k + 1; j < n; ++j) d.lu[static_cast<size_t>(i) * n + j] -= l * d.lu[static_cast<size_t>(k) * n + j];
    }
  }
  // Pivots where the log-determinant reads them.
  const int32_t m = static_cast<int32_t>(factor->nred);
  const int32_t k = n - m;
  work->sind = work->intarea;
  work->sval = work->valarea;
  for (int32_t j = 0; j <= k; ++j) work->sptr[j] = j;
  for (int32_t j = 0; j < k; ++j) {
    work->sind[j] = j;
    work->sval[j] = d.lu[static_cast<size_t>(j) * n + j];
  }
  factor->pivtol = handle->pivotthreshold;
  for (int32_t s = 0; s < factor->nsuper; ++s) {
    const int64_t h = factor->xlsub[s + 1] - factor->xlsub[s];
    for (int32_t c = factor->xsup[s]; c < factor->xsup[s + 1]; ++c) {
      const int64_t i = c - factor->xsup[s];
      factor->lval[factor->xlnz[s] + i * (h + 1)] = d.lu[static_cast<size_t>(k + c) * n + k + c];
    }
  }
  factor->state = -1;
  std::lock_guard<std::mutex> lock(g_mutex);
  factors()[factor] = std::move(d);
  return 0;
}

int32_t snfsolve(const int32_t*, const int32_t*, const double*, double* x, SpsSolver*, SnfFactor* factor, SnfWork*) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const DenseLu& d = factors().at(factor);
  const int32_t n = d.n;
  std::vector<double> z(n);
  for (int32_t t = 0; t < n; ++t) z[t] = x[factor->rowperm[t]];
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j < i; ++j) z[i] -= d.lu[static_cast<size_t>(i) * n + j] * z[j];
  }
  for (int32_t i = n - 1; i >= 0; --i) {
    for (int32_t j = i + 1; j < n; ++j) z[i] -= d.lu[static_cast<size_t>(i) * n + j] * z[j];
    z[i] /= d.lu[static_cast<size_t>(i) * n + i];
  }
  for (int32_t u = 0; u < n; ++u) x[factor->colperm[u]] = z[u];
  for (int32_t i = 0; i < n; ++i) {
    if (!(std::fabs(x[i]) < 1.34e154)) return 8;
  }
  return 0;
}

}  // namespace omb
