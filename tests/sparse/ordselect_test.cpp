// The ordering driver: the decision tree picks the method the kind, order
// and mean degree call for; every outcome is a permutation with its inverse;
// the fill of the factor is never worse than the natural order on grid
// Laplacians and stays near the partitioning library's nested dissection;
// set-aside, compressed and domain outputs have their documented shapes;
// malformed calls are refused before anything is written.
#include <gtest/gtest.h>
#include <metis.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "sparse/order/order.h"
#include "sparse/order_fixture.h"
#include "sparse/order_graphs.h"

namespace omb::order {
namespace {

using omb::test::CountingPool;
using omb::test::FakeSolver;
using omb::test::SymGraph;

struct SelectResult {
  int32_t status = -99;
  int32_t method = -1;
  int32_t setaside = -7;
  std::vector<int32_t> perm, inv, labels;
};

struct Call {
  int32_t kind = 1;
  int32_t method = -1;
  int32_t quasidense = 0;
  double unbalance = 0.0;
  int32_t seplast = 1;
  double densefactor = -1.0;
  bool domain = false;
};

SelectResult order(const SymGraph& g, const Call& c, CountingPool& cp) {
  FakeSolver solver;
  solver.pool = &cp.pool;
  solver.kind = c.kind;
  solver.domainflag = c.domain ? 1 : 0;
  std::vector<int32_t> starts(g.colptr);
  std::vector<int32_t> list(g.rows);
  const size_t capacity = list.size() + list.size() / 5 + g.n + 16;
  list.resize(capacity, -1);
  std::vector<int32_t> work(8 * static_cast<size_t>(g.n) + 2, -5);
  SelectResult r;
  r.method = c.method;
  r.perm.assign(g.n, -3);
  r.inv.assign(g.n, -3);
  r.labels.assign(g.n, -3);
  r.status = ordselect(solver.handle(), g.n, starts.data(), list.data(),
                       static_cast<int32_t>(capacity), nullptr, c.quasidense, r.perm.data(),
                       r.inv.data(), &r.setaside, &r.method, c.unbalance, c.seplast,
                       c.densefactor, c.domain ? r.labels.data() : nullptr, work.data());
  return r;
}

SelectResult order(const SymGraph& g, const Call& c) {
  CountingPool cp;
  SelectResult r = order(g, c, cp);
  EXPECT_EQ(cp.live, 0) << "blocks left in the pool";
  return r;
}

// perm is a permutation of 0 .. n-1 and inv its inverse.
void selectexpectpermutation(const SelectResult& r) {
  const int32_t n = static_cast<int32_t>(r.perm.size());
  std::vector<int32_t> seen(n, 0);
  for (int32_t k = 0; k < n; ++k) {
    ASSERT_GE(r.perm[k], 0);
    ASSERT_LT(r.perm[k], n);
    ASSERT_EQ(seen[r.perm[k]]++, 0) << "vertex " << r.perm[k] << " placed twice";
    ASSERT_EQ(r.inv[r.perm[k]], k);
  }
}

// A graph of n vertices with exactly `entries` adjacency entries: the edges
// (i, i + d mod n) for d = 1, 2, ... until there are entries / 2 of them.
SymGraph exactgraph(int32_t n, int32_t entries) {
  std::set<std::pair<int32_t, int32_t>> e;
  const int32_t edges = entries / 2;
  for (int32_t d = 1; static_cast<int32_t>(e.size()) < edges; ++d) {
    for (int32_t i = 0; i < n && static_cast<int32_t>(e.size()) < edges; ++i) {
      int32_t j = (i + d) % n;
      e.insert({std::min(i, j), std::max(i, j)});
    }
  }
  SymGraph g = omb::test::fromedges("n=" + std::to_string(n) + " E=" + std::to_string(entries), n, e);
  EXPECT_EQ(g.colptr[n], entries);
  return g;
}

std::vector<int32_t> natural(int32_t n) {
  std::vector<int32_t> p(n);
  std::iota(p.begin(), p.end(), 0);
  return p;
}

std::vector<int32_t> selectmetisnd(const SymGraph& g) {
  idx_t n = g.n;
  std::vector<idx_t> xadj(g.colptr.begin(), g.colptr.end()), adj(g.rows.begin(), g.rows.end());
  std::vector<idx_t> perm(n), iperm(n);
  EXPECT_EQ(METIS_NodeND(&n, xadj.data(), adj.data(), nullptr, nullptr, perm.data(), iperm.data()),
            METIS_OK);
  return std::vector<int32_t>(perm.begin(), perm.end());
}

// Every vertex of g replaced by a clique of `copies` twins, each joined to
// all twins of its neighbours: compresses back to g.
SymGraph blowup(const SymGraph& g, int32_t copies) {
  std::set<std::pair<int32_t, int32_t>> e;
  for (int32_t v = 0; v < g.n; ++v) {
    for (int32_t a = 0; a < copies; ++a) {
      for (int32_t b = a + 1; b < copies; ++b) e.insert({v * copies + a, v * copies + b});
      for (int32_t p = g.colptr[v]; p < g.colptr[v + 1]; ++p) {
        int32_t u = g.rows[p];
        for (int32_t b = 0; b < copies; ++b) {
          int32_t x = v * copies + a, y = u * copies + b;
          e.insert({std::min(x, y), std::max(x, y)});
        }
      }
    }
  }
  return omb::test::fromedges(g.name + " x" + std::to_string(copies), g.n * copies, e);
}

// The decision tree on graphs of exact mean degree: the method written back
// is the one the tree names for the kind, n and a = E / n.
TEST(OrdSelect, DecisionTree) {
  struct Case {
    int32_t kind, n, entries, quasidense, expected;
  };
  const Case cases[] = {
      {1, 8, 16, 0, 0},            // a = 2.0 = 8 / 4 is not dense: the tree decides
      {0, 5999, 5999 * 12, 0, 1},  // below 6000 always the fill score
      {0, 6000, 67500, 0, 2},      // a = 11.25 exactly
      {0, 6000, 66000, 0, 0},      // a = 11.0
      {1, 1000, 3300, 0, 2},       // a = 3.3 exactly
      {1, 1000, 3200, 0, 0},       // a = 3.2
      {1, 1000, 70000, 0, 2},      // a = 70 exactly
      {1, 1000, 69990, 0, 0},      // a = 69.99
      {1, 1000, 4000, 0, 2},       // a = 4.0: the branch after 3.96 .. 4.0
      {2, 9999, 60000, 0, 1},      // below 10000
      {2, 10000, 60000, 0, 2},     // a = 6.0
      {2, 10000, 90000, 0, 0},     // a = 9.0
      {5, 5000, 40000, 0, 0},      // a = 8.0 exactly
      {5, 5000, 40002, 0, 0},      // a just above 8, n = 5000
      {5, 5001, 40060, 0, 2},      // a just above 8, n = 5001
      {7, 12999, 77994, 0, 1},     // below 13000
      {7, 13000, 71500, 0, 1},     // a = 5.5 < 5.6
      {7, 13000, 78000, 0, 2},     // a = 6.0
      {6, 8499, 50994, 0, 1},
      {6, 8500, 51000, 0, 2},
      {3, 8500, 51000, 0, 2},
      {4, 8499, 50994, 0, 1},
      {3, 1000, 3000, 1, 1},       // quasi-dense branch: a = 3.0 < 3.5
      {4, 1000, 3600, 1, 2},       // a = 3.6 < 3.9
      {7, 1000, 86000, 1, 0},      // a = 86 < 87
  };
  for (const Case& c : cases) {
    SymGraph g = exactgraph(c.n, c.entries);
    SCOPED_TRACE("kind " + std::to_string(c.kind) + " " + g.name);
    Call call;
    call.kind = c.kind;
    call.quasidense = c.quasidense;
    SelectResult r = order(g, call);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.method, c.expected);
    selectexpectpermutation(r);
    if (c.expected != 2) { EXPECT_EQ(r.setaside, -7) << "set-aside count written off the dissection"; }
  }
}

// The identity for empty and dense graphs; n = 0 writes nothing.
TEST(OrdSelect, IdentityAndEmpty) {
  {
    SelectResult r = order(SymGraph{"empty", 0, {0}, {}}, Call{});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.method, 3);
  }
  struct Case {
    std::string name;
    SymGraph g;
    int32_t method;
  };
  const Case cases[] = {
      {"no edges", omb::test::fromedges("no edges", 50, {}), 2},
      {"three vertices, one edge", omb::test::fromedges("3/1", 3, {{0, 2}}), -1},
      {"dense: a above n / 4", exactgraph(40, 40 * 12), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SelectResult r = order(c.g, Call{1, c.method});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.method, 3);
    EXPECT_EQ(r.perm, natural(c.g.n));
    EXPECT_EQ(r.inv, natural(c.g.n));
  }
}

