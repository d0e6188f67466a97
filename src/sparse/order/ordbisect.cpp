// Multilevel node bisection: the graph is coarsened by matchings (random on
// the first level, heavy edges after), the coarsest graph is bisected by
// greedy growing with edge refinement, the cut edges become a vertex
// separator, and the separator is improved on every level on the way back
// up by moves between the separator and the two parts.  Randomness comes
// from the control record's seed through zvnrlehmer; every block from the
// solver's pool.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "include/zvhost.h"
#include "rng/rng.h"
#include "sparse/order/order.h"

namespace omb::order {

namespace {

constexpr int32_t kTwoRunMinimum = 5000;  // vertices for a second bisection run
constexpr double kStallShrink = 0.9;      // a level keeping this share did not coarsen
constexpr int32_t kStallDegree = 200;     // graphs this dense never count as stalled
constexpr int32_t kGrowTries = 8;         // greedy-growing starts of the initial bisection
constexpr int32_t kEdgePasses = 6;        // edge-refinement passes of each start

bool stopped(const OrdCtrl* ctrl) { return ctrl->task != nullptr && ctrl->task->stopword == 1; }

int32_t* allocints(ZvPool* pool, int64_t count) {
  uint64_t bytes = static_cast<uint64_t>(count > 0 ? count : 1) * sizeof(int32_t);
  return static_cast<int32_t*>(pool->alloc(pool, bytes, 0));
}

// The generator's values are below 2^31, so the remainder is taken in 32
// bits (the same number as in 64, at a fraction of the division's cost).
uint32_t draw(OrdCtrl* ctrl, uint32_t below) {
  return static_cast<uint32_t>(zvnrlehmer(&ctrl->seed)) % below;
}

// The matching and the contraction visit vertices in random order, so
// nearly every read of a vertex's record and adjacency misses the caches on
// a large graph.  The loops below ask for the data of the vertices a few
// steps ahead: first its starts and state, then, once those are near, its
// neighbour list.
constexpr int32_t kAheadFar = 16;   // starts, match and weight of order[k + far]
constexpr int32_t kAheadNear = 8;   // adjacency of order[k + near]
constexpr int32_t kAheadClose = 2;  // what the neighbours of order[k + close] hold
constexpr int32_t kScanDegree = 24; // a merged list this short is searched, not tabled

inline void prefetch(const void* p) { __builtin_prefetch(p, 0, 3); }
inline void prefetchw(const void* p) { __builtin_prefetch(p, 1, 3); }

// A coarse graph: its blocks and its record.
void freecoarse(OrdGraph* g, ZvPool* pool) {
  if (g->graphmem != nullptr) pool->free(pool, g->graphmem);
  if (g->partmem != nullptr) pool->free(pool, g->partmem);
  pool->free(pool, g);
}

// Releases every coarser graph below `g` and clears the link.
void freechain(OrdGraph* g, ZvPool* pool) {
  OrdGraph* c = g->coarser;
  while (c != nullptr) {
    OrdGraph* next = c->coarser;
    freecoarse(c, pool);
    c = next;
  }
  g->coarser = nullptr;
}

// ---------------------------------------------------------------------------
// Matching and contraction
// ---------------------------------------------------------------------------

// Builds g's coarser graph from the pairs of a matching: coarse vertex cv
// is made of pairs[2cv] and pairs[2cv + 1] (the same vertex when it stayed
// unmatched), and g's cmap already gives each vertex its coarse number.
// slot: cn ints of scratch.
int32_t contract(OrdCtrl* ctrl, OrdGraph* g, const int32_t* pairs, int32_t cn, int32_t* slot) {
  ZvPool* pool = ordpool(ctrl);
  const int32_t* xadj = g->xadj;
  const int32_t* adjncy = g->adjncy;
  const int32_t* adjwgt = g->adjwgt;
  const int32_t* vwgt = g->vwgt;
  const int32_t* cmap = g->cmap;
  auto* c = static_cast<OrdGraph*>(pool->alloc(pool, sizeof(OrdGraph), 0));
  if (c == nullptr) return 1;
  std::memset(c, 0, sizeof(OrdGraph));
  c->mincut = -1;
  const int64_t bound = g->nedges;
  c->graphmem = allocints(pool, 4 * static_cast<int64_t>(cn) + 1 + 2 * bound);
  if (c->graphmem == nullptr) {
    pool->free(pool, c);
    return 1;
  }
  int32_t* p = c->graphmem;
  c->xadj = p;
  p += cn + 1;
  c->vwgt = p;
  p += cn;
  c->adjwgtsum = p;
  p += cn;
  c->cmap = p;
  p += cn;
  c->adjncy = p;
  p += bound;
  c->adjwgt = p;
  c->nvtxs = cn;
  int32_t* cadjncy = c->adjncy;
  int32_t* cadjwgt = c->adjwgt;

  // Neighbour lists merged: a short list is searched, a long one goes
  // through a slot table (-1 at first), which gives the same lists in the
  // same order.
  std::fill(slot, slot + cn, -1);
  int32_t count = 0;
  c->xadj[0] = 0;
  for (int32_t cv = 0; cv < cn; ++cv) {
    if (cv + kAheadFar / 2 < cn) {
      const int32_t* ahead = &pairs[2 * static_cast<int64_t>(cv + kAheadFar / 2)];
      prefetch(&xadj[ahead[0]]);
      prefetch(&xadj[ahead[1]]);
      prefetch(&vwgt[ahead[0]]);
      prefetch(&vwgt[ahead[1]]);
    }
    if (cv + kAheadNear / 2 < cn) {
      const int32_t* ahead = &pairs[2 * static_cast<int64_t>(cv + kAheadNear / 2)];
      for (int32_t e = 0; e < 2; ++e) {
        const int32_t q = xadj[ahead[e]];
        prefetch(&adjncy[q]);
        if (adjwgt != nullptr) prefetch(&adjwgt[q]);
      }
    }
    if (cv + kAheadClose < cn) {
      const int32_t* ahead = &pairs[2 * static_cast<int64_t>(cv + kAheadClose)];
      for (int32_t e = 0; e < 2; ++e) {
        for (int32_t q = xadj[ahead[e]]; q < xadj[ahead[e] + 1]; ++q) prefetch(&cmap[adjncy[q]]);
      }
    }
    const int32_t begin = count;
    const int32_t ends[2] = {pairs[2 * static_cast<int64_t>(cv)], pairs[2 * static_cast<int64_t>(cv) + 1]};
    const int32_t nends = ends[0] == ends[1] ? 1 : 2;
    int32_t weight = 0;
    int32_t span = 0;
    for (int32_t e = 0; e < nends; ++e) span += xadj[ends[e] + 1] - xadj[ends[e]];
    const bool scan = span <= kScanDegree;
    for (int32_t e = 0; e < nends; ++e) {
      const int32_t x = ends[e];
      weight += vwgt[x];
      for (int32_t q = xadj[x]; q < xadj[x + 1]; ++q) {
        const int32_t cu = cmap[adjncy[q]];
        if (cu == cv) continue;
        const int32_t w = adjwgt != nullptr ? adjwgt[q] : 1;
        int32_t at = -1;
        if (scan) {
          for (int32_t r = begin; r < count; ++r) {
            if (cadjncy[r] == cu) {
              at = r;
              break;
            }
          }
        } else if (slot[cu] >= begin) {
          at = slot[cu];
        }
        if (at < 0) {
          if (!scan) slot[cu] = count;
          cadjncy[count] = cu;
          cadjwgt[count] = w;
          ++count;
        } else {
          cadjwgt[at] += w;
        }
      }
    }
    c->vwgt[cv] = weight;
    int32_t sum = 0;
    for (int32_t q = begin; q < count; ++q) sum += cadjwgt[q];
    c->adjwgtsum[cv] = sum;
    c->xadj[cv + 1] = count;
  }
  c->nedges = count;
  c->finer = g;
  g->coarser = c;
  return 0;
}

// One matching step: vertices in random order, each matched to a free
// neighbour (the first one, or the one along the heaviest edge) when the
// pair stays within the maximum vertex weight.
int32_t matchandcontract(OrdCtrl* ctrl, OrdGraph* g, bool heavy) {
  ZvPool* pool = ordpool(ctrl);
  const int32_t n = g->nvtxs;
  int32_t* block = allocints(pool, 5 * static_cast<int64_t>(n));
  if (block == nullptr) return 1;
  int32_t* order = block;
  int32_t* match = block + n;
  int32_t* pairs = block + 2 * static_cast<int64_t>(n);
  int32_t* slot = block + 4 * static_cast<int64_t>(n);
  int32_t* cmap = g->cmap;
  int32_t cn = 0;
  for (int32_t v = 0; v < n; ++v) {
    order[v] = v;
    match[v] = -1;
  }
  for (int32_t i = n - 1; i > 0; --i) std::swap(order[i], order[draw(ctrl, i + 1)]);
  const int32_t* xadj = g->xadj;
  const int32_t* adjncy = g->adjncy;
  const int32_t* adjwgt = g->adjwgt;
  const int32_t* vwgt = g->vwgt;
  const int32_t maxvwgt = ctrl->maxvwgt;
  for (int32_t k = 0; k < n; ++k) {
    if (k + kAheadFar < n) {
      const int32_t w = order[k + kAheadFar];
      prefetch(&xadj[w]);
      prefetch(&match[w]);
      prefetch(&vwgt[w]);
      prefetchw(&cmap[w]);
    }
    if (k + kAheadNear < n) {
      const int32_t w = order[k + kAheadNear];
      const int32_t q = xadj[w];
      prefetch(&adjncy[q]);
      if (heavy && adjwgt != nullptr) prefetch(&adjwgt[q]);
    }
    if (k + kAheadClose < n) {
      const int32_t w = order[k + kAheadClose];
      for (int32_t q = xadj[w]; q < xadj[w + 1]; ++q) {
        prefetch(&match[adjncy[q]]);
        prefetch(&vwgt[adjncy[q]]);
      }
    }
    const int32_t v = order[k];
    if (match[v] == -1) {
      int32_t partner = v, best = -1;
      const int32_t weight = vwgt[v];
      for (int32_t q = xadj[v]; q < xadj[v + 1]; ++q) {
        const int32_t u = adjncy[q];
        if (match[u] != -1 || weight + vwgt[u] > maxvwgt) continue;
        const int32_t w = adjwgt != nullptr ? adjwgt[q] : 1;
        if (!heavy) {
          partner = u;
          break;
        }
        if (w > best) {
          best = w;
          partner = u;
        }
      }
      match[v] = partner;
      match[partner] = v;
    }
    // v's partner is final once v has been visited, so the pair takes its
    // coarse number here, when its smaller end comes up in the order.
    const int32_t partner = match[v];
    if (v <= partner) {
      cmap[v] = cn;
      cmap[partner] = cn;
      pairs[2 * static_cast<int64_t>(cn)] = v;
      pairs[2 * static_cast<int64_t>(cn) + 1] = partner;
      ++cn;
    }
  }
  int32_t rc = contract(ctrl, g, pairs, cn, slot);
  pool->free(pool, block);
  return rc;
}

// ---------------------------------------------------------------------------
// Partitions
// ---------------------------------------------------------------------------

int32_t allocpartition(OrdGraph* g, ZvPool* pool) {
  const int64_t m = g->nvtxs;
  g->partmem = allocints(pool, 5 * m + 37);
  if (g->partmem == nullptr) return 1;
  g->pwgts = g->partmem;
  g->where = g->partmem + 3;
  g->bndptr = g->partmem + m + 3;
  g->bndind = g->partmem + 2 * m + 3;
  g->nrinfo = g->partmem + ((3 * m + 34) & ~int64_t{31});
  g->id = g->nrinfo;
  g->ed = g->nrinfo + m;
  return 0;
}

void freepartition(OrdGraph* g, ZvPool* pool) {
  if (g->partmem != nullptr) pool->free(pool, g->partmem);
  g->partmem = nullptr;
  g->pwgts = g->where = g->bndptr = g->bndind = g->nrinfo = g->id = g->ed = nullptr;
}

// The separator's neighbour weights in part 0 and part 1 of vertex v.
void sideweights(OrdGraph* g, int32_t v) {
  int32_t side[2] = {0, 0};
  for (int32_t q = g->xadj[v]; q < g->xadj[v + 1]; ++q) {
    const int32_t u = g->adjncy[q];
    if (g->where[u] != 2) side[g->where[u]] += g->vwgt[u];
  }
  g->nrinfo[2 * v] = side[0];
  g->nrinfo[2 * v + 1] = side[1];
}

// Part weights, the separator as the boundary list (ascending), and each
// separator vertex's neighbour weight in part 0 and in part 1.
void nodeparams(OrdGraph* g) {
  const int32_t n = g->nvtxs;
  g->pwgts[0] = g->pwgts[1] = g->pwgts[2] = 0;
  g->nbnd = 0;
  for (int32_t v = 0; v < n; ++v) {
    const int32_t part = g->where[v];
    g->pwgts[part] += g->vwgt[v];
    g->bndptr[v] = -1;
    if (part != 2) continue;
    g->bndptr[v] = g->nbnd;
    g->bndind[g->nbnd++] = v;
    sideweights(g, v);
  }
  g->mincut = g->pwgts[2];
}

// ---------------------------------------------------------------------------
// Initial bisection of the coarsest graph
// ---------------------------------------------------------------------------

// Greedy growing of part 0 from a random vertex, breadth first, up to its
// target; then passes that move any vertex whose external edge weight
// exceeds its internal one, while the receiving part stays within bounds.
void growandrefine(OrdCtrl* ctrl, const OrdGraph* g, const int32_t* targets, const double* limit,
                   int32_t* where, int32_t* queue) {
  const int32_t n = g->nvtxs;
  int64_t pw[2] = {0, 0};
  for (int32_t v = 0; v < n; ++v) {
    where[v] = 1;
    pw[1] += g->vwgt[v];
  }
  int32_t head = 0, tail = 0;
  while (pw[0] < targets[0]) {
    if (head == tail) {
      // Start (again) from a random vertex still in part 1.
      int32_t start = static_cast<int32_t>(draw(ctrl, static_cast<uint32_t>(n)));
      int32_t tries = 0;
      while (where[start] != 1 && tries++ < n) start = (start + 1) % n;
      if (where[start] != 1) break;
      where[start] = 0;
      pw[0] += g->vwgt[start];
      pw[1] -= g->vwgt[start];
      queue[tail++] = start;
      continue;
    }
    const int32_t v = queue[head++];
    for (int32_t q = g->xadj[v]; q < g->xadj[v + 1] && pw[0] < targets[0]; ++q) {
      const int32_t u = g->adjncy[q];
      if (where[u] != 1) continue;
      where[u] = 0;
      pw[0] += g->vwgt[u];
      pw[1] -= g->vwgt[u];
      queue[tail++] = u;
    }
  }
  for (int32_t pass = 0; pass < kEdgePasses; ++pass) {
    int32_t moved = 0;
    for (int32_t v = 0; v < n; ++v) {
      int64_t inside = 0, outside = 0;
      for (int32_t q = g->xadj[v]; q < g->xadj[v + 1]; ++q) {
        const int32_t w = g->adjwgt != nullptr ? g->adjwgt[q] : 1;
        (where[g->adjncy[q]] == where[v] ? inside : outside) += w;
      }
      const int32_t from = where[v], to = 1 - from;
      if (outside <= inside || static_cast<double>(pw[to] + g->vwgt[v]) > limit[to]) continue;
      where[v] = to;
      pw[from] -= g->vwgt[v];
      pw[to] += g->vwgt[v];
      ++moved;
    }
    if (moved == 0) break;
  }
}

// ---------------------------------------------------------------------------
// Separator refinement: moves of a separator vertex into part p, pulling its
// neighbours in the other part into the separator.
// ---------------------------------------------------------------------------

// An indexed max-heap over ids 0 .. 2n-1 (id = 2v + p) with integer keys;
// ties go to the smaller id.
struct MoveHeap {
  int32_t count;
  int32_t* ids;
  int32_t* keys;  // by id
  int32_t* pos;   // by id, -1 when absent

