// Packed index, the floating-point guard and the BLAS vector wrappers.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include <cfenv>
#include <climits>
#include <cmath>
#include <limits>

#include "dla/dla.h"
#include "testutil.h"

namespace {

using dlatest::RaiseRecorder;

// Checks the mapping between a row and column pair and its place in packed lower-triangle storage,
// the results of the vector wrappers, and the floating-point conditions those wrappers report. The
// index tests compare known positions, then run the mapping both ways. The wrapper tests compare
// results with plain loops, exactly where the inputs allow it. The guard tests provoke overflow or
// invalid operations while a RaiseRecorder is alive and compare its codes with an exact list, so a
// missing or repeated report fails. Vector length matters, because the axpy forms handle one or
// two entries directly, without the guarded BLAS call.
TEST(PackedIndex, KnownPositionsAndSymmetry) {
  struct Case { int64_t i, j, pos; };
  const Case cases[] = {{0, 0, 0}, {1, 0, 1}, {0, 1, 1}, {2, 2, 5}, {5, 3, 18}, {3, 5, 18}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.i << "," << c.j);
    EXPECT_EQ(omb::dlapackidx(c.i, c.j), c.pos);
  }
}

TEST(PackedIndex, RowsStayContiguousPastTheSigned32BitLimit) {
  // Row i+1 starts right after the diagonal of row i, also for orders where a
  // 32-bit product would wrap.
  for (int64_t i = 46335; i < 46400; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(omb::dlapackidx(i + 1, 0), omb::dlapackidx(i, i) + 1);
  }
  // 46341 * 46342 no longer fits a signed 32-bit product; the index still grows.
  EXPECT_EQ(omb::dlapackidx(46340, 46340), 1073767310);
  // Row 46341 starts at 46341 * 46342 / 2 = 1073767311 and its diagonal lies 46341 further on. The
  // position still fits 32 bits; the product before halving does not.
  EXPECT_EQ(omb::dlapackidx(46341, 46341), 1073813652);
  // The column exceeds the row, so the pair is mirrored: 70000 * 70001 / 2 + 0. Here the position
  // itself is past INT32_MAX, so the result type must be 64 bits wide too.
  EXPECT_EQ(omb::dlapackidx(0, 70000), 2450035000);
  EXPECT_GT(omb::dlapackidx(70000, 70000), int64_t{INT32_MAX});
}

TEST(PackedIndex, RowColInvertsTheIndex) {
  struct Case { int64_t k; int32_t row, col; };
  const Case cases[] = {{0, 0, 0}, {1, 1, 0}, {2, 1, 1}, {3, 2, 0}, {5, 2, 2}, {6, 3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.k);
    int32_t row = -1, col = -1;
    // The outputs are passed column first, whereas dlapackidx is called row first; both are
    // int32_t, so the compiler would not notice a swap.
    omb::dlapackrowcol(c.k, &col, &row);
    EXPECT_EQ(row, c.row);
    EXPECT_EQ(col, c.col);
  }
  for (int64_t k = 0; k < 200000; k += 7) {
    int32_t row, col;
    omb::dlapackrowcol(k, &col, &row);
    // This check is needed besides the round trip: the index is symmetric, so swapped outputs
    // would still map back to k.
    ASSERT_LE(col, row);
    ASSERT_EQ(omb::dlapackidx(row, col), k);
  }
}

TEST(BlasWrappers, NonPositiveCountsChangeNothing) {
  for (int32_t n : {0, -1, -5}) {
    SCOPED_TRACE(n);
    double x[3] = {1, 2, 3}, y[3] = {4, 5, 6}, z[3] = {7, 8, 9};
    omb::dlavadd(z, x, y, n);
    // The factor 2.0 would make a processed entry visible: z[0] would become 1 + 2 * 4 = 9 instead
    // of staying 7.
    omb::dlavaxpy(z, x, y, n, 2.0);
    omb::dlavaxpy(x, x, y, n, 2.0);
    omb::dlaaxpy(y, x, n, 2.0);
    omb::dlaaxpyinc(y, 1, x, 1, n, 2.0);
    EXPECT_EQ(z[0], 7);
    EXPECT_EQ(x[0], 1);
    EXPECT_EQ(y[0], 4);
    EXPECT_EQ(omb::dladot(x, y, n), 0.0);
    EXPECT_EQ(omb::dladotinc(x, 1, y, 1, n), 0.0);
    EXPECT_EQ(omb::dlaasum(x, 1, n), 0.0);
    EXPECT_EQ(omb::dlamaxabsidx(x, n), 0);
    EXPECT_EQ(omb::dlamaxabs(x, n), 0.0);
  }
}

