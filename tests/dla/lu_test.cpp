// Dense LU: determinant, pivots and solves against LAPACK.
#include <gtest/gtest.h>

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
