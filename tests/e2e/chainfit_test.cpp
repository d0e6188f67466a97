// A chain of many equations that share two parameters,
//   y0 = b * x;  yi = a * y(i-1) + b * x  (i = 1 .. n-1),
// fitted by OLS.  The residuals are linear in (a, b): the estimates are the
// least-squares line of every equation's rows stacked, the regressors of
// equation i being (y(i-1), x) (and (0, x) for the first), computed here from
// the 2 x 2 normal equations.  The chain is long (its cross-products of all
// equations' columns would be large), with few rows and with rows over several
// blocks of observations, at one thread and at four.  OUTS= (which writes
// the whole matrix S of the residuals) changes nothing else a run prints or
// writes, and the S it writes is that of the residuals at the estimates.
// By 2SLS on the instruments (1, x) the estimates are those of the stacked
// rows projected on the instruments, and OUTS= again changes nothing else.
#include "e2e.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace chainfit {

using e2e::Result;
using e2e::Workspace;

constexpr int kEquations = 300;

struct Chain {
  std::vector<double> x;
  std::vector<std::vector<double>> y;  // by equation, then row
  std::string csv;
  std::string program;
  double a = 0.0, b = 0.0;  // the stacked least-squares estimates
};

Chain makechain(int rows, int equations = kEquations) {
  Chain c;
  std::vector<double>& x = c.x;
  std::vector<std::vector<double>>& y = c.y;
  x.assign(rows, 0.0);
  y.assign(equations, std::vector<double>(rows));
  for (int t = 0; t < rows; ++t) {
    x[t] = 1.0 + 0.5 * t + 0.3 * std::sin(1.7 * t);
    for (int i = 0; i < equations; ++i) {
      const double prev = i == 0 ? 0.0 : y[i - 1][t];
      y[i][t] = 0.6 * prev + 1.5 * x[t] + 0.05 * std::sin(0.37 * i + 2.3 * t);
    }
  }
  c.csv = "x";
  for (int i = 0; i < equations; ++i) c.csv += ",y" + std::to_string(i);
  c.csv += "\n";
  char cell[32];
  for (int t = 0; t < rows; ++t) {
    std::snprintf(cell, sizeof cell, "%.17g", x[t]);
    c.csv += cell;
    for (int i = 0; i < equations; ++i) {
      std::snprintf(cell, sizeof cell, ",%.17g", y[i][t]);
      c.csv += cell;
    }
    c.csv += "\n";
  }
  c.program = "parms a 0.5 b 1;\ny0 = b * x;\n";
  for (int i = 1; i < equations; ++i)
    c.program += "y" + std::to_string(i) + " = a * y" + std::to_string(i - 1) + " + b * x;\n";
  c.program += "fit / data=d outest=e;\n";

  // the normal equations of the stacked rows (the cells round-trip exactly)
  double saa = 0.0, sab = 0.0, sbb = 0.0, say = 0.0, sby = 0.0;
  for (int t = 0; t < rows; ++t) {
    const double xt = x[t];
    for (int i = 0; i < equations; ++i) {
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

// The S that OUTS= wrote (s.csv in w) against the residuals of the chain
// at the estimates a and b: S(i, j) = sum_t e_it e_jt / sqrt(d_i d_j), d_i
// each equation's error degrees of freedom, between rows - 2 and rows.
void expectsofresiduals(const Workspace& w, const Chain& c, int n, int rows, double a, double b) {
  std::vector<std::vector<double>> e(n, std::vector<double>(rows));
  for (int i = 0; i < n; ++i)
    for (int t = 0; t < rows; ++t) e[i][t] = c.y[i][t] - (i == 0 ? 0.0 : a * c.y[i - 1][t]) - b * c.x[t];
  auto cross = [&](int i, int j) {
    double sum = 0.0;
    for (int t = 0; t < rows; ++t) sum += e[i][t] * e[j][t];
    return sum;
  };
  const auto s = e2e::readcsv(w.dir / "s.csv");
  std::vector<double> d(n);
  for (int i = 0; i < n; ++i) {
    const std::string name = "Y" + std::to_string(i);
    ASSERT_EQ(s.count(name), 1u) << name;
    ASSERT_EQ(s.at(name).size(), static_cast<size_t>(n)) << name;
    d[i] = cross(i, i) / s.at(name)[i];
    ASSERT_GT(d[i], rows - 2.0) << name;
    ASSERT_LE(d[i], rows) << name;
  }
  int bad = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < i; ++j) {
      const double want = cross(i, j) / std::sqrt(d[i] * d[j]);
      const double got = s.at("Y" + std::to_string(j))[i];
      const double scale = std::sqrt(s.at("Y" + std::to_string(i))[i] * s.at("Y" + std::to_string(j))[j]);
      if (!(std::fabs(got - want) <= 1e-7 * scale) && ++bad <= 5)
        ADD_FAILURE() << "S(" << i << ", " << j << ") = " << got << ", from the residuals " << want;
    }
  EXPECT_EQ(bad, 0);
}

TEST(ChainFit, OutsChangesNothingElseAndWritesTheResidualsS) {
  // A thousand equations over 5 rows, by OLS and ITOLS, and by OLS with a
  // TEST (whose likelihood-ratio refit reweighs the equations): the printed
  // tables and OUTEST= are the same, to the byte, whether OUTS= asks for the
  // whole matrix S or not.
  constexpr int n = 1000, rows = 5;
  Chain c = makechain(rows, n);
  const std::string model = c.program.substr(0, c.program.rfind("fit /"));
  Workspace w;
  w.write("d.csv", c.csv);
  struct Case {
    const char* options;
    const char* after;
  };
  for (const Case k : {Case{"", ""}, Case{" itols", ""}, Case{"", "test a = 0.6 / all;\n"}}) {
    SCOPED_TRACE(std::string("options '") + k.options + "' then '" + k.after + "'");
    std::string printed[2], outest[2];
    for (int outs = 0; outs < 2; ++outs) {
      w.write("p.mdl", model + "fit / data=d outest=e" + k.options + (outs != 0 ? " outs=s" : "") + ";\n" + k.after);
      const Result r = w.run("p.mdl --threads 3");
      ASSERT_EQ(r.status, 0) << r.err;
      printed[outs] = r.out;
      outest[outs] = e2e::readfile(w.dir / "e.csv");
    }
    EXPECT_FALSE(printed[0].empty());
    EXPECT_TRUE(printed[0] == printed[1]) << "the printed tables differ";
    EXPECT_TRUE(outest[0] == outest[1]) << "OUTEST= differs:\n" << outest[0] << "\n" << outest[1];
    if (k.options[0] != '\0' || k.after[0] != '\0') continue;

    // OLS: S(i, j) = sum_t e_it e_jt / sqrt(d_i d_j), e the residuals at the
    // estimates, d_i each equation's error degrees of freedom (rows less a
    // share of the two parameters, so between rows - 2 and rows).
    const auto est = e2e::readcsv(w.dir / "e.csv");
    ASSERT_EQ(est.count("A"), 1u);
    ASSERT_EQ(est.count("B"), 1u);
    const double a = est.at("A")[0], b = est.at("B")[0];
    expectsofresiduals(w, c, n, rows, a, b);
  }
}

TEST(ChainFit, TwoStageOutsChangesNothingElseAndWritesTheResidualsS) {
  // A thousand equations over 5 rows by 2SLS and IT2SLS on the instruments
  // (1, x), and by 2SLS with a TEST (whose refit reweighs the equations):
  // the printed tables, OUTEST= and OUT= are the same, to the byte, whether
  // OUTS= asks for the whole matrix S or not.
  constexpr int n = 1000, rows = 5;
  Chain c = makechain(rows, n);
  const std::string model = c.program.substr(0, c.program.rfind("fit /")) + "instruments x;\n";
  Workspace w;
  w.write("d.csv", c.csv);
  struct Case {
    const char* options;
    const char* after;
  };
  for (const Case k : {Case{" 2sls", ""}, Case{" it2sls", ""}, Case{" 2sls", "test a = 0.6 / all;\n"}}) {
    SCOPED_TRACE(std::string("options '") + k.options + "' then '" + k.after + "'");
    std::string printed[2], outest[2], out[2];
    for (int outs = 0; outs < 2; ++outs) {
      w.write("p.mdl", model + "fit / data=d outest=e out=o outall" + k.options + (outs != 0 ? " outs=s" : "") +
                           ";\n" + k.after);
      const Result r = w.run("p.mdl --threads 3");
      ASSERT_EQ(r.status, 0) << r.err;
      printed[outs] = r.out;
      outest[outs] = e2e::readfile(w.dir / "e.csv");
      out[outs] = e2e::readfile(w.dir / "o.csv");
    }
    EXPECT_FALSE(printed[0].empty());
    EXPECT_FALSE(out[0].empty());
    EXPECT_TRUE(printed[0] == printed[1]) << "the printed tables differ";
    EXPECT_TRUE(outest[0] == outest[1]) << "OUTEST= differs:\n" << outest[0] << "\n" << outest[1];
    EXPECT_TRUE(out[0] == out[1]) << "OUT= differs";
    if (std::string(k.options) != " 2sls" || k.after[0] != '\0') continue;

    // 2SLS: (a, b) minimise sum_i r_i' P r_i, P the projection on (1, x):
    // the normal equations sum_i (Z'X_i)' (Z'Z)^-1 (Z'X_i) (a, b)' =
    // sum_i (Z'X_i)' (Z'Z)^-1 Z'y_i, X_i = (y(i-1), x).
    double zz[3] = {0.0, 0.0, 0.0};  // Z'Z: (1,1), (1,x), (x,x)
    for (int t = 0; t < rows; ++t) {
      zz[0] += 1.0;
      zz[1] += c.x[t];
      zz[2] += c.x[t] * c.x[t];
    }
    const double zdet = zz[0] * zz[2] - zz[1] * zz[1];
    const double zi[3] = {zz[2] / zdet, -zz[1] / zdet, zz[0] / zdet};
    auto form = [&](const double u[2], const double v[2]) {  // u' (Z'Z)^-1 v
      return u[0] * (zi[0] * v[0] + zi[1] * v[1]) + u[1] * (zi[1] * v[0] + zi[2] * v[1]);
    };
    double m[3] = {0.0, 0.0, 0.0}, g[2] = {0.0, 0.0};
    for (int i = 0; i < n; ++i) {
      double za[2] = {0.0, 0.0}, zb[2] = {0.0, 0.0}, zy[2] = {0.0, 0.0};
      for (int t = 0; t < rows; ++t) {
        const double u = i == 0 ? 0.0 : c.y[i - 1][t];
        za[0] += u;
        za[1] += c.x[t] * u;
        zb[0] += c.x[t];
        zb[1] += c.x[t] * c.x[t];
        zy[0] += c.y[i][t];
        zy[1] += c.x[t] * c.y[i][t];
      }
      m[0] += form(za, za);
      m[1] += form(za, zb);
      m[2] += form(zb, zb);
      g[0] += form(za, zy);
      g[1] += form(zb, zy);
    }
    const double det = m[0] * m[2] - m[1] * m[1];
    const double wanta = (m[2] * g[0] - m[1] * g[1]) / det, wantb = (m[0] * g[1] - m[1] * g[0]) / det;
    const auto est = e2e::readcsv(w.dir / "e.csv");
    ASSERT_EQ(est.count("A"), 1u);
    ASSERT_EQ(est.count("B"), 1u);
    const double a = est.at("A")[0], b = est.at("B")[0];
    EXPECT_NEAR(a, wanta, 1e-7 * std::fabs(wanta));
    EXPECT_NEAR(b, wantb, 1e-7 * std::fabs(wantb));

    // S(i, j) = sum_t e_it e_jt / sqrt(d_i d_j), e the residuals at the
    // estimates, d_i between rows - 2 and rows.
    expectsofresiduals(w, c, n, rows, a, b);
  }
}

}  // namespace chainfit
