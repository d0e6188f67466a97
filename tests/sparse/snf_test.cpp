// The numeric phase of the supernodal solver: the dense block LU kernels
// against their definition, the factorization and refined solve after the
// analysis against a dense LU with partial pivoting done here and against
// the independent multifrontal LU (several right-hand sides, symmetric and
// unsymmetric cores, singletons), tiny and singular pivots, the overflow
// bound of the solves, the GMRES edge cases and the plane rotation.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <atomic>
#include <bit>
#include <chrono>
#include <thread>
#include <cstring>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "frame/frame.h"
#include "hostrt.h"
#include "sparse/solver/snf.h"
#include "sparse/snf_fixture.h"
#include "sparse/sparse_matrices.h"

namespace omb {
namespace {

using test::Columns;
using test::Triplets;
using test::withsingletons;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------
// Dense helpers (column-major)
// ---------------------------------------------------------------------------
std::vector<double> randomblock(int32_t m, int32_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<double> a(static_cast<size_t>(m) * n);
  for (double& v : a) v = unit(gen);
  return a;
}

// Largest |(P A - L U)(i, j)| for the m x n result of a block LU of a0 (the
// interchanges of ipiv applied to a0 in increasing order).
double reconstructionerror(int32_t m, int32_t n, const std::vector<double>& a0, const std::vector<double>& lu,
                           const std::vector<int32_t>& ipiv) {
  std::vector<double> pa = a0;
  for (int32_t k = 0; k < n; ++k) {
    for (int32_t j = 0; j < n; ++j) std::swap(pa[k + j * m], pa[ipiv[k] + j * m]);
  }
  double worst = 0.0;
  for (int32_t i = 0; i < m; ++i) {
    for (int32_t j = 0; j < n; ++j) {
      double sum = 0.0;
      for (int32_t k = 0; k <= std::min(i, j); ++k) {
        const double l = i == k ? 1.0 : lu[i + k * m];
        sum += l * lu[k + j * m];
      }
      worst = std::max(worst, std::fabs(pa[i + j * m] - sum));
    }
  }
  return worst;
}

// ---------------------------------------------------------------------------
// Dense block LU kernels
// ---------------------------------------------------------------------------
TEST(SnfKernels, ZeroBlockGetsThresholdPivotsAndZeroMultipliers) {
  for (int32_t n : {1, 15, 16, 17, 40}) {
    SCOPED_TRACE(n);
    std::vector<double> a(static_cast<size_t>(n) * n, 0.0);
    std::vector<int32_t> ipiv(n, -1);
    int32_t count = 3;
    ASSERT_EQ(0, snflublock(n, n, a.data(), n, ipiv.data(), 1e-12, 0, &count));
    EXPECT_EQ(3 + n, count);
    for (int32_t j = 0; j < n; ++j) {
      EXPECT_EQ(j, ipiv[j]);
      for (int32_t i = 0; i < n; ++i) EXPECT_EQ(i == j ? 1e-12 : 0.0, a[i + j * n]) << i << "," << j;
    }
    std::vector<double> b(static_cast<size_t>(n) * n, 0.0);
    count = 0;
    EXPECT_EQ(5, snflublock(n, n, b.data(), n, ipiv.data(), 1e-12, 1, &count));
    EXPECT_EQ(0, count);
  }
}

TEST(SnfKernels, ThresholdRuleOnOnePivot) {
  const double tol = 1e-12;
  struct Case {
    const char* name;
    double pivot;
    double below;  // smaller in magnitude: the pivot stays in place
    double expected;
    int32_t counted;
  };
  const double above = tol * (1.0 + std::ldexp(1.0, -52));
  const Case cases[] = {
      {"exactly tol fails", tol, tol / 4, tol, 1},
      {"just above tol passes", above, tol / 4, above, 0},
      {"small negative becomes -tol", -tol / 2, tol / 4, -tol, 1},
      {"negative zero becomes +tol", -0.0, 0.0, tol, 1},
      {"NaN becomes -tol", kNaN, tol / 4, -tol, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 2 x 1: the pivot and one entry below it.
    double a[2] = {c.pivot, c.below};
    int32_t ipiv = -1;
    int32_t count = 0;
    ASSERT_EQ(0, snflublock(2, 1, a, 2, &ipiv, tol, 0, &count));
    EXPECT_EQ(c.expected, a[0]);
    EXPECT_EQ(c.counted, count);
    // A failing pivot leaves zero below it; a passing one divides.
    if (c.counted != 0) {
      EXPECT_EQ(0.0, a[1]);
    } else {
      EXPECT_EQ(c.below / c.pivot, a[1]);
    }
    double again[2] = {c.pivot, 0.0};
    count = 0;
    EXPECT_EQ(c.counted != 0 ? 5 : 0, snflublock(2, 1, again, 2, &ipiv, tol, 1, &count));
  }
}

TEST(SnfKernels, BlockLuReconstructsRandomBlocks) {
  struct Case {
    int32_t m, n;
  };
  for (const Case c : {Case{40, 40}, Case{100, 60}, Case{17, 17}, Case{33, 16}}) {
    SCOPED_TRACE(std::to_string(c.m) + "x" + std::to_string(c.n));
    const std::vector<double> a0 = randomblock(c.m, c.n, 11u + c.m);
    double norm = 0.0;
    for (double v : a0) norm = std::max(norm, std::fabs(v));
    std::vector<double> blocked = a0;
    std::vector<double> panel = a0;
    std::vector<int32_t> ipiv(c.n), ipivpanel(c.n);
    int32_t count = 0;
    ASSERT_EQ(0, snflublock(c.m, c.n, blocked.data(), c.m, ipiv.data(), 1e-14, 1, &count));
    ASSERT_EQ(0, snflupanel(c.m, c.n, panel.data(), c.m, ipivpanel.data(), 1e-14, 1, &count));
    EXPECT_EQ(0, count);
    for (int32_t k = 0; k < c.n; ++k) {
      EXPECT_GE(ipiv[k], k);
      EXPECT_LT(ipiv[k], c.m);
    }
    EXPECT_LE(reconstructionerror(c.m, c.n, a0, blocked, ipiv), 1e-13 * norm * c.n);
    EXPECT_LE(reconstructionerror(c.m, c.n, a0, panel, ipivpanel), 1e-13 * norm * c.n);
    // Random entries have no ties: both orders pick the same pivots.
    EXPECT_EQ(ipivpanel, ipiv);
  }
}

TEST(SnfKernels, RowSwapsEqualOneByOneInterchanges) {
  const int32_t m = 9;
  for (int32_t n : {1, 32, 33, 70}) {
    SCOPED_TRACE(n);
    const std::vector<double> a0 = randomblock(m, n, 5u);
    const std::vector<int32_t> ipiv = {4, 1, 8, 3, 6, 5, 8, 7, 8};
    std::vector<double> a = a0;
    snfrowswaps(n, a.data(), m, 0, m, ipiv.data());
    std::vector<double> expected = a0;
    for (int32_t i = 0; i < m; ++i) {
      for (int32_t j = 0; j < n; ++j) std::swap(expected[i + j * m], expected[ipiv[i] + j * m]);
    }
    EXPECT_EQ(expected, a);
    std::vector<double> unchanged = a0;
    snfrowswaps(n, unchanged.data(), m, 4, 4, ipiv.data());
    EXPECT_EQ(a0, unchanged);
  }
}

TEST(SnfKernels, OuterProductOverwritesAndEmptyTouchesNothing) {
  const double x[3] = {1.0, -2.0, 0.5};
  const double y[2] = {4.0, 3.0};
  double b[6] = {9, 9, 9, 9, 9, 9};
  snfouterprod(3, 2, x, y, b);
  const double expected[6] = {4.0, -8.0, 2.0, 3.0, -6.0, 1.5};
  for (int32_t k = 0; k < 6; ++k) EXPECT_EQ(expected[k], b[k]);
  double untouched[6] = {9, 9, 9, 9, 9, 9};
  snfouterprod(0, 2, x, y, untouched);
  snfouterprod(3, 0, x, y, untouched);
  for (double v : untouched) EXPECT_EQ(9.0, v);
}

// ---------------------------------------------------------------------------
// Factorization and solves after the analysis
// ---------------------------------------------------------------------------

// Dense LU with partial pivoting (row interchanges), solving A X = B for
// several right-hand sides, and log|det|.
struct DenseLu {
  int32_t n;
  std::vector<double> a;  // column-major
  std::vector<int32_t> perm;
  bool singular = false;
  explicit DenseLu(const Triplets& t) : n(t.n), a(static_cast<size_t>(t.n) * t.n, 0.0), perm(t.n) {
    for (int32_t k = 0; k < t.nnz(); ++k) a[t.rows[k] + static_cast<size_t>(t.cols[k]) * n] += t.values[k];
    std::iota(perm.begin(), perm.end(), 0);
    for (int32_t k = 0; k < n; ++k) {
      int32_t p = k;
      for (int32_t i = k + 1; i < n; ++i) {
        if (std::fabs(at(i, k)) > std::fabs(at(p, k))) p = i;
      }
      if (at(p, k) == 0.0) {
        singular = true;
        continue;
      }
      for (int32_t j = 0; j < n; ++j) std::swap(at(k, j), at(p, j));
      std::swap(perm[k], perm[p]);
      for (int32_t i = k + 1; i < n; ++i) {
        at(i, k) /= at(k, k);
        for (int32_t j = k + 1; j < n; ++j) at(i, j) -= at(i, k) * at(k, j);
      }
    }
  }
  double& at(int32_t i, int32_t j) { return a[i + static_cast<size_t>(j) * n]; }
  std::vector<double> solve(const std::vector<double>& b) {
    std::vector<double> x(n);
    for (int32_t i = 0; i < n; ++i) x[i] = b[perm[i]];
    for (int32_t i = 0; i < n; ++i) {
      for (int32_t j = 0; j < i; ++j) x[i] -= at(i, j) * x[j];
    }
    for (int32_t i = n - 1; i >= 0; --i) {
      for (int32_t j = i + 1; j < n; ++j) x[i] -= at(i, j) * x[j];
      x[i] /= at(i, i);
    }
    return x;
  }
  double logabsdet() {
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i) sum += std::log(std::fabs(at(i, i)));
    return sum;
  }
};

// Backward error ||A x - b||inf / (||A||inf ||x||inf + ||b||inf), computed here.
double backwarderror(const Triplets& a, const std::vector<double>& x, const std::vector<double>& b) {
  std::vector<double> r(a.n, 0.0), rowsum(a.n, 0.0);
  for (int32_t k = 0; k < a.nnz(); ++k) {
    r[a.rows[k]] += a.values[k] * x[a.cols[k]];
    rowsum[a.rows[k]] += std::fabs(a.values[k]);
  }
  for (int32_t i = 0; i < a.n; ++i) r[i] -= b[i];
  return test::maxabs(r) / (test::maxabs(rowsum) * test::maxabs(x) + test::maxabs(b));
}

class SnfFactorTest : public test::SnfRunTest {
 protected:
  int32_t solve(Run* r, std::vector<double>& x) {
    return snfsolve(r->cols.start.data(), r->cols.rows.data(), r->cols.values.data(), x.data(), r->handle, r->factor,
                    r->work);
  }
  void tiledequalsplain(const Triplets& a);
};

TEST_F(SnfFactorTest, SolvesAgreeWithDenseLuAndOracle) {
  const std::vector<Triplets> matrices = {
      test::convdiff(12, 20.0, -5.0), test::convdiff(7, 0.0, 0.0), test::randomsparse(80, 0.05, 3u),
      test::randomsparse(150, 0.03, 4u), test::arrow(40, 5u), withsingletons(5, 6, 30, 6u),
      withsingletons(0, 4, 25, 7u), withsingletons(7, 0, 20, 8u), withsingletons(6, 5, 0, 9u)};
  bool sawsymmetric = false;
  bool sawgeneral = false;
  bool sawsingletons = false;
  for (const Triplets& a : matrices) {
    SCOPED_TRACE(a.name);
    Run* r = analyse(a);
    ASSERT_EQ(0, r->analysed);
    ASSERT_EQ(0, factor(r));
    EXPECT_EQ(0, r->factor->nperturbed);
    if (r->factor->nred > 0) (r->factor->symratio == 1.0 ? sawsymmetric : sawgeneral) = true;
    if (r->factor->ncolsing > 0 && r->factor->nrowsing > 0) sawsingletons = true;
    DenseLu dense(a);
    ASSERT_FALSE(dense.singular);
    for (uint32_t rhs = 0; rhs < 3; ++rhs) {
      const std::vector<double> b = test::randomvector(a.n, 100u + rhs);
      std::vector<double> x = b;
      const int32_t code = solve(r, x);
      EXPECT_TRUE(code == 6 || code == 7) << code;
      const std::vector<double> xd = dense.solve(b);
      const test::OracleResult oracle = test::oraclesolve(a, b, false);
      ASSERT_TRUE(oracle.ok);
      const double scale = 1.0 + test::maxabs(xd);
      for (int32_t i = 0; i < a.n; ++i) {
        EXPECT_NEAR(xd[i], x[i], 1e-11 * scale) << i;
        EXPECT_NEAR(oracle.x[i], x[i], 1e-11 * scale) << i;
      }
      EXPECT_LE(backwarderror(a, x, b), 1e-15);
      EXPECT_EQ(r->handle->refineiters, std::min(64, a.n));
    }
    int32_t count = 0;
    double logdet = 0.0;
    ASSERT_EQ(0, spsfactorlogdet(r->factor, r->work, &count, nullptr, &logdet));
    EXPECT_EQ(a.n, count);
    EXPECT_NEAR(dense.logabsdet(), logdet, 1e-10 * (1.0 + std::fabs(logdet)));
  }
  EXPECT_TRUE(sawsymmetric);
  EXPECT_TRUE(sawgeneral);
  EXPECT_TRUE(sawsingletons);
}

TEST_F(SnfFactorTest, ClassicalRefinementAndDirectSolveOnly) {
  const Triplets a = test::randomsparse(60, 0.06, 21u);
  DenseLu dense(a);
  const std::vector<double> b = test::randomvector(a.n, 22u);
  const std::vector<double> xd = dense.solve(b);
  struct Case {
    const char* name;
    int32_t kind;
    int32_t count;
    int32_t code;
  };
  const Case cases[] = {{"plain, 3 steps", 0, 3, 0}, {"none", 1, 0, 0}, {"none, plain", 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run* r = analyse(a);
    ASSERT_EQ(0, r->analysed);
    ASSERT_EQ(0, factor(r));
    spssetint(r->handle, 15, c.kind);
    spssetint(r->handle, 16, c.count);
    std::vector<double> x = b;
    EXPECT_EQ(c.code, solve(r, x));
    EXPECT_EQ(c.count, r->handle->refineiters);
    for (int32_t i = 0; i < a.n; ++i) EXPECT_NEAR(xd[i], x[i], 1e-11 * (1.0 + test::maxabs(xd)));
  }
}

TEST_F(SnfFactorTest, FactoringTwiceGivesIdenticalFactors) {
  for (const Triplets& a : {test::randomsparse(90, 0.05, 31u), test::convdiff(9, 4.0, 1.0)}) {
    SCOPED_TRACE(a.name);
    Run* r = analyse(a);
    ASSERT_EQ(0, r->analysed);
    ASSERT_EQ(0, factor(r));
    const SnfFactor* f = r->factor;
    const std::vector<double> l(f->lval, f->lval + f->lvalcount);
    const std::vector<double> u(f->uval, f->uval + f->uvalcount);
    const std::vector<int32_t> p(f->ipiv, f->ipiv + f->nred);
    ASSERT_EQ(0, factor(r));
    EXPECT_TRUE(std::equal(l.begin(), l.end(), f->lval, [](double x, double y) {
      return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y);
    }));
    EXPECT_TRUE(std::equal(u.begin(), u.end(), f->uval, [](double x, double y) {
      return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y);
    }));
    EXPECT_TRUE(std::equal(p.begin(), p.end(), f->ipiv));
    EXPECT_EQ(-1, f->state);
  }
}

// Columns 0 and 1 of a random matrix summed into its last column: singular,
// with every column holding several entries (no singletons).
Triplets singular(int32_t n, uint32_t seed) {
  Triplets a = test::randomsparse(n, 0.3, seed);
  Triplets s;
  s.n = n;
  s.name = "singular n=" + std::to_string(n);
  std::vector<double> last(n, 0.0);
  for (int32_t k = 0; k < a.nnz(); ++k) {
    if (a.cols[k] == n - 1) continue;
    s.add(a.rows[k], a.cols[k], a.values[k]);
    if (a.cols[k] <= 1) last[a.rows[k]] += a.values[k];
  }
  for (int32_t i = 0; i < n; ++i) {
    if (last[i] != 0.0) s.add(i, n - 1, last[i]);
  }
  return s;
}

TEST_F(SnfFactorTest, SingularMatrixFailsWithTheStopFlagAndIsPerturbedWithout) {
  const Triplets a = singular(12, 41u);
  Run* stopping = analyse(a, 1);
  ASSERT_EQ(0, stopping->analysed);
  EXPECT_EQ(5, factor(stopping));
  EXPECT_EQ(-1, stopping->factor->state);
  Run* going = analyse(a, 0);
  ASSERT_EQ(0, going->analysed);
  ASSERT_EQ(0, factor(going));
  EXPECT_GE(going->factor->nperturbed, 1);
  // No refinement asked for, but a replaced pivot brings GMRES in.
  spssetint(going->handle, 16, 0);
  // A consistent right-hand side: b = A e.
  const std::vector<double> b = test::multiply(a, std::vector<double>(a.n, 1.0), false);
  std::vector<double> x = b;
  const int32_t code = solve(going, x);
  EXPECT_TRUE(code == 6 || code == 7) << code;
  EXPECT_EQ(std::min(a.n, 64), going->handle->refineiters);
  EXPECT_LE(backwarderror(a, x, b), 1e-12);
}

TEST_F(SnfFactorTest, OrderOnePivotRule) {
  struct Case {
    const char* name;
    double value;
    int32_t stop;
    int32_t code;
    double pivot;
  };
  const Case cases[] = {
      {"tiny, stop", 1e-13, 1, 5, 0.0},         {"tiny, replaced", 1e-13, 0, 0, 1e-12},
      {"negative tiny", -1e-13, 0, 0, -1e-12},  {"negative zero", -0.0, 0, 0, 1e-12},
      {"NaN", kNaN, 0, 0, -1e-12},              {"NaN, stop", kNaN, 1, 5, 0.0},
      {"regular", 0.25, 1, 0, 0.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Triplets a;
    a.n = 1;
    a.add(0, 0, 1.0);  // the analysis sees a regular pattern
    Run* r = analyse(a, c.stop);
    ASSERT_EQ(0, r->analysed);
    r->cols.values[0] = c.value;
    ASSERT_EQ(c.code, factor(r));
    if (c.code != 0) continue;
    EXPECT_EQ(c.pivot, r->work->sval[0]);
    EXPECT_EQ(c.pivot == c.value ? 0 : 1, r->factor->nperturbed);
  }
}

TEST_F(SnfFactorTest, SingletonQuotientAtTheBoundIsOverflow) {
  // Row singleton: row 0 holds only (0, 0); column singleton: column 0 holds
  // only (0, 0).  Either way the pivot 1e-200 divides 1e-40.
  Triplets row;
  row.n = 3;
  row.add(0, 0, 1e-200);
  row.add(1, 0, 1.0);
  row.add(2, 0, 1.0);
  row.add(1, 1, 1.0);
  row.add(2, 1, 1.0);
  row.add(1, 2, 1.0);
  row.add(2, 2, 2.0);
  Triplets column;
  column.n = 3;
  column.add(0, 0, 1e-200);
  column.add(0, 1, 0.0);
  column.add(0, 2, 0.0);
  column.add(1, 1, 1.0);
  column.add(2, 1, 1.0);
  column.add(1, 2, 1.0);
  column.add(2, 2, 2.0);
  for (const Triplets& a : {row, column}) {
    Run* r = analyse(a, 1, 0.0);
    ASSERT_EQ(0, r->analysed);
    ASSERT_EQ(0, factor(r));
    EXPECT_EQ(1u, r->factor->nrowsing + r->factor->ncolsing);
    std::vector<double> x = {1e-40, 0.0, 0.0};
    EXPECT_EQ(8, solve(r, x));
    std::vector<double> fine = {1e-250, 1.0, 1.0};
    ASSERT_NE(8, solve(r, fine));
    EXPECT_NEAR(1e-50, fine[0], 1e-62);
  }
}

// The factor of a plain run rewritten into tiles of b: the tiled solve gives
// the plain solve's result (bit for bit when one tile holds every block).
// Diagonally dominant matrices: no interchange inside a supernode, so the
// plain factor's pivot vector holds per column block as well.
Triplets dominant(Triplets a) {
  for (int32_t k = 0; k < a.nnz(); ++k) {
    if (a.rows[k] == a.cols[k]) a.values[k] = a.values[k] > 0 ? 20.0 : -20.0;
  }
  return a;
}

TEST_F(SnfFactorTest, TiledLayoutSolveEqualsPlain) {
  for (const Triplets& a : {dominant(test::randomsparse(70, 0.06, 51u)), test::convdiff(8, 3.0, 1.0)}) {
    SCOPED_TRACE(a.name);
    tiledequalsplain(a);
  }
}

void SnfFactorTest::tiledequalsplain(const Triplets& a) {
  Run* r = analyse(a);
  ASSERT_EQ(0, r->analysed);
  ASSERT_EQ(0, factor(r));
  SnfFactor* f = r->factor;
  const std::vector<double> b = test::randomvector(a.n, 52u);
  std::vector<double> plain = b;
  std::vector<double> scratch(a.n);
  ASSERT_EQ(0, snftrisolve(plain.data(), f, r->work, scratch.data()));
  const std::vector<double> lval(f->lval, f->lval + f->lvalcount);
  const std::vector<double> uval(f->uval, f->uval + f->uvalcount);
  auto retile = [](const double* src, double* dst, int64_t rows, int64_t cols, int64_t tile) {
    for (int64_t c = 0; c < cols; ++c) {
      for (int64_t p = 0; p < rows; ++p) {
        const int64_t q = c / tile, rr = p / tile;
        const int64_t cq = std::min(cols - q * tile, tile), hr = std::min(rows - rr * tile, tile);
        dst[q * tile * rows + rr * tile * cq + (c - q * tile) * hr + (p - rr * tile)] = src[p + c * rows];
      }
    }
  };
  int32_t widest = 0;
  for (int32_t k = 0; k < f->nsuper; ++k) {
    widest = std::max<int32_t>(widest, static_cast<int32_t>(f->xlsub[k + 1] - f->xlsub[k]));
    const int64_t nu = f->symratio == 1.0 ? 0 : f->xusub[k + 1] - f->xusub[k];
    widest = std::max<int32_t>(widest, static_cast<int32_t>(nu));
  }
  for (int32_t tile : {2, 3, widest}) {
    SCOPED_TRACE(tile);
    f->tiled = 1;
    f->tile = tile;
    // Pivot entries of a column block count from its first column: the plain
    // run's interchanges are relative to the supernode and must be
    // expressible per block, which holds when no interchange crosses blocks.
    bool crossing = false;
    for (int32_t k = 0; k < f->nsuper; ++k) {
      for (int32_t i = 0; i < f->xsup[k + 1] - f->xsup[k]; ++i) {
        if (f->ipiv[f->xsup[k] + i] / tile != i / tile) crossing = true;
      }
    }
    for (int32_t k = 0; k < f->nsuper; ++k) {
      const int64_t w = f->xsup[k + 1] - f->xsup[k];
      const int64_t ld = f->xlsub[k + 1] - f->xlsub[k];
      const int64_t nu = f->symratio == 1.0 ? ld - w : f->xusub[k + 1] - f->xusub[k];
      retile(lval.data() + f->xlnz[k], f->lval + f->xlnz[k], ld, w, tile);
      retile(uval.data() + f->xunz[k], f->uval + f->xunz[k], w, nu, tile);
    }
    std::vector<int32_t> ipiv(f->ipiv, f->ipiv + f->nred);
    for (int32_t k = 0; k < f->nsuper; ++k) {
      for (int32_t i = 0; i < f->xsup[k + 1] - f->xsup[k]; ++i) f->ipiv[f->xsup[k] + i] -= (i / tile) * tile;
    }
    std::vector<double> tiled = b;
    ASSERT_EQ(0, snftrisolvetiled(tiled.data(), f, r->work, scratch.data()));
    std::copy(ipiv.begin(), ipiv.end(), f->ipiv);
    ASSERT_FALSE(crossing);
    if (tile == widest) {
      EXPECT_EQ(plain, tiled);
    } else {
      for (int32_t i = 0; i < a.n; ++i) EXPECT_NEAR(plain[i], tiled[i], 1e-12 * (1.0 + test::maxabs(plain)));
    }
  }
  f->tiled = 0;
  std::copy(lval.begin(), lval.end(), f->lval);
  std::copy(uval.begin(), uval.end(), f->uval);
}

TEST_F(SnfFactorTest, SeveralRightHandSidesAtOnce) {
  for (const Triplets& a : {withsingletons(4, 5, 40, 81u), test::convdiff(8, 2.0, 5.0)}) {
    SCOPED_TRACE(a.name);
    Run* r = analyse(a);
    ASSERT_EQ(0, r->analysed);
    ASSERT_EQ(0, factor(r));
    DenseLu dense(a);
    const int32_t nrhs = 3;
    const int32_t ldb = a.n + 2;
    std::vector<double> block(static_cast<size_t>(ldb) * nrhs, 0.0), y(static_cast<size_t>(a.n) * nrhs);
    std::vector<std::vector<double>> rhs;
    for (int32_t c = 0; c < nrhs; ++c) {
      rhs.push_back(test::randomvector(a.n, 90u + c));
      std::copy(rhs[c].begin(), rhs[c].end(), block.begin() + static_cast<size_t>(c) * ldb);
    }
    ASSERT_EQ(0, snfmrhssolve(block.data(), nrhs, ldb, r->factor, r->work, y.data()));
    std::vector<double> scratch(a.n);
    for (int32_t c = 0; c < nrhs; ++c) {
      std::vector<double> single = rhs[c];
      ASSERT_EQ(0, snftrisolve(single.data(), r->factor, r->work, scratch.data()));
      const std::vector<double> xd = dense.solve(rhs[c]);
      for (int32_t i = 0; i < a.n; ++i) {
        EXPECT_NEAR(single[i], block[i + static_cast<size_t>(c) * ldb], 1e-13 * (1.0 + test::maxabs(xd)));
        EXPECT_NEAR(xd[i], block[i + static_cast<size_t>(c) * ldb], 1e-10 * (1.0 + test::maxabs(xd)));
      }
    }
    std::vector<double> unchanged = block;
    ASSERT_EQ(0, snfmrhssolve(unchanged.data(), 0, ldb, r->factor, r->work, y.data()));
    EXPECT_EQ(block, unchanged);
  }
}

// ---------------------------------------------------------------------------
// The parallel tiled engine
// ---------------------------------------------------------------------------

// Turns a factor analysed for one thread into a tiled one with tiles of b
// and T workers: the schedule, the per-worker scratch and the end events,
// as the analysis lays them out for a parallel factorization.
void maketiled(SnfFactor* f, SnfWork* w, ZvPool* pool, int32_t b, int32_t T) {
  f->tiled = 1;
  f->tile = b;
  f->nthreads = T;
  ASSERT_EQ(0, spstileindex(pool, f, nullptr));
  if (f->symratio == 1.0) {
    spsdepcountsym(f, w);
  } else {
    spsdepcount(f, w);
  }
  ASSERT_EQ(0, spsschedorder(pool, f, w));
  ASSERT_EQ(0, f->symratio == 1.0 ? spsdeplistsym(f, w, pool) : spsdeplist(f, w, pool));
  zvpoolfree(pool, f->tilecounters[0]);
  zvpoolfree(pool, f->tilecounters);
  f->tilecounters = nullptr;
  zvpoolfree(pool, f->scratch);
  const uint64_t perthread =
      8 * static_cast<uint64_t>(f->updsize) + 8 * static_cast<uint64_t>(std::max<int32_t>(f->nred, b)) + 32;
  f->scratch = static_cast<double*>(zvpoolalloc(pool, perthread * T, 0));
  f->threadwords = static_cast<uint64_t*>(zvpoolalloc(pool, 8 * static_cast<uint64_t>(T), kZvZeroFill));
  f->events = static_cast<ZvEvent**>(zvpoolalloc(pool, 8 * static_cast<uint64_t>(T), kZvZeroFill));
  static const uint64_t kZero[8] = {};
  for (int32_t t = 0; t + 1 < T; ++t) f->events[t] = zvnewevent(ombhost(), kZero);
}

struct Factors {
  std::vector<double> l, u;
  std::vector<int32_t> p;
  int32_t perturbed = 0;
};
Factors factorsof(const SnfFactor* f) {
  return {std::vector<double>(f->lval, f->lval + f->lvalcount), std::vector<double>(f->uval, f->uval + f->uvalcount),
          std::vector<int32_t>(f->ipiv, f->ipiv + f->nred), f->nperturbed};
}
bool samebits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0;
}

// The analysis leaves the value storage as the pool gave it: each numeric
// factorization, plain or tiled, clears what it assembles into.  Storage
// filled with NaN before the first factorization gives the same factors,
// bit for bit, as storage filled with zeros.
TEST_F(SnfFactorTest, FactorsDoNotDependOnWhatTheValueStorageHeld) {
  for (const Triplets& a : {test::randomsparse(90, 0.05, 41u), test::convdiff(9, 4.0, 1.0),
                            withsingletons(4, 5, 40, 42u), test::arrow(30, 43u)}) {
    for (int32_t workers : {0, 1, 3}) {
      SCOPED_TRACE(a.name + " workers " + std::to_string(workers));
      Factors got[2];
      for (const double fill : {0.0, kNaN}) {
        Run* r = analyse(a);
        ASSERT_EQ(0, r->analysed);
        SnfFactor* f = r->factor;
        if (workers > 0) maketiled(f, r->work, pool_, 3, workers);
        std::fill(f->lval, f->lval + f->lvalcount, fill);
        std::fill(f->uval, f->uval + f->uvalcount, fill);
        ASSERT_EQ(0, factor(r));
        got[fill == 0.0 ? 0 : 1] = factorsof(f);
      }
      EXPECT_TRUE(samebits(got[0].l, got[1].l));
      EXPECT_TRUE(samebits(got[0].u, got[1].u));
      EXPECT_EQ(got[0].p, got[1].p);
      for (double v : got[1].l) ASSERT_FALSE(std::isnan(v));
    }
  }
}

// Every worker count gives the same factors, bit for bit, for a fixed tile
// size; the tiled solves agree with a dense LU; replaced pivots are counted
// across the workers.
TEST_F(SnfFactorTest, ParallelEngineGivesTheSameFactorsForEveryWorkerCount) {
  struct Case {
    Triplets a;
    int32_t stop;
  };
  const std::vector<Case> cases = {{test::convdiff(9, 6.0, -3.0), 1},
                                   {test::randomsparse(90, 0.05, 71u), 1},
                                   {withsingletons(4, 5, 40, 72u), 1},
                                   {test::arrow(30, 73u), 1},
                                   {singular(14, 74u), 0}};
  bool sawsymmetric = false, sawgeneral = false, sawwide = false;
  for (const Case& c : cases) {
    const Triplets& a = c.a;
    DenseLu dense(a);
    for (int32_t b : {2, 3, 5}) {
      Factors first;
      for (int32_t T : {1, 2, 3, 4}) {
        SCOPED_TRACE(a.name + " tile " + std::to_string(b) + " workers " + std::to_string(T));
        Run* r = analyse(a, c.stop);
        ASSERT_EQ(0, r->analysed);
        SnfFactor* f = r->factor;
        maketiled(f, r->work, pool_, b, T);
        (f->symratio == 1.0 ? sawsymmetric : sawgeneral) = true;
        for (int32_t k = 0; k < f->nsuper; ++k) sawwide = sawwide || f->xsup[k + 1] - f->xsup[k] > b;
        ASSERT_EQ(0, factor(r));
        EXPECT_EQ(-1, f->state);
        const Factors got = factorsof(f);
        if (T == 1) {
          first = got;
        } else {
          EXPECT_TRUE(samebits(first.l, got.l));
          EXPECT_TRUE(samebits(first.u, got.u));
          EXPECT_EQ(first.p, got.p);
          EXPECT_EQ(first.perturbed, got.perturbed);
        }
        if (c.stop == 0) {
          EXPECT_GE(got.perturbed, 1);
          continue;
        }
        EXPECT_EQ(0, got.perturbed);
        const std::vector<double> bvec = test::randomvector(a.n, 75u);
        std::vector<double> x = bvec;
        const int32_t code = solve(r, x);
        EXPECT_TRUE(code == 6 || code == 7) << code;
        const std::vector<double> xd = dense.solve(bvec);
        for (int32_t i = 0; i < a.n; ++i) EXPECT_NEAR(xd[i], x[i], 1e-10 * (1.0 + test::maxabs(xd))) << i;
        // The direct solve alone, without refinement, already agrees.
        std::vector<double> direct = bvec;
        std::vector<double> scratch(a.n);
        ASSERT_EQ(0, snftrisolvetiled(direct.data(), f, r->work, scratch.data()));
        for (int32_t i = 0; i < a.n; ++i) EXPECT_NEAR(xd[i], direct[i], 1e-9 * (1.0 + test::maxabs(xd))) << i;
        // Several right-hand sides on the tiled layout.
        std::vector<double> two(2 * static_cast<size_t>(a.n)), y(2 * static_cast<size_t>(a.n));
        std::copy(bvec.begin(), bvec.end(), two.begin());
        std::copy(bvec.begin(), bvec.end(), two.begin() + a.n);
        ASSERT_EQ(0, snfmrhssolve(two.data(), 2, a.n, f, r->work, y.data()));
        for (int32_t i = 0; i < a.n; ++i) {
          EXPECT_NEAR(direct[i], two[i], 1e-12 * (1.0 + test::maxabs(xd))) << i;
          EXPECT_EQ(two[i], two[i + a.n]);
        }
      }
    }
  }
  EXPECT_TRUE(sawsymmetric);
  EXPECT_TRUE(sawgeneral);
  EXPECT_TRUE(sawwide);
}

// A 3-D grid of k^3 unknowns with a convection term: the pattern is
// symmetric, the values are not; `skew` adds one entry above the diagonal
// per plane, which makes the pattern unsymmetric.
Triplets convgrid3(int32_t k, bool skew) {
  Triplets a;
  a.n = k * k * k;
  a.name = skew ? "3-D grid, unsymmetric pattern" : "3-D grid";
  auto id = [k](int32_t x, int32_t y, int32_t z) { return (x * k + y) * k + z; };
  for (int32_t x = 0; x < k; ++x) {
    for (int32_t y = 0; y < k; ++y) {
      for (int32_t z = 0; z < k; ++z) {
        a.add(id(x, y, z), id(x, y, z), 6.5 + 0.01 * z);
        if (x > 0) a.add(id(x, y, z), id(x - 1, y, z), -1.2);
        if (x + 1 < k) a.add(id(x, y, z), id(x + 1, y, z), -0.8);
        if (y > 0) a.add(id(x, y, z), id(x, y - 1, z), -1.0);
        if (y + 1 < k) a.add(id(x, y, z), id(x, y + 1, z), -1.0);
        if (z > 0) a.add(id(x, y, z), id(x, y, z - 1), -1.1);
        if (z + 1 < k) a.add(id(x, y, z), id(x, y, z + 1), -0.9);
        if (skew && y == 0 && z == 0 && x + 2 < k) a.add(id(x, y, z), id(x + 2, k - 1, k - 1), 0.3);
      }
    }
  }
  return a;
}

// On a grid large enough for the analysis to choose the parallel engine at
// eight threads, the engine's factors at 2, 4 and 8 workers equal its
// factors on one worker bit for bit, for the tile size the analysis chose
// and for narrow tiles (many tiles per supernode, so every kind of tile
// task runs), on a symmetric and an unsymmetric pattern.
TEST_F(SnfFactorTest, ParallelFactorsEqualTheOneWorkerFactorsOnALargeGrid) {
  for (bool skew : {false, true}) {
    const Triplets a = convgrid3(18, skew);
    ombhost::hostsetoptionint(u"host.cpucorecount", 8);
    Run* chosen = analysecolumns(Columns(a), 1, 1e-12, 8);
    ASSERT_EQ(0, chosen->analysed);
    ASSERT_EQ(1, chosen->factor->tiled) << a.name;
    ASSERT_GE(chosen->factor->nthreads, 4) << a.name;
    EXPECT_EQ(skew, chosen->factor->symratio != 1.0) << a.name;
    const int32_t analysed = chosen->factor->tile;
    for (int32_t b : {analysed, 16}) {
      Factors one;
      for (int32_t T : {1, 2, 4, 8}) {
        SCOPED_TRACE(a.name + " tile " + std::to_string(b) + " workers " + std::to_string(T));
        Run* r = analyse(a);
        ASSERT_EQ(0, r->analysed);
        maketiled(r->factor, r->work, pool_, b, T);
        ASSERT_EQ(0, factor(r));
        const Factors got = factorsof(r->factor);
        if (T == 1) {
          one = got;
          continue;
        }
        EXPECT_TRUE(samebits(one.l, got.l));
        EXPECT_TRUE(samebits(one.u, got.u));
        EXPECT_EQ(one.p, got.p);
        EXPECT_EQ(one.perturbed, got.perturbed);
      }
    }
  }
}

// An entry outside the analysed pattern that falls above the diagonal block
// of a supernode ends the tiled factorization with the structure code (2),
// on one worker and on several: the assembly runs on every worker, and a
// failure on any of them stops the run.  Two uncoupled grids give such an
// entry: a row of one grid in a column of the other.
TEST_F(SnfFactorTest, EntryOutsideThePatternEndsTheTiledFactorization) {
  const Triplets grid = test::convdiff(6, 2.0, -1.0);
  Triplets a;
  a.n = 2 * grid.n;
  a.name = "two uncoupled grids";
  for (int32_t copy = 0; copy < 2; ++copy) {
    for (int32_t e = 0; e < grid.nnz(); ++e) {
      a.add(grid.rows[e] + copy * grid.n, grid.cols[e] + copy * grid.n, grid.values[e]);
    }
  }
  for (int32_t T : {1, 3, 4}) {
    SCOPED_TRACE("workers " + std::to_string(T));
    Run* r = analyse(a);
    ASSERT_EQ(0, r->analysed);
    SnfFactor* f = r->factor;
    maketiled(f, r->work, pool_, 3, T);
    const int32_t t = static_cast<int32_t>(f->n - f->nred);
    // A row of one grid placed before a column of the other: its entry lies
    // above that column's supernode, whose columns all belong to the other
    // grid.
    int32_t entry = -1;
    for (int32_t c = 0; c < a.n && entry < 0; ++c) {
      for (int32_t row = 0; row < a.n && entry < 0; ++row) {
        if ((row < grid.n) == (c < grid.n) || f->rowinv[row] < t || f->colinv[c] < t) continue;
        if (f->rowinv[row] >= f->colinv[c]) continue;
        for (int32_t p = r->cols.start[c]; p < r->cols.start[c] + r->cols.len[c]; ++p) {
          if (r->cols.rows[p] != c) {
            r->cols.rows[p] = row;
            entry = p;
            break;
          }
        }
      }
    }
    ASSERT_GE(entry, 0);
    EXPECT_EQ(2, factor(r));
    EXPECT_EQ(-1, f->state);
  }
}

// The analysis's own parallel path: with four cores and four workers asked
// for, a 3-D grid is large enough for the tuned rule to choose the tiled
// factorization; its solves agree with the sequential factorization's and
// with the independent LU.
TEST_F(SnfFactorTest, AnalysisChoosesTheParallelEngineForALargeGrid) {
  const Triplets a = convgrid3(18, false);
  Run* serial = analyse(a);
  ASSERT_EQ(0, serial->analysed);
  ASSERT_EQ(0, serial->factor->tiled);
  ombhost::hostsetoptionint(u"host.cpucorecount", 4);
  Run* parallel = new Run{Columns(a)};
  runs_.push_back(parallel);
  int32_t status = 0;
  parallel->handle = spssolvernew(pool_, nullptr, &status);
  spssetint(parallel->handle, 0, 4);
  spssetint(parallel->handle, 1, 7);
  spssetint(parallel->handle, 3, 1);
  spssetint(parallel->handle, 8, 1);
  spssetreal(parallel->handle, 13, 1e-12);
  parallel->analysed = spsanalyse(a.n, parallel->cols.nnz(), parallel->cols.start.data(), parallel->cols.len.data(),
                                  parallel->cols.rows.data(), parallel->cols.values.data(), parallel->handle,
                                  &parallel->factor, &parallel->work);
  ASSERT_EQ(0, parallel->analysed);
  ASSERT_EQ(1, parallel->factor->tiled) << parallel->factor->flops << " " << parallel->factor->nthreads << " "
                                        << parallel->factor->flops / (parallel->factor->nnzl + parallel->factor->nnzu);
  ASSERT_GE(parallel->factor->nthreads, 2);
  const int64_t threadsbefore = ombhost::hostlivethreads();
  ASSERT_EQ(0, factor(serial));
  ASSERT_EQ(0, factor(parallel));
  // Every worker's body has ended: the threads only unwind.
  EXPECT_TRUE(ombhost::hostjointhreads(std::chrono::milliseconds(10000)));
  EXPECT_EQ(threadsbefore, ombhost::hostlivethreads());
  const std::vector<double> b = test::randomvector(a.n, 99u);
  std::vector<double> xs = b, xp = b;
  solve(serial, xs);
  solve(parallel, xp);
  const test::OracleResult oracle = test::oraclesolve(a, b, false);
  ASSERT_TRUE(oracle.ok);
  for (int32_t i = 0; i < a.n; ++i) {
    EXPECT_NEAR(xs[i], xp[i], 1e-12 * (1.0 + test::maxabs(xs)));
    EXPECT_NEAR(oracle.x[i], xp[i], 1e-11 * (1.0 + test::maxabs(xs)));
  }
  EXPECT_LE(backwarderror(a, xp, b), 1e-15);
  int32_t count = 0;
  double ls = 0.0, lp = 0.0;
  ASSERT_EQ(0, spsfactorlogdet(serial->factor, serial->work, &count, nullptr, &ls));
  ASSERT_EQ(0, spsfactorlogdet(parallel->factor, parallel->work, &count, nullptr, &lp));
  EXPECT_NEAR(oracle.logabsdet, lp, 1e-10 * std::fabs(oracle.logabsdet));
  EXPECT_NEAR(ls, lp, 1e-10 * std::fabs(ls));
}

// A stop request of the calling task, before the engine starts or while its
// workers run, ends the factorization with 13; every thread it made has
// ended when it returns.
TEST_F(SnfFactorTest, StopRequestEndsTheEngine) {
  // Tiles of 2 on a grid of 2304 unknowns: the run takes far longer than the
  // watcher's pause.
  const Triplets a = test::convdiff(48, 3.0, 2.0);
  for (bool early : {true, false}) {
    SCOPED_TRACE(early ? "stopped before" : "stopped while running");
    Run* r = analyse(a);
    ASSERT_EQ(0, r->analysed);
    maketiled(r->factor, r->work, pool_, 2, 3);
    const int64_t threadsbefore = ombhost::hostlivethreads();
    std::atomic<ZvTask*> task{nullptr};
    std::atomic<bool> sent{false};
    std::atomic<int32_t> code{-1};
    std::thread runner([&] {
      ZvTask* self = zvcurrenttask(ombhost());
      if (early) zvtaskstop(self, 0, 0);
      task.store(self);
      code.store(factor(r));
      // The runner's task lives as long as its thread: keep it until the
      // watcher is done with it.
      while (!early && !sent.load()) std::this_thread::yield();
    });
    if (!early) {
      while (task.load() == nullptr) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      zvtaskstop(task.load(), 0, 0);
      sent.store(true);
    }
    runner.join();
    EXPECT_EQ(13, code.load());
    EXPECT_EQ(-1, r->factor->state);
    EXPECT_TRUE(ombhost::hostjointhreads(std::chrono::milliseconds(10000)));
    EXPECT_EQ(threadsbefore, ombhost::hostlivethreads());
  }
}

// The schedule's dependency lists against the pairs themselves.  For each
// supernode s in the schedule order: the internal entries of its tiles
// (column blocks ascending: the tiles above the diagonal tile, then the
// others, row blocks ascending; then the U tiles), then for every target
// tile X reached by a pair (x, y) of a row x below the diagonal block and a
// U column y of s, cb_s * |A(X)| * |B(X)| entries: for each column block k
// of s, for each source row block a in A(X), |B(X)| copies of L(a, k).
// Targets in the order (supernode, L before U, column block, row block).
// Built once with the work record's free area as scratch and once without
// any; both equal the lists formed from the pairs.
struct TileGeometry {
  int32_t first, width, rows, rb, cb, ub;
  int64_t rowstart;
  std::vector<int32_t> ucols;
  int32_t ltile(int32_t a, int32_t q) const { return q * rb + a; }
  int32_t utile(int32_t i, int32_t b) const { return rb * cb + b * cb + i; }
  int32_t count() const { return rb * cb + cb * ub; }
};

TileGeometry geometryof(const SnfFactor* f, int32_t s) {
  const int32_t b = f->tile;
  auto ceil = [b](int64_t x) { return x >= 1 ? static_cast<int32_t>((x - 1) / b + 1) : 0; };
  TileGeometry g{};
  g.first = f->xsup[s];
  g.width = f->xsup[s + 1] - g.first;
  g.rowstart = f->xlsub[s];
  g.rows = static_cast<int32_t>(f->xlsub[s + 1] - f->xlsub[s]);
  if (f->symratio == 1.0) {
    g.ucols.assign(f->lsub + g.rowstart + g.width, f->lsub + g.rowstart + g.rows);
  } else {
    g.ucols.assign(f->usub + f->xusub[s], f->usub + f->xusub[s + 1]);
  }
  g.rb = ceil(g.rows);
  g.cb = ceil(g.width);
  g.ub = g.ucols.empty() ? 0 : ceil(static_cast<int64_t>(g.ucols.size()));
  return g;
}

std::vector<std::vector<int32_t>> listsfrompairs(const SnfFactor* f) {
  const int32_t block = f->tile;
  std::vector<TileGeometry> geo;
  std::vector<int32_t> firsttask;
  int32_t total = 0;
  for (int32_t s = 0; s < f->nsuper; ++s) {
    geo.push_back(geometryof(f, s));
    firsttask.push_back(total);
    total += geo.back().count();
  }
  std::vector<std::vector<int32_t>> lists(total);
  for (int32_t k = 0; k < f->nsuper; ++k) {
    const int32_t s = static_cast<int32_t>(f->taskorder[k]);
    const TileGeometry& g = geo[s];
    const int32_t base = firsttask[s];
    auto internal = [&](int32_t task, int32_t a, int32_t q, bool ltile) {
      const int32_t upto = !ltile ? a : (a > q ? q - 1 : (a == q ? q - 1 : a));
      for (int32_t j = 0; j <= upto; ++j) lists[task].push_back(base + g.ltile(a, j));
      if (ltile && a > q) lists[task].push_back(base + g.ltile(q, q));
    };
    for (int32_t q = 0; q < g.cb; ++q) {
      for (int32_t a = 0; a < std::min(q, g.rb); ++a) internal(base + g.ltile(a, q), a, q, true);
      for (int32_t a = q; a < g.rb; ++a) internal(base + g.ltile(a, q), a, q, true);
    }
    for (int32_t b = 0; b < g.ub; ++b) {
      for (int32_t i = 0; i < g.cb; ++i) internal(base + g.utile(i, b), i, 0, false);
    }
    // (target supernode, kind, major, minor) -> source row blocks, U blocks
    std::map<std::array<int32_t, 4>, std::pair<std::set<int32_t>, std::set<int32_t>>> targets;
    for (int32_t xp = g.width; xp < g.rows; ++xp) {
      const int32_t x = f->lsub[g.rowstart + xp];
      for (int32_t yp = 0; yp < static_cast<int32_t>(g.ucols.size()); ++yp) {
        const int32_t y = g.ucols[yp];
        const int32_t t = f->colsup[std::min(x, y)];
        const TileGeometry& d = geo[t];
        std::array<int32_t, 4> key{};
        if (y >= d.first && y < d.first + d.width) {
          int32_t pos = 0;
          while (f->lsub[d.rowstart + pos] != x) ++pos;
          key = {t, 0, (y - d.first) / block, pos / block};
        } else {
          const auto pos = static_cast<int32_t>(std::find(d.ucols.begin(), d.ucols.end(), y) - d.ucols.begin());
          EXPECT_LT(pos, static_cast<int32_t>(d.ucols.size()));
          key = {t, 1, pos / block, (x - d.first) / block};
        }
        targets[key].first.insert(xp / block);
        targets[key].second.insert(yp / block);
      }
    }
    for (const auto& [key, sets] : targets) {
      const TileGeometry& d = geo[key[0]];
      const int32_t task = firsttask[key[0]] + (key[1] == 0 ? d.ltile(key[3], key[2]) : d.utile(key[3], key[2]));
      for (int32_t q = 0; q < g.cb; ++q) {
        for (int32_t a : sets.first) {
          for (size_t c = 0; c < sets.second.size(); ++c) lists[task].push_back(base + g.ltile(a, q));
        }
      }
    }
  }
  return lists;
}

TEST_F(SnfFactorTest, ScheduleListsFollowThePairsOfEverySource) {
  const std::vector<Triplets> matrices = {test::convdiff(7, 6.0, -3.0), test::randomsparse(70, 0.06, 77u),
                                          test::arrow(25, 78u), withsingletons(3, 4, 40, 79u)};
  bool sawsymmetric = false, sawgeneral = false, sawmany = false;
  for (const Triplets& a : matrices) {
    for (int32_t b : {2, 3}) {
      for (bool withscratch : {true, false}) {
        SCOPED_TRACE(a.name + " tile " + std::to_string(b) + (withscratch ? " work area" : " no scratch"));
        Run* r = analyse(a);
        ASSERT_EQ(0, r->analysed);
        SnfFactor* f = r->factor;
        f->tiled = 1;
        f->tile = b;
        f->nthreads = 2;
        SnfWork* w = withscratch ? r->work : nullptr;
        ASSERT_EQ(0, spstileindex(pool_, f, nullptr));
        if (f->symratio == 1.0) {
          spsdepcountsym(f, w);
        } else {
          spsdepcount(f, w);
        }
        ASSERT_EQ(0, spsschedorder(pool_, f, w));
        ASSERT_EQ(0, f->symratio == 1.0 ? spsdeplistsym(f, w, pool_) : spsdeplist(f, w, pool_));
        (f->symratio == 1.0 ? sawsymmetric : sawgeneral) = true;
        const std::vector<std::vector<int32_t>> expected = listsfrompairs(f);
        ASSERT_EQ(static_cast<size_t>(f->ntasks), expected.size());
        for (int32_t t = 0; t < f->ntasks; ++t) {
          EXPECT_EQ(expected[t].size(), f->tilecounters[0][t]) << t;
          EXPECT_EQ(expected[t].size(), f->taskcounts[t]) << t;
          const std::vector<int32_t> got(f->tasklists[t], f->tasklists[t] + f->taskcounts[t]);
          EXPECT_EQ(expected[t], got) << t;
          EXPECT_EQ(-1, f->tasklists[t][f->taskcounts[t]]) << t;
          sawmany = sawmany || got.size() >= 12;
        }
        zvpoolfree(pool_, f->tilecounters[0]);
        zvpoolfree(pool_, f->tilecounters);
        f->tilecounters = nullptr;
      }
    }
  }
  EXPECT_TRUE(sawsymmetric);
  EXPECT_TRUE(sawgeneral);
  EXPECT_TRUE(sawmany);
}

// The tile status records: two 64-bit words each.  The engine prepares
// every record's marker word to 3157 and every cursor to 1; a run stopped before its workers start leaves them so,
// a completed run clears every record to {0, 0} and leaves each cursor one
// past the last list value installed (at least 1).
TEST_F(SnfFactorTest, StatusRecordsCarryTheRunMarkerOnlyWhileARunIsOpen) {
  const Triplets a = test::convdiff(9, 6.0, -3.0);
  for (bool early : {true, false}) {
    SCOPED_TRACE(early ? "stopped before the workers" : "completed");
    Run* r = analyse(a);
    ASSERT_EQ(0, r->analysed);
    SnfFactor* f = r->factor;
    maketiled(f, r->work, pool_, 2, 2);
    ASSERT_GT(f->ntasks, 4);
    ASSERT_NE(nullptr, f->taskflags);
    const auto* records = static_cast<const int64_t*>(f->taskrecords[0]);
    int32_t code = -1;
    std::thread runner([&] {
      if (early) zvtaskstop(zvcurrenttask(ombhost()), 0, 0);
      code = factor(r);
    });
    runner.join();
    EXPECT_TRUE(ombhost::hostjointhreads(std::chrono::milliseconds(10000)));
    EXPECT_EQ(early ? 13 : 0, code);
    int32_t moved = 0;
    for (int32_t t = 0; t < f->ntasks; ++t) {
      if (early) {
        EXPECT_EQ(3157, records[2 * t + 1]) << t;
        EXPECT_EQ(1, f->taskflags[t]) << t;
      } else {
        EXPECT_EQ(0, records[2 * t]) << t;
        EXPECT_EQ(0, records[2 * t + 1]) << t;
        EXPECT_GE(f->taskflags[t], 1) << t;
        EXPECT_LE(f->taskflags[t], static_cast<int32_t>(f->taskcounts[t]) + 1) << t;
        moved += f->taskflags[t] > 1 ? 1 : 0;
      }
    }
    // A grid with several supernodes has tiles updated from earlier ones.
    if (!early) {
      EXPECT_GT(moved, 0);
    }
  }
}

// The row-singleton step of the block solve keeps its scratch in the work
// record's free index area (from `intarea` to the end of the index area).
// When that area holds fewer than nrhs doubles, the right-hand sides go in
// slices through what room there is, and the solutions are the same bit for
// bit; nothing past the index area is touched.
TEST_F(SnfFactorTest, BlockSolveScratchComesFromTheFreeIndexArea) {
  const Triplets a = withsingletons(6, 3, 30, 83u);
  Run* r = analyse(a);
  ASSERT_EQ(0, r->analysed);
  ASSERT_EQ(0, factor(r));
  SnfWork* w = r->work;
  ASSERT_GT(r->factor->n - r->factor->nred, r->factor->ncolsing);  // row singletons to solve
  const int32_t nrhs = 7;
  std::vector<double> rhs(static_cast<size_t>(a.n) * nrhs);
  for (int32_t c = 0; c < nrhs; ++c) {
    const std::vector<double> v = test::randomvector(a.n, 120u + c);
    std::copy(v.begin(), v.end(), rhs.begin() + static_cast<size_t>(c) * a.n);
  }
  uint8_t* const end = w->wsbase + w->idxsize;
  uint8_t* const intarea = w->intarea;
  ASSERT_GE(end - intarea, 8 * nrhs);
  auto run = [&](int64_t room) {
    w->intarea = end - 8 * room;
    auto* area = reinterpret_cast<double*>(w->intarea);
    for (int64_t i = 0; i < room; ++i) area[i] = kNaN;
    const std::vector<double> after(reinterpret_cast<const double*>(end), reinterpret_cast<const double*>(end) + 8);
    std::vector<double> b = rhs, y(rhs.size());
    EXPECT_EQ(0, snfmrhssolve(b.data(), nrhs, a.n, r->factor, w, y.data()));
    // The area served as scratch, and nothing behind it moved.
    for (int64_t i = 0; i < std::min<int64_t>(room, nrhs); ++i) EXPECT_FALSE(std::isnan(area[i])) << room << " " << i;
    const std::vector<double> now(reinterpret_cast<const double*>(end), reinterpret_cast<const double*>(end) + 8);
    EXPECT_TRUE(samebits(after, now)) << room;
    return b;
  };
  const std::vector<double> whole = run(nrhs);
  for (int64_t room : {int64_t{0}, int64_t{1}, int64_t{2}, int64_t{3}, int64_t{nrhs + 5}}) {
    EXPECT_TRUE(samebits(whole, run(room))) << room;
  }
  w->intarea = intarea;
  DenseLu dense(a);
  for (int32_t c = 0; c < nrhs; ++c) {
    const std::vector<double> bc(rhs.begin() + static_cast<size_t>(c) * a.n, rhs.begin() + static_cast<size_t>(c + 1) * a.n);
    const std::vector<double> xd = dense.solve(bc);
    for (int32_t i = 0; i < a.n; ++i)
      EXPECT_NEAR(xd[i], whole[i + static_cast<size_t>(c) * a.n], 1e-10 * (1.0 + test::maxabs(xd)));
  }
}

// ---------------------------------------------------------------------------
// GMRES and the plane rotation
// ---------------------------------------------------------------------------
TEST(SnfGivens, Table) {
  struct Case {
    double a, b, c, s, d;
  };
  const Case cases[] = {{3.0, 4.0, 0.6, 0.8, 5.0},   {-3.0, 4.0, -0.6, 0.8, 5.0}, {0.0, 0.0, 1.0, 0.0, 0.0},
                        {0.0, 2.0, 0.0, 1.0, 2.0},   {-2.0, 0.0, -1.0, 0.0, 2.0}};
  for (const Case& k : cases) {
    double a = k.a, b = k.b, c = 0.0, s = 0.0;
    snfgivens(&a, &b, &c, &s);
    EXPECT_NEAR(k.c, c, 3e-16);
    EXPECT_NEAR(k.s, s, 3e-16);
    EXPECT_NEAR(k.d, a, 1e-15);
    EXPECT_EQ(0.0, b);
    // The rotation zeroes b and keeps the length.
    EXPECT_NEAR(0.0, -s * k.a + c * k.b, 1e-15);
  }
  double a = 1e300, b = 1e300, c = 0.0, s = 0.0;
  snfgivens(&a, &b, &c, &s);
  EXPECT_TRUE(std::isfinite(a));
  EXPECT_NEAR(std::sqrt(2.0) * 1e300, a, 1e285);
}

// The exact inverse of a diagonal of powers of two as preconditioner.
int32_t diagonalinverse(int32_t, double* v, SpsSolver*, void* context, double*) {
  const auto* d = static_cast<const std::vector<double>*>(context);
  for (size_t i = 0; i < d->size(); ++i) v[i] /= (*d)[i];
  return 0;
}

class SnfGmresTest : public SnfFactorTest {
 protected:
  SpsSolver* handle() {
    int32_t status = 0;
    SpsSolver* h = spssolvernew(pool_, nullptr, &status);
    handles_.push_back(h);
    return h;
  }
  void TearDown() override {
    for (SpsSolver* h : handles_) spssolverfree(&h);
    SnfFactorTest::TearDown();
  }
  std::vector<SpsSolver*> handles_;
};

TEST_F(SnfGmresTest, EdgeCases) {
  // A = diag(2, 4, 8, 0.5) in compressed columns.
  const std::vector<double> d = {2.0, 4.0, 8.0, 0.5};
  const std::vector<int32_t> starts = {0, 1, 2, 3, 4};
  const std::vector<int32_t> rows = {0, 1, 2, 3};
  const int32_t n = 4;
  std::vector<double> w(3 * n), area(16 * (2 * n + 16 + 3));
  struct Case {
    const char* name;
    std::vector<double> b;
    double tol;
    int32_t code;
  };
  const Case cases[] = {
      {"b = 0 converges at once", {0, 0, 0, 0}, 1e-16, 6},
      {"b = 0 with tol 0 does not", {0, 0, 0, 0}, 0.0, 7},
      // x0 = 0: the first Krylov vector is exact, so the next one vanishes.
      {"breakdown at the first step", {1, 0, 0, 0}, 1e-16, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpsSolver* h = handle();
    spssetreal(h, 20, c.tol);
    std::vector<double> x(n, 0.0);
    const int32_t code = snfgmres(n, 0, starts.data(), rows.data(), d.data(), c.b.data(), 0, 0, 0.3, h,
                                  const_cast<std::vector<double>*>(&d), &diagonalinverse, x.data(), w.data(),
                                  area.data());
    EXPECT_EQ(c.code, code);
    for (double v : x) EXPECT_EQ(0.0, v);  // unchanged
  }
  // A relative residual exactly at the tolerance stops with 7: x = 0 and
  // b = e1 give a relative residual of exactly 1.
  SpsSolver* h = handle();
  spssetreal(h, 20, 1.0);
  std::vector<double> x(n, 0.0);
  const std::vector<double> b = {1, 0, 0, 0};
  EXPECT_EQ(7, snfgmres(n, 0, starts.data(), rows.data(), d.data(), b.data(), 0, 0, 0.3, h,
                        const_cast<std::vector<double>*>(&d), &diagonalinverse, x.data(), w.data(), area.data()));
  EXPECT_EQ(1.0, h->refineresults[0]);
  EXPECT_EQ(8.0, h->refineresults[1]);
}

TEST_F(SnfFactorTest, OrderThreeTakesTheOrderAsItsDimensions) {
  Triplets a;
  a.n = 3;
  const double v[3][3] = {{4.0, 1.0, -1.0}, {2.0, -5.0, 1.0}, {1.0, 1.0, 3.0}};
  for (int32_t i = 0; i < 3; ++i) {
    for (int32_t j = 0; j < 3; ++j) a.add(i, j, v[i][j]);
  }
  Run* r = analyse(a);
  ASSERT_EQ(0, r->analysed);
  ASSERT_EQ(0, factor(r));
  std::vector<double> x = {1.0, 2.0, 3.0};
  const std::vector<double> b = x;
  const int32_t code = solve(r, x);
  EXPECT_TRUE(code == 6 || code == 7);
  EXPECT_EQ(3, r->handle->refineiters);
  EXPECT_LE(backwarderror(a, x, b), 1e-16);
  const std::vector<double> xd = DenseLu(a).solve(b);
  for (int32_t i = 0; i < 3; ++i) EXPECT_NEAR(xd[i], x[i], 1e-15);
}

}  // namespace
}  // namespace omb