// Fill of the factor never worse than the natural order on grid Laplacians,
// whatever the kind and the method; the dissection stays near the
// partitioning library's own nested dissection.
TEST(OrdSelect, FillOnGrids) {
  for (const SymGraph& g : {omb::test::grid2d(60), omb::test::grid3d(14), omb::test::grid2d(120)}) {
    const int64_t base = omb::test::choleskyfill(g, natural(g.n));
    const int64_t oracle = omb::test::choleskyfill(g, selectmetisnd(g));
    for (int32_t kind = 0; kind <= 7; ++kind) {
      for (int32_t method : {-1, 0, 1, 2, 4}) {
        SCOPED_TRACE(g.name + " kind " + std::to_string(kind) + " method " + std::to_string(method));
        SelectResult r = order(g, Call{kind, method});
        ASSERT_EQ(r.status, 0);
        selectexpectpermutation(r);
        const int64_t fill = omb::test::choleskyfill(g, r.perm);
        EXPECT_LE(fill, base);
        if (r.method >= 2) {
          EXPECT_LE(static_cast<double>(fill), 1.3 * static_cast<double>(oracle))
              << "ours " << fill << " oracle " << oracle;
        }
      }
    }
  }
}

// Compression (kinds 0, 3, 4) with separators last: the twins of every
// vertex take consecutive positions.
TEST(OrdSelect, CompressedTwinsStayTogether) {
  SymGraph base = omb::test::grid2d(30);
  SymGraph g = blowup(base, 3);
  for (int32_t kind : {0, 3, 4}) {
    SCOPED_TRACE(kind);
    SelectResult r = order(g, Call{kind, 2});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.method, 2);
    EXPECT_EQ(r.setaside, 0);
    selectexpectpermutation(r);
    for (int32_t v = 0; v < base.n; ++v) {
      std::vector<int32_t> pos = {r.inv[3 * v], r.inv[3 * v + 1], r.inv[3 * v + 2]};
      std::sort(pos.begin(), pos.end());
      EXPECT_EQ(pos[2] - pos[0], 2) << "twins of " << v << " apart";
    }
    // The compressed dissection is as good as dissecting the blown-up graph.
    const int64_t fill = omb::test::choleskyfill(g, r.perm);
    EXPECT_LE(static_cast<double>(fill), 1.3 * omb::test::choleskyfill(g, selectmetisnd(g)));
  }
}

