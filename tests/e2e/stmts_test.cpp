// TEST and ESTIMATE statements from the command line on the bundled macro
// model: the printed Wald statistic and ESTIMATE row against ordinary least
// squares of the two equations computed here from the data file with plain
// matrix algebra.
#include "e2e.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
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
struct StmtsFit {
  double sse = 0.0;
  std::vector<double> b;
  std::vector<std::vector<double>> v;
  std::vector<std::vector<double>> xtxinv;
};
StmtsFit stmtsols(const std::map<std::string, std::vector<double>>& d, const std::vector<size_t>& rows, const std::string& y,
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
  e2e::gaussjordan(m);
  StmtsFit fit;
  fit.b.assign(p, 0.0);
  for (size_t a = 0; a < p; ++a)
    for (size_t c = 0; c < p; ++c) fit.b[a] += m[a][p + c] * xty[c];
  double sse = 0.0;
  for (size_t i = 0; i < n; ++i) {
    double e = d.at(y)[rows[i]];
    for (size_t a = 0; a < p; ++a) e -= x(i, a) * fit.b[a];
    sse += e * e;
  }
  fit.sse = sse;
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
  StmtsFit consump, invest;
  explicit Oracle(double first = -HUGE_VAL, double last = HUGE_VAL) {
    const auto d = readcsv(fs::path(OMBRIX_FIXTURES) / "klein.csv");
    const std::vector<std::string> used = {"consump", "corpProf", "corpProfLag", "wages", "invest", "capitalLag",
                                           "privWage", "gnp", "gnpLag", "trend"};
    std::vector<size_t> rows;
    for (size_t i = 0; i < d.at("year").size(); ++i) {
      bool ok = true;
      for (const std::string& v : used) ok = ok && !std::isnan(d.at(v)[i]);
      ok = ok && d.at("year")[i] >= first && d.at("year")[i] <= last;
      if (ok) rows.push_back(i);
    }
    consump = stmtsols(d, rows, "consump", {"corpProf", "corpProfLag", "wages"});
    invest = stmtsols(d, rows, "invest", {"corpProf", "corpProfLag", "capitalLag"});
  }
};

