// From the command line: a program with a RANDOM statement fits a
// random-intercept model by its marginal likelihood (checked against the
// closed form of the normal marginal); a malformed RANDOM statement stops
// the command before anything runs (exit status 2, at its line and column).
#include "e2e.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using e2e::readfile;

using e2e::Result;
using e2e::Workspace;

// Four subjects with a numeric key, a random intercept per subject.
const char* const kPanel =
    "id,x,y\n1,1,2.3\n1,2,3.1\n1,3,4.4\n2,1,0.9\n2,2,2.2\n3,1,3.5\n3,2,4.1\n3,3,5.2\n4,1,1.4\n4,2,2.6\n";
const char* const kRandomModel = "parms a 1 b 1 s2u 0.5;\ny = a + u + b * x;\n";

// The panel by subject: (x, y) pairs.
std::vector<std::vector<std::pair<double, double>>> subjects() {
  return {{{1, 2.3}, {2, 3.1}, {3, 4.4}}, {{1, 0.9}, {2, 2.2}}, {{1, 3.5}, {2, 4.1}, {3, 5.2}}, {{1, 1.4}, {2, 2.6}}};
}

// -log of the normal marginal likelihood of y = a + b x + u + e, u ~ N(0, t),
// e ~ N(0, 1): per subject y ~ N(X beta, I + t 11'), whose inverse and
// determinant are I - t/(1 + n t) 11' and 1 + n t.
// With e ~ N(0, s2) the covariance is s2 I + t 11', inverse
// (I - t/(s2 + n t) 11') / s2, determinant s2^n (1 + n t / s2).
double closednegll(double a, double b, double t, double s2 = 1.0) {
  const double pi = std::acos(-1.0);
  double total = 0.0;
  for (const auto& s : subjects()) {
    const double n = double(s.size());
    double sr = 0.0, srr = 0.0;
    for (auto [x, y] : s) {
      const double r = y - a - b * x;
      sr += r;
      srr += r * r;
    }
    total += 0.5 * (n * std::log(2 * pi) + n * std::log(s2) + std::log(1 + n * t / s2) +
                    (srr - t / (s2 + n * t) * sr * sr) / s2);
  }
  return total;
}

// The maximum-likelihood estimates: for each t the generalized least squares
// (a, b), and t by golden section on the profile.
// Generalized least squares (a, b) for covariances proportional to I + t 11'.
std::pair<double, double> gls(double t) {
  {
    double m00 = 0, m01 = 0, m11 = 0, c0 = 0, c1 = 0;
    for (const auto& s : subjects()) {
      const double k = t / (1 + double(s.size()) * t);
      double sx = 0, sy = 0, n = double(s.size());
      for (auto [x, y] : s) {
        m01 += x;
        m11 += x * x;
        c0 += y;
        c1 += x * y;
        sx += x;
        sy += y;
      }
      m00 += n - k * n * n;
      m01 -= k * n * sx;
      m11 -= k * sx * sx;
      c0 -= k * n * sy;
      c1 -= k * sx * sy;
    }
    const double det = m00 * m11 - m01 * m01;
    return std::pair<double, double>{(m11 * c0 - m01 * c1) / det, (m00 * c1 - m01 * c0) / det};
  }
}

// Minimum of f over [lo, hi] by golden section.
template <class F>
double golden(F f, double lo, double hi) {
  const double g = (std::sqrt(5.0) - 1) / 2;
  for (int i = 0; i < 200; ++i) {
    const double m1 = hi - g * (hi - lo), m2 = lo + g * (hi - lo);
    if (f(m1) < f(m2)) {
      hi = m2;
    } else {
      lo = m1;
    }
  }
  return 0.5 * (lo + hi);
}

std::vector<double> closedmle() {
  auto profile = [&](double t) {
    auto [a, b] = gls(t);
    return closednegll(a, b, t);
  };
  const double t = golden(profile, 1e-8, 5.0);
  auto [a, b] = gls(t);
  return {a, b, t};
}

// The closed form at (t, s2) with (a, b) at their generalized least squares.
double closedprofile(double t, double s2) {
  auto [a, b] = gls(t / s2);
  return closednegll(a, b, t, s2);
}

// The maximum of the closed form with the residual variance s2 free:
// (a, b) by generalized least squares, (t, s2) coordinate by coordinate.
// Returns {a, b, t, s2}.
std::vector<double> closedmle2() {
  double t = 0.7, s2 = 0.05;
  for (int sweep = 0; sweep < 100; ++sweep) {
    t = golden([&](double v) { return closedprofile(v, s2); }, std::max(1e-9, t - 0.1), t + 0.1);
    s2 = golden([&](double v) { return closedprofile(t, v); }, std::max(1e-9, s2 - 0.02), s2 + 0.02);
  }
  auto [a, b] = gls(t / s2);
  return {a, b, t, s2};
}

// Standard errors from the inverse of the closed form's Hessian (central
// differences) at v.
std::vector<double> closedstderr(const std::vector<double>& v) {
  const auto negll = [](const std::vector<double>& w) { return closednegll(w[0], w[1], w[2]); };
  const std::vector<std::vector<double>> cov = e2e::inverse(e2e::diffhessian(negll, v, 1e-4));
  return {std::sqrt(cov[0][0]), std::sqrt(cov[1][1]), std::sqrt(cov[2][2])};
}

// Fits `program` on `panel` (the data set PANEL) by the command and returns
// its random-effects estimates table; a command that fails is a test failure
// and gives an empty table.
e2e::Table fitestimates(const std::string& panel, const std::string& program) {
  Workspace w;
  w.write("panel.csv", panel);
  w.write("p.mdl", program);
  const Result r = w.run("p.mdl --output csv --quiet");
  EXPECT_EQ(r.status, 0) << r.err;
  if (r.status != 0) return {};
  return e2e::table(r.out, "ParameterEstimates Random Effects 0");
}

// The objective at the start values (no iteration) is the closed form's.
TEST(OmbrixRandom, ObjectiveAtGivenParametersIsTheNormalMarginal) {
  for (const char* nquad : {"1", "3", "8"}) {
    SCOPED_TRACE(nquad);
    Workspace w;
    w.write("panel.csv", kPanel);
    w.write("p.mdl", std::string(kRandomModel) + "random u ~ normal(s2u) / subject=id nquad=" + nquad +
                         ";\nfit y / data=panel maxiter=0;\n");
    const Result r = w.run("p.mdl --output csv --quiet");
    // No iteration: the stage reports that it did not converge.
    EXPECT_EQ(r.status, 7) << r.err;
    const e2e::Table crit = e2e::table(r.out, "ConvCrit Random Effects 0");
    ASSERT_EQ(crit.header.size(), 2u) << r.out;
    double negll = NAN;
    for (const auto& row : crit.rows)
      if (row.at(0) == "Negative Log Likelihood") negll = std::stod(row.at(1));
    EXPECT_NEAR(negll, closednegll(1.0, 1.0, 0.5), 1e-9 * closednegll(1.0, 1.0, 0.5));
  }
}

// A value the program carries from one observation to the next (RETAIN)
// that depends on the random effect: each grid point's subject is walked in
// order, so the point's own value of the random effect is the one carried.
// With y = a + u + b x + 0.5 u_prev, u_prev = 0 on a subject's first
// observation (x = 1 there), each subject is y ~ N(X beta, I + t d d') with
// d = (1, 1.5, 1.5, ...): -log L = 0.5 (n log 2 pi + log(1 + t d'd) + r'r -
// t (d'r)^2 / (1 + t d'd)).  An evaluation that visits every point at one
// observation before the next one would carry another point's value.
TEST(OmbrixRandom, StateCarriedBetweenObservationsFollowsEachGridPoint) {
  const double pi = std::acos(-1.0), a = 1.0, b = 1.0, t = 0.5;
  double closed = 0.0;
  for (const auto& s : subjects()) {
    const double n = double(s.size());
    double dd = 0.0, dr = 0.0, rr = 0.0;
    for (size_t i = 0; i < s.size(); ++i) {
      const double d = i == 0 ? 1.0 : 1.5, r = s[i].second - a - b * s[i].first;
      dd += d * d;
      dr += d * r;
      rr += r * r;
    }
    closed += 0.5 * (n * std::log(2 * pi) + std::log(1 + t * dd) + rr - t * dr * dr / (1 + t * dd));
  }
  for (const char* nquad : {"1", "3", "5"}) {
    SCOPED_TRACE(nquad);
    Workspace w;
    w.write("panel.csv", kPanel);
    w.write("p.mdl", std::string("parms a 1 b 1 s2u 0.5;\nretain prev 0;\nif x = 1 then l = 0; else l = prev;\n"
                                 "prev = u;\ny = a + u + b * x + 0.5 * l;\nrandom u ~ normal(s2u) / subject=id nquad=") +
                         nquad + ";\nfit y / data=panel maxiter=0;\n");
    const Result r = w.run("p.mdl --output csv --quiet");
    EXPECT_EQ(r.status, 7) << r.err;
    const e2e::Table crit = e2e::table(r.out, "ConvCrit Random Effects 0");
    double negll = NAN;
    for (const auto& row : crit.rows)
      if (row.at(0) == "Negative Log Likelihood") negll = std::stod(row.at(1));
    EXPECT_NEAR(negll, closed, 1e-9 * closed);
  }
}

