// From the command line: SOLVE runs checked against solutions computed here.
// A linear pair and a nonlinear pair solved by each method; FORECAST keeping
// actual values; the interwar macro model (its three behavioural equations
// with the estimates of the klein example, and its four identities)
// simulated statically and dynamically, each year against the solution of
// the linear system by plain matrix algebra, and by NEWTON against SEIDEL.
#include "e2e.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using e2e::readfile;

using SolveOutcome = e2e::ProgramRun;


// Runs the program in dir; OUT= is "o.csv" there.
SolveOutcome solvesolve(const fs::path& dir, const std::string& program) { return e2e::runprogram(dir, program); }

TEST(Solve, LinearPairByEachMethod) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "d.csv") << "t\n1\n2\n3\n";
  // y1 = 2 + y2/2, y2 = 1 + y1/4: y1 = 20/7, y2 = 12/7.
  const double y1 = 20.0 / 7.0, y2 = 12.0 / 7.0;
  for (const char* method : {"newton", "jacobi", "seidel"}) {
    SCOPED_TRACE(method);
    const SolveOutcome r = solvesolve(dir, std::string("y1 = 2 + 0.5 * y2;\ny2 = 1 + 0.25 * y1;\nsolve y1 y2 / ") + method +
                                     " converge=1e-12 data=d out=o;\n");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.num.at("Y1").size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(r.num.at("Y1")[i], y1, 1e-11);
      EXPECT_NEAR(r.num.at("Y2")[i], y2, 1e-11);
      EXPECT_EQ(r.text.at("_TYPE_")[i], "PREDICT");
      EXPECT_EQ(r.text.at("_MODE_")[i], "SIMULATE");
      EXPECT_EQ(r.num.at("_ERRORS_")[i], 0.0);
    }
  }
}

TEST(Solve, NonlinearPairByNewtonFromTheData) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "d.csv") << "x,y\n2,0.5\n";
  const SolveOutcome r = solvesolve(dir,
                          "endogenous x y;\neq.x = x**2 + y**2 - 4;\neq.y = x*y - 1;\n"
                          "solve x y / newton converge=1e-13 data=d out=o;\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // The root near the start: x = (sqrt(6) + sqrt(2)) / 2, y = 1 / x.
  const double x = (std::sqrt(6.0) + std::sqrt(2.0)) / 2.0;
  EXPECT_NEAR(r.num.at("X")[0], x, 1e-14);
  EXPECT_NEAR(r.num.at("Y")[0], 1.0 / x, 1e-14);
  EXPECT_NEAR(x, 1.9318516525781366, 1e-15);
}

TEST(Solve, ForecastKeepsTheActualValues) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  // Row 1 gives y1, row 2 gives nothing, row 3 gives both.
  std::ofstream(dir / "d.csv") << "y1,y2\n4,.\n.,.\n8,5\n";
  for (const char* method : {"newton", "jacobi"}) {
    SCOPED_TRACE(method);
    const SolveOutcome r = solvesolve(dir, std::string("y1 = 2 + 0.5 * y2;\ny2 = 1 + 0.25 * y1;\nsolve y1 y2 / forecast ") +
                                     method + " converge=1e-12 data=d out=o;\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<double>& s1 = r.num.at("Y1");
    const std::vector<double>& s2 = r.num.at("Y2");
    ASSERT_EQ(s1.size(), 3u);
    EXPECT_DOUBLE_EQ(s1[0], 4.0);
    EXPECT_NEAR(s2[0], 1.0 + 0.25 * 4.0, 1e-11);
    EXPECT_NEAR(s1[1], 20.0 / 7.0, 1e-11);
    EXPECT_NEAR(s2[1], 12.0 / 7.0, 1e-11);
    EXPECT_DOUBLE_EQ(s1[2], 8.0);
    EXPECT_DOUBLE_EQ(s2[2], 5.0);
    EXPECT_EQ(r.text.at("_MODE_")[0], "FORECAST");
  }
  // SEIDEL would let the equations after a fixed variable read its update.
  const SolveOutcome seidel =
      solvesolve(dir, "y1 = 2 + 0.5 * y2;\ny2 = 1 + 0.25 * y1;\nsolve y1 y2 / forecast seidel data=d out=o;\n");
  EXPECT_EQ(seidel.status, 7);
  EXPECT_NE(seidel.err.find("SEIDEL cannot solve a FORECAST"), std::string::npos) << seidel.err;
  EXPECT_FALSE(fs::exists(dir / "o.csv"));
}

// ---- the interwar macro model

struct SolveKlein {
  std::map<std::string, std::vector<double>> data;  // 1920..1941
  // the 3SLS estimates of the klein example
  double a[4] = {16.44079, 0.12489047, 0.16314409, 0.79008094};
  double b[4] = {28.177847, -0.013079182, 0.75572396, -0.19484825};
  double c[4] = {1.7972177, 0.40049188, 0.18129101, 0.14967412};

  std::string program(const std::string& options) const {
    std::ostringstream p;
    p.precision(17);
    p << "parms a0 " << a[0] << " a1 " << a[1] << " a2 " << a[2] << " a3 " << a[3] << " b0 " << b[0] << " b1 "
      << b[1] << " b2 " << b[2] << " b3 " << b[3] << " c0 " << c[0] << " c1 " << c[1] << " c2 " << c[2] << " c3 "
      << c[3] << ";\n";
    p << "consump = a0 + a1 * corpProf + a2 * lag(corpProf) + a3 * wages;\n"
         "invest = b0 + b1 * corpProf + b2 * lag(corpProf) + b3 * lag(capital);\n"
         "privWage = c0 + c1 * gnp + c2 * lag(gnp) + c3 * trend;\n"
         "gnp = consump + invest + govExp;\n"
         "corpProf = gnp - taxes - privWage;\n"
         "wages = privWage + govWage;\n"
         "capital = lag(capital) + invest;\n"
         "solve consump invest privWage gnp corpProf wages capital / data=klein out=o "
      << options << ";\n";
    return p.str();
  }

  // The year's solution (consump, invest, privWage, gnp, corpProf, wages,
  // capital) of the linear system given last year's profits, national
  // income and capital.
  std::vector<double> year(size_t t, double plag, double xlag, double klag) const {
    const auto& d = data;
    std::vector<std::vector<double>> m(7, std::vector<double>(8, 0.0));
    enum { C, I, Wp, X, P, W, K };
    m[0][C] = 1, m[0][P] = -a[1], m[0][W] = -a[3], m[0][7] = a[0] + a[2] * plag;
    m[1][I] = 1, m[1][P] = -b[1], m[1][7] = b[0] + b[2] * plag + b[3] * klag;
    m[2][Wp] = 1, m[2][X] = -c[1], m[2][7] = c[0] + c[2] * xlag + c[3] * d.at("trend")[t];
    m[3][X] = 1, m[3][C] = -1, m[3][I] = -1, m[3][7] = d.at("govExp")[t];
    m[4][P] = 1, m[4][X] = -1, m[4][Wp] = 1, m[4][7] = -d.at("taxes")[t];
    m[5][W] = 1, m[5][Wp] = -1, m[5][7] = d.at("govWage")[t];
    m[6][K] = 1, m[6][I] = -1, m[6][7] = klag;
    // Gaussian elimination with partial pivoting on the augmented matrix.
    for (int col = 0; col < 7; ++col) {
      int piv = col;
      for (int r = col + 1; r < 7; ++r)
        if (std::fabs(m[r][col]) > std::fabs(m[piv][col])) piv = r;
      std::swap(m[col], m[piv]);
      for (int r = 0; r < 7; ++r) {
        if (r == col) continue;
        const double f = m[r][col] / m[col][col];
        for (int k = col; k < 8; ++k) m[r][k] -= f * m[col][k];
      }
    }
    std::vector<double> y(7);
    for (int r = 0; r < 7; ++r) y[r] = m[r][7] / m[r][r];
    return y;
  }
};

const char* const kKleinVars[] = {"CONSUMP", "INVEST", "PRIVWAGE", "GNP", "CORPPROF", "WAGES", "CAPITAL"};

SolveKlein kleinin(const fs::path& dir) {
  fs::copy_file(fs::path(OMBRIX_EXAMPLES) / "klein" / "klein.csv", dir / "klein.csv",
                fs::copy_options::overwrite_existing);
  SolveKlein k;
  k.data = e2e::readcsv(dir / "klein.csv");
  return k;
}

