// Heteroscedasticity-consistent covariances (HCCME=0 to 3) from the command
// line, against the sandwich (X'X)^-1 X' diag(c_t e_t^2) X (X'X)^-1 formed
// here with plain matrix algebra: c_t = 1 (HC0), n / (n - k) (HC1),
// 1 / (1 - h_t) (HC2) and 1 / (1 - h_t)^2 (HC3), h_t the leverage
// x_t' (X'X)^-1 x_t; for a nonlinear fit X is the Jacobian at the estimates,
// for 2SLS the regressors' projection on the instruments.
#include "e2e.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Matrix = std::vector<std::vector<double>>;
using Vector = std::vector<double>;
using Columns = std::map<std::string, Vector>;

// ---- small dense algebra ----------------------------------------------------------
using e2e::transpose;
using e2e::mul;
using e2e::mulv;
double quad(const Vector& x, const Matrix& a) {
  double s = 0.0;
  for (size_t i = 0; i < x.size(); ++i)
    for (size_t j = 0; j < x.size(); ++j) s += x[i] * a[i][j] * x[j];
  return s;
}

// The HCk factor of an observation with leverage h in a fit of n
// observations and k parameters.
double hcfactor(int form, double h, size_t n, size_t k) {
  switch (form) {
    case 0: return 1.0;
    case 1: return double(n) / double(n - k);
    case 2: return 1.0 / (1.0 - h);
    default: return 1.0 / ((1.0 - h) * (1.0 - h));
  }
}

// The sandwich of one equation from the rows x_t of X (the Jacobian, the
// projected regressors) and the residuals e_t.
Matrix hccmesandwich(const Matrix& x, const Vector& e, int form) {
  const size_t n = x.size(), k = x[0].size();
  const Matrix bread = e2e::inverse(mul(transpose(x), x));
  Matrix meat(k, Vector(k, 0.0));
  for (size_t t = 0; t < n; ++t) {
    const double c = hcfactor(form, quad(x[t], bread), n, k) * e[t] * e[t];
    for (size_t i = 0; i < k; ++i)
      for (size_t j = 0; j < k; ++j) meat[i][j] += c * x[t][i] * x[t][j];
  }
  return mul(mul(bread, meat), bread);
}

// Least squares b = (X'X)^-1 X'y and its residuals.
Vector ols(const Matrix& x, const Vector& y, Vector* resid) {
  const Matrix xt = transpose(x);
  const Vector b = mulv(e2e::inverse(mul(xt, x)), mulv(xt, y));
  resid->assign(y.size(), 0.0);
  for (size_t t = 0; t < y.size(); ++t) {
    double p = 0.0;
    for (size_t j = 0; j < b.size(); ++j) p += x[t][j] * b[j];
    (*resid)[t] = y[t] - p;
  }
  return b;
}

// ---- data -------------------------------------------------------------------------
using e2e::Stream;

// n rows of x, z, w (regressors and instruments) and four dependent series
// whose errors grow with x: y (linear in x and z), y2 (linear in z and x,
// errors correlated with y's), g (an exponential rise in x) and q (linear in
// an endogenous r, which z and w instrument).  Rows listed in `holes` miss y.
std::string hccmedataset(size_t n, uint64_t seed, const std::vector<size_t>& holes = {}) {
  Stream s{seed};
  std::ostringstream out;
  out.precision(17);
  out << "x,z,w,y,y2,g,r,q\n";
  for (size_t t = 0; t < n; ++t) {
    const double x = 10.0 * s.uniform(), z = 4.0 * s.uniform() - 2.0, w = s.normal();
    const double u = s.normal() * (0.2 + 0.3 * x), v = 0.6 * u + s.normal() * (0.5 + std::fabs(z));
    const double r = 1.0 + z + 0.8 * w + 0.5 * s.normal() + 0.3 * u;
    const bool hole = std::find(holes.begin(), holes.end(), t) != holes.end();
    if (hole) out << x << "," << z << "," << w << ",.,";
    else out << x << "," << z << "," << w << "," << 1.0 + 0.5 * x - 0.7 * z + u << ",";
    out << 2.0 - 0.3 * z + 0.2 * x + v << "," << 5.0 * (1.0 - std::exp(-0.3 * x)) + 0.1 * u << ","
        << r << "," << 0.5 + 1.5 * r + u << "\n";
  }
  return out.str();
}

// ---- the command ------------------------------------------------------------------
struct FitRun {
  e2e::Result result;
  std::string out;
};

FitRun hccmefit(const e2e::Workspace& ws, const std::string& program, int threads = 1) {
  ws.write("m.mdl", program);
  FitRun r;
  r.result = ws.run("m.mdl --output csv --threads " + std::to_string(threads));
  r.out = r.result.out;
  return r;
}

// A value of a Label/Value table ("EstSummaryStats OLS 0").
double hccmelabelled(const std::string& out, const std::string& title, const std::string& label) {
  const e2e::Table t = e2e::table(out, title);
  for (const auto& row : t.rows)
    if (row.size() >= 2 && row[0] == label) return std::stod(row[1]);
  ADD_FAILURE() << "no " << label << " in " << title;
  return NAN;
}

void hccmeexpectclose(double got, double want, double rel, const std::string& what) {
  EXPECT_NEAR(got, want, rel * std::fabs(want)) << what;
}

