// Full-information maximum likelihood from the command line: the interwar
// macro model as a simultaneous system (three behavioural equations and the
// four accounting identities of its data) against the published estimates
// and against its concentrated likelihood computed here with plain matrix
// algebra; a just-identified two-equation system against two-stage least
// squares computed here; and the Hessian and covariance alternatives.
#include "e2e.h"

#include <gtest/gtest.h>
#include <unistd.h>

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
using e2e::Table;
using e2e::table;
using Matrix = std::vector<std::vector<double>>;
using Vector = std::vector<double>;

// ---- plain algebra -------------------------------------------------------------------
// Determinant by Gaussian elimination with partial pivoting.
double determinant(Matrix a) {
  const size_t n = a.size();
  double det = 1.0;
  for (size_t c = 0; c < n; ++c) {
    size_t p = c;
    for (size_t r = c + 1; r < n; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
    if (a[p][c] == 0.0) return 0.0;
    if (p != c) {
      std::swap(a[p], a[c]);
      det = -det;
    }
    det *= a[c][c];
    for (size_t r = c + 1; r < n; ++r) {
      const double f = a[r][c] / a[c][c];
      for (size_t j = c; j < n; ++j) a[r][j] -= f * a[c][j];
    }
  }
  return det;
}

Vector solve(Matrix a, Vector b) {
  const size_t n = a.size();
  for (size_t c = 0; c < n; ++c) {
    size_t p = c;
    for (size_t r = c + 1; r < n; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
    std::swap(a[p], a[c]);
    std::swap(b[p], b[c]);
    for (size_t r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = a[r][c] / a[c][c];
      for (size_t j = c; j < n; ++j) a[r][j] -= f * a[c][j];
      b[r] -= f * b[c];
    }
  }
  for (size_t i = 0; i < n; ++i) b[i] /= a[i][i];
  return b;
}

// ---- the macro model's concentrated likelihood ----------------------------------------
// With the identities wages = privWage + govWage, gnp = consump + invest +
// govExp and corpProf = gnp - taxes - privWage the system in consump, invest
// and privWage is linear; its residuals (predicted less actual) have the
// constant Jacobian J below.  The negative log-likelihood concentrated in S
// (S = U'U/N):  N (g (1 + ln 2 pi)/2 + ln|S|/2) - N ln|det J|.
struct Klein {
  std::map<std::string, Vector> d;
  std::vector<size_t> rows;  // 1921-1941

  explicit Klein(const fs::path& csv) : d(readcsv(csv)) {
    for (size_t t = 0; t < d["year"].size(); ++t)
      if (d["year"][t] >= 1921) rows.push_back(t);
  }
  double nll(const Vector& p) const {
    const double a0 = p[0], a1 = p[1], a2 = p[2], a3 = p[3], b0 = p[4], b1 = p[5], b2 = p[6], b3 = p[7];
    const double c0 = p[8], c1 = p[9], c2 = p[10], c3 = p[11];
    const auto& v = d;
    Matrix s(3, Vector(3, 0.0));
    for (size_t t : rows) {
      const double u[3] = {
          a0 + a1 * v.at("corpProf")[t] + a2 * v.at("corpProfLag")[t] + a3 * v.at("wages")[t] - v.at("consump")[t],
          b0 + b1 * v.at("corpProf")[t] + b2 * v.at("corpProfLag")[t] + b3 * v.at("capitalLag")[t] -
              v.at("invest")[t],
          c0 + c1 * v.at("gnp")[t] + c2 * v.at("gnpLag")[t] + c3 * v.at("trend")[t] - v.at("privWage")[t]};
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) s[i][j] += u[i] * u[j];
    }
    const double n = static_cast<double>(rows.size());
    for (auto& r : s)
      for (double& x : r) x /= n;
    // columns: consump, invest, privWage
    const Matrix jac = {{a1 - 1.0, a1, a3 - a1}, {b1, b1 - 1.0, -b1}, {c1, c1, -1.0}};
    return n * (3 * (1 + std::log(2 * M_PI)) / 2 + 0.5 * std::log(determinant(s))) -
           n * std::log(std::fabs(determinant(jac)));
  }
};

// ---- the three covariance forms of the macro model, computed here -------------------
// The system written through its identities: for the endogenous values y =
// (consump, invest, privWage) of observation t, gnp = consump + invest +
// govExp, corpProf = gnp - taxes - privWage and wages = privWage + govWage.
struct KleinForms {
  const Klein& k;
  size_t nobs() const { return k.rows.size(); }
  double col(const char* name, size_t t) const { return k.d.at(name)[t]; }
  Vector observed(size_t t) const { return {col("consump", t), col("invest", t), col("privWage", t)}; }
  // The regressors of the three equations at y: rows by equation, columns by
  // parameter (the derivatives of the residuals).
  Matrix regressors(size_t t, const Vector& y) const {
    const double gnp = y[0] + y[1] + col("govExp", t);
    const double profit = gnp - col("taxes", t) - y[2];
    const double wages = y[2] + col("govWage", t);
    Matrix x(3, Vector(12, 0.0));
    const double rows[3][4] = {{1.0, profit, col("corpProfLag", t), wages},
                               {1.0, profit, col("corpProfLag", t), col("capitalLag", t)},
                               {1.0, gnp, col("gnpLag", t), col("trend", t)}};
    for (int e = 0; e < 3; ++e)
      for (int j = 0; j < 4; ++j) x[e][4 * e + j] = rows[e][j];
    return x;
  }
  // Residuals, predicted less actual.
  Vector residual(const Vector& p, size_t t, const Vector& y) const {
    const Matrix x = regressors(t, y);
    Vector r(3, 0.0);
    for (int e = 0; e < 3; ++e) {
      for (int j = 0; j < 12; ++j) r[e] += x[e][j] * p[j];
      r[e] -= y[e];
    }
    return r;
  }
  static Matrix jacobian(const Vector& p) {
    return {{p[1] - 1.0, p[1], p[3] - p[1]}, {p[5], p[5] - 1.0, -p[5]}, {p[9], p[9], -1.0}};
  }
  // The derivative of the Jacobian with respect to parameter j.
  static Matrix djacobian(int j) {
    Matrix dj(3, Vector(3, 0.0));
    if (j == 1) dj[0] = {1.0, 1.0, -1.0};
    if (j == 3) dj[0] = {0.0, 0.0, 1.0};
    if (j == 5) dj[1] = {1.0, 1.0, -1.0};
    if (j == 9) dj[2] = {1.0, 1.0, 0.0};
    return dj;
  }
  Matrix covariance(const Vector& p) const {
    Matrix s(3, Vector(3, 0.0));
    for (size_t t : k.rows) {
      const Vector r = residual(p, t, observed(t));
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) s[i][j] += r[i] * r[j] / static_cast<double>(nobs());
    }
    return s;
  }
  // Gradient of the concentrated negative log-likelihood:
  // sum_t r_t' S^-1 dr_t/dp - N tr(J^-1 dJ/dp).
  Vector gradient(const Vector& p) const {
    const Matrix sinv = e2e::inverse(covariance(p));
    const Matrix jinv = e2e::inverse(jacobian(p));
    Vector g(12, 0.0);
    for (size_t t : k.rows) {
      const Vector y = observed(t), r = residual(p, t, y);
      const Matrix x = regressors(t, y);
      for (int j = 0; j < 12; ++j)
        for (int a = 0; a < 3; ++a)
          for (int b = 0; b < 3; ++b) g[j] += r[a] * sinv[a][b] * x[b][j];
    }
    for (int j = 0; j < 12; ++j) {
      const Matrix dj = djacobian(j);
      double trace = 0.0;
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) trace += jinv[a][b] * dj[b][a];
      g[j] -= static_cast<double>(nobs()) * trace;
    }
    return g;
  }
  // Instrumental-variables form: sum_t Z_t' S^-1 Z_t, Z_t the regressors with
  // the endogenous values replaced by their reduced-form predictions.
  Matrix glsform(const Vector& p) const {
    const Matrix sinv = e2e::inverse(covariance(p));
    const Matrix jinv = e2e::inverse(jacobian(p));
    Matrix h(12, Vector(12, 0.0));
    for (size_t t : k.rows) {
      const Vector y = observed(t), r = residual(p, t, y);
      Vector yhat = y;
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) yhat[a] -= jinv[a][b] * r[b];
      const Matrix z = regressors(t, yhat);
      for (int i = 0; i < 12; ++i)
        for (int j = 0; j < 12; ++j)
          for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) h[i][j] += z[a][i] * sinv[a][b] * z[b][j];
    }
    return h;
  }
  // Cross-product form: sum_t g_t g_t', g_t the gradient of observation t's
  // term ln|S|/2 + r_t' S^-1 r_t/2 - ln|det J|, S re-estimated from all the
  // residuals at each point (central differences).
  Matrix crossform(const Vector& p) const {
    auto term = [&](const Vector& q, size_t t) {
      const Matrix s = covariance(q), sinv = e2e::inverse(s);
      const Vector r = residual(q, t, observed(t));
      double quad = 0.0;
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) quad += r[a] * sinv[a][b] * r[b];
      return 0.5 * std::log(determinant(s)) + 0.5 * quad - std::log(std::fabs(determinant(jacobian(q))));
    };
    Matrix h(12, Vector(12, 0.0));
    for (size_t t : k.rows) {
      Vector g(12);
      for (int j = 0; j < 12; ++j) {
        const double step = 1e-6 * std::max(1.0, std::fabs(p[j]));
        Vector up = p, down = p;
        up[j] += step;
        down[j] -= step;
        g[j] = (term(up, t) - term(down, t)) / (2 * step);
      }
      for (int i = 0; i < 12; ++i)
        for (int j = 0; j < 12; ++j) h[i][j] += g[i] * g[j];
    }
    return h;
  }
  // Hessian by central differences of the analytic gradient, symmetrized.
  Matrix fdaform(const Vector& p) const {
    Matrix h(12, Vector(12, 0.0));
    for (int j = 0; j < 12; ++j) {
      const double step = 1e-6 * std::max(1.0, std::fabs(p[j]));
      Vector up = p, down = p;
      up[j] += step;
      down[j] -= step;
      const Vector gu = gradient(up), gd = gradient(down);
      for (int i = 0; i < 12; ++i) {
        h[i][j] += 0.5 * (gu[i] - gd[i]) / (2 * step);
        h[j][i] += 0.5 * (gu[i] - gd[i]) / (2 * step);
      }
    }
    return h;
  }
  // Standard errors: the roots of the diagonal of the inverse.
  static Vector stderrs(const Matrix& h) {
    const Matrix c = e2e::inverse(h);
    Vector se;
    for (size_t i = 0; i < c.size(); ++i) se.push_back(std::sqrt(c[i][i]));
    return se;
  }
};

