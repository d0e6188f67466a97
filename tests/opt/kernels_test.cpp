// The dot kernels that the optimizer's inner steps sum with: the grouping of
// the products (which decides the last bits of every step) and the packed row
// and column walks.
#include <gtest/gtest.h>

#include "dla/dla.h"

namespace {

TEST(OptimizerKernels, PairwiseGroupingOfTheContiguousProduct) {
  // Pairs first: (-1e16 + 1e16) + 1 = 1, where -1e16 + (1e16 + 1) = 0 and a
  // left-to-right sum of (1e16, 1, -1e16, 1) keeps the last 1.
  const double x[4] = {-1e16, 1e16, 1, 0};
  const double ones[4] = {1, 1, 1, 1};
  EXPECT_EQ(omb::dladotv(x, ones, 3), 1.0);
  const double y[4] = {1e16, 1, -1e16, 1};
  EXPECT_EQ(omb::dladotv(y, ones, 4), 0.0);
  EXPECT_EQ(omb::dladotstride(y, 1, ones, 4), 1.0);
  EXPECT_EQ(omb::dladotv(y, ones, 1), 1e16);
}

TEST(OptimizerKernels, PackedRowAndColumnWalks) {
  // A[k] = k in packed storage of order 4; x picks the positions read.
  double a[10];
  for (int k = 0; k < 10; ++k) a[k] = k;
  const double x[4] = {1, 10, 100, 1000};
  struct Case {
    const char* name;
    double got;
    double expected;
  };
  const Case cases[] = {
      {"row 0 reads positions 0, 1, 3, 6", omb::dlapackrowdot(a, 0, x, 4), 0 + 1 * 10 + 3 * 100 + 6 * 1000},
      {"row 1 reads positions 1, 2, 4, 7", omb::dlapackrowdot(a + 1, 1, x, 4), 1 + 2 * 10 + 4 * 100 + 7 * 1000},
      {"row 3 is contiguous", omb::dlapackrowdot(a + 6, 3, x, 4), 6 + 7 * 10 + 8 * 100 + 9 * 1000},
      {"index past the order: contiguous", omb::dlapackrowdot(a, 7, x, 4), 0 + 1 * 10 + 2 * 100 + 3 * 1000},
      {"column 0 of L: positions 0, 1, 3, 6", omb::dlapackcoldot(a, 0, x, 4), 0 + 1 * 10 + 3 * 100 + 6 * 1000},
      {"last column of L: its diagonal", omb::dlapackcoldot(a + 9, 3, x, 4), 9 * 1000},
      {"no count: row", omb::dlapackrowdot(a, 0, x, 0), 0},
      {"negative count: row", omb::dlapackrowdot(a, 0, x, -2), 0},
      {"negative count: column", omb::dlapackcoldot(a, 0, x, -1), 0},
      {"negative count: row by row", omb::dlapackrowrowdot(a, 0, a, 0, -3), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.expected);
  }
}

}  // namespace
