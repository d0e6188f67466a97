// Transposes, one-norm and sub-block extraction of compressed-column
// matrices; scaled copies and combinations of dense columns.
#include <algorithm>
#include <cmath>

#include "sparse/solver/spskernels.h"

namespace omb {
namespace {

// Counting sort of the entries by row.  On return tptr[r] is the start of row
// r of the transpose and each entry's slot has been handed to `place`
// (position in the transpose, source position, column).  Visiting the columns
// in order makes the column indices of every row increase.
template <class Place>
void transposeby(int32_t m, int32_t n, const int32_t* colptr, const int32_t* rowind, uint32_t* tptr,
                 Place place) {
  std::fill(tptr, tptr + m, 0u);
  const int32_t nnz = n > 0 ? colptr[n] : 0;
  for (int32_t k = 0; k < nnz; ++k) ++tptr[rowind[k]];
  uint32_t sum = 0;
  for (int32_t i = 0; i < m; ++i) {
    const uint32_t c = tptr[i];
    tptr[i] = sum;
    sum += c;
  }
  tptr[m] = sum;
  for (int32_t j = 0; j < n; ++j)
    for (int32_t k = colptr[j]; k < colptr[j + 1]; ++k) place(tptr[rowind[k]]++, k, j);
  // Each tptr[r] now holds the start of row r + 1: move them up one place.
  for (int32_t i = m - 1; i >= 1; --i) tptr[i] = tptr[i - 1];
  if (m > 0) tptr[0] = 0;
}

}  // namespace

void spscsctrans(int32_t m, int32_t n, const int32_t* colptr, const int32_t* rowind, const double* values,
                 int32_t plain, char side, const double* scale, uint32_t* tptr, int32_t* tind, double* tval) {
  transposeby(m, n, colptr, rowind, tptr, [&](uint32_t p, int32_t k, int32_t j) {
    tind[p] = j;
    if (plain != 0)
      tval[p] = values[k];
    else
      tval[p] = values[k] * (side == 'R' ? scale[j] : scale[rowind[k]]);
  });
}

void spscsctranspat(int32_t m, int32_t n, const int32_t* colptr, const int32_t* rowind, uint32_t* tptr,
                    int32_t* tind) {
  transposeby(m, n, colptr, rowind, tptr, [&](uint32_t p, int32_t, int32_t j) { tind[p] = j; });
}

double spscscnorm1(int32_t n, const int32_t* colptr, const double* values) {
  double norm = 0.0;
  for (int32_t j = 0; j < n; ++j) {
    double sum = 0.0;
    for (int32_t k = colptr[j]; k < colptr[j + 1]; ++k) sum += std::fabs(values[k]);
    norm = std::max(norm, sum);
  }
  return norm;
}

int32_t spscscsubmat(int32_t m, int32_t n, int32_t r0, int32_t r1, int32_t c0, int32_t c1, const int32_t* colptr,
                     const int32_t* rowind, const double* values, ZvPool* pool, int32_t* sptr, int32_t** sind,
                     double** sval) {
  if (r1 <= r0 || c1 <= c0 || r0 >= m || c0 >= n) return 9;
  r0 = std::max(r0, 0);
  r1 = std::min(r1, m);
  c0 = std::max(c0, 0);
  c1 = std::min(c1, n);
  if (c0 >= c1) return 9;
  int64_t count = 0;
  for (int32_t c = c0; c < c1; ++c)
    for (int32_t k = colptr[c]; k < colptr[c + 1]; ++k) count += rowind[k] >= r0 && rowind[k] < r1;
  if (count == 0) return 9;
  const double bytes = 12.0 * static_cast<double>(count);
  if (bytes > 2147483647.0) return 1;
  void* block = zvpoolalloc(pool, static_cast<uint64_t>(bytes), 0);
  if (block == nullptr) return 1;
  auto* outvalues = static_cast<double*>(block);
  auto* outrows = reinterpret_cast<int32_t*>(outvalues + count);
  int32_t copied = 0;
  for (int32_t c = c0; c < c1; ++c) {
    sptr[c - c0] = copied;
    for (int32_t k = colptr[c]; k < colptr[c + 1]; ++k) {
      if (rowind[k] < r0 || rowind[k] >= r1) continue;
      outrows[copied] = rowind[k] - r0;
      outvalues[copied] = values[k];
      ++copied;
    }
  }
  sptr[c1 - c0] = copied;
  *sval = outvalues;
  *sind = outrows;
  return 0;
}

void spsdnscolscale(int32_t m, int32_t n, const double* a, int32_t lda, const double* s, double* b) {
  for (int32_t j = 0; j < n; ++j) {
    const double* from = a + static_cast<int64_t>(j) * lda;
    double* to = b + static_cast<int64_t>(j) * m;
    for (int32_t i = 0; i < m; ++i) to[i] = s[j] * from[i];
  }
}

void spsdnscolcomb(int32_t m, const double* a, int32_t lda, int32_t k, const int32_t* cols, const double* w,
                   double* y) {
  if (k <= 0) {
    std::fill(y, y + std::max(m, 0), 0.0);
    return;
  }
  const double* first = a + static_cast<int64_t>(cols[0]) * lda;
  for (int32_t i = 0; i < m; ++i) y[i] = w[cols[0]] * first[i];
  for (int32_t l = 1; l < k; ++l) {
    const double* col = a + static_cast<int64_t>(cols[l]) * lda;
    const double alpha = w[cols[l]];
    for (int32_t i = 0; i < m; ++i) y[i] += alpha * col[i];
  }
}

}  // namespace omb
