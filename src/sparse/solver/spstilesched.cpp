// The task schedule of the tiled layout: tiles per supernode and their
// pending counts, the column-block tree with its pending counts and queue,
// the order in which supernodes are taken up, and the dependency lists of
// tiles and column blocks.
#include <algorithm>
#include <cassert>

#include "sparse/solver/spstile.h"

namespace omb {
namespace {

// List storage at or above this many bytes is refused.
constexpr double kListLimit = 2147483647.0;

struct Super {
  int32_t first;   // first column
  int32_t width;   // w
  int32_t rows;    // c: own columns first, then the rows below
  int64_t start;   // its row list: rowind[start .. start + rows)
  int32_t cb;      // column blocks
  int32_t rb;      // row blocks
  int32_t slot(int32_t i, int32_t j) const { return j * rb + i; }
};

Super superof(const SpsTileFactor* f, int32_t s) {
  const int32_t b = f->tile;
  Super t{};
  t.first = f->xsup[s];
  t.width = f->xsup[s + 1] - f->xsup[s];
  t.start = f->xindex[s];
  t.rows = static_cast<int32_t>(f->xindex[s + 1] - f->xindex[s]);
  t.cb = (t.width - 1) / b + 1;
  t.rb = (t.rows - 1) / b + 1;
  return t;
}

// The updates supernode s sends to its ancestors.  Rows of s below its
// diagonal block are walked target by target: the rows that are columns of
// target T, then every later row (all of them lie in T's list).  An update
// pairs two source row blocks (alpha for the row, beta for the column); each
// distinct pair that lands in a tile of T costs that tile one completion per
// column block of s.  emit(T, I, J, k, alpha) reports k new pairs with row
// block alpha landing in tile (I, J) of T.  listed and weight: scratch for
// the target column blocks seen so far and their source row-block counts.
template <class Emit>
void walkupdates(const SpsTileFactor* f, int32_t s, int32_t* listed, int32_t* weight, Emit&& emit) {
  const int32_t b = f->tile;
  const Super src = superof(f, s);
  const int32_t* rows = f->rowind + src.start;
  int32_t p = src.width;
  while (p < src.rows) {
    const int32_t target = f->colsup[rows[p]];
    const Super dst = superof(f, target);
    const int32_t* trows = f->rowind + dst.start;
    const int32_t end = dst.first + dst.width;
    int32_t nlisted = 0;
    int32_t current = -1;  // target column block (then row block) of the previous row
    int32_t alpha = -1;    // its source row block
    int32_t q = p;
    // ---- column part: rows that are columns of the target
    for (; q < src.rows && rows[q] < end; ++q) {
      const int32_t block = (rows[q] - dst.first) / b;
      const int32_t a = q / b;
      if (block != current) {
        for (int32_t l = 0; l < nlisted; ++l) emit(target, block, listed[l], weight[l], a);
        listed[nlisted] = block;
        weight[nlisted] = 1;
        ++nlisted;
        emit(target, block, block, 1, a);
        current = block;
      } else if (a != alpha) {
        // A new source row block inside the same target block: it pairs with
        // every listed block, with the earlier row block here and with itself.
        for (int32_t l = 0; l + 1 < nlisted; ++l) emit(target, block, listed[l], weight[l], a);
        emit(target, block, block, weight[nlisted - 1] + 1, a);
        ++weight[nlisted - 1];
      }
      alpha = a;
    }
    const int32_t next = q;
    // ---- row part: the rows beyond the target's columns
    int32_t tp = dst.width;
    for (; q < src.rows; ++q) {
      while (trows[tp] != rows[q]) ++tp;
      assert(tp < dst.rows);
      const int32_t block = tp / b;
      const int32_t a = q / b;
      if (block != current || a != alpha) {
        for (int32_t l = 0; l < nlisted; ++l) emit(target, block, listed[l], weight[l], a);
      }
      current = block;
      alpha = a;
    }
    p = next;
  }
}

// Allocates a pointer array of count entries, zero-filled.
template <class T>
T** pointerarray(ZvPool* pool, int64_t count) {
  return static_cast<T**>(zvpoolalloc(pool, 8 * static_cast<uint64_t>(count), kZvZeroFill));
}

// Dependency list storage: list k has room for counts[k] entries and a
// closing -1.  Fills lists and clears fill.
void carvelists(int32_t* storage, const int32_t* counts, int32_t total, int32_t** lists, int32_t* fill) {
  int32_t* at = storage;
  for (int32_t k = 0; k < total; ++k) {
    lists[k] = at;
    at[counts[k]] = -1;
    at += counts[k] + 1;
    fill[k] = 0;
  }
}

}  // namespace

int32_t spstilecount(ZvPool* pool, SpsTileFactor* f, int32_t* scratch) {
  const int32_t ns = f->nsuper;
  const int32_t b = f->tile;
  int64_t slots = 0, blocks = 0;
  int32_t maxbelow = 0;
  f->colblock = static_cast<int32_t*>(zvpoolalloc(pool, 4 * static_cast<uint64_t>(f->n), 0));
  if (f->colblock == nullptr) return kSpsNoMemory;
  for (int32_t s = 0; s < ns; ++s) {
    const Super t = superof(f, s);
    scratch[s] = t.rb * t.cb;
    for (int32_t k = 0; k < t.width; ++k) f->colblock[t.first + k] = static_cast<int32_t>(blocks + k / b);
    blocks += t.cb;
    slots += scratch[s];
    maxbelow = std::max(maxbelow, t.rows - t.width);
  }
  if (slots > INT32_MAX || blocks > INT32_MAX) return kSpsScheduleMismatch;
  f->ntiles = static_cast<int32_t>(slots);
  f->nblocks = static_cast<int32_t>(blocks);
  f->maxbelow = maxbelow;
  // ---- pending counts, and the queue form's per-tile arrays
  f->tilecounters = pointerarray<int32_t>(pool, int64_t{ns} + 1);
  if (f->tilecounters == nullptr) return kSpsNoMemory;
  f->tilecounters[0] = static_cast<int32_t*>(zvpoolalloc(pool, 4 * static_cast<uint64_t>(slots), 0));
  if (f->tilecounters[0] == nullptr) return kSpsNoMemory;
  for (int32_t s = 0; s < ns; ++s) f->tilecounters[s + 1] = f->tilecounters[s] + scratch[s];
  if (f->tilecounters[ns] - f->tilecounters[0] != slots) return kSpsScheduleMismatch;
  if (f->queuemode == 0) {
    f->tileobjects = static_cast<void***>(zvpoolalloc(pool, 8 * static_cast<uint64_t>(std::max(ns, 1)), kZvZeroFill));
    if (f->tileobjects == nullptr) return kSpsNoMemory;
    f->tileobjects[0] = static_cast<void**>(zvpoolalloc(pool, 8 * static_cast<uint64_t>(slots), kZvZeroFill));
    if (f->tileobjects[0] == nullptr) return kSpsNoMemory;
    for (int32_t s = 0; s + 1 < ns; ++s) f->tileobjects[s + 1] = f->tileobjects[s] + scratch[s];
    f->tilewords = pointerarray<int32_t>(pool, int64_t{ns} + 1);
    if (f->tilewords == nullptr) return kSpsNoMemory;
    f->tilewords[0] = static_cast<int32_t*>(zvpoolalloc(pool, 4 * static_cast<uint64_t>(slots), 0));
    if (f->tilewords[0] == nullptr) return kSpsNoMemory;
    for (int32_t s = 0; s < ns; ++s) f->tilewords[s + 1] = f->tilewords[s] + scratch[s];
  }
  f->buffersize = (int64_t{b} * b + 31) & ~int64_t{31};
  f->variantmeasure = 0;
  return kSpsOk;
}

void spstilerows(SpsTileFactor* f, SpsTileWork* work) {
  const int32_t ns = f->nsuper;
  std::fill(f->tilecounters[0], f->tilecounters[0] + f->ntiles, 0);
  int32_t* listed = work->scratch;  // two lists of at most n entries
  int32_t* weight = listed + f->n;
  for (int32_t s = 0; s < ns; ++s) {
    const Super t = superof(f, s);
    int32_t* mine = f->tilecounters[s];
    // ---- inside s: a tile waits for its row block in the earlier column
    // blocks and, below the diagonal, for its column block's diagonal tile
    for (int32_t j = 0; j < t.cb; ++j) {
      mine[t.slot(j, j)] += j;
      for (int32_t i = j + 1; i < t.rb; ++i) mine[t.slot(i, j)] += j + 1;
    }
    // ---- the ancestors s updates
    walkupdates(f, s, listed, weight, [&](int32_t target, int32_t i, int32_t j, int32_t k, int32_t) {
      f->tilecounters[target][superof(f, target).slot(i, j)] += k * t.cb;
    });
  }
}

int32_t spsschedalloc(ZvPool* pool, SpsTileFactor* f, SpsTileWork* work) {
  const int32_t ns = f->nsuper;
  const int32_t nb = f->nblocks;
  const int32_t b = f->tile;
  const bool levels = f->nlevels > 1;
  // ---- the column-block arrays (one block) and the supernode list
  auto* arrays =
      static_cast<int32_t*>(zvpoolalloc(pool, (levels ? 20 : 16) * static_cast<uint64_t>(nb), 0));
  if (arrays == nullptr) return kSpsNoMemory;
  f->blockroots = arrays;
  f->firstchild = arrays + nb;
  f->nextsibling = arrays + 2 * int64_t{nb};
  f->blockfirst = arrays + 3 * int64_t{nb};
  f->blockpending = levels ? arrays + 4 * int64_t{nb} : nullptr;
  f->superlist = static_cast<int32_t*>(zvpoolalloc(pool, 4 * static_cast<uint64_t>(ns), 0));
  if (f->superlist == nullptr) return kSpsNoMemory;
  // ---- block parents: the next block of the supernode, else the block of
  // the supernode's first row below its diagonal block
  int32_t* parent = work->scratch;
  int64_t count = 0;
  for (int32_t s = 0; s < ns; ++s) {
    const Super t = superof(f, s);
    for (int32_t k = 0; k < t.cb; ++k, ++count) {
      if (count >= nb) return kSpsScheduleMismatch;
      f->blockfirst[count] = t.first + k * b;
      if (k + 1 < t.cb) {
        parent[count] = static_cast<int32_t>(count + 1);
      } else {
        parent[count] = t.rows > t.width ? f->colblock[f->rowind[t.start + t.width]] : -1;
      }
    }
  }
  if (count != nb) return kSpsScheduleMismatch;
  // ---- the block tree: child lists in increasing order, roots from the last
  std::fill(f->firstchild, f->firstchild + nb, -1);
  std::fill(f->nextsibling, f->nextsibling + nb, -1);
  int32_t nroots = 0;
  if (nb > 0) f->blockroots[nroots++] = nb - 1;
  for (int32_t k = nb - 2; k >= 0; --k) {
    if (parent[k] == -1) {
      f->blockroots[nroots++] = k;
    } else {
      f->nextsibling[k] = f->firstchild[parent[k]];
      f->firstchild[parent[k]] = k;
    }
  }
  f->nroots = nroots;
  if (levels) {
    f->queueentries = zvpoolalloc(pool, 16 * static_cast<uint64_t>(nb), 0);
    if (f->queueentries == nullptr) return kSpsNoMemory;
    // A block waits for the earlier blocks of its supernode and for every
    // block of each supernode with rows in it.
    int32_t at = 0;
    for (int32_t s = 0; s < ns; ++s) {
      const Super t = superof(f, s);
      for (int32_t k = 0; k < t.cb; ++k) f->blockpending[at++] = k;
    }
    for (int32_t s = 0; s < ns; ++s) {
      const Super t = superof(f, s);
      int32_t last = -1;
      for (int32_t q = t.width; q < t.rows; ++q) {
        const int32_t block = f->colblock[f->rowind[t.start + q]];
        if (block != last) f->blockpending[block] += t.cb;
        last = block;  // the rows are increasing, so are their blocks
      }
    }
  }
  if (f->queuemode == 0) return kSpsOk;
  // ---- task-list form: the queue order of the blocks and the supernode order
  if (levels) {
    auto* queue = static_cast<SpsTileQueueEntry*>(f->queueentries);
    int32_t at = 0;
    std::fill(parent, parent + nb, 0);  // now: 1 marks a root
    for (int32_t r = 0; r < nroots; ++r) parent[f->blockroots[r]] = 1;
    for (int32_t k = 0; k < nb; ++k)
      if (parent[k] == 0 && f->blockpending[k] == 0) queue[at++] = {k, kSpsTileQueueTag};
    for (int32_t k = 0; k < nb; ++k)
      if (parent[k] == 0 && f->blockpending[k] != 0) queue[at++] = {k, kSpsTileQueueTag};
    for (int32_t k = 0; k < nb; ++k)
      if (parent[k] == 1) queue[at++] = {k, kSpsTileQueueTag};
  }
  int32_t at = 0;
  for (int32_t group = 0; group < 3; ++group) {
    for (int32_t s = 0; s < ns; ++s) {
      const Super t = superof(f, s);
      const bool ready = f->tilecounters[s][0] == 0 && t.width <= b;
      const int32_t mine = ready ? (t.rows <= b ? 0 : 1) : 2;
      if (mine == group) f->superlist[at++] = s;
    }
  }
  return kSpsOk;
}

void spsreadylist(SpsTileFactor* f, SpsTileWork*) {
  int32_t ready = 0;
  for (int32_t s = 0; s < f->nsuper; ++s)
    if (f->tilecounters[s][0] == 0) f->superlist[ready++] = s;
  f->readycount = ready;
  if (f->nlevels == 1) return;
  auto* queue = static_cast<SpsTileQueueEntry*>(f->queueentries);
  int32_t at = 0;
  for (int32_t k = 0; k < f->nblocks; ++k)
    if (f->blockpending[k] == 0) queue[at++] = {k, kSpsTileQueueTag};
  f->nqueue = at;
}

int32_t spsupdatelists(SpsTileFactor* f, SpsTileWork* work, ZvPool* pool) {
  const int32_t ns = f->nsuper;
  const int32_t total = f->ntiles;
  const int32_t* counters = f->tilecounters[0];
  double sum = total;
  for (int32_t k = 0; k < total; ++k) sum += counters[k];
  if (4.0 * sum >= kListLimit) return kSpsNoMemory;
  f->tilefill = static_cast<int32_t*>(zvpoolalloc(pool, 4 * static_cast<uint64_t>(total), 0));
  if (f->tilefill == nullptr) return kSpsNoMemory;
  f->tilelists = pointerarray<int32_t>(pool, std::max(total, 1));
  if (f->tilelists == nullptr) return kSpsNoMemory;
  f->tileentries = pointerarray<void>(pool, int64_t{ns} + 1);
  if (f->tileentries == nullptr) return kSpsNoMemory;
  auto* storage = static_cast<int32_t*>(zvpoolalloc(pool, 4 * static_cast<uint64_t>(sum), 0));
  if (storage == nullptr) return kSpsNoMemory;
  carvelists(storage, counters, total, f->tilelists, f->tilefill);
  if (total == 0) f->tilelists[0] = storage;  // the block stays reachable
  auto* entries = static_cast<uint8_t*>(zvpoolalloc(pool, 16 * static_cast<uint64_t>(total), kZvZeroFill));
  if (entries == nullptr) return kSpsNoMemory;
  int32_t* slotstart = work->scratch;  // ns + 1 ints, then the walk's lists
  for (int32_t s = 0; s <= ns; ++s) {
    slotstart[s] = static_cast<int32_t>(f->tilecounters[s] - f->tilecounters[0]);
    f->tileentries[s] = entries + 16 * static_cast<int64_t>(slotstart[s]);
  }
  int32_t* listed = slotstart + ns + 1;
  int32_t* weight = listed + f->n;
  auto append = [f](int32_t tile, int32_t entry) {
    assert(f->tilefill[tile] < f->tilecounters[0][tile]);
    f->tilelists[tile][f->tilefill[tile]++] = entry;
  };
  for (int32_t k = 0; k < ns; ++k) {
    const int32_t s = f->superlist[k];
    const Super t = superof(f, s);
    auto tile = [&](int32_t i, int32_t j) { return slotstart[s] + t.slot(i, j); };
    for (int32_t j = 0; j < t.cb; ++j) {
      for (int32_t i = j; i < t.rb; ++i) {
        for (int32_t e = 0; e < j; ++e) append(tile(i, j), tile(i, e));
        if (i > j) append(tile(i, j), tile(j, j));
      }
    }
    walkupdates(f, s, listed, weight, [&](int32_t target, int32_t i, int32_t j, int32_t count, int32_t alpha) {
      const int32_t into = slotstart[target] + superof(f, target).slot(i, j);
      for (int32_t c = 0; c < t.cb; ++c)
        for (int32_t r = 0; r < count; ++r) append(into, tile(alpha, c));
    });
  }
  return kSpsOk;
}

int32_t spssucclists(SpsTileFactor* f, ZvPool* pool) {
  const int32_t nb = f->nblocks;
  double sum = nb;
  for (int32_t k = 0; k < nb; ++k) sum += f->blockpending[k];
  if (4.0 * sum >= kListLimit) return kSpsNoMemory;
  f->blockfill = static_cast<int32_t*>(zvpoolalloc(pool, 4 * static_cast<uint64_t>(nb), 0));
  if (f->blockfill == nullptr) return kSpsNoMemory;
  f->blocklists = pointerarray<int32_t>(pool, std::max(nb, 1));
  if (f->blocklists == nullptr) return kSpsNoMemory;
  f->blockentries = zvpoolalloc(pool, 16 * static_cast<uint64_t>(nb), kZvZeroFill);
  if (f->blockentries == nullptr) return kSpsNoMemory;
  auto* storage = static_cast<int32_t*>(zvpoolalloc(pool, 4 * static_cast<uint64_t>(sum), 0));
  if (storage == nullptr) return kSpsNoMemory;
  carvelists(storage, f->blockpending, nb, f->blocklists, f->blockfill);
  auto append = [f](int32_t block, int32_t entry) {
    assert(f->blockfill[block] < f->blockpending[block]);
    f->blocklists[block][f->blockfill[block]++] = entry;
  };
  const auto* queue = static_cast<const SpsTileQueueEntry*>(f->queueentries);
  for (int32_t e = 0; e < nb; ++e) {
    const auto c = static_cast<int32_t>(queue[e].block);
    const int32_t s = f->colsup[f->blockfirst[c]];
    const Super t = superof(f, s);
    const int32_t base = f->colblock[t.first];
    for (int32_t later = c + 1; later < base + t.cb; ++later) append(later, c);
    int32_t last = -1;
    for (int32_t q = t.width; q < t.rows; ++q) {
      const int32_t block = f->colblock[f->rowind[t.start + q]];
      if (block != last) append(block, c);
      last = block;
    }
  }
  return kSpsOk;
}

}  // namespace omb
