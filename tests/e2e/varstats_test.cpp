// Statistics of fits with a variance equation (H.) from the command line:
// the TEST statement's likelihood-ratio and Lagrange-multiplier refits and
// the degrees of freedom of the variance parameters, against computations
// done here on the bundled data (examples/lik/het.csv).
#include "e2e.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/math/distributions/students_t.hpp>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using e2e::readfile;

struct VarstatsCliRun {
  int status = -1;
  std::string out, err;
};

// Runs a program beside a copy of a bundled data set, with CSV tables.
VarstatsCliRun run(const std::string& program, const std::string& data = "het") {
  char tmpl[] = "/tmp/ombvarstatsXXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  fs::copy_file(fs::path(OMBRIX_EXAMPLES) / "lik" / (data + ".csv"), dir / (data + ".csv"));
  std::ofstream(dir / "p.mdl") << program;
  const std::string cmd =
      "cd '" + dir.string() + "' && " + OMBRIX_CLI + " p.mdl --output csv --threads 2 >out.txt 2>err.txt";
  VarstatsCliRun r;
  r.status = e2e::exitstatus(std::system(cmd.c_str()));
  r.out = e2e::readout(dir / "out.txt");
  r.err = readfile(dir / "err.txt");
  fs::remove_all(dir);
  return r;
}

size_t varstatsrowof(const e2e::Table& t, const std::string& name) {
  for (size_t i = 0; i < t.rows.size(); ++i)
    if (!t.rows[i].empty() && t.rows[i][0] == name) return i;
  ADD_FAILURE() << "no row " << name;
  return 0;
}

// The three statistics of a TEST statement's rows (Wald, L.R., L.M.).
std::vector<double> varstatsteststats(const e2e::Table& t, size_t first) {
  std::vector<double> s;
  for (size_t k = first; k < first + 3 && k < t.rows.size(); ++k) s.push_back(std::stod(t.rows[k][2]));
  return s;
}

struct VarstatsData {
  std::vector<double> x, z, y;
  size_t n() const { return y.size(); }
};

VarstatsData hetdata() {
  const auto d = e2e::readcsv(fs::path(OMBRIX_EXAMPLES) / "lik" / "het.csv");
  return {d.at("x"), d.at("z"), d.at("y")};
}

// Weighted least squares of y on (1, x) with weights 1 / exp(c + d z); with
// fixb the slope is held at that value.  Returns (a, b, weighted SSE).
std::vector<double> varstatswls(const VarstatsData& d, double c, double dd, const double* fixb = nullptr) {
  double sw = 0, swx = 0, swxx = 0, swy = 0, swxy = 0;
  for (size_t i = 0; i < d.n(); ++i) {
    const double w = std::exp(-(c + dd * d.z[i]));
    sw += w;
    swx += w * d.x[i];
    swxx += w * d.x[i] * d.x[i];
    swy += w * d.y[i];
    swxy += w * d.x[i] * d.y[i];
  }
  double a, b;
  if (fixb != nullptr) {
    b = *fixb;
    a = (swy - b * swx) / sw;
  } else {
    const double det = sw * swxx - swx * swx;
    a = (swxx * swy - swx * swxy) / det;
    b = (sw * swxy - swx * swy) / det;
  }
  double sse = 0;
  for (size_t i = 0; i < d.n(); ++i) {
    const double e = d.y[i] - a - b * d.x[i];
    sse += e * e * std::exp(-(c + dd * d.z[i]));
  }
  return {a, b, sse};
}

