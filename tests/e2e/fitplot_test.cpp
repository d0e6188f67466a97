// FITPLOT: the residual-plot data of every stage, printed as a table of one
// row per equation and observation (the data's observation number, the
// residual, the predicted and the actual value, the leverage and the weight).
// The rows are checked against least squares and two-stage least squares
// computed here with plain matrix algebra: b = (X'X)^-1 X'y, the predicted
// value Xb, the residual y - Xb, the leverage x_t'(X'X)^-1 x_t; for 2SLS b =
// (X'PX)^-1 X'Py with P the projection on the instruments.
#include "e2e.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Matrix = std::vector<std::vector<double>>;
using Vector = std::vector<double>;
using e2e::mul;
using e2e::transpose;

using e2e::mulv;

using e2e::Stream;

// n rows of x, w (exogenous), r (endogenous: its error shares u with y's),
// y = 1 + 0.5 x - 0.8 r + u and y2 = 2 - 0.3 x + v.  Every `hole`-th row
// (from row 4, 0-based) misses y.
std::string dataset(size_t n, uint64_t seed, size_t hole) {
  Stream s{seed};
  std::ostringstream out;
  out.precision(17);
  out << "x,w,r,y,y2\n";
  for (size_t t = 0; t < n; ++t) {
    const double x = 10.0 * s.uniform(), w = s.normal(), u = s.normal();
    const double r = 1.0 + 0.7 * w + 0.2 * x + 0.5 * u + 0.3 * s.normal();
    const double y = 1.0 + 0.5 * x - 0.8 * r + u, y2 = 2.0 - 0.3 * x + s.normal();
    out << x << "," << w << "," << r << ",";
    if (t % hole == 4) out << ".";
    else out << y;
    out << "," << y2 << "\n";
  }
  return out.str();
}

// What one equation's rows must hold, over the rows of the data that the fit
// uses (observation numbers from 1).
struct Expected {
  std::vector<double> obs, resid, pred, actual, leverage;
};

// The fit of y on the columns `regs` (the intercept first) by least squares,
// or by 2SLS with the columns `insts` as instruments (with the intercept).
Expected closedform(const std::map<std::string, Vector>& d, const std::string& dep,
                    const std::vector<std::string>& regs, const std::vector<std::string>& insts = {}) {
  Matrix x, z;
  Vector y;
  Expected want;
  for (size_t t = 0; t < d.at("y").size(); ++t) {
    if (std::isnan(d.at("y")[t])) continue;  // the observation is dropped for every equation
    Vector row{1.0}, zrow{1.0};
    for (const std::string& v : regs) row.push_back(d.at(v)[t]);
    for (const std::string& v : insts) zrow.push_back(d.at(v)[t]);
    x.push_back(row);
    z.push_back(zrow);
    y.push_back(d.at(dep)[t]);
    want.obs.push_back(double(t + 1));
  }
  Matrix xp = x;  // the regressors, or their projection on the instruments
  if (!insts.empty()) {
    const Matrix zt = transpose(z);
    xp = mul(mul(z, e2e::inverse(mul(zt, z))), mul(zt, x));
  }
  const Matrix xpt = transpose(xp);
  const Matrix bread = e2e::inverse(mul(xpt, x));
  const Vector b = mulv(bread, mulv(xpt, y));
  for (size_t t = 0; t < y.size(); ++t) {
    double p = 0.0, h = 0.0;
    for (size_t j = 0; j < b.size(); ++j) p += x[t][j] * b[j];
    const Vector bx = mulv(bread, x[t]);
    for (size_t j = 0; j < b.size(); ++j) h += x[t][j] * bx[j];
    want.pred.push_back(p);
    want.actual.push_back(y[t]);
    want.resid.push_back(y[t] - p);
    want.leverage.push_back(h);
  }
  return want;
}

void expectnear(double got, double want, double tol, const std::string& what) {
  EXPECT_NEAR(got, want, tol * std::max(1.0, std::fabs(want))) << what;
}

