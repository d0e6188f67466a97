// A system fit restarted from its own OUTEST= estimates with MAXITER=0, on
// the generated simultaneous system: the stages that only prepare the
// cross-equation covariance still converge, the method asked for is
// evaluated at the given estimates, and it finds them converged with the
// standard errors of the first run.
#include "e2e.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

const char* const kSeamsrestartModel =
    "parms a0 a1 a2 a3 b0 b1 b2 b3;\n"
    "y1 = a0 + a1*x1 + a2*x2 + a3*y2;\n"
    "y2 = b0 + b1*z1 + b2*z2 + b3*x1;\n"
    "instruments x1 x2 z1 z2;\n";

// Runs `head` (a program up to its FIT statement's options) on the system's
// data to convergence with OUTEST=, then again from those estimates with
// MAXITER=0: the two runs.
struct Restart {
  e2e::Result first, again;
};
Restart fitandrestart(e2e::Workspace& ws, const std::string& head) {
  fs::copy_file(fs::path(OMBRIX_FIXTURES) / "seams.csv", ws.dir / "d.csv");
  ws.write("first.mdl", head + " converge=1e-10 outest=oe data=d;\n");
  ws.write("again.mdl", head + " estdata=oe maxiter=0 data=d;\n");
  return {ws.run("first.mdl --output csv"), ws.run("again.mdl --output csv")};
}

// The first `rows` rows of the restart's estimates table `b` are those of
// the first run's `a`: the same names, estimates to 1e-12 and standard
// errors to the relative `setol`.
void expectsamerows(const e2e::Table& a, const e2e::Table& b, size_t rows, double setol) {
  for (size_t i = 0; i < rows; ++i) {
    EXPECT_EQ(b.rows[i][0], a.rows[i][0]);
    EXPECT_NEAR(b.at(i, "Estimate"), a.at(i, "Estimate"), 1e-12 * std::max(1.0, std::fabs(a.at(i, "Estimate"))))
        << a.rows[i][0];
    EXPECT_NEAR(b.at(i, "StdErr"), a.at(i, "StdErr"), setol * std::max(1e-12, a.at(i, "StdErr"))) << a.rows[i][0];
  }
}

// The restart's convergence status at `stage` is 0: converged.
void expectconverged(const e2e::Result& again, const std::string& stage) {
  const e2e::Table conv = e2e::table(again.out, "ConvergenceStatus " + stage + " 0");
  ASSERT_EQ(conv.rows.size(), 1u) << again.out;
  EXPECT_EQ(conv.at(0, "Status"), 0.0);
}

TEST(SeamsRestart, MaxiterZeroReproducesTheConvergedSystemFit) {
  struct Case {
    const char* method;  // with its options
    const char* stage;
    double setol = 1e-8;  // relative tolerance of the standard errors
    const char* constraint = "";
  };
  // The iterated methods form S (ITGMM its weights) from the given
  // estimates; both services' stages are evaluated at them as the built-in
  // optimizer's are.  The nonlinear-optimization service ends the stages
  // that prepare S within its own tolerance, so S and the standard errors
  // it gives agree less closely.  GMM forms its weights at the 2SLS
  // estimates, as the first run did, and is evaluated at the given ones.  A
  // restriction that ties the equations holds at every start: S's divisor
  // counts it from the first S on.
  const char* const tie = "restrict a3 = b3;\n";
  const Case kCases[] = {
      {"sur", "SUR"},
      {"3sls", "3SLS"},
      {"fiml", "FIML"},
      {"itsur", "ITSUR"},
      {"it3sls", "IT3SLS"},
      {"itgmm", "ITGMM"},
      {"gmm", "GMM"},
      {"itsur", "ITSUR", 1e-8, tie},
      {"it3sls", "IT3SLS", 1e-8, tie},
      {"itgmm", "ITGMM", 1e-8, tie},
      {"sur optimizer=vexo", "SUR"},
      {"3sls optimizer=vexo", "3SLS"},
      {"fiml optimizer=vexo", "FIML"},
      {"itsur optimizer=vexo", "ITSUR"},
      {"sur optimizer=quem", "SUR", 1e-7},
      {"3sls optimizer=quem", "3SLS", 1e-7},
      {"fiml optimizer=quem", "FIML", 1e-7},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.constraint);
    e2e::Workspace ws;
    // The restart reads the estimates of the stage compared.
    const Restart run = fitandrestart(ws, std::string(kSeamsrestartModel) + c.constraint + "fit y1 y2 / " + c.method +
                                              " type=" + c.stage);
    const e2e::Result &first = run.first, &again = run.again;
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err.find("ERROR"), std::string::npos) << again.err;
    const std::string title = std::string("ParameterEstimates ") + c.stage + " 0";
    const e2e::Table a = e2e::table(first.out, title), b = e2e::table(again.out, title);
    ASSERT_EQ(a.rows.size(), *c.constraint != 0 ? 9u : 8u) << first.out;
    ASSERT_EQ(b.rows.size(), a.rows.size()) << again.out;
    expectsamerows(a, b, a.rows.size(), c.setol);
    expectconverged(again, c.stage);
  }
}

