// The GMM augmented matrix, its sweep with dropped moments, H read off it,
// and the VARDEF= scaling of V.
#include <cmath>
#include <random>

#include "fixture.h"

extern "C" {
void dposv_(const char* uplo, const int* n, const int* nrhs, double* a, const int* lda, double* b, const int* ldb,
            int* info);
}

namespace fsttest {
namespace {

using omb::kProbFull;

// Two equations sharing instruments z1, z2; parameter a in both, c in the
// second.  Cross-products over (z1, z2, d0a, d1a, d1c, e0, e1).
struct GmmFixture {
  StatModel m;
  std::vector<double> x;
  std::vector<omb::ZvSymbol*> inst, eqs;
  static constexpr int kM = 4, kP = 2, kOrder = kM + kP + 1;
  std::vector<double> v;  // the saved augmented matrix: V in its leading block
  GmmFixture() {
    std::mt19937 gen(3);
    std::normal_distribution<double> nd;
    std::vector<std::vector<double>> rows;
    for (int t = 0; t < 25; ++t) {
      const double z1 = nd(gen), z2 = nd(gen);
      rows.push_back({z1, z2, z1 + nd(gen), z2 + nd(gen), 1.0, nd(gen), nd(gen)});
    }
    x = crossproducts(rows);
    ProblemSpec sp;
    sp.neqs = 2;
    sp.nparms = kP;
    sp.ncols = 7;
    sp.itemeq = {0, 1, 1};
    sp.itemcol = {2, 3, 4};
    sp.itemparm = {0, 0, 1};
    sp.rescol = {5, 6};
    omb::FitProblem& p = m.problem(kProbFull, sp);
    m.ctx.curproblem = &p;
    inst = {m.sym("z1"), m.sym("z2")};
    eqs = {m.sym("y1"), m.sym("y2")};
    p.eqsyms = eqs.data();
    m.ctx.instlist.count = 2;
    m.ctx.instlist.items = inst.data();
    // V: the moments' covariance, positive definite.
    v.assign(kOrder * (kOrder + 1) / 2, 0.0);
    const double vd[4][4] = {{4, 1, 0.5, 0}, {1, 3, 0, 0.2}, {0.5, 0, 2, 0.3}, {0, 0.2, 0.3, 5}};
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j <= i; ++j) v[pk(i, j)] = vd[i][j];
    m.accs[0].vcopy = v.data();
    m.accs[0].vmat = m.vec(v.size());
    m.accs[0].xpx = x.data();
    m.accs[0].depnote = 1;
    m.ctx.methodcode = 1;
    m.ctx.gmm = 1;
    m.ctx.phsize = (kP + 1) * (kP + 2) / 2 * sizeof(double);
    m.accs[0].pmat = m.vec(6);
  }
  double a(int i, int j) const { return m.accs[0].vmat[pk(i, j)]; }
};

TEST(FitCovAssemble, BordersVWithTheDerivativesAndResiduals) {
  GmmFixture f;
  omb::fitcovassemble(&f.m.ctx);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j <= i; ++j) EXPECT_EQ(f.a(i, j), f.v[pk(i, j)]);
  const auto zz = [&](int r, int c) { return f.x[pk(r, c)]; };
  // Row of a: equation 1's moments from d0a, equation 2's from d1a.
  EXPECT_EQ(f.a(4, 0), zz(2, 0));
  EXPECT_EQ(f.a(4, 1), zz(2, 1));
  EXPECT_EQ(f.a(4, 2), zz(3, 0));
  EXPECT_EQ(f.a(4, 3), zz(3, 1));
  // Row of c: only equation 2's moments.
  EXPECT_EQ(f.a(5, 0), 0.0);
  EXPECT_EQ(f.a(5, 2), zz(4, 0));
  EXPECT_EQ(f.a(5, 3), zz(4, 1));
  // The residuals' row.
  EXPECT_EQ(f.a(6, 0), zz(5, 0));
  EXPECT_EQ(f.a(6, 3), zz(6, 1));
}

