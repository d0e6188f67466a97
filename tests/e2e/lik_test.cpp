// Likelihood estimation from the command line: a program that gives its own
// objective (`like = ...`), and a mean equation with a variance equation
// (H.), each against a maximum-likelihood computation done here on the
// same synthetic data.
#include "e2e.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using e2e::readfile;

constexpr double kTwoPi = 6.283185307179586;

struct LikCliRun {
  int status = -1;
  std::string out, err;
};

// Writes the program and its data (columns by name) into a fresh directory
// and runs the command with CSV tables.
LikCliRun likrunprogram(const std::string& program, const std::string& dataname, const std::vector<std::string>& names,
                  const std::vector<std::vector<double>>& columns, const std::string& threads = "1") {
  char tmpl[] = "/tmp/omblikXXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  {
    std::ofstream csv(dir / (dataname + ".csv"));
    csv.precision(17);
    for (size_t j = 0; j < names.size(); ++j) csv << (j ? "," : "") << names[j];
    csv << "\n";
    for (size_t i = 0; i < columns[0].size(); ++i) {
      for (size_t j = 0; j < columns.size(); ++j) csv << (j ? "," : "") << columns[j][i];
      csv << "\n";
    }
  }
  std::ofstream(dir / "p.mdl") << program;
  const std::string cmd = "cd '" + dir.string() + "' && " + OMBRIX_CLI + " p.mdl --output csv --verbose --threads " + threads + " >out.txt 2>err.txt";
  LikCliRun r;
  r.status = e2e::exitstatus(std::system(cmd.c_str()));
  r.out = e2e::readout(dir / "out.txt");
  r.err = readfile(dir / "err.txt");
  fs::remove_all(dir);
  return r;
}

// The row of a parameter in a ParameterEstimates table.
size_t rowof(const e2e::Table& t, const std::string& name) {
  for (size_t i = 0; i < t.rows.size(); ++i)
    if (!t.rows[i].empty() && t.rows[i][0] == name) return i;
  ADD_FAILURE() << "no parameter " << name;
  return 0;
}

using e2e::inverse;

// Hessian of f at x by central differences of f (steps relative to |x|).
std::vector<std::vector<double>> fdhessian(const std::function<double(const std::vector<double>&)>& f,
                                           const std::vector<double>& x) {
  const size_t n = x.size();
  std::vector<std::vector<double>> h(n, std::vector<double>(n, 0.0));
  std::vector<double> step(n);
  for (size_t i = 0; i < n; ++i) step[i] = 1e-4 * std::max(1.0, std::fabs(x[i]));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j <= i; ++j) {
      auto at = [&](double si, double sj) {
        std::vector<double> y = x;
        y[i] += si * step[i];
        y[j] += sj * step[j];
        return f(y);
      };
      const double v = (at(1, 1) - at(1, -1) - at(-1, 1) + at(-1, -1)) / (4.0 * step[i] * step[j]);
      h[i][j] = h[j][i] = v;
    }
  return h;
}

// ---------------------------------------------------------------------------
// General likelihood
// ---------------------------------------------------------------------------

struct LinearData {
  std::vector<double> x, y;
};

LinearData lineardata(unsigned seed, int n) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> ux(0.0, 10.0);
  std::normal_distribution<double> e(0.0, 1.5);
  LinearData d;
  for (int i = 0; i < n; ++i) {
    d.x.push_back(ux(gen));
    d.y.push_back(2.0 + 0.5 * d.x.back() + e(gen));
  }
  return d;
}

// The normal regression written as its own negative log-likelihood reaches
// the closed-form maximum-likelihood estimates: the least-squares line and
// sigma^2 = SSR / N; its standard errors are those of the inverse Hessian of
// the negative log-likelihood.  A TEST of b = 0.3 gives the Wald statistic
// n (SSR_r - SSR) / SSR of that covariance, the likelihood ratio n ln(SSR_r /
// SSR), and the Lagrange multiplier g' H^-1 g of the score g and the Hessian
// H of the negative log-likelihood at the restricted estimates (where H
// carries the cross term X'e / s2^2 of the mean and the variance, which makes
// the statistic larger than the n R-square form n (SSR_r - SSR) / SSR_r).
TEST(GeneralLikelihood, NormalRegressionReachesTheClosedFormEstimates) {
  const int n = 60;
  const LinearData d = lineardata(20261214u, n);
  const std::string program =
      "parms a 1 b 0 s2 1;\n"
      "y = a + b * x;\n"
      "like = 0.5 * log(6.283185307179586 * s2) + 0.5 * resid.y * resid.y / s2;\n"
      "test b = 0.3 / all;\n"
      "fit y / data=lin converge=1e-9;\n";
  const LikCliRun r = likrunprogram(program, "lin", {"x", "y"}, {d.x, d.y});
  ASSERT_EQ(r.status, 0) << r.err << r.out;

  // ---- the oracle: least squares in closed form
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (int i = 0; i < n; ++i) {
    sx += d.x[i];
    sy += d.y[i];
    sxx += d.x[i] * d.x[i];
    sxy += d.x[i] * d.y[i];
  }
  const double b = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  const double a = (sy - b * sx) / n;
  double ssr = 0;
  for (int i = 0; i < n; ++i) ssr += std::pow(d.y[i] - a - b * d.x[i], 2);
  const double s2 = ssr / n;
  auto negloglik = [&](const std::vector<double>& p) {
    double f = 0;
    for (int i = 0; i < n; ++i) {
      const double res = d.y[i] - p[0] - p[1] * d.x[i];
      f += 0.5 * std::log(kTwoPi * p[2]) + 0.5 * res * res / p[2];
    }
    return f;
  };
  const std::vector<double> mle = {a, b, s2};
  const auto cov = inverse(fdhessian(negloglik, mle));

  const e2e::Table t = e2e::table(r.out, "ParameterEstimates Likelihood 0");
  ASSERT_FALSE(t.rows.empty()) << r.out;
  const char* names[] = {"A", "B", "S2"};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(names[k]);
    const size_t row = rowof(t, names[k]);
    EXPECT_NEAR(t.at(row, "Estimate"), mle[k], 1e-6 * std::max(1.0, std::fabs(mle[k])));
    const double se = std::sqrt(cov[k][k]);
    EXPECT_NEAR(t.at(row, "StdErr"), se, 1e-3 * se);
    // Every row, the variance that stands only in the likelihood included,
    // has the equation's n - 2 degrees of freedom and its t value, as a
    // full-information variance parameter has.
    EXPECT_EQ(t.at(row, "DF"), n - 2);
    ASSERT_NE(t.rows[row].at(3), "") << r.out;
    const double tvalue = t.at(row, "Estimate") / t.at(row, "StdErr");
    EXPECT_NEAR(t.at(row, "tValue"), tvalue, 1e-6 * std::fabs(tvalue));
  }
  // The convergence table's objective per observation is the negative
  // log-likelihood over n (it printed the last gradient measure over n^2).
  double perobs = NAN;
  for (const auto& row : e2e::table(r.out, "ConvCrit Likelihood 0").rows)
    if (row.size() == 2 && row[0] == "Objective per Observation") perobs = std::stod(row[1]);
  EXPECT_NEAR(perobs, negloglik(mle) / n, 1e-6 * std::fabs(negloglik(mle) / n)) << r.out;

  // ---- the TEST: the restricted estimates a_r = mean(y - 0.3 x), s2_r = SSR_r / n
  double ar = 0;
  for (int i = 0; i < n; ++i) ar += (d.y[i] - 0.3 * d.x[i]) / n;
  double ssrr = 0, xe = 0, ee = 0;
  for (int i = 0; i < n; ++i) {
    const double e = d.y[i] - ar - 0.3 * d.x[i];
    ssrr += e * e;
    xe += d.x[i] * e;
    ee += e;  // 0 to rounding: a_r is the restricted mean
  }
  const double s2r = ssrr / n;
  const std::vector<std::vector<double>> h = {{n / s2r, sx / s2r, ee / (s2r * s2r)},
                                              {sx / s2r, sxx / s2r, xe / (s2r * s2r)},
                                              {ee / (s2r * s2r), xe / (s2r * s2r), n / (2 * s2r * s2r)}};
  const std::vector<double> score = {-ee / s2r, -xe / s2r, 0.0};
  const std::vector<double> hs = e2e::mulv(inverse(h), score);
  const double lm = score[0] * hs[0] + score[1] * hs[1];
  const double want[] = {n * (ssrr - ssr) / ssr, n * std::log(ssrr / ssr), lm};
  const e2e::Table tests = e2e::table(r.out, "TestResults Likelihood 0");
  ASSERT_EQ(tests.rows.size(), 3u) << r.out;
  for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(tests.at(k, "Statistic"), want[k], 1e-5 * want[k]) << k;
  EXPECT_GT(lm, n * (ssrr - ssr) / ssrr);
}