// The optimization service under bounds and restrictions, restarted with
// MAXITER=0 from its own converged estimates: each algorithm finds them
// converged again, with the standard errors of the first run.  The same
// point under the opposite bound (A3 >= 0.5, while the fit without it puts
// A3 near 0.79) is no solution: the bound holds it where the objective
// still falls into the feasible side, and the restart stops at its limit.
TEST(SeamsRestart, MaxiterZeroFindsABoundedSolutionConverged) {
  const std::string equation = "y1 = a0 + a1*x1 + a2*x2 + a3*y2;\n";
  const char* const constraints[] = {"bounds a3 <= 0.5;\n", "restrict a1 + a2 = 0.5;\n",
                                     "bounds a3 <= 0.5;\nrestrict a1 + a2 = 0.5;\n"};
  for (const char* algorithm : {"interiorpoint", "activeset"}) {
    for (const char* constraint : constraints) {
      SCOPED_TRACE(std::string(algorithm) + " " + constraint);
      e2e::Workspace ws;
      const Restart run = fitandrestart(
          ws, std::string("parms a0 a1 a2 a3;\n") + constraint + equation + "fit y1 / optimizer=vexo " + algorithm);
      const e2e::Result &first = run.first, &again = run.again;
      ASSERT_EQ(first.status, 0) << first.err;
      EXPECT_EQ(again.status, 0) << again.err;
      EXPECT_EQ(again.err.find("ERROR"), std::string::npos) << again.err;
      const e2e::Table a = e2e::table(first.out, "ParameterEstimates OLS 0");
      const e2e::Table b = e2e::table(again.out, "ParameterEstimates OLS 0");
      ASSERT_GE(a.rows.size(), 4u) << first.out;
      ASSERT_EQ(b.rows.size(), a.rows.size()) << again.out;
      expectsamerows(a, b, 4, 1e-8);
      expectconverged(again, "OLS");
      if (std::string(constraint) != constraints[0]) continue;
      ws.write("wrong.mdl", std::string("parms a0 a1 a2 a3;\nbounds a3 >= 0.5;\n") + equation +
                                "fit y1 / optimizer=vexo " + algorithm + " estdata=oe maxiter=0 data=d;\n");
      const e2e::Result wrong = ws.run("wrong.mdl --output csv");
      EXPECT_EQ(wrong.status, 7) << wrong.err;
      const e2e::Table w = e2e::table(wrong.out, "ConvergenceStatus OLS 0");
      ASSERT_EQ(w.rows.size(), 1u) << wrong.out;
      EXPECT_EQ(w.at(0, "Status"), 3.0);
    }
  }
}

// MAXITER=0 from a start that is no solution: every optimizer reports the
// start itself, not converged, with the standard errors that the built-in
// optimizer forms there.
TEST(SeamsRestart, MaxiterZeroEvaluatesAStartThatIsNoSolution) {
  const double start[] = {1, 1, 1, 0, 0.5, 0.2, -0.3, 0.1};
  const char* const names[] = {"A0", "A1", "A2", "A3", "B0", "B1", "B2", "B3"};
  // The model with its parameters given values.
  std::string parms = "parms";
  for (size_t i = 0; i < 8; ++i) parms += " " + std::string(names[i]) + " " + std::to_string(start[i]);
  parms += ";\n";
  const std::string model = std::string(kSeamsrestartModel);
  parms += model.substr(model.find('\n') + 1);
  for (const char* method : {"ols", "2sls"}) {
    e2e::Table builtin;
    for (const char* optimizer : {"", " optimizer=vexo", " optimizer=quem"}) {
      SCOPED_TRACE(std::string(method) + optimizer);
      e2e::Workspace ws;
      fs::copy_file(fs::path(OMBRIX_FIXTURES) / "seams.csv", ws.dir / "d.csv");
      ws.write("p.mdl", parms + "fit y1 y2 / " + method + optimizer + " maxiter=0 data=d;\n");
      const e2e::Result r = ws.run("p.mdl --output csv");
      EXPECT_EQ(r.status, 7) << r.err;
      const std::string stage = std::string(method) == "ols" ? "OLS" : "2SLS";
      const e2e::Table t = e2e::table(r.out, "ParameterEstimates " + stage + " 0");
      ASSERT_EQ(t.rows.size(), 8u) << r.out;
      for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(t.rows[i][0], names[i]);
        EXPECT_EQ(t.at(i, "Estimate"), start[i]) << names[i];
        if (!builtin.rows.empty()) {
          EXPECT_NEAR(t.at(i, "StdErr"), builtin.at(i, "StdErr"), 1e-8 * builtin.at(i, "StdErr")) << names[i];
        }
      }
      const e2e::Table conv = e2e::table(r.out, "ConvergenceStatus " + stage + " 0");
      ASSERT_EQ(conv.rows.size(), 1u) << r.out;
      EXPECT_EQ(conv.at(0, "Status"), 3.0);
      if (builtin.rows.empty()) builtin = t;
    }
  }
}

}  // namespace

