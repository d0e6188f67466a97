// From the command line: RESTRICT statements on solved variables in the
// constrained solve (INTERIOR, ACTIVE).  The model
//
//   eq.x = x - a,  eq.y = y - b,  eq.z = z - x*y - t,   a = 1 + t, b = 2t,
//
// puts (x, y) at the point of the restricted set nearest to (a, b) and z on
// its own equation; each case's point is found here without the program:
// by projection formulas, or as the best feasible one of the candidate
// points of a two-row problem.  Restrictions that cannot be met fail the
// observation; OUT= holds the solution, the equations' residuals there (VIOL
// rows) and the objective; Monte Carlo replications repeat for a seed at any
// thread count and sit where the unrestricted replications of NEWTON,
// projected onto the restriction, put them.
#include "e2e.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// OUT= as rows: every cell as text, and as a number where it is one.
struct Table {
  std::vector<std::string> names;
  std::vector<std::map<std::string, std::string>> rows;
  double num(size_t r, const std::string& name) const {
    const std::string& cell = rows.at(r).at(name);
    return cell == "." ? std::nan("") : std::stod(cell);
  }
  // The rows of one _TYPE_.
  std::vector<size_t> oftype(const std::string& type) const {
    std::vector<size_t> out;
    for (size_t r = 0; r < rows.size(); ++r)
      if (rows[r].at("_TYPE_") == type) out.push_back(r);
    return out;
  }
};

Table solverestrictreadout(const fs::path& file) {
  Table t;
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line)) return t;
  t.names = e2e::split(line);
  while (std::getline(in, line)) {
    const std::vector<std::string> cells = e2e::split(line);
    std::map<std::string, std::string> row;
    for (size_t k = 0; k < t.names.size() && k < cells.size(); ++k) row[t.names[k]] = cells[k];
    t.rows.push_back(row);
  }
  return t;
}

const char* const kSolverestrictEquations = "endogenous x y z;\neq.x = x - 1 - t;\neq.y = y - 2*t;\neq.z = z - x*y - t;\n";
const char* const kSolverestrictData = "t\n1\n2\n3\n";

struct SolverestrictPoint {
  double x, y;
};

// The nearest point to (a, b) on the line u x + v y = w.
SolverestrictPoint ontoline(double a, double b, double u, double v, double w) {
  const double k = (w - u * a - v * b) / (u * u + v * v);
  return {a + k * u, b + k * v};
}

// The nearest point to (a, b) of { u1 x + v1 y <= w1, u2 x + v2 y <= w2 }:
// the minimum of a convex quadratic over two half-planes is one of (a, b),
// its projections onto either line and the lines' crossing; the nearest
// feasible candidate is the one.
SolverestrictPoint ontotwo(double a, double b, const double r1[3], const double r2[3]) {
  auto meets = [&](const SolverestrictPoint& p) {
    return r1[0] * p.x + r1[1] * p.y <= r1[2] + 1e-12 && r2[0] * p.x + r2[1] * p.y <= r2[2] + 1e-12;
  };
  const double det = r1[0] * r2[1] - r1[1] * r2[0];
  const std::vector<SolverestrictPoint> candidates = {
      {a, b},
      ontoline(a, b, r1[0], r1[1], r1[2]),
      ontoline(a, b, r2[0], r2[1], r2[2]),
      {(r1[2] * r2[1] - r1[1] * r2[2]) / det, (r1[0] * r2[2] - r1[2] * r2[0]) / det},
  };
  SolverestrictPoint best{std::nan(""), std::nan("")};
  double bestd = std::numeric_limits<double>::infinity();
  for (const SolverestrictPoint& p : candidates) {
    const double d = (p.x - a) * (p.x - a) + (p.y - b) * (p.y - b);
    if (meets(p) && d < bestd) {
      best = p;
      bestd = d;
    }
  }
  return best;
}

SolverestrictPoint radial(double a, double b, double radius) {
  const double n = std::hypot(a, b);
  return {radius * a / n, radius * b / n};
}

struct SolverestrictCase {
  const char* name;
  const char* statements;
  std::function<SolverestrictPoint(double, double)> solution;
  // the restrictions as the test reads them: value and kind (0 equality, 1 c >= 0)
  std::vector<std::pair<std::function<double(double, double, double)>, int>> rows;
  const char* note;  // a note the run must give, or null
};

