// The TEST statement's three statistics when a RESTRICT statement or an
// active bound holds a parameter fixed.  The fixed parameter is no longer
// estimated, so the restricted fit is the fit of the model with its value
// written into the equation: every statistic must be that model's, and for
// one equation the closed forms computed here by plain matrix algebra,
// with X the substituted model's regressors (1, x1, z1), n the observations,
// e_u, e_r the unrestricted and restricted residuals:
//   Wald = (b1 - 1.5)^2 / (s^2 (X'X)^-1_11),      s^2 = e_u'e_u / (n - 3)
//   L.R. = (e_r'e_r - e_u'e_u) / s^2
//   L.M. = e_r' X (X'X)^-1 X' e_r / (e_r'e_r / n)
#include "e2e.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Matrix = std::vector<std::vector<double>>;
using Vector = std::vector<double>;

struct Stats {
  double wald = NAN, lr = NAN, lm = NAN;
};

// The statistics of the one TEST statement of `program`, fitted by `method`.
Stats teststats(const e2e::Workspace& ws, const std::string& program, const std::string& method, std::string* err) {
  ws.write("m.mdl", program);
  const e2e::Result r = ws.run("m.mdl --output csv");
  EXPECT_EQ(r.status, 0) << program << r.err;
  *err = r.err;
  const e2e::Table t = e2e::table(r.out, "TestResults " + method + " 0");
  if (t.rows.size() != 3u) {
    ADD_FAILURE() << program << r.out << r.err;
    return {};
  }
  return {t.at(0, "Statistic"), t.at(1, "Statistic"), t.at(2, "Statistic")};
}

// Least squares of z on the columns of x (rows of regressors): the
// coefficients and the residuals.
Vector testrestrictedlsq(const Matrix& x, const Vector& z, Vector* resid) {
  const Matrix xt = e2e::transpose(x);
  const Vector b = e2e::mulv(e2e::inverse(e2e::mul(xt, x)), e2e::mulv(xt, z));
  resid->assign(z.size(), 0.0);
  for (size_t t = 0; t < z.size(); ++t) (*resid)[t] = z[t] - e2e::dot(x[t], b);
  return b;
}

class RestrictedTests : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(fs::path(OMBRIX_FIXTURES) / "seams.csv", ws.dir / "d.csv");
  }
  e2e::Workspace ws;
};

