// Full-information maximum likelihood: the concentrated objective and its
// gradient on a two-equation linear simultaneous system, checked against a
// direct computation with LAPACK determinants, central differences, and the
// two-stage least-squares estimates of a just-identified system.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <random>
#include <vector>

#include "fixture.h"
#include "standins.h"
#include "lapacksolver.h"
#include "macromodel.h"
#include "sparse/solver/spssolver.h"
#include "buildpaths.h"

extern "C" void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
extern "C" void dgetrs_(const char* trans, const int* n, const int* nrhs, const double* a, const int* lda,
                        const int* ipiv, double* b, const int* ldb, int* info);
extern "C" void dgesv_(const int* n, const int* nrhs, double* a, const int* lda, int* ipiv, double* b,
                       const int* ldb, int* info);

namespace {

using fittest::ValueProgram;
using fittest::DenseSolver;
using fittest::FitModel;
using fittest::Symbols;
using omb::ZvSymbol;

constexpr double kHalfLog2PiE = 1.4189385332046727;

// log|det A| of a dense n x n matrix (column major) by LU.
double fimllapacklogdet(std::vector<double> a, int n, double* sign = nullptr) {
  std::vector<int> ipiv(static_cast<size_t>(n));
  int info = 0;
  dgetrf_(&n, &n, a.data(), &n, ipiv.data(), &info);
  double ld = 0.0, sg = 1.0;
  for (int i = 0; i < n; ++i) {
    const double d = a[static_cast<size_t>(i * n + i)];
    ld += std::log(std::fabs(d));
    if (d < 0) sg = -sg;
    if (ipiv[static_cast<size_t>(i)] != i + 1) sg = -sg;
  }
  if (sign != nullptr) *sign = info > 0 ? 0.0 : sg;
  return ld;
}

// ---------------------------------------------------------------------------
// The system y1 = a1 y2 + b1 x1 + c1 + u1, y2 = a2 y1 + b2 x2 + c2 + u2.
// Parameters in the order a1 b1 c1 a2 b2 c2.
// ---------------------------------------------------------------------------
struct Data {
  std::vector<double> y1, y2, x1, x2;
  int n() const { return static_cast<int>(y1.size()); }
};

Data makedata(int n, uint32_t seed) {
  const double a1 = 0.4, b1 = 1.5, c1 = 2.0, a2 = -0.3, b2 = 0.8, c2 = -1.0;
  std::mt19937 gen(seed);
  std::normal_distribution<double> nd;
  Data d;
  for (int t = 0; t < n; ++t) {
    const double x1 = 3.0 * nd(gen), x2 = 2.0 * nd(gen);
    const double u1 = nd(gen), u2 = 0.5 * nd(gen) + 0.3 * u1;
    const double r1 = b1 * x1 + c1 + u1, r2 = b2 * x2 + c2 + u2;
    const double det = 1.0 - a1 * a2;
    d.y1.push_back((r1 + a1 * r2) / det);
    d.y2.push_back((a2 * r1 + r2) / det);
    d.x1.push_back(x1);
    d.x2.push_back(x2);
  }
  return d;
}

void residuals(const Data& d, const double* p, int t, double* r) {
  r[0] = d.y1[t] - p[0] * d.y2[t] - p[1] * d.x1[t] - p[2];
  r[1] = d.y2[t] - p[3] * d.y1[t] - p[4] * d.x2[t] - p[5];
}

// The oracle: N (g (1 + ln 2 pi)/2 + ln det(S)/2 - ln|det J|), S = sum r r' / N.
double directobjective(const Data& d, const double* p) {
  std::vector<double> s(4, 0.0);
  for (int t = 0; t < d.n(); ++t) {
    double r[2];
    residuals(d, p, t, r);
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) s[static_cast<size_t>(i + 2 * j)] += r[i] * r[j] / d.n();
  }
  const std::vector<double> jac = {1.0, -p[3], -p[0], 1.0};
  return d.n() * (2 * kHalfLog2PiE + 0.5 * fimllapacklogdet(s, 2) - fimllapacklogdet(jac, 2));
}

// One thread context set up for the FIML evaluation of the system above:
// the Jacobian J = d(r)/d(y1, y2) = [[1, -a1], [-a2, 1]], its derivatives
// dJ(0,1)/da1 = dJ(1,0)/da2 = -1, the FIML row [r1 r2 | dr/dparameters] and
// one pair (equation, column) per parameter.
struct FimlSystem {
  static constexpr int kP = 6, kE = 2, kF = kE + kP;
  FitModel m;
  Symbols syms;
  ValueProgram prog;
  DenseSolver solver;
  ZvSymbol* jac[4];
  ZvSymbol* djac[2];
  uint32_t rows[4] = {0, 0, 1, 1}, cols[4] = {0, 1, 0, 1};
  omb::FitPattern pattern{};
  int32_t blockrows[2] = {0, 1};
  uint64_t blockitems[2];
  omb::FitEqBlock blocks[2];
  omb::FitEqBlock* blocktable[kP] = {};
  int32_t blockcounts[kP] = {1, 0, 0, 1, 0, 0};
  int32_t paireq[kP] = {0, 0, 0, 1, 1, 1};
  int32_t paircol[kP] = {2, 3, 4, 5, 6, 7};
  omb::FitFimlParm pairs[kP];
  std::vector<double> sxpx, svec, sliksums, slikgrad, sfimlwork, axpx, aresxpx, ainv, acopy, alikgrad, apmat;

