// Supernodal triangular solves with one right-hand side: the permutation of
// b, forward through the row singletons and the supernodes of L, backward
// through U and the column singletons, the inverse column permutation.  One
// routine reads the plain layout of the sequential factorization, the other
// the tiled layout of the parallel engine.
#include <algorithm>
#include <cmath>

#include "sparse/solver/snf.h"
#include "sparse/solver/snfblas.h"
#include "sparse/solver/snfinternal.h"

namespace omb {
namespace {

// Entries that reach the bound, and entries that are not numbers, end the
// solve: a NaN solution is no solution.
inline bool overflows(double v) { return !(std::fabs(v) < kSnfSolveBound); }

// Permutation of b into y and the row-singleton steps.  0 or 8.
int32_t forwardsingletons(const double* x, const SnfFactor* f, const SnfWork* w, double* y) {
  const int32_t n = static_cast<int32_t>(f->n);
  const int32_t s = static_cast<int32_t>(f->ncolsing);
  // Pivot positions fall into three ranges: [0, s) column singletons, [s, t) row singletons, [t,
  // n) the supernodal core. The loop starts at s because a column singleton has nothing below its
  // pivot to eliminate.
  const int32_t t = n - static_cast<int32_t>(f->nred);
  for (int32_t i = 0; i < n; ++i) y[i] = x[f->rowperm[i]];
  for (int32_t j = s; j < t; ++j) {
    double pivot = 1.0;
    for (int32_t p = w->sptr[j]; p < w->sptr[j + 1]; ++p) {
      if (w->sind[p] == j) pivot = w->sval[p];
    }
    // A row singleton has no entries right of its pivot, so this quotient is already the final
    // solution value; the backward pass leaves positions s to t - 1 alone.
    y[j] /= pivot;
    if (overflows(y[j])) return kSpsOverflow;
    const double yj = y[j];
    for (int32_t p = w->sptr[j]; p < w->sptr[j + 1]; ++p) {
      if (w->sind[p] != j) y[w->sind[p]] -= w->sval[p] * yj;
    }
  }
  return kSpsOk;
}

// Column-singleton steps and the permutation of y into x.  0 or 8.
int32_t backwardsingletons(double* x, const SnfFactor* f, const SnfWork* w, double* y) {
  const int32_t n = static_cast<int32_t>(f->n);
  const int32_t s = static_cast<int32_t>(f->ncolsing);
  // Each stored row i of U refers to later positions, so the core must be solved first and i must
  // run downwards.
  for (int32_t i = s - 1; i >= 0; --i) {
    double pivot = 1.0;
    double v = y[i];
    for (int32_t p = w->sptr[i]; p < w->sptr[i + 1]; ++p) {
      if (w->sind[p] == i) {
        pivot = w->sval[p];
      } else {
        v -= w->sval[p] * y[w->sind[p]];
      }
    }
    y[i] = v / pivot;
    if (overflows(y[i])) return kSpsOverflow;
  }
  // colinv maps a column to its pivot position. With colperm = {2, 0, 1}, colinv is {1, 2, 0} and
  // x becomes {y[1], y[2], y[0]}. An overflow return above skips this, leaving x without a
  // solution.
  for (int32_t i = 0; i < n; ++i) x[i] = y[f->colinv[i]];
  return kSpsOk;
}

// Supernodes one column wide (both layouts agree on them).
void lstepnarrow(const SnfFactor* f, int32_t k, double* z) {
  const int32_t c0 = f->xsup[k];
  const int64_t ld = f->xlsub[k + 1] - f->xlsub[k];
  const int32_t* rows = f->lsub + f->xlsub[k];
  const double* panel = f->lval + f->xlnz[k];
  const double zc = z[c0];
  // Entry 0 of the panel is the pivot itself, which belongs to U, so the update starts at 1. L has
  // a unit diagonal, hence no division here.
  for (int64_t p = 1; p < ld; ++p) z[rows[p]] -= panel[p] * zc;
}
void ustepnarrow(const SnfFactor* f, const SnfSuper& geom, int32_t k, double* z) {
  const int32_t c0 = f->xsup[k];
  const int32_t nu = geom.ucols(k);
  const int32_t* cols = geom.ulist(k);
  const double* ublock = f->uval + f->xunz[k];
  double v = z[c0];
  for (int32_t c = 0; c < nu; ++c) v -= z[cols[c]] * ublock[c];
  // The pivot comes from the head of the L panel; the U block holds just the entries right of it.
  z[c0] = v / f->lval[f->xlnz[k]];
}

void swaps(const int32_t* ipiv, int32_t first, int32_t count, double* z) {
  for (int32_t i = 0; i < count; ++i) {
    // Interchanges count from first, not from the start of z, and must be applied in increasing i.
    // With first = 10 and ipiv entries {2, 2, 2}, z[10] and z[12] are swapped, then z[11] and
    // z[12], and the last step does nothing.
    const int32_t p = ipiv[first + i];
    if (p != i) std::swap(z[first + i], z[first + p]);
  }
}

// Tile geometry of a block of R rows and K columns cut into b x b tiles.
struct Tiles {
  int64_t R;
  int64_t K;
  int64_t b;
  int64_t cols(int64_t q) const { return std::min(K - q * b, b); }
  int64_t rows(int64_t r) const { return std::min(R - r * b, b); }
  // Tile columns are stored one after another, each with its tiles stacked from the top and every
  // tile dense by columns with its own height as leading dimension. For R = 10, K = 6, b = 4, tile
  // (2, 1) starts at 1*4*10 + 2*4*2 = 56 and its 2 x 2 entries end the block at 60.
  int64_t at(int64_t r, int64_t q) const { return q * b * R + r * b * cols(q); }
};

}  // namespace

int32_t snftrisolve(double* x, const SnfFactor* f, const SnfWork* w, double* y) {
  const int32_t t = static_cast<int32_t>(f->n - f->nred);
  const SnfSuper geom{f};
  int32_t code = forwardsingletons(x, f, w, y);
  if (code != 0) return code;
  double* z = y + t;
  // x and y must not overlap: x is read as b, then overwritten as scratch, so b is lost even when
  // a later step fails.
  double* buffer = x;  // free until the last permutation
  for (int32_t k = 0; k < f->nsuper; ++k) {
    const int32_t wk = geom.width(k);
    if (wk == 1) {
      lstepnarrow(f, k, z);
      continue;
    }
    const int32_t c0 = f->xsup[k];
    const int32_t ld = geom.rows(k);
    const int32_t* rows = f->lsub + f->xlsub[k];
    const double* panel = f->lval + f->xlnz[k];
    // All interchanges of the supernode come before its triangular solve, as the whole panel is
    // stored in pivoted row order.
    swaps(f->ipiv, c0, wk, z);
    snfblas::trsv('L', 'N', 'U', wk, panel, ld, z + c0);
    if (ld > wk) {
      // The rows below the triangle are scattered in z, so they are gathered for one dense product
      // and scattered back afterwards.
      for (int32_t p = wk; p < ld; ++p) buffer[p - wk] = z[rows[p]];
      snfblas::gemv('N', ld - wk, wk, -1.0, panel + wk, ld, z + c0, 1.0, buffer);
      for (int32_t p = wk; p < ld; ++p) z[rows[p]] = buffer[p - wk];
    }
  }
  // Descending order makes every z[cols[c]] final before a supernode to its left reads it.
  for (int32_t k = f->nsuper - 1; k >= 0; --k) {
    const int32_t wk = geom.width(k);
    if (wk == 1) {
      ustepnarrow(f, geom, k, z);
      continue;
    }
    const int32_t c0 = f->xsup[k];
    const int32_t ld = geom.rows(k);
    const int32_t nu = geom.ucols(k);
    if (nu > 0) {
      const int32_t* cols = geom.ulist(k);
      for (int32_t c = 0; c < nu; ++c) buffer[c] = z[cols[c]];
      snfblas::gemv('N', wk, nu, -1.0, f->uval + f->xunz[k], wk, buffer, 1.0, z + c0);
    }
    // The same panel holds both triangles: L below a unit diagonal that is not stored, U on and
    // above it, hence 'N' for the diagonal here and 'U' in the forward solve.
    snfblas::trsv('U', 'N', 'N', wk, f->lval + f->xlnz[k], ld, z + c0);
  }
  code = backwardsingletons(x, f, w, y);
  return code;
}

int32_t snftrisolvetiled(double* x, const SnfFactor* f, const SnfWork* w, double* y) {
  const int32_t t = static_cast<int32_t>(f->n - f->nred);
  const SnfSuper geom{f};
  const int64_t b = f->tile;
  int32_t code = forwardsingletons(x, f, w, y);
  if (code != 0) return code;
  double* z = y + t;
  double* buffer = x;
  for (int32_t k = 0; k < f->nsuper; ++k) {
    const int64_t wk = geom.width(k);
    if (wk == 1) {
      lstepnarrow(f, k, z);
      continue;
    }
    const int32_t c0 = f->xsup[k];
    const int64_t ld = geom.rows(k);
    const int32_t* rows = f->lsub + f->xlsub[k];
    const double* panel = f->lval + f->xlnz[k];
    const Tiles tl{ld, wk, b};
    // Rounds up: wk = 10 and b = 4 give 9 / 4 + 1 = 3 tile columns, the last 2 wide.
    const int64_t ncb = (wk - 1) / b + 1;
    for (int64_t q = 0; q < ncb; ++q) {
      const int64_t cq = tl.cols(q);
      double* zq = z + c0 + q * b;
      // A single column has a 1 x 1 unit triangle, so it needs neither interchange nor solve.
      if (cq > 1) {
        // Interchanges are relative to this tile and are applied after the updates from earlier
        // tile columns, whose tiles keep the row order from before them. Swapping the whole
        // supernode up front, as the plain layout does, would pair those updates with the wrong
        // rows.
        swaps(f->ipiv, c0 + static_cast<int32_t>(q * b), static_cast<int32_t>(cq), z);
        snfblas::trsv('L', 'N', 'U', static_cast<int>(cq), panel + tl.at(q, q), static_cast<int>(tl.rows(q)), zq);
      }
      // Stops at row wk even inside a tile that reaches further down; the rows below go through
      // the buffer.
      for (int64_t r = q + 1; r * b < wk; ++r) {
        snfblas::gemv('N', static_cast<int>(std::min(b, wk - r * b)), static_cast<int>(cq), -1.0, panel + tl.at(r, q),
                      static_cast<int>(tl.rows(r)), zq, 1.0, z + c0 + r * b);
      }
    }
    if (ld > wk) {
      for (int64_t p = wk; p < ld; ++p) buffer[p - wk] = z[rows[p]];
      for (int64_t q = 0; q < ncb; ++q) {
        const int64_t cq = tl.cols(q);
        // Starts at the tile that contains row wk, which may also hold rows of the triangle. With
        // wk = 6, ld = 10, b = 4, tile 1 skips o = 2 rows and updates buffer[0..1], and tile 2
        // updates buffer[2..3].
        for (int64_t r = wk / b; r <= (ld - 1) / b; ++r) {
          const int64_t o = wk - r * b > 0 ? wk - r * b : 0;
          const int64_t hr = tl.rows(r);
          if (hr - o <= 0) continue;
          snfblas::gemv('N', static_cast<int>(hr - o), static_cast<int>(cq), -1.0, panel + tl.at(r, q) + o,
                        static_cast<int>(hr), z + c0 + q * b, 1.0, buffer + (r * b + o - wk));
        }
      }
      for (int64_t p = wk; p < ld; ++p) z[rows[p]] = buffer[p - wk];
    }
  }
  for (int32_t k = f->nsuper - 1; k >= 0; --k) {
    const int64_t wk = geom.width(k);
    if (wk == 1) {
      ustepnarrow(f, geom, k, z);
      continue;
    }
    const int32_t c0 = f->xsup[k];
    const int64_t ld = geom.rows(k);
    const int64_t nu = geom.ucols(k);
    const double* panel = f->lval + f->xlnz[k];
    if (nu > 0) {
      const int32_t* cols = geom.ulist(k);
      for (int64_t c = 0; c < nu; ++c) buffer[c] = z[cols[c]];
      // The U block is tiled separately with wk as its row count, so its offsets differ from those
      // of the L panel.
      const Tiles tu{wk, nu, b};
      const double* ublock = f->uval + f->xunz[k];
      for (int64_t j = 0; j * b < nu; ++j) {
        for (int64_t i = 0; i * b < wk; ++i) {
          snfblas::gemv('N', static_cast<int>(tu.rows(i)), static_cast<int>(tu.cols(j)), -1.0, ublock + tu.at(i, j),
                        static_cast<int>(tu.rows(i)), buffer + j * b, 1.0, z + c0 + i * b);
        }
      }
    }
    const Tiles tl{ld, wk, b};
    const int64_t ncb = (wk - 1) / b + 1;
    for (int64_t q = ncb - 1; q >= 0; --q) {
      const int64_t cq = tl.cols(q);
      const int64_t hq = tl.rows(q);
      double* zq = z + c0 + q * b;
      // The backward solve pulls: zq first collects the products with the solved tiles to its
      // right, then is solved itself, whereas the forward loop pushes its updates down.
      for (int64_t j = ncb - 1; j > q; --j) {
        snfblas::gemv('N', static_cast<int>(cq), static_cast<int>(tl.cols(j)), -1.0, panel + tl.at(q, j),
                      static_cast<int>(hq), z + c0 + j * b, 1.0, zq);
      }
      if (cq > 1) {
        // The leading dimension is the tile height hq, which exceeds cq when the last diagonal
        // tile also holds rows below the triangle.
        snfblas::trsv('U', 'N', 'N', static_cast<int>(cq), panel + tl.at(q, q), static_cast<int>(hq), zq);
      } else {
        // Unlike the forward case, a single column still needs work here, because the diagonal of
        // U is not unit.
        zq[0] /= panel[tl.at(q, q)];
      }
    }
  }
  // Needs the whole core solved, since rows of column singletons may refer to any later position.
  code = backwardsingletons(x, f, w, y);
  return code;
}

}  // namespace omb
