// The log-determinant of a Cholesky factor that leaves out the pivots its
// factorization set aside, and the normwise backward error of a solution.
#include <algorithm>
#include <cmath>

#include "sparse/solver/snf.h"

namespace omb {

// Sums the logarithms of a factor's diagonal in one of three storage layouts, and separately
// measures how well x solves a sparse system held by rows. The log-determinant visits columns in
// order, so mask gets one flag per column, and it doubles the sum because det(L L^T) is det(L)
// squared. On overflow kept and logdet stay unwritten, though mask may already be filled in part.
int32_t snfchollogdet(const SpsCholFactor* f, int32_t* kept, uint8_t* mask, double* logdet) {
  double sum = 0.0;
  int32_t count = 0;
  int64_t column = 0;
  auto take = [&](double d) {
    const bool use = d != kSnfDroppedPivot;
    if (use) {
      sum += std::log(d);
      ++count;
    }
    if (mask != nullptr) mask[column] = use ? 1 : 0;
    ++column;
  };
  if (f->tiled != 0) {
    const int64_t b = f->tile;
    for (int32_t s = 0; s < f->nsuper; ++s) {
      const int64_t cols = f->xsup[s + 1] - f->xsup[s];
      const int64_t rows = f->xidx[s + 1] - f->xidx[s];
      int64_t start = f->xval[s];
      // Tile t: w columns over the rows from t*b on, stored row after row.
      for (int64_t t = 0; t * b < cols; ++t) {
        const int64_t w = std::min(b, cols - t * b);
        // Row stride w puts diagonal i at i * (w + 1). With b = 4, cols = 6 and rows = 10, tile 0
        // has diagonals at 0, 5, 10 and 15 and fills 40 places; tile 1 has w = 2 and diagonals at
        // 40 and 43.
        for (int64_t i = 0; i < w; ++i) take(f->values[start + i * (w + 1)]);
        start += w * (rows - t * b);
      }
      if (sum >= kSnfDroppedPivot) return kSpsOverflow;
    }
  } else if (f->kind == 2) {
    for (int32_t j = 0; j < f->n; ++j) take(f->values[f->xidx[j]]);
  } else {
    for (int32_t s = 0; s < f->nsuper; ++s) {
      const int64_t cols = f->xsup[s + 1] - f->xsup[s];
      const int64_t rows = f->xidx[s + 1] - f->xidx[s];
      for (int64_t i = 0; i < cols; ++i) take(f->values[f->xval[s] + i * (rows + 1)]);
      if (sum >= kSnfDroppedPivot) return kSpsOverflow;
    }
  }
  *kept = count;
  *logdet = 2.0 * sum;
  return kSpsOk;
}

// Returns max|Ax - b| / (max|b| + amax * max|x|), where amax is the largest absolute row sum.
// Entries of x lie stride places apart, those of b are contiguous.
double snfbackerr(int32_t n, const int32_t* rowptr, const int32_t* colind, const double* values, const double* x,
                  int32_t stride, const double* b) {
  if (n <= 0) return 0.0;
  double xmax = 0.0, bmax = 0.0, rmax = 0.0, amax = 0.0;
  const int64_t step = stride;
  for (int32_t i = 0; i < n; ++i) {
    xmax = std::max(xmax, std::fabs(x[i * step]));
    bmax = std::max(bmax, std::fabs(b[i]));
    double r = -b[i];
    double rowsum = 0.0;
    for (int32_t p = rowptr[i]; p < rowptr[i + 1]; ++p) {
      r += values[p] * x[colind[p] * step];
      rowsum += std::fabs(values[p]);
    }
    rmax = std::max(rmax, std::fabs(r));
    amax = std::max(amax, rowsum);
  }
  if (bmax == 0.0) return 0.0;
  return rmax / (bmax + amax * xmax);
}

}  // namespace omb
