// Nested dissection: separators take the highest free positions, the parts
// (or the connected components outside the separator) are dissected again
// until they are small enough for the minimum-degree ordering.
#include <algorithm>
#include <cstring>

#include "include/zvhost.h"
#include "sparse/order/order.h"

namespace omb::order {

namespace {

// A two-part split dissects parts above this size, a component split
// components of at least this size.
constexpr int32_t kLeafSize = 200;

ZvPool* poolof(const OrdCtrl* ctrl) { return ordpool(ctrl); }

// Polled between the steps of a dissection; a run without a task can't be stopped.
bool stopped(const OrdCtrl* ctrl) { return ctrl->task != nullptr && ctrl->task->stopword == 1; }

// A count of zero still asks for one integer, so callers can treat a null result as a failed
// allocation, even for an empty part.
int32_t* allocints(ZvPool* pool, int64_t count) {
  uint64_t bytes = static_cast<uint64_t>(count > 0 ? count : 1) * sizeof(int32_t);
  return static_cast<int32_t*>(pool->alloc(pool, bytes, 0));
}

}  // namespace

// Copies the part of g spanned by members, where local vertex j is members[j]. Only the map slots
// of the members are written, so one map serves several calls without being cleared. Neighbours
// outside the separator must be members too, or the renumbering would read a slot this call never
// set. On failure nothing stays allocated and 1 is returned.
int32_t ordsubgraph(OrdCtrl* ctrl, const OrdGraph* g, const int32_t* members, int32_t m,
                    bool edgeweights, int32_t* map, OrdGraph* sub) {
  ZvPool* pool = poolof(ctrl);
  std::memset(sub, 0, sizeof(OrdGraph));
  sub->mincut = -1;
  // In label mode a part this small becomes a leaf, and a leaf then needs only its global numbers.
  // The graph arrays, adjwgt among them, stay null.
  if (ctrl->dolabels != 0 && m < kLeafSize) {
    sub->nvtxs = m;
    sub->label = allocints(pool, m);
    if (sub->label == nullptr) return 1;
    for (int32_t j = 0; j < m; ++j) sub->label[j] = g->label[members[j]];
    return 0;
  }
  int64_t entries = 0;
  for (int32_t j = 0; j < m; ++j) {
    map[members[j]] = j;
    entries += g->xadj[members[j] + 1] - g->xadj[members[j]];
  }
  // One block holds m + 1 offsets, three arrays of m and the neighbour lists, doubled when there
  // are edge weights: m = 3 with 4 entries and weights takes 13 + 8 = 21. The entries are counted
  // before separator neighbours are dropped, so this is an upper bound.
  const int64_t blocksize = 4 * static_cast<int64_t>(m) + 1 + entries + (edgeweights ? entries : 0);
  sub->graphmem = allocints(pool, blocksize);
  sub->label = allocints(pool, m);
  if (sub->graphmem == nullptr || sub->label == nullptr) {
    if (sub->graphmem != nullptr) pool->free(pool, sub->graphmem);
    if (sub->label != nullptr) pool->free(pool, sub->label);
    sub->graphmem = nullptr;
    sub->label = nullptr;
    return 1;
  }
  int32_t* p = sub->graphmem;
  sub->xadj = p;
  p += m + 1;
  sub->vwgt = p;
  p += m;
  sub->adjwgtsum = p;
  p += m;
  sub->cmap = p;
  p += m;
  sub->adjncy = p;
  p += entries;
  // A null adjwgt also marks the subgraph as a leaf for the component loop in ordnesteddiss.
  sub->adjwgt = edgeweights ? p : nullptr;

  // Neighbours in the separator (part 2) are dropped; a vertex with none
  // keeps its whole list.
  int32_t count = 0;
  sub->xadj[0] = 0;
  for (int32_t j = 0; j < m; ++j) {
    int32_t v = members[j];
    int32_t begin = count;
    for (int32_t q = g->xadj[v]; q < g->xadj[v + 1]; ++q) {
      int32_t u = g->adjncy[q];
      if (g->where == nullptr || g->where[u] != 2) sub->adjncy[count++] = u;
    }
    sub->vwgt[j] = g->vwgt[v];
    sub->label[j] = g->label[v];
    sub->adjwgtsum[j] = count - begin;
    sub->xadj[j + 1] = count;
  }
  // Until here the lists hold vertex numbers of g; map turns them into local ones.
  for (int32_t q = 0; q < count; ++q) sub->adjncy[q] = map[sub->adjncy[q]];
  sub->nvtxs = m;
  sub->nedges = count;
  if (edgeweights) {
    // Edge weights of g are not carried over: with unit weights the sum stored in adjwgtsum is
    // simply the vertex's degree.
    for (int32_t q = 0; q < count; ++q) sub->adjwgt[q] = 1;
  }
  return 0;
}

namespace {

// Releases a subgraph's graph memory and global numbers (a leaf's blocks).
void releasesub(OrdGraph* g, ZvPool* pool) { ordfreegraph(g, pool); }

// Minimum-degree ordering of a leaf: positions bound - n .. bound - 1.
int32_t orderleaf(OrdCtrl* ctrl, const OrdGraph* g, int32_t* order, int32_t bound) {
  const int32_t n = g->nvtxs;
  if (n == 0) return 0;
  if (n == 1) {
    order[g->label[0]] = bound - 1;
    return 0;
  }
  ZvPool* pool = poolof(ctrl);
  const int64_t nnz = g->xadj[n];
  // The lists get n + nnz / 5 + 1 spare slots beyond the entries: n = 100 and nnz = 500 give 701.
  const int64_t cap = nnz + n + nnz / 5 + 1;
  int32_t* block = allocints(pool, cap + 12 * static_cast<int64_t>(n) + 2);
  if (block == nullptr) return 1;
  int32_t* lists = block;
  int32_t* start = lists + cap;
  int32_t* len = start + n + 1;
  int32_t* size = len + n;
  int32_t* next = size + n;
  int32_t* prev = next + n;
  int32_t* head = prev + n;
  int32_t* nelem = head + n + 1;
  int32_t* degree = nelem + n;
  int32_t* mark = degree + n;
  std::copy(g->xadj, g->xadj + n + 1, start);
  std::copy(g->adjncy, g->adjncy + nnz, lists);
  for (int32_t v = 0; v < n; ++v) len[v] = g->xadj[v + 1] - g->xadj[v];
  int32_t rc = ordmindeg(n, start, lists, len, cap, nnz, size, next, prev, head, nelem, degree, mark,
                         0, 1, 1, ctrl->task);
  if (rc == 0) {
    // After the ordering next[v] is read as the zero-based position of v: with bound = 50 and n =
    // 10, 0 maps to 40 and 9 to 49.
    for (int32_t v = 0; v < n; ++v) order[g->label[v]] = bound - n + next[v];
  }
  pool->free(pool, block);
  return rc;
}

// A leaf: ordered directly, or labelled in domain mode; its blocks released.
int32_t leaf(OrdCtrl* ctrl, OrdGraph* g, int32_t* order, int32_t bound) {
  int32_t rc = 0;
  if (g->nvtxs > 0) {
    if (ctrl->dolabels != 0) {
      // The whole leaf shares one label. An empty leaf uses up no number.
      for (int32_t v = 0; v < g->nvtxs; ++v) ctrl->labels[g->label[v]] = ctrl->leafcounter;
      ++ctrl->leafcounter;
    } else {
      rc = orderleaf(ctrl, g, order, bound);
    }
  }
  // Released on failure as well, so a caller must not release a graph again once it has passed it
  // here.
  releasesub(g, poolof(ctrl));
  return rc;
}

}  // namespace

int32_t ordsplitcomps(OrdCtrl* ctrl, OrdGraph* graph, OrdGraph* comps, int32_t ncomps,
                      const int32_t* starts, const int32_t* members) {
  ZvPool* pool = poolof(ctrl);
  // The renumbering map lives on the work-space stack (a block of its own
  // when the run has no work space).
  const int64_t n = graph->nvtxs;
  // The push must be matched by a pop of the same size on each way out, which dropmap takes care
  // of.
  int32_t* map = ordwspacepush(ctrl, n);
  const bool pushed = map != nullptr;
  if (!pushed) map = allocints(pool, n);
  if (map == nullptr) {
    for (int32_t c = 0; c < ncomps; ++c) std::memset(&comps[c], 0, sizeof(OrdGraph));
    return 1;
  }
  auto dropmap = [&]() {
    if (pushed) ordwspacepop(ctrl, n); else pool->free(pool, map);
  };
  for (int32_t c = 0; c < ncomps; ++c) {
    const int32_t m = starts[c + 1] - starts[c];
    // Weights are requested only for components large enough to be dissected again; the caller
    // tells the two kinds apart by this.
    if (ordsubgraph(ctrl, graph, members + starts[c], m, m >= kLeafSize, map, &comps[c]) != 0) {
      // Component c has already dropped its own blocks, so only the earlier ones are released; the
      // rest are zeroed because they were never built.
      for (int32_t d = 0; d < c; ++d) releasesub(&comps[d], pool);
      for (int32_t d = c; d < ncomps; ++d) std::memset(&comps[d], 0, sizeof(OrdGraph));
      dropmap();
      return 1;
    }
  }
  dropmap();
  return 0;
}

// Builds the subgraphs of sides 0 and 1 from graph->where, with vertices in increasing order. On
// failure neither part is left holding memory.
int32_t ordsplitsep(OrdCtrl* ctrl, const OrdGraph* graph, OrdGraph* part0, OrdGraph* part1) {
  ZvPool* pool = poolof(ctrl);
  const int32_t n = graph->nvtxs;
  OrdGraph* parts[2] = {part0, part1};
  std::memset(part0, 0, sizeof(OrdGraph));
  std::memset(part1, 0, sizeof(OrdGraph));
  int32_t* members = allocints(pool, n);
  int32_t* map = allocints(pool, n);
  int32_t rc = (members == nullptr || map == nullptr) ? 1 : 0;
  for (int32_t side = 0; side < 2 && rc == 0; ++side) {
    int32_t m = 0;
    for (int32_t v = 0; v < n; ++v) {
      if (graph->where[v] == side) members[m++] = v;
    }
    rc = ordsubgraph(ctrl, graph, members, m, true, map, parts[side]);
    if (rc != 0 && side == 1) releasesub(part0, pool);
  }
  if (members != nullptr) pool->free(pool, members);
  if (map != nullptr) pool->free(pool, map);
  return rc;
}

// Fills positions last - n to last - 1 of order and takes over the blocks of graph, which are
// released on success, failure and stop alike. They go as soon as the parts are copied out, so
// deeper levels don't keep their ancestors' graphs in memory. In label mode order is not written
// and last has no effect.
int32_t ordnesteddiss(OrdCtrl* ctrl, OrdGraph* graph, int32_t* order, int32_t last) {
  ZvPool* pool = poolof(ctrl);
  const int32_t n = graph->nvtxs;

  // --- bisection
  int64_t total = 0;
  for (int32_t v = 0; v < n; ++v) total += graph->vwgt[v];
  int32_t targets[2] = {static_cast<int32_t>(total / 2), static_cast<int32_t>(total - total / 2)};
  int32_t rc = ordnodebisect(ctrl, graph, targets);
  if (rc != 0 || stopped(ctrl)) {
    ordfreegraph(graph, pool);
    return rc != 0 ? rc : kOrdStopped;
  }

  // --- the separator takes the top of the range
  const int32_t nsep = graph->nbnd;
  if (ctrl->dolabels == 0) {
    for (int32_t i = 0; i < nsep; ++i) {
      int32_t v = graph->label[graph->bndind[i]];
      // With last = 100 and three separator vertices, these get 99, 98 and 97, and the parts share
      // what lies below 97.
      order[v] = last - 1 - i;
      ctrl->seplist[ctrl->nseps + i] = v;
    }
    ctrl->nseps += nsep;
    last -= nsep;
  } else {
    // Separator labels count down from the top of the range while leaf labels count up, and the
    // enclosing separator is numbered before those nested in it.
    ++ctrl->sepcounter;
    for (int32_t i = 0; i < nsep; ++i) {
      ctrl->labels[graph->label[graph->bndind[i]]] = ctrl->nvtxs - ctrl->sepcounter;
    }
  }

  if (ctrl->docomps != 0) {
    // --- connected components outside the separator
    int32_t* touched = ctrl->compwork;
    int32_t* cstarts = touched + n;
    int32_t* cmembers = cstarts + n + 1;
    int32_t k = ordfindcomps(graph, touched, cstarts, cmembers);
    auto* comps = static_cast<OrdGraph*>(pool->alloc(pool, sizeof(OrdGraph) * k, 0));
    if (comps == nullptr || stopped(ctrl)) {
      if (comps != nullptr) pool->free(pool, comps);
      ordfreegraph(graph, pool);
      return comps == nullptr ? 1 : kOrdStopped;
    }
    // The components must be copied out before any recursion, because nested calls overwrite the
    // same ctrl->compwork that holds cstarts and cmembers.
    rc = ordsplitcomps(ctrl, graph, comps, k, cstarts, cmembers);
    ordfreegraph(graph, pool);
    if (rc != 0 || stopped(ctrl)) {
      // After a failure ordsplitcomps has already cleaned up; only a stop leaves finished
      // components to release.
      if (rc == 0) {
        for (int32_t c = 0; c < k; ++c) releasesub(&comps[c], pool);
      }
      pool->free(pool, comps);
      return rc != 0 ? rc : kOrdStopped;
    }
    int32_t used = 0;
    for (int32_t c = 0; c < k; ++c) {
      // Read now, since the call below releases the component.
      const int32_t m = comps[c].nvtxs;
      if (comps[c].adjwgt == nullptr) {
        rc = leaf(ctrl, &comps[c], order, last - used);
      } else {
        // Components fill the range downwards: with last = 97 and sizes 40 and 57, the first gets
        // 57 to 96 and the second 0 to 56.
        rc = ordnesteddiss(ctrl, &comps[c], order, last - used);
      }
      if (rc != 0) {
        // Component c was released by the call that failed, so the clean-up starts after it.
        for (int32_t d = c + 1; d < k; ++d) releasesub(&comps[d], pool);
        pool->free(pool, comps);
        return rc;
      }
      used += m;
    }
    pool->free(pool, comps);
    return 0;
  }

  // --- two parts
  OrdGraph parts[2];
  rc = ordsplitsep(ctrl, graph, &parts[0], &parts[1]);
  ordfreegraph(graph, pool);
  if (rc != 0) return rc;
  if (stopped(ctrl)) {
    releasesub(&parts[0], pool);
    releasesub(&parts[1], pool);
    return kOrdStopped;
  }
  // Kept for placing part 1, as ordering part 0 releases that subgraph.
  const int32_t n0 = parts[0].nvtxs;
  rc = n0 > kLeafSize ? ordnesteddiss(ctrl, &parts[0], order, last) : leaf(ctrl, &parts[0], order, last);
  if (rc != 0) {
    // Part 1 was never handed on: its blocks are released here.
    releasesub(&parts[1], pool);
    return rc;
  }
  if (parts[1].nvtxs > kLeafSize) return ordnesteddiss(ctrl, &parts[1], order, last - n0);
  return leaf(ctrl, &parts[1], order, last - n0);
}

}  // namespace omb::order
