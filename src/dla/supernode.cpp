// Supernode panel loading and the scatter of dense update blocks.
#include "dla/dla.h"

namespace omb {

// Loads matrix columns into supernode storage and subtracts dense update blocks from a target.
// Loading clears each supernode's panels, records where its lower rows sit in the task's map, then
// scatters the values through that map. The map is overwritten supernode by supernode and not
// reset, so tasks running at once need separate maps. The update routine does no locking itself;
// the locked variant wraps the same subtraction for targets that several threads share.
void dlasnasm(DlaSnTask* task) {
  const DlaSnFactor& f = *task->factor;
  const DlaSnMatrix& mat = *task->matrix;
  const int64_t nb = f.nb;
  for (int32_t s = task->first; s < task->end; ++s) {
    const int32_t col0 = f.xsuper[s];
    const int64_t ncols = f.xsuper[s + 1] - col0;
    const int64_t nrows = f.xlindx[s + 1] - f.xlindx[s];
    double* base = f.values + f.valptr[s];
    // Offset of panel t and its width.
    auto panel = [&](int64_t t, int64_t& w) {
      // Panel u starts at row u * nb, so later panels are shorter. With 5 rows, 3 columns and nb =
      // 2, panel 1 starts at 2 * 5 = 10 and is 1 wide.
      int64_t off = 0;
      for (int64_t u = 0; u < t; ++u) off += nb * (nrows - u * nb);
      w = ncols - t * nb < nb ? ncols - t * nb : nb;
      return off;
    };
    // ---- clear on and below the diagonal of every panel
    for (int64_t t = 0; t * nb < ncols; ++t) {
      int64_t w;
      double* p = base + panel(t, w);
      for (int64_t rr = 0; rr < nrows - t * nb; ++rr)
        for (int64_t cc = 0; cc < w && cc <= rr; ++cc) p[rr * w + cc] = 0.0;
    }
    // ---- local rows of the rows beyond the supernode's own columns
    const int32_t* rows = f.lindx + f.xlindx[s];
    for (int64_t p = ncols; p < nrows; ++p) task->map[rows[p]] = static_cast<int32_t>(p);
    // ---- scatter the matrix columns
    for (int64_t lc = 0; lc < ncols; ++lc) {
      const int32_t c = static_cast<int32_t>(col0 + lc);
      const int64_t t = lc / nb;
      int64_t w;
      double* p = base + panel(t, w);
      for (int32_t q = mat.colptr[c]; q < mat.colptr[c + 1]; ++q) {
        const int32_t i = mat.rowind[q];
        const int64_t lr = i < col0 + ncols ? i - col0 : task->map[i];
        // Assigns rather than adds, so a repeated entry keeps its last value. In the example
        // above, local row 4 of column 2 lands at 10 + (4 - 2) * 1 = 12.
        p[(lr - t * nb) * w + (lc - t * nb)] = mat.values[q];
      }
    }
  }
}

void dlasnupd(int32_t mode, int32_t tri, int32_t ncols, int32_t nrect, int32_t uoff, int32_t ldt, int32_t toff,
              int32_t ldu, const int32_t* rmap, const int32_t* cmap, double* target, const double* upd) {
  auto u = [&](int64_t k, int64_t j) { return upd[uoff + k + j * ldu]; };
  auto t = [&](int64_t r, int64_t c) -> double& { return target[r + c * ldt]; };
  const bool mapped = mode != 1;
  auto row = [&](int64_t k) -> int64_t { return mapped ? rmap[k] : toff + k; };
  if (tri) {
    // The triangle updates a diagonal block, so its columns go through the same row mapping as its
    // rows.
    for (int64_t j = 0; j < ncols; ++j)
      for (int64_t k = 0; k <= j; ++k) t(row(k), row(j)) -= u(k, j);
  }
  // In upd the rectangle's columns follow the triangle's ncols columns when there is one.
  const int64_t c0 = tri ? ncols : 0;
  for (int64_t i = 0; i < nrect; ++i)
    for (int64_t k = 0; k < ncols; ++k) t(row(k), cmap[i]) -= u(k, c0 + i);
}

void dlasnupdlock(int32_t mode, int32_t tri, int32_t ncols, int32_t nrect, int32_t uoff, int32_t ldt, int32_t toff,
                  int32_t ldu, const int32_t* rmap, const int32_t* cmap, double* target, const double* upd,
                  DlaLockTable* const* table) {
  DlaLockTable* ops = *table;
  ops->lock(ops, 1, 1);
  dlasnupd(mode, tri, ncols, nrect, uoff, ldt, toff, ldu, rmap, cmap, target, upd);
  ops->unlock(ops);
}

}  // namespace omb
