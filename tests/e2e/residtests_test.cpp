// The residual tests of a FIT from the command line: HETERO (White and
// Breusch-Pagan) on the consumption equation of the Klein data against n R^2
// of their auxiliary regressions formed here with plain matrix algebra, and
// NORMAL's per-equation and system rows; bad HETERO statements.
#include "e2e.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Matrix = std::vector<std::vector<double>>;
using Vector = std::vector<double>;
using e2e::mul;
using e2e::transpose;

using e2e::mulv;

// Residuals of the least-squares fit of y on the columns of x.
Vector residtestsresiduals(const Matrix& x, const Vector& y) {
  const Matrix xt = transpose(x);
  const Vector b = mulv(e2e::inverse(mul(xt, x)), mulv(xt, y));
  Vector e(y.size());
  for (size_t t = 0; t < y.size(); ++t) {
    double p = 0.0;
    for (size_t j = 0; j < b.size(); ++j) p += x[t][j] * b[j];
    e[t] = y[t] - p;
  }
  return e;
}

// n R^2 of the regression of y on the columns of z (z holds a constant).
double residtestsnrsquare(const Matrix& z, const Vector& y) {
  const Vector u = residtestsresiduals(z, y);
  double mean = 0.0;
  for (double v : y) mean += v / double(y.size());
  double sse = 0.0, sst = 0.0;
  for (size_t t = 0; t < y.size(); ++t) {
    sse += u[t] * u[t];
    sst += (y[t] - mean) * (y[t] - mean);
  }
  return double(y.size()) * (1.0 - sse / sst);
}

struct ResidtestsKlein {
  Matrix x;   // 1, corpProf, corpProfLag, wages over the rows with every value
  Vector y;   // consump
};
ResidtestsKlein klein() {
  const auto d = e2e::readcsv(fs::path(OMBRIX_EXAMPLES) / "klein" / "klein.csv");
  ResidtestsKlein k;
  for (size_t t = 0; t < d.at("consump").size(); ++t) {
    const double a = d.at("corpProf")[t], b = d.at("corpProfLag")[t], c = d.at("wages")[t];
    if (std::isnan(a) || std::isnan(b) || std::isnan(c) || std::isnan(d.at("consump")[t])) continue;
    k.x.push_back({1.0, a, b, c});
    k.y.push_back(d.at("consump")[t]);
  }
  return k;
}

struct ResidtestsFitRun {
  e2e::Result result;
};
ResidtestsFitRun residtestsfit(const e2e::Workspace& ws, const std::string& statements, const std::string& options) {
  ws.write("m.mdl", "parms a0 a1 a2 a3;\nconsump = a0 + a1 * corpProf + a2 * corpProfLag + a3 * wages;\n" +
                        statements + "fit consump / data=klein " + options + ";\n");
  return ResidtestsFitRun{ws.run("m.mdl --output csv --threads 2")};
}

e2e::Workspace& kleinspace() {
  static e2e::Workspace ws;
  static bool copied = false;
  if (!copied) {
    fs::copy_file(fs::path(OMBRIX_EXAMPLES) / "klein" / "klein.csv", ws.dir / "klein.csv");
    copied = true;
  }
  return ws;
}

