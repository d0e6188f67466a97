// From the command line: the Durbin-Watson statistics of an estimation, the
// same with any thread count and equal to the textbook formula on least-squares
// residuals computed here; OUTVARS variables that the program computes,
// written to OUT= observation by observation; and TEST statements on a
// parameter that a least-squares stage does not estimate.
#include "e2e.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using e2e::readcsv;
using e2e::readfile;
using Columns = std::map<std::string, std::vector<double>>;

using e2e::Result;
using e2e::Workspace;

// Least squares of y on (1, xs) over the given rows by the normal equations
// (Gauss-Jordan with partial pivoting): the estimates and the residuals.
struct Ols {
  std::vector<double> b, resid;
};
Ols lsresultsols(const Columns& d, const std::vector<size_t>& rows, const std::string& y, const std::vector<std::string>& xs) {
  const size_t p = xs.size() + 1;
  auto x = [&](size_t i, size_t a) { return a == 0 ? 1.0 : d.at(xs[a - 1])[rows[i]]; };
  std::vector<std::vector<double>> m(p, std::vector<double>(p + 1, 0.0));
  for (size_t i = 0; i < rows.size(); ++i)
    for (size_t a = 0; a < p; ++a) {
      for (size_t c = 0; c < p; ++c) m[a][c] += x(i, a) * x(i, c);
      m[a][p] += x(i, a) * d.at(y)[rows[i]];
    }
  e2e::gaussjordan(m);
  Ols o;
  for (size_t a = 0; a < p; ++a) o.b.push_back(m[a][p]);
  for (size_t i = 0; i < rows.size(); ++i) {
    double e = d.at(y)[rows[i]];
    for (size_t a = 0; a < p; ++a) e -= x(i, a) * o.b[a];
    o.resid.push_back(e);
  }
  return o;
}

// An output data set as columns by name; text cells ("OLS") read as NaN.
Columns readoutput(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  const std::vector<std::string> names = e2e::split(line);
  Columns cols;
  while (std::getline(in, line)) {
    const std::vector<std::string> cells = e2e::split(line);
    for (size_t k = 0; k < names.size() && k < cells.size(); ++k) {
      char* end = nullptr;
      const double v = std::strtod(cells[k].c_str(), &end);
      cols[names[k]].push_back(end != cells[k].c_str() && *end == '\0' ? v : std::nan(""));
    }
  }
  return cols;
}

// sum (e_t - e_(t-1))^2 / sum e_t^2 over the residuals in observation order.
double durbinwatson(const std::vector<double>& e) {
  double num = 0.0, den = 0.0;
  for (size_t t = 0; t < e.size(); ++t) {
    den += e[t] * e[t];
    if (t > 0) num += (e[t] - e[t - 1]) * (e[t] - e[t - 1]);
  }
  return num / den;
}

const char* const kMacroModel =
    "parms a0 a1 a2 a3 b0 b1 b2 b3 c0 c1 c2 c3;\n"
    "consump = a0 + a1 * corpProf + a2 * corpProfLag + a3 * wages;\n"
    "invest = b0 + b1 * corpProf + b2 * corpProfLag + b3 * capitalLag;\n"
    "privWage = c0 + c1 * gnp + c2 * gnpLag + c3 * trend;\n";

