// The tiled analysis of a symmetric pattern: its records, ordering,
// postordered elimination tree and column counts, and then either the column
// layout or the tiled supernodal layout with its schedule and per-thread
// storage.  It computes no values; nothing in the library factors with it.
#include <algorithm>
#include <cassert>
#include <cstring>

#include "frame/frame.h"
#include "sparse/order/order.h"
#include "sparse/solver/spstile.h"

namespace omb {
namespace {

// Exactly 2^64, which a double holds without rounding. Sizes are compared with it while still
// doubles, because converting a value this large to uint64_t is undefined.
constexpr double kTwoTo64 = 18446744073709551616.0;
// Below this count measure per factor entry the column layout is used.
constexpr double kSupernodalRatio = 45.0;
constexpr int32_t kQueueCapacity = 1000;
constexpr uint64_t kThreadBlockBytes = 2404;
constexpr uint64_t kThreadRecordBytes = 192;

// Clears the low five bits. Adding 31 first turns this into rounding up, which is how the offsets
// below are built: 12n + 43 is 12(n + 1) + 31, so for n = 10 the 132 bytes of three int arrays
// become offset 160.
uint64_t down32(uint64_t bytes) { return bytes & ~uint64_t{31}; }
uint8_t* up32(uint8_t* at) {
  return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(at) + 31) & ~uintptr_t{31});
}

// Scratch carved from the workspace after the permanent arrays: the value
// area first, the rest of the index area when it has no room.  Every carve
// is 32-byte aligned.
class Arena {
 public:
  // Region 0 is tried first, then region 1. Each is a cursor and an end, and nothing is allocated
  // or cleared here, so carved memory holds whatever was in the workspace before.
  Arena(uint8_t* a, uint8_t* aend, uint8_t* b, uint8_t* bend) : at_{a, b}, end_{aend, bend} {}
  template <class T>
  T* carve(int64_t count) {
    // A count of zero still takes one element, so an empty matrix gets a non-null pointer and a
    // null result can only mean that neither region has room.
    const uint64_t bytes = sizeof(T) * static_cast<uint64_t>(std::max<int64_t>(count, 1));
    for (int r = 0; r < 2; ++r) {
      uint8_t* start = up32(at_[r]);
      // Aligning the cursor can push it past the end. Testing the order first keeps a negative
      // difference from turning into a huge unsigned size.
      if (start <= end_[r] && static_cast<uint64_t>(end_[r] - start) >= bytes) {
        at_[r] = start + bytes;
        return reinterpret_cast<T*>(start);
      }
    }
    return nullptr;
  }
  // Mark and reset work like a stack: resetting a region to an earlier mark gives up everything
  // carved from it since, so pointers obtained after the mark must no longer be used.
  uint8_t* mark(int r) const { return at_[r]; }
  void reset(int r, uint8_t* at) { at_[r] = at; }

 private:
  uint8_t* at_[2];
  uint8_t* end_[2];
};

// The input must hold every column's diagonal once, no repeated entry, rows
// in range, and a symmetric pattern.  marker: n ints; tptr n + 1 and tind
// colptr[n] ints (the transposed pattern).
bool wellformed(int32_t n, const int32_t* colptr, const int32_t* rowind, int32_t* marker, int32_t* tptr,
                int32_t* tind) {
  // marker[i] holds the last column in which row i was seen. Starting at -1, which is no column
  // number, means it needs no clearing between columns.
  std::fill(marker, marker + n, -1);
  std::fill(tptr, tptr + n + 1, 0);
  for (int32_t j = 0; j < n; ++j) {
    int32_t diagonal = 0;
    for (int32_t p = colptr[j]; p < colptr[j + 1]; ++p) {
      const int32_t i = rowind[p];
      // The range test has to come first, since i indexes marker. Finding j already there means
      // the column repeats the row.
      if (i < 0 || i >= n || marker[i] == j) return false;
      marker[i] = j;
      diagonal += i == j;
      // Row counts are stored one place up, so that the running sum below turns tptr[i] into the
      // start of row i.
      ++tptr[i + 1];
    }
    if (diagonal != 1) return false;
  }
  for (int32_t i = 0; i < n; ++i) tptr[i + 1] += tptr[i];
  // Filling advances tptr[i] to the end of row i, which is the start of row i + 1. The shift that
  // follows moves the pointers back by one place to restore the starts.
  for (int32_t j = 0; j < n; ++j)
    for (int32_t p = colptr[j]; p < colptr[j + 1]; ++p) tind[tptr[rowind[p]]++] = j;
  for (int32_t i = n; i >= 1; --i) tptr[i] = tptr[i - 1];
  tptr[0] = 0;
  // Row j of the pattern must be its column j.
  std::fill(marker, marker + n, -1);
  for (int32_t j = 0; j < n; ++j) {
    // Equal lengths plus every transposed entry being marked proves the two sets equal, because
    // repeated entries were already refused. The length test alone would accept different rows,
    // and the mark test alone would accept a subset.
    if (tptr[j + 1] - tptr[j] != colptr[j + 1] - colptr[j]) return false;
    for (int32_t p = colptr[j]; p < colptr[j + 1]; ++p) marker[rowind[p]] = j;
    for (int32_t p = tptr[j]; p < tptr[j + 1]; ++p)
      if (marker[tind[p]] != j) return false;
  }
  return true;
}

