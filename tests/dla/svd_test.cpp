// Singular value decomposition against LAPACK, and its sign and order rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "dla/dla.h"
#include "testutil.h"

namespace {

struct Svd {
  std::vector<double> u, v, s;
  int result;
};

Svd svddecompose(std::vector<double> a, int m, int n) {
  Svd out;
  out.v.assign(n * n, -7.0);
  out.s.assign(n, -7.0);
  std::vector<double> work(n);
  out.result = omb::dlasvd(m, n, a.data(), out.v.data(), out.s.data(), work.data());
  out.u = a;
  return out;
}

// Column j of U and V pass the sign rule: the entries sum to a positive
// value, or (summing to about zero) the dominant entry is positive.
bool signruleholds(const Svd& d, int m, int n, int j) {
  double sum = 0, best = 0, bestabs = 0;
  auto scan = [&](const std::vector<double>& x, int rows) {
    for (int r = 0; r < rows; ++r) {
      const double e = x[r * n + j];
      sum += e;
      if (std::fabs(e) > bestabs + 1.053671212772351e-08) { best = e; bestabs = std::fabs(e); }
    }
  };
  scan(d.u, m);
  scan(d.v, n);
  return std::fabs(sum) >= 1.053671212772351e-08 ? sum > 0 : best >= 0;
}

TEST(Svd, RandomMatricesAgreeWithLapack) {
  std::mt19937 gen(17);
  for (int trial = 0; trial < 30; ++trial) {
    const int n = 1 + trial % 8;
    const int m = n + (trial % 3) * 2;
    SCOPED_TRACE(testing::Message() << m << "x" << n << " trial " << trial);
    auto a = dlatest::randommat(gen, m, n);
    if (trial % 4 == 3 && n > 2) {  // rank deficient: column 2 = column 0 + column 1
      for (int r = 0; r < m; ++r) a[r * n + 2] = a[r * n] + a[r * n + 1];
    }
    Svd d = svddecompose(a, m, n);
    ASSERT_EQ(d.result, 0);
    // Oracle: LAPACK singular values (column-major copy of a).
    std::vector<double> col(m * n), s(n), work(5 * (m + n));
    for (int r = 0; r < m; ++r)
      for (int c = 0; c < n; ++c) col[c * m + r] = a[r * n + c];
    int info, lwork = static_cast<int>(work.size()), one = 1;
    dgesvd_("N", "N", &m, &n, col.data(), &m, s.data(), nullptr, &one, nullptr, &one, work.data(), &lwork,
            &info, 1, 1);
    ASSERT_EQ(info, 0);
    for (int j = 0; j < n; ++j) EXPECT_NEAR(d.s[j], s[j], 1e-13 * s[0]) << j;
    for (int j = 0; j + 1 < n; ++j) EXPECT_GE(d.s[j], d.s[j + 1]);
    // U diag(s) V' reconstructs a; U and V have orthonormal columns.
    for (int r = 0; r < m; ++r)
      for (int c = 0; c < n; ++c) {
        double x = 0;
        for (int j = 0; j < n; ++j) x += d.u[r * n + j] * d.s[j] * d.v[c * n + j];
        EXPECT_NEAR(x, a[r * n + c], 1e-13);
      }
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        double uu = 0, vv = 0;
        for (int r = 0; r < m; ++r) uu += d.u[r * n + i] * d.u[r * n + j];
        for (int r = 0; r < n; ++r) vv += d.v[r * n + i] * d.v[r * n + j];
        EXPECT_NEAR(vv, i == j ? 1.0 : 0.0, 1e-13);
        if (d.s[i] > 1e-12 && d.s[j] > 1e-12) {
          EXPECT_NEAR(uu, i == j ? 1.0 : 0.0, 1e-13);
        }
      }
    for (int j = 0; j < n; ++j) EXPECT_TRUE(signruleholds(d, m, n, j)) << j;
    // Entries at or below n * 1.11e-14 are exactly zero.
    for (double x : d.u) EXPECT_TRUE(x == 0.0 || std::fabs(x) > n * 1.110223024625157e-14);
    for (double x : d.v) EXPECT_TRUE(x == 0.0 || std::fabs(x) > n * 1.110223024625157e-14);
  }
}