// Rows of the regression columns (the intercept first) over the rows whose
// dependent value is not missing.
Matrix design(const Columns& d, const std::vector<std::string>& names, const std::string& dep, Vector* y) {
  Matrix x;
  y->clear();
  for (size_t t = 0; t < d.at(dep).size(); ++t) {
    if (std::isnan(d.at(dep)[t])) continue;
    Vector row{1.0};
    for (const std::string& v : names) row.push_back(d.at(v)[t]);
    x.push_back(row);
    y->push_back(d.at(dep)[t]);
  }
  return x;
}

// Each printed standard error against the diagonal of the closed form.
void expectstderrs(const std::string& out, const std::string& stage, const Matrix& cov, size_t first = 0,
                   double rel = 1e-7) {
  const e2e::Table t = e2e::table(out, "ParameterEstimates " + stage + " 0");
  ASSERT_GE(t.rows.size(), first + cov.size()) << out;
  for (size_t i = 0; i < cov.size(); ++i)
    hccmeexpectclose(t.at(first + i, "StdErr"), std::sqrt(cov[i][i]), rel, t.rows[first + i][0]);
}

// ---- single-equation OLS: every form, with two rows that miss y ------------------
TEST(Hccme, OlsEveryFormWithMissingRows) {
  e2e::Workspace ws;
  ws.write("d.csv", hccmedataset(40, 11, {3, 17}));
  const Columns d = e2e::readcsv(ws.dir / "d.csv");
  Vector y, e;
  const Matrix x = design(d, {"x", "z"}, "y", &y);
  const Vector b = ols(x, y, &e);
  const char* forms[] = {"e**2", "e**2 * nobs / ( nobs - df )", "e**2 / (1 - h)", "e**2 / (1 - h)**2"};
  for (int form = 0; form <= 3; ++form) {
    SCOPED_TRACE("HCCME=" + std::to_string(form));
    const FitRun r = hccmefit(ws, "parms a b c;\ny = a + b * x + c * z;\nfit y / data=d hccme=" + std::to_string(form) + ";\n");
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    const e2e::Table t = e2e::table(r.out, "ParameterEstimates OLS 0");
    ASSERT_EQ(t.rows.size(), 3u) << r.out;
    for (size_t i = 0; i < 3; ++i) {
      hccmeexpectclose(t.at(i, "Estimate"), b[i], 1e-9, t.rows[i][0]);
      EXPECT_EQ(t.at(i, "DF"), 35.0) << t.rows[i][0];
    }
    expectstderrs(r.out, "OLS", hccmesandwich(x, e, form));
    EXPECT_EQ(hccmelabelled(r.out, "EstSummaryStats OLS 0", "Observations Used"), 38.0);
    EXPECT_EQ(hccmelabelled(r.out, "EstSummaryStats OLS 0", "Observations Missing"), 2.0);
    EXPECT_NE(r.out.find(std::string("Heteroscedasticity Correction,") + forms[form] + "\n"), std::string::npos)
        << r.out;
  }
  // Without HCCME= (and with HCCME=NO) the usual covariance s^2 (X'X)^-1.
  double sse = 0.0;
  for (double v : e) sse += v * v;
  const Matrix usual = e2e::inverse(mul(transpose(x), x));
  for (const char* option : {"", " hccme=no"}) {
    SCOPED_TRACE(option);
    const FitRun r = hccmefit(ws, std::string("parms a b c;\ny = a + b * x + c * z;\nfit y / data=d") + option + ";\n");
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    Matrix cov = usual;
    for (auto& row : cov)
      for (double& v : row) v *= sse / 35.0;
    expectstderrs(r.out, "OLS", cov);
    EXPECT_EQ(r.out.find("Heteroscedasticity Correction"), std::string::npos);
  }
}

// ---- two equations by OLS: each equation's sandwich; the stage is one of
// single equations, so, as without HCCME=, the estimates of different
// equations have no covariance ------------------------------------------------------
TEST(Hccme, TwoEquationOlsSystem) {
  e2e::Workspace ws;
  ws.write("d.csv", hccmedataset(50, 23));
  const Columns d = e2e::readcsv(ws.dir / "d.csv");
  Vector y1, y2, e1, e2;
  const Matrix x1 = design(d, {"x"}, "y", &y1);
  const Matrix x2 = design(d, {"z", "x"}, "y2", &y2);
  ols(x1, y1, &e1);
  ols(x2, y2, &e2);
  const size_t n = y1.size();
  const char* names[] = {"A0", "A1", "B0", "B1", "B2"};
  for (int form = 0; form <= 3; ++form) {
    SCOPED_TRACE("HCCME=" + std::to_string(form));
    const FitRun r = hccmefit(ws, "parms a0 a1 b0 b1 b2;\ny = a0 + a1 * x;\ny2 = b0 + b1 * z + b2 * x;\n"
                             "fit y y2 / data=d covb hccme=" + std::to_string(form) + ";\n");
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    const e2e::Table t = e2e::table(r.out, "ParameterEstimates OLS 0");
    ASSERT_EQ(t.rows.size(), 5u) << r.out;
    EXPECT_EQ(t.at(0, "DF"), double(n - 2));
    EXPECT_EQ(t.at(2, "DF"), double(n - 3));
    // The whole covariance: the two sandwiches on the diagonal, 0 across.
    Matrix want(5, Vector(5, 0.0));
    const Matrix v1 = hccmesandwich(x1, e1, form), v2 = hccmesandwich(x2, e2, form);
    for (size_t i = 0; i < 2; ++i)
      for (size_t j = 0; j < 2; ++j) want[i][j] = v1[i][j];
    for (size_t i = 0; i < 3; ++i)
      for (size_t j = 0; j < 3; ++j) want[2 + i][2 + j] = v2[i][j];
    const e2e::Table covb = e2e::table(r.out, "CovB OLS 0");
    ASSERT_EQ(covb.rows.size(), 5u) << r.out;
    for (size_t i = 0; i < 5; ++i)
      for (size_t j = 0; j < 5; ++j)
        EXPECT_NEAR(covb.at(i, names[j]), want[i][j], 1e-7 * std::sqrt(want[i][i] * want[j][j]))
            << names[i] << "," << names[j];
    expectstderrs(r.out, "OLS", want);
  }
}

