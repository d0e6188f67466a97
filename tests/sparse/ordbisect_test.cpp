// Multilevel node bisection: the coarsening target and maximum vertex
// weight by the graph's size, the separator contract (no edge between the
// parts, the boundary list exactly the separator, weights and separator
// degrees consistent, parts within the unbalance factor), the second run on
// large graphs, the stall code, and every failure path releasing the coarse
// graphs.
#include <gtest/gtest.h>
#include <metis.h>

#include <algorithm>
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

SymGraph ring(int32_t n) {
  std::set<std::pair<int32_t, int32_t>> e;
  for (int32_t i = 0; i < n; ++i) e.insert({std::min(i, (i + 1) % n), std::max(i, (i + 1) % n)});
  return omb::test::fromedges("ring " + std::to_string(n), n, e);
}

SymGraph star(int32_t n) {
  std::set<std::pair<int32_t, int32_t>> e;
  for (int32_t i = 1; i < n; ++i) e.insert({0, i});
  return omb::test::fromedges("star " + std::to_string(n), n, e);
}

// A bisection of a whole graph with its own control record.
struct Bisection {
  CountingPool cp;
  FakeSolver solver;
  std::vector<int32_t> starts, list, maps;
  OrdGraph g{};
  OrdCtrl ctrl{};
  int32_t targets[2] = {0, 0};
  int32_t status = -99;

  Bisection(const SymGraph& sg, int32_t nruns, double ubfactor = 1.2, int64_t refuse_at = -1,
            int32_t total = -1) {
    starts = sg.colptr;
    list = sg.rows;
    list.push_back(-1);
    maps.assign(2 * static_cast<size_t>(sg.n) + 1, 0);
    solver.pool = &cp.pool;
    EXPECT_EQ(ordsetupgraph(&g, sg.n, starts.data(), list.data(), maps.data(), 1e9, nullptr, &cp.pool), 0);
    ctrl.nvtxs = total >= 0 ? total : sg.n;
    ctrl.seed = 4321;
    ctrl.ubfactor = ubfactor;
    ctrl.nruns = nruns;
    ctrl.solver = solver.handle();
    EXPECT_EQ(ordwspacesetup(&ctrl, &g), 0);
    targets[0] = sg.n / 2;
    targets[1] = sg.n - sg.n / 2;
    cp.refuse_at = refuse_at >= 0 ? cp.calls + refuse_at : -1;
    status = ordnodebisect(&ctrl, &g, targets);
  }
  ~Bisection() {
    ordfreegraph(&g, &cp.pool);
    ordwspacefree(&ctrl);
    EXPECT_EQ(cp.live, 0) << "blocks left in the pool";
  }
};