TEST(Solve, KleinStaticSimulationIsEachYearsLinearSolution) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  const SolveKlein k = kleinin(dir);
  for (const char* method : {"newton", "seidel"}) {
    SCOPED_TRACE(method);
    const SolveOutcome r = solvesolve(dir, k.program(std::string("static converge=1e-12 maxiter=2000 ") + method));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.num.at("CONSUMP").size(), 21u);  // 1921..1941; 1920 is the lead-in
    for (size_t t = 1; t <= 21; ++t) {
      const std::vector<double> want =
          k.year(t, k.data.at("corpProf")[t - 1], k.data.at("gnp")[t - 1], k.data.at("capital")[t - 1]);
      for (int v = 0; v < 7; ++v)
        EXPECT_NEAR(r.num.at(kKleinVars[v])[t - 1], want[v], 1e-9 * (1 + std::fabs(want[v])))
            << kKleinVars[v] << " " << 1920 + t;
    }
  }
}

TEST(Solve, KleinDynamicSimulationFollowsItsOwnLags) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  const SolveKlein k = kleinin(dir);
  std::map<std::string, std::vector<double>> paths[2];
  const char* methods[2] = {"newton", "seidel"};
  for (int m = 0; m < 2; ++m) {
    const SolveOutcome r = solvesolve(dir, k.program(std::string("simulate converge=1e-12 maxiter=2000 ") + methods[m]));
    ASSERT_EQ(r.status, 0) << r.err;
    paths[m] = r.num;
  }
  // The two methods agree, and both follow the recursion of the linear
  // system from the 1920 values.
  double plag = k.data.at("corpProf")[0], xlag = k.data.at("gnp")[0], klag = k.data.at("capital")[0];
  for (size_t t = 1; t <= 21; ++t) {
    const std::vector<double> want = k.year(t, plag, xlag, klag);
    for (int v = 0; v < 7; ++v) {
      const double scale = 1 + std::fabs(want[v]);
      EXPECT_NEAR(paths[0].at(kKleinVars[v])[t - 1], want[v], 1e-9 * scale) << kKleinVars[v] << " " << 1920 + t;
      EXPECT_NEAR(paths[0].at(kKleinVars[v])[t - 1], paths[1].at(kKleinVars[v])[t - 1], 1e-9 * scale);
    }
    plag = want[4], xlag = want[3], klag = want[6];
  }
}

TEST(Solve, KleinDynamicFromAStartYear) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  const SolveKlein k = kleinin(dir);
  // START=6: from the sixth solved year on, each solved year feeds the lags
  // of the next; the years up to the sixth take their lags from the data.
  const SolveOutcome r = solvesolve(dir, k.program("newton start=6 converge=1e-13"));
  ASSERT_EQ(r.status, 0) << r.err;
  double plag = 0, xlag = 0, klag = 0;
  for (size_t t = 1; t <= 21; ++t) {
    if (t <= 6) {
      plag = k.data.at("corpProf")[t - 1], xlag = k.data.at("gnp")[t - 1], klag = k.data.at("capital")[t - 1];
    }
    const std::vector<double> want = k.year(t, plag, xlag, klag);
    for (int v = 0; v < 7; ++v)
      EXPECT_NEAR(r.num.at(kKleinVars[v])[t - 1], want[v], 1e-9 * (1 + std::fabs(want[v])))
          << kKleinVars[v] << " " << 1920 + t;
    plag = want[4], xlag = want[3], klag = want[6];
  }
}

TEST(Solve, KleinTwoAheadFromEachYearsData) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  const SolveKlein k = kleinin(dir);
  // NAHEAD=2: each start takes its lags from the data and solves two years;
  // a year's row is its two-years-ahead solution (the first year's, one
  // ahead).  NAHEAD=1 is the static solution.
  for (int ahead : {1, 2}) {
    SCOPED_TRACE(ahead);
    const SolveOutcome r = solvesolve(dir, k.program("newton converge=1e-12 nahead=" + std::to_string(ahead)));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.num.at("CONSUMP").size(), 21u);
    for (size_t t = 1; t <= 21; ++t) {
      const size_t from = t > static_cast<size_t>(ahead) ? t - ahead : 0;  // last year of data used
      double plag = k.data.at("corpProf")[from], xlag = k.data.at("gnp")[from], klag = k.data.at("capital")[from];
      std::vector<double> want;
      for (size_t u = from + 1; u <= t; ++u) {
        want = k.year(u, plag, xlag, klag);
        plag = want[4], xlag = want[3], klag = want[6];
      }
      for (int v = 0; v < 7; ++v)
        EXPECT_NEAR(r.num.at(kKleinVars[v])[t - 1], want[v], 1e-9 * (1 + std::fabs(want[v])))
            << kKleinVars[v] << " " << 1920 + t;
    }
  }
}

// A VAR list that names the solved variable solves it as a program without
// VAR does: y = x + lo from the data, whichever way the model's variables
// are given.
TEST(Solve, AVarListNamingTheSolvedVariableSolvesAsWithoutOne) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "d.csv") << "x,lo\n1,0.5\n2,-3\n4,7\n";
  const double want[3] = {1.5, -1, 11};
  for (const char* declaration : {"", "var lo y;\n", "var y;\nendogenous y;\n"}) {
    SCOPED_TRACE(declaration);
    const SolveOutcome r = solvesolve(dir, std::string(declaration) + "y = x + lo;\nsolve y / data=d out=o;\n");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.num.at("Y").size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(r.num.at("Y")[i], want[i], 1e-12);
  }
}

TEST(Solve, ListErrorsStopTheRunWithoutOutput) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "d.csv") << "t,s\n1,a\n2,b\n";
  struct Case {
    const char* name;
    const char* program;
    const char* message;
  };
  const Case cases[] = {
      {"a parameter", "parms a 1;\ny1 = a + 0.5*y2;\ny2 = 1 + 0.25*y1;\nsolve a / data=d out=o;\n",
       "A is not a variable of the model"},
      {"a character variable", "length s $ 4;\ny1 = 2;\nsolve s / data=d out=o;\n", "S is not numeric"},
      // The structure analysis finds it before the method is prepared.
      {"NEWTON with a variable no equation depends on",
       "endogenous x y;\neq.x = x**2 - 4;\neq.y = x - 2;\nsolve x y / newton data=d out=o;\n",
       "No equation of the solve uses these solved variables, so nothing determines them: Y"},
      {"ONEPASS with an equation in general form",
       "endogenous x y;\neq.x = x**2 + y - 4;\ny = x + 1;\nsolve x y / onepass data=d out=o;\n",
       "cannot be solved by ONEPASS"},
      // A VAR statement lists the model's variables: one it leaves out is
      // none, whatever ENDOGENOUS says; without a SOLVE list the listed ones
      // are solved, and one that no equation defines cannot be.
      {"a variable the VAR list leaves out", "endogenous y;\nvar lo;\ny = t + lo;\nsolve y / data=d out=o;\n",
       "Y is not a variable of the model"},
      {"a listed variable no equation defines", "var lo;\ny = t + lo;\nsolve / data=d out=o;\n",
       "LO is not a variable of the model"},
      {"a listed name the program does not use", "var hi;\ny = t;\nsolve y / data=d out=o;\n",
       "p.mdl:1:5: VAR: the variable HI is not a symbol of the model program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SolveOutcome r = solvesolve(dir, c.program);
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "o.csv"));
  }
  // ONEPASS lists the variable without a normalized equation.
  const SolveOutcome r = solvesolve(dir, cases[3].program);
  EXPECT_NE(r.err.find("\n X\n"), std::string::npos) << r.err;
}

TEST(Solve, AVariableNamedTwiceIsSolvedOnce) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "d.csv") << "t\n1\n";
  const SolveOutcome r = solvesolve(dir, "y1 = 2 + 0.5*y2;\ny2 = 1;\nsolve y1 y2 y1 / data=d out=o;\n");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.num.count("Y1"), 1u);
  EXPECT_DOUBLE_EQ(r.num.at("Y1")[0], 2.5);
  EXPECT_DOUBLE_EQ(r.num.at("Y2")[0], 1.0);
}