TEST(ResidTests, HeteroWhiteAndBreuschPaganAgainstTheirAuxiliaryRegressions) {
  const ResidtestsKlein k = klein();
  const Vector e = residtestsresiduals(k.x, k.y);
  const size_t n = e.size();
  double s2 = 0.0;
  for (double v : e) s2 += v * v / double(n);
  Vector dep(n);
  for (size_t t = 0; t < n; ++t) dep[t] = e[t] * e[t] - s2;
  // White: every product of the four regressors (the intercept among them): 10 columns.
  Matrix white(n);
  for (size_t t = 0; t < n; ++t)
    for (size_t i = 0; i < 4; ++i)
      for (size_t j = 0; j <= i; ++j) white[t].push_back(k.x[t][i] * k.x[t][j]);
  ASSERT_EQ(white[0].size(), 10u);
  // Breusch-Pagan on corpProf and wages, with a constant.
  Matrix bp(n);
  for (size_t t = 0; t < n; ++t) bp[t] = {1.0, k.x[t][1], k.x[t][3]};
  const double wantwhite = residtestsnrsquare(white, dep), wantbp = residtestsnrsquare(bp, dep);

  const ResidtestsFitRun r = residtestsfit(kleinspace(), "hetero;\nhetero corpProf wages / bp;\n", "");
  ASSERT_EQ(r.result.status, 0) << r.result.err;
  const e2e::Table t = e2e::table(r.result.out, "HeteroTest OLS 0");
  ASSERT_EQ(t.rows.size(), 2u) << r.result.out;
  EXPECT_EQ(t.rows[0][0], "CONSUMP");
  EXPECT_EQ(t.rows[1][0], "");
  EXPECT_NEAR(t.at(0, "Statistic"), wantwhite, 1e-8 * wantwhite);
  EXPECT_EQ(t.at(0, "DF"), 9.0);
  EXPECT_NEAR(t.at(1, "Statistic"), wantbp, 1e-8 * wantbp);
  EXPECT_EQ(t.at(1, "DF"), 2.0);
  // Two degrees of freedom: the chi-square upper tail is exp(-x / 2).
  EXPECT_NEAR(t.at(1, "ProbChiSq"), std::exp(-wantbp / 2.0), 1e-9);
}

TEST(ResidTests, NormalPrintsEveryEquationAndTheSystem) {
  const ResidtestsKlein k = klein();
  const Vector e = residtestsresiduals(k.x, k.y);
  const ResidtestsFitRun r = residtestsfit(kleinspace(), "", "normal");
  ASSERT_EQ(r.result.status, 0) << r.result.err;
  const e2e::Table t = e2e::table(r.result.out, "NormalityTest OLS 0");
  ASSERT_EQ(t.rows.size(), 4u) << r.result.out;
  EXPECT_EQ(t.rows[0][0], "CONSUMP");
  EXPECT_EQ(t.rows[0][1], "Shapiro-Wilk W");
  const double w = t.at(0, "Value");
  EXPECT_GT(w, 0.0);
  EXPECT_LE(w, 1.0);
  // One equation: the kurtosis statistic is (b2 - 3) / sqrt(24 / N), b2 the
  // mean fourth power of the standardised residuals (variance divisor N).
  const double n = double(e.size());
  double m2 = 0.0, m4 = 0.0;
  for (double v : e) m2 += v * v / n;
  for (double v : e) m4 += v * v * v * v / n;
  const double b2 = m4 / (m2 * m2);
  EXPECT_EQ(t.rows[2][0], "System");
  EXPECT_EQ(t.rows[2][1], "Mardia Kurtosis");
  EXPECT_NEAR(t.at(2, "Value"), (b2 - 3.0) / std::sqrt(24.0 / n), 1e-8);
}