TEST_F(RestrictedTests, OneEquationMatchesTheSubstitutedModelAndTheClosedForms) {
  const std::string head = "parms a0 a1 a2 a3;\ny1 = a0 + a1*x1 + a2*x2 + a3*z1;\n";
  const std::string tail = "fit y1 / ols data=d converge=1e-10;\ntest a1 = 1.5 / all;\n";
  const std::string substituted =
      "parms a0 a1 a3;\ny1 = a0 + a1*x1 - 0.8*x2 + a3*z1;\n" + tail;

  // ---- the closed forms of the substituted model
  const auto d = e2e::readcsv(ws.dir / "d.csv");
  const size_t n = d.at("y1").size();
  Matrix x, xr;
  Vector z, zr;
  for (size_t t = 0; t < n; ++t) {
    x.push_back({1.0, d.at("x1")[t], d.at("z1")[t]});
    xr.push_back({1.0, d.at("z1")[t]});
    z.push_back(d.at("y1")[t] + 0.8 * d.at("x2")[t]);
    zr.push_back(z.back() - 1.5 * d.at("x1")[t]);
  }
  Vector eu, er;
  const Vector b = testrestrictedlsq(x, z, &eu);
  testrestrictedlsq(xr, zr, &er);
  const double sseu = e2e::dot(eu, eu), sser = e2e::dot(er, er);
  const double s2 = sseu / double(n - 3);
  const Matrix xtxinv = e2e::inverse(e2e::mul(e2e::transpose(x), x));
  const Vector xe = e2e::mulv(e2e::transpose(x), er);
  Stats want;
  want.wald = (b[1] - 1.5) * (b[1] - 1.5) / (s2 * xtxinv[1][1]);
  want.lr = (sser - sseu) / s2;
  want.lm = e2e::dot(xe, e2e::mulv(xtxinv, xe)) / (sser / double(n));
  ASSERT_GT(want.lm, 0.01);
  // The bound below is active only when the free estimate lies beyond it.
  Vector ef;
  Matrix xf;
  for (size_t t = 0; t < n; ++t) xf.push_back({1.0, d.at("x1")[t], d.at("x2")[t], d.at("z1")[t]});
  ASSERT_LT(testrestrictedlsq(xf, d.at("y1"), &ef)[2], -0.8);

  struct Case {
    const char* name;
    std::string program;
  };
  const Case cases[] = {
      {"substituted", substituted},
      {"restricted", head + "restrict a2 = -0.8;\n" + tail},
      {"bounded", head + "bounds a2 >= -0.8;\n" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    const Stats got = teststats(ws, c.program, "OLS", &err);
    EXPECT_NEAR(got.wald, want.wald, 1e-6 * want.wald);
    EXPECT_NEAR(got.lr, want.lr, 1e-6 * want.lr);
    EXPECT_NEAR(got.lm, want.lm, 1e-6 * want.lm);
  }
}

// Two equations: every method's three statistics with a2 held at -0.8 by a
// restriction are those of the model with -0.8 written in.
TEST_F(RestrictedTests, TwoEquationsMatchTheSubstitutedModelForEveryMethod) {
  const std::string instruments = "instruments x1 x2 z1 z2;\n";
  const std::string eq2 = "y2 = b0 + b1*z1 + b2*z2 + b3*x1;\n";
  const std::string restricted = "parms a0 a1 a2 a3 b0 b1 b2 b3;\ny1 = a0 + a1*x1 + a2*x2 + a3*y2;\n" + eq2 +
                                 instruments + "restrict a2 = -0.8;\n";
  const std::string substituted = "parms a0 a1 a3 b0 b1 b2 b3;\ny1 = a0 + a1*x1 - 0.8*x2 + a3*y2;\n" + eq2 +
                                  instruments;
  struct Case {
    const char* method;
    const char* option;
  };
  const Case cases[] = {{"OLS", "ols"}, {"2SLS", "2sls"}, {"SUR", "sur"}, {"3SLS", "3sls"}, {"FIML", "fiml"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const std::string tail =
        std::string("fit y1 y2 / ") + c.option + " data=d converge=1e-10;\ntest a1 = 1.5, b1 = 0.2 / all;\n";
    std::string err;
    const Stats want = teststats(ws, substituted + tail, c.method, &err);
    const Stats got = teststats(ws, restricted + tail, c.method, &err);
    ASSERT_GT(want.lm, 0.01);
    EXPECT_NEAR(got.wald, want.wald, 1e-5 * want.wald);
    EXPECT_NEAR(got.lr, want.lr, 1e-5 * want.lr);
    EXPECT_NEAR(got.lm, want.lm, 1e-5 * want.lm);
  }
}

// A restriction that ties two equations estimated by OLS or 2SLS makes
// their estimates minimize the pooled sum of squares, as the model with the
// restriction substituted does: both forms give one statistic of each kind.
// For OLS they are the F-type and n R-square forms of the pooled sums with N
// the residuals counted (two equations of n rows: 2n) and p the parameters
// estimated, computed here from the stacked regression, X the regressors of
// the substituted model (a1 in both equations), e_u, e_r the unrestricted
// and restricted residuals:
//   L.R. = (e_r'e_r - e_u'e_u) (N - p) / e_u'e_u,   L.M. = N (e_r'e_r - e_u'e_u) / e_r'e_r
TEST_F(RestrictedTests, ACrossEquationRestrictionPoolsTheEquationsAsItsSubstitution) {
  fs::copy_file(fs::path(OMBRIX_FIXTURES) / "seams2.csv", ws.dir / "s2.csv");
  const std::string eqs = "y1 = a0 + a1*x1 + a2*w;\ny2 = b0 + b1*x1 + b2*z1 + b3*w;\ninstruments x1 z1 z2 z3;\n";
  const std::string restricted = "parms a0 a1 a2 b0 b1 b2 b3;\n" + eqs + "restrict a1 = b1;\n";
  std::string substituted = "parms a0 a1 a2 b0 b2 b3;\n" + eqs;
  substituted.replace(substituted.find("b1*x1"), 5, "a1*x1");

  // ---- the closed forms of OLS: the stacked regression on
  //      (a0, a1, a2, b0, b2, b3), and without a2 under a2 = 1
  const auto d = e2e::readcsv(ws.dir / "s2.csv");
  const size_t n = d.at("y1").size();
  Matrix x, xr;
  Vector z, zr;
  for (size_t t = 0; t < 2 * n; ++t) {
    const size_t r = t % n;
    const bool first = t < n;
    const double x1 = d.at("x1")[r], w = d.at("w")[r];
    x.push_back(first ? Vector{1, x1, w, 0, 0, 0} : Vector{0, x1, 0, 1, d.at("z1")[r], w});
    z.push_back(first ? d.at("y1")[r] : d.at("y2")[r]);
    Vector row = x.back();
    row.erase(row.begin() + 2);
    xr.push_back(row);
    zr.push_back(z.back() - (first ? w : 0.0));
  }
  Vector eu, er;
  testrestrictedlsq(x, z, &eu);
  testrestrictedlsq(xr, zr, &er);
  const double sseu = e2e::dot(eu, eu), sser = e2e::dot(er, er), big = 2.0 * double(n);
  const double lr = (sser - sseu) * (big - 6.0) / sseu, lm = big * (sser - sseu) / sser;
  ASSERT_GT(lr, 0.5);

  for (const char* method : {"OLS", "2SLS"}) {
    SCOPED_TRACE(method);
    std::string lower = method;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::string tail = "fit y1 y2 / " + lower + " data=s2 converge=1e-10;\ntest a2 = 1 / all;\n";
    std::string err;
    const Stats sub = teststats(ws, substituted + tail, method, &err);
    const Stats got = teststats(ws, restricted + tail, method, &err);
    ASSERT_GT(sub.lm, 0.01);
    EXPECT_NEAR(got.wald, sub.wald, 1e-6 * sub.wald);
    EXPECT_NEAR(got.lr, sub.lr, 1e-6 * sub.lr);
    EXPECT_NEAR(got.lm, sub.lm, 1e-6 * sub.lm);
    if (std::string(method) == "OLS") {
      EXPECT_NEAR(sub.lr, lr, 1e-6 * lr);
      EXPECT_NEAR(sub.lm, lm, 1e-6 * lm);
    }
  }
}

}  // namespace