// The fit reaches the maximum-likelihood estimates of the closed form, with
// its standard errors, whatever the thread count and the number of nodes
// (adaptive quadrature is exact for this normal integrand).
TEST(OmbrixRandom, RandomInterceptFitEqualsTheClosedFormMaximumLikelihood) {
  const std::vector<double> mle = closedmle();
  const std::vector<double> se = closedstderr(mle);
  const char* const names[] = {"A", "B", "S2U"};
  for (const char* threads : {"1", "4"}) {
    for (const char* nquad : {"1", "5"}) {
      SCOPED_TRACE(std::string("threads ") + threads + " nquad " + nquad);
      Workspace w;
      w.write("panel.csv", kPanel);
      w.write("p.mdl", std::string(kRandomModel) + "random u ~ normal(s2u) / subject=id nquad=" + nquad +
                           ";\nfit y / data=panel converge=1e-9 outest=est;\n");
      const Result r = w.run(std::string("p.mdl --output csv --quiet --threads ") + threads);
      ASSERT_EQ(r.status, 0) << r.err;
      const e2e::Table pe = e2e::table(r.out, "ParameterEstimates Random Effects 0");
      ASSERT_EQ(pe.rows.size(), 3u) << r.out;
      for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(names[k]);
        EXPECT_EQ(pe.rows[k].at(0), names[k]);
        EXPECT_NEAR(pe.at(k, "Estimate"), mle[k], 1e-6 * std::fabs(mle[k]));
        EXPECT_NEAR(pe.at(k, "StdErr"), se[k], 1e-4 * se[k]);
      }
      const e2e::Table crit = e2e::table(r.out, "ConvCrit Random Effects 0");
      double negll = NAN;
      for (const auto& row : crit.rows)
        if (row.at(0) == "Negative Log Likelihood") negll = std::stod(row.at(1));
      EXPECT_NEAR(negll, closednegll(mle[0], mle[1], mle[2]), 1e-9 * negll);
      // The OUTEST= row carries the same estimates.
      std::stringstream est(readfile(w.dir / "est.csv"));
      std::string head, row;
      std::getline(est, head);
      std::getline(est, row);
      const std::vector<std::string> names_ = e2e::csvfields(head), cells = e2e::csvfields(row);
      ASSERT_EQ(names_.size(), cells.size()) << head << "\n" << row;
      for (size_t k = 0; k < names_.size(); ++k) {
        if (names_[k] == "A") { EXPECT_NEAR(std::stod(cells[k]), mle[0], 1e-6 * std::fabs(mle[0])); }
        if (names_[k] == "S2U") { EXPECT_NEAR(std::stod(cells[k]), mle[2], 1e-6 * mle[2]); }
        if (names_[k] == "_STATUS_") { EXPECT_EQ(cells[k], "Converged"); }
      }
    }
  }
}

// With the residual variance a parameter (h.y = s2e), the likelihood holds
// the log of the variance: the objective at given values and the estimates
// are those of the closed form, maximized here coordinate by coordinate over
// the two variances, (a, b) by generalized least squares.
TEST(OmbrixRandom, ResidualVarianceEstimatedWithTheRandomIntercept) {
  const std::vector<double> mle = closedmle2();
  const double t = mle[2], s2 = mle[3];
  const char* const names[] = {"A", "B", "S2U", "S2E"};
  for (const char* options : {"maxiter=0", "converge=1e-9"}) {
    SCOPED_TRACE(options);
    Workspace w;
    w.write("panel.csv", kPanel);
    w.write("p.mdl", std::string("parms a 1 b 1 s2u 0.7 s2e 0.05;\ny = a + u + b * x;\nh.y = s2e;\n") +
                         "random u ~ normal(s2u) / subject=id nquad=4;\nfit y / data=panel " + options + ";\n");
    const Result r = w.run("p.mdl --output csv --quiet");
    const e2e::Table crit = e2e::table(r.out, "ConvCrit Random Effects 0");
    double negll = NAN;
    for (const auto& row : crit.rows)
      if (row.at(0) == "Negative Log Likelihood") negll = std::stod(row.at(1));
    if (std::string(options) == "maxiter=0") {
      EXPECT_EQ(r.status, 7) << r.err;
      EXPECT_NEAR(negll, closednegll(1.0, 1.0, 0.7, 0.05), 1e-9 * std::fabs(negll));
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NEAR(negll, closedprofile(t, s2), 1e-9 * std::fabs(negll));
    const e2e::Table pe = e2e::table(r.out, "ParameterEstimates Random Effects 0");
    ASSERT_EQ(pe.rows.size(), 4u) << r.out;
    for (size_t k = 0; k < 4; ++k) {
      SCOPED_TRACE(names[k]);
      EXPECT_EQ(pe.rows[k].at(0), names[k]);
      EXPECT_NEAR(pe.at(k, "Estimate"), mle[k], 1e-5 * std::fabs(mle[k]));
    }
  }
}

// The standard errors of all four parameters against the inverse of the
// closed form's Hessian: from the program's derivatives, and by differences
// of the objective where LINEBESHESS keeps the subjects' Hessians without
// the program's second derivatives.  The panel as it is (residual variance
// about 0.04) and scaled by c = 0.03: y' = c y has a' = c a, b' = c b,
// variances c^2 times theirs (about 3.6e-5) and standard errors scaled the
// same way.  A difference step of a fixed size would difference the small
// variance over a large part of its value or of its standard error.
TEST(OmbrixRandom, StandardErrorsOfASmallResidualVarianceByEitherDerivativePath) {
  const std::vector<double> mle = closedmle2();
  const auto negll = [](const std::vector<double>& v) { return closednegll(v[0], v[1], v[2], v[3]); };
  const std::vector<std::vector<double>> cov = e2e::inverse(e2e::diffhessian(negll, mle, 1e-4));
  const char* const names[] = {"A", "B", "S2U", "S2E"};
  for (const double c : {1.0, 0.03}) {
    std::string panel = "id,x,y\n";
    const auto subs = subjects();
    for (size_t i = 0; i < subs.size(); ++i)
      for (auto [x, y] : subs[i])
        panel += std::to_string(i + 1) + "," + e2e::number(x) + "," + e2e::number(c * y) + "\n";
    const double scale[] = {c, c, c * c, c * c};
    for (const char* random : {"", " linebeshess"}) {
      SCOPED_TRACE(std::string("c = ") + e2e::number(c) + random);
      const e2e::Table pe =
          fitestimates(panel, "parms a " + e2e::number(c) + " b " + e2e::number(c) + " s2u " +
                                  e2e::number(0.7 * c * c) + " s2e " + e2e::number(0.05 * c * c) +
                                  ";\ny = a + u + b * x;\nh.y = s2e;\nrandom u ~ normal(s2u) / subject=id nquad=4" +
                                  random + ";\nfit y / data=panel converge=1e-9;\n");
      ASSERT_EQ(pe.rows.size(), 4u);
      for (size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(names[k]);
        const double se = scale[k] * std::sqrt(cov[k][k]);
        EXPECT_NEAR(pe.at(k, "Estimate"), scale[k] * mle[k], 1e-5 * std::fabs(scale[k] * mle[k]));
        EXPECT_NEAR(pe.at(k, "StdErr"), se, 1e-4 * se);
      }
    }
  }
}

// A random effect inside a differential equation: dc/dt = -(k + u) c from
// c = 3 at each subject's first time, so y = 3 exp(-(k + u) t).  Each grid
// point integrates its own path through the subject.  At given parameters
// the objective is the marginal likelihood integrated over u (the trapezoid
// rule on +-10 standard deviations, 4,001 points); the fit reaches the
// maximum of the same model written in closed form.
TEST(OmbrixRandom, RandomEffectInADifferentialEquation) {
  const char* const data =
      "id,time,c,y\n1,0,3,3.062501\n1,0.5,,2.398020\n1,1.0,,2.041623\n1,1.7,,1.482619\n1,2.5,,1.064739\n"
      "2,0,3,3.007877\n2,0.5,,2.231479\n2,1.0,,1.699502\n2,1.7,,1.156726\n2,2.5,,0.684841\n"
      "3,0,3,2.951314\n3,0.5,,2.366693\n3,1.0,,1.874220\n3,1.7,,1.308660\n3,2.5,,0.877340\n"
      "4,0,3,2.988067\n4,0.5,,2.655723\n4,1.0,,2.350226\n4,1.7,,2.007541\n4,2.5,,1.590770\n";
  const double times[] = {0, 0.5, 1.0, 1.7, 2.5};
  const double ys[4][5] = {{3.062501, 2.398020, 2.041623, 1.482619, 1.064739},
                           {3.007877, 2.231479, 1.699502, 1.156726, 0.684841},
                           {2.951314, 2.366693, 1.874220, 1.308660, 0.877340},
                           {2.988067, 2.655723, 2.350226, 2.007541, 1.590770}};
  const double k = 0.4, s2u = 0.01, s2e = 0.0025, pi = std::acos(-1.0);
  double integrated = 0.0;
  for (const auto& y : ys) {
    const int n = 4001;
    const double sd = std::sqrt(s2u), lo = -10 * sd, h = 20 * sd / (n - 1);
    std::vector<double> logs(n);
    for (int i = 0; i < n; ++i) {
      const double u = lo + i * h;
      double v = -0.5 * u * u / s2u - 0.5 * std::log(2 * pi * s2u);
      for (int j = 0; j < 5; ++j) {
        const double r = y[j] - 3 * std::exp(-(k + u) * times[j]);
        v += -0.5 * r * r / s2e - 0.5 * std::log(2 * pi * s2e);
      }
      logs[size_t(i)] = v;
    }
    const double top = *std::max_element(logs.begin(), logs.end());
    double sum = 0.0;
    for (double v : logs) sum += std::exp(v - top);
    integrated -= top + std::log(sum * h);
  }
  auto run = [&](const std::string& equations, const char* options, double* negll) {
    Workspace w;
    w.write("d.csv", data);
    w.write("p.mdl", "parms k 0.4 s2u 0.01 s2e 0.0025;\n" + equations +
                         "h.y = s2e;\nrandom u ~ normal(s2u) / subject=id nquad=5;\nfit y / data=d " + options + ";\n");
    const Result r = w.run("p.mdl --output csv --quiet");
    const e2e::Table crit = e2e::table(r.out, "ConvCrit Random Effects 0");
    for (const auto& row : crit.rows)
      if (row.at(0) == "Negative Log Likelihood") *negll = std::stod(row.at(1));
    return r;
  };
  const std::string ode = "dert.c = -(k + u) * c;\ny = c;\n", closed = "y = 3 * exp(-(k + u) * time);\n";
  double negll = NAN;
  EXPECT_EQ(run(ode, "maxiter=0", &negll).status, 7);
  EXPECT_NEAR(negll, integrated, 1e-6 * std::fabs(integrated));
  double odemin = NAN, closedmin = NAN;
  // CONVERGE=1e-4: the default stops within 1e-3 of the objective's
  // changes, short of the 1e-7 asked here
  const Result fitted = run(ode, "converge=1e-4", &odemin);
  ASSERT_EQ(fitted.status, 0) << fitted.err;
  const Result reference = run(closed, "converge=1e-9", &closedmin);
  ASSERT_EQ(reference.status, 0) << reference.err;
  EXPECT_NEAR(odemin, closedmin, 1e-7 * std::fabs(closedmin));
  const e2e::Table got = e2e::table(fitted.out, "ParameterEstimates Random Effects 0");
  const e2e::Table want = e2e::table(reference.out, "ParameterEstimates Random Effects 0");
  ASSERT_EQ(got.rows.size(), 3u) << fitted.out;
  ASSERT_EQ(want.rows.size(), 3u) << reference.out;
  for (size_t j = 0; j < 3; ++j) {
    SCOPED_TRACE(want.rows[j].at(0));
    EXPECT_NEAR(got.at(j, "Estimate"), want.at(j, "Estimate"), 2e-3 * std::fabs(want.at(j, "Estimate")));
    EXPECT_NEAR(got.at(j, "StdErr"), want.at(j, "StdErr"), 0.05 * want.at(j, "StdErr"));
  }
}

// A random effect in a differential equation's rate or in the level of its
// integrated path, under the default Laplace rule (fixture rfxdecay.csv: 12
// subjects of dert.c = -(0.7 + u) c and of 2 exp(-0.7 t) + u, c = 2 at the
// first row): the fit converges at the default CONVERGE= to the maximum of
// the same model written in closed form, fitted to 1e-9.  The Laplace value
// rests on each subject's inner Hessian, here differenced from integrated
// paths.  (The rate's fit stopped at its start, "the Newton steps of its mode
// search did not settle": the integrator's noise left a Newton step that no
// length could make lower the inner objective, which the search took for a
// move; the differences then carried that noise into the Laplace value, 3e-6
// of the objective at the start.)
TEST(OmbrixRandom, ARandomEffectInADifferentialEquationReachesTheClosedForm) {
  struct Case {
    const char* name;
    const char* ode;
    const char* closed;
    const char* y;
  };
  const Case cases[] = {
      {"rate", "dert.c = -(k + u) * c;\nyk = c;\n", "yk = 2 * exp(-(k + u) * time);\n", "yk"},
      {"level", "dert.c = -k * c;\nyl = c + u;\n", "yl = 2 * exp(-k * time) + u;\n", "yl"},
  };
  const std::string csv = readfile(fs::path(OMBRIX_FIXTURES) / "rfxdecay.csv");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&](const std::string& equations, const char* options, e2e::Table* pe, double* negll) {
      Workspace w;
      w.write("rfxdecay.csv", csv);
      w.write("p.mdl", "parms k 0.7 s2u 0.04 s2e 0.0025;\n" + equations + "h." + c.y +
                           " = s2e;\nrandom u ~ normal(s2u) / subject=id;\nfit " + c.y + " / data=rfxdecay" + options +
                           ";\n");
      const Result r = w.run("p.mdl --output csv --quiet");
      *pe = e2e::table(r.out, "ParameterEstimates Random Effects 0");
      for (const auto& row : e2e::table(r.out, "EstSummaryStats Random Effects 0").rows)
        if (row.at(0) == "Negative Log Likelihood") *negll = std::stod(row.at(1));
      return r;
    };
    e2e::Table want, got;
    double closedmin = NAN, odemin = NAN;
    const Result reference = run(c.closed, " converge=1e-9", &want, &closedmin);
    ASSERT_EQ(reference.status, 0) << reference.err;
    const Result fitted = run(c.ode, "", &got, &odemin);
    ASSERT_EQ(fitted.status, 0) << fitted.err;
    EXPECT_NEAR(odemin, closedmin, 1e-6 * std::fabs(closedmin));
    ASSERT_EQ(got.rows.size(), 3u) << fitted.out;
    ASSERT_EQ(want.rows.size(), 3u) << reference.out;
    for (size_t j = 0; j < 3; ++j) {
      SCOPED_TRACE(want.rows[j].at(0));
      EXPECT_NEAR(got.at(j, "Estimate"), want.at(j, "Estimate"), 2e-3 * std::fabs(want.at(j, "Estimate")));
      // the standard errors from differences of the integrated likelihood
      EXPECT_NEAR(got.at(j, "StdErr"), want.at(j, "StdErr"), 0.1 * want.at(j, "StdErr"));
    }
  }
}

