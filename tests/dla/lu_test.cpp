// Dense LU: determinant, pivots and solves against LAPACK.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "dla/dla.h"
#include "testutil.h"

namespace {

TEST(LuFactor, EdgeTable) {
  struct Case {
    const char* name;
    int n;
    std::vector<double> a;
    double tol;
    int count;
    std::vector<double> det;
    std::vector<int32_t> pivots;
  };
  const Case cases[] = {
      {"single", 1, {-0.05}, 0, 0, {-5, -2}, {0}},
      {"single zero", 1, {1e-20}, 1e-16, 1, {0, 0}, {0}},
      {"swap", 2, {0, 1, 1, 0}, 0, 0, {-1, 0}, {1, 1}},
      {"ties: upper row wins", 2, {2, 1, -2, 3}, 0, 0, {8, 0}, {0, 1}},
      {"all-tol column counted once", 3, {0, 1, 2, 1e-18, 3, 4, 0, 5, 7}, 1e-16, 1, {0, 0}, {1, 2, 2}},
      {"tiny product kept in the power", 2, {1e-200, 0, 0, 1e-200}, 0, 0, {1, -400}, {0, 1}},
      {"pivot product underflows", 2, {2, 0, 0, 1e-309}, 0, 0, {0, 1}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> a = c.a, det(2, -9);
    std::vector<int32_t> piv(c.n, -9);
    EXPECT_EQ(omb::dlalufactor(c.n, c.n, c.tol, det.data(), a.data(), piv.data()), c.count);
    EXPECT_NEAR(det[0], c.det[0], 1e-13);
    EXPECT_EQ(det[1], c.det[1]);
    EXPECT_EQ(piv, c.pivots);
  }
}

TEST(LuFactor, AgreesWithLapackAndSolvesBothWays) {
  std::mt19937 gen(31);
  for (int trial = 0; trial < 20; ++trial) {
    const int n = 1 + trial % 10;
    const int lda = n + trial % 3;
    SCOPED_TRACE(testing::Message() << "n=" << n << " lda=" << lda);
    auto dense = dlatest::randommat(gen, n, n);
    std::vector<double> a(n * lda, 123.0);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) a[i * lda + j] = dense[i * n + j];
    std::vector<double> det(2);
    std::vector<int32_t> piv(n);
    ASSERT_EQ(omb::dlalufactor(n, lda, 1e-300, det.data(), a.data(), piv.data()), 0);
    // LAPACK on the column-major copy (the transpose of the row-major array).
    std::vector<double> col(n * n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) col[j * n + i] = dense[i * n + j];
    std::vector<int> ipiv(n);
    int info;
    dgetrf_(&n, &n, col.data(), &n, ipiv.data(), &info);
    double ref = 1;
    for (int i = 0; i < n; ++i) {
      ref *= (ipiv[i] != i + 1 ? -1 : 1) * col[i * n + i];
      EXPECT_EQ(piv[i], ipiv[i] - 1);
    }
    EXPECT_NEAR(det[0] * std::pow(10.0, det[1]), ref, 1e-12 * std::fabs(ref));
    // Two right-hand sides: b = A e_r and b = A' e_r come back as e_r.
    const int nrhs = 2, ldb = 3;
    for (int trans : {0, 1}) {
      std::vector<double> b(n * ldb, 55.0);
      for (int r = 0; r < nrhs; ++r)
        for (int i = 0; i < n; ++i) {
          const int unit = (r * 3) % n;
          b[i * ldb + r] = trans ? dense[unit * n + i] : dense[i * n + unit];
        }
      EXPECT_EQ(omb::dlalusolve(trans, n, nrhs, lda, ldb, a.data(), b.data(), piv.data()), nrhs);
      for (int r = 0; r < nrhs; ++r)
        for (int i = 0; i < n; ++i) EXPECT_NEAR(b[i * ldb + r], i == (r * 3) % n ? 1.0 : 0.0, 1e-11);
      EXPECT_EQ(b[2], 55.0);  // the column past nrhs is untouched
    }
  }
}

// Gaussian elimination as written column by column: pivot search, interchange
// from column k on, multipliers negated through one reciprocal per step, one
// column update after another.
int32_t plainlu(int n, int lda, double tol, std::vector<double>& a, std::vector<int32_t>& piv) {
  auto at = [&](int i, int j) -> double& { return a[static_cast<size_t>(i) * lda + j]; };
  int32_t zeros = 0;
  for (int k = 0; k + 1 < n; ++k) {
    int l = k;
    for (int i = k + 1; i < n; ++i)
      if (std::fabs(at(i, k)) > std::fabs(at(l, k))) l = i;
    piv[k] = l;
    if (std::fabs(at(l, k)) <= tol) {
      ++zeros;
      continue;
    }
    for (int j = k; j < n; ++j) std::swap(at(l, j), at(k, j));
    const double s = -1.0 / at(k, k);
    for (int i = k + 1; i < n; ++i) at(i, k) *= s;
    for (int j = k + 1; j < n; ++j)
      for (int i = k + 1; i < n; ++i) at(i, j) = at(i, k) * at(k, j) + at(i, j);
  }
  piv[n - 1] = n - 1;
  if (std::fabs(at(n - 1, n - 1)) <= tol) ++zeros;
  return zeros;
}

// The same pivots, zero-pivot count and factors (multipliers where each step
// computed them, entries past the order left alone) as plain elimination.
// Up to one column block (96) every entry is rounded as there, bit for bit;
// larger orders sum each entry's updates in another order, within rounding.
// Zero columns put zero pivots inside a block, on a block's first column and
// in the trailing part.
TEST(LuFactor, LargeOrdersMatchPlainElimination) {
  struct Case {
    const char* name;
    int n;
    int pad;
    std::vector<int> zero_columns;
  };
  const Case cases[] = {
      {"one block, exact", 96, 3, {40}},
      {"one past a block", 97, 0, {}},
      {"several blocks, padded rows", 300, 5, {}},
      {"zero pivots in and between blocks", 260, 2, {3, 96, 97, 150, 259}},
      {"zero pivot in the last column only", 193, 1, {192}},
  };
  std::mt19937 gen(77);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = c.n, lda = n + c.pad;
    auto dense = dlatest::randommat(gen, n, n);
    for (int z : c.zero_columns)
      for (int i = 0; i < n; ++i) dense[static_cast<size_t>(i) * n + z] = 0.0;
    std::vector<double> a(static_cast<size_t>(n) * lda, 321.0);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) a[static_cast<size_t>(i) * lda + j] = dense[static_cast<size_t>(i) * n + j];
    auto ref = a;
    std::vector<int32_t> piv(n, -9), refpiv(n, -9);
    std::vector<double> det(2, -9);
    const int32_t count = omb::dlalufactor(n, lda, 1e-14, det.data(), a.data(), piv.data());
    EXPECT_EQ(count, plainlu(n, lda, 1e-14, ref, refpiv));
    EXPECT_EQ(count, static_cast<int32_t>(c.zero_columns.size()));
    EXPECT_EQ(piv, refpiv);
    double worst = 0.0;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < lda; ++j) {
        const size_t at = static_cast<size_t>(i) * lda + j;
        if (j >= n) {
          ASSERT_EQ(a[at], 321.0) << "padding touched at row " << i;
          continue;
        }
        worst = std::max(worst, std::fabs(a[at] - ref[at]) / (1.0 + std::fabs(ref[at])));
      }
    // Growth is modest on these matrices; the factors differ only by the
    // order in which each entry's updates were summed.
    if (n <= 96)
      EXPECT_EQ(worst, 0.0);
    else
      EXPECT_LT(worst, 1e-11);
    if (count == 0) {
      EXPECT_NE(det[0], 0.0);
    } else {
      EXPECT_EQ(det[0], 0.0);
      EXPECT_EQ(det[1], 0.0);
    }
  }
}

