// Fits through the optimization service (OPTIMIZER=VEXO), by interior point
// and by active set: the closed form of least squares, the system methods
// against the built-in optimizer, and the restricted and bounded fits
// against their optimality conditions computed here from the data: the
// restricted least-squares estimates and Lagrange multiplier in closed form,
// the point on the bound with its multiplier, and a nonlinear restriction
// against the built-in optimizer's estimates, multiplier and standard errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"

namespace {

namespace fs = std::filesystem;
using Matrix = std::vector<std::vector<double>>;

std::string vexoserviceexample(const std::string& path) { return e2e::readfile(fs::path(OMBRIX_EXAMPLES) / path); }

// The consumption equation of the interwar data: regressors (1, corpProf,
// corpProfLag, wages) over the 21 years with a lag.
struct VexoserviceConsumption {
  Matrix x, y;
  explicit VexoserviceConsumption(const fs::path& csv) {
    const auto data = e2e::readcsv(csv);
    for (size_t t = 0; t < data.at("consump").size(); ++t) {
      const double lag = data.at("corpProfLag")[t];
      if (std::isnan(lag)) continue;
      x.push_back({1.0, data.at("corpProf")[t], lag, data.at("wages")[t]});
      y.push_back({data.at("consump")[t]});
    }
  }
  // Residuals at b.
  std::vector<double> resid(const std::vector<double>& b) const {
    std::vector<double> e(x.size());
    for (size_t t = 0; t < x.size(); ++t) {
      e[t] = y[t][0];
      for (size_t j = 0; j < 4; ++j) e[t] -= x[t][j] * b[j];
    }
    return e;
  }
};

std::string vexoserviceconsumption(const std::string& statements, const std::string& options, const char* start = "0") {
  return std::string("parms a0 0 a1 ") + start + " a2 " + start + " a3 " + start +
         ";\nconsump = a0 + a1 * corpProf + a2 * corpProfLag + a3 * wages;\n" + statements +
         "fit consump / ols data=klein" + options + ";\n";
}

// The optimization service's two algorithms, and its default.
const char* const kChoices[] = {" optimizer=vexo", " optimizer=vexo interiorpoint", " optimizer=vexo activeset"};

double vexoservicerel(double v) { return std::max(1.0, std::fabs(v)); }

TEST(OptimizationService, LeastSquaresMatchesTheClosedForm) {
  e2e::Workspace ws;
  ws.write("klein.csv", vexoserviceexample("klein/klein.csv"));
  const VexoserviceConsumption c(ws.dir / "klein.csv");
  ASSERT_EQ(c.x.size(), 21u);
  const Matrix xt = e2e::transpose(c.x);
  const Matrix inv = e2e::inverse(e2e::mul(xt, c.x));
  const Matrix b = e2e::mul(inv, e2e::mul(xt, c.y));
  double sse = 0;
  for (double e : c.resid({b[0][0], b[1][0], b[2][0], b[3][0]})) sse += e * e;
  const double s2 = sse / 17.0;
  for (const char* choice : kChoices) {
    SCOPED_TRACE(choice);
    ws.write("p.mdl", vexoserviceconsumption("", choice));
    const e2e::Result r = ws.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const e2e::Table got = e2e::table(r.out, "ParameterEstimates OLS 0");
    ASSERT_EQ(got.rows.size(), 4u) << r.out;
    for (size_t j = 0; j < 4; ++j) {
      const double se = std::sqrt(s2 * inv[j][j]);
      EXPECT_NEAR(got.at(j, "Estimate"), b[j][0], 1e-6 * vexoservicerel(b[j][0])) << j;
      EXPECT_NEAR(got.at(j, "StdErr"), se, 1e-6 * se) << j;
    }
  }
}

TEST(OptimizationService, KleinSystemMethodsAgreeWithTheBuiltInOptimizer) {
  e2e::Workspace ws;
  ws.write("klein.csv", vexoserviceexample("klein/klein.csv"));
  const std::string base = vexoserviceexample("klein/klein.mdl");
  ws.write("builtin.mdl", base);
  const e2e::Result want = ws.run("builtin.mdl --output csv");
  ASSERT_EQ(want.status, 0) << want.err;
  for (const char* choice : kChoices) {
    SCOPED_TRACE(choice);
    std::string text = base;
    const std::string tail = "data=klein;";
    text.replace(text.rfind(tail), tail.size(), std::string("data=klein") + choice + ";");
    ws.write("vexo.mdl", text);
    const e2e::Result got = ws.run("vexo.mdl --output csv");
    ASSERT_EQ(got.status, 0) << got.err;
    // The iterated stages stop at their own criterion under a service (see
    // the nonlinear-service tests); the four direct ones are compared.
    for (const char* stage : {"OLS", "2SLS", "SUR", "3SLS"}) {
      SCOPED_TRACE(stage);
      const std::string title = std::string("ParameterEstimates ") + stage + " 0";
      const e2e::Table a = e2e::table(want.out, title), b = e2e::table(got.out, title);
      ASSERT_EQ(a.rows.size(), 12u) << want.out;
      ASSERT_EQ(b.rows.size(), 12u) << got.out;
      for (size_t j = 0; j < 12; ++j) {
        EXPECT_NEAR(b.at(j, "Estimate"), a.at(j, "Estimate"), 1e-6 * vexoservicerel(a.at(j, "Estimate"))) << j;
        EXPECT_NEAR(b.at(j, "StdErr"), a.at(j, "StdErr"), 1e-6 * vexoservicerel(a.at(j, "StdErr"))) << j;
      }
    }
  }
}

// RESTRICT a1 + a2 = 0.5: b_r = b - (X'X)^-1 R'(R (X'X)^-1 R')^-1 (R b - r),
// covariance s2 [(X'X)^-1 - (X'X)^-1 R'(R (X'X)^-1 R')^-1 R (X'X)^-1] with
// s2 = SSE / (N - 4 + 1), and the multiplier mu of the row: the gradient of
// half the sum of squares, -X'e, equals R'mu, so mu = (R (X'X)^-1 R')^-1
// (r - R b).  The restriction's row shows mu / s2, whose standard error is
// (R (X'X)^-1 R' s2)^-1/2.
TEST(OptimizationService, LinearRestrictionMatchesRestrictedLeastSquares) {
  e2e::Workspace ws;
  ws.write("klein.csv", vexoserviceexample("klein/klein.csv"));
  const VexoserviceConsumption c(ws.dir / "klein.csv");
  const Matrix xt = e2e::transpose(c.x);
  const Matrix inv = e2e::inverse(e2e::mul(xt, c.x));
  const Matrix b = e2e::mul(inv, e2e::mul(xt, c.y));
  const std::vector<double> rrow = {0.0, 1.0, 1.0, 0.0};
  const double rhs = 0.5;
  std::vector<double> ar(4, 0.0);  // (X'X)^-1 R'
  for (size_t i = 0; i < 4; ++i)
    for (size_t j = 0; j < 4; ++j) ar[i] += inv[i][j] * rrow[j];
  double rar = 0, rb = 0;
  for (size_t j = 0; j < 4; ++j) {
    rar += rrow[j] * ar[j];
    rb += rrow[j] * b[j][0];
  }
  const double mu = (rhs - rb) / rar;
  std::vector<double> br(4);
  for (size_t j = 0; j < 4; ++j) br[j] = b[j][0] + ar[j] * mu;
  double sse = 0;
  for (double e : c.resid(br)) sse += e * e;
  const double s2 = sse / 18.0;
  // The stationarity condition itself, independently of the formula above.
  {
    const std::vector<double> e = c.resid(br);
    for (size_t j = 0; j < 4; ++j) {
      double g = 0;
      for (size_t t = 0; t < e.size(); ++t) g -= c.x[t][j] * e[t];
      ASSERT_NEAR(g, rrow[j] * mu, 1e-8 * std::fabs(mu) * 100) << j;
    }
  }
  for (const char* choice : kChoices) {
    SCOPED_TRACE(choice);
    ws.write("p.mdl", vexoserviceconsumption("restrict a1 + a2 = 0.5;\n", choice));
    const e2e::Result r = ws.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const e2e::Table got = e2e::table(r.out, "ParameterEstimates OLS 0");
    ASSERT_EQ(got.rows.size(), 5u) << r.out;
    for (size_t j = 0; j < 4; ++j) {
      const double se = std::sqrt(s2 * (inv[j][j] - ar[j] * ar[j] / rar));
      EXPECT_NEAR(got.at(j, "Estimate"), br[j], 1e-6 * vexoservicerel(br[j])) << j;
      EXPECT_NEAR(got.at(j, "StdErr"), se, 1e-6 * se) << j;
    }
    EXPECT_NEAR(got.at(4, "Estimate"), mu / s2, 1e-6 * std::fabs(mu / s2));
    EXPECT_NEAR(got.at(4, "StdErr"), 1.0 / std::sqrt(rar * s2), 1e-6 / std::sqrt(rar * s2));
  }
}

// BOUNDS a3 <= 0.7 binds: the solution has a3 = 0.7 and the rest by least
// squares of y - 0.7 wages; the bound's row (0.7 - a3 >= 0) has the
// multiplier mu = -(gradient of half the sum of squares in a3) = X3'e > 0,
// shown as mu / s2 with s2 = SSE / (N - 4 + 1).
TEST(OptimizationService, BoundedFitReachesTheKarushKuhnTuckerPoint) {
  e2e::Workspace ws;
  ws.write("klein.csv", vexoserviceexample("klein/klein.csv"));
  const VexoserviceConsumption c(ws.dir / "klein.csv");
  Matrix x3, z;
  for (size_t t = 0; t < c.x.size(); ++t) {
    x3.push_back({c.x[t][0], c.x[t][1], c.x[t][2]});
    z.push_back({c.y[t][0] - 0.7 * c.x[t][3]});
  }
  const Matrix xt = e2e::transpose(x3);
  const Matrix b = e2e::mul(e2e::inverse(e2e::mul(xt, x3)), e2e::mul(xt, z));
  const std::vector<double> bb = {b[0][0], b[1][0], b[2][0], 0.7};
  const std::vector<double> e = c.resid(bb);
  double mu = 0, sse = 0;
  for (size_t t = 0; t < e.size(); ++t) {
    mu += c.x[t][3] * e[t];
    sse += e[t] * e[t];
  }
  ASSERT_GT(mu, 0.0);  // the bound holds the estimate back
  const double shown = mu / (sse / 18.0);
  for (const char* choice : kChoices) {
    SCOPED_TRACE(choice);
    ws.write("p.mdl", vexoserviceconsumption("bounds a3 <= 0.7;\n", choice, "0.3"));
    const e2e::Result r = ws.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const e2e::Table got = e2e::table(r.out, "ParameterEstimates OLS 0");
    ASSERT_EQ(got.rows.size(), 5u) << r.out;
    EXPECT_EQ(got.rows[4][0], "Bound1");
    for (size_t j = 0; j < 4; ++j) EXPECT_NEAR(got.at(j, "Estimate"), bb[j], 1e-6 * vexoservicerel(bb[j])) << j;
    // An interior point stops just inside the bound: the multiplier is
    // read from the gradient there.
    EXPECT_NEAR(got.at(4, "Estimate"), shown, 1e-5 * shown);
  }
}

// Bounds hold exactly at the reported point, under every optimizer: y = a x1
// + b x2 on data whose free fit has a near 2 and b near 1, with a relation
// between the two parameters and with a bound on one, each holding the fit
// back.  The reported estimates (OUTEST=, every digit) are checked against
// the bound itself, with no tolerance, and against the restricted least
// squares computed here.  The interior point once stopped with a - b =
// +5e-9 and a above its bound by as much: its solver relaxes bounds unless
// told not to.
TEST(OptimizationService, BoundsHoldExactlyAtTheReportedPoint) {
  std::ostringstream data;
  data.precision(17);
  data << "x1,x2,y\n";
  std::vector<double> x1, x2, y;
  for (int i = 0; i < 20; ++i) {
    x1.push_back(1.0 + std::sin(1.3 * i) + 0.1 * i);
    x2.push_back(2.0 + std::cos(0.7 * i));
    y.push_back(2.0 * x1.back() + x2.back() + 0.1 * std::sin(5.1 * i));
    data << x1.back() << "," << x2.back() << "," << y.back() << "\n";
  }
  // a = b: one regressor x1 + x2.
  double num = 0, den = 0;
  for (size_t i = 0; i < y.size(); ++i) num += y[i] * (x1[i] + x2[i]), den += (x1[i] + x2[i]) * (x1[i] + x2[i]);
  const double common = num / den;
  // a held at 1.4: b from y - 1.4 x1 on x2; b held at 2.5: a from y - 2.5 x2 on x1.
  double nb = 0, db = 0, na = 0, da = 0;
  for (size_t i = 0; i < y.size(); ++i) {
    nb += (y[i] - 1.4 * x1[i]) * x2[i], db += x2[i] * x2[i];
    na += (y[i] - 2.5 * x2[i]) * x1[i], da += x1[i] * x1[i];
  }
  struct Case {
    const char* name;
    const char* bounds;
    double a, b;                         // the restricted estimates
    std::function<bool(double, double)> holds;  // the bound at the reported point
  };
  const Case cases[] = {
      {"a relation between the parameters", "bounds a <= b;\n", common, common,
       [](double a, double b) { return a <= b; }},
      {"the relation written the other way", "bounds b >= a;\n", common, common,
       [](double a, double b) { return a <= b; }},
      {"an upper bound", "bounds a <= 1.4;\n", 1.4, nb / db, [](double a, double) { return a <= 1.4; }},
      {"a lower bound", "bounds 2.5 <= b;\n", na / da, 2.5, [](double, double b) { return b >= 2.5; }},
  };
  e2e::Workspace ws;
  ws.write("ab.csv", data.str());
  for (const Case& c : cases) {
    for (const char* choice : {"", " optimizer=vexo activeset", " optimizer=vexo interiorpoint"}) {
      SCOPED_TRACE(std::string(c.name) + choice);
      ws.write("p.mdl", std::string("parms a 0.5 b 0.6;\ny = a * x1 + b * x2;\n") + c.bounds +
                            "fit y / data=ab outest=e" + choice + ";\n");
      fs::remove(ws.dir / "e.csv");
      const e2e::Result r = ws.run("p.mdl --output csv");
      ASSERT_EQ(r.status, 0) << r.err;
      const auto est = e2e::readcsv(ws.dir / "e.csv");
      ASSERT_EQ(est.at("A").size(), 1u);
      const double a = est.at("A")[0], b = est.at("B")[0];
      EXPECT_TRUE(c.holds(a, b)) << std::setprecision(17) << "a = " << a << ", b = " << b;
      EXPECT_NEAR(a, c.a, 1e-7 * std::fabs(c.a));
      EXPECT_NEAR(b, c.b, 1e-7 * std::fabs(c.b));
    }
  }
}

// RESTRICT a1*a2 = 0.05: the estimates, the multiplier and every standard
// error as the built-in optimizer gives them.
TEST(OptimizationService, NonlinearRestrictionAgreesWithTheBuiltInOptimizer) {
  e2e::Workspace ws;
  ws.write("klein.csv", vexoserviceexample("klein/klein.csv"));
  ws.write("builtin.mdl", vexoserviceconsumption("restrict a1*a2 = 0.05;\n", "", "0.3"));
  const e2e::Result want = ws.run("builtin.mdl --output csv");
  ASSERT_EQ(want.status, 0) << want.err;
  const e2e::Table a = e2e::table(want.out, "ParameterEstimates OLS 0");
  ASSERT_EQ(a.rows.size(), 5u) << want.out;
  for (const char* choice : kChoices) {
    SCOPED_TRACE(choice);
    ws.write("p.mdl", vexoserviceconsumption("restrict a1*a2 = 0.05;\n", choice, "0.3"));
    const e2e::Result r = ws.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const e2e::Table b = e2e::table(r.out, "ParameterEstimates OLS 0");
    ASSERT_EQ(b.rows.size(), 5u) << r.out;
    for (size_t j = 0; j < 5; ++j) {
      EXPECT_NEAR(b.at(j, "Estimate"), a.at(j, "Estimate"), 1e-5 * vexoservicerel(a.at(j, "Estimate"))) << j;
      EXPECT_NEAR(b.at(j, "StdErr"), a.at(j, "StdErr"), 1e-5 * vexoservicerel(a.at(j, "StdErr"))) << j;
    }
  }
}

}  // namespace

