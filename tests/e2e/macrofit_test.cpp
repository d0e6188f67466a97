// The classic three-equation macro model fitted from the command line by OLS,
// 2SLS, SUR and 3SLS, against the same estimators computed here with plain
// matrix algebra on the same data, and against the published estimates.
#include "e2e.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
using e2e::Table;
using e2e::table;
using Matrix = std::vector<std::vector<double>>;
using Vector = std::vector<double>;

// ---- small dense algebra ----------------------------------------------------------
using e2e::transpose;
using e2e::mul;
Matrix macrofitinverse(const Matrix& a) { return e2e::inverse(a); }
Matrix macrofitcolumn(const Vector& v) {
  Matrix m(v.size(), Vector(1));
  for (size_t i = 0; i < v.size(); ++i) m[i][0] = v[i];
  return m;
}

// ---- the model --------------------------------------------------------------------
struct Equation {
  std::string name;
  Vector y;
  Matrix x;  // rows: observations; columns: 1 and the regressors
};

struct System {
  std::vector<Equation> eqs;
  Matrix z;  // instruments
  size_t n = 0;
};

System macrosystem(const std::map<std::string, Vector>& d) {
  System s;
  const size_t rows = d.at("year").size();
  auto regressors = [&](const std::vector<std::string>& names, size_t t) {
    Vector r{1.0};
    for (const std::string& v : names) r.push_back(d.at(v)[t]);
    return r;
  };
  s.eqs = {{"CONSUMP", {}, {}}, {"INVEST", {}, {}}, {"PRIVWAGE", {}, {}}};
  const std::vector<std::vector<std::string>> xs = {{"corpProf", "corpProfLag", "wages"},
                                                    {"corpProf", "corpProfLag", "capitalLag"},
                                                    {"gnp", "gnpLag", "trend"}};
  const std::vector<std::string> ys = {"consump", "invest", "privWage"};
  for (size_t t = 0; t < rows; ++t) {
    if (std::isnan(d.at("corpProfLag")[t]) || std::isnan(d.at("gnpLag")[t])) continue;  // the first year
    for (size_t e = 0; e < 3; ++e) {
      s.eqs[e].y.push_back(d.at(ys[e])[t]);
      s.eqs[e].x.push_back(regressors(xs[e], t));
    }
    s.z.push_back(regressors({"govExp", "taxes", "govWage", "trend", "capitalLag", "corpProfLag", "gnpLag"}, t));
  }
  s.n = s.z.size();
  return s;
}

struct Fit {
  Vector b;   // all equations' coefficients in order
  Vector se;  // their standard errors
  Vector sse; // per equation
};

Vector macrofitresiduals(const Equation& eq, const Vector& b, size_t at) {
  Vector r(eq.y.size());
  for (size_t t = 0; t < eq.y.size(); ++t) {
    double p = 0.0;
    for (size_t j = 0; j < eq.x[t].size(); ++j) p += eq.x[t][j] * b[at + j];
    r[t] = eq.y[t] - p;
  }
  return r;
}

// Equation by equation: OLS on X, or 2SLS on the projections of X on Z.
// Standard errors under VARDEF=DF: s^2 = SSE / (n - k).
Fit singleequation(const System& s, bool instrumental) {
  Fit f;
  const Matrix zt = transpose(s.z);
  const Matrix p = mul(mul(s.z, macrofitinverse(mul(zt, s.z))), zt);
  for (const Equation& eq : s.eqs) {
    const Matrix x = instrumental ? mul(p, eq.x) : eq.x;
    const Matrix xt = transpose(x);
    const Matrix xxi = macrofitinverse(mul(xt, x));
    const Matrix b = mul(xxi, mul(xt, macrofitcolumn(eq.y)));
    const size_t at = f.b.size();
    for (const auto& row : b) f.b.push_back(row[0]);
    double sse = 0.0;
    for (double r : macrofitresiduals(eq, f.b, at)) sse += r * r;
    f.sse.push_back(sse);
    const double s2 = sse / double(s.n - eq.x[0].size());
    for (size_t j = 0; j < xxi.size(); ++j) f.se.push_back(std::sqrt(s2 * xxi[j][j]));
  }
  return f;
}

