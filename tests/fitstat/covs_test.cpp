// The cross-equation covariance S: estimate under VARDEF=, the SDATA= copy,
// and the inverse with determinant and pivot flags.
#include <cmath>

#include "fixture.h"

extern "C" {
// Checks fstsestimate and fstsinverse on small packed matrices whose results can be worked out by
// hand or with LAPACK. An estimate test makes a problem current, allocates the S matrices and
// supplies cross-products or an SDATA= record; the mode letter then picks the source: f for
// residuals, d for SDATA=, i for the identity. Results come back in the caller's array and also in
// the context and accumulator, as trace, convergence measure, determinant and pivot flags. The
// inverse overwrites its input.
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
}

namespace fsttest {
namespace {

using omb::kProbMain;

// Two equations, the residual cross-products X = (8, 2, 18) over 10 observations.
struct EstimateCase {
  const char* name;
  const char* vardef;
  // Parameter counts charged to the two equations. VARDEF=DF divides by observations minus these
  // counts; the N case has the same counts and still divides by 10.
  double df0, df1;
  uint8_t single;
  // The previous S as a packed lower triangle (11, 21, 22); the convergence measure compares the
  // new estimate with it.
  std::vector<double> prev;
  std::vector<double> expected;
  double conv;
  double scale = 1.0;  // the residual cross-products and the previous S times this
};

TEST(FstSEstimate, FromResidualsUnderVardef) {
  // With df 2 and 4 the divisors are 10 - 2 = 8 and 10 - 4 = 6, so the variances are 8/8 = 1 and
  // 18/6 = 3, and the covariance is divided by the geometric mean, 2/sqrt(48), about 0.289.
  const double r = 2.0 / std::sqrt(8.0 * 6.0);
  const std::vector<EstimateCase> cases = {
      // The floor of the measure's divisor is 1e-6 in units of the element's
      // own scale sqrt(prev_ii prev_jj): the same data in other units give
      // the same measure.
      {"DF", "DF      ", 2, 4, 0, {1.0, 0.1, 3.0}, {1.0, r, 3.0}, (r - 0.1) / (0.1 + 1e-6 * std::sqrt(3.0))},
      {"DF in units 1e-6 of the first", "DF      ", 2, 4, 0, {1.0, 0.1, 3.0}, {1.0, r, 3.0},
       (r - 0.1) / (0.1 + 1e-6 * std::sqrt(3.0)), 1e-12},
      {"DF single-equation: only the diagonal enters the measure", "DF      ", 2, 4, 1, {1.0, 0.1, 3.0},
       {1.0, r, 3.0}, 0.0},
      {"N", "N       ", 2, 4, 0, {0.8, 0.2, 1.8}, {0.8, 0.2, 1.8}, 0.0},
      {"DF with no degrees of freedom left in equation 2", "DF      ", 2, 10, 0, {1.0, 0.0, 0.0},
       {1.0, 0.0, 0.0}, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatModel m;
    ProblemSpec sp;
    sp.neqs = 2;
    omb::FitProblem& p = m.problem(kProbMain, sp);
    p.eqrecs[0].dfweight = c.df0;
    p.eqrecs[1].dfweight = c.df1;
    m.ctx.curproblem = &p;
    m.smatrices(2);
    std::memcpy(m.ctx.vardef, c.vardef, 8);
    m.ctx.singleeq = c.single;
    double x[3] = {8.0 * c.scale, 2.0 * c.scale, 18.0 * c.scale};
    m.accs[0].resxpx = x;
    m.accs[0].used = 10;
    // The previous S is read from scopy, which smatrices must have allocated by now. It is scaled
    // like the cross-products, so the measure should not depend on the units.
    for (int k = 0; k < 3; ++k) m.ctx.scopy[k] = c.prev[k] * c.scale;
    // The -1 fill makes an element that the call leaves unwritten fail the comparison.
    double out[3] = {-1, -1, -1};
    omb::fstsestimate(&m.ctx, 'f', out);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[k], c.expected[k] * c.scale, 1e-14 * c.scale) << k;
    EXPECT_NEAR(m.accs[0].sconv, c.conv, 1e-9 * (1 + c.conv));
  }
}

TEST(FstSEstimate, PerEquationCountsAndWeights) {
  // With per-equation missing counts, equation 2 has 4 of 10 observations
  // missing: VARDEF=N divides its variance by 6; WEIGHT divides by the
  // equation's own weight sum.
  StatModel m;
  ProblemSpec sp;
  sp.neqs = 2;
  omb::FitProblem& p = m.problem(kProbMain, sp);
  m.ctx.curproblem = &p;
  m.smatrices(2);
  m.run.pereqmissing = 1;
  int32_t missingcount[2] = {0, 4};
  double wsums[2] = {20.0, 5.0};
  m.accs[0].eqcounts = missingcount;
  m.accs[0].eqsums = wsums;
  m.accs[0].used = 10;
  double x[3] = {10.0, 3.0, 12.0};
  m.accs[0].resxpx = x;
  double out[3];
  std::memcpy(m.ctx.vardef, "N       ", 8);
  omb::fstsestimate(&m.ctx, 'f', out);
  EXPECT_DOUBLE_EQ(out[0], 1.0);
  // The covariance divides by the geometric mean of the two equations' own counts, 10 and 10 - 4 =
  // 6.
  EXPECT_DOUBLE_EQ(out[1], 3.0 / std::sqrt(60.0));
  EXPECT_DOUBLE_EQ(out[2], 2.0);
  std::memcpy(m.ctx.vardef, "WEIGHT  ", 8);
  omb::fstsestimate(&m.ctx, 'f', out);
  // The weight sums replace the counts as divisors: 10/20 = 0.5 and 12/5 = 2.4.
  EXPECT_DOUBLE_EQ(out[0], 0.5);
  EXPECT_DOUBLE_EQ(out[2], 12.0 / 5.0);
}

TEST(FstSEstimate, IdentityAndUnknownMode) {
  StatModel m;
  ProblemSpec sp;
  sp.neqs = 3;
  m.ctx.curproblem = &m.problem(kProbMain, sp);
  m.smatrices(3);
  double out[6] = {5, 5, 5, 5, 5, 5};
  // An unknown mode letter must leave the output array as it was, hence the fill of 5.
  omb::fstsestimate(&m.ctx, 'x', out);
  for (double v : out) EXPECT_EQ(v, 5.0);
  omb::fstsestimate(&m.ctx, 'i', out);
  const double expected[6] = {1, 0, 1, 0, 0, 1};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(out[k], expected[k]);
  EXPECT_EQ(m.ctx.strace, 3.0);
  // The identity is not an estimate from data, so there is no convergence measure and the field
  // holds a missing value, not zero.
  EXPECT_TRUE(ismissing(m.accs[0].sconv));
}

// SDATA= with columns for equations 1 and 3 of three.
struct SDataFixture {
  StatModel m;
  omb::OmbDataDesc desc{};
  omb::FstCovS rec{};
  // Maps each row of the data set's S to a zero-based equation position: row 0 to y1 and row 1 to
  // y3.
  uint32_t rowmap[2] = {0, 2};
  double s[3];
  char name0[3] = "y1", name1[3] = "y3";
  char* names[2] = {name0, name1};
  SDataFixture() {
    s[0] = 4.0;
    s[1] = 1.5;
    // The packed 2x2 S is (4, 1.5, missing), so the last element is the variance of y3.
    s[2] = missing();
    rec.dimension = 2;
    // The record points at arrays inside this fixture, so the fixture must stay in place; the
    // deleted copy of StatModel also keeps it from being copied.
    rec.s = s;
    rec.rowmap = rowmap;
    rec.names = names;
    desc.readerslot = &rec;
    m.descs[omb::kDescSData] = &desc;
    ProblemSpec sp;
    sp.neqs = 3;
    m.ctx.curproblem = &m.problem(kProbMain, sp);
    m.smatrices(3);
  }
};

TEST(FstSEstimate, FromSData) {
  SDataFixture f;
  double out[6];
  omb::fstsestimate(&f.m.ctx, 'd', out);
  // y2 keeps an identity row; the missing diagonal of y3 reads as 1.
  const double expected[6] = {4.0, 0.0, 1.0, 1.5, 0.0, 1.0};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(out[k], expected[k]) << k;
  // The trace starts at 3 for the identity, loses the ones of the two equations that SDATA=
  // covers, and gains their variances 4 and 1, giving 6.
  EXPECT_DOUBLE_EQ(f.m.ctx.strace, 3.0 - 2.0 + 4.0 + 1.0);
  EXPECT_TRUE(ismissing(f.m.accs[0].sconv));
  // The dimension is that of the SDATA= matrix, not the three equations of the problem.
  EXPECT_EQ(omb::fstsdim(&f.m.model), 2);

  // A single-equation stage takes no covariances.
  f.m.ctx.singleeq = 1;
  omb::fstsestimate(&f.m.ctx, 'd', out);
  EXPECT_EQ(out[pk(2, 0)], 0.0);
  EXPECT_EQ(out[pk(0, 0)], 4.0);
}

TEST(FstSEstimate, SDataEquationOutsideTheListIsSkippedAndReportedOnce) {
  SDataFixture f;
  f.rowmap[1] = 3;  // an equation that the current list of three does not hold
  double out[6];
  // The estimate runs twice so that the message count below can tell one report per model from one
  // per call.
  omb::fstsestimate(&f.m.ctx, 'd', out);
  omb::fstsestimate(&f.m.ctx, 'd', out);
  const double expected[6] = {4.0, 0.0, 1.0, 0.0, 0.0, 1.0};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(out[k], expected[k]) << k;
  EXPECT_EQ(f.m.count(omb::kFstMsgSOutside), 1);
  // Only y1 is replaced: 3 - 1 + 4 = 6. The covariance of the skipped row is dropped with it, and
  // y3 keeps its identity row.
  EXPECT_DOUBLE_EQ(f.m.ctx.strace, 3.0 - 1.0 + 4.0);
}

TEST(FstSEstimate, WithoutSDataModeDIsTheIdentity) {
  StatModel m;
  ProblemSpec sp;
  sp.neqs = 2;
  m.ctx.curproblem = &m.problem(kProbMain, sp);
  m.smatrices(2);
  double out[3] = {7, 7, 7};
  omb::fstsestimate(&m.ctx, 'd', out);
  EXPECT_EQ(out[0], 1.0);
  EXPECT_EQ(out[1], 0.0);
  EXPECT_EQ(out[2], 1.0);
}

// ---------------------------------------------------------------------------
// Inverse
// ---------------------------------------------------------------------------
struct InvFixture {
  StatModel m;
  explicit InvFixture(int32_t neqs) {
    ProblemSpec sp;
    sp.neqs = neqs;
    m.ctx.curproblem = &m.problem(kProbMain, sp);
    m.smatrices(neqs);
    // Asks for the determinant through the method options; this suffices for the full inverse but
    // not for the diagonal-only one.
    m.method.detrequest = 1;
  }
};

TEST(FstSInverse, FullMatrixAgainstLapack) {
  InvFixture f(3);
  const double dense[9] = {4.0, 1.0, 0.5, 1.0, 3.0, 0.25, 0.5, 0.25, 2.0};
  double s[6];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j) s[pk(i, j)] = dense[i * 3 + j];
  double a[9];
  std::memcpy(a, dense, sizeof(a));
  const int n = 3;
  int info = 0;
  dpotrf_("L", &n, a, &n, &info);
  ASSERT_EQ(info, 0);
  // The determinant is the squared product of the Cholesky diagonal, here 21.25. It must be taken
  // before dpotri, which overwrites the factor with the inverse.
  const double det = std::pow(a[0] * a[4] * a[8], 2);
  dpotri_("L", &n, a, &n, &info);
  ASSERT_EQ(info, 0);
  omb::fstsinverse(&f.m.ctx, s, 0, 0);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j) EXPECT_NEAR(s[pk(i, j)], a[j * 3 + i], 1e-13) << i << "," << j;
  EXPECT_NEAR(f.m.ctx.sdet, det, 1e-12 * det);
  EXPECT_EQ(f.m.ctx.ssingular, 0);
  EXPECT_EQ(std::string(f.m.ctx.spivots, 3), "111");
}