// A nonlinear mean whose first full steps from these starts carry exp(c x)
// past the largest double: such a trial point could not be evaluated, and the
// step is shortened or damped, not the end of the run.  Every optimizer
// reaches the maximum-likelihood estimates: the nonlinear least-squares fit
// of the same mean (a second fit of the program) with s2 = SSE / N computed
// here from the data.  OPTIMIZER=QUEM takes no bounds: its line search also
// meets points where s2 <= 0, at which the program's LOG fails.
TEST(GeneralLikelihood, AnOverflowAtATrialPointShortensTheStep) {
  const auto data = e2e::readcsv(fs::path(OMBRIX_FIXTURES) / "nonlin.csv");
  const std::vector<double>& x = data.at("x1");
  const std::vector<double>& y = data.at("y4");
  e2e::Workspace ws;
  fs::copy_file(fs::path(OMBRIX_FIXTURES) / "nonlin.csv", ws.dir / "nonlin.csv");
  const std::string mean = "y4 = a + b * exp(c * x1);\n";
  ws.write("p.mdl", "parms a 1 b 2 c 0.5;\n" + mean + "fit y4 / data=nonlin converge=1e-12;\n");
  const e2e::Result nls = ws.run("p.mdl --output csv");
  ASSERT_EQ(nls.status, 0) << nls.err;
  const e2e::Table ls = e2e::table(nls.out, "ParameterEstimates OLS 0");
  const std::vector<double> b = {ls.at(0, "Estimate"), ls.at(1, "Estimate"), ls.at(2, "Estimate")};
  double sse = 0.0;
  for (size_t i = 0; i < y.size(); ++i) sse += std::pow(y[i] - b[0] - b[1] * std::exp(b[2] * x[i]), 2);
  const std::vector<double> mle = {b[0], b[1], b[2], sse / double(y.size())};
  for (const char* start : {"a 1 b 1 c 0.2 s2 1", "a 0 b 1 c 0.1 s2 1", "a 2 b 1 c 0.3 s2 4"})
    for (const char* optimizer : {"", " method=marquardt", " optimizer=vexo", " optimizer=quem"}) {
      SCOPED_TRACE(std::string(start) + optimizer);
      const std::string bounds = std::string(optimizer) == " optimizer=quem" ? "" : "bounds s2 > 0;\n";
      ws.write("p.mdl", std::string("parms ") + start + ";\n" + mean + bounds +
                            "like = 0.5 * log(6.283185307179586 * s2) + 0.5 * resid.y4 * resid.y4 / s2;\n"
                            "fit y4 / data=nonlin converge=1e-12" + optimizer + ";\n");
      const e2e::Result r = ws.run("p.mdl --output csv");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.find("overflow"), std::string::npos) << r.err;
      const e2e::Table t = e2e::table(r.out, "ParameterEstimates Likelihood 0");
      ASSERT_EQ(t.rows.size(), 4u) << r.out;
      for (size_t k = 0; k < 4; ++k)
        EXPECT_NEAR(t.at(k, "Estimate"), mle[k], 1e-6 * std::max(1.0, std::fabs(mle[k]))) << k;
    }
}

// The same program from a start where exp(c x) already overflows: the start
// is no trial point, and every optimizer stops the run with the error that
// names the statement and the first observation whose value overflows
// (found here from the data), before anything else is reported.
TEST(GeneralLikelihood, AnOverflowAtTheStartStopsTheRun) {
  const auto data = e2e::readcsv(fs::path(OMBRIX_FIXTURES) / "nonlin.csv");
  const std::vector<double>& x = data.at("x1");
  const double c = 300.0;
  size_t first = 0;
  while (first < x.size() && !(c * x[first] > std::log(DBL_MAX))) ++first;
  ASSERT_LT(first, x.size());
  const std::string want =
      "ERROR: Floating-point overflow in the statement at line 2, observation " + std::to_string(first + 1) + ".";
  e2e::Workspace ws;
  fs::copy_file(fs::path(OMBRIX_FIXTURES) / "nonlin.csv", ws.dir / "nonlin.csv");
  for (const char* optimizer : {"", " method=marquardt", " optimizer=vexo", " optimizer=quem"}) {
    SCOPED_TRACE(optimizer);
    const std::string bounds = std::string(optimizer) == " optimizer=quem" ? "" : "bounds s2 > 0;\n";
    ws.write("p.mdl", "parms a 1 b 1 c 300 s2 1;\ny4 = a + b * exp(c * x1);\n" + bounds +
                          "like = 0.5 * log(6.283185307179586 * s2) + 0.5 * resid.y4 * resid.y4 / s2;\n"
                          "fit y4 / data=nonlin" + optimizer + ";\n");
    const e2e::Result r = ws.run("p.mdl --output csv");
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ERROR"), r.err.find(want)) << r.err;
  }
}