const char* const kNames[] = {"A0", "A1", "A2", "A3", "B0", "B1", "B2", "B3", "C0", "C1", "C2", "C3"};

// ---- the command ------------------------------------------------------------------------
class Fiml : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/ombfimlXXXXXX";
    dir_ = new fs::path(mkdtemp(tmpl));
    const fs::path examples(OMBRIX_EXAMPLES);
    fs::copy_file(examples / "klein" / "klein.csv", *dir_ / "klein.csv");
    fs::copy_file(examples / "klein" / "kleinfiml.mdl", *dir_ / "kleinfiml.mdl");
    // The same program with each Hessian of the iterations and each
    // covariance of the estimates.
    const std::string program = readfile(examples / "klein" / "kleinfiml.mdl");
    const std::string fit = "fiml converge=1e-7";
    const size_t at = program.find(fit);
    for (const char* alt : {"hessian=cross", "hessian=gls", "hessian=fda", "covbest=cross", "covbest=gls",
                            "covbest=fda"}) {
      std::string p = program;
      if (at != std::string::npos) p.replace(at, fit.size(), fit + " maxiter=1000 " + alt);
      std::ofstream(*dir_ / (std::string("alt_") + alt[0] + alt[std::string(alt).find('=') + 1] + ".mdl")) << p;
    }
    // A restriction tested after the fit, and the same restriction imposed
    // on the fit.
    {
      std::string tested = program, imposed = program;
      const size_t fitat = program.find("fit ");
      if (fitat != std::string::npos) {
        tested.insert(fitat, "test a1 = 0.1 / lr lm;\n");
        imposed.insert(fitat, "restrict a1 = 0.1;\n");
      }
      std::ofstream(*dir_ / "tested.mdl") << tested;
      std::ofstream(*dir_ / "imposed.mdl") << imposed;
    }
    statuses_ = new std::map<std::string, int>;
    outs_ = new std::map<std::string, std::string>;
    klein_ = new Klein(examples / "klein" / "klein.csv");
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
    delete statuses_;
    delete outs_;
    delete klein_;
  }
  // Runs a program of the directory once (CSV tables) with 2 worker
  // threads, or with `threads` under the key program:threads; its output.
  static const std::string& run(const std::string& program, int threads = 2) {
    const std::string key = threads == 2 ? program : program + ":" + std::to_string(threads);
    auto it = outs_->find(key);
    if (it != outs_->end()) return it->second;
    const std::string out = key + ".out", err = key + ".err";
    const std::string cmd = "cd '" + dir_->string() + "' && " + OMBRIX_CLI + " " + program +
                            " --output csv --threads " + std::to_string(threads) + " >'" + out + "' 2>'" + err + "'";
    (*statuses_)[key] = e2e::exitstatus(std::system(cmd.c_str()));
    (*outs_)[key + ".err"] = readfile(*dir_ / err);
    return (*outs_)[key] = e2e::readout(*dir_ / out);
  }
  static Vector estimates(const Table& t) {
    Vector b;
    for (size_t i = 0; i < t.rows.size(); ++i) b.push_back(t.at(i, "Estimate"));
    return b;
  }
  // The printed negative log-likelihood of the FIML stage.
  static double printednll(const std::string& out) {
    const Table t = table(out, "EstSummaryStats FIML 0");
    for (const auto& row : t.rows)
      if (row.size() > 1 && row[0] == "Negative Log Likelihood") return std::stod(row[1]);
    ADD_FAILURE() << "no negative log-likelihood in\n" << out;
    return NAN;
  }
  static inline fs::path* dir_ = nullptr;
  static inline std::map<std::string, int>* statuses_ = nullptr;
  static inline std::map<std::string, std::string>* outs_ = nullptr;
  static inline Klein* klein_ = nullptr;
};