// System estimators: SUR from the OLS residuals on X, 3SLS from the 2SLS
// residuals on the projected X, both with S = R'R / (n - k) (every equation has
// k = 4 coefficients, so the divisor is the same for all of them).
Fit system(const System& s, const Fit& first, bool instrumental) {
  const size_t neq = s.eqs.size(), k = 4, n = s.n;
  std::vector<Vector> r;
  for (size_t e = 0; e < neq; ++e) r.push_back(macrofitresiduals(s.eqs[e], first.b, e * k));
  Matrix sm(neq, Vector(neq, 0.0));
  for (size_t i = 0; i < neq; ++i)
    for (size_t j = 0; j < neq; ++j)
      for (size_t t = 0; t < n; ++t) sm[i][j] += r[i][t] * r[j][t] / double(n - k);
  const Matrix si = macrofitinverse(sm);
  const Matrix zt = transpose(s.z);
  const Matrix p = mul(mul(s.z, macrofitinverse(mul(zt, s.z))), zt);
  std::vector<Matrix> xh;
  for (const Equation& eq : s.eqs) xh.push_back(instrumental ? mul(p, eq.x) : eq.x);
  Matrix a(neq * k, Vector(neq * k, 0.0));
  Vector c(neq * k, 0.0);
  for (size_t i = 0; i < neq; ++i)
    for (size_t j = 0; j < neq; ++j) {
      const Matrix xij = mul(transpose(xh[i]), xh[j]);
      const Matrix xy = mul(transpose(xh[i]), macrofitcolumn(s.eqs[j].y));
      for (size_t u = 0; u < k; ++u) {
        for (size_t v = 0; v < k; ++v) a[i * k + u][j * k + v] += si[i][j] * xij[u][v];
        c[i * k + u] += si[i][j] * xy[u][0];
      }
    }
  const Matrix ai = macrofitinverse(a);
  Fit f;
  f.b = Vector(neq * k, 0.0);
  for (size_t u = 0; u < neq * k; ++u)
    for (size_t v = 0; v < neq * k; ++v) f.b[u] += ai[u][v] * c[v];
  for (size_t u = 0; u < neq * k; ++u) f.se.push_back(std::sqrt(ai[u][u]));
  return f;
}

// ---- the command ------------------------------------------------------------------
class MacroFit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/ombmfXXXXXX";
    dir_ = new fs::path(mkdtemp(tmpl));
    const fs::path fixtures(OMBRIX_FIXTURES);
    fs::copy_file(fixtures / "klein.csv", *dir_ / "klein.csv");
    // The behavioural equations with the lagged values from the data set's
    // columns, and the same with the program's own lags.
    const std::string fit =
        "instruments govexp taxes govwage trend capitallag corpproflag gnplag;\n"
        "fit consump invest privwage / ols 2sls sur 3sls data=klein;\n";
    std::ofstream(*dir_ / "m.mdl") << "parms a0 a1 a2 a3 b0 b1 b2 b3 c0 c1 c2 c3;\n"
                                      "consump = a0 + a1 * corpprof + a2 * corpproflag + a3 * wages;\n"
                                      "invest = b0 + b1 * corpprof + b2 * corpproflag + b3 * capitallag;\n"
                                      "privwage = c0 + c1 * gnp + c2 * gnplag + c3 * trend;\n"
                                   << fit;
    std::ofstream(*dir_ / "n.mdl") << "parms a0 a1 a2 a3 b0 b1 b2 b3 c0 c1 c2 c3;\n"
                                      "consump = a0 + a1 * corpprof + a2 * corpproflag + a3 * wages;\n"
                                      "invest = b0 + b1 * corpprof + b2 * corpproflag + b3 * capitallag;\n"
                                      "privwage = c0 + c1 * gnp + c2 * gnplag + c3 * trend;\n"
                                      "instruments govexp taxes govwage trend capitallag corpproflag gnplag;\n"
                                      "fit consump invest privwage / ols 2sls vardef=n data=klein;\n";
    std::ofstream(*dir_ / "lag.mdl") << "parms a0 a1 a2 a3 b0 b1 b2 b3 c0 c1 c2 c3;\n"
                                        "consump = a0 + a1 * corpprof + a2 * lag(corpprof) + a3 * wages;\n"
                                        "invest = b0 + b1 * corpprof + b2 * lag(corpprof) + b3 * lag(capital);\n"
                                        "privwage = c0 + c1 * gnp + c2 * lag(gnp) + c3 * trend;\n"
                                     << fit;
    auto run = [](const std::string& program, int threads, const std::string& out) {
      const std::string cmd = "cd '" + dir_->string() + "' && " + OMBRIX_CLI + " " + program +
                              " --output csv --threads " + std::to_string(threads) + " >" + out + " 2>>err.txt";
      const int raw = std::system(cmd.c_str());
      return e2e::exitstatus(raw);
    };
    // Each run's table files are read before the next run writes its own.
    status_[0] = run("m.mdl", 1, "out1.txt");
    out1_ = new std::string(e2e::readout(*dir_ / "out1.txt"));
    status_[1] = run("m.mdl", 8, "out8.txt");
    out8_ = new std::string(e2e::readout(*dir_ / "out8.txt"));
    status_[2] = run("lag.mdl", 8, "lag8.txt");
    lag8_ = new std::string(e2e::readout(*dir_ / "lag8.txt"));
    status_[3] = run("n.mdl", 1, "n1.txt");
    outn_ = new std::string(e2e::readout(*dir_ / "n1.txt"));
    err_ = new std::string(readfile(*dir_ / "err.txt"));
    sys_ = new System(macrosystem(readcsv(fixtures / "klein.csv")));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
    delete out1_;
    delete out8_;
    delete lag8_;
    delete outn_;
    delete err_;
    delete sys_;
  }
  static void compare(const std::string& stage, const Fit& want, bool witherrors) {
    SCOPED_TRACE(stage);
    const Table t = table(*out1_, "ParameterEstimates " + stage + " 0");
    ASSERT_EQ(t.rows.size(), want.b.size()) << *out1_;
    for (size_t i = 0; i < want.b.size(); ++i) {
      EXPECT_NEAR(t.at(i, "Estimate"), want.b[i], 1e-7 * (1 + std::fabs(want.b[i]))) << t.rows[i][0];
      if (witherrors) {
        EXPECT_NEAR(t.at(i, "StdErr"), want.se[i], 1e-7 * want.se[i]) << t.rows[i][0];
      }
    }
  }
  static inline fs::path* dir_ = nullptr;
  static inline std::string* out1_ = nullptr;
  static inline std::string* out8_ = nullptr;
  static inline std::string* lag8_ = nullptr;
  static inline std::string* outn_ = nullptr;
  static inline std::string* err_ = nullptr;
  static inline System* sys_ = nullptr;
  static inline int status_[4] = {-1, -1, -1, -1};
};

