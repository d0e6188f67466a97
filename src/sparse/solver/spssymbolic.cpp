// Symbolic LU factorization of an unsymmetric pattern with a zero-free
// diagonal, in the final pivot order: relaxed supernodes (small leaf subtrees
// of the elimination tree as one block each, and columns that join the
// previous supernode within width-dependent limits on the new rows they
// bring), each supernode's row structure, the columns it updates, value
// offsets, entry and operation counts.  Column structures are found by
// depth-first search over pruned copies of the supernode structures
// (symmetric pruning); the pruned copy is compacted when a fifth of it is
// dead.
#include <algorithm>
#include <cassert>
#include <cstring>

#include "sparse/solver/spsdirect.h"

namespace omb {
namespace {

constexpr double kTwoTo64 = 18446744073709551616.0;

// Growth of the three index arrays.
struct Growable {
  ZvPool* pool;
  uint32_t** array;
  int64_t* capacity;
  // Grows until the capacity exceeds `need` entries, keeping `keep`; 1 when
  // memory cannot be had.
  int32_t ensure(int64_t need, int64_t keep) {
    while (*capacity <= need) {
      if (spsgrowindex(pool, array, keep, capacity) != 0) return kSpsNoMemory;
    }
    return kSpsOk;
  }
};

struct State {
  ZvPool* pool;
  int32_t m;
  const uint32_t* colptr;
  const uint32_t* rowind;
  SnfFactor* f;
  uint32_t* lsub;      // row-index array (f->lsub)
  uint32_t* usub;      // update lists (f->usub)
  uint32_t* pruned;    // pruned lists
  int64_t lcap, ucap, pcap;
  int64_t* resume;     // per supernode: position in its pruned list
  int32_t* rowmark;    // per row: the last column that touched it
  int32_t* visit;      // per supernode: the column whose search last entered it
  int32_t* sparent;    // per supernode: the search parent
  int32_t* prunedlen;  // per supernode: live entries of its pruned list
  int32_t* segments;   // supernodes met by the current column's search, in finishing order
  int32_t* newrows;    // rows of the current column outside the previous supernode
  int32_t* prunedflag; // per supernode (the tree's parent array, reused)
  int64_t dead = 0;    // dead entries of the pruned lists
  int32_t lowest = 0;  // lowest pruned supernode since the last compaction

  Growable lgrow() { return {pool, &lsub, &lcap}; }
  Growable ugrow() { return {pool, &usub, &ucap}; }
  Growable pgrow() { return {pool, &pruned, &pcap}; }
  void sync() {
    f->lsub = reinterpret_cast<int32_t*>(lsub);
    f->usub = reinterpret_cast<int32_t*>(usub);
    f->lsublen = lcap;
    f->usublen = ucap;
  }
};

// One row of column j met in the matrix or in a pruned list.  Returns the
// supernode to enter (row below j in a supernode not yet visited), else -1.
// Rows at or below j go to the provisional list (already in the previous
// supernode s) or the new-row list.
struct ColumnScan {
  State* st;
  int32_t j;
  int32_t first;   // first column of the previous supernode
  int64_t q;       // end of the provisional rows
  int32_t nnew = 0;
  int32_t nseg = 0;
  int32_t code = 0;

  int32_t row(int32_t i) {
    if (st->rowmark[i] == j) return -1;
    const int32_t old = st->rowmark[i];
    st->rowmark[i] = j;
    if (i < j) {
      const int32_t t = st->f->colsup[i];
      return st->visit[t] != j ? t : -1;
    }
    if (old < first) {
      st->newrows[nnew++] = i;
    } else {
      if (q >= st->lcap && st->lgrow().ensure(q, q) != 0) {
        code = kSpsNoMemory;
        return -1;
      }
      st->lsub[q++] = static_cast<uint32_t>(i);
    }
    return -1;
  }