TEST_F(Fiml, MacroModelReachesThePublishedEstimates) {
  const std::string& out = run("kleinfiml.mdl");
  EXPECT_EQ((*statuses_)["kleinfiml.mdl"], 0) << (*outs_)["kleinfiml.mdl.err"];
  EXPECT_EQ((*outs_)["kleinfiml.mdl.err"].find("ERROR"), std::string::npos) << (*outs_)["kleinfiml.mdl.err"];
  const Table t = table(out, "ParameterEstimates FIML 0");
  ASSERT_EQ(t.rows.size(), 12u) << out;
  // Published full-information maximum likelihood estimates of the model,
  // to the digits shown there.
  struct Case {
    const char* name;
    double value;
    double halfunit;
  };
  const Case cases[] = {{"A0", 18.343, 5e-4}, {"A1", -0.232, 5e-4}, {"A2", 0.386, 5e-4}, {"A3", 0.802, 5e-4},
                        {"B0", 27.26, 5e-3},  {"B1", -0.801, 5e-4}, {"B2", 1.052, 5e-4}, {"B3", -0.148, 5e-4},
                        {"C0", 5.794, 5e-4},  {"C1", 0.234, 5e-4},  {"C2", 0.285, 5e-4}, {"C3", 0.235, 5e-4}};
  for (size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(t.rows[i][0], cases[i].name);
    EXPECT_NEAR(t.at(i, "Estimate"), cases[i].value, cases[i].halfunit);
    // standard errors present and positive
    const double se = t.at(i, "StdErr");
    EXPECT_TRUE(std::isfinite(se) && se > 0.0) << se;
  }
}