  explicit FimlSystem(uint32_t nsub = 1) : m(nsub) {
    omb::OmbThreadCtx& ctx = m.ctx;
    m.model.program = &prog.table;
    m.method.fimlhess = 'c';
    std::strcpy(ctx.vardef, "N");
    const char* jn[4] = {"j11", "j12", "j21", "j22"};
    for (int k = 0; k < 4; ++k) jac[k] = syms.make(jn[k]);
    djac[0] = syms.make("dj12_a1");
    djac[1] = syms.make("dj21_a2");
    pattern.entries.count = 4;
    pattern.entries.items = jac;
    pattern.rowindex = rows;
    pattern.colindex = cols;
    ctx.jacpattern = &pattern;
    solver.pattern = &pattern;
    for (int k = 0; k < 2; ++k) {
      blockitems[k] = reinterpret_cast<uint64_t>(djac[k]);
      prog.values[djac[k]] = -1.0;
    }
    blocks[0] = {1, &blockrows[0], 1, &blockitems[0]};
    blocks[1] = {2, &blockrows[1], 1, &blockitems[1]};
    blocktable[0] = &blocks[0];
    blocktable[3] = &blocks[1];
    ctx.fimlblocks = blocktable;
    ctx.fimlblockcounts = blockcounts;
    for (int p = 0; p < kP; ++p) pairs[p] = {1, &paireq[p], &paircol[p]};
    ctx.fimlparmrecs = pairs;
    ctx.endolist.count = 2;

    omb::FitProblem& fp = ctx.problems[omb::kProbFiml];
    fp.resfns.count = kE;
    fp.ncols = kF;
    fp.nparms = kP;
    ctx.curproblem = &fp;

    omb::OmbSubTask& sub = m.subs[0];
    const size_t nx = kF * (kF + 1) / 2;
    sxpx.assign(nx, 0.0);
    svec.assign(kF, 0.0);
    sliksums.assign(2, 0.0);
    slikgrad.assign(kP + 1, 0.0);
    sfimlwork.assign(2 * (kP + kE), 0.0);
    sub.xpx = sxpx.data();
    sub.vec = svec.data();
    sub.liksums = sliksums.data();
    sub.likgrad = slikgrad.data();
    sub.fimlwork = sfimlwork.data();
    sub.solver = &solver.head;
    sub.jacscale = 1.0;
    sub.weight = 1.0;
    omb::FitThreadAcc& acc = m.accs[0];
    axpx.assign(nx, 0.0);
    aresxpx.assign(3, 0.0);
    ainv.assign(3, 0.0);
    acopy.assign(3, 0.0);
    alikgrad.assign(kP + 1, 0.0);
    apmat.assign((kP + 1) * (kP + 2) / 2, 0.0);
    acc.xpx = axpx.data();
    acc.resxpx = aresxpx.data();
    acc.fimlres1 = ainv.data();
    acc.fimlres2 = acopy.data();
    acc.likgrad = alikgrad.data();
    acc.pmat = apmat.data();
  }

  // Observation t of d at parameters p into the sub-task's row and the
  // program's Jacobian values.
  void observe(const Data& d, const double* p, int t) {
    double r[2];
    residuals(d, p, t, r);
    const double row[kF] = {r[0], r[1], -d.y2[t], -d.x1[t], -1.0, -d.y1[t], -d.x2[t], -1.0};
    std::copy(row, row + kF, svec.begin());
    prog.values[jac[0]] = 1.0;
    prog.values[jac[1]] = -p[0];
    prog.values[jac[2]] = -p[3];
    prog.values[jac[3]] = 1.0;
  }

  // The 'f' pass of one sub-task by hand, its reduction and the finish.
  double evaluate(const Data& d, const double* p, int* dropped = nullptr) {
    std::fill(sxpx.begin(), sxpx.end(), 0.0);
    std::fill(slikgrad.begin(), slikgrad.end(), 0.0);
    std::fill(alikgrad.begin(), alikgrad.end(), 0.0);
    sliksums[0] = 0.0;
    int used = 0, missing = 0;
    for (int t = 0; t < d.n(); ++t) {
      observe(d, p, t);
      if (omb::fitaccumlik(&m.subs[0], 'f') != 0)
        ++missing;
      else
        ++used;
    }
    if (dropped != nullptr) *dropped = missing;
    axpx = sxpx;
    m.accs[0].used = used;
    m.accs[0].weighttotal = used;
    omb::fitfimlfinish(&m.ctx);
    return m.accs[0].objective;
  }
};