// Orders where the QR sweeps queue hundreds of rotations and every stage
// runs over many rows: the values against LAPACK, U diag(s) V' against the
// matrix, orthonormal U and V, the sign rule; V alone (in a) and U alone give
// the same vectors up to sign.
TEST(Svd, LargerOrdersAgreeWithLapack) {
  struct Case {
    const char* name;
    int m, n;
  };
  const Case cases[] = {{"square", 150, 150}, {"tall", 220, 130}};
  std::mt19937 gen(41);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int m = c.m, n = c.n;
    auto a = dlatest::randommat(gen, m, n);
    Svd d = svddecompose(a, m, n);
    ASSERT_EQ(d.result, 0);
    std::vector<double> col(static_cast<size_t>(m) * n), s(n), work(5 * (m + n));
    for (int r = 0; r < m; ++r)
      for (int k = 0; k < n; ++k) col[static_cast<size_t>(k) * m + r] = a[static_cast<size_t>(r) * n + k];
    int info, lwork = static_cast<int>(work.size()), one = 1;
    dgesvd_("N", "N", &m, &n, col.data(), &m, s.data(), nullptr, &one, nullptr, &one, work.data(), &lwork,
            &info, 1, 1);
    ASSERT_EQ(info, 0);
    for (int j = 0; j < n; ++j) EXPECT_NEAR(d.s[j], s[j], 1e-13 * s[0]) << j;
    double recon = 0, ortho = 0;
    for (int r = 0; r < m; ++r)
      for (int k = 0; k < n; ++k) {
        double x = 0;
        for (int j = 0; j < n; ++j) x += d.u[r * n + j] * d.s[j] * d.v[k * n + j];
        recon = std::max(recon, std::fabs(x - a[r * n + k]));
      }
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        double uu = 0, vv = 0;
        for (int r = 0; r < m; ++r) uu += d.u[r * n + i] * d.u[r * n + j];
        for (int r = 0; r < n; ++r) vv += d.v[r * n + i] * d.v[r * n + j];
        ortho = std::max({ortho, std::fabs(uu - (i == j)), std::fabs(vv - (i == j))});
      }
    EXPECT_LT(recon, 1e-12);
    EXPECT_LT(ortho, 1e-12);
    for (int j = 0; j < n; ++j) EXPECT_TRUE(signruleholds(d, m, n, j)) << j;
    std::vector<double> onlyv = a, onlyu = a, sv(n), su(n), wk(n);
    ASSERT_EQ(omb::dlasvd(m, n, onlyv.data(), onlyv.data(), sv.data(), wk.data()), 0);
    ASSERT_EQ(omb::dlasvd(m, n, onlyu.data(), nullptr, su.data(), wk.data()), 0);
    double vdiff = 0, udiff = 0;
    for (int j = 0; j < n; ++j) {
      EXPECT_NEAR(sv[j], d.s[j], 1e-13 * d.s[0]);
      EXPECT_NEAR(su[j], d.s[j], 1e-13 * d.s[0]);
      // Distinct values (random matrix): each vector is fixed up to sign.
      double vdot = 0, udot = 0;
      for (int r = 0; r < n; ++r) vdot += onlyv[r * n + j] * d.v[r * n + j];
      for (int r = 0; r < m; ++r) udot += onlyu[r * n + j] * d.u[r * n + j];
      vdiff = std::max(vdiff, 1.0 - std::fabs(vdot));
      udiff = std::max(udiff, 1.0 - std::fabs(udot));
    }
    EXPECT_LT(vdiff, 1e-9);
    EXPECT_LT(udiff, 1e-9);
  }
}

TEST(Svd, EdgeTable) {
  struct Case {
    const char* name;
    int m, n;
    std::vector<double> a;
    std::vector<double> s, u, v;
  };
  const Case cases[] = {
      {"single column", 2, 1, {3, -4}, {5}, {0.6, -0.8}, {1}},
      {"single column, negated pair", 2, 1, {-3, -4}, {5}, {0.6, 0.8}, {-1}},
      {"zero matrix", 2, 2, {0, 0, 0, 0}, {0, 0}, {1, 0, 0, 1}, {1, 0, 0, 1}},
      {"diagonal, mixed signs", 2, 2, {-2, 0, 0, 5}, {5, 2}, {0, 1, 1, 0}, {0, -1, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Svd d = svddecompose(c.a, c.m, c.n);
    ASSERT_EQ(d.result, 0);
    for (size_t i = 0; i < c.s.size(); ++i) EXPECT_NEAR(d.s[i], c.s[i], 1e-15);
    for (size_t i = 0; i < c.u.size(); ++i) EXPECT_NEAR(d.u[i], c.u[i], 1e-15) << i;
    for (size_t i = 0; i < c.v.size(); ++i) EXPECT_NEAR(d.v[i], c.v[i], 1e-15) << i;
  }
}

TEST(Svd, ModesWithoutUOrWithoutV) {
  std::mt19937 gen(23);
  const int m = 6, n = 4;
  auto a = dlatest::randommat(gen, m, n);
  Svd full = svddecompose(a, m, n);
  std::vector<double> s(n), work(n), onlyu = a;
  ASSERT_EQ(omb::dlasvd(m, n, onlyu.data(), nullptr, s.data(), work.data()), 0);
  EXPECT_LT(dlatest::maxdiff(s, full.s), 1e-15);
  // Without V the sign rule sees U alone, so columns agree up to sign.
  for (int j = 0; j < n; ++j) {
    const double sign = onlyu[j] * full.u[j] >= 0 ? 1 : -1;
    for (int r = 0; r < m; ++r) EXPECT_NEAR(onlyu[r * n + j], sign * full.u[r * n + j], 1e-14);
  }
  std::vector<double> onlyv = a;
  ASSERT_EQ(omb::dlasvd(m, n, onlyv.data(), onlyv.data(), s.data(), work.data()), 0);
  EXPECT_LT(dlatest::maxdiff(s, full.s), 1e-15);
  for (int j = 0; j < n; ++j) {
    const double sign = onlyv[j] * full.v[j] >= 0 ? 1 : -1;
    for (int r = 0; r < n; ++r) EXPECT_NEAR(onlyv[r * n + j], sign * full.v[r * n + j], 1e-14);
  }
}

}  // namespace
