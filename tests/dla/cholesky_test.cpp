// Blocked Cholesky family against LAPACK, with the pivot rules.
#include <gtest/gtest.h>

#include "dla/dla.h"
#include "testutil.h"

namespace {

using dlatest::Mat;

// Column-major random positive-definite matrix (symmetric, so either order).
Mat spd(int n, unsigned seed) {
  std::mt19937 gen(seed);
  return dlatest::randomsym(gen, n, 0);
}

double relupper(const Mat& a, const Mat& b, int n, bool upper) {
  double diff = 0, scale = 0;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      if (upper ? i > j : i < j) continue;
      diff = std::max(diff, std::fabs(a[i + j * n] - b[i + j * n]));
      scale = std::max(scale, std::fabs(b[i + j * n]));
    }
  return diff / scale;
}

TEST(Cholesky, FactorsAgreeWithLapack) {
  for (int n : {1, 2, 95, 96, 97, 200}) {
    SCOPED_TRACE(n);
    const Mat a = spd(n, 100 + n);
    for (bool upper : {true, false}) {
      Mat ours = a, ref = a;
      const int32_t r = upper ? omb::dlachol(n, ours.data(), n, 1e-12, nullptr, 1)
                              : omb::dlachollow(n, ours.data(), n, 1e-12, nullptr, 1);
      ASSERT_EQ(r, 0);
      int info;
      dpotrf_(upper ? "U" : "L", &n, ref.data(), &n, &info, 1);
      ASSERT_EQ(info, 0);
      EXPECT_LT(relupper(ours, ref, n, upper), 1e-13);
      // The other triangle is untouched.
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
          if (upper ? i > j : i < j) {
            ASSERT_EQ(ours[i + j * n], a[i + j * n]);
          }
    }
  }
}

TEST(Cholesky, PivotRules) {
  struct Case {
    const char* name;
    double pivot;  // diagonal of row 1 after reduction by row 0 (row 0 is 1, coupling 0)
    double tol;
    int strict;
    int expect;
    double diag;   // stored diagonal of row 1 on success
  };
  const Case cases[] = {
      {"huge", 1e38, 1e-8, 0, 8, 0},
      {"huge negative", -2e38, 1e-8, 0, 8, 0},
      {"negative", -1.0, 1e-8, 0, 5, 0},
      {"small, strict", -1e-12, 1e-8, 1, 5, 0},
      {"small, non-strict", -1e-12, 1e-8, 0, 0, 1.1579208923731618e77},
      {"at tolerance, strict", 1e-8, 1e-8, 1, 5, 0},
      {"good", 4.0, 1e-8, 1, 0, 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool upper : {true, false}) {
      // Order 3: row 1 couples to row 2 by 0.5; the small-pivot rule zeroes it.
      Mat a = {1, 0, 0, 0, c.pivot, 0.5, 0, 0.5, 3};
      const int32_t r = upper ? omb::dlachol(3, a.data(), 3, c.tol, nullptr, c.strict)
                              : omb::dlachollow(3, a.data(), 3, c.tol, nullptr, c.strict);
      EXPECT_EQ(r, c.expect);
      if (r != 0) {
        EXPECT_EQ(a[4], c.pivot);  // the failing diagonal is unchanged
        continue;
      }
      EXPECT_EQ(a[4], c.diag);
      if (c.diag > 1e70) {
        EXPECT_EQ(upper ? a[7] : a[5], 0.0);
        EXPECT_DOUBLE_EQ(a[8], std::sqrt(3.0));  // row 1 adds nothing to row 2
      }
    }
  }
}

TEST(Cholesky, ToleranceVectorAndLeadingHalfFailure) {
  const int n = 100;
  const Mat a = spd(n, 5);
  // The tolerance of row 99 (inside the trailing half) is its own.
  std::vector<double> tolv(n, 1e-12);
  tolv[99] = 1e300;
  for (bool upper : {true, false}) {
    Mat b = a;
    EXPECT_EQ(upper ? omb::dlachol(n, b.data(), n, 0, tolv.data(), 1)
                    : omb::dlachollow(n, b.data(), n, 0, tolv.data(), 1), 5);
    // A negative pivot in the leading half ends the factorization in either
    // mode with the trailing block unreduced.
    for (int strict : {0, 1}) {
      Mat c = a;
      c[3 + 3 * n] = -50;
      EXPECT_EQ(upper ? omb::dlachol(n, c.data(), n, 1e-12, nullptr, strict)
                      : omb::dlachollow(n, c.data(), n, 1e-12, nullptr, strict), 5);
      EXPECT_EQ(c[70 + 80 * n], a[70 + 80 * n]);
      EXPECT_EQ(c[80 + 70 * n], a[80 + 70 * n]);
    }
  }
  EXPECT_EQ(omb::dlachol(0, nullptr, 1, 0, nullptr, 1), 0);
}

