// Dot-product kernels: results against dense products, and the fixed order of
// summation.
#include <gtest/gtest.h>

#include "dla/dla.h"
#include "testutil.h"

namespace {

TEST(DotKernels, OrderOfSummationIsFixed) {
  // Products 1, 1e16, -1e16, 1: in pairs they cancel to 0; left to right the
  // last 1 survives.
  const double x[4] = {1, 1e16, -1e16, 1};
  const double y[4] = {1, 1, 1, 1};
  EXPECT_EQ(omb::dladotv(x, y, 4), 0.0);
  EXPECT_EQ(omb::dladotstride(x, 1, y, 4), 1.0);
  EXPECT_EQ(omb::dladotv(x, y, 1), 1.0);
  EXPECT_EQ(omb::dladotv(x, y, 0), 0.0);
  // A negative stride walks backwards from the first element.
  EXPECT_EQ(omb::dladotstride(x + 3, -1, y, 4), 0.0 + 1.0 - 1e16 + 1e16 + 1.0);
}

TEST(DotKernels, PackedRowKernelsAgreeWithDenseProducts) {
  std::mt19937 gen(3);
  for (int n : {1, 2, 3, 6, 11}) {
    SCOPED_TRACE(n);
    auto fa = dlatest::randomsym(gen, n, 1), fb = dlatest::randomsym(gen, n, 2);
    auto pa = dlatest::pack(fa, n), pb = dlatest::pack(fb, n);
    auto x = dlatest::randommat(gen, 1, 2 * n);
    auto ab = dlatest::matmul(fa, fb, n, n, n);
    for (int i = 0; i < n; ++i) {
      const double* row = pa.data() + omb::dlapackidx(i, 0);
      double ax = 0, axs = 0, ltx = 0;
      for (int k = 0; k < n; ++k) {
        ax += fa[i * n + k] * x[k];
        axs += fa[i * n + k] * x[2 * k];
        if (k >= i) ltx += fa[k * n + i] * x[k];
      }
      EXPECT_NEAR(omb::dlapackrowdot(row, i, x.data(), n), ax, 1e-13);
      EXPECT_NEAR(omb::dlapackrowdotstride(row, i, x.data(), 2, n), axs, 1e-13);
      EXPECT_NEAR(omb::dlapackcoldot(pa.data() + omb::dlapackidx(i, i), i, x.data(), n), ltx, 1e-13);
      for (int j = 0; j < n; ++j) {
        const double* rowb = pb.data() + omb::dlapackidx(j, 0);
        EXPECT_NEAR(omb::dlapackrowrowdot(row, i, rowb, j, n), ab[i * n + j], 1e-12);
      }
    }
    // An index at or past the order makes the row kernel a contiguous product.
    double contiguous = 0;
    for (int k = 0; k < n; ++k) contiguous += pa[k] * x[k];
    EXPECT_NEAR(omb::dlapackrowdot(pa.data(), n + 3, x.data(), n), contiguous, 1e-13);
  }
  const double one[1] = {4};
  const double v[1] = {2};
  EXPECT_EQ(omb::dlapackrowdot(one, 0, v, 1), 8.0);
  EXPECT_EQ(omb::dlapackrowdot(one, 0, v, -1), 0.0);
  EXPECT_EQ(omb::dlapackrowrowdot(one, 0, one, 0, -2), 0.0);
  EXPECT_EQ(omb::dlapackcoldot(one, 0, v, 0), 0.0);
}

}  // namespace