// A random effect in a differential equation's rate under adaptive rules of
// 2 and 3 points (fixture rfxdecay.csv, dc/dt = -(k + u) c, c = 2 at each
// subject's first time).  The test forms the same rule on the closed form
// 2 exp(-(k + u) t): each subject's mode and exact second derivative by
// Newton steps, the Gauss-Hermite nodes 0, +-sqrt(1/2), +-sqrt(3/2) placed by
// sqrt(2 / f''), and finds its maximum by Newton steps on differences in
// (k, s2u, s2e).  The fit ends there.  (The integrator's error is not smooth
// in the effect: below it the mode search's Newton steps wandered, and every
// rule but Laplace's stopped "did not settle".)
TEST(OmbrixRandom, ARandomEffectInADifferentialEquationReachesTheAdaptiveRulesMaximum) {
  const std::string csv = readfile(fs::path(OMBRIX_FIXTURES) / "rfxdecay.csv");
  // subjects' (time, yk) rows, read from the fixture
  std::vector<std::vector<std::pair<double, double>>> subs;
  {
    std::istringstream in(csv);
    std::string line;
    std::getline(in, line);
    std::string last;
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::stringstream ls(line);
      for (std::string cell; std::getline(ls, cell, ',');) f.push_back(cell);
      ASSERT_GE(f.size(), 4u) << line;
      if (f[0] != last) subs.emplace_back();
      last = f[0];
      subs.back().emplace_back(std::stod(f[1]), std::stod(f[3]));
    }
  }
  ASSERT_EQ(subs.size(), 12u);
  const double pi = std::acos(-1.0);
  // -log L of the adaptive rule with the given nodes and weights (weight e^-z^2)
  const auto negll = [&](const std::vector<double>& theta, const std::vector<double>& z, const std::vector<double>& w) {
    const double k = theta[0], s2u = theta[1], s2e = theta[2];
    double total = 0.0;
    for (const auto& rows : subs) {
      const auto f = [&](double b, double* d1, double* d2) {
        double v = 0.5 * b * b / s2u, g = b / s2u, h = 1.0 / s2u;
        for (auto [t, y] : rows) {
          const double e = 2.0 * std::exp(-(k + b) * t), r = y - e, r1 = t * e, r2 = -t * t * e;
          v += 0.5 * r * r / s2e + 0.5 * std::log(2.0 * pi * s2e);
          g += r * r1 / s2e;
          h += (r1 * r1 + r * r2) / s2e;
        }
        if (d1 != nullptr) *d1 = g;
        if (d2 != nullptr) *d2 = h;
        return v;
      };
      double mu = 0.0, g = 0.0, h = 0.0;
      for (int it = 0; it < 60; ++it) {
        f(mu, &g, &h);
        mu -= g / h;
      }
      f(mu, &g, &h);
      const double scale = std::sqrt(2.0 / h);
      double sum = 0.0;
      for (size_t i = 0; i < z.size(); ++i) sum += w[i] * std::exp(z[i] * z[i] - f(mu + scale * z[i], nullptr, nullptr));
      total -= std::log(scale * sum / std::sqrt(2.0 * pi * s2u));
    }
    return total;
  };
  const double sp = std::sqrt(pi);
  struct Rule {
    const char* nquad;
    std::vector<double> z, w;
  };
  const Rule rules[] = {
      {"2", {-std::sqrt(0.5), std::sqrt(0.5)}, {0.5 * sp, 0.5 * sp}},
      {"3", {-std::sqrt(1.5), 0.0, std::sqrt(1.5)}, {sp / 6.0, 2.0 * sp / 3.0, sp / 6.0}},
  };
  for (const Rule& rule : rules) {
    SCOPED_TRACE(std::string("nquad=") + rule.nquad);
    const auto objective = [&](const std::vector<double>& th) { return negll(th, rule.z, rule.w); };
    // the rule's maximum by Newton steps on central differences
    std::vector<double> theta = {0.7, 0.03, 0.0025};
    for (int it = 0; it < 12; ++it) {
      std::vector<double> grad(3);
      for (size_t j = 0; j < 3; ++j) {
        const double h = 1e-5 * theta[j];
        std::vector<double> p = theta, m = theta;
        p[j] += h;
        m[j] -= h;
        grad[j] = (objective(p) - objective(m)) / (2.0 * h);
      }
      // the Hessian in relative coordinates x_j = theta_j / theta0_j at x = 1
      const std::vector<double> at = theta;
      const auto relative = [&](const std::vector<double>& x) {
        return objective({at[0] * x[0], at[1] * x[1], at[2] * x[2]});
      };
      const std::vector<std::vector<double>> inv = e2e::inverse(e2e::diffhessian(relative, {1.0, 1.0, 1.0}, 1e-4));
      for (size_t j = 0; j < 3; ++j)
        for (size_t l = 0; l < 3; ++l) theta[j] -= at[j] * inv[j][l] * at[l] * grad[l];
    }
    const double best = objective(theta);
    Workspace w;
    w.write("rfxdecay.csv", csv);
    w.write("p.mdl", std::string("parms k 0.7 s2u 0.04 s2e 0.0025;\ndert.c = -(k + u) * c;\nyk = c;\nh.yk = s2e;\n") +
                         "random u ~ normal(s2u) / subject=id nquad=" + rule.nquad +
                         ";\nfit yk / data=rfxdecay;\n");
    const Result r = w.run("p.mdl --output csv --quiet");
    ASSERT_EQ(r.status, 0) << r.err;
    const e2e::Table pe = e2e::table(r.out, "ParameterEstimates Random Effects 0");
    ASSERT_EQ(pe.rows.size(), 3u) << r.out;
    double got = NAN;
    for (const auto& row : e2e::table(r.out, "EstSummaryStats Random Effects 0").rows)
      if (row.at(0) == "Negative Log Likelihood") got = std::stod(row.at(1));
    EXPECT_NEAR(got, best, 1e-6 * std::fabs(best));
    for (size_t j = 0; j < 3; ++j) {
      SCOPED_TRACE(pe.rows[j].at(0));
      EXPECT_NEAR(pe.at(j, "Estimate"), theta[j], 2e-3 * theta[j]);
    }
  }
}

