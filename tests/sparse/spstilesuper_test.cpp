// The supernodes of the tiled analysis against a plain symbolic Cholesky of
// the same pattern: every supernode's row list must be its own columns
// followed by the union of the factor structures of its columns below them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sparse/solver/spstile.h"
#include "sparse/tile_fixture.h"

namespace {

using namespace omb;
using test::postordered;
using test::randomlower;
using test::Structure;
using test::symbolic;

using Result = test::TileSupernodes;
using Pool = test::TilePool;

Result run(const Structure& lower, int32_t threads, int32_t o1, double entries, double countmeasure, ZvPool* pool,
           const Structure& factor) {
  return test::tilesupernodes(lower, threads, o1, entries, countmeasure, pool, factor);
}

void checkagainstfactor(const Result& r, const Structure& l, const std::string& name) {
  SCOPED_TRACE(name);
  const SpsTileFactor& f = r.f;
  const int32_t n = f.n;
  ASSERT_EQ(r.code, 0);
  ASSERT_GT(f.nsuper, 0);
  EXPECT_EQ(f.xsup[0], 0);
  EXPECT_EQ(f.xsup[f.nsuper], n);
  EXPECT_EQ(f.xindex[0], 0);
  EXPECT_EQ(f.indextotal, f.xindex[f.nsuper]);
  double flops = 0.0;
  for (int32_t k = 0; k < f.nsuper; ++k) {
    const int32_t a = f.xsup[k], b = f.xsup[k + 1];
    ASSERT_LT(a, b);
    std::set<int32_t> below;
    for (int32_t j = a; j < b; ++j) {
      EXPECT_EQ(f.colsup[j], k);
      for (int32_t i : l[j])
        if (i >= b) below.insert(i);
    }
    std::vector<int32_t> want;
    for (int32_t j = a; j < b; ++j) want.push_back(j);
    want.insert(want.end(), below.begin(), below.end());
    const std::vector<int32_t> got(f.rowind + f.xindex[k], f.rowind + f.xindex[k + 1]);
    EXPECT_EQ(got, want) << "supernode " << k;
    // The parent supernode holds the first row below.
    EXPECT_EQ(f.sparent[k], below.empty() ? -1 : f.colsup[*below.begin()]) << k;
    const int32_t c = static_cast<int32_t>(want.size());
    for (int32_t i = 0; i < b - a; ++i) flops += static_cast<double>(c - i) * (c - i - 1);
  }
  EXPECT_EQ(f.flops, flops);
  // Tiled values: blocks of b columns, each from its diagonal down.
  double values = 0.0;
  for (int32_t k = 0; k < f.nsuper; ++k) {
    const int64_t w = f.xsup[k + 1] - f.xsup[k];
    const int64_t c = f.xindex[k + 1] - f.xindex[k];
    for (int64_t t = 0; t * f.tile < w; ++t) values += static_cast<double>(std::min<int64_t>(f.tile, w - t * f.tile)) * (c - t * f.tile);
  }
  EXPECT_EQ(static_cast<double>(f.valuetotal), values);
}

TEST(TileSupernodes, RowListsAreTheFactorStructureOfTheirColumns) {
  struct Case {
    std::string name;
    Structure lower;
    int32_t threads, o1;
  };
  Structure dense(6);
  for (int32_t j = 0; j < 6; ++j)
    for (int32_t i = j + 1; i < 6; ++i) dense[j].insert(i);
  Structure grid(49);
  for (int32_t y = 0; y < 7; ++y)
    for (int32_t x = 0; x < 7; ++x) {
      if (x + 1 < 7) grid[y * 7 + x].insert(y * 7 + x + 1);
      if (y + 1 < 7) grid[y * 7 + x].insert(y * 7 + x + 7);
    }
  const Case cases[] = {
      {"dense", dense, 1, 0},
      {"grid, one thread", grid, 1, 0},
      {"grid, chain merge (o1 3)", grid, 1, 3},
      {"random sparse", randomlower(80, 0.04, 3u), 1, 0},
      {"random sparse, chain merge", randomlower(80, 0.04, 3u), 1, 3},
      {"random denser", randomlower(60, 0.15, 4u), 1, 0},
      {"forest", randomlower(40, 0.01, 5u), 1, 3},
  };
  for (const Case& c : cases) {
    Pool pool;
    const Structure lower = postordered(c.lower);
    const Structure l = symbolic(lower);
    const Result r = run(lower, c.threads, c.o1, 1000.0, 1000.0, &pool.pool, l);
    checkagainstfactor(r, l, c.name);
    if (c.name == "dense") {
      EXPECT_EQ(r.f.nsuper, 1);
    }
  }
}

TEST(TileSupernodes, ChainMergeSpansSmallSubtreesOnly) {
  // Without the chain merge (one thread, o1 != 3) a grid has many small
  // supernodes; with it, every supernode spans fewer than 32 columns or is one
  // that was copied unchanged.
  Pool pool;
  Structure grid(100);
  for (int32_t y = 0; y < 10; ++y)
    for (int32_t x = 0; x < 10; ++x) {
      if (x + 1 < 10) grid[y * 10 + x].insert(y * 10 + x + 1);
      if (y + 1 < 10) grid[y * 10 + x].insert(y * 10 + x + 10);
    }
  const Structure lower = postordered(grid);
  const Structure l = symbolic(lower);
  const Result plain = run(lower, 1, 0, 1000.0, 1000.0, &pool.pool, l);
  const Result chained = run(lower, 1, 3, 1000.0, 1000.0, &pool.pool, l);
  checkagainstfactor(plain, l, "plain");
  checkagainstfactor(chained, l, "chained");
  EXPECT_LT(chained.f.nsuper, plain.f.nsuper);
  EXPECT_EQ(plain.f.nthreads, 1);
  EXPECT_EQ(plain.f.tiled, 1);
}

TEST(TileSupernodes, TiledValuesOfAWideSupernode) {
  // A dense 200 x 200 pattern is one supernode of width 200.  With o1 = 4, 8
  // threads asked and one entry per flop measure the rules choose 8 threads;
  // a count measure of 100 per entry makes tiles of 168: blocks of 168 and
  // 32 columns, from 200 and 32 rows: 168 * 200 + 32 * 32 values.
  Pool pool;
  Structure dense(200);
  for (int32_t j = 0; j < 200; ++j)
    for (int32_t i = j + 1; i < 200; ++i) dense[j].insert(i);
  const Structure l = symbolic(dense);
  const Result r = run(dense, 8, 4, 1.0, 100.0, &pool.pool, l);
  checkagainstfactor(r, l, "dense 200");
  EXPECT_EQ(r.f.nsuper, 1);
  EXPECT_EQ(r.f.nthreads, 8);
  EXPECT_EQ(r.f.tile, 168);
  EXPECT_EQ(r.f.valuetotal, 168 * 200 + 32 * 32);
}

TEST(TileSupernodes, NoRowIndexArrayIsCodeOne) {
  Pool pool;
  pool.refuse = 0;
  Structure dense(5);
  for (int32_t j = 0; j < 5; ++j)
    for (int32_t i = j + 1; i < 5; ++i) dense[j].insert(i);
  const Structure l = symbolic(dense);
  EXPECT_EQ(run(dense, 1, 0, 10.0, 10.0, &pool.pool, l).code, 1);
}

}  // namespace