struct StmtsWorkspace {
  fs::path dir;
  StmtsWorkspace() {
    char tmpl[] = "/tmp/omb2estmtXXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~StmtsWorkspace() { fs::remove_all(dir); }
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
    *out = e2e::readout(dir / "stdout.txt");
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

  StmtsWorkspace w;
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

  StmtsWorkspace w;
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

  StmtsWorkspace w;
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
  StmtsWorkspace loose;
  loose.macromodel("bounds 0 <= a1 <= 1;\nfit consump invest privWage / ols data=klein;\n");
  EXPECT_EQ(loose.run("klein.mdl --output csv", &out, &err), 0) << err;
  const auto free = e2e::table(out, "ParameterEstimates OLS 0").rows;
  ASSERT_GE(free.size(), 4u) << out << err;
  for (size_t a = 0; a < 4; ++a) EXPECT_NEAR(std::stod(free[a][1]), o.consump.b[a], 1e-8);
}

// Bounds that bind, as the optimizer's bound records: each gives least
// squares restricted to one row R b = r of the consumption equation.  A
// strict bound keeps its margin m (1e-8 by default): a1 > c binds at
// a1 - c = m / (1 - m), just inside; a bound between two parameters has one
// term per parameter; a number on either side, negated or not, is a literal.
TEST(OmbrixStatements, BoundRecordsOfTheMacroModel) {
  const Oracle o;
  ASSERT_LT(o.consump.b[1], 0.25);
  ASSERT_GT(o.consump.b[1], o.consump.b[2]);
  const double m = 1e-8;
  struct Case {
    const char* bounds;
    std::vector<double> rrow;
    double r;
  };
  const Case cases[] = {
      {"bounds a1 > 0.25;", {0, 1, 0, 0}, 0.25 + m / (1 - m)},
      {"bounds 0.25 <= a1 < 1;", {0, 1, 0, 0}, 0.25},
      {"bounds a1 <= a2;", {0, 1, -1, 0}, 0.0},
      {"bounds -0.5 < a0, a3 <= 0.7;", {0, 0, 0, 1}, 0.7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bounds);
    double rb = -c.r, rar = 0.0;
    std::vector<double> air(4, 0.0);
    for (size_t a = 0; a < 4; ++a) {
      rb += c.rrow[a] * o.consump.b[a];
      for (size_t k = 0; k < 4; ++k) air[a] += o.consump.xtxinv[a][k] * c.rrow[k];
    }
    for (size_t a = 0; a < 4; ++a) rar += c.rrow[a] * air[a];
    StmtsWorkspace w;
    w.macromodel(std::string(c.bounds) + "\nfit consump invest privWage / ols data=klein;\n");
    std::string out, err;
    EXPECT_EQ(w.run("klein.mdl --output csv", &out, &err), 0) << err;
    const auto parms = e2e::table(out, "ParameterEstimates OLS 0").rows;
    ASSERT_GE(parms.size(), 8u) << out << err;
    double at = 0.0;
    for (size_t a = 0; a < 4; ++a) {
      SCOPED_TRACE(parms[a][0]);
      const double b = std::stod(parms[a][1]);
      EXPECT_NEAR(b, o.consump.b[a] - air[a] * rb / rar, 1e-8);
      at += c.rrow[a] * b;
    }
    EXPECT_NEAR(at, c.r, 1e-12);  // on the bound, the margin included
    for (size_t a = 0; a < 4; ++a) EXPECT_NEAR(std::stod(parms[4 + a][1]), o.invest.b[a], 1e-8);
  }
}

// The ESTIMATE rows: values and delta-method standard errors from the same
// least-squares fits (the product's gradient has a1 and b1, from different
// equations whose estimates are uncorrelated under OLS).
TEST(OmbrixStatements, EstimateRowsOfTheMacroModel) {
  const Oracle o;
  const double a1 = o.consump.b[1], a2 = o.consump.b[2], b1 = o.invest.b[1];
  const double sesum = std::sqrt(o.consump.v[1][1] + o.consump.v[2][2] + 2 * o.consump.v[1][2]);
  const double seprod = std::sqrt(b1 * b1 * o.consump.v[1][1] + a1 * a1 * o.invest.v[1][1]);

  StmtsWorkspace w;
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

// A data file as text columns by name (output data sets carry names).
std::map<std::string, std::vector<std::string>> readtext(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::map<std::string, std::vector<std::string>> cols;
  if (!std::getline(in, line)) return cols;
  const std::vector<std::string> names = split(line);
  while (std::getline(in, line)) {
    const std::vector<std::string> cells = split(line);
    for (size_t k = 0; k < names.size() && k < cells.size(); ++k) {
      std::string c = cells[k];
      if (c.size() >= 2 && c.front() == '"' && c.back() == '"') c = c.substr(1, c.size() - 2);
      cols[names[k]].push_back(c);
    }
  }
  return cols;
}

// Two linear restrictions R b = r of the consumption equation: the restricted
// sum of squares SSR_r = SSR_u + (Rb - r)' (R (X'X)^-1 R')^-1 (Rb - r), and
// from it the three statistics of least squares: Wald = q / s^2, the
// likelihood ratio in its F form (SSR_r - SSR_u)(n - p) / SSR_u, and the
// Lagrange multiplier n (SSR_r - SSR_u) / SSR_r.
struct Restricted {
  double wald, lr, lm;
  Restricted(const StmtsFit& f, double n) {
    const double r[2][4] = {{0, 1, -1, 0}, {0, 0, 0, 1}};
    const double rhs[2] = {0.0, 0.8};
    double d[2], m[2][2];
    for (int i = 0; i < 2; ++i) {
      d[i] = -rhs[i];
      for (int a = 0; a < 4; ++a) d[i] += r[i][a] * f.b[a];
      for (int j = 0; j < 2; ++j) {
        m[i][j] = 0.0;
        for (int a = 0; a < 4; ++a)
          for (int c = 0; c < 4; ++c) m[i][j] += r[i][a] * f.xtxinv[a][c] * r[j][c];
      }
    }
    const double det = m[0][0] * m[1][1] - m[0][1] * m[1][0];
    const double q = (d[0] * (m[1][1] * d[0] - m[0][1] * d[1]) + d[1] * (-m[1][0] * d[0] + m[0][0] * d[1])) / det;
    const double ssr = f.sse + q;
    wald = q * (n - 4) / f.sse;
    lr = (ssr - f.sse) * (n - 4) / f.sse;
    lm = n * (ssr - f.sse) / ssr;
  }
};

const char* const kConsumption = "parms a0 a1 a2 a3;\n"
                                 "consump = a0 + a1 * corpProf + a2 * corpProfLag + a3 * wages;\n";

// The three tests of one TEST statement on a single least-squares equation,
// printed and written to the statement's data set, against the closed forms.
TEST(OmbrixStatements, LikelihoodRatioAndLagrangeMultiplierOfLeastSquares) {
  const Oracle o;
  const Restricted want(o.consump, 21.0);
  ASSERT_GT(want.lm, 0.0);

  StmtsWorkspace w;
  w.macromodel("");
  std::ofstream(w.dir / "c.mdl") << kConsumption
                                 << "test 'eq' a1 = a2, 'level' a3 = 0.8 / all out=tst;\n"
                                    "fit consump / ols data=klein;\n";
  std::string out, err;
  ASSERT_EQ(w.run("c.mdl --output csv", &out, &err), 0) << err;
  const auto tests = e2e::table(out, "TestResults OLS 0").rows;
  ASSERT_EQ(tests.size(), 3u) << out << err;
  struct Case {
    const char* name;
    double stat;
  };
  const Case cases[] = {{"WALD", want.wald}, {"L.R.", want.lr}, {"L.M.", want.lm}};
  const auto ds = readtext(w.dir / "tst.csv");
  ASSERT_EQ(ds.count("_NAME_"), 1u) << readfile(w.dir / "tst.csv");
  ASSERT_EQ(ds.count("eq"), 1u) << readfile(w.dir / "tst.csv");
  ASSERT_EQ(ds.at("_NAME_").size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(cases[k].name);
    EXPECT_NEAR(std::stod(tests[k][2]), cases[k].stat, 1e-9 * cases[k].stat);
    EXPECT_NEAR(std::stod(tests[k][3]), std::exp(-cases[k].stat / 2), 1e-9);  // chi-square, 2 df
    EXPECT_EQ(ds.at("_NAME_")[k], cases[k].name);
    EXPECT_EQ(ds.at("_TYPE_")[k], "OLS");
    EXPECT_EQ(ds.at("_NUSED_")[k], "21");
    EXPECT_NEAR(std::stod(ds.at("eq")[k]), cases[k].stat, 1e-9 * cases[k].stat);
  }
  // The refits put the fit back: the estimates printed are the unrestricted ones.
  const auto parms = e2e::table(out, "ParameterEstimates OLS 0").rows;
  ASSERT_EQ(parms.size(), 4u);
  for (size_t a = 0; a < 4; ++a) EXPECT_NEAR(std::stod(parms[a][1]), o.consump.b[a], 1e-8);

  // Each test on its own: L.M. by its own refit, L.R. alone, then Wald after
  // both refits (which left the covariance of the estimates as it was).
  std::ofstream(w.dir / "c.mdl") << kConsumption
                                 << "test a1 = a2, a3 = 0.8 / lm;\n"
                                    "test a1 = a2, a3 = 0.8 / lr;\n"
                                    "test a1 = a2, a3 = 0.8;\n"
                                    "fit consump / ols data=klein;\n";
  ASSERT_EQ(w.run("c.mdl --output csv", &out, &err), 0) << err;
  const auto alone = e2e::table(out, "TestResults OLS 0").rows;
  ASSERT_EQ(alone.size(), 3u) << out << err;
  const double each[3] = {want.lm, want.lr, want.wald};
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(alone[k][0], "Test" + std::to_string(k));
    EXPECT_NEAR(std::stod(alone[k][2]), each[k], 1e-9 * each[k]);
  }
}

// BY groups: each group's refits are its own; the TEST data set carries the
// group's BY value on its rows, and a second group whose data are the first's
// gives the same statistics.  The thread count changes nothing.
TEST(OmbrixStatements, TestDataSetOfByGroups) {
  const Oracle o;
  const Restricted want(o.consump, 21.0);
  StmtsWorkspace w;
  w.macromodel("");
  {
    std::ifstream in(fs::path(OMBRIX_FIXTURES) / "klein.csv");
    std::ofstream out(w.dir / "twice.csv");
    std::string header, line;
    std::getline(in, header);
    out << "grp," << header << "\n";
    std::vector<std::string> lines;
    while (std::getline(in, line))
      if (!line.empty()) lines.push_back(line);
    for (int g : {1, 2})
      for (const std::string& l : lines) out << g << "," << l << "\n";
  }
  std::ofstream(w.dir / "c.mdl") << kConsumption
                                 << "by grp;\n"
                                    "test 'eq' a1 = a2, a3 = 0.8 / all out=tst;\n"
                                    "fit consump / ols data=twice;\n";
  for (const char* threads : {"", " --threads 1"}) {
    SCOPED_TRACE(threads);
    std::string out, err;
    ASSERT_EQ(w.run(std::string("c.mdl --output csv") + threads, &out, &err), 0) << err;
    const auto ds = readtext(w.dir / "tst.csv");
    ASSERT_EQ(ds.count("grp"), 1u) << readfile(w.dir / "tst.csv");
    ASSERT_EQ(ds.at("grp").size(), 6u) << readfile(w.dir / "tst.csv");
    const double stats[3] = {want.wald, want.lr, want.lm};
    const char* const names[3] = {"WALD", "L.R.", "L.M."};
    for (size_t r = 0; r < 6; ++r) {
      SCOPED_TRACE(r);
      EXPECT_EQ(ds.at("grp")[r], r < 3 ? "1" : "2");
      EXPECT_EQ(ds.at("_NAME_")[r], names[r % 3]);
      EXPECT_NEAR(std::stod(ds.at("eq")[r]), stats[r % 3], 1e-9 * stats[r % 3]);
    }
  }
}

// A nonlinear fit: the exponential rise y = b1 (1 - exp(-b2 x)) tested at
// b1 = 250 (fitted to a tight convergence: the L.M. statistic is read at the
// restricted estimates).  The restricted fit (b2 alone, by Gauss-Newton here) gives
// SSR_r; L.R. = (SSR_r - SSR_u)(n - 2) / SSR_u, and L.M. = n e'J (J'J)^-1 J'e
// / SSR_r with the residuals e and Jacobian J at the restricted estimates.
TEST(OmbrixStatements, LikelihoodRatioAndLagrangeMultiplierOfNonlinearLeastSquares) {
  const auto d = readcsv(fs::path(OMBRIX_EXAMPLES) / "exprise" / "exprise.csv");
  const std::vector<double>& x = d.at("x");
  const std::vector<double>& y = d.at("y");
  const double n = static_cast<double>(x.size());
  auto ssr = [&](double b1, double b2) {
    double s = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
      const double e = y[i] - b1 * (1 - std::exp(-b2 * x[i]));
      s += e * e;
    }
    return s;
  };
  // unrestricted: Gauss-Newton from the certified estimates
  double b1 = 2.3894212918e+02, b2 = 5.5015643181e-04;
  for (int it = 0; it < 50; ++it) {
    double a11 = 0, a12 = 0, a22 = 0, g1 = 0, g2 = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      const double ex = std::exp(-b2 * x[i]), e = y[i] - b1 * (1 - ex);
      const double j1 = 1 - ex, j2 = b1 * x[i] * ex;
      a11 += j1 * j1, a12 += j1 * j2, a22 += j2 * j2, g1 += j1 * e, g2 += j2 * e;
    }
    const double det = a11 * a22 - a12 * a12;
    b1 += (a22 * g1 - a12 * g2) / det;
    b2 += (a11 * g2 - a12 * g1) / det;
  }
  const double ssru = ssr(b1, b2);
  // restricted: b1 = 250, b2 by Gauss-Newton
  const double r1 = 250.0;
  double r2 = b2;
  for (int it = 0; it < 100; ++it) {
    double a = 0, g = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      const double ex = std::exp(-r2 * x[i]), e = y[i] - r1 * (1 - ex), j2 = r1 * x[i] * ex;
      a += j2 * j2, g += j2 * e;
    }
    r2 += g / a;
  }
  const double ssrr = ssr(r1, r2);
  double a11 = 0, a12 = 0, a22 = 0, g1 = 0, g2 = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double ex = std::exp(-r2 * x[i]), e = y[i] - r1 * (1 - ex);
    const double j1 = 1 - ex, j2 = r1 * x[i] * ex;
    a11 += j1 * j1, a12 += j1 * j2, a22 += j2 * j2, g1 += j1 * e, g2 += j2 * e;
  }
  const double quad = (a22 * g1 * g1 - 2 * a12 * g1 * g2 + a11 * g2 * g2) / (a11 * a22 - a12 * a12);
  const double lr = (ssrr - ssru) * (n - 2) / ssru, lm = n * quad / ssrr;

  StmtsWorkspace w;
  w.macromodel("");
  fs::copy_file(fs::path(OMBRIX_EXAMPLES) / "exprise" / "exprise.csv", w.dir / "exprise.csv");
  std::ofstream(w.dir / "e.mdl") << "parms b1 500 b2 0.0001;\n"
                                    "y = b1 * (1 - exp(-b2 * x));\n"
                                    "test b1 = 250 / lr lm;\n"
                                    "fit y / data=exprise converge=1e-7;\n";
  std::string out, err;
  ASSERT_EQ(w.run("e.mdl --output csv", &out, &err), 0) << err;
  const auto tests = e2e::table(out, "TestResults OLS 0").rows;
  ASSERT_EQ(tests.size(), 2u) << out << err;
  EXPECT_NEAR(std::stod(tests[0][2]), lr, 1e-6 * lr);
  // the gradient-based statistic is as close as the restricted fit converged
  EXPECT_NEAR(std::stod(tests[1][2]), lm, 1e-5 * lm);
  EXPECT_NEAR(std::stod(tests[1][3]), std::erfc(std::sqrt(lm / 2)), 1e-6);  // chi-square, 1 df
}

