// TEST and ESTIMATE statements from the command line on the bundled macro
// model: the printed Wald statistic and ESTIMATE row against ordinary least
// squares of the two equations computed here from the data file with plain
// matrix algebra.
#include "e2e.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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
using e2e::split;

// OLS of y on (1, xs) over the given rows: estimates and s^2 (X'X)^-1 with
// the degrees-of-freedom divisor, by Gauss-Jordan elimination.
struct Fit {
  std::vector<double> b;
  std::vector<std::vector<double>> v;
  std::vector<std::vector<double>> xtxinv;
};
Fit ols(const std::map<std::string, std::vector<double>>& d, const std::vector<size_t>& rows, const std::string& y,
        const std::vector<std::string>& xs) {
  const size_t p = xs.size() + 1, n = rows.size();
  auto x = [&](size_t i, size_t a) { return a == 0 ? 1.0 : d.at(xs[a - 1])[rows[i]]; };
  std::vector<std::vector<double>> m(p, std::vector<double>(2 * p, 0.0));
  std::vector<double> xty(p, 0.0);
  for (size_t i = 0; i < n; ++i)
    for (size_t a = 0; a < p; ++a) {
      xty[a] += x(i, a) * d.at(y)[rows[i]];
      for (size_t c = 0; c < p; ++c) m[a][c] += x(i, a) * x(i, c);
    }
  for (size_t a = 0; a < p; ++a) m[a][p + a] = 1.0;
  for (size_t c = 0; c < p; ++c) {
    size_t piv = c;
    for (size_t r = c; r < p; ++r)
      if (std::fabs(m[r][c]) > std::fabs(m[piv][c])) piv = r;
    std::swap(m[c], m[piv]);
    const double dd = m[c][c];
    for (double& e : m[c]) e /= dd;
    for (size_t r = 0; r < p; ++r)
      if (r != c) {
        const double f = m[r][c];
        for (size_t k = 0; k < 2 * p; ++k) m[r][k] -= f * m[c][k];
      }
  }
  Fit fit;
  fit.b.assign(p, 0.0);
  for (size_t a = 0; a < p; ++a)
    for (size_t c = 0; c < p; ++c) fit.b[a] += m[a][p + c] * xty[c];
  double sse = 0.0;
  for (size_t i = 0; i < n; ++i) {
    double e = d.at(y)[rows[i]];
    for (size_t a = 0; a < p; ++a) e -= x(i, a) * fit.b[a];
    sse += e * e;
  }
  const double s2 = sse / static_cast<double>(n - p);
  fit.v.assign(p, std::vector<double>(p));
  fit.xtxinv.assign(p, std::vector<double>(p));
  for (size_t a = 0; a < p; ++a)
    for (size_t c = 0; c < p; ++c) {
      fit.v[a][c] = s2 * m[a][p + c];
      fit.xtxinv[a][c] = m[a][p + c];
    }
  return fit;
}

struct Oracle {
  Fit consump, invest;
  Oracle() {
    const auto d = readcsv(fs::path(OMBRIX_FIXTURES) / "klein.csv");
    const std::vector<std::string> used = {"consump", "corpProf", "corpProfLag", "wages", "invest", "capitalLag",
                                           "privWage", "gnp", "gnpLag", "trend"};
    std::vector<size_t> rows;
    for (size_t i = 0; i < d.at("year").size(); ++i) {
      bool ok = true;
      for (const std::string& v : used) ok = ok && !std::isnan(d.at(v)[i]);
      if (ok) rows.push_back(i);
    }
    consump = ols(d, rows, "consump", {"corpProf", "corpProfLag", "wages"});
    invest = ols(d, rows, "invest", {"corpProf", "corpProfLag", "capitalLag"});
  }
};

