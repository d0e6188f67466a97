// The further dense kernels, the block copy kernels, the symmetric sparse
// utilities, the Cholesky log-determinant and the backward error, against
// plain matrix algebra done here.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "frame/frame.h"
#include "hostrt.h"
#include "sparse/solver/snf.h"

namespace omb {
namespace {

// Gives a dense m x n block stored by columns with no gap between them, so entry (i, j) sits at i
// + j * m. The entries lie in [-1, 1) and follow from the seed alone, so each test sees the same
// matrix on every run.
std::vector<double> kernelsrandomblock(int32_t m, int32_t n, uint32_t seed, double diagonal = 0.0) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<double> a(static_cast<size_t>(m) * n);
  for (double& v : a) v = unit(gen);
  // The shift goes to the first min(m, n) diagonal entries, which keeps a rectangular block in
  // range. With a shift of 4.0 the diagonal lies in [3, 5) while the other entries stay below 1 in
  // size or equal to -1.
  for (int32_t i = 0; i < std::min(m, n); ++i) a[i + static_cast<size_t>(i) * m] += diagonal;
  return a;
}

// Returns C = A B for an m x k block A and a k x n block B, all stored by columns without gaps. It
// is the plain reference the solves are held against, so it uses none of the kernels under test.
std::vector<double> multiply(int32_t m, int32_t k, int32_t n, const std::vector<double>& a,
                             const std::vector<double>& b) {
  std::vector<double> c(static_cast<size_t>(m) * n, 0.0);
  for (int32_t j = 0; j < n; ++j) {
    for (int32_t p = 0; p < k; ++p) {
      for (int32_t i = 0; i < m; ++i) c[i + j * m] += a[i + p * m] * b[p + j * k];
    }
  }
  return c;
}

// Largest entrywise distance. The length of a sets the range, so b must be at least as long; two
// empty blocks give 0.
double maxdiff(const std::vector<double>& a, const std::vector<double>& b) {
  double d = 0.0;
  for (size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
  return d;
}

// ---------------------------------------------------------------------------
// Further dense kernels
// ---------------------------------------------------------------------------
TEST(SnfDense, LuSolvesReproduceKnownSolutions) {
  // Each solve starts from a chosen solution: the right-hand side is built by multiply, and the
  // solve has to bring the solution back in the array that held that right-hand side.
  const int32_t n = 23;
  const int32_t nrhs = 3;
  const std::vector<double> a0 = kernelsrandomblock(n, n, 1u, 4.0);
  const std::vector<double> x = kernelsrandomblock(n, nrhs, 2u);
  const std::vector<double> b0 = multiply(n, n, nrhs, a0, x);
  // Block LU with row pivoting, then its solve.
  std::vector<double> a = a0, b = b0;
  std::vector<int32_t> ipiv(n), jpiv(n);
  int32_t count = 0;
  ASSERT_EQ(0, snflublock(n, n, a.data(), n, ipiv.data(), 1e-14, 1, &count));
  // The number of right-hand sides comes before the order of the matrix. The solution replaces b,
  // which is why b is a copy of b0: the complete pivoting case below needs b0 again.
  snflusolve(nrhs, n, a.data(), n, b.data(), n, ipiv.data());
  EXPECT_LE(maxdiff(x, b), 1e-12);
  // Column pivoting: X A = B for a block of rows.
  const std::vector<double> xr = kernelsrandomblock(nrhs, n, 3u);
  // Here the unknowns are rows: br is nrhs x n, so its leading dimension is nrhs and not n.
  std::vector<double> br = multiply(nrhs, n, n, xr, a0);
  // The factorization above has overwritten a with its factors, so the matrix is restored before
  // it is factored in another way.
  a = a0;
  ASSERT_EQ(0, snflurows(n, n, a.data(), n, ipiv.data(), 1e-14, 1, &count));
  snflurowsolve(nrhs, n, a.data(), n, br.data(), nrhs, ipiv.data());
  EXPECT_LE(maxdiff(xr, br), 1e-12);
  // A single row (contiguous).
  std::vector<double> one(x.begin(), x.begin() + n);
  std::vector<double> brow = multiply(1, n, n, one, a0);
  // With one row the leading dimension is 1, so the row's entries are adjacent in memory.
  snflurowsolve(1, n, a.data(), n, brow.data(), 1, ipiv.data());
  EXPECT_LE(maxdiff(one, brow), 1e-12);
  // Complete pivoting.
  a = a0;
  // The first column of b0 is A times the first column of x, so the solution must be one.
  std::vector<double> rhs(b0.begin(), b0.begin() + n);
  ASSERT_EQ(0, snflufullpiv(n, a.data(), n, ipiv.data(), jpiv.data(), 1e-14, 1));
  snflufullsolve(n, a.data(), n, rhs.data(), ipiv.data(), jpiv.data());
  EXPECT_LE(maxdiff(one, rhs), 1e-12);
  // The count of replaced pivots, which the next test sees become 1 for a row of tiny entries, has
  // to stay 0 for this matrix.
  EXPECT_EQ(0, count);
}

// The argument after the tolerance decides what a too small pivot does. With 0 the pivot is
// replaced by the tolerance and the call returns 0; with 1 complete pivoting gives up on the zero
// block and returns 5.
TEST(SnfDense, PivotEdgeCases) {
  // Complete pivoting on a block whose trailing part is zero takes its last entry.
  std::vector<double> a = {0.0, 0.0, 0.0, 0.0};
  int32_t ipiv[2], jpiv[2];
  ASSERT_EQ(0, snflufullpiv(2, a.data(), 2, ipiv, jpiv, 1e-12, 0));
  // Indices count from 0, so (1, 1) is the last entry of the 2 x 2 block. After the exchange the
  // pivot is in a[0], where the tolerance takes the place of its zero.
  EXPECT_EQ(1, ipiv[0]);
  EXPECT_EQ(1, jpiv[0]);
  EXPECT_EQ(1e-12, a[0]);
  // A new zero block is needed because the call above has written the tolerance into a.
  std::vector<double> z = {0.0, 0.0, 0.0, 0.0};
  EXPECT_EQ(5, snflufullpiv(2, z.data(), 2, ipiv, jpiv, 1e-12, 1));
  // One row, every entry at most tol: +-tol first, the rest 0, counted.
  std::vector<double> row = {1e-13, -5e-13, 2e-13};
  int32_t p = -1;
  int32_t count = 0;
  ASSERT_EQ(0, snflurows(3, 1, row.data(), 1, &p, 1e-12, 0, &count));
  EXPECT_EQ(1, p);
  EXPECT_EQ(-1e-12, row[0]);
  EXPECT_EQ(0.0, row[1]);
  EXPECT_EQ(0.0, row[2]);
  EXPECT_EQ(1, count);
}

// Checks z = A D A' y with D diagonal, and then squared column distances, first among the columns
// of one block and then between those of two.
TEST(SnfDense, AdatAndDistances) {
  for (int32_t n : {0, 3, 9, 17}) {
    SCOPED_TRACE(n);
    const int32_t m = 5;
    const std::vector<double> a = kernelsrandomblock(m, n, 4u);
    const std::vector<double> d = kernelsrandomblock(n, 1, 5u);
    const std::vector<double> y = kernelsrandomblock(m, 1, 6u);
    // The value 7.0 marks z as unwritten: for n = 0 the kernel must leave it alone, so the caller
    // cannot count on z being cleared in that case.
    std::vector<double> z(m, 7.0);
    snfadatvec(m, n, a.data(), m, d.data(), y.data(), z.data());
    for (int32_t i = 0; i < m; ++i) {
      double expected = 0.0;
      for (int32_t j = 0; j < n; ++j) {
        // t is column j of A times y. Scaled by d[j] it is added along the same column, so the
        // reference never forms the m x m matrix.
        double t = 0.0;
        for (int32_t k = 0; k < m; ++k) t += a[k + j * m] * y[k];
        expected += a[i + j * m] * d[j] * t;
      }
      EXPECT_NEAR(n == 0 ? 7.0 : expected, z[i], 1e-14);
    }
  }
  const int32_t k = 4, m = 6, n = 3;
  const std::vector<double> x = kernelsrandomblock(k, m, 7u), y = kernelsrandomblock(k, n, 8u);
  // The mark 99.0 shows which entries the kernel writes; norms gives it one work value per column
  // of x.
  std::vector<double> dist(m * m, 99.0), norms(m);
  // A count of 0 with a null second block asks for the distances among the columns of x
  // themselves.
  snfsqdist(k, m, 0, x.data(), nullptr, dist.data(), norms.data());
  for (int32_t j = 0; j < m; ++j) {
    for (int32_t i = 0; i < m; ++i) {
      double expected = 0.0;
      // The distances are squared, with no root taken: columns (0, 0) and (3, 4) would give 25.
      for (int32_t p = 0; p < k; ++p) expected += std::pow(x[p + i * k] - x[p + j * k], 2);
      if (i == j) {
        // The diagonal is compared for exact equality, so it may not carry rounding left over from
        // norms and products.
        EXPECT_EQ(0.0, dist[i + j * m]);
      } else if (i > j) {
        EXPECT_NEAR(expected, dist[i + j * m], 1e-14);
      } else {
        EXPECT_EQ(99.0, dist[i + j * m]);  // the strict upper triangle is untouched
      }
    }
  }
  // With a second block the result is a full m x n rectangle, columns of x against columns of y,
  // and there is no triangle to leave out.
  std::vector<double> cross(m * n);
  snfsqdist(k, m, n, x.data(), y.data(), cross.data(), norms.data());
  for (int32_t j = 0; j < n; ++j) {
    for (int32_t i = 0; i < m; ++i) {
      double expected = 0.0;
      for (int32_t p = 0; p < k; ++p) expected += std::pow(x[p + i * k] - y[p + j * k], 2);
      EXPECT_NEAR(expected, cross[i + j * m], 1e-14);
    }
  }
}

// ---------------------------------------------------------------------------
// Block copy kernels
// ---------------------------------------------------------------------------
TEST(SnfBlock, CopiesFillsAndUpdates) {
  // Both leading dimensions are larger than m, so a kernel that steps by the row count or writes
  // past it is noticed.
  const uint32_t m = 7, n = 6, lds = 9, ldd = 8;
  const std::vector<double> src = kernelsrandomblock(lds, n, 9u);
  std::vector<double> dst(ldd * std::max(m, n), -1.0);
  snfcopyblock(m, n, src.data(), lds, dst.data(), ldd);
  for (uint32_t j = 0; j < n; ++j) {
    // Rows 0 to 6 must equal the source, and row 7, the gap before the next column, must keep its
    // -1.
    for (uint32_t i = 0; i < ldd; ++i) EXPECT_EQ(i < m ? src[i + j * lds] : -1.0, dst[i + j * ldd]);
  }
  std::vector<double> tr(n * m, 0.0);
  // The target is n x m, so its leading dimension is n and entry (i, j) goes to j + i * n.
  snftransposecopy(m, n, src.data(), lds, tr.data(), n);
  for (uint32_t j = 0; j < n; ++j) {
    for (uint32_t i = 0; i < m; ++i) EXPECT_EQ(src[i + j * lds], tr[j + i * n]);
  }
  // The two triangle copies both take the diagonal. The entries on the other side must keep -1, so
  // a caller may hold something else there.
  std::vector<double> low(n * n, -1.0), up(n * n, -1.0);
  snfcopylower(n, src.data(), lds, low.data(), n);
  snfcopyupper(n, src.data(), lds, up.data(), n);
  for (uint32_t j = 0; j < n; ++j) {
    for (uint32_t i = 0; i < n; ++i) {
      EXPECT_EQ(i >= j ? src[i + j * lds] : -1.0, low[i + j * n]);
      EXPECT_EQ(i <= j ? src[i + j * lds] : -1.0, up[i + j * n]);
    }
  }
  // Starting from 3.0 instead of 0 shows that the zeros off the diagonal are written too.
  std::vector<double> id(5 * 5, 3.0);
  snfsetidentity(5, id.data(), 5);
  for (uint32_t j = 0; j < 5; ++j) {
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(i == j ? 1.0 : 0.0, id[i + j * 5]);
  }
  std::vector<double> single = {3.0, 3.0, 3.0, 3.0};
  // Order 1 with leading dimension 2 may write the first value only; the three after it have to
  // stay 3.0.
  snfsetidentity(1, single.data(), 2);
  EXPECT_EQ((std::vector<double>{1.0, 3.0, 3.0, 3.0}), single);
  // dst already holds src in its first m rows, so subtracting src must give exact zeros there.
  std::vector<double> diff(dst);
  snfsubblock(m, n, src.data(), lds, diff.data(), ldd);
  for (uint32_t j = 0; j < n; ++j) {
    for (uint32_t i = 0; i < m; ++i) EXPECT_EQ(0.0, diff[i + j * ldd]);
  }
  std::vector<double> zero(dst);
  snfzeroblock(m, n, zero.data(), ldd);
  // Row m is the gap between the 7 rows cleared and the leading dimension of 8, and it keeps its
  // -1.
  for (uint32_t j = 0; j < n; ++j) EXPECT_EQ(-1.0, zero[m + j * ldd]);
  // Rank one: every update uses x as it was on entry.
  for (uint32_t size : {1u, 4u, 6u}) {
    SCOPED_TRACE(size);
    // Both x and a are changed by the update, so the values on entry are kept to work out what is
    // expected.
    std::vector<double> x0 = kernelsrandomblock(size, 1, 10u), x = x0;
    std::vector<double> a = kernelsrandomblock(size, size, 11u), a0 = a;
    snfrank1lower(size, 0.5, x.data(), a.data(), size);
    for (uint32_t j = 0; j < size; ++j) {
      EXPECT_EQ(0.5 * x0[j], x[j]);
      for (uint32_t i = 0; i < size; ++i) {
        // The product is grouped as x0[i] times the scaled x0[j], because exact equality depends
        // on how it is rounded. The strict upper triangle must not change.
        EXPECT_EQ(i >= j ? a0[i + j * size] - x0[i] * (0.5 * x0[j]) : a0[i + j * size], a[i + j * size]);
      }
    }
  }
  // Counts of 0 touch nothing.
  std::vector<double> untouched(dst);
  // One of the two counts is 0 in each block call, so the whole array, gaps included, has to
  // remain equal to dst.
  snfcopyblock(0, n, src.data(), lds, untouched.data(), ldd);
  snftransposecopy(m, 0, src.data(), lds, untouched.data(), ldd);
  snfsetidentity(0, untouched.data(), ldd);
  snfsubblock(m, 0, src.data(), lds, untouched.data(), ldd);
  EXPECT_EQ(dst, untouched);
}

// ---------------------------------------------------------------------------
// Symmetric sparse utilities
// ---------------------------------------------------------------------------
// The symmetric 4 x 4 matrix [[4,1,0,2],[1,5,3,0],[0,3,6,0],[2,0,0,7]].
const double kFull[4][4] = {{4, 1, 0, 2}, {1, 5, 3, 0}, {0, 3, 6, 0}, {2, 0, 0, 7}};

// One triangle in compressed columns: column j occupies positions ptr[j] up to but not including
// ptr[j + 1] of ind and val.
struct Triangle {
  std::vector<int32_t> ptr, ind;
  std::vector<double> val;
};
// Collects the nonzeros of kFull by columns with rows increasing. The lower triangle gives ptr =
// 0, 3, 5, 6, 7 and the upper one 0, 1, 3, 5, 7; the diagonal belongs to both.
Triangle triangle(bool lower) {
  Triangle t;
  t.ptr.push_back(0);
  for (int32_t j = 0; j < 4; ++j) {
    for (int32_t i = 0; i < 4; ++i) {
      if (kFull[i][j] != 0.0 && (lower ? i >= j : i <= j)) {
        t.ind.push_back(i);
        t.val.push_back(kFull[i][j]);
      }
    }
    t.ptr.push_back(static_cast<int32_t>(t.ind.size()));
  }
  return t;
}

TEST(SnfSymUtil, NormFullDenseAndProduct) {
  const Triangle low = triangle(true);
  std::vector<double> rowsum(4);
  // An off-diagonal entry is stored once but counts for its row and its column. Row 0 sums to 4 +
  // 1 + 2 = 7 and row 1 to 1 + 5 + 3 = 9, and the norm is the largest sum.
  EXPECT_EQ(9.0, snfsyminfnorm(4, low.ptr.data(), low.ind.data(), low.val.data(), rowsum.data()));
  EXPECT_EQ((std::vector<double>{7, 9, 9, 9}), rowsum);
  EXPECT_EQ(0.0, snfsyminfnorm(0, low.ptr.data(), low.ind.data(), low.val.data(), rowsum.data()));
  const int32_t oneptr[2] = {0, 1};
  const int32_t oneind[1] = {0};
  const double oneval[1] = {-2.5};
  // The sums use absolute values, so a single entry of -2.5 gives 2.5.
  EXPECT_EQ(2.5, snfsyminfnorm(1, oneptr, oneind, oneval, rowsum.data()));
  // Full storage from the upper triangle.
  ZvHost* host = ombhost::hosttable();
  // The host in force is remembered and put back once the pool has been released, so later tests
  // run with the one they expect.
  ZvHost* previous = ombhost();
  ombsethost(host);
  static const uint64_t kEmpty[3] = {0, 0, 0};
  ZvPool* pool = zvnewpool(host, kEmpty, nullptr, nullptr);
  const Triangle up = triangle(false);
  int32_t *ptr = nullptr, *ind = nullptr;
  double* val = nullptr;
  std::vector<int32_t> count(4);
  // The three arrays come back through the pointers, while count is work space of one entry per
  // column supplied by the caller.
  ASSERT_EQ(0, snfsymfull(4, up.ptr.data(), up.ind.data(), up.val.data(), &ptr, &ind, &val, count.data(), pool));
  for (int32_t j = 0; j < 4; ++j) {
    double dense[4] = {0, 0, 0, 0};
    // Scattering the column by row index makes the comparison independent of the order in which
    // its entries are stored.
    for (int32_t p = ptr[j]; p < ptr[j + 1]; ++p) dense[ind[p]] = val[p];
    for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(kFull[i][j], dense[i]);
    for (int32_t p = ptr[j] + 1; p < ptr[j + 1]; ++p) {
      // The order is asserted only from row j on, that is, for the entries mirrored from the other
      // triangle.
      if (ind[p - 1] >= j) {
        EXPECT_LT(ind[p - 1], ind[p]);  // mirrored rows increase
      }
    }
  }
  zvpoolfree(pool, val);
  // Order 0 still yields a pointer array, holding its single leading 0.
  ASSERT_EQ(0, snfsymfull(0, up.ptr.data(), up.ind.data(), up.val.data(), &ptr, &ind, &val, count.data(), pool));
  EXPECT_EQ(0, ptr[0]);
  zvpoolfree(pool, val);
  EXPECT_EQ(1, snfsymfull(-1, up.ptr.data(), up.ind.data(), up.val.data(), &ptr, &ind, &val, count.data(), pool));
  zvrelease(pool);
  ombsethost(previous);
  // Dense lower triangle and packed upper triangle.
  std::vector<double> dense(16, -1.0);
  snflowertodense(4, low.ptr.data(), low.ind.data(), low.val.data(), dense.data());
  // Packed storage of order 4 needs 4 * 5 / 2 = 10 values.
  std::vector<double> packed(10, -1.0);
  snfuppertopacked(4, up.ptr.data(), up.ind.data(), up.val.data(), packed.data());
  for (int32_t j = 0; j < 4; ++j) {
    for (int32_t i = 0; i < 4; ++i) {
      EXPECT_EQ(i >= j ? kFull[i][j] : -1.0, dense[i + 4 * j]);
      if (i <= j) {
        // Column j of the packed triangle begins at j(j + 1)/2, so entry (1, 3) is at 6 + 1 = 7.
        EXPECT_EQ(kFull[i][j], packed[j * (j + 1) / 2 + i]);
      }
    }
  }
  // Split form and its product: y = A x.
  Triangle split = triangle(false);
  std::vector<double> d(4, -9.0);
  snfsplitdiag(4, split.ptr.data(), split.ind.data(), split.val.data(), d.data());
  EXPECT_EQ((std::vector<double>{4, 5, 6, 7}), d);
  const std::vector<double> x = {1.0, -2.0, 0.5, 3.0};
  std::vector<double> y(4, 123.0);
  // The product needs the split form: each stored entry acts for both triangles, while d supplies
  // the diagonal once. The old 123.0 in y must not enter the sum.
  snfsymmv(4, split.ptr.data(), split.ind.data(), split.val.data(), d.data(), x.data(), y.data());
  for (int32_t i = 0; i < 4; ++i) {
    double expected = 0.0;
    for (int32_t j = 0; j < 4; ++j) expected += kFull[i][j] * x[j];
    // The values are small multiples of one half, so the sums are exact in any order: y = (8,
    // -7.5, -3, 23).
    EXPECT_EQ(expected, y[i]);
  }
  // A column without a diagonal entry leaves d[j] = 0.
  std::vector<int32_t> p2 = {0, 1, 1};
  std::vector<int32_t> i2 = {1};
  std::vector<double> v2 = {8.0};
  std::vector<double> d2(2, -1.0);
  snfsplitdiag(2, p2.data(), i2.data(), v2.data(), d2.data());
  EXPECT_EQ((std::vector<double>{0.0, 0.0}), d2);
  EXPECT_EQ((std::vector<int32_t>{0, 0, 0}), p2);
}

// ---------------------------------------------------------------------------
// Log-determinant and backward error
// ---------------------------------------------------------------------------
TEST(SnfLogDet, LayoutsMarkersAndOverflow) {
  // Two supernodes: 2 columns x 3 rows and 1 column x 1 row; the marker in
  // the second column.
  std::vector<int32_t> xsup = {0, 2, 3};
  // The supernodes have 3 rows and 1 row, so the row lists start at 0 and 3. Their values take 2 *
  // 3 = 6 places and 1 place, which gives the starts 0, 6 and 7.
  std::vector<int64_t> xidx = {0, 3, 4};
  std::vector<int64_t> xval = {0, 6, 7};
  // Stored by columns, the diagonal entries are at positions 0, 4 and 6: 2.0, the marker and 5.0.
  std::vector<double> plain = {2.0, 0.1, 0.2, 0.0, kSnfDroppedPivot, 0.3, 5.0};
  SpsCholFactor f{3, 2, 0, 0, 0, xsup.data(), xidx.data(), xval.data(), plain.data()};
  int32_t kept = -1;
  // Starting at 9 shows that each byte of the mask is written, with 1 for a kept column and 0 for
  // a dropped one.
  uint8_t mask[3] = {9, 9, 9};
  double logdet = 0.0;
  ASSERT_EQ(0, snfchollogdet(&f, &kept, mask, &logdet));
  EXPECT_EQ(2, kept);
  // The determinant is the square of the product of the pivots. With the marker left out this
  // gives 2(log 2 + log 5) = 2 log 10.
  EXPECT_NEAR(2.0 * std::log(10.0), logdet, 1e-15);
  EXPECT_EQ(1, mask[0]);
  EXPECT_EQ(0, mask[1]);
  EXPECT_EQ(1, mask[2]);
  // The same in tiles of one column: tile t holds rows t .. 2 of its column
  // one after the other, w = 1 value per row.
  std::vector<double> tiled = {2.0, 0.1, 0.2, kSnfDroppedPivot, 0.3, 5.0};
  // The first supernode has a tile of 3 values and one of 2, so the next starts at 5. The diagonal
  // entries are now at 0, 3 and 5.
  std::vector<int64_t> tval = {0, 5, 6};
  SpsCholFactor t{3, 2, 0, 1, 1, xsup.data(), xidx.data(), tval.data(), tiled.data()};
  // A null mask is accepted when only the count and the sum are wanted.
  ASSERT_EQ(0, snfchollogdet(&t, &kept, nullptr, &logdet));
  EXPECT_EQ(2, kept);
  EXPECT_NEAR(2.0 * std::log(10.0), logdet, 1e-15);
  // Only markers: nothing kept.
  std::vector<double> markers = {kSnfDroppedPivot, 0, 0, 0, kSnfDroppedPivot, 0, kSnfDroppedPivot};
  // The record does not own its arrays, so other values are tried by changing one pointer while
  // the structure stays the same.
  f.values = markers.data();
  ASSERT_EQ(0, snfchollogdet(&f, &kept, mask, &logdet));
  EXPECT_EQ(0, kept);
  EXPECT_EQ(0.0, logdet);
  EXPECT_EQ(0, mask[0] + mask[1] + mask[2]);
  // An infinite pivot makes the sum reach the marker: overflow for a
  // supernodal factor (outputs untouched), never for a column-by-column one.
  std::vector<double> huge = {std::numeric_limits<double>::infinity(), 0, 0, 0, 1.0, 0, 1.0};
  f.values = huge.data();
  // The value -7 shows that the failing call with code 8 does not write the count.
  kept = -7;
  EXPECT_EQ(8, snfchollogdet(&f, &kept, mask, &logdet));
  EXPECT_EQ(-7, kept);
  // Each column holds just its diagonal entry, so column j starts at position j.
  std::vector<int64_t> colidx = {0, 1, 2, 3};
  std::vector<double> cols = {std::numeric_limits<double>::infinity(), 1.0, 1.0};
  SpsCholFactor c{3, 3, 2, 0, 0, xsup.data(), colidx.data(), xval.data(), cols.data()};
  EXPECT_EQ(0, snfchollogdet(&c, &kept, nullptr, &logdet));
  EXPECT_EQ(3, kept);
}

// The result is the largest residual divided by the largest entry of b plus the largest absolute
// row sum of A times the largest entry of x.
TEST(SnfBackErr, FormulaZeroRightHandSideAndEmptyRows) {
  // A = [[2, -1], [0, 0]] (row 1 empty) by rows; x read with stride 2.
  const std::vector<int32_t> rowptr = {0, 2, 2};
  const std::vector<int32_t> colind = {0, 1};
  const std::vector<double> values = {2.0, -1.0};
  // The vector is (1, 3). The 99.0 values lie between its entries and would spoil both the
  // residual and the norm if they were read.
  const std::vector<double> x = {1.0, 99.0, 3.0, 99.0};
  const std::vector<double> b = {0.5, 2.0};
  // r = (2 - 3 - 0.5, -2) = (-1.5, -2): 2 / (2 + 3 * 3).
  EXPECT_NEAR(2.0 / 11.0, snfbackerr(2, rowptr.data(), colind.data(), values.data(), x.data(), 2, b.data()), 1e-16);
  const std::vector<double> zero = {0.0, 0.0};
  // A zero right-hand side gives 0 by rule and not by the formula: the residual here is -1, which
  // would otherwise give 1 / 9.
  EXPECT_EQ(0.0, snfbackerr(2, rowptr.data(), colind.data(), values.data(), x.data(), 2, zero.data()));
  EXPECT_EQ(0.0, snfbackerr(0, rowptr.data(), colind.data(), values.data(), x.data(), 2, b.data()));
}

}  // namespace
}  // namespace omb