// The graph without diagonal in input order: pointers g (n + 1), lists.
void buildgraph(int32_t n, const int32_t* colptr, const int32_t* rowind, int32_t* g, int32_t* lists) {
  // Needs a pattern that wellformed has accepted: with exactly one diagonal per column, j
  // diagonals precede column j, so its start is colptr[j] - j. Pointers 0, 2, 4 become 0, 1, 2.
  int32_t at = 0;
  for (int32_t j = 0; j < n; ++j) {
    g[j] = colptr[j] - j;
    for (int32_t p = colptr[j]; p < colptr[j + 1]; ++p)
      if (rowind[p] != j) lists[at++] = rowind[p];
  }
  g[n] = colptr[n] - n;
}

// Step 4: the minimum-degree refinement of a dissection's leading m
// positions, with its domain labels as groups.  The dissection lists the kept
// nodes first in increasing number, so vertex v of the kept graph is the node
// at position v.
int32_t refine(int32_t n, int32_t count, const int32_t* colptr, const int32_t* rowind, SpsSolver* handle,
               SpsTileFactor* f, SpsTileWork* w, int32_t* g, const int32_t* labels, int64_t iwlen) {
  // The graph is built again from the caller's pattern, so nothing here depends on what the
  // ordering left in the lists.
  int32_t* lists = w->graph;
  int32_t* order = f->order;
  int32_t* inverse = f->inverse;
  buildgraph(n, colptr, rowind, g, lists);
  // The last count positions keep their dissection order; the minimum-degree step reorders the m
  // positions before them.
  const int32_t m = n - count;
  if (count > 0) {
    int32_t vertex = 0, at = 0;
    for (int32_t i = 0; i < n; ++i) {
      // The compaction runs in place. Both bounds are read before g[vertex] is written, and since
      // vertex <= i and at <= from, no write reaches an entry that is still to be read.
      const int32_t from = g[i], to = g[i + 1];
      if (inverse[i] >= m) continue;
      assert(order[vertex] == i);
      g[vertex] = at;
      for (int32_t p = from; p < to; ++p)
        if (inverse[lists[p]] < m) lists[at++] = inverse[lists[p]];
      ++vertex;
    }
    g[m] = at;
  }
  // Overwriting the inverse is possible because the compaction was its last reader. The
  // dissection's order array must stay intact until the new positions are composed from it.
  int32_t* degrees = inverse;  // the inverse is recomposed below
  for (int32_t v = 0; v < m; ++v) degrees[v] = g[v + 1] - g[v];
  int32_t* a = g + n + 1;
  int32_t* size = a;
  int32_t* next = a + m;
  int32_t* prev = a + 2 * int64_t{m};
  int32_t* head = a + 3 * int64_t{m};
  // head takes m + 1 entries, one more than the arrays before it, hence the extra 1 in this
  // offset.
  int32_t* nelem = head + m + 1;
  int32_t* degree = nelem + m;
  int32_t* mark = degree + m;
  int32_t* score = mark + m;
  int32_t* sorted = score + m;
  const int32_t code = order::ordamd(m, g, lists, degrees, iwlen, g[m], labels, size, next, prev, head, nelem,
                                     degree, mark, score, sorted, handle->ordclass);
  if (code != 0) return code;
  if (count <= 0) {
    // With no trailing positions the vertices are the input numbers, so prev and next are the new
    // order and its inverse as they stand.
    for (int32_t p = 0; p < n; ++p) {
      order[p] = prev[p];
      inverse[p] = next[p];
    }
    return 0;
  }
  // Vertex p is node order[p], and next[p] is its new position. With m = 3, order 0 2 4 1 3 and
  // next 2 0 1, nodes 0, 2 and 4 move to positions 2, 0 and 1, nodes 1 and 3 stay at 3 and 4, and
  // order is rebuilt as 2 4 0 1 3.
  for (int32_t p = 0; p < m; ++p) inverse[order[p]] = next[p];
  for (int32_t p = m; p < n; ++p) inverse[order[p]] = p;
  for (int32_t i = 0; i < n; ++i) order[inverse[i]] = i;
  return 0;
}

