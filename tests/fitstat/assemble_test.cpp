// Objective, gradient and Hessian from cross-products, the instrument sweep
// and the standard errors, against least squares done by LAPACK and against
// the stacked Jacobian formed observation by observation.
#include <cmath>
#include <random>

#include "dla/dla.h"
#include "fixture.h"

extern "C" {
void dgels_(const char* trans, const int* m, const int* n, const int* nrhs, double* a, const int* lda, double* b,
            const int* ldb, double* work, const int* lwork, int* info);
void dposv_(const char* uplo, const int* n, const int* nrhs, double* a, const int* lda, double* b, const int* ldb,
            int* info);
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
}

namespace fsttest {
namespace {

using omb::kProbMain;

// Least squares of y on the columns of x (row-major n x p) by LAPACK.
std::vector<double> lapackls(const std::vector<std::vector<double>>& x, const std::vector<double>& y) {
  const int n = static_cast<int>(x.size()), p = static_cast<int>(x[0].size()), one = 1;
  std::vector<double> a(static_cast<size_t>(n) * p), b = y;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < p; ++j) a[static_cast<size_t>(j) * n + i] = x[i][j];
  int lwork = 256, info = 0;
  std::vector<double> work(lwork);
  dgels_("N", &n, &p, &one, a.data(), &n, b.data(), &n, work.data(), &lwork, &info);
  EXPECT_EQ(info, 0);
  b.resize(p);
  return b;
}

// A small data set: y = 1.5 + 0.8 x + noise.
struct OlsData {
  std::vector<double> x = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0};
  std::vector<double> y = {2.1, 3.4, 3.7, 4.9, 5.3, 6.6, 7.0, 8.2};
};

// One-equation OLS problem: items d(a) in column 0, d(b) in column 1, the residual in column 2.
omb::FitProblem& olsproblem(StatModel& m) {
  ProblemSpec sp;
  sp.neqs = 1;
  sp.nparms = 2;
  sp.ncols = 3;
  sp.itemeq = {0, 0};
  sp.itemcol = {0, 1};
  sp.itemparm = {0, 1};
  sp.rescol = {2};
  omb::FitProblem& p = m.problem(kProbMain, sp);
  m.ctx.curproblem = &p;
  m.smatrices(1);
  m.ctx.phsize = 6 * sizeof(double);
  m.accs[0].pmat = m.vec(6);
  m.accs[0].amat = m.vec(6);
  return p;
}

std::vector<double> olsrows(const OlsData& d, double a, double b, std::vector<std::vector<double>>* rows) {
  rows->clear();
  for (size_t t = 0; t < d.x.size(); ++t) rows->push_back({-1.0, -d.x[t], d.y[t] - a - b * d.x[t]});
  return crossproducts(*rows);
}

TEST(FstAssembleGH, OlsGaussNewtonStepReachesLeastSquares) {
  StatModel m;
  olsproblem(m);
  m.ctx.s[0] = 1.0;  // S^-1
  const OlsData d;
  std::vector<std::vector<double>> rows;
  const double a0 = 0.3, b0 = -0.2;
  std::vector<double> x = olsrows(d, a0, b0, &rows);
  m.accs[0].xpx = x.data();
  omb::fstassemblegh(&m.ctx);
  const double* h = m.accs[0].pmat;

  // H = J'J, gradient J'e, objective e'e.
  EXPECT_DOUBLE_EQ(h[pk(0, 0)], 8.0);
  EXPECT_DOUBLE_EQ(h[pk(1, 0)], 36.0);
  EXPECT_DOUBLE_EQ(h[pk(1, 1)], 204.0);
  double ee = 0.0;
  for (const auto& r : rows) ee += r[2] * r[2];
  EXPECT_NEAR(h[pk(2, 2)], ee, 1e-12 * ee);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(m.accs[0].amat[k], h[k]);

  // One Gauss-Newton step from (a0, b0) lands on the least-squares estimates.
  double a[4] = {h[pk(0, 0)], h[pk(1, 0)], h[pk(1, 0)], h[pk(1, 1)]};
  double g[2] = {-h[pk(2, 0)], -h[pk(2, 1)]};
  const int n = 2, one = 1;
  int info = 0;
  dposv_("L", &n, &one, a, &n, g, &n, &info);
  ASSERT_EQ(info, 0);
  std::vector<std::vector<double>> design;
  for (double xv : d.x) design.push_back({1.0, xv});
  const std::vector<double> beta = lapackls(design, d.y);
  EXPECT_NEAR(a0 + g[0], beta[0], 1e-12);
  EXPECT_NEAR(b0 + g[1], beta[1], 1e-12);
}

