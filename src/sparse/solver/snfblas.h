// The Fortran BLAS routines that the supernodal factorization and its solves
// call (arguments by reference, hidden string lengths last).  File-local to
// the sparse direct solver.
#pragma once

#include <cstddef>

#include "dla/blas.h"

extern "C" {
// Lets C++ callers pass BLAS arguments by value: the wrappers take the addresses of their own
// parameters and append a length of 1 for each character argument. Empty shapes return before the
// library is reached, so its argument checks never see them. Vectors in the wrappers have unit
// stride; dswap_ and dger_ are declared without a wrapper and take explicit increments.
void dswap_(const int* n, double* x, const int* incx, double* y, const int* incy);
void dger_(const int* m, const int* n, const double* alpha, const double* x, const int* incx, const double* y,
           const int* incy, double* a, const int* lda);
double dnrm2_(const int* n, const double* x, const int* incx);
}

namespace omb::snfblas {

// The solution overwrites b, so a right-hand side needed later must be copied first.
inline void trsm(char side, char uplo, char trans, char diag, int m, int n, double alpha, const double* a, int lda,
                 double* b, int ldb) {
  if (m <= 0 || n <= 0) return;
  dtrsm_(&side, &uplo, &trans, &diag, &m, &n, &alpha, a, &lda, b, &ldb, 1, 1, 1, 1);
}
// Only m and n are tested: with k = 0 the call still scales c by beta. With beta = 0 the old
// contents of c are not read.
inline void gemm(char ta, char tb, int m, int n, int k, double alpha, const double* a, int lda, const double* b,
                 int ldb, double beta, double* c, int ldc) {
  if (m <= 0 || n <= 0) return;
  dgemm_(&ta, &tb, &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1);
}
inline void gemv(char trans, int m, int n, double alpha, const double* a, int lda, const double* x, double beta,
                 double* y) {
  const int one = 1;
  if (m <= 0 || n <= 0) return;
  dgemv_(&trans, &m, &n, &alpha, a, &lda, x, &one, &beta, y, &one, 1);
}
// Solves in place: x holds the right-hand side on entry and the solution on return.
inline void trsv(char uplo, char trans, char diag, int n, const double* a, int lda, double* x) {
  const int one = 1;
  if (n <= 0) return;
  dtrsv_(&uplo, &trans, &diag, &n, a, &lda, x, &one, 1, 1, 1);
}
// An empty vector has norm 0, and x is then not read.
inline double nrm2(int n, const double* x) {
  const int one = 1;
  return n > 0 ? dnrm2_(&n, x, &one) : 0.0;
}
inline double dot(int n, const double* x, const double* y) {
  const int one = 1;
  return n > 0 ? ddot_(&n, x, &one, y, &one) : 0.0;
}
inline void axpy(int n, double alpha, const double* x, double* y) {
  const int one = 1;
  if (n > 0) daxpy_(&n, &alpha, x, &one, y, &one);
}
inline void copy(int n, const double* x, double* y) {
  const int one = 1;
  if (n > 0) dcopy_(&n, x, &one, y, &one);
}

}  // namespace omb::snfblas