TEST(FitFiml, ConcentratedObjectiveAgainstDirectDeterminants) {
  struct Case {
    const char* name;
    int n;
    uint32_t seed;
    double parms[6];
  };
  const Case cases[] = {
      {"true parameters", 40, 1, {0.4, 1.5, 2.0, -0.3, 0.8, -1.0}},
      {"elsewhere", 25, 7, {0.1, 1.0, 1.0, 0.2, 0.5, 0.0}},
      {"negative Jacobian determinant", 30, 3, {2.0, 1.2, 1.5, 1.0, 0.7, -0.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FimlSystem sys;
    const Data d = makedata(c.n, c.seed);
    const double got = sys.evaluate(d, c.parms);
    const double want = directobjective(d, c.parms);
    EXPECT_NEAR(got, want, 1e-9 * std::fabs(want));
    // The likelihood word, which the optimizer minimises and the stage's
    // reduction over the equations leaves alone, holds the objective too.
    EXPECT_EQ(sys.m.accs[0].loglik, got);
    // The border of the gradient holds |objective|.
    EXPECT_EQ(sys.alikgrad[6], std::fabs(got));
    EXPECT_EQ(sys.m.accs[0].refcopy, c.n);
  }
}

TEST(FitFiml, GradientMatchesCentralDifferences) {
  const Data d = makedata(35, 11);
  const double p0[6] = {0.3, 1.2, 1.7, -0.2, 0.9, -0.8};
  FimlSystem sys;
  sys.evaluate(d, p0);
  const std::vector<double> grad(sys.alikgrad.begin(), sys.alikgrad.begin() + 6);
  double norm = 0.0;
  for (int i = 0; i < 6; ++i) {
    double pp[6], pm[6];
    std::copy(p0, p0 + 6, pp);
    std::copy(p0, p0 + 6, pm);
    const double h = 1e-6 * std::max(1.0, std::fabs(p0[i]));
    pp[i] += h;
    pm[i] -= h;
    const double fd = (directobjective(d, pp) - directobjective(d, pm)) / (2 * h);
    EXPECT_NEAR(grad[static_cast<size_t>(i)], fd, 1e-5 * std::max(1.0, std::fabs(fd))) << "parameter " << i;
    norm += grad[static_cast<size_t>(i)] * grad[static_cast<size_t>(i)];
  }
  EXPECT_NEAR(sys.m.accs[0].gradnorm, std::sqrt(norm), 1e-12 * std::sqrt(norm));
}

// Instrumental-variable estimates of one just-identified equation: solve
// Z'X b = Z'y with Z = (excluded exogenous, own exogenous, 1).
void ivestimate(const std::vector<double>& y, const std::vector<double>& endo, const std::vector<double>& own,
                const std::vector<double>& excluded, double* b) {
  double a[9] = {}, rhs[3] = {};
  for (size_t t = 0; t < y.size(); ++t) {
    const double z[3] = {excluded[t], own[t], 1.0};
    const double x[3] = {endo[t], own[t], 1.0};
    for (int i = 0; i < 3; ++i) {
      rhs[i] += z[i] * y[t];
      for (int j = 0; j < 3; ++j) a[i + 3 * j] += z[i] * x[j];
    }
  }
  int n = 3, one = 1, ipiv[3], info = 0;
  dgesv_(&n, &one, a, &n, ipiv, rhs, &n, &info);
  ASSERT_EQ(info, 0);
  std::copy(rhs, rhs + 3, b);
}

TEST(FitFiml, GradientVanishesAtTwoStageEstimatesOfAJustIdentifiedSystem) {
  for (uint32_t seed : {5u, 17u}) {
    SCOPED_TRACE(seed);
    const Data d = makedata(60, seed);
    double p[6];
    ivestimate(d.y1, d.y2, d.x1, d.x2, p);
    ivestimate(d.y2, d.y1, d.x2, d.x1, p + 3);
    FimlSystem sys;
    const double f0 = sys.evaluate(d, p);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(sys.alikgrad[static_cast<size_t>(i)], 0.0, 1e-6) << i;
    // A maximum of the likelihood: every perturbation raises the objective.
    for (int i = 0; i < 6; ++i) {
      for (double step : {-1e-3, 1e-3}) {
        double q[6];
        std::copy(p, p + 6, q);
        q[i] += step;
        EXPECT_GT(directobjective(d, q), f0) << i << " " << step;
      }
    }
  }
}

TEST(FitFiml, ObservationWithSingularJacobianLeavesNoPartialSums) {
  // a1 a2 = 1 makes J singular at every observation: all are dropped and
  // the sub-task's sums stay clear.  A missing Jacobian-derivative value does
  // the same after a warning.
  struct Case {
    const char* name;
    double parms[6];
    bool missingderiv;
    uint32_t message;
  };
  const Case cases[] = {
      {"singular Jacobian", {2.0, 1.0, 1.0, 0.5, 1.0, 0.0}, false, 0},
      {"missing derivative", {0.4, 1.5, 2.0, -0.3, 0.8, -1.0}, true, omb::kFitMsgDerivMissing},
  };
  ombhost::hostrecordmessages(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FimlSystem sys;
    const Data d = makedata(5, 2);
    sys.m.ctx.noprint = c.missingderiv ? 0 : 1;
    if (c.missingderiv) sys.prog.values[sys.djac[1]] = omb::ombmissing();
    for (int t = 0; t < d.n(); ++t) {
      sys.observe(d, c.parms, t);
      EXPECT_EQ(omb::fitaccumlik(&sys.m.subs[0], 'f'), 1);
    }
    for (double v : sys.sxpx) EXPECT_EQ(v, 0.0);
    for (double v : sys.slikgrad) EXPECT_EQ(v, 0.0);
    EXPECT_EQ(sys.sliksums[0], 0.0);
    if (c.message != 0) {
      EXPECT_EQ(sys.m.count(c.message), d.n());
      const auto msgs = sys.m.messages();
      ASSERT_FALSE(msgs.empty());
      EXPECT_EQ(msgs[0].inserts, (std::vector<std::string>{"dj21_a2", "", ""}));
    }
  }
  ombhost::hostrecordmessages(false);
}

TEST(FitFiml, JacobianTraceTerms) {
  // trace(J^-1 dJ/da1) = -a2 / (1 - a1 a2) and likewise for a2; a missing
  // gradient element is left alone.
  FimlSystem sys;
  const Data d = makedata(1, 9);
  const double p[6] = {0.4, 1.5, 2.0, -0.3, 0.8, -1.0};
  sys.observe(d, p, 0);
  ASSERT_EQ(omb::fitjacfactor(&sys.m.subs[0]), 0);
  double g[6] = {1.0, 2.0, 3.0, omb::ombmissing(), 5.0, 6.0};
  EXPECT_EQ(omb::fitjacgrad(&sys.m.subs[0], g), 0);
  const double det = 1.0 - p[0] * p[3];
  EXPECT_NEAR(g[0], 1.0 + p[3] / det, 1e-15);
  EXPECT_EQ(g[1], 2.0);
  EXPECT_TRUE(omb::ombismissing(g[3]));
  EXPECT_EQ(g[5], 6.0);
}

TEST(FitFiml, ConcentratedObjectiveEdgeCases) {
  struct Case {
    const char* name;
    int64_t n;
    int32_t g;
    double s[3];
    double logjac;
    double want;
  };
  const Case cases[] = {
      {"no observations", 0, 2, {1.0, 0.0, 1.0}, 0.75, 2 * kHalfLog2PiE + 0.75},
      {"singular S: the log-Jacobian sum alone", 10, 2, {1.0, 1.0, 1.0}, 0.5, 10 * (2 * kHalfLog2PiE + 0.5)},
      {"diagonal S", 4, 2, {2.0, 0.0, 8.0}, 1.0, 4 * (2 * kHalfLog2PiE + 0.5 * std::log(16.0) - 0.25)},
      // Variances far below the zero-pivot tolerance (residuals of 1e-7):
      // S is singular only where its correlation is +-1.
      {"S of a tiny scale", 4, 2, {2e-14, 1e-14, 8e-14}, 1.0,
       4 * (2 * kHalfLog2PiE + 0.5 * std::log(16e-28 - 1e-28) - 0.25)},
      {"S of a huge scale", 4, 2, {2e14, -1e14, 8e14}, 1.0,
       4 * (2 * kHalfLog2PiE + 0.5 * std::log(15e28) - 0.25)},
      {"S of a tiny scale with correlation 1", 10, 2, {1e-14, 1e-14, 1e-14}, 0.5, 10 * (2 * kHalfLog2PiE + 0.5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double s[3] = {c.s[0], c.s[1], c.s[2]};
    int32_t piv[2];
    EXPECT_NEAR(omb::fitfimlconcentrated(c.n, c.g, 2, c.logjac, s, piv, 1e-12), c.want, 1e-12 * std::fabs(c.want));
  }
}

TEST(FitFiml, CovarianceTermsOfTheCrossProductHessian) {
  // Row products R of the observation equal to S: t = 0 and nothing is
  // added.  R = 0: t = e_i and parameter p gains U at its pair's column when
  // its equation is i.  No used observations: 1, nothing added.
  struct Case {
    const char* name;
    bool requals;
    int64_t nused;
    int32_t result;
  };
  const Case cases[] = {{"R equals S", true, 5, 0}, {"R zero", false, 5, 0}, {"no observations", false, 0, 1}};
  const double s[3] = {2.0, 0.5, 1.0};  // packed S
  const double det = 2.0 * 1.0 - 0.25;
  const double sinv[3] = {1.0 / det, -0.5 / det, 2.0 / det};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FimlSystem sys;
    std::vector<double> sx(sys.axpx.size());
    for (size_t k = 0; k < sx.size(); ++k) sx[k] = 0.1 * static_cast<double>(k % 7) - 0.2;
    sys.m.accs[0].sxpx = sx.data();
    std::copy(sinv, sinv + 3, sys.ainv.begin());
    if (c.requals) std::copy(s, s + 3, sys.sxpx.begin());
    sys.m.accs[0].refcopy = c.nused;
    double g[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(omb::fitcovgrad(&sys.m.subs[0], g), c.result);
    for (int p = 0; p < 6; ++p) {
      double want = p + 1.0;
      if (!c.requals && c.nused > 0) {
        // U at column b for equation i: 2 (row i of S^-1) . (row b of sx, first 2) / n
        const int i = sys.paireq[p], b = sys.paircol[p];
        const double* row = sx.data() + b * (b + 1) / 2;
        const double sinvrow[2] = {sinv[i == 0 ? 0 : 1], sinv[i == 0 ? 1 : 2]};
        want += 0.5 * 2.0 * (sinvrow[0] * row[0] + sinvrow[1] * row[1]) / static_cast<double>(c.nused);
      }
      EXPECT_NEAR(g[p], want, 1e-14) << p;
    }
  }
}

TEST(FitFiml, OuterProductModeAddsOnlyCompleteObservations) {
  struct Case {
    const char* name;
    double a1, a2;  // a1 a2 = 1: singular Jacobian
    bool added;
  };
  const Case cases[] = {{"regular", 0.4, -0.3, true}, {"singular Jacobian", 2.0, 0.5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FimlSystem sys;
    sys.m.ctx.noprint = 1;
    const Data d = makedata(3, 4);
    const double p[6] = {c.a1, 1.5, 2.0, c.a2, 0.8, -1.0};
    sys.evaluate(d, p);  // S^-1 and the saved cross-products of the point
    sys.m.accs[0].sxpx = sys.axpx.data();
    std::vector<double> h((6 * 7) / 2, 0.0);
    sys.m.subs[0].pmat = h.data();
    sys.observe(d, p, 1);
    EXPECT_EQ(omb::fitaccumlik(&sys.m.subs[0], 'h'), 0);
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j <= i; ++j) {
        const double want = c.added ? sys.slikgrad[static_cast<size_t>(i)] * sys.slikgrad[static_cast<size_t>(j)] : 0.0;
        EXPECT_NEAR(h[static_cast<size_t>(i * (i + 1) / 2 + j)], want, 1e-12 * (1 + std::fabs(want)));
      }
    if (c.added) {
      double norm = 0;
      for (int i = 0; i < 6; ++i) norm += std::fabs(sys.slikgrad[static_cast<size_t>(i)]);
      EXPECT_GT(norm, 0.0);
    }
  }
}

// Normal errors with modelled variances: both equations carry one residual
// derivative (a1 for the first, a2 for the second) and no variance
// derivatives; the variances are given values.
struct VarianceSystem : FimlSystem {
  std::vector<omb::FitEqRec> recs{2};
  std::vector<omb::FitEqWork> work{2};
  omb::FitEntry entries[2]{};
  double derivs[2] = {};
  double resid[2] = {}, variance[2] = {};  // the program values the slots point to
  double* derivaddr[2] = {&derivs[0], &derivs[1]};  // derivative slots hold addresses too
  VarianceSystem() {
    entries[0].index = 0;
    entries[1].index = 3;
    for (int e = 0; e < 2; ++e) {
      recs[static_cast<size_t>(e)].fimlentries = &entries[e];
      recs[static_cast<size_t>(e)].nfimlentries = 1;
      work[static_cast<size_t>(e)].fimlderivs = reinterpret_cast<double*>(&derivaddr[e]);
      work[static_cast<size_t>(e)].resid = &resid[e];
      work[static_cast<size_t>(e)].variance = &variance[e];
    }
    m.ctx.problems[omb::kProbFiml].eqrecs = recs.data();
    m.subs[0].slots[omb::kProbFiml].eqwork = work.data();
  }
  void set(double r1, double r2, double v1, double v2, double dr1, double dr2) {
    resid[0] = r1;
    resid[1] = r2;
    variance[0] = v1;
    variance[1] = v2;
    derivs[0] = dr1;
    derivs[1] = dr2;
  }
};

TEST(FitFiml, ModelledVarianceObjectiveAndLimits) {
  struct Case {
    const char* name;
    double w, v1;
    bool dropped;
  };
  const double floor = omb::kFitVarFloor;
  const Case cases[] = {
      {"unit weight", 1.0, 0.7, false},
      {"weight two", 2.0, 0.7, false},
      {"variance at the floor", 1.0, floor, false},
      {"variance below the floor", 1.0, std::nextafter(floor, 0.0), true},
      {"variance too large", 1.0, 1e103, true},
  };
  const double a1 = 0.4, a2 = -0.3;
  const double r1 = 0.25, r2 = -0.5, v2 = 1.3, dr1 = -1.1, dr2 = 0.6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VarianceSystem sys;
    sys.m.subs[0].weight = c.w;
    Data d = makedata(1, 3);
    const double p[6] = {a1, 0, 0, a2, 0, 0};
    sys.observe(d, p, 0);
    sys.set(c.dropped ? r1 : r1, r2, c.v1, v2, dr1, dr2);
    ASSERT_EQ(omb::fitaccumlik(&sys.m.subs[0], 'p'), c.dropped ? 1 : 0);
    if (c.dropped) {
      EXPECT_EQ(sys.sliksums[0], 0.0);
      for (double g : sys.slikgrad) EXPECT_EQ(g, 0.0);
      continue;
    }
    // The sum is a negative log-likelihood. The errors e = r(y) are normal
    // with variances v, so the density of the observed y is
    //   prod_i phi(r_i; v_i) * |det dr/dy|
    // (change of variables from e to y), and its negative logarithm is
    //   0.5 sum_i (ln v_i + r_i^2 / v_i) - ln|det J|   (+ a constant):
    // the Jacobian's log-determinant is subtracted, never added. Adding it
    // would reward a nearly singular system (det J -> 0 would drive the
    // objective to minus infinity) and would contradict the gradient, whose
    // Jacobian terms are the derivatives of -ln|det J|.
    // A weight w gives the errors the variances v_i / w: ln v_i - ln w and
    // w r_i^2 / v_i.
    const double detj = 1.0 - a1 * a2;
    const double want =
        0.5 * (std::log(c.v1) + c.w * r1 * r1 / c.v1 + std::log(v2) + c.w * r2 * r2 / v2) - std::log(detj) -
        (c.w != 1.0 ? 0.5 * 2 * std::log(c.w) : 0.0);
    EXPECT_NEAR(sys.sliksums[0], want, 1e-12 * std::fabs(want) + 1e-300);
    // d/da1: residual term w dr1 r1 / v1 less the Jacobian trace -a2/detj.
    EXPECT_NEAR(sys.slikgrad[0], c.w * dr1 * r1 / c.v1 + a2 / detj, 1e-12 * (1 + std::fabs(dr1 * r1 / c.v1)));
    EXPECT_NEAR(sys.slikgrad[3], c.w * dr2 * r2 / v2 + a1 / detj, 1e-12 * c.w);
    // A second method for the sign: with the residuals held, the objective's
    // central difference in a1 is the Jacobian part of the gradient.
    auto objectiveat = [&](double a1at) {
      VarianceSystem at;
      at.m.subs[0].weight = c.w;
      Data dat = makedata(1, 3);
      const double pat[6] = {a1at, 0, 0, a2, 0, 0};
      at.observe(dat, pat, 0);
      at.set(r1, r2, c.v1, v2, dr1, dr2);
      EXPECT_EQ(omb::fitaccumlik(&at.m.subs[0], 'p'), 0);
      return at.sliksums[0];
    };
    const double step = 1e-5;
    const double slope = (objectiveat(a1 + step) - objectiveat(a1 - step)) / (2 * step);
    EXPECT_NEAR(slope, sys.slikgrad[0] - c.w * dr1 * r1 / c.v1, 1e-7);
  }
}

TEST(FitFiml, ModelledVarianceSecondDerivativesOfOneEntry) {
  // Jacobian terms cancelled by a zero-trace Jacobian (a1 = a2 = 0), no
  // variance derivatives: H = g g' with g = dr / sqrt(v) at each residual
  // derivative's parameter, one product per equation.
  VarianceSystem sys;
  std::vector<double> h(21, 0.0);
  sys.m.subs[0].pmat = h.data();
  Data d = makedata(1, 3);
  const double p[6] = {0, 0, 0, 0, 0, 0};
  sys.observe(d, p, 0);
  sys.set(0.3, -0.2, 0.5, 2.0, 1.5, -0.8);
  ASSERT_EQ(omb::fitaccumlik(&sys.m.subs[0], 'P'), 0);
  const double g0 = 1.5 / std::sqrt(0.5), g3 = -0.8 / std::sqrt(2.0);
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j <= i; ++j) {
      double want = 0.0;
      if (i == 0 && j == 0) want = g0 * g0;
      if (i == 3 && j == 3) want = g3 * g3;
      EXPECT_NEAR(h[static_cast<size_t>(i * (i + 1) / 2 + j)], want, 1e-14) << i << "," << j;
    }
}

TEST(FitFiml, GeneralLikelihoodMode) {
  // The program's objective o and its derivatives at row positions 1, 3, 4
  // for parameters 2, 0, 1, all scaled by the weight; a derivative beyond
  // the bound drops the observation with nothing added.
  struct Case {
    const char* name;
    double w;
    double d3;
    bool dropped;
  };
  const Case cases[] = {
      {"unit weight", 1.0, -0.5, false},
      {"weight three", 3.0, -0.5, false},
      {"derivative beyond the bound", 1.0, 6e102, true},
      {"missing derivative", 1.0, omb::ombmissing(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FimlSystem sys;
    omb::FitProblem prob{};
    int32_t cols[3] = {1, 3, 4}, parms[3] = {2, 0, 1};
    prob.nparms = 3;
    prob.nentries = 3;
    prob.entrycol = cols;
    prob.entryparm = parms;
    sys.m.ctx.curproblem = &prob;
    double objective = 2.5;
    omb::FitPassSub ps{};
    ps.objective = &objective;
    omb::FitPassCtx pc{};
    pc.subs = &ps;
    sys.m.ctx.passwork = &pc;
    sys.m.subs[0].weight = c.w;
    const double row[5] = {9.0, 1.25, 9.0, c.d3, 2.0};
    std::copy(row, row + 5, sys.svec.begin());
    sys.sliksums[0] = 1.0;
    sys.slikgrad[0] = 0.5;
    EXPECT_EQ(omb::fitaccumlik(&sys.m.subs[0], 'g'), c.dropped ? 1 : 0);
    if (c.dropped) {
      EXPECT_EQ(sys.sliksums[0], 1.0);
      EXPECT_EQ(sys.slikgrad[0], 0.5);
      EXPECT_EQ(sys.slikgrad[1], 0.0);
      EXPECT_EQ(sys.slikgrad[2], 0.0);
      continue;
    }
    EXPECT_EQ(sys.sliksums[0], 1.0 + 2.5 * c.w);
    EXPECT_EQ(sys.slikgrad[0], 0.5 + c.d3 * c.w);
    EXPECT_EQ(sys.slikgrad[1], 2.0 * c.w);
    EXPECT_EQ(sys.slikgrad[2], 1.25 * c.w);
  }
}

TEST(FitFiml, BorderedParameterMatrix) {
  // Any letter: row n holds the gradient and the corner |objective|.  The
  // outer-product letter without its tables (no FIML set-up) is reported as
  // not available instead of leaving the Hessian part empty.
  struct Case {
    const char* name;
    uint8_t letter;
    int32_t result;
    bool flagged;
  };
  const Case cases[] = {{"no Hessian part", 'x', 0, false}, {"outer products without their tables", 'g', 1, true}};
  ombhost::hostrecordmessages(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FimlSystem sys;
    sys.m.method.fimlhess = c.letter;
    const double grad[6] = {0.5, -1.0, 2.0, 0.0, 3.5, -4.0};
    std::copy(grad, grad + 6, sys.alikgrad.begin());
    // the corner is the likelihood word; the objective word is the stage's
    // reduction over the equations (the gradient norm for this method)
    sys.m.accs[0].loglik = -12.75;
    sys.m.accs[0].objective = 99.0;
    std::fill(sys.apmat.begin(), sys.apmat.end(), 7.0);
    EXPECT_EQ(omb::fitfimlgradient(&sys.m.ctx), c.result);
    for (int j = 0; j < 6; ++j) EXPECT_EQ(sys.apmat[static_cast<size_t>(21 + j)], grad[j]);
    EXPECT_EQ(sys.apmat[27], 12.75);
    for (int k = 0; k < 21; ++k) EXPECT_EQ(sys.apmat[static_cast<size_t>(k)], 0.0);
    EXPECT_EQ(sys.m.errorflag != 0, c.flagged);
    EXPECT_EQ(sys.m.count(omb::kFitMsgNotBuilt), c.flagged ? 1 : 0);
  }
  ombhost::hostrecordmessages(false);
}

// The objective callback of the difference Hessian: the 'f' pass of the
// system at the parameter values the sub-task's slots point at.
struct FdState {
  FimlSystem* sys;
  const Data* data;
  double parms[6];
  int calls;
};
FdState* g_fd = nullptr;

int32_t fdobjective(omb::OmbThreadCtx*) {
  ++g_fd->calls;
  g_fd->sys->evaluate(*g_fd->data, g_fd->parms);
  return 0;
}

TEST(FitFiml, DifferenceHessianAgainstSecondDifferences) {
  struct Case {
    const char* name;
    double parms[6];
    // parameters stepped again at their scale in the likelihood: one more
    // evaluation each one-sided, two central
    int restepped;
  };
  const Case cases[] = {
      {"every parameter nonzero", {0.3, 1.2, 1.7, -0.2, 0.9, -0.8}, 0},
      {"zero parameters take the absolute step, then one of their scale", {0.3, 1.2, 0.0, -0.2, 0.9, 0.0}, 2},
  };
  // One-sided differences (the iterations' Hessian) and central ones (the
  // covariance's): their evaluation counts and tolerances.
  struct Scheme {
    const char* name;
    bool central;
    int calls;
    double tolerance;
  };
  const Scheme schemes[] = {{"one-sided", false, 7, 2e-4}, {"central", true, 13, 1e-6}};
  for (const Case& c : cases) {
    for (const Scheme& scheme : schemes) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(scheme.name);
      const Data d = makedata(30, 21);
      FimlSystem sys;
      FdState st{&sys, &d, {}, 0};
      std::copy(c.parms, c.parms + 6, st.parms);
      g_fd = &st;
      omb::FitParmSlot slots[6];
      for (int i = 0; i < 6; ++i) slots[i] = {&st.parms[i], c.parms[i], c.parms[i]};
      sys.m.subs[0].slots[omb::kProbFiml].parms = slots;
      const double f0 = sys.evaluate(d, st.parms);
      const std::vector<double> g0(sys.alikgrad.begin(), sys.alikgrad.begin() + 6);
      std::fill(sys.apmat.begin(), sys.apmat.end(), 0.0);
      if (scheme.central)
        omb::fitfimlfdcentral(&sys.m.ctx, fdobjective);
      else
        omb::fitfimlfdrows(&sys.m.ctx, g0.data(), fdobjective);
      EXPECT_EQ(st.calls, scheme.calls + (scheme.central ? 2 : 1) * c.restepped);
      for (int i = 0; i < 6; ++i) EXPECT_EQ(st.parms[i], c.parms[i]);
      EXPECT_EQ(sys.m.accs[0].objective, f0);

      const double h = 1e-4;
      auto f = [&](int i, double si, int j, double sj) {
        double q[6];
        std::copy(c.parms, c.parms + 6, q);
        q[i] += si * h;
        q[j] += sj * h;
        return directobjective(d, q);
      };
      double largest = 0.0;
      std::vector<double> want(21);
      for (int i = 0; i < 6; ++i)
        for (int j = 0; j <= i; ++j) {
          want[static_cast<size_t>(i * (i + 1) / 2 + j)] =
              (f(i, 1, j, 1) - f(i, 1, j, -1) - f(i, -1, j, 1) + f(i, -1, j, -1)) / (4 * h * h);
          largest = std::max(largest, std::fabs(want[static_cast<size_t>(i * (i + 1) / 2 + j)]));
        }
      for (int k = 0; k < 21; ++k)
        EXPECT_NEAR(sys.apmat[static_cast<size_t>(k)], want[static_cast<size_t>(k)], scheme.tolerance * largest) << k;
      g_fd = nullptr;
    }
  }
}

TEST(FitFiml, BadDerivativeOfTheLastParameterAfterTheOthers) {
  // The bad value sits in the only column record of a2, the last parameter
  // with records: a1's term is already subtracted, 1 comes back with the
  // warning naming the derivative, the equation and the variable.
  struct Case {
    const char* name;
    double value;
    uint32_t message;
  };
  const Case cases[] = {
      {"missing", omb::ombmissing(), omb::kFitMsgDerivMissing},
      {"huge", -2e154, omb::kFitMsgDerivHuge},
  };
  ombhost::hostrecordmessages(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FimlSystem sys;
    Symbols names;
    ZvSymbol* eqs[2] = {names.make("eq1"), names.make("eq2")};
    char* endo[2] = {const_cast<char*>("y1"), const_cast<char*>("y2")};
    sys.m.ctx.fimleqs.count = 2;
    sys.m.ctx.fimleqs.items = eqs;
    sys.m.ctx.endonames = endo;
    const Data d = makedata(1, 9);
    const double p[6] = {0.4, 1.5, 2.0, -0.3, 0.8, -1.0};
    sys.observe(d, p, 0);
    ASSERT_EQ(omb::fitjacfactor(&sys.m.subs[0]), 0);
    sys.prog.values[sys.djac[1]] = c.value;
    double g[6] = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
    EXPECT_EQ(omb::fitjacgrad(&sys.m.subs[0], g), 1);
    EXPECT_NEAR(g[0], 1.0 + p[3] / (1.0 - p[0] * p[3]), 1e-15);
    EXPECT_EQ(g[3], 4.0);
    const auto msgs = sys.m.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].number, c.message);
    EXPECT_EQ(msgs[0].level, 3);
    EXPECT_EQ(msgs[0].inserts, (std::vector<std::string>{"dj21_a2", "eq2", "y1"}));
  }
  ombhost::hostrecordmessages(false);
}

// ---------------------------------------------------------------------------
// The interwar macro model (macromodel.h): its likelihood at the maximum.
// ---------------------------------------------------------------------------
using fittest::MacroObs;
using fittest::macrodata;
using fittest::macroresid;
using fittest::macrojac;

double macrodirect(const std::vector<MacroObs>& data, const double* q) {
  const int n = static_cast<int>(data.size());
  std::vector<double> s(9, 0.0);
  for (const MacroObs& o : data) {
    double r[3];
    macroresid(o, q, r);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) s[static_cast<size_t>(i + 3 * j)] += r[i] * r[j] / n;
  }
  std::vector<double> j = macrojac(q);
  return n * (3 * kHalfLog2PiE + 0.5 * fimllapacklogdet(s, 3) - fimllapacklogdet(j, 3));
}