TEST(FstStdErr, OlsStandardErrorsAgainstLapack) {
  // The chain of an OLS stage at its estimates: S from the residuals under
  // VARDEF=DF, its inverse, H, the covariance as the inverse of H's
  // parameter block, then the standard errors.
  StatModel m;
  omb::FitProblem& p = olsproblem(m);
  const OlsData d;
  std::vector<std::vector<double>> design;
  for (double xv : d.x) design.push_back({1.0, xv});
  const std::vector<double> beta = lapackls(design, d.y);
  std::vector<std::vector<double>> rows;
  std::vector<double> x = olsrows(d, beta[0], beta[1], &rows);
  m.accs[0].xpx = x.data();
  double sse = x[pk(2, 2)];
  m.accs[0].resxpx = &sse;
  m.accs[0].used = 8;
  p.eqrecs[0].dfweight = 2.0;
  omb::fstsestimate(&m.ctx, 'f', m.ctx.s);
  EXPECT_NEAR(m.ctx.s[0], sse / 6.0, 1e-15);
  omb::fstsinverse(&m.ctx, m.ctx.s, 0, 0);
  omb::fstassemblegh(&m.ctx);
  omb::DlaPackInv* ws = omb::dlapackinvnew(static_cast<omb::ZvPool*>(m.model.pool), 3, 0, nullptr, 0);
  ASSERT_NE(ws, nullptr);
  std::memset(ws->flags, '0', 3);
  ASSERT_EQ(omb::dlapackinv(m.accs[0].pmat, nullptr, 2, 3, ws), 0);
  char status[3] = {'1', '1', 0};
  m.accs[0].status = status;
  for (int i = 0; i < 2; ++i) {
    p.parmrecs[i].start = beta[i];
    p.parmrecs[i].dfsum = 2.0;
  }
  omb::fststderr(&m.ctx);

  // Oracle: s^2 (X'X)^-1 by LAPACK.
  double xtx[4] = {8.0, 36.0, 36.0, 204.0};
  const int n = 2;
  int info = 0;
  dpotrf_("L", &n, xtx, &n, &info);
  dpotri_("L", &n, xtx, &n, &info);
  ASSERT_EQ(info, 0);
  const double s2 = sse / 6.0;
  const double se[2] = {std::sqrt(s2 * xtx[0]), std::sqrt(s2 * xtx[3])};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(p.parmrecs[i].stderr_, se[i], 1e-12 * se[i]);
    EXPECT_NEAR(p.parmrecs[i].tvalue, beta[i] / se[i], 1e-10 * std::fabs(beta[i] / se[i]));
    EXPECT_EQ(p.parmrecs[i].df, 6.0);
    EXPECT_EQ(p.parmrecs[i].nobs, 8.0);
  }
}

