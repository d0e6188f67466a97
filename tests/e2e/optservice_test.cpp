// Fits through the outside optimization services (OPTIMIZER=QUEM): the same
// estimates and standard errors as the closed form and the built-in
// optimizer, the certified nonlinear problem reached from its hard start,
// and failures that end the run with a message instead of printing the start
// values as estimates.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e.h"

namespace {

namespace fs = std::filesystem;
using Matrix = std::vector<std::vector<double>>;

std::string example(const std::string& path) { return e2e::readfile(fs::path(OMBRIX_EXAMPLES) / path); }

// One equation of the interwar data by ordinary least squares, from zero.
constexpr const char* kConsump =
    "parms a0 0 a1 0 a2 0 a3 0;\n"
    "consump = a0 + a1 * corpProf + a2 * corpProfLag + a3 * wages;\n"
    "fit consump / ols data=klein%s;\n";

std::string optserviceprogram(const char* form, const std::string& options) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, form, options.c_str());
  return buffer;
}

TEST(OptimizationServices, LeastSquaresMatchesTheClosedForm) {
  e2e::Workspace ws;
  ws.write("klein.csv", example("klein/klein.csv"));
  // ---- the closed form: b = (X'X)^-1 X'y, se_j = sqrt(s2 (X'X)^-1_jj) ----
  const auto data = e2e::readcsv(ws.dir / "klein.csv");
  Matrix x, y;
  for (size_t t = 0; t < data.at("consump").size(); ++t) {
    const double lag = data.at("corpProfLag")[t];
    if (std::isnan(lag)) continue;  // the first year carries no lag
    x.push_back({1.0, data.at("corpProf")[t], lag, data.at("wages")[t]});
    y.push_back({data.at("consump")[t]});
  }
  ASSERT_EQ(x.size(), 21u);
  const Matrix xt = e2e::transpose(x);
  const Matrix inv = e2e::inverse(e2e::mul(xt, x));
  const Matrix b = e2e::mul(inv, e2e::mul(xt, y));
  double sse = 0;
  for (size_t t = 0; t < x.size(); ++t) {
    double fit = 0;
    for (size_t j = 0; j < 4; ++j) fit += x[t][j] * b[j][0];
    sse += (y[t][0] - fit) * (y[t][0] - fit);
  }
  const double s2 = sse / double(x.size() - 4);

  ws.write("builtin.mdl", optserviceprogram(kConsump, ""));
  const e2e::Result builtin = ws.run("builtin.mdl --output csv");
  ASSERT_EQ(builtin.status, 0) << builtin.err;
  const e2e::Table reference = e2e::table(builtin.out, "ParameterEstimates OLS 0");
  ws.write("quem.mdl", optserviceprogram(kConsump, " optimizer=quem"));
  const e2e::Result r = ws.run("quem.mdl --output csv");
  ASSERT_EQ(r.status, 0) << r.err;
  const e2e::Table got = e2e::table(r.out, "ParameterEstimates OLS 0");
  ASSERT_EQ(got.rows.size(), 4u) << r.out;
  for (size_t j = 0; j < 4; ++j) {
    SCOPED_TRACE(j);
    const double se = std::sqrt(s2 * inv[j][j]);
    EXPECT_NEAR(got.at(j, "Estimate"), b[j][0], 1e-6 * std::max(1.0, std::fabs(b[j][0])));
    EXPECT_NEAR(got.at(j, "StdErr"), se, 1e-6 * se);
    EXPECT_NEAR(got.at(j, "Estimate"), reference.at(j, "Estimate"), 1e-6 * std::max(1.0, std::fabs(b[j][0])));
    EXPECT_NEAR(got.at(j, "StdErr"), reference.at(j, "StdErr"), 1e-6 * se);
  }
  // The objective is the solve's mean square, not one evaluated afterwards
  // under the weighting of the covariance step.
  const e2e::Table summary = e2e::table(r.out, "EstSummaryStats OLS 0");
  ASSERT_EQ(summary.rows.size(), 4u) << r.out;
  EXPECT_EQ(summary.rows[2][0], "Objective");
  EXPECT_NEAR(summary.at(2, "Value"), sse / double(x.size()), 1e-8 * sse);
}

