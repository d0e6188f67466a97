// The analysis driver end to end: the singleton pre-pass, the pivot orders,
// the supernodal structure against a plain boolean elimination of the
// permuted matrix (symmetric and unsymmetric cores), the options the driver
// borrows and writes back, the parallel schedule, and the release of every
// block on every path (allocation failures injected one by one).
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "hostrt.h"
#include "sparse/dense_patterns.h"
#include "sparse/solver/spsdirect.h"
#include "sparse/solver/spskernels.h"

namespace omb {
namespace {

using omb::test::Dense;
using omb::test::grid2d;

struct Matrix {
  std::string name;
  int32_t n = 0;
  std::vector<int32_t> start, len, rows;
  std::vector<double> values;
};

// Columns of a dense boolean pattern, rows in a shuffled order, values 1 on
// the diagonal and small elsewhere.
Matrix frompattern(const std::string& name, const Dense& a, uint32_t seed = 1) {
  std::mt19937 gen(seed);
  Matrix m;
  m.name = name;
  m.n = static_cast<int32_t>(a.size());
  for (int32_t j = 0; j < m.n; ++j) {
    m.start.push_back(static_cast<int32_t>(m.rows.size()));
    std::vector<int32_t> col;
    for (int32_t i = 0; i < m.n; ++i) {
      if (a[i][j]) col.push_back(i);
    }
    std::shuffle(col.begin(), col.end(), gen);
    for (int32_t i : col) {
      m.rows.push_back(i);
      m.values.push_back(i == j ? 4.0 : -0.5);
    }
    m.len.push_back(static_cast<int32_t>(col.size()));
  }
  return m;
}

Dense randomunsym(int32_t n, double density, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  Dense a(n, std::vector<char>(n, 0));
  for (int32_t i = 0; i < n; ++i) {
    a[i][i] = 1;
    for (int32_t j = 0; j < n; ++j) {
      if (i != j && coin(gen) < density) a[i][j] = 1;
    }
  }
  return a;
}
Dense randomsym(int32_t n, double density, uint32_t seed) {
  Dense a = randomunsym(n, density / 2, seed);
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j < n; ++j) a[i][j] = a[i][j] || a[j][i];
  }
  return a;
}
// Rows permuted at random: the matching has work to do.
Dense rowpermuted(const Dense& a, uint32_t seed) {
  std::vector<int32_t> p(a.size());
  std::iota(p.begin(), p.end(), 0);
  std::mt19937 gen(seed);
  std::shuffle(p.begin(), p.end(), gen);
  Dense b(a.size());
  for (size_t i = 0; i < a.size(); ++i) b[i] = a[p[i]];
  return b;
}
// A few dense rows, as a model Jacobian with a budget constraint or two.
Dense withdenserows(Dense a, int32_t count) {
  for (int32_t r = 0; r < count; ++r) {
    for (auto& cell : a[r * 3 % a.size()]) cell = 1;
  }
  return a;
}

class AnalyseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = ombhost::hosttable();
    previous_ = ombhost();
    ombsethost(host_);
    static const uint64_t kEmpty[3] = {0, 0, 0};
    pool_ = zvnewpool(host_, kEmpty, nullptr, nullptr);
    ASSERT_NE(nullptr, pool_);
  }
  void TearDown() override {
    ombhost::hostfailallocations(0, 0);
    ombhost::hostresetoptions();
    zvrelease(pool_);
    ombsethost(previous_);
  }
  SpsSolver* newhandle(int32_t matching = 0) {
    int32_t status = 0;
    SpsSolver* h = spssolvernew(pool_, nullptr, &status);
    EXPECT_NE(nullptr, h);
    if (h != nullptr) spssetint(h, 3, matching);
    return h;
  }
  struct Run {
    int32_t code = -1;
    SpsSolver* handle = nullptr;
    SnfFactor* factor = nullptr;
    SnfWork* work = nullptr;
  };
  Run analyse(const Matrix& m, int32_t matching = 0, int32_t threads = 1) {
    Run r;
    r.handle = newhandle(matching);
    if (threads > 1) {
      ombhost::hostsetoptionint(u"host.cpucorecount", threads);
      spssetint(r.handle, 0, threads);
    }
    r.code = spsanalyse(m.n, static_cast<int32_t>(m.rows.size()), m.start.data(), m.len.data(), m.rows.data(),
                        m.values.data(), r.handle, &r.factor, &r.work);
    return r;
  }
  void release(Run& r) {
    spsfactorfree(r.handle, &r.factor, &r.work);
    spssolverfree(&r.handle);
  }
  ZvHost* host_ = nullptr;
  ZvHost* previous_ = nullptr;
  ZvPool* pool_ = nullptr;
};