// Two equations sharing parameter a: e1 = y1 - a x1, e2 = y2 - a z - c.
TEST(FstAssembleGH, SurWithSharedParameterAgainstStackedJacobian) {
  std::mt19937 gen(7);
  std::normal_distribution<double> nd;
  std::vector<std::vector<double>> rows;  // d1a, d2a, d2c, e1, e2
  std::vector<std::array<double, 2>> e;
  std::vector<std::array<double, 4>> jac;  // J = [[d1a, 0], [d2a, d2c]]
  for (int t = 0; t < 12; ++t) {
    const double x1 = nd(gen), z = nd(gen);
    const double e1 = nd(gen), e2 = nd(gen);
    rows.push_back({-x1, -z, -1.0, e1, e2});
    e.push_back({e1, e2});
    jac.push_back({-x1, 0.0, -z, -1.0});
  }
  std::vector<double> x = crossproducts(rows);
  const double sinv[3] = {2.0, -0.6, 1.5};  // S^-1, packed

  struct Case {
    const char* name;
    uint8_t single;
  };
  for (const Case c : {Case{"system", 0}, Case{"single-equation", 1}}) {
    SCOPED_TRACE(c.name);
    StatModel m;
    ProblemSpec sp;
    sp.neqs = 2;
    sp.nparms = 2;
    sp.ncols = 5;
    sp.itemeq = {0, 1, 1};
    sp.itemcol = {0, 1, 2};
    sp.itemparm = {0, 0, 1};
    sp.rescol = {3, 4};
    m.ctx.curproblem = &m.problem(kProbMain, sp);
    m.smatrices(2);
    std::memcpy(m.ctx.s, sinv, sizeof(sinv));
    m.ctx.singleeq = c.single;
    m.ctx.phsize = 6 * sizeof(double);
    m.accs[0].pmat = m.vec(6);
    m.accs[0].xpx = x.data();
    omb::fstassemblegh(&m.ctx);
    const double* h = m.accs[0].pmat;

    // Oracle: sum over observations of J'WJ, J'We and e'We, W = S^-1 (its
    // diagonal only for a single-equation stage).
    const double w[2][2] = {{sinv[0], c.single ? 0.0 : sinv[1]}, {c.single ? 0.0 : sinv[1], sinv[2]}};
    double hh[2][2] = {}, gg[2] = {}, ff = 0.0;
    for (size_t t = 0; t < jac.size(); ++t) {
      const double j[2][2] = {{jac[t][0], jac[t][1]}, {jac[t][2], jac[t][3]}};
      for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b)
          for (int i = 0; i < 2; ++i)
            for (int k = 0; k < 2; ++k) hh[a][b] += j[i][a] * w[i][k] * j[k][b];
      for (int a = 0; a < 2; ++a)
        for (int i = 0; i < 2; ++i)
          for (int k = 0; k < 2; ++k) gg[a] += j[i][a] * w[i][k] * e[t][k];
      for (int i = 0; i < 2; ++i)
        for (int k = 0; k < 2; ++k) ff += e[t][i] * w[i][k] * e[t][k];
    }
    EXPECT_NEAR(h[pk(0, 0)], hh[0][0], 1e-12 * std::fabs(hh[0][0]));
    EXPECT_NEAR(h[pk(1, 0)], hh[1][0], 1e-12 * (1 + std::fabs(hh[1][0])));
    EXPECT_NEAR(h[pk(1, 1)], hh[1][1], 1e-12 * std::fabs(hh[1][1]));
    EXPECT_NEAR(h[pk(2, 0)], gg[0], 1e-12 * (1 + std::fabs(gg[0])));
    EXPECT_NEAR(h[pk(2, 1)], gg[1], 1e-12 * (1 + std::fabs(gg[1])));
    EXPECT_NEAR(h[pk(2, 2)], ff, 1e-12 * std::fabs(ff));
  }
}

TEST(FstAssembleGH, ItemWeightsAndPresweightedCrossProducts) {
  StatModel m;
  olsproblem(m);
  m.ctx.s[0] = 0.5;
  const OlsData d;
  std::vector<std::vector<double>> rows;
  std::vector<double> x = olsrows(d, 0.0, 0.0, &rows);
  double h[6], plain[6];
  double w0 = 2.0, w1 = 3.0;
  double* weights[2] = {&w0, &w1};
  const omb::FitProblem& p = m.ctx.problems[kProbMain];
  omb::fstassembleghto(&m.ctx, &p, 0, plain, nullptr, sizeof(plain), nullptr, x.data());
  omb::fstassembleghto(&m.ctx, &p, 0, h, nullptr, sizeof(h), weights, x.data());
  EXPECT_DOUBLE_EQ(h[pk(0, 0)], 4.0 * plain[pk(0, 0)]);
  EXPECT_DOUBLE_EQ(h[pk(1, 0)], 6.0 * plain[pk(1, 0)]);
  EXPECT_DOUBLE_EQ(h[pk(1, 1)], 9.0 * plain[pk(1, 1)]);
  EXPECT_DOUBLE_EQ(h[pk(2, 1)], 3.0 * plain[pk(2, 1)]);
  EXPECT_DOUBLE_EQ(h[pk(2, 2)], plain[pk(2, 2)]);
  EXPECT_DOUBLE_EQ(plain[pk(2, 2)], 0.5 * x[pk(2, 2)]);

  // Equation-specific instruments with method code 1: S is already in the
  // cross-products, and item weights are not used.
  int chain = 1;
  m.run.eqinstchain = &chain;
  omb::fstassembleghto(&m.ctx, &p, 1, h, nullptr, sizeof(h), weights, x.data());
  EXPECT_DOUBLE_EQ(h[pk(0, 0)], x[pk(0, 0)]);
  EXPECT_DOUBLE_EQ(h[pk(2, 2)], x[pk(2, 2)]);
}

