// Subdomain partitioning: labels 0 (separator or set aside) or 1 .. k, no
// edge between two different subdomains, small components kept whole, the
// three-way split, fewer vertices than subdomains, and every failure path
// releasing what it took.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sparse/order/order.h"
#include "sparse/order_fixture.h"
#include "sparse/order_graphs.h"

namespace omb::order {
namespace {

using omb::test::CountingPool;
using omb::test::FakeSolver;
using omb::test::SymGraph;

struct Domains {
  int32_t status = -99;
  int32_t setaside = -7;
  std::vector<int32_t> labels;
};

Domains divide(const SymGraph& g, int32_t k, CountingPool& cp, uint64_t seed = 0) {
  FakeSolver solver;
  solver.pool = &cp.pool;
  std::vector<int32_t> starts(g.colptr), list(g.rows), work(4 * static_cast<size_t>(g.n) + 2, -5);
  list.push_back(-1);
  Domains d;
  d.labels.assign(g.n, -3);
  d.status = ordkwaydomains(solver.handle(), g.n, starts.data(), list.data(), k, &d.setaside,
                            d.labels.data(), 0.0, -1.0, seed, work.data());
  return d;
}

Domains divide(const SymGraph& g, int32_t k) {
  CountingPool cp;
  Domains d = divide(g, k, cp);
  EXPECT_EQ(cp.live, 0) << "blocks left in the pool";
  return d;
}

// Labels in 0 .. k and no edge between two different subdomains.
void expectseparated(const SymGraph& g, const Domains& d, int32_t k) {
  for (int32_t v = 0; v < g.n; ++v) {
    ASSERT_GE(d.labels[v], 0) << v;
    ASSERT_LE(d.labels[v], k) << v;
    for (int32_t p = g.colptr[v]; p < g.colptr[v + 1]; ++p) {
      int32_t a = d.labels[v], b = d.labels[g.rows[p]];
      if (a != 0 && b != 0) { ASSERT_EQ(a, b) << "edge " << v << "-" << g.rows[p]; }
    }
  }
}

std::map<int32_t, int32_t> sizes(const Domains& d) {
  std::map<int32_t, int32_t> s;
  for (int32_t l : d.labels) ++s[l];
  return s;
}

// Disjoint copies of the given graphs, numbered one after the other.
SymGraph disjoint(const std::vector<SymGraph>& parts) {
  std::set<std::pair<int32_t, int32_t>> e;
  int32_t base = 0;
  for (const SymGraph& g : parts) {
    for (int32_t v = 0; v < g.n; ++v)
      for (int32_t p = g.colptr[v]; p < g.colptr[v + 1]; ++p)
        if (v < g.rows[p]) e.insert({base + v, base + g.rows[p]});
    base += g.n;
  }
  return omb::test::fromedges("disjoint", base, e);
}

TEST(OrdKwayDomains, FewerThanTwoSubdomains) {
  SymGraph g = omb::test::grid2d(8);
  for (int32_t k : {1, 0, -3}) {
    CountingPool cp;
    Domains d = divide(g, k, cp);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.setaside, -7);
    EXPECT_EQ(d.labels, std::vector<int32_t>(g.n, 1));
    EXPECT_EQ(cp.calls, 0);
  }
}

// A connected graph: exactly k subdomains, separated, each non-empty and
// none far above its share.
TEST(OrdKwayDomains, ConnectedGraphIntoKSubdomains) {
  for (const SymGraph& g : {omb::test::grid2d(40), omb::test::grid3d(12),
                            omb::test::randomgraph(3000, 4, 5)}) {
    for (int32_t k : {2, 3, 4, 5, 8}) {
      SCOPED_TRACE(g.name + " k=" + std::to_string(k));
      Domains d = divide(g, k);
      ASSERT_EQ(d.status, 0);
      EXPECT_EQ(d.setaside, 0);
      expectseparated(g, d, k);
      auto s = sizes(d);
      for (int32_t l = 1; l <= k; ++l) {
        EXPECT_GT(s[l], 0) << "subdomain " << l << " empty";
        EXPECT_LT(s[l], 2.5 * g.n / k) << "subdomain " << l;
      }
      // Grids have small separators (random long edges do not).
      if (g.name.rfind("grid", 0) == 0) { EXPECT_LT(s[0], g.n / 4) << "separators"; }
    }
  }
}

// k = 3: the smaller half stays whole and is numbered first by the
// recursion; with one group per subdomain the numbers are handed out in
// reverse, so it ends as subdomain 3 and the halves of the larger part as 1
// and 2.
TEST(OrdKwayDomains, ThreeWaySplitKeepsTheSmallerPartWhole) {
  SymGraph g = omb::test::grid2d(45);
  Domains d = divide(g, 3);
  ASSERT_EQ(d.status, 0);
  expectseparated(g, d, 3);
  auto s = sizes(d);
  EXPECT_GT(s[1], 0);
  EXPECT_GT(s[2], 0);
  EXPECT_LE(s[3], s[1] + s[2] + s[0]);
  EXPECT_GT(s[3], g.n / 3) << "the whole smaller half, not a third";
}

// Components of at most 1.1 * (m / k) vertices are not bisected; as many of
// them as subdomains become one subdomain each, in component order.
TEST(OrdKwayDomains, SmallComponentsStayWhole) {
  const int32_t k = 6;
  SymGraph g = disjoint(std::vector<SymGraph>(k, omb::test::grid2d(10)));
  Domains d = divide(g, k);
  ASSERT_EQ(d.status, 0);
  for (int32_t v = 0; v < g.n; ++v) EXPECT_EQ(d.labels[v], v / 100 + 1) << v;
}

// Big and small components together: more groups than subdomains are
// packed; the result is still a separated labelling with every label used.
TEST(OrdKwayDomains, MixedComponentsPacked) {
  SymGraph tri = omb::test::fromedges("triangle", 3, {{0, 1}, {1, 2}, {0, 2}});
  std::vector<SymGraph> parts = {omb::test::grid2d(20), tri, omb::test::grid2d(20), tri, tri, tri, tri};
  SymGraph g = disjoint(parts);
  for (int32_t k : {2, 5, 7}) {
    SCOPED_TRACE(k);
    Domains d = divide(g, k);
    ASSERT_EQ(d.status, 0);
    expectseparated(g, d, k);
    auto s = sizes(d);
    for (int32_t l = 1; l <= k; ++l) EXPECT_GT(s[l], 0) << "subdomain " << l;
    // A triangle is never cut.
    for (int32_t base : {400, 803, 806, 809, 812}) {
      EXPECT_EQ(d.labels[base], d.labels[base + 1]);
      EXPECT_EQ(d.labels[base], d.labels[base + 2]);
      EXPECT_NE(d.labels[base], 0);
    }
  }
}

// Dense vertices are set aside and labelled 0.
TEST(OrdKwayDomains, SetAsideVerticesGetZero) {
  SymGraph grid = omb::test::grid2d(30);
  std::set<std::pair<int32_t, int32_t>> e;
  for (int32_t v = 0; v < grid.n; ++v)
    for (int32_t p = grid.colptr[v]; p < grid.colptr[v + 1]; ++p)
      if (v < grid.rows[p]) e.insert({v, grid.rows[p]});
  for (int32_t v = 0; v < grid.n; ++v)
    if (v != 77) e.insert({std::min(77, v), std::max(77, v)});
  SymGraph g = omb::test::fromedges("grid with hub", grid.n, e);
  Domains d = divide(g, 4);
  ASSERT_EQ(d.status, 0);
  EXPECT_EQ(d.setaside, 1);
  EXPECT_EQ(d.labels[77], 0);
  expectseparated(grid, d, 4);
}

// Fewer kept vertices than subdomains: the target size m / k is 0; sizes
// count in single vertices and the call neither divides by zero nor hands
// out a number above k.  A connected graph this small does not coarsen (no
// two vertices fit under the maximum vertex weight), which is code 3.
TEST(OrdKwayDomains, FewerVerticesThanSubdomains) {
  struct Case {
    SymGraph g;
    int32_t status;
  };
  const Case cases[] = {
      {omb::test::fromedges("three edges", 6, {{0, 1}, {2, 3}, {4, 5}}), 0},
      {omb::test::fromedges("two triangles and a vertex", 7, {{0, 1}, {1, 2}, {0, 2}, {3, 4}, {4, 5}, {3, 5}}), 0},
      {omb::test::fromedges("no edges", 3, {}), 0},
      {omb::test::fromedges("path", 4, {{0, 1}, {1, 2}, {2, 3}}), kOrdStalled},
  };
  for (const Case& c : cases) {
    for (int32_t k : {5, 10, 1000}) {
      SCOPED_TRACE(c.g.name + " k=" + std::to_string(k));
      Domains d = divide(c.g, k);
      ASSERT_EQ(d.status, c.status);
      if (c.status == 0) expectseparated(c.g, d, k);
    }
  }
}

TEST(OrdKwayDomains, EmptyGraph) {
  Domains d = divide(SymGraph{"empty", 0, {0}, {}}, 4);
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.setaside, 0);
}

