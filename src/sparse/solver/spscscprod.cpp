// Products of compressed-column and dense matrices with a dense result, and
// the lower triangles of the normal products A^T D A and A D A^T.
#include <algorithm>
#include <cstring>

#include "sparse/solver/spskernels.h"

namespace omb {
namespace {

inline int64_t at(int32_t i, int32_t j, int32_t ld) { return i + static_cast<int64_t>(j) * ld; }

// Y (m x n) := 0, or left alone, for a product with a factor without entries.
void emptyproduct(int32_t m, int32_t n, double beta, double* y, int32_t ldy) {
  if (beta != 0.0) return;
  for (int32_t j = 0; j < n; ++j) std::fill(y + at(0, j, ldy), y + at(0, j, ldy) + std::max(m, 0), 0.0);
}

// Y(i, j) for i < m, j in [j0, j0 + q) := (0 or Y) + sum over the entries
// (r, a) of column i of S of a * B(r, j - j0 + off), B read with leading
// dimension ldb: the plain form of S^T * B, one dot product per element.
void stdotcolumns(int32_t m, int32_t j0, int32_t q, const int32_t* colptr, const int32_t* rowind,
                  const double* values, const double* b, int32_t ldb, double beta, double* y, int32_t ldy) {
  for (int32_t t = 0; t < q; ++t) {
    const double* bcol = b + at(0, t, ldb);
    double* ycol = y + at(0, j0 + t, ldy);
    for (int32_t i = 0; i < m; ++i) {
      double sum = beta == 0.0 ? 0.0 : ycol[i];
      for (int32_t k = colptr[i]; k < colptr[i + 1]; ++k) sum += values[k] * bcol[rowind[k]];
      ycol[i] = sum;
    }
  }
}

// The transposed copy of A, values scaled by `scale` of their row (side
// 'L') or column ('R') unless plain, into the normal products' work area.
struct Transposed {
  double* values;
  uint32_t* ptr;
  int32_t* ind;
};
Transposed transposeinto(void* work, int32_t m, int32_t n, const int32_t* colptr, const int32_t* rowind,
                         const double* values, int32_t plain, char side, const double* scale) {
  const int32_t nnz = n > 0 ? colptr[n] : 0;
  auto* bytes = static_cast<unsigned char*>(work);
  Transposed t{};
  t.values = reinterpret_cast<double*>(bytes);
  t.ptr = reinterpret_cast<uint32_t*>(bytes + 8 * static_cast<int64_t>(nnz));
  t.ind = reinterpret_cast<int32_t*>(t.ptr + m + 1);
  spscsctrans(m, n, colptr, rowind, values, plain, side, scale, t.ptr, t.ind, t.values);
  return t;
}

}  // namespace

void spsdnscscmm(const char* trans, int32_t m, int32_t n, const double* b, int32_t ldb, const int32_t* colptr,
                 const int32_t* rowind, const double* values, double beta, double* y, int32_t ldy) {
  if (n < 1 || colptr[n] == 0) return emptyproduct(m, n, beta, y, ldy);
  if (*trans == 'N') {
    for (int32_t j = 0; j < n; ++j) {
      double* ycol = y + at(0, j, ldy);
      if (beta == 0.0 && m != 0) std::fill(ycol, ycol + m, 0.0);
      int32_t k = colptr[j];
      const int32_t end = colptr[j + 1];
      for (; k + 4 <= end; k += 4) {
        const double a0 = values[k], a1 = values[k + 1], a2 = values[k + 2], a3 = values[k + 3];
        const double* b0 = b + at(0, rowind[k], ldb);
        const double* b1 = b + at(0, rowind[k + 1], ldb);
        const double* b2 = b + at(0, rowind[k + 2], ldb);
        const double* b3 = b + at(0, rowind[k + 3], ldb);
        for (int32_t i = 0; i < m; ++i) ycol[i] += ((a0 * b0[i] + a1 * b1[i]) + a2 * b2[i]) + a3 * b3[i];
      }
      for (; k < end; ++k) {
        const double a = values[k];
        const double* bc = b + at(0, rowind[k], ldb);
        for (int32_t i = 0; i < m; ++i) ycol[i] += a * bc[i];
      }
    }
    return;
  }
  // Transposed: Y(i, j) is the dot product of column j of S with column i of B.
  for (int32_t j = 0; j < n; ++j) {
    double* ycol = y + at(0, j, ldy);
    for (int32_t i = 0; i < m; ++i) {
      const double* bc = b + at(0, i, ldb);
      double sum = beta == 0.0 ? 0.0 : ycol[i];
      for (int32_t k = colptr[j]; k < colptr[j + 1]; ++k) sum += values[k] * bc[rowind[k]];
      ycol[i] = sum;
    }
  }
}

void spscscdnsmm(const char* trans, int32_t m, int32_t n, int32_t p, const int32_t* colptr, const int32_t* rowind,
                 const double* values, const double* b, int32_t ldb, double beta, double* y, int32_t ldy) {
  if (p < 1 || colptr[p] == 0) return emptyproduct(m, n, beta, y, ldy);
  const bool plainb = *trans == 'N';
  auto opb = [&](int32_t l, int32_t j) { return plainb ? b[at(l, j, ldb)] : b[at(j, l, ldb)]; };
  int32_t j = 0;
  for (; j < n; j += 4) {
    const int32_t width = std::min(4, n - j);
    if (beta == 0.0 && m >= 1)
      for (int32_t t = 0; t < width; ++t) std::fill(y + at(0, j + t, ldy), y + at(0, j + t, ldy) + m, 0.0);
    for (int32_t l = 0; l < p; ++l) {
      double bt[4] = {0.0, 0.0, 0.0, 0.0};
      for (int32_t t = 0; t < width; ++t) bt[t] = opb(l, j + t);
      for (int32_t k = colptr[l]; k < colptr[l + 1]; ++k) {
        const double a = values[k];
        for (int32_t t = 0; t < width; ++t) y[at(rowind[k], j + t, ldy)] += a * bt[t];
      }
    }
  }
}

void spscsctdnsmm(const char* trans, int32_t m, int32_t n, int32_t p, const int32_t* colptr, const int32_t* rowind,
                  const double* values, const double* b, int32_t ldb, double beta, double* y, int32_t ldy,
                  double* work) {
  if (m < 1 || colptr[m] == 0) return emptyproduct(m, n, beta, y, ldy);
  if (*trans == 'N') return stdotcolumns(m, 0, n, colptr, rowind, values, b, ldb, beta, y, ldy);
  const double average = static_cast<double>(colptr[m]) / m;
  if (average >= 10.0 && m >= 2000) {
    // Chunks of columns of Y: the rows of B they read are transposed into the
    // work area first, so that each is then read down a column.
    const int32_t width = average < 30.0 ? 192 : 288;
    for (int32_t j0 = 0; j0 < n; j0 += width) {
      const int32_t q = std::min(n - j0, width);
      for (int32_t r = 0; r < p; ++r)
        for (int32_t t = 0; t < q; ++t) work[at(r, t, p)] = b[at(j0 + t, r, ldb)];
      stdotcolumns(m, j0, q, colptr, rowind, values, work, p, beta, y, ldy);
    }
    return;
  }
  // Strided: op(B)(r, j) = B(j, r).
  for (int32_t j = 0; j < n; ++j) {
    double* ycol = y + at(0, j, ldy);
    for (int32_t i = 0; i < m; ++i) {
      double sum = beta == 0.0 ? 0.0 : ycol[i];
      for (int32_t k = colptr[i]; k < colptr[i + 1]; ++k) sum += values[k] * b[at(j, rowind[k], ldb)];
      ycol[i] = sum;
    }
  }
}

void spscsccscmm(int32_t m, int32_t n, int32_t p, const int32_t* acolptr, const int32_t* arowind,
                 const double* avalues, const int32_t* bcolptr, const int32_t* browind, const double* bvalues,
                 double beta, double* y, int32_t ldy) {
  if (p < 1 || n < 1 || acolptr[p] == 0 || bcolptr[n] == 0) return emptyproduct(m, n, beta, y, ldy);
  for (int32_t j = 0; j < n; ++j) {
    double* ycol = y + at(0, j, ldy);
    if (beta == 0.0 && m >= 1) std::fill(ycol, ycol + m, 0.0);
    for (int32_t kb = bcolptr[j]; kb < bcolptr[j + 1]; ++kb) {
      const int32_t l = browind[kb];
      const double bv = bvalues[kb];
      for (int32_t ka = acolptr[l]; ka < acolptr[l + 1]; ++ka) ycol[arowind[ka]] = bv * avalues[ka] + ycol[arowind[ka]];
    }
  }
}

void spscscatda(int32_t n, int32_t m, const int32_t* colptr, const int32_t* rowind, const double* values,
                int32_t plain, const double* scale, double beta, double* y, int32_t ldy, void* work) {
  // Rows of A, each value scaled by its row's weight.
  const Transposed t = transposeinto(work, m, n, colptr, rowind, values, plain, 'L', scale);
  for (int32_t j = 0; j < n; ++j) {
    double* ycol = y + at(0, j, ldy);
    if (beta == 0.0) std::fill(ycol + j, ycol + n, 0.0);
    for (int32_t k = colptr[j]; k < colptr[j + 1]; ++k) {
      const int32_t r = rowind[k];
      const double a = values[k];
      for (uint32_t e = t.ptr[r]; e < t.ptr[r + 1]; ++e)
        if (t.ind[e] >= j) ycol[t.ind[e]] += a * t.values[e];
    }
  }
}

void spscscadat(int32_t m, int32_t n, const int32_t* colptr, const int32_t* rowind, const double* values,
                int32_t plain, const double* scale, double beta, double* y, int32_t ldy, void* work) {
  // Rows of A, each value scaled by its column's weight.
  const Transposed t = transposeinto(work, m, n, colptr, rowind, values, plain, 'R', scale);
  for (int32_t i = 0; i < m; ++i) {
    double* ycol = y + at(0, i, ldy);
    if (beta == 0.0) std::fill(ycol + i, ycol + m, 0.0);
    for (uint32_t e = t.ptr[i]; e < t.ptr[i + 1]; ++e) {
      const int32_t j = t.ind[e];
      const double tv = t.values[e];
      for (int32_t k = colptr[j]; k < colptr[j + 1]; ++k)
        if (rowind[k] >= i) ycol[rowind[k]] += tv * values[k];
    }
  }
}

}  // namespace omb