// Steps 7 and 8: the elimination tree of the first pattern, its postorder
// (roots from the last column, then the other roots decreasing; children
// increasing) composed into order and inverse, and the parents renumbered.
void treepost(int32_t n, const SpsPattern& first, int32_t* parent, int32_t* order, int32_t* inverse,
              int32_t* scratch) {
  // ancestor is a shortcut towards the root of the partial tree, kept apart from parent because
  // the climb rewrites it.
  int32_t* ancestor = scratch;
  for (int32_t k = 0; k < n; ++k) {
    parent[k] = -1;
    ancestor[k] = -1;
    for (int32_t p = first.colptr[k]; p < first.colptr[k + 1]; ++p) {
      int32_t r = first.rowind[p];
      // Climbs from r to the root of its current subtree and points every node passed at k, so
      // later climbs are short. Meeting k means an earlier entry of this column already joined the
      // subtree.
      while (ancestor[r] != -1 && ancestor[r] != k) {
        const int32_t up = ancestor[r];
        ancestor[r] = k;
        r = up;
      }
      if (ancestor[r] == -1) {
        ancestor[r] = k;
        parent[r] = k;
      }
    }
  }
  // Without this return the first root stored below would be column -1.
  if (n == 0) return;
  // ancestor is finished, so its space is reused. The five arrays take 5n ints of scratch.
  int32_t* roots = scratch;
  int32_t* firstchild = scratch + n;
  int32_t* sibling = scratch + 2 * int64_t{n};
  int32_t* post = scratch + 3 * int64_t{n};
  int32_t* stack = scratch + 4 * int64_t{n};
  std::fill(firstchild, firstchild + n, -1);
  std::fill(sibling, sibling + n, -1);
  int32_t nroots = 0;
  // Parents have larger numbers than their children, so the last column is a root in every
  // nonempty tree.
  roots[nroots++] = n - 1;
  // Each child is put at the front of its parent's list, so going down through the columns leaves
  // the lists increasing. For children 1 and 3, 3 is inserted first and 1 then goes ahead of it.
  for (int32_t j = n - 2; j >= 0; --j) {
    if (parent[j] == -1) {
      roots[nroots++] = j;
    } else {
      sibling[j] = firstchild[parent[j]];
      firstchild[parent[j]] = j;
    }
  }
  spspostorder(nroots, roots, firstchild, sibling, post, stack);
  // The postorder call is done with its inputs, so stack, firstchild and roots become the output
  // buffers. post must survive, as both loops read it.
  int32_t* position = stack;  // old column -> postorder position
  int32_t* composed = firstchild;
  int32_t* renumbered = roots;
  for (int32_t k = 0; k < n; ++k) position[post[k]] = k;
  for (int32_t k = 0; k < n; ++k) {
    composed[k] = order[post[k]];
    // Both the index and the value change numbering: entry k describes old column post[k], and its
    // old parent is translated through position. New values go to a separate buffer because parent
    // is still being read.
    renumbered[k] = parent[post[k]] == -1 ? -1 : position[parent[post[k]]];
  }
  std::memcpy(order, composed, sizeof(int32_t) * static_cast<size_t>(n));
  std::memcpy(parent, renumbered, sizeof(int32_t) * static_cast<size_t>(n));
  for (int32_t k = 0; k < n; ++k) inverse[order[k]] = k;
}