TEST(OrdKwayDomains, RefusedMemoryReleasesEverything) {
  SymGraph g = disjoint({omb::test::grid2d(25), omb::test::grid2d(25), omb::test::grid2d(6)});
  CountingPool probe;
  ASSERT_EQ(divide(g, 5, probe).status, 0);
  ASSERT_GT(probe.calls, 3);
  for (int64_t at = 0; at < probe.calls; ++at) {
    SCOPED_TRACE(at);
    CountingPool cp;
    cp.refuse_at = at;
    Domains d = divide(g, 5, cp);
    EXPECT_EQ(d.status, kOrdMemory);
    EXPECT_EQ(cp.live, 0);
  }
}

TEST(OrdKwayDomains, MalformedCallsRefused) {
  SymGraph g = omb::test::grid2d(5);
  CountingPool cp;
  FakeSolver solver;
  solver.pool = &cp.pool;
  std::vector<int32_t> starts(g.colptr), list(g.rows), work(4 * g.n + 2), labels(g.n, -3);
  int32_t setaside = -7;
  EXPECT_EQ(ordkwaydomains(solver.handle(), -1, starts.data(), list.data(), 3, &setaside,
                           labels.data(), 0.0, -1.0, 0, work.data()),
            kOrdInconsistent);
  EXPECT_EQ(ordkwaydomains(nullptr, g.n, starts.data(), list.data(), 3, &setaside, labels.data(),
                           0.0, -1.0, 0, work.data()),
            kOrdInconsistent);
  EXPECT_EQ(ordkwaydomains(solver.handle(), g.n, starts.data(), list.data(), 3, &setaside, nullptr,
                           0.0, -1.0, 0, work.data()),
            kOrdInconsistent);
  EXPECT_EQ(ordkwaydomains(solver.handle(), g.n, starts.data(), nullptr, 3, &setaside,
                           labels.data(), 0.0, -1.0, 0, work.data()),
            kOrdInconsistent);
  EXPECT_EQ(setaside, -7);
  EXPECT_EQ(labels, std::vector<int32_t>(g.n, -3));
  EXPECT_EQ(cp.calls, 0);
}

}  // namespace
}  // namespace omb::order