TEST_F(MacroFit, RunsCleanlyWithOneAndEightThreadsAlike) {
  EXPECT_EQ(status_[0], 0) << *err_;
  EXPECT_EQ(status_[1], 0) << *err_;
  EXPECT_EQ(err_->find("ERROR"), std::string::npos) << *err_;
  // The estimates and their statistics do not depend on how the observations
  // are split over tasks beyond the last bits of the sums.
  for (const char* stage : {"OLS", "2SLS", "SUR", "3SLS"}) {
    for (const char* kind : {"ParameterEstimates", "ResidSummary"}) {
      SCOPED_TRACE(std::string(kind) + " " + stage);
      const std::string title = std::string(kind) + " " + stage + " 0";
      const Table a = table(*out1_, title), b = table(*out8_, title);
      ASSERT_EQ(a.rows.size(), b.rows.size());
      ASSERT_FALSE(a.rows.empty());
      for (size_t i = 0; i < a.rows.size(); ++i)
        for (size_t j = 1; j < a.header.size(); ++j) {
          const double x = a.at(i, a.header[j]), y = b.at(i, b.header[j]);
          EXPECT_NEAR(x, y, 1e-10 * (1 + std::fabs(x))) << a.rows[i][0] << " " << a.header[j];
        }
    }
  }
  // Nor beyond them: the whole printed run, every table and every digit.
  EXPECT_EQ(*out1_, *out8_);
}

// Lagged values computed by the program, with the observations split over
// eight threads, give the estimates of the data set's lag columns: the first
// year, whose lags are missing, is the only one left out.
TEST_F(MacroFit, ProgramLagsAgreeWithLagColumns) {
  EXPECT_EQ(status_[2], 0) << *err_;
  for (const char* stage : {"OLS", "2SLS", "SUR", "3SLS"}) {
    SCOPED_TRACE(stage);
    const std::string title = std::string("ParameterEstimates ") + stage + " 0";
    const Table want = table(*out1_, title), got = table(*lag8_, title);
    ASSERT_EQ(got.rows.size(), 12u) << *lag8_;
    ASSERT_EQ(want.rows.size(), 12u);
    for (size_t i = 0; i < 12; ++i) {
      EXPECT_NEAR(got.at(i, "Estimate"), want.at(i, "Estimate"), 1e-9 * (1 + std::fabs(want.at(i, "Estimate"))));
      EXPECT_NEAR(got.at(i, "StdErr"), want.at(i, "StdErr"), 1e-9 * want.at(i, "StdErr"));
    }
  }
}