// A random level of a differential equation's path whose variance has its
// maximum at 0: 12 subjects of 2 exp(-0.7 t) plus errors centred within each
// subject, so that no subject stands apart.  On the bound the likelihood is
// that of nonlinear least squares, which the test fits by Newton steps in k
// (s2e = RSS / n); the fit ends there with the variance at 0.  (The
// differences of the integrated likelihood in the variance reached below
// its bound, where the covariance is none, and the fit stopped off that
// maximum, "did not converge".)
TEST(OmbrixRandom, ARandomEffectInADifferentialEquationEndsOnAZeroVariance) {
  const double times[] = {0, 0.5, 1, 1.5, 2, 3};
  std::string csv = "id,time,c,y\n";
  std::vector<std::pair<double, double>> rows;  // (time, y)
  for (int i = 1; i <= 12; ++i) {
    double e[6], mean = 0.0;
    for (int j = 0; j < 6; ++j) mean += (e[j] = 0.05 * std::sin(1.7 * j + 0.9 * i)) / 6.0;
    for (int j = 0; j < 6; ++j) {
      const double y = 2.0 * std::exp(-0.7 * times[j]) + e[j] - mean;
      char line[96];
      std::snprintf(line, sizeof line, "%d,%g,%s,%.17g\n", i, times[j], j == 0 ? "2" : "", y);
      csv += line;
      rows.emplace_back(times[j], y);
    }
  }
  // least squares in k by Newton steps on the sum of squares
  double k = 0.7;
  for (int it = 0; it < 50; ++it) {
    double g = 0.0, h = 0.0;
    for (auto [t, y] : rows) {
      const double f = 2.0 * std::exp(-k * t), r = y - f, df = -t * f;
      g += -2.0 * r * df;
      h += 2.0 * (df * df - r * t * t * f);
    }
    k -= g / h;
  }
  double rss = 0.0, n = double(rows.size());
  for (auto [t, y] : rows) rss += std::pow(y - 2.0 * std::exp(-k * t), 2);
  const double s2e = rss / n, negll = 0.5 * n * (std::log(2.0 * std::acos(-1.0) * s2e) + 1.0);
  // the variance's one-sided score at 0 is positive: the maximum is on the bound
  double score = 0.0;
  for (size_t s = 0; s < rows.size(); s += 6) {
    double sum = 0.0;
    for (size_t j = s; j < s + 6; ++j) sum += rows[j].second - 2.0 * std::exp(-k * rows[j].first);
    score += 0.5 * (6.0 / s2e - sum * sum / (s2e * s2e));
  }
  ASSERT_GT(score, 1.0);
  for (const char* nquad : {"1", "3"}) {
    SCOPED_TRACE(nquad);
    Workspace w;
    w.write("d.csv", csv);
    w.write("p.mdl", std::string("parms k 0.6 s2u 0.04 s2e 0.004;\ndert.c = -k * c;\ny = c + u;\nh.y = s2e;\n") +
                         "random u ~ normal(s2u) / subject=id nquad=" + nquad + ";\nfit y / data=d;\n");
    const Result r = w.run("p.mdl --output csv --quiet");
    ASSERT_EQ(r.status, 0) << r.err;
    const e2e::Table pe = e2e::table(r.out, "ParameterEstimates Random Effects 0");
    ASSERT_GE(pe.rows.size(), 3u) << r.out;
    EXPECT_NEAR(pe.at(0, "Estimate"), k, 1e-4 * k);
    EXPECT_EQ(pe.at(1, "Estimate"), 0.0);
    EXPECT_NEAR(pe.at(2, "Estimate"), s2e, 3e-3 * s2e);  // CONVERGE= stops 3 to 5 digits from the maximum
    for (const auto& row : e2e::table(r.out, "EstSummaryStats Random Effects 0").rows)
      if (row.at(0) == "Negative Log Likelihood") {
        EXPECT_NEAR(std::stod(row.at(1)), negll, 1e-6 * std::fabs(negll));
      }
  }
}

