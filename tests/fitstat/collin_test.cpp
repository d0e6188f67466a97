// Collinearity diagnostics of a cross-product matrix against an independent
// singular value decomposition of the column-scaled data matrix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "fitstat/fitstat.h"
#include "fitstat/fixture.h"

// Checks fstcollindiag, which takes a packed cross-product matrix, against an oracle that never
// forms cross-products: svdoracle scales the data columns to unit length and takes their SVD by
// LAPACK. Squared singular values must match the eigenvalues, and squared right singular vectors
// give the variance proportions. Each test fills in the message and pool pointers of a zeroed
// FstCollin, runs the diagnostics, reads the results and then releases them with fstcollinfree.
// Beyond the plain comparison, the tests cover centring, singular matrices whose eigenvalues are
// raised to a floor, and infinite input.
extern "C" void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda,
                        double* s, double* u, const int* ldu, double* vt, const int* ldvt, double* work,
                        const int* lwork, int* info);

namespace {

using fsttest::pk;
using fsttest::StatModel;

// X'X of an n x p data matrix (column-major), packed.
std::vector<double> crossproducts(const std::vector<double>& x, int n, int p) {
  // Only the lower triangle is kept, row by row, so order 3 takes 6 elements: (0,0), (1,0), (1,1),
  // (2,0), (2,1), (2,2).
  std::vector<double> a(size_t(p) * (p + 1) / 2, 0.0);
  for (int i = 0; i < p; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = 0.0;
      for (int r = 0; r < n; ++r) s += x[size_t(r + i * n)] * x[size_t(r + j * n)];
      a[size_t(pk(i, j))] = s;
    }
  return a;
}

// Both members use the order of the singular values, so index k means the same component in lambda
// and in share; j is the column of the data matrix.
struct Oracle {
  std::vector<double> lambda;                 // squared singular values, largest first
  std::vector<std::vector<double>> share;     // share[k][j]
};

// Condition indices and variance-decomposition proportions from the SVD of
// the data matrix scaled to unit-length columns.
Oracle svdoracle(std::vector<double> x, int n, int p) {
  // x is taken by value, so the scaling leaves the caller's data alone. A column of zeros would
  // divide by zero here, so callers pass columns with a nonzero norm.
  for (int j = 0; j < p; ++j) {
    double s = 0.0;
    for (int r = 0; r < n; ++r) s += x[size_t(r + j * n)] * x[size_t(r + j * n)];
    s = std::sqrt(s);
    for (int r = 0; r < n; ++r) x[size_t(r + j * n)] /= s;
  }
  std::vector<double> sv(static_cast<size_t>(p)), vt(static_cast<size_t>(p) * p), work(1);
  double u = 0.0;
  int one = 1, lwork = -1, info = 0;
  // With lwork = -1 this call only reports the best workspace size in work[0]; the second call
  // does the decomposition. Left vectors are not requested ("N"), so u is a dummy with leading
  // dimension 1.
  dgesvd_("N", "A", &n, &p, x.data(), &n, sv.data(), &u, &one, vt.data(), &p, work.data(), &lwork, &info);
  lwork = static_cast<int>(work[0]);
  work.resize(size_t(lwork));
  dgesvd_("N", "A", &n, &p, x.data(), &n, sv.data(), &u, &one, vt.data(), &p, work.data(), &lwork, &info);
  EXPECT_EQ(info, 0);
  Oracle o;
  for (int k = 0; k < p; ++k) o.lambda.push_back(sv[size_t(k)] * sv[size_t(k)]);
  // phi[j] is the variance of coefficient j up to the error variance, summed over components. For
  // two unit columns with correlation 0.6, lambda is 1.6 and 0.4 and each squared v is 0.5, so phi
  // = 0.3125 + 1.25 = 1.5625 and the shares are 0.2 and 0.8.
  std::vector<double> phi(size_t(p), 0.0);
  // Row k of V' is the k-th right singular vector: v(j, k) = vt[k + j*p].
  for (int j = 0; j < p; ++j)
    for (int k = 0; k < p; ++k) phi[size_t(j)] += vt[size_t(k + j * p)] * vt[size_t(k + j * p)] / o.lambda[size_t(k)];
  o.share.assign(size_t(p), std::vector<double>(size_t(p)));
  for (int k = 0; k < p; ++k)
    for (int j = 0; j < p; ++j)
      o.share[size_t(k)][size_t(j)] = vt[size_t(k + j * p)] * vt[size_t(k + j * p)] / o.lambda[size_t(k)] / phi[size_t(j)];
  return o;
}

TEST(FstCollinDiag, AgreesWithTheSvdOfTheColumnScaledMatrix) {
  struct Case {
    const char* name;
    int n, p;
    double nearcopy;  // column p-1 = column 0 + nearcopy * noise (0: independent)
  };
  const Case cases[] = {
      {"well conditioned, intercept and two regressors", 40, 3, 0.0},
      {"five columns, the last nearly a copy of the first", 60, 5, 1e-3},
      {"one column", 10, 1, 0.0},
  };
  // One generator serves all cases in turn, so reordering or resizing a case changes the data of
  // those after it.
  std::mt19937 gen(20261214);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> x(size_t(c.n) * c.p);
    for (int r = 0; r < c.n; ++r) x[size_t(r)] = 1.0;
    for (int j = 1; j < c.p; ++j)
      for (int r = 0; r < c.n; ++r) x[size_t(r + j * c.n)] = 3.0 * j + normal(gen) * (j + 1);
    // The last column is overwritten with column 0 plus small noise. At 1e-3 the smallest
    // eigenvalue is of the order of 1e-7: strongly collinear, yet far above the 1e-12 floor, so no
    // near-singular message is expected below.
    if (c.nearcopy > 0.0)
      for (int r = 0; r < c.n; ++r) x[size_t(r + (c.p - 1) * c.n)] = x[size_t(r)] + c.nearcopy * normal(gen);
    const std::vector<double> a = crossproducts(x, c.n, c.p);
    const Oracle o = svdoracle(x, c.n, c.p);

    StatModel m;
    omb::FstCollin rec{};
    rec.msgs = static_cast<omb::ZvMessages*>(m.model.msgs);
    rec.pool = static_cast<omb::ZvPool*>(m.model.pool);
    rec.model = &m.model;
    const std::vector<double> kept = a;
    omb::fstcollindiag(a.data(), c.p, nullptr, 0, &rec);
    ASSERT_EQ(rec.dim, c.p);
    EXPECT_EQ(rec.failed, 0);
    EXPECT_EQ(a, kept) << "the input matrix is not changed";
    EXPECT_DOUBLE_EQ(rec.first, rec.eigvals[0]);
    for (int k = 0; k < c.p; ++k) {
      // The tolerance is relative to the largest eigenvalue, because rounding in a symmetric
      // eigenproblem scales with the matrix norm and not with each small eigenvalue.
      EXPECT_NEAR(rec.eigvals[k], o.lambda[size_t(k)], 1e-10 * o.lambda[0]) << "eigenvalue " << k;
      const double cond = std::sqrt(rec.first / rec.eigvals[k]);
      EXPECT_NEAR(cond, std::sqrt(o.lambda[0] / o.lambda[size_t(k)]), 1e-6 * cond) << "condition " << k;
      for (int j = 0; j < c.p; ++j) {
        // Eigenvectors are stored by column, component k starting at k * p. Their sign is
        // arbitrary, so only squares are compared.
        const double v = rec.eigvecs[j + k * c.p];
        const double share = v * v / (rec.eigvals[k] * rec.phi[j]);
        EXPECT_NEAR(share, o.share[size_t(k)][size_t(j)], 1e-6) << "proportion k=" << k << " j=" << j;
      }
    }
    // Every parameter's proportions sum to 1.
    for (int j = 0; j < c.p; ++j) {
      double sum = 0.0;
      for (int k = 0; k < c.p; ++k) sum += rec.eigvecs[j + k * c.p] * rec.eigvecs[j + k * c.p] / (rec.eigvals[k] * rec.phi[j]);
      EXPECT_NEAR(sum, 1.0, 1e-12);
    }
    EXPECT_EQ(m.count(omb::kFstMsgNearSingular), 0);
    omb::fstcollinfree(&rec);
    EXPECT_EQ(rec.eigvals, nullptr);
  }
}