// The Durbin-Watson column of ResidSummary: with one thread and with eight
// the same text (the lag sums pair every observation with the one before it,
// wherever the observations would otherwise be split among tasks), and equal
// to the formula on the residuals of each equation's own least squares.
TEST(DurbinWatson, MatchesTheFormulaWithAnyThreadCount) {
  const Columns d = readcsv(fs::path(OMBRIX_FIXTURES) / "klein.csv");
  struct Eq {
    std::string name, y;
    std::vector<std::string> xs;
  };
  const std::vector<Eq> eqs = {{"CONSUMP", "consump", {"corpProf", "corpProfLag", "wages"}},
                               {"INVEST", "invest", {"corpProf", "corpProfLag", "capitalLag"}},
                               {"PRIVWAGE", "privWage", {"gnp", "gnpLag", "trend"}}};
  std::vector<size_t> rows;  // the observations where every variable is present
  for (size_t i = 0; i < d.at("year").size(); ++i) {
    bool ok = true;
    for (const Eq& e : eqs) {
      ok = ok && !std::isnan(d.at(e.y)[i]);
      for (const std::string& x : e.xs) ok = ok && !std::isnan(d.at(x)[i]);
    }
    if (ok) rows.push_back(i);
  }
  ASSERT_EQ(rows.size(), 21u);
  std::vector<double> expected;
  for (const Eq& e : eqs) expected.push_back(durbinwatson(lsresultsols(d, rows, e.y, e.xs).resid));
  // The published first-order statistic of the consumption equation.
  EXPECT_NEAR(expected[0], 1.367, 5e-4);

  Workspace w;
  fs::copy_file(fs::path(OMBRIX_FIXTURES) / "klein.csv", w.dir / "klein.csv");
  for (const char* option : {"dw", "dw=2"}) {
    SCOPED_TRACE(option);
    w.write("k.mdl", std::string(kMacroModel) + "fit consump invest privWage / ols " + option + " data=klein;\n");
    std::vector<std::string> printed;
    for (const char* threads : {"1", "8"}) {
      SCOPED_TRACE(threads);
      const Result r = w.run(std::string("k.mdl --output csv --threads ") + threads);
      ASSERT_EQ(r.status, 0) << r.err;
      const e2e::Table t = e2e::table(r.out, "ResidSummary OLS 0");
      ASSERT_EQ(t.rows.size(), 3u) << r.out;
      const size_t col = static_cast<size_t>(std::find(t.header.begin(), t.header.end(), "Durbin") - t.header.begin());
      ASSERT_LT(col, t.header.size()) << r.out;
      std::string text;
      for (size_t e = 0; e < eqs.size(); ++e) {
        EXPECT_EQ(t.rows[e][0], eqs[e].name);
        EXPECT_NEAR(t.at(e, "Durbin"), expected[e], 1e-9 * expected[e]) << eqs[e].name;
        text += t.rows[e][col] + ";";
      }
      printed.push_back(text);
    }
    EXPECT_EQ(printed[0], printed[1]);
  }

  // Without DW= the table has no such column.
  w.write("k.mdl", std::string(kMacroModel) + "fit consump invest privWage / ols data=klein;\n");
  const Result r = w.run("k.mdl --output csv --threads 8");
  ASSERT_EQ(r.status, 0) << r.err;
  const e2e::Table t = e2e::table(r.out, "ResidSummary OLS 0");
  ASSERT_EQ(t.rows.size(), 3u) << r.out;
  EXPECT_EQ(std::find(t.header.begin(), t.header.end(), "Durbin"), t.header.end());
}

// A long series with autocorrelated errors, long enough to be spread over
// several tasks when nothing keeps it in one: the statistic with eight
// threads equals the one with one thread and the formula.
TEST(DurbinWatson, OfALongSeriesKeepsEveryPair) {
  const size_t n = 3000;
  std::ostringstream csv;
  csv.precision(17);
  csv << "y,x\n";
  Columns d;
  double e = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i);
    const double x = 3.0 * std::sin(0.1 * t) + 0.001 * t;
    e = 0.6 * e + std::sin(7.3 * t * t + 1.1);
    d["x"].push_back(x);
    d["y"].push_back(1.0 + 2.0 * x + e);
    csv << d["y"].back() << "," << x << "\n";
  }
  std::vector<size_t> rows(n);
  for (size_t i = 0; i < n; ++i) rows[i] = i;
  const double expected = durbinwatson(lsresultsols(d, rows, "y", {"x"}).resid);

  Workspace w;
  w.write("big.csv", csv.str());
  w.write("b.mdl", "parms a b;\ny = a + b * x;\nfit y / ols dw data=big;\n");
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(threads);
    const Result r = w.run(std::string("b.mdl --output csv --threads ") + threads);
    ASSERT_EQ(r.status, 0) << r.err;
    const e2e::Table t = e2e::table(r.out, "ResidSummary OLS 0");
    ASSERT_EQ(t.rows.size(), 1u) << r.out;
    EXPECT_NEAR(t.at(0, "Durbin"), expected, 1e-9 * expected);
  }
}