TEST_F(Fiml, ObjectiveIsTheConcentratedLikelihoodAtItsMaximum) {
  const std::string& out = run("kleinfiml.mdl");
  const Vector b = estimates(table(out, "ParameterEstimates FIML 0"));
  ASSERT_EQ(b.size(), 12u) << out;
  const double f = klein_->nll(b);
  // The printed figure is the likelihood's own (its sign is the printer's).
  EXPECT_NEAR(std::fabs(printednll(out)), f, 1e-6 * f);

  // The gradient there is zero: central differences of the likelihood
  // computed here, each scaled by its parameter, against the objective.
  for (size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(kNames[i]);
    const double h = 1e-7 * std::max(1.0, std::fabs(b[i]));
    Vector up = b, down = b;
    up[i] += h;
    down[i] -= h;
    const double g = (klein_->nll(up) - klein_->nll(down)) / (2 * h);
    EXPECT_LT(std::fabs(g) * std::max(1.0, std::fabs(b[i])), 1e-6 * f) << g;
    // and moving any estimate either way makes the likelihood smaller
    for (double step : {-1e-3, 1e-3}) {
      Vector moved = b;
      moved[i] += step * std::max(1.0, std::fabs(b[i]));
      EXPECT_GT(klein_->nll(moved), f) << step;
    }
  }
}

