// From the command line: the same data in other units.  A regression whose
// variables are measured in small units (residual variances far below 1e-12)
// has standard errors like any other, an iterated system converges to the
// same estimates whatever the units, and a variable that varies little about
// a large mean keeps the digits of its R-square; the closed forms are
// computed here with plain matrix algebra.
#include "e2e.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Matrix = std::vector<std::vector<double>>;

// Rows of (x1, x2, y1, y2): two regressions on their own variable with
// correlated errors, every value times `unit`, written to full precision and
// read back as the program reads them.
struct UnitsData {
  std::vector<double> x1, x2, y1, y2;
  std::string csv = "x1,x2,y1,y2\n";
  explicit UnitsData(double unit) {
    e2e::Stream s{20261215u};
    for (int i = 0; i < 30; ++i) {
      const double a = s.normal(), b = s.normal(), u = s.normal(), v = 0.6 * u + 0.8 * s.normal();
      char row[200];
      std::snprintf(row, sizeof row, "%.17g,%.17g,%.17g,%.17g\n", a, b, unit * (1.0 + 2.0 * a + 0.3 * u),
                    unit * (-1.0 + 0.5 * b + 0.3 * v));
      csv += row;
      double c[4];
      std::sscanf(row, "%lf,%lf,%lf,%lf", &c[0], &c[1], &c[2], &c[3]);
      x1.push_back(c[0]);
      x2.push_back(c[1]);
      y1.push_back(c[2]);
      y2.push_back(c[3]);
    }
  }
  size_t n() const { return y1.size(); }
};

// The estimates and standard errors of a system fitted by generalized least
// squares with the equations' covariance S: X'(S^-1 x I)X b = X'(S^-1 x I)y.
struct Gls {
  std::vector<double> b, se;
};
Gls unitsgls(const UnitsData& d, const Matrix& s) {
  const Matrix si = e2e::inverse(s);
  const size_t n = d.n();
  // Column k of the stacked design for equation e at row i.
  auto design = [&](int e, size_t i, int k) {
    if (k / 2 != e) return 0.0;
    return k % 2 == 0 ? 1.0 : (e == 0 ? d.x1[i] : d.x2[i]);
  };
  Matrix a(4, std::vector<double>(5, 0.0));
  for (size_t i = 0; i < n; ++i) {
    const double y[2] = {d.y1[i], d.y2[i]};
    for (int e = 0; e < 2; ++e)
      for (int f = 0; f < 2; ++f)
        for (int k = 0; k < 4; ++k) {
          a[k][4] += design(e, i, k) * si[e][f] * y[f];
          for (int l = 0; l < 4; ++l) a[k][l] += design(e, i, k) * si[e][f] * design(f, i, l);
        }
  }
  Matrix xx(4, std::vector<double>(4));
  for (int k = 0; k < 4; ++k)
    for (int l = 0; l < 4; ++l) xx[k][l] = a[k][l];
  const Matrix cov = e2e::inverse(xx);
  e2e::gaussjordan(a);
  Gls g;
  for (int k = 0; k < 4; ++k) {
    g.b.push_back(a[k][4]);
    g.se.push_back(std::sqrt(cov[k][k]));
  }
  return g;
}

// S from the residuals of estimates b, each equation's degrees of freedom
// n - 2 (VARDEF=DF).
Matrix unitsresidualcov(const UnitsData& d, const std::vector<double>& b) {
  Matrix s(2, std::vector<double>(2, 0.0));
  for (size_t i = 0; i < d.n(); ++i) {
    const double r[2] = {d.y1[i] - b[0] - b[1] * d.x1[i], d.y2[i] - b[2] - b[3] * d.x2[i]};
    for (int e = 0; e < 2; ++e)
      for (int f = 0; f < 2; ++f) s[e][f] += r[e] * r[f] / (double(d.n()) - 2.0);
  }
  return s;
}

TEST(Units, SmallUnitsKeepTheirStandardErrors) {
  // Residual variances of about 1e-15: OLS of one equation, and of the
  // system, against the closed form; every standard error is positive and
  // every estimate has its t value.
  const double unit = 1e-7;
  const UnitsData d(unit);
  e2e::Workspace ws;
  ws.write("d.csv", d.csv);
  ws.write("p.mdl", "parms a1 b1 a2 b2;\ny1 = a1 + b1 * x1;\ny2 = a2 + b2 * x2;\nfit y1 y2 / ols data=d;\n");
  const e2e::Result r = ws.run("p.mdl --output csv");
  ASSERT_EQ(r.status, 0) << r.err;
  const e2e::Table t = e2e::table(r.out, "ParameterEstimates OLS 0");
  ASSERT_EQ(t.rows.size(), 4u) << r.out;
  // OLS is GLS with a diagonal S of the OLS residual variances.
  const Gls first = unitsgls(d, {{1.0, 0.0}, {0.0, 1.0}});
  Matrix s = unitsresidualcov(d, first.b);
  s[0][1] = s[1][0] = 0.0;
  const Gls ols = unitsgls(d, s);
  for (size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(t.rows[k][0]);
    EXPECT_NEAR(t.at(k, "Estimate"), ols.b[k], 1e-9 * unit);
    EXPECT_NEAR(t.at(k, "StdErr"), ols.se[k], 1e-9 * ols.se[k]);
    EXPECT_NEAR(t.at(k, "tValue"), ols.b[k] / ols.se[k], 1e-6 * std::fabs(ols.b[k] / ols.se[k]));
  }
}

