// From the command line: the constrained solve methods (INTERIORPOINT,
// ACTIVESET) on the linear two-equation system
//
//   y1 = a + b*y2 + c*lag(y1) + x1,   y2 = d + e*y1 + f*x2,
//
// whose solution each test computes here from the 2 x 2 system.  Without a
// bound or restriction they must give NEWTON's answer, in FORECAST too,
// where an actual value fixes its variable and the other takes what its own
// equation gives; with a binding bound on one variable the point is the
// least-squares one of the two equations with that variable on the bound.
// Differential equations are integrated under these methods as under
// NEWTON: the decay dert.c = -k c gives c = c0 exp(-k t).
#include "e2e.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Coefs {
  double a, b, c, d, e, f;
};

struct Point {
  double y1, y2;
};

// The observation's right-hand constants: the equations are
// y1 - b y2 = k1 and y2 - e y1 = k2.
struct Rhs {
  double k1, k2;
};

Rhs rhsof(const Coefs& p, double lag, double x1, double x2) {
  return {p.a + p.c * lag + x1, p.d + p.f * x2};
}

// Both equations held.
Point bothhold(const Coefs& p, const Rhs& k) {
  const double y1 = (k.k1 + p.b * k.k2) / (1.0 - p.b * p.e);
  return {y1, k.k2 + p.e * y1};
}

// Variable `which` (1 or 2) held at v, the other the minimiser of the sum
// of the two squared residuals: the normal equation of one unknown.
Point solveconstrainedleastsquares(const Coefs& p, const Rhs& k, int which, double v) {
  if (which == 1) return {v, (p.b * (v - k.k1) + p.e * v + k.k2) / (1.0 + p.b * p.b)};
  return {(p.b * v + k.k1 + p.e * (v - k.k2)) / (1.0 + p.e * p.e), v};
}

const char* const kMethods[] = {"interiorpoint", "activeset"};

double tolerance(double v) { return 1e-9 * (1.0 + std::fabs(v)); }

// ---- FORECAST: an actual value fixes its variable, its equation is set
// aside, and the other variable takes the value its equation gives.  The
// constrained solve once moved a fixed variable's equation into the
// objective's derivatives and ended elsewhere (Y1 3.0851 or 2.66056 where
// the answer is 2.9).

struct ForecastCase {
  const char* name;
  const char* program;  // the model without its SOLVE statement
  const char* options;  // the SOLVE options before the method
  const char* data;     // t, x1, x2, y1, y2
  Coefs coefs;
  bool dynamic;         // the lag is the last solution, else the data's
};

std::vector<ForecastCase> forecastcases() {
  return {
      {"static, no lags", "parms a 1 b 0.3 d 2 e 0.2;\nid t;\ny1 = a + b*y2 + x1;\ny2 = d + e*y1;\n", "forecast",
       "t,x1,x2,y1,y2\n1,1,0,.,3\n2,2,0,.,.\n3,0.5,0,4,.\n", {1, 0.3, 0, 2, 0.2, 0}, false},
      {"dynamic, twelve rows",
       "parms a 1 b 0.3 c 0.5 d 2 e 0.2 f 0.7;\nid t;\ny1 = a + b*y2 + c*lag(y1) + x1;\ny2 = d + e*y1 + f*x2;\n",
       "forecast dynamic",
       "t,x1,x2,y1,y2\n1,-1.179,0.4,4.0,3.669\n2,-2.294,-0.3,.,.\n3,-0.143,1.1,1.744,.\n4,1.101,0.2,4.203,.\n"
       "5,1.356,-0.9,.,2.496\n6,0.398,0.05,3.714,.\n7,-0.738,0.6,4.145,.\n8,-1.257,-1.4,.,.\n"
       "9,-0.355,0.3,4.697,3.058\n10,-0.41,0.8,6.189,.\n11,0.058,-0.2,.,.\n12,-0.587,1.3,4.16,.\n",
       {1, 0.3, 0.5, 2, 0.2, 0.7}, true},
  };
}

// The FORECAST solution of every row after the first (the first is the
// lags' lead-in when the program has one).
std::vector<Point> forecastreference(const ForecastCase& c, const std::map<std::string, std::vector<double>>& d) {
  const std::vector<double>&x1 = d.at("x1"), &x2 = d.at("x2"), &y1 = d.at("y1"), &y2 = d.at("y2");
  std::vector<Point> out;
  const size_t first = c.coefs.c != 0.0 ? 1 : 0;
  double last = first > 0 ? y1[0] : 0.0;
  for (size_t t = first; t < x1.size(); ++t) {
    const double lag = first == 0 ? 0.0 : c.dynamic ? last : y1[t - 1];
    const Rhs k = rhsof(c.coefs, lag, x1[t], x2[t]);
    Point s;
    if (!std::isnan(y1[t]) && !std::isnan(y2[t])) s = {y1[t], y2[t]};
    else if (!std::isnan(y1[t])) s = {y1[t], k.k2 + c.coefs.e * y1[t]};
    else if (!std::isnan(y2[t])) s = {k.k1 + c.coefs.b * y2[t], y2[t]};
    else s = bothhold(c.coefs, k);
    out.push_back(s);
    last = s.y1;
  }
  return out;
}

