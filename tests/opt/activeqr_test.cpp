// Householder QR of the active rows, its plain-array kernels, the constraint
// check and the null-space reduction.
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace omb {
namespace {

using testing::Constraint;
using testing::Harness;
using testing::Mat;
using testing::Problem;
using testing::Vec;

// Factors rows with the plain kernels; returns the flags and Q' (n x n).
struct Factored {
  std::string flags;
  Mat qt;
  Mat l;
};

Factored factor(const Mat& a, double tol) {
  const int m = int(a.size()), n = int(a[0].size());
  Mat rows = a;
  std::vector<double*> rp;
  for (auto& r : rows) rp.push_back(r.data());
  Vec vectors(static_cast<size_t>(n * (n + 1) / 2), 7.0), scalars(static_cast<size_t>(m)), p(static_cast<size_t>(m)), t(static_cast<size_t>(n));
  std::string flags(static_cast<size_t>(m), '?');
  EXPECT_EQ(optqrfactor(m, n, rp.data(), p.data(), t.data(), vectors.data(), scalars.data(), flags.data(), tol), 1);
  Mat q(static_cast<size_t>(n), Vec(static_cast<size_t>(n)));
  Vec block(static_cast<size_t>(n * n));
  std::vector<double*> qp;
  for (int i = 0; i < n; ++i) qp.push_back(block.data() + i * n);
  Vec pw(static_cast<size_t>(n)), tw(static_cast<size_t>(n));
  EXPECT_EQ(optqrformq(qp.data(), vectors.data(), n, m, pw.data(), tw.data(), flags.data(), scalars.data()), 1);
  for (int i = 0; i < n; ++i) q[static_cast<size_t>(i)] = Vec(qp[static_cast<size_t>(i)], qp[static_cast<size_t>(i)] + n);
  return {flags, q, rows};
}

double dot(const Vec& a, const Vec& b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

TEST(ActiveQr, DependentRowsAreFlaggedAndTheRowsAfterThemStillFactored) {
  struct Case {
    const char* name;
    Mat rows;
    double tol;
    std::string flags;
  };
  const Case cases[] = {
      {"a dependent row before an independent one", {{1, 1, 0}, {1, 1, 0}, {1, 0, 0}}, 1e-10, "101"},
      // The third row lies in column 1, left of its own row index: a rule
      // that reflected row k on columns k .. n-1 would see no norm there.
      {"a dependent row in the middle, the next one in an earlier column", {{1, 0, 0}, {2, 0, 0}, {0, 1, 0}}, 1e-10,
       "101"},
      {"two dependent rows in the middle", {{0, 0, 1, 0}, {0, 0, 3, 0}, {0, 0, -1, 0}, {1, 0, 0, 0}, {0, 1, 0, 1}},
       1e-10, "10011"},
      {"equal rows", {{1, 2}, {1, 2}}, 1e-10, "10"},
      {"three rows in the plane", {{1, 0}, {0, 1}, {1, 1}}, 1e-10, "110"},
      {"zero row first", {{0, 0, 0}, {0, 2, 1}}, 1e-10, "01"},
      {"remaining norm exactly at the tolerance", {{3, 4}}, 5.0, "0"},
      {"remaining norm just above the tolerance", {{3, 4}}, 4.999999, "1"},
      {"independent rows", {{1, 2, 3}, {0, 1, 4}}, 1e-10, "11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Factored f = factor(c.rows, c.tol);
    EXPECT_EQ(f.flags, c.flags);
    const int n = int(c.rows[0].size());
    const int t = int(std::count(f.flags.begin(), f.flags.end(), '1'));
    // Q' is orthogonal and its rows t .. n-1 are orthogonal to every row.
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) EXPECT_NEAR(dot(f.qt[static_cast<size_t>(i)], f.qt[static_cast<size_t>(j)]), i == j ? 1.0 : 0.0, 1e-14);
    if (c.tol < 1.0) {
      for (int k = t; k < n; ++k)
        for (const Vec& r : c.rows) EXPECT_NEAR(dot(r, f.qt[static_cast<size_t>(k)]), 0.0, 1e-14);
    }
  }
}

TEST(ActiveQr, ZeroRowLeavesItsVectorStorageAndAllDependentFormsTheIdentity) {
  Mat rows = {{1, 0, 0}, {0, 0, 0}};
  std::vector<double*> rp = {rows[0].data(), rows[1].data()};
  Vec vectors(6, 7.0), scalars(2), p(2), t(3);
  std::string flags(2, '?');
  optqrfactor(2, 3, rp.data(), p.data(), t.data(), vectors.data(), scalars.data(), flags.data(), 1e-10);
  EXPECT_EQ(flags, "10");
  // Vector 1 starts at position 3 and has 2 entries.
  EXPECT_EQ(vectors[3], 7.0);
  EXPECT_EQ(vectors[4], 7.0);
  EXPECT_EQ(scalars[1], 0.0);

  Vec block(9, 5.0);
  std::vector<double*> qp = {block.data(), block.data() + 3, block.data() + 6};
  const std::string zeros = "00";
  Vec pw(3), tw(3);
  optqrformq(qp.data(), vectors.data(), 3, 2, pw.data(), tw.data(), zeros.c_str(), scalars.data());
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(block[static_cast<size_t>(i * 3 + j)], i == j ? 1.0 : 0.0);
}

TEST(ActiveQr, ApplyingTheReflectionsToARowGivesItsTriangularRow) {
  const Mat a = {{2, -1, 0, 3}, {1, 1, 1, 1}, {0, 4, -2, 1}};
  const Factored f = factor(a, 1e-10);
  Mat rows = a;
  std::vector<double*> rp = {rows[0].data(), rows[1].data(), rows[2].data()};
  Vec vectors(10), scalars(3), p(3), t(4);
  std::string flags(3, '?');
  optqrfactor(3, 4, rp.data(), p.data(), t.data(), vectors.data(), scalars.data(), flags.data(), 1e-10);
  for (int i = 0; i < 3; ++i) {
    Vec y = a[static_cast<size_t>(i)];
    optqrapplyt(3, 4, vectors.data(), y.data(), scalars.data(), flags.data());
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(y[static_cast<size_t>(j)], rows[static_cast<size_t>(i)][static_cast<size_t>(j)], 1e-14);
    EXPECT_NEAR(y[3], 0.0, 1e-14);
    for (int j = i + 1; j < 4; ++j) EXPECT_NEAR(rows[static_cast<size_t>(i)][static_cast<size_t>(j)], 0.0, 1e-14);
  }
  (void)f;
}

// A problem with the given linear equality rows (values b) and objective
// 0.5 x'Hx - c'x; the harness exposes the optimizer for direct calls.
Problem linearrows(const Mat& a, const Vec& b, const Mat& hm, const Vec& c) {
  Problem p;
  p.name = "linear rows";
  p.n = int(a[0].size());
  p.f = [hm, c](const Vec& x) {
    double s = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      s -= c[i] * x[i];
      for (size_t j = 0; j < x.size(); ++j) s += 0.5 * x[i] * hm[i][j] * x[j];
    }
    return s;
  };
  p.grad = [hm, c](const Vec& x) {
    Vec g(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
      g[i] = -c[i];
      for (size_t j = 0; j < x.size(); ++j) g[i] += hm[i][j] * x[j];
    }
    return g;
  };
  p.hess = [hm](const Vec&) { return hm; };
  for (size_t r = 0; r < a.size(); ++r) {
    Constraint con;
    con.inequality = false;
    const Vec row = a[r];
    const double br = b[r];
    // The row's value is b_r whatever x: the correction then solves A x0 = b.
    con.value = [br](const Vec&) { return br; };
    con.gradient = [row](const Vec&) { return row; };
    p.cons.push_back(con);
  }
  return p;
}

void loadmatrix(OptCore* core, const Mat& hm, const Vec& g, double f) {
  const int n = core->npar;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j <= i; ++j) core->mat[i * (i + 1) / 2 + j] = hm[static_cast<size_t>(i)][static_cast<size_t>(j)];
    core->mat[n * (n + 1) / 2 + i] = g[static_cast<size_t>(i)];
    core->grad[i] = g[static_cast<size_t>(i)];
  }
  core->mat[n * (n + 1) / 2 + n] = f;
  core->grad[n] = f;
  core->objg = f;
  std::memcpy(core->act->matsave, core->mat, static_cast<size_t>(core->matbytes));
}