// ---- SUR: the sandwich keeps the equation-by-equation bread B_e =
// (X_e'X_e)^-1 at the SUR residuals; the meat's terms are s_et = e_et
// sqrt(c_et), h_et each equation's own leverage x_et' B_e x_et.  Nothing of
// it depends on the order of the FIT list ---------------------------------------
TEST(Hccme, SurTakesTheEquationBreadAndLeverageAtItsResiduals) {
  e2e::Workspace ws;
  ws.write("d.csv", hccmedataset(60, 37));
  const Columns d = e2e::readcsv(ws.dir / "d.csv");
  Vector y1, y2;
  const Matrix x1 = design(d, {"x"}, "y", &y1);
  const Matrix x2 = design(d, {"z"}, "y2", &y2);
  const size_t n = y1.size();
  const Matrix b1 = e2e::inverse(mul(transpose(x1), x1));
  const Matrix b2 = e2e::inverse(mul(transpose(x2), x2));
  const char* names[] = {"A0", "A1", "B0", "B1"};
  for (const char* list : {"y y2", "y2 y"}) {
    for (int form = 0; form <= 3; ++form) {
      SCOPED_TRACE(std::string("fit ") + list + " HCCME=" + std::to_string(form));
      const FitRun r = hccmefit(ws, std::string("parms a0 a1 b0 b1;\ny = a0 + a1 * x;\ny2 = b0 + b1 * z;\nfit ") + list +
                                        " / data=d sur covb hccme=" + std::to_string(form) + ";\n");
      ASSERT_EQ(r.result.status, 0) << r.result.err;
      const e2e::Table t = e2e::table(r.out, "ParameterEstimates SUR 0");
      ASSERT_EQ(t.rows.size(), 4u) << r.out;
      // The printed rows by name, whatever the order of the equations.
      std::map<std::string, size_t> row;
      for (size_t i = 0; i < t.rows.size(); ++i) row[t.rows[i][0]] = i;
      ASSERT_EQ(row.size(), 4u) << r.out;
      auto est = [&](const char* name) { return t.at(row.at(name), "Estimate"); };
      // The residuals at the printed SUR estimates, and the signed terms.
      Matrix meat(4, Vector(4, 0.0));
      for (size_t s = 0; s < n; ++s) {
        const double e1 = y1[s] - est("A0") - est("A1") * x1[s][1];
        const double e2 = y2[s] - est("B0") - est("B1") * x2[s][1];
        const double s1 = e1 * std::sqrt(hcfactor(form, quad(x1[s], b1), n, 2));
        const double s2 = e2 * std::sqrt(hcfactor(form, quad(x2[s], b2), n, 2));
        const Vector u = {s1 * x1[s][0], s1 * x1[s][1], s2 * x2[s][0], s2 * x2[s][1]};
        for (size_t i = 0; i < 4; ++i)
          for (size_t j = 0; j < 4; ++j) meat[i][j] += u[i] * u[j];
      }
      Matrix bread(4, Vector(4, 0.0));
      for (size_t i = 0; i < 2; ++i)
        for (size_t j = 0; j < 2; ++j) {
          bread[i][j] = b1[i][j];
          bread[2 + i][2 + j] = b2[i][j];
        }
      const Matrix want = mul(mul(bread, meat), bread);
      for (size_t i = 0; i < 4; ++i)
        hccmeexpectclose(t.at(row.at(names[i]), "StdErr"), std::sqrt(want[i][i]), 1e-6, names[i]);
      const e2e::Table covb = e2e::table(r.out, "CovB SUR 0");
      ASSERT_EQ(covb.rows.size(), 4u) << r.out;
      for (size_t i = 0; i < 4; ++i)
        for (size_t j = 0; j < 4; ++j)
          EXPECT_NEAR(covb.at(row.at(names[i]), names[j]), want[i][j], 1e-6 * std::sqrt(want[i][i] * want[j][j]))
              << names[i] << "," << names[j];
    }
  }
}