TEST(BlasWrappers, AxpyFormsAgreeWithElementwiseDefinition) {
  // Lengths 1 and 2 take the direct path, longer ones go through BLAS.
  for (int32_t n : {1, 2, 3, 17}) {
    SCOPED_TRACE(n);
    // The -99 fill exposes any entry of the separate destination that is not written.
    std::vector<double> x(n), y(n), z(n, -99.0);
    for (int i = 0; i < n; ++i) { x[i] = 0.5 * i - 1.0; y[i] = 1.0 / (i + 1.0); }
    omb::dlavaxpy(z.data(), x.data(), y.data(), n, 3.0);
    std::vector<double> inplace = x;
    // Destination and first operand are the same array here, so each entry must be read before it
    // is overwritten.
    omb::dlavaxpy(inplace.data(), inplace.data(), y.data(), n, 3.0);
    std::vector<double> sum = x;
    omb::dlavadd(sum.data(), sum.data(), y.data(), n);
    for (int i = 0; i < n; ++i) {
      EXPECT_DOUBLE_EQ(z[i], x[i] + 3.0 * y[i]);
      EXPECT_DOUBLE_EQ(inplace[i], x[i] + 3.0 * y[i]);
      EXPECT_DOUBLE_EQ(sum[i], x[i] + y[i]);
    }
    // The two dot products may add their terms in different orders, hence a tolerance rather than
    // equality.
    EXPECT_NEAR(omb::dladot(x.data(), y.data(), n), omb::dladotv(x.data(), y.data(), n), 1e-14);
  }
}

// Every form of the scaled addition does one multiplication and one
// addition per entry: contiguous vectors of any length, apart or the same
// array, give exactly x + alpha * y.
TEST(BlasWrappers, ScaledAdditionIsExactPerEntryAtEveryLength) {
  for (int32_t n : {5, 64, 1001}) {
    SCOPED_TRACE(n);
    std::vector<double> x(n), y(n);
    for (int i = 0; i < n; ++i) {
      x[i] = std::sin(0.37 * i) * 1e3;
      y[i] = 1.0 / (i + 3.0);
    }
    // 0.1 has no exact binary form, so the products generally need rounding and the exact
    // comparisons below catch a difference in the last bit.
    const double alpha = 0.1;
    std::vector<double> apart(n, 0.0), inplace = x, viaaxpy = x;
    omb::dlavaxpy(apart.data(), x.data(), y.data(), n, alpha);
    omb::dlavaxpy(inplace.data(), inplace.data(), y.data(), n, alpha);
    // dlaaxpy adds into its first argument, so viaaxpy has to start as a copy of x to end as x +
    // alpha * y.
    omb::dlaaxpy(viaaxpy.data(), y.data(), n, alpha);
    for (int i = 0; i < n; ++i) {
      const double want = x[i] + alpha * y[i];
      ASSERT_EQ(apart[i], want) << i;
      ASSERT_EQ(inplace[i], want) << i;
      ASSERT_EQ(viaaxpy[i], want) << i;
    }
  }
}

