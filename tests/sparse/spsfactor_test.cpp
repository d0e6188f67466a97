// The log-determinant of a completed factor (singleton lines and supernodal
// pivots in both value layouts, the skip rules and the overflow code), the
// release of empty records, and the unsymmetric symbolic factorization of the
// smallest pattern.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "frame/frame.h"
#include "hostrt.h"
#include "sparse/solver/spsdirect.h"

namespace omb {
namespace {

// A factor of order n = k singletons + one supernode of width w and h rows,
// pivots given; panel layout unless a block size is set.
struct Built {
  SnfFactor f{};
  SnfWork w{};
  std::vector<int32_t> sptr, sind, xsup;
  std::vector<double> sval, lval;
  std::vector<int64_t> xlsub, xlnz;
};

Built build(const std::vector<double>& singles, const std::vector<double>& pivots, int32_t h, int32_t block,
            double perturbation) {
  Built b;
  const int32_t k = static_cast<int32_t>(singles.size());
  const int32_t w = static_cast<int32_t>(pivots.size());
  for (int32_t j = 0; j < k; ++j) {
    // Each line: an off-pivot entry first, then the pivot (index j).
    b.sptr.push_back(static_cast<int32_t>(b.sind.size()));
    b.sind.push_back(j + 100);
    b.sval.push_back(1e300);
    b.sind.push_back(j);
    b.sval.push_back(singles[j]);
  }
  b.sptr.push_back(static_cast<int32_t>(b.sind.size()));
  b.f.n = static_cast<uint32_t>(k + w);
  b.f.nred = static_cast<uint32_t>(w);
  b.f.pivtol = perturbation;
  b.w.sptr = b.sptr.data();
  b.w.sind = b.sind.data();
  b.w.sval = b.sval.data();
  if (w == 0) return b;
  b.f.nsuper = 1;
  b.xsup = {0, w};
  b.xlsub = {0, h};
  b.xlnz = {0, int64_t{h} * w};
  b.lval.assign(static_cast<size_t>(h) * w, 1e300);  // anything off the pivots is huge
  if (block == 0) {
    for (int32_t i = 0; i < w; ++i) b.lval[static_cast<size_t>(i) * (h + 1)] = pivots[i];
  } else {
    b.f.tiled = 1;
    b.f.tile = block;
    for (int32_t blk = 0; blk * block < w; ++blk) {
      const int32_t wb = std::min(w - blk * block, block);
      const int32_t hb = std::min(h - blk * block, block);
      for (int32_t i = 0; i < wb; ++i) {
        b.lval[static_cast<size_t>(h + wb) * blk * block + static_cast<size_t>(i) * (hb + 1)] = pivots[blk * block + i];
      }
    }
  }
  b.f.xsup = b.xsup.data();
  b.f.xlsub = b.xlsub.data();
  b.f.xlnz = b.xlnz.data();
  b.f.lval = b.lval.data();
  return b;
}

TEST(LogDet, SkipRulesAndLayouts) {
  struct Case {
    const char* name;
    std::vector<double> singles, pivots;
    int32_t h, block;
    double p;
    int32_t count;
    double sum;
    std::vector<uint8_t> flags;
  };
  const double l2 = std::log(2.0), l3 = std::log(3.0), l5 = std::log(5.0);
  const Case cases[] = {
      {"order 0", {}, {}, 0, 0, 1e-12, 0, 0.0, {}},
      {"all ones", {1.0, -1.0}, {1.0, 1.0, -1.0}, 4, 0, 1e-12, 5, 0.0, {1, 1, 1, 1, 1}},
      {"zero singleton skipped", {0.0, -2.0}, {3.0}, 2, 0, 1e-12, 2, l2 + l3, {0, 1, 1}},
      {"pivot equal to p skipped", {}, {2.0, -1e-12, 5.0}, 3, 0, 1e-12, 2, l2 + l5, {1, 0, 1}},
      {"p = 0 skips zero pivots", {}, {2.0, 0.0}, 2, 0, 0.0, 1, l2, {1, 0}},
      {"tiled, blocks of 2", {3.0}, {2.0, 3.0, 5.0, -2.0, 3.0}, 7, 2, 1e-12, 6, 2 * l2 + 3 * l3 + l5,
       {1, 1, 1, 1, 1, 1}},
      {"tiled, one narrow block", {}, {5.0, 2.0, 3.0}, 3, 4, 1e-12, 3, l2 + l3 + l5, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Built b = build(c.singles, c.pivots, c.h, c.block, c.p);
    std::vector<uint8_t> flags(c.flags.size() + 1, 7);
    int32_t count = -1;
    double sum = -1.0;
    ASSERT_EQ(0, spsfactorlogdet(&b.f, &b.w, &count, flags.data(), &sum));
    EXPECT_EQ(c.count, count);
    EXPECT_NEAR(c.sum, sum, 1e-14);
    EXPECT_EQ(c.flags, std::vector<uint8_t>(flags.begin(), flags.end() - 1));
    EXPECT_EQ(7, flags.back());
  }
}

TEST(LogDet, LineWithoutItsPivotLeavesTheFlag) {
  Built b = build({2.0, 3.0}, {}, 0, 0, 1e-12);
  b.sind[3] = 55;  // line 1 loses its pivot entry
  std::vector<uint8_t> flags(2, 9);
  int32_t count = 0;
  double sum = 0;
  ASSERT_EQ(0, spsfactorlogdet(&b.f, &b.w, &count, flags.data(), &sum));
  EXPECT_EQ(1, count);
  EXPECT_EQ(std::log(2.0), sum);
  EXPECT_EQ(9, flags[1]);
}

TEST(LogDet, OverflowAndNaNAreCodeEight) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<double> singles, pivots;
    int32_t code;
  };
  const Case cases[] = {
      {"infinite pivot", {}, {2.0, inf}, 8},
      {"NaN pivot", {}, {nan, 2.0}, 8},
      {"NaN singleton, no supernodes", {nan}, {}, 8},
      {"huge singletons, no supernodes", std::vector<double>(400, 1e300), {}, 0},
      {"tiny pivots only", {}, std::vector<double>(50, 1e-300), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Built b = build(c.singles, c.pivots, static_cast<int32_t>(c.pivots.size()), 0, 1e-12);
    int32_t count = -5;
    double sum = -5.0;
    EXPECT_EQ(c.code, spsfactorlogdet(&b.f, &b.w, &count, nullptr, &sum));
    if (c.code != 0) {
      EXPECT_EQ(-5, count);  // outputs untouched
      EXPECT_EQ(-5.0, sum);
    }
  }
}

class FactorRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = ombhost();
    ombsethost(ombhost::hosttable());
    static const uint64_t kEmpty[3] = {0, 0, 0};
    pool_ = zvnewpool(ombhost::hosttable(), kEmpty, nullptr, nullptr);
    int32_t status = 0;
    handle_ = spssolvernew(pool_, nullptr, &status);
  }
  void TearDown() override {
    spssolverfree(&handle_);
    zvrelease(pool_);
    ombsethost(previous_);
  }
  ZvHost* previous_ = nullptr;
  ZvPool* pool_ = nullptr;
  SpsSolver* handle_ = nullptr;
};