using fittest::LapackSolver;

struct MacroFiml {
  static constexpr int kP = 12, kE = 3, kF = kE + kP;
  FitModel m{1};
  Symbols syms;
  ValueProgram prog;
  LapackSolver solver{3};
  ZvSymbol* jac[9];
  uint32_t rows[9], cols[9];
  omb::FitPattern pattern{};
  // Jacobian derivatives: (parameter, row, column, value).
  struct D {
    int parm, row, col;
    double value;
  };
  std::vector<D> dj = {{1, 0, 0, -1}, {1, 0, 1, -1}, {1, 0, 2, 1}, {3, 0, 2, -1}, {5, 1, 0, -1},
                       {5, 1, 1, -1}, {5, 1, 2, 1},  {9, 2, 0, -1}, {9, 2, 1, -1}};
  std::vector<ZvSymbol*> djsyms;
  std::vector<int32_t> djrows;
  std::vector<uint64_t> djitems;
  std::vector<omb::FitEqBlock> blocks;
  omb::FitEqBlock* blocktable[kP] = {};
  int32_t blockcounts[kP] = {};
  int32_t paireq[kP], paircol[kP];
  omb::FitFimlParm pairs[kP];
  std::vector<double> sxpx, svec, sliksums, slikgrad, sfimlwork, axpx, aresxpx, ainv, acopy, alikgrad, asxpx;