// ---- a restriction across the equations: the bordered sandwich ---------------------
// restrict a1 = b2 with y = a0 + a1 x, y2 = b0 + b1 z + b2 x.  The estimates
// and the multiplier l solve [H R'; R 0] (b, l) = (X'y, r) with H the
// equations' own X_e'X_e (the bread of every system method), so with
// B = H^-1, W = (R B R')^-1, P = B - B R' W R B and Q = W R B the sandwich
// is P M P for the estimates and Q M Q' for the multiplier, M the meat of
// X_et e_et at the residuals (across the equations for SUR, each equation's
// own for OLS).  The multiplier printed is that of the gradient -X'e at the
// estimates (the same objective as the bread), found by least squares.
TEST(Hccme, RestrictionMultiplierTakesTheBorderedSandwich) {
  e2e::Workspace ws;
  ws.write("d.csv", hccmedataset(60, 37));
  const Columns d = e2e::readcsv(ws.dir / "d.csv");
  Vector y1, y2;
  const Matrix x1 = design(d, {"x"}, "y", &y1);
  const Matrix x2 = design(d, {"z", "x"}, "y2", &y2);
  const size_t n = y1.size();
  const char* names[] = {"A0", "A1", "B0", "B1", "B2"};
  Matrix h(5, Vector(5, 0.0));
  const Matrix h1 = mul(transpose(x1), x1), h2 = mul(transpose(x2), x2);
  for (size_t i = 0; i < 2; ++i)
    for (size_t j = 0; j < 2; ++j) h[i][j] = h1[i][j];
  for (size_t i = 0; i < 3; ++i)
    for (size_t j = 0; j < 3; ++j) h[2 + i][2 + j] = h2[i][j];
  const Matrix bread = e2e::inverse(h);
  const Vector rrow = {0, 1, 0, 0, -1};
  const Vector br = mulv(bread, rrow);
  const double w = 1.0 / e2e::dot(rrow, br);
  Vector q(5);
  for (size_t i = 0; i < 5; ++i) q[i] = w * br[i];
  Matrix p = bread;
  for (size_t i = 0; i < 5; ++i)
    for (size_t j = 0; j < 5; ++j) p[i][j] -= w * br[i] * br[j];
  for (const char* method : {"ols", "sur"}) {
    SCOPED_TRACE(method);
    const bool across = std::string(method) == "sur";
    const FitRun r = hccmefit(ws, std::string("parms a0 a1 b0 b1 b2;\ny = a0 + a1 * x;\ny2 = b0 + b1 * z + b2 * x;\n"
                                              "restrict a1 = b2;\nfit y y2 / data=d hccme=0 ") + method + ";\n");
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    EXPECT_EQ(r.result.err.find("negative variance"), std::string::npos) << r.result.err;
    const std::string stage = across ? "SUR" : "OLS";
    const e2e::Table t = e2e::table(r.out, "ParameterEstimates " + stage + " 0");
    ASSERT_EQ(t.rows.size(), 6u) << r.out;
    Vector b(5);
    for (size_t i = 0; i < 5; ++i) b[i] = t.at(i, "Estimate");
    Matrix meat(5, Vector(5, 0.0));
    Vector g(5, 0.0);
    for (size_t s = 0; s < n; ++s) {
      const double e1 = y1[s] - b[0] - b[1] * x1[s][1];
      const double e2 = y2[s] - b[2] - b[3] * x2[s][1] - b[4] * x2[s][2];
      const Vector u = {e1 * x1[s][0], e1 * x1[s][1], e2 * x2[s][0], e2 * x2[s][1], e2 * x2[s][2]};
      for (size_t i = 0; i < 5; ++i) {
        g[i] += u[i];
        for (size_t j = 0; j < 5; ++j)
          if (across || (i < 2) == (j < 2)) meat[i][j] += u[i] * u[j];
      }
    }
    const Matrix cov = mul(mul(p, meat), p);
    for (size_t i = 0; i < 5; ++i) hccmeexpectclose(t.at(i, "StdErr"), std::sqrt(cov[i][i]), 1e-6, names[i]);
    // l minimizes |X'e + R'l| (R' has one column): l = -R.g / R.R.
    const double lambda = -e2e::dot(rrow, g) / e2e::dot(rrow, rrow);
    const double var = e2e::dot(q, mulv(meat, q));
    EXPECT_EQ(t.rows[5][0], "_RESTRICT1");
    hccmeexpectclose(t.at(5, "Estimate"), lambda, 1e-6, "multiplier");
    hccmeexpectclose(t.at(5, "StdErr"), std::sqrt(var), 1e-6, "multiplier's standard error");
  }
}

// ---- nonlinear least squares: the Jacobian in place of X -----------------------
TEST(Hccme, NonlinearFitTakesTheJacobian) {
  e2e::Workspace ws;
  ws.write("d.csv", hccmedataset(45, 53));
  const Columns d = e2e::readcsv(ws.dir / "d.csv");
  const Vector& xs = d.at("x");
  const Vector& g = d.at("g");
  // Gauss-Newton here, from the program's start, to the minimum.
  double a = 4.0, b = 0.2;
  Matrix jac;
  Vector e;
  auto evaluate = [&] {
    jac.assign(xs.size(), Vector(2));
    e.assign(xs.size(), 0.0);
    for (size_t t = 0; t < xs.size(); ++t) {
      const double ex = std::exp(-b * xs[t]);
      jac[t] = {1.0 - ex, a * xs[t] * ex};
      e[t] = g[t] - a * (1.0 - ex);
    }
  };
  for (int it = 0; it < 100; ++it) {
    evaluate();
    const Matrix jt = transpose(jac);
    const Vector step = mulv(e2e::inverse(mul(jt, jac)), mulv(jt, e));
    a += step[0];
    b += step[1];
  }
  evaluate();
  for (int form = 0; form <= 3; ++form) {
    SCOPED_TRACE("HCCME=" + std::to_string(form));
    const FitRun r = hccmefit(ws, "parms a 4 b 0.2;\ng = a * (1 - exp(-b * x));\n"
                          "fit g / data=d converge=1e-9 hccme=" + std::to_string(form) + ";\n");
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    const e2e::Table t = e2e::table(r.out, "ParameterEstimates OLS 0");
    ASSERT_EQ(t.rows.size(), 2u) << r.out;
    hccmeexpectclose(t.at(0, "Estimate"), a, 1e-8, "A");
    hccmeexpectclose(t.at(1, "Estimate"), b, 1e-8, "B");
    expectstderrs(r.out, "OLS", hccmesandwich(jac, e, form), 0, 1e-6);
    EXPECT_EQ(t.at(0, "DF"), 43.0);
  }
}