// An equation without an intercept: White's regressors are the products of
// its four columns and a constant added to them, 15 in all.
TEST(ResidTests, WhiteAddsTheConstantToAnEquationWithoutIntercept) {
  const auto d = e2e::readcsv(fs::path(OMBRIX_EXAMPLES) / "klein" / "klein.csv");
  Matrix x;
  Vector y;
  for (size_t t = 0; t < d.at("consump").size(); ++t) {
    const double a = d.at("corpProf")[t], b = d.at("corpProfLag")[t], c = d.at("wages")[t], tr = d.at("trend")[t];
    if (std::isnan(b)) continue;
    x.push_back({a, b, c, tr});
    y.push_back(d.at("consump")[t]);
  }
  const Vector e = residtestsresiduals(x, y);
  const size_t n = e.size();
  double s2 = 0.0;
  for (double v : e) s2 += v * v / double(n);
  Vector dep(n);
  Matrix z(n);
  for (size_t t = 0; t < n; ++t) {
    dep[t] = e[t] * e[t] - s2;
    Vector r = x[t];
    r.push_back(1.0);
    for (size_t i = 0; i < r.size(); ++i)
      for (size_t j = 0; j <= i; ++j) z[t].push_back(r[i] * r[j]);
  }
  ASSERT_EQ(z[0].size(), 15u);
  const double want = residtestsnrsquare(z, dep);
  // FIML of one linear equation has the least-squares estimates: its test
  // (on the stage's least-squares equations) is the same.
  for (const char* method : {"ols", "fiml"}) {
    SCOPED_TRACE(method);
    e2e::Workspace& ws = kleinspace();
    ws.write("m.mdl", std::string("parms a1 a2 a3 a4;\nendogenous consump;\n"
                                  "consump = a1 * corpProf + a2 * corpProfLag + a3 * wages + a4 * trend;\n"
                                  "hetero;\nfit consump / data=klein ") + method + ";\n");
    const e2e::Result r = ws.run("m.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string stage = method;
    for (char& ch : stage) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const e2e::Table t = e2e::table(r.out, "HeteroTest " + stage + " 0");
    ASSERT_EQ(t.rows.size(), 1u) << r.out;
    EXPECT_NEAR(t.at(0, "Statistic"), want, 1e-7 * want);
    EXPECT_EQ(t.at(0, "DF"), 14.0);
  }
}

// The methods the Chow tests do not apply to warn and print no ChowTest;
// the other tests still run.
TEST(ResidTests, ChowWithGmmWarnsAndTheOtherTestsRun) {
  e2e::Workspace& ws = kleinspace();
  ws.write("m.mdl", "parms a0 a1 a2 a3;\nconsump = a0 + a1 * corpProf + a2 * corpProfLag + a3 * wages;\n"
                    "instruments govExp taxes govWage trend capitalLag corpProfLag gnpLag;\nhetero;\n"
                    "fit consump / itgmm data=klein chow=10 normal;\n");
  const e2e::Result r = ws.run("m.mdl --output csv");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Chow tests apply to least-squares estimation only; they are not computed for ITGMM."),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("ChowTest"), std::string::npos);
  EXPECT_EQ(e2e::table(r.out, "HeteroTest ITGMM 0").rows.size(), 1u) << r.out;
  EXPECT_EQ(e2e::table(r.out, "NormalityTest ITGMM 0").rows.size(), 4u) << r.out;
}

// Sum of squared residuals of the fit to the rows [from, to) of the data
// (the row of the lag-less first year counted, but not fitted).
struct Part {
  double sse = 0.0;
  size_t used = 0;
};
Part part(size_t from, size_t to) {
  const auto d = e2e::readcsv(fs::path(OMBRIX_EXAMPLES) / "klein" / "klein.csv");
  Matrix x;
  Vector y;
  for (size_t t = from; t < to; ++t) {
    const double a = d.at("corpProf")[t], b = d.at("corpProfLag")[t], c = d.at("wages")[t];
    if (std::isnan(a) || std::isnan(b) || std::isnan(c)) continue;
    x.push_back({1.0, a, b, c});
    y.push_back(d.at("consump")[t]);
  }
  Part p;
  for (double v : residtestsresiduals(x, y)) p.sse += v * v;
  p.used = y.size();
  return p;
}

TEST(ResidTests, ChowAndPredictiveChowAgainstTheSubSampleRegressions) {
  const size_t rows = 22;  // the data's rows, the first without its lags
  const double k = 4.0;
  const Part whole = part(0, rows);
  std::string first;
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    e2e::Workspace& ws = kleinspace();
    ws.write("m.mdl",
             "parms a0 a1 a2 a3;\nconsump = a0 + a1 * corpProf + a2 * corpProfLag + a3 * wages;\n"
             "fit consump / data=klein chow=(8 12 1) pchow=(18 23);\n");
    const e2e::Result r = ws.run("m.mdl --output csv --threads " + std::to_string(threads));
    ASSERT_EQ(r.status, 0) << r.err;
    const e2e::Table t = e2e::table(r.out, "ChowTest OLS 0");
    // Break point 23 has no observation after it: no row.
    ASSERT_EQ(t.rows.size(), 4u) << r.out;
    for (size_t i = 0; i < 2; ++i) {
      const size_t b = i == 0 ? 8 : 12;
      SCOPED_TRACE(b);
      const Part p1 = part(0, b - 1), p2 = part(b - 1, rows);
      const double den = double(p1.used + p2.used) - 2 * k;
      const double f = (whole.sse - p1.sse - p2.sse) / k / ((p1.sse + p2.sse) / den);
      EXPECT_EQ(t.rows[i][0], "Chow");
      EXPECT_EQ(t.at(i, "BreakPoint"), double(b));
      EXPECT_EQ(t.at(i, "NumDF"), k);
      EXPECT_EQ(t.at(i, "DenDF"), den);
      EXPECT_NEAR(t.at(i, "FValue"), f, 1e-7 * f);
    }
    // Break point 1: nothing before it, no statistic.
    EXPECT_EQ(t.at(2, "BreakPoint"), 1.0);
    EXPECT_EQ(t.rows[2][4], "");  // a missing value is an empty CSV field
    EXPECT_EQ(t.at(2, "NumDF"), 0.0);
    // Predictive at 18: the longer first part is fitted, the 5 observations
    // after the break are predicted.
    const Part p1 = part(0, 17), p2 = part(17, rows);
    const double f = (whole.sse - p1.sse) * (double(p1.used) - k) / (p1.sse * double(p2.used));
    EXPECT_EQ(t.rows[3][0], "Predictive Chow");
    EXPECT_EQ(t.at(3, "NumDF"), double(p2.used));
    EXPECT_EQ(t.at(3, "DenDF"), double(p1.used) - k);
    EXPECT_NEAR(t.at(3, "FValue"), f, 1e-7 * f);
    // The same rows whatever the number of threads.
    if (threads == 1) first = r.out.substr(r.out.find("ChowTest OLS 0"));
    else EXPECT_EQ(r.out.substr(r.out.find("ChowTest OLS 0")), first);
  }
}

