// Dense LU factorization with partial pivoting (row by row storage), its
// determinant, and plain or transposed solves.
#include <cmath>
#include <utility>

#include "detacc.h"
#include "dla/dla.h"

namespace omb {

int32_t dlalufactor(int32_t n, int32_t lda, double tol, double* det, double* a, int32_t* pivots) {
  auto at = [a, lda](int64_t i, int64_t j) -> double& { return a[i * lda + j]; };
  if (det != nullptr) {
    det[0] = 1.0;
    det[1] = 0.0;
  }
  int32_t zeros = 0;
  for (int32_t k = 0; k + 1 < n; ++k) {
    int32_t l = k;
    double best = std::fabs(at(k, k));
    for (int32_t i = k + 1; i < n; ++i)
      if (std::fabs(at(i, k)) > best) { best = std::fabs(at(i, k)); l = i; }
    pivots[k] = l;
    if (best <= tol) {
      ++zeros;
      continue;
    }
    if (l != k) std::swap(at(l, k), at(k, k));
    const double s = -1.0 / at(k, k);
    for (int32_t i = k + 1; i < n; ++i) at(i, k) *= s;
    for (int32_t j = k + 1; j < n; ++j) {
      if (l != k) std::swap(at(l, j), at(k, j));
      const double t = at(k, j);
      for (int32_t i = k + 1; i < n; ++i) at(i, j) = at(i, k) * t + at(i, j);
    }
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
