// Equations in general form (EQ.name = expression, fitted to make the
// expression zero) from the command line: two such equations for one
// variable fitted by 3SLS under every spelling of the FIT statement, against
// 3SLS computed here with plain matrix algebra; one line written in several
// forms whose constant derivatives are not 1, against least squares in closed
// form; and SOLVE runs of such equations.  A SEIDEL sweep moves a variable
// only through an equation normalized for it, so an equation in general form
// must not count as met because its variable did not change: the run either
// reaches the root (checked against the closed form) or fails, and never
// writes the starting values as a solution.
#include "e2e.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Matrix = std::vector<std::vector<double>>;
using Vector = std::vector<double>;

using e2e::transpose;
using e2e::mul;
Matrix column(const Vector& v) {
  Matrix m(v.size(), Vector(1));
  for (size_t i = 0; i < v.size(); ++i) m[i][0] = v[i];
  return m;
}

// Demand and supply of one good: the quantity q and the price p are both
// determined by the market; income and wealth shift demand, cost shifts
// supply.  The model leaves wealth out of the demand equation, so with the
// instruments 1, income, cost and wealth each equation is over-identified.
struct Market {
  Vector income, cost, wealth, price, quantity;
  size_t n = 0;
};

Market market() {
  Market m;
  m.n = 40;
  for (size_t t = 0; t < m.n; ++t) {
    const double x = static_cast<double>(t);
    const double inc = 50 + 8 * std::sin(0.7 * x), cost = 3 + 1.5 * std::cos(1.3 * x);
    const double wealth = 10 + 3 * std::sin(2.1 * x + 0.4);
    const double u = 0.8 * std::sin(3.7 * x), v = 0.9 * std::cos(5.3 * x + 1);
    // demand q = 20 - p + 0.3 inc + 0.2 wealth + u; supply q = 2 + 1.5 p - 2 cost + v
    const double p = (20 + 0.3 * inc + 0.2 * wealth + u - 2 + 2 * cost - v) / 2.5;
    m.income.push_back(inc);
    m.cost.push_back(cost);
    m.wealth.push_back(wealth);
    m.price.push_back(p);
    m.quantity.push_back(2 + 1.5 * p - 2 * cost + v);
  }
  return m;
}

std::string generalformcsv(const Market& m) {
  std::string out = "income,cost,wealth,price,q\n";
  char line[160];
  for (size_t t = 0; t < m.n; ++t) {
    std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g,%.17g,%.17g\n", m.income[t], m.cost[t], m.wealth[t],
                  m.price[t], m.quantity[t]);
    out += line;
  }
  return out;
}

struct Estimates {
  Vector b, se;
};

// 3SLS: 2SLS equation by equation on the projections of X on Z, S from
// their residuals divided by n - k (both equations have k = 3
// coefficients), then the system estimator and its covariance
// (X'(S^-1 (x) P)X)^-1.
Estimates threestage(const Market& m) {
  const size_t n = m.n, k = 3;
  Matrix z, xd, xs;
  for (size_t t = 0; t < n; ++t) {
    z.push_back({1.0, m.income[t], m.cost[t], m.wealth[t]});
    xd.push_back({1.0, m.price[t], m.income[t]});
    xs.push_back({1.0, m.price[t], m.cost[t]});
  }
  const Matrix zt = transpose(z);
  const Matrix proj = mul(mul(z, e2e::inverse(mul(zt, z))), zt);
  const std::vector<Matrix> x = {xd, xs};
  std::vector<Matrix> xh;
  std::vector<Vector> resid;
  for (const Matrix& xe : x) {
    xh.push_back(mul(proj, xe));
    const Matrix b = mul(e2e::inverse(mul(transpose(xh.back()), xh.back())), mul(transpose(xh.back()), column(m.quantity)));
    Vector r(n);
    for (size_t t = 0; t < n; ++t) {
      r[t] = m.quantity[t];
      for (size_t j = 0; j < k; ++j) r[t] -= xe[t][j] * b[j][0];
    }
    resid.push_back(r);
  }
  Matrix s(2, Vector(2, 0.0));
  for (size_t i = 0; i < 2; ++i)
    for (size_t j = 0; j < 2; ++j)
      for (size_t t = 0; t < n; ++t) s[i][j] += resid[i][t] * resid[j][t] / static_cast<double>(n - k);
  const Matrix si = e2e::inverse(s);
  Matrix a(2 * k, Vector(2 * k, 0.0));
  Vector c(2 * k, 0.0);
  for (size_t i = 0; i < 2; ++i)
    for (size_t j = 0; j < 2; ++j) {
      const Matrix xij = mul(transpose(xh[i]), xh[j]);
      const Matrix xy = mul(transpose(xh[i]), column(m.quantity));
      for (size_t u = 0; u < k; ++u) {
        for (size_t v = 0; v < k; ++v) a[i * k + u][j * k + v] += si[i][j] * xij[u][v];
        c[i * k + u] += si[i][j] * xy[u][0];
      }
    }
  const Matrix ai = e2e::inverse(a);
  Estimates e;
  e.b.assign(2 * k, 0.0);
  for (size_t u = 0; u < 2 * k; ++u)
    for (size_t v = 0; v < 2 * k; ++v) e.b[u] += ai[u][v] * c[v];
  for (size_t u = 0; u < 2 * k; ++u) e.se.push_back(std::sqrt(ai[u][u]));
  return e;
}