namespace {

// A line whose variance grows with x: y = a + b x + e, var e = exp(c + d x).
constexpr const char* kVarianceData = "x,y\n1,1.2\n2,2.1\n3,2.9\n4,4.4\n5,4.8\n6,6.3\n7,6.8\n8,8.5\n";
constexpr const char* kVarianceModel = "parms a 0 b 0 c 0 d 0;\ny = a + b * x;\nh.y = exp(c + d * x);\n";

struct VexoserviceLine {
  std::vector<double> x, y;
  VexoserviceLine() {
    for (int i = 1; i <= 8; ++i) x.push_back(i);
    y = {1.2, 2.1, 2.9, 4.4, 4.8, 6.3, 6.8, 8.5};
  }
  double h(const std::vector<double>& cd, size_t t) const { return std::exp(cd[0] + cd[1] * x[t]); }
  double r(const std::vector<double>& ab, size_t t) const { return y[t] - ab[0] - ab[1] * x[t]; }
  // Weighted least squares of y on (1, x) with weights 1/h.
  std::vector<double> wls(const std::vector<double>& cd, Matrix* zwz = nullptr) const {
    Matrix s(2, std::vector<double>(2, 0.0)), t(2, std::vector<double>(1, 0.0));
    for (size_t k = 0; k < x.size(); ++k) {
      const double w = 1.0 / h(cd, k), z[2] = {1.0, x[k]};
      for (int i = 0; i < 2; ++i) {
        t[i][0] += w * z[i] * y[k];
        for (int j = 0; j < 2; ++j) s[i][j] += w * z[i] * z[j];
      }
    }
    if (zwz != nullptr) *zwz = s;
    const Matrix b = e2e::mul(e2e::inverse(s), t);
    return {b[0][0], b[1][0]};
  }
  // The variance parameters minimising sum r^2/h + ln h at the mean
  // parameters ab, by Newton's method on the exact second derivatives
  // sum (r^2/h) z z' (h = exp(z'cd)); *hess gets them at the minimum.
  std::vector<double> variance(const std::vector<double>& ab, Matrix* hess) const {
    std::vector<double> cd = {0.0, 0.0};
    for (int it = 0; it < 100; ++it) {
      Matrix g(2, std::vector<double>(1, 0.0)), hh(2, std::vector<double>(2, 0.0));
      for (size_t k = 0; k < x.size(); ++k) {
        const double q = r(ab, k) * r(ab, k) / h(cd, k), z[2] = {1.0, x[k]};
        for (int i = 0; i < 2; ++i) {
          g[i][0] += (1.0 - q) * z[i];
          for (int j = 0; j < 2; ++j) hh[i][j] += q * z[i] * z[j];
        }
      }
      const Matrix step = e2e::mul(e2e::inverse(hh), g);
      cd[0] -= step[0][0];
      cd[1] -= step[1][0];
      *hess = hh;
    }
    return cd;
  }
};

// A least-squares fit with a variance model alternates: the line by
// weighted least squares at the variance of the last run (ordinary least
// squares at the start), then the run of the variance parameters at that
// line, twice, and the line once more.  The line's standard errors are
// those of weighted least squares with s2 = the weighted SSE / (N - 4); the
// variance parameters' are those of their Gaussian likelihood, the inverse
// of half the Hessian of sum r^2/h + ln h at the last run.
TEST(OptimizationService, VarianceModelFollowsTheAlternatingFits) {
  const VexoserviceLine l;
  std::vector<double> ab = l.wls({0.0, 0.0}), cd;
  Matrix hess;
  for (int round = 0; round < 2; ++round) {
    cd = l.variance(ab, &hess);
    ab = l.wls(cd);
  }
  Matrix zwz;
  l.wls(cd, &zwz);
  double sse = 0.0;
  for (size_t k = 0; k < l.x.size(); ++k) sse += l.r(ab, k) * l.r(ab, k) / l.h(cd, k);
  const Matrix covab = e2e::inverse(zwz), covcd = e2e::inverse(hess);
  const double want[4] = {ab[0], ab[1], cd[0], cd[1]};
  const double se[4] = {std::sqrt(sse / 4.0 * covab[0][0]), std::sqrt(sse / 4.0 * covab[1][1]),
                        std::sqrt(2.0 * covcd[0][0]), std::sqrt(2.0 * covcd[1][1])};
  e2e::Workspace ws;
  ws.write("d.csv", kVarianceData);
  for (const char* choice : kChoices) {
    SCOPED_TRACE(choice);
    // A TEST of the line refits over the stage's own parameters (the
    // table's are those of the line and the variance together).
    ws.write("p.mdl", std::string(kVarianceModel) + "test b = 1 / lr;\nfit y / data=d" + choice + ";\n");
    const e2e::Result r = ws.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const e2e::Table got = e2e::table(r.out, "ParameterEstimates OLS 0");
    ASSERT_EQ(got.rows.size(), 4u) << r.out;
    for (size_t j = 0; j < 4; ++j) {
      EXPECT_NEAR(got.at(j, "Estimate"), want[j], 1e-6 * vexoservicerel(want[j])) << j;
      EXPECT_NEAR(got.at(j, "StdErr"), se[j], 1e-6 * se[j]) << j;
    }
    const e2e::Table test = e2e::table(r.out, "TestResults OLS 0");
    ASSERT_EQ(test.rows.size(), 1u) << r.out;
    EXPECT_GT(test.at(0, "Statistic"), 0.0) << r.err;
  }
}

// Full information maximum likelihood of the same line and variance: the
// score of sum (ln h + r^2/h) / 2 vanishes at the estimates, and their
// covariance is the inverse of its second derivatives there (z = (1, x)):
// sum z z'/h in (a, b), sum (r/h) z z' across, sum (r^2/2h) z z' in (c, d).
TEST(OptimizationService, FimlWithAVarianceModelReachesTheLikelihoodMaximum) {
  const VexoserviceLine l;
  e2e::Workspace ws;
  ws.write("d.csv", kVarianceData);
  for (const char* choice : kChoices) {
    SCOPED_TRACE(choice);
    ws.write("p.mdl", std::string(kVarianceModel) + "fit y / fiml data=d" + choice + ";\n");
    const e2e::Result r = ws.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const e2e::Table got = e2e::table(r.out, "ParameterEstimates FIML 0");
    ASSERT_EQ(got.rows.size(), 4u) << r.out;
    const std::vector<double> ab = {got.at(0, "Estimate"), got.at(1, "Estimate")};
    const std::vector<double> cd = {got.at(2, "Estimate"), got.at(3, "Estimate")};
    Matrix hess(4, std::vector<double>(4, 0.0));
    std::vector<double> score(4, 0.0);
    double scale = 0.0;
    for (size_t k = 0; k < l.x.size(); ++k) {
      const double res = l.r(ab, k), h = l.h(cd, k), z[2] = {1.0, l.x[k]};
      for (int i = 0; i < 2; ++i) {
        score[size_t(i)] -= res / h * z[i];
        score[size_t(i) + 2] += 0.5 * (1.0 - res * res / h) * z[i];
        scale += std::fabs(0.5 * z[i]);
        for (int j = 0; j < 2; ++j) {
          hess[size_t(i)][size_t(j)] += z[i] * z[j] / h;
          hess[size_t(i)][size_t(j) + 2] += res / h * z[i] * z[j];
          hess[size_t(j) + 2][size_t(i)] += res / h * z[i] * z[j];
          hess[size_t(i) + 2][size_t(j) + 2] += 0.5 * res * res / h * z[i] * z[j];
        }
      }
    }
    for (size_t j = 0; j < 4; ++j) EXPECT_LT(std::fabs(score[j]), 1e-6 * scale) << j;
    const Matrix cov = e2e::inverse(hess);
    for (size_t j = 0; j < 4; ++j) {
      const double se = std::sqrt(cov[j][j]);
      EXPECT_NEAR(got.at(j, "StdErr"), se, 1e-6 * se) << j;
    }
  }
}

}  // namespace