  MacroFiml() {
    omb::OmbThreadCtx& ctx = m.ctx;
    m.model.program = &prog.table;
    m.method.fimlhess = 'c';
    std::strcpy(ctx.vardef, "N");
    for (int k = 0; k < 9; ++k) {
      jac[k] = syms.make("j" + std::to_string(k));
      rows[k] = static_cast<uint32_t>(k / 3);
      cols[k] = static_cast<uint32_t>(k % 3);
    }
    pattern.entries.count = 9;
    pattern.entries.items = jac;
    pattern.rowindex = rows;
    pattern.colindex = cols;
    ctx.jacpattern = &pattern;
    solver.pattern = &pattern;
    djrows.resize(dj.size());
    djitems.resize(dj.size());
    blocks.resize(dj.size());
    for (size_t k = 0; k < dj.size(); ++k) {
      djsyms.push_back(syms.make("dj" + std::to_string(k)));
      prog.values[djsyms.back()] = dj[k].value;
      djrows[k] = dj[k].row;
      djitems[k] = reinterpret_cast<uint64_t>(djsyms.back());
      blocks[k] = {dj[k].row * 3 + dj[k].col, &djrows[k], 1, &djitems[k]};
    }
    for (size_t k = 0; k < dj.size(); ++k) {
      if (blockcounts[dj[k].parm]++ == 0) blocktable[dj[k].parm] = &blocks[k];
    }
    ctx.fimlblocks = blocktable;
    ctx.fimlblockcounts = blockcounts;
    for (int p = 0; p < kP; ++p) {
      paireq[p] = p / 4;
      paircol[p] = kE + p;
      pairs[p] = {1, &paireq[p], &paircol[p]};
    }
    ctx.fimlparmrecs = pairs;
    ctx.endolist.count = 3;
    omb::FitProblem& fp = ctx.problems[omb::kProbFiml];
    fp.resfns.count = kE;
    fp.ncols = kF;
    fp.nparms = kP;
    ctx.curproblem = &fp;
    omb::OmbSubTask& sub = m.subs[0];
    const size_t nx = kF * (kF + 1) / 2;
    sxpx.assign(nx, 0.0);
    svec.assign(kF, 0.0);
    sliksums.assign(2, 0.0);
    slikgrad.assign(kP + 1, 0.0);
    sfimlwork.assign(2 * (kP + kE), 0.0);
    sub.xpx = sxpx.data();
    sub.vec = svec.data();
    sub.liksums = sliksums.data();
    sub.likgrad = slikgrad.data();
    sub.fimlwork = sfimlwork.data();
    sub.solver = &solver.head;
    sub.jacscale = 1.0;
    sub.weight = 1.0;
    omb::FitThreadAcc& acc = m.accs[0];
    axpx.assign(nx, 0.0);
    asxpx.assign(nx, 0.0);
    aresxpx.assign(6, 0.0);
    ainv.assign(6, 0.0);
    acopy.assign(6, 0.0);
    alikgrad.assign(kP + 1, 0.0);
    acc.xpx = axpx.data();
    acc.sxpx = asxpx.data();
    acc.resxpx = aresxpx.data();
    acc.fimlres1 = ainv.data();
    acc.fimlres2 = acopy.data();
    acc.likgrad = alikgrad.data();
  }