// The FIT statement may name general-form equations by the name after EQ.,
// with the prefix, or not at all (every equation of the program): each way
// fits both equations of the one quantity by 3SLS.
TEST(OmbrixGeneralForm, DemandAndSupplyOfOneQuantityBy3sls) {
  const Market m = market();
  const Estimates want = threestage(m);
  const char* fits[] = {"fit demand supply", "fit eq.demand eq.supply", "fit"};
  for (const char* fit : fits) {
    SCOPED_TRACE(fit);
    e2e::Workspace w;
    w.write("m.csv", generalformcsv(m));
    w.write("m.mdl",
            "parms d0 d1 d2 s0 s1 s2;\n"
            "eq.demand = q - (d0 + d1 * price + d2 * income);\n"
            "eq.supply = q - (s0 + s1 * price + s2 * cost);\n"
            "instruments income cost wealth;\n" +
                std::string(fit) + " / 3sls data=m;\n");
    const e2e::Result r = w.run("m.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const e2e::Table t = e2e::table(r.out, "ParameterEstimates 3SLS 0");
    ASSERT_EQ(t.rows.size(), 6u) << r.out;
    const char* names[] = {"D0", "D1", "D2", "S0", "S1", "S2"};
    for (size_t j = 0; j < 6; ++j) {
      EXPECT_EQ(t.rows[j][0], names[j]);
      EXPECT_NEAR(t.at(j, "Estimate"), want.b[j], 1e-8 * (1 + std::fabs(want.b[j]))) << names[j];
      EXPECT_NEAR(t.at(j, "StdErr"), want.se[j], 1e-7 * want.se[j]) << names[j];
    }
  }
}

// FIML of general-form equations that name no endogenous variable (no
// ENDOGENOUS statement): the run ends with an error that names each such
// equation once, whether or not the FIT statement names the equations, and
// beside an equation that has its endogenous variable.
TEST(OmbrixGeneralForm, FimlNamesAnEquationWithoutEndogenousVariablesOnce) {
  const Market m = market();
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> named;
  };
  const std::string demand = "eq.demand = q - (d0 + d1 * price + d2 * income);\n";
  const std::string supply = "eq.supply = q - (s0 + s1 * price + s2 * cost);\n";
  const std::vector<Case> cases = {
      {"both listed", "parms d0 d1 d2 s0 s1 s2;\n" + demand + supply + "fit demand supply / fiml data=m;\n",
       {"EQ.DEMAND", "EQ.SUPPLY"}},
      {"none listed", "parms d0 d1 d2 s0 s1 s2;\n" + demand + supply + "fit / fiml data=m;\n",
       {"EQ.DEMAND", "EQ.SUPPLY"}},
      {"one of three, with 3SLS first",
       "parms d0 d1 d2 s0 s1 s2 w0;\n" + demand + supply + "eq.wealth = wealth - w0 * income;\n" +
           "endogenous q price;\ninstruments income cost wealth;\nfit demand supply wealth / 3sls fiml data=m;\n",
       {"EQ.WEALTH"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Workspace w;
    w.write("m.csv", generalformcsv(m));
    w.write("m.mdl", c.program);
    const e2e::Result r = w.run("m.mdl --output csv");
    EXPECT_NE(r.status, 0);
    for (const std::string& eq : c.named) {
      const std::string note = "The equation " + eq + " depends on no endogenous variable.";
      const size_t first = r.err.find(note);
      EXPECT_NE(first, std::string::npos) << r.err;
      if (first != std::string::npos) {
        EXPECT_EQ(r.err.find(note, first + 1), std::string::npos) << r.err;
      }
    }
  }
}

// A parameter that every equation's mean and every variance equation use is
// named shared once, not again when the variance model is set up.
TEST(OmbrixGeneralForm, ASharedParameterOfTheVarianceIsNamedOnce) {
  const Market m = market();
  for (const char* method : {"ols", "fiml"}) {
    SCOPED_TRACE(method);
    e2e::Workspace w;
    w.write("m.csv", generalformcsv(m));
    w.write("m.mdl",
            "parms d0 d1 d2 s0 s2 v 1 u 1;\n"
            "eq.demand = q - (d0 + d1 * price + d2 * income);\n"
            "eq.supply = q - (s0 + d1 * price + s2 * cost);\n"
            "h.demand = v * exp(d1 * cost / 10);\n"
            "h.supply = u * exp(d1 * income / 100);\n"
            "endogenous q price;\n"
            "fit demand supply / data=m " + std::string(method) + ";\n");
    const e2e::Result r = w.run("m.mdl --output csv");
    const std::string note = "The parameter D1 is shared by all equations.";
    const size_t first = r.err.find(note);
    EXPECT_NE(first, std::string::npos) << r.err;
    if (first != std::string::npos) {
      EXPECT_EQ(r.err.find(note, first + 1), std::string::npos) << r.err;
    }
  }
}

// One line y = alpha + beta x, written so that the derivative of the
// residual by A is a constant other than 1 (-1, 2): A estimates m alpha with
// standard error |m| se(alpha), where alpha, beta and their standard errors
// are least squares in closed form.
TEST(OmbrixGeneralForm, ConstantDerivativesOtherThanOne) {
  const size_t n = 25;
  Vector x, y;
  std::string data = "x,y\n";
  for (size_t t = 0; t < n; ++t) {
    const double xt = 0.4 * static_cast<double>(t) + std::sin(1.7 * static_cast<double>(t));
    const double yt = 3 - 0.7 * xt + 0.5 * std::cos(2.9 * static_cast<double>(t));
    x.push_back(xt);
    y.push_back(yt);
    char line[80];
    std::snprintf(line, sizeof line, "%.17g,%.17g\n", xt, yt);
    data += line;
  }
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t t = 0; t < n; ++t) {
    sx += x[t];
    sy += y[t];
    sxx += x[t] * x[t];
    sxy += x[t] * y[t];
  }
  const double dn = static_cast<double>(n);
  const double beta = (sxy - sx * sy / dn) / (sxx - sx * sx / dn);
  const double alpha = (sy - beta * sx) / dn;
  double sse = 0;
  for (size_t t = 0; t < n; ++t) sse += (y[t] - alpha - beta * x[t]) * (y[t] - alpha - beta * x[t]);
  const double s2 = sse / (dn - 2);
  const double sealpha = std::sqrt(s2 * sxx / (dn * sxx - sx * sx));
  const double sebeta = std::sqrt(s2 * dn / (dn * sxx - sx * sx));
  struct Case {
    const char* program;  // the equation and its FIT statement
    double scale;         // A estimates scale * alpha
  };
  const Case cases[] = {
      {"y = a + b * x;\nfit y", 1.0},
      {"y = b * x - a;\nfit y", -1.0},
      {"y = 2 * a + b * x;\nfit y", 0.5},
      {"eq.line = y - (a + b * x);\nfit line", 1.0},
      {"eq.line = (a + b * x) - y;\nfit line", 1.0},
      {"eq.line = y - b * x + a;\nfit", -1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    e2e::Workspace w;
    w.write("d.csv", data);
    w.write("p.mdl", std::string("parms a b;\n") + c.program + " / ols data=d;\n");
    const e2e::Result r = w.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const e2e::Table t = e2e::table(r.out, "ParameterEstimates OLS 0");
    ASSERT_EQ(t.rows.size(), 2u) << r.out;
    const double a = c.scale * alpha, sea = std::fabs(c.scale) * sealpha;
    EXPECT_NEAR(t.at(0, "Estimate"), a, 1e-9 * (1 + std::fabs(a)));
    EXPECT_NEAR(t.at(0, "StdErr"), sea, 1e-8 * sea);
    EXPECT_NEAR(t.at(1, "Estimate"), beta, 1e-9 * (1 + std::fabs(beta)));
    EXPECT_NEAR(t.at(1, "StdErr"), sebeta, 1e-8 * sebeta);
  }
}

// SEIDEL solves equations in general form: after each sweep of the
// normalized equations a variable whose equation is in general form moves by
// its residual over its derivative, and the observation converges where
// every equation holds.
TEST(SolveGeneralForm, SeidelSolvesGeneralFormEquations) {
  struct Case {
    const char* name;
    const char* data;
    const char* program;  // OUT= is o
    std::vector<std::map<std::string, double>> root;
  };
  // x^2 + y^2 = 4a, xy = 1 near (2, 0.5): x^2 = 2a + sqrt(4a^2 - 1)
  auto pair = [](double a) {
    const double x = std::sqrt(2 * a + std::sqrt(4 * a * a - 1));
    return std::map<std::string, double>{{"X", x}, {"Y", 1 / x}};
  };
  const Case cases[] = {
      {"a residual alone", "c\n2\n-3\n", "endogenous y1;\neq.e1 = y1 - c;\nsolve y1 / seidel data=d out=o;\n",
       {{{"Y1", 2.0}}, {{"Y1", -3.0}}}},
      {"one equation", "x,a\n1,1\n1.5,2\n", "endogenous x;\neq.x = x**2 - 2*a;\nsolve x / seidel data=d out=o;\n",
       {{{"X", std::sqrt(2.0)}}, {{"X", 2.0}}}},
      {"a nonlinear pair", "x,y,a\n2,0.5,1\n1.5,0.7,1\n",
       "endogenous x y;\neq.x = x**2 + y**2 - 4*a;\neq.y = x*y - 1;\nsolve x y / seidel maxiter=200 data=d out=o;\n",
       {pair(1.0), pair(1.0)}},
      {"a normalized equation beside one in general form", "x,y\n1,1\n",
       "endogenous x y;\ny = 1 + 0.5*x;\neq.x = x - 2 - 0.25*y;\nsolve x y / seidel data=d out=o;\n",
       {{{"X", 18.0 / 7.0}, {"Y", 1.0 + 9.0 / 7.0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Workspace ws;
    ws.write("d.csv", c.data);
    ws.write("p.mdl", c.program);
    const e2e::Result r = ws.run("p.mdl --quiet");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto out = e2e::readcsv(ws.dir / "o.csv");
    for (size_t i = 0; i < c.root.size(); ++i)
      for (const auto& [name, want] : c.root[i]) {
        ASSERT_EQ(out.at(name).size(), c.root.size()) << name;
        EXPECT_NEAR(out.at(name)[i], want, 1e-7 * (1 + std::fabs(want))) << name << " observation " << i + 1;
      }
  }
}

TEST(SolveGeneralForm, SeidelNeverPassesAnUnmetGeneralFormEquation) {
  struct Case {
    const char* name;
    const char* data;
    const char* program;  // solves with SEIDEL; OUT= is o
    // the root of each observation, by variable, computed here
    std::vector<std::map<std::string, double>> root;
  };
  const double s2 = std::sqrt(2.0), s4 = 2.0;
  // x^2 + y^2 = 4a, xy = 1: x^2 = 2a + sqrt(4a^2 - 1), y = 1/x (the root
  // near the data's start).
  auto pair = [](double a) {
    const double x = std::sqrt(2 * a + std::sqrt(4 * a * a - 1));
    return std::map<std::string, double>{{"X", x}, {"Y", 1 / x}};
  };
  const Case cases[] = {
      {"one equation", "x,a\n1,1\n1.5,2\n", "endogenous x;\neq.x = x**2 - 2*a;\nsolve x / seidel data=d out=o;\n",
       {{{"X", s2}}, {{"X", s4}}}},
      {"a nonlinear pair", "x,y,a\n2,0.5,1\n1.5,0.7,2\n",
       "endogenous x y;\neq.x = x**2 + y**2 - 4*a;\neq.y = x*y - 1;\nsolve x y / seidel maxiter=200 data=d out=o;\n",
       {pair(1.0), pair(2.0)}},
      // y normalized, x in general form: x = 2 + (1 + x/2)/4, so x = 18/7
      {"a normalized equation beside one in general form", "x,y\n1,1\n",
       "endogenous x y;\ny = 1 + 0.5*x;\neq.x = x - 2 - 0.25*y;\nsolve x y / seidel data=d out=o;\n",
       {{{"X", 18.0 / 7.0}, {"Y", 1.0 + 9.0 / 7.0}}}},
      {"the same, the general-form variable listed last", "x,y\n1,1\n",
       "endogenous x y;\ny = 1 + 0.5*x;\neq.x = x - 2 - 0.25*y;\nsolve y x / seidel data=d out=o;\n",
       {{{"X", 18.0 / 7.0}, {"Y", 1.0 + 9.0 / 7.0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Workspace ws;
    ws.write("d.csv", c.data);
    ws.write("p.mdl", c.program);
    const e2e::Result r = ws.run("p.mdl --quiet");
    // An observation that fails must say so, and leave no solution behind:
    // its solved values are missing, and the run's status says it failed.
    const auto out = e2e::readcsv(ws.dir / "o.csv");
    bool anyfailed = false;
    for (size_t i = 0; i < c.root.size(); ++i)
      for (const auto& [name, want] : c.root[i]) {
        ASSERT_EQ(out.at(name).size(), c.root.size()) << name;
        if (std::isnan(out.at(name)[i])) {
          // the first failure is named; later ones that repeat its error
          // are counted
          if (!anyfailed) {
            EXPECT_NE(r.err.find("observation " + std::to_string(i + 1)), std::string::npos) << r.err;
          }
          anyfailed = true;
          continue;
        }
        EXPECT_NEAR(out.at(name)[i], want, 1e-6 * (1 + std::fabs(want))) << name << " observation " << i + 1;
      }
    EXPECT_EQ(r.status, anyfailed ? 7 : 0) << r.err;
  }
}

}  // namespace