// For a linear system with S held at its estimate the three statistics are
// one and the same quadratic form: SUR's L.R. (2 (r - u)) and L.M. equal its
// Wald statistic; only the Wald test is asked for by default.
TEST(OmbrixStatements, TheThreeTestsAgreeForSeeminglyUnrelatedRegressions) {
  StmtsWorkspace w;
  w.macromodel("test a1 = b1, a2 = 0 / wald lr lm;\ntest c1 = 0.4;\nfit consump invest privWage / sur data=klein;\n");
  std::string out, err;
  ASSERT_EQ(w.run("klein.mdl --output csv", &out, &err), 0) << err;
  const auto tests = e2e::table(out, "TestResults SUR 0").rows;
  ASSERT_EQ(tests.size(), 4u) << out;
  const double wald = std::stod(tests[0][2]);
  ASSERT_GT(wald, 0.1);
  for (size_t k = 1; k < 3; ++k) {
    EXPECT_NEAR(std::stod(tests[k][2]), wald, 1e-8 * wald) << tests[k][1];
    EXPECT_NEAR(std::stod(tests[k][3]), std::exp(-wald / 2), 1e-9);
  }
  EXPECT_EQ(tests[3][0], "Test1");
  EXPECT_EQ(tests[3][1], "Wald");
}