TEST_F(Fiml, OneAndEightThreadsAgree) {
  const Table two = table(run("kleinfiml.mdl"), "ParameterEstimates FIML 0");
  for (int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    const std::string& out = run("kleinfiml.mdl", threads);
    EXPECT_EQ((*statuses_)["kleinfiml.mdl:" + std::to_string(threads)], 0);
    const Table t = table(out, "ParameterEstimates FIML 0");
    ASSERT_EQ(t.rows.size(), two.rows.size()) << out;
    for (size_t i = 0; i < t.rows.size(); ++i) {
      EXPECT_NEAR(t.at(i, "Estimate"), two.at(i, "Estimate"), 1e-9 * (1 + std::fabs(two.at(i, "Estimate"))))
          << kNames[i];
      EXPECT_NEAR(t.at(i, "StdErr"), two.at(i, "StdErr"), 1e-7 * two.at(i, "StdErr")) << kNames[i];
    }
    EXPECT_NEAR(printednll(out), printednll(run("kleinfiml.mdl")), 1e-9 * std::fabs(printednll(out)));
  }
}

// The likelihood-ratio statistic of a TEST after the fit is twice the rise of
// the negative log-likelihood that imposing the restriction on the fit gives
// (its refit started where the unrestricted fit ended, and once printed 0).
TEST_F(Fiml, TestedRestrictionAgreesWithTheImposedOne) {
  const std::string& tested = run("tested.mdl");
  ASSERT_EQ((*statuses_)["tested.mdl"], 0) << (*outs_)["tested.mdl.err"];
  const std::string& imposed = run("imposed.mdl");
  ASSERT_EQ((*statuses_)["imposed.mdl"], 0) << (*outs_)["imposed.mdl.err"];
  const double u = printednll(run("kleinfiml.mdl")), r = printednll(imposed);
  ASSERT_GT(r - u, 0.1);
  const Table t = table(tested, "TestResults FIML 0");
  ASSERT_GE(t.rows.size(), 2u) << tested;
  double lr = NAN, lm = NAN;
  for (const auto& row : t.rows) {
    const std::string type = row.size() > 1 ? row[1] : "";
    if (type.rfind("Likelihood", 0) == 0) lr = std::stod(row.at(2));
    if (type.rfind("Lagrange", 0) == 0) lm = std::stod(row.at(2));
  }
  EXPECT_NEAR(lr, 2 * (r - u), 1e-5 * 2 * (r - u)) << tested;
  EXPECT_GT(lm, 0.0) << tested;
}

TEST_F(Fiml, HessianAndCovarianceAlternativesAgree) {
  const Vector want = estimates(table(run("kleinfiml.mdl"), "ParameterEstimates FIML 0"));
  ASSERT_EQ(want.size(), 12u);
  for (const char* program : {"alt_hc.mdl", "alt_hg.mdl", "alt_hf.mdl", "alt_cc.mdl", "alt_cg.mdl", "alt_cf.mdl"}) {
    SCOPED_TRACE(program);
    const std::string& out = run(program);
    EXPECT_EQ((*statuses_)[program], 0) << (*outs_)[std::string(program) + ".err"];
    const Table t = table(out, "ParameterEstimates FIML 0");
    ASSERT_EQ(t.rows.size(), 12u) << out << (*outs_)[std::string(program) + ".err"];
    for (size_t i = 0; i < 12; ++i) {
      EXPECT_NEAR(t.at(i, "Estimate"), want[i], 1e-3 * (1 + std::fabs(want[i]))) << kNames[i];
      const double se = t.at(i, "StdErr");
      EXPECT_TRUE(std::isfinite(se) && se > 0.0) << kNames[i] << " " << se;
    }
  }
}