bool ispermutation(const int32_t* p, const int32_t* inv, int32_t n) {
  std::vector<char> seen(n, 0);
  for (int32_t t = 0; t < n; ++t) {
    if (p[t] < 0 || p[t] >= n || seen[p[t]] || inv[p[t]] != t) return false;
    seen[p[t]] = 1;
  }
  return true;
}

// ---- the singleton pre-pass ------------------------------------------------

TEST_F(AnalyseTest, SingletonTable) {
  struct Case {
    std::string name;
    Dense a;
    int32_t code;
    int32_t m;  // -1: not checked
  };
  Dense upper(5, std::vector<char>(5, 0)), lower = upper, diagonal = upper;
  for (int32_t i = 0; i < 5; ++i) {
    for (int32_t j = i; j < 5; ++j) upper[i][j] = lower[j][i] = 1;
    diagonal[i][i] = 1;
  }
  Dense emptycol = diagonal;
  emptycol[2][2] = 0;
  emptycol[2][3] = 1;
  Dense samerow = {{1, 1, 0}, {0, 0, 1}, {0, 0, 1}};  // columns 0 and 1 only in row 0
  Dense threeintwo = {{1, 1, 1, 0}, {1, 1, 1, 0}, {0, 0, 0, 1}, {1, 1, 1, 1}};
  threeintwo[3] = {0, 0, 0, 1};
  threeintwo[2] = {1, 1, 1, 1};
  const Case cases[] = {
      {"diagonal", diagonal, 0, 0},
      {"upper triangular", upper, 0, 0},
      {"lower triangular", lower, 0, 0},
      {"empty column", emptycol, 5, -1},
      {"two columns, one row", samerow, 5, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run r = analyse(frompattern(c.name, c.a));
    EXPECT_EQ(c.code, r.code);
    if (c.m >= 0) {
      EXPECT_EQ(static_cast<uint32_t>(c.m), r.factor->nred);
    }
    if (c.code == 0) {
      EXPECT_TRUE(ispermutation(r.factor->rowperm, r.factor->rowinv, 5));
      EXPECT_TRUE(ispermutation(r.factor->colperm, r.factor->colinv, 5));
      EXPECT_EQ(0.0, r.factor->nnzl);
      EXPECT_EQ(0.0, r.factor->flops);
    }
    release(r);
  }
}

TEST_F(AnalyseTest, TriangularPivotOrders) {
  Dense upper(6, std::vector<char>(6, 0)), lower = upper;
  for (int32_t i = 0; i < 6; ++i) {
    for (int32_t j = i; j < 6; ++j) upper[i][j] = lower[j][i] = 1;
  }
  Run r = analyse(frompattern("upper", upper));
  ASSERT_EQ(0, r.code);
  EXPECT_EQ(6u, r.factor->ncolsing);
  for (int32_t t = 0; t < 6; ++t) {
    EXPECT_EQ(t, r.factor->colperm[t]);
    EXPECT_EQ(t, r.factor->rowperm[t]);
  }
  // The prefix sums of the pivot rows' entry counts: row t holds 6 - t entries.
  for (int32_t t = 0; t < 6; ++t) EXPECT_EQ(r.work->sptr[t] + 6 - t, r.work->sptr[t + 1]);
  release(r);
  r = analyse(frompattern("lower", lower));
  ASSERT_EQ(0, r.code);
  for (int32_t t = 0; t < 6; ++t) {
    EXPECT_EQ(5 - t, r.factor->colperm[t]);
    EXPECT_EQ(5 - t, r.factor->rowperm[t]);
  }
  release(r);
}

TEST_F(AnalyseTest, OrderZeroAndOrderOne) {
  Matrix empty;
  Run r = analyse(empty);
  EXPECT_EQ(0, r.code);
  EXPECT_EQ(0u, r.factor->nred);
  release(r);
  Matrix one{"1x1", 1, {0}, {1}, {0}, {0.0}};
  r = analyse(one);
  EXPECT_EQ(5, r.code);
  release(r);
  one.values[0] = -2.0;
  r = analyse(one);
  EXPECT_EQ(0, r.code);
  release(r);
}

TEST_F(AnalyseTest, NegativeStartIsTakenFirst) {
  // Column 2 given by its one entry in row 1 (start -2); column 0 has length 1.
  Matrix m{"negative start", 3, {0, 1, -2}, {1, 3, 1}, {0, 0, 1, 2}, {1, 1, 1, 1}};
  Run r = analyse(m);
  EXPECT_EQ(0, r.code);
  EXPECT_EQ(1u, r.factor->nunit);
  EXPECT_EQ(2, r.factor->colperm[0]);
  EXPECT_EQ(1, r.factor->rowperm[0]);
  release(r);
}

// The pre-pass as a routine of its own, on the driver's patterns.
struct Singletons {
  int32_t k = -1, units = -1, colsingles = -1, rowsingles = -1, emptycols = -1, emptyrows = -1;
  std::vector<int32_t> colorder, roworder, prefix;
};
Singletons singletons(const Matrix& m) {
  Singletons s;
  const int32_t n = m.n;
  s.colorder.assign(n, -9);
  s.roworder.assign(n, -9);
  s.prefix.assign(n + 1, -9);
  std::vector<int32_t> colcount(n), rowcount(n), rowptr(n + 1), rowcols(m.rows.size() + n), link(n);
  spssingletons(n, m.start.data(), m.len.data(), m.rows.data(), s.colorder.data(), s.roworder.data(), &s.k,
                &s.units, &s.colsingles, &s.rowsingles, &s.emptycols, &s.emptyrows, s.prefix.data(), colcount.data(),
                rowcount.data(), rowptr.data(), rowcols.data(), link.data());
  return s;
}

TEST_F(AnalyseTest, TheSingletonRoutineFindsTheDriversPivots) {
  Dense upper(7, std::vector<char>(7, 0)), lower = upper;
  for (int32_t i = 0; i < 7; ++i)
    for (int32_t j = i; j < 7; ++j) upper[i][j] = lower[j][i] = 1;
  // A symmetric core with a chain of column singletons and row singletons around it.
  Dense mixed = randomsym(12, 0.5, 31u);
  for (int32_t j = 0; j < 12; ++j) mixed[9][j] = mixed[j][10] = 0;
  mixed[9][9] = mixed[10][10] = mixed[9][2] = mixed[4][10] = 1;
  const std::vector<std::pair<std::string, Matrix>> cases = {
      {"upper", frompattern("upper", upper)},
      {"lower, rows permuted", frompattern("lower", rowpermuted(lower, 5u))},
      {"mixed", frompattern("mixed", mixed)},
      {"random unsymmetric", frompattern("random", randomunsym(30, 0.06, 32u))},
      {"negative start", Matrix{"negative start", 3, {0, 1, -2}, {1, 3, 1}, {0, 0, 1, 2}, {1, 1, 1, 1}}},
  };
  int32_t withboth = 0;
  for (const auto& [name, m] : cases) {
    SCOPED_TRACE(name);
    Run r = analyse(m);
    ASSERT_EQ(0, r.code);
    const Singletons s = singletons(m);
    withboth += s.colsingles > 0 && s.rowsingles > 0 && s.k < m.n;
    const int32_t k = m.n - static_cast<int32_t>(r.factor->nred);
    EXPECT_EQ(s.k, k);
    EXPECT_EQ(s.units, static_cast<int32_t>(r.factor->nunit));
    EXPECT_EQ(s.colsingles, static_cast<int32_t>(r.factor->ncolsing));
    EXPECT_EQ(s.rowsingles, static_cast<int32_t>(r.factor->nrowsing));
    EXPECT_EQ(s.emptycols, 0);
    EXPECT_EQ(s.emptyrows, 0);
    // The singleton pivots; the driver orders the rest afterwards.
    for (int32_t t = 0; t < k; ++t) {
      EXPECT_EQ(s.colorder[t], r.factor->colperm[t]) << t;
      EXPECT_EQ(s.roworder[t], r.factor->rowperm[t]) << t;
    }
    std::vector<int32_t> rest(s.colorder.begin() + k, s.colorder.end());
    EXPECT_TRUE(std::is_sorted(rest.begin(), rest.end()));
    for (int32_t t = 0; t <= s.colsingles; ++t) EXPECT_EQ(s.prefix[t], r.work->sptr[t]) << t;
    release(r);
  }
  EXPECT_GE(withboth, 1);  // some case has both kinds of singleton around a core
}

TEST(Singletons, DiagonalEmptyColumnAndEmptyRow) {
  // Diagonal: every column a singleton.
  Dense diagonal(4, std::vector<char>(4, 0));
  for (int32_t i = 0; i < 4; ++i) diagonal[i][i] = 1;
  Singletons s = singletons(frompattern("diagonal", diagonal));
  EXPECT_EQ(s.k, 4);
  EXPECT_EQ(s.colsingles, 4);
  EXPECT_EQ(s.rowsingles, 0);
  EXPECT_EQ(s.emptycols + s.emptyrows, 0);
  EXPECT_EQ(s.prefix, (std::vector<int32_t>{0, 1, 2, 3, 4}));
  // Column 1 empty, row 2 empty; a 2 x 2 full block in rows {0, 1} x columns
  // {0, 2} and a 3 x 2 one in rows {0, 1, 3} x {0, 3}... no singletons.
  const Dense a = {{1, 0, 1, 1}, {1, 0, 1, 1}, {0, 0, 0, 0}, {1, 0, 1, 1}};
  s = singletons(frompattern("empties", a));
  EXPECT_EQ(s.k, 0);
  EXPECT_EQ(s.emptycols, 1);
  EXPECT_EQ(s.emptyrows, 1);
  EXPECT_EQ(s.colorder, (std::vector<int32_t>{0, 2, 3, 1}));
  EXPECT_EQ(s.roworder, (std::vector<int32_t>{0, 1, 3, 2}));
  EXPECT_EQ(s.prefix[0], 0);
  EXPECT_EQ(s.prefix[1], -9);  // no column queue: only entry 0
  // Two empty columns go to the back in decreasing order.
  const Dense b = {{1, 0, 0}, {1, 0, 0}, {1, 0, 0}};
  s = singletons(frompattern("two empty", b));
  EXPECT_EQ(s.emptycols, 2);
  EXPECT_EQ(s.colorder[1], 2);
  EXPECT_EQ(s.colorder[2], 1);
}

TEST(Singletons, ColumnQueueOnItsOwn) {
  // Columns 0 (rows 0, 1) and 1 (row 1); rows: 0 -> {0}, 1 -> {0, 1}.
  const int32_t start[2] = {0, 2}, len[2] = {2, 1}, rows[3] = {0, 1, 1};
  const int32_t rowptr[3] = {0, 1, 3}, rowcols[3] = {0, 0, 1};
  int32_t link[2] = {-1, -1}, colcount[2] = {2, 1}, rowcount[2] = {1, 2}, colorder[2] = {-9, -9},
          roworder[2] = {-9, -9};
  // An empty queue: nothing happens.
  EXPECT_EQ(spscolsingletons(3, -1, -1, link, colcount, rowcount, colorder, roworder, start, rows, len, rowptr,
                             rowcols),
            3);
  EXPECT_EQ(colorder[0], -9);
  // Column 1 queued: it takes row 1, which leaves column 0 with one entry:
  // column 0 joins and takes row 0.
  EXPECT_EQ(spscolsingletons(0, 1, 1, link, colcount, rowcount, colorder, roworder, start, rows, len, rowptr,
                             rowcols),
            2);
  EXPECT_EQ(colorder[0], 1);
  EXPECT_EQ(roworder[0], 1);
  EXPECT_EQ(colorder[1], 0);
  EXPECT_EQ(roworder[1], 0);
  EXPECT_EQ(colcount[0], -3);
  EXPECT_EQ(rowcount[1], -2 - 2);
  // A queue whose only column has two entries left ends without a pivot.
  int32_t counts[2] = {2, 1}, rcounts[2] = {1, 2};
  link[0] = -1;
  EXPECT_EQ(spscolsingletons(0, 0, 0, link, counts, rcounts, colorder, roworder, start, rows, len, rowptr, rowcols),
            0);
  EXPECT_EQ(counts[0], 2);
}

TEST(Singletons, ReducedPattern) {
  // Columns 0..2: rows {2, 0}, {1}, {0, 1, 2}; positions: rows 0 -> 1, 1 -> 0, 2 -> 2.
  const int32_t start[3] = {0, 2, 3}, len[3] = {2, 1, 3}, rows[6] = {2, 0, 1, 0, 1, 2};
  const int32_t colorder[3] = {1, 2, 0}, rowinv[3] = {1, 0, 2};
  int32_t ptr[4] = {-9, -9, -9, -9}, ind[6] = {};
  EXPECT_EQ(spsreducedpattern(2, 2, start, len, rows, colorder, rowinv, ptr, ind), 0);
  EXPECT_EQ(ptr[0], 0);
  EXPECT_EQ(ptr[1], -9);
  // From position 1: column 2 keeps rows at positions >= 1 (rows 0 and 2, as
  // 0 and 1), column 0 keeps rows 2 and 0 (as 1 and 0).
  EXPECT_EQ(spsreducedpattern(1, 3, start, len, rows, colorder, rowinv, ptr, ind), 4);
  EXPECT_EQ(std::vector<int32_t>(ptr, ptr + 3), (std::vector<int32_t>{0, 2, 4}));
  EXPECT_EQ(std::vector<int32_t>(ind, ind + 4), (std::vector<int32_t>{0, 1, 1, 0}));
  // Column 1 (row 1 at position 0) from position 1: empty.
  const int32_t only1[2] = {-1, 1};
  EXPECT_EQ(spsreducedpattern(1, 2, start, len, rows, only1, rowinv, ptr, ind), 0);
  EXPECT_EQ(ptr[0], 0);
  EXPECT_EQ(ptr[1], 0);
}

TEST_F(AnalyseTest, FillCountsOfSingletonsAndADenseCore) {
  // A diagonal: no supernodes, L 0, U n.
  Dense diagonal(5, std::vector<char>(5, 0));
  for (int32_t i = 0; i < 5; ++i) diagonal[i][i] = 1;
  // A dense 4 x 4 core (L 6, U 4 + 6) with a column singleton in column 4
  // whose pivot row holds (4,0), (4,1), (4,4), and a row singleton in row 5
  // whose column also holds (0,5): L 1 + 6, U 3 + 1 + 4 + 6.
  Dense core(6, std::vector<char>(6, 0));
  for (int32_t i = 0; i < 4; ++i)
    for (int32_t j = 0; j < 4; ++j) core[i][j] = 1;
  core[4][0] = core[4][1] = core[4][4] = 1;
  core[0][5] = core[5][5] = 1;
  struct Case {
    std::string name;
    Dense a;
    double l, u;
  };
  for (const Case& c : {Case{"diagonal", diagonal, 0.0, 5.0}, Case{"core", core, 7.0, 14.0}}) {
    SCOPED_TRACE(c.name);
    const Matrix m = frompattern(c.name, c.a);
    Run r = analyse(m);
    ASSERT_EQ(0, r.code);
    double l = -1.0, u = -1.0;
    spsfillcounts(r.factor, r.work, static_cast<int32_t>(m.rows.size()), &l, &u);
    EXPECT_EQ(l, c.l);
    EXPECT_EQ(u, c.u);
    release(r);
  }
}

TEST_F(AnalyseTest, ThreeColumnsInTwoRowsAreStructurallySingular) {
  // A core without singletons: columns 0, 1, 2 live in rows 0 and 1 only.
  Dense a = {{1, 1, 1, 1}, {1, 1, 1, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}};
  a[2] = {0, 0, 1, 1};  // keeps every row at two entries or more ...
  a[3] = {0, 1, 0, 1};
  a[0] = {1, 1, 0, 0};
  a[1] = {1, 0, 1, 0};
  // rows: 0:{0,1} 1:{0,2} 2:{2,3} 3:{1,3}: a cycle, regular; make it singular
  // by putting columns 0, 1, 2 into rows 0 and 1 only.
  Dense singular = {{1, 1, 1, 0, 1}, {1, 1, 1, 1, 0}, {0, 0, 0, 1, 1}, {0, 0, 0, 1, 1}, {0, 0, 0, 1, 1}};
  Run r = analyse(frompattern("3 in 2", singular), 0);
  EXPECT_EQ(5, r.code);
  EXPECT_EQ(-1, r.factor->state);
  release(r);
  r = analyse(frompattern("regular cycle", a), 0);
  EXPECT_EQ(0, r.code);
  release(r);
}

// ---- the structure against plain elimination ---------------------------------

// Boolean Gaussian elimination without pivoting of the reduced block of the
// permuted matrix; checks every L and U entry against the supernodes.
void checkstructure(const Dense& a, const SnfFactor* f) {
  const int32_t n = static_cast<int32_t>(f->n);
  const int32_t m = static_cast<int32_t>(f->nred);
  const int32_t k = n - m;
  Dense b(m, std::vector<char>(m, 0));
  for (int32_t i = 0; i < m; ++i) {
    for (int32_t j = 0; j < m; ++j) b[i][j] = a[f->rowperm[k + i]][f->colperm[k + j]];
  }
  for (int32_t i = 0; i < m; ++i) ASSERT_TRUE(b[i][i]) << "zero-free diagonal at " << i;
  for (int32_t p = 0; p < m; ++p) {
    for (int32_t i = p + 1; i < m; ++i) {
      if (!b[i][p]) continue;
      for (int32_t j = p + 1; j < m; ++j) {
        if (b[p][j]) b[i][j] = 1;
      }
    }
  }
  const bool symmetric = f->symratio == 1.0;
  ASSERT_EQ(m, f->xsup[f->nsuper]);
  for (int32_t s = 0; s < f->nsuper; ++s) {
    const int32_t first = f->xsup[s], end = f->xsup[s + 1];
    const std::vector<int32_t> rows(f->lsub + f->xlsub[s], f->lsub + f->xlsub[s + 1]);
    ASSERT_GE(rows.size(), size_t(end - first));
    for (int32_t c = first; c < end; ++c) EXPECT_EQ(c, rows[c - first]);
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));
    EXPECT_EQ(rows.end(), std::adjacent_find(rows.begin(), rows.end()));
    std::vector<int32_t> ucols;
    if (symmetric) {
      ucols.assign(rows.begin() + (end - first), rows.end());
    } else {
      ucols.assign(f->usub + f->xusub[s], f->usub + f->xusub[s + 1]);
      EXPECT_TRUE(std::is_sorted(ucols.begin(), ucols.end()));
      for (int32_t c : ucols) EXPECT_GE(c, end);
      EXPECT_EQ(int64_t(ucols.size()) * (end - first), f->xunz[s + 1] - f->xunz[s]);
    }
    EXPECT_EQ(int64_t(rows.size()) * (end - first), f->xlnz[s + 1] - f->xlnz[s]);
    for (int32_t j = first; j < end; ++j) {
      EXPECT_EQ(s, f->colsup[j]);
      for (int32_t i = j + 1; i < m; ++i) {
        if (b[i][j]) {
          EXPECT_TRUE(std::binary_search(rows.begin(), rows.end(), i)) << "L(" << i << "," << j << ")";
        }
      }
      // Row j of U beyond the supernode's diagonal block.
      for (int32_t c = end; c < m; ++c) {
        if (b[j][c]) {
          EXPECT_TRUE(std::binary_search(ucols.begin(), ucols.end(), c)) << "U(" << j << "," << c << ")";
        }
      }
    }
  }
  if (symmetric) {
    double strictlower = 0;
    for (int32_t j = 0; j < m; ++j) {
      for (int32_t i = j + 1; i < m; ++i) strictlower += b[i][j];
    }
    EXPECT_EQ(strictlower, f->nnzl);
  }
}