namespace omb {
namespace {

// ---------------------------------------------------------------------------
// Extraction with values and the block-triangular decomposition
// ---------------------------------------------------------------------------
struct Csc {
  // A square matrix in compressed columns, where ptr has n + 1 entries.
  int32_t n;
  std::vector<int32_t> ptr, ind;
  std::vector<double> val;
};
// Draws a random pattern by columns with rows increasing; with diagonal set, every diagonal entry
// is present whatever the density.
Csc randomcsc(int32_t n, double density, uint32_t seed, bool diagonal) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  Csc a{n, {0}, {}, {}};
  for (int32_t j = 0; j < n; ++j) {
    for (int32_t i = 0; i < n; ++i) {
      if ((diagonal && i == j) || coin(gen) < density) {
        a.ind.push_back(i);
        // The value tells the position: row 3 of column 2 holds 1 + 3 + 200 = 204. A moved entry
        // can thus be recognised, and since no value is 0, a zero in a dense copy means that there
        // is no entry.
        a.val.push_back(1.0 + i + 100.0 * j);
      }
    }
    a.ptr.push_back(static_cast<int32_t>(a.ind.size()));
  }
  return a;
}

TEST(SpsStructVal, TrianglesInAPermutedNumbering) {
  const Csc a = randomcsc(12, 0.3, 21u, true);
  std::vector<int32_t> perm(12), iperm(12);
  std::iota(perm.begin(), perm.end(), 0);
  std::shuffle(perm.begin(), perm.end(), std::mt19937(22u));
  // perm leads from a new index to the old one and iperm back again, so both must describe the
  // same numbering.
  for (int32_t k = 0; k < 12; ++k) iperm[perm[k]] = k;
  // B = A permuted symmetrically: B(iperm[i], iperm[j]) = A(i, j).
  std::vector<double> b(144, 0.0);
  for (int32_t j = 0; j < 12; ++j) {
    for (int32_t p = a.ptr[j]; p < a.ptr[j + 1]; ++p) b[iperm[a.ind[p]] + 12 * iperm[j]] = a.val[p];
  }
  for (bool lower : {true, false}) {
    SCOPED_TRACE(lower ? "lower" : "upper");
    int32_t expected = 0;
    for (int32_t j = 0; j < 12; ++j) {
      // The entries are counted after the permutation, because an entry of the lower triangle of A
      // may land in the upper triangle of B.
      for (int32_t i = 0; i < 12; ++i) expected += b[i + 12 * j] != 0.0 && (lower ? i >= j : i <= j);
    }
    std::vector<int32_t> ptr(13), ind(expected);
    std::vector<double> val(expected);
    SpsPattern out{12, expected, ptr.data(), ind.data(), val.data()};
    // The two functions share one signature, so the same checks run on either triangle.
    const auto call = lower ? &spspermlowerval : &spspermupperval;
    ASSERT_EQ(0, call(12, a.ptr.data(), a.ind.data(), a.val.data(), &out, perm.data(), iperm.data()));
    std::vector<double> got(144, 0.0);
    for (int32_t j = 0; j < 12; ++j) {
      for (int32_t p = ptr[j]; p < ptr[j + 1]; ++p) got[ind[p] + 12 * j] = val[p];
    }
    for (int32_t j = 0; j < 12; ++j) {
      // The whole square is compared, so an entry stored on the wrong side shows up as well as a
      // missing one.
      for (int32_t i = 0; i < 12; ++i) EXPECT_EQ((lower ? i >= j : i <= j) ? b[i + 12 * j] : 0.0, got[i + 12 * j]);
    }
    // The count in the record must match the triangle exactly; one too many is refused with 2.
    SpsPattern wrong{12, expected + 1, ptr.data(), ind.data(), val.data()};
    EXPECT_EQ(2, call(12, a.ptr.data(), a.ind.data(), a.val.data(), &wrong, perm.data(), iperm.data()));
    // Order 0 gets no exception: a count of 3 for an empty matrix is refused as well.
    SpsPattern empty{0, 3, ptr.data(), ind.data(), val.data()};
    EXPECT_EQ(2, call(0, a.ptr.data(), a.ind.data(), a.val.data(), &empty, perm.data(), iperm.data()));
  }
  // The fold of a symmetric matrix given by its upper triangle: the lower
  // triangle of the permuted matrix, rows increasing within each column.
  std::vector<double> sym(144, 0.0);
  Csc upper{12, {0}, {}, {}};
  for (int32_t j = 0; j < 12; ++j) {
    for (int32_t p = a.ptr[j]; p < a.ptr[j + 1]; ++p) {
      const int32_t i = a.ind[p];
      if (i > j) continue;
      upper.ind.push_back(i);
      upper.val.push_back(a.val[p]);
      // Both mirror positions are set, so the reference is symmetric whichever side the renumbered
      // entry falls on.
      sym[iperm[i] + 12 * iperm[j]] = sym[iperm[j] + 12 * iperm[i]] = a.val[p];
    }
    upper.ptr.push_back(static_cast<int32_t>(upper.ind.size()));
  }
  std::vector<int32_t> fptr(13), find(upper.ind.size());
  std::vector<double> fval(upper.ind.size());
  // Takes only iperm. If an entry (1, 4) is renumbered to (2, 7), above the diagonal, it has to be
  // stored as (7, 2); if it becomes (7, 2) it stays there.
  spspermfold(12, upper.ptr.data(), upper.ind.data(), upper.val.data(), iperm.data(), fptr.data(), find.data(),
              fval.data());
  EXPECT_EQ(0, fptr[0]);
  // Folding moves entries but neither drops nor merges them, so the last pointer equals the number
  // of entries given.
  EXPECT_EQ(static_cast<int32_t>(upper.ind.size()), fptr[12]);
  std::vector<double> folded(144, 0.0);
  for (int32_t j = 0; j < 12; ++j) {
    for (int32_t p = fptr[j]; p < fptr[j + 1]; ++p) folded[find[p] + 12 * j] = fval[p];
  }
  for (int32_t j = 0; j < 12; ++j) {
    for (int32_t i = 0; i < 12; ++i) EXPECT_EQ(i >= j ? sym[i + 12 * j] : 0.0, folded[i + 12 * j]);
  }
}

// Components against mutual reachability computed by a transitive closure;
// each component completes after every component it has an edge into.
TEST(SpsBlockTri, ComponentsAgainstReachability) {
  for (uint32_t seed : {31u, 32u, 33u, 34u}) {
    SCOPED_TRACE(seed);
    const int32_t n = 30;
    // The densities give about 0.6 and 1.7 edges per node besides the diagonal, so the graphs
    // differ in how strongly they are connected.
    const Csc a = randomcsc(n, seed == 31u ? 0.02 : 0.06, seed, true);
    // reach[i + n * j] is 1 when a path leads from i to j; each node reaches itself.
    std::vector<char> reach(n * n, 0);
    for (int32_t j = 0; j < n; ++j) {
      reach[j + n * j] = 1;
      for (int32_t p = a.ptr[j]; p < a.ptr[j + 1]; ++p) reach[j + n * a.ind[p]] = 1;  // edge j -> row
    }
    // The intermediate node k must be the outermost loop: after its round, every path whose inner
    // nodes are at most k has been found.
    for (int32_t k = 0; k < n; ++k) {
      for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) reach[i + n * j] = reach[i + n * j] || (reach[i + n * k] && reach[k + n * j]);
      }
    }
    std::vector<int32_t> order(n, -1), starts(n), work(2 * n);
    int32_t ncomp = -1;
    const int32_t count = spsblocktri(n, a.ptr.data(), a.ind.data(), order.data(), &ncomp, starts.data(), work.data());
    EXPECT_EQ(count, ncomp);
    std::vector<int32_t> comp(n, -1);
    for (int32_t c = 0; c < count; ++c) {
      // starts has no closing entry, so the last component runs up to n.
      const int32_t end = c + 1 < count ? starts[c + 1] : n;
      for (int32_t p = starts[c]; p < end; ++p) comp[order[p]] = c;
    }
    // There are n positions and n nodes, so a component for every node means that order lists each
    // node exactly once.
    for (int32_t v = 0; v < n; ++v) ASSERT_NE(-1, comp[v]);
    for (int32_t u = 0; u < n; ++u) {
      for (int32_t v = 0; v < n; ++v) {
        EXPECT_EQ(reach[u + n * v] && reach[v + n * u], comp[u] == comp[v]) << u << " " << v;
      }
      // An edge may lead only to the same or an earlier component. Numbered this way, the matrix
      // has no entries below its diagonal blocks.
      for (int32_t p = a.ptr[u]; p < a.ptr[u + 1]; ++p) EXPECT_LE(comp[a.ind[p]], comp[u]);
    }
  }
}