// The ESTIMATE data set: the values at the estimates, then with COVB the
// delta-method covariance rows, named by the labels.
TEST(OmbrixStatements, EstimateDataSetOfLeastSquares) {
  const Oracle o;
  const auto& b = o.consump.b;
  const auto& v = o.consump.v;
  const double sum = b[1] + b[2], prod = b[1] * b[3];
  const double varsum = v[1][1] + v[2][2] + 2 * v[1][2];
  // gradient of the product: (0, a3, 0, a1)
  const double cov = b[3] * (v[1][1] + v[2][1]) + b[1] * (v[1][3] + v[2][3]);
  const double varprod = b[3] * b[3] * v[1][1] + b[1] * b[1] * v[3][3] + 2 * b[1] * b[3] * v[1][3];

  StmtsWorkspace w;
  w.macromodel("");
  std::ofstream(w.dir / "c.mdl") << kConsumption
                                 << "estimate 'sum' a1 + a2, 'prod' a1 * a3 / covb out=est;\n"
                                    "fit consump / ols data=klein;\n";
  std::string out, err;
  ASSERT_EQ(w.run("c.mdl --output csv", &out, &err), 0) << err;
  const auto ds = readtext(w.dir / "est.csv");
  ASSERT_EQ(ds.count("sum"), 1u) << readfile(w.dir / "est.csv");
  ASSERT_EQ(ds.count("prod"), 1u);
  ASSERT_EQ(ds.at("sum").size(), 3u);
  const auto num = [&](const char* col, size_t row) { return std::stod(ds.at(col)[row]); };
  EXPECT_EQ(ds.at("_NAME_")[0], "");
  EXPECT_NEAR(num("sum", 0), sum, 1e-10);
  EXPECT_NEAR(num("prod", 0), prod, 1e-10);
  EXPECT_EQ(ds.at("_NAME_")[1], "sum");
  EXPECT_NEAR(num("sum", 1), varsum, 1e-10);
  EXPECT_NEAR(num("prod", 1), cov, 1e-10);
  EXPECT_EQ(ds.at("_NAME_")[2], "prod");
  EXPECT_NEAR(num("sum", 2), cov, 1e-10);
  EXPECT_NEAR(num("prod", 2), varprod, 1e-10);
  EXPECT_EQ(ds.at("_STATUS_")[0], ds.at("_STATUS_")[2]);
}

// RANGE: the fit over the rows of the range is least squares on those rows.
TEST(OmbrixStatements, RangeFitsTheRowsInRange) {
  const Oracle o(1925, 1935);
  StmtsWorkspace w;
  w.macromodel("range year = 1925 to 1935;\nfit consump invest / ols data=klein;\n");
  std::string out, err;
  ASSERT_EQ(w.run("klein.mdl --output csv", &out, &err), 0) << err;
  const auto parms = e2e::table(out, "ParameterEstimates OLS 0").rows;
  ASSERT_EQ(parms.size(), 8u) << out << err;
  for (size_t a = 0; a < 4; ++a) {
    SCOPED_TRACE(parms[a][0]);
    EXPECT_NEAR(std::stod(parms[a][1]), o.consump.b[a], 1e-8);
    EXPECT_NEAR(std::stod(parms[a][2]), std::sqrt(o.consump.v[a][a]), 1e-8);
    EXPECT_EQ(parms[a][5], "7");  // 11 rows, 4 parameters
    EXPECT_NEAR(std::stod(parms[4 + a][1]), o.invest.b[a], 1e-8);
  }
  // the RangeInfo item: the variable and its first and last values read
  const auto range = e2e::table(out, "RangeInfo  0").rows;
  ASSERT_EQ(range.size(), 3u) << out;
  EXPECT_EQ(range[0][1], "year");
  EXPECT_EQ(std::stod(range[1][1]), 1925.0);
  EXPECT_EQ(std::stod(range[2][1]), 1935.0);
}

// A program lag over a RANGE: the row before the range feeds lag() and is
// not estimated, so the fit equals the one on the data set's lag column.
TEST(OmbrixStatements, RangeKeepsTheRowsThatFeedTheLags) {
  const Oracle o(1925, 1935);
  StmtsWorkspace w;
  w.macromodel("");
  std::ofstream(w.dir / "c.mdl") << "parms a0 a1 a2 a3;\n"
                                    "consump = a0 + a1 * corpProf + a2 * lag(corpProf) + a3 * wages;\n"
                                    "range year = 1925 to 1935;\n"
                                    "fit consump / ols data=klein;\n";
  std::string out, err;
  ASSERT_EQ(w.run("c.mdl --output csv", &out, &err), 0) << err;
  const auto parms = e2e::table(out, "ParameterEstimates OLS 0").rows;
  ASSERT_EQ(parms.size(), 4u) << out << err;
  for (size_t a = 0; a < 4; ++a) {
    SCOPED_TRACE(parms[a][0]);
    EXPECT_NEAR(std::stod(parms[a][1]), o.consump.b[a], 1e-8);
    EXPECT_EQ(parms[a][5], "7");
  }
  const auto range = e2e::table(out, "RangeInfo  0").rows;
  ASSERT_EQ(range.size(), 3u) << out;
  EXPECT_EQ(std::stod(range[1][1]), 1925.0);
}