namespace {

// TEST statements refit the model under their restrictions as a pushed
// sub-problem.  For least squares and a linear restriction R b = r the
// statistics have closed forms in the sums of squares of the unrestricted
// and the restricted fit (N observations, p parameters):
//   Wald = L.R. = (SSE_r - SSE_u) (N - p) / SSE_u,  L.M. = N (SSE_r - SSE_u) / SSE_r;
// a nonlinear restriction's statistics are the built-in optimizer's.
TEST(OptimizationService, TestStatementsRefitUnderTheirRestrictions) {
  e2e::Workspace ws;
  ws.write("klein.csv", vexoserviceexample("klein/klein.csv"));
  const VexoserviceConsumption c(ws.dir / "klein.csv");
  const Matrix xt = e2e::transpose(c.x);
  const Matrix inv = e2e::inverse(e2e::mul(xt, c.x));
  const Matrix b = e2e::mul(inv, e2e::mul(xt, c.y));
  // R b = r: a1 + a2 = 0.5 and a3 = 0.8.
  const Matrix rm = {{0, 1, 1, 0}, {0, 0, 0, 1}}, rv = {{0.5}, {0.8}};
  const Matrix rinv = e2e::mul(rm, e2e::mul(inv, e2e::transpose(rm)));
  Matrix gap = e2e::mul(rm, b);
  for (size_t i = 0; i < 2; ++i) gap[i][0] = rv[i][0] - gap[i][0];
  const Matrix shift = e2e::mul(e2e::mul(inv, e2e::transpose(rm)), e2e::mul(e2e::inverse(rinv), gap));
  std::vector<double> bu(4), br(4);
  for (size_t j = 0; j < 4; ++j) {
    bu[j] = b[j][0];
    br[j] = b[j][0] + shift[j][0];
  }
  double sseu = 0, sser = 0;
  for (double e : c.resid(bu)) sseu += e * e;
  for (double e : c.resid(br)) sser += e * e;
  const double n = double(c.x.size());
  const double wald = (sser - sseu) * (n - 4.0) / sseu, lm = n * (sser - sseu) / sser;

  const std::string tests = "test a1 + a2 = 0.5, a3 = 0.8 / all;\ntest a1 * a2 = 0.05 / lr lm;\n";
  ws.write("builtin.mdl", vexoserviceconsumption(tests, ""));
  const e2e::Result want = ws.run("builtin.mdl --output csv");
  ASSERT_EQ(want.status, 0) << want.err;
  const e2e::Table reference = e2e::table(want.out, "TestResults OLS 0");
  ASSERT_EQ(reference.rows.size(), 5u) << want.out;
  for (const char* choice : kChoices) {
    SCOPED_TRACE(choice);
    ws.write("p.mdl", vexoserviceconsumption(tests, choice));
    const e2e::Result r = ws.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const e2e::Table got = e2e::table(r.out, "TestResults OLS 0");
    ASSERT_EQ(got.rows.size(), 5u) << r.out;
    EXPECT_NEAR(got.at(0, "Statistic"), wald, 1e-6 * wald);
    EXPECT_NEAR(got.at(1, "Statistic"), wald, 1e-6 * wald);
    EXPECT_NEAR(got.at(2, "Statistic"), lm, 1e-6 * lm);
    for (size_t k = 3; k < 5; ++k) {
      const double s = reference.at(k, "Statistic");
      EXPECT_NEAR(got.at(k, "Statistic"), s, 1e-6 * s) << k;
    }
    // The refits leave the estimates of the fit itself.
    const e2e::Table est = e2e::table(r.out, "ParameterEstimates OLS 0");
    ASSERT_EQ(est.rows.size(), 4u) << r.out;
    for (size_t j = 0; j < 4; ++j) EXPECT_NEAR(est.at(j, "Estimate"), bu[j], 1e-6 * vexoservicerel(bu[j])) << j;
  }
}

// With a bound active in the fit, the refit of a TEST statement keeps it
// active and adds the statement's own row.  The Lagrange multiplier
// statistic is formed from the multipliers of the rows the refit added, the
// active constraints past those active before it, so the optimizer lists a
// sub-problem's rows after the active bounds (listed before them, the
// bound's multiplier would be read as the statement's).  Here the bounded
// regressor z is orthogonal to the others, so holding c at its bound leaves
// the least squares of the rest as they are, and the statistic has the
// closed form N (SSE_r - SSE_u) / SSE_r of the fits with c = 1.
TEST(OptimizationService, TestStatementsWithAnActiveBoundReadTheirOwnMultipliers) {
  const size_t n = 24;
  Matrix x(n), z(n, {0.0});
  for (size_t t = 0; t < n; ++t) {
    const double tt = static_cast<double>(t);
    x[t] = {1.0, tt / 4.0, static_cast<double>((t * 7) % 11)};
    z[t][0] = std::sin(1.3 * tt) + 0.1 * tt;
  }
  // z made orthogonal to the intercept, x1 and x2
  const Matrix xt = e2e::transpose(x);
  const Matrix proj = e2e::mul(e2e::inverse(e2e::mul(xt, x)), e2e::mul(xt, z));
  for (size_t t = 0; t < n; ++t)
    for (size_t j = 0; j < 3; ++j) z[t][0] -= x[t][j] * proj[j][0];
  std::vector<double> y(n);
  std::ostringstream csv;
  csv.precision(17);
  csv << "x1,x2,z,y\n";
  for (size_t t = 0; t < n; ++t) {
    y[t] = 1.0 + 0.4 * x[t][1] + 0.3 * x[t][2] + 2.0 * z[t][0] + 0.5 * std::cos(3.0 * static_cast<double>(t));
    csv << x[t][1] << ',' << x[t][2] << ',' << z[t][0] << ',' << y[t] << '\n';
  }
  // SSE of y - z - offset on the regressors' columns (the intercept first)
  const auto sse = [&](const std::function<std::vector<double>(size_t)>& row, double slope2) {
    Matrix r(n), v(n);
    for (size_t t = 0; t < n; ++t) {
      r[t] = row(t);
      v[t] = {y[t] - z[t][0] - slope2 * x[t][2]};
    }
    const Matrix rt = e2e::transpose(r);
    const Matrix b = e2e::mul(e2e::inverse(e2e::mul(rt, r)), e2e::mul(rt, v));
    double sum = 0.0;
    for (size_t t = 0; t < n; ++t) {
      double e = v[t][0];
      for (size_t j = 0; j < b.size(); ++j) e -= r[t][j] * b[j][0];
      sum += e * e;
    }
    return sum;
  };
  const double sseu = sse([&](size_t t) { return x[t]; }, 0.0);
  // a1 + a2 = 0.5: y - z - 0.5 x2 = a0 + a1 (x1 - x2)
  const double sser = sse([&](size_t t) { return std::vector<double>{1.0, x[t][1] - x[t][2]}; }, 0.5);
  const double lm = static_cast<double>(n) * (sser - sseu) / sser;

  e2e::Workspace ws;
  ws.write("d.csv", csv.str());
  for (const char* choice : kChoices) {
    SCOPED_TRACE(choice);
    ws.write("p.mdl", std::string("parms a0 a1 a2 c;\ny = a0 + a1 * x1 + a2 * x2 + c * z;\nbounds c <= 1;\n"
                                  "test a1 + a2 = 0.5 / lm;\nfit y / ols data=d") +
                          choice + ";\n");
    const e2e::Result r = ws.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const e2e::Table est = e2e::table(r.out, "ParameterEstimates OLS 0");
    ASSERT_GE(est.rows.size(), 4u) << r.out;
    EXPECT_NEAR(est.at(3, "Estimate"), 1.0, 1e-7) << "the bound is active";
    const e2e::Table got = e2e::table(r.out, "TestResults OLS 0");
    ASSERT_EQ(got.rows.size(), 1u) << r.out;
    EXPECT_NEAR(got.at(0, "Statistic"), lm, 1e-6 * lm);
  }
}

}  // namespace

