// From the command line: a system whose cross-equation covariance S is
// singular, or singular to the working precision.  Two equations fit the
// same variable under two names: their residuals are equal at the start and
// at every estimate, so S^-1, the weights of the system methods, their
// standard errors and the likelihood's ln|S| do not exist.  The run must
// say so, end with status 7 and print no estimates or likelihood; with the
// second variable moved well away from the first the same runs are fine.
#include "e2e.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* kSingularText =
    "The inverse of the cross-equation covariance matrix is too large; the matrix is nearly singular.";

// y2 = y1 + spread x w: 0 is a copy, 1e-8 a copy to the working precision.
std::string singulardata(double spread) {
  std::mt19937 gen(20261215u);
  std::normal_distribution<double> normal;
  std::string csv = "x,z,y1,y2\n";
  for (int i = 0; i < 40; ++i) {
    const double x = normal(gen), z = x + normal(gen), y1 = 1.0 + 2.0 * x + normal(gen), w = normal(gen);
    char row[200];
    std::snprintf(row, sizeof row, "%.17g,%.17g,%.17g,%.17g\n", x, z, y1, y1 + spread * w);
    csv += row;
  }
  return csv;
}

// The lines of the run's log that are messages (errors, warnings, notes).
std::string messages(const std::string& err) {
  std::string out;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(at, end - at);
    for (const char* kind : {"ERROR:", "WARNING:", "NOTE:"})
      if (line.rfind(kind, 0) == 0) out += line + "\n";
    at = end + 1;
  }
  return out;
}

TEST(SingularS, SystemMethodsReportItAndPrintNothingFromIt) {
  struct Case {
    const char* name;
    const char* method;
    double spread;
    bool singular;
  };
  const Case cases[] = {
      {"SUR, copy", "sur", 0.0, true},           {"ITSUR, copy", "itsur", 0.0, true},
      {"3SLS, copy", "3sls", 0.0, true},         {"FIML, copy", "fiml", 0.0, true},
      {"SUR, near copy", "sur", 1e-8, true},     {"ITSUR, near copy", "itsur", 1e-8, true},
      {"3SLS, near copy", "3sls", 1e-8, true},   {"FIML, near copy", "fiml", 1e-8, true},
      {"SUR, distinct", "sur", 0.5, false},      {"ITSUR, distinct", "itsur", 0.5, false},
      {"3SLS, distinct", "3sls", 0.5, false},    {"FIML, distinct", "fiml", 0.5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Workspace ws;
    ws.write("d.csv", singulardata(c.spread));
    const std::string instruments = std::string(c.method) == "3sls" ? "instruments x z;\n" : "";
    ws.write("p.mdl", "parms a b c d;\ny1 = a + b * x;\ny2 = c + d * x;\n" + instruments + "fit y1 y2 / " +
                          c.method + " data=d outest=est;\n");
    const e2e::Result r = ws.run("p.mdl --output csv");
    std::string upper = c.method;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const e2e::Table estimates = e2e::table(r.out, "ParameterEstimates " + upper + " 0");
    if (!c.singular) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.find(kSingularText), std::string::npos) << r.err;
      EXPECT_EQ(estimates.rows.size(), 4u) << r.out;
      EXPECT_TRUE(fs::exists(ws.dir / "est.csv"));
      continue;
    }
    EXPECT_EQ(r.status, 7) << r.err;
    // The error is the stage's only message: the stage ends with it, and
    // says nothing of observations used or of convergence after it.
    EXPECT_EQ(messages(r.err), "ERROR: " + std::string(kSingularText) + "\n") << r.err;
    EXPECT_EQ(r.out.find("Convergence Status"), std::string::npos) << r.out;
    EXPECT_TRUE(estimates.rows.empty()) << r.out;
    EXPECT_EQ(r.out.find("Negative Log Likelihood"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Log Likelihood"), std::string::npos) << r.out;
    // A run that ends with errors writes no data set.
    EXPECT_FALSE(fs::exists(ws.dir / "est.csv"));
  }
}

// GMM weights the moments by the inverse of their covariance V, estimated
// from the observations' moment vectors.  The bundled three-equation model
// has 3 x 8 = 24 moments and 21 complete observations: V has rank at most
// 21, its inverse does not exist, and with V re-estimated at every
// iteration the objective is the same at every parameter point.  GMM and
// ITGMM must say so at once and print no estimates; two of the equations
// (16 moments) are well posed and GMM fits them.
TEST(SingularV, MoreMomentsThanObservationsIsAnError) {
  struct Case {
    const char* name;
    const char* statement;
    const char* type;
    bool singular;
  };
  const Case cases[] = {
      {"ITGMM, 24 moments",
       "fit consump invest privWage / itgmm data=klein vardef=n converge=1e-10 maxiter=10000;", "ITGMM", true},
      {"GMM, 24 moments", "fit consump invest privWage / gmm data=klein;", "GMM", true},
      {"GMM, 16 moments", "fit consump invest / gmm data=klein;", "GMM", false},
      {"ITGMM, 16 moments", "fit consump invest / itgmm data=klein;", "ITGMM", false},
  };
  const fs::path examples(OMBRIX_EXAMPLES);
  std::string program = e2e::readfile(examples / "klein" / "klein.mdl");
  program.erase(program.find("fit "));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Workspace ws;
    fs::copy_file(examples / "klein" / "klein.csv", ws.dir / "klein.csv");
    ws.write("k.mdl", program + c.statement + "\n");
    const e2e::Result r = ws.run("k.mdl --output csv");
    const e2e::Table estimates = e2e::table(r.out, std::string("ParameterEstimates ") + c.type + " 0");
    const std::string text = "The covariance matrix of the GMM moments is singular";
    if (!c.singular) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.find(text), std::string::npos) << r.err;
      EXPECT_EQ(estimates.rows.size(), 8u) << r.out;
      continue;
    }
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(messages(r.err),
              "ERROR: " + text + ": 24 moments of rank 21 from 21 observations; the GMM weight matrix does not exist.\n")
        << r.err;
    EXPECT_TRUE(estimates.rows.empty()) << r.out;
    EXPECT_EQ(r.out.find(std::string(c.type) + " Convergence Status"), std::string::npos) << r.out;
  }
}

}  // namespace