TEST_F(FactorRecords, FreeOfNullRecordsIsANoOp) {
  const int64_t blocks = ombhost::hostpoolblocks(pool_);
  SnfFactor* f = nullptr;
  SnfWork* w = nullptr;
  spsfactorfree(handle_, &f, &w);
  EXPECT_EQ(blocks, ombhost::hostpoolblocks(pool_));
  ASSERT_EQ(0, snfallocfactor(handle_, 10, 30, &f, &w));
  EXPECT_EQ(blocks + 3, ombhost::hostpoolblocks(pool_));
  EXPECT_EQ(10u, f->n);
  EXPECT_EQ(1, f->nlevels);
  // The carved arrays lie inside the index area, apart from one another.
  const uint8_t* end = w->wsbase + w->idxsize;
  for (const int32_t* a : {f->colsup, f->rowperm, f->rowinv, f->colperm, f->colinv, f->ipiv}) {
    EXPECT_GE(reinterpret_cast<const uint8_t*>(a), w->wsbase);
    EXPECT_LE(reinterpret_cast<const uint8_t*>(a + 10), end);
  }
  EXPECT_EQ(16u * 30 + 512, w->valsize);
  spsfactorfree(handle_, &f, &w);
  EXPECT_EQ(blocks, ombhost::hostpoolblocks(pool_));
}