// The residuals of y on (1, xs) over every row by modified Gram-Schmidt,
// each column orthogonalized twice: the ill-conditioned columns of the
// employment data leave the normal equations too few digits.
std::vector<double> qrresiduals(const Columns& d, const std::string& y, const std::vector<std::string>& xs) {
  const size_t n = d.at(y).size();
  std::vector<std::vector<double>> q;
  std::vector<std::vector<double>> cols(1, std::vector<double>(n, 1.0));
  for (const std::string& x : xs) cols.push_back(d.at(x));
  for (std::vector<double> v : cols) {
    for (int pass = 0; pass < 2; ++pass)
      for (const std::vector<double>& u : q) {
        const double c = e2e::dot(u, v);
        for (size_t t = 0; t < n; ++t) v[t] -= c * u[t];
      }
    const double norm = std::sqrt(e2e::dot(v, v));
    for (double& e : v) e /= norm;
    q.push_back(v);
  }
  std::vector<double> r = d.at(y);
  for (int pass = 0; pass < 2; ++pass)
    for (const std::vector<double>& u : q) {
      const double c = e2e::dot(u, r);
      for (size_t t = 0; t < n; ++t) r[t] -= c * u[t];
    }
  return r;
}

// DW=n: a table of the generalized statistics of every order l up to n,
// sum (e_t - e_(t-l))^2 / sum e_t^2, against that formula on the employment
// regression's residuals (order 1 is the published 2.5594877).
TEST(DurbinWatson, EveryOrderUpToTheRequest) {
  const Columns d = readcsv(fs::path(OMBRIX_FIXTURES) / "longley.csv");
  const std::vector<double> e = qrresiduals(d, "TOTEMP", {"GNPDEFL", "GNP", "UNEMP", "ARMED", "POP", "YEAR"});
  auto order = [&](size_t l) {
    double num = 0.0;
    for (size_t t = l; t < e.size(); ++t) num += (e[t] - e[t - l]) * (e[t] - e[t - l]);
    return num / e2e::dot(e, e);
  };
  ASSERT_NEAR(order(1), 2.5594877, 1e-7);
  Workspace w;
  fs::copy_file(fs::path(OMBRIX_FIXTURES) / "longley.csv", w.dir / "longley.csv");
  w.write("l.mdl",
          "parms b0 b1 b2 b3 b4 b5 b6;\n"
          "totemp = b0 + b1*gnpdefl + b2*gnp + b3*unemp + b4*armed + b5*pop + b6*year;\n"
          "fit totemp / ols dw=3 data=longley;\n");
  const Result r = w.run("l.mdl --output csv");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NEAR(e2e::table(r.out, "ResidSummary OLS 0").at(0, "Durbin"), order(1), 1e-6 * order(1));
  const e2e::Table t = e2e::table(r.out, "DurbinWatson OLS 0");
  ASSERT_EQ(t.rows.size(), 3u) << r.out;
  for (size_t l = 1; l <= 3; ++l) {
    SCOPED_TRACE(l);
    EXPECT_EQ(t.rows[l - 1][0], "TOTEMP");
    EXPECT_EQ(t.at(l - 1, "Lag"), double(l));
    EXPECT_NEAR(t.at(l - 1, "Durbin"), order(l), 1e-6 * order(l));
  }
}