TEST(ActiveQr, MultipliersOfTwoUnitRows) {
  const Mat a = {{1, 0}, {0, 1}};
  Harness h(linearrows(a, {0, 0}, {{1, 0}, {0, 1}}, {0, 0}), 'M', 0);
  OptCore* core = h.core();
  h.start({0, 0});
  optconcheck(core);
  core->grad[0] = 3, core->grad[1] = -2;
  ASSERT_EQ(optactqr(core), 0);
  EXPECT_EQ(std::string(core->act->rowstat, 2), "11");
  EXPECT_EQ(core->act->nactive, 2);
  EXPECT_NEAR(core->act->lrows[0][0], -1.0, 1e-15);
  EXPECT_NEAR(core->act->lrows[1][1], -1.0, 1e-15);
  EXPECT_NEAR(core->act->lrows[1][0], 0.0, 1e-15);
  EXPECT_NEAR(core->act->mult[0], 3.0, 1e-14);
  EXPECT_NEAR(core->act->mult[1], -2.0, 1e-14);
  EXPECT_EQ(core->act->multpred[0], core->act->mult[0]);
}

TEST(ActiveQr, RandomRankDeficientRowOrdersGiveANullSpaceAndLeastSquaresMultipliers) {
  std::mt19937 gen(20261214);
  std::normal_distribution<double> z(0.0, 1.0);
  const int n = 5;
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    // Rows r0, r1 independent, r2 = r0 + r1, r3 = 2 r1, r4 independent;
    // shuffled so that dependent rows come before independent ones.
    Mat base(3, Vec(static_cast<size_t>(n)));
    for (auto& r : base)
      for (auto& v : r) v = z(gen);
    Mat a = {base[0], base[1], Vec(static_cast<size_t>(n)), Vec(static_cast<size_t>(n)), base[2]};
    for (int j = 0; j < n; ++j) a[2][static_cast<size_t>(j)] = base[0][static_cast<size_t>(j)] + base[1][static_cast<size_t>(j)], a[3][static_cast<size_t>(j)] = 2 * base[1][static_cast<size_t>(j)];
    std::shuffle(a.begin(), a.end(), gen);
    Mat hm(static_cast<size_t>(n), Vec(static_cast<size_t>(n), 0.0));
    for (int i = 0; i < n; ++i) hm[static_cast<size_t>(i)][static_cast<size_t>(i)] = 2.0 + i;
    Vec g(static_cast<size_t>(n));
    for (auto& v : g) v = z(gen);
    Harness h(linearrows(a, Vec(5, 0.0), hm, Vec(static_cast<size_t>(n), 0.0)), 'M', 0);
    OptCore* core = h.core();
    h.start(Vec(static_cast<size_t>(n), 0.0));
    optconcheck(core);
    loadmatrix(core, hm, g, 1.0);
    ASSERT_EQ(optactqr(core), 0);
    EXPECT_EQ(core->act->nactive, 3);
    // Residual of the multipliers is orthogonal to every row.
    Vec res = g;
    for (int r = 0; r < 5; ++r)
      for (int j = 0; j < n; ++j) res[static_cast<size_t>(j)] -= core->act->mult[r] * a[static_cast<size_t>(r)][static_cast<size_t>(j)];
    for (int r = 0; r < 5; ++r) EXPECT_NEAR(dot(res, a[static_cast<size_t>(r)]), 0.0, 1e-10);
    for (int r = 0; r < 5; ++r)
      if (core->act->rowstat[r] == '0') { EXPECT_EQ(core->act->mult[r], 0.0); }
    // Null space: A Z = 0, Z'Z = I.
    ASSERT_EQ(optbinullspace(core), 1);
    const int nz = n - core->act->nactive;
    for (int k = 0; k < nz; ++k) {
      const Vec zk(core->act->zcols[k], core->act->zcols[k] + n);
      for (const Vec& r : a) EXPECT_NEAR(dot(r, zk), 0.0, 1e-12);
      for (int l = 0; l < nz; ++l) {
        const Vec zl(core->act->zcols[l], core->act->zcols[l] + n);
        EXPECT_NEAR(dot(zk, zl), k == l ? 1.0 : 0.0, 1e-13);
      }
    }
  }
}