namespace {

// A two- or three-stage fit whose instruments leave a parameter's projected
// derivative dependent on the others (fewer instruments than the
// equation's parameters, or a regressor that is a multiple of another over
// them) cannot estimate it: the run names the parameter in an error and
// ends with status 7, writing no data set.  A restriction that fixes the
// parameter makes the fit well posed.
TEST(SingularInstruments, AParameterTheInstrumentsDoNotIdentifyIsAnError) {
  struct Case {
    const char* name;
    const char* program;
    const char* method;
    bool identified;
  };
  const Case cases[] = {
      {"2SLS, too few instruments", "instruments x;\n", "2sls", false},
      {"IT3SLS, too few instruments", "instruments x;\n", "it3sls", false},
      {"2SLS, EXOGENOUS too few", "endogenous z;\nexogenous x;\n", "2sls", false},
      {"2SLS, dependent regressor", "instruments x z;\nv = 2 * x;\n", "2sls", false},
      {"2SLS, restricted", "instruments x;\nrestrict c = 0.5;\n", "2sls", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Workspace ws;
    ws.write("d.csv", singulardata(0.5));
    const std::string regressor = std::string(c.name).find("dependent") != std::string::npos ? "v" : "z";
    ws.write("p.mdl", "parms a b c d e;\n" + std::string(c.program) + "y1 = a + b * x + c * " + regressor +
                          ";\ny2 = d + e * x;\nfit y1 y2 / " + c.method + " data=d outest=est;\n");
    const e2e::Result r = ws.run("p.mdl --output csv");
    if (c.identified) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.find("do not identify"), std::string::npos) << r.err;
      EXPECT_TRUE(fs::exists(ws.dir / "est.csv"));
      continue;
    }
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_NE(r.err.find("ERROR: The instruments do not identify the parameter C:"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("parameter A:"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(ws.dir / "est.csv"));
  }
}

// A least-squares fit whose regressors are exactly dependent (v = 2 x, so
// a + b x + c v has one direction the data do not fix) drops the parameter
// that the pivoting finds dependent: it keeps its value, its row shows
// standard error 0, 0 DF and the t value .B, and a warning names it, so
// that the row is not read as an estimate.  The other estimates are the fit
// given that value: b + 2 c is the slope of y1 on x.
TEST(SingularRegressors, ADependentParameterIsNamedAndMarked) {
  e2e::Workspace ws;
  ws.write("d.csv", singulardata(0.5));
  const auto d = e2e::readcsv(ws.dir / "d.csv");
  const std::vector<double>& x = d.at("x");
  const std::vector<double>& y = d.at("y1");
  double mx = 0.0, my = 0.0;
  for (size_t t = 0; t < x.size(); ++t) mx += x[t] / double(x.size()), my += y[t] / double(x.size());
  double sxy = 0.0, sxx = 0.0;
  for (size_t t = 0; t < x.size(); ++t) sxy += (x[t] - mx) * (y[t] - my), sxx += (x[t] - mx) * (x[t] - mx);
  const double slope = sxy / sxx;
  for (const char* method : {"ols", "itols", "sur", "ols optimizer=vexo"}) {
    SCOPED_TRACE(method);
    ws.write("p.mdl", std::string("parms a b c d e;\nv = 2 * x;\ny1 = a + b * x + c * v;\ny2 = d + e * z;\nfit y1 y2 / ") +
                          method + " data=d;\n");
    const e2e::Result r = ws.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string stage = std::string(method).substr(0, std::string(method).find(' '));
    std::string upper;
    for (char ch : stage) upper += char(std::toupper(static_cast<unsigned char>(ch)));
    const e2e::Table t = e2e::table(r.out, "ParameterEstimates " + upper + " 0");
    ASSERT_EQ(t.rows.size(), 5u) << r.out;
    // the dropped one is B or C, whichever the pivoting leaves
    const size_t dropped = t.at(1, "StdErr") == 0.0 ? 1 : 2;
    const std::string name = t.rows[dropped][0];
    EXPECT_EQ(t.at(dropped, "StdErr"), 0.0);
    EXPECT_EQ(t.at(dropped, "DF"), 0.0);
    const size_t tcol = size_t(std::find(t.header.begin(), t.header.end(), "tValue") - t.header.begin());
    ASSERT_LT(tcol, t.rows[dropped].size());
    EXPECT_EQ(t.rows[dropped][tcol], "");  // .B, which CSV leaves empty
    EXPECT_GT(t.at(3 - dropped, "StdErr"), 0.0);
    EXPECT_NE(messages(r.err).find("WARNING: The parameter " + name + " is linearly dependent on the other parameters of the " +
                                   upper + " fit and is not estimated"),
              std::string::npos)
        << r.err;
    // The same method on the model without v: its slope is b + 2 c.
    ws.write("q.mdl", std::string("parms a b d e;\ny1 = a + b * x;\ny2 = d + e * z;\nfit y1 y2 / ") + method +
                          " data=d;\n");
    const e2e::Result q = ws.run("q.mdl --output csv");
    ASSERT_EQ(q.status, 0) << q.err;
    const e2e::Table u = e2e::table(q.out, "ParameterEstimates " + upper + " 0");
    ASSERT_EQ(u.rows.size(), 4u) << q.out;
    const double tol = std::string(method) == "ols" ? 1e-9 : 1e-5;
    EXPECT_NEAR(t.at(1, "Estimate") + 2.0 * t.at(2, "Estimate"), u.at(1, "Estimate"), tol * std::fabs(slope));
    EXPECT_NEAR(t.at(0, "Estimate"), u.at(0, "Estimate"), tol);
    if (std::string(method) == "ols") {
      EXPECT_NEAR(u.at(1, "Estimate"), slope, 1e-9 * std::fabs(slope));
    }
  }
  // A restriction that fixes c leaves nothing dependent: no warning.
  ws.write("p.mdl", "parms a b c d e;\nv = 2 * x;\ny1 = a + b * x + c * v;\ny2 = d + e * z;\nrestrict c = 0.25;\n"
                    "fit y1 y2 / ols data=d;\n");
  const e2e::Result r = ws.run("p.mdl --output csv");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("linearly dependent"), std::string::npos) << r.err;
}

}  // namespace