// To CONVERGE=1e-10 with each Hessian of the iterations.  The cross-product
// Hessian is a poor model here (21 observations for 12 parameters): its steps
// overshoot and the iterations crawl, so that near the end the decrease they
// can make lies within the objective's rounding.  Whether a run converged
// must not hang on those last bits: every run goes on by its derivatives to
// the maximum of the concentrated likelihood computed here, and all three
// find the same estimates.
TEST_F(Fiml, EveryHessianConvergesTightly) {
  const std::string program = readfile(*dir_ / "kleinfiml.mdl");
  const std::string fit = "fiml converge=1e-7";
  const size_t at = program.find(fit);
  ASSERT_NE(at, std::string::npos);
  std::vector<Vector> found;
  for (const char* hessian : {"cross", "gls", "fda"}) {
    SCOPED_TRACE(hessian);
    const std::string name = std::string("tight_") + hessian + ".mdl";
    std::string p = program;
    p.replace(at, fit.size(), std::string("fiml converge=1e-10 maxiter=2000 hessian=") + hessian);
    std::ofstream(*dir_ / name) << p;
    const std::string& out = run(name);
    EXPECT_EQ((*statuses_)[name], 0) << (*outs_)[name + ".err"];
    const Table conv = table(out, "ConvCrit FIML 0");
    ASSERT_FALSE(conv.rows.empty()) << out;
    EXPECT_EQ(conv.rows[0][0], "Relative Objective Decrease");
    EXPECT_LT(std::stod(conv.rows[0][1]), 1e-10);
    const Vector b = estimates(table(out, "ParameterEstimates FIML 0"));
    ASSERT_EQ(b.size(), 12u) << out;
    const double f = klein_->nll(b);
    for (size_t i = 0; i < 12; ++i) {
      const double h = 1e-6 * std::max(1.0, std::fabs(b[i]));
      Vector up = b, down = b;
      up[i] += h;
      down[i] -= h;
      const double g = (klein_->nll(up) - klein_->nll(down)) / (2 * h);
      EXPECT_LT(std::fabs(g) * std::max(1.0, std::fabs(b[i])), 1e-8 * f) << kNames[i] << " " << g;
    }
    found.push_back(b);
  }
  for (size_t k = 1; k < found.size(); ++k)
    for (size_t i = 0; i < 12; ++i)
      EXPECT_NEAR(found[k][i], found[0][i], 1e-7 * (1 + std::fabs(found[0][i]))) << k << " " << kNames[i];
}

// The standard errors of every choice of Hessian and covariance against the
// three forms computed here at the program's own estimates: the cross-products
// of the observations' gradients (the default covariance, after iterations
// with the instrumental-variables form), the instrumental-variables form, and
// the Hessian by central differences of the analytic gradient.  The
// Minimization Summary names the two methods used, and the convergence table
// gives the likelihood per observation.
TEST_F(Fiml, CovarianceFormsAndSummariesAgreeWithTheirDefinitions) {
  enum Form { kCross, kGls, kFda };
  struct Case {
    const char* program;
    Form form;
    const char* derivative;
    const char* covariance;
  };
  const Case cases[] = {
      {"kleinfiml.mdl", kCross, "GLS", "Cross"}, {"alt_hg.mdl", kGls, "GLS", "GLS"},
      {"alt_hf.mdl", kFda, "FDA", "FDA"},        {"alt_hc.mdl", kCross, "Cross", "Cross"},
      {"alt_cc.mdl", kCross, "GLS", "Cross"},    {"alt_cg.mdl", kGls, "GLS", "GLS"},
      {"alt_cf.mdl", kFda, "GLS", "FDA"},
  };
  const KleinForms forms{*klein_};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string& out = run(c.program);
    EXPECT_EQ((*statuses_)[c.program], 0) << (*outs_)[std::string(c.program) + ".err"];
    const Table t = table(out, "ParameterEstimates FIML 0");
    ASSERT_EQ(t.rows.size(), 12u) << out << (*outs_)[std::string(c.program) + ".err"];
    const Vector b = estimates(t);
    const Matrix h = c.form == kCross ? forms.crossform(b) : c.form == kGls ? forms.glsform(b) : forms.fdaform(b);
    const Vector se = KleinForms::stderrs(h);
    for (size_t i = 0; i < 12; ++i) EXPECT_NEAR(t.at(i, "StdErr"), se[i], 1e-6 * se[i]) << kNames[i];

    const Table summary = table(out, "MinSummary FIML 0");
    std::map<std::string, std::string> labels;
    for (const auto& row : summary.rows)
      if (row.size() > 1) labels[row[0]] = row[1];
    EXPECT_EQ(labels["Derivative Method"], c.derivative) << out;
    EXPECT_EQ(labels["Covariance Method"], c.covariance) << out;

    // The convergence table's objective per observation is the negative
    // log-likelihood over the 21 observations used.
    std::map<std::string, double> conv;
    for (const auto& row : table(out, "ConvCrit FIML 0").rows)
      if (row.size() > 1) conv[row[0]] = std::stod(row[1]);
    const double f = klein_->nll(b);
    EXPECT_NEAR(conv["Objective per Observation"], f / 21, 1e-6 * f / 21) << out;
    EXPECT_NEAR(conv["Negative Log Likelihood"], f, 1e-6 * f) << out;
  }
}