// The rows of equation `eq` in the plot table `t` against `want`.
void expectrows(const e2e::Table& t, const std::string& eq, const Expected& want, bool leverage) {
  // The equation's column (after the BY values, in a table of a BY group).
  const size_t eqcol = std::find(t.header.begin(), t.header.end(), "Equation") - t.header.begin();
  ASSERT_LT(eqcol, t.header.size());
  std::vector<size_t> rows;
  for (size_t i = 0; i < t.rows.size(); ++i)
    if (t.rows[i].size() > eqcol && t.rows[i][eqcol] == eq) rows.push_back(i);
  ASSERT_EQ(rows.size(), want.obs.size()) << eq;
  for (size_t k = 0; k < rows.size(); ++k) {
    const size_t i = rows[k];
    const std::string what = eq + " observation " + std::to_string(want.obs[k]);
    ASSERT_EQ(t.at(i, "Obs"), want.obs[k]) << what;
    expectnear(t.at(i, "Residual"), want.resid[k], 1e-9, what + " residual");
    expectnear(t.at(i, "Predicted"), want.pred[k], 1e-9, what + " predicted");
    EXPECT_EQ(t.at(i, "Actual"), want.actual[k]) << what;
    if (leverage) expectnear(t.at(i, "Leverage"), want.leverage[k], 1e-9, what + " leverage");
    EXPECT_EQ(t.at(i, "Weight"), 1.0) << what;
  }
}

e2e::Result fitplotfit(const e2e::Workspace& ws, const std::string& program, int threads) {
  ws.write("m.mdl", program);
  return ws.run("m.mdl --output csv --threads " + std::to_string(threads));
}