// The Gaussian negative log-likelihood 0.5 sum (ln h + e^2 / h) of
// y = a + b x with h = exp(c + d z), without its constant, and its gradient
// and Hessian in (a, b, c, d).
struct Gaussian {
  const VarstatsData& d;
  double value(const std::vector<double>& t) const {
    double f = 0;
    for (size_t i = 0; i < d.n(); ++i) {
      const double lh = t[2] + t[3] * d.z[i], e = d.y[i] - t[0] - t[1] * d.x[i];
      f += 0.5 * (lh + e * e * std::exp(-lh));
    }
    return f;
  }
  void derivs(const std::vector<double>& t, std::vector<double>* g, std::vector<std::vector<double>>* h) const {
    g->assign(4, 0.0);
    h->assign(4, std::vector<double>(4, 0.0));
    for (size_t i = 0; i < d.n(); ++i) {
      const double lh = t[2] + t[3] * d.z[i], e = d.y[i] - t[0] - t[1] * d.x[i], iv = std::exp(-lh);
      const double de[4] = {-1.0, -d.x[i], 0.0, 0.0}, dl[4] = {0.0, 0.0, 1.0, d.z[i]};
      const double u = e * e * iv;
      for (int j = 0; j < 4; ++j) {
        (*g)[j] += 0.5 * dl[j] + e * de[j] * iv - 0.5 * u * dl[j];
        for (int k = 0; k < 4; ++k)
          (*h)[j][k] += de[j] * de[k] * iv - e * iv * (de[j] * dl[k] + de[k] * dl[j]) + 0.5 * u * dl[j] * dl[k];
      }
    }
  }
  // Newton's method over the free parameters (the others stay where they are).
  std::vector<double> maximise(std::vector<double> t, const std::vector<int>& free) const {
    for (int it = 0; it < 200; ++it) {
      std::vector<double> g;
      std::vector<std::vector<double>> h;
      derivs(t, &g, &h);
      std::vector<std::vector<double>> m(free.size(), std::vector<double>(free.size() + 1));
      for (size_t r = 0; r < free.size(); ++r) {
        for (size_t c = 0; c < free.size(); ++c) m[r][c] = h[free[r]][free[c]];
        m[r][free.size()] = g[free[r]];
      }
      e2e::gaussjordan(m);
      double largest = 0;
      for (size_t r = 0; r < free.size(); ++r) {
        t[free[r]] -= m[r][free.size()];
        largest = std::max(largest, std::fabs(m[r][free.size()]));
      }
      if (largest < 1e-14) break;
    }
    return t;
  }
};

const char* const kVarstatsModel =
    "parms a 0 b 0 c 0 d 0;\n"
    "y = a + b * x;\n"
    "h.y = exp(c + d * z);\n";

