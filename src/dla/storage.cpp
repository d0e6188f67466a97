// In-place conversions between packed, full, panel and tile storage, and the
// symmetry test of a compressed-column matrix.
#include <cstring>

#include "dla/dla.h"

namespace omb {
namespace {

// Rearranges a column-major n by n matrix inside its own array, and tests a sparse matrix for
// symmetry. Packing walks the columns forwards and unpacking walks them backwards, because packed
// data never lies beyond its place in full storage; that order keeps unread values intact. The
// blocked forms pass each block column through a work array, since its layout changes as well as
// its position. Unpacking restores one triangle or the block columns, and the mirror routines can
// then fill the opposite triangle.
inline int64_t lowerpos(int64_t n, int64_t j) { return j * n - j * (j - 1) / 2; }  // start of column j

// Stages block column J in work and returns the number of values; panel form
// (row by row, zeros above the top block's diagonal) or tile form.
int64_t stageblock(int32_t n, int32_t nb, const double* a, int64_t c0, double* work, bool tiles) {
  const int64_t w = n - c0 < nb ? n - c0 : nb;
  int64_t count = 0;
  if (!tiles) {
    for (int64_t r = c0; r < n; ++r)
      for (int64_t c = 0; c < w; ++c) work[count++] = r < c0 + c ? 0.0 : a[r + (c0 + c) * n];
    return count;
  }
  for (int64_t c = 0; c < w; ++c)
    for (int64_t r = 0; r < w; ++r) work[count++] = a[(c0 + r) + (c0 + c) * n];
  // Tiles below the diagonal one follow top to bottom, each column by column; the last may have
  // fewer than nb rows.
  for (int64_t r0 = c0 + w; r0 < n; r0 += nb) {
    const int64_t h = n - r0 < nb ? n - r0 : nb;
    for (int64_t c = 0; c < w; ++c)
      for (int64_t r = 0; r < h; ++r) work[count++] = a[(r0 + r) + (c0 + c) * n];
  }
  return count;
}

// Each block column yields w * (n - c0) values in either form: n = 5 and nb = 2 give 10 + 6 + 1 =
// 17. The first is the largest, so work must hold min(nb, n) * n values.
void packblocks(int32_t n, int32_t nb, double* a, int32_t* count, double* work, bool tiles) {
  *count = 0;
  if (n < 1) return;
  int64_t out = 0;
  for (int64_t c0 = 0; c0 < n; c0 += nb) {
    // The output never reaches column c0 + w, so nothing unread is overwritten.
    const int64_t staged = stageblock(n, nb, a, c0, work, tiles);
    std::memcpy(a + out, work, sizeof(double) * staged);
    out += staged;
  }
  *count = static_cast<int32_t>(out);
}

}  // namespace

void dlapackfull(int32_t n, int32_t which, double* a) {
  if (n < 2) return;
  for (int64_t j = 1; j < n; ++j) {
    // Source and target can overlap, hence memmove: for n = 3 the lower part of column 1 moves
    // from 4..5 to 3..4.
    if (which == 0) std::memmove(a + j * (j + 1) / 2, a + j * n, sizeof(double) * (j + 1));
    else std::memmove(a + lowerpos(n, j), a + j * n + j, sizeof(double) * (n - j));
  }
}

void dlaunpack(int32_t n, int32_t which, double* a) {
  if (n < 2) return;
  // Last column first: for n = 3 and the lower triangle, moving column 1 to 4..5 before column 2
  // is read from 5 would destroy it.
  for (int64_t j = n - 1; j >= 1; --j) {
    if (which == 0) std::memmove(a + j * n, a + j * (j + 1) / 2, sizeof(double) * (j + 1));
    else std::memmove(a + j * n + j, a + lowerpos(n, j), sizeof(double) * (n - j));
  }
}

void dlamirroru(int32_t n, double* a, int32_t lda) {
  for (int64_t j = 1; j < n; ++j)
    for (int64_t i = 0; i < j; ++i) a[j + i * lda] = a[i + j * lda];
}

void dlamirrorl(int32_t n, double* a, int32_t lda) {
  for (int64_t j = 1; j < n; ++j)
    for (int64_t i = 0; i < j; ++i) a[i + j * lda] = a[j + i * lda];
}

void dlapanelpack(int32_t n, int32_t nb, double* a, int32_t* count, double* work) {
  packblocks(n, nb, a, count, work, false);
}

void dlatilepack(int32_t n, int32_t nb, double* a, int32_t* count, double* work) {
  packblocks(n, nb, a, count, work, true);
}

void dlapanelunpack(int32_t n, int32_t nb, double* a, double* work) {
  if (nb >= n || n < 1) return;
  const int64_t blocks = (n + nb - 1) / nb;
  // Offsets of the panels in the packed form.
  int64_t total = 0;
  for (int64_t jb = 0; jb < blocks; ++jb) {
    const int64_t c0 = jb * nb, w = n - c0 < nb ? n - c0 : nb;
    total += w * (n - c0);
  }
  // With n = 5 and nb = 2 the panels start at 0, 10 and 16 but their columns at 0, 10 and 20, so
  // going backwards overwrites no panel still to be read.
  for (int64_t jb = blocks - 1; jb >= 0; --jb) {
    const int64_t c0 = jb * nb, w = n - c0 < nb ? n - c0 : nb;
    const int64_t size = w * (n - c0);
    total -= size;
    std::memcpy(work, a + total, sizeof(double) * size);
    for (int64_t c = 0; c < w; ++c)
      for (int64_t r = c0; r < n; ++r) a[r + (c0 + c) * n] = work[(r - c0) * w + c];
  }
}

int32_t dlacscsym(int32_t nrows, int32_t ncols, const int32_t* colptr, const int32_t* rowind, const double* val) {
  if (nrows != ncols) return 0;
  for (int32_t j = 0; j < ncols; ++j) {
    for (int32_t p = colptr[j]; p < colptr[j + 1]; ++p) {
      const int32_t i = rowind[p];
      // Must precede the use of i as an index into colptr.
      if (i < 0 || i >= ncols) return 0;
      if (i == j) continue;
      int32_t q = colptr[i];
      while (q < colptr[i + 1] && rowind[q] != j) ++q;
      // A stored entry without a stored mirror fails the test, even if its value is zero.
      if (q == colptr[i + 1]) return 0;
      if (!(val[q] == val[p])) return 0;
    }
  }
  return 1;
}

}  // namespace omb