// Under the nonlinear-optimization service (OPTIMIZER=QUEM) the fit reaches
// the same maxima of the closed form, with the standard errors of the
// random intercept's Hessian: the service is handed the objective's own
// gradient, not a least-squares border row.
TEST(OmbrixRandom, TheOptimizationServiceReachesTheClosedFormMaximum) {
  const std::vector<double> mle = closedmle();
  const std::vector<double> se = closedstderr(mle);
  const std::vector<double> mle2 = closedmle2();
  struct Case {
    const char* name;
    std::string program;
    std::vector<double> want;
    std::vector<double> stderrs;  // empty: not checked
  };
  const Case cases[] = {
      {"random intercept", std::string(kRandomModel) + "random u ~ normal(s2u) / subject=id nquad=3;\n", mle, se},
      {"residual variance too",
       "parms a 1 b 1 s2u 0.7 s2e 0.05;\ny = a + u + b * x;\nh.y = s2e;\nrandom u ~ normal(s2u) / subject=id nquad=4;\n",
       mle2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const e2e::Table pe = fitestimates(kPanel, c.program + "fit y / data=panel optimizer=quem;\n");
    ASSERT_EQ(pe.rows.size(), c.want.size());
    for (size_t k = 0; k < c.want.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_NEAR(pe.at(k, "Estimate"), c.want[k], 1e-5 * std::fabs(c.want[k]));
      if (!c.stderrs.empty()) { EXPECT_NEAR(pe.at(k, "StdErr"), c.stderrs[k], 1e-4 * c.stderrs[k]); }
    }
  }
}

// The covariance and the residual variance computed in the program from the
// parameters (s2u = exp(2 lsu), h.y = exp(ls2e)): the derivatives reach the
// parameters through them, and the fit reaches the closed form's maximum in
// these coordinates, with the standard errors of its Hessian there.
TEST(OmbrixRandom, ComputedVariancesReachTheClosedFormMaximum) {
  const std::vector<double> m2 = closedmle2();
  const std::vector<double> mle = {m2[0], m2[1], 0.5 * std::log(m2[2]), std::log(m2[3])};
  // standard errors: the inverse of the closed form's Hessian in (a, b, lsu, ls2e)
  auto negll = [](const std::vector<double>& v) {
    return closednegll(v[0], v[1], std::exp(2 * v[2]), std::exp(v[3]));
  };
  // [H | I] reduced to [I | H^-1]
  std::vector<std::vector<double>> m = e2e::diffhessian(negll, mle, 1e-4);
  for (size_t i = 0; i < 4; ++i) {
    m[i].resize(8, 0.0);
    m[i][4 + i] = 1.0;
  }
  e2e::gaussjordan(m);
  const char* const names[] = {"A", "B", "LSU", "LS2E"};
  for (const char* nquad : {"1", "4"}) {
    SCOPED_TRACE(nquad);
    const e2e::Table pe =
        fitestimates(kPanel, std::string("parms a 1 b 1 lsu -0.2 ls2e -3;\ny = a + u + b * x;\ns2u = exp(2 * lsu);\n") +
                                 "h.y = exp(ls2e);\nrandom u ~ normal(s2u) / subject=id nquad=" + nquad +
                                 ";\nfit y / data=panel converge=1e-9;\n");
    ASSERT_EQ(pe.rows.size(), 4u);
    for (size_t k = 0; k < 4; ++k) {
      SCOPED_TRACE(names[k]);
      EXPECT_EQ(pe.rows[k].at(0), names[k]);
      EXPECT_NEAR(pe.at(k, "Estimate"), mle[k], 1e-5 * std::fabs(mle[k]));
      EXPECT_NEAR(pe.at(k, "StdErr"), std::sqrt(m[k][4 + k]), 1e-3 * std::sqrt(m[k][4 + k]));
    }
  }
}

using Panel = std::vector<std::vector<std::pair<double, double>>>;

// -log of the marginal likelihood of y = exp(a + b x + u) + e, u ~ N(0, t),
// e ~ N(0, 1), by the trapezoid rule over u (steps per subject) on a range
// wide enough to hold all the mass.
double bruteforcenegll(const Panel& panel, double a, double b, double t, int steps) {
  const double pi = std::acos(-1.0);
  double total = 0.0;
  for (const auto& s : panel) {
    const double lo = -12 * std::sqrt(t), hi = 12 * std::sqrt(t), h = (hi - lo) / steps;
    std::vector<double> logf(size_t(steps) + 1);
    double top = -INFINITY;
    for (int i = 0; i <= steps; ++i) {
      const double u = lo + h * i;
      double l = -0.5 * u * u / t - 0.5 * std::log(2 * pi * t);
      for (auto [x, y] : s) {
        const double e = y - std::exp(a + b * x + u);
        l += -0.5 * e * e - 0.5 * std::log(2 * pi);
      }
      logf[size_t(i)] = l;
      top = std::max(top, l);
    }
    double sum = 0.0;
    for (int i = 0; i <= steps; ++i) sum += (i == 0 || i == steps ? 0.5 : 1.0) * std::exp(logf[size_t(i)] - top);
    total += -(top + std::log(sum * h));
  }
  return total;
}

// A nonlinear mean, y = exp(a + b x + u) + e: the integrand is no longer
// normal in u, and the program's objective at given values with many nodes
// equals a brute-force trapezoid integral over u done here, subject by
// subject; one node (the Laplace approximation) is near it but not equal.
TEST(OmbrixRandom, NonlinearRandomInterceptMatchesBruteForceIntegration) {
  const double a = 0.3, b = 0.35, t = 0.4;
  const double exact = bruteforcenegll(subjects(), a, b, t, 40000);
  for (const char* nquad : {"1", "30"}) {
    SCOPED_TRACE(nquad);
    Workspace w;
    w.write("panel.csv", kPanel);
    w.write("p.mdl", std::string("parms a 0.3 b 0.35 s2u 0.4;\ny = exp(a + b * x + u);\n") +
                         "random u ~ normal(s2u) / subject=id nquad=" + nquad + ";\nfit y / data=panel maxiter=0;\n");
    const Result r = w.run("p.mdl --output csv --quiet");
    const e2e::Table crit = e2e::table(r.out, "ConvCrit Random Effects 0");
    double negll = NAN;
    for (const auto& row : crit.rows)
      if (row.at(0) == "Negative Log Likelihood") negll = std::stod(row.at(1));
    if (std::string(nquad) == "30") {
      EXPECT_NEAR(negll, exact, 1e-8 * std::fabs(exact));
    } else {
      EXPECT_GT(std::fabs(negll - exact), 1e-7);
      EXPECT_LT(std::fabs(negll - exact), 0.05 * std::fabs(exact));
    }
  }
}

// The fit of the nonlinear random intercept stops where the brute-force
// integral's own gradient (central differences here) vanishes: the
// program's derivatives of exp(a + b x + u) in u and in the parameters, to
// third order, are those of the objective it integrates.
TEST(OmbrixRandom, NonlinearFitStopsWhereTheIntegralIsFlat) {
  // subjects whose levels differ clearly: the variance's maximum is inside
  const Panel panel = {{{1, 3.2}, {2, 4.3}, {3, 6.8}},
                       {{1, 0.8}, {2, 1.7}, {3, 2.1}},
                       {{1, 2.6}, {2, 3.5}, {3, 5.6}},
                       {{1, 1.3}, {2, 2.4}, {3, 3.2}}};
  auto exact = [&](double a, double b, double t) { return bruteforcenegll(panel, a, b, t, 20000); };
  std::string csv = "id,x,y\n";
  for (size_t i = 0; i < panel.size(); ++i)
    for (auto [x, y] : panel[i]) csv += std::to_string(i + 1) + "," + std::to_string(x) + "," + std::to_string(y) + "\n";
  const e2e::Table pe =
      fitestimates(csv, "parms a 0.3 b 0.35 s2u 0.4;\ny = exp(a + b * x + u);\n"
                        "random u ~ normal(s2u) / subject=id nquad=30;\nfit y / data=panel converge=1e-10;\n");
  ASSERT_EQ(pe.rows.size(), 3u);
  const std::vector<double> v = {pe.at(0, "Estimate"), pe.at(1, "Estimate"), pe.at(2, "Estimate")};
  for (size_t j = 0; j < 3; ++j) {
    SCOPED_TRACE(j);
    const double h = 1e-4 * std::fmax(1.0, std::fabs(v[j]));
    std::vector<double> up = v, down = v;
    up[j] += h;
    down[j] -= h;
    const double g = (exact(up[0], up[1], up[2]) - exact(down[0], down[1], down[2])) / (2 * h);
    // the curvature is of order 10 here: an estimate 1e-5 off its maximum
    // would leave a gradient near 1e-4
    EXPECT_LT(std::fabs(g), 1e-5);
  }
}

// With EBESOPT each subject's mode comes from the optimizer back end's
// inner table instead of the Newton steps: the fit of the random intercept
// reaches the closed form's maximum, and the nonlinear fit the estimates of
// the Newton-placed fit, under the built-in optimizer and the service.
TEST(OmbrixRandom, TheInnerOptimizerPlacesTheSubjectsAsNewtonDoes) {
  const std::vector<double> mle = closedmle();
  const std::vector<double> se = closedstderr(mle);
  const char* const nonlinear =
      "parms a 0.3 b 0.35 s2u 0.4;\ny = exp(a + b * x + u);\nrandom u ~ normal(s2u) / subject=id nquad=5";
  auto fit = [&](const std::string& program, const std::string& csv, const char* options, std::vector<double>* est,
                 std::vector<double>* stderrs) {
    const e2e::Table pe = fitestimates(csv, program + ";\nfit y / data=panel converge=1e-10 " + options + ";\n");
    ASSERT_EQ(pe.rows.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
      est->push_back(pe.at(k, "Estimate"));
      stderrs->push_back(pe.at(k, "StdErr"));
    }
  };
  const std::string nlcsv =
      "id,x,y\n1,1,3.2\n1,2,4.3\n1,3,6.8\n2,1,0.8\n2,2,1.7\n2,3,2.1\n3,1,2.6\n3,2,3.5\n3,3,5.6\n4,1,1.3\n4,2,2.4\n4,3,3.2\n";
  std::vector<double> newton, newtonse;
  fit(nonlinear, nlcsv, "", &newton, &newtonse);
  ASSERT_EQ(newton.size(), 3u);
  for (const char* optimizer : {"", "optimizer=quem", "optimizer=vexo"}) {
    SCOPED_TRACE(std::string("optimizer ") + optimizer);
    std::vector<double> est, ses;
    fit(std::string(kRandomModel) + "random u ~ normal(s2u) / subject=id nquad=3 ebesopt", kPanel, optimizer, &est, &ses);
    ASSERT_EQ(est.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_NEAR(est[k], mle[k], 1e-5 * std::fabs(mle[k])) << k;
      EXPECT_NEAR(ses[k], se[k], 1e-4 * se[k]) << k;
    }
    est.clear();
    ses.clear();
    fit(std::string(nonlinear) + " ebesopt", nlcsv, optimizer, &est, &ses);
    ASSERT_EQ(est.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_NEAR(est[k], newton[k], 1e-5 * std::fabs(newton[k])) << k;
      EXPECT_NEAR(ses[k], newtonse[k], 1e-4 * newtonse[k]) << k;
    }
  }
}

// A panel with a random intercept and a random slope, drawn here from a
// fixed seed: y = a + u1 + (b + u2) x + e, (u1, u2) ~ N(0, Sigma) per
// subject, e ~ N(0, s2e).  Each subject's y is normal with covariance
// Z Sigma Z' + s2e I (Z = [1 x]), computed below in 2 x 2 algebra.
struct SlopePanel {
  std::vector<std::vector<std::pair<double, double>>> subjects;
  std::string csv;
};

SlopePanel slopepanel(uint64_t seed, int count, int per, double noise) {
  std::mt19937_64 gen(seed);
  // Box-Muller on the generator's own 64-bit words: the same draws on every
  // standard library.
  auto uniform = [&] { return (double(gen() >> 11) + 0.5) * 0x1.0p-53; };
  auto normal = [&] { return std::sqrt(-2.0 * std::log(uniform())) * std::cos(2.0 * std::acos(-1.0) * uniform()); };
  const double s11 = 1.0, s21 = 0.2, s22 = 0.3;
  const double l11 = std::sqrt(s11), l21 = s21 / l11, l22 = std::sqrt(s22 - l21 * l21);
  SlopePanel p;
  p.csv = "id,x,y\n";
  for (int i = 1; i <= count; ++i) {
    const double z1 = normal(), z2 = normal();
    const double u1 = l11 * z1, u2 = l21 * z1 + l22 * z2;
    p.subjects.emplace_back();
    for (int x = 1; x <= per; ++x) {
      const double y = 1.0 + u1 + (0.5 + u2) * x + noise * normal();
      p.subjects.back().emplace_back(x, y);
      char line[96];
      std::snprintf(line, sizeof line, "%d,%d,%.17g\n", i, x, y);
      p.csv += line;
    }
  }
  return p;
}

// -log of the marginal likelihood at v = (a, b, s11, s21, s22, s2e): per
// subject, with A = s2e Sigma^-1 + Z'Z and M = I + Z'Z Sigma / s2e,
// V^-1 = (I - Z A^-1 Z') / s2e and |V| = s2e^n |M|.  NaN outside the
// positive definite covariances.
double slopenegll(const SlopePanel& p, const std::vector<double>& v) {
  const double a = v[0], b = v[1], s11 = v[2], s21 = v[3], s22 = v[4], s2e = v[5];
  const double dets = s11 * s22 - s21 * s21;
  if (!(s11 > 0) || !(dets > 0) || !(s2e > 0)) return NAN;
  const double si[2][2] = {{s22 / dets, -s21 / dets}, {-s21 / dets, s11 / dets}};
  const double sig[2][2] = {{s11, s21}, {s21, s22}};
  double total = 0.0;
  for (const auto& s : p.subjects) {
    double zz[2][2] = {{0, 0}, {0, 0}}, zr[2] = {0, 0}, rr = 0;
    for (auto [x, y] : s) {
      const double z[2] = {1.0, x}, r = y - a - b * x;
      for (int i = 0; i < 2; ++i) {
        zr[i] += z[i] * r;
        for (int j = 0; j < 2; ++j) zz[i][j] += z[i] * z[j];
      }
      rr += r * r;
    }
    double m[2][2], am[2][2];
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) {
        m[i][j] = (i == j ? 1.0 : 0.0) + (zz[i][0] * sig[0][j] + zz[i][1] * sig[1][j]) / s2e;
        am[i][j] = s2e * si[i][j] + zz[i][j];
      }
    const double detm = m[0][0] * m[1][1] - m[0][1] * m[1][0];
    const double deta = am[0][0] * am[1][1] - am[0][1] * am[1][0];
    const double quad = (am[1][1] * zr[0] * zr[0] - 2 * am[0][1] * zr[0] * zr[1] + am[0][0] * zr[1] * zr[1]) / deta;
    const double n = double(s.size());
    total += 0.5 * (n * std::log(2 * std::acos(-1.0)) + n * std::log(s2e) + std::log(detm) + (rr - quad) / s2e);
  }
  return total;
}

// The maximum of the closed form by Newton steps (central differences of
// the objective and of its gradient), halved while they do not descend,
// from `start`.  The entries fixed[k] are held.
std::vector<double> slopemle(const SlopePanel& p, std::vector<double> x, const std::vector<bool>& fixed) {
  const size_t n = x.size();
  auto f = [&](const std::vector<double>& v) { return slopenegll(p, v); };
  auto grad = [&](const std::vector<double>& v, double h) {
    std::vector<double> g(n, 0.0);
    for (size_t j = 0; j < n; ++j) {
      if (fixed[j]) continue;
      std::vector<double> up = v, down = v;
      up[j] += h;
      down[j] -= h;
      g[j] = (f(up) - f(down)) / (2 * h);
    }
    return g;
  };
  for (int iter = 0; iter < 50; ++iter) {
    const std::vector<double> g = grad(x, 1e-5);
    std::vector<std::vector<double>> m(n, std::vector<double>(n + 1, 0.0));
    for (size_t j = 0; j < n; ++j) {
      if (fixed[j]) {
        m[j][j] = 1.0;
        continue;
      }
      std::vector<double> up = x, down = x;
      up[j] += 1e-4;
      down[j] -= 1e-4;
      const std::vector<double> gu = grad(up, 1e-5), gd = grad(down, 1e-5);
      for (size_t i = 0; i < n; ++i) m[i][j] = fixed[i] ? 0.0 : (gu[i] - gd[i]) / 2e-4;
      m[j][n] = g[j];
    }
    // solve H d = g
    for (size_t c = 0; c < n; ++c) {
      size_t piv = c;
      for (size_t r = c + 1; r < n; ++r)
        if (std::fabs(m[r][c]) > std::fabs(m[piv][c])) piv = r;
      std::swap(m[c], m[piv]);
      for (size_t r = 0; r < n; ++r) {
        if (r == c) continue;
        const double k = m[r][c] / m[c][c];
        for (size_t k2 = c; k2 <= n; ++k2) m[r][k2] -= k * m[c][k2];
      }
    }
    double scale = 1.0, change = 0.0;
    std::vector<double> trial(n);
    for (int halve = 0; halve < 30; ++halve, scale *= 0.5) {
      for (size_t j = 0; j < n; ++j) trial[j] = x[j] - scale * m[j][n] / m[j][j];
      if (f(trial) <= f(x)) break;
    }
    for (size_t j = 0; j < n; ++j) change = std::max(change, std::fabs(trial[j] - x[j]));
    x = trial;
    if (change < 1e-10) break;
  }
  return x;
}