TEST_F(MacroFit, OlsAndTwoStageLeastSquaresEquationByEquation) {
  ASSERT_EQ(sys_->n, 21u);
  const Fit ols = singleequation(*sys_, false);
  compare("OLS", ols, true);
  compare("2SLS", singleequation(*sys_, true), true);
  // The residual sums of squares and their R-squares.
  const Table rs = table(*out1_, "ResidSummary OLS 0");
  ASSERT_EQ(rs.rows.size(), 3u);
  for (size_t e = 0; e < 3; ++e) {
    EXPECT_NEAR(rs.at(e, "SS"), ols.sse[e], 1e-8 * ols.sse[e]);
    EXPECT_EQ(rs.at(e, "ErrorDF"), 17.0);
    const Vector& y = sys_->eqs[e].y;
    double mean = 0, tss = 0;
    for (double v : y) mean += v / double(y.size());
    for (double v : y) tss += (v - mean) * (v - mean);
    EXPECT_NEAR(rs.at(e, "RSquare"), 1.0 - ols.sse[e] / tss, 1e-10);
  }
  // OLS weighs the equations alike: the objective is the summed SSE over n.
  const Table sum = table(*out1_, "EstSummaryStats OLS 0");
  double objective = NAN;
  for (const auto& row : sum.rows)
    if (row.size() == 2 && row[0] == "Objective") objective = std::stod(row[1]);
  const double want = (ols.sse[0] + ols.sse[1] + ols.sse[2]) / 21.0;
  EXPECT_NEAR(objective, want, 1e-5 * want);  // printed in a short format
}

// VARDEF=N divides the residual sums of squares by n instead of n - k: the
// estimates stay, the standard errors shrink by sqrt((n - k) / n).
TEST_F(MacroFit, VardefN) {
  ASSERT_EQ(status_[3], 0) << *err_;
  for (bool instrumental : {false, true}) {
    const Fit df = singleequation(*sys_, instrumental);
    const std::string stage = instrumental ? "2SLS" : "OLS";
    SCOPED_TRACE(stage);
    const Table t = table(*outn_, "ParameterEstimates " + stage + " 0");
    ASSERT_EQ(t.rows.size(), df.b.size()) << *outn_;
    const double shrink = std::sqrt(17.0 / 21.0);
    for (size_t i = 0; i < df.b.size(); ++i) {
      EXPECT_NEAR(t.at(i, "Estimate"), df.b[i], 1e-7 * (1 + std::fabs(df.b[i])));
      EXPECT_NEAR(t.at(i, "StdErr"), df.se[i] * shrink, 1e-7 * df.se[i]);
    }
    const Table rs = table(*outn_, "ResidSummary " + stage + " 0");
    ASSERT_EQ(rs.rows.size(), 3u);
    for (size_t e = 0; e < 3; ++e) EXPECT_NEAR(rs.at(e, "MS"), df.sse[e] / 21.0, 1e-8 * df.sse[e]);
  }
}

TEST_F(MacroFit, SurAndThreeStageLeastSquaresAsSystems) {
  compare("SUR", system(*sys_, singleequation(*sys_, false), false), false);
  compare("3SLS", system(*sys_, singleequation(*sys_, true), true), false);
}