// A Poisson regression with a log link, written as its negative
// log-likelihood (without the constant ln y!), reaches the estimates of a
// Newton iteration on the same data; standard errors from the inverse of
// the Fisher information sum_i mu_i x_i x_i'.
TEST(GeneralLikelihood, PoissonRegressionReachesTheNewtonEstimates) {
  const int n = 80;
  std::mt19937 gen(7u);
  std::uniform_real_distribution<double> ux(0.0, 2.0);
  std::vector<double> x, y;
  for (int i = 0; i < n; ++i) {
    x.push_back(ux(gen));
    std::poisson_distribution<int> py(std::exp(0.3 + 0.8 * x.back()));
    y.push_back(py(gen));
  }
  const std::string program =
      "parms b0 0 b1 0;\n"
      "y = exp(b0 + b1 * x);\n"
      "like = pred.y - actual.y * log(pred.y);\n"
      "fit y / data=counts converge=1e-9;\n";
  const LikCliRun r = likrunprogram(program, "counts", {"x", "y"}, {x, y});
  ASSERT_EQ(r.status, 0) << r.err << r.out;

  // ---- the oracle: Newton's method on the score equations
  std::vector<double> beta = {0.0, 0.0};
  std::vector<std::vector<double>> info;
  for (int it = 0; it < 50; ++it) {
    double g0 = 0, g1 = 0;
    info.assign(2, std::vector<double>(2, 0.0));
    for (int i = 0; i < n; ++i) {
      const double mu = std::exp(beta[0] + beta[1] * x[i]);
      g0 += y[i] - mu;
      g1 += (y[i] - mu) * x[i];
      info[0][0] += mu;
      info[0][1] += mu * x[i];
      info[1][1] += mu * x[i] * x[i];
    }
    info[1][0] = info[0][1];
    const auto inv = inverse(info);
    beta[0] += inv[0][0] * g0 + inv[0][1] * g1;
    beta[1] += inv[1][0] * g0 + inv[1][1] * g1;
  }
  const auto cov = inverse(info);

  const e2e::Table t = e2e::table(r.out, "ParameterEstimates Likelihood 0");
  ASSERT_FALSE(t.rows.empty()) << r.out;
  const char* names[] = {"B0", "B1"};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(names[k]);
    const size_t row = rowof(t, names[k]);
    EXPECT_NEAR(t.at(row, "Estimate"), beta[k], 1e-6 * std::max(1.0, std::fabs(beta[k])));
    const double se = std::sqrt(cov[k][k]);
    EXPECT_NEAR(t.at(row, "StdErr"), se, 1e-6 * se);
  }
}

// ---------------------------------------------------------------------------
// Variance equations
// ---------------------------------------------------------------------------

// Weighted least squares of y on (1, x) with weights w: (a, b).
std::vector<double> likwls(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& w) {
  double sw = 0, swx = 0, swxx = 0, swy = 0, swxy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    sw += w[i];
    swx += w[i] * x[i];
    swxx += w[i] * x[i] * x[i];
    swy += w[i] * y[i];
    swxy += w[i] * x[i] * y[i];
  }
  const double det = sw * swxx - swx * swx;
  return {(swxx * swy - swx * swxy) / det, (sw * swxy - swx * swy) / det};
}

// Maximum likelihood of the variance parameters (c, d) of h = exp(c + d z)
// given the residuals e: Newton's method on sum ln h + e^2 / h.
std::vector<double> variancefit(const std::vector<double>& e, const std::vector<double>& z, std::vector<double> cd) {
  for (int it = 0; it < 100; ++it) {
    double g0 = 0, g1 = 0, h00 = 0, h01 = 0, h11 = 0;
    for (size_t i = 0; i < e.size(); ++i) {
      const double u = e[i] * e[i] / std::exp(cd[0] + cd[1] * z[i]);
      g0 += 1 - u;
      g1 += (1 - u) * z[i];
      h00 += u;
      h01 += u * z[i];
      h11 += u * z[i] * z[i];
    }
    const double det = h00 * h11 - h01 * h01;
    cd[0] -= (h11 * g0 - h01 * g1) / det;
    cd[1] -= (-h01 * g0 + h00 * g1) / det;
  }
  return cd;
}