std::vector<std::pair<std::string, Dense>> cores() {
  std::vector<std::pair<std::string, Dense>> list;
  list.push_back({"grid 2-D 9x9", grid2d(9)});
  list.push_back({"grid 2-D 9x9, rows permuted", rowpermuted(grid2d(9), 4)});
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    list.push_back({"random unsymmetric " + std::to_string(seed), randomunsym(20 + 7 * seed, 0.06, seed)});
    list.push_back({"random symmetric " + std::to_string(seed), randomsym(20 + 7 * seed, 0.08, seed + 50)});
  }
  list.push_back({"dense rows", withdenserows(randomunsym(60, 0.03, 99), 3)});
  list.push_back({"long chain", [] {
                    Dense a(80, std::vector<char>(80, 0));
                    for (int32_t i = 0; i < 80; ++i) {
                      a[i][i] = 1;
                      if (i + 1 < 80) a[i][i + 1] = a[i + 1][i] = 1;
                    }
                    a[0][79] = 1;  // unsymmetric, no singletons
                    return a;
                  }()});
  return list;
}

TEST_F(AnalyseTest, StructureHoldsThePlainEliminationForBothMatchings) {
  for (int32_t matching : {0, 1}) {
    for (const auto& [name, a] : cores()) {
      SCOPED_TRACE(name + (matching ? ", weighted matching" : ", transversal"));
      Run r = analyse(frompattern(name, a, 7), matching);
      ASSERT_EQ(0, r.code);
      const SnfFactor* f = r.factor;
      EXPECT_EQ(-1, f->state);
      EXPECT_EQ(1, f->analysed);
      EXPECT_TRUE(ispermutation(f->rowperm, f->rowinv, f->n));
      EXPECT_TRUE(ispermutation(f->colperm, f->colinv, f->n));
      EXPECT_EQ(f->n, f->nred + f->ncolsing + f->nrowsing);
      EXPECT_EQ(0, f->tiled);
      EXPECT_EQ(1, f->nthreads);
      EXPECT_EQ(1, r.handle->ordclass);   // restored
      EXPECT_EQ(0u, r.handle->ordaid);    // restored
      EXPECT_NE(-1, r.handle->ordmethod); // the method used
      // The symmetric path runs exactly when the ratio is 1.
      EXPECT_EQ(f->symratio == 1.0, f->xusub == nullptr);
      checkstructure(a, f);
      release(r);
    }
  }
}

