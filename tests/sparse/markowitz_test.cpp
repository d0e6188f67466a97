// Markowitz sparse LU: factors and solves against an independent LU, the
// pivot threshold, the drop rule, singular matrices and the growth of the
// cell array.
#include "sparse/solver/spsmarkowitz.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "markowitz_reference.h"
#include "sparse_matrices.h"

namespace omb {
namespace {

using test::Triplets;

constexpr int32_t kFreeField = -1;  // an unused index field

// Caller-owned storage for one factorization, with a growth callback that
// enlarges a std::vector and records every request.
struct Harness {
  std::vector<SpsCell> cells;
  std::vector<int32_t> rowstart, rowend, colstart, colend, roworder, colorder, countlists;
  std::vector<double> work, rowmaxes, rowbounds;
  std::vector<uint64_t> refusals;
  std::vector<SpsSlotHint> hints;
  std::vector<int32_t> passing, colfloors;
  std::vector<int64_t> requests;
  bool refuse = false;
  SpsMarkowitz mk;

  static int32_t grow(void* context, int64_t* request) {
    auto* h = static_cast<Harness*>(context);
    h->requests.push_back(*request);
    if (h->refuse) return 1;
    h->cells.resize(h->cells.size() + static_cast<size_t>(*request / 16));
    h->mk.cells = h->cells.data();
    return 0;
  }

  // Loads the triples; capacity 0 means ample room.
  Harness(const Triplets& a, int32_t capacity = 0, bool withgrowth = true) {
    const int32_t n = a.n;
    if (capacity == 0) capacity = n * n + a.nnz() + 64;  // room for any fill
    cells.resize(capacity);
    for (auto* v : {&rowstart, &rowend, &colstart, &colend, &roworder, &colorder}) v->assign(n, 0);
    countlists.assign(4 * static_cast<size_t>(n), 0);
    work.assign(n, 0.0);
    rowmaxes.assign(n, 0.0);
    rowbounds.assign(n, 0.0);
    refusals.assign(n, 0);
    hints.assign(static_cast<size_t>(spsmkhintsize(a.nnz())), SpsSlotHint{0, 0, 0, 0});
    passing.assign(static_cast<size_t>(kSpsPassingStride) * n, 0);
    colfloors.assign(n, 0);
    mk.cells = cells.data();
    mk.n = n;
    mk.count = a.nnz();
    mk.capacity = capacity;
    mk.rowstart = rowstart.data();
    mk.rowend = rowend.data();
    mk.colstart = colstart.data();
    mk.colend = colend.data();
    mk.roworder = roworder.data();
    mk.colorder = colorder.data();
    mk.countlists = countlists.data();
    mk.work = work.data();
    mk.rowmaxes = rowmaxes.data();
    mk.refusals = refusals.data();
    mk.hints = hints.data();
    mk.rowbounds = rowbounds.data();
    mk.hintmask = static_cast<int32_t>(hints.size()) - 1;
    mk.passing = passing.data();
    mk.colfloors = colfloors.data();
    mk.pivottol = 0.1;
    mk.droptol = 1e-12;
    if (withgrowth) {
      mk.grow = &Harness::grow;
      mk.growcontext = this;
    }
    for (int32_t k = 0; k < a.nnz(); ++k) cells[k] = SpsCell{a.values[k], a.rows[k], a.cols[k]};
  }
  Harness(const Harness&) = delete;

