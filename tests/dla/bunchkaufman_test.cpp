// Bunch-Kaufman factorization: determinant and inertia against LAPACK, and
// the edge table.
#include <gtest/gtest.h>

#include "dla/dla.h"
#include "testutil.h"

namespace {

TEST(BunchKaufman, EdgeTable) {
  struct Case {
    const char* name;
    int n;
    // Lower triangle packed row by row, the diagonal last in each row: diag(1, -2, 0) is 1; 0, -2;
    // 0, 0, 0.
    std::vector<double> a;
    double tol;
    int count;
    // Determinant as mantissa and power of ten, then the counts of positive, negative and zero
    // pivots: 250 gives 2.5, 2 and one positive. A zero pivot makes both determinant entries 0,
    // while the underflow row still counts its pivot as positive.
    std::vector<double> result;
    std::vector<int32_t> pivots;
  };
  const Case cases[] = {
      {"empty", 0, {}, 0, 0, {1, 0, 0, 0, 0}, {}},
      {"single 250", 1, {250}, 0, 0, {2.5, 2, 1, 0, 0}, {0}},
      {"single zero", 1, {0}, 0, 1, {0, 0, 0, 0, 1}, {0}},
      {"2x2 block", 2, {0, 1, 0}, 0, 0, {-1, 0, 1, 1, 0}, {-1, -1}},
      {"diag(1, -2, 0)", 3, {1, 0, -2, 0, 0, 0}, 0, 1, {0, 0, 1, 1, 1}, {0, 1, 2}},
      {"small pivot below tol", 2, {3, 0, 1e-9}, 1e-6, 1, {0, 0, 1, 0, 1}, {0, 1}},
      {"determinant underflows", 1, {1e-309}, 0, 0, {0, 1, 1, 0, 0}, {0}},
      {"interchange 1x1", 2, {1, 4, 8}, 0, 0, {-8, 0, 1, 1, 0}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fillers -9 and -99 expose entries the routine leaves unwritten; even order 0 must write
    // its result, determinant 1 and no pivots.
    std::vector<double> a = c.a, result(5, -9);
    std::vector<int32_t> piv(c.n, -99);
    EXPECT_EQ(omb::dlabkinertia(c.n, c.tol, result.data(), a.data(), piv.data()), c.count);
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(result[i], c.result[i], 1e-13) << i;
    EXPECT_EQ(piv, c.pivots);
  }
}

TEST(BunchKaufman, TiesPickTheSmallestColumn) {
  // Row 2 couples equally to rows 0 and 1 and dominates its diagonal: the
  // interchange (or 2x2 partner) is row 0.
  std::vector<double> a = {0, 0, 0, 5, 5, 0.1};
  std::vector<int32_t> piv(3);
  omb::dlabkinertia(3, 0, nullptr, a.data(), piv.data());
  // In a 2x2 block -1 stands for row 0, as 0 itself would read as a 1x1 step on row 0.
  EXPECT_EQ(piv[2], -1);
  EXPECT_EQ(piv[1], -1);
}

TEST(BunchKaufman, DeterminantAndInertiaAgreeWithLapack) {
  std::mt19937 gen(77);
  for (int trial = 0; trial < 30; ++trial) {
    const int n = 1 + trial % 12;
    const int kind = trial % 3;
    SCOPED_TRACE(testing::Message() << "n=" << n << " kind=" << kind);
    auto full = dlatest::randomsym(gen, n, kind);
    auto packed = dlatest::pack(full, n);
    std::vector<double> result(5);
    std::vector<int32_t> piv(n);
    const double tol = 1e-9;
    const int32_t count = omb::dlabkinertia(n, tol, result.data(), packed.data(), piv.data());
    // Oracle: eigenvalue signs for the inertia, LU for the determinant.
    std::vector<double> e = full, w(n), work(8 * n);
    int info, lwork = 8 * n;
    // dsyev overwrites its input, hence the copy e, and returns the eigenvalues in ascending
    // order, so the largest magnitude is at one of the two ends. By Sylvester's law the pivots
    // have the same numbers of each sign.
    dsyev_("N", "U", &n, e.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
    const double scale = std::max(std::fabs(w[0]), std::fabs(w[n - 1]));
    int pos = 0, neg = 0, zero = 0;
    for (double v : w) {
      if (std::fabs(v) <= 1e-8 * scale) ++zero;
      else if (v > 0) ++pos;
      else ++neg;
    }
    EXPECT_EQ(result[2], pos);
    EXPECT_EQ(result[3], neg);
    EXPECT_EQ(result[4], zero);
    EXPECT_EQ(count > 0, zero > 0);
    if (zero == 0) {
      std::vector<double> lu = full;
      std::vector<int> ipiv(n);
      dgetrf_(&n, &n, lu.data(), &n, ipiv.data(), &info);
      double det = 1;
      // ipiv is 1-based, and an entry other than i + 1 is a row interchange that flips the sign.
      // For (0, 1; 1, 0) ipiv is (2, 2): only the first step swaps, and the determinant is -1 * 1
      // * 1 = -1.
      for (int i = 0; i < n; ++i) det *= (ipiv[i] != i + 1 ? -1 : 1) * lu[i * n + i];
      EXPECT_NEAR(result[0] * std::pow(10.0, result[1]), det, 1e-11 * std::fabs(det));
      EXPECT_GE(std::fabs(result[0]), 1.0);
      EXPECT_LT(std::fabs(result[0]), 10.0);
    } else {
      EXPECT_EQ(result[0], 0.0);
    }
    // A negative pivot entry marks both rows of a 2x2 block.
    for (int i = 0; i < n; ++i)
      if (piv[i] < 0) {
        const bool paired = (i > 0 && piv[i - 1] == piv[i]) || (i + 1 < n && piv[i + 1] == piv[i]);
        EXPECT_TRUE(paired) << i;
      }
  }
}

}  // namespace
