// A chain of many equations that share two parameters,
//   y0 = b * x;  yi = a * y(i-1) + b * x  (i = 1 .. n-1),
// fitted by OLS.  The residuals are linear in (a, b): the estimates are the
// least-squares line of every equation's rows stacked, the regressors of
// equation i being (y(i-1), x) (and (0, x) for the first), computed here from
// the 2 x 2 normal equations.  The chain is long (its cross-products of all
// equations' columns would be large), with few rows and with rows over several
// blocks of observations, at one thread and at four.
#include "e2e.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace chainfit {

using e2e::Result;
using e2e::Workspace;

constexpr int kEquations = 300;

struct Chain {
  std::string csv;
  std::string program;
  double a = 0.0, b = 0.0;  // the stacked least-squares estimates
};

Chain makechain(int rows) {
  Chain c;
  std::vector<double> x(rows);
  std::vector<std::vector<double>> y(kEquations, std::vector<double>(rows));
  for (int t = 0; t < rows; ++t) {
    x[t] = 1.0 + 0.5 * t + 0.3 * std::sin(1.7 * t);
    for (int i = 0; i < kEquations; ++i) {
      const double prev = i == 0 ? 0.0 : y[i - 1][t];
      y[i][t] = 0.6 * prev + 1.5 * x[t] + 0.05 * std::sin(0.37 * i + 2.3 * t);
    }
  }
  c.csv = "x";
  for (int i = 0; i < kEquations; ++i) c.csv += ",y" + std::to_string(i);
  c.csv += "\n";
  char cell[32];
  for (int t = 0; t < rows; ++t) {
    std::snprintf(cell, sizeof cell, "%.17g", x[t]);
    c.csv += cell;
    for (int i = 0; i < kEquations; ++i) {
      std::snprintf(cell, sizeof cell, ",%.17g", y[i][t]);
      c.csv += cell;
    }
    c.csv += "\n";
  }
  c.program = "parms a 0.5 b 1;\ny0 = b * x;\n";
  for (int i = 1; i < kEquations; ++i)
    c.program += "y" + std::to_string(i) + " = a * y" + std::to_string(i - 1) + " + b * x;\n";
  c.program += "fit / data=d outest=e;\n";

  // the normal equations of the stacked rows (the cells round-trip exactly)
  double saa = 0.0, sab = 0.0, sbb = 0.0, say = 0.0, sby = 0.0;
  for (int t = 0; t < rows; ++t) {
    const double xt = x[t];
    for (int i = 0; i < kEquations; ++i) {
      const double u = i == 0 ? 0.0 : y[i - 1][t];
      saa += u * u;
      sab += u * xt;
      sbb += xt * xt;
      say += u * y[i][t];
      sby += xt * y[i][t];
    }
  }
  const double det = saa * sbb - sab * sab;
  c.a = (sbb * say - sab * sby) / det;
  c.b = (saa * sby - sab * say) / det;
  return c;
}

TEST(ChainFit, OlsOfALongChainIsTheStackedLeastSquaresLine) {
  for (const int rows : {5, 300}) {
    SCOPED_TRACE("rows " + std::to_string(rows));
    const Chain c = makechain(rows);
    Workspace w;
    w.write("d.csv", c.csv);
    w.write("p.mdl", c.program);
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(std::string("threads ") + threads);
      const Result r = w.run(std::string("p.mdl --quiet --threads ") + threads);
      ASSERT_EQ(r.status, 0) << r.err;
      const auto est = e2e::readcsv(w.dir / "e.csv");
      ASSERT_EQ(est.count("A"), 1u);
      ASSERT_EQ(est.count("B"), 1u);
      ASSERT_EQ(est.at("A").size(), 1u);
      EXPECT_NEAR(est.at("A")[0], c.a, 1e-9 * std::fabs(c.a));
      EXPECT_NEAR(est.at("B")[0], c.b, 1e-9 * std::fabs(c.b));
    }
  }
}

}  // namespace chainfit