TEST(TriangularRoutines, AgreeWithLapack) {
  for (int n : {1, 50, 96, 200}) {
    SCOPED_TRACE(n);
    Mat a = spd(n, 300 + n);
    int info;
    for (char uplo : {'L', 'U'}) {
      Mat f = a;
      dpotrf_(&uplo, &n, f.data(), &n, &info, 1);
      Mat ours = f, ref = f;
      ASSERT_EQ(omb::dlatrinv(uplo, n, ours.data(), n), 0);
      dtrtri_(&uplo, "N", &n, ref.data(), &n, &info, 1, 1);
      EXPECT_LT(relupper(ours, ref, n, uplo == 'U'), 1e-12);
      Mat p = f, pref = f;
      omb::dlatriprod(uplo, n, p.data(), n);
      dlauum_(&uplo, &n, pref.data(), &n, &info, 1);
      EXPECT_LT(relupper(p, pref, n, uplo == 'U'), 1e-13);
    }
    // Inverse of a positive-definite matrix in one call.
    Mat ours = a, ref = a;
    ASSERT_EQ(omb::dlapdinv(n, ours.data(), n, 1e-12, 1), 0);
    dpotrf_("L", &n, ref.data(), &n, &info, 1);
    dpotri_("L", &n, ref.data(), &n, &info, 1);
    EXPECT_LT(relupper(ours, ref, n, false), 1e-12);
    for (int j = 1; j < n; ++j) ASSERT_EQ(ours[0 + j * n], a[0 + j * n]);  // upper untouched
    // L L' multiplies the factor back out.
    Mat l = a;
    ASSERT_EQ(omb::dlachollow(n, l.data(), n, 1e-12, nullptr, 1), 0);
    omb::dlacholmul(n, l.data(), n);
    EXPECT_LT(relupper(l, a, n, false), 1e-13);
  }
}

TEST(TriangularRoutines, ZeroDiagonalIsRefusedWithTheMatrixUnchanged) {
  for (char uplo : {'L', 'U', 'l'}) {
    Mat a = {2, 1, 1, 0};  // column-major; diagonal (2, 0)
    const Mat before = a;
    EXPECT_EQ(omb::dlatrinv(uplo, 2, a.data(), 2), 5);
    EXPECT_EQ(a, before);
  }
  // Lower-case 'l' means upper: only the upper triangle is read.
  Mat u = {2, 99, 1, 4};
  ASSERT_EQ(omb::dlatrinv('l', 2, u.data(), 2), 0);
  EXPECT_DOUBLE_EQ(u[0], 0.5);
  EXPECT_DOUBLE_EQ(u[2], -0.125);
  EXPECT_DOUBLE_EQ(u[3], 0.25);
  EXPECT_EQ(u[1], 99);
}

TEST(PdInverse, FailuresAreReportedInBothModes) {
  for (int strict : {0, 1}) {
    SCOPED_TRACE(strict);
    Mat a = {1, 2, 2, 1};  // indefinite: second pivot -3
    EXPECT_EQ(omb::dlapdinv(2, a.data(), 2, 1e-12, strict), 5);
    Mat huge = {1e39, 0, 0, 1};
    EXPECT_EQ(omb::dlapdinv(2, huge.data(), 2, 1e-12, strict), 8);
  }
  Mat two = {4, 2, 99, 3};  // lower triangle (4; 2, 3) of (4, 2; 2, 3), column-major
  ASSERT_EQ(omb::dlapdinv(2, two.data(), 2, 1e-12, 1), 0);
  EXPECT_NEAR(two[0], 3.0 / 8, 1e-15);
  EXPECT_NEAR(two[1], -2.0 / 8, 1e-15);
  EXPECT_NEAR(two[3], 4.0 / 8, 1e-15);
  EXPECT_EQ(two[2], 99);
}

TEST(SinglePrecisionCholesky, PivotRulesAndAgreement) {
  std::vector<float> a = {1, 0, 0, 2e9f};
  EXPECT_EQ(omb::dlacholf(2, a.data(), 2, 1e-6f, nullptr, 0), 8);
  std::vector<float> small = {1, 0, 0, 0, 1e-9f, 0.5f, 0, 0.5f, 3};
  EXPECT_EQ(omb::dlacholf(3, small.data(), 3, 1e-6f, nullptr, 0), 0);
  EXPECT_EQ(small[4], 4294967296.0f);
  EXPECT_EQ(small[5], 0.0f);
  const int n = 120;
  Mat d = spd(n, 9);
  std::vector<float> f(d.begin(), d.end());
  ASSERT_EQ(omb::dlacholf(n, f.data(), n, 1e-6f, nullptr, 1), 0);
  ASSERT_EQ(omb::dlachollow(n, d.data(), n, 1e-12, nullptr, 1), 0);
  for (int j = 0; j < n; ++j)
    for (int i = j; i < n; ++i) ASSERT_NEAR(f[i + j * n], d[i + j * n], 1e-4 * std::fabs(d[j + j * n]));
}

}  // namespace