TEST(ActiveQr, NullSpaceReductionBuildsTheReducedBorderedSystem) {
  const Mat a = {{1, 2, 0, -1, 3}, {0, 1, 1, 2, -1}};
  const Vec b = {0.5, -1.5};
  const Mat hm = {{4, 1, 0, 0, 0.5}, {1, 3, 0.2, 0, 0}, {0, 0.2, 5, 1, 0}, {0, 0, 1, 2, 0.1}, {0.5, 0, 0, 0.1, 6}};
  const Vec g = {1, -2, 0.5, 3, -1};
  Harness h(linearrows(a, b, hm, Vec(5, 0.0)), 'M', 0);
  OptCore* core = h.core();
  h.start(Vec(5, 0.0));
  optconcheck(core);
  loadmatrix(core, hm, g, 2.5);
  ASSERT_EQ(optactqr(core), 0);
  core->act->revise = 1;  // ask for the correction toward the rows
  ASSERT_EQ(optbinullspace(core), 1);
  const int n = 5, nz = 3;
  Mat zc(3);
  for (int k = 0; k < nz; ++k) zc[static_cast<size_t>(k)] = Vec(core->act->zcols[k], core->act->zcols[k] + n);
  // x0: A x0 = b and x0 orthogonal to the null space (least norm).
  const Vec x0(core->act->corrstep, core->act->corrstep + n);
  for (int r = 0; r < 2; ++r) EXPECT_NEAR(dot(a[static_cast<size_t>(r)], x0), b[static_cast<size_t>(r)], 1e-13);
  for (int k = 0; k < nz; ++k) EXPECT_NEAR(dot(zc[static_cast<size_t>(k)], x0), 0.0, 1e-13);
  // Leading block Z'HZ, border Z'(g - H x0), corner objg.
  Vec hx0(static_cast<size_t>(n), 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) hx0[static_cast<size_t>(i)] += hm[static_cast<size_t>(i)][static_cast<size_t>(j)] * x0[static_cast<size_t>(j)];
  for (int i = 0; i < nz; ++i) {
    Vec hz(static_cast<size_t>(n), 0.0);
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c) hz[static_cast<size_t>(r)] += hm[static_cast<size_t>(r)][static_cast<size_t>(c)] * zc[static_cast<size_t>(i)][static_cast<size_t>(c)];
    for (int j = 0; j <= i; ++j) EXPECT_NEAR(core->mat[i * (i + 1) / 2 + j], dot(zc[static_cast<size_t>(j)], hz), 1e-12);
    Vec w(static_cast<size_t>(n));
    for (int c = 0; c < n; ++c) w[static_cast<size_t>(c)] = g[static_cast<size_t>(c)] - hx0[static_cast<size_t>(c)];
    EXPECT_NEAR(core->mat[nz * (nz + 1) / 2 + i], dot(zc[static_cast<size_t>(i)], w), 1e-12);
  }
  EXPECT_EQ(core->mat[nz * (nz + 1) / 2 + nz], 2.5);
}

