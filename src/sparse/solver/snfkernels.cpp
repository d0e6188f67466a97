// Dense block LU kernels of the supernodal factorization: the LU with
// partial pivoting of one block (recursive over column halves, with the
// threshold rule that replaces tiny pivots), the application of its row
// interchanges to other blocks, and the outer product that stands in for a
// matrix product of inner dimension 1.
//
// The pivot search, the row exchanges and the rank-one updates of the narrow
// panels are plain loops: the choice of a pivot among equal magnitudes (the
// first one) and the rounding of the one-column updates then do not depend
// on the BLAS build.  The level-3 work goes through DTRSM and DGEMM.
#include <cmath>

#include "sparse/solver/snf.h"
#include "sparse/solver/snfblas.h"

namespace omb {
namespace {

constexpr int32_t kRecursionWidth = 16;
constexpr int32_t kSwapGroup = 32;

// Index (from 0) of the first entry of largest magnitude among x[0..n-1];
// an entry that is not a number is never taken after the first.
int32_t largestentry(int32_t n, const double* x) {
  int32_t best = 0;
  double top = std::fabs(x[0]);
  for (int32_t i = 1; i < n; ++i) {
    const double v = std::fabs(x[i]);
    if (v > top) {
      top = v;
      best = i;
    }
  }
  return best;
}

// The threshold rule on the pivot at a[0] of a column of `below` entries
// under it (a[1..below]).  0, or 5 with stop set.
int32_t thresholdpivot(double* a, int32_t below, double tol, int32_t stop, int32_t* count) {
  const double pivot = a[0];
  if (std::fabs(pivot) > tol) {
    for (int32_t i = 1; i <= below; ++i) a[i] /= pivot;
    return kSpsOk;
  }
  if (stop != 0) return kSnfTinyPivot;
  a[0] = pivot >= 0.0 ? tol : -tol;  // a NaN takes the negative sign
  for (int32_t i = 1; i <= below; ++i) a[i] = 0.0;
  if (count != nullptr) ++*count;
  return kSpsOk;
}

void swaprows(int32_t ncols, double* a, int64_t lda, int32_t r1, int32_t r2) {
  for (int32_t j = 0; j < ncols; ++j) std::swap(a[r1 + j * lda], a[r2 + j * lda]);
}

}  // namespace

int32_t snflupanel(int32_t m, int32_t n, double* a, int32_t lda, int32_t* ipiv, double tol, int32_t stop,
                   int32_t* count) {
  const int32_t steps = m < n ? m : n;
  const int64_t ld = lda;
  for (int32_t j = 0; j < steps; ++j) {
    double* col = a + j + j * ld;
    const int32_t p = j + largestentry(m - j, col);
    ipiv[j] = p;
    if (p != j) swaprows(n, a, ld, j, p);
    const int32_t code = thresholdpivot(col, m - j - 1, tol, stop, count);
    if (code != 0) return code;
    if (j < steps - 1) {
      // Rank-one update of the trailing block, also after a replaced pivot.
      for (int32_t c = j + 1; c < n; ++c) {
        double* target = a + c * ld;
        const double u = target[j];
        if (u == 0.0) continue;
        for (int32_t i = j + 1; i < m; ++i) target[i] -= col[i - j] * u;
      }
    }
  }
  return kSpsOk;
}

int32_t snflublock(int32_t m, int32_t n, double* a, int32_t lda, int32_t* ipiv, double tol, int32_t stop,
                   int32_t* count) {
  if (n < kRecursionWidth) return snflupanel(m, n, a, lda, ipiv, tol, stop, count);
  const int64_t ld = lda;
  const int32_t h = n / 2;
  const int32_t r = n - h;
  // ---- left half ----------------------------------------------------------------
  int32_t code = snflublock(m, h, a, lda, ipiv, tol, stop, count);
  if (code != 0 && stop != 0) return code;
  snfrowswaps(r, a + h * ld, lda, 0, h, ipiv);
  // ---- the right half's top rows and the trailing update ----------------------------
  snfblas::trsm('L', 'L', 'N', 'U', h, r, 1.0, a, lda, a + h * ld, lda);
  snfblas::gemm('N', 'N', m - h, r, h, -1.0, a + h, lda, a + h * ld, lda, 1.0, a + h + h * ld, lda);
  // ---- trailing block, its interchanges brought back to the left half ----------------
  code = snflublock(m - h, r, a + h + h * ld, lda, ipiv + h, tol, stop, count);
  if (code != 0 && stop != 0) return code;
  snfrowswaps(h, a + h, lda, 0, r, ipiv + h);
  for (int32_t k = h; k < n; ++k) ipiv[k] += h;
  return kSpsOk;
}

void snfrowswaps(int32_t n, double* a, int32_t lda, int32_t k1, int32_t k2, const int32_t* ipiv) {
  const int64_t ld = lda;
  int32_t first = 0;
  // Whole groups of columns first, then the rest: within each group the
  // interchanges go in increasing order, as if applied one by one.
  for (; first + kSwapGroup <= n; first += kSwapGroup) {
    for (int32_t i = k1; i < k2; ++i) {
      const int32_t p = ipiv[i];
      if (p == i) continue;
      for (int32_t j = first; j < first + kSwapGroup; ++j) std::swap(a[i + j * ld], a[p + j * ld]);
    }
  }
  if (first < n) {
    for (int32_t i = k1; i < k2; ++i) {
      const int32_t p = ipiv[i];
      if (p == i) continue;
      for (int32_t j = first; j < n; ++j) std::swap(a[i + j * ld], a[p + j * ld]);
    }
  }
}

void snfouterprod(int32_t m, int32_t n, const double* x, const double* y, double* b) {
  if (m <= 0 || n <= 0) return;
  const int64_t ld = m;
  for (int32_t j = 0; j < n; ++j) {
    const double yj = y[j];
    double* col = b + j * ld;
    for (int32_t i = 0; i < m; ++i) col[i] = x[i] * yj;
  }
}

}  // namespace omb