TEST_F(MacroFit, PublishedEstimates) {
  struct Case {
    const char* stage;
    double values[12];
  };
  const Case cases[] = {
      {"OLS",
       {16.2366, 0.19293, 0.08988, 0.79622, 10.1258, 0.47964, 0.33304, -0.11179, 1.4970, 0.43948, 0.14609, 0.13025}},
      {"3SLS",
       {16.4408, 0.12489, 0.16314, 0.79008, 28.1778, -0.01308, 0.75572, -0.19485, 1.7972, 0.40049, 0.18129,
        0.14967}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    const Table t = table(*out1_, std::string("ParameterEstimates ") + c.stage + " 0");
    ASSERT_EQ(t.rows.size(), 12u);
    for (size_t i = 0; i < 12; ++i) {
      // to the digits published: half a unit of the last one
      const double v = c.values[i];
      const double digits = std::fabs(v) >= 10 ? 1e-4 : std::fabs(v) >= 1 ? 1e-4 : 1e-5;
      EXPECT_NEAR(t.at(i, "Estimate"), v, digits / 2 + 1e-12) << t.rows[i][0];
    }
  }
}

// Iterated SUR and 3SLS to CONVERGE=1e-10, by either step method: near the
// end the objective's decrease per step is far below its last bit, and the run
// must go on by its derivatives to the fixed point of the iteration (S from
// the residuals of the estimates, the estimates by GLS with S), computed here
// by iterating the plain-algebra estimators; the method asked for is the one
// that ran.  (A step was taken only on a strict decrease of the objective:
// the runs damped their steps until they changed nothing and stopped short,
// "did not converge", exit 7.)
TEST_F(MacroFit, IteratedMethodsConvergeTightly) {
  struct Case {
    const char* method;
    const char* stage;
    bool instrumental;
  };
  const Case cases[] = {{"itsur", "ITSUR", false}, {"it3sls", "IT3SLS", true}};
  const std::string model =
      "parms a0 a1 a2 a3 b0 b1 b2 b3 c0 c1 c2 c3;\n"
      "consump = a0 + a1 * corpprof + a2 * corpproflag + a3 * wages;\n"
      "invest = b0 + b1 * corpprof + b2 * corpproflag + b3 * capitallag;\n"
      "privwage = c0 + c1 * gnp + c2 * gnplag + c3 * trend;\n"
      "instruments govexp taxes govwage trend capitallag corpproflag gnplag;\n";
  for (const Case& c : cases) {
    // The fixed point; the scale of S does not move it, so VARDEF= does not.
    Fit want = singleequation(*sys_, c.instrumental);
    for (int it = 0; it < 1000; ++it) {
      const Fit next = system(*sys_, want, c.instrumental);
      double change = 0.0;
      for (size_t i = 0; i < next.b.size(); ++i)
        change = std::max(change, std::fabs(next.b[i] - want.b[i]) / (1 + std::fabs(want.b[i])));
      want = next;
      if (change < 1e-14) break;
    }
    for (const char* step : {"Gauss", "Marquardt"}) {
      SCOPED_TRACE(std::string(c.stage) + " " + step);
      e2e::Workspace ws;
      fs::copy_file(fs::path(OMBRIX_FIXTURES) / "klein.csv", ws.dir / "klein.csv");
      ws.write("it.mdl", model + "fit consump invest privwage / " + c.method +
                             " data=klein vardef=n converge=1e-10 maxiter=1000 method=" + step + ";\n");
      const e2e::Result r = ws.run("it.mdl --output csv");
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.find("did not converge"), std::string::npos) << r.err;
      const Table conv = table(r.out, std::string("ConvCrit ") + c.stage + " 0");
      ASSERT_FALSE(conv.rows.empty()) << r.out;
      EXPECT_EQ(conv.rows[0][0], "Relative Objective Decrease");
      EXPECT_LT(std::stod(conv.rows[0][1]), 1e-10);
      const Table summary = table(r.out, std::string("MinSummary ") + c.stage + " 0");
      bool named = false;
      for (const auto& row : summary.rows)
        if (row.size() > 1 && row[0] == "Method") named = row[1] == step;
      EXPECT_TRUE(named) << r.out;
      const Table t = table(r.out, std::string("ParameterEstimates ") + c.stage + " 0");
      ASSERT_EQ(t.rows.size(), want.b.size()) << r.out;
      for (size_t i = 0; i < want.b.size(); ++i)
        EXPECT_NEAR(t.at(i, "Estimate"), want.b[i], 1e-9 * (1 + std::fabs(want.b[i]))) << t.rows[i][0];
    }
  }
}

// ---- the same numbers whatever the number of threads ----------------------------------

// Runs the command in `dir`; stdout into `out`, stderr appended to err.txt.
int runcli(const fs::path& dir, const std::string& args, const std::string& out) {
  const std::string cmd =
      "cd '" + dir.string() + "' && " + OMBRIX_CLI + " " + args + " >" + out + " 2>>err.txt";
  return e2e::exitstatus(std::system(cmd.c_str()));
}

// The bundled example, all six methods, iterated ones included: the output of
// one thread and of eight threads is the same text.
TEST(ThreadCount, BundledExamplePrintsTheSameWithOneAndEightThreads) {
  char tmpl[] = "/tmp/ombtcXXXXXX";
  const fs::path dir(mkdtemp(tmpl));
  const fs::path program = fs::path(OMBRIX_EXAMPLES) / "klein" / "klein.mdl";
  ASSERT_EQ(runcli(dir, "'" + program.string() + "' --threads 1", "one.txt"), 0) << readfile(dir / "err.txt");
  ASSERT_EQ(runcli(dir, "'" + program.string() + "' --threads 8", "eight.txt"), 0) << readfile(dir / "err.txt");
  const std::string one = readfile(dir / "one.txt"), eight = readfile(dir / "eight.txt");
  EXPECT_NE(one.find("IT3SLS Parameter Estimates"), std::string::npos) << one;
  EXPECT_EQ(one, eight);
  fs::remove_all(dir);
}

