// The task set of a parallel factorization: one task per tile of the tiled
// value layout, the number of updates each tile waits for, the order in
// which the supernodes are taken up, and every tile's dependency list (the
// tasks whose results it needs, in the order the factorization applies
// them).
#include <algorithm>
#include <map>
#include <vector>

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

// The source row blocks and U column blocks of s whose pairs land in each
// target task, targets in the order the lists take them.
struct Landing {
  std::vector<int32_t> rowblocks;
  std::vector<int32_t> ublocks;
};
struct TargetKey {
  int32_t supernode;
  int32_t kind;    // 0 L tile, 1 U tile
  int32_t major;   // L: target column block; U: target U column block
  int32_t minor;   // L: target row block; U: target row block
  bool operator<(const TargetKey& o) const {
    if (supernode != o.supernode) return supernode < o.supernode;
    if (kind != o.kind) return kind < o.kind;
    if (major != o.major) return major < o.major;
    return minor < o.minor;
  }
};

std::map<TargetKey, Landing> landings(const SnfFactor* f, int32_t s) {
  const int32_t block = f->tile;
  const Tiles src = tilesof(f, s);
  std::map<TargetKey, Landing> out;
  for (int32_t xp = src.width; xp < src.rows; ++xp) {
    const int32_t x = f->lsub[src.rowstart + xp];
    for (int32_t yp = 0; yp < src.ucount; ++yp) {
      const int32_t y = src.ucols[yp];
      const int32_t t = f->colsup[std::min(x, y)];
      const Tiles dst = tilesof(f, t);
      TargetKey key{t, 0, 0, 0};
      if (y >= dst.first && y < dst.first + dst.width) {
        const int32_t* list = f->lsub + dst.rowstart;
        const int32_t pos = static_cast<int32_t>(std::lower_bound(list, list + dst.rows, x) - list);
        key = {t, 0, (y - dst.first) / block, pos / block};
      } else {
        const int32_t pos = static_cast<int32_t>(std::lower_bound(dst.ucols, dst.ucols + dst.ucount, y) - dst.ucols);
        key = {t, 1, pos / block, (x - dst.first) / block};
      }
      Landing& l = out[key];
      const int32_t a = xp / block;
      const int32_t b = yp / block;
      if (std::find(l.rowblocks.begin(), l.rowblocks.end(), a) == l.rowblocks.end()) l.rowblocks.push_back(a);
      if (std::find(l.ublocks.begin(), l.ublocks.end(), b) == l.ublocks.end()) l.ublocks.push_back(b);
    }
  }
  for (auto& [key, l] : out) std::sort(l.rowblocks.begin(), l.rowblocks.end());
  return out;
}

int32_t firsttask(const SnfFactor* f, int32_t s) {
  return static_cast<int32_t>(f->tilecounters[s] - f->tilecounters[0]);
}

int32_t targettask(const SnfFactor* f, const TargetKey& key) {
  const Tiles dst = tilesof(f, key.supernode);
  const int32_t local = key.kind == 0 ? dst.ltile(key.minor, key.major) : dst.utile(key.minor, key.major);
  return firsttask(f, key.supernode) + local;
}

void depcount(SnfFactor* f) {
  const int32_t ns = f->nsuper;
  uint32_t* counters = f->tilecounters[0];
  std::fill(counters, counters + f->ntasks, 0u);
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
    for (const auto& [key, l] : landings(f, s)) {
      counters[targettask(f, key)] += static_cast<uint32_t>(t.cb * l.rowblocks.size() * l.ublocks.size());
    }
  }
}

int32_t deplist(SnfFactor* f, ZvPool* pool) {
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
  for (int32_t k = 0; k < ns; ++k) {
    const int32_t s = static_cast<int32_t>(f->schedorder[k]);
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
    for (const auto& [key, l] : landings(f, s)) {
      const int32_t target = targettask(f, key);
      for (int32_t q = 0; q < t.cb; ++q) {
        for (int32_t a : l.rowblocks) {
          for (size_t c = 0; c < l.ublocks.size(); ++c) append(target, base + t.ltile(a, q));
        }
      }
    }
  }
  return kSpsOk;
}

}  // namespace

int32_t spstileindex(ZvPool* pool, SnfFactor* f, void*) {
  const int32_t ns = f->nsuper;
  auto* pointers = static_cast<uint32_t**>(zvpoolalloc(pool, 8 * (static_cast<uint64_t>(ns) + 1), 0));
  if (pointers == nullptr) return kSpsNoMemory;
  int64_t total = 0;
  for (int32_t s = 0; s < ns; ++s) total += tilesof(f, s).count();
  const auto count = static_cast<int32_t>(total);
  auto* block = static_cast<uint32_t*>(zvpoolalloc(pool, 4 * static_cast<uint64_t>(count) + 4, 0));
  if (block == nullptr) {
    zvpoolfree(pool, pointers);
    return kSpsNoMemory;
  }
  pointers[0] = block;
  for (int32_t s = 0; s < ns; ++s) pointers[s + 1] = pointers[s] + tilesof(f, s).count();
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

void spsdepcountsym(SnfFactor* f, SnfWork*) { depcount(f); }
void spsdepcount(SnfFactor* f, SnfWork*) { depcount(f); }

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
  f->schedorder = order;
  return kSpsOk;
}

int32_t spsdeplistsym(SnfFactor* f, SnfWork*, ZvPool* pool) { return deplist(f, pool); }
int32_t spsdeplist(SnfFactor* f, SnfWork*, ZvPool* pool) { return deplist(f, pool); }

}  // namespace omb
