// Dense block copy and transpose kernels: copies of blocks and triangles, a
// transposed copy, identity and zero fills, block subtraction and a
// symmetric rank-one update of a lower triangle.  Counts of 0 touch nothing;
// source and destination must not overlap.
#include "sparse/solver/snf.h"

namespace omb {
namespace {

inline uint64_t at(uint32_t i, uint32_t j, uint32_t ld) { return i + static_cast<uint64_t>(j) * ld; }

}  // namespace

void snfcopyblock(uint32_t m, uint32_t n, const double* src, uint32_t lds, double* dst, uint32_t ldd) {
  uint32_t j = 0;
  // Four columns at a time, each row of the four in one step.
  for (; j + 4 <= n; j += 4) {
    for (uint32_t i = 0; i < m; ++i) {
      dst[at(i, j, ldd)] = src[at(i, j, lds)];
      dst[at(i, j + 1, ldd)] = src[at(i, j + 1, lds)];
      dst[at(i, j + 2, ldd)] = src[at(i, j + 2, lds)];
      dst[at(i, j + 3, ldd)] = src[at(i, j + 3, lds)];
    }
  }
  for (; j < n; ++j) {
    for (uint32_t i = 0; i < m; ++i) dst[at(i, j, ldd)] = src[at(i, j, lds)];
  }
}

void snftransposecopy(uint32_t m, uint32_t n, const double* src, uint32_t lds, double* dst, uint32_t ldd) {
  uint32_t i = 0;
  // Four source rows at a time: four consecutive entries of a source column
  // go to four destination columns.
  for (; i + 4 <= m; i += 4) {
    for (uint32_t j = 0; j < n; ++j) {
      dst[at(j, i, ldd)] = src[at(i, j, lds)];
      dst[at(j, i + 1, ldd)] = src[at(i + 1, j, lds)];
      dst[at(j, i + 2, ldd)] = src[at(i + 2, j, lds)];
      dst[at(j, i + 3, ldd)] = src[at(i + 3, j, lds)];
    }
  }
  for (; i < m; ++i) {
    for (uint32_t j = 0; j < n; ++j) dst[at(j, i, ldd)] = src[at(i, j, lds)];
  }
}

void snfcopylower(uint32_t n, const double* src, uint32_t lds, double* dst, uint32_t ldd) {
  for (uint32_t j = 0; j < n; ++j) {
    for (uint32_t i = j; i < n; ++i) dst[at(i, j, ldd)] = src[at(i, j, lds)];
  }
}

void snfcopyupper(uint32_t n, const double* src, uint32_t lds, double* dst, uint32_t ldd) {
  for (uint32_t j = 0; j < n; ++j) {
    for (uint32_t i = 0; i <= j; ++i) dst[at(i, j, ldd)] = src[at(i, j, lds)];
  }
}

void snfsetidentity(uint32_t n, double* a, uint32_t lda) {
  // Column by column: the diagonal, the part below it, and the part of the
  // next column above its diagonal.
  for (uint32_t j = 0; j < n; ++j) {
    a[at(j, j, lda)] = 1.0;
    for (uint32_t i = j + 1; i < n; ++i) a[at(i, j, lda)] = 0.0;
    if (j + 1 < n) {
      for (uint32_t i = 0; i <= j; ++i) a[at(i, j + 1, lda)] = 0.0;
    }
  }
}

void snfzeroblock(uint32_t m, uint32_t n, double* a, uint32_t lda) {
  for (uint32_t j = 0; j < n; ++j) {
    for (uint32_t i = 0; i < m; ++i) a[at(i, j, lda)] = 0.0;
  }
}

void snfsubblock(uint32_t m, uint32_t n, const double* src, uint32_t lds, double* dst, uint32_t ldd) {
  uint32_t j = 0;
  for (; j + 4 <= n; j += 4) {
    for (uint32_t i = 0; i < m; ++i) {
      dst[at(i, j, ldd)] -= src[at(i, j, lds)];
      dst[at(i, j + 1, ldd)] -= src[at(i, j + 1, lds)];
      dst[at(i, j + 2, ldd)] -= src[at(i, j + 2, lds)];
      dst[at(i, j + 3, ldd)] -= src[at(i, j + 3, lds)];
    }
  }
  for (; j < n; ++j) {
    for (uint32_t i = 0; i < m; ++i) dst[at(i, j, ldd)] -= src[at(i, j, lds)];
  }
}

void snfrank1lower(uint32_t n, double alpha, double* x, double* a, uint32_t lda) {
  // Every update uses x as it was on entry: a group's scaled entries are
  // formed before its updates and stored after them.
  uint32_t j = 0;
  for (; j + 4 <= n; j += 4) {
    double scaled[4];
    for (uint32_t g = 0; g < 4; ++g) scaled[g] = alpha * x[j + g];
    for (uint32_t g = 0; g < 4; ++g) {
      const uint32_t col = j + g;
      for (uint32_t i = col; i < n; ++i) a[at(i, col, lda)] -= x[i] * scaled[g];
    }
    for (uint32_t g = 0; g < 4; ++g) x[j + g] = scaled[g];
  }
  for (; j < n; ++j) {
    const double scaled = alpha * x[j];
    for (uint32_t i = j; i < n; ++i) a[at(i, j, lda)] -= x[i] * scaled;
    x[j] = scaled;
  }
}

}  // namespace omb
