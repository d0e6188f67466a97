// Adding one row to a crossproducts accumulator: the row check (gather,
// reject or flag an incomplete row, number it), the update under the kind of
// the last reset with its exclusion list, and the block buffers' flush.
//
// Every product is formed as (x_i * v) * x_j and added in a plain loop, so
// the sums do not depend on the BLAS kernel the machine picks.
#include <cmath>
#include <cstring>

#include "fitstat/fstsscp.h"
#include "frame/frame.h"
#include "zvhost.h"

namespace omb {

namespace {

constexpr int32_t kListGrowth = 32;

enum class Pattern { kFull, kFromRequired, kFromInner, kKept };

// Rows [first, end) of a pattern and the columns of row i it touches:
// 0 .. count(i) - 1.
struct Span {
  int32_t first, end;
  int32_t fixedcols;  // > 0: every row touches this many columns (cross-only, from inner)
  int32_t crosscols;  // > 0: rows at or after it touch only that many columns
};

Span spanof(const FstSscp* acc, Pattern pattern) {
  const auto q = static_cast<int32_t>(acc->ncross), r = static_cast<int32_t>(acc->nrequired),
             s = static_cast<int32_t>(acc->ninner);
  const bool cross = acc->crossonly != 0;
  Span sp{0, acc->p, 0, cross ? q : 0};
  switch (pattern) {
    case Pattern::kFull: break;
    case Pattern::kFromRequired: sp.first = r; break;
    case Pattern::kFromInner:
      sp.first = s;
      // The one place where the cross-only rule keeps more than the role-2
      // columns: the rows after the inner block keep every inner column.
      if (cross) {
        sp.fixedcols = s;
        sp.crosscols = 0;
      }
      break;
    case Pattern::kKept: sp.end = r; break;
  }
  return sp;
}

int32_t columnsof(const Span& sp, int32_t i) {
  if (sp.fixedcols > 0) return sp.fixedcols;
  if (sp.crosscols > 0 && i >= sp.crosscols) return sp.crosscols;
  return i + 1;
}

// The gathered row with weight v over a pattern; rows whose value is zero
// add nothing and are skipped.
void addrow(FstSscp* acc, Pattern pattern, double v) {
  const Span sp = spanof(acc, pattern);
  const double* x = acc->row;
  for (int32_t i = sp.first; i < sp.end; ++i) {
    if (x[i] == 0.0) continue;
    const double a = x[i] * v;
    double* out = acc->matrix + int64_t{i} * (i + 1) / 2;
    const int32_t n = columnsof(sp, i);
    for (int32_t j = 0; j < n; ++j) out[j] += a * x[j];
  }
}

Pattern patternofkind(int32_t kind) {
  if (kind == kFstResetFull) return Pattern::kFull;
  return kind == kFstResetKeepInner ? Pattern::kFromInner : Pattern::kFromRequired;
}

// A value that cannot enter a sum: missing, not a number, or above the bound.
bool unusable(double x, double bound) { return ombismissing(x) || !(std::fabs(x) <= bound); }

}  // namespace

int32_t fstsscpcheck(FstSscp* acc, const double* values, double* const* pointers, double w, double f) {
  // ---- weight and frequency; the bound keeps every product below M^2
  if (ombismissing(w) || !(w > 0.0)) return -1;
  if (ombismissing(f) || !(f > 0.0) || !(f <= kFstValueCap)) return -1;
  const double bound = kFstValueCap / std::sqrt(w * f);

  // ---- gather into column order
  double* x = acc->row;
  const int32_t p = acc->p;
  for (int32_t i = 0; i < p; ++i) {
    const int32_t given = acc->colmap[i];
    x[i] = values != nullptr ? values[given] : *pointers[given];
  }

  // ---- reject, or flag an incomplete row
  int32_t k = 0;
  if (acc->mode != 1) {
    const auto r = static_cast<int32_t>(acc->nrequired);
    for (int32_t i = 0; i < r; ++i)
      if (unusable(x[i], bound)) return -1;
    for (int32_t i = r; i < p && k == 0; ++i)
      if (unusable(x[i], bound)) k = 1;
  } else {
    const auto q = static_cast<int32_t>(acc->ncross);
    for (int32_t i = 0; i < q; ++i)
      if (unusable(x[i], bound)) return -1;
    for (int32_t i = q; i < p; ++i)
      if (unusable(x[i], bound)) x[i] = 0.0;
  }

  // ---- number the row; the cursor follows the list
  ++acc->obsno;
  if (acc->obsno > acc->list[acc->cursor]) ++acc->cursor;
  return k;
}

double fstsscpupdate(FstSscp* acc, double w, int32_t k) {
  const bool listed = acc->resetkind != kFstResetKeepInner && acc->list[acc->cursor] == acc->obsno;

  // ---- a row left out of the kept block by an earlier pass
  if (listed) {
    if (k == 1) return 0.0;
    int32_t* at = acc->list + acc->cursor;
    std::memmove(at, at + 1, sizeof(int32_t) * static_cast<size_t>(acc->listlen - acc->cursor));
    --acc->listlen;
    addrow(acc, Pattern::kFull, w);
    return w;
  }

  // ---- a row that must stay out of the matrix
  if (k == 1) {
    if (acc->listlen + 1 == acc->listcap) {
      const int32_t cap = acc->listcap + kListGrowth;
      auto* grown = static_cast<int32_t*>(
          zvpoolresize(acc->pool, acc->list, sizeof(int32_t) * static_cast<uint64_t>(cap)));
      if (grown == nullptr) return -1.0;
      acc->list = grown;
      acc->listcap = cap;
    }
    int32_t* at = acc->list + acc->cursor;
    std::memmove(at + 1, at, sizeof(int32_t) * static_cast<size_t>(acc->listlen - acc->cursor + 1));
    *at = acc->obsno;
    ++acc->cursor;
    ++acc->listlen;
    // Counted in the kept block by an earlier pass: take it out again.
    if (acc->resetkind == kFstResetKeepRequired) addrow(acc, Pattern::kKept, -w);
    return 0.0;
  }

  // ---- a complete row
  if (acc->blocksize >= 2 && acc->rowbuf != nullptr && acc->wrowbuf != nullptr) {
    const int64_t b = acc->blocksize;
    for (int32_t i = 0; i < acc->p; ++i) {
      acc->rowbuf[i * b + acc->buffered] = acc->row[i];
      acc->wrowbuf[i * b + acc->buffered] = w * acc->row[i];
    }
    if (++acc->buffered == acc->blocksize) fstsscpflush(acc);
    return w;
  }
  addrow(acc, patternofkind(acc->resetkind), w);
  return w;
}

double fstsscpadd(FstSscp* acc, const double* values, double* const* pointers, double w, double f) {
  const int32_t k = fstsscpcheck(acc, values, pointers, w, f);
  if (k < 0) return 0.0;
  return fstsscpupdate(acc, f * w, k);
}

void fstsscpflush(FstSscp* acc) {
  if (acc == nullptr || acc->buffered < 1 || acc->rowbuf == nullptr || acc->wrowbuf == nullptr) {
    if (acc != nullptr) acc->buffered = 0;
    return;
  }
  const Span sp = spanof(acc, patternofkind(acc->resetkind));
  const int64_t b = acc->blocksize;
  const int32_t t = acc->buffered;
  for (int32_t i = sp.first; i < sp.end; ++i) {
    const double* xi = acc->rowbuf + i * b;
    double* out = acc->matrix + int64_t{i} * (i + 1) / 2;
    const int32_t n = columnsof(sp, i);
    for (int32_t j = 0; j < n; ++j) {
      const double* wxj = acc->wrowbuf + j * b;
      double dot = 0.0;
      for (int32_t u = 0; u < t; ++u) dot += xi[u] * wxj[u];
      out[j] += dot;
    }
  }
  acc->buffered = 0;
}

}  // namespace omb
