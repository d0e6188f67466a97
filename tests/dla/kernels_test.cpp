// Vector and packed kernels.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "dla/dla.h"
#include "testutil.h"

namespace {

// Checks the vector and packed-matrix kernels against hand-computed values and dense reference
// products. Small tables cover edge cases such as order zero, strides and extreme magnitudes;
// seeded random matrices cover general input. Packed results are located through dlapackidx or
// built with the test helpers' pack, so the tests depend on both using the same row-by-row
// lower-triangle layout.
const double kMissing = std::bit_cast<double>(uint64_t{0xFFFFD10000000000u});
// Both constants are NaNs that differ only in their payload bits, so comparing with == can never
// recognize them.
const double kMissingA = std::bit_cast<double>(uint64_t{0xFFFFBE0000000000u});

TEST(PackRank1, AddsScaledOuterProductOrRefuses) {
  struct Case {
    const char* name;
    std::vector<double> x;
    double alpha;
    int expect;
  };
  // A return of 1 means the update was made; 0 means it was refused, for a zero factor or a
  // missing value, and the matrix must be unchanged.
  const Case cases[] = {
      {"update", {1, 0, 2, -1}, 0.25, 1},
      {"zero alpha", {1, 0, 2, -1}, 0.0, 0},
      {"missing x", {1, kMissing, 2, -1}, 0.25, 0},
      {"letter-missing x", {1, 0, kMissingA, -1}, 0.25, 0},
      {"missing alpha", {1, 0, 2, -1}, kMissing, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> a(10);
    for (int k = 0; k < 10; ++k) a[k] = k + 0.5;
    const std::vector<double> before = a;
    EXPECT_EQ(omb::dlapackrank1(c.x.data(), 4, c.alpha, a.data()), c.expect);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j <= i; ++j) {
        const int64_t p = omb::dlapackidx(i, j);
        // In the first case entry (2, 0) lies at position 3 and gains 0.25 * 2 * 1 = 0.5, going
        // from 3.5 to 4.
        const double add = c.expect ? c.alpha * c.x[i] * c.x[j] : 0.0;
        EXPECT_DOUBLE_EQ(a[p], before[p] + add) << i << "," << j;
      }
  }
  double x[1] = {1};
  // Order zero counts as success, and the null matrix is acceptable because there is nothing to
  // update.
  EXPECT_EQ(omb::dlapackrank1(x, 0, 1.0, nullptr), 1);
}

TEST(Norm2, ScaledAgainstOverflowAndUnderflow) {
  struct Case {
    const char* name;
    std::vector<double> x;
    int stride;
    int n;
    double expect;
  };
  // Squaring 1e200 would overflow and squaring 3e-200 would give zero, so a plain sum of squares
  // fails these rows.
  const Case cases[] = {
      {"3-4-5", {3, 4}, 1, 2, 5},
      {"huge and tiny", {1e200, 1e-200, 1e180}, 1, 3, 1e200},
      {"all tiny", {3e-200, 4e-200}, 1, 2, 5e-200},
      {"zeros", {0, 0, 0, 0, 0}, 1, 5, 0},
      {"stride 2", {3, 100, 4}, 2, 2, 5},
      {"empty", {}, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tolerance is relative, so it becomes zero for the zero and empty vectors, which must
    // give exactly 0.
    EXPECT_NEAR(omb::dlanorm2(c.n, c.stride, c.x.data()), c.expect, 1e-15 * c.expect);
  }
  std::mt19937 gen(7);
  for (int t = 0; t < 20; ++t) {
    auto x = dlatest::randommat(gen, 1, 37);
    long double sum = 0;
    for (double v : x) sum += static_cast<long double>(v) * v;
    EXPECT_NEAR(omb::dlanorm2(37, 1, x.data()), std::sqrt(static_cast<double>(sum)), 1e-14);
  }
}

TEST(SmallKernels, EdgeTable) {
  double x[1] = {1}, y[1] = {0};
  omb::dlarot(x, 1, y, 1, 1, 0.6, 0.8);
  EXPECT_DOUBLE_EQ(x[0], 0.6);
  EXPECT_DOUBLE_EQ(y[0], -0.8);
  const double v[3] = {1, 9, -3};
  // The stride comes before the count: stride 2 with two entries reads 1 and -3 and skips the 9.
  EXPECT_EQ(omb::dlamaxabsinc(v, 2, 2), 3.0);
  EXPECT_EQ(omb::dlamaxabsinc(v, 2, 1), 1.0);
  const double a1[1] = {2}, b1[1] = {3};
  EXPECT_EQ(omb::dlapacktrace(a1, b1, 1), 6.0);
  const double w[3] = {2, 3, 4};
  EXPECT_EQ(omb::dladotw(v, v, w, 3), 2 + 243 + 36);
  EXPECT_EQ(omb::dlavsum(v, 3), 7.0);
  double s[3];
  omb::dlavscale(s, v, 3, -2.0);
  EXPECT_EQ(s[2], 6.0);
}

TEST(PackedKernels, TraceDiagsumAndTriangularProductAgreeWithDenseProducts) {
  std::mt19937 gen(11);
  for (int n : {1, 2, 5, 9}) {
    SCOPED_TRACE(n);
    auto fa = dlatest::randomsym(gen, n, 1), fb = dlatest::randomsym(gen, n, 0);
    auto pa = dlatest::pack(fa, n), pb = dlatest::pack(fb, n);
    auto ab = dlatest::matmul(fa, fb, n, n, n);
    double trace = 0, diag = 0;
    for (int i = 0; i < n; ++i) { trace += ab[i * n + i]; diag += fa[i * n + i]; }
    // Packed storage holds each off-diagonal pair once, yet the trace of the product needs it
    // twice, as the dense sum has it.
    EXPECT_NEAR(omb::dlapacktrace(pa.data(), pb.data(), n), trace, 1e-12 * (1 + std::fabs(trace)));
    EXPECT_NEAR(omb::dlapackdiagsum(pa.data(), n), diag, 1e-13);
    // Lower triangle of fa times a dense n by 3 block.
    const int m = 3;
    auto bmat = dlatest::randommat(gen, n, m);
    // The same packed array now stands for a lower triangular matrix, so the mirrored upper half
    // is cleared in the dense reference.
    dlatest::Mat low(fa);
    for (int i = 0; i < n; ++i)
      for (int j = i + 1; j < n; ++j) low[i * n + j] = 0;
    auto expect = dlatest::matmul(low, bmat, n, n, m);
    std::vector<double> out(n * m, -1);
    omb::dlapacktrimul(pa.data(), bmat.data(), out.data(), n, m);
    EXPECT_LT(dlatest::maxdiff(out, expect), 1e-12);
  }
}

}  // namespace
