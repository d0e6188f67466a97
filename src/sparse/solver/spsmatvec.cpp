// Sparse matrix-vector products on compressed arrays.  spscscmv lies on the
// road of every refined solve: its update order is part of its contract (a
// product, then a separate sum, stored before the next update reads y), so
// the same input gives the same bits on every processor.
#include <cstring>

#include "sparse/solver/spsdirect.h"

namespace omb {
namespace {

// One update: the product and the sum are two roundings, never fused.
inline void update(double* y, int32_t row, double xj, double value) {
  const double product = xj * value;  // this file is built without contraction
  y[row] = product + y[row];
}

template <class Ptr>
void columns(int32_t m, int32_t n, const Ptr* colptr, const int32_t* rowind, const double* values, double beta,
             const double* x, double* y, double average) {
  if (beta == 0.0 && m > 0) std::memset(y, 0, sizeof(double) * static_cast<size_t>(m));
  if (n <= 0 || average > 8.0) {
    for (int32_t j = 0; j < n; ++j) {
      const double xj = x[j];
      for (Ptr k = colptr[j]; k < colptr[j + 1]; ++k) update(y, rowind[k], xj, values[k]);
    }
    return;
  }
  // Short columns two at a time, their entries interleaved.
  int32_t j = 0;
  for (; j + 1 < n; j += 2) {
    const Ptr p0 = colptr[j];
    const Ptr p1 = colptr[j + 1];
    const Ptr p2 = colptr[j + 2];
    const Ptr len0 = p1 - p0;
    const Ptr len1 = p2 - p1;
    const Ptr w = len0 < len1 ? len0 : len1;
    const double x0 = x[j];
    const double x1 = x[j + 1];
    for (Ptr i = 0; i < w; ++i) {
      update(y, rowind[p0 + i], x0, values[p0 + i]);
      update(y, rowind[p1 + i], x1, values[p1 + i]);
    }
    if (p1 + w < p2) {
      for (Ptr k = p1 + w; k < p2; ++k) update(y, rowind[k], x1, values[k]);
    } else {
      for (Ptr k = p0 + w; k < p1; ++k) update(y, rowind[k], x0, values[k]);
    }
  }
  if (j < n) {
    for (Ptr k = colptr[j]; k < colptr[j + 1]; ++k) update(y, rowind[k], x[j], values[k]);
  }
}

template <class Ptr>
double rowsum(Ptr from, Ptr to, const int32_t* colind, const double* values, const double* x) {
  double sum = 0.0;
  for (Ptr k = from; k < to; ++k) sum += values[k] * x[colind[k]];
  return sum;
}

}  // namespace

void spscscmv(int32_t m, int32_t n, const uint32_t* colptr, const int32_t* rowind, const double* values,
              double beta, const double* x, double* y) {
  const double average =
      n > 0 ? static_cast<double>(static_cast<int32_t>(colptr[n] - colptr[0])) / static_cast<double>(n) : 0.0;
  columns(m, n, colptr, rowind, values, beta, x, y, average);
}

void spscscmv64(int32_t m, int32_t n, const uint64_t* colptr, const int32_t* rowind, const double* values,
                double beta, const double* x, double* y) {
  const double average = n > 0 ? static_cast<double>(colptr[n] - colptr[0]) / static_cast<double>(n) : 0.0;
  columns(m, n, colptr, rowind, values, beta, x, y, average);
}

void spscsrmv(int32_t n, const uint32_t* rowptr, const int32_t* colind, const double* values, double beta,
              const double* x, double* y) {
  for (int32_t i = 0; i < n; ++i) {
    const double sum = rowsum(rowptr[i], rowptr[i + 1], colind, values, x);
    y[i] = beta == 0.0 ? sum : sum + y[i];
  }
}

void spscsrmv64(int32_t n, const uint64_t* rowptr, const int32_t* colind, const double* values,
                const double* x, double* y) {
  for (int32_t i = 0; i < n; ++i) y[i] = rowsum(rowptr[i], rowptr[i + 1], colind, values, x);
}

void spsaatmv(int32_t n, int32_t m, const uint32_t* colptr, const int32_t* rowind, const double* values,
              const double* x, double* y) {
  if (n <= 0) return;
  const double average = static_cast<double>(static_cast<int32_t>(colptr[n])) / static_cast<double>(n);
  const int32_t width = average < 200.0 ? 2048 : 464;
  double t[2048];
  for (int32_t c0 = 0; c0 < n; c0 += width) {
    const int32_t b = n - c0 < width ? n - c0 : width;
    spscsrmv(b, colptr + c0, rowind, values, 0.0, x, t);
    spscscmv(m, b, colptr + c0, rowind, values, c0 == 0 ? 0.0 : 1.0, t, y);
  }
}

}  // namespace omb