TEST(Units, IteratedSystemConvergesAlikeInAnyUnits) {
  // ITSUR after SUR (whose estimates already meet the optimizer's
  // criterion) iterates S to its fixed point under the default CONVERGE=: the
  // same data in other units take the same iterations, so the estimates are
  // those in units of 1 times the unit, and all lie within a hundredth of a
  // standard error of the fixed point computed here.
  struct Case {
    const char* name;
    double unit;
  };
  const Case cases[] = {{"units of 1", 1.0}, {"units of 1e-7", 1e-7}, {"units of 1e+6", 1e6}};
  std::vector<double> inunits;  // the estimates in units of 1
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UnitsData d(c.unit);
    // The fixed point of b -> GLS(S(b)), from OLS.
    Gls g = unitsgls(d, {{1.0, 0.0}, {0.0, 1.0}});
    for (int it = 0; it < 200; ++it) g = unitsgls(d, unitsresidualcov(d, g.b));
    e2e::Workspace ws;
    ws.write("d.csv", d.csv);
    ws.write("p.mdl", "parms a1 b1 a2 b2;\ny1 = a1 + b1 * x1;\ny2 = a2 + b2 * x2;\nfit y1 y2 / sur itsur data=d;\n");
    const e2e::Result r = ws.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const e2e::Table t = e2e::table(r.out, "ParameterEstimates ITSUR 0");
    ASSERT_EQ(t.rows.size(), 4u) << r.out;
    for (size_t k = 0; k < 4; ++k) {
      SCOPED_TRACE(t.rows[k][0]);
      const double b = t.at(k, "Estimate");
      if (inunits.size() < 4) inunits.push_back(b / c.unit);
      EXPECT_NEAR(b / c.unit, inunits[k], 1e-9 * std::fabs(inunits[k]));
      EXPECT_NEAR(b, g.b[k], 0.01 * g.se[k]);
      EXPECT_NEAR(t.at(k, "StdErr"), g.se[k], 0.01 * g.se[k]);
    }
  }
}

TEST(Units, LargeMeanKeepsItsRSquare) {
  // y near 1e8 varying by units: the sum of y^2 is about 1e19 and its
  // rounding alone exceeds the corrected total sum of squares.  With and
  // without weights, at one task and at four, R-square and its adjusted form
  // are those of the deviations from the weighted mean.
  e2e::Stream s{77u};
  std::string csv = "x,w,y\n";
  std::vector<double> x, w, y;
  for (int i = 0; i < 700; ++i) {
    char row[160];
    const double xi = s.normal(), wi = 0.5 + s.uniform();
    std::snprintf(row, sizeof row, "%.17g,%.17g,%.17g\n", xi, wi, 1e8 + 2.0 * xi + 0.3 * s.normal());
    csv += row;
    double c[3];
    std::sscanf(row, "%lf,%lf,%lf", &c[0], &c[1], &c[2]);
    x.push_back(c[0]);
    w.push_back(c[1]);
    y.push_back(c[2]);
  }
  e2e::Workspace ws;
  ws.write("d.csv", csv);
  for (const bool weighted : {false, true}) {
    // The weighted line by its centred cross-products.
    double sw = 0, mx = 0, my = 0;
    for (size_t i = 0; i < y.size(); ++i) {
      const double wi = weighted ? w[i] : 1.0;
      sw += wi;
      mx += wi * x[i];
      my += wi * (y[i] - 1e8);
    }
    mx /= sw;
    my = my / sw + 1e8;
    double sxx = 0, sxy = 0, syy = 0;
    for (size_t i = 0; i < y.size(); ++i) {
      const double wi = weighted ? w[i] : 1.0;
      sxx += wi * (x[i] - mx) * (x[i] - mx);
      sxy += wi * (x[i] - mx) * (y[i] - my);
      syy += wi * (y[i] - my) * (y[i] - my);
    }
    const double slope = sxy / sxx;
    double sse = 0;
    for (size_t i = 0; i < y.size(); ++i) {
      const double r = (y[i] - my) - slope * (x[i] - mx);
      sse += (weighted ? w[i] : 1.0) * r * r;
    }
    const double rsq = 1.0 - sse / syy, n = double(y.size());
    const double adj = 1.0 - (n - 1.0) * (1.0 - rsq) / (n - 2.0);
    std::string previous;
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(std::string(weighted ? "weighted" : "unweighted") + ", threads " + std::to_string(threads));
      ws.write("p.mdl", std::string("parms a b;\ny = a + b * x;\n") + (weighted ? "weight w;\n" : "") +
                            "fit y / data=d threads=" + std::to_string(threads) + ";\n");
      const e2e::Result r = ws.run("p.mdl --output csv");
      ASSERT_EQ(r.status, 0) << r.err;
      const e2e::Table t = e2e::table(r.out, "ResidSummary OLS 0");
      ASSERT_EQ(t.rows.size(), 1u) << r.out;
      EXPECT_NEAR(t.at(0, "RSquare"), rsq, 1e-9);
      EXPECT_NEAR(t.at(0, "AdjRSq"), adj, 1e-9);
      // The same bits at any number of tasks.
      const std::string row = t.rows[0][6] + "," + t.rows[0][7];
      if (!previous.empty()) { EXPECT_EQ(row, previous); }
      previous = row;
    }
  }
}

}  // namespace
