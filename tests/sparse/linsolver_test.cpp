// The linear-equation solver object with its threshold-pivoting sparse LU:
// the back-end choice, solves and log|det| against an independent LU in both
// orientations, the load rules, capacities and storage counts, failures, and
// the debug dump.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "solver_fixture.h"

namespace omb {
namespace {

using test::PatternFor;
using test::SolverFixture;
using test::Triplets;

bool isstandardmissing(double x) { return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(ombmissing()); }

// The rows of the matrix to factor scaled by powers of ten from 1e-8 to 1e8
// (the rows of A, or for the transposed orientation its columns), so that
// log|det| depends on the row scale factors.  Scaling the other way would
// leave columns of tiny entries, which the absolute drop tolerance of the
// elimination then cuts.
Triplets rowscaled(Triplets a, uint32_t seed, bool transposed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> power(-8, 8);
  std::vector<double> factor(a.n);
  for (double& f : factor) f = std::pow(10.0, power(gen));
  for (int32_t k = 0; k < a.nnz(); ++k) a.values[k] *= factor[transposed ? a.cols[k] : a.rows[k]];
  a.name += " scaled";
  return a;
}

// The columns of the matrix to factor scaled by powers of ten from 1e-3 to
// 1e3: after the row scaling the small columns leave entries and fill that
// the drop tolerance of the elimination cuts, so that the factors are those
// of a nearby matrix and only a refined solve reaches rounding accuracy.
Triplets columnscaled(Triplets a, uint32_t seed, bool transposed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> power(-3, 3);
  std::vector<double> factor(a.n);
  for (double& f : factor) f = std::pow(10.0, power(gen));
  for (int32_t k = 0; k < a.nnz(); ++k) a.values[k] *= factor[transposed ? a.rows[k] : a.cols[k]];
  a.name += " column-scaled";
  return a;
}

// The componentwise backward error of x as a solution of A x = b (A^T x = b
// when transposed): the largest |b - A x|_i / (|A| |x| + |b|)_i.
double backwarderror(const Triplets& a, const std::vector<double>& b, const std::vector<double>& x, bool transposed) {
  std::vector<long double> r(b.begin(), b.end()), scale(a.n);
  for (int32_t i = 0; i < a.n; ++i) scale[i] = std::fabs(b[i]);
  for (int32_t k = 0; k < a.nnz(); ++k) {
    const int32_t row = transposed ? a.cols[k] : a.rows[k], col = transposed ? a.rows[k] : a.cols[k];
    r[row] -= static_cast<long double>(a.values[k]) * x[col];
    scale[row] += std::fabs(a.values[k] * x[col]);
  }
  double worst = 0.0;
  for (int32_t i = 0; i < a.n; ++i)
    worst = std::max(worst, static_cast<double>(std::fabs(r[i]) / std::max(scale[i], 1e-300L)));
  return worst;
}

using LinSolver = SolverFixture;

TEST_F(LinSolver, OnlyChoiceOneGivesTheSparseLu) {
  // Every other choice gives the supernodal direct solver, which works end to
  // end: both back ends solve diag(2, -4, 0.5) x = (1, 1, 1) exactly.
  Triplets a;
  a.n = 3;
  a.add(0, 0, 2.0);
  a.add(1, 1, -4.0);
  a.add(2, 2, 0.5);
  const PatternFor pattern(a);
  struct Case {
    int32_t choice;
    bool lu;
  };
  const Case cases[] = {{1, true}, {0, false}, {2, false}, {-1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice);
    setchoice(c.choice);
    errorword_ = 0;
    ombhost::hostclearmessagerecords();
    SpsLinSolver* solver = created(a.n);
    ASSERT_NE(nullptr, solver);
    EXPECT_EQ(a.n, solver->n);
    EXPECT_EQ(&model_, solver->model);
    EXPECT_EQ(pool_, solver->pool);
    ASSERT_EQ(0, solver->analyse(solver, pattern.get()));
    EXPECT_TRUE(ombhost::hostmessagerecords().empty());
    if (c.lu) {
      EXPECT_NE(nullptr, solver->reserved);
      EXPECT_EQ(0, solver->reserved(solver));
      EXPECT_GT(solver->bytes(solver), 0);
    } else {
      EXPECT_EQ(nullptr, solver->reserved);
      EXPECT_EQ(0, solver->bytes(solver));
    }
    for (int32_t k = 0; k < a.nnz(); ++k) solver->values[k] = a.values[k];
    ASSERT_EQ(0, solver->load(solver, pattern.get()));
    ASSERT_EQ(kSpsFactored, solver->factor(solver));
    const double b[3] = {1.0, 1.0, 1.0};
    double x[3] = {0.0, 0.0, 0.0};
    ASSERT_EQ(0, solver->solve(solver, b, x));
    EXPECT_EQ(0.5, x[0]);
    EXPECT_EQ(-0.25, x[1]);
    EXPECT_EQ(2.0, x[2]);
    EXPECT_NEAR(std::log(4.0), solver->logdet(solver), 1e-15);
  }
}

// Every solve is refined with the factors to a componentwise backward error
// at the rounding level, also where the drop tolerance made the factors
// those of a nearby matrix (the column-scaled cases), and agrees with an
// independent dense LU as far as the matrix's condition allows.
TEST_F(LinSolver, SolvesAndLogDetAgreeWithIndependentLu) {
  enum Scaling { kPlain, kRows, kColumns };
  struct Case {
    Triplets base;
    Scaling scaled;
  };
  const Case cases[] = {
      {test::randomsparse(200, 0.05, 31u), kPlain},
      {test::randomsparse(120, 0.04, 32u), kRows},
      {test::randomsparse(300, 0.02, 35u), kColumns},
      {test::arrow(50, 33u), kPlain},
      {test::arrow(40, 34u), kRows},
      {test::convdiff(20, 30.0, -60.0), kPlain},
      {test::convdiff(12, -8.0, 3.0), kRows},
      {test::convdiff(16, 20.0, 5.0), kColumns},
  };
  for (const Case& c : cases) {
    for (uint32_t orientation : {0u, 1u}) {
      for (bool inplace : {false, true}) {
        const Triplets a = c.scaled == kRows      ? rowscaled(c.base, 7u, orientation == 1)
                           : c.scaled == kColumns ? columnscaled(c.base, 8u, orientation == 1)
                                                  : c.base;
        SCOPED_TRACE(a.name + (orientation ? " transposed" : " plain") + (inplace ? " in place" : ""));
        const PatternFor pattern(a);
        SpsLinSolver* solver = analysed(a, pattern, orientation);
        ASSERT_NE(nullptr, solver);
        ASSERT_EQ(0, solver->load(solver, pattern.get()));
        ASSERT_EQ(kSpsFactored, solver->factor(solver));
        const std::vector<double> b = test::randomvector(a.n, 40u + orientation);
        const test::OracleResult oracle = test::oraclesolve(a, b, orientation == 1);
        ASSERT_TRUE(oracle.ok);
        std::vector<double> x(a.n, 0.0);
        if (inplace) {
          x = b;
          EXPECT_EQ(0, solver->solve(solver, x.data(), x.data()));
        } else {
          EXPECT_EQ(0, solver->solve(solver, b.data(), x.data()));
        }
        EXPECT_LE(backwarderror(a, b, x, orientation == 1), 4 * std::numeric_limits<double>::epsilon());
        if (c.scaled != kColumns) {
          // (a column-scaled matrix is too ill-conditioned for a forward comparison)
          double diff = 0.0;
          for (int32_t i = 0; i < a.n; ++i) diff = std::fmax(diff, std::fabs(x[i] - oracle.x[i]));
          EXPECT_LT(diff, 1e-8 * test::maxabs(oracle.x));
        }
        // (the log|det| of a column-scaled matrix is that of the nearby matrix
        // that the drop tolerance leaves: no refinement reaches it)
        const double detslack = c.scaled == kColumns ? 1e-6 : 1e-10;
        EXPECT_NEAR(oracle.logabsdet, solver->logdet(solver), detslack * (1.0 + std::fabs(oracle.logabsdet)));
      }
    }
  }
}

// The two back ends behind the same slots: on model-Jacobian-like systems,
// row-scaled ones and both orientations the supernodal direct solver solves
// as the threshold LU does, with the same log|det|, and a singular Jacobian
// is singular for both.
TEST_F(LinSolver, DirectBackEndSolvesAsTheThresholdLu) {
  std::vector<std::pair<Triplets, bool>> matrices = {{test::randomsparse(150, 0.03, 61u), false},
                                                     {test::convdiff(11, 7.0, -2.0), true},
                                                     {test::arrow(45, 63u), false},
                                                     {test::randomsparse(90, 0.05, 64u), true}};
  // A Jacobian-like system: sparse, diagonal-heavy, with two dense rows.
  Triplets jac = test::randomsparse(70, 0.04, 66u);
  for (int32_t j = 0; j < jac.n; ++j) {
    bool present = false;
    for (int32_t k = 0; k < jac.nnz(); ++k) present = present || (jac.rows[k] == 3 && jac.cols[k] == j);
    if (!present) jac.add(3, j, 0.01 * (j + 1));
  }
  matrices.push_back({jac, false});
  for (const auto& [base, scaled] : matrices) {
    for (uint32_t orientation : {0u, 1u}) {
      const Triplets a = scaled ? rowscaled(base, 65u, orientation == 1) : base;
      SCOPED_TRACE(a.name + (orientation ? " transposed" : ""));
      const PatternFor pattern(a);
      setchoice(1);
      SpsLinSolver* lu = analysed(a, pattern, orientation);
      setchoice(0);
      SpsLinSolver* direct = analysed(a, pattern, orientation);
      ASSERT_NE(nullptr, lu->reserved);
      ASSERT_EQ(nullptr, direct->reserved);
      for (SpsLinSolver* solver : {lu, direct}) {
        ASSERT_EQ(0, solver->load(solver, pattern.get()));
        ASSERT_EQ(kSpsFactored, solver->factor(solver)) << (solver == lu ? "lu" : "direct");
      }
      for (uint32_t seed : {1u, 2u, 3u}) {
        const std::vector<double> b = test::randomvector(a.n, seed);
        std::vector<double> xlu(a.n), xdirect(a.n);
        ASSERT_EQ(0, lu->solve(lu, b.data(), xlu.data()));
        ASSERT_EQ(0, direct->solve(direct, b.data(), xdirect.data()));
        for (int32_t i = 0; i < a.n; ++i) EXPECT_NEAR(xlu[i], xdirect[i], 1e-9 * (1.0 + test::maxabs(xlu))) << i;
      }
      EXPECT_NEAR(lu->logdet(lu), direct->logdet(direct), 1e-9 * (1.0 + std::fabs(lu->logdet(lu))));
    }
  }
  // Two equal rows, and a zero pivot of a column singleton (column 1 holds
  // only row 1, which leaves row 0's stored zero as column 0's pivot): both
  // back ends report the Jacobian singular.
  Triplets equalrows;
  equalrows.n = 3;
  for (int32_t i : {0, 1}) {
    equalrows.add(i, 0, 1.0);
    equalrows.add(i, 1, 2.0);
    equalrows.add(i, 2, 3.0);
  }
  equalrows.add(2, 2, 1.0);
  Triplets zeropivot;
  zeropivot.n = 2;
  zeropivot.add(0, 0, 0.0);
  zeropivot.add(1, 0, 1.0);
  zeropivot.add(1, 1, 1.0);
  for (const Triplets& singular : {equalrows, zeropivot}) {
    const PatternFor pattern(singular);
    for (int32_t choice : {1, 0}) {
      SCOPED_TRACE(std::to_string(singular.n) + " choice " + std::to_string(choice));
      setchoice(choice);
      SpsLinSolver* solver = analysed(singular, pattern);
      ASSERT_EQ(0, solver->load(solver, pattern.get()));
      const int32_t code = solver->factor(solver);
      EXPECT_NE(kSpsFactored, code);
      EXPECT_NE(kSpsFailure, code);
      double x[3] = {0.0, 0.0, 0.0};
      const double b[3] = {1.0, 1.0, 1.0};
      EXPECT_NE(0, solver->solve(solver, b, x));
    }
  }
}

TEST_F(LinSolver, InPlaceAndSeparateSolvesGiveTheSameBits) {
  const Triplets a = rowscaled(test::convdiff(10, 5.0, 5.0), 3u, false);
  const PatternFor pattern(a);
  SpsLinSolver* solver = analysed(a, pattern);
  ASSERT_EQ(0, solver->load(solver, pattern.get()));
  ASSERT_EQ(kSpsFactored, solver->factor(solver));
  const std::vector<double> b = test::randomvector(a.n, 9u);
  std::vector<double> separate(a.n), inplace = b;
  solver->solve(solver, b.data(), separate.data());
  solver->solve(solver, inplace.data(), inplace.data());
  EXPECT_EQ(0, std::memcmp(separate.data(), inplace.data(), sizeof(double) * a.n));
}

TEST_F(LinSolver, LogDetOfDiagonalIncludesTheScaling) {
  // diag(2, 4, 8): every row scales to 1, so log|det| comes from the scale
  // factors alone, log 2 + log 4 + log 8 = log 64.
  struct Case {
    const char* name;
    std::vector<double> diagonal;
    double expected;
  };
  const Case cases[] = {
      {"2 4 8", {2.0, 4.0, 8.0}, std::log(64.0)},
      {"negative entries", {-2.0, 4.0, -8.0}, std::log(64.0)},
      {"wide range", {1e-150, 1.0, 1e150}, 0.0},
      {"single", {0.5}, std::log(0.5)},
  };
  for (const Case& c : cases) {
    for (uint32_t orientation : {0u, 1u}) {
      SCOPED_TRACE(std::string(c.name) + (orientation ? " transposed" : ""));
      Triplets a;
      a.n = static_cast<int32_t>(c.diagonal.size());
      for (int32_t i = 0; i < a.n; ++i) a.add(i, i, c.diagonal[i]);
      const PatternFor pattern(a);
      SpsLinSolver* solver = analysed(a, pattern, orientation);
      ASSERT_EQ(0, solver->load(solver, pattern.get()));
      ASSERT_EQ(kSpsFactored, solver->factor(solver));
      EXPECT_NEAR(c.expected, solver->logdet(solver), 1e-12 * (1.0 + std::fabs(c.expected)));
      // The scaled diagonal is all ones: no multipliers, growth 1.
      auto* lu = static_cast<SpsLuRecord*>(solver->backend);
      EXPECT_EQ(0, lu->mk->multcount);
    }
  }
}

// The loaded entries as (row, column) -> unscaled value, read through slot 8.
std::map<std::pair<int32_t, int32_t>, double> entries(SpsLinSolver* solver) {
  std::map<std::pair<int32_t, int32_t>, double> out;
  for (int32_t k = 0;; ++k) {
    int32_t row = -7, col = -7;
    const double v = solver->entry(solver, k, &row, &col);
    if (ombismissing(v)) {
      EXPECT_EQ(-7, row);  // the out-parameters are left alone
      EXPECT_EQ(-7, col);
      break;
    }
    out[{row, col}] = v;
  }
  return out;
}

TEST_F(LinSolver, LoadScalesRowsAndDropsNegligibleEntries) {
  struct Case {
    const char* name;
    uint32_t orientation;
    std::vector<std::tuple<int32_t, int32_t, double>> given;  // pattern (row, column, value)
    std::vector<std::tuple<int32_t, int32_t, double>> kept;   // (row, column, unscaled value) after load
    int32_t factor;
    double scale0;  // the row scale of row 0 of the matrix to factor
  };
  const Case cases[] = {
      {"1e-13 dropped, 2e-12 kept",
       0,
       {{0, 0, 1.0}, {0, 1, 1e-13}, {1, 1, 1.0}, {1, 0, 2e-12}},
       {{0, 0, 1.0}, {1, 1, 1.0}, {1, 0, 2e-12}},
       kSpsFactored,
       1.0},
      {"tiny row left unscaled and emptied",
       0,
       {{0, 0, 1e-200}, {0, 1, -5e-201}, {1, 1, 3.0}, {1, 0, 1.0}},
       {{1, 1, 3.0}, {1, 0, 1.0}},
       kSpsSingular,
       1.0},
      {"dropping after scaling, not before",
       0,
       {{0, 0, 1e-20}, {0, 1, 1e-21}, {1, 1, 4.0}},
       {{0, 0, 1e-20}, {0, 1, 1e-21}, {1, 1, 4.0}},
       kSpsFactored,
       1e20},
      {"orientation 1 transposes the pattern",
       1,
       {{0, 2, 4.0}, {0, 0, 1.0}, {1, 1, 2.0}, {2, 2, 8.0}},
       {{2, 0, 4.0}, {0, 0, 1.0}, {1, 1, 2.0}, {2, 2, 8.0}},
       kSpsFactored,
       1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Triplets a;
    a.n = 0;
    for (const auto& [r, col, v] : c.given) {
      a.add(r, col, v);
      a.n = std::max({a.n, r + 1, col + 1});
    }
    const PatternFor pattern(a);
    SpsLinSolver* solver = analysed(a, pattern, c.orientation);
    ASSERT_EQ(0, solver->load(solver, pattern.get()));
    const auto got = entries(solver);
    ASSERT_EQ(c.kept.size(), got.size());
    for (const auto& [r, col, v] : c.kept) {
      auto it = got.find({r, col});
      ASSERT_NE(got.end(), it) << r << "," << col;
      EXPECT_DOUBLE_EQ(v, it->second);
    }
    EXPECT_DOUBLE_EQ(c.scale0, solver->work[0]);
    EXPECT_EQ(c.factor, solver->factor(solver));
    // After the factorization the cells are no longer the loaded entries.
    int32_t row = 0, col = 0;
    EXPECT_TRUE(isstandardmissing(solver->entry(solver, 0, &row, &col)));
  }
}

TEST_F(LinSolver, TinyRowAddsNothingToTheLogScaleSum) {
  Triplets a;
  a.n = 2;
  a.add(0, 0, 1e-200);
  a.add(1, 1, 4.0);
  const PatternFor pattern(a);
  SpsLinSolver* solver = analysed(a, pattern);
  ASSERT_EQ(0, solver->load(solver, pattern.get()));
  EXPECT_DOUBLE_EQ(std::log(4.0), static_cast<SpsLuRecord*>(solver->backend)->logscale);
  EXPECT_EQ(kSpsSingular, solver->factor(solver));
  EXPECT_TRUE(isstandardmissing(solver->logdet(solver)));
}

TEST(LinSolverCapacity, CellsForOrderAndEntries) {
  struct Case {
    int64_t n, nnz, cells;
  };
  const Case cases[] = {
      {25, 40, 150},                                   // 200/2 + 25 + 25
      {10, 3, 100},                                    // n^2 below order 20
      {10, 100, 100},
      {19, 361, 361},
      {20, 10, 70},                                    // 5 + 20 + 25... min with 400
      {20, 400, 400},                                  // capped at n^2
      {25, 41, 152},                                   // floor(205/2) = 102
      {46341, 200000, 5 * 200000 / 2 + 46341 + 25},    // beyond 32-bit n^2
      {46341, 2000000000, int64_t{46341} * 46341},     // n^2 = 2147488281 > 2^31
      {100000, 2000000000, 5000100025},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " " + std::to_string(c.nnz));
    EXPECT_EQ(c.cells, spslucapacity(c.n, c.nnz));
  }
}

TEST_F(LinSolver, StorageCountAfterAnalyseAndGrowth) {
  Triplets a;
  a.n = 3;
  a.add(0, 0, 1.0);
  a.add(1, 1, 1.0);
  a.add(2, 2, 1.0);
  a.add(0, 2, 1.0);
  a.add(2, 0, 3.0);
  const PatternFor pattern(a);
  SpsLinSolver* solver = analysed(a, pattern);
  const int64_t records = sizeof(SpsLuRecord) + sizeof(SpsMarkowitz);
  EXPECT_EQ(records + 24 + 120 + 16 * 9, solver->bytes(solver));

  // A full 20x20 system starts with n^2 = 400 cells and must grow to factor.
  const Triplets full = test::randomsparse(20, 1.0, 5u);
  const PatternFor fullpattern(full);
  SpsLinSolver* grower = analysed(full, fullpattern);
  const int32_t before = grower->bytes(grower);
  EXPECT_EQ(records + 8 * 20 + 40 * 20 + 16 * 400, before);
  ASSERT_EQ(0, grower->load(grower, fullpattern.get()));
  ASSERT_EQ(kSpsFactored, grower->factor(grower));
  auto* lu = static_cast<SpsLuRecord*>(grower->backend);
  EXPECT_GT(lu->mk->capacity, 400);
  EXPECT_EQ(before + 16 * (lu->mk->capacity - 400), grower->bytes(grower));
  const std::vector<double> b = test::randomvector(20, 6u);
  const test::OracleResult oracle = test::oraclesolve(full, b, false);
  std::vector<double> x(20);
  grower->solve(grower, b.data(), x.data());
  for (int32_t i = 0; i < 20; ++i) EXPECT_NEAR(oracle.x[i], x[i], 1e-9 * test::maxabs(oracle.x));
}

TEST_F(LinSolver, AnalyseFailuresGiveTheirCodes) {
  // Allocation order of analyse: record, value array, factorization record,
  // work vector, six integer arrays, count-list area, cell array, the copy of
  // the loaded matrix and the work vectors of the refined solve.
  struct Case {
    const char* name;
    bool poolfails;
    int64_t after;  // successful allocations before the failing one
    int32_t code;
  };
  const Case cases[] = {
      {"no pool", true, 0, 1},
      {"no record", false, 0, 1},
      {"no value array", false, 1, 1},
      {"no factorization record", false, 2, 1},
      {"no work vector", false, 3, -2},
      {"no row starts", false, 4, -2},
      {"no column order", false, 9, -2},
      {"no count lists", false, 10, -2},
      {"no cell array", false, 11, -2},
      {"no copy of the matrix", false, 12, -2},
      {"no refinement vectors", false, 13, -2},
  };
  const Triplets a = test::randomsparse(30, 0.1, 2u);
  const PatternFor pattern(a);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpsLinSolver* solver = created(a.n);
    ASSERT_NE(nullptr, solver);
    if (c.poolfails) {
      ombhost::hostfailpoolcreation(0, 1);
    } else {
      ombhost::hostfailallocations(c.after, 1);
    }
    EXPECT_EQ(c.code, solver->analyse(solver, pattern.get()));
    ombhost::hostfailallocations(0, 0);
    ombhost::hostfailpoolcreation(0, 0);
    // A user that goes on regardless gets failures, not a crash.
    if (solver->values != nullptr) {
      for (int32_t k = 0; k < a.nnz(); ++k) solver->values[k] = a.values[k];
    }
    EXPECT_EQ(0, solver->load(solver, pattern.get()));
    EXPECT_EQ(kSpsFailure, solver->factor(solver));
    std::vector<double> x(a.n, 1.0);
    EXPECT_EQ(1, solver->solve(solver, x.data(), x.data()));
    EXPECT_TRUE(isstandardmissing(solver->logdet(solver)));
    solver->release(solver);
  }
  // All allocations succeed one past the last.
  SpsLinSolver* solver = created(a.n);
  ombhost::hostfailallocations(14, 1);
  EXPECT_EQ(0, solver->analyse(solver, pattern.get()));
  ombhost::hostfailallocations(0, 0);
}

TEST_F(LinSolver, PatternOutsideTheSystemIsRefused) {
  struct Case {
    const char* name;
    int32_t n;
    std::vector<uint32_t> rows, cols;
  };
  const Case cases[] = {
      {"row beyond n", 2, {0, 2}, {0, 1}},
      {"column beyond n", 2, {0, 1}, {0, 5}},
      {"more entries than cells", 1, {0, 0}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> rows = c.rows, cols = c.cols;
    SpsPatternLayout layout{};
    layout.entries.count = static_cast<uint32_t>(rows.size());
    layout.rowindex = rows.data();
    layout.colindex = cols.data();
    SpsLinSolver* solver = created(c.n);
    EXPECT_EQ(1, solver->analyse(solver, spsaspattern(&layout)));
    solver->release(solver);
  }
}

TEST_F(LinSolver, RefusedGrowthGivesFailureCode) {
  const Triplets full = test::randomsparse(20, 1.0, 8u);
  const PatternFor pattern(full);
  SpsLinSolver* solver = analysed(full, pattern);
  ASSERT_EQ(0, solver->load(solver, pattern.get()));
  ombhost::hostfailallocations(0, -1);
  EXPECT_EQ(kSpsFailure, solver->factor(solver));
  ombhost::hostfailallocations(0, 0);
  // Solving has no factors to use: it says so instead of reading stale ones.
  std::vector<double> x(20, 1.0);
  EXPECT_EQ(1, solver->solve(solver, x.data(), x.data()));
  EXPECT_TRUE(isstandardmissing(x[0]));
  // A new load and factor with memory available succeeds.
  ASSERT_EQ(0, solver->load(solver, pattern.get()));
  EXPECT_EQ(kSpsFactored, solver->factor(solver));
}

TEST_F(LinSolver, GrowthCallbackAlwaysMakesRoom) {
  // From any capacity, 0 and 1 included, the callback gives at least the
  // cells asked for, keeps the old cells, and counts the new bytes.
  struct Case {
    int32_t capacity;
    int64_t request;
  };
  const Case cases[] = {{0, 16}, {1, 16}, {1, 160}, {2, 16}, {1000, 16}, {1000, 32000}};
  const Triplets a = test::arrow(4, 1u);
  const PatternFor pattern(a);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.capacity) + " " + std::to_string(c.request));
    SpsLinSolver* solver = analysed(a, pattern);
    auto* lu = static_cast<SpsLuRecord*>(solver->backend);
    SpsMarkowitz* mk = lu->mk;
    // Replace the cell array by one of the case's capacity.
    mk->cells = static_cast<SpsCell*>(zvpoolalloc(lu->pool, 16 * (c.capacity + 1), 0u));
    mk->capacity = c.capacity;
    for (int32_t t = 0; t < c.capacity; ++t) mk->cells[t] = SpsCell{t + 0.5, t, -t};
    const int64_t bytes = lu->bytes;
    int64_t request = c.request;
    ASSERT_EQ(0, spslugrow(lu, &request));
    EXPECT_GE(request, c.request);
    EXPECT_EQ(0, request % 16);
    EXPECT_EQ(bytes + request, lu->bytes);
    for (int32_t t = 0; t < c.capacity; ++t) {
      EXPECT_EQ(t + 0.5, mk->cells[t].value);
      EXPECT_EQ(-t, mk->cells[t].column);
    }
    // The whole new array is usable.
    const int64_t cells = c.capacity + request / 16;
    mk->cells[cells - 1] = SpsCell{1.0, 1, 1};
    int64_t negative = -16;
    EXPECT_NE(0, spslugrow(lu, &negative));
  }
}

