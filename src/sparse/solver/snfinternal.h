// Shared by the files of the numeric phase: the geometry of a supernode in
// the factor record, the places of the numeric phase's arrays in the work
// record, and the parallel engine's entry.
#pragma once

#include <cstdint>

#include "sparse/solver/snf.h"

namespace omb {

// Width, row count, U column list and count of a supernode.
struct SnfSuper {
  const SnfFactor* f;
  int32_t width(int32_t k) const { return f->xsup[k + 1] - f->xsup[k]; }
  int32_t rows(int32_t k) const { return static_cast<int32_t>(f->xlsub[k + 1] - f->xlsub[k]); }
  bool symmetric() const { return f->symratio == 1.0; }
  // The U column list: the rows below the diagonal block for a symmetric
  // pattern, the update list otherwise.
  const int32_t* ulist(int32_t k) const {
    return symmetric() ? f->lsub + f->xlsub[k] + width(k) : f->usub + f->xusub[k];
  }
  int32_t ucols(int32_t k) const {
    return symmetric() ? rows(k) - width(k) : static_cast<int32_t>(f->xusub[k + 1] - f->xusub[k]);
  }
};

// The numeric phase's view of the work record: the singleton lists sit at
// the front of the value area (values, then indices, where the allocation
// put sind), the middle columns' pointers behind the leading rows' in sptr
// (t + 1 entries) and the reduced column pointers right behind those.
inline void snfworklayout(const SnfFactor* f, SnfWork* w) {
  const int32_t t = static_cast<int32_t>(f->n - f->nred);
  w->sval = w->valarea;
  w->rptr = w->sptr + t + 1;
}

// Scratch of the index area behind the analysis's arrays: `bytes` of it, or
// null when the area is shorter.
inline void* snfindexscratch(const SnfWork* w, uint64_t bytes) {
  const uint8_t* end = w->wsbase + w->idxsize;
  if (w->intarea == nullptr || w->intarea > end || static_cast<uint64_t>(end - w->intarea) < bytes) return nullptr;
  return w->intarea;
}
// The factorization's row map (nred entries) and supernode cursors.
inline int32_t* snfrowmap(const SnfFactor* f, const SnfWork* w) {
  return static_cast<int32_t*>(
      snfindexscratch(w, 4 * (static_cast<uint64_t>(f->nred) + static_cast<uint64_t>(f->nsuper > 0 ? f->nsuper : 0))));
}

// The parallel engine (a factor laid out in tiles).
int32_t snfparfactor(SpsSolver* handle, SnfFactor* factor, SnfWork* work);

}  // namespace omb
