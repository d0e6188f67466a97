// From the command line: a system whose cross-equation covariance S is
// singular, or singular to the working precision.  Two equations fit the
// same variable under two names: their residuals are equal at the start and
// at every estimate, so S^-1, the weights of the system methods, their
// standard errors and the likelihood's ln|S| do not exist.  The run must
// say so, end with status 7 and print no estimates or likelihood; with the
// second variable moved well away from the first the same runs are fine.
#include "e2e.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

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

}  // namespace