// Two random effects, an intercept and a slope, with their three covariance
// parameters (and the residual variance, fixed at 1 or estimated): the fit
// converges to the maximum of the closed-form marginal likelihood of the
// drawn panel, which is inside the positive definite covariances.
TEST(OmbrixRandom, RandomInterceptAndSlopeReachTheClosedFormMaximum) {
  const SlopePanel panel = slopepanel(20261215, 40, 6, 1.0);
  const std::vector<double> truth = {1.0, 0.5, 1.0, 0.2, 0.3, 1.0};
  struct Case {
    const char* name;
    const char* program;
    std::vector<bool> fixed;
    std::vector<const char*> names;
  };
  const Case cases[] = {
      {"residual variance 1",
       "parms a 1 b 1 s1 1 s21 0 s2 1;\ny = a + u1 + (b + u2) * x;\n",
       {false, false, false, false, false, true},
       {"A", "B", "S1", "S21", "S2"}},
      {"residual variance estimated",
       "parms a 1 b 1 s1 1 s21 0 s2 1 s2e 1;\ny = a + u1 + (b + u2) * x;\nh.y = s2e;\n",
       {false, false, false, false, false, false},
       {"A", "B", "S1", "S21", "S2", "S2E"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> mle = slopemle(panel, truth, c.fixed);
    // the maximum is inside: Sigma positive definite with room
    ASSERT_GT(mle[2] * mle[4] - mle[3] * mle[3], 0.01);
    Workspace w;
    w.write("panel.csv", panel.csv);
    w.write("p.mdl", std::string(c.program) +
                         "random u1 u2 ~ normal(s1 s21 s2) / subject=id;\nfit y / data=panel converge=1e-9;\n");
    const Result r = w.run("p.mdl --output csv --quiet");
    ASSERT_EQ(r.status, 0) << r.err;
    const e2e::Table pe = e2e::table(r.out, "ParameterEstimates Random Effects 0");
    ASSERT_EQ(pe.rows.size(), c.names.size()) << r.out;
    for (size_t k = 0; k < c.names.size(); ++k) {
      SCOPED_TRACE(c.names[k]);
      EXPECT_EQ(pe.rows[k].at(0), c.names[k]);
      EXPECT_NEAR(pe.at(k, "Estimate"), mle[k], 1e-5 * std::max(1.0, std::fabs(mle[k])));
    }
    const e2e::Table crit = e2e::table(r.out, "ConvCrit Random Effects 0");
    double negll = NAN;
    for (const auto& row : crit.rows)
      if (row.at(0) == "Negative Log Likelihood") negll = std::stod(row.at(1));
    EXPECT_NEAR(negll, slopenegll(panel, mle), 1e-8 * std::fabs(negll));
  }
}

// Under the optimization service (OPTIMIZER=VEXO, interior point and active
// set) the marginal likelihood is maximised with the covariance restriction
// as a row of the problem: the random intercept reaches the closed form's
// maximum with its standard errors, the residual variance and the intercept
// and slope theirs, each as the built-in optimizer does, and the printed
// results are the same at 1 and 4 threads.
TEST(OmbrixRandom, TheOptimizationServiceFitsRandomEffectsAsTheBuiltInOptimizerDoes) {
  const std::vector<double> mle = closedmle();
  const std::vector<double> se = closedstderr(mle);
  const std::vector<double> mle2 = closedmle2();
  const SlopePanel slope = slopepanel(20261215, 40, 6, 1.0);
  const std::vector<double> slopefit =
      slopemle(slope, {1.0, 0.5, 1.0, 0.2, 0.3, 1.0}, {false, false, false, false, false, true});
  struct Case {
    const char* name;
    std::string program;
    std::string csv;
    std::vector<double> want;
    std::vector<double> stderrs;  // empty: not checked
  };
  const Case cases[] = {
      {"random intercept", std::string(kRandomModel) + "random u ~ normal(s2u) / subject=id nquad=3;\n", kPanel, mle, se},
      {"residual variance too",
       "parms a 1 b 1 s2u 0.7 s2e 0.05;\ny = a + u + b * x;\nh.y = s2e;\nrandom u ~ normal(s2u) / subject=id nquad=4;\n",
       kPanel, mle2, {}},
      {"intercept and slope",
       "parms a 1 b 1 s1 1 s21 0 s2 1;\ny = a + u1 + (b + u2) * x;\nrandom u1 u2 ~ normal(s1 s21 s2) / subject=id;\n",
       slope.csv, {slopefit.begin(), slopefit.begin() + 5}, {}},
  };
  auto estimates = [](const Result& r, size_t count, std::vector<double>* est, std::vector<double>* ses) {
    const e2e::Table pe = e2e::table(r.out, "ParameterEstimates Random Effects 0");
    ASSERT_EQ(pe.rows.size(), count) << r.out;
    for (size_t k = 0; k < count; ++k) {
      est->push_back(pe.at(k, "Estimate"));
      ses->push_back(pe.at(k, "StdErr"));
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    w.write("panel.csv", c.csv);
    w.write("builtin.mdl", c.program + "fit y / data=panel converge=1e-9;\n");
    const Result builtin = w.run("builtin.mdl --output csv --quiet");
    ASSERT_EQ(builtin.status, 0) << builtin.err;
    std::vector<double> best, bses;
    estimates(builtin, c.want.size(), &best, &bses);
    for (const char* algorithm : {"", " activeset"}) {
      SCOPED_TRACE(std::string("optimizer=vexo") + algorithm);
      w.write("vexo.mdl", c.program + "fit y / data=panel optimizer=vexo" + algorithm + ";\n");
      std::string first;
      for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        const Result r = w.run(std::string("vexo.mdl --output csv --quiet --threads ") + threads);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<double> est, ses;
        estimates(r, c.want.size(), &est, &ses);
        ASSERT_EQ(est.size(), c.want.size());
        for (size_t k = 0; k < c.want.size(); ++k) {
          SCOPED_TRACE(k);
          const double size = std::max(1.0, std::fabs(c.want[k]));
          EXPECT_NEAR(est[k], c.want[k], 1e-5 * size);
          EXPECT_NEAR(est[k], best[k], 1e-5 * size);
          EXPECT_NEAR(ses[k], bses[k], 1e-4 * bses[k]);
          if (!c.stderrs.empty()) { EXPECT_NEAR(ses[k], c.stderrs[k], 1e-4 * c.stderrs[k]); }
        }
        if (first.empty()) first = r.out;
        else EXPECT_EQ(r.out, first);
      }
    }
  }
}

// Where the random intercept's variance has its maximum on the boundary
// (the subjects' residual means vary less than the unit noise makes them),
// the covariance restriction binds: the service stops on the boundary at
// the closed form's maximum -- the ordinary least squares line, a variance
// of 0 -- though the engine's own derivative pass steps to both sides of
// the variance, below 0 too, where the likelihood has no value.  With the
// variance held at 0 by the binding row, the line's covariance is that of
// least squares with unit error variance, (X'X)^-1.
TEST(OmbrixRandom, AVarianceOnTheBoundaryUnderTheServiceIsFound) {
  const char* const csv = "id,x,y\n1,1,2.2\n1,2,2.9\n1,3,4.1\n2,1,1.9\n2,2,3.2\n3,1,2.1\n3,2,2.8\n3,3,4.2\n4,1,1.8\n4,2,3.1\n";
  // the closed form's maximum: least squares (a, b) at t = 0, and the
  // profile rising from t = 0
  double sx = 0, sy = 0, sxx = 0, sxy = 0, count = 0;
  for (auto [x, y] : std::vector<std::pair<double, double>>{
           {1, 2.2}, {2, 2.9}, {3, 4.1}, {1, 1.9}, {2, 3.2}, {1, 2.1}, {2, 2.8}, {3, 4.2}, {1, 1.8}, {2, 3.1}}) {
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
    count += 1;
  }
  const double b = (count * sxy - sx * sy) / (count * sxx - sx * sx), a = (sy - b * sx) / count;
  const double det = count * sxx - sx * sx, sea = std::sqrt(sxx / det), seb = std::sqrt(count / det);
  for (const char* algorithm : {"", " activeset"}) {
    SCOPED_TRACE(std::string("optimizer=vexo") + algorithm);
    const e2e::Table pe = fitestimates(
        csv, std::string(kRandomModel) + "random u ~ normal(s2u) / subject=id nquad=3;\nfit y / data=panel optimizer=vexo" +
                 algorithm + ";\n");
    ASSERT_GE(pe.rows.size(), 3u);
    EXPECT_NEAR(pe.at(0, "Estimate"), a, 1e-6 * std::fabs(a));
    EXPECT_NEAR(pe.at(1, "Estimate"), b, 1e-6 * std::fabs(b));
    EXPECT_GE(pe.at(2, "Estimate"), 0.0);
    EXPECT_LT(pe.at(2, "Estimate"), 1e-6);
    EXPECT_NEAR(pe.at(0, "StdErr"), sea, 1e-6 * sea);
    EXPECT_NEAR(pe.at(1, "StdErr"), seb, 1e-6 * seb);
  }
}

// A panel of many subjects of 3 to 13 observations each (x, y by subject),
// long enough that the dealing of its rows over several tasks falls inside
// subjects, and its CSV text (values written to round-trip).
struct LongPanel {
  std::vector<std::vector<std::pair<double, double>>> subjects;
  std::string csv;
  int64_t nobs = 0;
};

LongPanel longpanel(int nsubjects, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> n01;
  std::uniform_int_distribution<int> size(3, 13);
  LongPanel p;
  p.csv = "id,x,y\n";
  char line[128];
  for (int s = 0; s < nsubjects; ++s) {
    const double u = 0.8 * n01(gen);
    std::vector<std::pair<double, double>> rows;
    for (int k = size(gen); k > 0; --k) {
      const double x = n01(gen), y = 1.0 + 0.5 * x + u + n01(gen);
      std::snprintf(line, sizeof line, "%d,%.17g,%.17g\n", s + 1, x, y);
      p.csv += line;
      rows.emplace_back(std::strtod(std::strchr(line, ',') + 1, nullptr), std::strtod(std::strrchr(line, ',') + 1, nullptr));
      ++p.nobs;
    }
    p.subjects.push_back(std::move(rows));
  }
  return p;
}

// The normal marginal likelihood of y = a + b x + u + e, u ~ N(0, s2u),
// e ~ N(0, s2e), profiled on lambda = s2u / s2e: per subject the covariance
// is s2e (I + lambda 11'), whose inverse is (I - k 11') / s2e with
// k = lambda / (1 + n lambda) and whose determinant is s2e^n (1 + n lambda).
// For a given lambda, (a, b) is the generalized least-squares estimate and
// s2e = Q / N, Q the generalized residual sum of squares; -log L is then
// 0.5 (N log 2 pi + N log s2e + sum log(1 + n lambda) + N).
struct ProfilePoint {
  double a, b, s2u, s2e, negll;
};

ProfilePoint profileat(const LongPanel& p, double lambda) {
  double m00 = 0, m01 = 0, m11 = 0, c0 = 0, c1 = 0;
  for (const auto& s : p.subjects) {
    const double n = double(s.size()), k = lambda / (1 + n * lambda);
    double sx = 0, sy = 0;
    for (auto [x, y] : s) {
      m01 += x;
      m11 += x * x;
      c0 += y;
      c1 += x * y;
      sx += x;
      sy += y;
    }
    m00 += n - k * n * n;
    m01 -= k * n * sx;
    m11 -= k * sx * sx;
    c0 -= k * n * sy;
    c1 -= k * sx * sy;
  }
  const double det = m00 * m11 - m01 * m01;
  const double a = (m11 * c0 - m01 * c1) / det, b = (m00 * c1 - m01 * c0) / det;
  double q = 0, logdet = 0;
  for (const auto& s : p.subjects) {
    const double n = double(s.size()), k = lambda / (1 + n * lambda);
    double sr = 0, srr = 0;
    for (auto [x, y] : s) {
      const double r = y - a - b * x;
      sr += r;
      srr += r * r;
    }
    q += srr - k * sr * sr;
    logdet += std::log(1 + n * lambda);
  }
  const double nobs = double(p.nobs), s2e = q / nobs;
  const double negll = 0.5 * (nobs * std::log(2 * std::acos(-1.0)) + nobs * std::log(s2e) + logdet + nobs);
  return {a, b, lambda * s2e, s2e, negll};
}

ProfilePoint profileoptimum(const LongPanel& p) {
  const double lambda = golden([&](double l) { return profileat(p, l).negll; }, 1e-6, 20.0);
  return profileat(p, lambda);
}

const char* const kLongModel =
    "parms a 1 b 1 s2u 0.5 s2e 0.5;\ny = a + u + b * x;\nh.y = s2e;\nrandom u ~ normal(s2u) / subject=id;\n";

double negllof(const Result& r) {
  for (const auto& row : e2e::table(r.out, "ConvCrit Random Effects 0").rows)
    if (row.at(0) == "Negative Log Likelihood") return std::stod(row.at(1));
  return NAN;
}

// Subjects dealt over several tasks stay whole: the fit is the closed
// form's optimum, and its estimates and objective have the same bits at
// every thread count.
TEST(OmbrixRandom, SubjectsDealtOverTasksGiveTheSameBitsAsOneTask) {
  const LongPanel panel = longpanel(220, 20261216);
  const ProfilePoint best = profileoptimum(panel);
  const double want[] = {best.a, best.b, best.s2u, best.s2e};
  std::vector<std::vector<std::string>> first;
  std::string firstnegll;
  for (const char* threads : {"1", "3", "4"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    Workspace w;
    w.write("panel.csv", panel.csv);
    w.write("p.mdl", std::string(kLongModel) + "fit y / data=panel converge=1e-9;\n");
    const Result r = w.run(std::string("p.mdl --output csv --verbose --threads ") + threads);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(std::string("runs as ") + threads + (std::string(threads) == "1" ? " task." : " tasks.")),
              std::string::npos)
        << r.err;
    const e2e::Table pe = e2e::table(r.out, "ParameterEstimates Random Effects 0");
    ASSERT_EQ(pe.rows.size(), 4u) << r.out;
    for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(pe.at(k, "Estimate"), want[k], 1e-6 * std::fabs(want[k])) << k;
    EXPECT_NEAR(negllof(r), best.negll, 1e-10 * best.negll);
    std::string negll;
    for (const auto& row : e2e::table(r.out, "ConvCrit Random Effects 0").rows)
      if (row.at(0) == "Negative Log Likelihood") negll = row.at(1);
    if (first.empty()) {
      first = pe.rows;
      firstnegll = negll;
    } else {
      EXPECT_EQ(pe.rows, first);
      EXPECT_EQ(negll, firstnegll);
    }
  }
}

// Rows with a missing response or a missing regressor leave the fit at
// every thread count: the counts are those of the file, the fit is the
// closed form's optimum over the rows left, and the results have the same
// bits whatever the number of tasks the subjects are dealt over.
TEST(OmbrixRandom, MissingRowsAreCountedAlikeOverEveryNumberOfTasks) {
  const LongPanel full = longpanel(150, 20261217);
  // Blank the response of every 11th row and the regressor of every 13th;
  // the closed form takes the rows left.
  LongPanel kept;
  std::string csv = "id,x,y\n";
  int64_t row = 0, missing = 0;
  for (size_t s = 0; s < full.subjects.size(); ++s) {
    std::vector<std::pair<double, double>> rows;
    for (const auto& [x, y] : full.subjects[s]) {
      ++row;
      const bool noy = row % 11 == 0, nox = row % 13 == 0;
      char xs[32] = ".", ys[32] = ".", line[96];
      if (!nox) std::snprintf(xs, sizeof xs, "%.17g", x);
      if (!noy) std::snprintf(ys, sizeof ys, "%.17g", y);
      std::snprintf(line, sizeof line, "%zu,%s,%s\n", s + 1, xs, ys);
      csv += line;
      if (noy || nox) {
        ++missing;
        continue;
      }
      rows.emplace_back(x, y);
      ++kept.nobs;
    }
    if (!rows.empty()) kept.subjects.push_back(std::move(rows));
  }
  ASSERT_GT(missing, 20);
  const ProfilePoint best = profileoptimum(kept);
  const double want[] = {best.a, best.b, best.s2u, best.s2e};
  std::vector<std::vector<std::string>> first, firstcounts;
  for (const char* threads : {"1", "3", "4"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    Workspace w;
    w.write("panel.csv", csv);
    w.write("p.mdl", std::string(kLongModel) + "fit y / data=panel converge=1e-9;\n");
    const Result r = w.run(std::string("p.mdl --output csv --quiet --threads ") + threads);
    ASSERT_EQ(r.status, 0) << r.err;
    const e2e::Table counts = e2e::table(r.out, "EstSummaryStats Random Effects 0");
    std::map<std::string, std::string> value;
    for (const auto& rec : counts.rows) value[rec.at(0)] = rec.at(1);
    EXPECT_EQ(value["Observations Used"], std::to_string(kept.nobs)) << r.out;
    EXPECT_EQ(value["Observations Missing"], std::to_string(missing)) << r.out;
    const e2e::Table pe = e2e::table(r.out, "ParameterEstimates Random Effects 0");
    ASSERT_EQ(pe.rows.size(), 4u) << r.out;
    for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(pe.at(k, "Estimate"), want[k], 1e-6 * std::fabs(want[k])) << k;
    EXPECT_NEAR(negllof(r), best.negll, 1e-10 * best.negll);
    if (first.empty()) {
      first = pe.rows;
      firstcounts = counts.rows;
    } else {
      EXPECT_EQ(pe.rows, first);
      EXPECT_EQ(counts.rows, firstcounts);
    }
  }
}

// At the default criterion the fit stops where the relative measure
// R = sqrt(d'g / |f|) of its Newton step d falls below 0.001: on a nearly
// quadratic objective the step would lower f by d'g / 2, so the objective
// is above the closed form's optimum by about 0.5e-6 |f| at most.
TEST(OmbrixRandom, DefaultCriterionStopsWithinTheRelativeMeasureOfTheOptimum) {
  const LongPanel panel = longpanel(220, 20261216);
  const ProfilePoint best = profileoptimum(panel);
  Workspace w;
  w.write("panel.csv", panel.csv);
  w.write("p.mdl", std::string(kLongModel) + "fit y / data=panel;\n");
  const Result r = w.run("p.mdl --output csv --quiet --threads 4");
  ASSERT_EQ(r.status, 0) << r.err;
  const double f = negllof(r);
  EXPECT_GE(f, best.negll - 1e-10 * best.negll);
  EXPECT_LE(f - best.negll, 1.5 * 0.5 * 1e-6 * std::fabs(f));
  double relative = NAN;
  for (const auto& row : e2e::table(r.out, "ConvCrit Random Effects 0").rows)
    if (row.at(0) == "Relative Objective Decrease") relative = std::stod(row.at(1));
  EXPECT_LT(relative, 1e-3);
  // The measure is the step's predicted decrease relative to |f|.
  EXPECT_NEAR(f - best.negll, 0.5 * relative * relative * std::fabs(f), 0.1 * 0.5 * relative * relative * std::fabs(f) + 1e-9 * f);
}

// A likelihood that cannot be evaluated where the fit starts is named, the
// run fails and writes nothing.
TEST(OmbrixRandom, UnusableStartIsNamedAndNothingIsWritten) {
  struct Case {
    const char* program;
    const char* text;
  };
  const Case cases[] = {
      {"parms a 1 b 1 s2u -0.5;\ny = a + u + b * x;\nrandom u ~ normal(s2u) / subject=id;\n",
       "the covariance matrix of the random effects is not positive definite"},
      {"parms a 1 b 1 s1 1 s21 2 s2 1;\ny = a + u1 + (b + u2) * x;\nrandom u1 u2 ~ normal(s1 s21 s2) / subject=id;\n",
       "the covariance matrix of the random effects is not positive definite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Workspace w;
    w.write("panel.csv", kPanel);
    w.write("p.mdl", std::string(c.program) + "fit y / data=panel outest=est;\n");
    const Result r = w.run("p.mdl");
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(w.dir / "est.csv"));
  }
}

// The same program without RANDOM fits: the random-effects fields alone
// make the difference.
TEST(OmbrixRandom, WithoutRandomTheSameProgramFits) {
  Workspace w;
  w.write("panel.csv", kPanel);
  w.write("p.mdl", "parms a 1 b 1;\ny = a + b * x;\nfit y / data=panel outest=est;\n");
  const Result r = w.run("p.mdl --quiet");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(w.dir / "est.csv"));
}

// With PRINTALL a deleted observation is noted by every pass over the data,
// and the random-effects stage walks the data subject by subject in passes
// of its own: each of them notes it too, once (not once per walk of the
// subject's mode search and grid).  So every deleted observation is noted
// equally often, at least once per iteration of the stage, and no other is.
// (The subject walk skipped the note: only the plain pass after the fit
// noted them, once each.)
TEST(OmbrixRandom, DeletedObservationsAreNotedByTheSubjectWalk) {
  Workspace w;
  w.write("panel.csv", kPanel);
  for (const char* printall : {" printall", ""}) {
    SCOPED_TRACE(printall);
    w.write("p.mdl", std::string(kRandomModel) + "if x > 2.5 then delete;\nrandom u ~ normal(s2u) / subject=id;\n" +
                         "fit y / data=panel" + printall + ";\n");
    const Result r = w.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, int> notes;  // by observation
    const std::string lead = "NOTE: DELETE at observation ";
    for (size_t at = r.err.find(lead); at != std::string::npos; at = r.err.find(lead, at + 1))
      ++notes[r.err.substr(at + lead.size(), r.err.find(' ', at + lead.size()) - at - lead.size())];
    if (*printall == 0) {
      EXPECT_TRUE(notes.empty()) << r.err;
      continue;
    }
    double iterations = 0;
    for (const auto& row : e2e::table(r.out, "MinSummary Random Effects 0").rows)
      if (row.at(0) == "Iterations") iterations = std::stod(row.at(1));
    ASSERT_GE(iterations, 2.0) << r.out;
    ASSERT_EQ(notes.size(), 2u) << r.err;  // observations 3 and 8 (x = 3)
    EXPECT_EQ(notes["3"], notes["8"]) << r.err;
    EXPECT_GE(notes["3"], iterations) << r.err;
  }
}

// The Convergence Criteria show two relative changes of the parameters
// (|change| / (|value| + 1e-6), the value where the step starts), named by
// the parameter that has the largest: of the last step taken and of the
// next step the optimizer would take.  So the last step's measure after k
// iterations is the next step's after k - 1, and, the Gauss steps being
// taken whole, the relative change of the estimates printed after k - 1 and
// k iterations.  (The two were labelled "Largest Parameter Change" and
// "Largest Relative Change", as if one step's absolute and relative change,
// and printed values that no one step could have.)
TEST(OmbrixRandom, TheConvergenceCriteriaShowTheLastAndTheNextStep) {
  struct Run {
    std::map<std::string, double> estimates;
    std::string lastparm, nextparm;
    double last = NAN, next = NAN;
  };
  auto run = [](int maxiter) {
    Workspace w;
    w.write("panel.csv", kPanel);
    w.write("p.mdl", std::string(kRandomModel) + "random u ~ normal(s2u) / subject=id;\nfit y / data=panel maxiter=" +
                         std::to_string(maxiter) + ";\n");
    const Result r = w.run("p.mdl --output csv --quiet");
    Run out;
    for (const auto& row : e2e::table(r.out, "ParameterEstimates Random Effects 0").rows)
      out.estimates[row.at(0)] = std::stod(row.at(1));
    const std::string last = "Largest Relative Change of the Last Step (", next = "Largest Relative Change of the Next Step (";
    for (const auto& row : e2e::table(r.out, "ConvCrit Random Effects 0").rows) {
      if (row.at(0).rfind(last, 0) == 0) {
        out.lastparm = row.at(0).substr(last.size(), row.at(0).size() - last.size() - 1);
        out.last = std::stod(row.at(1));
      } else if (row.at(0).rfind(next, 0) == 0) {
        out.nextparm = row.at(0).substr(next.size(), row.at(0).size() - next.size() - 1);
        out.next = std::stod(row.at(1));
      }
    }
    return out;
  };
  for (int k : {2, 3}) {
    SCOPED_TRACE(k);
    const Run before = run(k - 1), after = run(k);
    ASSERT_FALSE(after.lastparm.empty());
    EXPECT_EQ(after.lastparm, before.nextparm);
    EXPECT_NEAR(after.last, before.next, 1e-12 * before.next);
    double largest = 0.0;
    std::string which;
    for (const auto& [name, x] : before.estimates) {
      const double change = std::fabs(after.estimates.at(name) - x) / (std::fabs(x) + 1e-6);
      if (change > largest) largest = change, which = name;
    }
    EXPECT_EQ(after.lastparm, which);
    EXPECT_NEAR(after.last, largest, 1e-9 * largest);
  }
}

TEST(OmbrixRandom, BadRandomStatementsStopBeforeAnythingRuns) {
  struct Case {
    const char* statement;
    const char* text;
  };
  const Case cases[] = {
      {"random u ~ normal(s2u);", "p.mdl:3:1: RANDOM needs SUBJECT="},
      {"random u ~ normal(s2u, b) / subject=id;", "p.mdl:3:18: RANDOM: 1 random effect needs 1 covariance parameter"},
      {"random v ~ normal(s2u) / subject=id;", "p.mdl:3:8: RANDOM: the random effect V is not a symbol"},
      {"random u ~ normal(s2u) / subject=firm;", "p.mdl:3:34: the SUBJECT variable FIRM is not a variable of"},
      {"random u ~ normal(s2u) / subject=id nquad=100;", "p.mdl:3:37: NQUAD= needs a whole number from 1 to 64"},
      {"parms u 0;\nrandom u ~ normal(s2u) / subject=id;",
       "p.mdl:4:8: RANDOM: the random effect U is also a parameter (PARMS, line 3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    Workspace w;
    w.write("panel.csv", kPanel);
    w.write("p.mdl", std::string(kRandomModel) + c.statement + "\nfit y / data=panel outest=est;\n");
    const Result r = w.run("p.mdl");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_FALSE(fs::exists(w.dir / "est.csv"));
  }
}

// The note on the task count agrees with the count: "1 task", "3 tasks".
TEST(OmbrixRandom, TaskCountNoteAgreesWithTheCount) {
  struct Case {
    const char* statement;
    const char* threads;
    const char* note;
  };
  const Case cases[] = {
      {"fit y / data=panel;", "1", "NOTE: The estimation runs as 1 task.\n"},
      {"fit y / data=panel;", "3", "NOTE: The estimation runs as 3 tasks.\n"},
      {"solve y / data=one;", "1", "NOTE: The solve runs as 1 task.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.statement) + " threads " + c.threads);
    Workspace w;
    w.write("panel.csv", kPanel);
    w.write("one.csv", "x,y\n1,2\n");
    w.write("p.mdl", std::string("parms a 1 b 1;\ny = a + b * x;\n") + c.statement + "\n");
    const Result r = w.run(std::string("p.mdl --verbose --threads ") + c.threads);
    EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("1 tasks"), std::string::npos) << r.err;
  }
}

}  // namespace

namespace {

TEST(RandomEffectsCommand, DegreesOfFreedomOfATwoEquationFit) {
  // The DF of a parameter is n less the mean ModelDF of the equations that
  // use it.  In a random-effects fit of m equations and p parameters in all,
  // a parameter of the effects' covariance counts p for each of the m
  // equations (n - p/m); every other parameter adds the number q of those
  // parameters to the ModelDF of its equations; a residual variance, which
  // stands in no mean equation, counts for every equation (n - q/m).
  std::mt19937_64 gen(7575);
  std::normal_distribution<double> normal;
  std::ostringstream csv;
  csv << "id,x,y1,y2\n";
  int n = 0;
  for (int s = 1; s <= 12; ++s) {
    const double u1 = 0.8 * normal(gen), u2 = 0.5 * u1 + 0.6 * normal(gen);
    for (int k = 0; k < 5 + s % 3; ++k, ++n) {
      const double x = 0.5 * k + 0.1 * s;
      csv << s << ',' << x << ',' << 1.0 + 0.3 * x + u1 + 0.5 * normal(gen) << ','
          << -1.0 + 0.25 * x + u2 + 0.4 * normal(gen) << '\n';
    }
  }
  Workspace w;
  w.write("me.csv", csv.str());
  w.write("p.mdl",
          "parms a1 1 b1 0.3 a2 -1 b2 0.25 s1 0.25 s2 0.16 s11 0.6 s21 0.3 s22 0.5;\n"
          "y1 = a1 + b1*x + u1; h.y1 = s1;\ny2 = a2 + b2*x + u2; h.y2 = s2;\n"
          "random u1 u2 ~ normal(s11 s21 s22) / subject=id;\nfit y1 y2 / data=me;\n");
  const Result r = w.run("p.mdl --output csv --quiet");
  ASSERT_EQ(r.status, 0) << r.err;
  const e2e::Table t = e2e::table(r.out, "ParameterEstimates Random Effects 0");
  ASSERT_EQ(t.rows.size(), 9u);
  const double p = 9, m = 2, q = 3;
  const std::map<std::string, double> want = {
      {"A1", n - (2 + q)},  {"B1", n - (2 + q)},  {"A2", n - (2 + q)},
      {"B2", n - (2 + q)},  {"S1", n - q / m},    {"S2", n - q / m},
      {"S11", n - p / m},   {"S21", n - p / m},   {"S22", n - p / m}};
  for (size_t i = 0; i < t.rows.size(); ++i) {
    SCOPED_TRACE(t.rows[i][0]);
    ASSERT_TRUE(want.count(t.rows[i][0]));
    EXPECT_EQ(t.at(i, "DF"), want.at(t.rows[i][0]));
  }
}

}  // namespace