// OLS with a variance equation: the stage alternates weighted mean solves
// with maximum-likelihood runs of the variance parameters.  The restricted
// refit solves the mean problem again with the variance parameters at their
// estimates: a weighted least squares with fixed weights, computed here from
// the printed variance estimates.  For a linear mean with fixed weights the
// likelihood ratio in its F form equals the Wald statistic, and the Lagrange
// multiplier is n (SSE_r - SSE_u) / SSE_r.
TEST(VarianceEquationStatistics, TestRefitsOfLeastSquaresSolveTheWeightedMean) {
  const VarstatsData d = hetdata();
  const double n = static_cast<double>(d.n());
  struct Case {
    const char* name;
    const char* restriction;
    double value;
  };
  const Case cases[] = {{"b = 0.5", "test b = 0.5 / wald lr lm;\n", 0.5},
                        {"b = 0.45", "test b = 0.45 / all;\n", 0.45}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VarstatsCliRun r = run(std::string(kVarstatsModel) + c.restriction + "fit y / data=het converge=1e-7;\n");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const e2e::Table pe = e2e::table(r.out, "ParameterEstimates OLS 0");
    ASSERT_EQ(pe.rows.size(), 4u) << r.out;
    const double cc = pe.at(varstatsrowof(pe, "C"), "Estimate"), dd = pe.at(varstatsrowof(pe, "D"), "Estimate");
    const std::vector<double> u = varstatswls(d, cc, dd);
    const std::vector<double> rr = varstatswls(d, cc, dd, &c.value);
    // the printed mean estimates are the weighted fit at those variances
    EXPECT_NEAR(pe.at(varstatsrowof(pe, "A"), "Estimate"), u[0], 1e-7);
    EXPECT_NEAR(pe.at(varstatsrowof(pe, "B"), "Estimate"), u[1], 1e-8);
    ASSERT_GT(rr[2], u[2]);
    const double lr = (rr[2] - u[2]) * (n - 4) / u[2];
    const double lm = n * (rr[2] - u[2]) / rr[2];
    const std::vector<double> got = varstatsteststats(e2e::table(r.out, "TestResults OLS 0"), 0);
    ASSERT_EQ(got.size(), 3u) << r.out;
    EXPECT_NEAR(got[0], lr, 1e-6 * lr);  // Wald
    EXPECT_NEAR(got[1], lr, 1e-6 * lr);  // L.R.
    EXPECT_NEAR(got[2], lm, 1e-6 * lm);  // L.M.
    // the refits put the estimates back
    const double se = pe.at(varstatsrowof(pe, "B"), "StdErr");
    EXPECT_NEAR(got[0], std::pow((u[1] - c.value) / se, 2), 1e-6 * got[0]);
  }

  // L.M. by its own refit and L.R. alone, then Wald after both refits.
  const VarstatsCliRun r = run(std::string(kVarstatsModel) +
                       "test b = 0.5 / lm;\ntest b = 0.5 / lr;\ntest b = 0.5;\nfit y / data=het converge=1e-7;\n");
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const e2e::Table pe = e2e::table(r.out, "ParameterEstimates OLS 0");
  ASSERT_EQ(pe.rows.size(), 4u) << r.out;
  const double b0 = 0.5;
  const std::vector<double> u = varstatswls(d, pe.at(varstatsrowof(pe, "C"), "Estimate"), pe.at(varstatsrowof(pe, "D"), "Estimate"));
  const std::vector<double> rr = varstatswls(d, pe.at(varstatsrowof(pe, "C"), "Estimate"), pe.at(varstatsrowof(pe, "D"), "Estimate"), &b0);
  const double each[3] = {n * (rr[2] - u[2]) / rr[2], (rr[2] - u[2]) * (n - 4) / u[2], (rr[2] - u[2]) * (n - 4) / u[2]};
  const e2e::Table t = e2e::table(r.out, "TestResults OLS 0");
  ASSERT_EQ(t.rows.size(), 3u) << r.out;
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(std::stod(t.rows[k][2]), each[k], 1e-6 * each[k]);
  }
}

// SUR with a variance equation: the same weighted refit, with the statistic
// 2 (r - u) of the objective weighted by the inverse of the estimated S
// (VARDEF=DF over the equation's four parameters): for a linear mean all three
// statistics are one number, (SSE_r - SSE_u)(n - 4) / SSE_u up to the S of the
// stage's last residuals (formed before its last variance run).
TEST(VarianceEquationStatistics, TestRefitsOfSeeminglyUnrelatedRegression) {
  const VarstatsData d = hetdata();
  const double n = static_cast<double>(d.n());
  const VarstatsCliRun r = run(std::string(kVarstatsModel) + "test b = 0.5 / all;\nfit y / sur data=het converge=1e-7;\n");
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const e2e::Table pe = e2e::table(r.out, "ParameterEstimates SUR 0");
  ASSERT_EQ(pe.rows.size(), 4u) << r.out;
  const double b0 = 0.5;
  const std::vector<double> u = varstatswls(d, pe.at(varstatsrowof(pe, "C"), "Estimate"), pe.at(varstatsrowof(pe, "D"), "Estimate"));
  const std::vector<double> rr = varstatswls(d, pe.at(varstatsrowof(pe, "C"), "Estimate"), pe.at(varstatsrowof(pe, "D"), "Estimate"), &b0);
  EXPECT_NEAR(pe.at(varstatsrowof(pe, "B"), "Estimate"), u[1], 1e-8);
  const double want = (rr[2] - u[2]) * (n - 4) / u[2];
  const std::vector<double> got = varstatsteststats(e2e::table(r.out, "TestResults SUR 0"), 0);
  ASSERT_EQ(got.size(), 3u) << r.out;
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(got[k], want, 1e-4 * want);
    EXPECT_NEAR(got[k], got[0], 1e-9 * got[0]);
  }
}