TEST(Solve, ObservationFailuresAreReported) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "d.csv") << "t\n1\n2\n";
  struct Case {
    const char* name;
    const char* program;
    std::vector<const char*> messages;
  };
  const Case cases[] = {
      // y1 = 1 + 2 y2, y2 = 1 + 2 y1: JACOBI moves away from the solution (-1, -1).
      {"iteration limit", "y1 = 1 + 2*y2;\ny2 = 1 + 2*y1;\nsolve y1 y2 / jacobi maxiter=3 data=d out=o;\n",
       {"did not converge at observation 1 in 3 iterations (JACOBI"}},
      {"singular Jacobian at the first observation",
       "endogenous x y;\neq.x = x + y - 1;\neq.y = 2*x + 2*y - 3;\nsolve x y / newton data=d out=o;\n",
       {"The Jacobian is singular at observation 1, iteration 1.", "NOTE: Check the starting values"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SolveOutcome r = solvesolve(dir, c.program);
    EXPECT_EQ(r.status, 7);
    for (const char* m : c.messages) EXPECT_NE(r.err.find(m), std::string::npos) << r.err;
  }
  // The same pair by NEWTON: one step to the solution.
  const SolveOutcome r = solvesolve(dir, "y1 = 1 + 2*y2;\ny2 = 1 + 2*y1;\nsolve y1 y2 / newton data=d out=o;\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NEAR(r.num.at("Y1")[1], -1.0, 1e-12);
  EXPECT_NEAR(r.num.at("Y2")[1], -1.0, 1e-12);
}

TEST(Solve, ByGroupsAsJobsOnThreads) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::string csv = "g,x\n";
  for (int g = 1; g <= 5; ++g)
    for (int i = 0; i < 4; ++i) csv += std::to_string(g) + "," + std::to_string(g * 10 + i) + "\n";
  std::ofstream(dir / "d.csv") << csv;
  std::vector<std::string> texts;
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    const SolveOutcome r = solvesolve(dir, std::string("by g;\ny1 = x + 0.5*y2;\ny2 = 1 + 0.25*y1;\n"
                                             "solve y1 y2 / newton data=d out=o threads=") +
                                     threads + ";\n");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.num.at("Y1").size(), 20u);
    for (size_t i = 0; i < 20; ++i) {
      // y1 = x + y2/2, y2 = 1 + y1/4: y1 = (x + 1/2) 8/7
      const double x = r.num.at("X")[i];
      EXPECT_NEAR(r.num.at("Y1")[i], (x + 0.5) * 8.0 / 7.0, 1e-12 * (1 + x));
      EXPECT_NEAR(r.num.at("Y2")[i], 1.0 + (x + 0.5) * 2.0 / 7.0, 1e-12 * (1 + x));
    }
    texts.push_back(readfile(dir / "o.csv"));
  }
  EXPECT_EQ(texts[0], texts[1]);
}

TEST(Solve, ReplicationsNeedASourceOfRandomVariation) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "d.csv") << "t\n1\n";
  const SolveOutcome r = solvesolve(dir, "y1 = 2 + 0.5*y2;\ny2 = 1 + 0.25*y1;\nsolve y1 y2 / random=2 data=d out=o;\n");
  EXPECT_EQ(r.status, 7);
  EXPECT_NE(r.err.find("2 replications were requested"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "o.csv"));
}

// States of differential equations are integrated from observation to
// observation (at uneven TIME steps) and the solved system reads them: the
// paths against the closed forms; a system solved by NEWTON around an
// integrated state integrates the interval again at each evaluation.
TEST(Solve, DifferentialEquationsFollowTheirClosedForms) {
  struct Case {
    const char* name;
    const char* program;
    double start;  // C at the first TIME
    std::function<void(double t, std::map<std::string, double>*)> exact;
  };
  const Case cases[] = {
      {"decay", "parms k 0.5;\ndert.c = -k * c;\ny = c;\nsolve y / data=d out=o;\n", 2.0,
       [](double t, std::map<std::string, double>* v) { (*v)["Y"] = 2.0 * std::exp(-0.5 * t); }},
      {"logistic growth", "parms r 1.5 cap 10;\ndert.c = r * c * (1 - c / cap);\ny = c;\nsolve y / data=d out=o;\n",
       0.5,
       [](double t, std::map<std::string, double>* v) {
         const double e = std::exp(1.5 * t);
         (*v)["Y"] = 10.0 * 0.5 * e / (10.0 + 0.5 * (e - 1.0));
       }},
      {"a simultaneous pair around a decaying state",
       "parms k 0.3;\ndert.c = -k * c;\ny = c + 0.5 * z;\nz = 1 + 0.25 * y;\nsolve y z / data=d out=o;\n", 4.0,
       [](double t, std::map<std::string, double>* v) {
         const double c = 4.0 * std::exp(-0.3 * t);
         (*v)["Y"] = (c + 0.5) / 0.875;
         (*v)["Z"] = 1.0 + 0.25 * (*v)["Y"];
       }},
      // a solved state is the integration's alone: its value at every time
      // is the closed form, whatever the solve starts it from
      {"the state itself solved", "parms k 0.5;\ndert.c = -k * c;\nsolve c / data=d out=o;\n", 2.0,
       [](double t, std::map<std::string, double>* v) { (*v)["C"] = 2.0 * std::exp(-0.5 * t); }},
      {"a state and a variable that depends on it solved together",
       "parms k 0.3;\ndert.c = -k * c;\nz = 2 * c + 0.25 * z;\nsolve c z / data=d out=o;\n", 4.0,
       [](double t, std::map<std::string, double>* v) {
         (*v)["C"] = 4.0 * std::exp(-0.3 * t);
         (*v)["Z"] = 2.0 * (*v)["C"] / 0.75;
       }},
      {"two states, one solved", "parms k 0.3 j 0.2;\ndert.c = -k * c;\ndert.u = k * c - j * u;\nsolve u / data=d out=o;\n",
       4.0,
       [](double t, std::map<std::string, double>* v) {
         // u(0) = 0: u = 4 k / (k - j) (e^(-j t) - e^(-k t))
         (*v)["U"] = 4.0 * 0.3 / (0.3 - 0.2) * (std::exp(-0.2 * t) - std::exp(-0.3 * t));
       }},
  };
  const std::vector<double> times = {0.0, 0.25, 1.0, 1.5, 3.0, 3.1, 6.0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const e2e::TempDir scratch;
    const fs::path& dir = scratch.path;
    {
      std::ofstream d(dir / "d.csv");
      d << "time,c,u\n";
      for (size_t i = 0; i < times.size(); ++i) {
        d << times[i] << ',';
        if (i == 0) d << c.start << ",0";
        else d << ',';
        d << '\n';
      }
    }
    const SolveOutcome r = solvesolve(dir, c.program);
    ASSERT_EQ(r.status, 0) << r.err;
    for (size_t i = 0; i < times.size(); ++i) {
      SCOPED_TRACE(times[i]);
      std::map<std::string, double> want;
      c.exact(times[i], &want);
      for (const auto& [name, value] : want) {
        ASSERT_EQ(r.num.at(name).size(), times.size());
        EXPECT_NEAR(r.num.at(name)[i], value, 1e-7 * std::max(1.0, std::fabs(value))) << name;
      }
    }
  }
}

// A TIME that does not increase starts a new series from the data's value;
// a state value in the data at a later observation restarts the
// integration from it: that observation shows the data's value.
TEST(Solve, DifferentialEquationSeriesRestartFromTheData) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "d.csv") << "time,c\n0,2\n1,\n2.5,\n0,3\n2,\n3,0.5\n4,\n";
  const SolveOutcome r = solvesolve(dir, "parms k 0.4;\ndert.c = -k * c;\ny = c;\nsolve y / data=d out=o;\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const double k = 0.4;
  const std::vector<double> want = {2.0, 2.0 * std::exp(-k), 2.0 * std::exp(-2.5 * k), 3.0, 3.0 * std::exp(-2 * k),
                                    0.5, 0.5 * std::exp(-k)};
  ASSERT_EQ(r.num.at("Y").size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(r.num.at("Y")[i], want[i], 1e-7 * std::max(1.0, want[i])) << i;
}

// Each Newton evaluation integrates the observation's interval again: it
// must find the same states every time, or the iteration cannot converge
// once the states are small.  Over many observations every one is solved.
TEST(Solve, DifferentialEquationsGiveEveryEvaluationTheSameStates) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  {
    std::ofstream d(dir / "d.csv");
    d << "time,c,y\n";
    d.precision(17);
    for (int i = 0; i < 3000; ++i)
      d << 0.01 * i << ',' << (i == 0 ? "10" : "") << ',' << 10.0 * std::exp(-0.35 * 0.01 * i) * (1 + 0.01 * std::sin(i)) << '\n';
  }
  const SolveOutcome r = solvesolve(dir, "parms k 0.35;\ndert.c = -k * c;\ny = c;\nsolve y / data=d out=o;\n");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.num.at("Y").size(), 3000u);
  for (int i = 0; i < 3000; i += 7) {
    const double want = 10.0 * std::exp(-0.35 * 0.01 * i);
    EXPECT_NEAR(r.num.at("Y")[i], want, 1e-7 * std::max(1.0, want)) << i;
  }
}