TEST_F(LinSolver, ObjectsOnSeveralThreadsGiveTheSameBits) {
  const Triplets a = rowscaled(test::convdiff(9, 12.0, -4.0), 5u, false);
  const PatternFor pattern(a);
  const std::vector<double> b = test::randomvector(a.n, 77u);
  auto run = [&](std::vector<double>* x, double* logdet) {
    SpsLinSolver* solver = spslinsolnew(&model_, pool_, a.n);
    if (solver == nullptr || solver->analyse(solver, pattern.get()) != 0) return;
    for (int round = 0; round < 5; ++round) {
      for (int32_t k = 0; k < a.nnz(); ++k) solver->values[k] = a.values[k];
      solver->load(solver, pattern.get());
      if (solver->factor(solver) != kSpsFactored) return;
      solver->solve(solver, b.data(), x->data());
      *logdet = solver->logdet(solver);
    }
    solver->release(solver);
  };
  std::vector<double> reference(a.n);
  double referencelogdet = 0.0;
  run(&reference, &referencelogdet);
  constexpr int kThreads = 8;
  std::vector<std::vector<double>> results(kThreads, std::vector<double>(a.n));
  std::vector<double> logdets(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(run, &results[t], &logdets[t]);
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(0, std::memcmp(reference.data(), results[t].data(), sizeof(double) * a.n));
    EXPECT_EQ(referencelogdet, logdets[t]);
  }
}