// The multiplier-weighted curvature of a curved equality row x1 x2 = 1 at
// (0, 1, 1), on a cross-product matrix with an intercept (large means, so
// no basis of the null space makes it diagonally dominant).  A multiplier
// that keeps the reduced block positive definite keeps the curvature, in
// the reduced block and in the saved matrix; one that makes it indefinite
// drops it and leaves both exactly as they were.
TEST(ActiveQr, ConstraintCurvatureIsKeptWhileTheReducedBlockStaysPositiveDefinite) {
  const Mat hm = {{2, 40, 70}, {40, 820, 1400}, {70, 1400, 2460}};
  const Mat curv = {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}};
  struct Case {
    double lambda;
    bool kept;
  };
  for (const Case& c : {Case{5.0, true}, Case{0.5, true}, Case{-3000.0, false}}) {
    SCOPED_TRACE(c.lambda);
    Problem p;
    p.name = "curved row";
    p.n = 3;
    p.f = [](const Vec&) { return 1.0; };
    p.grad = [](const Vec&) { return Vec(3, 0.0); };
    p.hess = [hm](const Vec&) { return hm; };
    Constraint con;
    con.inequality = false;
    con.value = [](const Vec& x) { return x[1] * x[2] - 1.0; };
    con.gradient = [](const Vec& x) { return Vec{0.0, x[2], x[1]}; };
    con.hessian = [curv](const Vec&) { return curv; };
    p.cons.push_back(con);
    Harness h(p, 'M', 0);
    OptCore* core = h.core();
    h.start({0.0, 1.0, 1.0});
    optconcheck(core);
    // g = lambda (0, 1, 1) plus a part in the null space: the least-squares
    // multiplier is lambda.
    const Vec g = {0.3, c.lambda + 0.2, c.lambda - 0.2};
    loadmatrix(core, hm, g, 2.0);
    ASSERT_EQ(optactqr(core), 0);
    const std::vector<double> before(core->act->matsave, core->act->matsave + core->matbytes / 8);
    ASSERT_EQ(optbinullspace(core), 1);
    EXPECT_NEAR(core->act->mult[0], c.lambda, 1e-12 * (1 + std::fabs(c.lambda)));
    Mat zc(2);
    for (int k = 0; k < 2; ++k) zc[size_t(k)] = Vec(core->act->zcols[k], core->act->zcols[k] + 3);
    // Z'HZ and Z'(H - lambda C)Z in the returned basis.
    auto quad = [&](const Mat& m, int a, int b) {
      double s = 0;
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) s += zc[size_t(a)][size_t(i)] * m[size_t(i)][size_t(j)] * zc[size_t(b)][size_t(j)];
      return s;
    };
    Mat lag = hm;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) lag[size_t(i)][size_t(j)] -= c.lambda * curv[size_t(i)][size_t(j)];
    const double r00 = quad(lag, 0, 0), r01 = quad(lag, 0, 1), r11 = quad(lag, 1, 1);
    // The fixture is what it claims: the block with curvature is not
    // diagonally dominant, and positive definite exactly when it is kept.
    EXPECT_TRUE(std::fabs(r01) > r00 || std::fabs(r01) > r11);
    EXPECT_EQ(r00 > 0 && r00 * r11 - r01 * r01 > 0, c.kept);
    const Mat& expect = c.kept ? lag : hm;
    const double scale = 1e-10 * 2460;
    EXPECT_NEAR(core->mat[0], quad(expect, 0, 0), scale);
    EXPECT_NEAR(core->mat[1], quad(expect, 0, 1), scale);
    EXPECT_NEAR(core->mat[2], quad(expect, 1, 1), scale);
    // The saved matrix gains -lambda at (1, 2) when kept, nothing otherwise.
    for (size_t e = 0; e < 6; ++e) {
      const double added = (c.kept && e == 4) ? -c.lambda : 0.0;
      EXPECT_NEAR(core->act->matsave[e], before[e] + added, 1e-12 * (1 + std::fabs(before[e]))) << "entry " << e;
    }
  }
}

