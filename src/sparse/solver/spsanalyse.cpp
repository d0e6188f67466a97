// The analysis driver of the supernodal sparse direct solver: singleton
// pre-pass, zero-free diagonal, symmetry measure and fill-reducing ordering,
// symbolic structure (elimination tree, counts and supernodes for a
// structurally symmetric core, the unsymmetric symbolic factorization
// otherwise), tuned thread and block rules, parallel schedule and factor
// storage.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

#include "frame/frame.h"
#include "sparse/order/order.h"
#include "sparse/solver/spsdirect.h"

namespace omb {
namespace {

constexpr double kTwoTo64 = 18446744073709551616.0;
constexpr int32_t kTakenColumn = -3;
// A taken row's count v is kept readable as -2 - v.
inline int32_t takenrow(int32_t count) { return -2 - count; }
// Symmetric ordering aid and the AMD refinement apply up to this average degree.
constexpr double kAidDegreeLimit = 50.0;

// Scratch blocks of one analysis, returned to the pool on every path.
class Scratch {
 public:
  explicit Scratch(ZvPool* pool) : pool_(pool) {}
  ~Scratch() {
    for (int32_t k = 0; k < count_; ++k) zvpoolfree(pool_, blocks_[k]);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  template <class T>
  T* get(int64_t count) {
    if (count_ == kMaxBlocks) return nullptr;
    const uint64_t bytes = sizeof(T) * static_cast<uint64_t>(count > 0 ? count : 1);
    void* block = zvpoolalloc(pool_, bytes, 0);
    if (block != nullptr) blocks_[count_++] = block;
    return static_cast<T*>(block);
  }

 private:
  static constexpr int32_t kMaxBlocks = 48;
  ZvPool* pool_;
  void* blocks_[kMaxBlocks] = {};
  int32_t count_ = 0;
};

// Carves count elements of T from the work record's free pointer, 32-byte
// aligned; null when the index area has no room left.
template <class T>
T* carve(SnfWork* work, int64_t count) {
  uint8_t* end = work->wsbase + work->idxsize;
  const uint64_t bytes = (sizeof(T) * static_cast<uint64_t>(count > 0 ? count : 1) + 31) & ~uint64_t{31};
  if (work->intarea + bytes > end) return nullptr;
  T* array = reinterpret_cast<T*>(work->intarea);
  work->intarea += bytes;
  return array;
}

// The free pointer starts inside the pivot interchange array; the arrays
// that survive the analysis begin behind its first m entries (those the
// numeric factorization writes), at the next 32-byte offset of the
// workspace.
void skipinterchanges(const SnfFactor* f, SnfWork* work, int32_t m) {
  const auto used = reinterpret_cast<uint8_t*>(f->ipiv + m);
  const auto offset = static_cast<uint64_t>(used - work->wsbase);
  uint8_t* start = work->wsbase + ((offset + 31) & ~uint64_t{31});
  if (start > work->intarea) work->intarea = start;
}

// Step 15: the schedule of a parallel factorization, the update buffer,
// per-thread words and worker events.  The value storage is not cleared
// here: both numeric factorizations clear it before they assemble into it,
// so nothing reads it first, and clearing it twice (and taking the page
// faults of fresh memory in the analysis) cost more than the rest of the
// analysis on large grids.
int32_t storage(SpsSolver* handle, int32_t m, SnfFactor* f, SnfWork* w) {
  ZvPool* pool = handle->pool;
  if (f->tiled != 0) {
    spstunelevels(handle, f);
    spstuneblock(f);
    // The tile counts go into the free index area when it holds one word
    // per supernode (else they are formed twice).
    const bool room = w->wsbase + w->idxsize - w->intarea >= 4 * static_cast<int64_t>(f->nsuper);
    int32_t code = spstileindex(pool, f, room ? w->intarea : nullptr);
    if (code != 0) return code;
    const bool symmetric = f->symratio == 1.0;
    if (symmetric) {
      spsdepcountsym(f, w);
    } else {
      spsdepcount(f, w);
    }
    code = spsschedorder(pool, f, w);
    if (code == 0) code = symmetric ? spsdeplistsym(f, w, pool) : spsdeplist(f, w, pool);
    // The tile counters live only until the lists are built.
    zvpoolfree(pool, f->tilecounters[0]);
    zvpoolfree(pool, f->tilecounters);
    f->tilecounters = nullptr;
    if (code != 0) return code;
    const uint64_t perthread =
        8 * static_cast<uint64_t>(f->updsize) + 8 * static_cast<uint64_t>(std::max(m, f->tile)) + 32;
    f->scratch = static_cast<double*>(zvpoolalloc(pool, perthread * static_cast<uint64_t>(f->nthreads), 0));
    f->threadwords = static_cast<uint64_t*>(zvpoolalloc(pool, 8 * static_cast<uint64_t>(f->nthreads), kZvZeroFill));
    f->events = static_cast<ZvEvent**>(
        zvpoolalloc(pool, sizeof(ZvEvent*) * static_cast<uint64_t>(f->nthreads), kZvZeroFill));
    if (f->scratch == nullptr || f->threadwords == nullptr || f->events == nullptr) return kSpsNoMemory;
    static const uint64_t kZeroDescriptor[8] = {};
    for (int32_t t = 0; t + 1 < f->nthreads; ++t) {
      f->events[t] = zvnewevent(ombhost(), kZeroDescriptor);
      if (f->events[t] == nullptr) return kSpsNoMemory;
    }
    return 0;
  }
  f->scratch = static_cast<double*>(zvpoolalloc(pool, 8 * static_cast<uint64_t>(f->updsize) + 8, 0));
  if (f->scratch == nullptr) return kSpsNoMemory;
  return 0;
}

}  // namespace

// The ordering driver reads the kind and option 2 from the handle at these
// offsets.
static_assert(offsetof(SpsSolver, ordclass) == order::kOrdSolverKindOffset);
static_assert(offsetof(SpsSolver, ordaid) == order::kOrdSolverDomainOffset);

// The call point of the fill-reducing ordering: a symmetric pattern without
// diagonal (destroyed), capacity ints of list room; order (position -> node),
// inverse, the count of trailing positions set apart, the method in and out
// (-1: the driver's decision tree chooses).
int32_t spsorderselect(SpsSolver* handle, int32_t m, int32_t* starts, int32_t* list, int64_t capacity,
                       int32_t* order, int32_t* inverse, int32_t* setaside, int32_t* method, int32_t* extra,
                       int32_t* work) {
  *setaside = 0;
  const auto room = static_cast<int32_t>(std::min<int64_t>(capacity, INT32_MAX));
  return order::ordselect(handle, m, starts, list, room, nullptr, 0, order, inverse, setaside, method, 0.0, 1, -1.0,
                          extra, work);
}


namespace {

// The state of one analysis shared by its steps: the input, the records,
// the scratch and the arrays that one step hands to the next.
struct Analysis {
  Analysis(int32_t order, int32_t entries, const int32_t* starts, const int32_t* lengths, const int32_t* rows,
           const double* vals, SpsSolver* solver, SnfFactor* factor, SnfWork* work, Scratch& blocks)
      : n(order), nnz(entries), colstart(starts), collen(lengths), rowind(rows), values(vals), handle(solver),
        f(factor), w(work), scratch(blocks) {}
  int32_t n;
  int32_t nnz;
  const int32_t* colstart;
  const int32_t* collen;
  const int32_t* rowind;
  const double* values;
  SpsSolver* handle;
  SnfFactor* f;
  SnfWork* w;
  Scratch& scratch;
  // Singleton pre-pass: remaining entries per column and row (a taken row's
  // count v kept as -2 - v), the work queue and the row-wise structure.
  int32_t* colcount = nullptr;
  int32_t* rowcount = nullptr;
  int32_t* queue = nullptr;
  int32_t qtail = 0;
  int32_t* rowptr = nullptr;
  int32_t* rowcols = nullptr;
  int32_t npivots = 0;
  int32_t k = 0;  // singleton pivots
  int32_t m = 0;  // order of the reduced matrix
  // The reduced matrix (matched, then renumbered), its pattern of A + A^T.
  int32_t nnzr = 0;
  int32_t* rptr = nullptr;
  int32_t* rind = nullptr;
  double* rval = nullptr;
  int32_t* match = nullptr;
  int32_t* symptr = nullptr;
  int32_t* symind = nullptr;
  int32_t nsym = 0;
  double avgdeg = 0.0;
  bool symmetric = false;
  // The ordering: its list copy with elbow room, the order and its inverse.
  int64_t capacity = 0;
  int32_t* ordstarts = nullptr;
  int32_t* ordlist = nullptr;
  int32_t* order = nullptr;
  int32_t* inverse = nullptr;
  int32_t* ordwork = nullptr;
  int32_t* extra = nullptr;
  int32_t setaside = 0;
  int32_t method = 0;
  // The elimination tree of the ordered pattern.
  int32_t* upperptr = nullptr;
  int32_t* upperind = nullptr;
  int32_t* lowerptr = nullptr;
  int32_t* lowerind = nullptr;
  int32_t* parent = nullptr;
  int32_t* treework = nullptr;
};

// Step 2: counts, the first queue (negative starts, then length 1) and the
// row-wise structure: the columns of every row, increasing.
int32_t countstructure(Analysis& a) {
  const int32_t n = a.n;
  const int32_t* colstart = a.colstart;
  const int32_t* collen = a.collen;
  const int32_t* rowind = a.rowind;
  a.colcount = a.scratch.get<int32_t>(n);
  a.rowcount = a.scratch.get<int32_t>(n);
  a.queue = a.scratch.get<int32_t>(2 * int64_t{n} + 1);
  a.rowptr = a.scratch.get<int32_t>(int64_t{n} + 1);
  a.rowcols = a.scratch.get<int32_t>(int64_t{a.nnz} + n);  // a negative-start column's entry is not stored
  int32_t* colcount = a.colcount;
  int32_t* rowcount = a.rowcount;
  int32_t* queue = a.queue;
  int32_t* rowptr = a.rowptr;
  int32_t* rowcols = a.rowcols;
  if (colcount == nullptr || rowcount == nullptr || queue == nullptr || rowptr == nullptr || rowcols == nullptr) {
    return kSpsNoMemory;
  }
  int32_t nunit = 0;
  for (int32_t j = 0; j < n; ++j) {
    colcount[j] = collen[j];
    rowcount[j] = 0;
  }
  for (int32_t j = n - 1; j >= 0; --j) {
    if (colstart[j] < 0) {
      ++rowcount[-colstart[j] - 1];
      ++nunit;
    } else {
      for (int32_t p = colstart[j]; p < colstart[j] + collen[j]; ++p) ++rowcount[rowind[p]];
    }
  }
  int32_t qtail = 0;
  for (int32_t j = 0; j < n; ++j) {
    if (colstart[j] < 0) queue[qtail++] = j;
  }
  for (int32_t j = 0; j < n; ++j) {
    if (colstart[j] >= 0 && collen[j] == 1) queue[qtail++] = j;
  }
  a.qtail = qtail;
  a.f->nunit = static_cast<uint32_t>(nunit);
  rowptr[0] = 0;
  for (int32_t i = 0; i < n; ++i) rowptr[i + 1] = rowptr[i] + rowcount[i];
  int32_t* fill = queue + qtail;  // n free slots behind the queue
  for (int32_t i = 0; i < n; ++i) fill[i] = rowptr[i];
  for (int32_t j = 0; j < n; ++j) {
    if (colstart[j] < 0) {
      rowcols[fill[-colstart[j] - 1]++] = j;
    } else {
      for (int32_t p = colstart[j]; p < colstart[j] + collen[j]; ++p) rowcols[fill[rowind[p]]++] = j;
    }
  }
  return 0;
}

// Step 3: column singletons, taken from the queue; the rows of U that the
// numeric phase copies for these pivots.
int32_t columnsingletons(Analysis& a) {
  const int32_t* colstart = a.colstart;
  const int32_t* collen = a.collen;
  const int32_t* rowind = a.rowind;
  int32_t* colcount = a.colcount;
  int32_t* rowcount = a.rowcount;
  int32_t* queue = a.queue;
  const int32_t* rowptr = a.rowptr;
  const int32_t* rowcols = a.rowcols;
  int32_t* rowperm = a.f->rowperm;
  int32_t* colperm = a.f->colperm;
  int32_t& qtail = a.qtail;
  int32_t& npivots = a.npivots;
  for (int32_t qhead = 0; qhead < qtail; ++qhead) {
    const int32_t j = queue[qhead];
    if (colcount[j] == kTakenColumn) continue;
    if (colstart[j] >= 0 && colcount[j] != 1) continue;
    int32_t pivotrow = -1;
    if (colstart[j] < 0) {
      pivotrow = -colstart[j] - 1;
      if (rowcount[pivotrow] < 0) return kSpsStructSingular;  // two columns naming one row
    } else {
      for (int32_t p = colstart[j]; p < colstart[j] + collen[j]; ++p) {
        if (rowcount[rowind[p]] >= 0) {
          pivotrow = rowind[p];
          break;
        }
      }
      assert(pivotrow != -1);
    }
    for (int32_t p = rowptr[pivotrow]; p < rowptr[pivotrow + 1]; ++p) {
      const int32_t h = rowcols[p];
      if (h == j || colcount[h] == kTakenColumn) continue;
      if (--colcount[h] == 1) queue[qtail++] = h;
    }
    colcount[j] = kTakenColumn;
    rowcount[pivotrow] = takenrow(rowcount[pivotrow]);
    rowperm[npivots] = pivotrow;
    colperm[npivots] = j;
    ++npivots;
  }
  const int32_t ncolsing = npivots;
  a.f->ncolsing = static_cast<uint32_t>(ncolsing);
  int32_t* sptr = a.w->sptr;
  sptr[0] = 0;
  for (int32_t t = 0; t < ncolsing; ++t) {
    const int32_t row = rowperm[t];
    sptr[t + 1] = sptr[t] + rowptr[row + 1] - rowptr[row];
  }
  return 0;
}

// Step 4: row singletons, with a queue of their own.
void rowsingletons(Analysis& a) {
  const int32_t n = a.n;
  const int32_t* colstart = a.colstart;
  const int32_t* collen = a.collen;
  const int32_t* rowind = a.rowind;
  int32_t* colcount = a.colcount;
  int32_t* rowcount = a.rowcount;
  int32_t* queue = a.queue;
  const int32_t* rowptr = a.rowptr;
  const int32_t* rowcols = a.rowcols;
  int32_t* rowperm = a.f->rowperm;
  int32_t* colperm = a.f->colperm;
  int32_t& npivots = a.npivots;
  const int32_t ncolsing = npivots;
  int32_t qtail = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (rowcount[i] == 1) queue[qtail++] = i;
  }
  for (int32_t qhead = 0; qhead < qtail; ++qhead) {
    const int32_t i = queue[qhead];
    if (rowcount[i] != 1) continue;
    int32_t h = -1;
    for (int32_t p = rowptr[i]; p < rowptr[i + 1]; ++p) {
      if (colcount[rowcols[p]] != kTakenColumn) {
        h = rowcols[p];
        break;
      }
    }
    if (h == -1) continue;  // its one entry lies in a taken column: an empty row, found below
    if (colstart[h] >= 0) {
      for (int32_t p = colstart[h]; p < colstart[h] + collen[h]; ++p) {
        const int32_t r = rowind[p];
        if (r == i || rowcount[r] < 0) continue;
        if (--rowcount[r] == 1) queue[qtail++] = r;
      }
    }
    colcount[h] = kTakenColumn;
    rowcount[i] = takenrow(rowcount[i]);
    rowperm[npivots] = i;
    colperm[npivots] = h;
    ++npivots;
  }
  a.qtail = qtail;
  a.f->nrowsing = static_cast<uint32_t>(npivots - ncolsing);
  a.k = npivots;
  a.m = n - a.k;
}

// Step 5: the remaining rows and columns follow the singletons; an empty
// one is a structurally singular matrix.
int32_t remainingrows(Analysis& a) {
  const int32_t n = a.n;
  SnfFactor* f = a.f;
  int32_t cpos = a.k;
  int32_t rpos = a.k;
  for (int32_t j = 0; j < n; ++j) {
    if (a.colcount[j] == kTakenColumn) continue;
    if (a.colcount[j] <= 0) return kSpsStructSingular;
    f->colperm[cpos++] = j;
  }
  for (int32_t i = 0; i < n; ++i) {
    if (a.rowcount[i] < 0) continue;
    if (a.rowcount[i] == 0) return kSpsStructSingular;
    f->rowperm[rpos++] = i;
  }
  if (cpos != n || rpos != n) return kSpsStructSingular;
  f->nred = static_cast<uint32_t>(a.m);
  a.w->nred = static_cast<uint32_t>(a.m);
  for (int32_t t = 0; t < n; ++t) f->rowinv[f->rowperm[t]] = t;
  a.w->rptr = a.w->sptr + f->ncolsing + 1;
  return 0;
}

// Step 7: the reduced matrix, its rows renumbered from 0, with its values
// when the matching weighs them.
int32_t reducedmatrix(Analysis& a) {
  SnfFactor* f = a.f;
  SnfWork* w = a.w;
  const int32_t k = a.k;
  const int32_t m = a.m;
  const int32_t nnz = a.nnz;
  a.rptr = w->rptr;
  a.rind = a.scratch.get<int32_t>(nnz);
  a.rval = a.handle->matching != 0 ? a.scratch.get<double>(nnz) : nullptr;
  int32_t* rptr = a.rptr;
  int32_t* rind = a.rind;
  double* rval = a.rval;
  if (rind == nullptr || (a.handle->matching != 0 && rval == nullptr)) return kSpsNoMemory;
  int32_t nnzr = 0;
  rptr[0] = 0;
  for (int32_t c = 0; c < m; ++c) {
    const int32_t j = f->colperm[k + c];
    for (int32_t p = a.colstart[j]; p < a.colstart[j] + a.collen[j]; ++p) {
      const int32_t row = a.rowind[p];
      if (a.rowcount[row] < 0) continue;
      if (rval != nullptr) rval[nnzr] = a.values[p];
      rind[nnzr++] = f->rowinv[row] - k;
    }
    rptr[c + 1] = nnzr;
  }
  a.nnzr = nnzr;
  w->rind = w->sind + (nnz - nnzr);
  w->rval = w->valarea + (nnz - nnzr);
  return 0;
}

// Step 8: a zero-free diagonal, by the maximum transversal or by the
// weighted matching; the rows renumbered through it.
int32_t zerofreediagonal(Analysis& a) {
  const int32_t m = a.m;
  a.match = a.scratch.get<int32_t>(m);
  if (a.match == nullptr) return kSpsNoMemory;
  if (a.handle->matching == 0) {
    int32_t* mwork = a.scratch.get<int32_t>(5 * int64_t{m});
    if (mwork == nullptr) return kSpsNoMemory;
    int32_t matched = 0;
    spsmaxtrans(m, m, a.rptr, a.rind, a.match, &matched, mwork);
    if (matched < m) return kSpsStructSingular;
  } else {
    double* price = a.scratch.get<double>(m);
    int32_t* list = a.scratch.get<int32_t>(m);
    if (price == nullptr || list == nullptr) return kSpsNoMemory;
    const int32_t mc = order::ordlogweights(m, m, a.rptr, a.rind, a.rval, a.match, price, 0.5, list);
    // A negative count: no perfect matching on the nonzero entries.
    if (mc != 0) return mc < 0 ? kSpsStructSingular : mc;
  }
  spsrowrenum(m, a.rptr, a.rind, a.match);
  return 0;
}

// Step 9: the symmetry measure and the fill-reducing ordering of the
// symmetrised pattern (the ordering options of a symmetric core set for
// the call, and restored after it).
int32_t orderreduced(Analysis& a) {
  SpsSolver* handle = a.handle;
  Scratch& scratch = a.scratch;
  const int32_t m = a.m;
  a.symptr = scratch.get<int32_t>(int64_t{m} + 1);
  a.symind = scratch.get<int32_t>(2 * int64_t{a.nnzr});
  int32_t* wptr = scratch.get<int32_t>(int64_t{m} + 1);
  int32_t* wind = scratch.get<int32_t>(a.nnzr);
  int32_t* marker = scratch.get<int32_t>(m);
  if (a.symptr == nullptr || a.symind == nullptr || wptr == nullptr || wind == nullptr || marker == nullptr) {
    return kSpsNoMemory;
  }
  spssympattern(m, a.rptr, a.rind, a.symptr, a.symind, wptr, wind, marker);
  const int32_t nsym = a.symptr[m];
  a.nsym = nsym;
  a.avgdeg = static_cast<double>(nsym) / m;
  a.f->symratio = nsym > 0 ? static_cast<double>(a.nnzr - m) / nsym : 1.0;
  a.symmetric = a.f->symratio == 1.0;
  const bool symmetric = a.symmetric;
  // The ordering destroys its lists: it works on a copy with elbow room.
  a.capacity = int64_t{nsym} + int64_t{nsym} / 5 + 2 * int64_t{m} + 64;
  a.ordstarts = scratch.get<int32_t>(int64_t{m} + 1);
  a.ordlist = scratch.get<int32_t>(a.capacity);
  a.order = scratch.get<int32_t>(m);
  a.inverse = scratch.get<int32_t>(m);
  a.ordwork = scratch.get<int32_t>(8 * int64_t{m} + 2);
  if (a.ordstarts == nullptr || a.ordlist == nullptr || a.order == nullptr || a.inverse == nullptr ||
      a.ordwork == nullptr) {
    return kSpsNoMemory;
  }
  std::memcpy(a.ordstarts, a.symptr, sizeof(int32_t) * (m + 1));
  std::memcpy(a.ordlist, a.symind, sizeof(int32_t) * nsym);
  const int32_t savedclass = handle->ordclass;
  const uint32_t savedaid = handle->ordaid;
  if (symmetric) handle->ordclass = 6;
  if (!symmetric || a.avgdeg > kAidDegreeLimit) handle->ordaid = 0;
  if (symmetric && a.avgdeg <= kAidDegreeLimit && handle->ordaid != 0) {
    a.extra = scratch.get<int32_t>(m);
    if (a.extra == nullptr) {
      handle->ordclass = savedclass;
      handle->ordaid = savedaid;
      return kSpsNoMemory;
    }
  }
  a.setaside = 0;
  a.method = handle->ordmethod;
  const int32_t ordcode = spsorderselect(handle, m, a.ordstarts, a.ordlist, a.capacity, a.order, a.inverse,
                                         &a.setaside, &a.method, a.extra, a.ordwork);
  handle->ordclass = savedclass;
  handle->ordmethod = a.method;
  handle->ordaid = savedaid;
  return ordcode;
}

// AMD refinement of the dissection's leading part of a symmetric core, the
// dissection's labels as groups; the order and its inverse follow it.
int32_t amdrefine(Analysis& a) {
  const int32_t m = a.m;
  int32_t* order = a.order;
  int32_t* inverse = a.inverse;
  int32_t* ordstarts = a.ordstarts;
  int32_t* ordlist = a.ordlist;
  const int32_t kept = m - a.setaside;
  const int64_t cap = a.capacity;
  spsgraphnodiag(m, a.rptr, a.rind, ordstarts, ordlist);
  if (a.setaside > 0) spsgraphrelabel(m, kept, ordstarts, ordlist, inverse);
  int32_t* len = a.ordwork;
  int32_t* next = a.scratch.get<int32_t>(m);
  int32_t* prev = a.scratch.get<int32_t>(m);
  int32_t* amdwork = a.scratch.get<int32_t>(7 * int64_t{m} + 1);
  if (next == nullptr || prev == nullptr || amdwork == nullptr) return kSpsNoMemory;
  for (int32_t j = 0; j < kept; ++j) len[j] = ordstarts[j + 1] - ordstarts[j];
  const int32_t amdcode = order::ordamd(kept, ordstarts, ordlist, len, cap, ordstarts[kept], a.extra, amdwork, next,
                                        prev, amdwork + m, amdwork + 2 * m + 1, amdwork + 3 * m + 1,
                                        amdwork + 4 * m + 1, amdwork + 5 * m + 1, amdwork + 6 * m + 1,
                                        a.handle->ordclass);
  if (amdcode != 0) return amdcode;
  if (a.setaside > 0) {
    for (int32_t i = 0; i < kept; ++i) inverse[order[i]] = next[i];
    for (int32_t node = 0; node < m; ++node) order[inverse[node]] = node;
  } else {
    for (int32_t i = 0; i < m; ++i) {
      inverse[i] = next[i];
      order[i] = prev[i];
    }
  }
  return 0;
}

// Steps 10 and 11: the elimination tree of the ordered pattern, postordered
// (the order follows the postorder).
int32_t elimtree(Analysis& a, SpsPattern& upper, SpsPattern& lower) {
  const int32_t m = a.m;
  Scratch& scratch = a.scratch;
  a.upperptr = scratch.get<int32_t>(int64_t{m} + 1);
  a.upperind = scratch.get<int32_t>(a.nsym > a.nnzr ? a.nsym : a.nnzr);
  a.lowerptr = scratch.get<int32_t>(int64_t{m} + 1);
  a.lowerind = scratch.get<int32_t>(a.nnzr);
  a.parent = scratch.get<int32_t>(int64_t{m} + 1);
  a.treework = scratch.get<int32_t>(5 * int64_t{m} + 2);
  if (a.upperptr == nullptr || a.upperind == nullptr || a.lowerptr == nullptr || a.lowerind == nullptr ||
      a.parent == nullptr || a.treework == nullptr) {
    return kSpsNoMemory;
  }
  upper = SpsPattern{m, 0, a.upperptr, a.upperind, nullptr};
  lower = SpsPattern{m, 0, a.lowerptr, a.lowerind, nullptr};
  if (a.symmetric) {
    if (a.handle->ordaid != 0 && a.avgdeg <= kAidDegreeLimit && a.method == 2) {
      const int32_t code = amdrefine(a);
      if (code != 0) return code;
    }
    spspermlower(m, a.rptr, a.rind, 0, &upper, &lower, a.order, a.inverse);
  } else {
    spspermlower(m, a.symptr, a.symind, 0, &upper, &lower, a.order, a.inverse);
  }
  spsetree(m, a.upperptr, a.upperind, a.parent, a.treework);
  spsetreepost(m, a.order, a.inverse, a.parent, nullptr, a.treework);
  return 0;
}

// Step 12: the final row and column orders of the whole matrix and their
// inverses.
void finalorders(Analysis& a) {
  SnfFactor* f = a.f;
  const int32_t n = a.n;
  const int32_t m = a.m;
  const int32_t k = a.k;
  int32_t* rowperm = f->rowperm;
  int32_t* colperm = f->colperm;
  const int32_t* order = a.order;
  int32_t* rowofcol = a.treework;  // the reduced row matched to each reduced column
  for (int32_t r = 0; r < m; ++r) rowofcol[a.match[r]] = r;
  int32_t* cols = a.treework + m;
  int32_t* rows = a.treework + 2 * m;
  for (int32_t p = 0; p < m; ++p) {
    cols[p] = colperm[k + order[p]];
    rows[p] = rowperm[k + rowofcol[order[p]]];
  }
  for (int32_t p = 0; p < m; ++p) {
    colperm[k + p] = cols[p];
    rowperm[k + p] = rows[p];
  }
  for (int32_t t = 0; t < n; ++t) {
    f->rowinv[rowperm[t]] = t;
    f->colinv[colperm[t]] = t;
  }
}

// Step 13: the supernodal structure of a symmetric core: column counts,
// supernodes and their amalgamation, the tuned thread rule, the sizes and
// row lists, the value storage.
int32_t symmetriccore(Analysis& a, SpsPattern& upper, SpsPattern& lower) {
  SpsSolver* handle = a.handle;
  SnfFactor* f = a.f;
  SnfWork* w = a.w;
  const int32_t m = a.m;
  spspermlower(m, a.rptr, a.rind, 1, &upper, &lower, a.order, a.inverse);
  int32_t* counts = a.scratch.get<int32_t>(m);
  int32_t* rowcounts = a.scratch.get<int32_t>(int64_t{m} + 1);
  int32_t* countwork = a.scratch.get<int32_t>(4 * int64_t{m} + 3);
  if (counts == nullptr || rowcounts == nullptr || countwork == nullptr) return kSpsNoMemory;
  double sumcc = 0.0;
  double sumoff = 0.0;
  spscolcounts(&lower, a.parent, counts, &sumcc, &sumoff, countwork);
  f->nnzl = f->nnzu = sumoff;
  f->flops = 2.0 * sumcc - sumoff;
  if (f->nnzl >= kTwoTo64) return kSpsTooLarge;
  skipinterchanges(f, w, m);
  f->xsup = carve<int32_t>(w, int64_t{m} + 1);
  f->sparent = carve<int32_t>(w, int64_t{m} + 1);
  f->xlsub = carve<int64_t>(w, int64_t{m} + 1);
  f->xlnz = carve<int64_t>(w, int64_t{m} + 1);
  f->xunz = carve<int64_t>(w, int64_t{m} + 1);
  if (f->xunz == nullptr) return kSpsNoMemory;
  f->xusub = nullptr;
  f->nsuper = spssupernodes(m, a.parent, counts, f->xsup, f->sparent, f->colsup, rowcounts);
  spssuperamalg(a.parent, f, rowcounts, countwork);
  spstunethreads(handle, f);
  f->analysed = 1;
  const int32_t sizecode = spssupersizes(f, w, rowcounts);
  if (sizecode != 0) return sizecode;
  f->lsub = static_cast<int32_t*>(zvpoolalloc(handle->pool, 4 * static_cast<uint64_t>(f->lsublen) + 4, 0));
  if (f->lsub == nullptr) return kSpsNoMemory;
  spssuperrows(a.upperptr, a.upperind, f, countwork);
  f->lval = static_cast<double*>(zvpoolalloc(handle->pool, 8 * static_cast<uint64_t>(f->lvalcount) + 8, 0));
  f->uval = static_cast<double*>(zvpoolalloc(handle->pool, 8 * static_cast<uint64_t>(f->uvalcount) + 8, 0));
  if (f->lval == nullptr || f->uval == nullptr) return kSpsNoMemory;
  return 0;
}

// Step 14: an unsymmetric core: the reduced matrix in the final numbering,
// then the unsymmetric symbolic factorization.
int32_t unsymmetriccore(Analysis& a) {
  SnfFactor* f = a.f;
  SnfWork* w = a.w;
  const int32_t m = a.m;
  int32_t* uptr = a.scratch.get<int32_t>(int64_t{m} + 1);
  int32_t* uind = a.scratch.get<int32_t>(a.nnzr);
  void* area = a.scratch.get<uint8_t>(spssymbolicwork(m));
  if (uptr == nullptr || uind == nullptr || area == nullptr) return kSpsNoMemory;
  uptr[0] = 0;
  for (int32_t p = 0; p < m; ++p) {
    const int32_t c = a.order[p];  // matched reduced column at final position p
    int32_t fill = uptr[p];
    for (int32_t q = a.rptr[c]; q < a.rptr[c + 1]; ++q) uind[fill++] = a.inverse[a.rind[q]];
    uptr[p + 1] = fill;
  }
  skipinterchanges(f, w, m);
  f->xsup = carve<int32_t>(w, int64_t{m} + 1);
  f->xlsub = carve<int64_t>(w, int64_t{m} + 1);
  f->xusub = carve<int64_t>(w, int64_t{m} + 1);
  f->xprune = carve<int64_t>(w, int64_t{m} + 1);
  f->xlnz = carve<int64_t>(w, int64_t{m} + 1);
  f->xunz = carve<int64_t>(w, int64_t{m} + 1);
  if (f->xunz == nullptr) return kSpsNoMemory;
  f->sparent = nullptr;
  return spssymbolic(a.handle, m, reinterpret_cast<const uint32_t*>(uptr), reinterpret_cast<const uint32_t*>(uind),
                     a.avgdeg, a.parent, f, w, area);
}

}  // namespace

int32_t spsanalyse(int32_t n, int32_t nnz, const int32_t* colstart, const int32_t* collen, const int32_t* rowind,
                   const double* values, SpsSolver* handle, SnfFactor** factorout, SnfWork** workout) {
  // ---- 1. records ------------------------------------------------------------
  const int32_t code = snfallocfactor(handle, n, nnz, factorout, workout);
  if (code != 0) return code;
  SnfFactor* f = *factorout;
  SnfWork* w = *workout;
  f->state = 0;
  auto fail = [f](int32_t c) {
    f->state = -1;
    return c;
  };
  if (n <= 0) {
    w->rptr = w->sptr + 1;
    w->rptr[0] = 0;
    w->sptr[0] = 0;
    return 0;
  }
  Scratch scratch(handle->pool);
  Analysis a(n, nnz, colstart, collen, rowind, values, handle, f, w, scratch);
  // ---- 2 to 5. the singleton pre-pass ---------------------------------------
  int32_t step = countstructure(a);
  if (step == 0) step = columnsingletons(a);
  if (step != 0) return fail(step);
  rowsingletons(a);
  step = remainingrows(a);
  if (step != 0) return fail(step);
  // ---- 6. all pivots are singletons -------------------------------------------
  if (a.m == 0) {
    f->nnzl = f->nnzu = f->flops = 0.0;
    for (int32_t t = 0; t < n; ++t) f->colinv[f->colperm[t]] = t;
    w->rptr[0] = 0;
    if (n == 1 && nnz > 0 && values[0] == 0.0) return kSpsStructSingular;
    return 0;
  }
  // ---- 7 to 11. reduced matrix, zero-free diagonal, ordering, tree ----------------
  step = reducedmatrix(a);
  if (step == 0) step = zerofreediagonal(a);
  if (step == 0) step = orderreduced(a);
  SpsPattern upper{};
  SpsPattern lower{};
  if (step == 0) step = elimtree(a, upper, lower);
  if (step != 0) return fail(step);
  // ---- 12. final orders ------------------------------------------------------------
  finalorders(a);
  // ---- 13 or 14. the symbolic structure of the core ----------------------------------
  step = a.symmetric ? symmetriccore(a, upper, lower) : unsymmetriccore(a);
  if (step != 0) return fail(step);
  return fail(storage(handle, a.m, f, w));
}

}  // namespace omb