// ---- 2SLS: the regressors' projection on the instruments, named by the
// shared list, by the equation's own, or, without INSTRUMENTS, by the
// EXOGENOUS statement (whether or not the program reads them) -------------------
TEST(Hccme, TwoStageLeastSquaresTakesTheProjection) {
  e2e::Workspace ws;
  ws.write("d.csv", hccmedataset(50, 71));
  const Columns d = e2e::readcsv(ws.dir / "d.csv");
  Vector q;
  const Matrix x = design(d, {"r"}, "q", &q);
  Vector unused;
  const Matrix z = design(d, {"z", "w"}, "q", &unused);
  const Matrix zt = transpose(z);
  const Matrix xhat = mul(mul(z, e2e::inverse(mul(zt, z))), mul(zt, x));
  const Matrix xht = transpose(xhat);
  const Vector b = mulv(e2e::inverse(mul(xht, xhat)), mulv(xht, q));
  Vector e(q.size());
  for (size_t t = 0; t < q.size(); ++t) e[t] = q[t] - b[0] - b[1] * x[t][1];
  for (const char* list : {"instruments z w;", "instruments (q, z w);", "endogenous r;\nexogenous z w;"}) {
    for (const char* method : {"2SLS", "IT2SLS"}) {
      for (int form = 0; form <= 3; ++form) {
        SCOPED_TRACE(std::string(list) + " " + method + " HCCME=" + std::to_string(form));
        const FitRun r = hccmefit(ws, std::string("parms a b;\nq = a + b * r;\n") + list + "\nfit q / data=d " +
                                          method + " hccme=" + std::to_string(form) + ";\n");
        ASSERT_EQ(r.result.status, 0) << r.result.err;
        const e2e::Table t = e2e::table(r.out, std::string("ParameterEstimates ") + method + " 0");
        ASSERT_EQ(t.rows.size(), 2u) << r.out;
        hccmeexpectclose(t.at(0, "Estimate"), b[0], 1e-9, "A");
        hccmeexpectclose(t.at(1, "Estimate"), b[1], 1e-9, "B");
        expectstderrs(r.out, method, hccmesandwich(xhat, e, form));
      }
    }
  }
}

// ---- 3SLS: as SUR, each equation's 2SLS bread and leverage at the 3SLS
// residuals, so that each equation's standard errors are those of its 2SLS
// sandwich there: with the shared list or the equations' own (the same
// instruments, or each its own), and whatever the order of the FIT list -----------
TEST(Hccme, ThreeStageTakesTheTwoStageBreadAtItsResiduals) {
  e2e::Workspace ws;
  ws.write("d.csv", hccmedataset(60, 83));
  const Columns d = e2e::readcsv(ws.dir / "d.csv");
  Vector q, y;
  const Matrix x1 = design(d, {"r"}, "q", &q);
  const Matrix x2 = design(d, {"x"}, "y", &y);
  // Each equation's regressors projected on its instruments.
  auto project = [&](const Matrix& x, const std::vector<std::string>& insts) {
    Vector unused;
    const Matrix z = design(d, insts, "q", &unused);
    const Matrix zt = transpose(z);
    return mul(mul(z, e2e::inverse(mul(zt, z))), mul(zt, x));
  };
  const std::vector<std::string> shared = {"z", "w", "x"};
  struct Case {
    const char* list;
    const char* method;
    const char* fit;
    std::vector<std::string> qinst, yinst;
  };
  const Case cases[] = {
      {"instruments z w x;", "3SLS", "q y", shared, shared},
      {"instruments z w x;", "3SLS", "y q", shared, shared},
      {"instruments (q, z w x) (y, z w x);", "3SLS", "q y", shared, shared},
      {"instruments (q, z w) (y, x z);", "3SLS", "y q", {"z", "w"}, {"x", "z"}},
      {"instruments (q, z w) (y, x z);", "IT3SLS", "q y", {"z", "w"}, {"x", "z"}},
  };
  for (const Case& c : cases) {
    const Matrix xhat1 = project(x1, c.qinst), xhat2 = project(x2, c.yinst);
    for (int form = 0; form <= 3; ++form) {
      SCOPED_TRACE(std::string(c.list) + " " + c.method + " fit " + c.fit + " HCCME=" + std::to_string(form));
      const FitRun r = hccmefit(ws, std::string("parms a b c e;\nq = a + b * r;\ny = c + e * x;\n") + c.list + "\nfit " +
                                        c.fit + " / data=d " + c.method + " converge=1e-9 hccme=" +
                                        std::to_string(form) + ";\n");
      ASSERT_EQ(r.result.status, 0) << r.result.err;
      const std::string stage = c.method;
      const e2e::Table t = e2e::table(r.out, "ParameterEstimates " + stage + " 0");
      ASSERT_EQ(t.rows.size(), 4u) << r.out;
      std::map<std::string, size_t> row;
      for (size_t i = 0; i < t.rows.size(); ++i) row[t.rows[i][0]] = i;
      ASSERT_EQ(row.size(), 4u) << r.out;
      auto est = [&](const char* name) { return t.at(row.at(name), "Estimate"); };
      Vector e1(q.size()), e2(y.size());
      for (size_t s = 0; s < q.size(); ++s) {
        e1[s] = q[s] - est("A") - est("B") * x1[s][1];
        e2[s] = y[s] - est("C") - est("E") * x2[s][1];
      }
      const Matrix v1 = hccmesandwich(xhat1, e1, form), v2 = hccmesandwich(xhat2, e2, form);
      const std::pair<const char*, double> want[] = {
          {"A", v1[0][0]}, {"B", v1[1][1]}, {"C", v2[0][0]}, {"E", v2[1][1]}};
      for (const auto& [name, var] : want)
        hccmeexpectclose(t.at(row.at(name), "StdErr"), std::sqrt(var), 1e-6, name);
    }
  }
}