// Inequality rows whose values the test sets directly.
struct CheckFixture {
  std::vector<double> values;
  Problem problem(int nineq, int neq) {
    values.assign(static_cast<size_t>(nineq + neq), 0.0);
    Problem p;
    p.name = "check";
    p.n = 1;
    p.f = [](const Vec&) { return 0.0; };
    p.grad = [](const Vec&) { return Vec{0.0}; };
    p.hess = [](const Vec&) { return Mat{{0.0}}; };
    for (int i = 0; i < nineq + neq; ++i) {
      Constraint c;
      c.inequality = i < nineq;
      const double* v = &values[static_cast<size_t>(i)];
      c.value = [v](const Vec&) { return *v; };
      c.gradient = [](const Vec&) { return Vec{1.0}; };
      p.cons.push_back(c);
    }
    return p;
  }
};

TEST(ConstraintCheck, MarksViolationsBeyondTheTolerance) {
  const double miss = [] {
    const uint64_t bits = 0xFFFFD10000000000ull;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }();
  struct Case {
    const char* name;
    std::vector<double> values;  // three inequality values
    std::string before;          // statuses before the check
    int nactive;                 // leading inequalities that are active
    int32_t rc;
    std::string after;
    uint32_t violated;
    int32_t worst;  // -1: unchanged from 99
  };
  const Case cases[] = {
      {"exactly minus the tolerance is not violated", {-1e-10, 1, 1}, "000", 0, 0, "000", 0, -1},
      {"twice the tolerance is violated", {1, -2e-10, 1}, "000", 0, 0, "0v0", 1, 1},
      {"equal worst values: the earlier wins", {-1, 0.5, -1}, "000", 0, 0, "v0v", 1, 0},
      {"an active row stays active however negative", {-5, -1, 2}, "100", 1, 0, "1v0", 1, 1},
      {"an earlier violation now satisfied resets", {1, 2, 3}, "v0v", 0, 0, "000", 0, -1},
      {"a missing value fails, even behind an active row", {miss, 1, 1}, "100", 1, 1, "100", 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckFixture fx;
    Harness h(fx.problem(3, 0), 'M', 0);
    OptCore* core = h.core();
    for (int i = 0; i < 3; ++i) {
      fx.values[static_cast<size_t>(i)] = c.values[static_cast<size_t>(i)];
      core->ineqlist[i]->status = uint8_t(c.before[static_cast<size_t>(i)]);
    }
    for (int i = 0; i < c.nactive; ++i) core->eqlist[i] = core->ineqlist[i];
    core->act->nactineq = c.nactive;
    core->act->worstidx = 99;
    EXPECT_EQ(optconcheck(core), c.rc);
    std::string after;
    for (int i = 0; i < 3; ++i) after += char(core->ineqlist[i]->status);
    EXPECT_EQ(after, c.after);
    EXPECT_EQ(core->act->violated, c.violated);
    EXPECT_EQ(core->act->worstidx, c.worst < 0 ? 99 : c.worst);
    if (c.rc == 0 && c.nactive > 0) { EXPECT_EQ(core->conval[0], c.values[0]); }
  }
}

}  // namespace
}  // namespace omb