TEST_F(Fiml, JustIdentifiedSystemGivesTwoStageLeastSquares) {
  // y1 = a0 + a1 y2 + a2 x1 + u1, y2 = b0 + b1 y1 + b2 x2 + u2: each
  // equation leaves out one exogenous variable, so FIML, two-stage least
  // squares and indirect least squares coincide.
  std::mt19937 rng(20261214);
  std::normal_distribution<double> normal;
  const int n = 60;
  std::map<std::string, Vector> v;
  {
    std::ofstream csv(*dir_ / "sim.csv");
    csv.precision(17);
    csv << "x1,x2,y1,y2\n";
    for (int t = 0; t < n; ++t) {
      const double x1 = normal(rng), x2 = normal(rng), u1 = normal(rng), u2 = 0.5 * u1 + normal(rng);
      const double a0 = 1.0, a1 = 0.5, a2 = 2.0, b0 = -1.0, b1 = 0.3, b2 = 1.5;
      const double y1 = (a0 + a2 * x1 + u1 + a1 * (b0 + b2 * x2 + u2)) / (1 - a1 * b1);
      const double y2 = b0 + b1 * y1 + b2 * x2 + u2;
      csv << x1 << ',' << x2 << ',' << y1 << ',' << y2 << '\n';
      v["x1"].push_back(x1), v["x2"].push_back(x2), v["y1"].push_back(y1), v["y2"].push_back(y2);
    }
  }
  // The equation of y1 stores its prediction into y1: the second equation
  // reads the observed value as ACTUAL.y1.
  std::ofstream(*dir_ / "ji.mdl") << "parms a0 a1 a2 b0 b1 b2;\n"
                                     "y1 = a0 + a1 * y2 + a2 * x1;\n"
                                     "y2 = b0 + b1 * actual.y1 + b2 * x2;\n"
                                     "fit y1 y2 / fiml converge=1e-9 data=sim;\n";
  const std::string& out = run("ji.mdl");
  EXPECT_EQ((*statuses_)["ji.mdl"], 0) << (*outs_)["ji.mdl.err"];
  const Vector b = estimates(table(out, "ParameterEstimates FIML 0"));
  ASSERT_EQ(b.size(), 6u) << out << (*outs_)["ji.mdl.err"];

  // Two-stage least squares of each equation with the instruments 1, x1, x2
  // (just identified: b = (Z'X)^-1 Z'y).
  auto iv = [&](const std::string& y, const std::string& endo, const std::string& exo) {
    Matrix zx(3, Vector(3, 0.0));
    Vector zy(3, 0.0);
    for (int t = 0; t < n; ++t) {
      const double z[3] = {1.0, v["x1"][t], v["x2"][t]};
      const double x[3] = {1.0, v[endo][t], v[exo][t]};
      for (int i = 0; i < 3; ++i) {
        zy[i] += z[i] * v[y][t];
        for (int j = 0; j < 3; ++j) zx[i][j] += z[i] * x[j];
      }
    }
    return solve(zx, zy);
  };
  const Vector first = iv("y1", "y2", "x1");
  const Vector second = iv("y2", "y1", "x2");
  const Vector want = {first[0], first[1], first[2], second[0], second[1], second[2]};
  for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(b[i], want[i], 1e-6 * (1 + std::fabs(want[i]))) << i;
  for (const auto& row : table(out, "ParameterEstimates FIML 0").rows) {
    const double se = std::stod(row.at(2));
    EXPECT_TRUE(std::isfinite(se) && se > 0.0) << row[0];
  }
}