TEST_F(AnalyseTest, SymmetricCoreTakesTheSymmetricPath) {
  // The weighted matching keeps the strong diagonal in place: the pattern
  // stays symmetric (the transversal may pick another zero-free diagonal).
  Run r = analyse(frompattern("grid", grid2d(6)), 1);
  ASSERT_EQ(0, r.code);
  EXPECT_EQ(1.0, r.factor->symratio);
  EXPECT_NE(nullptr, r.factor->sparent);
  release(r);
  r = analyse(frompattern("unsym", randomunsym(40, 0.08, 3)));
  ASSERT_EQ(0, r.code);
  EXPECT_LT(r.factor->symratio, 1.0);
  EXPECT_NE(nullptr, r.factor->xusub);
  release(r);
}

TEST_F(AnalyseTest, OptionsBorrowedForTheOrderingAreRestored) {
  Run r;
  r.handle = newhandle();
  spssetint(r.handle, 1, 3);
  spssetint(r.handle, 2, 1);
  spssetint(r.handle, 7, 3);  // natural order asked for
  const Matrix m = frompattern("grid", grid2d(5));
  r.code = spsanalyse(m.n, int32_t(m.rows.size()), m.start.data(), m.len.data(), m.rows.data(), m.values.data(),
                      r.handle, &r.factor, &r.work);
  ASSERT_EQ(0, r.code);
  EXPECT_EQ(3, r.handle->ordclass);
  EXPECT_EQ(1u, r.handle->ordaid);
  EXPECT_EQ(3, r.handle->ordmethod);
  release(r);
}