TEST(FstGmm, HessianFromTheSweptMomentBlock) {
  GmmFixture f;
  omb::fstcovparms(&f.m.ctx);
  omb::fstassemblegh(&f.m.ctx);
  // Oracle: B = the border rows (a, c, residual) against the moments; the
  // trailing block after the sweep is B V^-1 B' (G'V^-1 G, positive).
  omb::fitcovassemble(&f.m.ctx);  // rebuild the unswept matrix for the oracle
  double vv[16], b[12];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) vv[j * 4 + i] = f.v[pk(i, j)];
  for (int r = 0; r < 3; ++r)
    for (int q = 0; q < 4; ++q) b[r * 4 + q] = f.a(4 + r, q);
  double sol[12];
  std::memcpy(sol, b, sizeof(b));
  const int n = 4, nrhs = 3;
  int info = 0;
  dposv_("L", &n, &nrhs, vv, &n, sol, &n, &info);
  ASSERT_EQ(info, 0);
  const double* h = f.m.accs[0].pmat;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j) {
      double sum = 0.0;
      for (int q = 0; q < 4; ++q) sum += b[i * 4 + q] * sol[j * 4 + q];
      EXPECT_NEAR(h[pk(i, j)], sum, 1e-10 * (1 + std::fabs(sum))) << i << "," << j;
    }
  EXPECT_EQ(f.m.count(omb::kFstMsgMomentDropped), 0);
}

TEST(FstGmm, DependentMomentNamedOnce) {
  GmmFixture f;
  // The fourth moment repeats the third.
  f.v[pk(3, 0)] = 0.5;
  f.v[pk(3, 1)] = 0.0;
  f.v[pk(3, 2)] = 2.0;
  f.v[pk(3, 3)] = 2.0;
  omb::fstcovparms(&f.m.ctx);
  ASSERT_EQ(f.m.count(omb::kFstMsgMomentDropped), 1);
  const std::string label = f.m.messages().back().inserts.at(0);
  EXPECT_TRUE(label.rfind("y2,", 0) == 0) << label;
  omb::fstcovparms(&f.m.ctx);
  EXPECT_EQ(f.m.count(omb::kFstMsgMomentDropped), 1);
}

TEST(OmbVardefScale, DivisorsOfTheMoments) {
  struct Case {
    const char* name;
    const char* vardef;
    uint8_t pereq;
    double s0, s1;  // divisors of equations 1 and 2
  };
  // 10 observations; df parameter counts 1 and 2; with per-equation counts
  // equation 2 misses 3 observations.
  for (const Case c : {Case{"N", "N       ", 0, 0.0, 0.0}, Case{"DF", "DF      ", 0, 9.0, 8.0},
                       Case{"N per equation", "N       ", 1, 10.0, 7.0},
                       Case{"DF per equation", "DF      ", 1, 9.0, 5.0}}) {
    SCOPED_TRACE(c.name);
    GmmFixture f;
    std::memcpy(f.m.ctx.vardef, c.vardef, 8);
    f.m.run.pereqmissing = c.pereq;
    int32_t missing[2] = {0, 3};
    f.m.accs[0].eqcounts = missing;
    f.m.accs[0].used = 10;
    f.m.ctx.problems[kProbFull].eqrecs[0].dfweight = 1.0;
    f.m.ctx.problems[kProbFull].eqrecs[1].dfweight = 2.0;
    double* v = f.m.accs[0].vmat;
    std::memcpy(v, f.v.data(), f.v.size() * sizeof(double));
    omb::ombvardefscale(&f.m.ctx);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j <= i; ++j) {
        double expected = f.v[pk(i, j)];
        if (c.s0 != 0.0) {
          const double si = i < 2 ? c.s0 : c.s1, sj = j < 2 ? c.s0 : c.s1;
          expected = 10.0 * expected / std::sqrt(si * sj);
        }
        EXPECT_NEAR(v[pk(i, j)], expected, 1e-14 * (1 + std::fabs(expected))) << i << "," << j;
      }
  }
}

TEST(FitParmPos, ReadsThePositionTable) {
  GmmFixture f;
  EXPECT_EQ(omb::fitparmpos(&f.m.ctx, 1), 1);
  f.m.ctx.problems[kProbFull].parmmap = f.m.ivec({4, 7});
  EXPECT_EQ(omb::fitparmpos(&f.m.ctx, 1), 7);
}

}  // namespace
}  // namespace fsttest