// ---- MISSING=PAIRWISE: a least-squares or two-stage fit of two equations,
// the second missing rows, takes each equation on its own rows, as the
// equation fitted alone there (the two-stage one projected on the instruments
// over those rows): estimates, the usual covariance and the sandwich, whose
// HC1 factor n/(n-k) counts the equation's own rows ----------------------------------
TEST(Hccme, PairwiseTwoStageProjectsEachEquationOnItsOwnRows) {
  e2e::Workspace ws;
  ws.write("d.csv", hccmedataset(40, 61, {2, 9, 23}));
  const Columns d = e2e::readcsv(ws.dir / "d.csv");
  Vector q, y, unused;
  const Matrix x1 = design(d, {"r"}, "q", &q), x2 = design(d, {"r"}, "y", &y);
  const Matrix z1 = design(d, {"z", "w", "x"}, "q", &unused), z2 = design(d, {"z", "w", "x"}, "y", &unused);
  ASSERT_EQ(x2.size() + 3, x1.size());
  struct Own {
    Matrix xhat;
    Vector b, e;
    double sse = 0.0;
  };
  // Least squares on the regressors themselves, or on their projection.
  auto fitown = [](const Matrix& x, const Matrix* z, const Vector& dep) {
    Own o;
    o.xhat = x;
    if (z != nullptr) {
      const Matrix zt = transpose(*z);
      o.xhat = mul(mul(*z, e2e::inverse(mul(zt, *z))), mul(zt, x));
    }
    const Matrix xht = transpose(o.xhat);
    o.b = mulv(e2e::inverse(mul(xht, o.xhat)), mulv(xht, dep));
    for (size_t t = 0; t < dep.size(); ++t) {
      o.e.push_back(dep[t] - o.b[0] - o.b[1] * x[t][1]);
      o.sse += o.e.back() * o.e.back();
    }
    return o;
  };
  const char* names[2][2] = {{"A", "B"}, {"C", "E"}};
  for (const std::string method : {"OLS", "2SLS"}) {
    const bool twostage = method == "2SLS";
    const Own own[2] = {fitown(x1, twostage ? &z1 : nullptr, q), fitown(x2, twostage ? &z2 : nullptr, y)};
    for (const int form : {-1, 0, 1, 3}) {
      const std::string option = form < 0 ? "" : " hccme=" + std::to_string(form);
      SCOPED_TRACE(method + option);
      const FitRun r = hccmefit(ws, "parms a b c e;\nq = a + b * r;\ny = c + e * r;\ninstruments z w x;\n"
                                    "fit q y / data=d " + method + " missing=pairwise" + option + ";\n");
      ASSERT_EQ(r.result.status, 0) << r.result.err;
      const e2e::Table t = e2e::table(r.out, "ParameterEstimates " + method + " 0");
      const e2e::Table rs = e2e::table(r.out, "ResidSummary " + method + " 0");
      ASSERT_EQ(t.rows.size(), 4u) << r.out;
      ASSERT_EQ(rs.rows.size(), 2u) << r.out;
      for (size_t k = 0; k < 2; ++k) {
        const Own& o = own[k];
        const size_t n = o.e.size();
        Matrix cov;
        if (form < 0) {
          cov = e2e::inverse(mul(transpose(o.xhat), o.xhat));
          for (auto& row : cov)
            for (double& v : row) v *= o.sse / double(n - 2);
        } else {
          cov = hccmesandwich(o.xhat, o.e, form);
        }
        hccmeexpectclose(rs.at(k, "SS"), o.sse, 1e-9, "SSE");
        for (size_t i = 0; i < 2; ++i) {
          hccmeexpectclose(t.at(2 * k + i, "Estimate"), o.b[i], 1e-9, names[k][i]);
          hccmeexpectclose(t.at(2 * k + i, "StdErr"), std::sqrt(cov[i][i]), 1e-7, names[k][i]);
        }
      }
    }
  }
}

