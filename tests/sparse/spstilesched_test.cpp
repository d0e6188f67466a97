// The tile schedule of the tiled layout against a brute-force account of the
// updates of a plain symbolic Cholesky: every pair of source row blocks whose
// product lands in a tile costs it one completion per column block of the
// source; the dependency lists name exactly those source tiles; a simulated
// run that completes tiles (and column blocks) as their counts reach zero
// completes all of them.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sparse/solver/spstile.h"
#include "sparse/tile_fixture.h"

namespace {

using namespace omb;
using omb::test::Structure;

// A supernodal layout of a postordered pattern, with tile size b.
struct Layout {
  // Declared first so that it is destroyed last, after the supernodes that were allocated from it.
  test::TilePool pool;
  test::TileSupernodes supernodes;
  // A reference into the member above it. A copied or moved Layout would still refer to the old
  // object, which is why layout() hands it out through a unique_ptr.
  SpsTileFactor& f = supernodes.f;
  SpsTileWork w{};
  std::vector<int32_t> scratch, workscratch;
  Structure l;  // the factor structure
};

// The pattern must already be postordered, since the supernodes are built from its columns as they
// stand. Tile size, form and level count are set by hand, so small patterns can have many tiles
// without going through the tuned rules.
std::unique_ptr<Layout> layout(const Structure& lower, int32_t o1, int32_t b, int32_t queuemode, int32_t levels) {
  auto out = std::make_unique<Layout>();
  Layout& t = *out;
  const auto n = static_cast<int32_t>(lower.size());
  t.l = test::symbolic(lower);
  t.supernodes = test::tilesupernodes(lower, 1, o1, 1000.0, 1000.0, &t.pool.pool, t.l);
  EXPECT_EQ(0, t.supernodes.code);
  t.f.tile = b;
  t.f.queuemode = queuemode;
  t.f.nlevels = levels;
  // The scratch arrays are filled with odd negative values, so that a step which expects them to
  // be cleared beforehand gives wrong results here.
  t.scratch.assign(n + 1, -9);
  t.workscratch.assign(4 * n + 8, -7);
  t.w.scratch = t.workscratch.data();
  return out;
}

// ---- the brute-force account ---------------------------------------------------

struct Oracle {
  int32_t b = 0;
  // rb and cb are the numbers of row and column blocks of each supernode; slotstart and blockstart
  // are its first global slot and first global column block.
  std::vector<int32_t> first, width, rows, rb, cb, slotstart, blockstart;
  std::vector<std::vector<int32_t>> list;  // per supernode: own columns, then the rows below
  std::vector<int32_t> supof;              // column -> supernode
  std::vector<int64_t> pending;            // per global slot
  // A multiset, because a tile may wait for the same source tile more than once and each time
  // counts.
  std::vector<std::multiset<int32_t>> waits;  // per global slot: the tiles it waits for
  std::vector<int32_t> blockparent, blockpending;
  std::vector<std::multiset<int32_t>> blockwaits;
  // Slots run down the block rows of one block column, then on to the next. With slotstart 10 and
  // 3 block rows, tile (2, 1) is 10 + 3 + 2 = 15.
  int32_t tile(int32_t s, int32_t i, int32_t j) const { return slotstart[s] + j * rb[s] + i; }
  // A row that is not in the list gives the list's length. The callers only ask for rows that the
  // fill of the factor puts there.
  int32_t position(int32_t s, int32_t row) const {
    return static_cast<int32_t>(std::find(list[s].begin(), list[s].end(), row) - list[s].begin());
  }
};

// From the supernode partition (first columns only) and the set-based factor.
Oracle account(const SpsTileFactor& f, const Structure& l, int32_t b) {
  Oracle o;
  o.b = b;
  const int32_t ns = f.nsuper, n = f.n;
  o.supof.assign(n, -1);
  int32_t slots = 0, blocks = 0;
  for (int32_t s = 0; s < ns; ++s) {
    const int32_t a = f.xsup[s], e = f.xsup[s + 1];
    std::set<int32_t> below;
    std::vector<int32_t> rows;
    for (int32_t j = a; j < e; ++j) {
      rows.push_back(j);
      o.supof[j] = s;
      for (int32_t i : l[j])
        if (i >= e) below.insert(i);
    }
    rows.insert(rows.end(), below.begin(), below.end());
    o.first.push_back(a);
    o.width.push_back(e - a);
    o.rows.push_back(static_cast<int32_t>(rows.size()));
    o.list.push_back(rows);
    // Rows and columns are cut from the start of the supernode and rounded up, so the diagonal
    // tiles line up: 10 rows and 6 columns with b = 4 make 3 row blocks and 2 column blocks.
    o.rb.push_back((o.rows[s] + b - 1) / b);
    o.cb.push_back((e - a + b - 1) / b);
    o.slotstart.push_back(slots);
    o.blockstart.push_back(blocks);
    slots += o.rb[s] * o.cb[s];
    blocks += o.cb[s];
  }
  o.pending.assign(slots, 0);
  o.waits.assign(slots, {});
  o.blockparent.assign(blocks, -1);
  o.blockpending.assign(blocks, 0);
  o.blockwaits.assign(blocks, {});
  for (int32_t s = 0; s < ns; ++s) {
    // Within a supernode, tile (i, j) waits for every tile to its left in block row i and, below
    // the diagonal, for the diagonal tile of its own column. Tile (2, 1) waits for (2, 0) and (1,
    // 1). Rows start at j, so slots above the diagonal keep a count of 0.
    for (int32_t j = 0; j < o.cb[s]; ++j)
      for (int32_t i = j; i < o.rb[s]; ++i) {
        for (int32_t e = 0; e < j; ++e) o.waits[o.tile(s, i, j)].insert(o.tile(s, i, e));
        if (i > j) o.waits[o.tile(s, i, j)].insert(o.tile(s, j, j));
      }
    // Every product of two rows below the diagonal block lands in the
    // supernode of the smaller row.
    std::map<int32_t, std::set<std::pair<int32_t, int32_t>>> pairs;  // target slot -> (alpha, beta)
    // qy runs over the smaller row and qx over the larger, so each product is visited once and
    // lands on or below the diagonal.
    for (int32_t qy = o.width[s]; qy < o.rows[s]; ++qy)
      for (int32_t qx = qy; qx < o.rows[s]; ++qx) {
        const int32_t y = o.list[s][qy], x = o.list[s][qx];
        const int32_t t = o.supof[y];
        // The set merges products that come from the same two source row blocks and land in the
        // same slot. With b = 4 and width 6, positions 6 and 7 are both in block 1, so their three
        // products leave the one pair (1, 1).
        pairs[o.tile(t, o.position(t, x) / b, (y - o.first[t]) / b)].insert({qx / b, qy / b});
      }
    // Each pair costs the target one wait per column block of the source, on the tile in the row
    // block of the larger row. Two pairs with the same alpha and different beta therefore name the
    // same tiles twice, and both are kept.
    for (const auto& [slot, set] : pairs)
      for (const auto& [alpha, beta] : set)
        for (int32_t j = 0; j < o.cb[s]; ++j) o.waits[slot].insert(o.tile(s, alpha, j));
    // Column blocks.
    for (int32_t k = 0; k < o.cb[s]; ++k) {
      const int32_t block = o.blockstart[s] + k;
      // A column block waits for all earlier blocks of its supernode, and each block but the last
      // has its right neighbour as parent.
      for (int32_t e = 0; e < k; ++e) o.blockwaits[block].insert(o.blockstart[s] + e);
      if (k + 1 < o.cb[s]) o.blockparent[block] = block + 1;
    }
    // The column blocks that hold a row below this supernode, each once however many rows fall in
    // it. Being ordered, the set gives the parent of the last block as its first element; if it is
    // empty, that block is a root and keeps -1.
    std::set<int32_t> reached;
    for (int32_t q = o.width[s]; q < o.rows[s]; ++q) {
      const int32_t row = o.list[s][q];
      const int32_t t = o.supof[row];
      reached.insert(o.blockstart[t] + (row - o.first[t]) / b);
    }
    if (!reached.empty()) o.blockparent[o.blockstart[s] + o.cb[s] - 1] = *reached.begin();
    for (int32_t block : reached)
      for (int32_t k = 0; k < o.cb[s]; ++k) o.blockwaits[block].insert(o.blockstart[s] + k);
  }
  for (int32_t t = 0; t < slots; ++t) o.pending[t] = static_cast<int64_t>(o.waits[t].size());
  for (int32_t k = 0; k < blocks; ++k) o.blockpending[k] = static_cast<int32_t>(o.blockwaits[k].size());
  return o;
}

// Completes every task whose count has reached zero, releasing the tasks that
// list it; true when all complete.
bool runs(const std::vector<std::vector<int32_t>>& lists) {
  const auto total = static_cast<int32_t>(lists.size());
  std::vector<std::vector<int32_t>> waiters(total);
  std::vector<int64_t> left(total);
  std::vector<int32_t> ready;
  for (int32_t t = 0; t < total; ++t) {
    // A source listed twice counts twice here and is entered twice as a waiter below, so the count
    // still comes down to exactly zero.
    left[t] = static_cast<int64_t>(lists[t].size());
    for (int32_t src : lists[t]) waiters[src].push_back(t);
    if (left[t] == 0) ready.push_back(t);
  }
  int32_t done = 0;
  while (!ready.empty()) {
    // Which ready task is taken first makes no difference to whether all of them complete.
    const int32_t t = ready.back();
    ready.pop_back();
    ++done;
    for (int32_t u : waiters[t])
      if (--left[u] == 0) ready.push_back(u);
  }
  // A cycle would leave its tasks with counts above zero, so fewer than all would be done.
  return done == total;
}

struct Case {
  std::string name;
  Structure lower;
  int32_t o1, b;
};

// The sizes are chosen for the block edges: 12 columns with b = 4 split into 4, 4, 4 and 13 into
// 4, 4, 4, 1. The other patterns go through postordered first, as layout() requires.
std::vector<Case> cases() {
  return {
      {"dense 9, b 4", test::denselower(9), 0, 4},
      {"dense 12, b 4 (widths multiple of b)", test::denselower(12), 0, 4},
      {"dense 13, b 4 (last block of one column)", test::denselower(13), 0, 4},
      {"grid 8, b 2", test::postordered(test::gridlower(8)), 0, 2},
      {"grid 8, b 3, chain merge", test::postordered(test::gridlower(8)), 3, 3},
      {"cube 4, b 3", test::postordered(test::gridlower(4, true)), 0, 3},
      {"arrow, b 2", test::postordered(test::arrowlower(30, 2, 3)), 0, 2},
      {"random, b 2", test::postordered(test::randomlower(60, 0.06, 11u)), 0, 2},
      {"random denser, b 5", test::postordered(test::randomlower(50, 0.2, 12u)), 0, 5},
      {"forest, b 2", test::postordered(test::randomlower(40, 0.02, 13u)), 3, 2},
  };
}

void checkcounts(const Layout& t, const Oracle& o) {
  const SpsTileFactor& f = t.f;
  const int32_t ns = f.nsuper;
  ASSERT_EQ(f.ntiles, static_cast<int32_t>(o.pending.size()));
  ASSERT_EQ(f.nblocks, static_cast<int32_t>(o.blockparent.size()));
  int32_t below = 0;
  for (int32_t s = 0; s < ns; ++s) {
    below = std::max(below, o.rows[s] - o.width[s]);
    // The per-supernode pointers all lead into one array, so their distances from the first are
    // the global slot numbers.
    EXPECT_EQ(f.tilecounters[s] - f.tilecounters[0], o.slotstart[s]) << s;
    for (int32_t c = o.first[s]; c < o.first[s] + o.width[s]; ++c)
      EXPECT_EQ(f.colblock[c], o.blockstart[s] + (c - o.first[s]) / o.b) << c;
  }
  EXPECT_EQ(f.maxbelow, below);
  // Together the three checks say that the size is b x b rounded up to a multiple of 32: b = 5
  // gives 25 and so 32.
  EXPECT_EQ(f.buffersize % 32, 0);
  EXPECT_GE(f.buffersize, int64_t{o.b} * o.b);
  EXPECT_LT(f.buffersize, int64_t{o.b} * o.b + 32);
  for (int32_t k = 0; k < f.ntiles; ++k) EXPECT_EQ(f.tilecounters[0][k], o.pending[k]) << "tile " << k;
}

void checktree(const SpsTileFactor& f, const Oracle& o) {
  const int32_t nb = f.nblocks;
  std::vector<int32_t> parent(nb, -2);
  std::set<int32_t> roots(f.blockroots, f.blockroots + f.nroots);
  // The last block has nothing after it that could be its parent, so it is always a root, and the
  // roots are listed from there downwards.
  ASSERT_EQ(f.blockroots[0], nb - 1);
  for (int32_t r = 1; r < f.nroots; ++r) EXPECT_LT(f.blockroots[r], f.blockroots[r - 1]);
  for (int32_t p = 0; p < nb; ++p) {
    int32_t previous = -1;
    // Walks the children of p through nextsibling until -1. They must come in increasing order,
    // and parent records the tree found this way for the comparison below.
    for (int32_t c = f.firstchild[p]; c != -1; c = f.nextsibling[c]) {
      EXPECT_GT(c, previous);
      previous = c;
      parent[c] = p;
    }
  }
  for (int32_t k = 0; k < nb; ++k) {
    // The block's supernode is looked up through its first column. A supernode that starts at
    // column 5 with block 2 and b = 4 has its blocks 2 and 3 at columns 5 and 9.
    EXPECT_EQ(f.blockfirst[k], o.first[o.supof[f.blockfirst[k]]] + (k - o.blockstart[o.supof[f.blockfirst[k]]]) * o.b);
    if (o.blockparent[k] == -1) {
      EXPECT_TRUE(roots.count(k)) << k;
    } else {
      EXPECT_EQ(parent[k], o.blockparent[k]) << k;
    }
  }
}

TEST(TileSchedule, TaskListFormAgainstTheUpdatesOfTheFactor) {
  for (const Case& c : cases()) {
    for (int32_t levels : {1, 2}) {
      SCOPED_TRACE(c.name + (levels == 1 ? ", one level" : ", two levels"));
      auto t = layout(c.lower, c.o1, c.b, 1, levels);
      SpsTileFactor& f = t->f;
      // The steps build on each other: the counts, the rows, the schedule arrays, and then the
      // lists. The counters are compared before the lists are built, because building them gives
      // up the counters.
      ASSERT_EQ(0, spstilecount(&t->pool.pool, &f, t->scratch.data()));
      EXPECT_EQ(nullptr, f.tileobjects);  // queue form only
      EXPECT_EQ(nullptr, f.tilewords);
      spstilerows(&f, &t->w);
      ASSERT_EQ(0, spsschedalloc(&t->pool.pool, &f, &t->w));
      const Oracle o = account(f, t->l, c.b);
      checkcounts(*t, o);
      checktree(f, o);
      // The supernode list: single-tile ready supernodes, then ready narrow
      // ones with more rows, then the rest, each increasing.
      std::vector<int32_t> want;
      for (int32_t group = 0; group < 3; ++group)
        for (int32_t s = 0; s < f.nsuper; ++s) {
          // Ready means that the first diagonal tile waits for nothing and the supernode is a
          // single column block wide. A wider one goes to the last group even if its first tile
          // could start at once.
          const bool ready = o.pending[o.slotstart[s]] == 0 && o.width[s] <= c.b;
          if ((ready ? (o.rows[s] <= c.b ? 0 : 1) : 2) == group) want.push_back(s);
        }
      EXPECT_EQ(std::vector<int32_t>(f.superlist, f.superlist + f.nsuper), want);
      ASSERT_EQ(0, spsupdatelists(&f, &t->w, &t->pool.pool));
      std::vector<std::vector<int32_t>> lists(f.ntiles);
      for (int32_t k = 0; k < f.ntiles; ++k) {
        ASSERT_EQ(f.tilefill[k], o.pending[k]) << "tile " << k;
        lists[k].assign(f.tilelists[k], f.tilelists[k] + f.tilefill[k]);
        EXPECT_EQ(f.tilelists[k][f.tilefill[k]], -1);
        EXPECT_EQ(std::multiset<int32_t>(lists[k].begin(), lists[k].end()), o.waits[k]) << "tile " << k;
        // Every source has a smaller slot number than the tile that waits for it, so going through
        // the tiles in number order is always a valid run.
        for (int32_t src : lists[k]) EXPECT_LT(src, k) << "tile " << k;
      }
      EXPECT_TRUE(runs(lists));
      if (levels == 1) {
        // With one level no column block schedule is made, so its arrays must stay null and the
        // rest of the loop does not apply.
        EXPECT_EQ(nullptr, f.blockpending);
        EXPECT_EQ(nullptr, f.queueentries);
        continue;
      }
      // Block counts, the queue order and the block lists.
      const auto* queue = static_cast<const SpsTileQueueEntry*>(f.queueentries);
      std::set<int32_t> roots(f.blockroots, f.blockroots + f.nroots);
      std::vector<int32_t> order, wantorder;
      for (int32_t k = 0; k < f.nblocks; ++k) {
        EXPECT_EQ(f.blockpending[k], o.blockpending[k]) << "block " << k;
        EXPECT_EQ(queue[k].tag, 3157);
        order.push_back(static_cast<int32_t>(queue[k].block));
      }
      for (int32_t group = 0; group < 3; ++group)
        for (int32_t k = 0; k < f.nblocks; ++k) {
          // Roots go last even if they wait for nothing; the blocks before them are split into
          // ready ones and waiting ones, each group increasing.
          const int32_t mine = roots.count(k) ? 2 : (o.blockpending[k] == 0 ? 0 : 1);
          if (mine == group) wantorder.push_back(k);
        }
      EXPECT_EQ(order, wantorder);
      ASSERT_EQ(0, spssucclists(&f, &t->pool.pool));
      std::vector<int32_t> rank(f.nblocks);
      // rank turns the queue order around: it gives the position of a block in the queue. The
      // block lists must be sorted by that position, which can differ from the order of block
      // numbers.
      for (int32_t e = 0; e < f.nblocks; ++e) rank[order[e]] = e;
      std::vector<std::vector<int32_t>> blists(f.nblocks);
      for (int32_t k = 0; k < f.nblocks; ++k) {
        ASSERT_EQ(f.blockfill[k], o.blockpending[k]);
        blists[k].assign(f.blocklists[k], f.blocklists[k] + f.blockfill[k]);
        EXPECT_EQ(f.blocklists[k][f.blockfill[k]], -1);
        EXPECT_EQ(std::multiset<int32_t>(blists[k].begin(), blists[k].end()), o.blockwaits[k]) << "block " << k;
        for (size_t e = 1; e < blists[k].size(); ++e) EXPECT_LT(rank[blists[k][e - 1]], rank[blists[k][e]]);
      }
      EXPECT_TRUE(runs(blists));
    }
  }
}

TEST(TileSchedule, QueueFormListsTheReadyTilesAndBlocks) {
  for (const Case& c : cases()) {
    for (int32_t levels : {1, 3}) {
      SCOPED_TRACE(c.name);
      auto t = layout(c.lower, c.o1, c.b, 0, levels);
      SpsTileFactor& f = t->f;
      ASSERT_EQ(0, spstilecount(&t->pool.pool, &f, t->scratch.data()));
      ASSERT_NE(nullptr, f.tileobjects);
      ASSERT_NE(nullptr, f.tilewords);
      // The object and word arrays are laid out like the counters, so one slot offset within a
      // supernode serves all three.
      for (int32_t s = 0; s + 1 < f.nsuper; ++s) {
        EXPECT_EQ(f.tileobjects[s + 1] - f.tileobjects[s], f.tilecounters[s + 1] - f.tilecounters[s]);
        EXPECT_EQ(f.tilewords[s + 1] - f.tilewords[s], f.tilecounters[s + 1] - f.tilecounters[s]);
      }
      spstilerows(&f, &t->w);
      ASSERT_EQ(0, spsschedalloc(&t->pool.pool, &f, &t->w));
      const Oracle o = account(f, t->l, c.b);
      checkcounts(*t, o);
      checktree(f, o);
      spsreadylist(&f, &t->w);
      std::vector<int32_t> ready;
      // Only the first tile of a supernode decides, whatever its width; the other tiles of the
      // supernode wait for it directly or through others.
      for (int32_t s = 0; s < f.nsuper; ++s)
        if (o.pending[o.slotstart[s]] == 0) ready.push_back(s);
      ASSERT_EQ(f.readycount, static_cast<int32_t>(ready.size()));
      // Only the first readycount places of superlist have a meaning in this form, so only they
      // are compared.
      EXPECT_EQ(std::vector<int32_t>(f.superlist, f.superlist + f.readycount), ready);
      // Leaves of the supernode tree are always ready.
      EXPECT_GT(f.readycount, 0);
      if (levels == 1) {
        EXPECT_EQ(nullptr, f.blockpending);
        EXPECT_EQ(0, f.nqueue);
        continue;
      }
      const auto* queue = static_cast<const SpsTileQueueEntry*>(f.queueentries);
      std::vector<int32_t> got, want;
      for (int32_t e = 0; e < f.nqueue; ++e) {
        got.push_back(static_cast<int32_t>(queue[e].block));
        EXPECT_EQ(queue[e].tag, 3157);
      }
      // Unlike in the task list form, the queue holds just the blocks that can start now, in
      // increasing order, and roots get no place of their own.
      for (int32_t k = 0; k < f.nblocks; ++k) {
        EXPECT_EQ(f.blockpending[k], o.blockpending[k]) << k;
        if (o.blockpending[k] == 0) want.push_back(k);
      }
      EXPECT_EQ(got, want);
    }
  }
}

TEST(TileSchedule, OneTileSupernodeHasNoInternalWaitsAndHeadsTheList) {
  // A diagonal block of 3 and a dense block of 5 (b = 4): the first is one
  // tile waiting for nothing, the second has 2 x 2 slots of which (0, 1) is
  // no tile: counts (0,0) 0, (1,0) 1, (1,1) 1.
  Structure lower(8);
  for (int32_t j = 0; j < 3; ++j)
    for (int32_t i = j + 1; i < 3; ++i) lower[j].insert(i);
  for (int32_t j = 3; j < 8; ++j)
    for (int32_t i = j + 1; i < 8; ++i) lower[j].insert(i);
  auto t = layout(lower, 0, 4, 1, 1);
  SpsTileFactor& f = t->f;
  ASSERT_EQ(2, f.nsuper);
  ASSERT_EQ(0, spstilecount(&t->pool.pool, &f, t->scratch.data()));
  spstilerows(&f, &t->w);
  ASSERT_EQ(0, spsschedalloc(&t->pool.pool, &f, &t->w));
  // One slot for the block of 3 and 2 x 2 for the block of 5; the column blocks are 1 + 2.
  EXPECT_EQ(5, f.ntiles);
  EXPECT_EQ(3, f.nblocks);
  EXPECT_EQ((std::vector<int32_t>{0, 0, 1, 0, 1}), std::vector<int32_t>(f.tilecounters[0], f.tilecounters[0] + 5));
  EXPECT_EQ((std::vector<int32_t>{0, 1}), std::vector<int32_t>(f.superlist, f.superlist + 2));
  // Both supernodes are roots: their last blocks are roots of the block tree.
  EXPECT_EQ(2, f.nroots);
  EXPECT_EQ((std::vector<int32_t>{2, 0}), std::vector<int32_t>(f.blockroots, f.blockroots + 2));
  // Block 1 is the left half of the second supernode, so it is a child of block 2. Block 0 has no
  // rows below and hangs on nothing.
  EXPECT_EQ(1, f.firstchild[2]);
  EXPECT_EQ(-1, f.firstchild[1]);
  EXPECT_EQ(-1, f.firstchild[0]);
}

TEST(TileSchedule, ListStorageAtTheLimitIsRefusedBeforeAnyAllocation) {
  // One supernode of one tile whose count is set by hand: counts plus tiles
  // of 536,870,912 make 2^31 bytes of lists.
  struct Case {
    std::string name;
    int32_t count;
    int32_t code;
    bool allocates;
  };
  // The lists need one 4-byte place per count and one more per tile for the closing -1: 536870911
  // + 1 places are 2^31 bytes, one count less is 2^31 - 4.
  const Case table[] = {
      {"at the limit", 536870911, 1, false},
      {"one below (refused by the pool)", 536870910, 1, true},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    auto t = layout(test::denselower(3), 0, 4, 1, 1);
    SpsTileFactor& f = t->f;
    ASSERT_EQ(0, spstilecount(&t->pool.pool, &f, t->scratch.data()));
    ASSERT_EQ(1, f.ntiles);
    spstilerows(&f, &t->w);
    ASSERT_EQ(0, spsschedalloc(&t->pool.pool, &f, &t->w));
    f.tilecounters[0][0] = c.count;
    t->pool.refuse = t->pool.calls + 3;  // the list storage itself
    const int64_t before = t->pool.calls;
    EXPECT_EQ(c.code, spsupdatelists(&f, &t->w, &t->pool.pool));
    // Both cases return 1, so the code alone cannot tell them apart. Only the pool's call count
    // shows whether the limit was noticed before anything was requested.
    EXPECT_EQ(c.allocates, t->pool.calls > before);
  }
}

TEST(TileSchedule, EveryRefusedAllocationIsCodeOne) {
  const Structure lower = test::postordered(test::gridlower(6));
  for (int32_t queuemode : {0, 1}) {
    // 20 is meant to go past the last request, so the later rounds run without a refusal and must
    // return 0.
    for (int64_t refuse = 0; refuse < 20; ++refuse) {
      SCOPED_TRACE(std::to_string(queuemode) + " refuse " + std::to_string(refuse));
      auto t = layout(lower, 0, 2, queuemode, 2);
      SpsTileFactor& f = t->f;
      // Calls are numbered over the life of the pool, and layout() has already made some, so the
      // refusal is set relative to the present count.
      t->pool.refuse = t->pool.calls + refuse;
      int32_t code = spstilecount(&t->pool.pool, &f, t->scratch.data());
      // A step runs only if the one before it succeeded, because it uses the arrays that step
      // allocated.
      if (code == 0) {
        spstilerows(&f, &t->w);
        code = spsschedalloc(&t->pool.pool, &f, &t->w);
      }
      if (code == 0 && queuemode == 1) code = spsupdatelists(&f, &t->w, &t->pool.pool);
      if (code == 0 && queuemode == 1) code = spssucclists(&f, &t->pool.pool);
      // The refused call was reached only if the count has passed its number, so the expected code
      // follows from what really happened rather than from a fixed number of allocations.
      const bool refused = t->pool.calls > t->pool.refuse;
      EXPECT_EQ(code, refused ? 1 : 0);
    }
  }
}

}  // namespace
