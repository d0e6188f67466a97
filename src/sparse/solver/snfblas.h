// The Fortran BLAS routines that the supernodal factorization and its solves
// call (arguments by reference, hidden string lengths last).  File-local to
// the sparse direct solver.
#pragma once

#include <cstddef>

extern "C" {
void dswap_(const int* n, double* x, const int* incx, double* y, const int* incy);
void dger_(const int* m, const int* n, const double* alpha, const double* x, const int* incx, const double* y,
           const int* incy, double* a, const int* lda);
double dnrm2_(const int* n, const double* x, const int* incx);
double ddot_(const int* n, const double* x, const int* incx, const double* y, const int* incy);
void daxpy_(const int* n, const double* alpha, const double* x, const int* incx, double* y, const int* incy);
void dcopy_(const int* n, const double* x, const int* incx, double* y, const int* incy);
void dscal_(const int* n, const double* alpha, double* x, const int* incx);
void dgemv_(const char* trans, const int* m, const int* n, const double* alpha, const double* a, const int* lda,
            const double* x, const int* incx, const double* beta, double* y, const int* incy, size_t);
void dtrsv_(const char* uplo, const char* trans, const char* diag, const int* n, const double* a, const int* lda,
            double* x, const int* incx, size_t, size_t, size_t);
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* b, const int* ldb, const double* beta, double* c,
            const int* ldc, size_t, size_t);
void dtrsm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m, const int* n,
            const double* alpha, const double* a, const int* lda, double* b, const int* ldb, size_t, size_t, size_t,
            size_t);
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha, const double* a,
            const int* lda, const double* beta, double* c, const int* ldc, size_t, size_t);
}

namespace omb::snfblas {

inline void trsm(char side, char uplo, char trans, char diag, int m, int n, double alpha, const double* a, int lda,
                 double* b, int ldb) {
  if (m <= 0 || n <= 0) return;
  dtrsm_(&side, &uplo, &trans, &diag, &m, &n, &alpha, a, &lda, b, &ldb, 1, 1, 1, 1);
}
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
inline void trsv(char uplo, char trans, char diag, int n, const double* a, int lda, double* x) {
  const int one = 1;
  if (n <= 0) return;
  dtrsv_(&uplo, &trans, &diag, &n, a, &lda, x, &one, 1, 1, 1);
}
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