TEST_F(LinSolver, ReleaseDestroysThePrivatePool) {
  const int64_t before = ombhost::hostlivepools();
  const Triplets a = test::convdiff(6, 1.0, 1.0);
  const PatternFor pattern(a);
  std::vector<SpsLinSolver*> solvers;
  for (int k = 0; k < 10; ++k) solvers.push_back(analysed(a, pattern));
  EXPECT_EQ(before + 10, ombhost::hostlivepools());
  for (SpsLinSolver* s : solvers) EXPECT_EQ(0, s->release(s));
  EXPECT_EQ(before, ombhost::hostlivepools());
}

TEST_F(LinSolver, NewValuesReuseTheAnalysis) {
  // The same object loads, factors and solves several Jacobians in turn.
  const Triplets base = test::randomsparse(80, 0.06, 50u);
  const PatternFor pattern(base);
  SpsLinSolver* solver = analysed(base, pattern);
  std::mt19937 gen(1);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    Triplets a = base;
    for (double& v : a.values) v += 0.3 * unit(gen);
    for (int32_t k = 0; k < a.nnz(); ++k) solver->values[k] = a.values[k];
    ASSERT_EQ(0, solver->load(solver, pattern.get()));
    ASSERT_EQ(kSpsFactored, solver->factor(solver));
    const std::vector<double> b = test::randomvector(a.n, 60u + round);
    const test::OracleResult oracle = test::oraclesolve(a, b, false);
    std::vector<double> x(a.n);
    solver->solve(solver, b.data(), x.data());
    for (int32_t i = 0; i < a.n; ++i) EXPECT_NEAR(oracle.x[i], x[i], 1e-8 * test::maxabs(oracle.x));
    EXPECT_NEAR(oracle.logabsdet, solver->logdet(solver), 1e-10 * (1.0 + std::fabs(oracle.logabsdet)));
  }
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(LinSolver, TraceDumpsTheFirstSolveOfEachObjectToItsOwnFile) {
  Triplets a;
  a.n = 2;
  a.add(0, 0, 2.0);
  a.add(1, 1, 4.0);
  a.add(0, 1, 1.0);
  const PatternFor pattern(a);
  settrace(true);
  SpsLinSolver* first = analysed(a, pattern);
  SpsLinSolver* second = analysed(a, pattern);
  for (SpsLinSolver* s : {first, second}) {
    ASSERT_EQ(0, s->load(s, pattern.get()));
    ASSERT_EQ(kSpsFactored, s->factor(s));
  }
  const double b[2] = {4.0, 8.0};
  double x[2];
  first->solve(first, b, x);
  first->solve(first, b, x);  // no second dump
  second->solve(second, b, x);
  std::map<std::string, std::string> files;
  std::vector<std::string> attributes;
  {
    std::lock_guard<std::mutex> lock(test::MemoryFiles::mutex());
    files = test::MemoryFiles::files();
    attributes = test::MemoryFiles::attributes();
  }
  ASSERT_EQ(2u, files.size());
  std::set<std::string> names;
  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
    names.insert(name);
    const std::vector<std::string> got = lines(text);
    ASSERT_EQ(5u, got.size());
    // Right-hand side as given (unscaled), the separator, the solution.
    EXPECT_EQ(4.0, std::stod(got[0]));
    EXPECT_EQ(8.0, std::stod(got[1]));
    EXPECT_EQ(1.0, std::stod(got[3]));
    EXPECT_EQ(2.0, std::stod(got[4]));
    EXPECT_TRUE(text.back() == '\n');
  }
  // Distinct names; at most one object writes under the plain name.
  EXPECT_EQ(2u, names.size());
  for (const std::string& att : attributes) EXPECT_EQ("16:3 32:1 120:1 UTILITY", att);
}

TEST_F(LinSolver, NoTraceNoFile) {
  Triplets a;
  a.n = 2;
  a.add(0, 0, 2.0);
  a.add(1, 1, 4.0);
  const PatternFor pattern(a);
  settrace(false);
  SpsLinSolver* solver = analysed(a, pattern);
  ASSERT_EQ(0, solver->load(solver, pattern.get()));
  ASSERT_EQ(kSpsFactored, solver->factor(solver));
  double x[2] = {1.0, 1.0};
  solver->solve(solver, x, x);
  // Turning the trace on after the first solve writes nothing either.
  settrace(true);
  solver->solve(solver, x, x);
  std::lock_guard<std::mutex> lock(test::MemoryFiles::mutex());
  EXPECT_TRUE(test::MemoryFiles::files().empty());
}

}  // namespace
}  // namespace omb