std::vector<SolverestrictCase> cases() {
  const double below3[3] = {1.0, 1.0, 3.0}, yatmostx[3] = {-1.0, 1.0, 0.0};
  return {
      {"a linear equality", "restrict x + y = 3;", [](double a, double b) { return ontoline(a, b, 1, 1, 3); },
       {{[](double x, double y, double) { return x + y - 3; }, 0}}, nullptr},
      {"a linear inequality that binds", "restrict x + y <= 3;",
       [](double a, double b) { return ontoline(a, b, 1, 1, 3); },
       {{[](double x, double y, double) { return 3 - x - y; }, 1}}, nullptr},
      {"an inequality that does not bind", "restrict x + y <= 100;",
       [](double a, double b) { return SolverestrictPoint{a, b}; },
       {{[](double x, double y, double) { return 100 - x - y; }, 1}}, nullptr},
      {"a nonlinear inequality: the unit disc", "restrict x**2 + y**2 <= 1;",
       [](double a, double b) { return radial(a, b, 1.0); },
       {{[](double x, double y, double) { return 1 - x * x - y * y; }, 1}}, nullptr},
      {"a nonlinear equality: the circle of radius 5", "restrict x**2 + y**2 = 25;",
       [](double a, double b) { return radial(a, b, 5.0); },
       {{[](double x, double y, double) { return x * x + y * y - 25; }, 0}}, nullptr},
      {"two inequalities, both binding from t = 2 on", "restrict x + y <= 3, x >= y;",
       [below3, yatmostx](double a, double b) { return ontotwo(a, b, below3, yatmostx); },
       {{[](double x, double y, double) { return 3 - x - y; }, 1}, {[](double x, double y, double) { return x - y; }, 1}},
       nullptr},
      // The row before it reads no solved variable: the rows kept are
      // numbered afresh, or the Jacobian would be the dropped row's.
      {"a row on no solved variable is left out", "restrict t >= 0, x + y <= 3;",
       [](double a, double b) { return ontoline(a, b, 1, 1, 3); },
       {{[](double x, double y, double) { return 3 - x - y; }, 1}},
       "NOTE: 1 restrictions read none of the solved variables"},
  };
}

TEST(SolveRestrict, TheSolutionIsTheNearestPointOfTheRestrictedSet) {
  e2e::Workspace w;
  w.write("d.csv", kSolverestrictData);
  for (const char* method : {"interiorpoint", "activeset"}) {
    for (const SolverestrictCase& c : cases()) {
      SCOPED_TRACE(std::string(method) + ": " + c.name);
      fs::remove(w.dir / "o.csv");
      w.write("p.mdl", std::string(kSolverestrictEquations) + c.statements + "\nsolve x y z / " + method + " data=d out=o;\n");
      const e2e::Result r = w.run("p.mdl");
      ASSERT_EQ(r.status, 0) << r.err;
      if (c.note != nullptr) { EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err; }
      const Table out = solverestrictreadout(w.dir / "o.csv");
      ASSERT_EQ(out.rows.size(), 3u);
      for (size_t k = 0; k < 3; ++k) {
        const double t = out.num(k, "T"), a = 1 + t, b = 2 * t;
        const SolverestrictPoint want = c.solution(a, b);
        const double x = out.num(k, "X"), y = out.num(k, "Y"), z = out.num(k, "Z");
        EXPECT_NEAR(x, want.x, 1e-7 * (1 + std::fabs(want.x))) << "t = " << t;
        EXPECT_NEAR(y, want.y, 1e-7 * (1 + std::fabs(want.y))) << "t = " << t;
        // z's equation holds at the restricted point
        EXPECT_NEAR(z, x * y + t, 1e-9 * (1 + std::fabs(z))) << "t = " << t;
        for (const auto& [value, kind] : c.rows) {
          const double v = value(x, y, t);
          if (kind == 0) { EXPECT_NEAR(v, 0.0, 1e-8) << "t = " << t; }
          else EXPECT_GE(v, -1e-8) << "t = " << t;
        }
      }
    }
  }
}