// Host objects and worker events from zero descriptors, with empty names.
ZvContainers* newobject(ZvHost* host) {
  static const uint64_t kDescriptor[3] = {};
  return host->newcontainers(host, kDescriptor, 0, u"");
}
ZvEvent* newworkerevent(ZvHost* host) {
  static const uint64_t kDescriptor[4] = {};
  return host->newevent(host, kDescriptor, 0, u"");
}

// Step 13: the schedule and per-thread storage of the tiled layout.
int32_t tiledstorage(SpsSolver* handle, SpsTileFactor* f, SpsTileWork* w) {
  // Each block is stored in the record as soon as it is made, so an early return leaves everything
  // reachable for spstilefree. The tile counts come first because the later steps and the object
  // loop depend on them.
  ZvPool* pool = handle->pool;
  const int32_t threads = f->nthreads;
  int32_t code = spstilecount(pool, f, w->scratch);
  if (code != 0) return code;
  spstilerows(f, w);
  code = spsschedalloc(pool, f, w);
  if (code != 0) return code;
  if (f->queuemode == 0) {
    spsreadylist(f, w);
    f->queuecap = kQueueCapacity;
    f->threadblocks = zvpoolalloc(pool, kThreadBlockBytes * threads, 0);
    // Cleared, so that after a failure halfway through the object loop the untouched slots are
    // null and spstilefree can skip them.
    f->threadobjects = static_cast<void**>(zvpoolalloc(pool, 8 * static_cast<uint64_t>(threads), kZvZeroFill));
    auto* queue = static_cast<SpsTileQueue*>(zvpoolalloc(pool, sizeof(SpsTileQueue), kZvZeroFill));
    f->queue = queue;
    if (f->threadblocks == nullptr || f->threadobjects == nullptr || queue == nullptr) return kSpsNoMemory;
    // One block for both arrays: 24 + 4 bytes for each of 1000 entries is 28000 bytes, with the
    // second array starting at byte 24000.
    queue->entries = static_cast<uint8_t*>(zvpoolalloc(pool, 28 * static_cast<uint64_t>(kQueueCapacity), 0));
    if (queue->entries == nullptr) return kSpsNoMemory;
    queue->second = queue->entries + 24 * kQueueCapacity;
    queue->capacity = kQueueCapacity;
    ZvHost* host = ombhost();
    queue->object = newobject(host);
    if (queue->object == nullptr) return kSpsNoMemory;
    for (int32_t t = 0; t < threads; ++t) {
      f->threadobjects[t] = newobject(host);
      if (f->threadobjects[t] == nullptr) return kSpsNoMemory;
    }
    // tileobjects[0] starts one contiguous block covering the slots of all supernodes, so the
    // global tile number indexes it directly.
    for (int32_t k = 0; k < f->ntiles; ++k) {
      f->tileobjects[0][k] = newobject(host);
      if (f->tileobjects[0][k] == nullptr) return kSpsNoMemory;
    }
  } else {
    code = spsupdatelists(f, w, pool);
    if (code != 0) return code;
    // The counters live on as the lists.
    zvpoolfree(pool, f->tilecounters[0]);
    // The pointer array goes after the block, whose address is read from its first entry. Clearing
    // the field afterwards keeps spstilefree from freeing both a second time.
    zvpoolfree(pool, f->tilecounters);
    f->tilecounters = nullptr;
    if (f->nlevels > 1) {
      code = spssucclists(f, pool);
      if (code != 0) return code;
    }
  }
  // Bytes per thread: an int area of n or twice the tile size, whichever is larger, then the
  // update buffer and a fixed 2432. With n = 1000, tile 64 and buffersize 4096 that is 4000 +
  // 32768 + 2432 = 39200.
  int64_t perthread = 4 * std::max<int64_t>(f->n, 2 * int64_t{f->tile}) + 8 * f->buffersize + 2432;
  // This raises the whole share to at least one double per row of the largest below-count; it does
  // not add to it.
  if (f->nlevels > 1) perthread = std::max<int64_t>(perthread, 8 * int64_t{f->maxbelow});
  f->buffer = static_cast<double*>(zvpoolalloc(pool, static_cast<uint64_t>(perthread) * threads, 0));
  f->threadwords = static_cast<uint64_t*>(zvpoolalloc(pool, 8 * static_cast<uint64_t>(threads), kZvZeroFill));
  f->threadrecords = zvpoolalloc(pool, kThreadRecordBytes * threads, kZvZeroFill);
  // One event fewer than there are threads. The array is cleared so that a partly filled one can
  // be released.
  f->events = static_cast<ZvEvent**>(zvpoolalloc(pool, 8 * static_cast<uint64_t>(threads - 1), kZvZeroFill));
  if (f->buffer == nullptr || f->threadwords == nullptr || f->threadrecords == nullptr || f->events == nullptr) {
    return kSpsNoMemory;
  }
  for (int32_t t = 0; t + 1 < threads; ++t) {
    f->events[t] = newworkerevent(ombhost());
    if (f->events[t] == nullptr) return kSpsNoMemory;
  }
  return kSpsOk;
}

}  // namespace