// One equation with a variance equation: FIML is plain maximum likelihood,
// the maximum of -1/2 sum(ln h + e^2/h) with e = y - a - b x and
// h = exp(c + d z), found here by Newton's method with the analytic
// gradient and Hessian.
TEST_F(Fiml, VarianceEquationGivesTheMaximumLikelihoodEstimates) {
  std::mt19937 rng(4242u);
  std::uniform_real_distribution<double> ux(1.0, 10.0), uz(-1.0, 1.0);
  std::normal_distribution<double> normal;
  const int n = 120;
  Vector x, z, y;
  {
    std::ofstream csv(*dir_ / "het.csv");
    csv.precision(17);
    csv << "x,z,y\n";
    for (int t = 0; t < n; ++t) {
      x.push_back(ux(rng));
      z.push_back(uz(rng));
      y.push_back(1.0 + 0.5 * x[t] + normal(rng) * std::exp(0.5 * (0.2 + 1.0 * z[t])));
      csv << x[t] << ',' << z[t] << ',' << y[t] << '\n';
    }
  }
  // f = 1/2 sum(c + d z + e^2/h): value, gradient and Hessian at p = (a, b, c, d)
  auto f = [&](const Vector& p, Vector* g, Matrix* hess) {
    double v = 0.0;
    if (g != nullptr) *g = Vector(4, 0.0);
    if (hess != nullptr) *hess = Matrix(4, Vector(4, 0.0));
    for (int t = 0; t < n; ++t) {
      const double e = y[t] - p[0] - p[1] * x[t], h = std::exp(p[2] + p[3] * z[t]), r = e * e / h;
      v += 0.5 * (p[2] + p[3] * z[t] + r);
      const Vector de = {-1.0, -x[t], 0.0, 0.0};  // d e / d p
      const Vector dl = {0.0, 0.0, 1.0, z[t]};    // d ln h / d p
      for (int i = 0; i < 4; ++i) {
        if (g != nullptr) (*g)[i] += e * de[i] / h + 0.5 * dl[i] * (1.0 - r);
        for (int j = 0; hess != nullptr && j < 4; ++j)
          (*hess)[i][j] += de[i] * de[j] / h - e * (de[i] * dl[j] + dl[i] * de[j]) / h + 0.5 * r * dl[i] * dl[j];
      }
    }
    return v;
  };
  // start: least squares of the mean, the log mean square for c
  Matrix xx(2, Vector(2, 0.0));
  Vector xy(2, 0.0);
  for (int t = 0; t < n; ++t) {
    const double r[2] = {1.0, x[t]};
    for (int i = 0; i < 2; ++i) {
      xy[i] += r[i] * y[t];
      for (int j = 0; j < 2; ++j) xx[i][j] += r[i] * r[j];
    }
  }
  const Vector ab = solve(xx, xy);
  double mse = 0.0;
  for (int t = 0; t < n; ++t) mse += std::pow(y[t] - ab[0] - ab[1] * x[t], 2) / n;
  Vector p = {ab[0], ab[1], std::log(mse), 0.0};
  for (int it = 0; it < 100; ++it) {
    Vector g;
    Matrix hess;
    const double v = f(p, &g, &hess);
    const Vector step = solve(hess, g);
    double lambda = 1.0;
    Vector trial(4);
    for (int k = 0; k < 40; ++k, lambda *= 0.5) {
      for (int i = 0; i < 4; ++i) trial[i] = p[i] - lambda * step[i];
      if (f(trial, nullptr, nullptr) <= v) break;
    }
    p = trial;
    double gmax = 0.0;
    for (double gi : g) gmax = std::max(gmax, std::fabs(gi));
    if (gmax < 1e-12) break;
  }
  Vector g;
  f(p, &g, nullptr);
  for (double gi : g) ASSERT_LT(std::fabs(gi), 1e-8);

  std::ofstream(*dir_ / "hfiml.mdl") << "parms a 0 b 0 c 0 d 0;\n"
                                        "y = a + b * x;\n"
                                        "h.y = exp(c + d * z);\n"
                                        "fit y / fiml data=het converge=1e-7;\n";
  const double fmax = f(p, nullptr, nullptr);
  for (int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    const std::string& out = run("hfiml.mdl", threads);
    const std::string key = threads == 2 ? "hfiml.mdl" : "hfiml.mdl:1";
    EXPECT_EQ((*statuses_)[key], 0) << (*outs_)[key + ".err"];
    const Table t = table(out, "ParameterEstimates FIML 0");
    ASSERT_EQ(t.rows.size(), 4u) << out << (*outs_)[key + ".err"];
    const char* names[] = {"A", "B", "C", "D"};
    for (size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(names[i]);
      EXPECT_EQ(t.rows[i][0], names[i]);
      EXPECT_NEAR(t.at(i, "Estimate"), p[i], 1e-5 * (1 + std::fabs(p[i])));
      const double se = t.at(i, "StdErr");
      EXPECT_TRUE(std::isfinite(se) && se > 0.0) << se;
    }
    // the printed likelihood is the full one: f plus n/2 ln 2 pi
    EXPECT_NEAR(std::fabs(printednll(out)), fmax + 0.5 * n * std::log(6.283185307179586), 1e-6 * fmax);
  }
}

}  // namespace