// A tight criterion asks the solve to hold its rows closer than the rounding
// of a row's value allows: x^2/12 <= 12 is missed by some 1e-14 at the
// doubles nearest x = 12.  The solve of x = a, y = b must still find the
// nearest point, x clamped to [-12, 12] and y = b, however the row is
// written and whatever the criterion.  The active set once failed such
// observations as infeasible from CONVERGE=1e-11 on, for the first form only
// (each observation is its own run: a later one starts from the solution
// before it, where the trouble does not show).
TEST(SolveRestrict, ARowHeldAtItsLimitUnderATightCriterion) {
  struct Target {
    double a, b;
  };
  const Target targets[] = {{15, 0}, {20, 14}, {50, 5}, {-20, 14}};
  e2e::Workspace w;
  for (const char* method : {"activeset", "interiorpoint"}) {
    for (const char* row : {"12 - x*x/12 >= 0", "144 - x*x >= 0"}) {
      for (const char* converge : {"1e-8", "1e-11", "1e-13"}) {
        for (const Target& t : targets) {
          SCOPED_TRACE(std::string(method) + ": " + row + ", converge=" + converge + ", a = " + std::to_string(t.a) +
                       ", b = " + std::to_string(t.b));
          fs::remove(w.dir / "o.csv");
          w.write("d.csv", "a,b\n" + std::to_string(t.a) + "," + std::to_string(t.b) + "\n");
          w.write("p.mdl", std::string("endogenous x y;\neq.x = x - a;\neq.y = y - b;\nrestrict ") + row +
                               ";\nsolve x y / " + method + " converge=" + converge + " data=d out=o;\n");
          const e2e::Result r = w.run("p.mdl");
          ASSERT_EQ(r.status, 0) << r.err;
          const Table out = solverestrictreadout(w.dir / "o.csv");
          ASSERT_EQ(out.rows.size(), 1u);
          EXPECT_NEAR(out.num(0, "X"), std::clamp(t.a, -12.0, 12.0), 1e-9 * 12);
          EXPECT_NEAR(out.num(0, "Y"), t.b, 1e-9 * (1 + std::fabs(t.b)));
        }
      }
    }
  }
}

// Restrictions no point meets, alone or with bounds: no observation is
// solved, the run fails, and OUT= keeps each row with its solved values
// missing and its _ERRORS_ negative.
TEST(SolveRestrict, RestrictionsThatCannotBeMetFailTheRun) {
  e2e::Workspace w;
  w.write("d.csv", kSolverestrictData);
  const char* const statements[] = {
      "restrict x + y >= 5, x + y <= 1;",
      "restrict x**2 + y**2 <= -1;",
      "bounds x <= 0;\nrestrict x >= 1;",
      "bounds x >= 3, x <= 1;",
  };
  for (const char* method : {"interiorpoint", "activeset"}) {
    for (const char* s : statements) {
      SCOPED_TRACE(std::string(method) + ": " + s);
      fs::remove(w.dir / "o.csv");
      w.write("p.mdl", std::string(kSolverestrictEquations) + s + "\nsolve x y z / " + method + " data=d out=o;\n");
      const e2e::Result r = w.run("p.mdl");
      EXPECT_EQ(r.status, 7);
      EXPECT_NE(r.err.find("The bounds and restrictions on the solved variables are not met at observation 1"),
                std::string::npos)
          << r.err;
      const auto out = e2e::readcsv(w.dir / "o.csv");
      ASSERT_EQ(out.count("_ERRORS_"), 1u) << r.err;
      ASSERT_EQ(out.at("_ERRORS_").size(), 3u);
      for (size_t i = 0; i < 3; ++i) {
        EXPECT_LE(out.at("_ERRORS_")[i], -1.0) << i;
        for (const char* v : {"X", "Y", "Z"}) EXPECT_TRUE(std::isnan(out.at(v)[i])) << v << i;
      }
    }
  }
}

// A name that is no symbol of the program is an input error at its place.
TEST(SolveRestrict, ARestrictionOnAnUnknownNameIsAnInputError) {
  e2e::Workspace w;
  w.write("d.csv", kSolverestrictData);
  w.write("p.mdl", std::string(kSolverestrictEquations) + "restrict x + q = 3;\nsolve x y z / interiorpoint data=d out=o;\n");
  const e2e::Result r = w.run("p.mdl");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("p.mdl:5:14: RESTRICT: the name Q is not a symbol of the model program"), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(w.dir / "o.csv"));
}