// A larger data set (5000 rows, many blocks of observations, several tasks)
// and a nonlinear system, fitted by OLS, SUR and ITSUR with 1, 3 and 8
// threads: without and with BY groups whose boundaries fall inside blocks,
// with weights, and from a grid of starting values.
class ManyTasks : public ::testing::Test {
 protected:
  static constexpr int kRows = 5000;
  static constexpr int kFirstGroup = 2903;  // rows of BY group 1; not a multiple of any block size
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/ombmtXXXXXX";
    dir_ = new fs::path(mkdtemp(tmpl));
    std::mt19937_64 gen(20261214);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 0.05);
    std::ofstream csv(*dir_ / "syn.csv");
    csv.precision(17);
    csv << "g,x1,x2,y1,y2\n";
    for (int r = 0; r < kRows; ++r) {
      const double x1 = 2.0 * unit(gen), x2 = 1.0 + unit(gen);
      const double y1 = 2.5 * std::exp(0.3 * x1) + 0.7 * x2 + noise(gen);
      const double y2 = 1.2 + 0.4 * x1 * x2 + 0.5 * std::log(x2) + noise(gen);
      csv << (r < kFirstGroup ? 1 : 2) << "," << x1 << "," << x2 << "," << y1 << "," << y2 << "\n";
      rows_.push_back({x1, x2, y1});
      lagrows_.push_back({r < kFirstGroup ? 1.0 : 2.0, x1, x2, y2});
    }
    csv.close();
    const std::string model =
        "parms a 1 b 0.1 c 0.1 d 0.1 e 0.1 f 0.1;\n"
        "y1 = a * exp(b * x1) + c * x2;\n"
        "y2 = d + e * x1 * x2 + f * log(x2);\n";
    std::ofstream(*dir_ / "nl.mdl") << model << "fit y1 y2 / ols sur itsur data=syn;\n";
    std::ofstream(*dir_ / "by.mdl") << model << "by g;\nfit y1 y2 / ols sur data=syn;\n";
    std::ofstream(*dir_ / "wt.mdl") << model << "weight x2;\nfit y1 y2 / sur itsur data=syn;\n";
    // Starting values from a grid of 3 x 4 points, one row printed per point.
    std::ofstream(*dir_ / "grid.mdl") << "parms a 1 2 3 b 0.1 0.2 0.3 0.4 c 0.1;\n"
                                         "y1 = a * exp(b * x1) + c * x2;\n"
                                         "fit y1 / ols itprint data=syn;\n";
    // Lags of one and two observations, of the data and of a value the
    // program makes, and a difference: each task's part starts with the rows
    // before it that the lags need.  In BY groups the lags start afresh.
    std::ofstream(*dir_ / "lag.mdl") << "parms a 1 b 0.1 c 0.1 d 0.1 e 0.1 f 0.1;\n"
                                        "u = x1 * x2;\n"
                                        "y1 = a * exp(b * x1) + c * lag(x2);\n"
                                        "y2 = d + e * lag2(u) + f * dif(x2);\n"
                                        "fit y1 y2 / ols sur itsur data=syn;\n";
    std::ofstream(*dir_ / "bylag.mdl") << "parms d e f;\n"
                                          "y2 = d + e * lag(x1) + f * lag2(x2);\n"
                                          "by g;\nfit y2 / ols data=syn;\n";
    for (const int threads : {1, 3, 8}) {
      for (const char* program : {"nl", "by", "wt", "grid", "lag", "bylag"}) {
        const std::string out = std::string(program) + std::to_string(threads) + ".txt";
        status_[program][threads] =
            runcli(*dir_, std::string(program) + ".mdl --verbose --threads " + std::to_string(threads), out);
        out_[program][threads] = readfile(*dir_ / out);
      }
    }
    // The tables as CSV, for reading the estimates.
    status_["csv"][8] = runcli(*dir_, "nl.mdl --output csv --threads 8", "csv8.txt");
    out_["csv"][8] = e2e::readout(*dir_ / "csv8.txt");
    status_["bycsv"][8] = runcli(*dir_, "by.mdl --output csv --threads 8", "bycsv8.txt");
    out_["bycsv"][8] = e2e::readout(*dir_ / "bycsv8.txt");
    status_["gridcsv"][8] = runcli(*dir_, "grid.mdl --output csv --threads 8", "gridcsv8.txt");
    out_["gridcsv"][8] = e2e::readout(*dir_ / "gridcsv8.txt");
    status_["bylagcsv"][8] = runcli(*dir_, "bylag.mdl --output csv --threads 8", "bylagcsv8.txt");
    out_["bylagcsv"][8] = e2e::readout(*dir_ / "bylagcsv8.txt");
    err_ = readfile(*dir_ / "err.txt");
    // The task count of the lagged fit alone.
    const std::string cmd = "cd '" + dir_->string() + "' && " + OMBRIX_CLI +
                            " lag.mdl --verbose --threads 8 >/dev/null 2>lagtasks.txt";
    status_["lagtasks"][8] = e2e::exitstatus(std::system(cmd.c_str()));
    lagtasks_ = readfile(*dir_ / "lagtasks.txt");
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  static inline fs::path* dir_ = nullptr;
  static inline std::map<std::string, std::map<int, int>> status_;
  static inline std::map<std::string, std::map<int, std::string>> out_;
  static inline std::string err_;
  static inline std::vector<std::array<double, 3>> rows_;  // x1, x2, y1 as written
  static inline std::vector<std::array<double, 4>> lagrows_;  // g, x1, x2, y2 as written
  static inline std::string lagtasks_;
};