// BY groups: each group's statistic pairs only its own observations, the
// first residual of a group with none of the previous group.
TEST(DurbinWatson, PerByGroup) {
  std::ostringstream csv;
  csv.precision(17);
  csv << "g,y,x\n";
  std::vector<double> expected;
  double e = 0.0;
  for (int g = 1; g <= 2; ++g) {
    Columns d;
    for (int i = 0; i < 50; ++i) {
      const double x = std::sin(0.3 * i) + g;
      e = 0.5 * e + std::sin(3.1 * i * i + g);
      d["x"].push_back(x);
      d["y"].push_back(1.0 + 2.0 * x + e);
      csv << g << "," << d["y"].back() << "," << x << "\n";
    }
    std::vector<size_t> rows(50);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = i;
    expected.push_back(durbinwatson(lsresultsols(d, rows, "y", {"x"}).resid));
  }
  Workspace w;
  w.write("bg.csv", csv.str());
  w.write("bg.mdl", "parms a b;\ny = a + b * x;\nby g;\nfit y / ols dw data=bg;\n");
  const Result r = w.run("bg.mdl --output csv --threads 8");
  ASSERT_EQ(r.status, 0) << r.err;
  for (int g = 0; g < 2; ++g) {
    SCOPED_TRACE(g);
    const e2e::Table t = e2e::table(r.out, "ResidSummary OLS " + std::to_string(g));
    ASSERT_EQ(t.rows.size(), 1u) << r.out;
    EXPECT_NEAR(t.at(0, "Durbin"), expected[static_cast<size_t>(g)], 1e-9 * expected[static_cast<size_t>(g)]);
  }
}

// OUTVARS names variables the program computes, not data: each OUT= row
// carries their values at that observation, one with the data alone (2x) and
// one with the final estimates (the fitted line), with one and eight threads.
TEST(OutVariables, OutvarsComputedByTheProgramReachOut) {
  const size_t n = 40;
  std::ostringstream csv;
  csv.precision(17);
  csv << "y,x\n";
  Columns d;
  for (size_t i = 0; i < n; ++i) {
    const double x = 0.25 * static_cast<double>(i);
    const double y = 1.0 + 2.0 * x + std::sin(3.0 * static_cast<double>(i));
    d["x"].push_back(x);
    d["y"].push_back(y);
    csv << y << "," << x << "\n";
  }
  std::vector<size_t> rows(n);
  for (size_t i = 0; i < n; ++i) rows[i] = i;
  const Ols o = lsresultsols(d, rows, "y", {"x"});

  Workspace w;
  w.write("d.csv", csv.str());
  w.write("p.mdl",
          "parms a b;\n"
          "twox = 2 * x;\n"
          "fitted = a + b * x;\n"
          "y = a + b * x;\n"
          "outvars twox Fitted;\n"
          "fit y / ols data=d out=o;\n");
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(threads);
    fs::remove(w.dir / "o.csv");
    const Result r = w.run(std::string("p.mdl --quiet --threads ") + threads);
    ASSERT_EQ(r.status, 0) << r.err;
    const Columns out = readoutput(w.dir / "o.csv");
    ASSERT_TRUE(out.count("TWOX") == 1 && out.count("FITTED") == 1 && out.count("X") == 1 && out.count("Y") == 1)
        << readfile(w.dir / "o.csv");
    ASSERT_EQ(out.at("TWOX").size(), n);
    for (size_t i = 0; i < n; ++i) {
      SCOPED_TRACE(i);
      const double x = out.at("X")[i];
      EXPECT_EQ(x, d.at("x")[i]);
      EXPECT_EQ(out.at("TWOX")[i], 2.0 * x);
      EXPECT_NEAR(out.at("FITTED")[i], o.b[0] + o.b[1] * x, 1e-9);
      // The residual row: actual less the fitted value.
      EXPECT_NEAR(out.at("Y")[i], o.resid[i], 1e-9);
    }
  }
}