namespace {

// The grid search of starting values with a solve from every point
// (STARTITER=, with iterations enough to converge): y = a exp(b x) + c z
// with b on the grid.  With b held at its grid value the model is linear in
// a and c, so each point's solve ends at the least squares of y on
// (exp(b x), z), and its row shows that fit's mean squared residual.  The fit from the best point then satisfies
// the normal equations J'r = 0 of the full model, and the output is the
// same whatever the number of threads.
TEST(OptimizationService, GridSolvesFromEveryPointReachTheirConditionalFits) {
  std::mt19937_64 gen(29);
  std::uniform_real_distribution<double> unit(0.0, 2.0);
  std::normal_distribution<double> noise(0.0, 0.05);
  std::ostringstream csv;
  csv.precision(17);
  csv << "x,z,y\n";
  std::vector<double> xs, zs, ys;
  for (int r = 0; r < 200; ++r) {
    xs.push_back(unit(gen));
    zs.push_back(unit(gen));
    ys.push_back(2.5 * std::exp(0.3 * xs.back()) + 0.7 * zs.back() + noise(gen));
    csv << xs.back() << "," << zs.back() << "," << ys.back() << "\n";
  }
  e2e::Workspace ws;
  ws.write("gr.csv", csv.str());
  const double n = double(xs.size());
  const double grid[4] = {0.1, 0.2, 0.3, 0.4};
  for (const char* choice : kChoices) {
    SCOPED_TRACE(choice);
    ws.write("p.mdl", std::string("parms a 1 b 0.1 0.2 0.3 0.4 c 0.1;\ny = a * exp(b * x) + c * z;\n") +
                          "fit y / ols itprint startiter=100 data=gr" + choice + ";\n");
    const e2e::Result one = ws.run("p.mdl --output csv --threads 1");
    ASSERT_EQ(one.status, 0) << one.err;
    {
      // Standard output holds the index of the table files alone: the
      // service writes no log of its own under ITPRINT
      std::istringstream index(e2e::readfile(ws.dir / "stdout.txt"));
      std::string line;
      ASSERT_TRUE(std::getline(index, line));
      EXPECT_EQ(line, "file,run,statement,line,table,stage,group,by,title");
      while (std::getline(index, line)) EXPECT_EQ(line.rfind("p-1-", 0), 0u) << line;
    }
    const e2e::Table rows = e2e::table(one.out, "IterHistory GRID 0");
    ASSERT_EQ(rows.rows.size(), 4u) << one.out;
    for (size_t k = 0; k < 4; ++k) {
      SCOPED_TRACE(k);
      Matrix x, y;
      for (size_t t = 0; t < xs.size(); ++t) {
        x.push_back({std::exp(grid[k] * xs[t]), zs[t]});
        y.push_back({ys[t]});
      }
      const Matrix xt = e2e::transpose(x);
      const Matrix ac = e2e::mul(e2e::inverse(e2e::mul(xt, x)), e2e::mul(xt, y));
      double sse = 0.0;
      for (size_t t = 0; t < xs.size(); ++t) {
        const double e = ys[t] - ac[0][0] * x[t][0] - ac[1][0] * x[t][1];
        sse += e * e;
      }
      EXPECT_EQ(rows.at(k, "B"), grid[k]);
      EXPECT_NEAR(rows.at(k, "A"), ac[0][0], 1e-7 * vexoservicerel(ac[0][0]));
      EXPECT_NEAR(rows.at(k, "C"), ac[1][0], 1e-7 * vexoservicerel(ac[1][0]));
      EXPECT_NEAR(rows.at(k, "Objective"), sse / n, 1e-9 * sse / n);
    }
    const e2e::Table est = e2e::table(one.out, "ParameterEstimates OLS 0");
    ASSERT_EQ(est.rows.size(), 3u) << one.out;
    const double a = est.at(0, "Estimate"), b = est.at(1, "Estimate"), c = est.at(2, "Estimate");
    double g[3] = {0, 0, 0}, jj[3] = {0, 0, 0}, rr = 0;
    for (size_t t = 0; t < xs.size(); ++t) {
      const double e = std::exp(b * xs[t]), res = ys[t] - a * e - c * zs[t];
      const double col[3] = {e, a * xs[t] * e, zs[t]};
      for (int j = 0; j < 3; ++j) {
        g[j] += col[j] * res;
        jj[j] += col[j] * col[j];
      }
      rr += res * res;
    }
    for (int j = 0; j < 3; ++j) EXPECT_LT(std::fabs(g[j]), 1e-6 * std::sqrt(jj[j] * rr)) << j;
    for (const char* threads : {"3", "8"}) {
      const e2e::Result more = ws.run(std::string("p.mdl --output csv --threads ") + threads);
      ASSERT_EQ(more.status, 0) << more.err;
      EXPECT_EQ(more.out, one.out) << threads;
    }
  }
}

}  // namespace