// ---- the parallel schedule --------------------------------------------------------

TEST_F(AnalyseTest, ParallelAnalysisBuildsAFullSchedule) {
  // A 3-D grid large enough for the thread rule to go parallel.
  const int32_t k = 18;
  Dense a(k * k * k, std::vector<char>(k * k * k, 0));
  for (int32_t x = 0; x < k; ++x) {
    for (int32_t y = 0; y < k; ++y) {
      for (int32_t z = 0; z < k; ++z) {
        const int32_t v = (x * k + y) * k + z;
        a[v][v] = 1;
        if (z + 1 < k) a[v][v + 1] = a[v + 1][v] = 1;
        if (y + 1 < k) a[v][v + k] = a[v + k][v] = 1;
        if (x + 1 < k) a[v][v + k * k] = a[v + k * k][v] = 1;
      }
    }
  }
  for (bool unsym : {false, true}) {
    SCOPED_TRACE(unsym ? "unsymmetric" : "symmetric");
    Dense b = a;
    if (unsym) b[0][k * k * k - 1] = 1;
    Run r = analyse(frompattern("grid 3-D", b), 0, 4);
    ASSERT_EQ(0, r.code);
    const SnfFactor* f = r.factor;
    ASSERT_EQ(1, f->tiled) << "flops " << f->flops;
    EXPECT_EQ(4, f->nthreads);
    EXPECT_EQ(1, f->nlevels);
    EXPECT_EQ(nullptr, f->tilecounters);  // freed by the driver
    std::vector<int32_t> order(f->taskorder, f->taskorder + f->nsuper);
    EXPECT_EQ(0, order[0]);
    std::sort(order.begin(), order.end());
    for (int32_t s = 0; s < f->nsuper; ++s) EXPECT_EQ(s, order[s]);
    for (int32_t t = 0; t < f->ntasks; ++t) {
      const int32_t* list = f->tasklists[t];
      EXPECT_EQ(-1, list[f->taskcounts[t]]) << t;
      for (uint32_t e = 0; e < f->taskcounts[t]; ++e) {
        EXPECT_GE(list[e], 0);
        EXPECT_LT(list[e], f->ntasks);
      }
    }
    for (int32_t e = 0; e + 1 < f->nthreads; ++e) EXPECT_NE(nullptr, f->events[e]);
    release(r);
  }
}

