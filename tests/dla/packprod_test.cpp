// Packed products, quadratic forms and the packed Cholesky row.
#include <gtest/gtest.h>

#include "dla/dla.h"
#include "testutil.h"

namespace {

using dlatest::Mat;

TEST(PackedProducts, AgreeWithDenseProducts) {
  std::mt19937 gen(41);
  for (int n : {1, 2, 5, 8}) {
    SCOPED_TRACE(n);
    const int m = 3;
    Mat fa = dlatest::randomsym(gen, n, 1), fb = dlatest::randomsym(gen, n, 2);
    auto pa = dlatest::pack(fa, n), pb = dlatest::pack(fb, n);
    Mat bn = dlatest::randommat(gen, n, m);   // n by m
    Mat am = dlatest::randommat(gen, m, n);   // m by n
    const double tol = 1e-12;
    // S*B and A*S
    std::vector<double> out(n * m);
    omb::dlapackdensemul(out.data(), pa.data(), bn.data(), n, m);
    EXPECT_LT(dlatest::maxdiff(out, dlatest::matmul(fa, bn, n, n, m)), tol);
    std::vector<double> out2(m * n);
    omb::dladensepackmul(out2.data(), am.data(), pa.data(), m, n);
    EXPECT_LT(dlatest::maxdiff(out2, dlatest::matmul(am, fa, m, n, n)), tol);
    omb::dladensepackmul2(am.data(), pa.data(), out2.data(), m, n);
    EXPECT_LT(dlatest::maxdiff(out2, dlatest::matmul(am, fa, m, n, n)), tol);
    // A*B dense, A B A, A B C
    std::vector<double> p(n * n);
    omb::dlapackmul(pa.data(), pb.data(), p.data(), n);
    Mat ab = dlatest::matmul(fa, fb, n, n, n);
    EXPECT_LT(dlatest::maxdiff(p, ab), tol);
    Mat aba = dlatest::matmul(ab, fa, n, n, n);
    std::vector<double> b = pb, work(n * n);
    omb::dlapackaba(pa.data(), b.data(), n, work.data());
    EXPECT_LT(dlatest::maxdiff(b, dlatest::pack(aba, n)), tol);
    std::vector<double> trip(n * (n + 1) / 2, 99.0);
    omb::dlapacktriple(trip.data(), pa.data(), pb.data(), pa.data(), n);
    EXPECT_LT(dlatest::maxdiff(trip, dlatest::pack(aba, n)), tol);
    // Sandwich A S A' with A m by n
    Mat asa = dlatest::matmul(dlatest::matmul(am, fb, m, n, n), [&] {
      Mat t(n * m);
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) t[j * m + i] = am[i * n + j];
      return t;
    }(), m, n, m);
    std::vector<double> sw(m * (m + 1) / 2, 99.0);
    omb::dlapacksandwich(sw.data(), am.data(), pb.data(), am.data(), m, n);
    EXPECT_LT(dlatest::maxdiff(sw, dlatest::pack(asa, m)), tol);
    // Quadratic forms: x'Ax, strided x'Ax, X'AX for 3 columns
    Mat xcols = dlatest::randommat(gen, m, n);  // column c at c*n
    std::vector<double> q(m * (m + 1) / 2);
    std::vector<double> wk(n);
    omb::dlapackquad(pa.data(), n, xcols.data(), m, q.data(), wk.data(), 0);
    Mat xt(n * m);
    for (int c = 0; c < m; ++c)
      for (int i = 0; i < n; ++i) xt[i * m + c] = xcols[c * n + i];
    Mat xax = dlatest::matmul(dlatest::matmul(xcols, fa, m, n, n), xt, m, n, m);
    EXPECT_LT(dlatest::maxdiff(q, dlatest::pack(xax, m)), tol);
    double q1 = 2.0;
    omb::dlapackquad(pa.data(), n, xcols.data(), 1, &q1, wk.data(), 1);
    EXPECT_NEAR(q1, 2.0 + xax[0], tol);
    EXPECT_NEAR(omb::dlapackquadinc(xt.data(), pa.data(), n, m), xax[0], tol);
  }
}

TEST(PackedProducts, EdgeTable) {
  // X = (e0, e1) gives the leading 2 by 2 block of A.
  const std::vector<double> a = {4, 2, 5, 1, 3, 6};
  const double x[6] = {1, 0, 0, 0, 1, 0};
  double out[3], work[3];
  omb::dlapackquad(a.data(), 3, x, 2, out, work, 0);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[1], 2);
  EXPECT_EQ(out[2], 5);
  // Stride 0 repeats x0: x0^2 times the sum of every entry of the full matrix.
  const double x0 = 3;
  EXPECT_DOUBLE_EQ(omb::dlapackquadinc(&x0, a.data(), 3, 0), 9 * (4 + 5 + 6 + 2 * (2 + 1 + 3)));
  // Identity factors.
  const std::vector<double> eye = {1, 0, 1, 0, 0, 1};
  std::vector<double> b = a, work9(9), p(9);
  omb::dlapackaba(eye.data(), b.data(), 3, work9.data());
  EXPECT_EQ(b, a);
  omb::dlapackmul(a.data(), eye.data(), p.data(), 3);
  EXPECT_EQ(p, dlatest::unpack(a, 3));
  // Empty orders write nothing.
  double untouched = 5;
  omb::dlapackdensemul(&untouched, a.data(), a.data(), 0, 2);
  omb::dlapackmul(a.data(), a.data(), &untouched, 0);
  EXPECT_EQ(untouched, 5);
  EXPECT_EQ(omb::dlapackquadinc(&x0, a.data(), 0, 1), 0.0);
}

TEST(PackedCholRow, EdgeTableAndRandomFactors) {
  std::vector<double> l = {1, 1, 1, 0.5, 0.5, 2};
  for (int k = 0; k < 3; ++k) omb::dlapackcholrow(k, l.data(), 1e-9);
  const std::vector<double> expect = {1, 1, 0, 0.5, 0, std::sqrt(1.75)};
  for (int p = 0; p < 6; ++p) EXPECT_NEAR(l[p], expect[p], 1e-15) << p;
  double neg[1] = {-2};
  omb::dlapackcholrow(0, neg, 0.0);
  EXPECT_EQ(neg[0], 0.0);
  // Against LAPACK's factor of a random positive-definite matrix.
  std::mt19937 gen(8);
  const int n = 9;
  Mat full = dlatest::randomsym(gen, n, 0);
  auto packed = dlatest::pack(full, n);
  for (int k = 0; k < n; ++k) omb::dlapackcholrow(k, packed.data(), 1e-12);
  Mat ref = full;  // row-major lower = column-major upper
  int info;
  dpotrf_("U", &n, ref.data(), &n, &info, 1);
  ASSERT_EQ(info, 0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) EXPECT_NEAR(packed[omb::dlapackidx(i, j)], ref[i * n + j], 1e-13);
}

}  // namespace