// The variance runs of the least-squares stages maximise the Gaussian
// likelihood of the variance parameters given the mean's residuals; their
// covariance is the inverse of its information, (1/2) sum (r^2 / h) z z' for
// h = exp(c + d z), here at the printed estimates (r from the printed mean).
// The runs minimise sum (r^2 / h + ln h), twice the negative log-likelihood,
// so the inverse of that objective's Hessian alone would be half of it.  The
// covariance also sits in the CovB table beside the mean block (no
// cross-block terms) and carries ESTIMATE statements on variance parameters.
// The last variance run sees the residuals before the last mean solve: a
// tolerance of 2e-3 (a missing factor 2 is 41 percent on the standard error).
TEST(VarianceEquationStatistics, LeastSquaresVarianceParametersHaveTheLikelihoodCovariance) {
  const VarstatsData d = hetdata();
  const char* const methods[] = {"OLS", "SUR"};
  for (const char* method : methods) {
    SCOPED_TRACE(method);
    const std::string m = method;
    const VarstatsCliRun r = run(std::string(kVarstatsModel) + "estimate 'dd' d, 'cd' c + d;\nfit y / " + (m == "SUR" ? "sur " : "") +
                         "data=het converge=1e-7 covb;\n");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const e2e::Table pe = e2e::table(r.out, "ParameterEstimates " + m + " 0");
    ASSERT_EQ(pe.rows.size(), 4u) << r.out;
    const double a = pe.at(varstatsrowof(pe, "A"), "Estimate"), b = pe.at(varstatsrowof(pe, "B"), "Estimate");
    const double c = pe.at(varstatsrowof(pe, "C"), "Estimate"), dd = pe.at(varstatsrowof(pe, "D"), "Estimate");
    std::vector<std::vector<double>> info(2, std::vector<double>(2, 0.0));
    for (size_t i = 0; i < d.n(); ++i) {
      const double e = d.y[i] - a - b * d.x[i], u = e * e * std::exp(-(c + dd * d.z[i]));
      const double zl[2] = {1.0, d.z[i]};
      for (int j = 0; j < 2; ++j)
        for (int k = 0; k < 2; ++k) info[j][k] += 0.5 * u * zl[j] * zl[k];
    }
    const std::vector<std::vector<double>> cov = e2e::inverse(info);
    const char* names[] = {"C", "D"};
    for (int k = 0; k < 2; ++k) {
      SCOPED_TRACE(names[k]);
      const size_t row = varstatsrowof(pe, names[k]);
      const double se = pe.at(row, "StdErr");
      EXPECT_NEAR(se, std::sqrt(cov[k][k]), 2e-3 * std::sqrt(cov[k][k]));
      EXPECT_NEAR(pe.at(row, "tValue"), pe.at(row, "Estimate") / se, 1e-10 * std::fabs(pe.at(row, "tValue")));
    }

    const e2e::Table covb = e2e::table(r.out, "CovB " + m + " 0");
    ASSERT_EQ(covb.rows.size(), 4u) << r.out;
    const std::vector<std::string> order = {"A", "B", "C", "D"};
    for (size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(order[i]);
      EXPECT_EQ(covb.rows[i][0], order[i]);
      for (size_t j = 0; j < 4; ++j) {
        const double v = covb.at(i, order[j]);
        if (i < 2 && j < 2) continue;
        if ((i < 2) != (j < 2)) {
          EXPECT_EQ(v, 0.0) << order[j];
        } else {
          EXPECT_NEAR(v, cov[i - 2][j - 2], 4e-3 * std::sqrt(cov[i - 2][i - 2] * cov[j - 2][j - 2])) << order[j];
        }
      }
      if (i >= 2) {
        EXPECT_NEAR(std::sqrt(covb.at(i, order[i])), pe.at(varstatsrowof(pe, order[i]), "StdErr"), 1e-12);
      }
    }

    const e2e::Table est = e2e::table(r.out, "TermEstimates0 " + m + " 0");
    ASSERT_EQ(est.rows.size(), 2u) << r.out;
    EXPECT_NEAR(est.at(0, "StdErr"), pe.at(varstatsrowof(pe, "D"), "StdErr"), 1e-12);
    const double vcd = covb.at(2, "C") + covb.at(3, "D") + 2.0 * covb.at(2, "D");
    EXPECT_NEAR(est.at(1, "StdErr"), std::sqrt(vcd), 1e-10);
  }
}

