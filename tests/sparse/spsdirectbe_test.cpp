// The sparse direct back end of the solver object, run end to end over the
// analysis and the supernodal numeric phase: solves and log|det| against
// an independent multifrontal LU, both orientations, the re-analysis period,
// row scaling, entry access, failures that leave the previous factor in use,
// and the empty pattern.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "solver_fixture.h"

namespace omb::test {
namespace {

// Drives the solver object through its own function pointers in the order the back end needs:
// analyse, load, factor, then solve, logdet or entry. Inputs are triplet lists wrapped in a
// PatternFor, and results are compared with oraclesolve or with the triplets themselves. Tests
// that need internal state read the SpsDirectRecord behind solver->backend, where the analysis
// count, the entry order, the scaling term and the current factor are kept. The missing value is
// recognised by its bits, since an ordinary == would fail for a NaN.
bool ismissing(double x) { return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(ombmissing()); }

// The cast is unchecked, so it holds only while the direct back end is the one installed, as the
// fixture's SetUp selects.
SpsDirectRecord* direct(SpsLinSolver* solver) { return static_cast<SpsDirectRecord*>(solver->backend); }

// Rows permuted and scaled at random: the matching and the row scaling both
// have work to do.
Triplets scrambled(Triplets a, uint32_t seed) {
  // A fixed seed repeats the matrix on one standard library, but shuffle and the distributions may
  // give other numbers on another, so no test should rely on particular entries.
  std::mt19937 gen(seed);
  std::vector<int32_t> p(a.n);
  std::iota(p.begin(), p.end(), 0);
  std::shuffle(p.begin(), p.end(), gen);
  std::uniform_real_distribution<double> exponent(-6.0, 6.0);
  std::vector<double> scale(a.n);
  // Factors run from 1e-6 to 1e6, so two rows can differ by up to twelve orders of magnitude.
  for (double& s : scale) s = std::pow(10.0, exponent(gen));
  for (int32_t k = 0; k < a.nnz(); ++k) {
    // The factor is looked up by the old row number, before the next statement renumbers the row.
    // Every entry of a row gets the same factor, so columns and structure stay as they were apart
    // from the row order.
    a.values[k] *= scale[a.rows[k]];
    a.rows[k] = p[a.rows[k]];
  }
  a.name += " scrambled";
  return a;
}

// A model-Jacobian-like matrix: a sparse diagonal-heavy block and two dense rows.
Triplets jacobian(int32_t n, uint32_t seed) {
  Triplets a = randomsparse(n, 0.05, seed);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unit(0.5, 1.5);
  std::set<std::pair<int32_t, int32_t>> have;
  for (int32_t k = 0; k < a.nnz(); ++k) have.insert({a.rows[k], a.cols[k]});
  // For n = 40 these are rows 1 and 20. The set is not updated inside the loop, so the two rows
  // must differ or positions would be added twice.
  for (int32_t r : {1, n / 2}) {
    for (int32_t j = 0; j < n; ++j) {
      // Positions already present are skipped to keep one triplet per position; the fill lies
      // between 0.005 and 0.015.
      if (!have.count({r, j})) a.add(r, j, 0.01 * unit(gen));
    }
  }
  a.name = "jacobian n=" + std::to_string(n);
  return a;
}

class DirectBackEnd : public SolverFixture {
 protected:
  void SetUp() override {
    SolverFixture::SetUp();
    setchoice(0);
  }
  // Call this before the solver is analysed, as the tests here do.
  void setperiod(int32_t period) { runopts_[0].reanalysis = period; }
};

TEST_F(DirectBackEnd, IsInstalledWithItsNumericPhase) {
  SpsLinSolver* solver = created(3);
  EXPECT_EQ(&spsdsanalyse, solver->analyse);
}

TEST_F(DirectBackEnd, SolvesAndLogDetAgreeWithTheOracle) {
  std::vector<Triplets> matrices = {convdiff(9, 20.0, -5.0), scrambled(convdiff(8, 3.0, 40.0), 3), arrow(30, 4),
                                    scrambled(arrow(25, 5), 6), randomsparse(60, 0.06, 7),
                                    scrambled(randomsparse(50, 0.08, 8), 9), jacobian(40, 10)};
  for (const Triplets& a : matrices) {
    for (uint32_t orientation : {0u, 1u}) {
      SCOPED_TRACE(a.name + (orientation ? ", transposed" : ""));
      const PatternFor pattern(a);
      SpsLinSolver* solver = analysed(a, pattern, orientation);
      ASSERT_NE(nullptr, solver);
      ASSERT_EQ(0, solver->load(solver, pattern.get()));
      ASSERT_EQ(kSpsFactored, solver->factor(solver));
      const std::vector<double> b = randomvector(a.n, 11);
      std::vector<double> x(a.n);
      ASSERT_EQ(0, solver->solve(solver, b.data(), x.data()));
      // The same flag transposes the product, so the residual is taken against the system that was
      // really solved.
      const std::vector<double> ax = multiply(a, x, orientation == 1);
      std::vector<double> r(a.n);
      for (int32_t i = 0; i < a.n; ++i) r[i] = ax[i] - b[i];
      // The bound grows with the matrix and solution norms, not with the condition number, so a
      // badly conditioned matrix gets no extra allowance.
      EXPECT_LE(maxabs(r), 1e-11 * (normone(a) * maxabs(x) + maxabs(b)));
      const OracleResult oracle = oraclesolve(a, b, orientation == 1);
      ASSERT_TRUE(oracle.ok);
      // Solutions are compared more loosely than residuals because conditioning magnifies rounding
      // in both solvers.
      for (int32_t i = 0; i < a.n; ++i) EXPECT_NEAR(oracle.x[i], x[i], 1e-8 * (1.0 + maxabs(oracle.x)));
      EXPECT_NEAR(oracle.logabsdet, solver->logdet(solver), 1e-9 * (1.0 + std::fabs(oracle.logabsdet)));
    }
  }
}

TEST_F(DirectBackEnd, ReanalysisPeriod) {
  struct Case {
    int32_t option;
    int32_t calls;
    int32_t analyses;
  };
  const Triplets a = convdiff(5, 1.0, 1.0);
  const PatternFor pattern(a);
  // Each case is option, factor calls, expected analyses. Options 0 and 1 analyse at every call;
  // option 3 gives 3 in 7 calls, which fits calls 1, 4 and 7; negative options keep the first
  // analysis. That first one is not counted, hence 0 although factoring succeeds.
  for (const Case& c : {Case{0, 7, 7}, Case{3, 7, 3}, Case{-1, 7, 0}, Case{-2, 4, 0}, Case{1, 4, 4}}) {
    SCOPED_TRACE(c.option);
    setperiod(c.option);
    SpsLinSolver* solver = analysed(a, pattern);
    for (int32_t k = 0; k < c.calls; ++k) {
      ASSERT_EQ(0, solver->load(solver, pattern.get()));
      ASSERT_EQ(kSpsFactored, solver->factor(solver));
    }
    EXPECT_EQ(c.analyses, direct(solver)->analyses);
  }
}

TEST_F(DirectBackEnd, NoRowScalingGivesExactEntriesAndTheFactorsOwnLogDet) {
  Triplets a = scrambled(convdiff(5, 2.0, -1.0), 12);
  const PatternFor pattern(a);
  for (bool scale : {true, false}) {
    SCOPED_TRACE(scale ? "scaled" : "unscaled");
    runopts_[0].norowscale = scale ? 0 : 1;
    SpsLinSolver* solver = analysed(a, pattern);
    ASSERT_EQ(0, solver->load(solver, pattern.get()));
    SpsDirectRecord* ds = direct(solver);
    for (int32_t k = 0; k < a.nnz(); ++k) {
      int32_t row = -1, column = -1;
      const double v = solver->entry(solver, k, &row, &column);
      // Entry k follows the solver's own order, and perm[k] leads back to the triplet it came
      // from.
      const int32_t source = ds->perm[k];
      EXPECT_EQ(a.rows[source], row);
      EXPECT_EQ(a.cols[source], column);
      if (scale) {
        // Undoing the row scale costs a rounding or two, so only a relative match is asked;
        // without scaling the value must be bit for bit the input.
        EXPECT_NEAR(a.values[source], v, 1e-15 * std::fabs(a.values[source]));
      } else {
        EXPECT_EQ(a.values[source], v);
      }
    }
    EXPECT_EQ(scale ? ds->logscale != 0.0 : ds->logscale == 0.0, true);
    ASSERT_EQ(kSpsFactored, solver->factor(solver));
    // The right-hand side of ones is a filler, as only the determinant is used. Both passes must
    // give the same value, so the scaling may not show in logdet.
    EXPECT_NEAR(oraclesolve(a, std::vector<double>(a.n, 1.0), false).logabsdet, solver->logdet(solver), 1e-9);
  }
}

TEST_F(DirectBackEnd, EntryZeroIsTheLowestRowOfTheFirstNonEmptyColumn) {
  Triplets a;
  a.n = 3;
  a.add(2, 1, 5.0);
  a.add(1, 1, 4.0);
  a.add(0, 2, 3.0);
  a.add(2, 2, 1.0);
  a.add(1, 0, 7.0);  // column 0 holds row 1 only
  const PatternFor pattern(a);
  SpsLinSolver* solver = analysed(a, pattern);
  ASSERT_EQ(0, solver->load(solver, pattern.get()));
  int32_t row = -1, column = -1;
  // The triplet added last comes out first, because entries are ordered by column and then by row,
  // not by insertion.
  EXPECT_EQ(7.0, solver->entry(solver, 0, &row, &column));
  EXPECT_EQ(1, row);
  EXPECT_EQ(0, column);
  EXPECT_EQ(4.0, solver->entry(solver, 1, &row, &column));
  EXPECT_EQ(1, row);
  EXPECT_EQ(1, column);
}

TEST_F(DirectBackEnd, ZeroColumnIsStructurallySingular) {
  Triplets a;
  a.n = 3;
  a.add(0, 0, 1.0);
  a.add(1, 0, 1.0);
  a.add(2, 2, 1.0);
  a.add(1, 2, 1.0);
  const PatternFor pattern(a);
  SpsLinSolver* solver = created(3);
  // Column 1 has no entry, so no values could make the matrix regular, and analysis reports it
  // before any are loaded.
  EXPECT_EQ(5, solver->analyse(solver, pattern.get()));
  EXPECT_NE(kSpsFactored, solver->factor(solver));  // nothing to factor with
}

TEST_F(DirectBackEnd, FailedReanalysisKeepsThePreviousFactor) {
  setperiod(0);  // every factor call re-analyses
  Triplets a = convdiff(6, 1.0, 2.0);
  const PatternFor pattern(a);
  SpsLinSolver* solver = analysed(a, pattern);
  ASSERT_EQ(0, solver->load(solver, pattern.get()));
  ASSERT_EQ(kSpsFactored, solver->factor(solver));
  // Pointer identity is the check used below: a failed call must not have swapped in another
  // factor.
  const SnfFactor* before = direct(solver)->factor;
  // No memory for the new handle: failure, the old factor stays.
  ombhost::hostfailallocations(0, 1);
  EXPECT_EQ(kSpsFailure, solver->factor(solver));
  // The injection is switched off at once so that later allocations succeed.
  ombhost::hostfailallocations(0, 0);
  EXPECT_EQ(before, direct(solver)->factor);
  // No memory in the middle of the new analysis: the same.
  ombhost::hostfailallocations(3, 1);
  EXPECT_EQ(kSpsFailure, solver->factor(solver));
  ombhost::hostfailallocations(0, 0);
  EXPECT_EQ(before, direct(solver)->factor);
  // A column of zeros: the weighted matching refuses it; singular, old factor kept.
  std::vector<double> saved(solver->values, solver->values + a.nnz());
  // solver->values is indexed here in triplet order, unlike entry(), which goes through perm.
  for (int32_t k = 0; k < a.nnz(); ++k) {
    if (a.cols[k] == 3) solver->values[k] = 0.0;
  }
  ASSERT_EQ(0, solver->load(solver, pattern.get()));
  EXPECT_EQ(kSpsSingular, solver->factor(solver));
  EXPECT_EQ(before, direct(solver)->factor);
  // Good values again: the next call works and solves.
  std::copy(saved.begin(), saved.end(), solver->values);
  // Restoring the array is not enough; load has to run again before factor sees the values.
  ASSERT_EQ(0, solver->load(solver, pattern.get()));
  ASSERT_EQ(kSpsFactored, solver->factor(solver));
  const std::vector<double> b = randomvector(a.n, 2);
  std::vector<double> x = b;
  ASSERT_EQ(0, solver->solve(solver, x.data(), x.data()));  // in place
  const OracleResult oracle = oraclesolve(a, b, false);
  for (int32_t i = 0; i < a.n; ++i) EXPECT_NEAR(oracle.x[i], x[i], 1e-9 * (1 + maxabs(oracle.x)));
}

TEST_F(DirectBackEnd, EmptyPattern) {
  Triplets a;
  a.n = 3;
  const PatternFor pattern(a);
  SpsLinSolver* solver = created(3);
  // Unlike the single empty column above, a pattern with no entries at all passes analysis, and
  // singularity is reported only by factor.
  EXPECT_EQ(0, solver->analyse(solver, pattern.get()));
  EXPECT_EQ(0, solver->load(solver, pattern.get()));
  EXPECT_EQ(kSpsSingular, solver->factor(solver));
  double x[3] = {1, 2, 3};
  // With no factor, solve returns an error and overwrites the input with the missing value instead
  // of leaving 1, 2, 3.
  EXPECT_NE(0, solver->solve(solver, x, x));
  EXPECT_TRUE(ismissing(x[0]));
  EXPECT_TRUE(ismissing(solver->logdet(solver)));
  int32_t row = 0, column = 0;
  EXPECT_TRUE(ismissing(solver->entry(solver, 0, &row, &column)));
  Triplets none;
  const PatternFor nopattern(none);
  SpsLinSolver* zero = created(0);
  EXPECT_EQ(0, zero->analyse(zero, nopattern.get()));
  // Order zero has nothing to eliminate, so factoring succeeds.
  EXPECT_EQ(kSpsFactored, zero->factor(zero));
}

TEST_F(DirectBackEnd, FirstSolveIsDumpedWhenTracing) {
  settrace(true);
  const Triplets a = convdiff(3, 0.0, 0.0);
  const PatternFor pattern(a);
  SpsLinSolver* solver = analysed(a, pattern);
  ASSERT_EQ(0, solver->load(solver, pattern.get()));
  ASSERT_EQ(kSpsFactored, solver->factor(solver));
  std::vector<double> b(a.n, 1.0), x(a.n);
  ASSERT_EQ(0, solver->solve(solver, b.data(), x.data()));
  ASSERT_EQ(0, solver->solve(solver, b.data(), x.data()));
  std::lock_guard<std::mutex> lock(MemoryFiles::mutex());
  int32_t lines = 0;
  // If the file was never written, the lookup creates an empty one and the count stays 0, so the
  // check below fails cleanly.
  for (char c : MemoryFiles::files()["dbglasolve.txt"]) lines += c == '\n';
  // A dump on both solves would give 4n + 2 lines.
  EXPECT_EQ(2 * a.n + 1, lines);  // right-hand side, separator, solution: once
}

}  // namespace
}  // namespace omb::test