  double evaluate(const std::vector<MacroObs>& data, const double* q) {
    std::fill(sxpx.begin(), sxpx.end(), 0.0);
    std::fill(slikgrad.begin(), slikgrad.end(), 0.0);
    std::fill(alikgrad.begin(), alikgrad.end(), 0.0);
    sliksums[0] = 0.0;
    const std::vector<double> j = macrojac(q);
    for (int k = 0; k < 9; ++k) prog.values[jac[k]] = j[static_cast<size_t>(k)];
    int used = 0;
    for (const MacroObs& o : data) {
      double r[3];
      macroresid(o, q, r);
      const double row[kF] = {r[0], r[1], r[2], -1, -o.p, -o.plag, -(o.wp + o.wg), -1, -o.p, -o.plag, -o.klag,
                              -1, -o.x, -o.xlag, -o.a};
      std::copy(row, row + kF, svec.begin());
      if (omb::fitaccumlik(&m.subs[0], 'f') == 0) ++used;
    }
    axpx = sxpx;
    m.accs[0].used = used;
    m.accs[0].weighttotal = used;
    omb::fitfimlfinish(&m.ctx);
    return m.accs[0].objective;
  }
  std::vector<double> gradient() const { return {alikgrad.begin(), alikgrad.begin() + kP}; }
};