// ---------------------------------------------------------------------------
// Instrument sweep
// ---------------------------------------------------------------------------
struct InstFixture {
  StatModel m;
  std::vector<std::vector<double>> rows;  // z1, z2, z3 = z1 + z2, d, e
  std::vector<double> x;
  std::vector<omb::ZvSymbol*> inst;
  explicit InstFixture(const std::vector<std::string>& names) {
    std::mt19937 gen(11);
    std::normal_distribution<double> nd;
    for (int t = 0; t < 15; ++t) {
      const double z1 = nd(gen), z2 = nd(gen);
      rows.push_back({z1, z2, z1 + z2, 0.5 * z1 + nd(gen), nd(gen)});
    }
    x = crossproducts(rows);
    ProblemSpec sp;
    sp.neqs = 1;
    sp.nparms = 1;
    sp.ncols = 5;
    sp.ninst = 3;
    sp.itemeq = {0};
    sp.itemcol = {3};
    sp.itemparm = {0};
    sp.rescol = {4};
    m.ctx.curproblem = &m.problem(kProbMain, sp);
    for (const auto& n : names) inst.push_back(m.sym(n));
    m.ctx.instlist.count = 3;
    m.ctx.instlist.items = inst.data();
    m.ctx.methodcode = 1;
    m.accs[0].xpx = x.data();
    m.accs[0].depnote = 1;
  }
  int notes() const { return m.count(omb::kFstMsgInstDropped); }
};

TEST(FstCovParms, DependentInstrumentDroppedAndNamedOnce) {
  InstFixture f({"z1", "z2", "z3"});
  // The instrumental kernel accumulates the instrument block and the rows
  // against it only: the block of (d, e) starts empty.
  for (int r = 3; r < 5; ++r)
    for (int c = 3; c <= r; ++c) f.x[pk(r, c)] = 0.0;
  const std::vector<double> raw = f.x;
  omb::fstcovparms(&f.m.ctx);
  const std::string flags(f.m.accs[0].packinv->flags, 3);
  EXPECT_EQ(std::count(flags.begin(), flags.end(), '0'), 1) << flags;
  ASSERT_EQ(f.notes(), 1);
  const int dropped = static_cast<int>(flags.find('0'));
  EXPECT_EQ(f.m.messages().back().inserts.at(0), f.inst[dropped]->name);

  // The block of (d, e) becomes the cross-products of their projections on
  // the instruments: d'Pe, from least squares by LAPACK on (z1, z2).
  std::vector<std::vector<double>> z;
  std::vector<double> dcol, ecol;
  for (const auto& r : f.rows) {
    z.push_back({r[0], r[1]});
    dcol.push_back(r[3]);
    ecol.push_back(r[4]);
  }
  const std::vector<double> bd = lapackls(z, dcol), be = lapackls(z, ecol);
  double rdd = 0, rde = 0, ree = 0;
  for (size_t t = 0; t < f.rows.size(); ++t) {
    const double ud = bd[0] * z[t][0] + bd[1] * z[t][1];
    const double ue = be[0] * z[t][0] + be[1] * z[t][1];
    rdd += ud * ud;
    rde += ud * ue;
    ree += ue * ue;
  }
  EXPECT_NEAR(f.x[pk(3, 3)], rdd, 1e-10 * rdd);
  EXPECT_NEAR(f.x[pk(4, 3)], rde, 1e-10 * (1 + std::fabs(rde)));
  EXPECT_NEAR(f.x[pk(4, 4)], ree, 1e-10 * ree);

  // Later calls in the same pass do nothing; a new pass sweeps again but the
  // dropped instrument is not named a second time.
  const std::vector<double> swept = f.x;
  omb::fstcovparms(&f.m.ctx);
  EXPECT_EQ(f.x, swept);
  f.x = raw;
  f.m.accs[0].invdone = 0;  // what the next pass-begin does
  omb::fstcovparms(&f.m.ctx);
  EXPECT_EQ(f.notes(), 1);
  EXPECT_NEAR(f.x[pk(3, 3)], rdd, 1e-10 * rdd);
}

