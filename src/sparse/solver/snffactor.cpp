// Numeric supernodal factorization: the permuted copy of the matrix in the
// work record (leading rows of the column singletons, middle columns of the
// row singletons, the reduced block), then the right-looking supernodal LU of
// the reduced block in the plain layout, or the parallel engine for a factor
// laid out in tiles.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

#include "sparse/solver/snf.h"
#include "sparse/solver/snfblas.h"
#include "sparse/solver/snfinternal.h"

namespace omb {
namespace {

// The threshold rule on a singleton pivot (the same as inside the
// supernodes): 0, or 5 with the stop flag; otherwise the pivot becomes
// +-tol and is counted.
int32_t singletonpivot(double* pivot, double tol, uint32_t stop, int32_t* count) {
  if (std::fabs(*pivot) > tol) return kSpsOk;
  if (stop != 0) return kSnfTinyPivot;
  *pivot = *pivot >= 0.0 ? tol : -tol;
  ++*count;
  return kSpsOk;
}

// Sequential factorization of the reduced block into the plain layout.
int32_t factorreduced(SpsSolver* handle, SnfFactor* f, SnfWork* w) {
  const int32_t ns = f->nsuper;
  const int32_t nred = static_cast<int32_t>(f->nred);
  const bool symmetric = f->symratio == 1.0;
  const SnfSuper geom{f};
  int32_t* rowmap = snfrowmap(f, w);
  if (rowmap == nullptr) return kSpsNoMemory;
  int32_t* cursor = rowmap + nred;
  double* buffer = f->scratch;
  const int32_t* colsup = f->colsup;
  const int32_t* xsup = f->xsup;
  std::memset(f->lval, 0, sizeof(double) * static_cast<size_t>(f->lvalcount));
  std::memset(f->uval, 0, sizeof(double) * static_cast<size_t>(f->uvalcount));
  // ---- assembly of the panels and U blocks ------------------------------------------
  for (int32_t k = 0; k < ns; ++k) cursor[k] = 0;
  for (int32_t k = 0; k < ns; ++k) {
    const int32_t c0 = xsup[k];
    const int32_t wk = geom.width(k);
    const int64_t ld = geom.rows(k);
    const int32_t* rows = f->lsub + f->xlsub[k];
    for (int32_t i = 0; i < wk; ++i) rowmap[c0 + i] = i;
    for (int64_t p = wk; p < ld; ++p) rowmap[rows[p]] = static_cast<int32_t>(p);
    double* panel = f->lval + f->xlnz[k];
    for (int32_t j = c0; j < c0 + wk; ++j) {
      double* column = panel + (j - c0) * ld;
      for (int32_t p = w->rptr[j]; p < w->rptr[j + 1]; ++p) {
        const int32_t r = w->rind[p];
        const double v = w->rval[p];
        if (r >= c0) {
          column[rowmap[r]] = v;
          continue;
        }
        // Above the diagonal block: the U block of the supernode holding r.
        const int32_t ks = colsup[r];
        const int32_t* ulist = geom.ulist(ks);
        const int32_t nu = geom.ucols(ks);
        int32_t q = cursor[ks];
        while (q < nu && ulist[q] != j) ++q;
        if (q == nu) return kSnfStructure;
        cursor[ks] = q;
        f->uval[f->xunz[ks] + static_cast<int64_t>(q) * geom.width(ks) + (r - xsup[ks])] = v;
      }
    }
  }
  // ---- elimination, supernode by supernode ---------------------------------------
  int32_t perturbed = 0;
  for (int32_t k = 0; k < ns; ++k) {
    const int32_t c0 = xsup[k];
    const int32_t wk = geom.width(k);
    const int32_t ld = geom.rows(k);
    const int32_t m = ld - wk;
    const int32_t nu = geom.ucols(k);
    double* panel = f->lval + f->xlnz[k];
    double* ublock = f->uval + f->xunz[k];
    const int32_t code =
        snflublock(wk, wk, panel, ld, f->ipiv + c0, f->pivtol, static_cast<int32_t>(handle->pivotfail), &perturbed);
    if (code != 0) {
      f->state = -1;
      return code;
    }
    if (m > 0) snfblas::trsm('R', 'U', 'N', 'N', m, wk, 1.0, panel, ld, panel + wk, ld);
    if (nu > 0) {
      snfrowswaps(nu, ublock, wk, 0, wk, f->ipiv + c0);
      snfblas::trsm('L', 'L', 'N', 'U', wk, nu, 1.0, panel, ld, ublock, wk);
    }
    if (m == 0 || nu == 0) continue;
    assert(static_cast<int64_t>(m) * nu <= f->updsize);
    if (wk == 1) {
      snfouterprod(m, nu, panel + 1, ublock, buffer);
    } else {
      snfblas::gemm('N', 'N', m, nu, wk, 1.0, panel + wk, ld, ublock, wk, 0.0, buffer, m);
    }
    // ---- scatter of the update into the later supernodes --------------------------
    const int32_t* below = f->lsub + f->xlsub[k] + wk;  // R_i
    const int32_t* ucols = geom.ulist(k);              // C_c
    int32_t* rowpos = rowmap;                          // q_i for the current target
    int32_t i0 = 0;
    int32_t cc = 0;
    while (cc < nu && i0 < m) {
      const int32_t t = colsup[symmetric ? ucols[cc] : std::min(ucols[cc], below[i0])];
      const int32_t tfirst = xsup[t];
      const int32_t tend = xsup[t + 1];
      const int32_t tld = geom.rows(t);
      const int32_t* trows = f->lsub + f->xlsub[t];
      double* tpanel = f->lval + f->xlnz[t];
      if (ucols[cc] < tend) {
        // Sorted lists: the first row's place by bisection, the rest by a
        // forward merge.
        auto p = static_cast<int32_t>(std::lower_bound(trows, trows + tld, below[i0]) - trows);
        for (int32_t i = i0; i < m; ++i) {
          while (p < tld && trows[p] != below[i]) ++p;
          if (p == tld) return kSnfStructure;
          rowpos[i] = p;
        }
        for (; cc < nu && ucols[cc] < tend; ++cc) {
          double* tcol = tpanel + static_cast<int64_t>(ucols[cc] - tfirst) * tld;
          const double* wcol = buffer + static_cast<int64_t>(cc) * m;
          for (int32_t i = i0; i < m; ++i) tcol[rowpos[i]] -= wcol[i];
        }
      }
      if (below[i0] < tend) {
        int32_t i1 = i0;
        while (i1 + 1 < m && below[i1 + 1] < tend) ++i1;
        const int32_t* tulist = geom.ulist(t);
        const int32_t tnu = geom.ucols(t);
        const int32_t tw = tend - tfirst;
        double* tublock = f->uval + f->xunz[t];
        auto u = cc < nu ? static_cast<int32_t>(std::lower_bound(tulist, tulist + tnu, ucols[cc]) - tulist) : 0;
        for (int32_t c = cc; c < nu; ++c) {
          while (u < tnu && tulist[u] != ucols[c]) ++u;
          if (u == tnu) return kSnfStructure;
          double* tcol = tublock + static_cast<int64_t>(u) * tw;
          const double* wcol = buffer + static_cast<int64_t>(c) * m;
          for (int32_t i = i0; i <= i1; ++i) tcol[below[i] - tfirst] -= wcol[i];
        }
        i0 = i1 + 1;
      }
    }
  }
  f->nperturbed = perturbed;
  f->state = -1;
  return kSpsOk;
}

}  // namespace

int32_t snffactor(int32_t n, const int32_t* colstart, const int32_t* collen, const int32_t* rowind,
                  const double* values, SpsSolver* handle, SnfFactor* f, SnfWork* w) {
  if (f == nullptr || w == nullptr || static_cast<uint32_t>(n) != f->n) return kSpsNoMemory;
  const int32_t nred = static_cast<int32_t>(f->nred);
  const int32_t nunit = static_cast<int32_t>(f->nunit);
  const int32_t s = static_cast<int32_t>(f->ncolsing);
  const int32_t t = n - nred;
  f->pivtol = handle->pivotthreshold;
  snfworklayout(f, w);
  int32_t* sptr = w->sptr;
  int32_t* sind = w->sind;
  double* sval = w->sval;
  auto append = [&](int32_t row, int32_t position, double v) {
    sind[sptr[row]] = position;
    sval[sptr[row]] = v;
    ++sptr[row];
  };
  // ---- the singleton part and the reduced block ------------------------------------
  for (int32_t c = 0; c < nunit; ++c) append(c, c, 1.0);
  for (int32_t c = nunit; c < s; ++c) {
    const int32_t j = f->colperm[c];
    for (int32_t p = colstart[j]; p < colstart[j] + collen[j]; ++p) append(f->rowinv[rowind[p]], c, values[p]);
  }
  int32_t next = sptr[s];
  for (int32_t c = s; c < t; ++c) {
    const int32_t j = f->colperm[c];
    for (int32_t p = colstart[j]; p < colstart[j] + collen[j]; ++p) {
      const int32_t i = f->rowinv[rowind[p]];
      if (i < s) {
        append(i, c, values[p]);
      } else {
        sind[next] = i;
        sval[next] = values[p];
        ++next;
      }
    }
    sptr[c + 1] = next;
  }
  int32_t nnzr = 0;
  w->rptr[0] = 0;
  for (int32_t c = t; c < n; ++c) {
    const int32_t j = f->colperm[c];
    for (int32_t p = colstart[j]; p < colstart[j] + collen[j]; ++p) {
      const int32_t i = f->rowinv[rowind[p]];
      if (i < t) {
        append(i, c, values[p]);
      } else {
        w->rind[nnzr] = i - t;
        w->rval[nnzr] = values[p];
        ++nnzr;
      }
    }
    w->rptr[c - t + 1] = nnzr;
  }
  for (int32_t i = s - 1; i >= 1; --i) sptr[i] = sptr[i - 1];
  if (s > 0) sptr[0] = 0;
  f->state = 1;
  // ---- singleton pivots: the diagonal entry of each leading row and middle column --
  int32_t perturbed = 0;
  for (int32_t i = 0; i < t; ++i) {
    int32_t p = sptr[i];
    while (p < sptr[i + 1] && sind[p] != i) ++p;
    if (p == sptr[i + 1]) return kSnfStructure;
    const int32_t code = singletonpivot(&sval[p], f->pivtol, handle->pivotfail, &perturbed);
    if (code != 0) return code;
  }
  if (nred == 0) {
    f->nperturbed = perturbed;
    return kSpsOk;
  }
  const int32_t code = f->tiled != 0 ? snfparfactor(handle, f, w) : factorreduced(handle, f, w);
  if (code == 0) f->nperturbed += perturbed;
  return code;
}

}  // namespace omb