// An ID statement names the rows; it does not change which rows a program
// lag uses.  y on lag(x) over each BY group (the lag restarts at a group's
// first row, which only feeds it) with ID variables that change on every row,
// that run across the groups, or that change inside a group: the fit equals
// the one without ID and OLS of y on the previous row's x computed here, and
// OUT= still carries the ID columns.
TEST(OmbrixStatements, IdLeavesTheRowsOfALagFitAlone) {
  struct Case {
    const char* name;
    int groups, rows;  // rows per group
    const char* statements;
  };
  const Case cases[] = {
      {"one ID value per row", 1, 10, "id t;\n"},
      {"panel: BY groups, ID the period", 2, 39, "by g;\nid t;\n"},
      {"an ID that changes inside the groups, two ID variables", 2, 39, "by g;\nid half t;\n"},
      {"many rows, several blocks", 1, 700, "id t;\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Workspace w;
    std::mt19937 gen(static_cast<unsigned>(c.rows * 7 + c.groups));
    std::uniform_real_distribution<double> u(0.0, 5.0);
    std::normal_distribution<double> e(0.0, 0.5);
    std::map<std::string, std::vector<double>> d;
    std::ostringstream csv;
    csv.precision(17);
    csv << "g,t,half,x,y\n";
    for (int g = 1; g <= c.groups; ++g) {
      double prev = 0.0;
      for (int t = 1; t <= c.rows; ++t) {
        const double x = u(gen);
        const double y = 1.0 + 0.8 * prev + 0.3 * x + e(gen);
        const double half = t <= c.rows / 2 ? 1.0 : 2.0;
        csv << g << "," << t << "," << half << "," << x << "," << y << "\n";
        for (const auto& [k, v] : {std::pair<std::string, double>{"g", g}, {"t", t}, {"x", x}, {"y", y},
                                   {"lagx", t > 1 ? prev : std::nan("")}})
          d[k].push_back(v);
        prev = x;
      }
    }
    w.write("d.csv", csv.str());
    const std::string body = "parms a b;\ny = a + b * lag(x);\n";
    w.write("id.mdl", body + c.statements + "fit y / data=d out=o outall;\n");
    std::string plain = c.groups > 1 ? "by g;\n" : "";
    w.write("plain.mdl", body + plain + "fit y / data=d;\n");
    const e2e::Result withid = w.run("id.mdl --output csv");
    ASSERT_EQ(withid.status, 0) << withid.err;
    const e2e::Result without = w.run("plain.mdl --output csv");
    ASSERT_EQ(without.status, 0) << without.err;
    for (int g = 0; g < c.groups; ++g) {
      SCOPED_TRACE(g);
      const std::string est = "ParameterEstimates OLS " + std::to_string(g);
      const e2e::Table pt = e2e::table(withid.out, est);
      const auto& parms = pt.rows;
      ASSERT_EQ(parms.size(), 2u) << withid.out;
      EXPECT_EQ(parms, e2e::table(without.out, est).rows);
      const auto stats = e2e::table(withid.out, "EstSummaryStats OLS " + std::to_string(g)).rows;
      ASSERT_FALSE(stats.empty()) << withid.out;
      // a BY run's CSV tables lead with the group's BY values
      const auto label = std::find(stats[0].begin(), stats[0].end(), "Observations Used");
      ASSERT_NE(label, stats[0].end()) << withid.out;
      ASSERT_NE(label + 1, stats[0].end());
      EXPECT_EQ(std::stod(*(label + 1)), c.rows - 1.0);
      // ---- the oracle: the group's rows after its first
      std::vector<size_t> rows;
      for (size_t i = 0; i < d["g"].size(); ++i)
        if (d["g"][i] == g + 1.0 && !std::isnan(d["lagx"][i])) rows.push_back(i);
      const StmtsFit o = stmtsols(d, rows, "y", {"lagx"});
      for (size_t a = 0; a < 2; ++a) {
        SCOPED_TRACE(a);
        EXPECT_NEAR(pt.at(a, "Estimate"), o.b[a], 1e-9 * std::max(1.0, std::fabs(o.b[a])));
        EXPECT_NEAR(pt.at(a, "StdErr"), std::sqrt(o.v[a][a]), 1e-9);
      }
    }
    // OUT= names its rows by the ID variables, as before
    const std::string outds = readfile(w.dir / "o.csv");
    const auto header = split(outds.substr(0, outds.find('\n')));
    EXPECT_NE(std::find(header.begin(), header.end(), "t"), header.end()) << outds.substr(0, 200);
  }
}

// Two writers of one data set: refused before anything runs.
TEST(OmbrixStatements, StatementDataSetWrittenTwiceIsRefused) {
  struct Case {
    const char* statements;
    const char* text;
  };
  const Case cases[] = {
      {"test a1 = 0 / out=t;\ntest a2 = 0 / out=t;\nfit consump / ols data=klein;",
       "klein.mdl:6:19: TEST: OUT=T is written by another TEST statement already"},
      {"estimate a1 + a2 / out=o;\nfit consump / ols data=klein out=o;",
       "klein.mdl:5:24: ESTIMATE: OUT=O is written by OUT= already"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statements);
    StmtsWorkspace w;
    w.macromodel(c.statements);
    std::string out, err;
    EXPECT_EQ(w.run("klein.mdl", &out, &err), 2);
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(w.dir / "t.csv"));
    EXPECT_FALSE(fs::exists(w.dir / "o.csv"));
  }
}