// ---- MISSING=PAIRWISE: 3SLS weights the equations' moments, each over its
// own rows, by S^-1 (x) (Z'Z)^-1 with one Z'Z over every row that an
// equation keeps, S from the 2SLS residuals of each equation's own rows
// (divisor sqrt((n_i - p_i)(n_j - p_j))); its covariance is the inverse of
// the weighted cross-products -----------------------------------------------------------
TEST(Hccme, PairwiseThreeStageTakesOneInstrumentMatrixOverTheKeptRows) {
  e2e::Workspace ws;
  ws.write("d.csv", hccmedataset(40, 61, {2, 9, 23}));
  const Columns d = e2e::readcsv(ws.dir / "d.csv");
  const size_t n = 40;
  // Per equation: its regressors and dependent values, zero on the rows that
  // miss it, and its count of rows.
  Matrix z, x[2];
  Vector y[2];
  double rows[2] = {0.0, 0.0};
  for (size_t t = 0; t < n; ++t) {
    z.push_back({1.0, d.at("z")[t], d.at("w")[t], d.at("x")[t]});
    for (int i = 0; i < 2; ++i) {
      const double dep = d.at(i == 0 ? "q" : "y")[t];
      const bool kept = !std::isnan(dep);
      x[i].push_back({kept ? 1.0 : 0.0, kept ? d.at("r")[t] : 0.0});
      y[i].push_back(kept ? dep : 0.0);
      rows[i] += kept ? 1.0 : 0.0;
    }
  }
  ASSERT_EQ(rows[1] + 3, rows[0]);
  const Matrix zt = transpose(z), zzinv = e2e::inverse(mul(zt, z));
  auto through = [&](const Matrix& a, const Matrix& b) {  // a'Z (Z'Z)^-1 Z'b
    return mul(mul(transpose(mul(zt, a)), zzinv), mul(zt, b));
  };
  auto column = [](const Vector& v) {
    Matrix m;
    for (double e : v) m.push_back({e});
    return m;
  };
  // 2SLS on each equation's own rows (the zero rows add nothing to Z'X and
  // Z'y but would to Z'Z: its own rows' Z'Z), then S.
  Vector e[2];
  for (int i = 0; i < 2; ++i) {
    Matrix zown;
    for (size_t t = 0; t < n; ++t) zown.push_back(x[i][t][0] != 0.0 ? z[t] : Vector(4, 0.0));
    const Matrix zot = transpose(zown), own = e2e::inverse(mul(zot, zown));
    const Matrix a = mul(mul(transpose(mul(zot, x[i])), own), mul(zot, x[i]));
    const Matrix c = mul(mul(transpose(mul(zot, x[i])), own), mul(zot, column(y[i])));
    const Matrix b = mul(e2e::inverse(a), c);
    for (size_t t = 0; t < n; ++t) e[i].push_back(y[i][t] - x[i][t][0] * b[0][0] - x[i][t][1] * b[1][0]);
  }
  Matrix sm(2, Vector(2, 0.0));
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) {
      for (size_t t = 0; t < n; ++t) sm[i][j] += e[i][t] * e[j][t];
      sm[i][j] /= std::sqrt((rows[i] - 2) * (rows[j] - 2));
    }
  const Matrix si = e2e::inverse(sm);
  Matrix a(4, Vector(4, 0.0)), g(4, Vector(1, 0.0));
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) {
      const Matrix xx = through(x[i], x[j]), xy = through(x[i], column(y[j]));
      for (int p = 0; p < 2; ++p) {
        for (int q = 0; q < 2; ++q) a[2 * i + p][2 * j + q] += si[i][j] * xx[p][q];
        g[2 * i + p][0] += si[i][j] * xy[p][0];
      }
    }
  const Matrix cov = e2e::inverse(a), b = mul(cov, g);
  for (const char* lists : {"instruments z w x;", "instruments (q, z w x) (y, z w x);"}) {
    SCOPED_TRACE(lists);
    const FitRun r = hccmefit(ws, std::string("parms a b c e;\nq = a + b * r;\ny = c + e * r;\n") + lists +
                                      "\nfit q y / data=d 3sls missing=pairwise;\n");
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    const e2e::Table t = e2e::table(r.out, "ParameterEstimates 3SLS 0");
    ASSERT_EQ(t.rows.size(), 4u) << r.out;
    for (size_t i = 0; i < 4; ++i) {
      hccmeexpectclose(t.at(i, "Estimate"), b[i][0], 1e-9, t.rows[i][0]);
      hccmeexpectclose(t.at(i, "StdErr"), std::sqrt(cov[i][i]), 1e-7, t.rows[i][0]);
    }
  }
}

// ---- MISSING=PAIRWISE: the Chow tests of a two-stage system fit each part
// as the stage fits the whole, each equation projected on its instruments
// (shared, or its own) over its own rows of the part --------------------------------
TEST(Hccme, PairwiseTwoStageChowFitsEachEquationOnItsOwnRowsOfThePart) {
  e2e::Workspace ws;
  ws.write("d.csv", hccmedataset(40, 61, {2, 9, 23}));
  const Columns d = e2e::readcsv(ws.dir / "d.csv");
  // The 2SLS sum of squared residuals of one equation over the rows
  // [from, to) where its dependent variable is present.
  auto sse = [&](const std::string& dep, const std::vector<std::string>& inst, size_t from, size_t to) {
    Columns part;
    for (const auto& [name, v] : d) part[name] = Vector(v.begin() + long(from), v.begin() + long(to));
    Vector y, unused;
    const Matrix x = design(part, {"r"}, dep, &y), z = design(part, inst, dep, &unused);
    const Matrix zt = transpose(z);
    const Matrix xhat = mul(mul(z, e2e::inverse(mul(zt, z))), mul(zt, x));
    const Vector b = mulv(e2e::inverse(mul(transpose(xhat), xhat)), mulv(transpose(xhat), y));
    double s = 0.0;
    for (size_t t = 0; t < y.size(); ++t) s += (y[t] - b[0] - b[1] * x[t][1]) * (y[t] - b[0] - b[1] * x[t][1]);
    return s;
  };
  struct Lists {
    const char* statement;
    std::vector<std::string> q, y;
  };
  const Lists lists[] = {{"instruments z w x;", {"z", "w", "x"}, {"z", "w", "x"}},
                         {"instruments (q, z w x) (y, z w);", {"z", "w", "x"}, {"z", "w"}}};
  const double k = 4.0;
  for (const Lists& l : lists) {
    for (const char* method : {"2sls", "it2sls"}) {
      SCOPED_TRACE(std::string(l.statement) + " " + method);
      auto system = [&](size_t from, size_t to) { return sse("q", l.q, from, to) + sse("y", l.y, from, to); };
      const FitRun r = hccmefit(ws, std::string("parms a b c e;\nq = a + b * r;\ny = c + e * r;\n") + l.statement +
                                        "\nfit q y / data=d missing=pairwise chow=(15 28) pchow=33 " + method + ";\n");
      ASSERT_EQ(r.result.status, 0) << r.result.err;
      const std::string stage = std::string(method) == "2sls" ? "2SLS" : "IT2SLS";
      const e2e::Table t = e2e::table(r.out, "ChowTest " + stage + " 0");
      ASSERT_EQ(t.rows.size(), 3u) << r.out;
      const double whole = system(0, 40);
      for (size_t i = 0; i < 2; ++i) {
        const size_t b = i == 0 ? 15 : 28;
        const double s1 = system(0, b - 1), s2 = system(b - 1, 40);
        const double f = (whole - s1 - s2) / k / ((s1 + s2) / (40.0 - 2 * k));
        EXPECT_EQ(t.at(i, "DenDF"), 40.0 - 2 * k);
        EXPECT_NEAR(t.at(i, "FValue"), f, 1e-7 * f) << b;
      }
      // Predictive at 33: the 32 rows before it are fitted, 8 predicted.
      const double s1 = system(0, 32);
      const double f = (whole - s1) * (32.0 - k) / (s1 * 8.0);
      EXPECT_NEAR(t.at(2, "FValue"), f, 1e-7 * f);
    }
  }
}

