// Symmetric eigenvalues and eigen-decomposition against LAPACK, with the
// tridiagonal stages' edge cases.
#include <gtest/gtest.h>

#include <limits>

#include "dla/dla.h"
#include "testutil.h"

namespace {

struct Eigen {
  // Eigenvalues in descending order, and the m eigenvectors one after another: vector k starts at
  // z[k * n].
  std::vector<double> w, z;
  int32_t result;
};

// Runs the driver on a copy of the packed matrix, so the caller can use its own again. With m = 0
// a null z is passed, which the driver accepts; the work array is 9 * n doubles long.
Eigen decompose(const std::vector<double>& packed, int n, int m) {
  Eigen out;
  std::vector<double> a = packed, work(9 * n);
  out.w.assign(n, -99);
  out.z.assign(static_cast<size_t>(m) * n, -99);
  out.result = omb::dlaeigen(n, a.data(), out.w.data(), m, m ? out.z.data() : nullptr, work.data());
  return out;
}

// The sign rule: entries sum to a positive value, or (summing to about zero)
// the dominant entry is positive.
void applysignrule(double* y, int n) {
  double s = 0, best = 0, bestabs = 0;
  for (int i = 0; i < n; ++i) {
    // Entries at rounding level are cleared before they can enter the sum. The bound grows with n:
    // for n = 2 it is about 2.2e-14, so 1e-14 becomes 0.
    if (std::fabs(y[i]) <= n * 1.110223024625157e-14) y[i] = 0;
    s += y[i];
  }
  // A later entry replaces the dominant one only if it is larger by the margin, so of nearly equal
  // magnitudes the first one wins, whichever way rounding tips them. (0.5, -0.5) sums to 0, its
  // dominant entry is 0.5, and nothing is flipped.
  for (int i = 0; i < n; ++i)
    if (std::fabs(y[i]) > bestabs + 1.053671212772351e-08) { best = y[i]; bestabs = std::fabs(y[i]); }
  if (std::fabs(s) >= 1.053671212772351e-08 ? s < 0 : best < 0)
    for (int i = 0; i < n; ++i) y[i] = -y[i];
}

TEST(Eigen, RandomMatricesAgreeWithLapack) {
  std::mt19937 gen(1234);
  for (int trial = 0; trial < 40; ++trial) {
    // 7 and 60 have no common factor, so the 40 trials use 40 different orders between 1 and 60.
    const int n = 1 + (trial * 7) % 60;
    const int kind = trial % 3;
    SCOPED_TRACE(testing::Message() << "n=" << n << " kind=" << kind);
    auto full = dlatest::randomsym(gen, n, kind);
    Eigen ours = decompose(dlatest::pack(full, n), n, n);
    ASSERT_GE(ours.result, -21);
    ASSERT_LE(ours.result, 0);
    std::vector<double> ref = full, w(n), work(8 * n);
    int info, lwork = 8 * n;
    dsyev_("V", "U", &n, ref.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
    ASSERT_EQ(info, 0);
    const double norm = std::max(std::fabs(w[0]), std::fabs(w[n - 1]));
    for (int i = 0; i < n; ++i) EXPECT_NEAR(ours.w[i], w[n - 1 - i], 1e-12 * norm) << i;
    for (int k = 0; k < n; ++k) {
      const double* v = &ours.z[k * n];
      // A v = lambda v and unit length.
      double len = 0;
      // The residual and the length are checked for each vector, also where eigenvalues coincide
      // and a comparison with LAPACK's vectors would mean nothing.
      for (int i = 0; i < n; ++i) {
        double av = 0;
        for (int j = 0; j < n; ++j) av += full[i * n + j] * v[j];
        EXPECT_NEAR(av, ours.w[k] * v[i], 1e-11 * norm);
        len += v[i] * v[i];
      }
      EXPECT_NEAR(len, 1.0, 1e-13);
      // Distinct values: LAPACK's vector after the sign rule.
      const double gap = std::min(k > 0 ? ours.w[k - 1] - ours.w[k] : 1e300,
                                  k + 1 < n ? ours.w[k] - ours.w[k + 1] : 1e300);
      // Inside a cluster any orthonormal basis is valid. Rounding errors in a vector grow like
      // precision over relative gap: 1e-16 / 1e-6 = 1e-10, which the bound of 1e-9 below admits.
      if (gap > 1e-6 * norm) {
        std::vector<double> y(ref.begin() + (n - 1 - k) * n, ref.begin() + (n - k) * n);
        applysignrule(y.data(), n);
        for (int i = 0; i < n; ++i) EXPECT_NEAR(v[i], y[i], 1e-9) << k << "," << i;
      }
    }
    // Orthonormal set, clusters included.
    for (int k = 0; k < n; ++k)
      for (int l = 0; l < k; ++l) EXPECT_NEAR(omb::dladotv(&ours.z[k * n], &ours.z[l * n], n), 0.0, 1e-11);
  }
}

TEST(Eigen, EdgeTable) {
  struct Case {
    const char* name;
    int n, m;
    std::vector<double> a;  // packed
    std::vector<double> w;
    // Vector after vector, compared exactly. For diag(1, 5, 3) the largest value belongs to
    // coordinate 1, so the first vector is (0, 1, 0).
    std::vector<double> z;
  };
  const Case cases[] = {
      {"single", 1, 1, {-3}, {-3}, {1}},
      {"values only", 2, 0, {2, 1, 2}, {3, 1}, {}},
      {"diagonal, distinct", 3, 3, {1, 0, 5, 0, 0, 3}, {5, 3, 1}, {0, 1, 0, 0, 0, 1, 1, 0, 0}},
      {"identity: one cluster", 3, 3, {1, 0, 1, 0, 0, 1}, {1, 1, 1}, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Eigen e = decompose(c.a, c.n, c.m);
    EXPECT_EQ(e.result, 0);
    for (int i = 0; i < c.n; ++i) EXPECT_NEAR(e.w[i], c.w[i], 1e-14);
    for (size_t i = 0; i < c.z.size(); ++i) EXPECT_EQ(e.z[i], c.z[i]) << i;
  }
}

TEST(Eigen, InvalidArgumentsWriteNothing) {
  // The rows of the table share these buffers, and -7 marks elements that must stay unwritten.
  // work has 9 * 2 entries for order 2.
  std::vector<double> a = {1, 0, 1}, w = {-7, -7}, z(4, -7), work(18);
  std::vector<double> nan = {1, std::numeric_limits<double>::quiet_NaN(), 1};
  struct Case { const char* name; int n, m; double* a; double* w; double* z; double* work; };
  const Case cases[] = {
      {"n = 0", 0, 0, a.data(), w.data(), z.data(), work.data()},
      {"m > n", 2, 3, a.data(), w.data(), z.data(), work.data()},
      {"m < 0", 2, -1, a.data(), w.data(), z.data(), work.data()},
      {"null a", 2, 1, nullptr, w.data(), z.data(), work.data()},
      {"null w", 2, 1, a.data(), nullptr, z.data(), work.data()},
      {"null z with vectors", 2, 1, a.data(), w.data(), nullptr, work.data()},
      {"null work", 2, 1, a.data(), w.data(), z.data(), nullptr},
      {"not finite", 2, 1, nan.data(), w.data(), z.data(), work.data()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(omb::dlaeigen(c.n, c.a, c.w, c.m, c.z, c.work), 99);
    EXPECT_EQ(w[0], -7);
    EXPECT_EQ(z[0], -7);
    EXPECT_EQ(a[0], 1);
  }
}

TEST(Eigen, RepeatedEigenvalueGetsAPivotedBasis) {
  // Q diag(3, 3, 3, 1, -2) Q' for a fixed random orthogonal Q.
  std::mt19937 gen(55);
  const int n = 5;
  auto b = dlatest::randommat(gen, n, n);
  std::vector<double> a = b, s(n), vt(n * n), work(5 * n * n);
  int info, lwork = 5 * n * n;
  std::vector<double> u(n * n);
  // The SVD of a random matrix is used only for its orthogonal factor u, whose k-th column starts
  // at u[k * n].
  dgesvd_("A", "N", &n, &n, a.data(), &n, s.data(), u.data(), &n, vt.data(), &n, work.data(), &lwork, &info, 1, 1);
  const double lambda[5] = {3, 3, 3, 1, -2};
  std::vector<double> full(n * n, 0);
  for (int k = 0; k < n; ++k)
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) full[i * n + j] += lambda[k] * u[k * n + i] * u[k * n + j];
  Eigen e = decompose(dlatest::pack(full, n), n, n);
  ASSERT_LE(e.result, 0);
  // The cluster's vectors: vector r has exact zeros at the coordinates where
  // the earlier vectors of the cluster took their pivots.
  int zeros1 = 0, zeros2 = 0;
  for (int i = 0; i < n; ++i) {
    zeros1 += e.z[1 * n + i] == 0.0;
    zeros2 += e.z[2 * n + i] == 0.0;
  }
  EXPECT_GE(zeros1, 1);
  EXPECT_GE(zeros2, 2);
  // Reproducible basis: the same matrix built from another orthonormal basis
  // of the 3-dimensional eigenspace differs only by rounding, and gives the
  // same vectors.
  auto r3 = dlatest::randommat(gen, 3, 3);
  std::vector<double> rot(9), s3(3), vt3(9), work3(50);
  int three = 3, lw3 = 50;
  dgesvd_("A", "N", &three, &three, r3.data(), &three, s3.data(), rot.data(), &three, vt3.data(), &three,
          work3.data(), &lw3, &info, 1, 1);
  std::vector<double> u2 = u;  // u holds the basis vectors as u[k * n + i]
  // The three vectors that share the eigenvalue 3 are mixed by an orthogonal matrix. Their sum of
  // outer products stays the same up to rounding, so full2 is the same matrix with other low-order
  // bits.
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < n; ++i) {
      double v = 0;
      for (int j = 0; j < 3; ++j) v += u[j * n + i] * rot[k * 3 + j];
      u2[k * n + i] = v;
    }
  std::vector<double> full2(n * n, 0);
  for (int k = 0; k < n; ++k)
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) full2[i * n + j] += lambda[k] * u2[k * n + i] * u2[k * n + j];
  // If the two matrices were identical, the comparison of the bases would prove nothing.
  ASSERT_GT(dlatest::maxdiff(full2, full), 0.0);
  Eigen again = decompose(dlatest::pack(full2, n), n, n);
  EXPECT_LT(dlatest::maxdiff(again.z, e.z), 1e-10);
}

TEST(Tridiagonal, QlOnADiagonalMatrixRecordsOneBlockPerRow) {
  const int n = 4;
  std::vector<double> a = {2, 0, -1, 0, 0, 7, 0, 0, 0, 4}, t(3 * n), w(n), r(n);
  std::vector<int32_t> blk(n);
  omb::dlatridiag(n, a.data(), t.data());
  EXPECT_EQ(omb::dlatridiagql(n, t.data(), w.data(), blk.data(), r.data()), 0);
  EXPECT_EQ(w, (std::vector<double>{7, 4, 2, -1}));
  // The off-diagonals are zero, so each row is its own block, numbered from 1: the value 7 comes
  // from row 3, 4 from row 4, 2 from row 1 and -1 from row 2.
  EXPECT_EQ(blk, (std::vector<int32_t>{3, 4, 1, 2}));
  EXPECT_EQ(t[2 * n], 2.0);
  // Bisection gives the same values and blocks.
  std::vector<double> wb(n), scratch(2 * n);
  std::vector<int32_t> bb(n);
  EXPECT_EQ(omb::dlatridiagbisect(n, n, 0.0, t.data(), wb.data(), bb.data(), scratch.data()), n);
  EXPECT_EQ(wb, w);
  EXPECT_EQ(bb, blk);
}

TEST(Tridiagonal, BisectionRangesOrderAndExactZero) {
  // d = (1, 1), e = 1: eigenvalues 0 and 2.
  struct Case { const char* name; int mreq; double eps1; std::vector<double> w; double flag; };
  // The sign of mreq picks the end of the spectrum: positive asks for that many of the largest
  // values in descending order and leaves flag 2, negative for the smallest in ascending order
  // with flag 0.
  const Case cases[] = {
      {"largest", 1, 0.0, {2}, 2.0},
      {"smallest", -1, 0.0, {0}, 0.0},
      {"all descending", 2, 0.0, {2, 0}, 2.0},
      {"all ascending", -2, 0.0, {0, 2}, 0.0},
      {"none", 0, 0.0, {}, 0.0},
      // A coarse accuracy leaves an interval straddling zero: exactly 0.0.
      {"straddling zero", -1, 0.1, {0}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // t holds d, then e from its second place on, and its third part starts with the order flag at
    // t[2 * n], here t[4]. It is built anew for each row because the routine writes that flag.
    std::vector<double> t = {1, 1, 0, 1, 0, 1}, w(2, -9), scratch(4);
    std::vector<int32_t> blk(2);
    const int32_t got = omb::dlatridiagbisect(2, c.mreq, c.eps1, t.data(), w.data(), blk.data(), scratch.data());
    ASSERT_EQ(got, static_cast<int32_t>(c.w.size()));
    for (int i = 0; i < got; ++i) EXPECT_NEAR(w[i], c.w[i], 1e-15);
    if (c.eps1 > 0) {
      EXPECT_EQ(w[0], 0.0);
    }
    EXPECT_EQ(t[4], c.flag);
  }
}

TEST(Tridiagonal, BisectionAgreesWithQlOnRandomMatrices) {
  std::mt19937 gen(9);
  for (int n : {2, 7, 30}) {
    SCOPED_TRACE(n);
    auto full = dlatest::randomsym(gen, n, 1);
    auto a = dlatest::pack(full, n);
    std::vector<double> t(3 * n), w(n), r(n), wb(n), scratch(2 * n);
    std::vector<int32_t> blk(n), bb(n);
    omb::dlatridiag(n, a.data(), t.data());
    // Bisection later starts from this copy, taken before QL stores its order flag in t[2 * n].
    auto saved = t;
    ASSERT_EQ(omb::dlatridiagql(n, t.data(), w.data(), blk.data(), r.data()), 0);
    // QL leaves d and e alone.
    for (int i = 0; i < 2 * n; ++i) EXPECT_EQ(t[i], saved[i]);
    // A positive request returns the largest values, so they line up with the first k from QL; for
    // n = 7 that is 4 of them.
    const int k = n / 2 + 1;
    ASSERT_EQ(omb::dlatridiagbisect(n, k, 0.0, saved.data(), wb.data(), bb.data(), scratch.data()), k);
    for (int i = 0; i < k; ++i) EXPECT_NEAR(wb[i], w[i], 1e-13 * std::fabs(w[0])) << i;
  }
}

}  // namespace

namespace {

TEST(EigenStages, ClusterRecombinationCountsDependentVectors) {
  // Two equal vectors span one dimension: the second step is deficient.
  const int n = 3;
  std::vector<double> z = {1, 0, 0, 1, 0, 0, 0, 0, 1};
  std::vector<double> qraux(n), cnorm(n), acc(n);
  int32_t idx[2] = {0, 1}, piv[2];
  // The return value counts the vectors found dependent. idx picks vectors 0 and 1, which are
  // equal; the third is not part of the cluster.
  EXPECT_EQ(omb::dlaclusterqr(2, n, idx, piv, 2.2250738585072018e-307, z.data(), qraux.data(), cnorm.data(),
                              acc.data()),
            1);
  // An orthonormal pair keeps spanning the same plane, orthonormal, with
  // the second vector zero at the first one's pivot coordinate.
  std::vector<double> y = {0.6, 0.8, 0, 0, 0, 1};
  int32_t idy[2] = {0, 1};
  EXPECT_EQ(omb::dlaclusterqr(2, n, idy, piv, 2.2250738585072018e-307, y.data(), qraux.data(), cnorm.data(),
                              acc.data()),
            0);
  // Coordinate 2 has the greatest length over both vectors (0.6, 0.8 and 1 for coordinates 0, 1
  // and 2) and is the first pivot. The first vector becomes plus or minus (0, 0, 1), and the
  // second must be exactly 0 there.
  EXPECT_EQ(piv[0], 2);
  EXPECT_EQ(y[3 + 2], 0.0);
  EXPECT_NEAR(omb::dladotv(y.data(), y.data() + 3, 3), 0.0, 1e-15);
  EXPECT_NEAR(omb::dladotv(y.data(), y.data(), 3), 1.0, 1e-15);
  // The sign is left open at this stage; dlaeigensign settles it later in the chain.
  EXPECT_NEAR(std::fabs(y[2]), 1.0, 1e-15);
}

TEST(EigenStages, SignRule) {
  struct Case { const char* name; std::vector<double> y, expect; };
  const Case cases[] = {
      {"negative sum", {-0.6, -0.8}, {0.6, 0.8}},
      {"positive sum", {0.8, -0.6}, {0.8, -0.6}},
      {"sum about zero: dominant negative", {0.6, -0.8, 0.2}, {-0.6, 0.8, -0.2}},
      {"tiny entries become zero", {1e-14, -1.0}, {0.0, 1.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> y = c.y;
    // In the last row 1e-14 is cleared first, then the sum -1 flips the vector to (0, 1); a
    // negative zero still passes, as the comparison treats it as equal to 0.
    omb::dlaeigensign(static_cast<int32_t>(y.size()), 1, y.data());
    for (size_t i = 0; i < y.size(); ++i) EXPECT_DOUBLE_EQ(y[i], c.expect[i]);
  }
}

}  // namespace

namespace {

TEST(Tridiagonal, BisectionEndsOnInputThatIsNotFinite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> t = {1, nan, 3, 0, 1, 1, 0, 1, 1}, w(3, -9), scratch(6);
  std::vector<int32_t> blk(3);
  const int32_t got = omb::dlatridiagbisect(3, 1, 0.0, t.data(), w.data(), blk.data(), scratch.data());
  // Returning at all is the point: comparisons with a NaN are false, so a loop waiting for
  // convergence could run on. The count is only bounded by the order, and the values are not
  // checked.
  EXPECT_LE(got, 3);
}

}  // namespace

namespace {

// The back-transformation treats every vector on its own: many vectors at
// once give, bit for bit, what each vector gives alone.
TEST(EigenStages, BackTransformationOfManyVectorsIsThatOfEachAlone) {
  std::mt19937 gen(2718);
  for (int n : {7, 300}) {
    SCOPED_TRACE(n);
    std::vector<double> a = dlatest::pack(dlatest::randomsym(gen, n, 1), n), t(3 * n);
    // Leaves the reflectors in a, which the back-transformation then reads, so a must not be
    // reused in between.
    omb::dlatridiag(n, a.data(), t.data());
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> z(static_cast<size_t>(n) * n);
    for (double& v : z) v = u(gen);
    const std::vector<double> before = z;
    std::vector<double> alone = z;
    omb::dlatridiagback(n, n, a.data(), z.data());
    for (int k = 0; k < n; ++k) omb::dlatridiagback(n, 1, a.data(), alone.data() + static_cast<size_t>(k) * n);
    ASSERT_TRUE(z == alone);
    // The reflectors are orthogonal: every vector keeps its length.
    for (int k = 0; k < n; ++k) {
      double was = 0.0, now = 0.0;
      for (int i = 0; i < n; ++i) {
        was += before[static_cast<size_t>(k) * n + i] * before[static_cast<size_t>(k) * n + i];
        now += z[static_cast<size_t>(k) * n + i] * z[static_cast<size_t>(k) * n + i];
      }
      ASSERT_NEAR(now, was, 1e-12 * n * was) << k;
    }
  }
}

TEST(Eigen, BisectionFallbackChainGivesTheSameDecomposition) {
  // The stages the driver runs when QL fails: bisection for every value on
  // the tridiagonal form, then the vector stages.  The result must agree with
  // the QL path.
  std::mt19937 gen(314);
  for (int n : {1, 4, 13, 40}) {
    SCOPED_TRACE(n);
    auto packed = dlatest::pack(dlatest::randomsym(gen, n, 1), n);
    Eigen viaql = decompose(packed, n, n);
    ASSERT_EQ(viaql.result, 0);
    std::vector<double> a = packed, work(9 * n), w(n), z(n * n);
    // The work area is divided by hand: the tridiagonal form in the first 3 * n doubles, the block
    // numbers in the next n, and scratch from 4 * n on. For n = 40 the blocks start at 120 and the
    // scratch at 160.
    auto* blocks = reinterpret_cast<int32_t*>(work.data() + 3 * n);
    omb::dlatridiag(n, a.data(), work.data());
    ASSERT_EQ(omb::dlatridiagbisect(n, n, 0.0, work.data(), w.data(), blocks, work.data() + 4 * n), n);
    EXPECT_EQ(work[2 * n], 2.0);  // descending
    const int32_t grade = omb::dlatridiaginvit(n, n, work.data(), w.data(), blocks, z.data(), work.data() + 4 * n);
    EXPECT_EQ(grade, 0);
    // The order matters: inverse iteration gives vectors of the tridiagonal form, this step turns
    // them into vectors of the original matrix, and the cluster step then picks its pivots in
    // those coordinates. Signs come last, since the cluster step rewrites vectors.
    omb::dlatridiagback(n, n, a.data(), z.data());
    ASSERT_EQ(omb::dlaeigencluster(n, n, work.data(), w.data(), z.data(), work.data() + 4 * n), 0);
    omb::dlaeigensign(n, n, z.data());
    const double norm = std::max(std::fabs(w[0]), std::fabs(w[n - 1]));
    for (int i = 0; i < n; ++i) EXPECT_NEAR(w[i], viaql.w[i], 1e-13 * norm);
    EXPECT_LT(dlatest::maxdiff(z, viaql.z), 1e-9);
  }
}

}  // namespace
