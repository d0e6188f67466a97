// SOLVE runs as a new user writes them, checked against solutions computed
// here: ONEPASS on models it cannot solve says why and writes nothing;
// equations in general form named after no variable join the solve of the
// variables they use; a model fitted with random effects is solved at the
// effects' mean.
#include "e2e.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

using e2e::Result;
using e2e::Workspace;

// The numeric cells of column `name` of a CSV file with text columns too
// ("." and text cells are NaN).
std::vector<double> solvecheckcolumn(const e2e::fs::path& file, const std::string& name) {
  std::istringstream in(e2e::readfile(file));
  std::string line;
  std::vector<double> out;
  if (!std::getline(in, line)) return out;
  const std::vector<std::string> header = e2e::split(line);
  size_t at = header.size();
  for (size_t j = 0; j < header.size(); ++j)
    if (header[j] == name) at = j;
  if (at == header.size()) return out;
  while (std::getline(in, line)) {
    const std::vector<std::string> cells = e2e::split(line);
    char* end = nullptr;
    const double v = at < cells.size() ? std::strtod(cells[at].c_str(), &end) : NAN;
    out.push_back(at < cells.size() && end != cells[at].c_str() && *end == '\0' ? v : NAN);
  }
  return out;
}

// ---- ONEPASS

TEST(SolveCheck, OnePassRefusesASimultaneousModelAndSaysWhy) {
  struct Case {
    const char* name;
    const char* data;
    const char* program;
    const char* message;
  };
  const Case cases[] = {
      {"a simultaneous pair without starting values", "t,x\n1,1\n2,2\n",
       "parms a 1 b 0.5;\ny = a + b * z + x;\nz = 0.3 * y + 2;\nsolve y z / onepass data=d out=o;\n",
       "ONEPASS cannot solve Y Z at observation 1: the model is simultaneous in them"},
      {"the same pair from starting values in the data", "t,x,y,z\n1,1,5,3\n2,2,5,3\n",
       "parms a 1 b 0.5;\ny = a + b * z + x;\nz = 0.3 * y + 2;\nsolve y z / onepass data=d out=o;\n",
       "ONEPASS cannot solve Y Z at observation 1: the model is simultaneous in them"},
      {"a variable whose equation reads itself", "t,x\n1,1\n",
       "w = 0.5 * w + x;\nsolve w / onepass data=d out=o;\n",
       "ONEPASS cannot solve W at observation 1: the model is simultaneous in them"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    ws.write("d.csv", c.data);
    ws.write("p.mdl", c.program);
    const Result r = ws.run("p.mdl");
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Solve by NEWTON, SEIDEL or JACOBI"), std::string::npos) << r.err;
    EXPECT_FALSE(e2e::fs::exists(ws.dir / "o.csv"));
  }
  // The pair by NEWTON: y = (a + 2b + x) / (1 - 0.3 b), z = 0.3 y + 2.
  Workspace ws;
  ws.write("d.csv", cases[0].data);
  ws.write("p.mdl", "parms a 1 b 0.5;\ny = a + b * z + x;\nz = 0.3 * y + 2;\nsolve y z / data=d out=o;\n");
  const Result r = ws.run("p.mdl");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<double> y = solvecheckcolumn(ws.dir / "o.csv", "Y"), z = solvecheckcolumn(ws.dir / "o.csv", "Z");
  ASSERT_EQ(y.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const double x = i + 1, want = (1 + 2 * 0.5 + x) / (1 - 0.3 * 0.5);
    EXPECT_NEAR(y[i], want, 1e-10);
    EXPECT_NEAR(z[i], 0.3 * want + 2, 1e-10);
  }
}

// A recursive model read in any order, with a row whose data are missing:
// the other rows are solved, the row keeps its missing values, and a
// warning names them and the cause.
TEST(SolveCheck, OnePassSaysWhichValuesMissingDataLeaveMissing) {
  Workspace ws;
  ws.write("d.csv", "t,x\n1,1\n2,.\n3,3\n");
  ws.write("p.mdl", "parms a 1;\nz = 0.3 * y + 2;\ny = a + x;\nsolve y z / onepass data=d out=o;\n");
  const Result r = ws.run("p.mdl");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("WARNING: ONEPASS gives Y Z no value at observation 2: their equations give missing values "
                       "(a missing value of the data"),
            std::string::npos)
      << r.err;
  const std::vector<double> y = solvecheckcolumn(ws.dir / "o.csv", "Y"), z = solvecheckcolumn(ws.dir / "o.csv", "Z");
  ASSERT_EQ(y.size(), 3u);
  for (int i : {0, 2}) {
    EXPECT_DOUBLE_EQ(y[i], 1.0 + (i + 1));
    EXPECT_DOUBLE_EQ(z[i], 0.3 * (1.0 + (i + 1)) + 2);
  }
  EXPECT_TRUE(std::isnan(y[1]));
  EXPECT_TRUE(std::isnan(z[1]));
  // _ERRORS_: 0 on the solved rows; on the row without values -1 minus its
  // missing residual (that of y = a + x: z's equation holds a value at any
  // start of y), as the other methods count it
  const std::vector<double> errors = solvecheckcolumn(ws.dir / "o.csv", "_ERRORS_");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], 0.0);
  EXPECT_EQ(errors[1], -2.0);
  EXPECT_EQ(errors[2], 0.0);
  for (const char* method : {"newton", "jacobi", "seidel"}) {
    SCOPED_TRACE(method);
    ws.write("p.mdl", std::string("parms a 1;\nz = 0.3 * y + 2;\ny = a + x;\nsolve y z / ") + method +
                          " data=d out=o;\n");
    ws.run("p.mdl");
    EXPECT_EQ(solvecheckcolumn(ws.dir / "o.csv", "_ERRORS_"), errors);
  }
}

