// From the incidence of a solved model to its blocks: a maximum matching of
// equations (rows) with variables (columns) by a greedy start completed in
// phases of augmenting paths; the under-determined part (what an unmatched
// variable reaches by alternating paths), the over-determined part (what an
// unmatched equation reaches) and the square part between them; the blocks
// of each part (connected components in the under- and over-determined
// parts, strongly connected components of the variable dependencies in the
// square part); and the set of links between blocks.
//
// Every depth-first search here walks an explicit stack of frames, one per
// level, visiting neighbours in the same order as the plain recursive search
// would: a recursive chain of a hundred thousand equations is as deep as the
// chain, far beyond what a thread's stack holds.
#include <algorithm>
#include <cassert>
#include <cstring>

#include "frame/frame.h"
#include "frame/model.h"
#include "sim/simstruct.h"

namespace omb {
namespace {

constexpr int32_t kLowStart = 0x7fffffff;

template <class T>
T* take(ZvPool* pool, OmbModel* model, int64_t n) {
  return static_cast<T*>(ombpoolalloc(pool, sizeof(T) * static_cast<uint64_t>(n > 0 ? n : 1), model));
}

// ---------------------------------------------------------------------------
// Maximum matching
// ---------------------------------------------------------------------------

// Workspace of the augmenting-path searches: one frame per level (the
// column searched and the next of its entries to try) and the path of rows
// taken, both of room ncols + 1.
struct PathSearch {
  int32_t* framecol;
  int32_t* framepos;
  int32_t* path;
};

// Searches from unmatched column j for a free row along alternating paths
// (row visit marks shared by the phase).  On success flips the path and
// returns true.  The frames replace the recursion of "for each unvisited
// row i of the column: mark and push i; i free: done; else search from i's
// partner column; failed: pop i".
bool simaugpath(SimStructure* st, PathSearch* ws, int32_t j) {
  int32_t* partner = st->rowmatch.partner;
  int32_t* visited = st->rowmatch.visited;
  int32_t depth = 0;
  ws->framecol[0] = j;
  ws->framepos[0] = st->colstart[j];
  while (depth >= 0) {
    const int32_t c = ws->framecol[depth];
    bool descended = false;
    while (ws->framepos[depth] < st->colstart[c + 1]) {
      const int32_t i = st->colrows[ws->framepos[depth]++];
      if (visited[i] != 0) continue;
      visited[i] = 1;
      ws->path[depth] = i;
      if (partner[i] < 0) {
        // ---- flip the path: each row takes the column before it
        int32_t col = j;
        for (int32_t k = 0; k <= depth; ++k) {
          const int32_t row = ws->path[k];
          const int32_t before = partner[row];
          partner[row] = col;
          col = before;
        }
        st->rowmatch.matched += 1;
        return true;
      }
      ++depth;
      assert(depth <= st->ncols);
      ws->framecol[depth] = partner[i];
      ws->framepos[depth] = st->colstart[partner[i]];
      descended = true;
      break;
    }
    // An exhausted column: back to the level above, whose row is dropped
    // from the path by the next one written over it.
    if (!descended) --depth;
  }
  return false;
}

bool matching(OmbModel* model, SimStructure* st) {
  const int32_t nr = st->nrows, nc = st->ncols;
  SimMatching& rm = st->rowmatch;
  rm.partner = take<int32_t>(st->pool, model, nr);
  rm.visited = take<int32_t>(st->pool, model, nr);
  rm.size = nr;
  rm.matched = 0;
  st->unmatchedcols.items = take<int32_t>(st->pool, model, nc);
  int32_t* next = take<int32_t>(st->pool, model, nc);
  PathSearch ws{take<int32_t>(st->pool, model, nc + 1), take<int32_t>(st->pool, model, nc + 1),
                take<int32_t>(st->pool, model, nc + 1)};
  if (rm.partner == nullptr || rm.visited == nullptr || st->unmatchedcols.items == nullptr || next == nullptr ||
      ws.framecol == nullptr || ws.framepos == nullptr || ws.path == nullptr)
    return false;
  std::fill(rm.partner, rm.partner + nr, -1);
  st->unmatchedcols.count = 0;
  st->unmatchedcols.cursor = 0;

  // ---- greedy start: each column takes its first free row
  for (int32_t j = 0; j < nc; ++j) {
    bool taken = false;
    for (int32_t e = st->colstart[j]; e < st->colstart[j + 1]; ++e) {
      const int32_t i = st->colrows[e];
      if (rm.partner[i] >= 0) continue;
      rm.partner[i] = j;
      rm.matched += 1;
      taken = true;
      break;
    }
    if (!taken) st->unmatchedcols.items[st->unmatchedcols.count++] = j;
  }

  // ---- phases of augmenting paths, while a phase matches more
  for (;;) {
    std::fill(rm.visited, rm.visited + nr, 0);
    const int32_t before = rm.matched;
    int32_t nextcount = 0;
    for (int32_t k = 0; k < st->unmatchedcols.count; ++k) {
      const int32_t j = st->unmatchedcols.items[k];
      if (!simaugpath(st, &ws, j)) next[nextcount++] = j;
    }
    std::swap(st->unmatchedcols.items, next);
    st->unmatchedcols.count = nextcount;
    st->unmatchedcols.cursor = 0;
    if (rm.matched == before) break;
  }

  // ---- the same matching seen from the columns
  SimMatching& cm = st->colmatch;
  cm.partner = take<int32_t>(st->pool, model, nc);
  cm.visited = take<int32_t>(st->pool, model, nc);
  if (cm.partner == nullptr || cm.visited == nullptr) return false;
  cm.size = nc;
  cm.matched = rm.matched;
  std::fill(cm.partner, cm.partner + nc, -1);
  for (int32_t i = 0; i < nr; ++i)
    if (rm.partner[i] >= 0) cm.partner[rm.partner[i]] = i;
  return true;
}

// ---------------------------------------------------------------------------
// Under- and over-determined parts
// ---------------------------------------------------------------------------

// Labels everything that alternating paths reach from `start`: for each
// unvisited neighbour w of a node (adjacency starts/adj), mark w; when w has
// a partner x, label w and x and go on from x.  `frames` holds two words per
// level, room for twice the number of nodes on the start's side.
void simmarkpart(const int32_t* starts, const int32_t* adj, const int32_t* partner, int32_t* visited, int32_t start,
              int32_t* adjlabels, int32_t* partnerlabels, int32_t label, int32_t* frames) {
  int32_t depth = 0;
  frames[0] = start;
  frames[1] = starts[start];
  while (depth >= 0) {
    int32_t* f = frames + 2 * depth;
    const int32_t node = f[0];
    bool descended = false;
    while (f[1] < starts[node + 1]) {
      const int32_t w = adj[f[1]++];
      if (visited[w] != 0) continue;
      visited[w] = 1;
      const int32_t x = partner[w];
      if (x < 0) continue;
      partnerlabels[x] = label;
      adjlabels[w] = label;
      ++depth;
      frames[2 * depth] = x;
      frames[2 * depth + 1] = starts[x];
      descended = true;
      break;
    }
    if (!descended) --depth;
  }
}

bool parts(OmbModel* model, SimStructure* st) {
  const int32_t nr = st->nrows, nc = st->ncols;
  st->rowpart = take<int32_t>(st->pool, model, nr);
  st->colpart = take<int32_t>(st->pool, model, nc);
  int32_t* frames = take<int32_t>(st->pool, model, 2 * (int64_t{std::max(nr, nc)} + 1));
  if (st->rowpart == nullptr || st->colpart == nullptr || frames == nullptr) return false;

  // ---- under-determined: from each column left unmatched.  The row marks
  // are cleared once: a row met from an earlier column has had everything
  // it reaches labelled already, so sharing the marks labels the same set.
  std::fill(st->rowmatch.visited, st->rowmatch.visited + nr, 0);
  for (int32_t k = 0; k < st->unmatchedcols.count; ++k) {
    const int32_t j = st->unmatchedcols.items[k];
    st->colpart[j] = kSimPartUnder;
    simmarkpart(st->colstart, st->colrows, st->rowmatch.partner, st->rowmatch.visited, j, st->rowpart, st->colpart,
             kSimPartUnder, frames);
  }

  // ---- over-determined: from each row left unmatched
  std::fill(st->colmatch.visited, st->colmatch.visited + nc, 0);
  for (int32_t i = 0; i < nr; ++i) {
    if (st->rowmatch.partner[i] >= 0) continue;
    st->rowpart[i] = kSimPartOver;
    simmarkpart(st->rowstart, st->rowcols, st->colmatch.partner, st->colmatch.visited, i, st->colpart, st->rowpart,
             kSimPartOver, frames);
  }

  for (int32_t i = 0; i < nr; ++i) st->partrows[st->rowpart[i] + 1] += 1;
  for (int32_t j = 0; j < nc; ++j) st->partcols[st->colpart[j] + 1] += 1;
  return true;
}

// ---------------------------------------------------------------------------
// Block graphs
// ---------------------------------------------------------------------------

bool graphmaps(OmbModel* model, SimStructure* st, SimBlockGraph* g) {
  g->coltolocal = take<int32_t>(st->pool, model, st->ncols);
  g->rowtolocal = take<int32_t>(st->pool, model, st->nrows);
  if (g->coltolocal == nullptr || g->rowtolocal == nullptr) return false;
  std::fill(g->coltolocal, g->coltolocal + st->ncols, -1);
  std::fill(g->rowtolocal, g->rowtolocal + st->nrows, -1);
  return true;
}

// Parts -1 and 1: rows of the part, then its columns; an edge from each row
// to each of its columns in the part and back.
bool simpartgraph(OmbModel* model, SimStructure* st, int32_t part, SimBlockGraph* g) {
  if (!graphmaps(model, st, g)) return false;
  const int32_t r = st->partrows[part + 1], c = st->partcols[part + 1];
  g->rownodecount = r;
  g->nodecount = r + c;
  g->localtoglobal = take<int32_t>(st->pool, model, g->nodecount);
  g->adjstart = take<int32_t>(st->pool, model, int64_t{g->nodecount} + 1);
  g->adj = take<int32_t>(st->pool, model, 2 * int64_t{st->rowstart[st->nrows]});
  if (g->localtoglobal == nullptr || g->adjstart == nullptr || g->adj == nullptr) return false;
  int32_t node = 0;
  for (int32_t i = 0; i < st->nrows; ++i)
    if (st->rowpart[i] == part) {
      g->rowtolocal[i] = node;
      g->localtoglobal[node++] = i;
    }
  for (int32_t j = 0; j < st->ncols; ++j)
    if (st->colpart[j] == part) {
      g->coltolocal[j] = node;
      g->localtoglobal[node++] = st->nrows + j;
    }
  int32_t edges = 0;
  for (int32_t k = 0; k < g->nodecount; ++k) {
    g->adjstart[k] = edges;
    const int32_t global = g->localtoglobal[k];
    if (k < r) {
      for (int32_t e = st->rowstart[global]; e < st->rowstart[global + 1]; ++e)
        if (st->colpart[st->rowcols[e]] == part) g->adj[edges++] = g->coltolocal[st->rowcols[e]];
    } else {
      const int32_t j = global - st->nrows;
      for (int32_t e = st->colstart[j]; e < st->colstart[j + 1]; ++e)
        if (st->rowpart[st->colrows[e]] == part) g->adj[edges++] = g->rowtolocal[st->colrows[e]];
    }
  }
  g->adjstart[g->nodecount] = edges;
  return true;
}

// Part 0: a node per column; an edge c -> m when a row of column c is
// matched to another column m of the part (m's equation uses c).
bool simvargraph(OmbModel* model, SimStructure* st, SimBlockGraph* g) {
  if (!graphmaps(model, st, g)) return false;
  const int32_t n = st->partcols[1];
  g->nodecount = n;
  g->localtoglobal = take<int32_t>(st->pool, model, n);
  g->adjstart = take<int32_t>(st->pool, model, int64_t{n} + 1);
  g->adj = take<int32_t>(st->pool, model, st->rowstart[st->nrows]);
  if (g->localtoglobal == nullptr || g->adjstart == nullptr || g->adj == nullptr) return false;
  int32_t node = 0;
  for (int32_t j = 0; j < st->ncols; ++j)
    if (st->colpart[j] == kSimPartSquare) {
      g->coltolocal[j] = node;
      g->localtoglobal[node++] = j;
    }
  int32_t edges = 0;
  for (int32_t k = 0; k < n; ++k) {
    g->adjstart[k] = edges;
    const int32_t c = g->localtoglobal[k];
    for (int32_t e = st->colstart[c]; e < st->colstart[c + 1]; ++e) {
      const int32_t row = st->colrows[e];
      const int32_t m = st->rowmatch.partner[row];
      if (m >= 0 && m != c && st->rowpart[row] == kSimPartSquare) g->adj[edges++] = g->coltolocal[m];
    }
    const int32_t matched = st->colmatch.partner[c];
    if (matched >= 0) g->rowtolocal[matched] = k;
  }
  g->adjstart[n] = edges;
  return true;
}

// ---------------------------------------------------------------------------
// Strongly connected components
// ---------------------------------------------------------------------------

// The component search over the whole graph, depth first with explicit
// frames (node, next edge) in place of the recursion: a node's component is
// closed when its low link equals its visit index, so every component is
// numbered after the components it reaches.  The nodes are then sorted by
// component (`simcmpcomp`).
// Two nodes by their components: a's minus b's.
int32_t simcmpcomp(const void* a, const void* b) {
  return static_cast<const SimBlockNode*>(a)->comp - static_cast<const SimBlockNode*>(b)->comp;
}

bool simscc(OmbModel* model, SimStructure* st, SimBlockGraph* g) {
  const int32_t n = g->nodecount;
  g->nodes = take<SimBlockNode>(st->pool, model, n);
  g->nodecomp = take<int32_t>(st->pool, model, n);
  int32_t* stack = take<int32_t>(st->pool, model, n);
  int32_t* framenode = take<int32_t>(st->pool, model, n);
  int32_t* frameedge = take<int32_t>(st->pool, model, n);
  if (g->nodes == nullptr || g->nodecomp == nullptr || stack == nullptr || framenode == nullptr ||
      frameedge == nullptr)
    return false;
  SimBlockNode* nd = g->nodes;
  for (int32_t k = 0; k < n; ++k) nd[k] = SimBlockNode{k, -1, kLowStart, 0, -1};
  int32_t visits = 0, comps = 0, top = 0;
  auto enter = [&](int32_t v, int32_t depth) {
    nd[v].visit = nd[v].low = visits++;
    stack[top++] = v;
    nd[v].onstack = 1;
    framenode[depth] = v;
    frameedge[depth] = g->adjstart[v];
  };
  for (int32_t k = 0; k < n; ++k) {
    if (nd[k].visit != -1) continue;
    int32_t depth = 0;
    enter(k, 0);
    while (depth >= 0) {
      const int32_t v = framenode[depth];
      if (frameedge[depth] < g->adjstart[v + 1]) {
        const int32_t w = g->adj[frameedge[depth]++];
        if (nd[w].visit == -1) {
          enter(w, ++depth);
        } else if (nd[w].onstack != 0) {
          nd[v].low = std::min(nd[v].low, nd[w].visit);
        }
        continue;
      }
      // ---- v is done: close its component, then hand its low link up
      if (nd[v].low == nd[v].visit) {
        int32_t w;
        do {
          w = stack[--top];
          nd[w].onstack = 0;
          nd[w].comp = comps;
        } while (w != v);
        ++comps;
      }
      --depth;
      if (depth >= 0) {
        const int32_t parent = framenode[depth];
        nd[parent].low = std::min(nd[parent].low, nd[v].low);
      }
    }
  }
  assert(top == 0);
  for (int32_t k = 0; k < n; ++k) g->nodecomp[k] = nd[k].comp;
  std::stable_sort(nd, nd + n, [](const SimBlockNode& a, const SimBlockNode& b) { return simcmpcomp(&a, &b) < 0; });
  g->compcount = n > 0 ? nd[n - 1].comp + 1 : 0;
  return true;
}

// ---------------------------------------------------------------------------
// Links between blocks
// ---------------------------------------------------------------------------

bool simblocklinks(OmbModel* model, SimStructure* st) {
  const int32_t nnz = st->rowstart[st->nrows];
  SimBlockLink* all = take<SimBlockLink>(st->pool, model, nnz);
  if (all == nullptr) return false;
  int32_t count = 0;
  for (int32_t r = 0; r < st->nrows; ++r) {
    const int32_t p = st->rowpart[r];
    const SimBlockGraph* gp = simpartgraphof(st, p);
    const int32_t b = gp->nodecomp[gp->rowtolocal[r]];
    for (int32_t e = st->rowstart[r]; e < st->rowstart[r + 1]; ++e) {
      const int32_t c = st->rowcols[e];
      const int32_t q = st->colpart[c];
      const SimBlockGraph* gq = simpartgraphof(st, q);
      all[count++] = SimBlockLink{p, b, q, gq->nodecomp[gq->coltolocal[c]]};
    }
  }
  auto less = [](const SimBlockLink& a, const SimBlockLink& b) {
    if (a.eqpart != b.eqpart) return a.eqpart < b.eqpart;
    if (a.eqblock != b.eqblock) return a.eqblock < b.eqblock;
    if (a.varpart != b.varpart) return a.varpart < b.varpart;
    return a.varblock < b.varblock;
  };
  auto same = [](const SimBlockLink& a, const SimBlockLink& b) {
    return a.eqpart == b.eqpart && a.eqblock == b.eqblock && a.varpart == b.varpart && a.varblock == b.varblock;
  };
  std::sort(all, all + count, less);
  st->linkcount = static_cast<int32_t>(std::unique(all, all + count, same) - all);
  st->links = all;
  return true;
}

}  // namespace

const SimBlockGraph* simpartgraphof(const SimStructure* st, int32_t part) {
  return part < 0 ? &st->undergraph : part == 0 ? &st->squaregraph : &st->overgraph;
}

int32_t simglobalblock(const SimStructure* st, int32_t part, int32_t comp) {
  if (part < 0) return comp;
  if (part == 0) return st->undergraph.compcount + comp;
  return st->undergraph.compcount + st->squaregraph.compcount + comp;
}

int32_t simcellcode(int32_t p, int32_t q) {
  if (p != q) return kSimCellMixed;
  return p < 0 ? kSimCellUnder : p == 0 ? kSimCellSquare : kSimCellOver;
}

bool simstructsolve(OmbModel* model, SimStructure* st) {
  if (!matching(model, st)) return false;
  if (!parts(model, st)) return false;
  if (!simpartgraph(model, st, kSimPartUnder, &st->undergraph) || !simscc(model, st, &st->undergraph)) return false;
  if (!simvargraph(model, st, &st->squaregraph) || !simscc(model, st, &st->squaregraph)) return false;
  if (!simpartgraph(model, st, kSimPartOver, &st->overgraph) || !simscc(model, st, &st->overgraph)) return false;
  st->blockcount = st->undergraph.compcount + st->squaregraph.compcount + st->overgraph.compcount;
  return simblocklinks(model, st);
}

}  // namespace omb