// A restriction on a variance parameter cannot be refitted by the mean
// solves of an alternating stage: the statement's tests are not computed.
TEST(VarianceEquationStatistics, LeastSquaresTestOfAVarianceParameterIsNotComputed) {
  const VarstatsCliRun r = run(std::string(kVarstatsModel) + "test b = 0.5 / all;\ntest d = 1 / all;\nfit y / data=het;\n");
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.err.find("Test1 involves a parameter held fixed by OLS"), std::string::npos) << r.err;
  const e2e::Table t = e2e::table(r.out, "TestResults OLS 0");
  ASSERT_EQ(t.rows.size(), 6u) << r.out;
  EXPECT_GT(std::stod(t.rows[1][2]), 0.0);  // Test0 L.R. is formed
  EXPECT_EQ(t.rows[3][2], "");              // Test1 Wald: missing, an empty cell
  EXPECT_EQ(t.rows[4][2], "");              // Test1 L.R.
}

// FIML with a variance equation: the variance parameters enter the
// likelihood, so the restricted refit moves them with the free mean
// parameter.  L.R. = 2 (f_r - f_u) with f the negative log-likelihood
// maximised here by Newton's method; Wald from the inverse Hessian at the
// estimates (the fit's covariance comes from its cross-products, whose block
// between mean and variance parameters is zero in expectation only: a looser
// tolerance); for a restriction on a mean parameter L.M. = g' I^-1 g with g
// the score at the restricted estimates and I the information (the mean's
// weighted cross-products).  For a variance parameter the fit's L.M. rests on
// its cross-products approximation of the variance block, which differs from
// both the observed and the expected information away from the estimates: it
// is only held to the right size.
TEST(VarianceEquationStatistics, FimlTestsAgainstTheGaussianLikelihood) {
  const VarstatsData d = hetdata();
  const Gaussian lik{d};
  const std::vector<double> est = lik.maximise({0.9, 0.5, 0.1, 1.0}, {0, 1, 2, 3});
  std::vector<double> g;
  std::vector<std::vector<double>> h;
  lik.derivs(est, &g, &h);
  const std::vector<std::vector<double>> cov = e2e::inverse(h);
  struct Case {
    const char* name;
    int parm;
    double value;
    bool exactlm;
  };
  const Case cases[] = {{"b = 0.5", 1, 0.5, true}, {"d = 1", 3, 1.0, false}, {"c = 0.5", 2, 0.5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string test = std::string("test ") + "abcd"[c.parm] + " = " + std::to_string(c.value) + " / all;\n";
    const VarstatsCliRun r = run(std::string(kVarstatsModel) + test + "fit y / fiml data=het converge=1e-8;\n");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const e2e::Table pe = e2e::table(r.out, "ParameterEstimates FIML 0");
    ASSERT_EQ(pe.rows.size(), 4u) << r.out;
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(std::stod(pe.rows[k][1]), est[k], 1e-5 * std::max(1.0, std::fabs(est[k])));

    std::vector<int> free;
    for (int k = 0; k < 4; ++k)
      if (k != c.parm) free.push_back(k);
    std::vector<double> start = est;
    start[c.parm] = c.value;
    const std::vector<double> res = lik.maximise(start, free);
    const double lr = 2.0 * (lik.value(res) - lik.value(est));
    const double wald = std::pow(est[c.parm] - c.value, 2) / cov[c.parm][c.parm];
    std::vector<double> gr;
    std::vector<std::vector<double>> hr;
    lik.derivs(res, &gr, &hr);
    std::vector<std::vector<double>> info(4, std::vector<double>(4, 0.0));
    for (size_t i = 0; i < d.n(); ++i) {
      const double iv = std::exp(-(res[2] + res[3] * d.z[i]));
      const double xm[2] = {1.0, d.x[i]}, zl[2] = {1.0, d.z[i]};
      for (int j = 0; j < 2; ++j)
        for (int k = 0; k < 2; ++k) {
          info[j][k] += xm[j] * xm[k] * iv;
          info[2 + j][2 + k] += 0.5 * zl[j] * zl[k];
        }
    }
    const std::vector<std::vector<double>> iinv = e2e::inverse(info);
    double lm = 0;
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) lm += gr[j] * iinv[j][k] * gr[k];

    const std::vector<double> got = varstatsteststats(e2e::table(r.out, "TestResults FIML 0"), 0);
    ASSERT_EQ(got.size(), 3u) << r.out;
    EXPECT_NEAR(got[0], wald, 2e-3 * wald);
    EXPECT_NEAR(got[1], lr, 1e-4 * lr);
    if (c.exactlm) {
      EXPECT_NEAR(got[2], lm, 1e-4 * lm);
    } else {
      const std::vector<std::vector<double>> hinv = e2e::inverse(hr);
      double observed = 0;
      for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 4; ++k) observed += gr[j] * hinv[j][k] * gr[k];
      EXPECT_GT(got[2], 0.5 * std::min(lm, observed));
      EXPECT_LT(got[2], 2.0 * std::max(lm, observed));
    }
  }
}

