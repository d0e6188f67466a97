// Constrained covariance pass and the null-space projection against the
// closed form H^-1 - H^-1 A'(A H^-1 A')^-1 A H^-1.
#include <cmath>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"

namespace omb {
namespace {

using testing::Constraint;
using testing::Harness;
using testing::Mat;
using testing::Problem;
using testing::Vec;

// Inverse of a small matrix by Gauss-Jordan with partial pivoting.
Mat inverse(Mat a) {
  // Gauss-Jordan turns a into the identity while the same row operations turn inv into the
  // inverse. The input must be nonsingular: no pivot is checked for zero before the division.
  const size_t n = a.size();
  Mat inv(n, Vec(n, 0.0));
  for (size_t i = 0; i < n; ++i) inv[i][i] = 1.0;
  for (size_t c = 0; c < n; ++c) {
    size_t p = c;
    for (size_t r = c + 1; r < n; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
    // Both matrices swap the same rows, otherwise inv would no longer record the operations
    // applied to a.
    std::swap(a[c], a[p]);
    std::swap(inv[c], inv[p]);
    // The pivot is copied first because the loop overwrites a[c][c] with 1 at j == c; f below is
    // copied for the same reason.
    const double d = a[c][c];
    for (size_t j = 0; j < n; ++j) a[c][j] /= d, inv[c][j] /= d;
    for (size_t r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = a[r][c];
      for (size_t j = 0; j < n; ++j) a[r][j] -= f * a[c][j], inv[r][j] -= f * inv[c][j];
    }
  }
  return inv;
}

Mat mul(const Mat& a, const Mat& b) {
  // The product accumulates with +=, so it has to start from zeros. b needs at least one row,
  // since its first row gives the width.
  Mat c(a.size(), Vec(b[0].size(), 0.0));
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t k = 0; k < b.size(); ++k)
      for (size_t j = 0; j < b[0].size(); ++j) c[i][j] += a[i][k] * b[k][j];
  return c;
}

Mat transpose(const Mat& a) {
  Mat t(a[0].size(), Vec(a.size()));
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < a[0].size(); ++j) t[j][i] = a[i][j];
  return t;
}

// H must be symmetric, because the transpose of H^-1 A' stands in for A H^-1, and the rows of A
// independent, or the middle matrix cannot be inverted. With H = 2I and A = (1 1), hia is (0.5,
// 0.5)', mid is 1, and the result is 0.25 on the diagonal and -0.25 off it.
Mat closedform(const Mat& h, const Mat& a) {
  const Mat hi = inverse(h);
  const Mat hia = mul(hi, transpose(a));
  const Mat mid = inverse(mul(a, hia));
  Mat c = mul(mul(hia, mid), transpose(hia));
  for (size_t i = 0; i < h.size(); ++i)
    for (size_t j = 0; j < h.size(); ++j) c[i][j] = hi[i][j] - c[i][j];
  return c;
}

Problem rowsproblem(const Mat& a, int n) {
  Problem p;
  p.name = "rows";
  p.n = n;
  // Objective and derivatives are constants because the tests write the matrix themselves; only
  // the constraint rows matter.
  p.f = [](const Vec&) { return 1.0; };
  p.grad = [n](const Vec&) { return Vec(static_cast<size_t>(n), 0.0); };
  p.hess = [n](const Vec&) { return Mat(static_cast<size_t>(n), Vec(static_cast<size_t>(n), 0.0)); };
  for (const Vec& row : a) {
    Constraint c;
    c.inequality = false;
    c.value = [](const Vec&) { return 0.0; };
    // The row is captured by value, since the callback outlives both the loop and the argument a.
    // The hessian member stays empty, which marks the row as linear.
    c.gradient = [row](const Vec&) { return row; };
    p.cons.push_back(c);
  }
  return p;
}

// Factors the rows at H, runs the covariance pass and returns the leading block.
Mat covpass(Harness& h, const Mat& hm) {
  OptCore* core = h.core();
  const int n = core->npar;
  h.start(Vec(static_cast<size_t>(n), 0.0));
  optconcheck(core);
  // Only the lower triangle is stored, row after row: for n = 2 the block takes indexes 0 to 2,
  // the border row 3 and 4, and the corner 5.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) core->mat[i * (i + 1) / 2 + j] = hm[static_cast<size_t>(i)][static_cast<size_t>(j)];
  core->mat[n * (n + 1) / 2 + n] = 1.0;
  // The copy is taken once the block and corner are filled in, so matsave holds the same matrix.
  std::memcpy(core->act->matsave, core->mat, static_cast<size_t>(core->matbytes));
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(optactqr(core), 0);
  optbinullspace(core);
  EXPECT_EQ(optbicovpass(core), 0);
  Mat out(static_cast<size_t>(n), Vec(static_cast<size_t>(n)));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      // Element (0, 2) is read from its mirror (2, 0), at index 3.
      const int hi = i > j ? i : j, lo = i > j ? j : i;
      out[static_cast<size_t>(i)][static_cast<size_t>(j)] = core->mat[hi * (hi + 1) / 2 + lo];
    }
  return out;
}