// ---- GMM keeps its own moment covariance: HCCME= changes nothing ---------------
TEST(Hccme, GmmIgnoresTheOption) {
  e2e::Workspace ws;
  ws.write("d.csv", hccmedataset(50, 71));
  const std::string program = "parms a b;\nq = a + b * r;\ninstruments z w;\nfit q / data=d gmm";
  const FitRun plain = hccmefit(ws, program + ";\n");
  const FitRun robust = hccmefit(ws, program + " hccme=3;\n");
  ASSERT_EQ(plain.result.status, 0) << plain.result.err;
  ASSERT_EQ(robust.result.status, 0) << robust.result.err;
  const e2e::Table a = e2e::table(plain.out, "ParameterEstimates GMM 0");
  const e2e::Table b = e2e::table(robust.out, "ParameterEstimates GMM 0");
  ASSERT_EQ(a.rows.size(), 2u) << plain.out;
  EXPECT_EQ(a.rows, b.rows);
  EXPECT_EQ(e2e::table(robust.out, "MinSummary GMM 0").rows, e2e::table(plain.out, "MinSummary GMM 0").rows);
  EXPECT_EQ(robust.out.find("Heteroscedasticity Correction"), std::string::npos);
}

// ---- a large fit over many tasks: the closed form, and the same digits with
// one and with eight threads --------------------------------------------------------
TEST(Hccme, LargeFitOverManyThreads) {
  e2e::Workspace ws;
  ws.write("d.csv", hccmedataset(10000, 97, {5, 4000, 9999}));
  const Columns d = e2e::readcsv(ws.dir / "d.csv");
  Vector y, e;
  const Matrix x = design(d, {"x", "z"}, "y", &y);
  ols(x, y, &e);
  const std::string program = "parms a b c;\ny = a + b * x + c * z;\nfit y / data=d hccme=3;\n";
  const FitRun one = hccmefit(ws, program, 1);
  const FitRun eight = hccmefit(ws, program, 8);
  ASSERT_EQ(one.result.status, 0) << one.result.err;
  ASSERT_EQ(eight.result.status, 0) << eight.result.err;
  expectstderrs(eight.out, "OLS", hccmesandwich(x, e, 3), 0, 1e-8);
  EXPECT_EQ(hccmelabelled(eight.out, "EstSummaryStats OLS 0", "Observations Used"), 9997.0);
  EXPECT_EQ(e2e::table(eight.out, "ParameterEstimates OLS 0").rows, e2e::table(one.out, "ParameterEstimates OLS 0").rows);
  EXPECT_EQ(e2e::table(eight.out, "ParameterEstimates OLS 0").at(0, "DF"), 9994.0);
}

}  // namespace

// ---- HCCME= asks for standard errors only: no table of plot data comes
// with it (the leverage pass keeps its rows for the library alone).  With
// FITPLOT as well, the plot table is there and numbers the rows that the
// fit used, in the data's order -----------------------------------------------------
TEST(Hccme, AddsNoResidualPlotTable) {
  e2e::Workspace ws;
  ws.write("d.csv", hccmedataset(30, 29, {4, 17}));
  const std::string model = "parms a b;\ny = a + b * r;\ninstruments z w;\n";
  for (int form = 0; form <= 3; ++form) {
    SCOPED_TRACE("HCCME=" + std::to_string(form));
    for (const char* method : {"ols", "2sls"}) {
      SCOPED_TRACE(method);
      const FitRun r = hccmefit(ws, model + "fit y / data=d " + method + " hccme=" + std::to_string(form) + ";\n");
      ASSERT_EQ(r.result.status, 0) << r.result.err;
      EXPECT_EQ(r.out.find("ResidualPlots"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("Residual Plot Data"), std::string::npos) << r.out;
    }
  }
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    const FitRun r = hccmefit(ws, model + "fit y / data=d 2sls hccme=1 fitplot;\n", threads);
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    const e2e::Table t = e2e::table(r.out, "ResidualPlots 2SLS 0");
    const Columns d = e2e::readcsv(ws.dir / "d.csv");
    std::vector<double> used;
    for (size_t k = 0; k < d.at("r").size(); ++k)
      if (!std::isnan(d.at("y")[k])) used.push_back(double(k + 1));
    ASSERT_EQ(t.rows.size(), used.size()) << r.out;
    ASSERT_LT(used.size(), 30u);  // the holes are left out
    for (size_t i = 0; i < used.size(); ++i) EXPECT_EQ(t.at(i, "Obs"), used[i]) << i;
  }
}