// Small graphs with known components (position -> node in completion
// order, and the starts).  In the second, node 1 completes last, after two
// single-node components, with every node visited: its start's slot is the
// one its own stack entry sat in.
TEST(SpsBlockTri, SmallGraphsInCompletionOrder) {
  struct Case {
    std::vector<int32_t> ptr, ind, order, starts;
  };
  // In the last case node 1 is visited before node 2 but belongs to the component rooted at 0,
  // which is still open. Node 2 completes first on its own, hence the order 2, 1, 0 and the starts
  // 0 and 1.
  const std::vector<Case> cases = {
      {{0}, {}, {}, {}},
      {{0, 0}, {}, {0}, {0}},
      {{0, 1, 1, 1}, {2}, {2, 0, 1}, {0, 1, 2}},
      {{0, 1, 2, 3}, {1, 2, 0}, {2, 1, 0}, {0}},              // one cycle 0 -> 1 -> 2 -> 0
      {{0, 1, 2, 3, 4}, {1, 0, 3, 2}, {1, 0, 3, 2}, {0, 2}},  // two 2-cycles
      {{0, 2, 3, 3}, {1, 2, 0}, {2, 1, 0}, {0, 1}},           // 0 <-> 1, and 0 -> 2
  };
  for (const Case& c : cases) {
    const auto n = static_cast<int32_t>(c.ptr.size()) - 1;
    SCOPED_TRACE(n);
    // One spare entry keeps the arrays from being empty when n is 0, so their data pointers can be
    // passed in that case too.
    std::vector<int32_t> order(n + 1, -7), starts(n + 1, -7), work(2 * n + 1, -7);
    int32_t ncomp = -1;
    const int32_t count = spsblocktri(n, c.ptr.data(), c.ind.data(), order.data(), &ncomp, starts.data(), work.data());
    EXPECT_EQ(static_cast<int32_t>(c.starts.size()), count);
    EXPECT_EQ(count, ncomp);
    EXPECT_EQ(c.order, std::vector<int32_t>(order.begin(), order.begin() + n));
    // Only the first count starts are compared; the entries after them carry no meaning.
    EXPECT_EQ(c.starts, std::vector<int32_t>(starts.begin(), starts.begin() + count));
  }
}

}  // namespace
}  // namespace omb