// COLLIN: the eigenvalues of X'X scaled to a unit diagonal, their condition
// indices sqrt(l1 / lk) and each parameter's variance proportions
// v(j,k)^2 / lk over the sum of them for the parameter.
TEST(ResidTests, CollinAgainstTheEigenvaluesOfTheScaledCrossProducts) {
  const ResidtestsKlein k = klein();
  Matrix xtx = mul(transpose(k.x), k.x);
  const size_t n = xtx.size();
  Matrix scaled(n, Vector(n));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) scaled[i][j] = xtx[i][j] / std::sqrt(xtx[i][i] * xtx[j][j]);
  Vector lambda;
  Matrix v;
  e2e::symeigen(scaled, &lambda, &v);
  e2e::Workspace& ws = kleinspace();
  ws.write("m.mdl", "parms a0 a1 a2 a3;\nconsump = a0 + a1 * corpProf + a2 * corpProfLag + a3 * wages;\n"
                    "fit consump / data=klein collin;\n");
  const e2e::Result r = ws.run("m.mdl --output csv");
  ASSERT_EQ(r.status, 0) << r.err;
  const e2e::Table t = e2e::table(r.out, "CollinDiagnostics OLS 0");
  ASSERT_EQ(t.rows.size(), n) << r.out;
  const char* names[] = {"A0", "A1", "A2", "A3"};
  for (size_t c = 0; c < n; ++c) {
    SCOPED_TRACE(c);
    EXPECT_NEAR(t.at(c, "Eigenvalue"), lambda[c], 1e-9 * lambda[c]);
    EXPECT_NEAR(t.at(c, "Condition"), std::sqrt(lambda[0] / lambda[c]), 1e-8);
    for (size_t j = 0; j < n; ++j) {
      double phi = 0.0;
      for (size_t m = 0; m < n; ++m) phi += v[j][m] * v[j][m] / lambda[m];
      EXPECT_NEAR(t.at(c, names[j]), v[j][c] * v[j][c] / lambda[c] / phi, 1e-8) << names[j];
    }
  }
}