// Under FIML a variance parameter has a standard error, and with it the
// degrees of freedom of the equation whose variance it models: t = estimate /
// standard error and its two-sided p-value from t(DF).
TEST(VarianceEquationStatistics, FimlVarianceParametersHaveTheirEquationsDegreesOfFreedom) {
  const VarstatsCliRun r = run(std::string(kVarstatsModel) + "fit y / fiml data=het converge=1e-8;\n");
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const e2e::Table pe = e2e::table(r.out, "ParameterEstimates FIML 0");
  ASSERT_EQ(pe.rows.size(), 4u) << r.out;
  const double eqdf = pe.at(varstatsrowof(pe, "A"), "DF");
  EXPECT_EQ(eqdf, 98.0);  // 100 observations, the mean's two parameters
  for (const char* name : {"C", "D"}) {
    SCOPED_TRACE(name);
    const size_t row = varstatsrowof(pe, name);
    const double est = pe.at(row, "Estimate"), se = pe.at(row, "StdErr"), df = pe.at(row, "DF");
    ASSERT_GT(se, 0.0);
    EXPECT_EQ(df, eqdf);
    const double t = est / se;
    EXPECT_NEAR(pe.at(row, "tValue"), t, 1e-10 * std::fabs(t));
    const boost::math::students_t dist(df);
    const double p = 2.0 * boost::math::cdf(boost::math::complement(dist, std::fabs(t)));
    EXPECT_NEAR(pe.at(row, "Probt"), p, 1e-8 * p + 1e-15);
  }
}

