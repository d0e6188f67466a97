// Cholesky factor updates against LAPACK factors of the modified matrices.
#include <gtest/gtest.h>

#include <algorithm>

#include "dla/dla.h"
#include "testutil.h"

namespace {

using dlatest::Mat;

// Upper factor R (row by row, row length n) of a symmetric matrix, by LAPACK.
Mat lapackfactor(const Mat& full, int n) {
  Mat f = full;
  int info = 0;
  // LAPACK's lower factor stored by columns is the upper factor when read by rows, so no
  // transposition is needed. Order 0 is skipped because dpotrf rejects a leading dimension of 0.
  if (n > 0) dpotrf_("L", &n, f.data(), &n, &info, 1);
  EXPECT_EQ(info, 0);
  return f;
}

Mat submatrix(const Mat& full, int n, const std::vector<int32_t>& drop) {
  std::vector<int> keep;
  for (int i = 0; i < n; ++i)
    if (std::find(drop.begin(), drop.end(), i) == drop.end()) keep.push_back(i);
  const int m = static_cast<int>(keep.size());
  Mat out(m * m);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) out[i * m + j] = full[keep[i] * n + keep[j]];
  return out;
}

void expectfactor(const double* a, const Mat& ref, int n) {
  // Below the diagonal the LAPACK result still holds entries of the input matrix, so just j >= i
  // is compared.
  for (int i = 0; i < n; ++i)
    for (int j = i; j < n; ++j) EXPECT_NEAR(a[i * n + j], ref[i * n + j], 1e-12) << i << "," << j;
}

TEST(CholExtend, AppendedVariableEqualsFactorOfBorderedMatrix) {
  std::mt19937 gen(13);
  for (int n : {0, 1, 4, 9}) {
    SCOPED_TRACE(n);
    Mat full = dlatest::randomsym(gen, n + 1, 0);
    Mat a = lapackfactor(submatrix(full, n + 1, {n}), n);
    // The factor lies at the front with row length n, and the routine must respace it to n + 1 in
    // place: for n = 4 the entry (1, 1) moves from index 5 to 6.
    a.resize((n + 1) * (n + 1), -5.0);
    std::vector<double> x(n + 1);
    // The new variable's column: its couplings to the n old variables, then its own diagonal
    // element.
    for (int i = 0; i <= n; ++i) x[i] = full[i * (n + 1) + n];
    ASSERT_EQ(omb::dlacholext(n, a.data(), x.data(), 1e-12), 0);
    expectfactor(a.data(), lapackfactor(full, n + 1), n + 1);
  }
  // A new pivot that is not above the tolerance.
  // R = (2), new column (2; 4): s = 1 and the new pivot 4 - 1 = 3, at the tolerance.
  std::vector<double> a = {2, 0, 0, 0}, x = {2, 4};
  EXPECT_EQ(omb::dlacholext(1, a.data(), x.data(), 3.0), 5);
  // The new diagonal is left as 4, the value passed in x, not the reduced 3.
  EXPECT_EQ(a[3], 4.0);
}

TEST(CholDelete, RemovedVariablesEqualFactorOfReducedMatrix) {
  std::mt19937 gen(21);
  const int n = 5;
  Mat full = dlatest::randomsym(gen, n, 0);
  struct Case { const char* name; std::vector<int32_t> cols; };
  const Case cases[] = {{"first", {0}}, {"middle", {2}}, {"last", {4}},
                        {"adjacent three", {0, 1, 2}}, {"spread", {1, 3}}, {"one listed", {1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int m = static_cast<int>(c.cols.size());
    Mat ref = lapackfactor(submatrix(full, n, c.cols), n - m);
    Mat a = lapackfactor(full, n);
    ASSERT_EQ(omb::dlacholdelset(n, m, c.cols.data(), a.data(), 0.0), 0);
    expectfactor(a.data(), ref, n - m);
    if (m == 1) {
      Mat b = lapackfactor(full, n);
      ASSERT_EQ(omb::dlacholdel(n, c.cols[0], b.data(), 0.0), 0);
      expectfactor(b.data(), ref, n - 1);
      // Removing one variable through the set routine must give the very same diagonal, bit for
      // bit, as the single routine.
      for (int i = 0; i < n - 1; ++i) EXPECT_EQ(a[i * (n - 1) + i], b[i * (n - 1) + i]);
    }
  }
}

TEST(CholDelete, OutOfRangeAndTolerance) {
  Mat a = {4, 1, 0, 3};
  const Mat before = a;
  const int32_t cols[2] = {0, 1};
  // Nothing to do counts as success: an index past the end or below 0, a set that would remove
  // every variable, and an empty set each return 0 and leave the factor as it was.
  EXPECT_EQ(omb::dlacholdel(2, 2, a.data(), 0.0), 0);
  EXPECT_EQ(omb::dlacholdel(2, -1, a.data(), 0.0), 0);
  EXPECT_EQ(omb::dlacholdelset(2, 2, cols, a.data(), 0.0), 0);
  EXPECT_EQ(omb::dlacholdelset(2, 0, cols, a.data(), 0.0), 0);
  EXPECT_EQ(a, before);
  // The first rotated diagonal is sqrt(1 + 9) ~ 3.16: a larger tolerance fails.
  EXPECT_EQ(omb::dlacholdel(2, 0, a.data(), 5.0), 5);
}

}  // namespace
