// Up-looking Cholesky factorization of the column layout: row k of L is found
// as the reach of column k of the upper triangle in the elimination tree, and
// solved for by a sparse triangular solve with the columns finished so far.
// Then the solves with L and L^T for one and for several right-hand sides.
#include <cmath>
#include <cstdint>

#include "sparse/solver/spscol.h"

namespace omb {
namespace {

// A pivot (and, in the solves, a solution entry) of this magnitude ends the
// work with kSpsOverflow.
constexpr double kColBound = 1e38;
static_assert(kSnfDroppedPivot == 0x1.fffffffffffffp255, "the set-aside pivot is the largest double below 2^256");

// The scratch of the factorization, carved from the work record's scratch
// start (rounded up to 8 bytes).
struct ColScratch {
  double* x;         // dense row of L being formed, zero between rows
  int64_t* fill;     // next free slot of every column
  int32_t* mark;     // mark[i] == k: i is already in the pattern of row k
  int32_t* path;     // one climb from an entry up the tree
  int32_t* pattern;  // the pattern of row k, from `top` to n - 1
};

ColScratch carve(const SpsTileWork* work, int32_t n) {
  auto at = reinterpret_cast<uintptr_t>(work->scratch);
  at = (at + 7) & ~static_cast<uintptr_t>(7);
  ColScratch s{};
  s.x = reinterpret_cast<double*>(at);
  s.fill = reinterpret_cast<int64_t*>(s.x + n);
  s.mark = reinterpret_cast<int32_t*>(s.fill + (n + 1));
  s.path = s.mark + n;
  s.pattern = s.path + n;
  return s;
}

inline bool reaches(double v) { return !(std::fabs(v) < kColBound); }

}  // namespace

int64_t spscolscratchbytes(int32_t n) {
  const int64_t order = n > 0 ? n : 0;
  return 8 * order + 8 * (order + 1) + 12 * order + 8;
}

int32_t spscolfactor(SpsTileFactor* factor, SpsTileWork* work, int32_t strict) {
  const int32_t n = factor->n;
  if (n <= 0) return kSpsOk;
  const auto* ap = reinterpret_cast<const int32_t*>(work->base);
  const auto* ai = reinterpret_cast<const int32_t*>(work->lowerend);
  const auto* ax = reinterpret_cast<const double*>(work->valuearea);
  const auto* parent = reinterpret_cast<const int32_t*>(factor->xvalue);
  const int64_t* lp = factor->xindex;
  int32_t* li = factor->rowind;
  double* lx = factor->values;
  const double tau = factor->pivottol;
  const ColScratch s = carve(work, n);
  for (int32_t i = 0; i < n; ++i) s.x[i] = 0.0;
  for (int32_t j = 0; j <= n; ++j) s.fill[j] = lp[j];

  for (int32_t k = 0; k < n; ++k) {
    // ---- the pattern of row k, descendants before ancestors
    int32_t top = n;
    s.mark[k] = k;
    for (int32_t p = ap[k]; p < ap[k + 1]; ++p) {
      int32_t i = ai[p];
      s.x[i] = ax[p];
      int32_t len = 0;
      // Every i < k of column k descends from k, so the climb stops at a
      // marked node; the root test only guards against a wrong tree.
      for (; i >= 0 && s.mark[i] != k; i = parent[i]) {
        s.path[len++] = i;
        s.mark[i] = k;
      }
      while (len > 0) s.pattern[--top] = s.path[--len];
    }

    // ---- the sparse triangular solve for row k
    double d = s.x[k];
    s.x[k] = 0.0;
    for (; top < n; ++top) {
      const int32_t j = s.pattern[top];
      const double diag = lx[lp[j]];
      const double l = diag == kSnfDroppedPivot ? 0.0 : s.x[j] / diag;
      s.x[j] = 0.0;
      for (int64_t p = lp[j] + 1; p < s.fill[j]; ++p) s.x[li[p]] -= lx[p] * l;
      d -= l * l;
      li[s.fill[j]] = k;
      lx[s.fill[j]] = l;
      ++s.fill[j];
    }

    // ---- the pivot
    double pivot = 0.0;
    if (d < -tau) return kSpsStructSingular;
    if (std::fabs(d) <= tau) {
      if (strict != 0) return kSpsStructSingular;
      pivot = kSnfDroppedPivot;
    } else {
      // A pivot that is not a number fails here as well.
      if (!(std::fabs(d) < kColBound)) return kSpsOverflow;
      pivot = std::sqrt(std::fabs(d));
    }
    li[s.fill[k]] = k;
    lx[s.fill[k]] = pivot;
    ++s.fill[k];
  }
  return kSpsOk;
}

int32_t spscolsolve(int32_t mode, double* b, const SpsTileFactor* factor, SpsTileWork* work) {
  const int32_t n = factor->n;
  if (n <= 0) return kSpsOk;
  const int64_t* lp = factor->xindex;
  const int32_t* li = factor->rowind;
  const double* lx = factor->values;
  double* x = b;
  if (mode == 0) {
    x = carve(work, n).x;
    for (int32_t k = 0; k < n; ++k) x[k] = b[factor->order[k]];
  }
  // ---- L y = b
  for (int32_t k = 0; k < n; ++k) {
    x[k] /= lx[lp[k]];
    if (reaches(x[k])) return kSpsOverflow;
    const double xk = x[k];
    for (int64_t p = lp[k] + 1; p < lp[k + 1]; ++p) x[li[p]] -= lx[p] * xk;
  }
  // ---- L^T x = y
  for (int32_t k = n - 1; k >= 0; --k) {
    double sum = 0.0;
    for (int64_t p = lp[k] + 1; p < lp[k + 1]; ++p) sum += lx[p] * x[li[p]];
    x[k] = (x[k] - sum) / lx[lp[k]];
    if (reaches(x[k])) return kSpsOverflow;
  }
  if (mode == 0) {
    for (int32_t i = 0; i < n; ++i) b[i] = x[factor->inverse[i]];
  }
  return kSpsOk;
}

// The row operations are plain loops rather than BLAS calls: their bits must
// not depend on the kernel the BLAS picks for the processor.
int32_t spscolsolvemany(int32_t mode, int32_t r, double* b, int32_t ldb, const SpsTileFactor* factor, double* x) {
  const int32_t n = factor->n;
  if (n <= 0 || r <= 0) return kSpsOk;
  const int64_t* lp = factor->xindex;
  const int32_t* li = factor->rowind;
  const double* lx = factor->values;
  const int64_t width = r;
  double* rows = b;
  if (mode == 0) {
    rows = x;
    for (int32_t k = 0; k < n; ++k) {
      const double* from = b + static_cast<int64_t>(factor->order[k]) * ldb;
      for (int64_t c = 0; c < width; ++c) rows[k * width + c] = from[c];
    }
  }
  auto scale = [&](int32_t k) {
    double* row = rows + k * width;
    const double inverse = 1.0 / lx[lp[k]];
    bool over = false;
    for (int64_t c = 0; c < width; ++c) {
      row[c] *= inverse;
      over = over || reaches(row[c]);
    }
    return over;
  };
  // ---- L Y = B
  for (int32_t k = 0; k < n; ++k) {
    if (scale(k)) return kSpsOverflow;
    const double* rowk = rows + k * width;
    for (int64_t p = lp[k] + 1; p < lp[k + 1]; ++p) {
      double* rowi = rows + li[p] * width;
      const double v = -lx[p];
      for (int64_t c = 0; c < width; ++c) rowi[c] += v * rowk[c];
    }
  }
  // ---- L^T X = Y
  for (int32_t k = n - 1; k >= 0; --k) {
    double* rowk = rows + k * width;
    for (int64_t p = lp[k] + 1; p < lp[k + 1]; ++p) {
      const double* rowi = rows + li[p] * width;
      const double v = -lx[p];
      for (int64_t c = 0; c < width; ++c) rowk[c] += v * rowi[c];
    }
    if (scale(k)) return kSpsOverflow;
  }
  if (mode == 0) {
    for (int32_t i = 0; i < n; ++i) {
      const double* from = rows + factor->inverse[i] * width;
      double* to = b + static_cast<int64_t>(i) * ldb;
      for (int64_t c = 0; c < width; ++c) to[c] = from[c];
    }
  }
  return kSpsOk;
}

}  // namespace omb