// Dense vertices: set aside, counted, and placed last in decreasing input
// number; in domain mode the permutation lists the kept vertices ascending,
// then the set-aside ones descending, and the labels run 0 .. L + S' - 1.
SymGraph gridwithhubs(int32_t k, const std::vector<int32_t>& hubs) {
  SymGraph grid = omb::test::grid2d(k);
  std::set<std::pair<int32_t, int32_t>> e;
  for (int32_t v = 0; v < grid.n; ++v)
    for (int32_t p = grid.colptr[v]; p < grid.colptr[v + 1]; ++p)
      if (v < grid.rows[p]) e.insert({v, grid.rows[p]});
  for (int32_t h : hubs)
    for (int32_t v = 0; v < grid.n; ++v)
      if (v != h) e.insert({std::min(h, v), std::max(h, v)});
  return omb::test::fromedges("grid with hubs", grid.n, e);
}

TEST(OrdSelect, SetAsideVerticesLast) {
  const std::vector<int32_t> hubs = {17, 400, 1234};
  SymGraph g = gridwithhubs(40, hubs);
  for (int32_t kind : {1, 4, 7}) {
    SCOPED_TRACE(kind);
    SelectResult r = order(g, Call{kind, 2});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.setaside, 3);
    selectexpectpermutation(r);
    EXPECT_EQ(r.perm[g.n - 1], 17);
    EXPECT_EQ(r.perm[g.n - 2], 400);
    EXPECT_EQ(r.perm[g.n - 3], 1234);
  }
}