TEST(SolveConstrainedLinear, ForecastGivesNewtonsSolution) {
  e2e::Workspace w;
  for (const ForecastCase& c : forecastcases()) {
    w.write("d.csv", c.data);
    const std::vector<Point> want = forecastreference(c, e2e::readcsv(w.dir / "d.csv"));
    std::map<std::string, std::vector<double>> newton;
    for (const char* method : {"newton", "interiorpoint", "activeset"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + method);
      fs::remove(w.dir / "o.csv");
      w.write("p.mdl", std::string(c.program) + "solve y1 y2 / " + c.options + " " + method + " data=d out=o;\n");
      const e2e::Result r = w.run("p.mdl");
      ASSERT_EQ(r.status, 0) << r.err;
      const auto out = e2e::readcsv(w.dir / "o.csv");
      ASSERT_EQ(out.at("Y1").size(), want.size());
      if (newton.empty()) newton = out;
      for (size_t k = 0; k < want.size(); ++k) {
        SCOPED_TRACE("t = " + std::to_string(out.at("t")[k]));
        EXPECT_NEAR(out.at("Y1")[k], want[k].y1, tolerance(want[k].y1));
        EXPECT_NEAR(out.at("Y2")[k], want[k].y2, tolerance(want[k].y2));
        EXPECT_NEAR(out.at("Y1")[k], newton.at("Y1")[k], tolerance(want[k].y1));
        EXPECT_NEAR(out.at("Y2")[k], newton.at("Y2")[k], tolerance(want[k].y2));
      }
    }
  }
}

// ---- a bound that binds: the variable sits on it and the other is the
// least-squares value of the two equations.  The interior point ends a
// little inside a binding bound; the check of its point once stepped from
// there out of the bound and failed the observation ("did not converge"
// with a largest convergence measure of 1e-16), and the run wrote no OUT=.

struct BoundCase {
  const char* name;
  const char* bound;
  int which;     // the bounded variable: 1 or 2
  double value;  // its bound
  bool upper;
};

const char* const kBoundData =
    "t,x1,x2,y1,y2\n1,-1.6367,1.5969,4.3845,2.4222\n2,0.9849,-1.0265,6.3855,3.6509\n"
    "3,-0.0305,0.8540,2.8161,3.6119\n4,1.0814,1.0731,4.5921,1.9581\n5,0.3862,-1.3463,4.2862,2.4367\n";

TEST(SolveConstrainedLinear, ABindingBoundGivesTheLeastSquaresPointOnIt) {
  const BoundCase cases[] = {
      {"an upper bound on y1", "y1 <= 5", 1, 5.0, true},
      {"a lower bound on y1", "y1 >= 4.5", 1, 4.5, false},
      {"an upper bound on y2", "y2 <= 3", 2, 3.0, true},
  };
  const Coefs coefs{1, 0.3, 0.5, 2, 0.2, 0.7};
  e2e::Workspace w;
  w.write("d.csv", kBoundData);
  const auto d = e2e::readcsv(w.dir / "d.csv");
  for (const BoundCase& c : cases) {
    // ---- the reference: the unconstrained solution where it meets the
    // bound, else the bound holds (one bound on a convex objective)
    std::vector<Point> want;
    int binding = 0;
    for (size_t t = 1; t < d.at("t").size(); ++t) {
      const Rhs k = rhsof(coefs, d.at("y1")[t - 1], d.at("x1")[t], d.at("x2")[t]);
      const Point free = bothhold(coefs, k);
      const double v = c.which == 1 ? free.y1 : free.y2;
      const bool meets = c.upper ? v <= c.value : v >= c.value;
      want.push_back(meets ? free : solveconstrainedleastsquares(coefs, k, c.which, c.value));
      binding += meets ? 0 : 1;
    }
    ASSERT_GT(binding, 0) << c.name << ": the bound must bind somewhere";
    ASSERT_LT(binding, static_cast<int>(want.size())) << c.name << ": and not everywhere";
    for (const char* method : kMethods) {
      SCOPED_TRACE(std::string(c.name) + ", " + method);
      fs::remove(w.dir / "o.csv");
      w.write("p.mdl", std::string("parms a 1 b 0.3 c 0.5 d 2 e 0.2 f 0.7;\nid t;\n"
                                   "y1 = a + b*y2 + c*lag(y1) + x1;\ny2 = d + e*y1 + f*x2;\nbounds ") +
                           c.bound + ";\nsolve y1 y2 / static " + method + " maxiter=200 data=d out=o;\n");
      const e2e::Result r = w.run("p.mdl");
      ASSERT_EQ(r.status, 0) << r.err;
      const auto out = e2e::readcsv(w.dir / "o.csv");
      ASSERT_EQ(out.at("Y1").size(), want.size());
      for (size_t k = 0; k < want.size(); ++k) {
        SCOPED_TRACE("t = " + std::to_string(out.at("t")[k]));
        EXPECT_NEAR(out.at("Y1")[k], want[k].y1, tolerance(want[k].y1));
        EXPECT_NEAR(out.at("Y2")[k], want[k].y2, tolerance(want[k].y2));
        // the bound holds at the reported point
        const double v = out.at(c.which == 1 ? "Y1" : "Y2")[k];
        if (c.upper) { EXPECT_LE(v, c.value); }
        else EXPECT_GE(v, c.value);
      }
    }
  }
}