int32_t spstilealloc(SpsSolver* handle, int32_t n, int32_t nnz, SpsTileFactor** factorout, SpsTileWork** workout) {
  *factorout = nullptr;
  *workout = nullptr;
  // The workspace is a single block: index area first, value area directly behind it. The record's
  // arrays are pointers into it, not allocations of their own.
  ZvPool* pool = handle->pool;
  auto* f = static_cast<SpsTileFactor*>(zvpoolalloc(pool, sizeof(SpsTileFactor), kZvZeroFill));
  if (f == nullptr) return kSpsNoMemory;
  *factorout = f;
  f->nlevels = 1;
  auto* w = static_cast<SpsTileWork*>(zvpoolalloc(pool, sizeof(SpsTileWork), kZvZeroFill));
  if (w == nullptr) return kSpsNoMemory;
  *workout = w;
  // Computed in double so that large counts cannot overflow an int. For n = 1000 and nnz = 5000
  // the terms are 12 x 3500 = 42000 and 4 x 7000 = 28000 bytes, so 42000 is used.
  const double values = std::max(12.0 * (static_cast<double>(nnz / 2) + n), 4.0 * (n + 1.2 * nnz));
  const uint64_t index = down32(64 * static_cast<uint64_t>(n) + 255);
  if (values >= kTwoTo64 || static_cast<double>(index) + values >= kTwoTo64) return kSpsNoMemory;
  const auto valuebytes = static_cast<uint64_t>(values);
  auto* base = static_cast<uint8_t*>(zvpoolalloc(pool, index + valuebytes, 0));
  if (base == nullptr) return kSpsNoMemory;
  auto* ints = reinterpret_cast<int32_t*>(base);
  f->n = n;
  // Five int arrays share the front of the index area. For n = 10 they start at ints 0, 11, 21, 32
  // and 42, and xsup ends before int 53, byte 212, below offset 224 where the analysis later
  // places xindex.
  f->sparent = ints;
  f->order = ints + (int64_t{n} + 1);
  f->inverse = ints + (2 * int64_t{n} + 1);
  f->colsup = ints + (3 * int64_t{n} + 2);
  f->xsup = ints + (4 * int64_t{n} + 2);
  w->n = n;
  w->n2 = n;
  w->base = base;
  w->workspace = base;
  w->valuearea = base + index;
  w->graph = reinterpret_cast<int32_t*>(base + index);
  // This starts right behind sparent, order and inverse and so overlaps colsup and xsup. Those two
  // must not be filled until the analysis has moved scratch further back.
  w->scratch = reinterpret_cast<int32_t*>(base + down32(12 * static_cast<uint64_t>(n) + 43));
  w->indexbytes = index;
  w->valuebytes = valuebytes;
  return kSpsOk;
}