TEST(BlasWrappers, ZeroAndNaNAlpha) {
  double x[4] = {1, 2, 3, 4}, y[4] = {5, 6, 7, 8}, z[4] = {0, 0, 0, 0};
  omb::dlavaxpy(z, x, y, 4, 0.0);  // separate destination: a copy of x
  for (int i = 0; i < 4; ++i) EXPECT_EQ(z[i], x[i]);
  omb::dlavaxpy(x, x, y, 4, 0.0);  // in place: unchanged
  EXPECT_EQ(x[3], 4.0);
  RaiseRecorder recorder;
  // A NaN factor must not be taken for zero and skipped: it has to reach the entries at both ends.
  // The recorder is alive during the call, but its codes are not compared here.
  omb::dlavaxpy(x, x, y, 4, std::numeric_limits<double>::quiet_NaN());
  EXPECT_TRUE(std::isnan(x[0]) && std::isnan(x[3]));
}

TEST(BlasWrappers, StridedAxpyOfTwoTouchesOnlyItsTargets) {
  double y[7] = {0, 0, 0, 0, 0, 0, 0};
  const double x[2] = {1, 2};
  // Stride 3 on y and 1 on x: y[0] gains 10 * 1 and y[3] gains 10 * 2, while the entries between
  // them stay zero.
  omb::dlaaxpyinc(y, 3, x, 1, 2, 10.0);
  const double expect[7] = {10, 0, 0, 20, 0, 0, 0};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(y[i], expect[i]) << i;
}

// The vector kernels with unit and other strides, every length through the
// unrolled part and its tail, against plain loops on small integers (exact,
// so any order of summation gives the same value).
TEST(BlasWrappers, StridedDotAxpyAndAbsSumAgreeWithPlainLoops) {
  for (int32_t n = 1; n <= 11; ++n) {
    for (const auto& [incx, incy] : {std::pair<int32_t, int32_t>{1, 1}, {2, 3}, {3, 1}}) {
      SCOPED_TRACE(testing::Message() << "n " << n << " incx " << incx << " incy " << incy);
      std::vector<double> x(static_cast<size_t>(n * incx)), y(static_cast<size_t>(n * incy));
      // With n 2, incx 2 and incy 3, x is {1, -2, 3, -4} and y is {-2, -1, 0, 1, 2, -2}. The dot
      // product is 1 * -2 + 3 * 1 = 1 and the absolute sum is 1 + 3 = 4.
      for (size_t i = 0; i < x.size(); ++i) x[i] = (i % 2 ? -1.0 : 1.0) * double(i + 1);
      for (size_t i = 0; i < y.size(); ++i) y[i] = double(i % 5) - 2.0;
      double dot = 0.0, asum = 0.0;
      for (int32_t i = 0; i < n; ++i) {
        dot += x[size_t(i * incx)] * y[size_t(i * incy)];
        asum += std::fabs(x[size_t(i * incx)]);
      }
      EXPECT_EQ(omb::dladotinc(x.data(), incx, y.data(), incy, n), dot);
      EXPECT_EQ(omb::dlaasum(x.data(), incx, n), asum);
      std::vector<double> want = y;
      for (int32_t i = 0; i < n; ++i) want[size_t(i * incy)] += 3.0 * x[size_t(i * incx)];
      omb::dlaaxpyinc(y.data(), incy, x.data(), incx, n, 3.0);
      // Comparing the whole vector also proves that the gaps between strided entries were left
      // alone.
      EXPECT_EQ(y, want);
    }
  }
}

TEST(BlasWrappers, LargestMagnitudeTakesTheFirstOfTies) {
  const double x[5] = {1, -4, 2, 4, -4};
  // Entries 1, 3 and 4 share magnitude 4; the zero-based index of the first one is expected.
  EXPECT_EQ(omb::dlamaxabsidx(x, 5), 1);
  const double y[2] = {-3, 2};
  EXPECT_EQ(omb::dlamaxabs(y, 2), 3.0);
}

