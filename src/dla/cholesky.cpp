// Positive-definite family on BLAS: blocked Cholesky (upper, lower, single
// precision), triangular inverse, triangular products and the inverse of a
// positive-definite matrix.  Column-major storage with a leading dimension;
// BLAS is called directly, with the caller's floating-point state.
#include <cmath>

#include "blas.h"
#include "dla/dla.h"

namespace omb {
namespace {

// Factors positive-definite matrices and inverts or multiplies triangular ones, all in place in
// one triangle of a column-major array. Factorizations above this order split in half recursively,
// while the triangular routines walk along the diagonal in blocks of this width; both leave the
// bulk of the work to BLAS matrix calls and finish small diagonal blocks with vector calls. The
// order of the steps matters throughout, because each result overwrites input that later steps may
// still need. The inverse of a positive-definite matrix chains three of these routines: factor,
// invert the factor, multiply it by its transpose.
constexpr int32_t kBlock = 96;
constexpr double kHugePivot = 1e38;
constexpr double kSmallPivotDiag = 1.1579208923731618e77;  // largest double below 2^256
constexpr float kHugePivotF = 1e9f;
constexpr float kSmallPivotDiagF = 4294967296.0f;          // 2^32

// Thin typed calls into the Fortran interface.
void trsm(char side, char uplo, char ta, char diag, int m, int n, double alpha, const double* a, int lda,
          double* b, int ldb) {
  dtrsm_(&side, &uplo, &ta, &diag, &m, &n, &alpha, a, &lda, b, &ldb, 1, 1, 1, 1);
}
void trmm(char side, char uplo, char ta, char diag, int m, int n, double alpha, const double* a, int lda,
          double* b, int ldb) {
  dtrmm_(&side, &uplo, &ta, &diag, &m, &n, &alpha, a, &lda, b, &ldb, 1, 1, 1, 1);
}
void syrk(char uplo, char trans, int n, int k, double alpha, const double* a, int lda, double beta, double* c,
          int ldc) {
  dsyrk_(&uplo, &trans, &n, &k, &alpha, a, &lda, &beta, c, &ldc, 1, 1);
}
void gemv(char trans, int m, int n, double alpha, const double* a, int lda, const double* x, int incx,
          double beta, double* y, int incy) {
  dgemv_(&trans, &m, &n, &alpha, a, &lda, x, &incx, &beta, y, &incy, 1);
}
void gemm(char ta, char tb, int m, int n, int k, double alpha, const double* a, int lda, const double* b,
          int ldb, double beta, double* c, int ldc) {
  dgemm_(&ta, &tb, &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1);
}
void trmv(char uplo, char trans, char diag, int n, const double* a, int lda, double* x, int incx) {
  dtrmv_(&uplo, &trans, &diag, &n, a, &lda, x, &incx, 1, 1, 1);
}
double dot(int n, const double* x, int incx, const double* y, int incy) { return ddot_(&n, x, &incx, y, &incy); }
void scal(int n, double alpha, double* x, int incx) { dscal_(&n, &alpha, x, &incx); }

// The float overloads share the names of the double ones, so the chollower template picks the
// right BLAS routine from its argument types.
void trsm(char side, char uplo, char ta, char diag, int m, int n, float alpha, const float* a, int lda,
          float* b, int ldb) {
  strsm_(&side, &uplo, &ta, &diag, &m, &n, &alpha, a, &lda, b, &ldb, 1, 1, 1, 1);
}
void syrk(char uplo, char trans, int n, int k, float alpha, const float* a, int lda, float beta, float* c,
          int ldc) {
  ssyrk_(&uplo, &trans, &n, &k, &alpha, a, &lda, &beta, c, &ldc, 1, 1);
}
void gemv(char trans, int m, int n, float alpha, const float* a, int lda, const float* x, int incx, float beta,
          float* y, int incy) {
  sgemv_(&trans, &m, &n, &alpha, a, &lda, x, &incx, &beta, y, &incy, 1);
}

// Pivot test shared by the three factorizations: 0 take the root, 8 huge, 5
// negative (or small in strict mode), -1 small in non-strict mode.
template <class Real>
int pivotclass(Real x, Real tol, int32_t strict, Real huge) {
  // Size is tested before sign, so a huge negative pivot gives 8 rather than 5.
  if (std::fabs(x) >= huge) return 8;
  // With tol = 1e-8, x = -0.5 gives 5, but x = -1e-9 counts as small and gives -1 in non-strict
  // mode. A NaN fails both comparisons and is classed as small too.
  if (std::fabs(x) > tol) return x < 0 ? 5 : 0;
  return strict ? 5 : -1;
}

// A = LL' in the lower triangle (double or single precision).  A failure of
// the leading half of a recursive step ends the factorization: continuing
// would return success for a matrix that is not positive definite.
template <class Real>
int32_t chollower(int32_t n, Real* a, int32_t lda, Real tol, const Real* tolv, int32_t strict, Real huge,
                  Real smalldiag) {
  if (n <= 0) return 0;
  // An order of 200 splits into 100 and 100, and each of those into 50 and 50, which the column
  // loop below handles.
  if (n > kBlock) {
    const int32_t p = n / 2, q = n - p;
    const int32_t r = chollower(p, a, lda, tol, tolv, strict, huge, smalldiag);
    if (r != 0) return r;
    // Turns the block below the finished half into its part of L; the syrk then subtracts that
    // part's product with its own transpose, so the second half can be factored on its own.
    trsm('R', 'L', 'T', 'N', q, p, Real(1), a, lda, a + p, lda);
    syrk('L', 'N', q, p, Real(-1), a + p, lda, Real(1), a + p + static_cast<int64_t>(p) * lda, lda);
    // tolv moves along with the matrix, so that each tolerance stays with its original column.
    return chollower(q, a + p + static_cast<int64_t>(p) * lda, lda, tol, tolv ? tolv + p : nullptr, strict,
                     huge, smalldiag);
  }
  for (int32_t j = 0; j < n; ++j) {
    Real* col = a + static_cast<int64_t>(j) * lda;
    const Real x = col[j];
    const int cls = pivotclass(x, tolv ? tolv[j] : tol, strict, huge);
    // Columns before j are already overwritten at this point, so after a failure the array holds
    // neither A nor a full factor.
    if (cls > 0) return cls;
    if (cls == 0) {
      const Real d = std::sqrt(std::fabs(x));
      col[j] = d;
      const Real inv = Real(1) / d;
      for (int32_t i = j + 1; i < n; ++i) col[i] *= inv;
    } else {
      // The zeros below keep this column out of the later gemv updates. In a recursive step the
      // trsm divides by this diagonal instead, which leaves the entries further down tiny rather
      // than exactly zero.
      col[j] = smalldiag;
      for (int32_t i = j + 1; i < n; ++i) col[i] = 0;
    }
    // Brings column j + 1 up to date from all finished columns just before its pivot is read; row
    // j + 1 of L serves as the vector, with stride lda. For the lower triangle 4, 2, 5 the first
    // column becomes 2, 1 and the next pivot 5 - 1 = 4.
    if (j + 1 < n)
      gemv('N', n - j - 1, j + 1, Real(-1), a + j + 1, lda, a + j + 1, lda, Real(1),
           a + (j + 1) + static_cast<int64_t>(j + 1) * lda, 1);
  }
  return 0;
}

// The 64-bit indices keep j * lda from overflowing int on large matrices.
inline double* at(double* a, int32_t lda, int64_t i, int64_t j) { return a + i + j * lda; }

// Works left to right, since column k needs the inverse of the k columns before it. For U with
// rows (2, 1) and (0, 4), the diagonals become 0.5 and 0.25 and the entry above becomes 0.5 * 1 *
// -0.25 = -0.125.
void trinvupperblock(double* a, int32_t lda, int32_t j, int32_t jb) {
  for (int32_t k = 0; k < jb; ++k) {
    double* dkk = at(a, lda, j + k, j + k);
    *dkk = 1.0 / *dkk;
    if (k > 0) {
      double* x = at(a, lda, j, j + k);
      trmv('U', 'N', 'N', k, at(a, lda, j, j), lda, x, 1);
      scal(k, -*dkk, x, 1);
    }
  }
}

// Runs from the last column back, because column k is multiplied by the inverse of the triangle
// below and to the right of it.
void trinvlowerblock(double* a, int32_t lda, int32_t j, int32_t jb) {
  for (int32_t k = jb - 1; k >= 0; --k) {
    double* dkk = at(a, lda, j + k, j + k);
    *dkk = 1.0 / *dkk;
    if (k < jb - 1) {
      double* x = at(a, lda, j + k + 1, j + k);
      trmv('L', 'N', 'N', jb - 1 - k, at(a, lda, j + k + 1, j + k + 1), lda, x, 1);
      scal(jb - 1 - k, -*dkk, x, 1);
    }
  }
}

// Forms UU' left to right: column i needs the columns to its right, which still hold U. For rows
// (1, 2) and (0, 3), the first diagonal becomes 4 + 1 = 5 and the last column, scaled by 3,
// becomes 6, 9.
void triprodupperblock(double* b, int32_t lda, int32_t m) {
  for (int32_t i = 0; i < m; ++i) {
    const double aii = *at(b, lda, i, i);
    if (i < m - 1) {
      const double* rowright = at(b, lda, i, i + 1);
      *at(b, lda, i, i) = dot(m - i - 1, rowright, lda, rowright, lda) + aii * aii;
      if (i > 0) gemv('N', i, m - i - 1, 1.0, at(b, lda, 0, i + 1), lda, rowright, lda, aii, at(b, lda, 0, i), 1);
    } else {
      // The last column has nothing to its right, so scaling it by its own diagonal, which squares
      // that diagonal too, completes it.
      scal(m, aii, at(b, lda, 0, m - 1), 1);
    }
  }
}

// Forms L'L from the top row down, as row i needs the rows below it while they still hold L.
void triprodlowerblock(double* b, int32_t lda, int32_t m) {
  for (int32_t i = 0; i < m; ++i) {
    const double aii = *at(b, lda, i, i);
    if (i < m - 1) {
      const double* colbelow = at(b, lda, i + 1, i);
      *at(b, lda, i, i) = dot(m - i - 1, colbelow, 1, colbelow, 1) + aii * aii;
      gemv('T', m - i - 1, i, 1.0, at(b, lda, i + 1, 0), lda, colbelow, 1, aii, at(b, lda, i, 0), lda);
    } else {
      scal(m, aii, at(b, lda, m - 1, 0), lda);
    }
  }
}

// Forms LL' from the last column back, because column k needs the columns to its left unchanged.
// The factor 2, 1, 2 gives 1 + 4 = 5 for the last diagonal and 4, 2 for the first column.
void cholmulblock(double* b, int32_t lda, int32_t m) {
  for (int32_t k = m - 1; k >= 1; --k) {
    const double lkk = *at(b, lda, k, k);
    const double* rowleft = at(b, lda, k, 0);
    *at(b, lda, k, k) = dot(k, rowleft, lda, rowleft, lda) + lkk * lkk;
    if (k < m - 1) gemv('N', m - k - 1, k, 1.0, at(b, lda, k + 1, 0), lda, rowleft, lda, lkk, at(b, lda, k + 1, k), 1);
  }
  // scal takes its factor by value, so overwriting b[0] does not change the factor for the rest of
  // the column.
  scal(m, *b, b, 1);
}

}  // namespace

// Row-wise counterpart of chollower: it works in the upper triangle and never reads or writes the
// strict lower one.
int32_t dlachol(int32_t n, double* a, int32_t lda, double tol, const double* tolv, int32_t strict) {
  if (n <= 0) return 0;
  if (n > kBlock) {
    const int32_t p = n / 2, q = n - p;
    const int32_t r = dlachol(p, a, lda, tol, tolv, strict);
    if (r != 0) return r;
    trsm('L', 'U', 'T', 'N', p, q, 1.0, a, lda, at(a, lda, 0, p), lda);
    syrk('U', 'T', q, p, -1.0, at(a, lda, 0, p), lda, 1.0, at(a, lda, p, p), lda);
    return dlachol(q, at(a, lda, p, p), lda, tol, tolv ? tolv + p : nullptr, strict);
  }
  for (int32_t j = 0; j < n; ++j) {
    double* djj = at(a, lda, j, j);
    const double x = *djj;
    const int cls = pivotclass(x, tolv ? tolv[j] : tol, strict, kHugePivot);
    if (cls > 0) return cls;
    if (cls == 0) {
      const double d = std::sqrt(std::fabs(x));
      *djj = d;
      const double inv = 1.0 / d;
      for (int32_t k = j + 1; k < n; ++k) *at(a, lda, j, k) *= inv;
    } else {
      *djj = kSmallPivotDiag;
      for (int32_t k = j + 1; k < n; ++k) *at(a, lda, j, k) = 0.0;
    }
    // Stops before the update below would address row n, which does not exist.
    if (j == n - 1) return 0;
    // Row j+1, diagonal included, reduced by the finished rows above it.
    gemv('T', j + 1, n - j - 1, -1.0, at(a, lda, 0, j + 1), lda, at(a, lda, 0, j + 1), 1, 1.0,
         at(a, lda, j + 1, j + 1), lda);
  }
  return 0;
}

int32_t dlachollow(int32_t n, double* a, int32_t lda, double tol, const double* tolv, int32_t strict) {
  return chollower<double>(n, a, lda, tol, tolv, strict, kHugePivot, kSmallPivotDiag);
}

int32_t dlacholf(int32_t n, float* a, int32_t lda, float tol, const float* tolv, int32_t strict) {
  return chollower<float>(n, a, lda, tol, tolv, strict, kHugePivotF, kSmallPivotDiagF);
}

int32_t dlatrinv(char uplo, int32_t n, double* a, int32_t lda) {
  if (n <= 0) return 0;
  // A zero diagonal has no inverse: refuse before anything is changed.
  for (int32_t i = 0; i < n; ++i)
    if (*at(a, lda, i, i) == 0.0) return 5;
  if (uplo == 'L') {
    // Blocks run from the bottom right, so a short one ends up at the top left: n = 200 gives
    // starts 104, 8 and 0 with widths 96, 96 and 8.
    for (int32_t r = n; r > 0; r -= kBlock) {
      const int32_t jb = r < kBlock ? r : kBlock;
      const int32_t j = r - jb;
      const int32_t below = n - r;
      if (below > 0) {
        trmm('L', 'L', 'N', 'N', below, jb, 1.0, at(a, lda, j + jb, j + jb), lda, at(a, lda, j + jb, j), lda);
        // Needs the diagonal block as it was, so it must come before trinvlowerblock inverts that
        // block. The trmm above, in contrast, needs the trailing triangle already inverted.
        trsm('R', 'L', 'N', 'N', below, jb, -1.0, at(a, lda, j, j), lda, at(a, lda, j + jb, j), lda);
      }
      trinvlowerblock(a, lda, j, jb);
    }
  } else {
    for (int32_t j = 0; j < n; j += kBlock) {
      const int32_t jb = n - j < kBlock ? n - j : kBlock;
      if (j > 0) {
        // The leading j columns already hold their inverse, while the trsm that follows still
        // needs the original diagonal block.
        trmm('L', 'U', 'N', 'N', j, jb, -1.0, a, lda, at(a, lda, 0, j), lda);
        trsm('R', 'U', 'N', 'N', j, jb, 1.0, at(a, lda, j, j), lda, at(a, lda, 0, j), lda);
      }
      trinvupperblock(a, lda, j, jb);
    }
  }
  return 0;
}

void dlatriprod(char uplo, int32_t n, double* a, int32_t lda) {
  if (n <= 0) return;
  const bool lower = uplo == 'L';
  if (n <= kBlock) {
    if (lower) triprodlowerblock(a, lda, n);
    else triprodupperblock(a, lda, n);
    return;
  }
  for (int32_t i = 0; i < n; i += kBlock) {
    const int32_t ib = n - i < kBlock ? n - i : kBlock;
    double* diag = at(a, lda, i, i);
    // This product uses the triangular diagonal block, so it has to precede the call that
    // overwrites the block with its own product.
    if (i > 0) {
      if (lower) trmm('L', 'L', 'T', 'N', ib, i, 1.0, diag, lda, at(a, lda, i, 0), lda);
      else trmm('R', 'U', 'T', 'N', i, ib, 1.0, diag, lda, at(a, lda, 0, i), lda);
    }
    if (lower) triprodlowerblock(diag, lda, ib);
    else triprodupperblock(diag, lda, ib);
    const int32_t k = n - i - ib;
    // Adds what the blocks further along contribute; they still hold the original triangle because
    // i ascends.
    if (k > 0) {
      if (lower) {
        if (i > 0)
          gemm('T', 'N', ib, i, k, 1.0, at(a, lda, i + ib, i), lda, at(a, lda, i + ib, 0), lda, 1.0,
               at(a, lda, i, 0), lda);
        syrk('L', 'T', ib, k, 1.0, at(a, lda, i + ib, i), lda, 1.0, diag, lda);
      } else {
        if (i > 0)
          gemm('N', 'T', i, ib, k, 1.0, at(a, lda, 0, i + ib), lda, at(a, lda, i, i + ib), lda, 1.0,
               at(a, lda, 0, i), lda);
        syrk('U', 'N', ib, k, 1.0, at(a, lda, i, i + ib), lda, 1.0, diag, lda);
      }
    }
  }
}

// Uses inverse(A) = inverse(L)' * inverse(L). In non-strict mode a small pivot's diagonal of about
// 1.16e77 inverts to 8.6e-78, and its square, near 7.5e-155, all but removes that variable from
// the result.
int32_t dlapdinv(int32_t n, double* a, int32_t lda, double tol, int32_t strict) {
  if (n <= 0) return 0;
  // Any failure of the factorization is returned: inverting a partly
  // factored matrix would report success for a wrong result.
  const int32_t r = dlachollow(n, a, lda, tol, nullptr, strict);
  if (r != 0) return r;
  dlatrinv('L', n, a, lda);
  dlatriprod('L', n, a, lda);
  return 0;
}

void dlacholmul(int32_t n, double* a, int32_t lda) {
  if (n <= 0) return;
  if (n <= kBlock) {
    cholmulblock(a, lda, n);
    return;
  }
  // Goes from the bottom right upward, so the columns left of each block still hold L when the
  // syrk and gemm read them.
  for (int32_t r = n; r > 0; r -= kBlock) {
    const int32_t jb = r < kBlock ? r : kBlock;
    const int32_t j = r - jb;
    const int32_t below = n - r;
    // Must run before cholmulblock replaces the diagonal block of L with its product.
    if (below > 0) trmm('R', 'L', 'T', 'N', below, jb, 1.0, at(a, lda, j, j), lda, at(a, lda, j + jb, j), lda);
    cholmulblock(at(a, lda, j, j), lda, jb);
    if (j > 0) {
      syrk('L', 'N', jb, j, 1.0, at(a, lda, j, 0), lda, 1.0, at(a, lda, j, j), lda);
      if (below > 0)
        gemm('N', 'T', below, jb, j, 1.0, at(a, lda, j + jb, 0), lda, at(a, lda, j, 0), lda, 1.0,
             at(a, lda, j + jb, j), lda);
    }
  }
}

}  // namespace omb
