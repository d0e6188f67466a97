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

struct Result {
  int32_t code = -1;
  SpsTileFactor f{};
  std::vector<int32_t> sparent, xsup, colsup;
  std::vector<int64_t> xindex, xvalue;
};

// Runs the supernodes on a postordered pattern with the given handle options
// and record measures.
Result run(const Structure& lower, int32_t threads, int32_t o1, double entries, double countmeasure, ZvPool* pool,
           const Structure& factor) {
  const int32_t n = static_cast<int32_t>(lower.size());
  Result r;
  r.sparent.assign(n + 1, -9);
  r.xsup.assign(n + 1, -9);
  r.colsup.assign(n + 1, -9);
  r.xindex.assign(n + 1, -9);
  r.xvalue.assign(n + 1, -9);
  r.f.n = n;
  r.f.sparent = r.sparent.data();
  r.f.xsup = r.xsup.data();
  r.f.colsup = r.colsup.data();
  r.f.xindex = r.xindex.data();
  r.f.xvalue = r.xvalue.data();
  r.f.entries = entries;
  r.f.countmeasure = countmeasure;
  // The first pattern: for each column j, the columns i < j of row j.
  std::vector<int32_t> ptr{0}, ind;
  for (int32_t j = 0; j < n; ++j) {
    for (int32_t i = 0; i < j; ++i)
      if (lower[i].count(j)) ind.push_back(i);
    ptr.push_back(static_cast<int32_t>(ind.size()));
  }
  SpsPattern first{n, static_cast<int32_t>(ind.size()), ptr.data(), ind.data(), nullptr};
  std::vector<int32_t> parent(n), cc(n);
  for (int32_t j = 0; j < n; ++j) {
    parent[j] = factor[j].empty() ? -1 : *factor[j].begin();
    cc[j] = 1 + static_cast<int32_t>(factor[j].size());
  }
  SpsSolver h{};
  h.pool = pool;
  h.threads = threads;
  h.ordclass = o1;
  SpsTileWork w{};
  std::vector<int32_t> scratch(7 * n + 7, -9);
  r.code = spstilesupernodes(&h, &first, parent.data(), cc.data(), &r.f, &w, scratch.data());
  return r;
}

struct Pool {
  ZvPool pool{};
  std::vector<void*> blocks;
  int64_t refuse = -1, calls = 0;
  Pool() {
    pool.alloc = [](ZvPool* p, uint64_t bytes, uint32_t) -> void* {
      auto* self = reinterpret_cast<Pool*>(p);
      if (self->calls++ == self->refuse) return nullptr;
      self->blocks.push_back(std::malloc(std::max<uint64_t>(bytes, 1)));
      return self->blocks.back();
    };
  }
  ~Pool() {
    for (void* b : blocks) std::free(b);
  }
};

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