  std::vector<double> solve(const std::vector<double>& b, char mode) {
    std::vector<double> x = b;
    spsmksolve(&mk, x.data(), mode);
    return x;
  }
  double logabspivots() const {
    double sum = 0.0;
    for (int32_t s = 0; s < mk.n; ++s) sum += std::log(std::fabs(spsmkpivot(mk, mk.roworder[s]).value));
    return sum;
  }
};

std::vector<Triplets> oraclematrices() {
  std::vector<Triplets> list;
  list.push_back(test::randomsparse(30, 0.10, 11u));
  list.push_back(test::randomsparse(200, 0.05, 12u));
  list.push_back(test::randomsparse(400, 0.01, 13u));
  list.push_back(test::arrow(50, 14u));
  list.push_back(test::convdiff(15, 40.0, -25.0));
  list.push_back(test::convdiff(30, 5.0, 80.0));
  return list;
}

// Relative difference in the max norm.
double reldiff(const std::vector<double>& x, const std::vector<double>& y) {
  double d = 0.0;
  for (size_t i = 0; i < x.size(); ++i) d = std::fmax(d, std::fabs(x[i] - y[i]));
  return d / std::fmax(test::maxabs(y), 1e-300);
}

TEST(Markowitz, SolvesAgreeWithIndependentLuInBothOrientations) {
  for (const Triplets& a : oraclematrices()) {
    SCOPED_TRACE(a.name);
    Harness h(a);
    const double growth = spsmkfactor(&h.mk);
    ASSERT_GT(growth, 0.0);
    for (char mode : {'n', 't'}) {
      SCOPED_TRACE(mode);
      const bool transposed = mode == 't';
      const std::vector<double> b = test::randomvector(a.n, 99u);
      const test::OracleResult oracle = test::oraclesolve(a, b, transposed);
      ASSERT_TRUE(oracle.ok);
      const std::vector<double> x = h.solve(b, mode);
      EXPECT_LT(reldiff(x, oracle.x), 1e-9);
      // The residual, independent of either solver.  Entries below the
      // absolute drop tolerance (1e-12) are dropped during elimination, so
      // the backward error is of that order, not of the rounding unit.
      std::vector<double> r = test::multiply(a, x, transposed);
      for (int32_t i = 0; i < a.n; ++i) r[i] -= b[i];
      EXPECT_LT(test::maxabs(r), 1e-11 * (test::maxabs(b) + test::normone(a) * test::maxabs(x)));
    }
    // The pivots give log|det|; the multipliers have unit diagonal.
    const test::OracleResult oracle = test::oraclesolve(a, test::randomvector(a.n, 1u), false);
    EXPECT_NEAR(h.logabspivots(), oracle.logabsdet, 1e-9 * (1.0 + std::fabs(oracle.logabsdet)));
  }
}

TEST(Markowitz, RepeatedSolvesReuseTheFactors) {
  // The plain solve marks rows while it runs; a second solve and a transposed
  // solve after it must see the same factors.
  const Triplets a = test::convdiff(12, 10.0, 10.0);
  Harness h(a);
  ASSERT_GT(spsmkfactor(&h.mk), 0.0);
  const std::vector<double> b = test::randomvector(a.n, 5u);
  const std::vector<double> first = h.solve(b, 'n');
  const std::vector<double> transposed1 = h.solve(b, 't');
  const std::vector<double> second = h.solve(b, 'n');
  const std::vector<double> transposed2 = h.solve(b, 't');
  EXPECT_EQ(0, std::memcmp(first.data(), second.data(), sizeof(double) * a.n));
  EXPECT_EQ(0, std::memcmp(transposed1.data(), transposed2.data(), sizeof(double) * a.n));
}

TEST(Markowitz, ZeroRightHandSideGivesZero) {
  const Triplets a = test::randomsparse(60, 0.08, 3u);
  Harness h(a);
  ASSERT_GT(spsmkfactor(&h.mk), 0.0);
  for (char mode : {'n', 't'}) {
    const std::vector<double> x = h.solve(std::vector<double>(a.n, 0.0), mode);
    for (double v : x) EXPECT_EQ(0.0, v);
  }
  // No row of U was marked by the plain solve.
  for (int32_t i = 0; i < a.n; ++i) EXPECT_GE(h.rowstart[i], 0);
}

TEST(Markowitz, DiagonalFactorsWithoutMultipliers) {
  Triplets a;
  a.n = 5;
  const double d[] = {3.0, -0.5, 7.0, 1.0, -2.0};
  for (int32_t i = 4; i >= 0; --i) a.add(i, i, d[i]);
  Harness h(a);
  EXPECT_EQ(7.0, spsmkfactor(&h.mk));  // growth = largest |value|
  EXPECT_EQ(0, h.mk.multcount);
  EXPECT_TRUE(h.requests.empty());
  std::vector<double> b = {3.0, 1.0, 14.0, -1.0, 4.0};
  const std::vector<double> x = h.solve(b, 'n');
  const double expected[] = {1.0, -2.0, 2.0, -1.0, -2.0};
  for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(expected[i], x[i]);
}

TEST(Markowitz, PivotThresholdInColumnScan) {
  // [[1, x], [1, 1]]: no singletons; the column scan meets (0, 1) first.
  // x is refused below u * (row max 1) = 0.1 and the pivot moves to row 1.
  struct Case {
    const char* name;
    double x;
    int32_t firstrow;
    int32_t firstcol;
  };
  const Case cases[] = {
      {"0.05 refused", 0.05, 1, 1},
      {"0.0999 refused", 0.0999, 1, 1},
      {"0.1 taken", 0.1, 0, 1},
      {"0.5 taken", 0.5, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Triplets a;
    a.n = 2;
    a.add(0, 0, 1.0);
    a.add(0, 1, c.x);
    a.add(1, 0, 1.0);
    a.add(1, 1, 1.0);
    Harness h(a);
    ASSERT_GT(spsmkfactor(&h.mk), 0.0);
    EXPECT_EQ(c.firstrow, h.mk.roworder[0]);
    EXPECT_EQ(c.firstcol, h.mk.colorder[0]);
    const std::vector<double> x = h.solve({1.0 + c.x, 2.0}, 'n');
    EXPECT_NEAR(1.0, x[0], 1e-14);
    EXPECT_NEAR(1.0, x[1], 1e-14);
  }
}

TEST(Markowitz, SingularMatricesGiveZero) {
  struct Case {
    const char* name;
    int32_t n;
    std::vector<int32_t> rows, cols;
    std::vector<double> values;
  };
  const Case cases[] = {
      {"empty row", 3, {0, 0, 2, 2}, {0, 1, 1, 2}, {1.0, 1.0, 1.0, 1.0}},
      {"empty column", 3, {0, 1, 1, 2}, {0, 0, 1, 0}, {1.0, 2.0, 3.0, 4.0}},
      {"rank one: last row cancels", 2, {0, 0, 1, 1}, {0, 1, 0, 1}, {1.0, 2.0, 3.0, 6.0}},
      {"cancels to below the drop tolerance", 2, {0, 0, 1, 1}, {0, 1, 0, 1}, {1.0, 1.0, 1.0, 1.0 + 4e-13}},
      {"structurally singular 3x3", 3, {0, 0, 1, 1, 2}, {0, 1, 0, 1, 2}, {1.0, 2.0, 2.0, 4.0, 5.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Triplets a;
    a.n = c.n;
    for (size_t k = 0; k < c.values.size(); ++k) a.add(c.rows[k], c.cols[k], c.values[k]);
    Harness h(a);
    EXPECT_EQ(0.0, spsmkfactor(&h.mk));
  }
}

TEST(Markowitz, GrowthFromTinyCapacityGivesBitIdenticalFactors) {
  // Start with exactly the loaded entries (and, for the 1x1 and 2x2 cases,
  // capacities of 1 and 4): every fill-in and multiplier needs growth or a
  // compaction.  The factors must be the same bits as with ample room.
  std::vector<Triplets> list = oraclematrices();
  Triplets one;
  one.name = "1x1";
  one.n = 1;
  one.add(0, 0, -3.0);
  list.push_back(one);
  Triplets two;
  two.name = "2x2 full";
  two.n = 2;
  two.add(0, 0, 2.0);
  two.add(1, 0, 1.0);
  two.add(0, 1, 1.0);
  two.add(1, 1, 3.0);
  list.push_back(two);
  for (const Triplets& a : list) {
    SCOPED_TRACE(a.name);
    Harness ample(a);
    Harness tiny(a, a.nnz());
    const double g1 = spsmkfactor(&ample.mk);
    const double g2 = spsmkfactor(&tiny.mk);
    ASSERT_GT(g1, 0.0);
    EXPECT_EQ(g1, g2);
    EXPECT_TRUE(ample.requests.empty());
    if (a.n > 2) {
      EXPECT_FALSE(tiny.requests.empty());
    }
    int64_t capacity = a.nnz();
    for (int64_t request : tiny.requests) {
      EXPECT_EQ(0, request % 16);
      EXPECT_GT(request, 0);
      capacity += request / 16;
    }
    EXPECT_EQ(capacity, tiny.mk.capacity);
    EXPECT_EQ(ample.mk.multcount, tiny.mk.multcount);
    for (int32_t s = 0; s < a.n; ++s) {
      EXPECT_EQ(ample.roworder[s], tiny.roworder[s]);
      EXPECT_EQ(ample.colorder[s], tiny.colorder[s]);
    }
    // U row by row, the multipliers in creation order.
    for (int32_t i = 0; i < a.n; ++i) {
      ASSERT_EQ(ample.rowend[i] - ample.rowstart[i], tiny.rowend[i] - tiny.rowstart[i]);
      for (int32_t t = 0; t <= ample.rowend[i] - ample.rowstart[i]; ++t) {
        const SpsCell& p = ample.cells[ample.rowstart[i] + t];
        const SpsCell& q = tiny.cells[tiny.rowstart[i] + t];
        EXPECT_EQ(p.column, q.column);
        EXPECT_EQ(0, std::memcmp(&p.value, &q.value, sizeof(double)));
      }
    }
    for (int32_t k = 1; k <= ample.mk.multcount; ++k) {
      const SpsCell& p = ample.cells[ample.mk.capacity - k];
      const SpsCell& q = tiny.cells[tiny.mk.capacity - k];
      EXPECT_EQ(p.listrow, q.listrow);
      EXPECT_EQ(p.column, q.column);
      EXPECT_EQ(0, std::memcmp(&p.value, &q.value, sizeof(double)));
    }
    const std::vector<double> b = test::randomvector(a.n, 7u);
    for (char mode : {'n', 't'}) {
      const std::vector<double> x1 = ample.solve(b, mode);
      const std::vector<double> x2 = tiny.solve(b, mode);
      EXPECT_EQ(0, std::memcmp(x1.data(), x2.data(), sizeof(double) * a.n));
    }
  }
}

TEST(Markowitz, GrowthRequestIsWhatTheEliminationNeedsPlusOneCell) {
  // A full 3x3: the
  // first elimination needs multcount + |row r| + |row p| = 0 + 3 + 3 cells
  // beyond the 9 live ones, so the request is (9 + 6 - 9 + 1) * 16 bytes.
  Triplets a;
  a.n = 3;
  const double v[3][3] = {{4, 1, 2}, {1, 5, 1}, {2, 1, 6}};
  for (int32_t i = 0; i < 3; ++i)
    for (int32_t j = 0; j < 3; ++j) a.add(i, j, v[i][j]);
  Harness h(a, 9);
  ASSERT_GT(spsmkfactor(&h.mk), 0.0);
  ASSERT_FALSE(h.requests.empty());
  EXPECT_EQ((9 + 6 - 9 + 1) * 16, h.requests[0]);
}

TEST(Markowitz, RefusedGrowthGivesNegativeResult) {
  const Triplets a = test::convdiff(8, 1.0, 1.0);
  {
    SCOPED_TRACE("callback refuses");
    Harness h(a, a.nnz());
    h.refuse = true;
    EXPECT_LT(spsmkfactor(&h.mk), 0.0);
    EXPECT_EQ(1u, h.requests.size());
  }
  {
    SCOPED_TRACE("no callback");
    Harness h(a, a.nnz(), false);
    EXPECT_LT(spsmkfactor(&h.mk), 0.0);
  }
}

TEST(Markowitz, FactorAfterSolveStartsClean) {
  // A solve leaves data in the work vector; a new load and factor of other
  // values must not see it.
  const Triplets a = test::randomsparse(80, 0.05, 21u);
  Triplets b = a;
  for (double& v : b.values) v *= -1.5;
  Harness h(a);
  ASSERT_GT(spsmkfactor(&h.mk), 0.0);
  h.solve(test::randomvector(a.n, 2u), 'n');
  h.mk.count = b.nnz();
  for (int32_t k = 0; k < b.nnz(); ++k) h.cells[k] = SpsCell{b.values[k], b.rows[k], b.cols[k]};
  ASSERT_GT(spsmkfactor(&h.mk), 0.0);
  Harness fresh(b);
  ASSERT_GT(spsmkfactor(&fresh.mk), 0.0);
  const std::vector<double> rhs = test::randomvector(a.n, 4u);
  const std::vector<double> x1 = h.solve(rhs, 'n');
  const std::vector<double> x2 = fresh.solve(rhs, 'n');
  EXPECT_EQ(0, std::memcmp(x1.data(), x2.data(), sizeof(double) * a.n));
}

TEST(Markowitz, CompactionFromAHoleFreePrefixMatchesTheFullSweep) {
  // Lists of random lengths laid out in random order, free cells only above a
  // prefix (and some lists empty): a compaction told where the prefix ends
  // must leave every list where the sweep from cell 0 leaves it, with the same
  // entries in the same order, and the same top.
  std::mt19937 gen(31u);
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(trial);
    const int32_t n = 1 + static_cast<int32_t>(gen() % 30);
    const bool rows = trial % 2 == 0;
    const SpsCompactMode mode = rows ? SpsCompactMode::kRows : SpsCompactMode::kColumns;
    std::vector<int32_t> order(n);
    for (int32_t j = 0; j < n; ++j) order[j] = j;
    std::shuffle(order.begin(), order.end(), gen);
    std::vector<SpsCell> cells;
    std::vector<int32_t> starts(n), ends(n);
    std::vector<std::vector<int32_t>> contents(n);
    const int32_t densefirst = static_cast<int32_t>(gen() % (n + 1));  // lists laid out before any hole
    int32_t from = 0;
    for (int32_t k = 0; k < n; ++k) {
      const int32_t j = order[k];
      if (k >= densefirst) {
        for (uint32_t free = gen() % 4; free > 0; --free) cells.push_back(SpsCell{-7.0, kFreeField, kFreeField});
      }
      const int32_t length = static_cast<int32_t>(gen() % 5);
      starts[j] = static_cast<int32_t>(cells.size());
      for (int32_t e = 0; e < length; ++e) {
        const int32_t entry = static_cast<int32_t>(gen() % 1000);
        contents[j].push_back(entry);
        const double value = rows ? entry + 0.25 : -7.0;
        cells.push_back(rows ? SpsCell{value, kFreeField, entry} : SpsCell{value, entry, kFreeField});
      }
      ends[j] = static_cast<int32_t>(cells.size()) - 1;
      if (length == 0) ends[j] = starts[j] - 1;
      if (k < densefirst) from = static_cast<int32_t>(cells.size());
    }
    cells.push_back(SpsCell{-7.0, kFreeField, kFreeField});
    const int32_t top = static_cast<int32_t>(cells.size());

    std::vector<SpsCell> swept = cells, skipped = cells;
    std::vector<int32_t> sweptstarts = starts, sweptends = ends, skippedstarts = starts, skippedends = ends;
    int32_t swepttop = top, skippedtop = top;
    spsmkcompact(swept.data(), n, sweptstarts.data(), sweptends.data(), mode, &swepttop);
    spsmkcompact(skipped.data(), n, skippedstarts.data(), skippedends.data(), mode, &skippedtop, from);
    EXPECT_EQ(swepttop, skippedtop);
    int32_t used = 0;
    for (int32_t j = 0; j < n; ++j) used += static_cast<int32_t>(contents[j].size());
    EXPECT_EQ(used, skippedtop);
    for (int32_t j = 0; j < n; ++j) {
      SCOPED_TRACE(j);
      EXPECT_EQ(sweptstarts[j], skippedstarts[j]);
      EXPECT_EQ(sweptends[j], skippedends[j]);
      ASSERT_EQ(static_cast<int32_t>(contents[j].size()), skippedends[j] - skippedstarts[j] + 1);
      for (size_t e = 0; e < contents[j].size(); ++e) {
        const SpsCell& cell = skipped[skippedstarts[j] + e];
        EXPECT_EQ(contents[j][e], rows ? cell.column : cell.listrow);
        if (rows) {
          EXPECT_EQ(contents[j][e] + 0.25, cell.value);
        }
      }
    }
  }
}

// Whether two factorizations chose the same pivots and stored the same
// factors: pivot order, rows of U cell by cell in storage order, the
// multipliers in creation order, all values bit for bit, and the column lists
// of U.
void expectsamefactors(const Harness& expected, const Harness& actual) {
  const int32_t n = expected.mk.n;
  EXPECT_EQ(expected.roworder, actual.roworder);
  EXPECT_EQ(expected.colorder, actual.colorder);
  ASSERT_EQ(expected.mk.multcount, actual.mk.multcount);
  int32_t mismatches = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t length = expected.rowend[i] - expected.rowstart[i];
    ASSERT_EQ(length, actual.rowend[i] - actual.rowstart[i]) << "row " << i;
    for (int32_t t = 0; t <= length; ++t) {
      const SpsCell& p = expected.cells[expected.rowstart[i] + t];
      const SpsCell& q = actual.cells[actual.rowstart[i] + t];
      if (p.column != q.column || std::memcmp(&p.value, &q.value, sizeof(double)) != 0) ++mismatches;
    }
  }
  // The column lists of U that the solve walks: the same rows in the same order.
  for (int32_t j = 0; j < n; ++j) {
    const int32_t length = expected.colend[j] - expected.colstart[j];
    ASSERT_EQ(length, actual.colend[j] - actual.colstart[j]) << "column " << j;
    for (int32_t t = 0; t <= length; ++t) {
      if (expected.cells[expected.colstart[j] + t].listrow != actual.cells[actual.colstart[j] + t].listrow) {
        ++mismatches;
      }
    }
  }
  for (int32_t k = 1; k <= expected.mk.multcount; ++k) {
    const SpsCell& p = expected.cells[expected.mk.capacity - k];
    const SpsCell& q = actual.cells[actual.mk.capacity - k];
    if (p.listrow != q.listrow || p.column != q.column || std::memcmp(&p.value, &q.value, sizeof(double)) != 0) {
      ++mismatches;
    }
  }
  EXPECT_EQ(0, mismatches);
}

TEST(Markowitz, SamePivotsAndFactorsAsThePlainSearch) {
  // The factorization keeps each row's largest magnitude, remembers the
  // refusals at the threshold or each row's columns that pass it, keeps a
  // floor under the counts of each column's eligible rows, updates rows
  // where they stand and leaves spare cells behind a column list it moves;
  // none of it may change a pivot, a stored bit or the growth value,
  // nor, in ample room or an array kept full, the cells asked of the
  // callback, with the caches or without them.  The oracle sweeps every row
  // for its threshold and rebuilds every updated row at the row top.
  // Matrices whose magnitudes span six decades refuse many candidates at the
  // threshold; u = 0.9 refuses more; a capacity of just the loaded entries
  // forces growth and compaction throughout.
  auto spread = [](test::Triplets a, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> decades(-3.0, 3.0);
    for (double& v : a.values) v *= std::pow(10.0, decades(gen));
    a.name += " spread";
    return a;
  };
  // A full first row and column on a random pattern: long rows updated by
  // short pivot rows, with and without fill-in.
  auto bordered = [](test::Triplets a, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<char> inrow(a.n, 0), incol(a.n, 0);
    for (int32_t k = 0; k < a.nnz(); ++k) {
      if (a.rows[k] == 0) inrow[a.cols[k]] = 1;
      if (a.cols[k] == 0) incol[a.rows[k]] = 1;
    }
    for (int32_t j = 0; j < a.n; ++j) {
      if (!inrow[j]) a.add(0, j, unit(gen));
      if (j > 0 && !incol[j]) a.add(j, 0, unit(gen));
    }
    a.name += " bordered";
    return a;
  };
  struct Case {
    test::Triplets a;
    double u;
    bool tight;
  };
  std::vector<Case> cases = {
      {test::convdiff(20, 0.0, 0.0), 0.1, false},  // the grid Laplacian: ties everywhere
      {test::convdiff(24, 0.0, 0.0), 0.1, true},
      {test::convdiff(18, 30.0, -12.0), 0.1, false},
      {test::convdiff(16, 60.0, 45.0), 0.9, true},
      // The benchmark's grid at a larger order: long rows late in the
      // elimination with few entries above the threshold.
      {test::convdiff(36, 20.0, -10.0), 0.1, false},
      // The benchmark's smallest grid, whose fill-in makes the column lists
      // outgrow their cells tens of thousands of times: in ample room they
      // move with spare cells behind them; in a tight array without.
      {test::convdiff(31, 20.0, -10.0), 0.1, false},
      {test::convdiff(31, 20.0, -10.0), 0.1, true},
      {test::arrow(300, 5u), 0.1, false},
      {test::arrow(120, 6u), 0.9, true},
      {test::randomsparse(150, 0.03, 7u), 0.1, false},
      {test::randomsparse(250, 0.02, 8u), 0.1, true},
      {spread(test::randomsparse(200, 0.03, 9u), 10u), 0.1, false},
      {spread(test::randomsparse(120, 0.05, 11u), 12u), 0.9, true},
      {spread(test::convdiff(15, 8.0, 3.0), 13u), 0.1, true},
      {spread(test::arrow(150, 14u), 15u), 0.5, false},
      {bordered(test::randomsparse(300, 0.01, 16u), 17u), 0.1, false},
      {spread(bordered(test::randomsparse(200, 0.015, 18u), 19u), 20u), 0.5, true},
      {spread(bordered(test::randomsparse(120, 0.02, 21u), 22u), 23u), 0.9, false},
      {spread(test::arrow(200, 24u), 25u), 0.9, false},
      // A grid with a full first row and column: late in the elimination its
      // steps update dozens of rows of dozens of entries, and the border,
      // long enough for the position cache, is updated in every step; in a
      // tight array, compactions move it under its cached positions.
      {bordered(test::convdiff(40, 20.0, -10.0), 33u), 0.1, false},
      {spread(bordered(test::convdiff(30, 20.0, -10.0), 34u), 35u), 0.1, true},
  };
  int64_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.name + " u=" + std::to_string(c.u) + (c.tight ? " tight" : ""));
    const int32_t capacity = c.tight ? c.a.nnz() : 0;
    Harness reference(c.a, capacity);
    Harness cached(c.a, capacity);
    Harness refusing(c.a, capacity);  // the refusals instead of the eligible-column sets
    refusing.mk.passing = nullptr;
    Harness swept(c.a, capacity);
    swept.mk.rowmaxes = nullptr;
    swept.mk.refusals = nullptr;
    swept.mk.hints = nullptr;
    swept.mk.rowbounds = nullptr;
    swept.mk.passing = nullptr;
    swept.mk.colfloors = nullptr;
    for (Harness* h : {&reference, &cached, &refusing, &swept}) h->mk.pivottol = c.u;
    const double expected = test::referencefactor(&reference.mk);
    refused += test::referencerefusals();
    ASSERT_GT(expected, 0.0);
    for (Harness* h : {&cached, &refusing, &swept}) {
      SCOPED_TRACE(h == &cached ? "with the caches" : h == &refusing ? "with the refusals" : "without them");
      const double growth = spsmkfactor(&h->mk);
      EXPECT_EQ(0, std::memcmp(&expected, &growth, sizeof(double)));
      EXPECT_EQ(reference.requests, h->requests);
      EXPECT_EQ(reference.mk.capacity, h->mk.capacity);
      expectsamefactors(reference, *h);
    }
  }
  // The table exercises the threshold: the oracle refused candidates.
  EXPECT_GT(refused, 100);
}

TEST(Markowitz, CachesFollowEveryRowAndListChange) {
  // What the search remembers between steps must follow every change that
  // can make a candidate eligible or cheaper: a refusal remembered by list
  // position must go when its row leaves the list, also as the list's last
  // row (the next row added takes that position), and the floor under the
  // counts of a column's eligible rows must come down when a row is updated
  // and swept, takes fill-in, loses entries to drops or is updated where it
  // stands.  Small integers cancel exactly (drops); a full first row and
  // column are long rows updated by short pivot rows; a high threshold
  // refuses many candidates, so that many refusals are remembered and many
  // columns swept with rows left out of their floors.  Oracle: the plain
  // search.
  auto generate = [](int32_t n, double density, bool integers, bool bordered, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> small(1, 3);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_real_distribution<double> coin(0.0, 1.0);
    auto value = [&]() {
      if (integers) return static_cast<double>(coin(gen) < 0.5 ? -small(gen) : small(gen));
      return unit(gen) * std::pow(10.0, 2.0 * unit(gen));
    };
    test::Triplets a;
    a.n = n;
    a.name = std::string(integers ? "integer" : "spread") + (bordered ? " bordered" : "") +
             " n=" + std::to_string(n) + " seed=" + std::to_string(seed);
    for (int32_t i = 0; i < n; ++i) {
      for (int32_t j = 0; j < n; ++j) {
        const bool border = bordered && (i == 0 || j == 0);
        if (i == j || border || coin(gen) < density) a.add(i, j, value());
      }
    }
    return a;
  };
  int32_t factored = 0;
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    for (const bool integers : {true, false}) {
      for (const bool bordered : {false, true}) {
        const int32_t n = bordered ? 90 : 50;
        const test::Triplets a = generate(n, bordered ? 0.03 : 0.07, integers, bordered, seed);
        const double u = seed % 3 == 0 ? 0.9 : seed % 3 == 1 ? 0.5 : 0.1;
        SCOPED_TRACE(a.name + " u=" + std::to_string(u));
        Harness reference(a);
        Harness cached(a);
        reference.mk.pivottol = u;
        cached.mk.pivottol = u;
        const double expected = test::referencefactor(&reference.mk);
        const double growth = spsmkfactor(&cached.mk);
        ASSERT_EQ(0, std::memcmp(&expected, &growth, sizeof(double)));
        if (expected > 0.0) {
          ++factored;
          expectsamefactors(reference, cached);
        }
      }
    }
  }
  // Most of the table is regular.
  EXPECT_GT(factored, 200);
}

}  // namespace
}  // namespace omb
