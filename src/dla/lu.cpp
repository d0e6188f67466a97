// Dense LU factorization with partial pivoting (row by row storage), its
// determinant, and plain or transposed solves.
//
// The factors keep the progressive layout: at step k rows k and pivots[k]
// are interchanged from column k to the right only, so the multipliers of
// earlier steps stay where they were computed, and each multiplier is stored
// negated.  Large matrices are factored by column blocks: a block's steps run
// on the block's columns alone, then one matrix product brings the columns to
// its right up to date.  Within a block the interchanges are made across the
// whole row from the block's first column, so that the block's multipliers
// move with their rows as the product needs; the extra interchanges are taken
// back once the block is done.
#include <algorithm>
#include <cmath>
#include <utility>

#include "blas.h"
#include "detacc.h"
#include "dla/dla.h"

namespace omb {
namespace {

// Columns per block.  A matrix of at most this order is factored by the
// plain steps alone, with every entry rounded as in column-by-column
// elimination.
constexpr int32_t kLuBlock = 96;
// Narrowest column range that a block's steps split in two.
constexpr int32_t kLuLeaf = 16;

// Elimination steps k = first .. last-1 of the columns first .. ncols-1, in
// place, one row of the active rows at a time (rows are contiguous); the
// columns from ncols on are left alone.  Each step's interchange covers the
// columns from swapfrom (swapfrom < 0: from k) to the end of the row, n.
// zero[k - zbase] records a step whose pivot was within tol.  Returns the
// number of such steps.  The pivot search of a step is made while the step
// before updates the rows.
int32_t lusteps(int32_t n, int32_t lda, double tol, double* a, int32_t* pivots, int32_t first, int32_t last,
                int32_t ncols, int32_t swapfrom, bool* zero, int32_t zbase) {
  auto at = [a, lda](int64_t i, int64_t j) -> double& { return a[i * lda + j]; };
  int32_t zeros = 0;
  bool searched = false;
  int32_t l = first;
  double best = 0.0;
  for (int32_t k = first; k < last; ++k) {
    // ---- pivot: the largest magnitude, the upper row among equals
    if (!searched) {
      l = k;
      best = std::fabs(at(k, k));
      for (int32_t i = k + 1; i < n; ++i) {
        const double v = std::fabs(at(i, k));
        if (v > best) {
          best = v;
          l = i;
        }
      }
    }
    searched = false;
    pivots[k] = l;
    zero[k - zbase] = best <= tol;
    if (best <= tol) {
      ++zeros;
      continue;
    }
    if (l != k) {
      const int32_t from = swapfrom < 0 ? k : swapfrom;
      std::swap_ranges(&at(l, from), &at(l, 0) + n, &at(k, from));
    }
    // ---- multipliers and the update of the remaining columns, row by row,
    // with the next step's pivot search on the fly
    const double s = -1.0 / at(k, k);
    const double* pivot_row = &at(k, 0);
    const bool next = k + 1 < last;
    int32_t next_row = k + 1;
    double next_best = 0.0;
    for (int32_t i = k + 1; i < n; ++i) {
      double* row = &at(i, 0);
      const double m = row[k] * s;
      row[k] = m;
      for (int32_t j = k + 1; j < ncols; ++j) row[j] = m * pivot_row[j] + row[j];
      if (next) {
        const double v = std::fabs(row[k + 1]);
        if (i == k + 1 || v > next_best) {
          next_best = v;
          next_row = i;
        }
      }
    }
    if (next) {
      searched = true;
      l = next_row;
      best = next_best;
    }
  }
  return zeros;
}

// Brings columns j0 .. j1-1 up to date with the finished steps k0 .. k1-1:
// first the steps' own rows (U12 = L11^-1 A12), then the rows below them
// (A22 += M21 U12).  Row by row storage is the transpose of the BLAS column
// order, so the products are formed on the transposes.
void luupdate(int32_t n, int32_t lda, double* a, const bool* zero, int32_t zbase, int32_t k0, int32_t k1,
              int32_t j0, int32_t j1) {
  auto at = [a, lda](int64_t i, int64_t j) -> double& { return a[i * lda + j]; };
  const int cols = j1 - j0, depth = k1 - k0, rows = n - k1, ld = lda;
  if (cols <= 0) return;
  const double one = 1.0;
  bool any_zero = false;
  for (int32_t k = k0; k < k1; ++k) any_zero = any_zero || zero[k - zbase];
  // ---- U12
  if (!any_zero && depth >= 8) {
    // The stored multipliers are negated: flip them for the unit triangle
    // and back (both exact).
    for (int32_t i = k0 + 1; i < k1; ++i)
      for (int32_t k = k0; k < i; ++k) at(i, k) = -at(i, k);
    dtrsm_("R", "U", "N", "U", &cols, &depth, &one, &at(k0, k0), &ld, &at(k0, j0), &ld, 1, 1, 1, 1);
    for (int32_t i = k0 + 1; i < k1; ++i)
      for (int32_t k = k0; k < i; ++k) at(i, k) = -at(i, k);
  } else {
    // Each row takes the steps above it in order; row k is final before
    // the rows below use it.
    for (int32_t r = k0 + 1; r < k1; ++r) {
      double* row = &at(r, j0);
      for (int32_t k = k0; k < r; ++k) {
        if (zero[k - zbase]) continue;
        const double m = at(r, k);
        const double* pivot_row = &at(k, j0);
        for (int32_t j = 0; j < cols; ++j) row[j] = m * pivot_row[j] + row[j];
      }
    }
  }
  // ---- A22 += M21 U12, one product per run of steps with a pivot
  for (int32_t s0 = k0; s0 < k1 && rows > 0;) {
    if (zero[s0 - zbase]) {
      ++s0;
      continue;
    }
    int32_t s1 = s0 + 1;
    while (s1 < k1 && !zero[s1 - zbase]) ++s1;
    const int run = s1 - s0;
    dgemm_("N", "N", &cols, &rows, &run, &one, &at(s0, j0), &ld, &at(k1, s0), &ld, &one, &at(k1, j0), &ld, 1, 1);
    s0 = s1;
  }
}

// Steps c0 .. c1-1 on the columns c0 .. c1-1 of a block that starts at
// column kb: the left half, the right half brought up to date by it, then
// the right half.  Interchanges cover whole rows from column kb; zero holds
// the flags of the block's steps.
int32_t lucolumns(int32_t n, int32_t lda, double tol, double* a, int32_t* pivots, bool* zero, int32_t kb,
                  int32_t c0, int32_t c1) {
  if (c1 - c0 <= kLuLeaf) return lusteps(n, lda, tol, a, pivots, c0, c1, c1, kb, zero, kb);
  const int32_t mid = c0 + (c1 - c0) / 2;
  int32_t zeros = lucolumns(n, lda, tol, a, pivots, zero, kb, c0, mid);
  luupdate(n, lda, a, zero, kb, c0, mid, mid, c1);
  zeros += lucolumns(n, lda, tol, a, pivots, zero, kb, mid, c1);
  return zeros;
}

// One column block [kb, ke) of a factorization whose steps before kb are
// done: the block's steps, the columns right of it brought up to date, and
// the interchanges taken back from the columns left of each step.
int32_t lublock(int32_t n, int32_t lda, double tol, double* a, int32_t* pivots, int32_t kb, int32_t ke) {
  auto at = [a, lda](int64_t i, int64_t j) -> double& { return a[i * lda + j]; };
  bool zero[kLuBlock];
  const int32_t zeros = lucolumns(n, lda, tol, a, pivots, zero, kb, kb, ke);
  luupdate(n, lda, a, zero, kb, kb, ke, ke, n);
  // ---- restore the progressive layout of the block's multipliers: undo,
  // last step first, each interchange on the columns left of its step
  for (int32_t k = ke - 1; k > kb; --k) {
    const int32_t l = pivots[k];
    if (zero[k - kb] || l == k) continue;
    std::swap_ranges(&at(l, kb), &at(l, k), &at(k, kb));
  }
  return zeros;
}

}  // namespace

int32_t dlalufactor(int32_t n, int32_t lda, double tol, double* det, double* a, int32_t* pivots) {
  auto at = [a, lda](int64_t i, int64_t j) -> double& { return a[i * lda + j]; };
  if (det != nullptr) {
    det[0] = 1.0;
    det[1] = 0.0;
  }
  int32_t zeros = 0;
  if (n <= kLuBlock) {
    bool zero[kLuBlock];
    zeros = lusteps(n, lda, tol, a, pivots, 0, n - 1, n, -1, zero, 0);
  } else {
    for (int32_t kb = 0; kb < n - 1; kb += kLuBlock)
      zeros += lublock(n, lda, tol, a, pivots, kb, std::min(kb + kLuBlock, n - 1));
  }
  if (n >= 1) {
    pivots[n - 1] = n - 1;
    if (std::fabs(at(n - 1, n - 1)) <= tol) ++zeros;
  }
  if (zeros != 0) {
    if (det != nullptr) det[0] = det[1] = 0.0;
    return zeros;
  }
  if (det != nullptr) {
    for (int32_t i = 0; i < n; ++i) {
      if (pivots[i] != i) det[0] = -det[0];
      dla_detail::detmultiply(det[0], det[1], at(i, i));
    }
  }
  return 0;
}

int32_t dlalusolve(int32_t trans, int32_t n, int32_t nrhs, int32_t lda, int32_t ldb, const double* a, double* b,
                   const int32_t* pivots) {
  if (nrhs < 1) return 0;
  auto at = [a, lda](int64_t i, int64_t j) { return a[i * lda + j]; };
  // Solving with a zero diagonal would divide by zero: solve nothing.
  for (int32_t k = 0; k < n; ++k)
    if (at(k, k) == 0.0) return 0;
  for (int32_t r = 0; r < nrhs; ++r) {
    auto x = [b, ldb, r](int64_t i) -> double& { return b[i * ldb + r]; };
    if (trans == 0) {
      for (int32_t k = 0; k + 1 < n; ++k) {
        const int32_t l = pivots[k];
        const double t = x(l);
        if (l != k) {
          x(l) = x(k);
          x(k) = t;
        }
        for (int32_t i = k + 1; i < n; ++i) x(i) = at(i, k) * t + x(i);
      }
      for (int32_t k = n - 1; k >= 0; --k) {
        x(k) = x(k) / at(k, k);
        for (int32_t i = 0; i < k; ++i) x(i) = x(i) - at(i, k) * x(k);
      }
    } else {
      for (int32_t k = 0; k < n; ++k) {
        double s = x(k);
        for (int32_t j = 0; j < k; ++j) s -= at(j, k) * x(j);
        x(k) = s / at(k, k);
      }
      for (int32_t k = n - 2; k >= 0; --k) {
        double s = x(k);
        for (int32_t i = k + 1; i < n; ++i) s += at(i, k) * x(i);
        x(k) = s;
        const int32_t l = pivots[k];
        if (l != k) std::swap(x(k), x(l));
      }
    }
  }
  return nrhs;
}

}  // namespace omb