// Algebraic (dependent) variables: a variable that a derivative reads and
// whose equation reads a state is integrated with the states, its equation
// held at every step.  In solving the program leaves it at the integrator's
// value, so the path is the closed form only if the algebraic equation
// holds; a starting value that breaks it (from the data) is made consistent
// before the first observation is solved, and again when a state is taken
// over from the data.
TEST(Solve, AlgebraicVariablesFollowTheirClosedForms) {
  const double k = 0.4;
  // c' = -k (c + t) from c(ts) = cs: c = (cs + ts - 1/k) e^(-k (t - ts)) - t + 1/k
  const auto linear = [k](double ts, double cs, double t) {
    return (cs + ts - 1.0 / k) * std::exp(-k * (t - ts)) - t + 1.0 / k;
  };
  const std::vector<double> times = {0.0, 0.25, 1.0, 1.5, 3.0, 3.1, 6.0};
  struct Case {
    const char* name;
    const char* program;
    std::string data;
    std::vector<double> want;  // Y at each row
  };
  std::vector<Case> cases;
  {
    Case c{"z = c + t feeds the state back", "parms k 0.4;\ndert.c = -k * z;\nz = c + time;\ny = c;\nsolve y / data=d out=o;\n",
           "time,c\n", {}};
    for (size_t i = 0; i < times.size(); ++i) {
      c.data += std::to_string(times[i]) + (i == 0 ? ",2\n" : ",\n");
      c.want.push_back(linear(0.0, 2.0, times[i]));
    }
    cases.push_back(c);
  }
  {
    // c' = -z / c with z = c^2: c = c0 e^(-t), and z = c^2 along the path
    Case c{"a nonlinear algebraic equation", "dert.c = -z / c;\nz = c * c;\ny = z;\nsolve y / data=d out=o;\n",
           "time,c\n", {}};
    for (size_t i = 0; i < times.size(); ++i) {
      c.data += std::to_string(times[i]) + (i == 0 ? ",1.5\n" : ",\n");
      c.want.push_back(std::pow(1.5 * std::exp(-times[i]), 2));
    }
    cases.push_back(c);
  }
  {
    // the data's z = 100 at the start breaks z = c + t: the first row shows
    // the consistent value 2, and the path is the closed form
    Case c{"an inconsistent start is made consistent",
           "parms k 0.4;\ndert.c = -k * z;\nz = c + time;\ny = z;\nsolve y / data=d out=o;\n", "time,c,z\n", {}};
    for (size_t i = 0; i < times.size(); ++i) {
      c.data += std::to_string(times[i]) + (i == 0 ? ",2,100\n" : ",,\n");
      c.want.push_back(linear(0.0, 2.0, times[i]) + times[i]);
    }
    cases.push_back(c);
  }
  {
    // a new series (TIME goes back) and a state taken over from the data
    // at TIME 3, which that row shows and from which the next interval starts
    Case c{"series restarts", "parms k 0.4;\ndert.c = -k * z;\nz = c + time;\ny = c;\nsolve y / data=d out=o;\n",
           "time,c\n0,2\n1,\n2.5,\n0,3\n2,\n3,0.5\n4,\n",
           {2.0, linear(0, 2, 1), linear(0, 2, 2.5), 3.0, linear(0, 3, 2), 0.5, linear(3, 0.5, 4)}};
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const e2e::TempDir scratch;
    const fs::path& dir = scratch.path;
    std::ofstream(dir / "d.csv") << c.data;
    const SolveOutcome r = solvesolve(dir, c.program);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.num.at("Y").size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i)
      EXPECT_NEAR(r.num.at("Y")[i], c.want[i], 1e-7 * std::max(1.0, std::fabs(c.want[i]))) << i;
  }
}

// The sweeps would leave the states where they are: refused.  (NEWTON and
// the constrained solve integrate them.)
TEST(Solve, DifferentialEquationsInTheSweepsAreRefused) {
  struct Case {
    const char* name;
    const char* program;
    const char* message;
  };
  const Case cases[] = {
      {"SEIDEL", "parms k 0.5;\ndert.c = -k * c;\ny = c;\nsolve y / seidel data=d out=o;\n",
       "cannot solve a program with differential equations"},
      {"JACOBI", "parms k 0.5;\ndert.c = -k * c;\ny = c;\nsolve y / jacobi data=d out=o;\n",
       "cannot solve a program with differential equations"},
      {"ONEPASS", "parms k 0.5;\ndert.c = -k * c;\ny = c;\nsolve y / onepass data=d out=o;\n",
       "cannot solve a program with differential equations"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const e2e::TempDir scratch;
    const fs::path& dir = scratch.path;
    std::ofstream(dir / "d.csv") << "time,c\n0,1\n1,\n2,\n";
    const SolveOutcome r = solvesolve(dir, c.program);
    EXPECT_EQ(r.status, 7);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "o.csv"));
  }
}

}  // namespace