// EXOGENOUS variables are OUT= columns too, each observation's value, also
// those that the program computes and the data do not hold; a data variable
// named there keeps its one column.
TEST(OutVariables, ExogenousVariablesAreOutColumns) {
  std::ostringstream csv;
  csv.precision(17);
  csv << "y,x\n";
  const size_t n = 30;
  std::vector<double> xs;
  for (size_t i = 0; i < n; ++i) {
    const double x = 0.1 * static_cast<double>(i) - 1.0;
    xs.push_back(x);
    csv << 0.5 + 1.5 * x * x + 0.3 * std::cos(2.0 * static_cast<double>(i)) << "," << x << "\n";
  }
  Workspace w;
  w.write("d.csv", csv.str());
  w.write("p.mdl",
          "parms a b;\n"
          "xsq = x * x;\n"
          "y = a + b * xsq;\n"
          "exogenous xsq x;\n"
          "fit y / ols data=d out=o;\n");
  const Result r = w.run("p.mdl --quiet --threads 3");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = readfile(w.dir / "o.csv");
  const std::vector<std::string> header = e2e::split(text.substr(0, text.find('\n')));
  EXPECT_EQ(std::count(header.begin(), header.end(), "X"), 1) << text;
  const Columns out = readoutput(w.dir / "o.csv");
  ASSERT_EQ(out.count("XSQ"), 1u) << text;
  ASSERT_EQ(out.at("XSQ").size(), n);
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out.at("X")[i], xs[i]);
    EXPECT_EQ(out.at("XSQ")[i], xs[i] * xs[i]);
  }
}

// A TEST that names a parameter of the variance model, which least squares
// does not estimate with the mean parameters: a warning per statement, all its
// requested statistics missing, whatever kind of test it asks for; a TEST of
// the mean parameters alone is computed as before.
TEST(TestStatements, TestOnAParameterLeastSquaresHoldsFixed) {
  std::ostringstream csv;
  csv.precision(17);
  csv << "y,x,z\n";
  for (int i = 0; i < 60; ++i) {
    const double x = std::fmod(0.37 * i, 4.0), z = std::fmod(0.53 * i, 2.0);
    csv << 1.0 + 2.0 * x + std::exp(0.2 * z) * std::sin(1.7 * i) << "," << x << "," << z << "\n";
  }
  Workspace w;
  w.write("lin.csv", csv.str());
  w.write("h.mdl",
          "parms a 0 b 0 c 0 d 0;\n"
          "y = a + b * x;\n"
          "h.y = exp(c + d * z);\n"
          "test d = 0 / wald;\n"
          "test d = 0, b = 2 / lr;\n"
          "test c = d / lm;\n"
          "test b = 2 / wald;\n"
          "fit y / ols data=lin;\n");
  const Result r = w.run("h.mdl --output csv --threads 2");
  ASSERT_EQ(r.status, 0) << r.err;
  const e2e::Table t = e2e::table(r.out, "TestResults OLS 0");
  ASSERT_EQ(t.rows.size(), 4u) << r.out;
  struct Case {
    const char* name;
    bool held;
  };
  const Case cases[] = {{"Test0", true}, {"Test1", true}, {"Test2", true}, {"Test3", false}};
  for (size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(cases[k].name);
    EXPECT_EQ(t.rows[k][0], cases[k].name);
    const std::string warning = std::string(cases[k].name) + " involves a parameter held fixed by OLS";
    EXPECT_EQ(r.err.find(warning) != std::string::npos, cases[k].held) << r.err;
    if (cases[k].held) {
      EXPECT_EQ(t.rows[k][2], "");  // missing: an empty cell
    } else {
      const double wald = std::stod(t.rows[k][2]);
      EXPECT_TRUE(std::isfinite(wald) && wald >= 0.0) << t.rows[k][2];
    }
  }
}

}  // namespace