TEST_F(ManyTasks, OneThreeAndEightThreadsPrintTheSame) {
  for (const char* program : {"nl", "by", "wt", "grid", "lag", "bylag"}) {
    SCOPED_TRACE(program);
    for (const int threads : {1, 3, 8}) EXPECT_EQ(status_[program][threads], 0) << threads << "\n" << err_;
    EXPECT_EQ(out_[program][1], out_[program][3]);
    EXPECT_EQ(out_[program][1], out_[program][8]);
  }
  // Several tasks did run.
  EXPECT_NE(err_.find("runs as 8 tasks"), std::string::npos) << err_;
  EXPECT_NE(err_.find("runs as 3 tasks"), std::string::npos) << err_;
  // The lagged fit, too.
  ASSERT_EQ(status_["lagtasks"][8], 0) << lagtasks_;
  EXPECT_NE(lagtasks_.find("runs as 8 tasks"), std::string::npos) << lagtasks_;
}

// Lags over several tasks: each BY group's fit is the least squares of y2 on
// (1, lag x1, lag2 x2) over the group's rows from its third on, computed here
// from the data as written.
TEST_F(ManyTasks, LaggedFitIsTheLeastSquaresOfEachGroup) {
  ASSERT_EQ(status_["bylagcsv"][8], 0) << err_;
  for (int g = 1; g <= 2; ++g) {
    SCOPED_TRACE(g);
    std::vector<std::array<double, 4>> rows;
    for (const auto& r : lagrows_)
      if (r[0] == g) rows.push_back(r);
    std::vector<std::vector<double>> m(3, std::vector<double>(4, 0.0));
    for (size_t t = 2; t < rows.size(); ++t) {
      const double x[3] = {1.0, rows[t - 1][1], rows[t - 2][2]};
      for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) m[a][b] += x[a] * x[b];
        m[a][3] += x[a] * rows[t][3];
      }
    }
    e2e::gaussjordan(m);
    const Table t = table(out_["bylagcsv"][8], "ParameterEstimates OLS " + std::to_string(g - 1));
    ASSERT_EQ(t.rows.size(), 3u) << out_["bylagcsv"][8];
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(t.at(i, "Estimate"), m[i][3], 1e-9 * (1.0 + std::fabs(m[i][3]))) << t.rows[i][0];
      EXPECT_EQ(t.at(i, "DF"), static_cast<double>(rows.size()) - 2.0 - 3.0);
    }
  }
}

// The fit itself is sound: the estimates are those the data were made from,
// and each BY group is fitted on its own rows.
TEST_F(ManyTasks, EstimatesRecoverTheGeneratingValues) {
  const double truth[] = {2.5, 0.3, 0.7, 1.2, 0.4, 0.5};
  for (const char* title : {"ParameterEstimates OLS 0", "ParameterEstimates ITSUR 0"}) {
    SCOPED_TRACE(title);
    ASSERT_EQ(status_["csv"][8], 0) << err_;
    const Table t = table(out_["csv"][8], title);
    ASSERT_EQ(t.rows.size(), 6u) << out_["csv"][8];
    for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(t.at(i, "Estimate"), truth[i], 0.05) << t.rows[i][0];
  }
  // Group 1 holds rows 1 to 2903, group 2 the other 2097: three parameters
  // per equation leave 2900 and 2094 degrees of freedom.
  ASSERT_EQ(status_["bycsv"][8], 0) << err_;
  for (const auto& [title, df] : {std::pair<std::string, double>{"ParameterEstimates SUR 0", kFirstGroup - 3.0},
                                  {"ParameterEstimates SUR 1", kRows - kFirstGroup - 3.0}}) {
    SCOPED_TRACE(title);
    const Table t = table(out_["bycsv"][8], title);
    ASSERT_EQ(t.rows.size(), 6u) << out_["bycsv"][8];
    for (size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(t.at(i, "DF"), df);
      EXPECT_NEAR(t.at(i, "Estimate"), truth[i], 0.05) << t.rows[i][0];
    }
  }
}