TEST(FstCovParms, InstrumentNamesBeginningWithAtAreNotNamed) {
  struct Case {
    const char* name;
    uint8_t invflag;
    uint8_t quiet;
    uint32_t code;
    int notes;
  };
  for (const Case c : {Case{"generated names", 0, 0, 1, 0}, Case{"inverse flag set", 1, 0, 1, 1},
                       Case{"quiet stage", 1, 1, 1, 0}, Case{"not instrumental", 1, 0, 0, 0}}) {
    SCOPED_TRACE(c.name);
    InstFixture f({"@z1", "@z2", "@z3"});
    f.m.method.invflag = c.invflag;
    f.m.ctx.noprint = c.quiet;
    f.m.ctx.methodcode = c.code;
    omb::fstcovparms(&f.m.ctx);
    EXPECT_EQ(f.notes(), c.notes);
  }
}

// ---------------------------------------------------------------------------
// Standard errors: degenerate cases and shared parameters
// ---------------------------------------------------------------------------
TEST(FstStdErr, TableOfCases) {
  struct Case {
    const char* name;
    double value, variance;
    char status;
    uint8_t ginv;
    double dfsum;
    double se;
    bool tmissing;
  };
  const double big = 1e200;
  const std::vector<Case> cases = {
      {"regular", 3.0, 4.0, '1', 0, 1.0, 2.0, false},
      {"negative variance", 3.0, -4.0, '1', 0, 1.0, 0.0, true},
      {"missing variance", 3.0, missing(), '1', 0, 1.0, 0.0, true},
      {"dropped", 3.0, 4.0, '0', 0, 1.0, 0.0, true},
      {"dropped under a generalized inverse", 3.0, 4.0, '0', 1, 1.0, 0.0, true},
      {"no degrees of freedom field", 3.0, 4.0, '1', 0, 0.0, 2.0, true},
      {"t beyond the largest value", big, 1.0, '1', 0, 1.0, 1.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatModel m;
    ProblemSpec sp;
    sp.neqs = 1;
    sp.nparms = 1;
    sp.itemeq = {0};
    sp.itemcol = {0};
    sp.itemparm = {0};
    omb::FitProblem& p = m.problem(kProbMain, sp);
    m.ctx.curproblem = &p;
    double cov[3] = {c.variance, 0.0, 0.0};
    char status[2] = {c.status, 0};
    m.accs[0].pmat = cov;
    m.accs[0].status = status;
    m.accs[0].used = 20;
    m.method.svdflag = c.ginv;
    p.parmrecs[0].start = c.value;
    p.parmrecs[0].dfsum = c.dfsum;
    omb::fststderr(&m.ctx);
    EXPECT_EQ(p.parmrecs[0].stderr_, c.se);
    EXPECT_EQ(ismissing(p.parmrecs[0].tvalue), c.tmissing);
    EXPECT_EQ(p.parmrecs[0].df, c.dfsum > 0 ? 19.0 : 0.0);
    if (!c.tmissing) { EXPECT_DOUBLE_EQ(p.parmrecs[0].tvalue, c.value / c.se); }
  }
}

TEST(FstStdErr, SharedParameterCountsTheMeanOfItsEquations) {
  // a in equations 1 and 2 (100 and 80 observations), c only in equation 2.
  StatModel m;
  ProblemSpec sp;
  sp.neqs = 2;
  sp.nparms = 2;
  sp.itemeq = {0, 1, 1};
  sp.itemcol = {0, 1, 2};
  sp.itemparm = {0, 0, 1};
  omb::FitProblem& p = m.problem(kProbMain, sp);
  m.ctx.curproblem = &p;
  p.eqrecs[0].statcount = 100;
  p.eqrecs[1].statcount = 80;
  double cov[6] = {0.25, 0.0, 1.0, 0.0, 0.0, 0.0};
  char status[3] = {'1', '1', 0};
  m.accs[0].pmat = cov;
  m.accs[0].status = status;
  m.accs[0].used = 70;
  m.run.pereqmissing = 1;
  p.parmrecs[0].start = 1.0;
  p.parmrecs[0].dfsum = 1.5;  // usecount 2
  p.parmrecs[1].start = 2.0;
  p.parmrecs[1].dfsum = 1.0;
  omb::fststderr(&m.ctx);
  EXPECT_EQ(p.parmrecs[0].nobs, 90.0);
  EXPECT_EQ(p.parmrecs[0].df, 90.0 - 0.75);
  EXPECT_EQ(p.parmrecs[0].stderr_, 0.5);
  EXPECT_EQ(p.parmrecs[0].tvalue, 2.0);
  EXPECT_EQ(p.parmrecs[1].nobs, 80.0);
  EXPECT_EQ(p.parmrecs[1].df, 79.0);

  // Without per-equation counting every parameter takes the pass's count.
  m.run.pereqmissing = 0;
  omb::fststderr(&m.ctx);
  EXPECT_EQ(p.parmrecs[0].nobs, 70.0);
  EXPECT_EQ(p.parmrecs[1].nobs, 70.0);
}

}  // namespace
}  // namespace fsttest