TEST(FitFiml, ClassicMacroModelMaximumOfTheLikelihood) {
  const std::vector<MacroObs> data = macrodata();
  ASSERT_EQ(data.size(), 21u);
  MacroFiml k;
  // Damped Newton steps (Levenberg-Marquardt) on the evaluated objective and
  // gradient, the Hessian by central differences of the gradient, from a
  // point near the published estimates; a step is taken only when the
  // objective falls.
  double q[12] = {18.0, -0.2, 0.4, 0.8, 27.0, -0.8, 1.0, -0.15, 5.8, 0.23, 0.28, 0.23};
  const double f0 = k.evaluate(data, q);
  EXPECT_NEAR(f0, macrodirect(data, q), 1e-9 * std::fabs(f0));
  double lambda = 1e-3;
  for (int iter = 0; iter < 300; ++iter) {
    const double fq = k.evaluate(data, q);
    const std::vector<double> g = k.gradient();
    double gmax = 0.0;
    for (double v : g) gmax = std::max(gmax, std::fabs(v));
    if (gmax < 1e-9) break;
    std::vector<double> h(144);
    for (int j = 0; j < 12; ++j) {
      const double step = 1e-6 * std::max(1.0, std::fabs(q[j]));
      double qp[12], qm[12];
      std::copy(q, q + 12, qp);
      std::copy(q, q + 12, qm);
      qp[j] += step;
      qm[j] -= step;
      k.evaluate(data, qp);
      const std::vector<double> gp = k.gradient();
      k.evaluate(data, qm);
      const std::vector<double> gm = k.gradient();
      for (int i = 0; i < 12; ++i)
        h[static_cast<size_t>(i + 12 * j)] = (gp[static_cast<size_t>(i)] - gm[static_cast<size_t>(i)]) / (2 * step);
    }
    for (int tries = 0; tries < 40; ++tries) {
      std::vector<double> a = h, d = g;
      for (int i = 0; i < 12; ++i) a[static_cast<size_t>(i * 13)] += lambda * std::max(1.0, std::fabs(h[static_cast<size_t>(i * 13)]));
      int n = 12, one = 1, ipiv[12], info = 0;
      dgesv_(&n, &one, a.data(), &n, ipiv, d.data(), &n, &info);
      double qn[12];
      for (int i = 0; i < 12; ++i) qn[i] = q[i] - d[static_cast<size_t>(i)];
      if (info == 0 && k.evaluate(data, qn) < fq) {
        std::copy(qn, qn + 12, q);
        lambda = std::max(lambda / 10, 1e-12);
        break;
      }
      lambda *= 10;
    }
  }
  const double fhat = k.evaluate(data, q);
  for (double v : k.gradient()) EXPECT_NEAR(v, 0.0, 1e-6);
  // The published full-information estimates of the model, to their printed
  // digits.
  const double published[12] = {18.34, -0.232, 0.386, 0.802, 27.26, -0.801, 1.052, -0.148, 5.79, 0.234, 0.285, 0.235};
  for (int i = 0; i < 12; ++i) {
    const double half = (i % 4 == 0 ? 0.005 : 0.0005) + 1e-9;
    EXPECT_NEAR(q[i], published[i], half) << i;
  }
  EXPECT_NEAR(fhat, macrodirect(data, q), 1e-9 * std::fabs(fhat));
  // The evaluated optimum is a minimum of the independently computed
  // negative log-likelihood in every direction of a parameter.
  for (int i = 0; i < 12; ++i) {
    for (double sign : {-1.0, 1.0}) {
      double qq[12];
      std::copy(q, q + 12, qq);
      qq[i] += sign * 1e-3 * std::max(1.0, std::fabs(q[i]));
      EXPECT_GT(macrodirect(data, qq), fhat) << i << " " << sign;
    }
  }
}