int32_t spsfactoralloc(const int32_t* cc, SpsTileFactor* f, SpsSolver* handle) {
  const int32_t n = f->n;
  // Diagonal plus strictly lower entries, which equals the sum of cc. Counts 3, 2, 1 give n = 3
  // and entries = 3, hence 6 slots and the pointers 0, 3, 5, 6.
  const auto slots = static_cast<uint64_t>(n + static_cast<int64_t>(f->entries));
  f->rowind = static_cast<int32_t*>(zvpoolalloc(handle->pool, 4 * slots, 0));
  f->values = static_cast<double*>(zvpoolalloc(handle->pool, 8 * slots, 0));
  if (f->rowind == nullptr || f->values == nullptr) return kSpsNoMemory;
  f->xindex[0] = 0;
  for (int32_t j = 0; j < n; ++j) f->xindex[j + 1] = f->xindex[j] + cc[j];
  f->layout = kSpsTileColumns;
  f->tiled = 0;
  f->flops = f->countmeasure;
  // The diagonal is left out here, so this is n less than the number of slots allocated.
  f->valuetotal = static_cast<int64_t>(f->entries);
  return kSpsOk;
}

int32_t spstileanalyse(int32_t n, const int32_t* colptr, const int32_t* rowind, SpsSolver* handle,
                       SpsTileFactor** factorout, SpsTileWork** workout) {
  if (handle == nullptr || factorout == nullptr || workout == nullptr || n < 0 || colptr == nullptr) {
    return kSpsBadOption;
  }
  // A start at zero and non-decreasing pointers make nnz non-negative and bound every later loop
  // over a column, so this is settled before any size is computed from them.
  if (colptr[0] != 0) return kSpsBadOption;
  for (int32_t j = 0; j < n; ++j)
    if (colptr[j + 1] < colptr[j]) return kSpsBadOption;
  const int32_t nnz = colptr[n];
  if (nnz > 0 && rowind == nullptr) return kSpsBadOption;
  // ---- 1. records
  SpsTileFactor* f = nullptr;
  SpsTileWork* w = nullptr;
  const int32_t alloc = spstilealloc(handle, n, nnz, &f, &w);
  if (alloc != 0) {
    // The partial records are released through local copies. The caller's pointers are not written
    // on this path and keep what they held.
    SpsTileFactor* fp = f;
    SpsTileWork* wp = w;
    spstilefree(handle, &fp, &wp);
    return alloc;
  }
  *factorout = f;
  *workout = w;
  f->status = 0;
  // Sets the status and passes the code through. The supernodal exits use it with code 0 too, so
  // status -1 does not by itself mean an error; the return value decides.
  auto fail = [f](int32_t code) {
    f->status = -1;
    return code;
  };
  ZvPool* pool = handle->pool;
  uint8_t* const indexend = w->base + w->indexbytes;
  uint8_t* const valueend = w->valuearea + w->valuebytes;
  int32_t* g = w->scratch;
  // The input is checked in the space the ordering uses next.
  if (!wellformed(n, colptr, rowind, g + (int64_t{n} + 1), g, w->graph)) return fail(kSpsBadOption);
  // ---- 2. graph
  buildgraph(n, colptr, rowind, g, w->graph);
  // Even, because a symmetric pattern holds its off-diagonal entries in pairs. Half of it is the
  // size of one triangle.
  const int32_t offdiagonal = g[n];
  w->lowercount = n + offdiagonal / 2;
  w->lowerend = w->valuearea + 8 * (static_cast<int64_t>(n) + offdiagonal / 2);
  // ---- 3. ordering
  const int64_t iwlen = std::min<int64_t>(static_cast<int64_t>(w->valuebytes / 4), INT32_MAX);
  // The labels borrow the space of sparent, which is not filled until the layout is chosen. They
  // must be used up by the refinement before then.
  int32_t* labels = handle->ordaid != 0 ? reinterpret_cast<int32_t*>(w->base) : nullptr;
  int32_t count = 0;
  int32_t method = handle->ordmethod;
  int32_t code = 0;
  if (n > 0) {
    code = order::ordselect(handle, n, g, w->graph, static_cast<int32_t>(iwlen), nullptr, 0, f->order, f->inverse,
                            &count, &method, 0.0, 1, -1.0, labels, g + (int64_t{n} + 1));
  } else {
    method = 3;
  }
  // Written back before the code is tested, so the handle's method is updated even when the
  // ordering fails.
  handle->ordmethod = method;
  if (code != 0) return fail(code);
  // ---- 4. minimum-degree refinement of a dissection
  if (handle->ordaid != 0 && method == 2) {
    code = refine(n, count, colptr, rowind, handle, f, w, g, labels, iwlen);
    if (code != 0) return fail(code);
  }
  // ---- 5. carve the pointer arrays; scratch behind them
  f->xindex = reinterpret_cast<int64_t*>(w->base + down32(20 * static_cast<uint64_t>(n) + 51));
  // Two arrays of n + 1 64-bit entries lie behind the five int arrays, and scratch moves behind
  // both, which frees colsup and xsup for their real contents.
  f->xvalue = f->xindex + (int64_t{n} + 1);
  w->scratch = reinterpret_cast<int32_t*>(up32(reinterpret_cast<uint8_t*>(f->xvalue + (int64_t{n} + 1))));
  // The arena hands out the value area again, overwriting the graph. That is possible because the
  // patterns below are built from the caller's arrays and the ordering alone.
  Arena arena(w->valuearea, valueend, reinterpret_cast<uint8_t*>(w->scratch), indexend);
  const int64_t lower = offdiagonal / 2;
  SpsPattern first{n, 0, arena.carve<int32_t>(int64_t{n} + 1), arena.carve<int32_t>(lower), nullptr};
  int32_t* parent = arena.carve<int32_t>(n);
  int32_t* cc = arena.carve<int32_t>(n);
  // Taken after first, parent and cc, which the supernodal step still reads. What is carved later,
  // the second pattern and the work array, is given up at the reset.
  uint8_t* const transient[2] = {arena.mark(0), arena.mark(1)};
  SpsPattern second{n, 0, arena.carve<int32_t>(int64_t{n} + 1), arena.carve<int32_t>(lower), nullptr};
  int32_t* work = arena.carve<int32_t>(5 * int64_t{n} + 1);
  if (first.colptr == nullptr || first.rowind == nullptr || parent == nullptr || cc == nullptr ||
      second.colptr == nullptr || second.rowind == nullptr || work == nullptr) {
    return fail(kSpsNoMemory);  // the workspace is sized for all of these
  }
  // ---- 6 to 8. first pattern, elimination tree, postorder
  spspermlower(n, colptr, rowind, 0, &first, nullptr, f->order, f->inverse);
  // Changes order and inverse, which makes the first pattern out of date; it is therefore built
  // again, together with the second, before the columns are counted.
  treepost(n, first, parent, f->order, f->inverse, work);
  // ---- 9 and 10. both patterns in the postorder; column counts
  spspermlower(n, colptr, rowind, 1, &first, &second, f->order, f->inverse);
  double countmeasure = 0.0, entries = 0.0;
  spscolcounts(&second, parent, cc, &countmeasure, &entries, work);
  // ---- 11. totals
  f->countmeasure = countmeasure;
  f->entries = entries;
  f->opt6 = handle->opt6;
  // Must come before entries is converted to an integer for any allocation.
  if (entries >= kTwoTo64) return fail(kSpsTooLarge);
  arena.reset(0, transient[0]);
  arena.reset(1, transient[1]);
  // ---- 12. layout
  if (entries != 0.0 && countmeasure / entries >= kSupernodalRatio) {
    // ---- 13. tiled supernodes and their schedule
    f->queuemode = static_cast<int32_t>(handle->opt23);
    int32_t* scratch = arena.carve<int32_t>(7 * int64_t{n} + 7);
    if (scratch == nullptr) return fail(kSpsNoMemory);
    code = spstilesupernodes(handle, &first, parent, cc, f, w, scratch);
    if (code != 0) return fail(code);
    f->values = static_cast<double*>(zvpoolalloc(pool, 8 * static_cast<uint64_t>(f->valuetotal), 0));
    if (f->values == nullptr) return fail(kSpsNoMemory);
    // Without tiles there is no schedule, no events and no per-thread storage, just one update
    // buffer of buffersize doubles.
    if (f->tiled != 1) {
      f->buffer = static_cast<double*>(zvpoolalloc(pool, 8 * static_cast<uint64_t>(f->buffersize), 0));
      if (f->buffer == nullptr) return fail(kSpsNoMemory);
      return fail(kSpsOk);
    }
    // The schedule's scratch: the index area behind the pointer arrays.
    return fail(tiledstorage(handle, f, w));
  }
  // ---- 14. column layout
  f->xindex = reinterpret_cast<int64_t*>(w->base + down32(12 * static_cast<uint64_t>(n) + 43));
  // The same address that xvalue received in step 5. xindex has moved down over colsup and xsup,
  // which this layout does not fill, and ends before this point: for n = 10 it covers bytes 160 to
  // 248 and the copy starts at 312.
  int32_t* parentcopy = reinterpret_cast<int32_t*>(w->base + down32(20 * static_cast<uint64_t>(n) + 51)) + 2 * (int64_t{n} + 1);
  // In this layout the field holds n 32-bit parents despite its 64-bit type, so readers must check
  // layout before using it.
  f->xvalue = reinterpret_cast<int64_t*>(parentcopy);
  code = spsfactoralloc(cc, f, handle);
  if (code != 0) return fail(code);
  // parent lies in arena scratch, so it is copied to a place that the record keeps.
  std::memmove(parentcopy, parent, sizeof(int32_t) * static_cast<size_t>(n));
  return kSpsOk;
}