TEST(Covariance, ConstrainedInverseMatchesTheClosedForm) {
  struct Case {
    const char* name;
    Mat h;
    Mat a;
    Mat independent;  // the rows the closed form uses
    // One character per row of a, '1' for an independent row and '0' for one that depends on
    // earlier rows.
    std::string rowstat;
  };
  const Case cases[] = {
      {"one row, diagonal H", {{2, 0}, {0, 2}}, {{1, 1}}, {{1, 1}}, "1"},
      {"one row, full H", {{4, 1, 0.5}, {1, 3, 0.2}, {0.5, 0.2, 2}}, {{1, -2, 0.5}}, {{1, -2, 0.5}}, "1"},
      {"two rows, full H", {{4, 1, 0.5, 0}, {1, 3, 0.2, 0.1}, {0.5, 0.2, 2, 0.3}, {0, 0.1, 0.3, 5}},
       {{1, -2, 0.5, 1}, {0, 1, 1, -1}}, {{1, -2, 0.5, 1}, {0, 1, 1, -1}}, "11"},
      {"a dependent row before an independent one", {{4, 1, 0.5}, {1, 3, 0.2}, {0.5, 0.2, 2}},
       {{1, 1, 0}, {1, 1, 0}, {1, 0, 0}}, {{1, 1, 0}, {1, 0, 0}}, "101"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.h.size());
    Harness h(rowsproblem(c.a, n), 'M', 0);
    const Mat got = covpass(h, c.h);
    const Mat want = closedform(c.h, c.independent);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        EXPECT_NEAR(got[static_cast<size_t>(i)][static_cast<size_t>(j)], want[static_cast<size_t>(i)][static_cast<size_t>(j)], 1e-12)
            << i << "," << j;
    // The length is passed explicitly, so exactly one character per constraint is compared.
    EXPECT_EQ(std::string(h.core()->act->rowstat, c.a.size()), c.rowstat);
  }
}

// Two independent rows in two dimensions leave no free direction, so the comparison is with exact
// zero, without a tolerance.
TEST(Covariance, EveryDirectionFixedGivesAZeroBlock) {
  Harness h(rowsproblem({{1, 0}, {1, 1}}, 2), 'M', 0);
  const Mat got = covpass(h, {{2, 0.5}, {0.5, 3}});
  for (const Vec& row : got)
    for (double v : row) EXPECT_EQ(v, 0.0);
}

TEST(Covariance, ProjectionOntoTheNullSpaceOfTheActiveRows) {
  const Mat a = {{1, -2, 0.5, 1}, {0, 1, 1, -1}};
  Harness h(rowsproblem(a, 4), 'M', 0);
  OptCore* core = h.core();
  h.start(Vec(4, 0.0));
  optconcheck(core);
  // The matrix is the identity here, with the corner at index 14.
  core->mat[4 * 5 / 2 + 4] = 1.0;
  for (int i = 0; i < 4; ++i) core->mat[i * (i + 1) / 2 + i] = 1.0;
  ASSERT_EQ(optactqr(core), 0);
  // Two independent rows in four dimensions leave a null space of dimension 2, so the 1 expected
  // here is not that dimension.
  ASSERT_EQ(optbinullspace(core), 1);
  // The products of this vector with the two rows are 6.5 and 0.5, so it starts outside the null
  // space and the projection has to change it.
  Vec v = {3, -1, 2, 0.5};
  // The projection overwrites its argument, so the original is kept for the orthogonality check.
  const Vec orig = v;
  optbinullproj(core, v.data(), 4);
  // In the null space, and the removed part lies in the row space: the
  // projection is idempotent and orig - v is orthogonal to v.
  for (const Vec& row : a) {
    double s = 0;
    for (int j = 0; j < 4; ++j) s += row[static_cast<size_t>(j)] * v[static_cast<size_t>(j)];
    EXPECT_NEAR(s, 0.0, 1e-13);
  }
  // An oblique projection would also land in the null space and be idempotent; only this product
  // tells an orthogonal one apart.
  double cross = 0;
  for (int j = 0; j < 4; ++j) cross += (orig[static_cast<size_t>(j)] - v[static_cast<size_t>(j)]) * v[static_cast<size_t>(j)];
  EXPECT_NEAR(cross, 0.0, 1e-13);
  Vec again = v;
  optbinullproj(core, again.data(), 4);
  for (int j = 0; j < 4; ++j) EXPECT_NEAR(again[static_cast<size_t>(j)], v[static_cast<size_t>(j)], 1e-14);
}

}  // namespace
}  // namespace omb