// Only a constrained solve imposes BOUNDS and RESTRICT on solved variables:
// any other method is refused before anything runs, where it would print a
// solution that breaks them.  On variables the solve does not solve for they
// are no concern of the solve (a FIT's restrictions on its parameters, say).
TEST(SolveRestrict, OtherMethodsRefuseBoundsAndRestrictionsOnSolvedVariables) {
  struct SolverestrictCase {
    const char* statements;
    int status;
    const char* message;  // null: none
  };
  const SolverestrictCase cases[] = {
      {"restrict x + y = 3;\nsolve x y z / newton data=d out=o;\n", 2,
       "p.mdl:5:10: RESTRICT on the solved variable X holds only in a constrained solve: give INTERIORPOINT or "
       "ACTIVESET to the SOLVE at line 6"},
      {"bounds y <= 1;\nsolve x y z / data=d out=o;\n", 2,
       "p.mdl:5:8: BOUNDS on the solved variable Y holds only in a constrained solve"},
      {"bounds 0 <= z;\nsolve x y z / seidel data=d out=o;\n", 2, "BOUNDS on the solved variable Z"},
      {"restrict x + y = 3;\nsolve z / newton data=xy out=o;\n", 0, nullptr},
  };
  for (const SolverestrictCase& c : cases) {
    SCOPED_TRACE(c.statements);
    e2e::Workspace w;
    w.write("d.csv", kSolverestrictData);
    w.write("xy.csv", "t,x,y\n1,2,2\n2,3,4\n");  // x and y given: a solve of z alone
    w.write("p.mdl", std::string(kSolverestrictEquations) + c.statements);
    const e2e::Result r = w.run("p.mdl --quiet");
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.message != nullptr) {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(w.dir / "o.csv"));
    }
  }
}

// OUTVIOLATIONS and OUTOBJVALS: the PREDICT row holds the solution, the VIOL
// row each equation's residual there and _OBJVAL_ the sum of their squares
// (no SDATA=: every scale is 1).  A solve by NEWTON has no such values.
TEST(SolveRestrict, OutputRowsHoldTheSolutionItsResidualsAndTheObjective) {
  e2e::Workspace w;
  w.write("d.csv", kSolverestrictData);
  for (const char* method : {"interiorpoint", "activeset"}) {
    SCOPED_TRACE(method);
    fs::remove(w.dir / "o.csv");
    w.write("p.mdl", std::string(kSolverestrictEquations) + "restrict x**2 + y**2 <= 1;\nsolve x y z / " + method +
                         " data=d out=o outviolations outobjvals;\n");
    const e2e::Result r = w.run("p.mdl");
    ASSERT_EQ(r.status, 0) << r.err;
    const Table out = solverestrictreadout(w.dir / "o.csv");
    const std::vector<size_t> pred = out.oftype("PREDICT"), viol = out.oftype("VIOL");
    ASSERT_EQ(pred.size(), 3u);
    ASSERT_EQ(viol.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
      const double t = out.num(pred[k], "T"), a = 1 + t, b = 2 * t;
      ASSERT_EQ(out.num(viol[k], "T"), t);
      const SolverestrictPoint p = radial(a, b, 1.0);
      const double ex = p.x - a, ey = p.y - b;
      EXPECT_NEAR(out.num(pred[k], "X"), p.x, 1e-7);
      EXPECT_NEAR(out.num(pred[k], "Y"), p.y, 1e-7);
      EXPECT_NEAR(out.num(pred[k], "Z"), p.x * p.y + t, 1e-7 * (1 + t));
      EXPECT_NEAR(out.num(viol[k], "X"), ex, 1e-7 * (1 + std::fabs(ex)));
      EXPECT_NEAR(out.num(viol[k], "Y"), ey, 1e-7 * (1 + std::fabs(ey)));
      EXPECT_NEAR(out.num(viol[k], "Z"), 0.0, 1e-9);
      for (size_t row : {pred[k], viol[k]})
        EXPECT_NEAR(out.num(row, "_OBJVAL_"), ex * ex + ey * ey, 1e-7 * (ex * ex + ey * ey));
    }
  }
  w.write("p.mdl", std::string(kSolverestrictEquations) + "solve x y z / newton data=d out=o outviolations outobjvals;\n");
  const e2e::Result r = w.run("p.mdl");
  ASSERT_EQ(r.status, 0) << r.err;
  const Table out = solverestrictreadout(w.dir / "o.csv");
  EXPECT_EQ(std::count(out.names.begin(), out.names.end(), "_OBJVAL_"), 0);
  for (size_t row : out.oftype("VIOL")) EXPECT_EQ(out.rows[row].at("X"), ".");
  EXPECT_EQ(out.oftype("VIOL").size(), 3u);
}