  // Depth-first search from supernode t over the pruned lists.
  void search(int32_t start) {
    st->visit[start] = j;
    st->resume[start] = st->f->xprune[start];
    st->sparent[start] = -1;
    int32_t t = start;
    while (t != -1 && code == 0) {
      const int64_t end = st->f->xprune[t] + st->prunedlen[t];
      int32_t enter = -1;
      while (st->resume[t] < end) {
        const int32_t i = static_cast<int32_t>(st->pruned[st->resume[t]++]);
        enter = row(i);
        if (code != 0) return;
        if (enter != -1) break;
      }
      if (enter != -1) {
        st->visit[enter] = j;
        st->resume[enter] = st->f->xprune[enter];
        st->sparent[enter] = t;
        t = enter;
        continue;
      }
      st->segments[nseg++] = t;
      t = st->sparent[t];
    }
  }
};

// Structure of column j, a block of its own: joins the previous supernode or
// starts a new one.  The pool, the pattern, the marks, the search state, the
// dead-entry count and the factor travel together in the state record.
int32_t spscolstruct(State& st, int32_t j, int32_t* nsegout) {
  SnfFactor* f = st.f;
  const int32_t s = f->colsup[j];
  const int32_t first = s >= 0 ? f->xsup[s] : 0;
  ColumnScan scan{&st, j, first, f->xlsub[s + 1]};
  for (uint32_t p = st.colptr[j]; p < st.colptr[j + 1] && scan.code == 0; ++p) {
    const int32_t t = scan.row(static_cast<int32_t>(st.rowind[p]));
    if (t != -1) scan.search(t);
  }
  if (scan.code != 0) return scan.code;
  *nsegout = scan.nseg;
  int32_t current = s;
  if (scan.nnew == 0) {
    // Joins without a test: drop row j from the front of the pruned list.
    f->xprune[s] += 1;
    st.prunedlen[s] -= 1;
    st.dead += 1;
  } else {
    const int32_t width = j - first;
    bool join = false;
    if (s >= 0 && f->xlsub[s] + width < f->xlsub[s + 1] &&
        static_cast<int32_t>(st.lsub[f->xlsub[s] + width]) == j) {
      const double ratio = static_cast<double>(scan.nnew) / static_cast<double>(f->xlsub[s + 1] - f->xlsub[s] - width);
      if (ratio < 0.05 || width < 4) {
        join = true;
      } else if (width < 16) {
        join = ratio < 0.3;
      } else if (width < 32) {
        join = ratio < 0.2;
      } else if (width < 64) {
        join = ratio < 0.1;
      }
    }
    if (join) {
      const int64_t at = f->xlsub[s + 1];
      if (st.lgrow().ensure(at + scan.nnew, at) != 0) return kSpsNoMemory;
      for (int32_t k = 0; k < scan.nnew; ++k) st.lsub[at + k] = static_cast<uint32_t>(st.newrows[k]);
      f->xlsub[s + 1] += scan.nnew;
      std::sort(st.lsub + f->xlsub[s] + width, st.lsub + f->xlsub[s + 1]);
      const int64_t pat = f->xprune[s + 1];
      if (st.pgrow().ensure(pat + scan.nnew, pat) != 0) return kSpsNoMemory;
      for (int32_t k = 0; k < scan.nnew; ++k) st.pruned[pat + k] = static_cast<uint32_t>(st.newrows[k]);
      f->xprune[s + 1] += scan.nnew;
      st.prunedlen[s] += scan.nnew - 1;
      f->xprune[s] += 1;
      st.dead += 1;
      std::sort(st.pruned + f->xprune[s], st.pruned + f->xprune[s] + st.prunedlen[s]);
    } else {
      current = s + 1;
      const int64_t start = f->xlsub[current];
      int64_t end = scan.q;
      if (st.lgrow().ensure(end + scan.nnew, end) != 0) return kSpsNoMemory;
      for (int32_t k = 0; k < scan.nnew; ++k) st.lsub[end++] = static_cast<uint32_t>(st.newrows[k]);
      const int64_t h = end - start;
      st.prunedlen[current] = static_cast<int32_t>(h - 1);
      const int64_t pat = f->xprune[current];
      if (st.pgrow().ensure(pat + h - 1, pat) != 0) return kSpsNoMemory;
      std::sort(st.lsub + start, st.lsub + end);
      assert(static_cast<int32_t>(st.lsub[start]) == j);
      std::copy(st.lsub + start + 1, st.lsub + end, st.pruned + pat);
      f->colsup[j] = current;
      f->xprune[current + 1] = pat + h - 1;
      f->xlsub[current + 1] = end;
    }
  }
  f->xsup[current + 1] = j + 1;
  f->colsup[j + 1] = current;
  return 0;
}

}  // namespace

int32_t spsgrowindex(ZvPool* pool, uint32_t** array, int64_t keep, int64_t* capacity) {
  double factor = 1.5;
  for (int32_t attempt = 0; attempt < 4; ++attempt, factor *= 0.9) {
    int64_t grown = static_cast<int64_t>(static_cast<double>(*capacity) * factor);
    // A capacity of 0 or 1 would not grow by a factor alone.
    if (grown <= *capacity) grown = *capacity + 16;
    auto* block = static_cast<uint32_t*>(zvpoolalloc(pool, 4 * static_cast<uint64_t>(grown), 0));
    if (block == nullptr) continue;
    if (keep > 0) std::memcpy(block, *array, 4 * static_cast<size_t>(keep));
    zvpoolfree(pool, *array);
    *array = block;
    *capacity = grown;
    return kSpsOk;
  }
  return kSpsNoMemory;
}

int64_t spssymbolicwork(int32_t m) {
  // Seven arrays, each carved at a 32-byte boundary.
  const int64_t count = m > 0 ? m : 1;
  auto aligned = [](int64_t bytes) { return (bytes + 31) & ~int64_t{31}; };
  return aligned(8 * count) + 6 * aligned(4 * count);
}

int32_t spssymbolic(SpsSolver* handle, int32_t m, const uint32_t* colptr, const uint32_t* rowind, double density,
                    int32_t* parent, SnfFactor* f, SnfWork*, void* workarea) {
  ZvPool* pool = handle->pool;
  State st{};
  st.pool = pool;
  st.m = m;
  st.colptr = colptr;
  st.rowind = rowind;
  st.f = f;
  // ---- 1. initial storage -----------------------------------------------------
  const int64_t nnz = m > 0 ? colptr[m] : 0;
  st.lcap = std::max<int64_t>(static_cast<int64_t>(3.0 * static_cast<double>(nnz)), 16);
  st.ucap = std::max<int64_t>(static_cast<int64_t>(2.5 * static_cast<double>(nnz)), 16);
  st.pcap = std::max<int64_t>(static_cast<int64_t>(0.5 * static_cast<double>(nnz)), 16);
  st.lsub = static_cast<uint32_t*>(zvpoolalloc(pool, 4 * static_cast<uint64_t>(st.lcap), 0));
  st.usub = static_cast<uint32_t*>(zvpoolalloc(pool, 4 * static_cast<uint64_t>(st.ucap), 0));
  st.pruned = static_cast<uint32_t*>(zvpoolalloc(pool, 4 * static_cast<uint64_t>(st.pcap), 0));
  st.sync();
  auto finish = [&](int32_t code) {
    st.sync();
    zvpoolfree(pool, st.pruned);
    return code;
  };
  if (st.lsub == nullptr || st.usub == nullptr || st.pruned == nullptr) return finish(kSpsNoMemory);
  // ---- work area --------------------------------------------------------------
  auto* bytes = static_cast<uint8_t*>(workarea);
  const int64_t count = m > 0 ? m : 1;
  auto carve = [&](int64_t size) {
    uint8_t* at = bytes;
    bytes += (size + 31) & ~int64_t{31};
    return at;
  };
  st.resume = reinterpret_cast<int64_t*>(carve(8 * count));
  st.rowmark = reinterpret_cast<int32_t*>(carve(4 * count));
  st.visit = reinterpret_cast<int32_t*>(carve(4 * count));
  st.sparent = reinterpret_cast<int32_t*>(carve(4 * count));
  st.prunedlen = reinterpret_cast<int32_t*>(carve(4 * count));
  st.segments = reinterpret_cast<int32_t*>(carve(4 * count));
  st.newrows = reinterpret_cast<int32_t*>(carve(4 * count));
  st.prunedflag = parent;
  // ---- 2. start values ----------------------------------------------------------
  int32_t* xsup = f->xsup;
  int32_t* colsup = f->colsup;
  colsup[0] = -1;
  xsup[0] = 0;
  f->xlsub[0] = f->xusub[0] = f->xprune[0] = 0;
  const int32_t relax = density < 4.0 ? 16 : 20;
  // ---- 3. descendant counts --------------------------------------------------------
  int32_t* descendants = st.rowmark;
  for (int32_t i = 0; i < m; ++i) descendants[i] = 0;
  for (int32_t i = 0; i < m; ++i) {
    if (parent[i] != -1) descendants[parent[i]] += descendants[i] + 1;
  }
  // ---- 4. relaxed partition: whole leaf subtrees of at most `relax` nodes, and
  // single nodes above them.  Its ends share the supernode pointer array: a
  // block never writes an entry the loop has still to read.
  int32_t nblocks = 0;
  {
    int32_t j = 0;
    xsup[0] = 0;
    while (j < m) {
      while (parent[j] != -1 && descendants[parent[j]] < relax) j = parent[j];
      do {
        ++nblocks;
        ++j;
        xsup[nblocks] = j;
        // A node with descendants lies above the leaf subtrees just taken
        // and is a block of its own; a leaf starts the next leaf subtree,
        // which the climb above takes whole.
      } while (j < m - 1 && descendants[j] != 0);
    }
  }
  // ---- 5. reset ---------------------------------------------------------------------
  for (int32_t i = 0; i < m; ++i) st.rowmark[i] = -2;
  for (int32_t b = 0; b < nblocks; ++b) {
    st.visit[b] = -1;
    st.prunedflag[b] = 0;
  }
  st.dead = 0;
  st.lowest = m;
  // ---- 6. the blocks in order -----------------------------------------------------------
  int32_t blockend = xsup[0];
  for (int32_t b = 0; b < nblocks; ++b) {
    const int32_t a = blockend;
    blockend = xsup[b + 1];
    const int32_t e = blockend;
    if (e - a > 1) {
      // A relaxed supernode: the union of its columns' entries.
      const int32_t s = colsup[a] + 1;
      colsup[a] = s;
      int64_t q = f->xlsub[s];
      if (st.lgrow().ensure(q + (e - a), q) != 0) return finish(kSpsNoMemory);
      for (int32_t i = a; i < e; ++i) {
        colsup[i] = s;
        st.rowmark[i] = e - 1;
        f->xusub[i + 1] = f->xusub[a];
        st.lsub[q++] = static_cast<uint32_t>(i);
      }
      xsup[s + 1] = e;
      colsup[e] = s;
      for (uint32_t p = colptr[a]; p < colptr[e]; ++p) {
        const int32_t r = static_cast<int32_t>(rowind[p]);
        if (st.rowmark[r] == e - 1) continue;
        st.rowmark[r] = e - 1;
        if (st.lgrow().ensure(q + 1, q) != 0) return finish(kSpsNoMemory);
        st.lsub[q++] = static_cast<uint32_t>(r);
      }
      f->xlsub[s + 1] = q;
      const int64_t h = q - f->xlsub[s] - (e - a);
      st.prunedlen[s] = static_cast<int32_t>(h);
      if (st.pgrow().ensure(f->xprune[s] + h, f->xprune[s]) != 0) return finish(kSpsNoMemory);
      std::sort(st.lsub + f->xlsub[s] + (e - a), st.lsub + q);
      std::copy(st.lsub + f->xlsub[s] + (e - a), st.lsub + q, st.pruned + f->xprune[s]);
      f->xprune[s + 1] = f->xprune[s] + h;
      continue;
    }
    const int32_t j = a;
    int32_t nseg = 0;
    const int32_t code = spscolstruct(st, j, &nseg);
    if (code != 0) return finish(code);
    // Symmetric pruning: a supernode whose structure holds row j, and that
    // updates column j, need not be searched beyond j again.
    const int32_t t = colsup[j];
    for (int32_t k = 0; k < nseg; ++k) {
      const int32_t s = st.segments[k];
      if (s == t || st.prunedflag[s] != 0) continue;
      const int64_t start = f->xprune[s];
      for (int32_t p = 0; p < st.prunedlen[s]; ++p) {
        if (static_cast<int32_t>(st.pruned[start + p]) != j) continue;
        st.dead += st.prunedlen[s] - p - 1;
        st.lowest = std::min(st.lowest, s);
        st.prunedflag[s] = 1;
        st.prunedlen[s] = p + 1;
        break;
      }
    }
    if (t > st.lowest && f->xprune[t] > 0 &&
        static_cast<double>(st.dead) / static_cast<double>(f->xprune[t]) > 0.2) {
      int64_t write = f->xprune[st.lowest] + st.prunedlen[st.lowest];
      for (int32_t s = st.lowest + 1; s <= t; ++s) {
        std::memmove(st.pruned + write, st.pruned + f->xprune[s], 4 * static_cast<size_t>(st.prunedlen[s]));
        f->xprune[s] = write;
        write += st.prunedlen[s];
      }
      f->xprune[t + 1] = write;
      st.lowest = std::max(t - 1, 0);
      st.dead = 0;
    }
    // Update list of j: the supernodes met, last finished first, without j's own.
    int64_t u = f->xusub[j];
    if (st.ugrow().ensure(u + nseg, u) != 0) return finish(kSpsNoMemory);
    for (int32_t k = nseg - 1; k >= 0; --k) {
      if (st.segments[k] != t) st.usub[u++] = static_cast<uint32_t>(st.segments[k]);
    }
    f->xusub[j + 1] = u;
  }
  // ---- 7. supernode count --------------------------------------------------------------
  zvpoolfree(pool, st.pruned);
  st.pruned = nullptr;
  st.sync();
  f->analysed = 1;
  const int32_t ns = m > 0 ? colsup[m - 1] + 1 : 0;
  f->nsuper = ns;
  // ---- 8. L counts ---------------------------------------------------------------------
  double lsum = 0.0;
  double nnzl = 0.0;
  f->xlnz[0] = 0;
  for (int32_t s = 0; s < ns; ++s) {
    const int64_t w = xsup[s + 1] - xsup[s];
    const int64_t r = f->xlsub[s + 1] - f->xlsub[s];
    lsum += static_cast<double>(w * r);
    f->xlnz[s + 1] = static_cast<int64_t>(lsum);
    nnzl += static_cast<double>((r - w) * w + w * (w + 1) / 2);
  }
  f->lvalcount = static_cast<int64_t>(lsum);
  f->nnzl = nnzl - m;
  // ---- 9. U counts ------------------------------------------------------------------------
  double usum = 0.0;
  double diag = 0.0;
  for (int32_t c = 0; c < m; ++c) {
    for (int64_t p = f->xusub[c]; p < f->xusub[c + 1]; ++p) {
      const int32_t t = static_cast<int32_t>(st.usub[p]);
      usum += xsup[t + 1] - xsup[t];
    }
  }
  for (int32_t s = 0; s < ns; ++s) {
    const double w = xsup[s + 1] - xsup[s];
    diag += w * (w + 1) / 2;
  }
  f->uvalcount = static_cast<int64_t>(usum);
  f->nnzu = diag + usum - m;
  // ---- 10. value arrays ------------------------------------------------------------------
  if (8.0 * std::max(lsum, usum) >= kTwoTo64) return finish(kSpsTooLarge);
  f->lval = static_cast<double*>(zvpoolalloc(pool, 8 * static_cast<uint64_t>(f->lvalcount) + 8, 0));
  f->uval = static_cast<double*>(zvpoolalloc(pool, 8 * static_cast<uint64_t>(f->uvalcount) + 8, 0));
  if (f->lval == nullptr || f->uval == nullptr) return finish(kSpsNoMemory);
  // ---- 11. transpose: per supernode, the columns it updates, ascending ------------------
  {
    const int64_t total = m > 0 ? f->xusub[m] : 0;
    auto* moved = reinterpret_cast<uint32_t*>(f->uval);  // scratch: at least `total` slots
    int64_t* next = st.resume;                            // S counters
    for (int32_t s = 0; s < ns; ++s) next[s] = 0;
    for (int64_t p = 0; p < total; ++p) ++next[st.usub[p]];
    int64_t running = 0;
    for (int32_t s = 0; s < ns; ++s) {
      const int64_t c = next[s];
      next[s] = running;
      running += c;
    }
    for (int32_t c = 0; c < m; ++c) {
      for (int64_t p = f->xusub[c]; p < f->xusub[c + 1]; ++p) moved[next[st.usub[p]]++] = static_cast<uint32_t>(c);
    }
    std::copy(moved, moved + total, st.usub);
    f->xusub[0] = 0;
    for (int32_t s = 0; s < ns; ++s) f->xusub[s + 1] = next[s];
    if (ns > 0) f->xusub[ns] = total;
  }
  // ---- 12. U offsets and operation count ------------------------------------------------
  double flops = f->nnzl;
  double largest = 0.0;
  f->xunz[0] = 0;
  double uoff = 0.0;
  for (int32_t s = 0; s < ns; ++s) {
    const int64_t w = xsup[s + 1] - xsup[s];
    const int64_t r = f->xlsub[s + 1] - f->xlsub[s];
    const int64_t u = f->xusub[s + 1] - f->xusub[s];
    uoff += static_cast<double>(u * w);
    f->xunz[s + 1] = static_cast<int64_t>(uoff);
    for (int64_t i = 0; i < w; ++i) flops += 2.0 * static_cast<double>(u + w - 1 - i) * static_cast<double>(r - 1 - i);
    largest = std::max(largest, static_cast<double>(r - w) * static_cast<double>(u));
  }
  f->flops = flops;
  // ---- 13 and 14. thread rule; the one-thread update buffer ------------------------------
  spstunethreads(handle, f);
  if (f->tiled == 0) {
    if (8.0 * largest >= kTwoTo64) return finish(kSpsTooLarge);
    f->updsize = static_cast<int64_t>(largest);
  }
  return finish(kSpsOk);
}

}  // namespace omb
