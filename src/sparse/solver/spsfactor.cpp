// The factor and work records of the sparse direct solver: creation with the
// workspace the analysis carves, release of everything they own, and the
// log-determinant of a completed factor.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "sparse/solver/spsdirect.h"

namespace omb {
namespace {

constexpr double kTwoTo64 = 18446744073709551616.0;

}  // namespace

int32_t snfallocfactor(SpsSolver* handle, int32_t n, int32_t nnz, SnfFactor** factor, SnfWork** work) {
  ZvPool* pool = handle->pool;
  auto* w = static_cast<SnfWork*>(zvpoolalloc(pool, sizeof(SnfWork), kZvZeroFill));
  *work = w;
  auto* f = static_cast<SnfFactor*>(zvpoolalloc(pool, sizeof(SnfFactor), kZvZeroFill));
  *factor = f;
  if (w == nullptr || f == nullptr) return kSpsNoMemory;
  const double order = n > 0 ? n : 0;
  const double entries = nnz > 0 ? nnz : 0;
  const double indexbytes = std::floor((104.0 * order + 455.0) / 32.0) * 32.0;
  const double valuebytes = 16.0 * entries + 512.0;
  if (indexbytes + valuebytes >= kTwoTo64) return kSpsNoMemory;
  const auto isize = static_cast<uint64_t>(indexbytes);
  const auto vsize = static_cast<uint64_t>(valuebytes);
  auto* base = static_cast<uint8_t*>(zvpoolalloc(pool, isize + vsize, 0));
  if (base == nullptr) return kSpsNoMemory;
  f->n = static_cast<uint32_t>(n);
  f->nlevels = 1;
  f->state = 0;
  // Index area: sptr and rptr (at most n + 2 ints together) and a spare
  // word, then the column map (n + 1 reserved) and the five order arrays at
  // fixed offsets 4n apart.  The free pointer starts at the first 32-byte
  // offset at or above 24n + 16, inside the interchange array: the analysis
  // uses the area from there as scratch and carves its surviving arrays
  // behind the interchanges the reduced block needs.
  const auto ints = static_cast<uint64_t>(n > 0 ? n : 0);
  f->colsup = reinterpret_cast<int32_t*>(base + 4 * ints + 12);
  f->rowperm = reinterpret_cast<int32_t*>(base + 8 * ints + 16);
  f->rowinv = f->rowperm + ints;
  f->colperm = f->rowinv + ints;
  f->colinv = f->colperm + ints;
  f->ipiv = f->colinv + ints;
  w->wsbase = base;
  w->sptr = reinterpret_cast<int32_t*>(base);
  w->valarea = reinterpret_cast<double*>(base + isize);
  // The value area: k values, then k indices.
  w->sind = reinterpret_cast<int32_t*>(base + isize + 8 * static_cast<uint64_t>(entries));
  w->intarea = base + ((24 * ints + 47) & ~uint64_t{31});
  w->idxsize = isize;
  w->valsize = vsize;
  return kSpsOk;
}

void spsfactorfree(SpsSolver* handle, SnfFactor** factorref, SnfWork** workref) {
  ZvPool* pool = handle->pool;
  SnfFactor* f = factorref != nullptr ? *factorref : nullptr;
  SnfWork* w = workref != nullptr ? *workref : nullptr;
  if (w != nullptr) zvpoolfree(pool, w->wsbase);
  if (f != nullptr) {
    zvpoolfree(pool, f->lsub);
    zvpoolfree(pool, f->usub);
    zvpoolfree(pool, f->lval);
    zvpoolfree(pool, f->uval);
    zvpoolfree(pool, f->scratch);
    zvpoolfree(pool, f->taskorder);
    zvpoolfree(pool, f->taskcounts);
    zvpoolfree(pool, f->taskflags);
    if (f->taskrecords != nullptr) zvpoolfree(pool, f->taskrecords[0]);
    zvpoolfree(pool, f->taskrecords);
    if (f->tasklists != nullptr) zvpoolfree(pool, f->tasklists[0]);
    zvpoolfree(pool, f->tasklists);
    zvpoolfree(pool, f->threadwords);
    // The per-thread records and the worker events of a parallel analysis
    // go as well, so that a re-analysis does not leave them behind.
    zvpoolfree(pool, f->workers);
    if (f->events != nullptr) {
      for (int32_t t = 0; t + 1 < f->nthreads; ++t) {
        if (f->events[t] != nullptr) zvrelease(f->events[t]);
      }
      zvpoolfree(pool, f->events);
    }
    if (f->tilecounters != nullptr) zvpoolfree(pool, f->tilecounters[0]);
    zvpoolfree(pool, f->tilecounters);
  }
  zvpoolfree(pool, f);
  zvpoolfree(pool, w);
}

int32_t spsfactorlogdet(const SnfFactor* factor, const SnfWork* work, int32_t* count, uint8_t* flags,
                        double* logsum) {
  double sum = 0.0;
  int32_t added = 0;
  const int32_t n = static_cast<int32_t>(factor->n);
  const int32_t m = static_cast<int32_t>(factor->nred);
  const int32_t k = n - m;
  // ---- singleton part: only exact zeros are skipped -------------------------
  for (int32_t j = 0; j < k; ++j) {
    for (int32_t p = work->sptr[j]; p < work->sptr[j + 1]; ++p) {
      if (work->sind[p] != j) continue;
      const double d = std::fabs(work->sval[p]);
      if (d != 0.0) {
        sum += std::log(d);
        ++added;
      }
      if (flags != nullptr) flags[j] = d != 0.0 ? 1 : 0;
      break;
    }
  }
  // ---- supernodal part: pivots equal to the perturbation value are skipped --
  const double p = factor->pivtol;
  int32_t q = k;
  auto take = [&](double value) {
    const double d = std::fabs(value);
    const bool use = d != p;
    if (use) {
      sum += std::log(d);
      ++added;
    }
    if (flags != nullptr) flags[q] = use ? 1 : 0;
    ++q;
  };
  for (int32_t s = 0; s < factor->nsuper; ++s) {
    const int64_t o = factor->xlnz[s];
    const int64_t w = factor->xsup[s + 1] - factor->xsup[s];
    const int64_t h = factor->xlsub[s + 1] - factor->xlsub[s];
    if (factor->tiled == 0) {
      for (int64_t i = 0; i < w; ++i) take(factor->lval[o + i * (h + 1)]);
      if (!(sum < kSpsLogDetBound)) return kSpsOverflow;  // a NaN sum is no result either
      continue;
    }
    const int64_t block = factor->tile;
    for (int64_t b = 0; b * block < w; ++b) {
      const int64_t wb = std::min(w - b * block, block);
      const int64_t hb = std::min(h - b * block, block);
      for (int64_t i = 0; i < wb; ++i) take(factor->lval[o + (h + wb) * b * block + i * (hb + 1)]);
      if (!(sum < kSpsLogDetBound)) return kSpsOverflow;
    }
  }
  if (std::isnan(sum)) return kSpsOverflow;
  *count = added;
  *logsum = sum;
  return kSpsOk;
}

}  // namespace omb
