// Shared helpers of the dense linear algebra tests: LAPACK as an independent
// oracle (Fortran interface), seeded random matrices, storage helpers and a
// recording floating-point raiser.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "omb_fpe.h"

extern "C" {
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
            double* work, const int* lwork, int* info, size_t, size_t);
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda,
             double* s, double* u, const int* ldu, double* vt, const int* ldvt, double* work,
             const int* lwork, int* info, size_t, size_t);
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetrs_(const char* trans, const int* n, const int* nrhs, const double* a, const int* lda,
             const int* ipiv, double* b, const int* ldb, int* info, size_t);
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, size_t);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info, size_t);
void dtrtri_(const char* uplo, const char* diag, const int* n, double* a, const int* lda, int* info,
             size_t, size_t);
void dlauum_(const char* uplo, const int* n, double* a, const int* lda, int* info, size_t);
void dsytrf_(const char* uplo, const int* n, double* a, const int* lda, int* ipiv, double* work,
             const int* lwork, int* info, size_t);
void dsptrf_(const char* uplo, const int* n, double* ap, int* ipiv, int* info, size_t);
}

namespace dlatest {

// Dense column-major n by n matrix helpers.
using Mat = std::vector<double>;

inline Mat randommat(std::mt19937& gen, int rows, int cols) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Mat a(static_cast<size_t>(rows) * cols);
  for (double& v : a) v = u(gen);
  return a;
}

// Symmetric full (n by n, either order) with the given eigen-spectrum kind:
// positive definite (kind 0), indefinite (1), rank deficient of rank n-2 (2).
inline Mat randomsym(std::mt19937& gen, int n, int kind) {
  Mat b = randommat(gen, n, n);
  Mat a(static_cast<size_t>(n) * n, 0.0);
  const int rank = kind == 2 ? std::max(1, n - 2) : n;
  for (int k = 0; k < rank; ++k) {
    double lambda = kind == 1 ? ((k % 2) ? -1.0 : 1.0) * (0.5 + k) : 0.5 + k;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) a[i * n + j] += lambda * b[i * n + k] * b[j * n + k];
  }
  if (kind == 0)
    for (int i = 0; i < n; ++i) a[i * n + i] += n;
  return a;
}

// Lower triangle of a full symmetric (row by row, n by n) matrix, packed.
inline std::vector<double> pack(const Mat& full, int n) {
  std::vector<double> p;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) p.push_back(full[i * n + j]);
  return p;
}

inline Mat unpack(const std::vector<double>& p, int n) {
  Mat full(static_cast<size_t>(n) * n);
  int pos = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j, ++pos) full[i * n + j] = full[j * n + i] = p[pos];
  return full;
}

// C = A*B for dense row-major matrices.
inline Mat matmul(const Mat& a, const Mat& b, int n, int k, int m) {
  Mat c(static_cast<size_t>(n) * m, 0.0);
  for (int i = 0; i < n; ++i)
    for (int l = 0; l < k; ++l)
      for (int j = 0; j < m; ++j) c[i * m + j] += a[i * k + l] * b[l * m + j];
  return c;
}

inline double maxabs(const std::vector<double>& v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

inline double maxdiff(const std::vector<double>& a, const std::vector<double>& b) {
  double m = 0.0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// Records every raised floating-point condition while it lives.
struct RaiseRecorder {
  static inline std::vector<uint32_t> codes;
  omb::OmbFpRaiser previous;
  RaiseRecorder() {
    codes.clear();
    previous = omb::ombsetfpraiser([](uint32_t code, uint32_t, uint32_t, const uint64_t*) {
      codes.push_back(code);
    });
  }
  ~RaiseRecorder() { omb::ombsetfpraiser(previous); }
};

}  // namespace dlatest