// One supernode of width 2B and 3B rows, no U columns (unsymmetric variant).
TEST(Schedule, InternalListsOfOneSupernode) {
  const int32_t block = 4;
  std::vector<int32_t> xsup = {0, 8}, colsup(13, 0), lsub(12);
  std::iota(lsub.begin(), lsub.end(), 0);
  std::vector<int64_t> xlsub = {0, 12}, xusub = {0, 0};
  SnfFactor f{};
  f.nsuper = 1;
  f.tile = block;
  f.symratio = 0.5;
  f.xsup = xsup.data();
  f.colsup = colsup.data();
  f.lsub = lsub.data();
  f.xlsub = xlsub.data();
  f.xusub = xusub.data();
  static const uint64_t kEmpty[3] = {0, 0, 0};
  ZvHost* host = ombhost::hosttable();
  ZvPool* pool = zvnewpool(host, kEmpty, nullptr, nullptr);
  ASSERT_EQ(0, spstileindex(pool, &f, nullptr));
  EXPECT_EQ(6, f.ntasks);
  EXPECT_EQ(32, f.updsize);
  spsdepcount(&f, nullptr);
  const std::vector<uint32_t> counts(f.tilecounters[0], f.tilecounters[0] + 6);
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 1, 1, 1, 2}), counts);
  ASSERT_EQ(0, spsschedorder(pool, &f, nullptr));
  ASSERT_EQ(0, spsdeplist(&f, nullptr, pool));
  const std::vector<std::vector<int32_t>> expected = {{-1}, {0, -1}, {0, -1}, {0, -1}, {1, -1}, {2, 4, -1}};
  for (int32_t t = 0; t < 6; ++t) {
    EXPECT_EQ(counts[t], f.taskcounts[t]);
    const std::vector<int32_t> list(f.tasklists[t], f.tasklists[t] + f.taskcounts[t] + 1);
    EXPECT_EQ(expected[t], list) << "task " << t;
  }
  zvrelease(pool);
}