// GMM with a variance equation: the three statistics of a restriction on a
// mean parameter stay close to one another.
TEST(VarianceEquationStatistics, GmmTestsAgree) {
  const VarstatsCliRun r = run(std::string(kVarstatsModel) + "test b = 0.5 / all;\nfit y / gmm kernel=(bart,0,0) data=het;\n");
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const std::vector<double> got = varstatsteststats(e2e::table(r.out, "TestResults GMM 0"), 0);
  ASSERT_EQ(got.size(), 3u) << r.out;
  ASSERT_GT(got[0], 0.0);
  EXPECT_NEAR(got[1], got[0], 0.05 * got[0]);
  EXPECT_NEAR(got[2], got[0], 0.05 * got[0]);
}

// A general likelihood (a normal regression written as its own negative
// log-likelihood f = sum 0.5 ln(2 pi s2) + 0.5 e^2 / s2): L.R. = n ln(SSE_r /
// SSE_u) from the closed-form estimates, and L.M. = g' H^-1 g with the score
// and the analytic Hessian at the restricted estimates (b held, a and s2 = SSE_r
// / n free).
TEST(VarianceEquationStatistics, GeneralLikelihoodTestsAgainstTheClosedForm) {
  const auto d = e2e::readcsv(fs::path(OMBRIX_EXAMPLES) / "lik" / "normal.csv");
  const std::vector<double>& x = d.at("x");
  const std::vector<double>& y = d.at("y");
  const double n = static_cast<double>(y.size());
  double mx = 0, my = 0;
  for (size_t i = 0; i < y.size(); ++i) {
    mx += x[i] / n;
    my += y[i] / n;
  }
  double sxx = 0, sxy = 0;
  for (size_t i = 0; i < y.size(); ++i) {
    sxx += (x[i] - mx) * (x[i] - mx);
    sxy += (x[i] - mx) * (y[i] - my);
  }
  const double bu = sxy / sxx, au = my - bu * mx;
  for (const double b0 : {0.5, 0.3}) {
    SCOPED_TRACE(b0);
    const double ar = my - b0 * mx;
    double sseu = 0, sser = 0;
    for (size_t i = 0; i < y.size(); ++i) {
      sseu += std::pow(y[i] - au - bu * x[i], 2);
      sser += std::pow(y[i] - ar - b0 * x[i], 2);
    }
    const double lr = n * std::log(sser / sseu);
    // score and Hessian in (a, b, s2) at (ar, b0, sser / n)
    const double s2 = sser / n;
    std::vector<double> g(3, 0.0);
    std::vector<std::vector<double>> h(3, std::vector<double>(3, 0.0));
    for (size_t i = 0; i < y.size(); ++i) {
      const double e = y[i] - ar - b0 * x[i], z[2] = {1.0, x[i]};
      for (int j = 0; j < 2; ++j) {
        g[j] -= e * z[j] / s2;
        h[j][2] += e * z[j] / (s2 * s2);
        for (int k = 0; k < 2; ++k) h[j][k] += z[j] * z[k] / s2;
      }
      g[2] += 0.5 / s2 - 0.5 * e * e / (s2 * s2);
      h[2][2] += -0.5 / (s2 * s2) + e * e / (s2 * s2 * s2);
    }
    h[2][0] = h[0][2];
    h[2][1] = h[1][2];
    const std::vector<std::vector<double>> hinv = e2e::inverse(h);
    double lm = 0;
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) lm += g[j] * hinv[j][k] * g[k];

    const VarstatsCliRun r = run(std::string("parms a 1 b 0 s2 1;\ny = a + b * x;\n"
                                     "like = 0.5 * log(6.283185307179586 * s2) + 0.5 * resid.y * resid.y / s2;\n"
                                     "test b = ") + std::to_string(b0) + " / all;\nfit y / data=normal converge=1e-9;\n",
                         "normal");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const std::vector<double> got = varstatsteststats(e2e::table(r.out, "TestResults Likelihood 0"), 0);
    ASSERT_EQ(got.size(), 3u) << r.out;
    EXPECT_NEAR(got[1], lr, 1e-5 * lr);
    EXPECT_NEAR(got[2], lm, 1e-5 * lm);
  }
}

}  // namespace