TEST(ResidTests, BadHeteroStatements) {
  struct Case {
    const char* name;
    const char* statement;
    const char* message;
    int status;  // 2: a bad program, found before the run
  };
  const Case cases[] = {
      {"white with variables", "hetero corpProf / white;\n", "m.mdl:3:1: HETERO / WHITE takes no variables", 2},
      {"bp without variables", "hetero / bp;\n", "m.mdl:3:1: HETERO / BP needs the variables", 2},
      {"unknown option", "hetero / squares;\n", "SQUARES is not an option of the HETERO statement", 2},
      {"unknown variable", "hetero nosuch;\n", "m.mdl:3:8: HETERO: the variable NOSUCH is neither", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ResidtestsFitRun r = residtestsfit(kleinspace(), c.statement, "");
    EXPECT_EQ(r.result.status, c.status) << r.result.err;
    EXPECT_NE(r.result.err.find(c.message), std::string::npos) << r.result.err;
    EXPECT_EQ(r.result.out.find("HeteroTest"), std::string::npos);
  }
}

// The heteroscedasticity tests' auxiliary regressions are summed block by
// block like the stage's own sums: their statistics carry the same bits
// whatever the number of threads that deal out the rows.
TEST(ResidTests, HeteroStatisticsAreTheSameAtEveryThreadCount) {
  std::string csv = "x1,x2,y\n";
  for (int i = 0; i < 20000; ++i) {
    const double x1 = std::sin(0.37 * i), x2 = std::cos(1.7 * i + 0.2);
    const double y = 1.0 + 2.0 * x1 - x2 + (1.0 + std::fabs(x1)) * std::sin(3.3 * i + 0.5);
    char line[96];
    std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g\n", x1, x2, y);
    csv += line;
  }
  e2e::Workspace ws;
  ws.write("big.csv", csv);
  ws.write("h.mdl", "parms a b c;\ny = a + b * x1 + c * x2;\nhetero;\nhetero x1 x2 / bp;\nfit y / data=big;\n");
  std::string first;
  for (const char* threads : {"1", "3", "8"}) {
    SCOPED_TRACE(threads);
    const e2e::Result r = ws.run(std::string("h.mdl --output csv --threads ") + threads);
    ASSERT_EQ(r.status, 0) << r.err;
    const e2e::Table t = e2e::table(r.out, "HeteroTest OLS 0");
    ASSERT_EQ(t.rows.size(), 2u) << r.out;
    std::string shown;
    for (const auto& row : t.rows)
      for (const auto& v : row) shown += v + "|";
    if (first.empty()) first = shown;
    else EXPECT_EQ(shown, first);
  }
}

// NORMAL on 1,000 rows of two equations: every row of the table, the system
// statistics' sums over all pairs of rows among them, has the same digits
// whatever the number of tasks the rows are dealt to.
TEST(ResidTests, NormalityStatisticsAreTheSameAtEveryThreadCount) {
  e2e::Stream s{4242};
  std::ostringstream csv;
  csv.precision(17);
  csv << "x,y,y2\n";
  for (int i = 0; i < 1000; ++i) {
    const double x = 10.0 * s.uniform();
    csv << x << "," << 1.0 + 0.5 * x + s.normal() << "," << 2.0 - 0.3 * x + s.normal() * (1.0 + 0.1 * x) << "\n";
  }
  e2e::Workspace ws;
  ws.write("n.csv", csv.str());
  ws.write("n.mdl", "parms a b c d;\ny = a + b * x;\ny2 = c + d * x;\nfit y y2 / data=n normal;\n");
  std::string first;
  for (const char* threads : {"1", "2", "4", "8"}) {
    SCOPED_TRACE(threads);
    const e2e::Result r = ws.run(std::string("n.mdl --output csv --threads ") + threads);
    ASSERT_EQ(r.status, 0) << r.err;
    const e2e::Table t = e2e::table(r.out, "NormalityTest OLS 0");
    ASSERT_EQ(t.rows.size(), 5u) << r.out;
    std::string shown;
    for (const auto& row : t.rows)
      for (const auto& v : row) shown += v + "|";
    if (first.empty()) first = shown;
    else EXPECT_EQ(shown, first);
  }
}

// One equation whose residuals are constant (its dependent is): it has no
// statistic, with a note that says why, and every other equation has the
// one it has when it is fitted alone.
TEST(ResidTests, ConstantResidualsLeaveTheOtherEquationsTheirOwnNormalityTest) {
  e2e::Stream s{77};
  std::ostringstream csv;
  csv.precision(17);
  csv << "x,y,k\n";
  for (int i = 0; i < 60; ++i) {
    const double x = 10.0 * s.uniform();
    csv << x << "," << 1.0 + 0.5 * x + s.normal() << ",3.25\n";
  }
  e2e::Workspace ws;
  ws.write("n.csv", csv.str());
  ws.write("alone.mdl", "parms a b;\ny = a + b * x;\nfit y / data=n normal;\n");
  ws.write("both.mdl", "parms a b e;\ny = a + b * x;\nk = e;\nfit y k / data=n normal;\n");
  const e2e::Result alone = ws.run("alone.mdl --output csv");
  ASSERT_EQ(alone.status, 0) << alone.err;
  const e2e::Table one = e2e::table(alone.out, "NormalityTest OLS 0");
  ASSERT_GE(one.rows.size(), 1u) << alone.out;
  const double w = one.at(0, "Value"), p = one.at(0, "Prob");
  ASSERT_GT(w, 0.9);  // plainly normal residuals
  ASSERT_GT(p, 0.01);

  const e2e::Result both = ws.run("both.mdl --output csv");
  ASSERT_EQ(both.status, 0) << both.err;
  const e2e::Table t = e2e::table(both.out, "NormalityTest OLS 0");
  ASSERT_EQ(t.rows.size(), 5u) << both.out;
  EXPECT_EQ(t.rows[0][0], "Y");
  EXPECT_NEAR(t.at(0, "Value"), w, 1e-12);
  EXPECT_NEAR(t.at(0, "Prob"), p, 1e-12);
  EXPECT_EQ(t.rows[1][0], "K");
  // missing: an empty cell
  ASSERT_EQ(t.header.size(), 4u);
  EXPECT_EQ(t.rows[1][2], "") << both.out;
  EXPECT_EQ(t.rows[1][3], "") << both.out;
  EXPECT_NE(both.err.find("equation K are constant"), std::string::npos) << both.err;
}

// A line through its points leaves residuals that are rounding noise: their
// normality test and Chow F would be noise over noise, and print as missing
// with notes.  "Zero" is relative to the size of the dependent variable: the
// same line at a scale of 1e6 is exact, while genuine errors at a scale of
// 1e-20 keep their statistics, the Chow F that of the sub-sample fits here.
TEST(ResidTests, AnExactFitHasNoNormalityOrChowStatistics) {
  struct Case {
    const char* name;
    double scale, noise;
    bool exact;
  };
  const Case cases[] = {{"exact at 1e6", 1e6, 0.0, true}, {"noisy at 1e-20", 1e-20, 1.0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Stream s{41};
    Matrix x;
    Vector y;
    std::ostringstream csv;
    csv.precision(17);
    csv << "x,y\n";
    for (int i = 0; i < 50; ++i) {
      const double v = 10.0 * s.uniform();
      x.push_back({1.0, v});
      y.push_back(c.scale * (1.3 + 2.9 * v + c.noise * s.normal()));
      csv << v << "," << y.back() << "\n";
    }
    e2e::Workspace ws;
    ws.write("d.csv", csv.str());
    ws.write("m.mdl", "parms a b;\ny = a + b * x;\nfit y / data=d normal chow=25;\n");
    const e2e::Result r = ws.run("m.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const e2e::Table norm = e2e::table(r.out, "NormalityTest OLS 0");
    const e2e::Table chow = e2e::table(r.out, "ChowTest OLS 0");
    ASSERT_EQ(norm.rows.size(), 4u) << r.out;
    ASSERT_EQ(chow.rows.size(), 1u) << r.out;
    EXPECT_EQ(chow.at(0, "NumDF"), 2.0);
    EXPECT_EQ(chow.at(0, "DenDF"), 46.0);
    const bool noted = r.err.find("equation Y are zero to rounding error") != std::string::npos &&
                       r.err.find("F values of the Chow tests are not computed") != std::string::npos;
    EXPECT_EQ(noted, c.exact) << r.err;
    if (c.exact) {
      // missing: empty cells
      for (const auto& row : norm.rows) {
        EXPECT_EQ(row[2], "") << r.out;
        EXPECT_EQ(row[3], "") << r.out;
      }
      EXPECT_EQ(chow.rows[0][4], "") << r.out;
      EXPECT_EQ(chow.rows[0][5], "") << r.out;
      continue;
    }
    const double w = norm.at(0, "Value");
    EXPECT_GT(w, 0.9);
    EXPECT_LE(w, 1.0);
    double sse = 0, sse1 = 0, sse2 = 0;
    for (double e : residtestsresiduals(x, y)) sse += e * e;
    const Matrix x1(x.begin(), x.begin() + 24), x2(x.begin() + 24, x.end());
    const Vector y1(y.begin(), y.begin() + 24), y2(y.begin() + 24, y.end());
    for (double e : residtestsresiduals(x1, y1)) sse1 += e * e;
    for (double e : residtestsresiduals(x2, y2)) sse2 += e * e;
    const double f = (sse - sse1 - sse2) / 2.0 / ((sse1 + sse2) / 46.0);
    EXPECT_NEAR(chow.at(0, "FValue"), f, 1e-7 * f);
  }
}

// Break points with no observation at or after them print no row; a note
// names them, list by list, with the number of observations.  Break point
// 50 of 50 rows still has one observation after the break.
TEST(ResidTests, ChowBreakPointsBeyondTheDataAreNamedInANote) {
  struct Case {
    const char* options;
    std::vector<double> rows;  // the break points printed
    const char* chow;          // the break points the note on CHOW= names, "" no note
    const char* pchow;         // the same for PCHOW=
  };
  const Case cases[] = {
      {"chow=51 pchow=51", {}, "51", "51"},
      {"chow=(10 51 60) pchow=(51 20)", {10, 20}, "51, 60", "51"},
      {"chow=50 pchow=50", {50, 50}, "", ""},
  };
  e2e::Stream s{5};
  std::ostringstream csv;
  csv.precision(17);
  csv << "x,y\n";
  for (int i = 0; i < 50; ++i) {
    const double v = 10.0 * s.uniform();
    csv << v << "," << 1.0 + 0.5 * v + s.normal() << "\n";
  }
  e2e::Workspace ws;
  ws.write("d.csv", csv.str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    ws.write("m.mdl", std::string("parms a b;\ny = a + b * x;\nfit y / data=d ") + c.options + ";\n");
    const e2e::Result r = ws.run("m.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const e2e::Table t = e2e::table(r.out, "ChowTest OLS 0");
    ASSERT_EQ(t.rows.size(), c.rows.size()) << r.out;
    for (size_t i = 0; i < c.rows.size(); ++i) EXPECT_EQ(t.at(i, "BreakPoint"), c.rows[i]);
    const std::pair<const char*, const char*> notes[] = {{"CHOW", c.chow}, {"PCHOW", c.pchow}};
    for (const auto& [list, points] : notes) {
      const std::string want = "Break points of " + std::string(list) +
                               "= left out of the Chow tests, having no observation at or after them (the data "
                               "have 50 observations): " + points + ".";
      EXPECT_EQ(r.err.find(want) != std::string::npos, *points != '\0') << list << "\n" << r.err;
    }
    if (*c.chow == '\0') { EXPECT_EQ(r.err.find("left out"), std::string::npos) << r.err; }
  }
}

}  // namespace

namespace {

// An equation that fits its data exactly has residuals of rounding size:
// their squares explain nothing, so its heteroscedasticity tests are missing
// with a note that names it, as its Chow and normality tests are; an
// inexact equation beside it keeps its own.
TEST(ResidTests, HeteroOfAnExactFitIsNotComputed) {
  e2e::Workspace ws;
  std::string csv = "x,y,w\n";
  for (int t = 1; t <= 12; ++t) {
    const double x = t, noise = (t % 3 == 0 ? 0.7 : -0.35) * (t % 2 == 0 ? 1.0 : 2.0);
    csv += std::to_string(x) + "," + std::to_string(1.0 + 2.0 * x) + "," + std::to_string(3.0 - x + noise * x) + "\n";
  }
  ws.write("e.csv", csv);
  ws.write("m.mdl", "parms a b c d;\ny = a + b*x;\nw = c + d*x;\nhetero;\nhetero x / bp;\nfit y w / ols data=e;\n");
  const e2e::Result r = ws.run("m.mdl --output csv");
  ASSERT_EQ(r.status, 0) << r.err;
  const e2e::Table t = e2e::table(r.out, "HeteroTest OLS 0");
  ASSERT_EQ(t.rows.size(), 4u) << r.out;
  const size_t stat = static_cast<size_t>(std::find(t.header.begin(), t.header.end(), "Statistic") - t.header.begin());
  ASSERT_LT(stat, t.header.size());
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(t.rows[i][stat], "") << r.out;  // missing
  for (size_t i = 2; i < 4; ++i) EXPECT_GT(t.at(i, "Statistic"), 0.0) << r.out;
  EXPECT_NE(r.err.find("The residuals of equation Y are zero to rounding error: its heteroscedasticity tests are not "
                       "computed."),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("equation W are zero"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// HETERO and NORMAL test the residuals of every method, FIML and GMM among
// them, with no warning; only the Chow tests are refused outside least
// squares.  FIML's White test is n R^2 of the regression of its squared
// residuals (read from OUT=) on the equation's regressors and all their
// products, formed here.
TEST(ResidTests, HeteroAndNormalTestFimlAndGmmResiduals) {
  e2e::Workspace ws;
  fs::copy_file(fs::path(OMBRIX_FIXTURES) / "seams.csv", ws.dir / "d.csv");
  ws.write("m.mdl",
           "parms a0 a1 a2 a3 b0 b1 b2 b3;\ny1 = a0 + a1*x1 + a2*x2 + a3*y2;\ny2 = b0 + b1*z1 + b2*z2 + b3*x1;\n"
           "instruments x1 x2 z1 z2;\nhetero;\n"
           "fit y1 y2 / fiml gmm normal chow=30 data=d out=o outresid converge=1e-10;\n");
  const e2e::Result r = ws.run("m.mdl --output csv");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* stage : {"GMM", "FIML"}) {
    SCOPED_TRACE(stage);
    EXPECT_EQ(e2e::table(r.out, std::string("HeteroTest ") + stage + " 0").rows.size(), 2u) << r.out;
    EXPECT_EQ(e2e::table(r.out, std::string("NormalityTest ") + stage + " 0").rows.size(), 5u) << r.out;
    EXPECT_NE(r.err.find(std::string("they are not computed for ") + stage + "."), std::string::npos) << r.err;
  }
  EXPECT_EQ(r.out.find("ChowTest"), std::string::npos);
  EXPECT_EQ(r.err.find("heteroscedasticity"), std::string::npos) << r.err;

  // ---- FIML's White test of the first equation
  const auto d = e2e::readcsv(ws.dir / "d.csv");
  const auto o = e2e::readcsv(ws.dir / "o.csv");
  const size_t n = d.at("y1").size();
  // the GMM stage's rows, then FIML's
  ASSERT_EQ(o.at("Y1").size(), 2 * n);
  Matrix z;
  Vector e2;
  for (size_t t = 0; t < n; ++t) {
    const Vector x = {1.0, d.at("x1")[t], d.at("x2")[t], d.at("y2")[t]};
    Vector row;
    for (size_t i = 0; i < x.size(); ++i)
      for (size_t j = 0; j <= i; ++j) row.push_back(x[i] * x[j]);
    z.push_back(row);
    e2.push_back(o.at("Y1")[n + t] * o.at("Y1")[n + t]);
  }
  const double want = residtestsnrsquare(z, e2);
  EXPECT_NEAR(e2e::table(r.out, "HeteroTest FIML 0").at(0, "Statistic"), want, 1e-6 * want);
}

}  // namespace