// A nonsingular large system solved both ways through the factors, and its
// pivots against LAPACK's.
TEST(LuFactor, LargeOrderSolvesAndPivotsAsLapack) {
  std::mt19937 gen(5);
  const int n = 250, lda = n;
  auto dense = dlatest::randommat(gen, n, n);
  auto a = dense;
  std::vector<int32_t> piv(n);
  std::vector<double> det(2);
  ASSERT_EQ(omb::dlalufactor(n, lda, 1e-300, det.data(), a.data(), piv.data()), 0);
  std::vector<double> col(static_cast<size_t>(n) * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) col[static_cast<size_t>(j) * n + i] = dense[static_cast<size_t>(i) * n + j];
  std::vector<int> ipiv(n);
  int info;
  dgetrf_(&n, &n, col.data(), &n, ipiv.data(), &info);
  double logdet = 0.0;
  int sign = 1;
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(piv[i], ipiv[i] - 1) << "step " << i;
    const double d = col[static_cast<size_t>(i) * n + i];
    logdet += std::log10(std::fabs(d));
    sign *= (d < 0) != (ipiv[i] != i + 1) ? -1 : 1;
  }
  EXPECT_NEAR(det[1] + std::log10(std::fabs(det[0])), logdet, 1e-10);
  EXPECT_EQ(det[0] < 0 ? -1 : 1, sign);
  for (int trans : {0, 1}) {
    // b = A x (or A' x) for a known x.
    std::vector<double> x(n), b(n, 0.0);
    for (int i = 0; i < n; ++i) x[i] = std::sin(1.0 + i);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        b[i] += (trans ? dense[static_cast<size_t>(j) * n + i] : dense[static_cast<size_t>(i) * n + j]) * x[j];
    EXPECT_EQ(omb::dlalusolve(trans, n, 1, lda, 1, a.data(), b.data(), piv.data()), 1);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(b[i], x[i], 1e-9) << "trans " << trans << " row " << i;
  }
}

TEST(LuSolve, NothingToSolve) {
  std::vector<double> a = {2, 0, 0, 0}, b = {1, 1};
  std::vector<int32_t> piv = {0, 1};
  EXPECT_EQ(omb::dlalusolve(0, 2, 0, 2, 1, a.data(), b.data(), piv.data()), 0);
  // A zero diagonal (a factorization that reported a zero pivot) solves nothing.
  EXPECT_EQ(omb::dlalusolve(0, 2, 1, 2, 1, a.data(), b.data(), piv.data()), 0);
  EXPECT_EQ(b[0], 1.0);
  EXPECT_EQ(b[1], 1.0);
}

}  // namespace