namespace fsttest {
namespace {

// Two equations with their own instruments: equation 1 uses z1, z2 and has
// variable d1; equation 2 uses z2, z3 and has variable d2.  Cross-products
// over (z1, z2, z3, d1, d2, e1, e2).
struct EqInstFixture {
  StatModel m;
  std::vector<std::vector<double>> rows;
  std::vector<double> x;
  std::vector<omb::ZvSymbol*> names0, names1;
  omb::FitSymList list0{}, list1{};
  int chain = 1;
  explicit EqInstFixture(const double* s) {
    std::mt19937 gen(5);
    std::normal_distribution<double> nd;
    for (int t = 0; t < 20; ++t) {
      const double z1 = nd(gen), z2 = nd(gen), z3 = nd(gen);
      rows.push_back({z1, z2, z3, z1 + 0.3 * nd(gen), z3 - z2 + 0.3 * nd(gen), nd(gen), nd(gen)});
    }
    x = crossproducts(rows);
    ProblemSpec sp;
    sp.neqs = 2;
    sp.nparms = 2;
    sp.ncols = 7;
    sp.itemeq = {0, 1};
    sp.itemcol = {3, 4};
    sp.itemparm = {0, 1};
    sp.rescol = {5, 6};
    omb::FitProblem& p = m.problem(kProbMain, sp);
    m.ctx.curproblem = &p;
    p.eqrecs[0].ninst = 2;
    p.eqrecs[0].instpos = m.ivec({0, 1});
    p.eqrecs[0].entrycols = m.ivec({3});
    p.eqrecs[1].ninst = 2;
    p.eqrecs[1].instpos = m.ivec({1, 2});
    p.eqrecs[1].entrycols = m.ivec({4});
    names0 = {m.sym("z1"), m.sym("z2")};
    names1 = {m.sym("z2"), m.sym("z3")};
    list0.count = list1.count = 2;
    list0.items = names0.data();
    list1.items = names1.data();
    p.eqrecs[0].instlist = &list0;
    p.eqrecs[1].instlist = &list1;
    m.smatrices(2);
    std::memcpy(m.ctx.ssaved, s, 3 * sizeof(double));
    m.run.eqinstchain = &chain;
    m.ctx.methodcode = 1;
    m.ctx.cpsize = static_cast<int64_t>(x.size() * sizeof(double));
    m.accs[0].xpx = x.data();
    m.accs[0].eqinstaux = m.vec(x.size());
    m.accs[0].depnote = 1;
    m.accs[0].passmode = 'c';  // the cross-products of an estimation pass
  }
};

// Oracle: A = blocks s_ij Zi'Zj, B = the rows (d1, d2, e1, e2) against the
// instrument blocks; the trailing block becomes -B A^-1 B'.
std::vector<double> eqinstoracle(const EqInstFixture& f, const double* s) {
  const int inst[2][2] = {{0, 1}, {1, 2}};
  const int var[4] = {3, 4, 5, 6};
  const int vareq[4] = {0, 1, 0, 1};
  double a[16] = {}, b[16] = {};
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      for (int p = 0; p < 2; ++p)
        for (int q = 0; q < 2; ++q) a[(j * 2 + q) * 4 + (i * 2 + p)] = s[pk(i, j)] * f.x[pk(inst[i][p], inst[j][q])];
  for (int r = 0; r < 4; ++r)
    for (int p = 0; p < 2; ++p) b[r * 4 + vareq[r] * 2 + p] = f.x[pk(var[r], inst[vareq[r]][p])];
  double sol[16];
  std::memcpy(sol, b, sizeof(b));
  const int n = 4;
  int info = 0;
  dposv_("L", &n, &n, a, &n, sol, &n, &info);
  EXPECT_EQ(info, 0);
  std::vector<double> out(10);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c <= r; ++c) {
      double sum = 0.0;
      for (int k = 0; k < 4; ++k) sum += b[r * 4 + k] * sol[c * 4 + k];
      out[static_cast<size_t>(pk(r, c))] = sum;
    }
  return out;
}

TEST(FstCovParms, EquationSpecificInstrumentsUseThisContextsS) {
  const double s0[3] = {1.0, 0.0, 1.0};   // the first context's S
  const double s1[3] = {2.0, 0.5, 1.0};   // this context's S
  EqInstFixture first(s0);
  EqInstFixture f(s1);
  f.m.model.ctxs = &first.m.ctx;
  const std::vector<double> expected = eqinstoracle(f, s1);
  const std::vector<double> raw = f.x;
  omb::fstcovparms(&f.m.ctx);
  const int var[4] = {3, 4, 5, 6};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c <= r; ++c)
      EXPECT_NEAR(f.x[pk(var[r], var[c])], expected[pk(r, c)], 1e-10 * (1 + std::fabs(expected[pk(r, c)])))
          << r << "," << c;
  EXPECT_EQ(f.m.count(omb::kFstMsgInstDropped), 0);