// ---- equations in general form named after no variable

TEST(SolveCheck, GeneralFormEquationsJoinTheSolveOfTheVariablesTheyUse) {
  Workspace ws;
  ws.write("d.csv", "t\n1\n2\n3\n");
  // One equation for one variable, and a pair in two variables whose names
  // are none of the variables': w^2 = t, v = w + t.
  struct Case {
    const char* name;
    const char* program;
  };
  const Case cases[] = {
      {"one equation", "endogenous w;\neq.g = w * w - t;\nsolve w / data=d out=o;\n"},
      {"a pair", "endogenous w v;\neq.g = w * w - t;\neq.h = v - w - t;\nsolve w v / data=d out=o;\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ws.write("p.mdl", c.program);
    const Result r = ws.run("p.mdl");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<double> w = solvecheckcolumn(ws.dir / "o.csv", "W"), v = solvecheckcolumn(ws.dir / "o.csv", "V");
    ASSERT_EQ(w.size(), 3u);
    for (int t = 1; t <= 3; ++t) {
      // Newton from the starting value 0.0001 reaches the positive root.
      EXPECT_NEAR(w[t - 1], std::sqrt(t), 1e-9);
      if (!v.empty()) {
        EXPECT_NEAR(v[t - 1], std::sqrt(t) + t, 1e-9);
      }
    }
  }
}

// An equation that uses none of the solved variables leaves the variable
// without one: the error says that nothing determines it, and a note names
// the equation left out.
TEST(SolveCheck, AnEquationThatUsesNoSolvedVariableIsNamed) {
  Workspace ws;
  ws.write("d.csv", "t\n1\n");
  ws.write("p.mdl", "endogenous w;\neq.g = t - 2;\nsolve w / data=d out=o;\n");
  const Result r = ws.run("p.mdl");
  EXPECT_EQ(r.status, 7);
  EXPECT_NE(r.err.find("ERROR: No equation of the solve uses these solved variables, so nothing determines them: W"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("NOTE: These equations of the program use none of the solved variables and are not part of "
                       "the solve: EQ.G"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(e2e::fs::exists(ws.dir / "o.csv"));
}

// ---- random effects in a SOLVE

// y = a + b x + u with u ~ N(0, s2u) per firm: the SOLVE takes u at its
// mean, so y = a + b x, at the PARMS values and at a FIT's estimates.
TEST(SolveCheck, RandomEffectsAreTakenAtTheirMeanInASolve) {
  Workspace ws;
  ws.write("panel.csv", e2e::readfile(e2e::fs::path(OMBRIX_EXAMPLES) / "rfx" / "panel.csv"));
  const std::vector<double> x = solvecheckcolumn(ws.dir / "panel.csv", "x");
  ASSERT_GT(x.size(), 10u);
  const std::string model =
      "parms a 1.5 b -0.75 s2u 0.5 s2e 0.5;\ny = a + b * x + u;\nh.y = s2e;\n"
      "random u ~ normal(s2u) / subject=firm nquad=5;\n";
  {
    SCOPED_TRACE("at the PARMS values");
    ws.write("p.mdl", model + "solve y / data=panel out=o;\n");
    const Result r = ws.run("p.mdl");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("random effects of RANDOM (U) at their mean, 0"), std::string::npos) << r.err;
    const std::vector<double> y = solvecheckcolumn(ws.dir / "o.csv", "Y");
    ASSERT_EQ(y.size(), x.size());
    for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(y[i], 1.5 - 0.75 * x[i], 1e-12) << i;
  }
  {
    SCOPED_TRACE("at the estimates of a FIT");
    ws.write("p.mdl", model + "fit y / data=panel converge=1e-8;\nsolve y / data=panel out=o;\n");
    const Result r = ws.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const e2e::Table est = e2e::table(r.out, "ParameterEstimates Random Effects 0");
    ASSERT_EQ(est.rows.size(), 4u) << r.out;
    ASSERT_EQ(est.rows[0][0], "A");
    ASSERT_EQ(est.rows[1][0], "B");
    const double a = est.at(0, "Estimate"), b = est.at(1, "Estimate");
    const std::vector<double> y = solvecheckcolumn(ws.dir / "o.csv", "Y");
    ASSERT_EQ(y.size(), x.size());
    for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(y[i], a + b * x[i], 1e-9 * (1 + std::fabs(y[i]))) << i;
  }
}

}  // namespace
