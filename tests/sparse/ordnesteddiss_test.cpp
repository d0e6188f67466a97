// Nested dissection: the positions form a permutation with every separator
// after its parts, the fill is compared with the nested dissection of the
// installed partitioning library, and every failure path releases what it took.
#include <gtest/gtest.h>
#include <metis.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "include/zvhost.h"
#include "sparse/order/order.h"
#include "sparse/order_fixture.h"
#include "sparse/order_graphs.h"

namespace omb::order {
namespace {

using omb::test::SymGraph;

using omb::test::CountingPool;

// A solver handle whose first word is the pool.
struct Handle {
  ZvPool* pool;
};

struct NdRun {
  int32_t status = -99;
  std::vector<int32_t> order, seplist, labels;
  int32_t nseps = 0, leaves = 0, seps = 0;
};

NdRun dissect(const SymGraph& sg, CountingPool& cp, int32_t docomps, int32_t dolabels = 0,
              const ZvTask* task = nullptr) {
  NdRun r;
  std::vector<int32_t> starts(sg.colptr), list(sg.rows), maps(2 * sg.n);
  list.push_back(-1);
  OrdGraph g{};
  EXPECT_EQ(ordsetupgraph(&g, sg.n, starts.data(), list.data(), maps.data(), 1e9, nullptr, &cp.pool), 0);
  Handle h{&cp.pool};
  std::vector<int32_t> compwork(3 * sg.n + 1);
  r.order.assign(sg.n, -1);
  r.seplist.assign(sg.n, -1);
  r.labels.assign(sg.n, -1);
  OrdCtrl ctrl{};
  ctrl.nvtxs = sg.n;
  ctrl.seed = 4321;
  ctrl.ubfactor = 1.2;
  ctrl.docomps = docomps;
  ctrl.dolabels = dolabels;
  ctrl.labels = r.labels.data();
  ctrl.compwork = compwork.data();
  ctrl.seplist = r.seplist.data();
  ctrl.task = task;
  ctrl.solver = reinterpret_cast<SpsSolver*>(&h);
  r.status = ordnesteddiss(&ctrl, &g, r.order.data(), sg.n);
  r.nseps = ctrl.nseps;
  r.leaves = ctrl.leafcounter;
  r.seps = ctrl.sepcounter;
  return r;
}

std::vector<int32_t> metisnd(const SymGraph& g) {
  idx_t n = g.n;
  std::vector<idx_t> xadj(g.colptr.begin(), g.colptr.end()), adj(g.rows.begin(), g.rows.end());
  std::vector<idx_t> perm(n), iperm(n);
  EXPECT_EQ(METIS_NodeND(&n, xadj.data(), adj.data(), nullptr, nullptr, perm.data(), iperm.data()),
            METIS_OK);
  return std::vector<int32_t>(perm.begin(), perm.end());
}

TEST(OrdNestedDiss, PermutationSeparatorsLastAndFill) {
  for (const SymGraph& sg : {omb::test::grid2d(100), omb::test::grid3d(20),
                             omb::test::randomgraph(4000, 3, 8)}) {
    for (int32_t docomps : {0, 1}) {
      SCOPED_TRACE(sg.name + (docomps ? " components" : " two parts"));
      CountingPool cp;
      NdRun r = dissect(sg, cp, docomps);
      ASSERT_EQ(r.status, 0);
      EXPECT_EQ(cp.live, 0);
      // Positions 0 .. n-1, each once.
      std::vector<int32_t> perm(sg.n, -1);
      for (int32_t v = 0; v < sg.n; ++v) {
        ASSERT_GE(r.order[v], 0);
        ASSERT_LT(r.order[v], sg.n);
        ASSERT_EQ(perm[r.order[v]], -1) << "position taken twice";
        perm[r.order[v]] = v;
      }
      // The top separator holds the highest positions, smallest vertex highest.
      ASSERT_GT(r.nseps, 0);
      EXPECT_EQ(r.order[r.seplist[0]], sg.n - 1);
      const int64_t fill = omb::test::choleskyfill(sg, perm);
      const int64_t oracle = omb::test::choleskyfill(sg, metisnd(sg));
      EXPECT_LE(static_cast<double>(fill), 1.15 * static_cast<double>(oracle))
          << "ours " << fill << " oracle " << oracle;
    }
  }
}

// The bisection's contract: no edge joins part 0 and part 1, the boundary
// list is exactly the separator in ascending order, the part weights add up.
TEST(OrdNodeBisect, SeparatorContract) {
  for (const SymGraph& sg : {omb::test::grid2d(50), omb::test::randomgraph(3000, 4, 2)}) {
    SCOPED_TRACE(sg.name);
    CountingPool cp;
    std::vector<int32_t> starts(sg.colptr), list(sg.rows), maps(2 * sg.n);
    OrdGraph g{};
    ASSERT_EQ(ordsetupgraph(&g, sg.n, starts.data(), list.data(), maps.data(), 1e9, nullptr, &cp.pool), 0);
    Handle h{&cp.pool};
    OrdCtrl ctrl{};
    ctrl.nvtxs = sg.n;
    ctrl.seed = 4321;
    ctrl.ubfactor = 1.2;
    ctrl.solver = reinterpret_cast<SpsSolver*>(&h);
    int32_t targets[2] = {sg.n / 2, sg.n - sg.n / 2};
    ASSERT_EQ(ordnodebisect(&ctrl, &g, targets), 0);
    int32_t w[3] = {0, 0, 0};
    std::vector<int32_t> sep;
    for (int32_t v = 0; v < sg.n; ++v) {
      ASSERT_GE(g.where[v], 0);
      ASSERT_LE(g.where[v], 2);
      ++w[g.where[v]];
      if (g.where[v] == 2) sep.push_back(v);
      for (int32_t p = sg.colptr[v]; p < sg.colptr[v + 1]; ++p) {
        int32_t u = sg.rows[p];
        EXPECT_FALSE(g.where[v] + g.where[u] == 1) << v << "-" << u;
      }
    }
    EXPECT_EQ(std::vector<int32_t>(g.bndind, g.bndind + g.nbnd), sep);
    for (int32_t k = 0; k < 3; ++k) EXPECT_EQ(g.pwgts[k], w[k]);
    EXPECT_EQ(g.mincut, w[2]);
    EXPECT_GT(w[0], 0);
    EXPECT_GT(w[1], 0);
    // Balance is the partitioning library's to keep; on a grid it holds.
    if (sg.name.rfind("grid", 0) == 0) {
      EXPECT_LE(std::max(w[0], w[1]), 1.2 * (w[0] + w[1]) / 2.0 + 1);
    }
    ordfreegraph(&g, &cp.pool);
    EXPECT_EQ(cp.live, 0);
  }
}

// Domain mode: labels, no positions; leaves 0 .. L-1, separators from n - 1 down.
TEST(OrdNestedDiss, DomainLabels) {
  SymGraph sg = omb::test::grid2d(40);
  CountingPool cp;
  NdRun r = dissect(sg, cp, 1, 1);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(cp.live, 0);
  EXPECT_EQ(r.nseps, 0);
  EXPECT_TRUE(std::all_of(r.order.begin(), r.order.end(), [](int32_t x) { return x == -1; }));
  ASSERT_GT(r.leaves, 1);
  ASSERT_GT(r.seps, 0);
  for (int32_t v = 0; v < sg.n; ++v) {
    int32_t l = r.labels[v];
    EXPECT_TRUE((l >= 0 && l < r.leaves) || (l >= sg.n - r.seps && l < sg.n)) << v << " " << l;
  }
  // Two vertices joined by an edge never lie in different leaves.
  for (int32_t v = 0; v < sg.n; ++v)
    for (int32_t p = sg.colptr[v]; p < sg.colptr[v + 1]; ++p) {
      int32_t a = r.labels[v], b = r.labels[sg.rows[p]];
      if (a < r.leaves && b < r.leaves) {
        EXPECT_EQ(a, b);
      }
    }
}

// A refused allocation anywhere in the recursion: code 1 and every block
// back in the pool (also part 1's when part 0's recursion fails).
TEST(OrdNestedDiss, RefusedMemoryReleasesEverything) {
  SymGraph sg = omb::test::grid2d(45);
  for (int32_t docomps : {0, 1}) {
    CountingPool probe;
    ASSERT_EQ(dissect(sg, probe, docomps).status, 0);
    const int64_t total = probe.calls;
    ASSERT_GT(total, 10);
    // The first two allocations belong to the set-up of the graph.
    for (int64_t at = 2; at < total; ++at) {
      SCOPED_TRACE(at);
      CountingPool cp;
      cp.refuse_at = at;
      NdRun r = dissect(sg, cp, docomps);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(cp.live, 0);
    }
  }
}

TEST(OrdNestedDiss, StopWordAfterTheFirstBisection) {
  ZvTask task{};
  task.stopword = 1;
  for (int32_t docomps : {0, 1}) {
    CountingPool cp;
    NdRun r = dissect(omb::test::grid2d(30), cp, docomps, 0, &task);
    EXPECT_EQ(r.status, kOrdStopped);
    EXPECT_EQ(cp.live, 0);
  }
}

}  // namespace
}  // namespace omb::order