void spstilefree(SpsSolver* handle, SpsTileFactor** factor, SpsTileWork** work) {
  // Accepts records from any stage of a failed analysis: the records start out cleared, so a field
  // that was not reached is null. The handle itself must not be null.
  ZvPool* pool = handle->pool;
  if (factor != nullptr && *factor != nullptr) {
    SpsTileFactor* f = *factor;
    auto* queue = static_cast<SpsTileQueue*>(f->queue);
    if (queue != nullptr) {
      // Host objects are released before the arrays that hold their pointers are freed.
      if (queue->object != nullptr) zvrelease(queue->object);
      zvpoolfree(pool, queue->entries);
      zvpoolfree(pool, queue);
    }
    if (f->threadobjects != nullptr) {
      for (int32_t t = 0; t < f->nthreads; ++t)
        if (f->threadobjects[t] != nullptr) zvrelease(static_cast<ZvContainers*>(f->threadobjects[t]));
      zvpoolfree(pool, f->threadobjects);
    }
    if (f->tileobjects != nullptr) {
      if (f->tileobjects[0] != nullptr) {
        // Stops at null slots one by one instead of ending at the first, and needs ntiles
        // unchanged since the objects were made; the same holds for nthreads in the thread loops.
        for (int32_t k = 0; k < f->ntiles; ++k)
          if (f->tileobjects[0][k] != nullptr) zvrelease(static_cast<ZvContainers*>(f->tileobjects[0][k]));
        zvpoolfree(pool, f->tileobjects[0]);
      }
      zvpoolfree(pool, f->tileobjects);
    }
    if (f->events != nullptr) {
      for (int32_t t = 0; t + 1 < f->nthreads; ++t)
        if (f->events[t] != nullptr) zvrelease(f->events[t]);
      zvpoolfree(pool, f->events);
    }
    // Pointer arrays whose first entry starts the block they point into.
    for (int32_t** array : {f->tilecounters, f->tilewords, f->tilelists, f->blocklists}) {
      if (array == nullptr) continue;
      zvpoolfree(pool, array[0]);
      zvpoolfree(pool, array);
    }
    if (f->tileentries != nullptr) {
      zvpoolfree(pool, f->tileentries[0]);
      zvpoolfree(pool, f->tileentries);
    }
    // order, inverse, sparent, xsup, colsup, xindex and xvalue are absent because they point into
    // the workspace, which is freed with the work record.
    for (void* block : {static_cast<void*>(f->values), static_cast<void*>(f->buffer), static_cast<void*>(f->rowind),
                        static_cast<void*>(f->colblock), static_cast<void*>(f->superlist),
                        static_cast<void*>(f->blockroots), f->queueentries, static_cast<void*>(f->tilefill),
                        static_cast<void*>(f->blockfill), f->blockentries, static_cast<void*>(f->threadwords),
                        f->threadrecords, f->threadblocks}) {
      zvpoolfree(pool, block);
    }
    zvpoolfree(pool, f);
    *factor = nullptr;
  }
  // Releasing the work record alone leaves a surviving factor record with dangling ordering and
  // structure pointers, so a caller who keeps the factor must keep the work record too.
  if (work != nullptr && *work != nullptr) {
    zvpoolfree(pool, (*work)->workspace);
    zvpoolfree(pool, *work);
    *work = nullptr;
  }
}

}  // namespace omb