// ---- every path releases everything --------------------------------------------

TEST_F(AnalyseTest, EveryAllocationFailureIsReportedAndReleased) {
  const Matrix sym = frompattern("grid", grid2d(7));
  const Matrix unsym = frompattern("unsym", randomunsym(40, 0.08, 5));
  for (const Matrix* m : {&sym, &unsym}) {
    SCOPED_TRACE(m->name);
    const int64_t before = ombhost::hostpoolblocks(pool_);
    int32_t failures = 0;
    for (int64_t after = 0; after < 200; ++after) {
      ombhost::hostfailallocations(after, 1);
      Run r;
      int32_t status = 0;
      r.handle = spssolvernew(pool_, nullptr, &status);
      if (r.handle != nullptr) {
        r.code = spsanalyse(m->n, int32_t(m->rows.size()), m->start.data(), m->len.data(), m->rows.data(),
                            m->values.data(), r.handle, &r.factor, &r.work);
        EXPECT_TRUE(r.code == 0 || r.code == 1) << r.code;
        failures += r.code == 1;
        spsfactorfree(r.handle, &r.factor, &r.work);
        spssolverfree(&r.handle);
      }
      ombhost::hostfailallocations(0, 0);
      EXPECT_EQ(before, ombhost::hostpoolblocks(pool_)) << "failure after " << after;
    }
    EXPECT_GT(failures, 5);
  }
}

}  // namespace
}  // namespace omb