// A pool over the C heap that records each request and refuses those above
// a limit, so that the workspace of the largest order can be asked for.
struct RecordingPool {
  ZvPool pool{};
  std::vector<uint64_t> requests;
  uint64_t limit = uint64_t{1} << 30;
  RecordingPool() {
    pool.alloc = [](ZvPool* p, uint64_t bytes, uint32_t flags) -> void* {
      auto* self = reinterpret_cast<RecordingPool*>(p);
      self->requests.push_back(bytes);
      if (bytes > self->limit) return nullptr;
      void* block = std::calloc(bytes > 0 ? bytes : 1, 1);
      (void)flags;
      return block;
    };
    pool.free = [](ZvPool*, void* block) -> ZvStatus {
      std::free(block);
      return 0;
    };
  }
};

// The workspace of the factor: its size from the order n and the entry
// count k, and the fixed places of the column map, the five order arrays
// and the free pointer, at the byte offsets the record's layout gives them.
TEST(FactorWorkspace, SizesAndOffsetsForEveryOrder) {
  struct Case {
    const char* name;
    int32_t n, k;
    bool fits;
  };
  const Case cases[] = {{"empty", 0, 0, true},
                        {"order one", 1, 1, true},
                        {"order ten", 10, 30, true},
                        {"odd order", 7, 5, true},
                        {"order 1000", 1000, 4000, true},
                        {"largest order", (1 << 27) - 1, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPool rp;
    int32_t status = 0;
    SpsSolver* handle = spssolvernew(&rp.pool, nullptr, &status);
    ASSERT_NE(nullptr, handle);
    rp.requests.clear();
    SnfFactor* f = nullptr;
    SnfWork* w = nullptr;
    const int32_t code = snfallocfactor(handle, c.n, c.k, &f, &w);
    ASSERT_NE(nullptr, f);
    ASSERT_NE(nullptr, w);
    // 104 bytes per order (five 8-byte and sixteen 4-byte arrays) and 455,
    // the low five bits cleared; 16 bytes per entry and 512.
    const uint64_t n = static_cast<uint64_t>(c.n);
    const uint64_t idx = (104 * n + 455) & ~uint64_t{31};
    const uint64_t val = 16 * static_cast<uint64_t>(c.k) + 512;
    ASSERT_EQ(3u, rp.requests.size());
    EXPECT_EQ(idx + val, rp.requests[2]);
    if (!c.fits) {
      EXPECT_EQ(1, code);
      EXPECT_GT(idx, uint64_t{UINT32_MAX});  // 104 n taken without a 32-bit wrap
      spsfactorfree(handle, &f, &w);
      spssolverfree(&handle);
      continue;
    }
    ASSERT_EQ(0, code);
    EXPECT_EQ(idx, w->idxsize);
    EXPECT_EQ(val, w->valsize);
    const uint8_t* base = w->wsbase;
    auto at = [base](const void* p) { return static_cast<uint64_t>(static_cast<const uint8_t*>(p) - base); };
    EXPECT_EQ(0u, at(w->sptr));
    EXPECT_EQ(idx, at(w->valarea));
    EXPECT_EQ(4 * n + 12, at(f->colsup));
    EXPECT_EQ(8 * n + 16, at(f->rowperm));
    EXPECT_EQ(12 * n + 16, at(f->rowinv));
    EXPECT_EQ(16 * n + 16, at(f->colperm));
    EXPECT_EQ(20 * n + 16, at(f->colinv));
    EXPECT_EQ(24 * n + 16, at(f->ipiv));
    EXPECT_EQ((24 * n + 47) & ~uint64_t{31}, at(w->intarea));
    EXPECT_EQ(0u, at(w->intarea) % 32);
    // The free pointer leaves room for the analysis's scratch of 6n ints.
    EXPECT_GE(idx - at(w->intarea), 24 * n);
    if (c.n == 0) { EXPECT_EQ(512u + 448u, rp.requests[2]); }
    spsfactorfree(handle, &f, &w);
    spssolverfree(&handle);
  }
}

// The smallest unsymmetric symbolic factorization: one column.  A literal
// growth by half of a capacity of 0 or 1 would never grow.
TEST_F(FactorRecords, SymbolicOfOrderOne) {
  SnfFactor f{};
  std::vector<int32_t> xsup(2), colsup(2), parent = {-1};
  std::vector<int64_t> xlsub(2), xusub(2), xprune(2), xlnz(2), xunz(2);
  f.xsup = xsup.data();
  f.colsup = colsup.data();
  f.xlsub = xlsub.data();
  f.xusub = xusub.data();
  f.xprune = xprune.data();
  f.xlnz = xlnz.data();
  f.xunz = xunz.data();
  const std::vector<uint32_t> colptr = {0, 1}, rowind = {0};
  std::vector<uint8_t> area(static_cast<size_t>(spssymbolicwork(1)));
  ASSERT_EQ(0, spssymbolic(handle_, 1, colptr.data(), rowind.data(), 0.0, parent.data(), &f, nullptr, area.data()));
  EXPECT_EQ(1, f.nsuper);
  EXPECT_EQ(1, xsup[1]);
  EXPECT_EQ(1, xlsub[1]);
  EXPECT_EQ(0, xusub[1]);
  EXPECT_EQ(0.0, f.nnzl);
  EXPECT_EQ(0.0, f.flops);
  EXPECT_EQ(0, f.tiled);
  zvpoolfree(pool_, f.lsub);
  zvpoolfree(pool_, f.usub);
  zvpoolfree(pool_, f.lval);
  zvpoolfree(pool_, f.uval);
  // Growth from nothing and from one entry.
  for (int64_t start : {0, 1}) {
    int64_t capacity = start;
    uint32_t* array = static_cast<uint32_t*>(zvpoolalloc(pool_, 4, 0));
    ASSERT_EQ(0, spsgrowindex(pool_, &array, start, &capacity));
    EXPECT_GT(capacity, start);
    zvpoolfree(pool_, array);
  }
}

// The unsymmetric symbolic factorization's supernodes of a symmetric
// pattern given by its strictly lower entries (row > column), in an order
// that is already postordered; the elimination tree is found here by
// plain elimination of the pattern.
struct Supernodes {
  std::vector<int32_t> xsup, colsup;
};

class SymbolicPartition : public FactorRecords {
 protected:
  Supernodes run(int32_t m, const std::vector<std::pair<int32_t, int32_t>>& lower, double density) {
    std::vector<std::vector<char>> a(m, std::vector<char>(m, 0));
    for (int32_t i = 0; i < m; ++i) a[i][i] = 1;
    for (const auto& [r, c] : lower) a[r][c] = a[c][r] = 1;
    // Elimination tree: the parent of j is the first row below j in the
    // filled column j.
    std::vector<std::vector<char>> l = a;
    std::vector<int32_t> parent(m, -1);
    for (int32_t j = 0; j < m; ++j) {
      for (int32_t i = j + 1; i < m; ++i) {
        if (!l[i][j]) continue;
        if (parent[j] == -1) parent[j] = i;
        for (int32_t k = j + 1; k < m; ++k)
          if (l[k][j]) l[k][i] = l[i][k] = 1;
      }
    }
    std::vector<uint32_t> colptr(1, 0), rowind;
    for (int32_t j = 0; j < m; ++j) {
      for (int32_t i = 0; i < m; ++i)
        if (a[i][j]) rowind.push_back(static_cast<uint32_t>(i));
      colptr.push_back(static_cast<uint32_t>(rowind.size()));
    }
    SnfFactor f{};
    Supernodes out;
    out.xsup.assign(m + 1, -7);
    out.colsup.assign(m + 1, -7);
    std::vector<int64_t> xlsub(m + 1), xusub(m + 1), xprune(m + 1), xlnz(m + 1), xunz(m + 1);
    f.xsup = out.xsup.data();
    f.colsup = out.colsup.data();
    f.xlsub = xlsub.data();
    f.xusub = xusub.data();
    f.xprune = xprune.data();
    f.xlnz = xlnz.data();
    f.xunz = xunz.data();
    std::vector<uint8_t> area(static_cast<size_t>(spssymbolicwork(m)));
    EXPECT_EQ(0, spssymbolic(handle_, m, colptr.data(), rowind.data(), density, parent.data(), &f, nullptr,
                             area.data()));
    out.xsup.resize(f.nsuper + 1);
    zvpoolfree(pool_, f.lsub);
    zvpoolfree(pool_, f.usub);
    zvpoolfree(pool_, f.lval);
    zvpoolfree(pool_, f.uval);
    return out;
  }
};

// A tridiagonal pattern: the elimination tree is one chain.  Its first
// leaf subtree of R nodes is one relaxed block, R = 16 below a density of
// 4.0 and 20 from 4.0 on; every later node is a block of its own, and each
// later column brings one new row: it joins while the supernode is under 4
// wide, and at 4 wide (new rows / rows below = 1 >= 0.3) starts a new one.
TEST_F(SymbolicPartition, ChainRelaxesItsFirstLeafSubtreeBySizeOfDensity) {
  const int32_t m = 40;
  std::vector<std::pair<int32_t, int32_t>> lower;
  for (int32_t j = 0; j + 1 < m; ++j) lower.push_back({j + 1, j});
  struct Case {
    double density;
    std::vector<int32_t> xsup;
  };
  const Case cases[] = {{3.99, {0, 16, 20, 24, 28, 32, 36, 40}},
                        {4.0, {0, 20, 24, 28, 32, 36, 40}},
                        {2.0, {0, 16, 20, 24, 28, 32, 36, 40}},
                        {7.5, {0, 20, 24, 28, 32, 36, 40}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.density);
    EXPECT_EQ(c.xsup, run(m, lower, c.density).xsup);
  }
}

// A supernode w columns wide with four rows below its diagonal block meets
// a column that brings one new row: the ratio is 1/4.  At width 10 it joins
// (0.25 < 0.3), at width 20 it starts a new supernode (0.25 >= 0.2).  The
// width-10 block is a relaxed leaf subtree: six single leaves hanging from
// the joining column give its parent the 16 descendants that stop the climb.
TEST_F(SymbolicPartition, JoinAtWidthTenAndNewSupernodeAtWidthTwenty) {
  struct Case {
    int32_t width, leaves;
    double density;
    bool joins;
  };
  for (const Case c : {Case{10, 6, 3.0, true}, Case{20, 0, 5.0, false}}) {
    SCOPED_TRACE(c.width);
    const int32_t first = c.leaves, j = c.leaves + c.width;  // the block [first, j), column j joins or not
    const int32_t m = j + 5;
    std::vector<std::pair<int32_t, int32_t>> lower;
    for (int32_t leaf = 0; leaf < c.leaves; ++leaf) lower.push_back({j, leaf});
    for (int32_t col = first; col < j; ++col) {
      for (int32_t row = col + 1; row < j + 4; ++row) lower.push_back({row, col});  // dense, four rows below
    }
    lower.push_back({j + 4, j});  // the one new row of column j
    const Supernodes s = run(m, lower, c.density);
    for (int32_t col = first; col < j; ++col) EXPECT_EQ(s.colsup[first], s.colsup[col]) << col;
    EXPECT_EQ(c.joins, s.colsup[j] == s.colsup[first]);
    for (int32_t leaf = 0; leaf < c.leaves; ++leaf) EXPECT_EQ(leaf, s.colsup[leaf]);
  }
}

}  // namespace
}  // namespace omb