TEST(OrdSelect, DomainLabels) {
  const std::vector<int32_t> hubs = {5, 900};
  SymGraph g = gridwithhubs(40, hubs);
  for (int32_t kind : {1, 0}) {
    SCOPED_TRACE(kind);
    Call c{kind, 2};
    c.domain = true;
    SelectResult r = order(g, c);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.setaside, 2);
    selectexpectpermutation(r);
    std::vector<int32_t> expected;
    for (int32_t v = 0; v < g.n; ++v)
      if (v != 5 && v != 900) expected.push_back(v);
    expected.push_back(900);
    expected.push_back(5);
    EXPECT_EQ(r.perm, expected);
    // Labels of the kept vertices (kept numbering) form 0 .. top without gaps.
    const int32_t m = g.n - 2;
    std::set<int32_t> used(r.labels.begin(), r.labels.begin() + m);
    ASSERT_FALSE(used.empty());
    EXPECT_EQ(*used.begin(), 0);
    EXPECT_EQ(*used.rbegin(), static_cast<int32_t>(used.size()) - 1);
    EXPECT_GT(used.size(), 2u);
  }
}

TEST(OrdSelect, Deterministic) {
  SymGraph g = omb::test::randomgraph(5000, 4, 3);
  for (int32_t kind : {1, 3, 7}) {
    SelectResult a = order(g, Call{kind, 2});
    SelectResult b = order(g, Call{kind, 2});
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.perm, b.perm);
    EXPECT_EQ(a.inv, b.inv);
  }
}

// With and without separators last the dissection gives a permutation
// that beats the natural order.
TEST(OrdSelect, SeparatorsLastIsAPermutation) {
  SymGraph g = omb::test::grid2d(50);
  for (int32_t seplast : {0, 1}) {
    Call c{1, 2};
    c.seplast = seplast;
    SelectResult r = order(g, c);
    ASSERT_EQ(r.status, 0);
    selectexpectpermutation(r);
    EXPECT_LT(omb::test::choleskyfill(g, r.perm), omb::test::choleskyfill(g, natural(g.n)));
  }
}

// Malformed calls: code 2 and nothing written.
TEST(OrdSelect, MalformedCallsRefused) {
  SymGraph ok = omb::test::grid2d(6);
  struct Case {
    std::string name;
    int32_t n;
    std::vector<int32_t> starts, list;
    int32_t capacity;  // -1: list size
    int nulls;         // 1 solver, 2 starts, 3 permutation, 4 inverse, 5 work, 6 list, 7 method
  };
  std::vector<int32_t> badstart(ok.colptr), decreasing(ok.colptr), outofrange(ok.rows), selfloop(ok.rows);
  badstart[0] = 1;
  decreasing[3] = decreasing[4] + 1;
  outofrange[5] = ok.n;
  selfloop[0] = 0;  // vertex 0 lists itself
  const Case cases[] = {
      {"negative n", -1, ok.colptr, ok.rows, -1, 0},
      {"starts not from 0", ok.n, badstart, ok.rows, -1, 0},
      {"decreasing starts", ok.n, decreasing, ok.rows, -1, 0},
      {"entry out of range", ok.n, ok.colptr, outofrange, -1, 0},
      {"self-loop", ok.n, ok.colptr, selfloop, -1, 0},
      {"no elbow room", ok.n, ok.colptr, ok.rows, static_cast<int32_t>(ok.rows.size()), 0},
      {"null solver", ok.n, ok.colptr, ok.rows, -1, 1},
      {"null starts", ok.n, ok.colptr, ok.rows, -1, 2},
      {"null permutation", ok.n, ok.colptr, ok.rows, -1, 3},
      {"null inverse", ok.n, ok.colptr, ok.rows, -1, 4},
      {"null work", ok.n, ok.colptr, ok.rows, -1, 5},
      {"null list", ok.n, ok.colptr, ok.rows, -1, 6},
      {"null method", ok.n, ok.colptr, ok.rows, -1, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingPool cp;
    FakeSolver solver;
    solver.pool = &cp.pool;
    std::vector<int32_t> starts(c.starts), list(c.list);
    const int32_t capacity = c.capacity >= 0 ? c.capacity : static_cast<int32_t>(list.size()) + 2 * ok.n;
    list.resize(std::max<size_t>(list.size(), capacity), -1);
    std::vector<int32_t> perm(ok.n, -3), inv(ok.n, -3), work(8 * ok.n + 2, -5);
    int32_t method = -1, setaside = -7;
    const int32_t rc = ordselect(c.nulls == 1 ? nullptr : solver.handle(), c.n,
                                 c.nulls == 2 ? nullptr : starts.data(),
                                 c.nulls == 6 ? nullptr : list.data(), capacity, nullptr, 0,
                                 c.nulls == 3 ? nullptr : perm.data(),
                                 c.nulls == 4 ? nullptr : inv.data(), &setaside,
                                 c.nulls == 7 ? nullptr : &method, 0.0, 1, -1.0, nullptr,
                                 c.nulls == 5 ? nullptr : work.data());
    EXPECT_EQ(rc, kOrdInconsistent);
    EXPECT_EQ(method, -1);
    EXPECT_EQ(setaside, -7);
    EXPECT_TRUE(std::all_of(perm.begin(), perm.end(), [](int32_t x) { return x == -3; }));
    EXPECT_TRUE(std::all_of(inv.begin(), inv.end(), [](int32_t x) { return x == -3; }));
    EXPECT_EQ(cp.calls, 0);
  }
}

// An unsymmetric pattern with a vertex set aside is caught by the graph
// set-up: vertex 0 lists every other vertex and none lists it back, the
// others form a ring.  The kept ring has more entries than the bound the
// set-up derives for a symmetric pattern.
TEST(OrdSelect, UnsymmetricPatternWithSetAside) {
  const int32_t n = 40;
  SymGraph g;
  g.name = "unsymmetric";
  g.n = n;
  g.colptr.push_back(0);
  for (int32_t v = 1; v < n; ++v) g.rows.push_back(v);
  g.colptr.push_back(static_cast<int32_t>(g.rows.size()));
  for (int32_t v = 1; v < n; ++v) {
    g.rows.push_back(v == 1 ? n - 1 : v - 1);
    g.rows.push_back(v == n - 1 ? 1 : v + 1);
    g.colptr.push_back(static_cast<int32_t>(g.rows.size()));
  }
  CountingPool cp;
  Call c{1, 2};
  c.densefactor = 10.0;  // threshold 10 * trunc(117 / 40) = 20: only vertex 0
  SelectResult r = order(g, c, cp);
  EXPECT_EQ(r.status, kOrdInconsistent);
  EXPECT_EQ(cp.live, 0);
}

// A refused allocation on the dissection path: code 1 and nothing left in
// the pool.
TEST(OrdSelect, RefusedMemoryReleasesEverything) {
  SymGraph g = omb::test::grid2d(45);
  CountingPool probe;
  ASSERT_EQ(order(g, Call{1, 2}, probe).status, 0);
  ASSERT_GT(probe.calls, 3);
  for (int64_t at = 0; at < probe.calls; ++at) {
    SCOPED_TRACE(at);
    CountingPool cp;
    cp.refuse_at = at;
    SelectResult r = order(g, Call{1, 2}, cp);
    EXPECT_EQ(r.status, kOrdMemory);
    EXPECT_EQ(cp.live, 0);
  }
}

}  // namespace
}  // namespace omb::order