TEST(FitFiml, GeneralLikelihoodWithoutObjectiveIsAnError) {
  ombhost::hostrecordmessages(true);
  FimlSystem sys;
  omb::FitProblem prob{};
  sys.m.ctx.curproblem = &prob;
  omb::FitPassSub ps{};
  omb::FitPassCtx pc{};
  pc.subs = &ps;
  sys.m.ctx.passwork = &pc;
  sys.sliksums[0] = 1.0;
  EXPECT_EQ(omb::fitaccumlik(&sys.m.subs[0], 'g'), 1);
  EXPECT_EQ(sys.sliksums[0], 1.0);
  EXPECT_NE(sys.m.errorflag, 0);
  EXPECT_EQ(sys.m.count(omb::kFitMsgNotBuilt), 1);
  ombhost::hostrecordmessages(false);
}

TEST(FitFiml, ObservationsDealtToTwoSubTasksGiveTheSameEvaluation) {
  const Data d = makedata(24, 13);
  const double p[6] = {0.3, 1.2, 1.7, -0.2, 0.9, -0.8};
  FimlSystem one;
  const double f1 = one.evaluate(d, p);

  FimlSystem two(2);
  // The second sub-task's own arrays and solver.
  DenseSolver solver2;
  solver2.pattern = &two.pattern;
  std::vector<double> xpx(two.sxpx.size()), vec(8), liksums(2, 0.0), likgrad(7, 0.0), work(16);
  omb::OmbSubTask& s1 = two.m.subs[1];
  s1.xpx = xpx.data();
  s1.vec = vec.data();
  s1.liksums = liksums.data();
  s1.likgrad = likgrad.data();
  s1.fimlwork = work.data();
  s1.solver = &solver2.head;
  s1.jacscale = 1.0;
  s1.weight = 1.0;
  for (int t = 0; t < d.n(); ++t) {
    two.observe(d, p, t);
    omb::OmbSubTask* sub = &two.m.subs[0];
    if (t >= 10) {
      std::copy(two.svec.begin(), two.svec.end(), vec.begin());
      sub = &s1;
    }
    ASSERT_EQ(omb::fitaccumlik(sub, 'f'), 0);
  }
  for (size_t k = 0; k < xpx.size(); ++k) two.axpx[k] = two.sxpx[k] + xpx[k];
  two.m.accs[0].used = d.n();
  two.m.accs[0].weighttotal = d.n();
  omb::fitfimlfinish(&two.m.ctx);
  EXPECT_NEAR(two.m.accs[0].objective, f1, 1e-11 * std::fabs(f1));
  for (int i = 0; i < 7; ++i)
    EXPECT_NEAR(two.alikgrad[static_cast<size_t>(i)], one.alikgrad[static_cast<size_t>(i)],
                1e-9 * (1 + std::fabs(one.alikgrad[static_cast<size_t>(i)])))
        << i;
}

}  // namespace