TEST(OmbrixStatements, RangeWithoutRowsOrVariableIsRefused) {
  struct Case {
    const char* statement;
    const char* text;
  };
  const Case cases[] = {
      {"range year = 1990;", "klein.mdl:5:7: no row of"},
      {"range nosuch = 1930;", "klein.mdl:5:7: the RANGE variable NOSUCH is not a variable of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    StmtsWorkspace w;
    w.macromodel(std::string(c.statement) + "\nfit consump / ols data=klein;\n");
    std::string out, err;
    EXPECT_EQ(w.run("klein.mdl", &out, &err), 2);
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
    EXPECT_EQ(out.find("Parameter Estimates"), std::string::npos);
  }
}

// Two-stage least squares of one equation with its own instruments (and the
// intercept): b = (X'P X)^-1 X'P y with P the projection on the
// instruments, and s^2 (X'P X)^-1 with the degrees-of-freedom divisor.
using Matrix = std::vector<std::vector<double>>;
using e2e::inverse;
Matrix product(const Matrix& a, const Matrix& b) {  // a' b
  Matrix out(a[0].size(), std::vector<double>(b[0].size(), 0.0));
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t r = 0; r < a[0].size(); ++r)
      for (size_t c = 0; c < b[0].size(); ++c) out[r][c] += a[i][r] * b[i][c];
  return out;
}
using e2e::mul;
struct Tsls {
  std::vector<double> b, se;
};
Tsls tsls(const std::map<std::string, std::vector<double>>& d, const std::vector<size_t>& rows, const std::string& y,
          const std::vector<std::string>& xs, const std::vector<std::string>& zs) {
  Matrix x, z, yv;
  for (size_t i : rows) {
    x.push_back({1.0});
    z.push_back({1.0});
    for (const std::string& v : xs) x.back().push_back(d.at(v)[i]);
    for (const std::string& v : zs) z.back().push_back(d.at(v)[i]);
    yv.push_back({d.at(y)[i]});
  }
  const Matrix zx = product(z, x), zy = product(z, yv), zzi = inverse(product(z, z));
  Matrix xz(zx[0].size(), std::vector<double>(zx.size()));
  for (size_t r = 0; r < zx.size(); ++r)
    for (size_t c = 0; c < zx[0].size(); ++c) xz[c][r] = zx[r][c];
  const Matrix ai = inverse(mul(mul(xz, zzi), zx));
  const Matrix bm = mul(ai, mul(mul(xz, zzi), zy));
  Tsls t;
  double sse = 0.0;
  for (size_t i = 0; i < x.size(); ++i) {
    double e = yv[i][0];
    for (size_t k = 0; k < bm.size(); ++k) e -= x[i][k] * bm[k][0];
    sse += e * e;
  }
  const double s2 = sse / static_cast<double>(x.size() - bm.size());
  for (size_t k = 0; k < bm.size(); ++k) {
    t.b.push_back(bm[k][0]);
    t.se.push_back(std::sqrt(s2 * ai[k][k]));
  }
  return t;
}

