// From the command line: equations in general form (EQ.y = expression, to be
// made zero) solved by the sweeps.  JACOBI moves such a variable by the
// equation's residual over its derivative in the variable; the solutions are
// checked against their closed forms computed here, against NEWTON, and
// against the model's own residuals.  An equation whose derivative in its
// variable is zero cannot be swept: the run says which equation, and writes
// no solution.
#include "e2e.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;


const std::vector<double> kX = {1.0, 2.0, -4.0, 0.5};

std::string xdata() {
  std::string d = "x\n";
  for (double x : kX) d += std::to_string(x) + "\n";
  return d;
}

TEST(SolveSweep, OneEquationInGeneralFormByEachMethod) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "d.csv") << xdata();
  struct Case {
    const char* name;
    const char* equation;
    double (*root)(double x);  // computed here, a = 3
  };
  const Case cases[] = {
      // a*y - x = 0: y = x / a (the derivative a is a parameter, not a constant)
      {"linear", "eq.y = a*y - x;", [](double x) { return x / 3.0; }},
      // (a - 1) y - x = 0, written with y twice
      {"linear, y read twice", "eq.y = a*y - y - x;", [](double x) { return x / 2.0; }},
      // a y^3 - x = 0: the real cube root of x / a
      {"cubic", "eq.y = a*y**3 - x;", [](double x) { return std::cbrt(x / 3.0); }},
  };
  for (const Case& c : cases) {
    for (const char* method : {"newton", "jacobi"}) {
      SCOPED_TRACE(std::string(c.name) + " by " + method);
      const e2e::ProgramRun r = e2e::runprogram(dir, std::string("parms a 3;\nendogenous y;\n") + c.equation +
                                                         "\nsolve y / " + method +
                                                         " converge=1e-13 maxiter=200 data=d out=o;\n");
      ASSERT_EQ(r.status, 0) << r.err;
      ASSERT_EQ(r.num.count("Y"), 1u);
      ASSERT_EQ(r.num.at("Y").size(), kX.size());
      for (size_t i = 0; i < kX.size(); ++i) {
        const double want = c.root(kX[i]);
        EXPECT_NEAR(r.num.at("Y")[i], want, 1e-11 * (1 + std::fabs(want))) << "observation " << i + 1;
      }
    }
  }
}

// A chain of n equations in general form, simultaneous in its first pair:
//   a y0 - 0.5 y1 - x = 0,   a yk - 0.5 y(k-1) - x = 0 (k = 1 .. n-1).
std::string solvesweepchain(int n) {
  std::string s = "parms a 2.5;\nendogenous";
  for (int k = 0; k < n; ++k) s += " y" + std::to_string(k);
  s += ";\neq.y0 = a*y0 - 0.5*y1 - x;\n";
  for (int k = 1; k < n; ++k)
    s += "eq.y" + std::to_string(k) + " = a*y" + std::to_string(k) + " - 0.5*y" + std::to_string(k - 1) + " - x;\n";
  return s;
}

TEST(SolveSweep, ChainInGeneralFormByJacobiMatchesNewtonAndItsResiduals) {
  const int n = 40;
  const double a = 2.5;
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "d.csv") << xdata();
  std::string vars;
  for (int k = 0; k < n; ++k) vars += " y" + std::to_string(k);
  std::vector<std::vector<double>> solved[2];
  const char* methods[] = {"newton", "jacobi"};
  for (int m = 0; m < 2; ++m) {
    SCOPED_TRACE(methods[m]);
    const e2e::ProgramRun r = e2e::runprogram(
        dir, solvesweepchain(n) + "solve" + vars + " / " + methods[m] + " converge=1e-13 maxiter=500 data=d out=o;\n");
    ASSERT_EQ(r.status, 0) << r.err;
    for (size_t i = 0; i < kX.size(); ++i) {
      const double x = kX[i];
      std::vector<double> y(n);
      for (int k = 0; k < n; ++k) {
        const std::string name = "Y" + std::to_string(k);
        ASSERT_EQ(r.num.count(name), 1u) << name;
        ASSERT_EQ(r.num.at(name).size(), kX.size());
        y[static_cast<size_t>(k)] = r.num.at(name)[i];
      }
      // The closed form: y0 = y1 = x / (a - 0.5), then yk = (x + 0.5 y(k-1)) / a.
      double want = x / (a - 0.5);
      for (int k = 0; k < n; ++k) {
        if (k >= 2) want = (x + 0.5 * want) / a;
        EXPECT_NEAR(y[static_cast<size_t>(k)], want, 1e-11 * (1 + std::fabs(want))) << "y" << k << " obs " << i + 1;
      }
      // The model's own residuals, relative to the variable's size.
      for (int k = 0; k < n; ++k) {
        const double yk = y[static_cast<size_t>(k)];
        const double other = k == 0 ? y[1] : y[static_cast<size_t>(k - 1)];
        const double resid = a * yk - 0.5 * other - x;
        EXPECT_LT(std::fabs(resid) / (std::fabs(yk) + 1e-6), 1e-10) << "y" << k << " obs " << i + 1;
      }
      solved[m].push_back(y);
    }
  }
  // The two methods agree with each other (both near the closed form above).
  ASSERT_EQ(solved[0].size(), solved[1].size());
  for (size_t i = 0; i < solved[0].size(); ++i)
    for (int k = 0; k < n; ++k)
      EXPECT_NEAR(solved[1][i][static_cast<size_t>(k)], solved[0][i][static_cast<size_t>(k)],
                  1e-11 * (1 + std::fabs(solved[0][i][static_cast<size_t>(k)])));
}

TEST(SolveSweep, ZeroDerivativeInTheEquationsOwnVariableIsRefused) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "d.csv") << xdata();
  struct Case {
    const char* name;
    const char* program;
    const char* message;
  };
  const char* nodiagonal = "The derivative of the equation for Y with respect to it (EQ.Y) cannot be had";
  const Case cases[] = {
      // the structure analysis finds it first
      {"the variable is not read", "parms a 3;\nendogenous y;\neq.y = a - x;\n",
       "These equations use none of the solved variables: Y"},
      {"the variable's term is multiplied by 0", "parms a 3;\nendogenous y;\neq.y = 0*y + a - x;\n", nodiagonal},
      {"the variable's terms cancel", "parms a 3;\nendogenous y;\neq.y = y - y + a - x;\n", nodiagonal},
  };
  for (const Case& c : cases) {
    for (const char* method : {"jacobi", "seidel"}) {
      SCOPED_TRACE(std::string(c.name) + " by " + method);
      const e2e::ProgramRun r =
          e2e::runprogram(dir, std::string(c.program) + "solve y / " + method + " data=d out=o;\n");
      EXPECT_NE(r.status, 0) << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(dir / "o.csv"));
      EXPECT_FALSE(std::regex_search(r.out + r.err, std::regex("(^|[^a-z])nan([^a-z]|$)", std::regex::icase)))
          << r.out << r.err;
    }
  }
}

}  // namespace