// ---- differential equations: the state c of dert.c = -0.25 c from c = 10
// at time 0 is 10 exp(-0.25 t), alone (the integration determines every
// solved variable) or beside an algebraic y = 2c + x that the solve
// determines, which a bound may hold.  These methods once refused such
// programs ("not available").

struct OdeCase {
  const char* name;
  const char* program;  // the model and its BOUNDS, without the SOLVE
  const char* solve;    // the solved variables
  const char* data;
  double ycap;          // an upper bound on y, or infinity
};

TEST(SolveConstrainedLinear, DifferentialEquationsAreIntegratedAsUnderNewton) {
  const double none = std::numeric_limits<double>::infinity();
  const OdeCase cases[] = {
      {"the state alone", "parms k 0.25;\ndert.c = -k*c;\n", "c", "time,c,x\n0,10,0\n1,.,0\n", none},
      {"a state and an algebraic variable", "parms k 0.25;\ndert.c = -k*c;\ny = 2*c + x;\n", "c y",
       "time,c,x\n0,10,1\n0.5,.,2\n1,.,3\n1.5,.,4\n", none},
      {"the algebraic variable on a bound", "parms k 0.25;\ndert.c = -k*c;\ny = 2*c + x;\nbounds y <= 19;\n",
       "c y", "time,c,x\n0,10,1\n0.5,.,2\n1,.,3\n1.5,.,4\n", 19.0},
  };
  e2e::Workspace w;
  for (const OdeCase& c : cases) {
    w.write("d.csv", c.data);
    const auto d = e2e::readcsv(w.dir / "d.csv");
    std::map<std::string, std::vector<double>> newton;
    for (const char* method : {"newton", "interiorpoint", "activeset"}) {
      if (std::string(method) == "newton" && c.ycap < none) continue;  // NEWTON takes no bounds
      SCOPED_TRACE(std::string(c.name) + ", " + method);
      fs::remove(w.dir / "o.csv");
      w.write("p.mdl", std::string(c.program) + "solve " + c.solve + " / " + method + " data=d out=o;\n");
      const e2e::Result r = w.run("p.mdl");
      ASSERT_EQ(r.status, 0) << r.err;
      const auto out = e2e::readcsv(w.dir / "o.csv");
      ASSERT_EQ(out.at("C").size(), d.at("time").size());
      if (std::string(method) == "newton") newton = out;
      for (size_t k = 0; k < d.at("time").size(); ++k) {
        const double t = d.at("time")[k], want = 10.0 * std::exp(-0.25 * t);
        SCOPED_TRACE("time " + std::to_string(t));
        // the integrator's own tolerance, against the closed form
        EXPECT_NEAR(out.at("C")[k], want, 1e-7 * want);
        if (!newton.empty()) { EXPECT_NEAR(out.at("C")[k], newton.at("C")[k], 1e-10 * want); }
        if (out.count("Y") == 0) continue;
        const double y = std::min(2.0 * out.at("C")[k] + d.at("x")[k], c.ycap);
        EXPECT_NEAR(out.at("Y")[k], y, 1e-9 * std::fabs(y));
        EXPECT_LE(out.at("Y")[k], c.ycap);
      }
    }
  }
}

// A bound on a state that the integration alone determines: the solve
// cannot move the state onto it, so an observation whose integrated value
// misses it is not solved; it must never be reported as a solution.
TEST(SolveConstrainedLinear, AStateThatMissesItsBoundIsNotASolution) {
  e2e::Workspace w;
  w.write("d.csv", "time,c\n0,10\n1,.\n");
  for (const char* method : kMethods) {
    SCOPED_TRACE(method);
    fs::remove(w.dir / "o.csv");
    w.write("p.mdl", std::string("parms k 0.25;\ndert.c = -k*c;\nbounds c >= 8;\nsolve c / ") + method +
                         " data=d out=o;\n");
    const e2e::Result r = w.run("p.mdl");
    EXPECT_NE(r.err.find("are not met at observation 2"), std::string::npos) << r.err;
    if (!fs::exists(w.dir / "o.csv")) continue;
    const auto out = e2e::readcsv(w.dir / "o.csv");
    for (size_t k = 0; k < out.at("C").size(); ++k)
      if (out.at("_ERRORS_")[k] == 0.0) { EXPECT_GE(out.at("C")[k], 8.0) << "row " << k; }
  }
}

}  // namespace