  // A later call in the same pass starts again from the pass's cross-products.
  omb::fstcovparms(&f.m.ctx);
  for (int r = 0; r < 4; ++r)
    EXPECT_NEAR(f.x[pk(var[r], var[r])], expected[pk(r, r)], 1e-10 * (1 + std::fabs(expected[pk(r, r)])));
  EXPECT_EQ(f.m.accs[0].eqinstaux[pk(3, 3)], raw[pk(3, 3)]);

  // A pass that forms no cross-products (statistics, leverage) leaves the
  // swept matrix in place: its sweep starts from the kept ones too.
  for (const char mode : {'s', 'l'}) {
    f.m.accs[0].passmode = static_cast<uint32_t>(mode);
    f.m.accs[0].invdone = 0;
    omb::fstcovparms(&f.m.ctx);
    for (int r = 0; r < 4; ++r)
      EXPECT_NEAR(f.x[pk(var[r], var[r])], expected[pk(r, r)], 1e-10 * (1 + std::fabs(expected[pk(r, r)]))) << mode;
    EXPECT_EQ(f.m.accs[0].eqinstaux[pk(3, 3)], raw[pk(3, 3)]) << mode;
  }
}

TEST(FstSaveParms, KeepsSOnlyForEquationSpecificInstruments) {
  const double s[3] = {3.0, 1.0, 2.0};
  EqInstFixture f(s);
  double next[3] = {5.0, 0.0, 6.0};
  omb::fstsaveparms(&f.m.ctx, next);
  EXPECT_EQ(f.m.ctx.ssaved[0], 5.0);
  f.m.run.eqinstchain = nullptr;
  double other[3] = {7.0, 0.0, 8.0};
  omb::fstsaveparms(&f.m.ctx, other);
  EXPECT_EQ(f.m.ctx.ssaved[0], 5.0);
}

}  // namespace
}  // namespace fsttest