TEST(FstSInverse, SingularCases) {
  {
    // One variance has no scale but its own: a small one (data in small
    // units) is inverted, only zero is singular.
    SCOPED_TRACE("1x1 small");
    InvFixture f(1);
    double s[1] = {1e-20};
    omb::fstsinverse(&f.m.ctx, s, 0, 0);
    EXPECT_DOUBLE_EQ(s[0], 1e20);
    EXPECT_EQ(f.m.ctx.ssingular, 0);
    EXPECT_EQ(f.m.ctx.sdet, 1e-20);
  }
  {
    SCOPED_TRACE("1x1 zero");
    InvFixture f(1);
    double s[1] = {0.0};
    omb::fstsinverse(&f.m.ctx, s, 0, 0);
    EXPECT_EQ(s[0], 0.0);
    EXPECT_EQ(f.m.ctx.ssingular, 1);
  }
  {
    SCOPED_TRACE("1x1 regular");
    InvFixture f(1);
    double s[1] = {4.0};
    omb::fstsinverse(&f.m.ctx, s, 0, 0);
    EXPECT_EQ(s[0], 0.25);
    EXPECT_EQ(f.m.ctx.ssingular, 0);
    EXPECT_EQ(f.m.ctx.sdet, 4.0);
  }
  {
    SCOPED_TRACE("full 3x3 with a dependent equation");
    InvFixture f(3);
    // Equation 3 is twice equation 1.
    double s[6] = {1.0, 0.0, 2.0, 2.0, 0.0, 4.0};
    omb::fstsinverse(&f.m.ctx, s, 0, 0);
    EXPECT_EQ(f.m.ctx.ssingular, 1);
    const std::string flags(f.m.ctx.spivots, 3);
    EXPECT_EQ(std::count(flags.begin(), flags.end(), '0'), 1);
    EXPECT_EQ(flags[1], '1');
    // Equations 1 and 3 are dependent, so either may be dropped depending on the pivot order. The
    // survivor is inverted alone: 1/1 for equation 1 or 1/4 for equation 3.
    const int dropped = flags[0] == '0' ? 0 : 2;
    const int kept = 2 - dropped;
    for (int j = 0; j < 3; ++j) EXPECT_EQ(s[pk(dropped, j)], 0.0) << j;
    EXPECT_NEAR(s[pk(1, 1)], 0.5, 1e-15);
    EXPECT_NEAR(s[pk(kept, kept)], kept == 0 ? 1.0 : 0.25, 1e-15);
    EXPECT_EQ(f.m.ctx.sdet, 0.0);
  }
  {
    SCOPED_TRACE("diagonal only");
    InvFixture f(3);
    double s[6] = {2.0, 0.7, 4.0, 0.1, 0.2, 0.0};
    // The third argument selects the diagonal-only inverse: the variances 2, 4, 0 sit at packed
    // positions 0, 2 and 5, the covariances are cleared, and the zero variance stays 0 with pivot
    // flag 0.
    omb::fstsinverse(&f.m.ctx, s, 1, 0);
    const double expected[6] = {0.5, 0.0, 0.25, 0.0, 0.0, 0.0};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(s[k], expected[k]) << k;
    EXPECT_EQ(std::string(f.m.ctx.spivots, 3), "110");
    EXPECT_EQ(f.m.ctx.ssingular, 1);
    // The determinant is not asked for a diagonal-only inverse.
    EXPECT_TRUE(ismissing(f.m.ctx.sdet));
    f.m.ctx.detneeded = 1;
    double t[6] = {2.0, 0.7, 4.0, 0.1, 0.2, 3.0};
    // The same context is used again, so this also checks that the singular flag from the previous
    // call is cleared; the determinant is 2 * 4 * 3 = 24.
    omb::fstsinverse(&f.m.ctx, t, 1, 0);
    EXPECT_DOUBLE_EQ(f.m.ctx.sdet, 24.0);
    EXPECT_EQ(f.m.ctx.ssingular, 0);
  }
}

}  // namespace
}  // namespace fsttest
