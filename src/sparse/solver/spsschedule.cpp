// The task set of a parallel factorization: one task per tile of the tiled
// value layout, the number of updates each tile waits for, the order in
// which the supernodes are taken up, and every tile's dependency list (the
// tasks whose results it needs, in the order the factorization applies
// them).
#include <algorithm>

#include "sparse/solver/spsdirect.h"

namespace omb {
namespace {

int32_t ceildiv(int64_t x, int64_t b) { return x >= 1 ? static_cast<int32_t>((x - 1) / b + 1) : 0; }

// The tiles of one supernode.
struct Tiles {
  int32_t first;      // first column
  int32_t width;      // w
  int64_t rowstart;   // its row list: lsub[rowstart .. rowstart + rows)
  int32_t rows;       // r
  const int32_t* ucols;  // its U columns, u of them
  int32_t ucount;
  int32_t rb, cb, ub;
  int32_t count() const { return rb * cb + cb * ub; }
  int32_t ltile(int32_t a, int32_t q) const { return q * rb + a; }
  int32_t utile(int32_t i, int32_t b) const { return rb * cb + b * cb + i; }
};

bool symmetricfactor(const SnfFactor* f) { return f->symratio == 1.0; }

Tiles tilesof(const SnfFactor* f, int32_t s) {
  const int32_t block = f->tile;
  Tiles t{};
  t.first = f->xsup[s];
  t.width = f->xsup[s + 1] - f->xsup[s];
  t.rowstart = f->xlsub[s];
  t.rows = static_cast<int32_t>(f->xlsub[s + 1] - f->xlsub[s]);
  if (symmetricfactor(f)) {
    t.ucols = f->lsub + t.rowstart + t.width;
    t.ucount = t.rows - t.width;
  } else {
    t.ucols = f->usub + f->xusub[s];
    t.ucount = static_cast<int32_t>(f->xusub[s + 1] - f->xusub[s]);
  }
  t.rb = ceildiv(t.rows, block);
  t.cb = ceildiv(t.width, block);
  t.ub = t.ucount > 0 ? ceildiv(t.ucount, block) : 0;
  return t;
}

// Internal entries of a tile, as (row block, column block) of L tiles of the
// same supernode, in list order.
template <class Fn>
void internalentries(bool isltile, int32_t a, int32_t q, Fn&& emit) {
  if (!isltile) {  // U tile (a = row block i)
    for (int32_t k = 0; k <= a; ++k) emit(a, k);
    return;
  }
  if (a > q) {
    for (int32_t k = 0; k < q; ++k) emit(a, k);
    emit(q, q);
  } else if (a == q) {
    for (int32_t k = 0; k < q; ++k) emit(a, k);
  } else {
    for (int32_t k = 0; k <= a; ++k) emit(a, k);
  }
}

// The external entries of a source supernode s.  Every pair (x, y) of a row
// x of s below its diagonal block and a U column y of s lands in supernode
// t = the supernode of min(x, y): when y is a column of t, in t's L tile
// (row block of x's place in t's row list, column block of y); otherwise x
// is a column of t and the pair lands in t's U tile (row block of x, U
// column block of y's place among t's U columns).  For each target supernode
// t, with X the rows of s from t's first column on and Y the U columns of s
// among t's columns, the L tiles take the pairs X x Y; with Xt the rows of
// s among t's columns and Y' the U columns of s behind t, the U tiles take
// Xt x Y'.  Both sides of a product are ascending, so the tile blocks of
// each side come in runs, and the source blocks of a run form an unbroken
// range.

// A run of source rows that land in one target row block: the source row
// blocks lo .. hi hold them.
struct RowRun {
  int32_t block;
  int32_t lo;
  int32_t hi;
};

// The runs of the source rows rows[from .. to) (source row-list positions
// offset + index) by the target row block that `blockof` gives.
template <class BlockOf, class Emit>
void rowruns(const int32_t* rows, int32_t from, int32_t to, int32_t offset, int32_t block, BlockOf&& blockof,
             Emit&& emit) {
  int32_t p = from;
  while (p < to) {
    const int32_t target = blockof(rows[p]);
    const int32_t lo = (offset + p) / block;
    while (p < to && blockof(rows[p]) == target) ++p;
    emit(RowRun{target, lo, (offset + p - 1) / block});
  }
}

// The runs of the source U columns cols[from .. to) by the target column
// block that `blockof` gives, with the number of source U column blocks
// that reach each.
template <class BlockOf, class Emit>
void colruns(const int32_t* cols, int32_t from, int32_t to, int32_t block, BlockOf&& blockof, Emit&& emit) {
  int32_t p = from;
  while (p < to) {
    const int32_t target = blockof(cols[p]);
    int32_t reach = 0;
    int32_t last = -1;
    for (; p < to && blockof(cols[p]) == target; ++p) {
      if (p / block != last) {
        last = p / block;
        ++reach;
      }
    }
    emit(target, reach);
  }
}

// Scratch of the target walk: room for the row runs of any source
// supernode, from the work record's free area; null when the area is too
// small, and the runs are then formed again for each column run.
RowRun* runscratch(const SnfFactor* f, const SnfWork* w) {
  if (w == nullptr || w->intarea == nullptr) return nullptr;
  int64_t most = 0;
  for (int32_t s = 0; s < f->nsuper; ++s) {
    most = std::max<int64_t>(most, (f->xlsub[s + 1] - f->xlsub[s]) - (f->xsup[s + 1] - f->xsup[s]));
  }
  const int64_t room = w->wsbase + static_cast<int64_t>(w->idxsize) - w->intarea;
  if (room < static_cast<int64_t>(sizeof(RowRun)) * most) return nullptr;
  return reinterpret_cast<RowRun*>(w->intarea);
}

int32_t firsttask(const SnfFactor* f, int32_t s) {
  return static_cast<int32_t>(f->tilecounters[s] - f->tilecounters[0]);
}

// Calls emit(target task, lo, hi, reach) for every target tile of source s
// in list order: target supernodes ascending; within one, its L tiles by
// column block, then row block, then its U tiles by U column block, then
// row block.  Source row blocks lo .. hi and `reach` source U column blocks
// hold the pairs that land in the tile.
template <class Emit>
void externaltargets(const SnfFactor* f, int32_t s, RowRun* runs, Emit&& emit) {
  const int32_t block = f->tile;
  const Tiles src = tilesof(f, s);
  const int32_t* rows = f->lsub + src.rowstart + src.width;  // below the diagonal block
  const int32_t nrows = src.rows - src.width;
  const int32_t* cols = src.ucols;
  const int32_t ncols = src.ucount;
  if (nrows == 0 || ncols == 0) return;
  int32_t xi = 0;
  int32_t yi = 0;
  while (xi < nrows || yi < ncols) {
    const int32_t low = yi >= ncols || (xi < nrows && rows[xi] < cols[yi]) ? rows[xi] : cols[yi];
    const int32_t t = f->colsup[low];
    const Tiles dst = tilesof(f, t);
    const int32_t end = dst.first + dst.width;
    int32_t xe = xi;
    while (xe < nrows && rows[xe] < end) ++xe;
    int32_t ye = yi;
    while (ye < ncols && cols[ye] < end) ++ye;
    const int32_t base = firsttask(f, t);
    // L tiles: rows[xi ..) by their place in t's row list, U columns
    // cols[yi .. ye) by their column block.
    if (ye > yi && xi < nrows) {
      const int32_t* list = f->lsub + dst.rowstart;
      auto rowblock = [&](int32_t x) {
        return static_cast<int32_t>(std::lower_bound(list, list + dst.rows, x) - list) / block;
      };
      auto colblock = [&](int32_t y) { return (y - dst.first) / block; };
      int32_t nruns = 0;
      if (runs != nullptr) rowruns(rows, xi, nrows, src.width, block, rowblock, [&](RowRun r) { runs[nruns++] = r; });
      colruns(cols, yi, ye, block, colblock, [&](int32_t q, int32_t reach) {
        auto land = [&](RowRun r) { emit(base + dst.ltile(r.block, q), r.lo, r.hi, reach); };
        if (runs != nullptr) {
          for (int32_t k = 0; k < nruns; ++k) land(runs[k]);
        } else {
          rowruns(rows, xi, nrows, src.width, block, rowblock, land);
        }
      });
    }
    // U tiles: rows[xi .. xe) by their row block in t, U columns
    // cols[ye ..) by their place among t's U columns.
    if (xe > xi && ye < ncols) {
      auto rowblock = [&](int32_t x) { return (x - dst.first) / block; };
      auto colblock = [&](int32_t y) {
        return static_cast<int32_t>(std::lower_bound(dst.ucols, dst.ucols + dst.ucount, y) - dst.ucols) / block;
      };
      int32_t nruns = 0;
      if (runs != nullptr) rowruns(rows, xi, xe, src.width, block, rowblock, [&](RowRun r) { runs[nruns++] = r; });
      colruns(cols, ye, ncols, block, colblock, [&](int32_t b, int32_t reach) {
        auto land = [&](RowRun r) { emit(base + dst.utile(r.block, b), r.lo, r.hi, reach); };
        if (runs != nullptr) {
          for (int32_t k = 0; k < nruns; ++k) land(runs[k]);
        } else {
          rowruns(rows, xi, xe, src.width, block, rowblock, land);
        }
      });
    }
    xi = xe;
    yi = ye;
  }
}

void depcount(SnfFactor* f, const SnfWork* w) {
  const int32_t ns = f->nsuper;
  uint32_t* counters = f->tilecounters[0];
  std::fill(counters, counters + f->ntasks, 0u);
  RowRun* runs = runscratch(f, w);
  for (int32_t s = 0; s < ns; ++s) {
    const Tiles t = tilesof(f, s);
    uint32_t* mine = f->tilecounters[s];
    for (int32_t q = 0; q < t.cb; ++q) {
      for (int32_t a = 0; a < t.rb; ++a) {
        mine[t.ltile(a, q)] += static_cast<uint32_t>(a == q ? q : std::min(a, q) + 1);
      }
    }
    for (int32_t b = 0; b < t.ub; ++b) {
      for (int32_t i = 0; i < t.cb; ++i) mine[t.utile(i, b)] += static_cast<uint32_t>(i + 1);
    }
    externaltargets(f, s, runs, [&](int32_t task, int32_t lo, int32_t hi, int32_t reach) {
      counters[task] += static_cast<uint32_t>(t.cb * (hi - lo + 1) * reach);
    });
  }
}

int32_t deplist(SnfFactor* f, const SnfWork* w, ZvPool* pool) {
  const int32_t ns = f->nsuper;
  const int32_t total = f->ntasks;
  const uint32_t* counters = f->tilecounters[0];
  auto* counts = static_cast<uint32_t*>(zvpoolalloc(pool, 4 * static_cast<uint64_t>(total) + 4, 0));
  auto* lists = static_cast<int32_t**>(zvpoolalloc(pool, 8 * static_cast<uint64_t>(total) + 8, 0));
  auto* records = static_cast<void**>(zvpoolalloc(pool, 8 * static_cast<uint64_t>(ns) + 8, kZvZeroFill));
  auto* cursors = static_cast<int32_t*>(zvpoolalloc(pool, 4 * static_cast<uint64_t>(total) + 4, kZvZeroFill));
  if (counts == nullptr || lists == nullptr || records == nullptr || cursors == nullptr) {
    zvpoolfree(pool, cursors);
    zvpoolfree(pool, counts);
    zvpoolfree(pool, lists);
    zvpoolfree(pool, records);
    return kSpsNoMemory;
  }
  double sum = 0.0;
  for (int32_t t = 0; t < total; ++t) sum += counters[t];
  int32_t* block = nullptr;
  void* recordblock = nullptr;
  if (4.0 * (sum + total) < 2147483647.0) {
    block = static_cast<int32_t*>(zvpoolalloc(pool, 4 * (static_cast<uint64_t>(sum) + total), 0));
    recordblock = zvpoolalloc(pool, 16 * static_cast<uint64_t>(total), kZvZeroFill);
  }
  if (block == nullptr || recordblock == nullptr) {
    zvpoolfree(pool, cursors);
    zvpoolfree(pool, block);
    zvpoolfree(pool, recordblock);
    zvpoolfree(pool, counts);
    zvpoolfree(pool, lists);
    zvpoolfree(pool, records);
    return kSpsNoMemory;
  }
  f->taskcounts = counts;
  f->taskflags = cursors;
  f->tasklists = lists;
  f->taskrecords = records;
  records[0] = recordblock;
  for (int32_t s = 1; s < ns; ++s) {
    records[s] = static_cast<uint8_t*>(records[s - 1]) + 16 * static_cast<uint64_t>(tilesof(f, s - 1).count());
  }
  int32_t* at = block;
  for (int32_t t = 0; t < total; ++t) {
    lists[t] = at;
    at[counters[t]] = -1;
    at += counters[t] + 1;
    counts[t] = 0;
  }
  auto append = [&](int32_t task, int32_t entry) { lists[task][counts[task]++] = entry; };
  RowRun* runs = runscratch(f, w);
  for (int32_t k = 0; k < ns; ++k) {
    const int32_t s = static_cast<int32_t>(f->taskorder[k]);
    const Tiles t = tilesof(f, s);
    const int32_t base = firsttask(f, s);
    auto internal = [&](int32_t task, bool isl, int32_t a, int32_t q) {
      internalentries(isl, a, q, [&](int32_t ra, int32_t rq) { append(task, base + t.ltile(ra, rq)); });
    };
    for (int32_t q = 0; q < t.cb; ++q) {
      for (int32_t a = 0; a < std::min(q, t.rb); ++a) internal(base + t.ltile(a, q), true, a, q);
      for (int32_t a = q; a < t.rb; ++a) internal(base + t.ltile(a, q), true, a, q);
    }
    for (int32_t b = 0; b < t.ub; ++b) {
      for (int32_t i = 0; i < t.cb; ++i) internal(base + t.utile(i, b), false, i, 0);
    }
    externaltargets(f, s, runs, [&](int32_t target, int32_t lo, int32_t hi, int32_t reach) {
      for (int32_t q = 0; q < t.cb; ++q) {
        for (int32_t a = lo; a <= hi; ++a) {
          for (int32_t c = 0; c < reach; ++c) append(target, base + t.ltile(a, q));
        }
      }
    });
  }
  return kSpsOk;
}

}  // namespace

// scratch: one u32 per supernode (its tile count), or null (the counts are
// formed twice).
int32_t spstileindex(ZvPool* pool, SnfFactor* f, void* scratch) {
  const int32_t ns = f->nsuper;
  auto* pointers = static_cast<uint32_t**>(zvpoolalloc(pool, 8 * (static_cast<uint64_t>(ns) + 1), 0));
  if (pointers == nullptr) return kSpsNoMemory;
  auto* tiles = static_cast<uint32_t*>(scratch);
  int64_t total = 0;
  for (int32_t s = 0; s < ns; ++s) {
    const int32_t count = tilesof(f, s).count();
    if (tiles != nullptr) tiles[s] = static_cast<uint32_t>(count);
    total += count;
  }
  const auto count = static_cast<int32_t>(total);
  auto* block = static_cast<uint32_t*>(zvpoolalloc(pool, 4 * static_cast<uint64_t>(count) + 4, 0));
  if (block == nullptr) {
    zvpoolfree(pool, pointers);
    return kSpsNoMemory;
  }
  pointers[0] = block;
  for (int32_t s = 0; s < ns; ++s) {
    pointers[s + 1] = pointers[s] + (tiles != nullptr ? tiles[s] : static_cast<uint32_t>(tilesof(f, s).count()));
  }
  if (pointers[ns] - block != count) {
    zvpoolfree(pool, block);
    zvpoolfree(pool, pointers);
    return kSpsScheduleMismatch;
  }
  f->ntasks = count;
  f->tilecounters = pointers;
  f->updsize = (static_cast<int64_t>(f->tile) * f->tile + 31) & ~int64_t{31};
  return kSpsOk;
}

void spsdepcountsym(SnfFactor* f, SnfWork* w) { depcount(f, w); }
void spsdepcount(SnfFactor* f, SnfWork* w) { depcount(f, w); }

int32_t spsschedorder(ZvPool* pool, SnfFactor* f, SnfWork*) {
  const int32_t ns = f->nsuper;
  auto* order = static_cast<uint32_t*>(zvpoolalloc(pool, 4 * static_cast<uint64_t>(ns) + 4, 0));
  if (order == nullptr) return kSpsNoMemory;
  const bool symmetric = symmetricfactor(f);
  const int32_t block = f->tile;
  auto simple = [&](int32_t s) {
    const Tiles t = tilesof(f, s);
    const uint32_t* mine = f->tilecounters[s];
    if (mine[0] != 0 || t.rows > block) return false;
    if (symmetric) return t.ub == 0 || mine[1] == 1;
    if (s == ns - 1 || t.ucount > block) return false;
    return t.ucount == 0 || mine[1] == 1;
  };
  int32_t k = 0;
  if (ns > 0) order[k++] = 0;
  for (int32_t s = 1; s < ns; ++s) {
    if (simple(s)) order[k++] = static_cast<uint32_t>(s);
  }
  for (int32_t s = 1; s < ns; ++s) {
    if (!simple(s)) order[k++] = static_cast<uint32_t>(s);
  }
  f->taskorder = order;
  return kSpsOk;
}

int32_t spsdeplistsym(SnfFactor* f, SnfWork* w, ZvPool* pool) { return deplist(f, w, pool); }
int32_t spsdeplist(SnfFactor* f, SnfWork* w, ZvPool* pool) { return deplist(f, w, pool); }

}  // namespace omb
