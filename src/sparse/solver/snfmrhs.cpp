// Solves with several right-hand sides at once: the steps of the
// single-vector triangular solves applied to a block, with level-3 BLAS on
// the supernodes.  B doubles as the gather buffer once its contents are in Y.
#include <algorithm>
#include <cmath>

#include "sparse/solver/snf.h"
#include "sparse/solver/snfblas.h"
#include "sparse/solver/snfinternal.h"

namespace omb {
namespace {

// The negated comparison makes NaN count as overflow along with infinity and a magnitude equal to
// the bound; writing it as >= would let NaN through.
inline bool overflows(double v) { return !(std::fabs(v) < kSnfSolveBound); }

// Steps 1 and 2: Y = P B, then the row singletons.  0 or 8.
int32_t forward(const double* b, int32_t nrhs, int64_t ldb, const SnfFactor* f, const SnfWork* w, double* y) {
  const int64_t n = f->n;
  // Positions 0 to s-1 of y are the column singletons, s to t-1 the row singletons, and t to n-1
  // the block that the supernodes solve.
  const int32_t s = static_cast<int32_t>(f->ncolsing);
  const int32_t t = static_cast<int32_t>(f->n - f->nred);
  for (int32_t r = 0; r < nrhs; ++r) {
    for (int64_t i = 0; i < n; ++i) y[i + r * n] = b[f->rowperm[i] + r * ldb];
  }
  // Scratch for -Y(j, r): the work record's free index area, behind the
  // analysis's arrays.  Right-hand sides beyond its room are taken in
  // slices; every column gets the same operations whatever its slice.
  const int64_t room = w->intarea == nullptr ? 0 : (w->wsbase + static_cast<int64_t>(w->idxsize) - w->intarea) / 8;
  double single = 0.0;
  double* scratch = room > 0 ? reinterpret_cast<double*>(w->intarea) : &single;
  // With nrhs 10 and room for 4 values the slices are 4, 4 and 2. With no room the slice is 1 and
  // the single local double serves, so the slice loop still advances.
  const int32_t slice = static_cast<int32_t>(std::min<int64_t>(nrhs, std::max<int64_t>(room, 1)));
  for (int32_t j = s; j < t; ++j) {
    // The diagonal entry may sit anywhere in the column, so it is looked up before the division; a
    // column that stores none is treated as having pivot 1.
    double pivot = 1.0;
    for (int32_t p = w->sptr[j]; p < w->sptr[j + 1]; ++p) {
      if (w->sind[p] == j) pivot = w->sval[p];
    }
    for (int32_t r = 0; r < nrhs; ++r) {
      double& v = y[j + r * n];
      v /= pivot;
      if (overflows(v)) return kSpsOverflow;
    }
    for (int32_t r0 = 0; r0 < nrhs; r0 += slice) {
      const int32_t r1 = std::min(nrhs, r0 + slice);
      // The negated solution is copied side by side, so the update below reads it with stride 1
      // while the targets in y lie n apart.
      for (int32_t r = r0; r < r1; ++r) scratch[r - r0] = -y[j + r * n];
      for (int32_t p = w->sptr[j]; p < w->sptr[j + 1]; ++p) {
        if (w->sind[p] == j) continue;
        double* row = y + w->sind[p];
        for (int32_t r = r0; r < r1; ++r) row[r * n] += w->sval[p] * scratch[r - r0];
      }
    }
  }
  return kSpsOk;
}

// Steps 5 and 6: the column singletons, then B = Q Y.  0 or 8.
int32_t backward(double* b, int32_t nrhs, int64_t ldb, const SnfFactor* f, const SnfWork* w, double* y) {
  const int64_t n = f->n;
  const int32_t s = static_cast<int32_t>(f->ncolsing);
  // For these indices sptr and sind describe rows, not columns as in the forward step. Going
  // downwards, each row subtracts the values already solved and is divided by its pivot only after
  // the whole row has been read.
  for (int32_t i = s - 1; i >= 0; --i) {
    double pivot = 1.0;
    for (int32_t p = w->sptr[i]; p < w->sptr[i + 1]; ++p) {
      const int32_t c = w->sind[p];
      if (c == i) {
        pivot = w->sval[p];
        continue;
      }
      for (int32_t r = 0; r < nrhs; ++r) y[i + r * n] -= w->sval[p] * y[c + r * n];
    }
    for (int32_t r = 0; r < nrhs; ++r) {
      double& v = y[i + r * n];
      v /= pivot;
      if (overflows(v)) return kSpsOverflow;
    }
  }
  for (int32_t r = 0; r < nrhs; ++r) {
    // Until this copy b holds gather leftovers, so an overflow return above leaves neither the
    // right-hand sides nor a solution in it.
    for (int64_t i = 0; i < n; ++i) b[i + r * ldb] = y[f->colinv[i] + r * n];
  }
  return kSpsOk;
}

// The buffer is packed with leading dimension count, not ldb, so it takes count * nrhs doubles of
// b. The stride in z stays n although z starts partway down y.
void gather(const double* z, int64_t n, const int32_t* rows, int64_t count, int32_t nrhs, double* buf) {
  for (int32_t r = 0; r < nrhs; ++r) {
    for (int64_t p = 0; p < count; ++p) buf[p + r * count] = z[rows[p] + r * n];
  }
}
void scatterback(double* z, int64_t n, const int32_t* rows, int64_t count, int32_t nrhs, const double* buf) {
  for (int32_t r = 0; r < nrhs; ++r) {
    for (int64_t p = 0; p < count; ++p) z[rows[p] + r * n] = buf[p + r * count];
  }
}
void swaprows(double* z, int64_t n, int32_t nrhs, int64_t r1, int64_t r2) {
  for (int32_t r = 0; r < nrhs; ++r) std::swap(z[r1 + r * n], z[r2 + r * n]);
}

// An R x K block stored tile column by tile column, each tile contiguous with its own height as
// leading dimension. With R = 5, K = 3 and b = 2, tile (2, 0) starts at 2*2*2 = 8 and holds 1 x 2
// values, so tile column 1 starts at 1*2*5 = 10.
struct Tiles {
  int64_t R, K, b;
  int64_t cols(int64_t q) const { return std::min(K - q * b, b); }
  int64_t rows(int64_t r) const { return std::min(R - r * b, b); }
  int64_t at(int64_t r, int64_t q) const { return q * b * R + r * b * cols(q); }
};

}  // namespace

int32_t snfmrhsplain(double* b, int32_t nrhs, int32_t ldb, const SnfFactor* f, const SnfWork* w, double* y) {
  if (nrhs <= 0) return kSpsOk;
  int32_t code = forward(b, nrhs, ldb, f, w, y);
  if (code != 0) return code;
  const int64_t n = f->n;
  const int in = static_cast<int>(n);
  // Supernode columns and row lists count from the start of the reduced block, hence the shift
  // past the singletons.
  double* z = y + (n - f->nred);
  const SnfSuper geom{f};
  for (int32_t k = 0; k < f->nsuper; ++k) {
    const int32_t c0 = f->xsup[k];
    const int wk = geom.width(k);
    const int ld = geom.rows(k);
    const int m = ld - wk;
    const double* panel = f->lval + f->xlnz[k];
    if (wk > 1) {
      // Pivots are relative to the supernode's first column. The interchanges run in increasing
      // order and before the unit lower solve, because each one acts on the result of those before
      // it.
      for (int32_t i = 0; i < wk; ++i) {
        if (f->ipiv[c0 + i] != i) swaprows(z, n, nrhs, c0 + i, c0 + f->ipiv[c0 + i]);
      }
      snfblas::trsm('L', 'L', 'N', 'U', wk, nrhs, 1.0, panel, ld, z + c0, in);
    }
    if (m > 0) {
      const int32_t* below = f->lsub + f->xlsub[k] + wk;
      gather(z, n, below, m, nrhs, b);
      snfblas::gemm('N', 'N', m, nrhs, wk, -1.0, panel + wk, ld, z + c0, in, 1.0, b, m);
      scatterback(z, n, below, m, nrhs, b);
    }
  }
  // Supernodes run in reverse because the U columns gathered here belong to later ones, whose
  // solution must be ready. These rows are only read, so nothing is scattered back.
  for (int32_t k = f->nsuper - 1; k >= 0; --k) {
    const int32_t c0 = f->xsup[k];
    const int wk = geom.width(k);
    const int ld = geom.rows(k);
    const int nu = geom.ucols(k);
    const double* panel = f->lval + f->xlnz[k];
    if (nu > 0) {
      gather(z, n, geom.ulist(k), nu, nrhs, b);
      snfblas::gemm('N', 'N', wk, nrhs, nu, -1.0, f->uval + f->xunz[k], wk, b, nu, 1.0, z + c0, in);
    }
    if (wk != 1) {
      snfblas::trsm('L', 'U', 'N', 'N', wk, nrhs, 1.0, panel, ld, z + c0, in);
    } else {
      const double inverse = 1.0 / panel[0];
      for (int32_t r = 0; r < nrhs; ++r) z[c0 + r * n] *= inverse;
    }
  }
  code = backward(b, nrhs, ldb, f, w, y);
  return code;
}

int32_t snfmrhstiled(double* b, int32_t nrhs, int32_t ldb, const SnfFactor* f, const SnfWork* w, double* y) {
  if (nrhs <= 0) return kSpsOk;
  int32_t code = forward(b, nrhs, ldb, f, w, y);
  if (code != 0) return code;
  const int64_t n = f->n;
  const int in = static_cast<int>(n);
  const int64_t bt = f->tile;
  double* z = y + (n - f->nred);
  const SnfSuper geom{f};
  for (int32_t k = 0; k < f->nsuper; ++k) {
    const int64_t c0 = f->xsup[k];
    const int64_t wk = geom.width(k);
    const int64_t ld = geom.rows(k);
    const double* panel = f->lval + f->xlnz[k];
    const Tiles tl{ld, wk, bt};
    // Rounds up: width 5 with tiles of 2 gives (5-1)/2+1 = 3 tile columns, the last one column
    // wide.
    const int64_t ncb = (wk - 1) / bt + 1;
    if (wk > 1) {
      for (int64_t q = 0; q < ncb; ++q) {
        const int64_t cq = tl.cols(q);
        const int64_t first = c0 + q * bt;
        if (cq > 1) {
          // Here pivots are relative to the tile's first row, not the supernode's, so each tile's
          // interchanges wait until the earlier tiles have updated its rows.
          for (int64_t i = 0; i < cq; ++i) {
            if (f->ipiv[first + i] != i) swaprows(z, n, nrhs, first + i, first + f->ipiv[first + i]);
          }
          snfblas::trsm('L', 'L', 'N', 'U', static_cast<int>(cq), nrhs, 1.0, panel + tl.at(q, q),
                        static_cast<int>(tl.rows(q)), z + first, in);
        }
        for (int64_t r = q + 1; r * bt < wk; ++r) {
          // The last tile row may reach past the diagonal block, so only its rows inside are
          // updated here, while the leading dimension stays the full tile height.
          snfblas::gemm('N', 'N', static_cast<int>(std::min(bt, wk - r * bt)), nrhs, static_cast<int>(cq), -1.0,
                        panel + tl.at(r, q), static_cast<int>(tl.rows(r)), z + first, in, 1.0, z + c0 + r * bt, in);
        }
      }
    }
    if (ld > wk) {
      const int64_t m = ld - wk;
      const int32_t* below = f->lsub + f->xlsub[k] + wk;
      gather(z, n, below, m, nrhs, b);
      for (int64_t q = 0; q < ncb; ++q) {
        const int64_t cq = tl.cols(q);
        for (int64_t r = wk / bt; r <= (ld - 1) / bt; ++r) {
          // Skips the rows of a straddling tile that belong to the diagonal block. With wk = 5, ld
          // = 8 and bt = 4, tile row 1 has o = 1 and its 3 remaining rows go to b from 4+1-5 = 0.
          const int64_t o = std::max<int64_t>(wk - r * bt, 0);
          const int64_t hr = tl.rows(r);
          if (hr - o <= 0) continue;
          snfblas::gemm('N', 'N', static_cast<int>(hr - o), nrhs, static_cast<int>(cq), -1.0, panel + tl.at(r, q) + o,
                        static_cast<int>(hr), z + c0 + q * bt, in, 1.0, b + (r * bt + o - wk), static_cast<int>(m));
        }
      }
      scatterback(z, n, below, m, nrhs, b);
    }
  }
  for (int32_t k = f->nsuper - 1; k >= 0; --k) {
    const int64_t c0 = f->xsup[k];
    const int64_t wk = geom.width(k);
    const int64_t ld = geom.rows(k);
    const int64_t nu = geom.ucols(k);
    const double* panel = f->lval + f->xlnz[k];
    if (nu > 0) {
      gather(z, n, geom.ulist(k), nu, nrhs, b);
      const Tiles tu{wk, nu, bt};
      const double* ublock = f->uval + f->xunz[k];
      for (int64_t j = 0; j * bt < nu; ++j) {
        for (int64_t i = 0; i * bt < wk; ++i) {
          // Row j * bt of the gathered buffer matches the first column of U tile column j, since
          // the buffer follows the order of the U column list.
          snfblas::gemm('N', 'N', static_cast<int>(tu.rows(i)), nrhs, static_cast<int>(tu.cols(j)), -1.0,
                        ublock + tu.at(i, j), static_cast<int>(tu.rows(i)), b + j * bt, static_cast<int>(nu), 1.0,
                        z + c0 + i * bt, in);
        }
      }
    }
    const Tiles tl{ld, wk, bt};
    const int64_t ncb = (wk - 1) / bt + 1;
    for (int64_t q = ncb - 1; q >= 0; --q) {
      const int64_t cq = tl.cols(q);
      const int64_t hq = tl.rows(q);
      // Tile row q first subtracts the products with the tile columns to its right, already
      // solved, and only then is its own upper triangle solved.
      for (int64_t j = ncb - 1; j > q; --j) {
        snfblas::gemm('N', 'N', static_cast<int>(cq), nrhs, static_cast<int>(tl.cols(j)), -1.0, panel + tl.at(q, j),
                      static_cast<int>(hq), z + c0 + j * bt, in, 1.0, z + c0 + q * bt, in);
      }
      snfblas::trsm('L', 'U', 'N', 'N', static_cast<int>(cq), nrhs, 1.0, panel + tl.at(q, q), static_cast<int>(hq),
                    z + c0 + q * bt, in);
    }
  }
  code = backward(b, nrhs, ldb, f, w, y);
  return code;
}

int32_t snfmrhssolve(double* b, int32_t nrhs, int32_t ldb, const SnfFactor* f, const SnfWork* w, double* y) {
  // The flag must match how the factor was stored: the two routines read lval and uval in
  // different layouts and count ipiv from different origins.
  return f->tiled == 0 ? snfmrhsplain(b, nrhs, ldb, f, w, y) : snfmrhstiled(b, nrhs, ldb, f, w, y);
}

}  // namespace omb
