// CollinDiagnostics: rows of eigenvalues, condition indices and
// variance-decomposition proportions of the first accumulator's cross-product
// block, read back from the rendered table.
#include <cmath>
#include <deque>

#include "stagefixture.h"

namespace {

using outtest::StageModel;

// A problem with parameters named as given over the caller's symbols.
struct Parms {
  std::deque<omb::ZvSymbol> syms;
  std::deque<std::string> names;
  std::vector<omb::ZvSymbol*> items;
  explicit Parms(const std::vector<std::string>& list) {
    for (const std::string& n : list) {
      names.push_back(n);
      syms.emplace_back();
      syms.back().name = names.back().data();
      syms.back().namelen = static_cast<uint16_t>(n.size());
      items.push_back(&syms.back());
    }
  }
  void install(omb::OmbThreadCtx& ctx) {
    omb::FitProblem& p = ctx.problems[omb::kProbMain];
    p.parms.count = static_cast<uint32_t>(items.size());
    p.parms.items = items.data();
    p.nparms = static_cast<int32_t>(items.size());
    ctx.curproblem = &p;
  }
};

TEST(CollinDiagnosticsTest, TwoParametersAgainstTheClosedForm) {
  // X'X with diagonals 4 and 9 and correlation r: the scaled matrix is
  // [[1, r], [r, 1]] with eigenvalues 1 + r, 1 - r and eigenvectors
  // (1, 1)/sqrt 2, (1, -1)/sqrt 2; each parameter's proportions are
  // (1 - r)/2 and (1 + r)/2.
  struct Case {
    const char* name;
    double r;
  };
  const Case cases[] = {{"positive correlation", 0.8}, {"negative correlation", -0.6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StageModel m;
    Parms parms({"a0", "a1"});
    parms.install(m.ctx);
    // The block of the parameters leads a larger augmented matrix.
    std::vector<double> xpx = {4.0, 6.0 * c.r, 9.0, 1.0, 2.0, 3.0};
    m.accs[0].xpx = xpx.data();
    omb::outcollin(&m.ctx, "OLS");
    const auto tables = m.tables();
    ASSERT_EQ(tables.count("CollinDiagnostics OLS 0"), 1u);
    const outtest::CsvTable& t = tables.at("CollinDiagnostics OLS 0");
    EXPECT_EQ(t.columns, (std::vector<std::string>{"Number", "Eigenvalue", "Condition", "a0", "a1"}));
    ASSERT_EQ(t.rows.size(), 2u);
    const double big = 1.0 + std::fabs(c.r), small = 1.0 - std::fabs(c.r);
    EXPECT_EQ(t.cell(0, "Number"), "1");
    EXPECT_EQ(t.cell(1, "Number"), "2");
    EXPECT_NEAR(t.num(0, "Eigenvalue"), big, 1e-12);
    EXPECT_NEAR(t.num(1, "Eigenvalue"), small, 1e-12);
    EXPECT_NEAR(t.num(0, "Condition"), 1.0, 1e-12);
    EXPECT_NEAR(t.num(1, "Condition"), std::sqrt(big / small), 1e-9);
    for (const char* p : {"a0", "a1"}) {
      EXPECT_NEAR(t.num(0, p), small / 2.0, 1e-9) << p;
      EXPECT_NEAR(t.num(1, p), big / 2.0, 1e-9) << p;
    }
    EXPECT_EQ(xpx[1], 6.0 * c.r) << "the accumulator is not changed";
  }
}

TEST(CollinDiagnosticsTest, SingularBlockIsClampedWithAWarning) {
  StageModel m;
  Parms parms({"b0", "b1", "b2"});
  parms.install(m.ctx);
  std::vector<double> xpx = {1.0, 1.0, 1.0, 0.5, 0.5, 2.0};  // b0 and b1 identical
  m.accs[0].xpx = xpx.data();
  omb::outcollin(&m.ctx, "SUR");
  const auto tables = m.tables();
  ASSERT_EQ(tables.count("CollinDiagnostics SUR 0"), 1u);
  const outtest::CsvTable& t = tables.at("CollinDiagnostics SUR 0");
  ASSERT_EQ(t.rows.size(), 3u);
  EXPECT_NEAR(t.num(2, "Eigenvalue"), 1e-12, 1e-24);
  EXPECT_GT(t.num(2, "Condition"), 1e5);
  EXPECT_EQ(m.count(0x863fcc1eu), 1);
  // b0 and b1 put all their variance on the vanishing eigenvalue.
  EXPECT_NEAR(t.num(2, "b0"), 1.0, 1e-6);
  EXPECT_NEAR(t.num(2, "b1"), 1.0, 1e-6);
}

TEST(CollinDiagnosticsTest, NoParametersNoTable) {
  StageModel m;
  Parms parms({});
  parms.install(m.ctx);
  std::vector<double> xpx = {1.0};
  m.accs[0].xpx = xpx.data();
  omb::outcollin(&m.ctx, "OLS");
  EXPECT_EQ(m.tables().count("CollinDiagnostics OLS 0"), 0u);
  EXPECT_EQ(m.errorflag, 0);
}


TEST(CollinDiagnosticsTest, SystemParametersFromTheDerivativeColumnsEquationByEquation) {
  // Columns: intercept, x, z.  Equation 0 uses (a: intercept, b: x), equation
  // 1 (c: intercept, d: z).  The parameters' matrix is block diagonal with
  // correlations 0.5 and 0.2, whose scaled eigenvalues are 1.5, 1.2, 0.8, 0.5;
  // parameters of different equations share no cross-product.
  StageModel m;
  Parms parms({"a", "b", "c", "d"});
  parms.install(m.ctx);
  omb::FitProblem& p = m.ctx.problems[omb::kProbMain];
  std::vector<int32_t> eq = {0, 0, 1, 1}, col = {0, 1, 0, 2}, parm = {0, 1, 2, 3};
  p.nentries = 4;
  p.entryeq = eq.data();
  p.entrycol = col.data();
  p.entryparm = parm.data();
  std::vector<double> xpx = {4.0, 3.0, 9.0, 2.0, 1.0, 25.0};
  m.accs[0].xpx = xpx.data();
  omb::outcollin(&m.ctx, "SUR");
  const auto tables = m.tables();
  ASSERT_EQ(tables.count("CollinDiagnostics SUR 0"), 1u);
  const outtest::CsvTable& t = tables.at("CollinDiagnostics SUR 0");
  ASSERT_EQ(t.rows.size(), 4u);
  const double expect[4] = {1.5, 1.2, 0.8, 0.5};
  for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(t.num(k, "Eigenvalue"), expect[k], 1e-12) << k;
  // Each parameter's variance lies on its own equation's two eigenvalues.
  EXPECT_NEAR(t.num(0, "a") + t.num(3, "a"), 1.0, 1e-9);
  EXPECT_NEAR(t.num(1, "c") + t.num(2, "c"), 1.0, 1e-9);
  EXPECT_NEAR(t.num(1, "a"), 0.0, 1e-9);
  EXPECT_NEAR(t.num(0, "d"), 0.0, 1e-9);
  EXPECT_NEAR(t.num(3, "b"), 1.5 / 2.0, 1e-9);
}

}  // namespace
