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
    int32_t code = spstileindex(pool, f, w->intarea);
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
  int32_t* colcount = scratch.get<int32_t>(n);
  int32_t* rowcount = scratch.get<int32_t>(n);
  int32_t* queue = scratch.get<int32_t>(2 * int64_t{n} + 1);
  int32_t* rowptr = scratch.get<int32_t>(int64_t{n} + 1);
  int32_t* rowcols = scratch.get<int32_t>(int64_t{nnz} + n);  // a negative-start column's entry is not stored
  if (colcount == nullptr || rowcount == nullptr || queue == nullptr || rowptr == nullptr || rowcols == nullptr) {
    return fail(kSpsNoMemory);
  }
  // ---- 2. counts and the first queue: negative starts, then length 1 ------------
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
  f->nunit = static_cast<uint32_t>(nunit);
  // The row-wise structure: the columns of every row, increasing.
  rowptr[0] = 0;
  for (int32_t i = 0; i < n; ++i) rowptr[i + 1] = rowptr[i] + rowcount[i];
  {
    int32_t* fill = queue + qtail;  // n free slots behind the queue
    for (int32_t i = 0; i < n; ++i) fill[i] = rowptr[i];
    for (int32_t j = 0; j < n; ++j) {
      if (colstart[j] < 0) {
        rowcols[fill[-colstart[j] - 1]++] = j;
      } else {
        for (int32_t p = colstart[j]; p < colstart[j] + collen[j]; ++p) rowcols[fill[rowind[p]]++] = j;
      }
    }
  }
  int32_t* rowperm = f->rowperm;
  int32_t* colperm = f->colperm;
  int32_t npivots = 0;
  // ---- 3. column singletons -------------------------------------------------
  for (int32_t qhead = 0; qhead < qtail; ++qhead) {
    const int32_t j = queue[qhead];
    if (colcount[j] == kTakenColumn) continue;
    if (colstart[j] >= 0 && colcount[j] != 1) continue;
    int32_t pivotrow = -1;
    if (colstart[j] < 0) {
      pivotrow = -colstart[j] - 1;
      if (rowcount[pivotrow] < 0) return fail(kSpsStructSingular);  // two columns naming one row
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
  f->ncolsing = static_cast<uint32_t>(ncolsing);
  // The rows of U that the numeric phase copies for these pivots.
  w->sptr[0] = 0;
  for (int32_t t = 0; t < ncolsing; ++t) {
    const int32_t row = rowperm[t];
    w->sptr[t + 1] = w->sptr[t] + rowptr[row + 1] - rowptr[row];
  }
  // ---- 4. row singletons ----------------------------------------------------
  qtail = 0;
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
  f->nrowsing = static_cast<uint32_t>(npivots - ncolsing);
  const int32_t k = npivots;
  const int32_t m = n - k;
  // ---- 5. the remaining rows and columns ------------------------------------
  {
    int32_t cpos = k;
    int32_t rpos = k;
    for (int32_t j = 0; j < n; ++j) {
      if (colcount[j] == kTakenColumn) continue;
      if (colcount[j] <= 0) return fail(kSpsStructSingular);
      colperm[cpos++] = j;
    }
    for (int32_t i = 0; i < n; ++i) {
      if (rowcount[i] < 0) continue;
      if (rowcount[i] == 0) return fail(kSpsStructSingular);
      rowperm[rpos++] = i;
    }
    if (cpos != n || rpos != n) return fail(kSpsStructSingular);
  }
  f->nred = static_cast<uint32_t>(m);
  w->nred = static_cast<uint32_t>(m);
  for (int32_t t = 0; t < n; ++t) f->rowinv[rowperm[t]] = t;
  w->rptr = w->sptr + ncolsing + 1;
  // ---- 6. all pivots are singletons -------------------------------------------
  if (m == 0) {
    f->nnzl = f->nnzu = f->flops = 0.0;
    for (int32_t t = 0; t < n; ++t) f->colinv[colperm[t]] = t;
    w->rptr[0] = 0;
    if (n == 1 && nnz > 0 && values[0] == 0.0) return kSpsStructSingular;
    return 0;
  }
  // ---- 7. the reduced matrix ----------------------------------------------------
  int32_t* rptr = w->rptr;
  int32_t* rind = scratch.get<int32_t>(nnz);
  double* rval = handle->matching != 0 ? scratch.get<double>(nnz) : nullptr;
  if (rind == nullptr || (handle->matching != 0 && rval == nullptr)) return fail(kSpsNoMemory);
  int32_t nnzr = 0;
  rptr[0] = 0;
  for (int32_t c = 0; c < m; ++c) {
    const int32_t j = colperm[k + c];
    for (int32_t p = colstart[j]; p < colstart[j] + collen[j]; ++p) {
      const int32_t row = rowind[p];
      if (rowcount[row] < 0) continue;
      if (rval != nullptr) rval[nnzr] = values[p];
      rind[nnzr++] = f->rowinv[row] - k;
    }
    rptr[c + 1] = nnzr;
  }
  w->rind = w->sind + (nnz - nnzr);
  w->rval = w->valarea + (nnz - nnzr);
  // ---- 8. zero-free diagonal ---------------------------------------------------
  int32_t* match = scratch.get<int32_t>(m);
  if (match == nullptr) return fail(kSpsNoMemory);
  if (handle->matching == 0) {
    int32_t* mwork = scratch.get<int32_t>(5 * int64_t{m});
    if (mwork == nullptr) return fail(kSpsNoMemory);
    int32_t matched = 0;
    spsmaxtrans(m, m, rptr, rind, match, &matched, mwork);
    if (matched < m) return fail(kSpsStructSingular);
  } else {
    double* price = scratch.get<double>(m);
    int32_t* list = scratch.get<int32_t>(m);
    if (price == nullptr || list == nullptr) return fail(kSpsNoMemory);
    const int32_t mc = order::ordlogweights(m, m, rptr, rind, rval, match, price, 0.5, list);
    // A negative count: no perfect matching on the nonzero entries.
    if (mc != 0) return fail(mc < 0 ? kSpsStructSingular : mc);
  }
  spsrowrenum(m, rptr, rind, match);
  // ---- 9. symmetry measure and ordering -----------------------------------------
  int32_t* symptr = scratch.get<int32_t>(int64_t{m} + 1);
  int32_t* symind = scratch.get<int32_t>(2 * int64_t{nnzr});
  int32_t* wptr = scratch.get<int32_t>(int64_t{m} + 1);
  int32_t* wind = scratch.get<int32_t>(nnzr);
  int32_t* marker = scratch.get<int32_t>(m);
  if (symptr == nullptr || symind == nullptr || wptr == nullptr || wind == nullptr || marker == nullptr) {
    return fail(kSpsNoMemory);
  }
  spssympattern(m, rptr, rind, symptr, symind, wptr, wind, marker);
  const int32_t nsym = symptr[m];
  const double avgdeg = static_cast<double>(nsym) / m;
  f->symratio = nsym > 0 ? static_cast<double>(nnzr - m) / nsym : 1.0;
  const bool symmetric = f->symratio == 1.0;
  // The ordering destroys its lists: it works on a copy with elbow room.
  const int64_t capacity = int64_t{nsym} + int64_t{nsym} / 5 + 2 * int64_t{m} + 64;
  int32_t* ordstarts = scratch.get<int32_t>(int64_t{m} + 1);
  int32_t* ordlist = scratch.get<int32_t>(capacity);
  int32_t* order = scratch.get<int32_t>(m);
  int32_t* inverse = scratch.get<int32_t>(m);
  int32_t* ordwork = scratch.get<int32_t>(8 * int64_t{m} + 2);
  if (ordstarts == nullptr || ordlist == nullptr || order == nullptr || inverse == nullptr || ordwork == nullptr) {
    return fail(kSpsNoMemory);
  }
  std::memcpy(ordstarts, symptr, sizeof(int32_t) * (m + 1));
  std::memcpy(ordlist, symind, sizeof(int32_t) * nsym);
  const int32_t savedclass = handle->ordclass;
  const uint32_t savedaid = handle->ordaid;
  if (symmetric) handle->ordclass = 6;
  if (!symmetric || avgdeg > kAidDegreeLimit) handle->ordaid = 0;
  int32_t* extra = nullptr;
  if (symmetric && avgdeg <= kAidDegreeLimit && handle->ordaid != 0) {
    extra = scratch.get<int32_t>(m);
    if (extra == nullptr) {
      handle->ordclass = savedclass;
      handle->ordaid = savedaid;
      return fail(kSpsNoMemory);
    }
  }
  int32_t setaside = 0;
  int32_t method = handle->ordmethod;
  const int32_t ordcode =
      spsorderselect(handle, m, ordstarts, ordlist, capacity, order, inverse, &setaside, &method, extra, ordwork);
  handle->ordclass = savedclass;
  handle->ordmethod = method;
  handle->ordaid = savedaid;
  if (ordcode != 0) return fail(ordcode);
  // ---- 10 and 11. elimination tree of the ordered pattern, postordered ------------
  int32_t* upperptr = scratch.get<int32_t>(int64_t{m} + 1);
  int32_t* upperind = scratch.get<int32_t>(nsym > nnzr ? nsym : nnzr);
  int32_t* lowerptr = scratch.get<int32_t>(int64_t{m} + 1);
  int32_t* lowerind = scratch.get<int32_t>(nnzr);
  int32_t* parent = scratch.get<int32_t>(int64_t{m} + 1);
  int32_t* treework = scratch.get<int32_t>(5 * int64_t{m} + 2);
  if (upperptr == nullptr || upperind == nullptr || lowerptr == nullptr || lowerind == nullptr ||
      parent == nullptr || treework == nullptr) {
    return fail(kSpsNoMemory);
  }
  SpsPattern upper{m, 0, upperptr, upperind, nullptr};
  SpsPattern lower{m, 0, lowerptr, lowerind, nullptr};
  if (symmetric) {
    if (handle->ordaid != 0 && avgdeg <= kAidDegreeLimit && method == 2) {
      // AMD refinement of the dissection's leading part, its labels as groups.
      const int32_t kept = m - setaside;
      const int64_t cap = capacity;
      spsgraphnodiag(m, rptr, rind, ordstarts, ordlist);
      if (setaside > 0) spsgraphrelabel(m, kept, ordstarts, ordlist, inverse);
      int32_t* len = ordwork;
      int32_t* next = scratch.get<int32_t>(m);
      int32_t* prev = scratch.get<int32_t>(m);
      int32_t* amdwork = scratch.get<int32_t>(7 * int64_t{m} + 1);
      if (next == nullptr || prev == nullptr || amdwork == nullptr) return fail(kSpsNoMemory);
      for (int32_t j = 0; j < kept; ++j) len[j] = ordstarts[j + 1] - ordstarts[j];
      const int32_t amdcode = order::ordamd(kept, ordstarts, ordlist, len, cap, ordstarts[kept], extra, amdwork,
                                            next, prev, amdwork + m, amdwork + 2 * m + 1, amdwork + 3 * m + 1,
                                            amdwork + 4 * m + 1, amdwork + 5 * m + 1, amdwork + 6 * m + 1,
                                            handle->ordclass);
      if (amdcode != 0) return fail(amdcode);
      if (setaside > 0) {
        for (int32_t i = 0; i < kept; ++i) inverse[order[i]] = next[i];
        for (int32_t node = 0; node < m; ++node) order[inverse[node]] = node;
      } else {
        for (int32_t i = 0; i < m; ++i) {
          inverse[i] = next[i];
          order[i] = prev[i];
        }
      }
    }
    spspermlower(m, rptr, rind, 0, &upper, &lower, order, inverse);
  } else {
    spspermlower(m, symptr, symind, 0, &upper, &lower, order, inverse);
  }
  spsetree(m, upperptr, upperind, parent, treework);
  spsetreepost(m, order, inverse, parent, nullptr, treework);
  // ---- 12. final orders ------------------------------------------------------------
  {
    int32_t* rowofcol = treework;  // the reduced row matched to each reduced column
    for (int32_t r = 0; r < m; ++r) rowofcol[match[r]] = r;
    int32_t* cols = treework + m;
    int32_t* rows = treework + 2 * m;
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
  if (symmetric) {
    // ---- 13. supernodal structure of a symmetric core ----------------------------
    spspermlower(m, rptr, rind, 1, &upper, &lower, order, inverse);
    int32_t* counts = scratch.get<int32_t>(m);
    int32_t* rowcounts = scratch.get<int32_t>(int64_t{m} + 1);
    int32_t* countwork = scratch.get<int32_t>(4 * int64_t{m} + 3);
    if (counts == nullptr || rowcounts == nullptr || countwork == nullptr) return fail(kSpsNoMemory);
    double sumcc = 0.0;
    double sumoff = 0.0;
    spscolcounts(&lower, parent, counts, &sumcc, &sumoff, countwork);
    f->nnzl = f->nnzu = sumoff;
    f->flops = 2.0 * sumcc - sumoff;
    if (f->nnzl >= kTwoTo64) return fail(kSpsTooLarge);
    skipinterchanges(f, w, m);
    f->xsup = carve<int32_t>(w, int64_t{m} + 1);
    f->sparent = carve<int32_t>(w, int64_t{m} + 1);
    f->xlsub = carve<int64_t>(w, int64_t{m} + 1);
    f->xlnz = carve<int64_t>(w, int64_t{m} + 1);
    f->xunz = carve<int64_t>(w, int64_t{m} + 1);
    if (f->xunz == nullptr) return fail(kSpsNoMemory);
    f->xusub = nullptr;
    f->nsuper = spssupernodes(m, parent, counts, f->xsup, f->sparent, f->colsup, rowcounts);
    spssuperamalg(parent, f, rowcounts, countwork);
    spstunethreads(handle, f);
    f->analysed = 1;
    const int32_t sizecode = spssupersizes(f, w, rowcounts);
    if (sizecode != 0) return fail(sizecode);
    f->lsub = static_cast<int32_t*>(zvpoolalloc(handle->pool, 4 * static_cast<uint64_t>(f->lsublen) + 4, 0));
    if (f->lsub == nullptr) return fail(kSpsNoMemory);
    spssuperrows(upperptr, upperind, f, countwork);
    f->lval = static_cast<double*>(zvpoolalloc(handle->pool, 8 * static_cast<uint64_t>(f->lvalcount) + 8, 0));
    f->uval = static_cast<double*>(zvpoolalloc(handle->pool, 8 * static_cast<uint64_t>(f->uvalcount) + 8, 0));
    if (f->lval == nullptr || f->uval == nullptr) return fail(kSpsNoMemory);
  } else {
    // ---- 14. unsymmetric core: the reduced matrix in the final numbering ------------
    int32_t* uptr = scratch.get<int32_t>(int64_t{m} + 1);
    int32_t* uind = scratch.get<int32_t>(nnzr);
    void* area = scratch.get<uint8_t>(spssymbolicwork(m));
    if (uptr == nullptr || uind == nullptr || area == nullptr) return fail(kSpsNoMemory);
    uptr[0] = 0;
    for (int32_t p = 0; p < m; ++p) {
      const int32_t c = order[p];  // matched reduced column at final position p
      int32_t fill = uptr[p];
      for (int32_t q = rptr[c]; q < rptr[c + 1]; ++q) uind[fill++] = inverse[rind[q]];
      uptr[p + 1] = fill;
    }
    skipinterchanges(f, w, m);
    f->xsup = carve<int32_t>(w, int64_t{m} + 1);
    f->xlsub = carve<int64_t>(w, int64_t{m} + 1);
    f->xusub = carve<int64_t>(w, int64_t{m} + 1);
    f->xprune = carve<int64_t>(w, int64_t{m} + 1);
    f->xlnz = carve<int64_t>(w, int64_t{m} + 1);
    f->xunz = carve<int64_t>(w, int64_t{m} + 1);
    if (f->xunz == nullptr) return fail(kSpsNoMemory);
    f->sparent = nullptr;
    const int32_t symcode = spssymbolic(handle, m, reinterpret_cast<const uint32_t*>(uptr),
                                        reinterpret_cast<const uint32_t*>(uind), avgdeg, parent, f, w, area);
    if (symcode != 0) return fail(symcode);
  }
  return fail(storage(handle, m, f, w));
}

}  // namespace omb
