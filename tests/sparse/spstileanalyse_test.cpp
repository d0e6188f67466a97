// The tiled analysis end to end: the orders it returns, the factor structure
// of the reordered pattern against a plain symbolic Cholesky done here, the
// choice of layout, the schedule and per-thread storage of the tiled layout,
// bad input, and the release of every block and host object on every path
// (allocation failures injected one by one).
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "hostrt.h"
#include "sparse/solver/spstile.h"
#include "sparse/tile_fixture.h"

namespace omb {
namespace {

using test::Structure;

// Both triangles and the diagonal of a pattern given by its lower sets, rows
// of each column in a scrambled order.
struct Input {
  // colptr has n + 1 entries, and the rows of column j are rowind[colptr[j]] up to but not
  // including rowind[colptr[j + 1]].
  int32_t n = 0;
  std::vector<int32_t> colptr, rowind;
};
// Each column is first collected in increasing row order: the mirrored entries of earlier columns,
// then the diagonal, then the rows below. The reversal then makes every column decreasing. The
// path 0-1-2 gives columns {1, 0}, {2, 1, 0}, {2, 1} and pointers 0, 2, 5, 7. The bad input test
// relies on this order, which puts the diagonal of column 0 last.
Input inputof(const Structure& lower) {
  Input in;
  in.n = static_cast<int32_t>(lower.size());
  std::vector<std::vector<int32_t>> cols(in.n);
  for (int32_t j = 0; j < in.n; ++j) {
    cols[j].push_back(j);
    for (int32_t i : lower[j]) {
      cols[j].push_back(i);
      cols[i].push_back(j);
    }
  }
  in.colptr.push_back(0);
  for (int32_t j = 0; j < in.n; ++j) {
    std::reverse(cols[j].begin(), cols[j].end());
    in.rowind.insert(in.rowind.end(), cols[j].begin(), cols[j].end());
    in.colptr.push_back(static_cast<int32_t>(in.rowind.size()));
  }
  return in;
}

class TileAnalyseTest : public test::TileSolverTest {};

// The factor of the pattern in the record's order, by plain elimination.
Structure reorderedfactor(const Structure& lower, const SpsTileFactor& f) {
  // order[k] is the original column placed at position k. The sets that come back leave out the
  // diagonal, so callers add one per column where the record counts it.
  const std::vector<int32_t> order(f.order, f.order + f.n);
  return test::symbolic(test::renumbered(lower, order));
}

// Proves that order is a permutation and that inverse undoes it. The range assertions come before
// the order values are used as indexes, and a failed one leaves only this helper, not the calling
// test.
void checkorders(const SpsTileFactor& f) {
  std::vector<int32_t> seen(f.n, 0);
  for (int32_t k = 0; k < f.n; ++k) {
    ASSERT_GE(f.order[k], 0);
    ASSERT_LT(f.order[k], f.n);
    ++seen[f.order[k]];
    EXPECT_EQ(f.inverse[f.order[k]], k);
  }
  EXPECT_EQ(seen, std::vector<int32_t>(f.n, 1));
}

// The elimination tree of l is postordered: the children of every node,
// increasing, cover with their subtrees exactly the columns below it.
void checkpostordered(const Structure& l) {
  const auto n = static_cast<int32_t>(l.size());
  std::vector<int32_t> size(n, 1);
  std::vector<std::vector<int32_t>> children(n);
  for (int32_t j = 0; j < n; ++j) {
    if (l[j].empty()) continue;
    // The parent in the elimination tree is the smallest row below the diagonal; the sets are
    // ordered, so it is the first element. An empty column is a root.
    const int32_t p = *l[j].begin();
    EXPECT_GT(p, j);
    // The size of j is final when it is added here, because parents are larger than their children
    // and columns are visited in increasing order.
    size[p] += size[j];
    children[p].push_back(j);
  }
  for (int32_t p = 0; p < n; ++p) {
    // In a postorder the subtree of p fills the columns p - size[p] + 1 to p. If 2 has the leaf
    // children 0 and 1, its size is 3 and start runs 0, 1, 2, ending at p itself; a gap or an
    // overlap would stop start from reaching p.
    int32_t start = p - size[p] + 1;
    for (int32_t c : children[p]) {
      EXPECT_EQ(c - size[c] + 1, start) << "child " << c << " of " << p;
      start = c + 1;
    }
    EXPECT_EQ(start, p) << p;
  }
}

// Rebuilds each supernode's row list, parent and tile counts from the column sets of l, taking
// only the column partition xsup from the record. Empty supernodes are refused, so each one has at
// least one column block.
void checksupernodes(const SpsTileFactor& f, const Structure& l) {
  ASSERT_GT(f.nsuper, 0);
  EXPECT_EQ(f.xsup[0], 0);
  EXPECT_EQ(f.xsup[f.nsuper], f.n);
  int64_t slots = 0, blocks = 0;
  const int32_t b = f.tile;
  for (int32_t s = 0; s < f.nsuper; ++s) {
    const int32_t a = f.xsup[s], e = f.xsup[s + 1];
    ASSERT_LT(a, e);
    // The expected list is the supernode's own columns followed by the union of all rows below it,
    // increasing and without repeats.
    std::vector<int32_t> want;
    std::set<int32_t> below;
    for (int32_t j = a; j < e; ++j) {
      want.push_back(j);
      EXPECT_EQ(f.colsup[j], s);
      for (int32_t i : l[j])
        if (i >= e) below.insert(i);
    }
    want.insert(want.end(), below.begin(), below.end());
    EXPECT_EQ(std::vector<int32_t>(f.rowind + f.xindex[s], f.rowind + f.xindex[s + 1]), want) << "supernode " << s;
    // The parent supernode is the one that owns the smallest row below; a supernode with no rows
    // below is a root and has -1.
    EXPECT_EQ(f.sparent[s], below.empty() ? -1 : f.colsup[*below.begin()]);
    const int64_t c = static_cast<int64_t>(want.size());
    // Both factors round up, and the full rectangle is counted, including slots above the diagonal
    // that hold no tile. With 10 rows, 6 columns and b = 4 that is 3 x 2 = 6 slots and 2 column
    // blocks.
    slots += ((c + b - 1) / b) * ((e - a + b - 1) / b);
    blocks += (e - a + b - 1) / b;
  }
  EXPECT_EQ(f.ntiles, slots);
  EXPECT_EQ(f.nblocks, blocks);
}

struct Config {
  std::string name;
  Structure lower;
  // The defaults ask for one thread with the queue flag at 1; method -1 leaves the choice of
  // ordering method to the analysis.
  int32_t o1 = 0, threads = 1, queue = 1, aid = 0, method = -1;
  int32_t layout;  // expected
};

// Sets all five options each time. The tests reuse one handle across configurations and the
// analysis writes ordmethod back, so an option left out here would carry over from the run before.
void setoptions(SpsSolver* handle, const Config& c) {
  handle->ordclass = c.o1;
  handle->threads = c.threads;
  handle->opt23 = static_cast<uint32_t>(c.queue);
  handle->ordaid = static_cast<uint32_t>(c.aid);
  handle->ordmethod = c.method;
}

// After the pattern come o1, threads, queue, aid, method and the expected layout. The layout is
// written down by hand, so a change in the orderings that pushes a pattern over the threshold
// shows up as a failure instead of silently shrinking what is covered.
std::vector<Config> configs() {
  return {
      {"grid 12", test::gridlower(12), 0, 1, 1, 0, -1, kSpsTileColumns},
      {"grid 30", test::gridlower(30), 0, 1, 1, 0, -1, kSpsTileColumns},
      {"grid 30, dissection with refinement", test::gridlower(30), 0, 1, 1, 1, 2, kSpsTileColumns},
      {"cube 7", test::gridlower(7, true), 0, 1, 1, 0, -1, kSpsTileColumns},
      {"grid 30 with two hubs set aside, refinement", test::withhubs(test::gridlower(30), 2), 0, 1, 1, 1, 2,
       kSpsTileColumns},
      {"cube 11, dissection, refinement", test::gridlower(11, true), 6, 1, 1, 1, 2, kSpsTileSupernodal},
      {"cube 12", test::gridlower(12, true), 0, 1, 1, 0, -1, kSpsTileSupernodal},
      {"grid 90", test::gridlower(90), 0, 1, 1, 0, -1, kSpsTileSupernodal},
      {"arrow", test::arrowlower(200, 2, 3), 0, 1, 1, 0, -1, kSpsTileColumns},
      {"random", test::randomlower(150, 0.03, 21u), 0, 1, 1, 0, -1, kSpsTileColumns},
      {"random, denser", test::randomlower(300, 0.05, 23u), 0, 1, 1, 0, -1, kSpsTileSupernodal},
      {"random, sparse", test::randomlower(200, 0.004, 22u), 0, 1, 1, 0, -1, kSpsTileColumns},
      {"dense 200, queue form, 4 threads", test::denselower(200), 4, 4, 0, 0, -1, kSpsTileSupernodal},
      {"dense 450, task lists, 4 threads", test::denselower(450), 4, 4, 1, 0, -1, kSpsTileSupernodal},
  };
}

// The expected structure is computed from the order the analysis returned, so the test does not
// depend on which permutation an ordering picks, only on the record agreeing with it.
TEST_F(TileAnalyseTest, StructureMatchesAPlainSymbolicCholesky) {
  for (const Config& c : configs()) {
    SCOPED_TRACE(c.name);
    const Input in = inputof(c.lower);
    setoptions(handle_, c);
    SpsTileFactor* f = nullptr;
    SpsTileWork* w = nullptr;
    ASSERT_EQ(0, spstileanalyse(in.n, in.colptr.data(), in.rowind.data(), handle_, &f, &w));
    ASSERT_NE(nullptr, f);
    ASSERT_NE(nullptr, w);
    // A method asked for by number must still be in the handle afterwards, while -1 must have been
    // replaced by the method actually used.
    if (c.method == 2) {
      EXPECT_EQ(2, handle_->ordmethod);
    }
    EXPECT_NE(-1, handle_->ordmethod);
    checkorders(*f);
    const Structure l = reorderedfactor(c.lower, *f);
    checkpostordered(l);
    // A column with c rows below the diagonal adds c to entries and c (c + 1) to measure, so 3
    // rows add 3 and 12. Both sums are whole numbers small enough for a double, which is why they
    // are compared exactly.
    double entries = 0.0, measure = 0.0;
    for (const auto& column : l) {
      entries += static_cast<double>(column.size());
      measure += static_cast<double>(column.size() + 1) * static_cast<double>(column.size());
    }
    EXPECT_EQ(f->entries, entries);
    EXPECT_EQ(f->countmeasure, measure);
    EXPECT_EQ(f->layout, c.layout) << measure / entries;
    // Ties the layout to the rule itself as well as to the expected value: below 45 units per
    // entry the column layout is taken, from 45 on the supernodal one.
    EXPECT_EQ(f->layout == kSpsTileColumns, measure / entries < 45.0);
    // lowercount is the lower triangle with its diagonal. The input holds both triangles, so half
    // of the off-diagonal entries are added to n: 3 columns with 7 entries give 3 + 4 / 2 = 5.
    EXPECT_EQ(w->lowercount, in.n + (static_cast<int32_t>(in.rowind.size()) - in.n) / 2);
    if (f->layout == kSpsTileColumns) {
      EXPECT_EQ(0, f->status);
      EXPECT_EQ(0, f->tiled);
      // valuetotal leaves out the diagonal, whereas the column pointers checked below include it
      // as one extra row per column.
      EXPECT_EQ(f->valuetotal, static_cast<int64_t>(entries));
      EXPECT_EQ(f->flops, measure);
      ASSERT_NE(nullptr, f->rowind);
      ASSERT_NE(nullptr, f->values);
      // In the column layout the storage behind xvalue holds the 32-bit parents of the elimination
      // tree, hence the cast.
      const auto* parent = reinterpret_cast<const int32_t*>(f->xvalue);
      for (int32_t j = 0; j < in.n; ++j) {
        EXPECT_EQ(f->xindex[j + 1] - f->xindex[j], 1 + static_cast<int64_t>(l[j].size())) << j;
        EXPECT_EQ(parent[j], l[j].empty() ? -1 : *l[j].begin()) << j;
      }
    } else {
      EXPECT_EQ(-1, f->status);
      EXPECT_EQ(1, f->tiled);
      checksupernodes(*f, l);
      EXPECT_NE(nullptr, f->values);
      EXPECT_NE(nullptr, f->buffer);
      EXPECT_NE(nullptr, f->threadwords);
      EXPECT_NE(nullptr, f->threadrecords);
      ASSERT_NE(nullptr, f->events);
      // Only the first nthreads - 1 events are required, so with one thread the loop checks
      // nothing.
      for (int32_t t = 0; t + 1 < f->nthreads; ++t) EXPECT_NE(nullptr, f->events[t]);
      EXPECT_EQ(c.threads, f->nthreads);
      if (f->queuemode == 0) {
        const auto* queue = static_cast<const SpsTileQueue*>(f->queue);
        ASSERT_NE(nullptr, queue);
        EXPECT_EQ(1000, queue->capacity);
        EXPECT_EQ(queue->second, queue->entries + 24000);
        EXPECT_NE(nullptr, queue->object);
        // tileobjects[0] is the start of one run over all supernodes, so a global slot number can
        // index it directly. Slots above the diagonal have an object too.
        for (int32_t k = 0; k < f->ntiles; ++k) EXPECT_NE(nullptr, f->tileobjects[0][k]);
        EXPECT_GT(f->readycount, 0);
      } else {
        // The counters became the lists.
        EXPECT_EQ(nullptr, f->tilecounters);
        ASSERT_NE(nullptr, f->tilelists);
        // Each tile's list holds tilefill[k] entries and is closed by -1, so the storage needs one
        // place more per tile than the counts add up to.
        for (int32_t k = 0; k < f->ntiles; ++k) EXPECT_EQ(-1, f->tilelists[k][f->tilefill[k]]);
        if (f->nlevels > 1) {
          ASSERT_NE(nullptr, f->blocklists);
          // The block lists exist only with two or more levels; then each must have received as
          // many entries as its block waits for.
          for (int32_t k = 0; k < f->nblocks; ++k) EXPECT_EQ(f->blockfill[k], f->blockpending[k]);
        }
      }
    }
    // The release has to clear both caller pointers and bring the pool back to the block count
    // held in before_, which also catches a leak inside a single configuration.
    spstilefree(handle_, &f, &w);
    EXPECT_EQ(nullptr, f);
    EXPECT_EQ(nullptr, w);
    EXPECT_EQ(before_, ombhost::hostpoolblocks(pool_));
  }
}

TEST_F(TileAnalyseTest, BothFormsAndLevelsAreReached) {
  // The configurations above must exercise the queue form and the task lists
  // with two or more levels, or the checks there prove nothing.
  bool queueform = false, levels = false;
  for (const Config& c : configs()) {
    const Input in = inputof(c.lower);
    setoptions(handle_, c);
    SpsTileFactor* f = nullptr;
    SpsTileWork* w = nullptr;
    ASSERT_EQ(0, spstileanalyse(in.n, in.colptr.data(), in.rowind.data(), handle_, &f, &w));
    if (f->layout != kSpsTileColumns) {
      // The flags gather over all configurations, so it is enough that one of them reaches each
      // form.
      queueform = queueform || f->queuemode == 0;
      levels = levels || (f->queuemode == 1 && f->nlevels > 1);
    }
    spstilefree(handle_, &f, &w);
  }
  EXPECT_TRUE(queueform);
  EXPECT_TRUE(levels);
}

TEST_F(TileAnalyseTest, OneThreadTakesTheTaskListsEvenWhenTheQueueIsAsked) {
  // The thread rule sets the record's flag for one thread; the schedule is
  // then built for the task lists, with no queue-form arrays.
  const Input in = inputof(test::gridlower(11, true));
  // The name and pattern stay empty because setoptions reads only the option fields; the pattern
  // goes to the analysis separately.
  setoptions(handle_, {"", {}, 0, 1, 0, 0, -1, kSpsTileSupernodal});
  SpsTileFactor* f = nullptr;
  SpsTileWork* w = nullptr;
  ASSERT_EQ(0, spstileanalyse(in.n, in.colptr.data(), in.rowind.data(), handle_, &f, &w));
  ASSERT_EQ(kSpsTileSupernodal, f->layout);
  // The switch to task lists is made in the record only; the option in the caller's handle keeps
  // the value it was given.
  EXPECT_EQ(0u, handle_->opt23);
  EXPECT_EQ(1, f->queuemode);
  EXPECT_EQ(1, f->nthreads);
  EXPECT_EQ(nullptr, f->tileobjects);
  EXPECT_EQ(nullptr, f->tilewords);
  EXPECT_EQ(nullptr, f->queue);
  EXPECT_EQ(nullptr, f->tilecounters);
  EXPECT_NE(nullptr, f->tilelists);
  EXPECT_NE(nullptr, f->events);  // an array of no events
  spstilefree(handle_, &f, &w);
}

TEST_F(TileAnalyseTest, DiagonalPatternReversesTheOrderInTheColumnLayout) {
  // Every node is a root; the roots are visited from the last: the postorder
  // reverses the (natural) order of the ordering.
  const Input in = inputof(Structure(6));
  SpsTileFactor* f = nullptr;
  SpsTileWork* w = nullptr;
  ASSERT_EQ(0, spstileanalyse(in.n, in.colptr.data(), in.rowind.data(), handle_, &f, &w));
  EXPECT_EQ((std::vector<int32_t>{5, 4, 3, 2, 1, 0}), std::vector<int32_t>(f->order, f->order + 6));
  // With no entries below the diagonal there is no ratio to form, and the column layout must still
  // be chosen.
  EXPECT_EQ(0.0, f->entries);
  EXPECT_EQ(kSpsTileColumns, f->layout);
  EXPECT_EQ(0, f->status);
  // Each column holds its diagonal alone, so the pointers advance by one.
  for (int32_t j = 0; j <= 6; ++j) EXPECT_EQ(j, f->xindex[j]);
  spstilefree(handle_, &f, &w);
}

TEST_F(TileAnalyseTest, LayoutTurnsAtFortyFiveUnitsPerEntry) {
  // Disjoint cliques of d (count measure (d^3 - d) / 3, entries d (d - 1) / 2)
  // and paths (2 and 1 per edge), whatever their order: the ratio is known.
  auto pattern = [](const std::vector<int32_t>& cliques, int32_t pathedges) {
    int32_t n = pathedges + 1;
    for (int32_t d : cliques) n += d;
    Structure lower(n);
    int32_t at = 0;
    for (int32_t d : cliques) {
      for (int32_t j = at; j < at + d; ++j)
        for (int32_t i = j + 1; i < at + d; ++i) lower[j].insert(i);
      at += d;
    }
    for (int32_t j = at; j < n - 1; ++j) lower[j].insert(j + 1);
    return lower;
  };
  struct Case {
    std::string name;
    std::vector<int32_t> cliques;
    int32_t pathedges;
    double ratio;
    int32_t layout;
  };
  // 67: 100232 / 2211; 66 + 11 path edges and 3 + 3: see the ratios.  A
  // clique of d moves the count measure less 45 times the entries by
  // d (d - 1) (2d - 133) / 6 and a path edge by -43, so cliques of 68, 6, 6,
  // 6, 4 and 3 with 2 path edges give exactly 45 (105030 / 2334), and
  // cliques of 68, 5, 5, 5, 4, 4, 4 and 3 with 4 path edges one unit less
  // than 45 times the entries (104984 / 2333).
  const Case cases[] = {
      {"clique 67", {67}, 0, 100232.0 / 2211.0, kSpsTileSupernodal},
      {"clique 66", {66}, 0, 95810.0 / 2145.0, kSpsTileColumns},
      {"clique 67, 17 path edges", {67}, 17, (100232.0 + 34.0) / (2211.0 + 17.0), kSpsTileSupernodal},
      {"clique 67, 18 path edges", {67}, 18, (100232.0 + 36.0) / (2211.0 + 18.0), kSpsTileColumns},
      {"exactly 45", {68, 6, 6, 6, 4, 3}, 2, 45.0, kSpsTileSupernodal},
      {"one unit below 45", {68, 5, 5, 5, 4, 4, 4, 3}, 4, 104984.0 / 2333.0, kSpsTileColumns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Input in = inputof(pattern(c.cliques, c.pathedges));
    SpsTileFactor* f = nullptr;
    SpsTileWork* w = nullptr;
    ASSERT_EQ(0, spstileanalyse(in.n, in.colptr.data(), in.rowind.data(), handle_, &f, &w));
    double measure = 2.0 * c.pathedges, entries = c.pathedges;
    for (int32_t d : c.cliques) {
      // The division is exact, since d^3 - d is a product of three consecutive numbers. For d = 3
      // the columns have 2, 1 and 0 rows below, giving 6 + 2 + 0 = 8 = 24 / 3.
      measure += (static_cast<double>(d) * d * d - d) / 3.0;
      entries += static_cast<double>(d) * (d - 1) / 2.0;
    }
    EXPECT_EQ(measure, f->countmeasure);
    EXPECT_EQ(entries, f->entries);
    EXPECT_DOUBLE_EQ(f->countmeasure / f->entries, c.ratio);
    EXPECT_EQ(c.layout, f->layout);
    spstilefree(handle_, &f, &w);
  }
}

TEST_F(TileAnalyseTest, RecordsAndWorkspaceOfTheAllocation) {
  struct Case {
    int32_t n, nnz;
    uint64_t index, value;
  };
  // index (64 n + 255) rounded down to 32; value max(12 (nnz/2 + n), 4 (n + 1.2 nnz)).
  const Case cases[] = {
      {1, 1, 288, 12},
      {3, 7, 416, 72},
      {10, 28, 864, 288},
      {10, 100, 864, 720},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    // The pointer starts as a non-null value that points nowhere, so the call must overwrite it
    // without looking at it.
    SpsTileFactor* f = reinterpret_cast<SpsTileFactor*>(1);
    SpsTileWork* w = nullptr;
    ASSERT_EQ(0, ordallocfactor(handle_, c.n, c.nnz, &f, &w));
    EXPECT_EQ(c.index, w->indexbytes);
    EXPECT_EQ(c.value, w->valuebytes);
    EXPECT_EQ(c.n, f->n);
    EXPECT_EQ(1, f->nlevels);
    EXPECT_EQ(0, f->status);
    EXPECT_EQ(0u, f->variant);
    EXPECT_EQ(0.0, f->pivottol);
    // The integer arrays share the one index area, one after another. For n = 3 they start at 0,
    // 4, 7, 11 and 14: sparent and inverse have room for n + 1 values, order and colsup for n. The
    // value area follows straight after the index bytes.
    const auto* base = reinterpret_cast<int32_t*>(w->base);
    EXPECT_EQ(base, f->sparent);
    EXPECT_EQ(base + c.n + 1, f->order);
    EXPECT_EQ(base + 2 * c.n + 1, f->inverse);
    EXPECT_EQ(base + 3 * c.n + 2, f->colsup);
    EXPECT_EQ(base + 4 * c.n + 2, f->xsup);
    EXPECT_EQ(w->valuearea, w->base + c.index);
    spstilefree(handle_, &f, &w);
  }
  EXPECT_EQ(before_, ombhost::hostpoolblocks(pool_));
}

TEST_F(TileAnalyseTest, BadInputIsRefusedWithNineAndLeavesNothing) {
  const Input good = inputof(test::gridlower(3));
  struct Case {
    std::string name;
    int32_t n;
    std::vector<int32_t> colptr, rowind;
    bool records;  // the records exist (the pointers were readable)
  };
  auto without = [&](int32_t drop) {  // drops entry `drop` of the good input
    Case c{"", good.n, good.colptr, good.rowind, true};
    c.rowind.erase(c.rowind.begin() + drop);
    // Every pointer past the dropped entry moves down by one, so the pointers still match the
    // shorter row list and only the intended defect remains.
    for (size_t j = 1; j < c.colptr.size(); ++j)
      if (c.colptr[j] > drop) --c.colptr[j];
    return c;
  };
  std::vector<Case> cases;
  cases.push_back({"negative order", -1, {0}, {}, false});
  cases.push_back({"pointers not from 0", 1, {1, 2}, {0, 0}, false});
  cases.push_back({"decreasing pointers", 2, {0, 2, 1}, {0, 1}, false});
  Case missing = without(good.colptr[1] - 1);  // the diagonal of column 0 is listed last
  missing.name = "a column without its diagonal";
  cases.push_back(missing);
  // The entry just before the diagonal of column 0 is an off-diagonal row. Its mirror stays in the
  // other column, which leaves the pattern one-sided.
  Case unsym = without(good.colptr[1] - 2);
  unsym.name = "an entry without its mirror";
  cases.push_back(unsym);
  Case repeated = {"a repeated entry", good.n, good.colptr, good.rowind, true};
  // Overwriting keeps the number of entries and the pointers valid, so only the check for repeats
  // or symmetry can find it.
  repeated.rowind[0] = repeated.rowind[1];
  cases.push_back(repeated);
  Case range = {"a row out of range", good.n, good.colptr, good.rowind, true};
  // n is the smallest row number that is too large.
  range.rowind[0] = good.n;
  cases.push_back(range);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpsTileFactor* f = nullptr;
    SpsTileWork* w = nullptr;
    // A refused input must leave the method option as it was, unlike a successful analysis, which
    // replaces -1.
    const int32_t method = handle_->ordmethod;
    EXPECT_EQ(9, spstileanalyse(c.n, c.colptr.data(), c.rowind.data(), handle_, &f, &w));
    EXPECT_EQ(method, handle_->ordmethod);
    // Bad pointers are refused before the records are made; bad rows are found later, so then the
    // caller holds records with status -1 that still have to be freed.
    EXPECT_EQ(c.records, f != nullptr);
    if (f != nullptr) {
      EXPECT_EQ(-1, f->status);
    }
    spstilefree(handle_, &f, &w);
    EXPECT_EQ(before_, ombhost::hostpoolblocks(pool_));
  }
  SpsTileFactor* f = nullptr;
  SpsTileWork* w = nullptr;
  // Null arguments are refused without making records, so these two calls need no release.
  EXPECT_EQ(9, spstileanalyse(good.n, nullptr, good.rowind.data(), handle_, &f, &w));
  EXPECT_EQ(9, spstileanalyse(good.n, good.colptr.data(), good.rowind.data(), nullptr, &f, &w));
  EXPECT_EQ(nullptr, f);
}

TEST_F(TileAnalyseTest, EveryAllocationFailureIsCodeOneAndReleased) {
  const Config cases[] = {
      {"column layout", test::gridlower(6), 0, 1, 1, 0, -1, kSpsTileColumns},
      {"task lists", test::gridlower(11, true), 0, 1, 1, 0, -1, kSpsTileSupernodal},
      {"queue form", test::denselower(200), 4, 4, 0, 0, -1, kSpsTileSupernodal},
      {"task lists, levels", test::denselower(450), 4, 4, 1, 0, -1, kSpsTileSupernodal},
  };
  for (const Config& c : cases) {
    SCOPED_TRACE(c.name);
    const Input in = inputof(c.lower);
    setoptions(handle_, c);
    int32_t failures = 0;
    // The failure moves one allocation further each time. The loop ends at the first run that
    // succeeds, which means the failure was set beyond the last allocation the analysis makes, so
    // every earlier one has been tried.
    for (int64_t after = 0;; ++after) {
      ombhost::hostfailallocations(after, 1);
      SpsTileFactor* f = nullptr;
      SpsTileWork* w = nullptr;
      const int32_t code = spstileanalyse(in.n, in.colptr.data(), in.rowind.data(), handle_, &f, &w);
      // The injection is switched off before the checks and the release, so that a failure not yet
      // used up cannot hit the next step.
      ombhost::hostfailallocations(0, 0);
      if (code == 1) {
        ++failures;
        if (f != nullptr) {
      EXPECT_EQ(-1, f->status);
    }
      } else {
        EXPECT_EQ(0, code) << "failure after " << after;
      }
      if (code == 0) {
        EXPECT_EQ(c.layout, f->layout);
      }
      // Called whether or not the records were made, so it must also accept null pointers.
      spstilefree(handle_, &f, &w);
      EXPECT_EQ(before_, ombhost::hostpoolblocks(pool_)) << "failure after " << after;
      if (code == 0) break;
    }
    // Keeps the loop from passing without having exercised anything.
    EXPECT_GT(failures, 2);
  }
}

// Host objects that cannot be had: a table whose entries 2 and 3 fail from
// the k-th call on.
struct FailingHost {
  // One count shared by both replaced entries, handed out by reference so that the test can reset
  // it before each run.
  static int64_t& left() {
    static int64_t calls = 0;
    return calls;
  }
  static ZvEvent* newevent(ZvHost* h, const void* d, uint64_t z, const char16_t* name) {
    // With the count at 2 the first two calls go through to the real table and the third returns
    // null, as does every later one, since the count keeps falling.
    if (left()-- <= 0) return nullptr;
    return ombhost::hosttable()->newevent(h, d, z, name);
  }
  static ZvContainers* newcontainers(ZvHost* h, const void* d, uint64_t z, const char16_t* name) {
    if (left()-- <= 0) return nullptr;
    return ombhost::hosttable()->newcontainers(h, d, z, name);
  }
};

TEST_F(TileAnalyseTest, AHostObjectOrEventThatCannotBeHadIsCodeOne) {
  // A copy of the host's table with two entries replaced, so that everything else, the pool
  // included, behaves as usual.
  ZvHost table = *host_;
  table.newevent = FailingHost::newevent;
  table.newcontainers = FailingHost::newcontainers;
  ombsethost(&table);
  const Input in = inputof(test::denselower(200));
  handle_->ordclass = 4;
  handle_->threads = 4;
  handle_->opt23 = 0;
  int32_t failures = 0;
  for (int64_t k = 0;; ++k) {
    FailingHost::left() = k;
    SpsTileFactor* f = nullptr;
    SpsTileWork* w = nullptr;
    const int32_t code = spstileanalyse(in.n, in.colptr.data(), in.rowind.data(), handle_, &f, &w);
    // Lifts the limit before the release, so that only the analysis runs under it.
    FailingHost::left() = 1 << 30;
    spstilefree(handle_, &f, &w);
    EXPECT_EQ(before_, ombhost::hostpoolblocks(pool_));
    if (code == 0) break;
    EXPECT_EQ(1, code);
    ++failures;
  }
  // The queue's object, one per thread, one per tile and three events.
  EXPECT_GT(failures, 1 + 4 + 3);
  // Puts the fixture's host back before the local table goes out of scope.
  ombsethost(host_);
}

}  // namespace
}  // namespace omb