// A mean equation with a variance equation, fitted by OLS: the mean and the
// variance model are estimated in turn (three mean solves with the residuals
// scaled by the modelled variances, two maximum-likelihood runs of the
// variance parameters in between).  Case "exponential": the same sequence
// done here with weighted least squares and Newton's method.  Case
// "proportional": h = s2 x^2 gives the mean the weights 1 / x^2 whatever s2.
TEST(VarianceEquations, OlsAlternatesMeanAndVarianceModel) {
  const int n = 100;
  std::mt19937 gen(99u);
  std::uniform_real_distribution<double> ux(1.0, 10.0), uz(-1.0, 1.0);
  std::normal_distribution<double> e(0.0, 1.0);
  std::vector<double> x, z, y1, y2;
  for (int i = 0; i < n; ++i) {
    x.push_back(ux(gen));
    z.push_back(uz(gen));
    y1.push_back(1.0 + 0.5 * x[i] + e(gen) * std::exp(0.5 * (0.2 + 1.0 * z[i])));
    y2.push_back(1.0 + 0.5 * x[i] + e(gen) * 0.3 * x[i]);
  }
  auto resid = [&](const std::vector<double>& y, const std::vector<double>& ab) {
    std::vector<double> r(y.size());
    for (size_t i = 0; i < y.size(); ++i) r[i] = y[i] - ab[0] - ab[1] * x[i];
    return r;
  };

  // ---- exponential variance: OLS, variance run, WLS, variance run, WLS
  std::vector<double> ab = likwls(x, y1, std::vector<double>(n, 1.0));
  std::vector<double> cd = {0.0, 0.0};
  for (int k = 0; k < 2; ++k) {
    cd = variancefit(resid(y1, ab), z, cd);
    std::vector<double> w(n);
    for (int i = 0; i < n; ++i) w[i] = std::exp(-(cd[0] + cd[1] * z[i]));
    ab = likwls(x, y1, w);
  }
  const std::vector<double> ols1 = likwls(x, y1, std::vector<double>(n, 1.0));
  // ---- proportional variance: s2 is the mean square of the residuals
  // relative to x, at the weighted fit
  std::vector<double> w2(n);
  for (int i = 0; i < n; ++i) w2[i] = 1.0 / (x[i] * x[i]);
  const std::vector<double> ab2 = likwls(x, y2, w2);
  const std::vector<double> r2 = resid(y2, ab2);
  double s2 = 0;
  for (int i = 0; i < n; ++i) s2 += r2[i] * r2[i] * w2[i] / n;

  struct Case {
    const char* name;
    const char* variance;
    const std::vector<double>* y;
    std::vector<double> want;
    std::vector<double> ols;
    std::vector<std::string> varnames;
    std::vector<double> varwant;
  };
  const Case cases[] = {
      {"exponential", "h.y = exp(c + d * z);", &y1, ab, ols1, {"C", "D"}, cd},
      {"proportional", "h.y = s2 * x * x;", &y2, ab2, likwls(x, y2, std::vector<double>(n, 1.0)), {"S2"}, {s2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string program = std::string("parms a 0 b 0 c 0 d 0 s2 1;\n") + "y = a + b * x;\n" + c.variance +
                                "\nfit y / data=het converge=1e-7;\n";
    const LikCliRun r = likrunprogram(program, "het", {"x", "z", "y"}, {x, z, *c.y});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const e2e::Table t = e2e::table(r.out, "ParameterEstimates OLS 0");
    ASSERT_FALSE(t.rows.empty()) << r.out;
    const char* names[] = {"A", "B"};
    for (int k = 0; k < 2; ++k) {
      SCOPED_TRACE(names[k]);
      const double got = t.at(rowof(t, names[k]), "Estimate");
      // the variance runs stop at the convergence measure
      EXPECT_NEAR(got, c.want[k], 1e-6 * std::fabs(c.want[k]));
      // and the variances made a difference
      EXPECT_GT(std::fabs(got - c.ols[k]), 1e-3 * std::fabs(c.want[k]));
    }
    // the variance parameters follow the mean ones in the table
    ASSERT_EQ(t.rows.size(), 2 + c.varnames.size()) << r.out;
    for (size_t k = 0; k < c.varnames.size(); ++k) {
      SCOPED_TRACE(c.varnames[k]);
      EXPECT_EQ(t.rows[2 + k][0], c.varnames[k]);
      EXPECT_NEAR(t.at(2 + k, "Estimate"), c.varwant[k], 1e-6 * std::fabs(c.varwant[k]));
    }
  }
}

// The iterated stages with a variance equation end on a variance run, and
// the covariance of the mean parameters is still their own: at the printed
// estimates, with the printed variances h, it is s^2 (X'WX)^-1 with
// W = 1/h and s^2 = sum e^2 / h over the error degrees of freedom (every
// parameter counted), as weighted least squares computes it here; the mean
// estimates are that fit's own (a fixed point of the alternation), and a
// Wald test of one mean parameter is ((b - b0) / se)^2.
TEST(VarianceEquations, IteratedStagesGiveTheMeanItsOwnCovariance) {
  const int n = 150;
  std::mt19937 gen(1312u);
  std::uniform_real_distribution<double> ux(0.0, 5.0), uz(-1.0, 1.0);
  std::normal_distribution<double> e(0.0, 1.0);
  std::vector<double> x, z, y;
  for (int i = 0; i < n; ++i) {
    x.push_back(ux(gen));
    z.push_back(uz(gen));
    y.push_back(1.0 + 0.5 * x[i] + e(gen) * std::exp(0.5 * (0.3 + 0.7 * z[i])));
  }
  for (const char* method : {"itsur", "itols", "sur"}) {
    SCOPED_TRACE(method);
    const std::string program = std::string("parms a 0 b 0 c 0 d 0;\ny = a + b * x;\nh.y = exp(c + d * z);\n") +
                                "test b = 0.4 / wald;\nfit y / " + method + " data=het converge=1e-9;\n";
    const LikCliRun r = likrunprogram(program, "het", {"x", "z", "y"}, {x, z, y});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    std::string stage = method;
    for (char& ch : stage) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const e2e::Table t = e2e::table(r.out, "ParameterEstimates " + stage + " 0");
    ASSERT_EQ(t.rows.size(), 4u) << r.out;
    const double c = t.at(rowof(t, "C"), "Estimate"), d = t.at(rowof(t, "D"), "Estimate");
    std::vector<double> w(n);
    for (int i = 0; i < n; ++i) w[i] = std::exp(-(c + d * z[i]));
    const std::vector<double> ab = likwls(x, y, w);
    double sw = 0, swx = 0, swxx = 0, wss = 0;
    for (int i = 0; i < n; ++i) {
      sw += w[i];
      swx += w[i] * x[i];
      swxx += w[i] * x[i] * x[i];
      const double res = y[i] - ab[0] - ab[1] * x[i];
      wss += w[i] * res * res;
    }
    const double det = sw * swxx - swx * swx, s2 = wss / (n - 4);
    const double se[2] = {std::sqrt(s2 * swxx / det), std::sqrt(s2 * sw / det)};
    const char* names[] = {"A", "B"};
    for (int k = 0; k < 2; ++k) {
      SCOPED_TRACE(names[k]);
      EXPECT_NEAR(t.at(rowof(t, names[k]), "Estimate"), ab[k], 1e-6 * std::fabs(ab[k]));
      EXPECT_NEAR(t.at(rowof(t, names[k]), "StdErr"), se[k], 1e-6 * se[k]);
    }
    const e2e::Table tests = e2e::table(r.out, "TestResults " + stage + " 0");
    ASSERT_EQ(tests.rows.size(), 1u) << r.out;
    const double b = t.at(rowof(t, "B"), "Estimate");
    const double wald = (b - 0.4) * (b - 0.4) / (se[1] * se[1]);
    EXPECT_NEAR(std::stod(tests.rows[0][2]), wald, 1e-5 * wald);
  }
}

// A variance equation without parameters gives the mean equation known
// variances: least squares weighted by their inverses, with the standard
// errors of s^2 (X'WX)^-1, s^2 = sum w e^2 / (n - 2), both computed here;
// no variance parameter is estimated. A constant variance leaves the least
// squares estimates and standard errors as they are. Beside an equation
// whose variance has parameters, each equation is fitted as it is alone.
TEST(VarianceEquations, KnownVariancesWeighTheMeanEquation) {
  const int n = 80;
  std::mt19937 gen(4711u);
  std::uniform_real_distribution<double> ux(1.0, 10.0), uz(-1.0, 1.0);
  std::normal_distribution<double> e(0.0, 1.0);
  std::vector<double> x, z, y1, y2;
  for (int i = 0; i < n; ++i) {
    x.push_back(ux(gen));
    z.push_back(uz(gen));
    y1.push_back(1.0 + 0.5 * x[i] + e(gen) * std::exp(0.5 * (0.2 + 1.0 * z[i])));
    y2.push_back(2.0 - 0.3 * x[i] + e(gen) * 0.4 * x[i]);
  }
  // estimates and standard errors of weighted least squares
  auto weighted = [&](const std::vector<double>& y, const std::vector<double>& w) {
    const std::vector<double> ab = likwls(x, y, w);
    double sw = 0, swx = 0, swxx = 0, wss = 0;
    for (int i = 0; i < n; ++i) {
      sw += w[i];
      swx += w[i] * x[i];
      swxx += w[i] * x[i] * x[i];
      const double r = y[i] - ab[0] - ab[1] * x[i];
      wss += w[i] * r * r;
    }
    const double det = sw * swxx - swx * swx, s2 = wss / (n - 2);
    return std::vector<double>{ab[0], ab[1], std::sqrt(s2 * swxx / det), std::sqrt(s2 * sw / det)};
  };
  std::vector<double> inverse2(n), ones(n, 1.0);
  for (int i = 0; i < n; ++i) inverse2[i] = 1.0 / (x[i] * x[i]);

  struct Case {
    const char* name;
    const char* variance;
    std::vector<double> want;  // a, b, their standard errors
  };
  const Case cases[] = {
      {"variance proportional to x^2", "h.y = x * x;", weighted(y2, inverse2)},
      {"constant variance", "h.y = 4;", weighted(y2, ones)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string program =
        std::string("parms a 0 b 0;\ny = a + b * x;\n") + c.variance + "\nfit y / data=het;\n";
    const LikCliRun r = likrunprogram(program, "het", {"x", "y"}, {x, y2});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const e2e::Table t = e2e::table(r.out, "ParameterEstimates OLS 0");
    ASSERT_EQ(t.rows.size(), 2u) << r.out;
    const char* names[] = {"A", "B"};
    for (int k = 0; k < 2; ++k) {
      SCOPED_TRACE(names[k]);
      EXPECT_NEAR(t.at(rowof(t, names[k]), "Estimate"), c.want[k], 1e-9 * std::fabs(c.want[k]));
      EXPECT_NEAR(t.at(rowof(t, names[k]), "StdErr"), c.want[2 + k], 1e-8 * c.want[2 + k]);
    }
  }

  // ---- beside a variance model with parameters
  const std::string both =
      "parms a1 0 b1 0 c 0 d 0 a2 0 b2 0;\ny1 = a1 + b1 * x;\nh.y1 = exp(c + d * z);\n"
      "y2 = a2 + b2 * x;\nh.y2 = x * x;\nfit y1 y2 / data=het converge=1e-7;\n";
  const std::string alone =
      "parms a1 0 b1 0 c 0 d 0;\ny1 = a1 + b1 * x;\nh.y1 = exp(c + d * z);\nfit y1 / data=het converge=1e-7;\n";
  const LikCliRun r = likrunprogram(both, "het", {"x", "z", "y1", "y2"}, {x, z, y1, y2});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const LikCliRun one = likrunprogram(alone, "het", {"x", "z", "y1"}, {x, z, y1});
  ASSERT_EQ(one.status, 0) << one.err << one.out;
  const e2e::Table t = e2e::table(r.out, "ParameterEstimates OLS 0");
  const e2e::Table t1 = e2e::table(one.out, "ParameterEstimates OLS 0");
  ASSERT_EQ(t.rows.size(), 6u) << r.out;
  const std::vector<double> want2 = weighted(y2, inverse2);
  EXPECT_NEAR(t.at(rowof(t, "A2"), "Estimate"), want2[0], 1e-9 * std::fabs(want2[0]));
  EXPECT_NEAR(t.at(rowof(t, "B2"), "Estimate"), want2[1], 1e-9 * std::fabs(want2[1]));
  for (const char* name : {"A1", "B1", "C", "D"}) {
    SCOPED_TRACE(name);
    const double alonevalue = t1.at(rowof(t1, name), "Estimate");
    EXPECT_NEAR(t.at(rowof(t, name), "Estimate"), alonevalue, 1e-6 * std::fabs(alonevalue));
  }
}

// ---------------------------------------------------------------------------
// Multivariate t errors
// ---------------------------------------------------------------------------

struct TData {
  std::vector<double> x, y1, y2;
};

TData tdata(unsigned seed, int n) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> ux(0.0, 5.0);
  std::normal_distribution<double> z(0.0, 1.0);
  std::chi_squared_distribution<double> chi(5.0);
  TData d;
  for (int i = 0; i < n; ++i) {
    const double x = ux(gen), z1 = z(gen), z2 = z(gen), g = std::sqrt(chi(gen) / 5.0);
    d.x.push_back(x);
    d.y1.push_back(1.0 + 0.5 * x + z1 / g);
    d.y2.push_back(2.0 - 0.3 * x + 0.7 * (0.5 * z1 + 0.8 * z2) / g);
  }
  return d;
}

// Minus the sum of the bivariate t log-densities of the residuals at
// p = (a1, b1, a2, b2, nu), the shape being the residuals' own covariance
// S = diag(s) R diag(s) (divisor n).
double tnegloglik(const TData& d, const std::vector<double>& p) {
  const size_t n = d.x.size();
  std::vector<double> r1(n), r2(n);
  double s11 = 0, s22 = 0, s12 = 0;
  for (size_t i = 0; i < n; ++i) {
    r1[i] = d.y1[i] - p[0] - p[1] * d.x[i];
    r2[i] = d.y2[i] - p[2] - p[3] * d.x[i];
    s11 += r1[i] * r1[i] / n;
    s22 += r2[i] * r2[i] / n;
    s12 += r1[i] * r2[i] / n;
  }
  const double det = s11 * s22 - s12 * s12, nu = p[4], m = 2.0;
  const double pi = 3.141592653589793;
  double f = 0;
  for (size_t i = 0; i < n; ++i) {
    const double q = (s22 * r1[i] * r1[i] - 2 * s12 * r1[i] * r2[i] + s11 * r2[i] * r2[i]) / det;
    f -= std::lgamma((nu + m) / 2) - std::lgamma(nu / 2) - m / 2 * std::log(nu * pi) - 0.5 * std::log(det) -
         (nu + m) / 2 * std::log1p(q / nu);
  }
  return f;
}

// ERRORMODEL with the multivariate t distribution: at the estimates the
// stage's negative log-likelihood is minus the sum of the t log-densities
// computed here, the estimates (degrees of freedom among them) are a
// stationary point of that function by central differences, and one or
// three sub-tasks give the same fit.
TEST(MultivariateT, ErrorModelFitMatchesTheDensity) {
  const TData d = tdata(2026u, 120);
  const std::string program =
      "parms a1 0 b1 0 a2 0 b2 0 nu 5;\n"
      "y1 = a1 + b1 * x;\n"
      "y2 = a2 + b2 * x;\n"
      "nresid.y1 = resid.y1;\n"
      "nresid.y2 = resid.y2;\n"
      "errormodel y1 y2 ~ t(nu);\n"
      "fit y1 y2 / data=tt converge=1e-8;\n";
  std::vector<double> first;
  for (const char* threads : {"1", "3"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    const LikCliRun r = likrunprogram(program, "tt", {"x", "y1", "y2"}, {d.x, d.y1, d.y2}, threads);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const e2e::Table t = e2e::table(r.out, "ParameterEstimates Likelihood 0");
    ASSERT_EQ(t.rows.size(), 5u) << r.out;
    std::vector<double> p;
    for (const char* name : {"A1", "B1", "A2", "B2", "NU"}) p.push_back(t.at(rowof(t, name), "Estimate"));
    const e2e::Table stats = e2e::table(r.out, "EstSummaryStats Likelihood 0");
    double printed = NAN;
    for (const auto& row : stats.rows)
      if (row.size() == 2 && row[0] == "Negative Log Likelihood") printed = std::stod(row[1]);
    const double want = tnegloglik(d, p);
    // the table prints eight significant digits
    EXPECT_NEAR(std::fabs(printed), want, 1e-7 * want);
    // a stationary point of the density's own function
    for (size_t k = 0; k < p.size(); ++k) {
      SCOPED_TRACE(k);
      const double h = 1e-5 * std::max(1.0, std::fabs(p[k]));
      std::vector<double> up = p, down = p;
      up[k] += h;
      down[k] -= h;
      EXPECT_NEAR((tnegloglik(d, up) - tnegloglik(d, down)) / (2 * h), 0.0, 1e-3);
    }
    if (first.empty()) {
      first = p;
    } else {
      for (size_t k = 0; k < p.size(); ++k) EXPECT_NEAR(p[k], first[k], 1e-7 * std::max(1.0, std::fabs(first[k])));
    }
  }
}

// The normalized residuals of the equations an ERRORMODEL statement names
// come with the program: a program without NRESID. lines fits exactly as
// one that spells them out, whether the degrees of freedom are estimated or
// fixed.
TEST(MultivariateT, NormalizedResidualsNeedNoProgramLines) {
  const TData d = tdata(77u, 80);
  struct Case {
    const char* name;
    const char* parms;
  };
  const Case cases[] = {
      {"degrees of freedom estimated", "parms a1 0 b1 0 a2 0 b2 0 nu 5;\n"},
      {"degrees of freedom fixed", "parms a1 0 b1 0 a2 0 b2 0;\nnu = 5;\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool fixed = std::string(c.parms).find(" nu ") == std::string::npos;
    const std::string head = std::string(c.parms) + "y1 = a1 + b1 * x;\ny2 = a2 + b2 * x;\n";
    const std::string tail = "errormodel y1 y2 ~ t(nu);\nfit y1 y2 / data=tt converge=1e-8;\n";
    std::vector<std::vector<double>> estimates;
    for (const std::string& lines : {std::string("nresid.y1 = resid.y1;\nnresid.y2 = resid.y2;\n"), std::string()}) {
      SCOPED_TRACE(lines.empty() ? "without NRESID. lines" : "with NRESID. lines");
      const LikCliRun r = likrunprogram(head + lines + tail, "tt", {"x", "y1", "y2"}, {d.x, d.y1, d.y2});
      ASSERT_EQ(r.status, 0) << r.err << r.out;
      const e2e::Table t = e2e::table(r.out, "ParameterEstimates Likelihood 0");
      ASSERT_EQ(t.rows.size(), fixed ? 4u : 5u) << r.out;
      std::vector<double> p;
      for (const char* name : {"A1", "B1", "A2", "B2"}) p.push_back(t.at(rowof(t, name), "Estimate"));
      p.push_back(fixed ? 5.0 : t.at(rowof(t, "NU"), "Estimate"));
      // the estimates are the density's own maximum
      for (size_t k = 0; k < (fixed ? 4u : 5u); ++k) {
        SCOPED_TRACE(k);
        const double h = 1e-5 * std::max(1.0, std::fabs(p[k]));
        std::vector<double> up = p, down = p;
        up[k] += h;
        down[k] -= h;
        EXPECT_NEAR((tnegloglik(d, up) - tnegloglik(d, down)) / (2 * h), 0.0, 1e-3);
      }
      estimates.push_back(p);
    }
    ASSERT_EQ(estimates.size(), 2u);
    for (size_t k = 0; k < estimates[0].size(); ++k) EXPECT_DOUBLE_EQ(estimates[1][k], estimates[0][k]) << k;
  }
}

// t errors whose scale varies by a variance equation: the errors
// standardised by sqrt(h), u = r / sqrt(h), are multivariate t with the
// shape V = D R D, R the correlations of u (divisor n) and D_ii = 1 for an
// equation with a variance equation (h is its scale squared), the standard
// deviation of u_i for one without; minus the log-density of the data is
//   n [(m/2) ln(pi nu) - lgamma((nu+m)/2) + lgamma(nu/2)] + (n/2) ln det V
//   + ((nu+m)/2) sum ln(1 + u'V^-1 u / nu) + (1/2) sum ln h,
// the last term the Jacobian of the standardisation.  Computed here at the
// printed estimates: its value is the printed one, the estimates are its
// stationary point, and the standard errors those of its inverse Hessian.
// An equation without a variance equation has the scale of its residuals; a variance
// equation without parameters gives known variances.
TEST(MultivariateT, VarianceEquationScalesTheErrors) {
  const int n = 200;
  std::mt19937 gen(808u);
  std::uniform_real_distribution<double> ux(0.0, 5.0), uz(-1.0, 1.0);
  std::normal_distribution<double> e(0.0, 1.0);
  std::chi_squared_distribution<double> chi(6.0);
  std::vector<double> x, z, y1, y2;
  for (int i = 0; i < n; ++i) {
    x.push_back(ux(gen));
    z.push_back(uz(gen));
    const double g = std::sqrt(chi(gen) / 6.0), e1 = e(gen), e2 = e(gen);
    y1.push_back(1.0 + 0.5 * x[i] + std::exp(0.5 * 0.8 * z[i]) * e1 / g);
    y2.push_back(2.0 - 0.3 * x[i] + 0.7 * (0.5 * e1 + 0.8 * e2) / g);
  }
  // minus the log-density at p = (a1, b1, d, nu[, a2, b2[, d2]]), h1 = exp(d z)
  // and h2 = exp(d2 x) (1 without d2)
  auto negloglik = [&](const std::vector<double>& p) {
    const bool two = p.size() >= 6;
    const double m = two ? 2.0 : 1.0, nu = p[3];
    std::vector<double> u1(n), u2(n, 0.0);
    double s11 = 0, s12 = 0, s22 = 0, sumlnh = 0;
    for (int i = 0; i < n; ++i) {
      const double lnh = p[2] * z[i];
      sumlnh += lnh;
      u1[i] = (y1[i] - p[0] - p[1] * x[i]) / std::exp(0.5 * lnh);
      if (two) u2[i] = y2[i] - p[4] - p[5] * x[i];
      if (p.size() == 7) {
        sumlnh += p[6] * x[i];
        u2[i] /= std::exp(0.5 * p[6] * x[i]);
      }
      s11 += u1[i] * u1[i] / n;
      s12 += u1[i] * u2[i] / n;
      s22 += u2[i] * u2[i] / n;
    }
    // y1 always has a variance equation; y2 has one when d2 is given
    const double d2 = p.size() == 7 ? 1.0 : std::sqrt(s22);
    const double v12 = two ? s12 / std::sqrt(s11 * s22) * d2 : 0.0;
    s11 = 1.0;
    s22 = d2 * d2;
    s12 = v12;
    const double det = two ? s11 * s22 - s12 * s12 : s11;
    double f = n * (m / 2 * std::log(3.141592653589793 * nu) - std::lgamma((nu + m) / 2) + std::lgamma(nu / 2)) +
               n / 2.0 * std::log(det) + 0.5 * sumlnh;
    for (int i = 0; i < n; ++i) {
      const double q = two ? (s22 * u1[i] * u1[i] - 2 * s12 * u1[i] * u2[i] + s11 * u2[i] * u2[i]) / det
                           : u1[i] * u1[i] / s11;
      f += (nu + m) / 2 * std::log1p(q / nu);
    }
    return f;
  };
  struct Case {
    const char* name;
    const char* program;
    std::vector<const char*> names;  // in the order negloglik takes them
  };
  const Case cases[] = {
      {"one equation",
       "parms a1 0 b1 0 d 0 nu 5;\ny1 = a1 + b1 * x;\nh.y1 = exp(d * z);\nerrormodel y1 ~ t(nu);\n"
       "fit y1 / data=th converge=1e-9;\n",
       {"A1", "B1", "D", "NU"}},
      {"two equations, one variance equation",
       "parms a1 0 b1 0 d 0 nu 5 a2 0 b2 0;\ny1 = a1 + b1 * x;\ny2 = a2 + b2 * x;\nh.y1 = exp(d * z);\n"
       "errormodel y1 y2 ~ t(nu);\nfit y1 y2 / data=th converge=1e-9;\n",
       {"A1", "B1", "D", "NU", "A2", "B2"}},
      {"two equations, variance equations written in the other order",
       "parms a1 0 b1 0 d 0 nu 5 a2 0 b2 0 d2 0;\ny1 = a1 + b1 * x;\ny2 = a2 + b2 * x;\nh.y2 = exp(d2 * x);\n"
       "h.y1 = exp(d * z);\nerrormodel y1 y2 ~ t(nu);\nfit y1 y2 / data=th converge=1e-9;\n",
       {"A1", "B1", "D", "NU", "A2", "B2", "D2"}},
      // a null name: d is not estimated, the variance is known (d = 0.6)
      {"one equation, a variance without parameters",
       "parms a1 0 b1 0 nu 5;\ny1 = a1 + b1 * x;\nh.y1 = exp(0.6 * z);\nerrormodel y1 ~ t(nu);\n"
       "fit y1 / data=th converge=1e-9;\n",
       {"A1", "B1", nullptr, "NU"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LikCliRun r = likrunprogram(c.program, "th", {"x", "z", "y1", "y2"}, {x, z, y1, y2});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const e2e::Table t = e2e::table(r.out, "ParameterEstimates Likelihood 0");
    std::vector<double> p;
    std::vector<size_t> estimated;  // positions in p of the printed parameters
    for (size_t k = 0; k < c.names.size(); ++k) {
      if (c.names[k] == nullptr) {
        p.push_back(0.6);
        continue;
      }
      estimated.push_back(k);
      p.push_back(t.at(rowof(t, c.names[k]), "Estimate"));
    }
    ASSERT_EQ(t.rows.size(), estimated.size()) << r.out;
    const e2e::Table stats = e2e::table(r.out, "EstSummaryStats Likelihood 0");
    double printed = NAN;
    for (const auto& row : stats.rows)
      if (row.size() == 2 && row[0] == "Negative Log Likelihood") printed = std::stod(row[1]);
    const double want = negloglik(p);
    EXPECT_NEAR(printed, want, 1e-7 * std::fabs(want));
    // the function of the estimated parameters alone
    auto reduced = [&](const std::vector<double>& q) {
      std::vector<double> all = p;
      for (size_t i = 0; i < q.size(); ++i) all[estimated[i]] = q[i];
      return negloglik(all);
    };
    std::vector<double> q;
    for (size_t k : estimated) q.push_back(p[k]);
    const auto cov = inverse(fdhessian(reduced, q));
    for (size_t i = 0; i < q.size(); ++i) {
      SCOPED_TRACE(c.names[estimated[i]]);
      const double h = 1e-5 * std::max(1.0, std::fabs(q[i]));
      std::vector<double> up = q, down = q;
      up[i] += h;
      down[i] -= h;
      EXPECT_NEAR((reduced(up) - reduced(down)) / (2 * h), 0.0, 1e-3);
      const double se = std::sqrt(cov[i][i]);
      EXPECT_NEAR(t.at(rowof(t, c.names[estimated[i]]), "StdErr"), se, 1e-3 * se);
    }
  }
}

// ---------------------------------------------------------------------------
// Thread count
// ---------------------------------------------------------------------------

// The likelihoods that keep sums of their own (the t terms of an error
// model, the variance model's objective and derivatives, FIML with variance
// equations) print the same tables, to the last digit, with 1, 2, 3 and 8
// tasks (the last through the statement's THREADS= option) on 2,000 rows,
// eight blocks of observations whose boundaries the tasks do not share.
TEST(ThreadCount, LikelihoodsPrintTheSameWithAnyNumberOfTasks) {
  const int n = 2000;
  const TData td = tdata(4242u, n);
  std::mt19937 gen(31u);
  std::uniform_real_distribution<double> ux(1.0, 10.0), uz(-1.0, 1.0);
  std::normal_distribution<double> e(0.0, 1.0);
  std::vector<double> x, z, y;
  for (int i = 0; i < n; ++i) {
    x.push_back(ux(gen));
    z.push_back(uz(gen));
    y.push_back(1.0 + 0.5 * x[i] + e(gen) * std::exp(0.5 * (0.2 + 0.9 * z[i])));
  }
  struct Case {
    const char* name;
    const char* program;  // its FIT statement ends with the options below
    const char* title;
    std::vector<std::string> names;
    std::vector<std::vector<double>> columns;
  };
  const Case cases[] = {
      {"t errors",
       "parms a1 0 b1 0 a2 0 b2 0 nu 5;\ny1 = a1 + b1 * x;\ny2 = a2 + b2 * x;\nerrormodel y1 y2 ~ t(nu);\n"
       "fit y1 y2 / data=d",
       "ParameterEstimates Likelihood 0", {"x", "y1", "y2"}, {td.x, td.y1, td.y2}},
      {"variance equation", "parms a 0 b 0 c 0 d 0;\ny = a + b * x;\nh.y = exp(c + d * z);\nfit y / data=d",
       "ParameterEstimates OLS 0", {"x", "z", "y"}, {x, z, y}},
      {"variance equation, FIML", "parms a 0 b 0 c 0 d 0;\ny = a + b * x;\nh.y = exp(c + d * z);\nfit y / fiml data=d",
       "ParameterEstimates FIML 0", {"x", "z", "y"}, {x, z, y}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LikCliRun one = likrunprogram(std::string(c.program) + ";\n", "d", c.names, c.columns, "1");
    ASSERT_EQ(one.status, 0) << one.err << one.out;
    ASSERT_FALSE(e2e::table(one.out, c.title).rows.empty()) << one.out;
    for (const char* threads : {"2", "3"}) {
      SCOPED_TRACE(std::string("threads ") + threads);
      const LikCliRun r = likrunprogram(std::string(c.program) + ";\n", "d", c.names, c.columns, threads);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.err.find(std::string("runs as ") + threads + " tasks"), std::string::npos) << r.err;
      EXPECT_EQ(r.out, one.out);
    }
    const LikCliRun eight = likrunprogram(std::string(c.program) + " threads=8;\n", "d", c.names, c.columns, "1");
    ASSERT_EQ(eight.status, 0) << eight.err;
    EXPECT_NE(eight.err.find("runs as 8 tasks"), std::string::npos) << eight.err;
    EXPECT_EQ(eight.out, one.out);
  }
}

// The numbers of the t-error fit on those rows, where the tasks used to
// part them: the estimates are the density's own maximum, and the standard
// errors those of the inverse Hessian of minus the log-density, by central
// differences here.  The program's Hessian comes from forward differences
// of its gradient with very small steps, good to about a percent.
TEST(ThreadCount, TErrorsStandardErrorsMatchTheDensity) {
  const TData d = tdata(4242u, 2000);
  const std::string program =
      "parms a1 0 b1 0 a2 0 b2 0 nu 5;\ny1 = a1 + b1 * x;\ny2 = a2 + b2 * x;\nerrormodel y1 y2 ~ t(nu);\n"
      "fit y1 y2 / data=d converge=1e-8;\n";
  const LikCliRun r = likrunprogram(program, "d", {"x", "y1", "y2"}, {d.x, d.y1, d.y2}, "8");
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const e2e::Table t = e2e::table(r.out, "ParameterEstimates Likelihood 0");
  ASSERT_EQ(t.rows.size(), 5u) << r.out;
  const char* names[] = {"A1", "B1", "A2", "B2", "NU"};
  std::vector<double> p;
  for (const char* name : names) p.push_back(t.at(rowof(t, name), "Estimate"));
  auto f = [&](const std::vector<double>& q) { return tnegloglik(d, q); };
  const auto cov = inverse(fdhessian(f, p));
  for (size_t k = 0; k < p.size(); ++k) {
    SCOPED_TRACE(names[k]);
    const double h = 1e-5 * std::max(1.0, std::fabs(p[k]));
    std::vector<double> up = p, down = p;
    up[k] += h;
    down[k] -= h;
    // against the curvature: a step of 1e-4 standard errors changes it more
    EXPECT_LT(std::fabs(f(up) - f(down)) / (2 * h), 1e-4 / std::sqrt(cov[k][k]));
    const double se = std::sqrt(cov[k][k]);
    EXPECT_NEAR(t.at(rowof(t, names[k]), "StdErr"), se, 1e-5 * se);
  }
}

// Programs the likelihood estimation refuses: the exit status and the
// message, and no ParameterEstimates table.
TEST(LikelihoodErrors, RefusedProgramsSayWhy) {
  const LinearData d = lineardata(5u, 20);
  struct Case {
    const char* name;
    const char* program;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"two objectives",
       "parms a 0 b 0 s2 1;\ny = a + b * x;\nlike = 0.5 * log(s2) + 0.5 * resid.y * resid.y / s2;\nlikeb = like;\n"
       "fit y / data=lin;\n",
       7, "More than one likelihood is given."},
      {"t errors on one of two fitted equations",
       "parms a 0 b 0 c 0 d 0 nu 5;\ny = a + b * x;\nx = c + d * y;\nerrormodel y ~ t(nu);\nfit y x / data=lin;\n", 7,
       "The equation for X is fitted, but the ERRORMODEL statement does not name it"},
      {"t errors named for one of two equations with variance equations",
       "parms a 0 b 0 c 0 d 0 e 0 f 0 nu 5;\ny = a + b * x;\nw = c + d * x;\nh.y = exp(e * x);\nh.w = exp(f * x);\n"
       "errormodel y ~ t(nu);\nfit y w / data=lin;\n",
       7, "The equation for W is fitted, but the ERRORMODEL statement does not name it"},
      {"an equation named twice", "parms a 0 b 0 nu 5;\ny = a + b * x;\nerrormodel y y ~ t(nu);\nfit y / data=lin;\n",
       7, "An equation is named more than once in the ERRORMODEL statement."},
      {"another distribution", "parms a 0 b 0 nu 5;\ny = a + b * x;\nerrormodel y ~ normal(nu);\nfit y / data=lin;\n",
       2, "p.mdl:3:16: ERRORMODEL: a FIT carries out only the multivariate t distribution T(df)"},
      {"no degrees of freedom", "parms a 0 b 0 nu 5;\ny = a + b * x;\nerrormodel y ~ t nu;\nfit y / data=lin;\n", 2,
       "p.mdl:3:1: ERRORMODEL needs the form: equations ~ distribution(parameters)"},
      {"unknown equation", "parms a 0 b 0 nu 5;\ny = a + b * x;\nerrormodel w ~ t(nu);\nfit y / data=lin;\n", 7,
       "p.mdl:3:12: the ERRORMODEL symbol W is not a symbol of the model program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LikCliRun r = likrunprogram(c.program, "lin", {"x", "y"}, {d.x, d.y});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("ParameterEstimates"), std::string::npos);
  }
}

}  // namespace