TEST(FstCollinDiag, CentringSweepsOutTheInterceptFirst) {
  // Centring the cross-products of [1, x1, x2] gives the corrected
  // cross-products of x1 and x2, whose scaled form is their correlation matrix.
  const int n = 30, p = 3;
  std::mt19937 gen(7);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> x(size_t(n) * p);
  for (int r = 0; r < n; ++r) {
    x[size_t(r)] = 1.0;
    x[size_t(r + n)] = 5.0 + normal(gen);
    x[size_t(r + 2 * n)] = 0.5 * x[size_t(r + n)] + normal(gen);
  }
  const std::vector<double> a = crossproducts(x, n, p);
  // The intercept column is left out, so data column j goes to column j - 1 here.
  std::vector<double> centred(size_t(n) * 2);
  for (int j = 1; j < p; ++j) {
    double mean = 0.0;
    for (int r = 0; r < n; ++r) mean += x[size_t(r + j * n)] / n;
    for (int r = 0; r < n; ++r) centred[size_t(r + (j - 1) * n)] = x[size_t(r + j * n)] - mean;
  }
  const Oracle o = svdoracle(centred, n, 2);
  StatModel m;
  omb::FstCollin rec{};
  rec.msgs = static_cast<omb::ZvMessages*>(m.model.msgs);
  rec.pool = static_cast<omb::ZvPool*>(m.model.pool);
  // The fourth argument, 1, asks for centring: order 3 goes in and order 2 comes out, so eigvecs
  // below has stride 2, not p.
  omb::fstcollindiag(a.data(), p, nullptr, 1, &rec);
  ASSERT_EQ(rec.dim, 2);
  for (int k = 0; k < 2; ++k) {
    EXPECT_NEAR(rec.eigvals[k], o.lambda[size_t(k)], 1e-9);
    for (int j = 0; j < 2; ++j)
      EXPECT_NEAR(rec.eigvecs[j + k * 2] * rec.eigvecs[j + k * 2] / (rec.eigvals[k] * rec.phi[j]),
                  o.share[size_t(k)][size_t(j)], 1e-8);
  }
  omb::fstcollinfree(&rec);
}