namespace {

// NTHREADS= asks the service to evaluate on several workers: the thread
// contexts get blocks of their own for them, one worker entry each.  The
// restricted fit and its test come out as the closed form of restricted
// least squares, and print the same, digit for digit, at 1, 4 and 8
// threads.
TEST(OptimizationService, ParallelWorkersLeaveTheResultsAsTheyAre) {
  e2e::Workspace ws;
  ws.write("klein.csv", vexoserviceexample("klein/klein.csv"));
  const VexoserviceConsumption c(ws.dir / "klein.csv");
  const Matrix xt = e2e::transpose(c.x);
  const Matrix inv = e2e::inverse(e2e::mul(xt, c.x));
  const Matrix b = e2e::mul(inv, e2e::mul(xt, c.y));
  // RESTRICT a1 + a2 = 0.5 (row r): b_r = b + (X'X)^-1 r (r'(X'X)^-1 r)^-1 (0.5 - r'b).
  const std::vector<double> rrow = {0.0, 1.0, 1.0, 0.0};
  std::vector<double> ar(4, 0.0);
  double rar = 0, rb = 0;
  for (size_t i = 0; i < 4; ++i) {
    for (size_t j = 0; j < 4; ++j) ar[i] += inv[i][j] * rrow[j];
    rb += rrow[i] * b[i][0];
  }
  for (size_t i = 0; i < 4; ++i) rar += rrow[i] * ar[i];
  std::vector<double> br(4);
  for (size_t j = 0; j < 4; ++j) br[j] = b[j][0] + ar[j] * (0.5 - rb) / rar;
  for (const char* choice : kChoices) {
    SCOPED_TRACE(choice);
    ws.write("p.mdl", vexoserviceconsumption("restrict a1 + a2 = 0.5;\ntest a3 = 0.8 / all;\n",
                                  std::string(choice) + " nthreads=4"));
    const e2e::Result one = ws.run("p.mdl --output csv --threads 1");
    ASSERT_EQ(one.status, 0) << one.err;
    const e2e::Table got = e2e::table(one.out, "ParameterEstimates OLS 0");
    ASSERT_EQ(got.rows.size(), 5u) << one.out;
    for (size_t j = 0; j < 4; ++j) EXPECT_NEAR(got.at(j, "Estimate"), br[j], 1e-6 * vexoservicerel(br[j])) << j;
    ASSERT_EQ(e2e::table(one.out, "TestResults OLS 0").rows.size(), 3u) << one.out;
    for (const char* threads : {"4", "8"}) {
      const e2e::Result more = ws.run(std::string("p.mdl --output csv --verbose --threads ") + threads);
      ASSERT_EQ(more.status, 0) << more.err;
      EXPECT_NE(more.err.find("runs as " + std::string(threads[0] == '4' ? "4" : "9") + " tasks"), std::string::npos)
          << more.err;
      EXPECT_EQ(more.out, one.out) << threads;
    }
  }
}

}  // namespace

