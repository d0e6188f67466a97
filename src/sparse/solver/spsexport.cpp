// Export of a factored supernodal LU as explicit sparse factors: U by rows
// with the reciprocal pivot first in every row, unit L by columns, and the
// row and column orders under which L*U is the permuted matrix.
#include <cmath>
#include <cstdint>

#include "sparse/solver/spsdirect.h"
#include "sparse/solver/spskernels.h"

namespace omb {
namespace {

// Entries of the supernodal part at or below this magnitude are not written.
constexpr double kDropBelow = 1e-14;
// Free slots left behind every row of U.
constexpr int32_t kRowSlack = 5;

inline bool kept(double v) { return std::fabs(v) > kDropBelow; }

}  // namespace

void spsfactorexport(const SnfFactor* f, const SnfWork* w, int32_t* ustart, int32_t* ulen, int32_t* ucol,
                     double* uval, int32_t* lptr, int32_t* lrow, double* lval, int32_t* nunit, int32_t* ncolsing,
                     int32_t* roworder, int32_t* colorder) {
  const int32_t n = static_cast<int32_t>(f->n);
  const int32_t m = static_cast<int32_t>(f->nred);
  const int32_t k = n - m;
  const int32_t cs = static_cast<int32_t>(f->ncolsing);

  // ---- the interchanges of the supernodes
  // t[i], held in roworder[k + i] until the end: the reduced row, as the row
  // lists number it, that the interchanges brought to position i.  inv, its
  // inverse, is held in colorder until the column order is copied out.
  int32_t* t = roworder + k;
  int32_t* inv = colorder;
  for (int32_t i = 0; i < m; ++i) t[i] = i;
  for (int32_t s = 0; s < f->nsuper; ++s) {
    const int32_t c0 = f->xsup[s];
    for (int32_t e = c0; e < f->xsup[s + 1]; ++e) {
      const int32_t r = c0 + f->ipiv[e];
      if (r != e) {
        const int32_t held = t[e];
        t[e] = t[r];
        t[r] = held;
      }
    }
  }
  for (int32_t i = 0; i < m; ++i) inv[t[i]] = i;
  *nunit = static_cast<int32_t>(f->nunit);
  *ncolsing = cs;

  int32_t upos = 0;   // next free slot of U
  int32_t lnext = 0;  // next entry of L
  // ---- column singletons: a row of U each, no column of L
  for (int32_t j = 0; j < cs; ++j) {
    lptr[j] = lnext;
    ustart[j] = upos;
    int32_t slot = upos + 1;
    for (int32_t p = w->sptr[j]; p < w->sptr[j + 1]; ++p) {
      if (w->sind[p] == j) {
        ucol[upos] = j;
        uval[upos] = 1.0 / w->sval[p];
      } else {
        ucol[slot] = w->sind[p];
        uval[slot] = w->sval[p];
        ++slot;
      }
    }
    ulen[j] = w->sptr[j + 1] - w->sptr[j];
    upos = ustart[j] + ulen[j] + kRowSlack;
  }
  // ---- row singletons: the pivot alone in U, its column scaled into L
  for (int32_t j = cs; j < k; ++j) {
    lptr[j] = lnext;
    double pivot = 1.0;
    for (int32_t p = w->sptr[j]; p < w->sptr[j + 1]; ++p) {
      const int32_t x = w->sind[p];
      if (x == j) {
        pivot = w->sval[p];
        continue;
      }
      lrow[lnext] = x < k ? x : inv[x - k] + k;
      lval[lnext] = w->sval[p];
      ++lnext;
    }
    const double reciprocal = 1.0 / pivot;
    for (int32_t p = lptr[j]; p < lnext; ++p) lval[p] *= reciprocal;
    ustart[j] = upos;
    ulen[j] = 1;
    ucol[upos] = j;
    uval[upos] = reciprocal;
    upos += 1 + kRowSlack;
  }
  // ---- supernodes: columns of L from the panels, rows of U from the
  // diagonal blocks and the U blocks
  const bool symmetric = f->symratio == 1.0;
  for (int32_t s = 0; s < f->nsuper; ++s) {
    const int32_t c0 = f->xsup[s];
    const int32_t width = f->xsup[s + 1] - c0;
    const auto ld = static_cast<int32_t>(f->xlsub[s + 1] - f->xlsub[s]);
    const int32_t* rows = f->lsub + f->xlsub[s];
    const double* panel = f->lval + f->xlnz[s];
    const double* ublock = f->uval + f->xunz[s];
    const int32_t nu = symmetric ? ld - width : static_cast<int32_t>(f->xusub[s + 1] - f->xusub[s]);
    const int32_t* ucols = symmetric ? rows + width : f->usub + f->xusub[s];
    for (int32_t q = 0; q < width; ++q) {
      lptr[k + c0 + q] = lnext;
      const double* column = panel + static_cast<int64_t>(q) * ld;
      for (int32_t p = q + 1; p < ld; ++p) {
        if (!kept(column[p])) continue;
        // Rows of the diagonal block sit where the interchanges put them;
        // the rows below are numbered as before the later interchanges.
        lrow[lnext] = (p < width ? rows[p] : inv[rows[p]]) + k;
        lval[lnext] = column[p];
        ++lnext;
      }
    }
    for (int32_t p = 0; p < width; ++p) {
      const int32_t j = k + c0 + p;
      ustart[j] = upos;
      int32_t slot = upos;
      ucol[slot] = j;
      uval[slot] = 1.0 / panel[p + static_cast<int64_t>(p) * ld];
      ++slot;
      for (int32_t q = p + 1; q < width; ++q) {
        const double v = panel[p + static_cast<int64_t>(q) * ld];
        if (!kept(v)) continue;
        ucol[slot] = k + c0 + q;
        uval[slot] = v;
        ++slot;
      }
      for (int32_t c = 0; c < nu; ++c) {
        const double v = ublock[p + static_cast<int64_t>(c) * width];
        if (!kept(v)) continue;
        ucol[slot] = ucols[c] + k;
        uval[slot] = v;
        ++slot;
      }
      ulen[j] = slot - upos;
      upos = slot + kRowSlack;
    }
  }
  lptr[n] = lnext;

  // ---- the orders
  for (int32_t i = 0; i < m; ++i) t[i] = f->rowperm[k + t[i]];
  for (int32_t i = 0; i < k; ++i) roworder[i] = f->rowperm[i];
  for (int32_t j = 0; j < n; ++j) colorder[j] = f->colperm[j];
}

}  // namespace omb