namespace omb::order {
namespace {

// Domain mode with compression (kind 0): twins share their compressed
// vertex's label, and the labels still run 0 .. top without gaps.
TEST(OrdSelect, DomainLabelsOfCompressedGraph) {
  SymGraph base = omb::test::grid2d(30);
  SymGraph g = blowup(base, 3);
  Call c{0, 2};
  c.domain = true;
  SelectResult r = order(g, c);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.setaside, 0);
  EXPECT_EQ(r.perm, natural(g.n));
  std::set<int32_t> used(r.labels.begin(), r.labels.end());
  ASSERT_GT(used.size(), 2u);
  EXPECT_EQ(*used.begin(), 0);
  EXPECT_EQ(*used.rbegin(), static_cast<int32_t>(used.size()) - 1);
  for (int32_t v = 0; v < base.n; ++v) {
    EXPECT_EQ(r.labels[3 * v], r.labels[3 * v + 1]) << v;
    EXPECT_EQ(r.labels[3 * v], r.labels[3 * v + 2]) << v;
  }
}

// The current task's stop word reaches every path: 13, nothing left in
// the pool.
TEST(OrdSelect, StopWordEndsEveryPath) {
  static ZvTask task{};
  task.stopword = 1;
  ZvHost host{};
  host.currenttask = [](ZvHost*) -> ZvTask* { return &task; };
  ombsethost(&host);
  SymGraph g = omb::test::grid2d(40);
  for (int32_t method : {0, 1, 2}) {
    SCOPED_TRACE(method);
    SelectResult r = order(g, Call{1, method});
    EXPECT_EQ(r.status, kOrdStopped);
  }
  ombsethost(nullptr);
  EXPECT_EQ(order(g, Call{1, 2}).status, 0);
}

}  // namespace
}  // namespace omb::order