// Two equations by OLS, with rows missing y: every used observation once, in
// the data's order, whatever the number of tasks the rows are dealt to.
TEST(FitPlot, OlsRowsAreTheClosedFormResidualsPredictionsAndLeverages) {
  struct Case {
    const char* name;
    size_t n;
    size_t hole;
    int threads;
  };
  const Case cases[] = {{"15 rows, one task", 15, 100, 1}, {"3000 rows over 4 threads", 3000, 37, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Workspace ws;
    ws.write("d.csv", dataset(c.n, 7, c.hole));
    const auto d = e2e::readcsv(ws.dir / "d.csv");
    const e2e::Result r =
        fitplotfit(ws, "parms a b c d e;\ny = a + b * x + c * r;\ny2 = d + e * x;\nfit y y2 / data=d fitplot;\n", c.threads);
    ASSERT_EQ(r.status, 0) << r.err;
    const e2e::Table t = e2e::table(r.out, "ResidualPlots OLS 0");
    ASSERT_FALSE(t.rows.empty()) << r.out;
    const std::vector<std::string> header = {"Equation", "Obs", "Residual", "Predicted", "Actual", "Leverage",
                                             "Weight"};
    EXPECT_EQ(t.header, header);
    const Expected y = closedform(d, "y", {"x", "r"});
    const Expected y2 = closedform(d, "y2", {"x"});
    EXPECT_EQ(t.rows.size(), y.obs.size() + y2.obs.size());
    expectrows(t, "Y", y, true);
    expectrows(t, "Y2", y2, true);
  }
}

// OLS then 2SLS in one FIT: each stage keeps its own rows (the first
// stage's are read after the second has written its own).
TEST(FitPlot, EveryStagePrintsItsOwnRows) {
  e2e::Workspace ws;
  ws.write("d.csv", dataset(40, 21, 9));
  const auto d = e2e::readcsv(ws.dir / "d.csv");
  const e2e::Result r = fitplotfit(ws,
                            "parms a b c;\ny = a + b * x + c * r;\ninstruments x w;\n"
                            "fit y / data=d ols 2sls fitplot;\n",
                            2);
  ASSERT_EQ(r.status, 0) << r.err;
  const Expected ols = closedform(d, "y", {"x", "r"});
  const Expected tsls = closedform(d, "y", {"x", "r"}, {"x", "w"});
  expectrows(e2e::table(r.out, "ResidualPlots OLS 0"), "Y", ols, true);
  expectrows(e2e::table(r.out, "ResidualPlots 2SLS 0"), "Y", tsls, false);
  // The two fits differ, so a stage showing the other's rows would fail.
  ASSERT_GT(std::fabs(ols.resid[0] - tsls.resid[0]), 1e-3);
}

// A system stage's leverage is each equation's own, x_t'(X'X)^-1 x_t of its
// regressors (that of the sandwich's bread), whatever the order of the FIT
// list; the equations' rows follow the list.
TEST(FitPlot, SystemLeverageIsEachEquationsOwn) {
  e2e::Workspace ws;
  ws.write("d.csv", dataset(30, 13, 100));
  const auto d = e2e::readcsv(ws.dir / "d.csv");
  const std::map<std::string, Expected> want = {{"Y", closedform(d, "y", {"x", "r"})},
                                                {"Y2", closedform(d, "y2", {"x"})}};
  for (const char* list : {"y y2", "y2 y"}) {
    SCOPED_TRACE(list);
    const e2e::Result r = fitplotfit(
        ws, std::string("parms a b c d e;\ny = a + b * x + c * r;\ny2 = d + e * x;\nfit ") + list + " / data=d sur fitplot;\n",
        1);
    ASSERT_EQ(r.status, 0) << r.err;
    const e2e::Table t = e2e::table(r.out, "ResidualPlots SUR 0");
    ASSERT_EQ(t.rows.size(), want.at("Y").obs.size() + want.at("Y2").obs.size()) << r.out;
    std::map<std::string, size_t> seen;
    for (size_t i = 0; i < t.rows.size(); ++i) {
      const std::string eq = t.rows[i][0];
      ASSERT_EQ(want.count(eq), 1u) << eq;
      const size_t k = seen[eq]++;
      ASSERT_LT(k, want.at(eq).leverage.size()) << eq;
      expectnear(t.at(i, "Leverage"), want.at(eq).leverage[k], 1e-9, eq + " row " + std::to_string(k));
    }
    EXPECT_EQ(t.rows[0][0], std::string(list) == "y y2" ? "Y" : "Y2");
  }
}

// 100 BY groups over 4 threads with at most 64 open files: the groups'
// stages write on in their thread context's files, so the run needs no more
// files than it has sub-tasks; every group's rows are its own regression's.
TEST(FitPlot, ManyGroupsShareTheirContextsFiles) {
  e2e::Workspace ws;
  Stream s{5};
  std::ostringstream data;
  data.precision(17);
  data << "g,x,y\n";
  for (int g = 0; g < 100; ++g)
    for (int t = 0; t < 4; ++t) {
      const double x = 5.0 * s.uniform();
      data << g << "," << x << "," << 1.0 + 2.0 * x + s.normal() << "\n";
    }
  ws.write("d.csv", data.str());
  const auto d = e2e::readcsv(ws.dir / "d.csv");
  ws.write("m.mdl", "parms a b;\ny = a + b * x;\nby g;\nfit y / data=d fitplot;\n");
  const std::string cmd = "cd '" + ws.dir.string() + "' && ulimit -n 64 && " + OMBRIX_CLI +
                          " m.mdl --output csv --threads 4 >stdout.txt 2>stderr.txt";
  ASSERT_EQ(e2e::exitstatus(std::system(cmd.c_str())), 0) << e2e::readfile(ws.dir / "stderr.txt");
  const std::string out = e2e::csvtables(ws.dir, e2e::readfile(ws.dir / "stdout.txt"));
  for (size_t g = 0; g < 100; g += 33) {
    SCOPED_TRACE("group " + std::to_string(g));
    std::map<std::string, Vector> rows;
    for (size_t t = 4 * g; t < 4 * g + 4; ++t)
      for (const char* col : {"x", "y"}) rows[col].push_back(d.at(col)[t]);
    Expected want = closedform(rows, "y", {"x"});
    for (double& obs : want.obs) obs += 4.0 * g;  // the data's own row numbers
    expectrows(e2e::table(out, "ResidualPlots OLS " + std::to_string(g)), "Y", want, true);
  }
  for (int g = 0; g < 100; ++g)
    EXPECT_EQ(e2e::table(out, "ResidualPlots OLS " + std::to_string(g)).rows.size(), 4u) << g;
}

// A stage whose covariance is not least squares' own (FIML with or without
// a variance equation, a general likelihood, GMM) has no leverage: its rows
// print the leverage missing, and the residuals of a single linear equation,
// whose FIML and normal likelihood estimates are those of least squares,
// are the closed form's; every row's residual is its actual less its
// predicted value.
TEST(FitPlot, StagesWithoutLeveragePrintItMissing) {
  e2e::Workspace ws;
  ws.write("d.csv", dataset(25, 17, 100));
  const auto d = e2e::readcsv(ws.dir / "d.csv");
  const Expected ols = closedform(d, "y", {"x", "r"});
  const std::string model = "parms a b c;\ny = a + b * x + c * r;\n";
  struct Case {
    const char* name;
    std::string program, table;
    bool olsresiduals;
  };
  const Case cases[] = {
      {"FIML", model + "fit y / data=d fiml fitplot converge=1e-10;\n", "ResidualPlots FIML 0", true},
      {"FIML of a variance equation", "parms a b c s 1;\ny = a + b * x + c * r;\nh.y = s * exp(0.05 * x);\n"
       "fit y / data=d fiml fitplot;\n", "ResidualPlots FIML 0", false},
      {"a likelihood", "parms a b c s2 1;\ny = a + b * x + c * r;\nbounds s2 > 0;\n"
       "like = 0.5 * log(6.283185307179586 * s2) + 0.5 * resid.y * resid.y / s2;\n"
       "fit y / data=d fitplot converge=1e-10;\n", "ResidualPlots Likelihood 0", true},
      {"GMM", model + "instruments x w;\nfit y / data=d gmm fitplot;\n", "ResidualPlots GMM 0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const e2e::Result r = fitplotfit(ws, c.program, 1);
    ASSERT_EQ(r.status, 0) << r.err;
    const e2e::Table t = e2e::table(r.out, c.table);
    ASSERT_EQ(t.rows.size(), ols.obs.size()) << r.out;
    const size_t lev = std::find(t.header.begin(), t.header.end(), "Leverage") - t.header.begin();
    ASSERT_LT(lev, t.header.size());
    for (size_t i = 0; i < t.rows.size(); ++i) {
      const std::string& cell = t.rows[i][lev];  // a missing value is an empty cell
      EXPECT_TRUE(cell.empty() || cell == ".") << "row " << i << ": " << cell;
      EXPECT_EQ(t.at(i, "Obs"), ols.obs[i]);
      if (c.olsresiduals) expectnear(t.at(i, "Residual"), ols.resid[i], 1e-6, "residual " + std::to_string(i));
      // The residual is the actual less the predicted value, as printed beside
      // it, under a variance equation too (not the residual it standardizes).
      const double act = t.at(i, "Actual"), pred = t.at(i, "Predicted");
      expectnear(t.at(i, "Residual"), act - pred, 1e-7 * std::max(std::fabs(act), std::fabs(pred)) + 1e-9,
                 "actual less predicted " + std::to_string(i));
    }
  }
}

// Without FITPLOT, and with FITPLOT under NOPRINT, no plot table.
TEST(FitPlot, NoTableWithoutTheOptionOrWithoutOutput) {
  for (const char* options : {"", "fitplot noprint"}) {
    SCOPED_TRACE(options);
    e2e::Workspace ws;
    ws.write("d.csv", dataset(20, 3, 100));
    const e2e::Result r =
        fitplotfit(ws, std::string("parms a b c;\ny = a + b * x + c * r;\nfit y / data=d ") + options + ";\n", 1);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("ResidualPlots"), std::string::npos) << r.out;
  }
}

}  // namespace
