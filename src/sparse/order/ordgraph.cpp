// The ordering graph of the nested dissection: set-up with dense vertices set
// aside, compression of indistinguishable vertices, and the components left
// when a separator is removed.
#include <cstring>

#include "include/zvhost.h"
#include "sparse/order/order.h"

namespace omb::order {

namespace {

int32_t* allocints(ZvPool* pool, int64_t count) {
  uint64_t bytes = static_cast<uint64_t>(count > 0 ? count : 1) * sizeof(int32_t);
  return static_cast<int32_t*>(pool->alloc(pool, bytes, 0));
}

// Carves the graph memory block of nedges + 3m ints and fills the weights.
int32_t carve(OrdGraph* g, int32_t m, int32_t nedges_bound, ZvPool* pool) {
  g->graphmem = allocints(pool, static_cast<int64_t>(nedges_bound) + 3 * static_cast<int64_t>(m));
  if (g->graphmem == nullptr) return 1;
  g->vwgt = g->graphmem;
  g->adjwgtsum = g->graphmem + m;
  g->cmap = g->graphmem + 2 * static_cast<int64_t>(m);
  g->adjwgt = g->graphmem + 3 * static_cast<int64_t>(m);
  return 0;
}

int32_t finish(OrdGraph* g, ZvPool* pool) {
  const int32_t m = g->nvtxs;
  for (int32_t v = 0; v < m; ++v) {
    g->vwgt[v] = 1;
    g->adjwgtsum[v] = g->xadj[v + 1] - g->xadj[v];
  }
  for (int32_t k = 0; k < g->nedges; ++k) g->adjwgt[k] = 1;
  g->label = allocints(pool, m);
  if (g->label == nullptr) return 1;
  for (int32_t v = 0; v < m; ++v) g->label[v] = v;
  return 0;
}

}  // namespace

int32_t ordsetupgraph(OrdGraph* graph, int32_t n, int32_t* starts, int32_t* list, int32_t* maps,
                      double densefactor, const int32_t* /*weights*/, ZvPool* pool) {
  // --- threshold; an empty graph has no mean degree to scale
  const int32_t ratio = n > 0 ? starts[n] / n : 0;
  const double threshold = ratio > 0 ? densefactor * ratio : densefactor;
  int32_t* kept = maps;
  int32_t* vmap = maps + n;
  int32_t m = 0, nd = 0;
  int64_t keptdegree = 0;
  for (int32_t v = 0; v < n; ++v) {
    int32_t d = starts[v + 1] - starts[v];
    if (static_cast<double>(d) >= threshold) {
      ++nd;
      vmap[v] = n - nd;
      kept[n - nd] = v;
    } else {
      vmap[v] = m;
      kept[m] = v;
      ++m;
      keptdegree += d;
    }
  }

  // --- the record
  int32_t nbnd = graph->nbnd;
  std::memset(graph, 0, sizeof(OrdGraph));
  graph->nbnd = nbnd;
  graph->mincut = -1;
  graph->xadj = starts;
  graph->adjncy = list;

  if (nd == 0) {
    graph->nvtxs = n;
    graph->nedges = n > 0 ? starts[n] : 0;
    if (carve(graph, n, graph->nedges, pool) != 0) return 1;
    return finish(graph, pool);
  }

  // --- dense vertices set aside: compact the kept adjacency in place
  const int32_t total = starts[n];
  double estimate = static_cast<double>(nd) * (nd - 1) + (2.0 * keptdegree - total);
  int32_t bound = estimate < static_cast<double>(keptdegree) ? static_cast<int32_t>(estimate)
                                                             : static_cast<int32_t>(keptdegree);
  graph->nvtxs = m;
  graph->nedges = bound;
  if (carve(graph, m, bound, pool) != 0) return 1;
  int32_t w = 0, k = 0;
  for (int32_t v = 0; v < n; ++v) {
    int32_t begin = starts[v], end = starts[v + 1];  // read before starts[k] is written
    if (vmap[v] >= m) continue;
    starts[k++] = w;
    for (int32_t p = begin; p < end; ++p) {
      int32_t u = vmap[list[p]];
      if (u < m) list[w++] = u;
    }
  }
  starts[m] = w;
  if (w > bound) return 2;
  graph->nedges = w;
  return finish(graph, pool);
}

void ordcompress(OrdGraph* graph, int32_t* groupstarts, int32_t* members, int32_t* scratch) {
  const int32_t m = graph->nvtxs;
  int32_t* xadj = graph->xadj;
  int32_t* adj = graph->adjncy;
  int32_t* mark = scratch;
  int32_t* group = scratch + m;
  int32_t* key = scratch + 2 * static_cast<int64_t>(m);
  for (int32_t v = 0; v < m; ++v) {
    mark[v] = -1;
    group[v] = -1;
    uint32_t sum = static_cast<uint32_t>(v);
    for (int32_t p = xadj[v]; p < xadj[v + 1]; ++p) sum += static_cast<uint32_t>(adj[p]);
    key[v] = static_cast<int32_t>(sum);
  }

  // --- groups of vertices with v's closed neighbourhood, v the first
  groupstarts[0] = 0;
  int32_t q = 0, l = 0;
  for (int32_t v = 0; v < m; ++v) {
    if (group[v] != -1) continue;
    mark[v] = v;
    for (int32_t p = xadj[v]; p < xadj[v + 1]; ++p) mark[adj[p]] = v;
    group[v] = q;
    members[l++] = v;
    const int32_t degv = xadj[v + 1] - xadj[v];
    for (int32_t p = xadj[v]; p < xadj[v + 1]; ++p) {
      int32_t u = adj[p];
      if (group[u] != -1 || key[u] != key[v] || xadj[u + 1] - xadj[u] != degv) continue;
      bool same = true;
      for (int32_t r = xadj[u]; r < xadj[u + 1] && same; ++r) same = mark[adj[r]] == v;
      if (!same) continue;
      group[u] = q;
      members[l++] = u;
    }
    groupstarts[++q] = l;
  }
  if (static_cast<double>(q) >= 0.85 * m) return;

  // --- rewrite the graph over its groups
  for (int32_t v = 0; v < m; ++v) mark[v] = -1;
  // Weights of the groups are summed first: vwgt[g] is overwritten while
  // later members' weights are still needed.
  for (int32_t g = 0; g < q; ++g) {
    int32_t sum = 0;
    for (int32_t s = groupstarts[g]; s < groupstarts[g + 1]; ++s) sum += graph->vwgt[members[s]];
    key[g] = sum;
  }
  // The first members' lists are read while the compressed lists are
  // written over the same arrays: the g-th first member is at least g, and
  // the lists written so far are no longer than the lists of the vertices
  // before it, so nothing is overwritten before it is read.
  int32_t count = 0;
  for (int32_t g = 0; g < q; ++g) {
    int32_t r = members[groupstarts[g]];
    int32_t begin = xadj[r], end = xadj[r + 1];
    mark[g] = g;
    graph->vwgt[g] = key[g];
    xadj[g] = count;
    for (int32_t p = begin; p < end; ++p) {
      int32_t h = group[adj[p]];
      if (mark[h] != g) {
        adj[count++] = h;
        mark[h] = g;
      }
    }
  }
  xadj[q] = count;
  graph->nvtxs = q;
  graph->nedges = count;
  for (int32_t g = 0; g < q; ++g) {
    graph->adjwgtsum[g] = xadj[g + 1] - xadj[g];
    graph->label[g] = g;
  }
}

int32_t ordfindcomps(const OrdGraph* graph, int32_t* touched, int32_t* cstarts, int32_t* members) {
  const int32_t m = graph->nvtxs;
  const int32_t b = graph->nbnd;
  for (int32_t v = 0; v < m; ++v) touched[v] = 0;
  for (int32_t k = 0; k < b; ++k) touched[graph->bndind[k]] = 1;
  if (b == m) {
    cstarts[0] = 0;
    cstarts[1] = 0;
    return 1;
  }
  int32_t seed = 0;
  while (touched[seed] != 0) ++seed;
  members[0] = seed;
  touched[seed] = 1;
  cstarts[0] = 0;
  int32_t head = 0, tail = 1, comp = 0, done = 0;
  while (done < m - b) {
    if (head == tail) {
      cstarts[++comp] = done;
      while (touched[seed] != 0) ++seed;
      members[tail++] = seed;
      touched[seed] = 1;
    }
    int32_t v = members[head++];
    ++done;
    for (int32_t p = graph->xadj[v]; p < graph->xadj[v + 1]; ++p) {
      int32_t u = graph->adjncy[p];
      if (touched[u] == 0) {
        touched[u] = 1;
        members[tail++] = u;
      }
    }
  }
  cstarts[comp + 1] = done;
  return comp + 1;
}

void ordfreegraph(OrdGraph* graph, ZvPool* pool) {
  if (graph->graphmem != nullptr) pool->free(pool, graph->graphmem);
  if (graph->partmem != nullptr) pool->free(pool, graph->partmem);
  if (graph->label != nullptr) pool->free(pool, graph->label);
  graph->graphmem = nullptr;
  graph->partmem = nullptr;
  graph->label = nullptr;
}

}  // namespace omb::order