// Per-equation instrument lists: each equation's 2SLS uses its own
// instruments; the consumption equation, given every instrument of the
// model, reproduces the shared-list fit.
TEST(OmbrixStatements, PerEquationInstrumentsOfTwoStageLeastSquares) {
  const auto d = readcsv(fs::path(OMBRIX_FIXTURES) / "klein.csv");
  std::vector<size_t> rows;
  for (size_t i = 0; i < d.at("year").size(); ++i) {
    bool ok = true;
    for (const auto& [name, values] : d) ok = ok && (name == "year" || name == "capital" || !std::isnan(values[i]));
    if (ok) rows.push_back(i);
  }
  const std::vector<std::string> all = {"govExp", "taxes", "govWage", "trend", "capitalLag", "corpProfLag", "gnpLag"};
  const std::vector<std::string> xs[3] = {
      {"corpProf", "corpProfLag", "wages"}, {"corpProf", "corpProfLag", "capitalLag"}, {"gnp", "gnpLag", "trend"}};
  const char* const ys[3] = {"consump", "invest", "privWage"};
  struct Case {
    const char* name;
    const char* statements;
    std::vector<std::string> zs[3];  // each equation's instruments (the intercept besides)
    const char* message;             // on stderr, or empty
  };
  const Case cases[] = {
      {"every equation its own list",
       "instruments (consump, govExp taxes govWage trend capitalLag corpProfLag gnpLag)\n"
       "            (invest, govExp taxes capitalLag corpProfLag) (privWage, govExp govWage trend gnpLag);\n",
       {all, {"govExp", "taxes", "capitalLag", "corpProfLag"}, {"govExp", "govWage", "trend", "gnpLag"}},
       ""},
      {"the others take the shared list",
       "instruments govExp taxes govWage trend capitalLag corpProfLag gnpLag;\n"
       "instruments (invest, govExp taxes b1 capitalLag corpProfLag);\n",
       {all, {"govExp", "taxes", "capitalLag", "corpProfLag"}, all},
       "B1 is a parameter and cannot be an instrument of equation INVEST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StmtsWorkspace w;
    w.macromodel(std::string(c.statements) + "fit consump invest privWage / 2sls data=klein;\n");
    std::string out, err;
    ASSERT_EQ(w.run("klein.mdl --output csv", &out, &err), 0) << err;
    const auto parms = e2e::table(out, "ParameterEstimates 2SLS 0").rows;
    ASSERT_EQ(parms.size(), 12u) << out << err;
    for (size_t e = 0; e < 3; ++e) {
      const Tsls t = tsls(d, rows, ys[e], xs[e], c.zs[e]);
      for (size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(parms[4 * e + k][0]);
        EXPECT_NEAR(std::stod(parms[4 * e + k][1]), t.b[k], 1e-7 * (1 + std::fabs(t.b[k])));
        EXPECT_NEAR(std::stod(parms[4 * e + k][2]), t.se[k], 1e-7 * t.se[k]);
      }
    }
    if (c.message[0] != 0) {
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    // the published 2SLS estimates of the consumption equation
    EXPECT_NEAR(std::stod(parms[0][1]), 16.5548, 5e-4);
    EXPECT_NEAR(std::stod(parms[3][1]), 0.8102, 5e-4);
  }
}

// Three-stage least squares with each equation's own instruments Z_e: with
// W the matrix of blocks s_ij Z_i'Z_j (S = R'R / (n - 4) from the 2SLS
// residuals), A(i, j) = X_i'Z_i (W^-1)_ij Z_j'X_j, b = A^-1 c with
// c_i = sum_j X_i'Z_i (W^-1)_ij Z_j'y_j, and the covariance A^-1.  With one
// list for every equation this is the usual 3SLS.
TEST(OmbrixStatements, PerEquationInstrumentsOfThreeStageLeastSquares) {
  const auto d = readcsv(fs::path(OMBRIX_FIXTURES) / "klein.csv");
  std::vector<size_t> rows;
  for (size_t i = 0; i < d.at("year").size(); ++i) {
    bool ok = true;
    for (const auto& [name, values] : d) ok = ok && (name == "year" || name == "capital" || !std::isnan(values[i]));
    if (ok) rows.push_back(i);
  }
  const size_t n = rows.size(), neq = 3, k = 4;
  const char* const ys[3] = {"consump", "invest", "privWage"};
  const std::vector<std::string> xs[3] = {
      {"corpProf", "corpProfLag", "wages"}, {"corpProf", "corpProfLag", "capitalLag"}, {"gnp", "gnpLag", "trend"}};
  const std::vector<std::string> zs[3] = {{"govExp", "taxes", "govWage", "trend", "capitalLag", "corpProfLag", "gnpLag"},
                                          {"govExp", "taxes", "capitalLag", "corpProfLag"},
                                          {"govExp", "govWage", "trend", "gnpLag"}};
  // data matrices with the intercept first
  auto matrix = [&](const std::vector<std::string>& names) {
    Matrix m;
    for (size_t i : rows) {
      m.push_back({1.0});
      for (const std::string& v : names) m.back().push_back(d.at(v)[i]);
    }
    return m;
  };
  Matrix x[3], z[3], y[3];
  for (size_t e = 0; e < neq; ++e) {
    x[e] = matrix(xs[e]);
    z[e] = matrix(zs[e]);
    for (size_t i : rows) y[e].push_back({d.at(ys[e])[i]});
  }
  // S from the 2SLS residuals
  std::vector<std::vector<double>> r(neq);
  for (size_t e = 0; e < neq; ++e) {
    const Tsls t = tsls(d, rows, ys[e], xs[e], zs[e]);
    for (size_t i = 0; i < n; ++i) {
      double res = y[e][i][0];
      for (size_t u = 0; u < k; ++u) res -= x[e][i][u] * t.b[u];
      r[e].push_back(res);
    }
  }
  Matrix sm(neq, std::vector<double>(neq, 0.0));
  for (size_t i = 0; i < neq; ++i)
    for (size_t j = 0; j < neq; ++j)
      for (size_t t = 0; t < n; ++t) sm[i][j] += r[i][t] * r[j][t] / double(n - k);
  // W and its inverse, over the stacked instruments
  std::vector<size_t> off(neq + 1, 0);
  for (size_t e = 0; e < neq; ++e) off[e + 1] = off[e] + z[e][0].size();
  Matrix wm(off[neq], std::vector<double>(off[neq], 0.0));
  for (size_t i = 0; i < neq; ++i)
    for (size_t j = 0; j < neq; ++j) {
      const Matrix zz = product(z[i], z[j]);
      for (size_t a = 0; a < zz.size(); ++a)
        for (size_t b = 0; b < zz[0].size(); ++b) wm[off[i] + a][off[j] + b] = sm[i][j] * zz[a][b];
    }
  const Matrix wi = inverse(wm);
  Matrix zx[3], zy[3];
  for (size_t e = 0; e < neq; ++e) {
    zx[e] = product(z[e], x[e]);
    zy[e] = product(z[e], y[e]);
  }
  Matrix am(neq * k, std::vector<double>(neq * k, 0.0));
  std::vector<double> c(neq * k, 0.0);
  for (size_t i = 0; i < neq; ++i)
    for (size_t j = 0; j < neq; ++j)
      for (size_t a = 0; a < zx[i].size(); ++a)
        for (size_t b = 0; b < zx[j].size(); ++b) {
          const double wab = wi[off[i] + a][off[j] + b];
          for (size_t u = 0; u < k; ++u) {
            c[i * k + u] += zx[i][a][u] * wab * zy[j][b][0];
            for (size_t v = 0; v < k; ++v) am[i * k + u][j * k + v] += zx[i][a][u] * wab * zx[j][b][v];
          }
        }
  const Matrix ai = inverse(am);
  std::vector<double> b(neq * k, 0.0);
  for (size_t u = 0; u < neq * k; ++u)
    for (size_t v = 0; v < neq * k; ++v) b[u] += ai[u][v] * c[v];

  StmtsWorkspace w;
  w.macromodel(
      "instruments (consump, govExp taxes govWage trend capitalLag corpProfLag gnpLag)\n"
      "            (invest, govExp taxes capitalLag corpProfLag) (privWage, govExp govWage trend gnpLag);\n"
      "fit consump invest privWage / 3sls data=klein;\n");
  std::string out, err;
  ASSERT_EQ(w.run("klein.mdl --output csv", &out, &err), 0) << err;
  const auto parms = e2e::table(out, "ParameterEstimates 3SLS 0").rows;
  ASSERT_EQ(parms.size(), 12u) << out << err;
  for (size_t u = 0; u < neq * k; ++u) {
    SCOPED_TRACE(parms[u][0]);
    EXPECT_NEAR(std::stod(parms[u][1]), b[u], 1e-7 * (1 + std::fabs(b[u])));
    EXPECT_NEAR(std::stod(parms[u][2]), std::sqrt(ai[u][u]), 1e-6 * std::sqrt(ai[u][u]));
  }
}

}  // namespace


namespace {

// Restrictions that follow from one another leave fewer degrees of freedom
// than their count: the statistic is not shown, and the warning says the
// restrictions are dependent, with their count and rank.  Independent ones
// give the statistic.
TEST(OmbrixStatements, DependentRestrictionsAreSaidToBeDependent) {
  struct Case {
    const char* test;
    const char* warning;  // "" for none
  };
  const Case cases[] = {
      {"test a = 1, 2 * a = 2;", "The restrictions of Test0 are dependent (2 restrictions of rank 1)"},
      {"test a = 1, b = 2, a + b = 3;", "The restrictions of Test0 are dependent (3 restrictions of rank 2)"},
      {"test a = 1, 2 * a = 2 / lm;", "The restrictions of Test0 are dependent (2 restrictions of rank 1)"},
      {"test a = 1, b = 2;", ""},
  };
  e2e::Workspace w;
  w.write("d.csv", "x,y\n1,2\n2,3\n3,5\n4,4\n5,7\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.test);
    w.write("p.mdl", std::string("parms a b;\ny = a + b * x;\n") + c.test + "\nfit y / data=d;\n");
    const e2e::Result r = w.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("more restrictions than"), std::string::npos) << r.err;
    const e2e::Table t = e2e::table(r.out, "TestResults OLS 0");
    ASSERT_EQ(t.rows.size(), 1u) << r.out;
    if (*c.warning != '\0') {
      EXPECT_NE(r.err.find(std::string("WARNING: ") + c.warning + "; its statistic is not shown."), std::string::npos)
          << r.err;
      EXPECT_EQ(t.rows[0].at(2), "");  // missing
    } else {
      EXPECT_EQ(r.err.find("are dependent"), std::string::npos) << r.err;
      EXPECT_GT(t.at(0, "Statistic"), 0.0);
    }
  }
}

// A restriction on a parameter that the fit could not estimate (x2 = 2 x1 + 1
// makes A2 depend linearly on A0 and A1, so A2 keeps its value) cannot be
// tested: the statement's Wald statistic is missing, and the warning names
// the parameter; the restrictions are not called dependent, whatever else the
// statement holds.  A restriction on the estimated parameters alone gets its
// statistic, the square of the t value of A3 about 1.
TEST(OmbrixStatements, RestrictionsOnAParameterNotEstimatedNameItAndAreNotCalledDependent) {
  e2e::Workspace w;
  w.write("d.csv", "x1,x2,w,y\n1,3,0.5,2.9\n2,5,-1,3.1\n3,7,2,8.2\n4,9,0,6.9\n5,11,1.5,11.8\n6,13,-0.5,9.7\n");
  w.write("p.mdl",
          "parms a0 a1 a2 a3;\ny = a0 + a1 * x1 + a2 * x2 + a3 * w;\n"
          "test a2 + a3 = 1;\ntest a3 = 1, a2 + a3 = 1;\ntest a3 = 1;\nfit y / data=d;\n");
  const e2e::Result r = w.run("p.mdl --output csv");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("The parameter A2 is linearly dependent"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("are dependent ("), std::string::npos) << r.err;
  for (const char* name : {"Test0", "Test1"})
    EXPECT_NE(r.err.find(std::string("WARNING: ") + name + " involves A2, a parameter that the fit did not estimate"),
              std::string::npos)
        << name << "\n" << r.err;
  EXPECT_EQ(r.err.find("Test2 involves"), std::string::npos) << r.err;
  const e2e::Table t = e2e::table(r.out, "TestResults OLS 0");
  ASSERT_EQ(t.rows.size(), 3u) << r.out;
  EXPECT_EQ(t.rows[0].at(2), "");  // missing
  EXPECT_EQ(t.rows[1].at(2), "");
  const e2e::Table p = e2e::table(r.out, "ParameterEstimates OLS 0");
  const double tv = (p.at(3, "Estimate") - 1.0) / p.at(3, "StdErr");
  EXPECT_NEAR(t.at(2, "Statistic"), tv * tv, 1e-6 * tv * tv);
}

// A TEST or ESTIMATE of a parameter of an equation the FIT leaves out: the
// statement is reported by the parameter's name and left out, the fit and
// the other statements go on (exit 0), and the Wald statistic of a kept
// statement is the square of the t value of its parameter about its value.
TEST(OmbrixStatements, StatementOfAParameterNotEstimatedIsLeftOutByName) {
  struct Case {
    const char* statements;
    const char* keyword;
    size_t tests, estimates;  // the rows of the kept statements
    const char* esttable;     // the kept ESTIMATE's table: it keeps its statement's number
  };
  const Case cases[] = {
      {"test b = 0.5 / all;\ntest a1 = 1;\n", "TEST", 1, 0, "TermEstimates0 OLS 0"},
      {"test a1 = 1, b = 0.5;\n", "TEST", 0, 0, "TermEstimates0 OLS 0"},
      {"estimate 'e' b;\nestimate 'f' a1;\ntest a1 = 1;\n", "ESTIMATE", 1, 1, "TermEstimates1 OLS 0"},
      {"estimate 'e' 2 * b + a1;\n", "ESTIMATE", 0, 0, "TermEstimates0 OLS 0"},
  };
  e2e::Workspace w;
  w.write("d.csv", "x,z,y,v\n1,2,2,1\n2,1,3,2\n3,5,5,2\n4,3,4,5\n5,4,7,3\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statements);
    w.write("p.mdl", std::string("parms a0 a1 b;\ny = a0 + a1 * x;\nv = b * z;\n") + c.statements +
                         "fit y / data=d;\n");
    const e2e::Result r = w.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(std::string("WARNING: The ") + c.keyword +
                         " statement uses B, a parameter that this FIT does not estimate; the statement is ignored."),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
    const e2e::Table t = e2e::table(r.out, "TestResults OLS 0");
    ASSERT_EQ(t.rows.size(), c.tests) << r.out;
    EXPECT_EQ(e2e::table(r.out, c.esttable).rows.size(), c.estimates) << r.out;
    if (c.estimates == 1) {
      EXPECT_EQ(e2e::table(r.out, "TermEstimates0 OLS 0").rows.size(), 0u) << r.out;
    }
    if (c.tests == 1) {
      const e2e::Table pe = e2e::table(r.out, "ParameterEstimates OLS 0");
      ASSERT_EQ(pe.rows.size(), 2u) << r.out;
      const double z = (pe.at(1, "Estimate") - 1.0) / pe.at(1, "StdErr");
      EXPECT_NEAR(t.at(0, "Statistic"), z * z, 1e-9 * z * z);
    }
  }
}

}  // namespace