namespace {

// The rows of the printed block listing: its cells split at runs of two or
// more blanks.
std::vector<std::vector<std::string>> blocklisting(const std::string& out) {
  std::vector<std::vector<std::string>> rows;
  const size_t at = out.find("Block Listing\n");
  if (at == std::string::npos) return rows;
  std::istringstream in(out.substr(at));
  std::string line;
  std::getline(in, line);  // title
  std::getline(in, line);  // headers
  std::getline(in, line);  // rule
  while (std::getline(in, line) && !line.empty()) {
    std::vector<std::string> cells;
    size_t k = 0;
    while (k < line.size()) {
      size_t end = line.find("  ", k);
      if (end == std::string::npos) end = line.size();
      std::string cell = line.substr(k, end - k);
      while (!cell.empty() && cell.back() == ' ') cell.pop_back();
      if (!cell.empty() || cells.size() < 5) cells.push_back(cell);
      k = line.find_first_not_of(' ', end);
      if (k == std::string::npos) break;
    }
    rows.push_back(cells);
  }
  return rows;
}

// A repeated TIME is an empty interval over which the state keeps its
// value; TIME going back starts a new series from the data's state.  A
// series whose state has no starting value is an error, and its
// observations are not solved until the data give the state a value: OUT=
// keeps their rows, the solved values missing and _ERRORS_ negative.
TEST(Solve, DifferentialEquationSeriesAtRepeatedOrEarlierTimes) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  const double k = 0.35;
  const std::string program = "parms k 0.35;\ndert.c = -k * c;\ny = c;\nsolve y / data=d out=o;\n";
  struct Case {
    const char* name;
    const char* csv;
    std::vector<double> want;  // Y, empty: refused
    const char* error;
  };
  const Case cases[] = {
      {"a repeated TIME", "time,c\n0,10\n0.5,\n0.5,\n1,\n",
       {10.0, 10.0 * std::exp(-0.5 * k), 10.0 * std::exp(-0.5 * k), 10.0 * std::exp(-k)}, nullptr},
      // the data's value is the state at its row and starts the next interval
      {"a repeated TIME with the state's value", "time,c\n0,10\n0.5,\n0.5,4\n1,\n",
       {10.0, 10.0 * std::exp(-0.5 * k), 4.0, 4.0 * std::exp(-0.5 * k)}, nullptr},
      {"TIME going back with the state's value", "time,c\n0,10\n1,\n0.5,3\n2,\n",
       {10.0, 10.0 * std::exp(-k), 3.0, 3.0 * std::exp(-1.5 * k)}, nullptr},
      {"TIME going back without it", "time,c\n0,10\n1,\n0.5,\n2,\n", {10.0, 10.0 * std::exp(-k), NAN, NAN},
       "ERROR: The state C has no value where its series starts (TIME = 0.5, observation 3)"},
      {"a first row without it", "time,c\n0,\n0.5,\n1,\n", {NAN, NAN, NAN},
       "ERROR: The state C has no value where its series starts (TIME = 0, observation 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir / "d.csv") << c.csv;
    const SolveOutcome r = solvesolve(dir, program);
    if (c.error != nullptr) {
      EXPECT_EQ(r.status, 7) << r.err;
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    } else {
      ASSERT_EQ(r.status, 0) << r.err;
    }
    ASSERT_EQ(r.num.count("Y"), 1u) << r.err;
    ASSERT_EQ(r.num.at("Y").size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      if (std::isnan(c.want[i])) {
        EXPECT_TRUE(std::isnan(r.num.at("Y")[i])) << i;
        EXPECT_LE(r.num.at("_ERRORS_")[i], -1.0) << i;
        continue;
      }
      EXPECT_NEAR(r.num.at("Y")[i], c.want[i], 1e-7 * c.want[i]) << i;
      EXPECT_EQ(r.num.at("_ERRORS_")[i], 0.0) << i;
    }
  }
}

// The one error of a series without a start names every state that has no
// value there, and only those.
TEST(Solve, DifferentialEquationSeriesNamesEveryStateWithoutAStart) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  const std::string program = "dert.u = -0.5*u + v;\ndert.v = -0.2*v;\nsolve u v / data=d out=o;\n";
  struct Case {
    const char* name;
    const char* csv;
    const char* error;
  };
  const Case cases[] = {
      {"neither state at the first row", "time,u,v\n0,,\n1,,\n",
       "ERROR: The states U V have no value where their series starts (TIME = 0, observation 1)"},
      {"neither where TIME goes back", "time,u,v\n0,1,1\n1,,\n2,,\n0,,\n",
       "ERROR: The states U V have no value where their series starts (TIME = 0, observation 4)"},
      {"V alone", "time,u,v\n0,1,\n1,,\n",
       "ERROR: The state V has no value where its series starts (TIME = 0, observation 1)"},
      {"U alone where TIME goes back", "time,u,v\n0,1,1\n1,,\n0.5,,2\n",
       "ERROR: The state U has no value where its series starts (TIME = 0.5, observation 3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir / "d.csv") << c.csv;
    const SolveOutcome r = solvesolve(dir, program);
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    size_t errors = 0;
    for (size_t at = r.err.find("no value where"); at != std::string::npos; at = r.err.find("no value where", at + 1))
      ++errors;
    EXPECT_EQ(errors, 1u) << r.err;
  }
}

// Drawn errors and a dert. state: the state's equation takes no error (the
// integration gives its value, the closed form in every replication), and
// the literal 0 that the other statements read stays 0, so each solved row
// is its own equation with the error of its ERROR row: Y = C + e_y,
// Z = 3 Y + e_z.  Replication 0 adds each distribution's mean.
TEST(Solve, DrawnErrorsLeaveTheIntegratedStateAndTheProgramsConstantsAlone) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  const std::vector<double> times = {0.0, 1.0, 2.5, 4.0};
  std::ofstream(dir / "d.csv") << "time,c\n0,2\n1,\n2.5,\n4,\n";
  std::ofstream(dir / "s.csv") << "_NAME_,C,Y\nC,0.04,0.1\nY,0.1,1\n";
  const std::string model = "parms k 0.5 lo 0.5 hi 1.5;\ndert.c = -k*c;\ny = c + 0;\nz = 0 + 3*y;\n";
  struct Case {
    const char* name;
    std::string program;
    double mean;  // of Y's error, added in replication 0
  };
  const char* const tail = " random=3 seed=3 out=o outerrors outpredict;\n";
  const Case cases[] = {
      {"SDATA= naming the state", model + "solve c y z / data=d sdata=s" + tail, 0.0},
      {"FORECAST", model + "solve c y z / forecast data=d sdata=s" + tail, 0.0},
      {"ACTIVESET", model + "solve c y z / activeset data=d sdata=s" + tail, 0.0},
      {"ERRORMODEL with a mean",
       model + "errormodel c ~ uniform(lo hi);\nerrormodel y ~ uniform(lo hi);\nsolve c y z / data=d" + tail, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SolveOutcome r = solvesolve(dir, c.program);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string>& type = r.text.at("_TYPE_");
    const std::vector<double>& rep = r.num.at("_REP_");
    ASSERT_EQ(type.size(), times.size() * 4 * 2);
    for (size_t row = 0; row < type.size(); row += 2) {
      const size_t obs = row / 8;
      SCOPED_TRACE("observation " + std::to_string(obs + 1) + ", replication " + std::to_string(rep[row]));
      ASSERT_EQ(type[row], "PREDICT");
      ASSERT_EQ(type[row + 1], "ERROR");
      EXPECT_EQ(r.num.at("_ERRORS_")[row], 0.0);
      const double cval = r.num.at("C")[row], y = r.num.at("Y")[row], z = r.num.at("Z")[row];
      EXPECT_NEAR(cval, 2.0 * std::exp(-0.5 * times[obs]), 1e-7);
      if (rep[row] == 0.0) {
        EXPECT_NEAR(y, cval + c.mean, 1e-9);
        EXPECT_NEAR(z, 3.0 * y, 1e-9);
        continue;
      }
      EXPECT_EQ(r.num.at("C")[row + 1], 0.0);
      const double ey = r.num.at("Y")[row + 1], ez = r.num.at("Z")[row + 1];
      EXPECT_NE(ey, 0.0);
      EXPECT_NEAR(y, cval + ey, 1e-9);
      EXPECT_NEAR(z, 3.0 * y + ez, 1e-9);
    }
  }
}

}  // namespace

// Structural faults stop the solve with their counts and names, and the
// listing still shows the parts and what was left out.
TEST(SolveStructure, FaultsAreReportedWithTheirCounts) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "d.csv") << "t\n1\n";
  struct Case {
    const char* name;
    const char* program;
    std::vector<const char*> messages;
    bool note;
  };
  const Case cases[] = {
      {"two equations in y alone, z unused",
       "endogenous y z;\neq.y = y - 1;\neq.z = 2*y - 2;\nsolve y z / data=d out=o;\n",
       {"ERROR: No equation of the solve uses these solved variables, so nothing determines them: Z",
        "ERROR: The model is over-determined: 2 equations are left over for the 1 variables"},
       true},
      {"one equation in y and z",
       "endogenous y z;\neq.y = y + z - 1;\nsolve y z / data=d out=o;\n",
       {"ERROR: The model is under-determined: 1 equations cannot determine the 2 variables"},
       true},
      {"an equation in no solved variable",
       "endogenous y;\neq.y = t - 1;\nsolve y / data=d out=o;\n",
       {"ERROR: These equations use none of the solved variables: Y",
        "ERROR: No equation of the solve uses these solved variables, so nothing determines them: Y"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SolveOutcome r = solvesolve(dir, c.program);
    EXPECT_EQ(r.status, 7);
    for (const char* m : c.messages) EXPECT_NE(r.err.find(m), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("NOTE: The BLOCK option lists") != std::string::npos, c.note) << r.err;
    EXPECT_FALSE(fs::exists(dir / "o.csv"));
  }
}

TEST(SolveStructure, BlockListingOfARecursiveModel) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "d.csv") << "t\n1\n2\n";
  // y1 -> y2 -> y3 recursively, y4 and y5 simultaneous; y1 and y2 in a
  // group, whose two blocks are numbered; the unnamed blocks likewise.
  const char* program =
      "endogenous y1 y2 y3 y4 y5;\neqgroup grpa y1 y2;\neq.y1 = y1 - 1;\neq.y2 = y2 - y1 - t;\n"
      "eq.y3 = y3 - 2*y2;\neq.y4 = y4 + y5 - 3;\neq.y5 = y4 - y5 - 1;\n"
      "solve y1 y2 y3 y4 y5 / block data=d out=o;\n";
  const SolveOutcome r = solvesolve(dir, program);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::vector<std::string>> want = {
      {"Well-determined", "Block 1", "Block 1", "Y3", "Y3"},
      {"Well-determined", "GRPA 1", "Block 2", "Y2", "Y2"},
      {"Well-determined", "GRPA 2", "Block 3", "Y1", "Y1"},
      {"Well-determined", "Block 2", "Block 4", "Y4 Y5", "Y4 Y5"},
  };
  EXPECT_EQ(blocklisting(r.out), want) << r.out;
  // The solution itself: y1 = 1, y2 = 1 + t, y3 = 2 y2, y4 = 2, y5 = 1.
  ASSERT_EQ(r.num.at("Y3").size(), 2u);
  EXPECT_NEAR(r.num.at("Y3")[1], 6.0, 1e-9);
  EXPECT_NEAR(r.num.at("Y4")[0], 2.0, 1e-9);
  // Without BLOCK there is no listing.
  const std::string plain = std::regex_replace(std::string(program), std::regex(" block"), "");
  EXPECT_TRUE(blocklisting(solvesolve(dir, plain).out).empty());
}

TEST(SolveStructure, LeftOutEquationsAndVariablesCloseTheListing) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "d.csv") << "t\n1\n";
  const SolveOutcome r = solvesolve(dir,
                          "endogenous y z w;\neq.y = y - 1;\neq.z = 2*y - 2;\neq.w = t - 1;\n"
                          "solve y z w / block data=d out=o;\n");
  EXPECT_EQ(r.status, 7);
  const std::vector<std::vector<std::string>> want = {
      {"Over-determined", "Block", "Block", "Y Z", "Y"},
      {"Left out", "Left out", "Left out", "W", "Z W"},
  };
  EXPECT_EQ(blocklisting(r.out), want) << r.out;
}