namespace {

// The built-in optimizer restarted with MAXITER=0 from a converged fit whose
// bound is active: the start is judged with that bound in the working set
// and passes, with the estimates, standard errors and the bound's row of the
// first run (the iterated methods form their S there with the bounded
// parameter counted as fixed, as the first run's last S counted it).  The
// same point under the opposite bound is no solution (the objective still
// falls into the feasible side), and the restart stops at its limit.
TEST(SeamsRestart, MaxiterZeroJudgesTheBuiltInOptimizersBoundedStart) {
  struct Case {
    const char* constraint;
    const char* equations;
    const char* method;
    const char* stage;
    double bound;  // the value the bound holds A3 at
  };
  const Case kCases[] = {
      {"bounds a3 <= 0.5;\n", "y1", "ols", "OLS", 0.5},
      {"bounds a3 <= 0.5;\nrestrict a1 + a2 = 0.5;\n", "y1", "ols", "OLS", 0.5},
      {"bounds a3 <= -0.3;\n", "y1 y2", "sur", "SUR", -0.3},
      {"bounds a3 <= -0.3;\n", "y1 y2", "3sls", "3SLS", -0.3},
      {"bounds a3 <= -0.3;\n", "y1 y2", "fiml", "FIML", -0.3},
      {"bounds a3 <= -0.3;\n", "y1 y2", "itsur", "ITSUR", -0.3},
      {"bounds a3 <= -0.3;\n", "y1 y2", "it3sls", "IT3SLS", -0.3},
      {"bounds a3 <= -0.3;\n", "y1 y2", "itgmm", "ITGMM", -0.3},
  };
  const std::string body = std::string(kSeamsrestartModel).substr(std::string(kSeamsrestartModel).find('\n') + 1);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.constraint);
    e2e::Workspace ws;
    const Restart run = fitandrestart(ws, std::string("parms a0 a1 a2 a3 b0 b1 b2 b3;\n") + c.constraint + body +
                                              "fit " + c.equations + " / " + c.method);
    const e2e::Result &first = run.first, &again = run.again;
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err.find("ERROR"), std::string::npos) << again.err;
    const std::string title = std::string("ParameterEstimates ") + c.stage + " 0";
    const e2e::Table a = e2e::table(first.out, title), b = e2e::table(again.out, title);
    ASSERT_GE(a.rows.size(), 5u) << first.out;
    // The bound holds A3 in the first run, and its row follows the
    // parameters.
    EXPECT_EQ(a.rows[3][0], "A3");
    EXPECT_EQ(a.at(3, "Estimate"), c.bound);
    ASSERT_EQ(b.rows.size(), a.rows.size()) << again.out;
    expectsamerows(a, b, a.rows.size(), 1e-8);
    expectconverged(again, c.stage);
    if (std::string(c.method) != "ols" || std::string(c.constraint) != kCases[0].constraint) continue;
    ws.write("wrong.mdl", std::string("parms a0 a1 a2 a3 b0 b1 b2 b3;\nbounds a3 >= 0.5;\n") + body + "fit " +
                              c.equations + " / " + c.method + " estdata=oe maxiter=0 data=d;\n");
    const e2e::Result wrong = ws.run("wrong.mdl --output csv");
    EXPECT_EQ(wrong.status, 7) << wrong.err;
    EXPECT_NE(wrong.err.find("iteration limit"), std::string::npos) << wrong.err;
    const e2e::Table w = e2e::table(wrong.out, "ConvergenceStatus OLS 0");
    ASSERT_EQ(w.rows.size(), 1u) << wrong.out;
    EXPECT_EQ(w.at(0, "Status"), 3.0);
  }
}

}  // namespace