TEST(OptimizationServices, KleinSystemMethodsAgreeWithTheBuiltInOptimizer) {
  e2e::Workspace ws;
  ws.write("klein.csv", example("klein/klein.csv"));
  const std::string base = example("klein/klein.mdl");
  ws.write("builtin.mdl", base);
  std::string quem = base;
  const std::string tail = "data=klein;";
  quem.replace(quem.rfind(tail), tail.size(), "data=klein optimizer=quem;");
  ws.write("quem.mdl", quem);
  // The iterated stages (ITSUR, IT3SLS) are left out: under a service the
  // stage iterates the covariance to its own criterion, the built-in
  // optimizer to its convergence criterion, and the two stop at different
  // points of the same fixed-point iteration.
  const e2e::Result want = ws.run("builtin.mdl --output csv");
  ASSERT_EQ(want.status, 0) << want.err;
  const e2e::Result got = ws.run("quem.mdl --output csv");
  ASSERT_EQ(got.status, 0) << got.err;
  struct Stage {
    const char* name;
    const e2e::Result* reference;
    double tol;
  };
  for (const Stage& stage :
       {Stage{"OLS", &want, 1e-6}, Stage{"2SLS", &want, 1e-6}, Stage{"SUR", &want, 1e-6}, Stage{"3SLS", &want, 1e-6}}) {
    SCOPED_TRACE(stage.name);
    const std::string title = std::string("ParameterEstimates ") + stage.name + " 0";
    const e2e::Table a = e2e::table(stage.reference->out, title), b = e2e::table(got.out, title);
    ASSERT_EQ(a.rows.size(), 12u) << stage.reference->out;
    ASSERT_EQ(b.rows.size(), 12u) << got.out;
    for (size_t j = 0; j < 12; ++j) {
      const double est = a.at(j, "Estimate"), se = a.at(j, "StdErr");
      EXPECT_NEAR(b.at(j, "Estimate"), est, stage.tol * std::max(1.0, std::fabs(est))) << j;
      EXPECT_NEAR(b.at(j, "StdErr"), se, stage.tol * std::max(1.0, se)) << j;
    }
  }
}

// The certified exponential rise from its first (hard) start.
TEST(OptimizationServices, CertifiedNonlinearFit) {
  e2e::Workspace ws;
  ws.write("exprise.csv", example("exprise/exprise.csv"));
  std::string text = example("exprise/exprise.mdl");
  const std::string tail = "converge=1e-9;";
  text.replace(text.rfind(tail), tail.size(), "converge=1e-9 optimizer=quem;");
  ws.write("p.mdl", text);
  const e2e::Result r = ws.run("p.mdl --output csv");
  ASSERT_EQ(r.status, 0) << r.err;
  const e2e::Table t = e2e::table(r.out, "ParameterEstimates OLS 0");
  ASSERT_EQ(t.rows.size(), 2u) << r.out;
  EXPECT_NEAR(t.at(0, "Estimate"), 2.3894212918e+02, 1e-6 * 2.3894212918e+02);
  EXPECT_NEAR(t.at(1, "Estimate"), 5.5015643181e-04, 1e-6 * 5.5015643181e-04);
  EXPECT_NEAR(t.at(0, "StdErr"), 2.7070075241e+00, 1e-6 * 2.7070075241e+00);
  EXPECT_NEAR(t.at(1, "StdErr"), 7.2668688436e-06, 1e-6 * 7.2668688436e-06);
}

TEST(OptimizationServices, FailuresEndTheRunWithAMessage) {
  struct Case {
    const char* name;
    const char* program;
    const char* csv;
    const char* message;
  };
  const Case cases[] = {
      {"a variance model needs the run the service does not offer",
       "parms a 0 b 0 c 0 d 0;\ny = a + b * x;\nh.y = exp(c + d * x);\nfit y / data=d optimizer=quem;\n",
       "x,y\n1,1.2\n2,2.1\n3,2.9\n4,4.4\n5,4.8\n6,6.3\n7,6.8\n8,8.5\n", "\"estimation run\" is not available"},
      {"no point can be evaluated",
       "parms b -1;\ny = log(b * x);\nfit y / data=d optimizer=quem;\n", "x,y\n1,0.1\n2,0.7\n3,1.1\n4,1.4\n",
       "did not solve"},
      {"a restriction is refused by name, not as a missing part of the build",
       "parms a 0 b 0;\ny = a + b * x;\nrestrict b = 1;\nfit y / data=d optimizer=quem;\n",
       "x,y\n1,1.2\n2,2.1\n3,2.9\n4,4.4\n", "OPTIMIZER=QUEM takes no RESTRICT statement"},
      {"a bound likewise",
       "parms a 0 b 0;\ny = a + b * x;\nbounds b >= 0;\nfit y / data=d optimizer=quem;\n",
       "x,y\n1,1.2\n2,2.1\n3,2.9\n4,4.4\n", "OPTIMIZER=QUEM takes no BOUNDS statement"},
      {"the service's algorithm without the service",
       "parms a 0 b 0;\ny = a + b * x;\nfit y / data=d interiorpoint;\n", "x,y\n1,1.2\n2,2.1\n3,2.9\n4,4.4\n",
       "p.mdl:3:16: INTERIORPOINT on FIT chooses the algorithm of OPTIMIZER=VEXO"},
      {"the service's algorithm under another optimizer",
       "parms a 0 b 0;\ny = a + b * x;\nfit y / data=d activeset optimizer=quem;\n",
       "x,y\n1,1.2\n2,2.1\n3,2.9\n4,4.4\n", "ACTIVESET on FIT chooses the algorithm of OPTIMIZER=VEXO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::expectrefused(c.program, c.csv, c.message);
  }
}

}  // namespace
