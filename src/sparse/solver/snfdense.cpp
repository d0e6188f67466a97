// Further dense kernels beside the block LU: the solve with its factors, an
// LU of a wide block pivoting by columns with its solve, an LU with complete
// pivoting with its solve, the product z = A diag(d) A^T y, and squared
// distances between points.  The LU kernels follow the threshold rule of the
// block LU.
#include <cmath>
#include <utility>

#include "sparse/solver/snf.h"
#include "sparse/solver/snfblas.h"

namespace omb {
namespace {

// Factors small column-major blocks by two pivoting schemes, solves with those factors and with
// the block LU's, and forms two dense products. Each solve must receive the pivots of its own
// factorization, since it replays the same interchanges around its triangular solves. Pivots count
// from 0 and are relative to the block passed in. In both factorizations a pivot no larger than
// tol either stops the work or becomes +-tol with its multipliers zeroed. The search here keeps
// the first of equal magnitudes and needs n of at least 1, as it reads x[0] at once.
int32_t largestentry(int32_t n, const double* x, int64_t inc) {
  int32_t best = 0;
  double top = std::fabs(x[0]);
  for (int32_t i = 1; i < n; ++i) {
    const double v = std::fabs(x[i * inc]);
    if (v > top) {
      top = v;
      best = i;
    }
  }
  return best;
}

void swapcolumns(int32_t m, double* a, int64_t lda, int32_t c1, int32_t c2) {
  for (int32_t i = 0; i < m; ++i) std::swap(a[i + c1 * lda], a[i + c2 * lda]);
}

}  // namespace

// Solves A X = B in place: the row interchanges go first, then the unit lower factor, then the
// upper factor with its stored diagonal.
void snflusolve(int32_t nrhs, int32_t n, const double* a, int32_t lda, double* b, int32_t ldb, const int32_t* ipiv) {
  snfrowswaps(nrhs, b, ldb, 0, n, ipiv);
  snfblas::trsm('L', 'L', 'N', 'U', n, nrhs, 1.0, a, lda, b, ldb);
  snfblas::trsm('L', 'U', 'N', 'N', n, nrhs, 1.0, a, lda, b, ldb);
}

// Recursive over row halves, it interchanges columns so that the permuted A is L U, with the
// pivots on the diagonal of L and an implied unit diagonal in U. It needs 1 <= nrows <= ncols, so
// that each row finds a column left to pivot on. count is incremented, not reset, so the caller
// sets its start value.
int32_t snflurows(int32_t ncols, int32_t nrows, double* a, int32_t lda, int32_t* ipiv, double tol, int32_t stop,
                  int32_t* count) {
  const int64_t ld = lda;
  if (nrows < 2) {
    const int32_t p = largestentry(ncols, a, ld);
    std::swap(a[0], a[p * ld]);
    ipiv[0] = p;
    const double pivot = a[0];
    if (std::fabs(pivot) > tol) {
      // The row is scaled, not the column, which gives U its unit diagonal. A row (2, -8, 4) is
      // swapped to (-8, 2, 4) with p = 1 and stored as (-8, -0.25, -0.5).
      for (int32_t j = 1; j < ncols; ++j) a[j * ld] /= pivot;
      return kSpsOk;
    }
    if (stop != 0) return kSnfTinyPivot;
    ++*count;
    a[0] = pivot >= 0.0 ? tol : -tol;
    for (int32_t j = 1; j < ncols; ++j) a[j * ld] = 0.0;
    return kSpsOk;
  }
  const int32_t h = nrows / 2;
  const int32_t r = nrows - h;
  int32_t code = snflurows(ncols, h, a, lda, ipiv, tol, stop, count);
  if (code != 0 && stop != 0) return code;
  // The upper half swapped columns in its own h rows only; the lower rows must follow before they
  // are solved against U.
  for (int32_t k = 0; k < h; ++k) {
    if (ipiv[k] != k) swapcolumns(r, a + h, ld, k, ipiv[k]);
  }
  snfblas::trsm('R', 'U', 'N', 'U', r, h, 1.0, a, lda, a + h, lda);
  // Subtracts the upper half's contribution, so the second recursion pivots on up-to-date rows.
  snfblas::gemm('N', 'N', r, ncols - h, h, -1.0, a + h, lda, a + h * ld, lda, 1.0, a + h + h * ld, lda);
  code = snflurows(ncols - h, r, a + h + h * ld, lda, ipiv + h, tol, stop, count);
  if (code != 0 && stop != 0) return code;
  for (int32_t k = h; k < nrows; ++k) {
    // The recursion counted columns from h. With h = 2, a local pivot 1 at k = 2 becomes column 3,
    // and the upper rows then get the same swap.
    ipiv[k] += h;
    if (ipiv[k] != k) swapcolumns(h, a, ld, k, ipiv[k]);
  }
  return kSpsOk;
}

// Solves X A = B in place for the m rows of B. Since A with its columns interchanged is L U, the
// columns of B are interchanged alike, then U is removed from the right before L.
void snflurowsolve(int32_t m, int32_t n, const double* a, int32_t lda, double* b, int32_t ldb, const int32_t* ipiv) {
  if (m > 1) {
    for (int32_t k = 0; k < n; ++k) {
      if (ipiv[k] != k) swapcolumns(m, b, ldb, k, ipiv[k]);
    }
  } else if (m == 1) {
    // The single row is contiguous.
    for (int32_t k = 0; k < n; ++k) std::swap(b[k], b[ipiv[k]]);
  }
  snfblas::trsm('R', 'U', 'N', 'U', m, n, 1.0, a, lda, b, ldb);
  snfblas::trsm('R', 'L', 'N', 'N', m, n, 1.0, a, lda, b, ldb);
}

// Pivots on the largest entry of the whole trailing block, recording its row in ipiv and its
// column in jpiv. For rows (1, 2) and (3, 4) the pivot is 4, the block becomes (4, 3) and (2, 1),
// the multiplier is 0.5 and the last pivot is 1 - 0.5 * 3 = -0.5.
int32_t snflufullpiv(int32_t n, double* a, int32_t lda, int32_t* ipiv, int32_t* jpiv, double tol, int32_t stop) {
  const int64_t ld = lda;
  for (int32_t k = 0; k < n; ++k) {
    // Column by column, top to bottom; the last of equal magnitudes wins and
    // an entry that is not a number is never taken.
    double top = 0.0;
    int32_t row = k;
    int32_t col = k;
    for (int32_t j = k; j < n; ++j) {
      for (int32_t i = k; i < n; ++i) {
        const double v = std::fabs(a[i + j * ld]);
        if (v >= top) {
          top = v;
          row = i;
          col = j;
        }
      }
    }
    ipiv[k] = row;
    jpiv[k] = col;
    if (row != k) {
      // Full rows are exchanged, earlier multipliers included, so the solve can apply all row
      // interchanges before its forward sweep.
      for (int32_t j = 0; j < n; ++j) std::swap(a[k + j * ld], a[row + j * ld]);
    }
    if (col != k) swapcolumns(n, a, ld, k, col);
    double* column = a + k + k * ld;
    const double pivot = column[0];
    if (std::fabs(pivot) > tol) {
      for (int32_t i = 1; i < n - k; ++i) column[i] /= pivot;
    } else {
      if (stop != 0) return kSnfTinyPivot;
      column[0] = pivot >= 0.0 ? tol : -tol;
      // Zero multipliers make the update below leave the trailing block unchanged for this step.
      for (int32_t i = 1; i < n - k; ++i) column[i] = 0.0;
    }
    for (int32_t j = k + 1; j < n; ++j) {
      const double u = a[k + j * ld];
      if (u == 0.0) continue;
      for (int32_t i = k + 1; i < n; ++i) a[i + j * ld] -= a[i + k * ld] * u;
    }
  }
  return kSpsOk;
}

void snflufullsolve(int32_t n, const double* a, int32_t lda, double* rhs, const int32_t* ipiv, const int32_t* jpiv) {
  if (n < 1) return;
  const int64_t ld = lda;
  for (int32_t i = 0; i < n; ++i) {
    if (ipiv[i] != i) std::swap(rhs[i], rhs[ipiv[i]]);
  }
  for (int32_t j = 0; j < n - 1; ++j) {
    for (int32_t i = j + 1; i < n; ++i) rhs[i] -= rhs[j] * a[i + j * ld];
  }
  for (int32_t i = n - 1; i >= 0; --i) {
    const double t = 1.0 / a[i + i * ld];
    rhs[i] *= t;
    for (int32_t j = i + 1; j < n; ++j) rhs[i] -= (t * a[i + j * ld]) * rhs[j];
  }
  // Column interchanges permuted the unknowns, so they are undone last to first; increasing order
  // would give a different permutation.
  for (int32_t i = n - 1; i >= 0; --i) {
    if (jpiv[i] != i) std::swap(rhs[i], rhs[jpiv[i]]);
  }
}

// Each group forms t = d * (A^T y) for its columns, then adds their combination to z. y is read
// again after z has been written, so the two must not overlap. With n = 0 z is left untouched.
void snfadatvec(int32_t m, int32_t n, const double* a, int32_t lda, const double* d, const double* y, double* z) {
  const int64_t ld = lda;
  bool first = true;
  auto add = [&](int32_t j0, int32_t count) {
    double t[8];
    for (int32_t g = 0; g < count; ++g) {
      const double* col = a + (j0 + g) * ld;
      double sum = 0.0;
      for (int32_t i = 0; i < m; ++i) sum += col[i] * y[i];
      t[g] = sum * d[j0 + g];
    }
    for (int32_t i = 0; i < m; ++i) {
      // The first group assigns instead of adding, so z needs no initial value.
      double v = first ? t[0] * a[i + j0 * ld] : z[i] + t[0] * a[i + j0 * ld];
      for (int32_t g = 1; g < count; ++g) v += t[g] * a[i + (j0 + g) * ld];
      z[i] = v;
    }
    first = false;
  };
  int32_t j = 0;
  // With n = 19 this takes two groups of 8, then three single columns.
  for (; j + 8 <= n; j += 8) add(j, 8);
  for (; j < n; ++j) add(j, 1);
}

// Points are the columns of x and y, k coordinates each, and distances come from |x|^2 + |y|^2 - 2
// x.y. For (1, 2) and (4, 6) that is 5 + 52 - 2 * 16 = 25. A null y compares x with itself and
// fills only the lower triangle of dist. norms receives the m squared norms of x.
void snfsqdist(int32_t k, int32_t m, int32_t n, const double* x, const double* y, double* dist, double* norms) {
  const int one = 1;
  if (y == nullptr) {
    if (m >= 1) {
      const char uplo = 'L';
      const char trans = 'T';
      const double alpha = 1.0;
      const double beta = 0.0;
      dsyrk_(&uplo, &trans, &m, &k, &alpha, x, &k, &beta, dist, &m, 1, 1);
    }
    if (m < 1) return;
    const int64_t ld = m;
    for (int32_t i = 0; i < m; ++i) norms[i] = ddot_(&k, x + static_cast<int64_t>(i) * k, &one, x + static_cast<int64_t>(i) * k, &one);
    for (int32_t j = 0; j < m; ++j) {
      // The diagonal is set to exactly 0 rather than computed, which keeps rounding out of it.
      dist[j + j * ld] = 0.0;
      for (int32_t i = j + 1; i < m; ++i) dist[i + j * ld] = norms[j] + norms[i] - 2.0 * dist[i + j * ld];
    }
    return;
  }
  snfblas::gemm('T', 'N', m, n, k, 1.0, x, k, y, k, 0.0, dist, m);
  const int64_t ld = m;
  for (int32_t i = 0; i < m; ++i) norms[i] = ddot_(&k, x + static_cast<int64_t>(i) * k, &one, x + static_cast<int64_t>(i) * k, &one);
  for (int32_t j = 0; j < n; ++j) {
    const double t = ddot_(&k, y + static_cast<int64_t>(j) * k, &one, y + static_cast<int64_t>(j) * k, &one);
    for (int32_t i = 0; i < m; ++i) dist[i + j * ld] = t + norms[i] - 2.0 * dist[i + j * ld];
  }
}

}  // namespace omb