namespace {

// Full information maximum likelihood of the interwar model (the example as
// it is shipped) by interior point and by active set, with its second
// derivatives from the likelihood's own Hessian method, against the built-in
// optimizer driven to a far tighter criterion than the example's (which
// stops its own iterations a few millionths short); and the likelihood-ratio
// and Lagrange-multiplier statistics of a nonlinear and a linear TEST, whose
// refits under the restrictions are pushed onto the service, against the
// built-in optimizer's for the example as it is.  The multiplier statistic
// is formed from the gradient at the restricted estimates, whose accuracy
// the built-in refit's own criterion bounds.
TEST(OptimizationService, KleinFimlAndItsTestsAgreeWithTheBuiltInOptimizer) {
  e2e::Workspace ws;
  ws.write("klein.csv", vexoserviceexample("klein/klein.csv"));
  const std::string base = vexoserviceexample("klein/kleinfiml.mdl");
  const std::string fit = "fit consump invest privWage / fiml converge=1e-7 data=klein;";
  ASSERT_NE(base.find(fit), std::string::npos);
  const auto variant = [&](const std::string& tests, const std::string& options) {
    std::string text = base;
    text.replace(text.find(fit), fit.size(),
                 tests + "fit consump invest privWage / fiml " + options + " data=klein;");
    return text;
  };
  const std::string tests = "test a1 * a2 = -0.1 / lr lm;\ntest a1 + a2 = 0.2 / lr lm;\n";
  ws.write("tight.mdl", variant("", "converge=1e-12 maxiter=2000"));
  const e2e::Result tight = ws.run("tight.mdl --output csv");
  ASSERT_EQ(tight.status, 0) << tight.err;
  const e2e::Table want = e2e::table(tight.out, "ParameterEstimates FIML 0");
  ASSERT_EQ(want.rows.size(), 12u) << tight.out;
  ws.write("builtin.mdl", variant(tests, "converge=1e-7"));
  const e2e::Result builtin = ws.run("builtin.mdl --output csv");
  ASSERT_EQ(builtin.status, 0) << builtin.err;
  const e2e::Table stats = e2e::table(builtin.out, "TestResults FIML 0");
  ASSERT_EQ(stats.rows.size(), 4u) << builtin.out;
  for (const char* choice : {"interiorpoint", "activeset"}) {
    SCOPED_TRACE(choice);
    ws.write("vexo.mdl", variant(tests, std::string("converge=1e-7 optimizer=vexo ") + choice));
    const e2e::Result r = ws.run("vexo.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const e2e::Table got = e2e::table(r.out, "ParameterEstimates FIML 0");
    ASSERT_EQ(got.rows.size(), 12u) << r.out;
    for (size_t j = 0; j < 12; ++j)
      EXPECT_NEAR(got.at(j, "Estimate"), want.at(j, "Estimate"), 1e-6 * std::fabs(want.at(j, "Estimate"))) << j;
    const e2e::Table t = e2e::table(r.out, "TestResults FIML 0");
    ASSERT_EQ(t.rows.size(), 4u) << r.out;
    for (size_t k = 0; k < 4; ++k) {
      const double s = stats.at(k, "Statistic");
      ASSERT_GT(s, 0.0) << k;
      EXPECT_NEAR(t.at(k, "Statistic"), s, (k % 2 == 0 ? 1e-6 : 1e-3) * s) << k;
    }
  }
}

}  // namespace

namespace {

// A restricted refit of the built-in optimizer that gives up (the interwar
// model's full-information likelihood held to a1 + a2 = 40, far from its
// data) gives neither test statistic: each is said to have failed for that
// reason, once, and is shown missing; nothing claims the test has more
// restrictions than degrees of freedom (the refit has none to count).
TEST(OptimizationService, ARefitThatGivesUpIsReportedAsFailed) {
  e2e::Workspace ws;
  ws.write("klein.csv", vexoserviceexample("klein/klein.csv"));
  std::string text = vexoserviceexample("klein/kleinfiml.mdl");
  const std::string fit = "fit consump invest privWage / fiml converge=1e-7 data=klein;";
  ASSERT_NE(text.find(fit), std::string::npos);
  text.replace(text.find(fit), fit.size(),
               "test a1 + a2 = 40 / lr lm;\nfit consump invest privWage / fiml converge=1e-12 maxiter=2000 data=klein;");
  ws.write("t.mdl", text);
  const e2e::Result r = ws.run("t.mdl --output csv");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("are dependent ("), std::string::npos) << r.err;
  for (const char* kind : {"likelihood-ratio", "Lagrange-multiplier"}) {
    const std::string said = std::string("The ") + kind + " statistic of Test0 could not be computed: its restricted fit failed.";
    const size_t at = r.err.find(said);
    EXPECT_NE(at, std::string::npos) << r.err;
    if (at != std::string::npos) { EXPECT_EQ(r.err.find(said, at + 1), std::string::npos) << r.err; }
  }
  const e2e::Table stats = e2e::table(r.out, "TestResults FIML 0");
  ASSERT_EQ(stats.rows.size(), 2u) << r.out;
  const auto col = std::find(stats.header.begin(), stats.header.end(), "Statistic") - stats.header.begin();
  ASSERT_LT(size_t(col), stats.header.size()) << r.out;
  for (const auto& row : stats.rows) EXPECT_EQ(row.at(size_t(col)), "") << r.out;
}

}  // namespace