// The grid search prints one row per point, in point order (the last
// parameter's values vary fastest), with the objective at that point: the
// mean squared residual computed here from the data as written.
TEST_F(ManyTasks, GridSearchPrintsEveryPointInOrder) {
  ASSERT_EQ(status_["gridcsv"][8], 0) << err_;
  const Table t = table(out_["gridcsv"][8], "IterHistory GRID 0");
  ASSERT_EQ(t.rows.size(), 12u) << out_["gridcsv"][8];
  ASSERT_EQ(t.header.size(), 6u);
  const double as[] = {1, 2, 3}, bs[] = {0.1, 0.2, 0.3, 0.4};
  for (size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const double a = as[i / 4], b = bs[i % 4], c = 0.1;
    const std::vector<std::string>& row = t.rows[i];
    EXPECT_EQ(row[0], "GRID");
    EXPECT_EQ(std::stod(row[1]), 0.0);
    EXPECT_EQ(std::stod(row[3]), a);
    EXPECT_EQ(std::stod(row[4]), b);
    EXPECT_EQ(std::stod(row[5]), c);
    double sse = 0.0;
    for (const auto& r : rows_) {
      const double u = r[2] - (a * std::exp(b * r[0]) + c * r[1]);
      sse += u * u;
    }
    EXPECT_NEAR(std::stod(row[2]), sse / static_cast<double>(rows_.size()), 1e-9 * sse / rows_.size());
  }
  // The fit starts from the best point and reaches the generating values.
  const Table est = table(out_["gridcsv"][8], "ParameterEstimates OLS 0");
  ASSERT_EQ(est.rows.size(), 3u);
  EXPECT_NEAR(est.at(0, "Estimate"), 2.5, 0.05);
  EXPECT_NEAR(est.at(1, "Estimate"), 0.3, 0.05);
  EXPECT_NEAR(est.at(2, "Estimate"), 0.7, 0.05);
}

// A grid of starting values prints its table only under ITPRINT: one row per
// point with the objective there (the mean squared residual, formed here),
// and never a table of the workers' working rows; without ITPRINT it prints
// no grid table, and the fit is the same.
TEST(GridSearch, PrintsItsPointsUnderItprintAndOtherwiseNothing) {
  e2e::Workspace ws;
  e2e::Stream s{808};
  std::ostringstream data;
  data.precision(17);
  data << "x,y\n";
  std::vector<std::pair<double, double>> rows;
  for (int t = 0; t < 20; ++t) {
    const double x = 4.0 * s.uniform(), y = 1.5 + 0.5 * x + 0.3 * s.normal();
    rows.emplace_back(x, y);
    data << x << "," << y << "\n";
  }
  ws.write("d.csv", data.str());
  std::map<std::string, std::string> out;
  for (const std::string more : {"", " itprint"}) {
    ws.write("g.mdl", "parms a 1 2 3 b 0 1;\ny = a + b * x;\nfit y / data=d" + more + ";\n");
    const e2e::Result r = ws.run("g.mdl --output csv --threads 3");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string index = e2e::readfile(ws.dir / "stdout.txt");
    EXPECT_EQ(index.find(",temp"), std::string::npos) << index;
    out[more] = r.out;
  }
  EXPECT_EQ(out[""].find("IterHistory"), std::string::npos) << out[""];
  const Table t = table(out[" itprint"], "IterHistory GRID 0");
  ASSERT_EQ(t.rows.size(), 6u) << out[" itprint"];
  for (size_t i = 0; i < 6; ++i) {
    const double a = 1.0 + double(i / 2), b = double(i % 2);
    EXPECT_EQ(t.at(i, "A"), a);
    EXPECT_EQ(t.at(i, "B"), b);
    double sse = 0.0;
    for (const auto& [x, y] : rows) sse += (y - a - b * x) * (y - a - b * x);
    EXPECT_NEAR(t.at(i, "Objective"), sse / 20.0, 1e-7 * sse / 20.0) << i;
  }
  EXPECT_EQ(table(out[""], "ParameterEstimates OLS 0").rows, table(out[" itprint"], "ParameterEstimates OLS 0").rows);
}

}  // namespace