// Replications with drawn errors e (SDATA= gives their covariance S): the
// residuals are r = (x - a + e_x, y - b + e_y), and the constrained minimum
// of r_x^2/S_xx + r_y^2/S_yy on x + y = 3 moves the unrestricted solution
// (x_N, y_N) = (a - e_x, b - e_y), which NEWTON finds from the same draws,
// along the line by the shares of the variances:
//   x = x_N + D S_xx / (S_xx + S_yy),  y = y_N + D S_yy / (S_xx + S_yy),  D = 3 - x_N - y_N;
// the VIOL rows then hold r_x / S_xx = r_y / S_yy.
TEST(SolveRestrict, ReplicationsRepeatForASeedAndProjectTheUnrestrictedOnes) {
  e2e::Workspace w;
  std::string data = "g,t\n";
  for (int g = 1; g <= 3; ++g)
    for (int t = 1; t <= 3; ++t) data += std::to_string(g) + "," + std::to_string(t) + "\n";
  w.write("d.csv", data);
  const double sxx = 1.0, syy = 2.0;
  w.write("s.csv", "_NAME_,X,Y\nX,1,0.6\nY,0.6,2\n");
  const std::string model = "by g;\nendogenous x y;\neq.x = x - 1 - t;\neq.y = y - 2*t;\n";
  auto program = [&](const std::string& options, bool restricted) {
    return model + (restricted ? "restrict x + y = 3;\n" : "") + "solve x y / data=d sdata=s random=4 out=o " +
           options + ";\n";
  };
  w.write("p.mdl", program("newton seed=29 converge=1e-13", false));
  ASSERT_EQ(w.run("p.mdl --quiet").status, 0);
  const Table newton = solverestrictreadout(w.dir / "o.csv");
  ASSERT_EQ(newton.rows.size(), 3u * 3u * 5u);
  for (const char* method : {"interiorpoint", "activeset"}) {
    SCOPED_TRACE(method);
    std::vector<std::string> texts;
    for (const char* run : {"seed=29 threads=1", "seed=29 threads=3", "seed=29 threads=8", "seed=30 threads=1"}) {
      fs::remove(w.dir / "o.csv");
      w.write("p.mdl", program(std::string(method) + " outviolations " + run, true));
      const e2e::Result r = w.run("p.mdl --quiet");
      ASSERT_EQ(r.status, 0) << r.err;
      texts.push_back(e2e::readfile(w.dir / "o.csv"));
    }
    EXPECT_EQ(texts[0], texts[1]);
    EXPECT_EQ(texts[0], texts[2]);
    EXPECT_NE(texts[0], texts[3]);
    w.write("o.csv", texts[0]);
    const Table out = solverestrictreadout(w.dir / "o.csv");
    const std::vector<size_t> pred = out.oftype("PREDICT"), viol = out.oftype("VIOL");
    ASSERT_EQ(pred.size(), newton.rows.size());
    ASSERT_EQ(viol.size(), pred.size());
    size_t drawn = 0;
    for (size_t k = 0; k < pred.size(); ++k) {
      for (const char* key : {"g", "T", "_REP_"}) ASSERT_EQ(out.rows[pred[k]].at(key), newton.rows[k].at(key));
      const double xn = newton.num(k, "X"), yn = newton.num(k, "Y"), d = 3 - xn - yn;
      const double x = out.num(pred[k], "X"), y = out.num(pred[k], "Y");
      EXPECT_NEAR(x, xn + d * sxx / (sxx + syy), 1e-7 * (1 + std::fabs(x))) << k;
      EXPECT_NEAR(y, yn + d * syy / (sxx + syy), 1e-7 * (1 + std::fabs(y))) << k;
      EXPECT_NEAR(x + y, 3.0, 1e-9);
      const double rx = out.num(viol[k], "X"), ry = out.num(viol[k], "Y");
      EXPECT_NEAR(rx / sxx, ry / syy, 1e-7 * (1 + std::fabs(rx))) << k;
      drawn += out.num(pred[k], "_REP_") >= 1 && std::fabs(xn - (1 + out.num(pred[k], "T"))) > 1e-6;
    }
    // the replications did draw errors
    EXPECT_GT(drawn, pred.size() / 2);
  }
}

}  // namespace