namespace {

// Likelihoods whose passes give the service no second derivatives of their
// own: the bivariate t errors of the likelihood example (a general
// likelihood: its gradient alone) and the interwar model by full-information
// maximum likelihood with HESSIAN=CROSS (an outer product of the scores, no
// curvature of the objective).  Both choices of the service reach the
// maximum the built-in optimizer finds when driven far past the examples'
// own criteria, with its standard errors.
TEST(OptimizationService, LikelihoodsWithoutTheirOwnCurvatureAgreeWithTheBuiltInOptimizer) {
  struct Case {
    const char* name;
    const char* data;     // example file copied into the workspace
    const char* program;  // example program
    const char* fit;      // its FIT statement up to the options
    const char* options;  // the options the example's statement ends with
    const char* extra;    // options of every variant
    const char* table;
    size_t parms;
  };
  const Case cases[] = {
      {"bivariate t errors", "lik/tpair.csv", "lik/tpair.mdl", "fit y1 y2 /", " data=tpair;", "", "ParameterEstimates Likelihood 0",
       5},
      {"FIML by cross-products", "klein/klein.csv", "klein/kleinfiml.mdl", "fit consump invest privWage / fiml",
       " converge=1e-7 data=klein;", " hessian=cross", "ParameterEstimates FIML 0", 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Workspace ws;
    ws.write(fs::path(c.data).filename().string(), vexoserviceexample(c.data));
    const std::string base = vexoserviceexample(c.program);
    const std::string statement = std::string(c.fit) + c.options;
    ASSERT_NE(base.find(statement), std::string::npos) << base;
    const auto variant = [&](const std::string& options) {
      std::string text = base;
      const std::string data = std::string(c.options).substr(std::string(c.options).find(" data="));
      text.replace(text.find(statement), statement.size(), std::string(c.fit) + c.extra + " " + options + data);
      return text;
    };
    ws.write("builtin.mdl", variant("converge=1e-12 maxiter=5000"));
    const e2e::Result builtin = ws.run("builtin.mdl --output csv --quiet");
    ASSERT_EQ(builtin.status, 0) << builtin.err;
    const e2e::Table want = e2e::table(builtin.out, c.table);
    ASSERT_EQ(want.rows.size(), c.parms) << builtin.out;
    for (const char* choice : {"interiorpoint", "activeset"}) {
      SCOPED_TRACE(choice);
      ws.write("vexo.mdl", variant(std::string("optimizer=vexo ") + choice));
      const e2e::Result r = ws.run("vexo.mdl --output csv --quiet");
      ASSERT_EQ(r.status, 0) << r.err;
      const e2e::Table got = e2e::table(r.out, c.table);
      ASSERT_EQ(got.rows.size(), c.parms) << r.out;
      for (size_t j = 0; j < c.parms; ++j) {
        SCOPED_TRACE(want.rows[j].at(0));
        EXPECT_NEAR(got.at(j, "Estimate"), want.at(j, "Estimate"), 1e-6 * std::fabs(want.at(j, "Estimate")));
        EXPECT_NEAR(got.at(j, "StdErr"), want.at(j, "StdErr"), 1e-5 * want.at(j, "StdErr"));
      }
    }
  }
}

// The exponential rise of the examples from its badly scaled start (b1 500,
// b2 1e-4) under the active-set algorithm: the fit reaches the built-in
// optimizer's estimates and standard errors, instead of a plateau where b2
// no longer acts (its standard error 0).
TEST(OptimizationService, ActiveSetFitsTheBadlyScaledExampleAsTheBuiltInOptimizerDoes) {
  e2e::Workspace ws;
  ws.write("exprise.csv", vexoserviceexample("exprise/exprise.csv"));
  const std::string base = vexoserviceexample("exprise/exprise.mdl");
  ws.write("builtin.mdl", base);
  const e2e::Result want = ws.run("builtin.mdl --output csv");
  ASSERT_EQ(want.status, 0) << want.err;
  std::string text = base;
  const std::string tail = "converge=1e-9;";
  ASSERT_NE(text.rfind(tail), std::string::npos);
  text.replace(text.rfind(tail), tail.size(), "converge=1e-9 optimizer=vexo activeset;");
  ws.write("vexo.mdl", text);
  const e2e::Result got = ws.run("vexo.mdl --output csv");
  ASSERT_EQ(got.status, 0) << got.err;
  const e2e::Table a = e2e::table(want.out, "ParameterEstimates OLS 0"), b = e2e::table(got.out, "ParameterEstimates OLS 0");
  ASSERT_EQ(a.rows.size(), 2u) << want.out;
  ASSERT_EQ(b.rows.size(), 2u) << got.out;
  for (size_t j = 0; j < 2; ++j) {
    SCOPED_TRACE(a.rows[j].at(0));
    EXPECT_NEAR(b.at(j, "Estimate"), a.at(j, "Estimate"), 1e-6 * std::fabs(a.at(j, "Estimate")));
    EXPECT_GT(a.at(j, "StdErr"), 0.0);
    EXPECT_NEAR(b.at(j, "StdErr"), a.at(j, "StdErr"), 1e-6 * a.at(j, "StdErr"));
  }
}


// An iterated stage whose covariance of the equations does not settle within
// the outer-iteration limit (here a criterion no arithmetic meets) did not
// converge: its results are shown, it is reported as failed, and the stage
// after it does not run.
TEST(OptimizationService, AnIteratedStageAtTheOuterLimitHasNotConverged) {
  e2e::Workspace ws;
  ws.write("klein.csv", vexoserviceexample("klein/klein.csv"));
  std::string text = vexoserviceexample("klein/klein.mdl");
  const std::string methods = "ols 2sls sur 3sls itsur it3sls", tail = "data=klein;";
  ASSERT_NE(text.find(methods), std::string::npos);
  text.replace(text.find(methods), methods.size(), "itsur it3sls");
  text.replace(text.rfind(tail), tail.size(), "data=klein converge=1e-300 optimizer=vexo;");
  ws.write("p.mdl", text);
  const e2e::Result r = ws.run("p.mdl");
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_NE(r.err.find("limit of outer iterations"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("The ITSUR estimation did not converge."), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("ITSUR Parameter Estimates"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("IT3SLS"), std::string::npos) << r.out;
}

// MAXITER= bounds the service's iterations as it bounds the built-in
// optimizer's: a nonlinear fit that needs a dozen iterations stops after the
// given number, unconverged, and with none it keeps the start values.
TEST(OptimizationService, MaxiterLimitsTheServiceIterations) {
  e2e::Workspace ws;
  ws.write("klein.csv", vexoserviceexample("klein/klein.csv"));
  for (const char* choice : kChoices) {
    for (int limit : {0, 2}) {
      SCOPED_TRACE(std::string(choice) + " maxiter=" + std::to_string(limit));
      ws.write("p.mdl", "parms a 1 b 0.01;\nconsump = a * exp(b * wages);\nfit consump / data=klein" +
                            std::string(choice) + " maxiter=" + std::to_string(limit) + ";\n");
      const e2e::Result r = ws.run("p.mdl --output csv");
      const e2e::Table summary = e2e::table(r.out, "MinSummary OLS 0");
      ASSERT_EQ(summary.rows.size(), 2u) << r.out << r.err;
      EXPECT_EQ(summary.rows[1][0], "Iterations");
      EXPECT_EQ(std::stod(summary.rows[1][1]), limit);
      const e2e::Table status = e2e::table(r.out, "ConvergenceStatus OLS 0");
      ASSERT_EQ(status.rows.size(), 1u) << r.out;
      EXPECT_EQ(status.at(0, "Status"), 3.0);
      if (limit == 0) {
        const e2e::Table est = e2e::table(r.out, "ParameterEstimates OLS 0");
        ASSERT_EQ(est.rows.size(), 2u) << r.out;
        EXPECT_EQ(est.at(0, "Estimate"), 1.0);
        EXPECT_EQ(est.at(1, "Estimate"), 0.01);
      }
    }
  }
}

}  // namespace