TEST(OrdNodeBisect, CoarseningTargetAndMaximumVertexWeight) {
  struct Case {
    int32_t n, target;
  };
  const Case cases[] = {{30, 5}, {1279, 40}, {1312, 41}, {3200, 100}, {100000, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    Bisection b(ring(c.n), 1);
    ASSERT_EQ(b.status, 0);
    EXPECT_EQ(b.ctrl.coarsento, c.target);
    EXPECT_EQ(b.ctrl.maxvwgt, static_cast<int32_t>(1.6 * (c.n / c.target)));
  }
}

// The separator contract on grids and random graphs, with both unbalance
// factors the tuned tables use at their ends.
TEST(OrdNodeBisect, SeparatorContractAndBalance) {
  for (const SymGraph& sg : {omb::test::grid2d(60), omb::test::grid3d(16),
                             omb::test::randomgraph(6000, 4, 11), star(300)}) {
    for (double ub : {1.1, 1.6}) {
      SCOPED_TRACE(sg.name + " ub " + std::to_string(ub));
      // The star is a subgraph deep in a dissection here: no stall.
      Bisection b(sg, 1, ub, -1, 10 * sg.n);
      ASSERT_EQ(b.status, 0);
      const OrdGraph& g = b.g;
      int64_t w[3] = {0, 0, 0};
      std::vector<int32_t> sep;
      for (int32_t v = 0; v < sg.n; ++v) {
        ASSERT_GE(g.where[v], 0);
        ASSERT_LE(g.where[v], 2);
        w[g.where[v]] += 1;
        int32_t side[2] = {0, 0};
        for (int32_t p = sg.colptr[v]; p < sg.colptr[v + 1]; ++p) {
          const int32_t u = sg.rows[p];
          ASSERT_FALSE(g.where[v] + g.where[u] == 1) << "edge " << v << "-" << u << " joins the parts";
          if (g.where[u] != 2) ++side[g.where[u]];
        }
        if (g.where[v] == 2) {
          sep.push_back(v);
          EXPECT_GT(sg.colptr[v + 1], sg.colptr[v]) << "a vertex without neighbours separates nothing";
          EXPECT_EQ(g.nrinfo[2 * v], side[0]);
          EXPECT_EQ(g.nrinfo[2 * v + 1], side[1]);
          EXPECT_EQ(g.bndptr[v], static_cast<int32_t>(sep.size()) - 1);
        } else {
          EXPECT_EQ(g.bndptr[v], -1);
        }
      }
      EXPECT_EQ(std::vector<int32_t>(g.bndind, g.bndind + g.nbnd), sep);
      for (int32_t k = 0; k < 3; ++k) EXPECT_EQ(g.pwgts[k], w[k]);
      EXPECT_EQ(g.mincut, w[2]);
      EXPECT_GT(w[0], 0);
      EXPECT_GT(w[1], 0);
      EXPECT_LE(static_cast<double>(w[0]), ub * b.targets[0]);
      EXPECT_LE(static_cast<double>(w[1]), ub * b.targets[1]);
    }
  }
}

// On square grids the separator is a grid line, as the partitioning
// library's own vertex separator is.
TEST(OrdNodeBisect, GridSeparatorNearTheLibrarys) {
  for (int32_t k : {40, 100}) {
    SymGraph sg = omb::test::grid2d(k);
    Bisection b(sg, 1);
    ASSERT_EQ(b.status, 0);
    idx_t n = sg.n, sepsize = 0;
    std::vector<idx_t> xadj(sg.colptr.begin(), sg.colptr.end()), adj(sg.rows.begin(), sg.rows.end()), part(n);
    idx_t options[METIS_NOPTIONS];
    METIS_SetDefaultOptions(options);
    ASSERT_EQ(METIS_ComputeVertexSeparator(&n, xadj.data(), adj.data(), nullptr, options, &sepsize,
                                           part.data()),
              METIS_OK);
    EXPECT_LE(b.g.mincut, 1.1 * sepsize) << "ours " << b.g.mincut << " library " << sepsize;
  }
}

// Two runs only from 5000 vertices on: below, the call is the one-run call
// exactly; from there the first run is the one-run call and the second can
// only improve on it, and it draws more random numbers.
TEST(OrdNodeBisect, SecondRunFromFiveThousandVertices) {
  for (int32_t n : {4999, 5000, 7000}) {
    SCOPED_TRACE(n);
    SymGraph sg = omb::test::randomgraph(n, 3, 21);
    Bisection one(sg, 1);
    Bisection two(sg, 2);
    ASSERT_EQ(one.status, 0);
    ASSERT_EQ(two.status, 0);
    EXPECT_EQ(two.ctrl.wspacetop, 0) << "the best partition is popped";
    if (n < 5000) {
      EXPECT_EQ(std::vector<int32_t>(two.g.where, two.g.where + n),
                std::vector<int32_t>(one.g.where, one.g.where + n));
      EXPECT_EQ(two.ctrl.seed, one.ctrl.seed);
    } else {
      EXPECT_LE(two.g.mincut, one.g.mincut);
      EXPECT_NE(two.ctrl.seed, one.ctrl.seed);
    }
  }
}

// The refinement's arrays live in the work-space block for a whole
// dissection, set up once: every bisection must leave the positions -1 and
// the locks 0, or the next one starts from stale heap entries.  A second
// bisection through the same record (seed reset) gives the first one's
// partition, and so does a record without a work space (a block of its own).
TEST(OrdNodeBisect, RefinementSpaceIsLeftCleanForTheNextBisection) {
  for (const SymGraph& sg : {omb::test::grid2d(60), omb::test::randomgraph(6000, 6, 3)}) {
    for (int32_t nruns : {1, 2}) {
      SCOPED_TRACE(sg.name + ", " + std::to_string(nruns) + " runs");
      Bisection b(sg, nruns);
      ASSERT_EQ(b.status, 0);
      const std::vector<int32_t> first(b.g.where, b.g.where + sg.n);
      const int64_t m = b.ctrl.refinecap;
      ASSERT_GE(m, sg.n);
      const int32_t* space = b.ctrl.refinespace;
      EXPECT_EQ(std::count(space + 4 * m, space + 6 * m, -1), 2 * m) << "heap positions";
      EXPECT_EQ(std::count(space + 6 * m, space + 7 * m, 0), m) << "locks";

      // Again through the same record, on a fresh copy of the graph.
      std::vector<int32_t> starts(sg.colptr), list(sg.rows), maps(2 * static_cast<size_t>(sg.n) + 1);
      list.push_back(-1);
      OrdGraph again{};
      ASSERT_EQ(ordsetupgraph(&again, sg.n, starts.data(), list.data(), maps.data(), 1e9, nullptr, &b.cp.pool), 0);
      b.ctrl.seed = 4321;
      ASSERT_EQ(ordnodebisect(&b.ctrl, &again, b.targets), 0);
      EXPECT_EQ(std::vector<int32_t>(again.where, again.where + sg.n), first);
      ordfreegraph(&again, &b.cp.pool);

      // A record without a work space.
      std::vector<int32_t> starts2(sg.colptr), list2(sg.rows), maps2(2 * static_cast<size_t>(sg.n) + 1);
      list2.push_back(-1);
      OrdGraph plain{};
      ASSERT_EQ(ordsetupgraph(&plain, sg.n, starts2.data(), list2.data(), maps2.data(), 1e9, nullptr, &b.cp.pool), 0);
      OrdCtrl bare{};
      bare.nvtxs = sg.n;
      bare.seed = 4321;
      bare.ubfactor = b.ctrl.ubfactor;
      bare.nruns = nruns;
      bare.solver = b.ctrl.solver;
      ASSERT_EQ(ordnodebisect(&bare, &plain, b.targets), 0);
      EXPECT_EQ(std::vector<int32_t>(plain.where, plain.where + sg.n), first);
      ordfreegraph(&plain, &b.cp.pool);
    }
  }
}

// A star does not coarsen: its centre takes one leaf and the rest stay.  At
// the top of a dissection that is code 3; deep inside one it is not.
TEST(OrdNodeBisect, StallAtTheTopOnly) {
  {
    Bisection b(star(1000), 1);
    EXPECT_EQ(b.status, kOrdStalled);
    EXPECT_EQ(b.g.coarser, nullptr);
  }
  {
    Bisection b(star(1000), 1, 1.2, -1, 2000);
    EXPECT_EQ(b.status, 0);
  }
  {
    Bisection b(omb::test::grid2d(30), 1);
    EXPECT_EQ(b.status, 0);
  }
}

// Every allocation refused in turn, with one and two runs: code 1 and
// nothing left but the graph's own blocks (released by the fixture).
TEST(OrdNodeBisect, RefusedMemoryReleasesCoarseGraphs) {
  for (int32_t nruns : {1, 2}) {
    SymGraph sg = omb::test::randomgraph(5200, 3, 4);
    int64_t total = 0;
    {
      Bisection probe(sg, nruns);
      ASSERT_EQ(probe.status, 0);
      total = probe.cp.calls;
    }
    for (int64_t at = 0; at < total - 3; at += std::max<int64_t>(1, total / 40)) {
      SCOPED_TRACE(std::to_string(nruns) + " runs, refused " + std::to_string(at));
      Bisection b(sg, nruns, 1.2, at);
      EXPECT_EQ(b.status, kOrdMemory);
      EXPECT_EQ(b.g.coarser, nullptr);
    }
  }
}

// The driver falls back to the fill score when the dissection stalls: the
// method becomes 1, and a set-aside centre still comes last.
TEST(OrdSelect, StalledDissectionFallsBack) {
  SymGraph g = star(1000);
  for (double densefactor : {1e9, -1.0}) {
    SCOPED_TRACE(densefactor);
    CountingPool cp;
    FakeSolver solver;
    solver.pool = &cp.pool;
    std::vector<int32_t> starts(g.colptr), list(g.rows);
    const int32_t capacity = static_cast<int32_t>(list.size()) * 2 + g.n;
    list.resize(capacity, -1);
    std::vector<int32_t> perm(g.n, -1), inv(g.n, -1), work(8 * g.n + 2);
    int32_t method = 2, setaside = -7;
    ASSERT_EQ(ordselect(solver.handle(), g.n, starts.data(), list.data(), capacity, nullptr, 0,
                        perm.data(), inv.data(), &setaside, &method, 0.0, 1, densefactor, nullptr,
                        work.data()),
              0);
    EXPECT_EQ(method, 1);
    EXPECT_EQ(cp.live, 0);
    std::vector<int32_t> seen(g.n, 0);
    for (int32_t k = 0; k < g.n; ++k) {
      ASSERT_EQ(seen[perm[k]]++, 0);
      ASSERT_EQ(inv[perm[k]], k);
    }
    if (densefactor < 0) {
      EXPECT_EQ(setaside, 1);
      EXPECT_EQ(perm[g.n - 1], 0);
    } else {
      EXPECT_EQ(setaside, 0);
    }
    // A star eliminated leaves first has no fill at all.
    EXPECT_EQ(omb::test::choleskyfill(g, perm), 2 * g.n - 1);
  }
}

}  // namespace
}  // namespace omb::order