// ---- the constrained solve (INTERIOR, ACTIVE)

// eq.x = x^2 - 4, eq.y = y - x^2 - t with x kept positive and bounded: the
// sum of squares falls towards x = 2 from either side (for x > 0), so the
// constrained minimum puts x at 2 moved onto the bounds, and y then solves
// its own equation exactly: y = x^2 + t.
TEST(SolveConstrained, ABoundThatBindsHoldsTheVariableOnIt) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "d.csv") << "t\n1\n2\n3\n";
  struct Case {
    const char* name;
    const char* bound;
    double lower, upper;
  };
  const Case cases[] = {
      {"an upper bound below the root", "bounds 0 <= x <= 1;", 0.0, 1.0},
      {"a lower bound above the root", "bounds x >= 3;", 3.0, 1e300},
      {"a strict upper bound", "bounds 0 <= x < 1.5;", 0.0, (1.5 - 1e-8) / (1 + 1e-8)},
      {"a bound that does not bind", "bounds 0 <= x <= 10;", 0.0, 10.0},
  };
  for (const char* method : {"interiorpoint", "activeset"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(method) + ": " + c.name);
      const std::string program = std::string("endogenous x y;\neq.x = x**2 - 4;\neq.y = y - x**2 - t;\n") +
                                  c.bound + "\nsolve x y / " + method + " data=d out=o;\n";
      const SolveOutcome r = solvesolve(dir, program);
      ASSERT_EQ(r.status, 0) << r.err;
      const double x = std::min(std::max(2.0, c.lower), c.upper);
      ASSERT_EQ(r.num.at("X").size(), 3u);
      for (size_t k = 0; k < 3; ++k) {
        const double t = static_cast<double>(k + 1);
        EXPECT_NEAR(r.num.at("X")[k], x, 1e-7 * x);
        EXPECT_NEAR(r.num.at("Y")[k], x * x + t, 1e-7 * (x * x + t));
        EXPECT_LE(r.num.at("X")[k], c.upper);
        EXPECT_GE(r.num.at("X")[k], c.lower);
      }
    }
  }
}

// Without a binding bound the minimum is the system's solution: INTERIOR
// and ACTIVE agree with NEWTON (which takes no bounds) on a nonlinear pair.
TEST(SolveConstrained, WithoutBindingBoundsTheMethodsAgreeWithNewton) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "d.csv") << "t\n1\n2\n3\n4\n";
  const std::string model = "endogenous x y;\neq.x = x**2 + y - 6 - t;\neq.y = x - exp(0.1*y) - 1;\n";
  const SolveOutcome newton = solvesolve(dir, model + "solve x y / newton data=d out=o;\n");
  ASSERT_EQ(newton.status, 0) << newton.err;
  for (const char* method : {"interiorpoint", "activeset"}) {
    SCOPED_TRACE(method);
    const SolveOutcome r = solvesolve(dir, model + "bounds -50 <= y <= 50;\nsolve x y / " + method + " data=d out=o;\n");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* v : {"X", "Y"})
      for (size_t k = 0; k < 4; ++k)
        EXPECT_NEAR(r.num.at(v)[k], newton.num.at(v)[k], 1e-7 * (1 + std::fabs(newton.num.at(v)[k]))) << v << k;
  }
}

TEST(SolveConstrained, BoundsThatNameNoSolvedVariableOrTwoAreErrors) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "d.csv") << "t\n1\n";
  struct Case {
    const char* name;
    const char* bound;
    const char* message;
  };
  const Case cases[] = {
      {"two solved variables", "bounds x <= y;", "The bound between X and Y relates two solved variables"},
      {"no solved variable", "bounds t <= 5;", "The bound T <= 5 names no solved variable"},
      {"no solved variable, strict", "bounds t < 5;", "The bound T < 5 names no solved variable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SolveOutcome r = solvesolve(dir, std::string("endogenous x y;\neq.x = x - 1;\neq.y = y - x - t;\n") + c.bound +
                                     "\nsolve x y / interiorpoint data=d out=o;\n");
    EXPECT_EQ(r.status, 7);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "o.csv"));
  }
}

// An equation that reads a solved variable through an intermediate uses it:
// y2's block comes before y1's, whose variable it uses.
TEST(SolveStructure, UsesThroughIntermediatesOrderTheBlocks) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "d.csv") << "t\n1\n";
  const SolveOutcome r = solvesolve(dir, "endogenous y1 y2;\neq.y1 = y1 - 1;\ntwice = 2*y1;\neq.y2 = y2 - twice - t;\n"
                               "solve y1 y2 / block data=d out=o;\n");
  const std::vector<std::vector<std::string>> want = {
      {"Well-determined", "Block 1", "Block 1", "Y2", "Y2"},
      {"Well-determined", "Block 2", "Block 2", "Y1", "Y1"},
  };
  EXPECT_EQ(blocklisting(r.out), want) << r.out;
}

// ESTDATA= and SDATA= hold one set of values for all the groups of a SOLVE,
// ESTDATA= and VDATA= for all the groups of a FIT.  The OUTEST=, OUTS= and
// OUTV= of a FIT by the same BY groups hold a set per group: read as one,
// every group would be solved or fitted with the last group's values.
// They are refused, nothing written; the rows of one group are taken for
// every group.
TEST(Solve, EstimatesOfSeveralByGroupsAreRefused) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  // y = a + b x by group; the groups' lines differ.
  const std::vector<double> x = {1, 2, 3};
  const std::vector<std::vector<double>> y = {{3, 5, 7.1}, {10, 20, 30.2}};
  {
    std::ofstream d(dir / "d.csv");
    d << "g,x,y\n";
    for (size_t g = 0; g < 2; ++g)
      for (size_t i = 0; i < 3; ++i) d << g + 1 << ',' << x[i] << ',' << y[g][i] << '\n';
  }
  const std::string model = "parms a 0 b 0;\nby g;\ny = a + b * x;\n";
  struct Case {
    const char* name;
    const char* program;
    const char* message;
  };
  const Case cases[] = {
      {"ESTDATA=", "fit y / data=d outest=e;\nsolve y / data=d estdata=e out=o;\n", "ESTDATA=E: "},
      {"ESTDATA= of the type asked for", "fit y / data=d outest=e;\nsolve y / data=d estdata=e type=ols out=o;\n",
       "ESTDATA=E: "},
      {"SDATA=", "fit y / data=d outs=s;\nsolve y / data=d sdata=s random=2 seed=1 out=o;\n", "SDATA=S: "},
      // a FIT by the same groups reads its starting values and its GMM
      // weight as one set too
      {"a FIT's ESTDATA=", "fit y / data=d outest=e;\nfit y / data=d estdata=e maxiter=0 out=o;\n", "ESTDATA=E: "},
      {"a FIT's VDATA=", "instruments x;\nfit y / data=d gmm outv=v;\nfit y / data=d gmm vdata=v out=o;\n", "VDATA=V: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SolveOutcome r = solvesolve(dir, model + c.program);
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("holds the rows of 2 BY groups (g=1, g=2)"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "o.csv"));
  }
  // The first group's least-squares line, from the rows of that group alone,
  // solves both groups.
  const double xbar = 2.0, ybar = (3 + 5 + 7.1) / 3.0;
  double sxy = 0, sxx = 0;
  for (size_t i = 0; i < 3; ++i) {
    sxy += (x[i] - xbar) * (y[0][i] - ybar);
    sxx += (x[i] - xbar) * (x[i] - xbar);
  }
  const double b = sxy / sxx, a = ybar - b * xbar;
  {
    std::ofstream e(dir / "e1.csv");
    e.precision(17);
    e << "g,A,B,_NAME_,_TYPE_\n1," << a << ',' << b << ",,OLS\n";
  }
  // Rows whose BY values are equal as numbers ("1" and "1.0") are of one
  // group, as the grouping of the data takes them.
  {
    std::ofstream e(dir / "e2.csv");
    e.precision(17);
    e << "g,A,B,_NAME_,_TYPE_\n1.0,0,0,,OLS\n1," << a << ',' << b << ",,OLS\n";
  }
  for (const char* file : {"e1", "e2"}) {
    SCOPED_TRACE(file);
    const SolveOutcome r = solvesolve(dir, model + "solve y / data=d estdata=" + file + " out=o;\n");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.num.at("Y").size(), 6u);
    for (size_t k = 0; k < 6; ++k) EXPECT_NEAR(r.num.at("Y")[k], a + b * x[k % 3], 1e-9) << k;
  }
}