TEST(FpGuard, ReportsTheWorstConditionOnceAndRestoresCallerFlags) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<double> x, y;
    std::vector<uint32_t> expect;
  };
  // 1e300 * 1e300 exceeds the double range, and infinity times zero is an invalid operation. When
  // both occur in one call, overflow alone is reported, and two overflowing entries still give a
  // single code.
  const Case cases[] = {
      {"overflow", {1e300, 1e300, 1.0}, {1e300, 1e300, 1.0}, {omb::kFpOverflow}},
      {"overflow and invalid", {1e300, inf, 1.0}, {1e300, 0.0, 1.0}, {omb::kFpOverflow}},
      {"invalid", {inf, 1.0, 1.0}, {0.0, 1.0, 1.0}, {omb::kFpInvalid}},
      {"clean", {1.0, 2.0, 3.0}, {1.0, 2.0, 3.0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RaiseRecorder recorder;
    // Start from a known state, so that flags left by an earlier case cannot pass for the caller's
    // own.
    std::feclearexcept(FE_ALL_EXCEPT);
    std::feraiseexcept(FE_INEXACT);  // a flag the caller already had
    omb::dladot(c.x.data(), c.y.data(), 3);
    EXPECT_EQ(RaiseRecorder::codes, c.expect);
    EXPECT_TRUE(std::fetestexcept(FE_INEXACT));
    // The condition goes out through the report; its sticky flag must not remain set for the
    // caller.
    EXPECT_FALSE(std::fetestexcept(FE_OVERFLOW | FE_INVALID | FE_DIVBYZERO));
  }
}

TEST(FpGuard, GuardsEveryBlasWrapper) {
  std::vector<double> big(5, 1e300), one(5, 1.0);
  {
    RaiseRecorder recorder;
    std::vector<double> y = big;
    // 1e10 * 1e300 overflows. Five entries keep the call off the direct path.
    omb::dlaaxpy(y.data(), big.data(), 5, 1e10);
    EXPECT_EQ(RaiseRecorder::codes, std::vector<uint32_t>{omb::kFpOverflow});
  }
  {
    RaiseRecorder recorder;
    std::vector<double> y = big;
    omb::dlavadd(y.data(), y.data(), big.data(), 5);  // 2e300: no overflow
    omb::dlavaxpy(y.data(), y.data(), big.data(), 5, 1e300);
    EXPECT_EQ(RaiseRecorder::codes, std::vector<uint32_t>{omb::kFpOverflow});
  }
  {
    RaiseRecorder recorder;
    std::vector<double> huge(5, 1.7e308);
    omb::dlaasum(huge.data(), 1, 5);
    // The stride picks three entries of 1e300, whose sum is in range, so the one expected code
    // comes from the absolute sum, 5 * 1.7e308.
    omb::dladotinc(big.data(), 2, one.data(), 1, 3);
    EXPECT_EQ(RaiseRecorder::codes, std::vector<uint32_t>{omb::kFpOverflow});
  }
  // Long vectors: the condition is seen however the BLAS spreads its work.
  for (int n : {100000, 3000000}) {
    SCOPED_TRACE(n);
    std::vector<double> x(n, 1.0), y(n, 1.0);
    // The large value sits in the last entry: the first dot product stops at n - 1 and stays
    // quiet, while the next one squares it and overflows.
    x[n - 1] = 1e300;
    RaiseRecorder recorder;
    EXPECT_NEAR(omb::dladot(x.data(), y.data(), n - 1), n - 1.0, 1e-6);
    EXPECT_TRUE(RaiseRecorder::codes.empty());
    omb::dladot(x.data(), x.data(), n);
    omb::dlaaxpy(y.data(), x.data(), n, 1e10);
    x[n - 1] = 1.7e308;
    // Neither end overflows alone; their sum, 3.4e308, does, even if partial sums are formed
    // separately and combined later.
    x[0] = 1.7e308;
    omb::dlaasum(x.data(), 1, n);
    EXPECT_EQ(RaiseRecorder::codes, std::vector<uint32_t>(3, omb::kFpOverflow));
  }
  // The direct two-element path makes no BLAS call and reports nothing.
  {
    RaiseRecorder recorder;
    std::vector<double> y = big;
    omb::dlaaxpy(y.data(), big.data(), 2, 1e10);
    // The unguarded arithmetic overflows and can leave its flag set, so clear it before later code
    // runs.
    std::feclearexcept(FE_ALL_EXCEPT);
    EXPECT_TRUE(RaiseRecorder::codes.empty());
  }
}

}  // namespace
