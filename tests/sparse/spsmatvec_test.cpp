// The sparse matrix-vector kernels: the switch meaning of beta, the two loop
// shapes of the column product and their exact update orders, blocks that
// start inside a larger matrix, and A (A^T x) against a dense product.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "sparse/solver/spsdirect.h"

namespace omb {
namespace {

// Compressed column matrix used as input for the kernels and the reference loops. Column j owns
// entries colptr[j] up to but not including colptr[j + 1] of rowind and values, so colptr holds
// one element more than there are columns. The offsets are absolute positions in those two arrays,
// and rows within a column need not be sorted or distinct.
struct MatvecCsc {
  int32_t m = 0, n = 0;
  std::vector<uint32_t> colptr;
  std::vector<int32_t> rowind;
  std::vector<double> values;
};

// Gives every column exactly percolumn entries, so colptr[j] is j * percolumn and the caller picks
// the column length a kernel sees. m must be at least 1, or the row range 0 to m - 1 is empty. One
// generator feeds both distributions, so a seed fixes the pattern and the values together.
MatvecCsc matvecrandomcsc(int32_t m, int32_t n, int32_t percolumn, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int32_t> row(0, m - 1);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  MatvecCsc a;
  a.m = m;
  a.n = n;
  a.colptr.push_back(0);
  for (int32_t j = 0; j < n; ++j) {
    for (int32_t k = 0; k < percolumn; ++k) {
      a.rowind.push_back(row(gen));  // repeats allowed: they are summed
      a.values.push_back(value(gen));
    }
    a.colptr.push_back(static_cast<uint32_t>(a.rowind.size()));
  }
  return a;
}

// Reference loops with the update orders written out plainly.
std::vector<double> columnorder(const MatvecCsc& a, const std::vector<double>& x, std::vector<double> y) {
  for (int32_t j = 0; j < a.n; ++j) {
    for (uint32_t k = a.colptr[j]; k < a.colptr[j + 1]; ++k) {
      const double product = x[j] * a.values[k];
      y[a.rowind[k]] = product + y[a.rowind[k]];
    }
  }
  return y;
}
// Takes columns two at a time and alternates their entries. Columns with 4 and 2 entries give w =
// 2: first, first, second, second, then the last two of the longer column. y is a by-value copy
// that the lambda updates, so the caller's start vector stays usable.
std::vector<double> pairorder(const MatvecCsc& a, const std::vector<double>& x, std::vector<double> y) {
  auto upd = [&](uint32_t k, double xj) {
    const double product = xj * a.values[k];
    y[a.rowind[k]] = product + y[a.rowind[k]];
  };
  int32_t j = 0;
  for (; j + 1 < a.n; j += 2) {
    const uint32_t p0 = a.colptr[j], p1 = a.colptr[j + 1], p2 = a.colptr[j + 2];
    const uint32_t w = std::min(p1 - p0, p2 - p1);
    for (uint32_t i = 0; i < w; ++i) {
      upd(p0 + i, x[j]);
      upd(p1 + i, x[j + 1]);
    }
    // At most one of these two tail loops runs, because w is the length of the shorter column.
    for (uint32_t k = p1 + w; k < p2; ++k) upd(k, x[j + 1]);
    for (uint32_t k = p0 + w; k < p1; ++k) upd(k, x[j]);
  }
  // An odd column count leaves one last column without a partner.
  if (j < a.n) {
    for (uint32_t k = a.colptr[j]; k < a.colptr[j + 1]; ++k) upd(k, x[j]);
  }
  return y;
}

std::vector<double> randomvec(int32_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::vector<double> v(n);
  for (double& e : v) e = value(gen);
  return v;
}

TEST(MatVec, BothShapesAreBitExactAgainstTheirUpdateOrder) {
  struct Case {
    const char* name;
    int32_t percolumn;
    bool pairshape;
  };
  for (const Case& c : {Case{"3 per column", 3, true}, Case{"exactly 8", 8, true}, Case{"9 per column", 9, false}}) {
    SCOPED_TRACE(c.name);
    // 41 columns is odd, so the pair shape also has to handle its single last column.
    const MatvecCsc a = matvecrandomcsc(13, 41, c.percolumn, 11);  // few rows: many shared rows and repeats
    const std::vector<double> x = randomvec(a.n, 1), y0 = randomvec(a.m, 2);
    std::vector<double> y = y0;
    spscscmv(a.m, a.n, a.colptr.data(), a.rowind.data(), a.values.data(), 1.0, x.data(), y.data());
    const std::vector<double> expected = c.pairshape ? pairorder(a, x, y0) : columnorder(a, x, y0);
    // A byte comparison is stricter than ==: it also tells -0.0 from 0.0, and a sum rounded in
    // another order shows up.
    EXPECT_EQ(0, std::memcmp(expected.data(), y.data(), sizeof(double) * a.m));
  }
}

TEST(MatVec, InterleavedOrderForASharedRow) {
  // Row 0 is the 4th entry of column 0 and the 2nd of column 1: column 1's
  // contribution comes first.  Values chosen so the order shows in the bits.
  MatvecCsc a;
  a.m = 5;
  a.n = 2;
  a.colptr = {0, 4, 6};
  // With w = 2, entry 5 (row 0, 1e-16) is applied in the second interleaved step, while entry 3
  // (row 0, 1.0) waits for the tail of column 0.
  a.rowind = {1, 2, 3, 0, 4, 0};
  a.values = {1, 1, 1, 1.0, 1, 1e-16};
  const std::vector<double> x = {1.0, 1.0};
  std::vector<double> y = {-1.0, 0, 0, 0, 0};
  spscscmv(a.m, a.n, a.colptr.data(), a.rowind.data(), a.values.data(), 1.0, x.data(), y.data());
  // -1.0 + 1e-16 rounds to the double next to -1.0, so adding 1.0 leaves about 1.11e-16. The other
  // order cancels to zero first and keeps 1e-16 itself.
  EXPECT_EQ((-1.0 + 1e-16) + 1.0, y[0]);  // pair order: 1e-16 first
  EXPECT_NE((-1.0 + 1.0) + 1e-16, y[0]);
}

TEST(MatVec, BetaIsASwitch) {
  const MatvecCsc a = matvecrandomcsc(7, 6, 2, 5);
  const std::vector<double> x = randomvec(a.n, 3), y0 = randomvec(a.m, 4);
  const std::vector<double> added = pairorder(a, x, y0);
  const std::vector<double> fresh = pairorder(a, x, std::vector<double>(a.m, 0.0));
  struct Case {
    double beta;
    const std::vector<double>* expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Zero of either sign discards the old y. Any other beta here, even 2.0 or NaN, adds to y
  // unscaled, so 2.0 and NaN expect the same result as 1.0.
  for (const Case& c : {Case{0.0, &fresh}, Case{-0.0, &fresh}, Case{1.0, &added}, Case{2.0, &added},
                        Case{nan, &added}}) {
    SCOPED_TRACE(c.beta);
    std::vector<double> y = y0;
    spscscmv(a.m, a.n, a.colptr.data(), a.rowind.data(), a.values.data(), c.beta, x.data(), y.data());
    EXPECT_EQ(*c.expected, y);
  }
  // No columns: beta 0 clears; no rows and no columns: nothing written.
  std::vector<double> y = y0;
  spscscmv(a.m, 0, a.colptr.data(), a.rowind.data(), a.values.data(), 0.0, x.data(), y.data());
  EXPECT_EQ(std::vector<double>(a.m, 0.0), y);
  y = y0;
  spscscmv(0, 0, a.colptr.data(), a.rowind.data(), a.values.data(), 0.0, x.data(), y.data());
  EXPECT_EQ(y0, y);
}

TEST(MatVec, BlockStartingInsideTheMatrix) {
  const MatvecCsc a = matvecrandomcsc(9, 10, 3, 8);
  const std::vector<double> x = randomvec(a.n, 9);
  // Columns 4..7 as a block: colptr[4] != 0.
  MatvecCsc block;
  block.m = a.m;
  block.n = 4;
  // Five offsets bound four columns: 12, 15, 18, 21, 24. They stay absolute, which is why rowind
  // and values are taken whole and not shifted.
  block.colptr.assign(a.colptr.begin() + 4, a.colptr.begin() + 9);
  block.rowind = a.rowind;
  block.values = a.values;
  std::vector<double> y(a.m, 5.0);
  // Only colptr and x move forward by 4; shifting rowind or values too would apply the offset
  // twice.
  spscscmv(a.m, 4, a.colptr.data() + 4, a.rowind.data(), a.values.data(), 0.0, x.data() + 4, y.data());
  const std::vector<double> xb(x.begin() + 4, x.begin() + 8);
  EXPECT_EQ(pairorder(block, xb, std::vector<double>(a.m, 0.0)), y);
}

TEST(MatVec, RowProductAndEmptyRows) {
  MatvecCsc a;
  a.colptr = {0, 2, 2, 3};  // read as rows of B: row 1 empty
  a.rowind = {0, 2, 1};
  a.values = {2.0, 3.0, 4.0};
  const std::vector<double> x = {1.0, 10.0, 100.0};
  std::vector<double> y = {7, 7, 7};
  spscsrmv(3, a.colptr.data(), a.rowind.data(), a.values.data(), 0.0, x.data(), y.data());
  // Row 0 gives 2 * 1 + 3 * 100 = 302, and row 2 gives 4 * 10 = 40. The empty row 1 must still be
  // overwritten with 0, not left at 7.
  EXPECT_EQ((std::vector<double>{302.0, 0.0, 40.0}), y);
  y = {7, 7, 7};
  spscsrmv(3, a.colptr.data(), a.rowind.data(), a.values.data(), 1.0, x.data(), y.data());
  EXPECT_EQ((std::vector<double>{309.0, 7.0, 47.0}), y);
  const std::vector<uint64_t> p64(a.colptr.begin(), a.colptr.end());
  y = {7, 7, 7};
  // This variant takes no beta and is expected to overwrite y, as the 32-bit one does with beta 0.
  spscsrmv64(3, p64.data(), a.rowind.data(), a.values.data(), x.data(), y.data());
  EXPECT_EQ((std::vector<double>{302.0, 0.0, 40.0}), y);
  std::vector<double> z(3, 1.0);
  // The same arrays are now read as columns, giving {2, 400, 3}; the offset width must not change
  // the result.
  spscscmv64(3, 3, p64.data(), a.rowind.data(), a.values.data(), 0.0, x.data(), z.data());
  std::vector<double> w(3, 1.0);
  spscscmv(3, 3, a.colptr.data(), a.rowind.data(), a.values.data(), 0.0, x.data(), w.data());
  EXPECT_EQ(w, z);
}

// A (A^T x) against a dense product, for both block widths.
TEST(MatVec, AATimesXInBlocks) {
  struct Case {
    const char* name;
    int32_t m, n, percolumn;
  };
  for (const Case& c : {Case{"2049 short columns", 50, 2049, 3}, Case{"long columns", 300, 930, 200},
                        Case{"one column", 4, 1, 2}}) {
    SCOPED_TRACE(c.name);
    const MatvecCsc a = matvecrandomcsc(c.m, c.n, c.percolumn, 21);
    const std::vector<double> x = randomvec(c.m, 22);
    std::vector<double> t(c.n, 0.0), expected(c.m, 0.0);
    for (int32_t j = 0; j < c.n; ++j) {
      // First t = A^T x, one dot product per column. It must be complete before the second pass
      // scatters t[j] back through the same entries.
      for (uint32_t k = a.colptr[j]; k < a.colptr[j + 1]; ++k) t[j] += a.values[k] * x[a.rowind[k]];
    }
    for (int32_t j = 0; j < c.n; ++j) {
      for (uint32_t k = a.colptr[j]; k < a.colptr[j + 1]; ++k) expected[a.rowind[k]] += a.values[k] * t[j];
    }
    std::vector<double> y(c.m, 99.0);
    // The column count comes before the row count here, the reverse of spscscmv. The 99.0 fill
    // shows that y is overwritten, not added to.
    spsaatmv(c.n, c.m, a.colptr.data(), a.rowind.data(), a.values.data(), x.data(), y.data());
    // A tolerance replaces exact equality because the reference does not follow the kernel's
    // summation order. The 1 + term keeps some slack when the expected value is near zero.
    for (int32_t i = 0; i < c.m; ++i) EXPECT_NEAR(expected[i], y[i], 1e-11 * (1 + std::fabs(expected[i])));
  }
  std::vector<double> y(3, 5.0);
  const std::vector<uint32_t> p = {0};
  // With no columns y keeps its 5.0 instead of being cleared, and the null arrays must not be
  // read.
  spsaatmv(0, 3, p.data(), nullptr, nullptr, nullptr, y.data());
  EXPECT_EQ(std::vector<double>(3, 5.0), y);
}

}  // namespace
}  // namespace omb