TEST(FstCollinDiag, SingularMatrixIsClampedAndWarned) {
  // Columns 0 and 1 identical, column 2 all zero: two eigenvalues vanish; the
  // zero column scales to a zero row and column.
  struct Case {
    const char* name;
    std::vector<double> a;  // packed, order 3
    int clamped;
  };
  // Scaled to a unit diagonal, the first matrix has eigenvalues of about 2.207, 0.793 and 0, the
  // second about 1.354, 0.646 and 0.
  const Case cases[] = {
      {"two identical columns", {4, 4, 4, 1, 1, 2}, 1},
      {"a zero column", {4, 1, 2, 0, 0, 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatModel m;
    omb::FstCollin rec{};
    rec.msgs = static_cast<omb::ZvMessages*>(m.model.msgs);
    rec.pool = static_cast<omb::ZvPool*>(m.model.pool);
    omb::fstcollindiag(c.a.data(), 3, nullptr, 0, &rec);
    ASSERT_EQ(rec.dim, 3);
    EXPECT_EQ(m.count(omb::kFstMsgNearSingular), c.clamped);
    // Near singularity is only a warning: the message is issued but the error flag stays clear.
    EXPECT_EQ(m.errorflag, 0);
    for (int k = 0; k < 3; ++k) EXPECT_GE(rec.eigvals[k], 1e-12);
    // The zero eigenvalue comes last and is raised to exactly 1e-12, which keeps the divisions by
    // it finite: in the first case the largest condition index is sqrt(2.207 / 1e-12), about
    // 1.49e6.
    EXPECT_DOUBLE_EQ(rec.eigvals[2], 1e-12);
    for (int j = 0; j < 3; ++j) {
      double sum = 0.0;
      for (int k = 0; k < 3; ++k) sum += rec.eigvecs[j + k * 3] * rec.eigvecs[j + k * 3] / (rec.eigvals[k] * rec.phi[j]);
      EXPECT_NEAR(sum, 1.0, 1e-9);
    }
    omb::fstcollinfree(&rec);
  }
}

TEST(FstCollinDiag, NonFiniteInputIsAFailureNotAResult) {
  StatModel m;
  omb::FstCollin rec{};
  rec.msgs = static_cast<omb::ZvMessages*>(m.model.msgs);
  rec.pool = static_cast<omb::ZvPool*>(m.model.pool);
  rec.model = &m.model;
  // In packed order 2 the last element is (1,1), so the infinity sits on the diagonal.
  const std::vector<double> a = {4, 1, std::numeric_limits<double>::infinity()};
  omb::fstcollindiag(a.data(), 2, nullptr, 0, &rec);
  EXPECT_EQ(rec.failed, 1);
  EXPECT_EQ(m.count(omb::kFstMsgEigenFailed), 1);
  // Unlike the singular case, this one must also raise the error flag.
  EXPECT_NE(m.errorflag, 0);
  // The record is released after a failure too, so fstcollinfree has to cope with whatever a
  // failed run leaves in it.
  omb::fstcollinfree(&rec);
}

}  // namespace