struct Workspace {
  fs::path dir;
  Workspace() {
    char tmpl[] = "/tmp/omb2estmtXXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Workspace() { fs::remove_all(dir); }
  // The three behavioural equations of the macro model, each a regression
  // on data-set variables, with the statements after them.
  std::string macromodel(const std::string& statements) const {
    fs::copy_file(fs::path(OMBRIX_FIXTURES) / "klein.csv", dir / "klein.csv", fs::copy_options::overwrite_existing);
    std::ofstream(dir / "klein.mdl") << "parms a0 a1 a2 a3 b0 b1 b2 b3 c0 c1 c2 c3;\n"
                                        "consump = a0 + a1 * corpProf + a2 * corpProfLag + a3 * wages;\n"
                                        "invest = b0 + b1 * corpProf + b2 * corpProfLag + b3 * capitalLag;\n"
                                        "privWage = c0 + c1 * gnp + c2 * gnpLag + c3 * trend;\n"
                                     << statements << "\n";
    return (dir / "klein.mdl").string();
  }
  int run(const std::string& args, std::string* out, std::string* err) const {
    const std::string cmd = "cd '" + dir.string() + "' && " + OMBRIX_CLI + " " + args + " >stdout.txt 2>stderr.txt";
    const int raw = std::system(cmd.c_str());
    *out = readfile(dir / "stdout.txt");
    *err = readfile(dir / "stderr.txt");
    return e2e::exitstatus(raw);
  }
};

const char* const kStatements =
    "test a1 = b1, a2 = 0 / wald;\n"
    "estimate 'sum' a1 + a2, a1 * b1;\n"
    "fit consump invest privWage / ols data=klein;\n";

// Wald statistic of a cross-equation and a single-equation restriction:
// (Rb - r)' (R V R')^-1 (Rb - r) with V block diagonal over the equations.
TEST(OmbrixStatements, WaldStatisticOfTheMacroModel) {
  const Oracle o;
  const double d0 = o.consump.b[1] - o.invest.b[1], d1 = o.consump.b[2];
  const double k00 = o.consump.v[1][1] + o.invest.v[1][1], k01 = o.consump.v[1][2], k11 = o.consump.v[2][2];
  const double wald = (d0 * (k11 * d0 - k01 * d1) + d1 * (-k01 * d0 + k00 * d1)) / (k00 * k11 - k01 * k01);

  Workspace w;
  w.macromodel(kStatements);
  std::string out, err;
  const int status = w.run("klein.mdl --output csv", &out, &err);
  EXPECT_EQ(status, 0) << err;
  const auto parms = e2e::table(out, "ParameterEstimates OLS 0").rows;
  ASSERT_GE(parms.size(), 6u) << out << err;
  EXPECT_NEAR(std::stod(parms[1][1]), o.consump.b[1], 1e-9);  // A1
  const auto tests = e2e::table(out, "TestResults OLS 0").rows;
  ASSERT_EQ(tests.size(), 1u) << out << err;
  EXPECT_EQ(tests[0][0], "Test0");
  EXPECT_EQ(tests[0][1], "Wald");
  EXPECT_NEAR(std::stod(tests[0][2]), wald, 1e-9 * wald);
  EXPECT_NEAR(std::stod(tests[0][3]), std::exp(-wald / 2), 1e-9);  // chi-square, 2 df
}

// A RESTRICT'ed least-squares fit against the closed form
// b_r = b - (X'X)^-1 R' (R (X'X)^-1 R')^-1 (R b - r) of the consumption
// equation; the other equations keep their unrestricted estimates.
TEST(OmbrixStatements, RestrictedLeastSquaresOfTheMacroModel) {
  const Oracle o;
  const std::vector<double> rrow = {0, 1, 1, 0};
  const double r = 0.3;
  double rb = -r, rar = 0.0;
  std::vector<double> air(4, 0.0);
  for (size_t a = 0; a < 4; ++a) {
    rb += rrow[a] * o.consump.b[a];
    for (size_t c = 0; c < 4; ++c) air[a] += o.consump.xtxinv[a][c] * rrow[c];
  }
  for (size_t a = 0; a < 4; ++a) rar += rrow[a] * air[a];

  Workspace w;
  w.macromodel("restrict a1 + a2 = 0.3;\nfit consump invest privWage / ols data=klein;\n");
  std::string out, err;
  const int status = w.run("klein.mdl --output csv", &out, &err);
  EXPECT_EQ(status, 0) << err;
  const auto parms = e2e::table(out, "ParameterEstimates OLS 0").rows;
  ASSERT_GE(parms.size(), 8u) << out << err;
  for (size_t a = 0; a < 4; ++a) {
    SCOPED_TRACE(parms[a][0]);
    EXPECT_NEAR(std::stod(parms[a][1]), o.consump.b[a] - air[a] * rb / rar, 1e-8);
  }
  EXPECT_NEAR(std::stod(parms[1][1]) + std::stod(parms[2][1]), 0.3, 1e-10);
  EXPECT_EQ(parms[1][5], "18");  // the restriction gives the equation a degree of freedom back
  for (size_t a = 0; a < 4; ++a) EXPECT_NEAR(std::stod(parms[4 + a][1]), o.invest.b[a], 1e-8);
}

// A bound that binds: a1 >= 0.25 where least squares gives about 0.19, so the
// estimates are those of least squares restricted to a1 = 0.25.
TEST(OmbrixStatements, BindingBoundOfTheMacroModel) {
  const Oracle o;
  ASSERT_LT(o.consump.b[1], 0.25);
  const double rb = o.consump.b[1] - 0.25, rar = o.consump.xtxinv[1][1];

  Workspace w;
  w.macromodel("bounds a1 >= 0.25;\nfit consump invest privWage / ols data=klein;\n");
  std::string out, err;
  const int status = w.run("klein.mdl --output csv", &out, &err);
  EXPECT_EQ(status, 0) << err;
  const auto parms = e2e::table(out, "ParameterEstimates OLS 0").rows;
  ASSERT_GE(parms.size(), 4u) << out << err;
  for (size_t a = 0; a < 4; ++a) {
    SCOPED_TRACE(parms[a][0]);
    EXPECT_NEAR(std::stod(parms[a][1]), o.consump.b[a] - o.consump.xtxinv[a][1] * rb / rar, 1e-8);
  }
  // A bound that does not bind changes nothing.
  Workspace loose;
  loose.macromodel("bounds 0 <= a1 <= 1;\nfit consump invest privWage / ols data=klein;\n");
  EXPECT_EQ(loose.run("klein.mdl --output csv", &out, &err), 0) << err;
  const auto free = e2e::table(out, "ParameterEstimates OLS 0").rows;
  ASSERT_GE(free.size(), 4u) << out << err;
  for (size_t a = 0; a < 4; ++a) EXPECT_NEAR(std::stod(free[a][1]), o.consump.b[a], 1e-8);
}

// The ESTIMATE rows: values and delta-method standard errors from the same
// least-squares fits (the product's gradient has a1 and b1, from different
// equations whose estimates are uncorrelated under OLS).
TEST(OmbrixStatements, EstimateRowsOfTheMacroModel) {
  const Oracle o;
  const double a1 = o.consump.b[1], a2 = o.consump.b[2], b1 = o.invest.b[1];
  const double sesum = std::sqrt(o.consump.v[1][1] + o.consump.v[2][2] + 2 * o.consump.v[1][2]);
  const double seprod = std::sqrt(b1 * b1 * o.consump.v[1][1] + a1 * a1 * o.invest.v[1][1]);

  Workspace w;
  w.macromodel(kStatements);
  std::string out, err;
  ASSERT_EQ(w.run("klein.mdl --output csv", &out, &err), 0) << err;
  const auto rows = e2e::table(out, "TermEstimates0 OLS 0").rows;
  ASSERT_EQ(rows.size(), 2u) << out;
  EXPECT_EQ(rows[0][0], "sum");
  EXPECT_EQ(rows[1][0], "A1 * B1");
  EXPECT_NEAR(std::stod(rows[0][1]), a1 + a2, 1e-9);
  EXPECT_NEAR(std::stod(rows[0][2]), sesum, 1e-9);
  EXPECT_NEAR(std::stod(rows[1][1]), a1 * b1, 1e-9);
  EXPECT_NEAR(std::stod(rows[1][2]), seprod, 1e-9);
}

}  // namespace