// ONEPASS solves a model without simultaneous dependencies: every equation
// holds at the values it writes, whatever the order of the program's
// equations and the starting values in the data.  With drawn errors it
// finds what NEWTON finds; a simultaneous pair is no model for it.
TEST(Solve, OnePassSolvesARecursiveModelInAnyOrder) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  // Row 1 starts from values that are no solution, row 2 from none.
  std::ofstream(dir / "d.csv") << "x,y,z\n1,5,7\n2,.,.\n";
  const std::vector<double> x = {1, 2};
  for (const char* program : {"y = 1 + x;\nz = 2 * y + x;\n", "z = 2 * y + x;\ny = 1 + x;\n"}) {
    SCOPED_TRACE(program);
    const SolveOutcome r = solvesolve(dir, std::string(program) + "solve y z / onepass data=d out=o;\n");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.num.at("Y").size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_DOUBLE_EQ(r.num.at("Y")[i], 1 + x[i]);
      EXPECT_DOUBLE_EQ(r.num.at("Z")[i], 2 * (1 + x[i]) + x[i]);
      EXPECT_EQ(r.num.at("_ERRORS_")[i], 0.0);
    }
  }
  // Replications: each equation holds with its drawn error, as NEWTON has it.
  std::ofstream(dir / "s.csv") << "_NAME_,y,z\ny,1,0.3\nz,0.3,2\n";
  std::map<std::string, std::vector<double>> by;
  for (const char* method : {"newton", "onepass"}) {
    const SolveOutcome r = solvesolve(dir, std::string("z = 2 * y + x;\ny = 1 + x;\nsolve y z / ") + method +
                                     " data=d sdata=s random=4 seed=5 out=o;\n");
    ASSERT_EQ(r.status, 0) << method << r.err;
    by[std::string(method) + "Y"] = r.num.at("Y");
    by[std::string(method) + "Z"] = r.num.at("Z");
  }
  ASSERT_EQ(by["onepassY"].size(), 10u);
  for (size_t k = 0; k < 10; ++k) {
    EXPECT_NEAR(by["onepassY"][k], by["newtonY"][k], 1e-9) << k;
    EXPECT_NEAR(by["onepassZ"][k], by["newtonZ"][k], 1e-9) << k;
  }
  // A simultaneous pair: one pass after another never settles, and the
  // error says why.
  std::ofstream(dir / "d.csv") << "x,y1,y2\n1,1,1\n";
  const SolveOutcome r = solvesolve(dir, "y1 = 2 + 0.5 * y2;\ny2 = 1 + 0.25 * y1 + x;\nsolve y1 y2 / onepass data=d out=o;\n");
  EXPECT_EQ(r.status, 7);
  EXPECT_NE(r.err.find("ONEPASS cannot solve Y1 Y2 at observation 1: the model is simultaneous"), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(dir / "o.csv"));
}

// OUTERRORS: the ERROR rows of a replication hold the error each equation
// drew, so that the solved values meet the equations with them added; the
// run without drawn errors has none.  Over many replications the errors
// have the covariance of SDATA=.
TEST(Solve, ErrorRowsHoldTheDrawnErrors) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "d.csv") << "x\n1\n2\n";
  std::ofstream(dir / "s.csv") << "_NAME_,y1,y2\ny1,4,1\ny2,1,9\n";
  const int reps = 3000;
  for (const char* method : {"newton", "jacobi"}) {
    SCOPED_TRACE(method);
    const SolveOutcome r = solvesolve(dir, std::string("y1 = 2 + 0.5 * y2 + x;\ny2 = 1 + 0.25 * y1;\nsolve y1 y2 / ") + method +
                                     " converge=1e-12 data=d sdata=s random=" + std::to_string(reps) +
                                     " seed=17 outpredict outerrors out=o;\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string>& type = r.text.at("_TYPE_");
    const std::vector<double>& y1 = r.num.at("Y1");
    const std::vector<double>& y2 = r.num.at("Y2");
    ASSERT_EQ(type.size(), size_t{2 * 2 * (reps + 1)});
    double s11 = 0, s12 = 0, s22 = 0;
    int n = 0;
    for (size_t k = 0; k + 1 < type.size(); k += 2) {
      ASSERT_EQ(type[k], "PREDICT");
      ASSERT_EQ(type[k + 1], "ERROR");
      const double x = r.num.at("X")[k], rep = r.num.at("_REP_")[k];
      const double e1 = y1[k + 1], e2 = y2[k + 1];
      if (rep == 0) {
        EXPECT_TRUE(std::isnan(e1) && std::isnan(e2)) << k;
        continue;
      }
      EXPECT_NEAR(y1[k], 2 + 0.5 * y2[k] + x + e1, 1e-9) << k;
      EXPECT_NEAR(y2[k], 1 + 0.25 * y1[k] + e2, 1e-9) << k;
      s11 += e1 * e1;
      s12 += e1 * e2;
      s22 += e2 * e2;
      ++n;
    }
    ASSERT_EQ(n, 2 * reps);
    // Mean-zero errors: the second moments estimate the covariance, each
    // within five standard errors (var of e_i e_j is s_ii s_jj + s_ij^2).
    const double se = 5.0 / std::sqrt(double(n));
    EXPECT_NEAR(s11 / n, 4.0, se * std::sqrt(2 * 16.0));
    EXPECT_NEAR(s12 / n, 1.0, se * std::sqrt(36.0 + 1.0));
    EXPECT_NEAR(s22 / n, 9.0, se * std::sqrt(2 * 81.0));
  }
}

// Every warning of the solve's option conflicts reads as a sentence of its
// own: the words naming the model stand where the sentence needs them, and
// no text of another message is mixed in.
TEST(Solve, OptionConflictWarningsReadAsSentences) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "d.csv") << "x\n1\n2\n3\n";
  std::ofstream(dir / "s.csv") << "_NAME_,Y1,Y2\nY1,1,0.6\nY2,0.6,2\n";
  const std::string nolags = "y = 2 * x;\nsolve y / data=d out=o ";
  std::ofstream(dir / "l.csv") << "x,y\n1,1\n2,2\n3,3\n";
  const std::string lagged = "y = x + 0.5 * lag(y);\nsolve y / data=l out=o ";
  struct Case {
    const char* name;
    std::string program;
    std::string warning;  // the whole line
  };
  const Case cases[] = {
      {"START= without lags", nolags + "start=2;\n",
       "WARNING: START= is ignored: the model has no lags, so the solve is static.\n"},
      {"STATIC without lags", nolags + "static;\n", "WARNING: STATIC is implied: the model has no lags.\n"},
      {"NAHEAD= without lags", nolags + "nahead=2;\n",
       "WARNING: NAHEAD=2 is ignored: the model has no lags, so the solve is static.\n"},
      {"NAHEAD= with STATIC", lagged + "static nahead=2;\n",
       "WARNING: NAHEAD=2 does not apply to a static solve and is ignored.\n"},
      {"SEIDEL with drawn errors",
       "y1 = 2 + 0.5 * y2;\ny2 = 1 + 0.25 * y1;\nsolve y1 y2 / seidel random=2 seed=5 data=d sdata=s out=o;\n",
       "WARNING: SEIDEL cannot add the errors of 2 replications drawn with the covariance of ./s.csv; JACOBI is used "
       "instead.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SolveOutcome r = solvesolve(dir, c.program);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("singular"), std::string::npos) << r.err;
  }
}

// A model without lags solves each observation by itself: one that fails
// is marked and the later ones are solved, whatever the task's layout.
TEST(Solve, AModelWithoutLagsSolvesPastAFailedObservation) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "m.csv") << "t,x\n1,1\n2,\n3,3\n4,4\n5,5\n";
  for (const char* head : {"", "id t;\n"}) {
    for (const char* opts : {"", " static"}) {
      SCOPED_TRACE(std::string(head) + opts);
      const SolveOutcome r = solvesolve(dir, std::string(head) + "y = 2*x;\nsolve y / data=m out=o" + opts + ";\n");
      ASSERT_EQ(r.num.count("Y"), 1u) << r.err;
      const std::vector<double>& y = r.num.at("Y");
      const std::vector<std::string>& yt = r.text.at("Y");
      ASSERT_EQ(yt.size(), 5u) << r.err;
      for (size_t i : {0u, 2u, 3u, 4u}) EXPECT_DOUBLE_EQ(y[i], 2.0 * static_cast<double>(i + 1)) << i;
      EXPECT_NE(r.err.find("observation 2"), std::string::npos) << r.err;
    }
  }
}