  bool above(int32_t a, int32_t b) const {
    return keys[a] > keys[b] || (keys[a] == keys[b] && a < b);
  }
  void up(int32_t i) {
    const int32_t id = ids[i];
    while (i > 0) {
      const int32_t parent = (i - 1) / 2;
      if (!above(id, ids[parent])) break;
      ids[i] = ids[parent];
      pos[ids[i]] = i;
      i = parent;
    }
    ids[i] = id;
    pos[id] = i;
  }
  void down(int32_t i) {
    const int32_t id = ids[i];
    for (;;) {
      int32_t child = 2 * i + 1;
      if (child >= count) break;
      if (child + 1 < count && above(ids[child + 1], ids[child])) ++child;
      if (!above(ids[child], id)) break;
      ids[i] = ids[child];
      pos[ids[i]] = i;
      i = child;
    }
    ids[i] = id;
    pos[id] = i;
  }
  void set(int32_t id, int32_t key) {
    if (pos[id] == -1) {
      keys[id] = key;
      ids[count] = id;
      pos[id] = count;
      up(count++);
    } else {
      const int32_t old = keys[id];
      keys[id] = key;
      if (key > old) up(pos[id]); else down(pos[id]);
    }
  }
  void remove(int32_t id) {
    const int32_t i = pos[id];
    if (i == -1) return;
    pos[id] = -1;
    if (--count == i) return;
    ids[i] = ids[count];
    pos[ids[i]] = i;
    up(i);
    down(pos[ids[i]]);
  }
};

// The refinement's work space, sized for the finest graph of a run (or of
// the whole dissection, when it lives in the run's work-space block) and
// shared by every level: the heap's positions stay -1 and the locks 0
// between calls, so that a call costs in proportion to the separator it
// refines and the moves it makes, not to the graph's order.
struct RefineSpace {
  int32_t* ids;     // heap, 2N
  int32_t* keys;    // by id, 2N
  int32_t* pos;     // by id, 2N, -1 when absent
  int32_t* locked;  // N, 0 between calls
  int32_t* log;     // 3N: moved vertex, or -2 - pulled vertex
  int32_t* logside; // 3N
  int32_t* list;    // N: the next separator
  int32_t* block;
};

void carverefinespace(int32_t* block, int64_t m, RefineSpace* space) {
  space->ids = block;
  space->keys = block + 2 * m;
  space->pos = block + 4 * m;
  space->locked = block + 6 * m;
  space->log = block + 7 * m;
  space->logside = block + 10 * m;
  space->list = block + 13 * m;
}

// The run's refinement space: the work-space block's when it serves n
// vertices (already clean), else a block of its own (space->block).
int32_t newrefinespace(OrdCtrl* ctrl, int32_t n, RefineSpace* space) {
  const int64_t m = n > 0 ? n : 1;
  space->block = nullptr;
  if (ctrl->refinespace != nullptr && ctrl->refinecap >= m) {
    carverefinespace(ctrl->refinespace, ctrl->refinecap, space);
    return 0;
  }
  int32_t* block = allocints(ordpool(ctrl), kRefineInts * m);
  if (block == nullptr) return 1;
  space->block = block;
  carverefinespace(block, m, space);
  ordrefinespaceclear(block, m);
  return 0;
}

// Refinement passes.  sides = 2: moves into either part; sides = 1: each
// pass moves into one part only, the lighter one; `balance`: a single pass
// that moves into the lighter part until the heavier one is within its
// limit, whatever the separator weight.  After each pass the partition
// record is what nodeparams would make of it (part weights, the ascending
// separator list, its neighbour weights), updated from the pass's move log
// instead of recomputed over the whole graph.
int32_t refine(OrdGraph* g, int32_t passes, int32_t sides, bool balance, const double* limit,
               RefineSpace* space) {
  const int32_t n = g->nvtxs;
  if (n == 0) return 0;
  MoveHeap heap{0, space->ids, space->keys, space->pos};
  int32_t* locked = space->locked;
  int32_t* log = space->log;
  int32_t* logside = space->logside;
  int32_t* where = g->where;
  int32_t* pw = g->pwgts;
  int32_t* side = g->nrinfo;  // 2 per vertex
  auto gain = [&](int32_t v, int32_t p) { return g->vwgt[v] - side[2 * v + (1 - p)]; };
  auto fits = [&](int32_t v, int32_t p) { return static_cast<double>(pw[p] + g->vwgt[v]) <= limit[p]; };
  auto heavy = [&]() {
    return static_cast<double>(pw[0]) > limit[0] || static_cast<double>(pw[1]) > limit[1];
  };

  int32_t stalled = 0;
  for (int32_t pass = 0; pass < passes; ++pass) {
    if (balance && !heavy()) break;
    // One-sided passes alternate, starting towards the lighter part.
    const int32_t lighter = (pw[0] <= pw[1] ? 0 : 1) ^ (balance ? 0 : (pass & 1));
    auto allowed = [&](int32_t p) { return sides == 2 || p == lighter; };
    heap.count = 0;
    for (int32_t i = 0; i < g->nbnd; ++i) {
      const int32_t v = g->bndind[i];
      for (int32_t p = 0; p < 2; ++p)
        if (allowed(p)) heap.set(2 * v + p, gain(v, p));
    }
    const int32_t startcut = pw[2];
    int32_t bestcut = startcut, bestlen = 0, len = 0, stale = 0;
    int32_t bestdiff = std::abs(pw[0] - pw[1]);
    const int32_t patience = std::max<int32_t>(50, n / 20);
    while (heap.count > 0) {
      const int32_t id = heap.ids[0];
      const int32_t v = id / 2, p = id % 2;
      heap.remove(id);
      if (!balance && !fits(v, p)) continue;
      if (balance && (!heavy() || p != lighter)) {
        if (!heavy()) break;
        continue;
      }
      // Move v into p; its neighbours in the other part join the separator.
      heap.remove(2 * v + (1 - p));
      locked[v] = 1;
      where[v] = p;
      pw[2] -= g->vwgt[v];
      pw[p] += g->vwgt[v];
      log[len] = v;
      logside[len++] = p;
      for (int32_t q = g->xadj[v]; q < g->xadj[v + 1]; ++q) {
        const int32_t u = g->adjncy[q];
        if (where[u] == 2) {
          side[2 * u + p] += g->vwgt[v];
          if (!locked[u] && heap.pos[2 * u + (1 - p)] != -1) heap.set(2 * u + (1 - p), gain(u, 1 - p));
        } else if (where[u] == 1 - p) {
          where[u] = 2;
          pw[1 - p] -= g->vwgt[u];
          pw[2] += g->vwgt[u];
          log[len] = -2 - u;
          logside[len++] = 1 - p;
          int32_t s[2] = {0, 0};
          for (int32_t r = g->xadj[u]; r < g->xadj[u + 1]; ++r) {
            const int32_t x = g->adjncy[r];
            if (where[x] == 2) {
              side[2 * x + (1 - p)] -= g->vwgt[u];
              if (!locked[x] && heap.pos[2 * x + p] != -1) heap.set(2 * x + p, gain(x, p));
            } else {
              s[where[x]] += g->vwgt[x];
            }
          }
          side[2 * u] = s[0];
          side[2 * u + 1] = s[1];
          if (!locked[u]) {
            for (int32_t pp = 0; pp < 2; ++pp)
              if (allowed(pp)) heap.set(2 * u + pp, gain(u, pp));
          }
        }
      }
      if (balance) {
        bestlen = len;
        bestcut = pw[2];
        continue;
      }
      // A smaller separator is better; an equal one when it is more even.
      const int32_t diff = std::abs(pw[0] - pw[1]);
      if (pw[2] < bestcut || (pw[2] == bestcut && diff < bestdiff)) {
        bestcut = pw[2];
        bestdiff = diff;
        bestlen = len;
        stale = 0;
      } else if (++stale > patience) {
        break;
      }
    }
    for (int32_t i = 0; i < heap.count; ++i) heap.pos[heap.ids[i]] = -1;
    heap.count = 0;
    // Undo the moves after the best point, latest first, with their weights.
    for (int32_t i = len - 1; i >= bestlen; --i) {
      if (log[i] >= 0) {
        const int32_t v = log[i];
        where[v] = 2;
        pw[logside[i]] -= g->vwgt[v];
        pw[2] += g->vwgt[v];
      } else {
        const int32_t u = -2 - log[i];
        where[u] = logside[i];
        pw[2] -= g->vwgt[u];
        pw[logside[i]] += g->vwgt[u];
      }
    }
    // The new separator: the old one and the logged vertices that are in it
    // now, in ascending order; every vertex that left it loses its place.
    int32_t* list = space->list;
    int32_t count = 0;
    for (int32_t i = 0; i < g->nbnd; ++i) {
      const int32_t v = g->bndind[i];
      g->bndptr[v] = -1;
      if (where[v] == 2) {
        g->bndptr[v] = -2;
        list[count++] = v;
      }
    }
    for (int32_t i = 0; i < len; ++i) {
      const int32_t x = log[i] >= 0 ? log[i] : -2 - log[i];
      if (log[i] >= 0) locked[x] = 0;
      if (where[x] != 2) {
        g->bndptr[x] = -1;
      } else if (g->bndptr[x] != -2) {
        g->bndptr[x] = -2;
        list[count++] = x;
      }
    }
    std::sort(list, list + count);
    for (int32_t i = 0; i < count; ++i) {
      const int32_t v = list[i];
      g->bndptr[v] = i;
      g->bndind[i] = v;
      sideweights(g, v);
    }
    g->nbnd = count;
    g->mincut = pw[2];
    // Two-sided passes stop at the first that gains nothing, one-sided ones
    // when neither direction gained.
    if (!balance) {
      stalled = bestcut >= startcut ? stalled + 1 : 0;
      if (stalled >= sides % 2 + 1) break;
    }
  }
  return 0;
}

// The separator of an edge bisection: every vertex with a neighbour in the
// other part; a vertex without neighbours stays where it is.  cut[n] is
// scratch.
void separatorfromcut(OrdGraph* g, int32_t* cut) {
  for (int32_t v = 0; v < g->nvtxs; ++v) {
    cut[v] = 0;
    for (int32_t q = g->xadj[v]; q < g->xadj[v + 1] && cut[v] == 0; ++q) {
      if (g->where[g->adjncy[q]] != g->where[v]) cut[v] = 1;
    }
  }
  for (int32_t v = 0; v < g->nvtxs; ++v) {
    if (cut[v] != 0) g->where[v] = 2;
  }
}

// Initial bisection of the coarsest graph: several greedy growings, each
// with edge refinement, turned into a separator and refined from both
// sides; the smallest separator is kept, as a two-way partition (the
// separator vertices back in the part they were grown in).
int32_t initbisect(OrdCtrl* ctrl, OrdGraph* g, const int32_t* targets, const double* limit,
                   RefineSpace* space) {
  ZvPool* pool = ordpool(ctrl);
  const int32_t n = g->nvtxs;
  if (allocpartition(g, pool) != 0) return 1;
  int32_t* block = allocints(pool, 4 * static_cast<int64_t>(n));
  if (block == nullptr) {
    freepartition(g, pool);
    return 1;
  }
  int32_t* grown = block;
  int32_t* queue = block + n;
  int32_t* best = block + 2 * static_cast<int64_t>(n);
  int32_t* scratch = block + 3 * static_cast<int64_t>(n);
  int64_t bestsep = -1;
  for (int32_t t = 0; t < kGrowTries; ++t) {
    growandrefine(ctrl, g, targets, limit, grown, queue);
    std::memcpy(g->where, grown, sizeof(int32_t) * n);
    separatorfromcut(g, scratch);
    nodeparams(g);
    refine(g, kEdgePasses, 2, false, limit, space);
    if (bestsep < 0 || g->pwgts[2] < bestsep) {
      bestsep = g->pwgts[2];
      std::memcpy(best, g->where, sizeof(int32_t) * n);
    }
  }
  std::memcpy(g->where, best, sizeof(int32_t) * n);
  nodeparams(g);
  pool->free(pool, block);
  return 0;
}

// Bounds of the two parts: the unbalance factor times each target.
void limits(const OrdCtrl* ctrl, const int32_t* targets, double* limit) {
  const double factor = std::max(ctrl->ubfactor, 1.0);
  limit[0] = factor * targets[0];
  limit[1] = factor * targets[1];
}

// One run: coarsen, bisect the coarsest graph, separator from the cut,
// refine and project back to `graph`.  `level` counts matchings over runs.
int32_t onerun(OrdCtrl* ctrl, OrdGraph* graph, const int32_t* targets, int32_t degree,
               int32_t* level) {
  ZvPool* pool = ordpool(ctrl);
  const int32_t n = graph->nvtxs;
  int32_t target = n / 32;
  if (target > 100) target = 100;
  else if (target < 40) target = n >= 40 ? 40 : std::min(n, 5);
  ctrl->coarsento = target;
  ctrl->maxvwgt = static_cast<int32_t>(1.6 * ((targets[0] + targets[1]) / target));
  double limit[2];
  limits(ctrl, targets, limit);

  // --- coarsening
  OrdGraph* g = graph;
  for (;;) {
    int32_t rc = matchandcontract(ctrl, g, *level > 0);
    if (rc != 0) {
      freechain(graph, pool);
      return rc;
    }
    g = g->coarser;
    if (g->nvtxs >= kStallShrink * ctrl->nvtxs && degree < kStallDegree) {
      freechain(graph, pool);
      return kOrdStalled;
    }
    ++*level;
    if (g->nvtxs <= target || g->nvtxs >= kStallShrink * g->finer->nvtxs ||
        g->nedges <= g->nvtxs / 2 || stopped(ctrl)) {
      break;
    }
  }

  // --- the coarsest graph: bisected, its separator refined
  RefineSpace space{};
  if (newrefinespace(ctrl, n, &space) != 0) {
    freechain(graph, pool);
    return 1;
  }
  struct SpaceGuard {
    ZvPool* pool;
    int32_t* block;
    ~SpaceGuard() {
      if (block != nullptr) pool->free(pool, block);
    }
  } guard{pool, space.block};
  int32_t rc = initbisect(ctrl, g, targets, limit, &space);
  if (rc != 0) {
    freechain(graph, pool);
    return rc;
  }
  if (stopped(ctrl)) {
    freechain(graph, pool);
    return kOrdStopped;
  }

  // --- back up, level by level
  for (;;) {
    rc = refine(g, 1, 1, true, limit, &space);
    if (rc == 0) rc = refine(g, 8, 1, false, limit, &space);
    if (rc != 0) {
      freechain(graph, pool);
      return rc;
    }
    if (g == graph) break;
    OrdGraph* fine = g->finer;
    if (allocpartition(fine, pool) != 0) {
      freechain(graph, pool);
      return 1;
    }
    for (int32_t v = 0; v < fine->nvtxs; ++v) fine->where[v] = g->where[fine->cmap[v]];
    freecoarse(g, pool);
    fine->coarser = nullptr;
    g = fine;
    nodeparams(g);
    if (stopped(ctrl)) {
      freechain(graph, pool);
      return 0;
    }
  }
  return 0;
}

}  // namespace

int32_t ordnodebisect(OrdCtrl* ctrl, OrdGraph* graph, const int32_t* targets) {
  ZvPool* pool = ordpool(ctrl);
  const int32_t n = graph->nvtxs;
  const int32_t degree = n > 0 ? graph->nedges / n : 0;
  const int32_t runs = ctrl->nruns >= 2 && n >= kTwoRunMinimum ? 2 : 1;
  int32_t level = 0;
  if (runs == 1) {
    int32_t rc = onerun(ctrl, graph, targets, degree, &level);
    if (rc != 0 && rc != kOrdStopped) freepartition(graph, pool);
    return rc;
  }

  // --- two runs: the better separator is kept on the work space (or in a
  // block of its own when the run has none)
  int32_t* best = ordwspacepush(ctrl, n);
  const bool pushed = best != nullptr;
  if (!pushed) best = allocints(pool, n);
  if (best == nullptr) return 1;
  auto done = [&](int32_t rc) {
    if (pushed) ordwspacepop(ctrl, n); else pool->free(pool, best);
    return rc;
  };
  int32_t bestcut = -1;
  for (int32_t run = 0; run < runs; ++run) {
    int32_t rc = onerun(ctrl, graph, targets, degree, &level);
    if (rc != 0) {
      freepartition(graph, pool);
      return done(rc);
    }
    if (stopped(ctrl)) {
      // The caller tests the stop word and releases the graph.
      return done(0);
    }
    if (run == 0 || graph->mincut < bestcut) {
      bestcut = graph->mincut;
      std::memcpy(best, graph->where, sizeof(int32_t) * n);
    }
    freepartition(graph, pool);
    if (bestcut == 0) break;
  }
  if (allocpartition(graph, pool) != 0) return done(1);
  std::memcpy(graph->where, best, sizeof(int32_t) * n);
  nodeparams(graph);
  return done(0);
}

}  // namespace omb::order
