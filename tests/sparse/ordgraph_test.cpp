// The ordering graph: set-up with dense vertices set aside, compression of
// indistinguishable vertices, components without the separator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <set>
#include <vector>

#include "include/zvhost.h"
#include "sparse/order/order.h"
#include "sparse/order_graphs.h"

namespace omb::order {
namespace {

using omb::test::SymGraph;

struct GraphCountingPool {
  ZvPool pool{};
  int64_t live = 0;
  int32_t refuse_from = 1 << 30;  // the allocation number that fails first
  int32_t calls = 0;
  GraphCountingPool() {
    pool.alloc = [](ZvPool* p, uint64_t bytes, uint32_t) -> void* {
      auto* self = reinterpret_cast<GraphCountingPool*>(p);
      if (self->calls++ >= self->refuse_from) return nullptr;
      ++self->live;
      return std::malloc(bytes);
    };
    pool.free = [](ZvPool* p, void* block) -> ZvStatus {
      if (block != nullptr) {
        --reinterpret_cast<GraphCountingPool*>(p)->live;
        std::free(block);
      }
      return ZvStatus{};
    };
  }
};

struct Prepared {
  int32_t status = -99;
  OrdGraph g{};
  std::vector<int32_t> starts, list, maps;
};

Prepared setup(const SymGraph& sg, double densefactor, GraphCountingPool& cp) {
  Prepared s;
  s.starts = sg.colptr;
  s.list = sg.rows;
  s.list.push_back(-1);  // never empty
  s.maps.assign(2 * sg.n + 1, -9);
  s.status = ordsetupgraph(&s.g, sg.n, s.starts.data(), s.list.data(), s.maps.data(), densefactor,
                           nullptr, &cp.pool);
  return s;
}

// The adjacency of graph g as sets, in its own numbering.
std::vector<std::set<int32_t>> adjacency(const OrdGraph& g) {
  std::vector<std::set<int32_t>> a(g.nvtxs);
  for (int32_t v = 0; v < g.nvtxs; ++v)
    for (int32_t p = g.xadj[v]; p < g.xadj[v + 1]; ++p) a[v].insert(g.adjncy[p]);
  return a;
}

TEST(OrdSetupGraph, NothingSetAside) {
  GraphCountingPool cp;
  SymGraph sg = omb::test::grid2d(5);  // degrees 2..4, E/n = 3, threshold 30
  Prepared s = setup(sg, 10.0, cp);
  ASSERT_EQ(s.status, 0);
  EXPECT_EQ(s.g.nvtxs, 25);
  EXPECT_EQ(s.g.nedges, sg.colptr[25]);
  EXPECT_EQ(s.starts, sg.colptr);
  EXPECT_TRUE(std::equal(sg.rows.begin(), sg.rows.end(), s.list.begin()));
  for (int32_t v = 0; v < 25; ++v) {
    EXPECT_EQ(s.maps[v], v);
    EXPECT_EQ(s.maps[25 + v], v);
    EXPECT_EQ(s.g.vwgt[v], 1);
    EXPECT_EQ(s.g.label[v], v);
    EXPECT_EQ(s.g.adjwgtsum[v], sg.colptr[v + 1] - sg.colptr[v]);
  }
  EXPECT_EQ(s.g.mincut, -1);
  EXPECT_EQ(s.g.where, nullptr);
  EXPECT_EQ(cp.live, 2);
  ordfreegraph(&s.g, &cp.pool);
  EXPECT_EQ(cp.live, 0);
}

// n = 10, vertices 2, 5 and 9 joined to everything: degree 9 against a
// threshold of densefactor * trunc(E / n).  The kept graph must be the
// induced subgraph, renumbered.
TEST(OrdSetupGraph, SetAsideMapsAndInducedSubgraph) {
  std::set<std::pair<int32_t, int32_t>> e;
  for (int32_t h : {2, 5, 9})
    for (int32_t v = 0; v < 10; ++v)
      if (v != h) e.insert({std::min(h, v), std::max(h, v)});
  for (int32_t v = 0; v + 1 < 10; ++v) e.insert({v, v + 1});
  SymGraph sg = omb::test::fromedges("three hubs", 10, e);
  const int32_t ratio = sg.colptr[10] / 10;
  ASSERT_GT(ratio, 0);
  // Degree 9 is exactly the threshold: set aside.
  const double densefactor = 9.0 / ratio;
  GraphCountingPool cp;
  Prepared s = setup(sg, densefactor, cp);
  ASSERT_EQ(s.status, 0);
  EXPECT_EQ(s.g.nvtxs, 7);
  EXPECT_EQ(std::vector<int32_t>(s.maps.begin(), s.maps.begin() + 10),
            (std::vector<int32_t>{0, 1, 3, 4, 6, 7, 8, 9, 5, 2}));
  EXPECT_EQ(std::vector<int32_t>(s.maps.begin() + 10, s.maps.begin() + 20),
            (std::vector<int32_t>{0, 1, 9, 2, 3, 8, 4, 5, 6, 7}));
  // Induced subgraph of the kept vertices, computed from the edge set.
  std::vector<int32_t> kept = {0, 1, 3, 4, 6, 7, 8};
  std::vector<std::set<int32_t>> expected(7);
  for (auto [a, b] : e) {
    auto ia = std::find(kept.begin(), kept.end(), a), ib = std::find(kept.begin(), kept.end(), b);
    if (ia == kept.end() || ib == kept.end()) continue;
    expected[ia - kept.begin()].insert(static_cast<int32_t>(ib - kept.begin()));
    expected[ib - kept.begin()].insert(static_cast<int32_t>(ia - kept.begin()));
  }
  EXPECT_EQ(adjacency(s.g), expected);
  int32_t entries = 0;
  for (auto& x : expected) entries += static_cast<int32_t>(x.size());
  EXPECT_EQ(s.g.nedges, entries);
  for (int32_t v = 0; v < 7; ++v) EXPECT_EQ(s.g.adjwgtsum[v], static_cast<int32_t>(expected[v].size()));
  ordfreegraph(&s.g, &cp.pool);
  EXPECT_EQ(cp.live, 0);
}

// With trunc(E / n) = 0 the threshold is densefactor itself.
TEST(OrdSetupGraph, SparseGraphThresholdIsTheFactor) {
  SymGraph sg = omb::test::fromedges("one edge", 5, {{1, 3}});  // E = 2 < n
  GraphCountingPool cp;
  Prepared s = setup(sg, 1.0, cp);
  ASSERT_EQ(s.status, 0);
  EXPECT_EQ(s.g.nvtxs, 3);
  EXPECT_EQ(s.g.nedges, 0);
  ordfreegraph(&s.g, &cp.pool);
}

// An unsymmetric pattern with a vertex set aside overruns the bound: 2.
TEST(OrdSetupGraph, UnsymmetricPatternIsRefused) {
  // Vertex 0 lists everyone (and is set aside) but nobody lists it.
  SymGraph sg;
  sg.n = 5;
  sg.colptr = {0, 4, 7, 10, 13, 16};
  sg.rows = {1, 2, 3, 4, 2, 3, 4, 1, 3, 4, 1, 2, 4, 1, 2, 3};
  // Entries among kept vertices: 12; kept degree sum D = 12; the estimate
  // 0 + 2D - E = 8 < D.
  GraphCountingPool cp;
  Prepared s = setup(sg, 4.0 / 3.0, cp);
  EXPECT_EQ(s.status, 2);
  ordfreegraph(&s.g, &cp.pool);
  EXPECT_EQ(cp.live, 0);
}

TEST(OrdSetupGraph, RefusedMemoryAndEmptyGraph) {
  SymGraph sg = omb::test::grid2d(4);
  for (int32_t failing : {0, 1}) {
    GraphCountingPool cp;
    cp.refuse_from = failing;
    Prepared s = setup(sg, 10.0, cp);
    EXPECT_EQ(s.status, 1);
    ordfreegraph(&s.g, &cp.pool);
    EXPECT_EQ(cp.live, 0);
  }
  // No vertices: no mean degree is formed (no division by zero).
  GraphCountingPool cp;
  SymGraph none;
  none.colptr = {0};
  Prepared s = setup(none, 10.0, cp);
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.g.nvtxs, 0);
  ordfreegraph(&s.g, &cp.pool);
  EXPECT_EQ(cp.live, 0);
}

// ---------------------------------------------------------------- compression

struct Compressed {
  int32_t before = 0;
  OrdGraph g{};
  std::vector<int32_t> starts, list, maps, groupstarts, members;
};

void compress(Compressed& c, const SymGraph& sg, GraphCountingPool& cp) {
  c.starts = sg.colptr;
  c.list = sg.rows;
  c.list.push_back(-1);
  c.maps.assign(2 * sg.n + 1, 0);
  ASSERT_EQ(ordsetupgraph(&c.g, sg.n, c.starts.data(), c.list.data(), c.maps.data(), 1e9, nullptr,
                          &cp.pool),
            0);
  c.before = c.g.nvtxs;
  c.groupstarts.assign(sg.n + 1, -1);
  c.members.assign(sg.n + 1, -1);
  std::vector<int32_t> scratch(3 * sg.n + 1);
  ordcompress(&c.g, c.groupstarts.data(), c.members.data(), scratch.data());
}

SymGraph disjointedges(int32_t pairs, int32_t isolated) {
  std::set<std::pair<int32_t, int32_t>> e;
  for (int32_t k = 0; k < pairs; ++k) e.insert({2 * k, 2 * k + 1});
  return omb::test::fromedges("pairs", 2 * pairs + isolated, e);
}

TEST(OrdCompress, ThresholdAndClique) {
  GraphCountingPool cp;
  {
    // 20 vertices: 3 twin pairs leave 17 = 0.85 * 20 groups: not compressed.
    Compressed c;
    compress(c, disjointedges(3, 14), cp);
    EXPECT_EQ(c.g.nvtxs, 20);
    ordfreegraph(&c.g, &cp.pool);
  }
  {
    // 4 pairs leave 16: compressed, each pair one vertex of weight 2.
    Compressed c;
    compress(c, disjointedges(4, 12), cp);
    ASSERT_EQ(c.g.nvtxs, 16);
    EXPECT_EQ(c.g.nedges, 0);
    for (int32_t g = 0; g < 16; ++g) EXPECT_EQ(c.g.vwgt[g], g < 4 ? 2 : 1) << g;
    ordfreegraph(&c.g, &cp.pool);
  }
  {
    std::set<std::pair<int32_t, int32_t>> e;
    for (int32_t a = 0; a < 7; ++a)
      for (int32_t b = a + 1; b < 7; ++b) e.insert({a, b});
    Compressed c;
    compress(c, omb::test::fromedges("clique", 7, e), cp);
    ASSERT_EQ(c.g.nvtxs, 1);
    EXPECT_EQ(c.g.vwgt[0], 7);
    EXPECT_EQ(c.g.nedges, 0);
    EXPECT_EQ(c.g.xadj[1], 0);
    ordfreegraph(&c.g, &cp.pool);
  }
  {
    // 0 and 1 share the open neighbourhood {2, 3} but are not adjacent.
    Compressed c;
    compress(c, omb::test::fromedges("open twins", 4, {{0, 2}, {0, 3}, {1, 2}, {1, 3}}), cp);
    EXPECT_EQ(c.g.nvtxs, 4);
    EXPECT_EQ(std::vector<int32_t>(c.groupstarts.begin(), c.groupstarts.begin() + 5),
              (std::vector<int32_t>{0, 1, 2, 3, 4}));
    ordfreegraph(&c.g, &cp.pool);
  }
  EXPECT_EQ(cp.live, 0);
}

// A grid whose vertices are each blown up into a clique of 1..3 copies: the
// compressed graph is the grid again, with the copy counts as weights.
TEST(OrdCompress, BlownUpGridCompressesBackToTheGrid) {
  SymGraph base = omb::test::grid2d(8);
  std::vector<int32_t> copies(base.n), first(base.n + 1, 0);
  for (int32_t v = 0; v < base.n; ++v) copies[v] = 1 + (v * 7) % 3;
  for (int32_t v = 0; v < base.n; ++v) first[v + 1] = first[v] + copies[v];
  std::set<std::pair<int32_t, int32_t>> e;
  for (int32_t v = 0; v < base.n; ++v) {
    for (int32_t a = first[v]; a < first[v + 1]; ++a)
      for (int32_t b = a + 1; b < first[v + 1]; ++b) e.insert({a, b});
    for (int32_t p = base.colptr[v]; p < base.colptr[v + 1]; ++p) {
      int32_t u = base.rows[p];
      for (int32_t a = first[v]; a < first[v + 1]; ++a)
        for (int32_t b = first[u]; b < first[u + 1]; ++b) e.insert({std::min(a, b), std::max(a, b)});
    }
  }
  GraphCountingPool cp;
  Compressed c;
  compress(c, omb::test::fromedges("blown-up grid", first[base.n], e), cp);
  ASSERT_EQ(c.g.nvtxs, base.n);
  // Groups open in increasing order of their first copy, so group v is grid vertex v.
  std::vector<std::set<int32_t>> expected(base.n);
  for (int32_t v = 0; v < base.n; ++v)
    for (int32_t p = base.colptr[v]; p < base.colptr[v + 1]; ++p) expected[v].insert(base.rows[p]);
  EXPECT_EQ(adjacency(c.g), expected);
  for (int32_t v = 0; v < base.n; ++v) {
    EXPECT_EQ(c.g.vwgt[v], copies[v]);
    EXPECT_EQ(c.g.adjwgtsum[v], static_cast<int32_t>(expected[v].size()));
    for (int32_t s = c.groupstarts[v]; s < c.groupstarts[v + 1]; ++s) {
      EXPECT_GE(c.members[s], first[v]);
      EXPECT_LT(c.members[s], first[v + 1]);
    }
  }
  ordfreegraph(&c.g, &cp.pool);
  EXPECT_EQ(cp.live, 0);
}

// ---------------------------------------------------------------- components

TEST(OrdFindComps, ComponentsAgainstUnionFind) {
  SymGraph sg = omb::test::randomgraph(400, 1, 9);
  GraphCountingPool cp;
  Prepared s = setup(sg, 1e9, cp);
  ASSERT_EQ(s.status, 0);
  for (int32_t withsep : {0, 1}) {
    SCOPED_TRACE(withsep);
    std::vector<int32_t> sep;
    if (withsep) {
      for (int32_t v = 0; v < 400; v += 7) sep.push_back(v);
    }
    s.g.nbnd = static_cast<int32_t>(sep.size());
    s.g.bndind = sep.data();
    std::vector<int32_t> touched(400), cstarts(401), members(400);
    int32_t ncomp = ordfindcomps(&s.g, touched.data(), cstarts.data(), members.data());
    // Union-find over the edges between non-separator vertices.
    std::vector<int32_t> root(400);
    std::iota(root.begin(), root.end(), 0);
    auto find = [&](int32_t x) {
      while (root[x] != x) x = root[x] = root[root[x]];
      return x;
    };
    std::vector<char> insep(400, 0);
    for (int32_t v : sep) insep[v] = 1;
    for (int32_t v = 0; v < 400; ++v)
      for (int32_t p = sg.colptr[v]; p < sg.colptr[v + 1]; ++p)
        if (!insep[v] && !insep[sg.rows[p]]) root[find(v)] = find(sg.rows[p]);
    std::set<int32_t> roots;
    for (int32_t v = 0; v < 400; ++v)
      if (!insep[v]) roots.insert(find(v));
    EXPECT_EQ(ncomp, static_cast<int32_t>(roots.size()));
    EXPECT_EQ(cstarts[ncomp], 400 - static_cast<int32_t>(sep.size()));
    int32_t lastsmallest = -1;
    for (int32_t c = 0; c < ncomp; ++c) {
      int32_t r = find(members[cstarts[c]]);
      int32_t smallest = 1 << 30;
      for (int32_t k = cstarts[c]; k < cstarts[c + 1]; ++k) {
        EXPECT_EQ(find(members[k]), r);
        EXPECT_FALSE(insep[members[k]]);
        smallest = std::min(smallest, members[k]);
      }
      EXPECT_EQ(members[cstarts[c]], smallest);  // seeded by the smallest vertex
      EXPECT_GT(smallest, lastsmallest);
      lastsmallest = smallest;
      int32_t size = 0;
      for (int32_t v = 0; v < 400; ++v) size += !insep[v] && find(v) == r;
      EXPECT_EQ(cstarts[c + 1] - cstarts[c], size);
    }
  }
  // Every vertex in the separator: one empty component.
  std::vector<int32_t> all(400);
  std::iota(all.begin(), all.end(), 0);
  s.g.nbnd = 400;
  s.g.bndind = all.data();
  std::vector<int32_t> touched(400), cstarts(401, -5), members(400);
  EXPECT_EQ(ordfindcomps(&s.g, touched.data(), cstarts.data(), members.data()), 1);
  EXPECT_EQ(cstarts[0], 0);
  EXPECT_EQ(cstarts[1], 0);
  s.g.bndind = nullptr;
  ordfreegraph(&s.g, &cp.pool);
  EXPECT_EQ(cp.live, 0);
}

}  // namespace
}  // namespace omb::order