// A dynamic solve goes on past a failed observation, whose missing solution
// the later ones read as their lags: they are not solved either, and one
// error counts them after the failure's own.  Every row is kept in OUT=,
// its solved value missing and its _ERRORS_ negative, and the run does not
// pass for a complete solve.  (The first row is the lead-in of the lag: the
// second is observation 1.)
TEST(Solve, ADynamicSolveSaysItSkippedObservations) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "m.csv") << "x,y\n1,1\n,\n3,\n4,\n5,\n";
  const SolveOutcome r = solvesolve(dir, "y = x + 0.5 * lag(y);\nsolve y / data=m out=o;\n");
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_NE(r.err.find("ERROR: 1 missing residuals at observation 1 (NEWTON, iteration 0)"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("ERROR: The 3 observations after observation 1 were not solved either"), std::string::npos)
      << r.err;
  ASSERT_EQ(r.num.count("Y"), 1u) << r.err;
  ASSERT_EQ(r.num.at("Y").size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(std::isnan(r.num.at("Y")[i])) << i;
    EXPECT_EQ(r.num.at("_ERRORS_")[i], -2.0) << i;  // one missing residual each
  }
}

// SIMULATE solves each observation from the solution of the one before; the
// solved variables' data are read only where no solution goes before (the
// first observation here), and a start read there makes at least one
// iteration.  Data within CONVERGE= of the solution (3.002 for 3, 5.004
// for 5) are not the solution, under any method.
TEST(Solve, SimulateStartsFromThePreviousSolution) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "d.csv") << "x,y\n1,3.002\n2,5.004\n3,7.5\n";
  for (const char* method : {"newton", "seidel", "jacobi", "onepass", "interiorpoint", "activeset"}) {
    SCOPED_TRACE(method);
    const SolveOutcome r =
        solvesolve(dir, std::string("y = 1 + 2*x;\nsolve y / converge=1e-3 data=d out=o ") + method + ";\n");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.num.at("Y").size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(r.num.at("Y")[i], 3.0 + 2.0 * static_cast<double>(i), 1e-12) << i;
  }
  // y*y = x: the first observation's data pick the root (-1); the later
  // ones follow the solution, whatever the sign of their data.
  std::ofstream(dir / "d.csv") << "x,y\n1,-0.9\n4,2.1\n9,3.2\n";
  for (const char* method : {"newton", "interiorpoint"}) {
    SCOPED_TRACE(method);
    const SolveOutcome r = solvesolve(
        dir, std::string("endogenous y;\neq.e = y*y - x;\nsolve y / data=d out=o ") + method + ";\n");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.num.at("Y").size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(r.num.at("Y")[i], -1.0 - static_cast<double>(i), 1e-7) << i;
  }
}

// A program with differential equations is dynamic without lags: START= and
// NAHEAD= are ignored with a warning that says its states are integrated all
// the same, STATIC draws no warning, a state is not counted among the
// variables without a normalized equation, and ONEPASS is named as such.
TEST(Solve, DifferentialEquationsAndTheLagOptions) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "d.csv") << "time,u\n0,1\n1,\n2,\n3,\n";
  const std::string model = "dert.u = -0.5*u;\ny = 2*u;\nsolve u y / data=d out=o ";
  struct Case {
    const char* options;
    const char* warning;  // null: no warning
  };
  const Case cases[] = {{"start=2", "START= is ignored: the model has no lags (its differential equations are integrated"},
                        {"nahead=2", "NAHEAD=2 is ignored: the model has no lags (its differential equations are"},
                        {"static", nullptr},
                        {"", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const SolveOutcome r = solvesolve(dir, model + c.options + ";\n");
    ASSERT_EQ(r.status, 0) << r.err;
    if (c.warning != nullptr) EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    else EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("so the solve is static"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("without a Normalized Equation"), std::string::npos) << r.out;
    // the states follow e^(-t/2) through the series whatever the options
    for (size_t i = 0; i < 4; ++i)
      EXPECT_NEAR(r.num.at("U")[i], std::exp(-0.5 * static_cast<double>(i)), 1e-9) << i;
  }
  std::ofstream(dir / "d.csv") << "x\n1\n2\n";
  const SolveOutcome one = solvesolve(dir, "y = 1 + 2*x;\nsolve y / onepass data=d;\n");
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_NE(one.out.find("ONEPASS"), std::string::npos) << one.out;
  EXPECT_EQ(one.out.find("SINGLE"), std::string::npos) << one.out;
}

// SINGULAR= is the cut-off of the Newton step's factorization, by either
// linear-equation solver: y1 + y2 = 2, y1 + (1 + d) y2 = 2 + d c (y2 = c,
// y1 = 2 - c) leaves a pivot of about d once each row is scaled to 1; the
// Jacobian is singular where d is below SINGULAR= (default 1e-12), and
// solved where it is above.
TEST(Solve, SingularIsTheCutOffOfTheNewtonStep) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "d.csv") << "c\n1\n";
  struct Case {
    const char* d;
    const char* singular;  // empty: the default
    bool solved;
  };
  const Case cases[] = {{"1e-10", "", true},
                        {"1e-10", "singular=1e-8", false},
                        {"1e-14", "", false},
                        {"1e-14", "singular=1e-15", true}};
  for (const char* solver : {"threshold", "direct"})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(solver) + " d " + c.d + " " + c.singular);
      const SolveOutcome r = solvesolve(
          dir, std::string("endogenous y1 y2;\neq.e1 = y1 + y2 - 2;\neq.e2 = y1 + (1 + ") + c.d + ")*y2 - 2 - " + c.d +
                   "*c;\nsolve y1 y2 / data=d out=o lusolver=" + solver + " " + c.singular + ";\n");
      if (!c.solved) {
        EXPECT_EQ(r.status, 7) << r.err;
        EXPECT_NE(r.err.find("The Jacobian is singular at observation 1"), std::string::npos) << r.err;
        continue;
      }
      ASSERT_EQ(r.status, 0) << r.err;
      // the rounding of the residuals (a few 1e-16) over the pivot d
      const double tol = 1e-15 / std::stod(c.d);
      EXPECT_NEAR(r.num.at("Y2")[0], 1.0, tol);
      EXPECT_NEAR(r.num.at("Y1")[0], 1.0, tol);
    }
}

// A badly scaled system converges where its residuals reach the rounding of
// its terms: y1 + 1e10 y2 = c, 3 y2 = d leaves y1 beside terms up to 1e10,
// whose rounding (about 1e-6) no evaluation gets below, while CONVERGE=
// asks 1e-8 of y1, however small.  y2's equation holds to CONVERGE=, so y2
// is d/3 within CONVERGE= (|y2| + 1e-6) / 3, and y1 is c - 1e10 d/3 within
// 1e10 times that and the rounding of y1's terms.  NEWTON on c spread over
// +-1e10; the interior point on c near 1e10/3, y1 near 0.
TEST(Solve, ABadlyScaledSystemConvergesAtItsRoundingLevel) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  struct Case {
    const char* method;
    std::function<double(int)> c, d;
  };
  const Case cases[] = {
      {"newton", [](int k) { return 1e10 * std::sin(1.7 * k + 0.3); },
       [](int k) { return 0.5 + 1.5 * std::fmod(0.618 * k, 1.0); }},
      {"interiorpoint", [](int k) { return 3333333333.0 + 0.37 * (k - 20); }, [](int) { return 1.0; }},
  };
  const double converge = 1e-8;
  for (const Case& m : cases) {
    SCOPED_TRACE(m.method);
    std::vector<double> c, d;
    std::string csv = "c,d\n";
    for (int k = 0; k < 41; ++k) {
      c.push_back(m.c(k));
      d.push_back(m.d(k));
      csv += e2e::number(c.back()) + "," + e2e::number(d.back()) + "\n";
    }
    std::ofstream(dir / "d.csv") << csv;
    const SolveOutcome r = solvesolve(dir, std::string("endogenous y1 y2;\neq.e1 = y1 + 1e10*y2 - c;\neq.e2 = 3*y2 - d;\n"
                                                       "solve y1 y2 / data=d out=o ") +
                                               m.method + ";\n");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.num.at("Y1").size(), c.size());
    for (size_t i = 0; i < c.size(); ++i) {
      const double y2 = d[i] / 3.0;
      const double y2tol = converge * (std::fabs(y2) + 1e-6) / 3.0 + 4 * DBL_EPSILON;
      const double y1tol = 1e10 * y2tol + 16 * DBL_EPSILON * (std::fabs(c[i]) + 1e10 * y2);
      EXPECT_NEAR(r.num.at("Y2")[i], y2, y2tol) << i;
      const long double exact = static_cast<long double>(c[i]) - 1e10L * static_cast<long double>(d[i]) / 3.0L;
      EXPECT_NEAR(r.num.at("Y1")[i], static_cast<double>(exact), y1tol) << i;
    }
  }
}
