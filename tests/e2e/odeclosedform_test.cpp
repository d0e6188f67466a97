// Differential equations and Monte Carlo replications from the command line,
// against numbers computed here: closed forms of the integrated states (a
// matrix exponential by scaling and squaring for a linear pair, the exact
// solution of a linear equation under a piecewise-linear input), fits of the
// closed form by Gauss-Newton, and the moments of the replications against
// those of the distributions they are drawn from.
#include "e2e.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Vec = std::vector<double>;
using Mat = std::vector<Vec>;
using e2e::cell;

using e2e::Noise;

// The prediction of observation i at parameters theta.
using OdeclosedformModel = std::function<double(const Vec& theta, size_t i)>;

struct OdeclosedformFit {
  Vec theta;
  double sse;
};

// Gauss-Newton over the observations `used`, the Jacobian by central
// differences.
OdeclosedformFit gaussnewton(const OdeclosedformModel& f, Vec theta, const std::vector<size_t>& used, const Vec& y) {
  const size_t p = theta.size();
  for (int it = 0; it < 100; ++it) {
    Mat m(p, Vec(p + 1, 0.0));
    for (size_t i : used) {
      Vec g(p);
      for (size_t j = 0; j < p; ++j) {
        const double h = 1e-6 * std::max(1.0, std::fabs(theta[j]));
        Vec up = theta, down = theta;
        up[j] += h;
        down[j] -= h;
        g[j] = (f(up, i) - f(down, i)) / (2 * h);
      }
      const double r = y[i] - f(theta, i);
      for (size_t a = 0; a < p; ++a) {
        for (size_t b = 0; b < p; ++b) m[a][b] += g[a] * g[b];
        m[a][p] += g[a] * r;
      }
    }
    e2e::gaussjordan(m);
    for (size_t a = 0; a < p; ++a) theta[a] += m[a][p];
  }
  OdeclosedformFit out{theta, 0.0};
  for (size_t i : used) out.sse += std::pow(y[i] - f(theta, i), 2);
  return out;
}

// The value of the row of table `title` whose first cell is `label`.
double odeclosedformlabelled(const std::string& out, const std::string& title, const std::string& label) {
  const e2e::Table t = e2e::table(out, title);
  for (const auto& row : t.rows)
    if (!row.empty() && row[0] == label && row.size() > 1) return std::stod(row[1]);
  ADD_FAILURE() << "no " << label << " in " << title << "\n" << out;
  return NAN;
}

using e2e::number;

// exp(A t) of a 2 x 2 matrix by scaling and squaring of its Taylor series.
Mat expm2(const Mat& a, double t) {
  Mat m = {{a[0][0] * t, a[0][1] * t}, {a[1][0] * t, a[1][1] * t}};
  int squarings = 0;
  while (std::fabs(m[0][0]) + std::fabs(m[0][1]) + std::fabs(m[1][0]) + std::fabs(m[1][1]) > 0.1) {
    for (Vec& r : m)
      for (double& v : r) v /= 2;
    ++squarings;
  }
  Mat e = {{1, 0}, {0, 1}}, term = e;
  for (int k = 1; k < 25; ++k) {
    term = e2e::mul(term, m);
    for (Vec& r : term)
      for (double& v : r) v /= k;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) e[i][j] += term[i][j];
  }
  for (int s = 0; s < squarings; ++s) e = e2e::mul(e, e);
  return e;
}

// ---------------------------------------------------------------------------
// Fitting
// ---------------------------------------------------------------------------

// A row whose dependent value is missing is no observation of the fit: the
// state is still integrated across it (the time steps stay uneven), and the
// estimate, the sum of squares and the counts are those of the closed form
// over the rows that have a value.  Every evaluation of the model within an
// observation must see the data's missing value, not the prediction the
// evaluation before stored into the variable.
TEST(OdeClosedForm, RowsWithAMissingDependentAreLeftOutOfTheFit) {
  const Vec times = {0, 0.3, 0.7, 1.0, 1.6, 2.2, 2.5, 3.1, 4, 4.1, 5.2, 7, 8.3, 9.5};
  const std::vector<bool> missing = {false, false, false, true, false, true, false,
                                     false, false, true, false, false, true, false};
  Noise noise{4242};
  Vec y(times.size());
  std::string data = "time,c,y\n";
  std::vector<size_t> used;
  for (size_t i = 0; i < times.size(); ++i) {
    y[i] = 3.0 * std::exp(-0.45 * times[i]) + 0.03 * noise.normal();
    data += number(times[i]) + (i == 0 ? ",3," : ",,") + (missing[i] ? "" : number(y[i])) + "\n";
    if (!missing[i]) used.push_back(i);
  }
  const OdeclosedformModel closed = [&](const Vec& th, size_t i) { return 3.0 * std::exp(-th[0] * times[i]); };
  const OdeclosedformFit want = gaussnewton(closed, {0.2}, used, y);

  e2e::Workspace ws;
  ws.write("d.csv", data);
  ws.write("p.mdl", "parms k 0.2;\ndert.c = -k * c;\ny = c;\nfit y / data=d;\n");
  const e2e::Result r = ws.run("p.mdl --output csv");
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  // the default convergence criterion stops within about 1e-5 of the
  // minimum; the sum of squares is flat there
  EXPECT_NEAR(cell(r.out, "K", 1), want.theta[0], 1e-4 * want.theta[0]);
  EXPECT_NEAR(cell(r.out, "Y", 3), want.sse, 1e-6 * want.sse);
  const std::string counts = "EstSummaryStats OLS 0";
  EXPECT_EQ(odeclosedformlabelled(r.out, counts, "Observations Used"), static_cast<double>(used.size()));
  EXPECT_EQ(odeclosedformlabelled(r.out, counts, "Observations Missing"), static_cast<double>(times.size() - used.size()));
}

// A lag of the dependent variable reads its data value in a fit, with or
// without differential equations: w = c + 0.5 lag(w) with c = 2 e^(-k t)
// fits as w = 2 e^(-k t) + 0.5 w_(t-1) with w_(t-1) from the data.  (The
// repeated evaluations of an integration pushed their own prediction into
// the lag.)
TEST(OdeClosedForm, ALagOfTheDependentReadsTheDataInAnIntegratedFit) {
  const Vec times = {0, 0.5, 1.5, 2, 3.5, 4.2, 5, 6.6, 7};
  Noise noise{99};
  Vec w(times.size());
  w[0] = 1.0;
  std::string data = "time,c,w\n";
  for (size_t i = 0; i < times.size(); ++i) {
    if (i > 0) w[i] = 2.0 * std::exp(-0.35 * times[i]) + 0.5 * w[i - 1] + 0.05 * noise.normal();
    data += number(times[i]) + (i == 0 ? ",2," : ",,") + number(w[i]) + "\n";
  }
  std::vector<size_t> used;
  for (size_t i = 1; i < times.size(); ++i) used.push_back(i);
  const OdeclosedformModel closed = [&](const Vec& th, size_t i) { return 2.0 * std::exp(-th[0] * times[i]) + 0.5 * w[i - 1]; };
  const OdeclosedformFit want = gaussnewton(closed, {0.3}, used, w);

  struct Case {
    const char* name;
    const char* program;
  };
  const Case cases[] = {
      {"integrated", "parms k 0.3;\ndert.c = -k * c;\nw = c + 0.5 * lag(w);\nfit w / data=d;\n"},
      {"closed form", "parms k 0.3;\nw = 2 * exp(-k * time) + 0.5 * lag(w);\nfit w / data=d;\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Workspace ws;
    ws.write("d.csv", data);
    ws.write("p.mdl", c.program);
    const e2e::Result r = ws.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NEAR(cell(r.out, "K", 1), want.theta[0], 1e-4 * want.theta[0]);
    EXPECT_NEAR(cell(r.out, "W", 3), want.sse, 1e-6 * want.sse);
  }
}

// ---------------------------------------------------------------------------
// Solving
// ---------------------------------------------------------------------------

// Paths of solved differential equations at uneven TIME steps against
// closed forms: a coupled linear pair x' = A x (x(t) = exp(A t) x0), a
// lightly damped oscillation over some thirty periods (the same closed form,
// whose error a whole series accumulates), and a decay driven by an input
// that the data give at the observations and that runs linearly between
// them (c' = u(t) - k c, solved exactly on each interval).  The integration
// holds a series to about a thousand times its tolerance, 1e-12 at SOLVE's
// default CONVERGE=.
TEST(OdeClosedForm, SolvedPathsOfALinearPairAndAnInterpolatedInput) {
  const Vec times = {0, 0.2, 0.5, 1.3, 2.0, 2.05, 4.0, 6.5};
  const Vec input = {1, 3, 2, 5, 0, 1, 4, 2};
  struct Case {
    std::string name, program, data;
    std::map<std::string, Vec> want;
    Vec times;
  };
  std::vector<Case> cases;
  const auto pair = [&](const std::string& name, const Mat& a, const Vec& start, const Vec& at) {
    Case c{name, "dert.a = " + number(a[0][0]) + " * a + " + number(a[0][1]) + " * b;\ndert.b = " + number(a[1][0]) +
                     " * a + " + number(a[1][1]) + " * b;\nya = a;\nyb = b;\nsolve ya yb / data=d out=o;\n",
           "time,a,b\n", {}, at};
    for (size_t i = 0; i < at.size(); ++i) {
      c.data += number(at[i]) + (i == 0 ? "," + number(start[0]) + "," + number(start[1]) + "\n" : ",,\n");
      const Vec x = e2e::mulv(expm2(a, at[i]), start);
      c.want["YA"].push_back(x[0]);
      c.want["YB"].push_back(x[1]);
    }
    cases.push_back(c);
  };
  pair("linear pair", {{-0.5, 0.3}, {0.2, -0.8}}, {1.0, 2.0}, times);
  {
    Vec at = {0, 0.5};
    for (int i = 1; i <= 59; ++i) at.push_back(0.5 + (100.0 - 0.5) * i / 59.0);
    pair("oscillation", {{-0.01, 2.0}, {-2.0, -0.01}}, {1.0, 1.0}, at);
  }
  {
    const double k = 0.7;
    Case c{"interpolated input", "parms k 0.7;\ndert.c = u - k * c;\nyc = c;\nsolve yc / data=d out=o;\n",
           "time,c,u\n", {}, times};
    double x = 1.0;
    for (size_t i = 0; i < times.size(); ++i) {
      c.data += number(times[i]) + (i == 0 ? ",1," : ",,") + number(input[i]) + "\n";
      if (i > 0) {
        // c' = u0 + s t - k c on the interval: particular solution
        // u0/k - s/k^2 + s t/k
        const double h = times[i] - times[i - 1], slope = (input[i] - input[i - 1]) / h;
        const double p0 = input[i - 1] / k - slope / (k * k), ph = p0 + slope * h / k;
        x = ph + (x - p0) * std::exp(-k * h);
      }
      c.want["YC"].push_back(x);
    }
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Workspace ws;
    ws.write("d.csv", c.data);
    ws.write("p.mdl", c.program);
    const e2e::Result r = ws.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto out = e2e::readcsv(ws.dir / "o.csv");
    for (const auto& [name, want] : c.want) {
      ASSERT_EQ(out.at(name).size(), want.size()) << name;
      for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(out.at(name)[i], want[i], 1e-8 * std::max(1.0, std::fabs(want[i]))) << name << " at " << c.times[i];
    }
  }
}

// SOLVE at a fit's estimates predicts what the fit predicts: the two
// integrate one series of x' = A(theta) x from the first row, the fit to
// 1e-9 and SOLVE to 1e-12 at their default CONVERGE=, and a series is held
// to about a thousand times its tolerance, so the fit is within 1e-6 of
// exp(A t) x0 at the estimates (relative to values of 1 and above), and
// SOLVE within its CONVERGE=, 1e-8, which bounds the residual of yu = u.  On exact data the fit converges at its
// default CONVERGE= to the generating parameters, as far as errors of that
// size in its predictions move least-squares estimates: its objective is then
// the integration's error alone, which no step can lower further.
TEST(OdeClosedForm, SolveAtTheEstimatesPredictsWhatTheFitPredicts) {
  using System = std::function<Mat(const Vec&)>;
  struct Case {
    std::string name, parms, equations;
    System system;
    Vec truth, x0;
    double sd;  // of the noise on the data; 0: exact data
  };
  const std::vector<Case> cases = {
      {"noisy pair", "parms a 0.4 b 0.4;\n", "dert.u = -a * u + b * v;\ndert.v = 0.2 * u - 0.8 * v;\n",
       [](const Vec& t) { return Mat{{-t[0], t[1]}, {0.2, -0.8}}; }, {0.5, 0.3}, {1.0, 2.0}, 0.01},
      {"exact oscillation", "parms a -0.012 b 1.99;\n", "dert.u = a * u + b * v;\ndert.v = -b * u + a * v;\n",
       [](const Vec& t) { return Mat{{t[0], t[1]}, {-t[1], t[0]}}; }, {-0.01, 2.0}, {1.0, 1.0}, 0.0},
      {"exact decay", "parms a 0.45 b 0.25;\n", "dert.u = -a * u;\ndert.v = a * u - b * v;\n",
       [](const Vec& t) { return Mat{{-t[0], 0.0}, {t[0], -t[1]}}; }, {0.5, 0.2}, {1.0, 0.5}, 0.0},
  };
  const double accuracy = 1e-6, solveaccuracy = 1e-8;
  Vec times;
  for (int i = 0; i <= 40; ++i) times.push_back(0.5 * i);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Noise noise{2718};
    std::string data = "time,u,v,yu,yv\n";
    for (size_t i = 0; i < times.size(); ++i) {
      const Vec x = e2e::mulv(expm2(c.system(c.truth), times[i]), c.x0);
      data += number(times[i]) + (i == 0 ? "," + number(c.x0[0]) + "," + number(c.x0[1]) + "," : ",,,") +
              number(x[0] + c.sd * noise.normal()) + "," + number(x[1] + c.sd * noise.normal()) + "\n";
    }
    e2e::Workspace ws;
    ws.write("d.csv", data);
    const std::string model = c.parms + c.equations + "yu = u;\nyv = v;\n";
    ws.write("f.mdl", model + "fit yu yv / data=d outest=e out=fo outpredict;\n");
    const e2e::Result fit = ws.run("f.mdl --output csv");
    ASSERT_EQ(fit.status, 0) << fit.err << fit.out;
    EXPECT_EQ(fit.err.find("did not converge"), std::string::npos) << fit.err;
    const std::string outest = e2e::readfile(ws.dir / "e.csv");
    EXPECT_NE(outest.find(",Converged,"), std::string::npos) << outest;
    const auto est = e2e::readcsv(ws.dir / "e.csv");
    const Vec theta = {est.at("A").at(0), est.at("B").at(0)};
    if (c.sd == 0.0) {
      // Errors e of the predictions move least-squares estimates by
      // (J'J)^-1 J'e, J the predictions' derivatives: by at most
      // sqrt((J'J)^-1_jj) |e| in parameter j.
      Mat jtj(2, Vec(3, 0.0));
      double e2 = 0.0;
      for (double t : times)
        for (size_t s = 0; s < 2; ++s) {
          Vec g(2);
          for (size_t j = 0; j < 2; ++j) {
            Vec up = c.truth, down = c.truth;
            up[j] += 1e-6;
            down[j] -= 1e-6;
            g[j] = (e2e::mulv(expm2(c.system(up), t), c.x0)[s] - e2e::mulv(expm2(c.system(down), t), c.x0)[s]) / 2e-6;
          }
          for (size_t a = 0; a < 2; ++a)
            for (size_t b = 0; b < 2; ++b) jtj[a][b] += g[a] * g[b];
          e2 += std::pow(accuracy * std::max(1.0, std::fabs(e2e::mulv(expm2(c.system(c.truth), t), c.x0)[s])), 2);
        }
      const double det = jtj[0][0] * jtj[1][1] - jtj[0][1] * jtj[1][0];
      const Vec inverse = {jtj[1][1] / det, jtj[0][0] / det};
      for (size_t j = 0; j < 2; ++j) EXPECT_NEAR(theta[j], c.truth[j], std::sqrt(inverse[j] * e2)) << j;
    }
    ws.write("s.mdl", model + "solve yu yv / data=d estdata=e out=so;\n");
    const e2e::Result solve = ws.run("s.mdl --output csv");
    ASSERT_EQ(solve.status, 0) << solve.err << solve.out;
    const auto fitted = e2e::readcsv(ws.dir / "fo.csv");
    const auto solved = e2e::readcsv(ws.dir / "so.csv");
    for (const char* name : {"YU", "YV"}) {
      SCOPED_TRACE(name);
      ASSERT_EQ(fitted.at(name).size(), times.size());
      ASSERT_EQ(solved.at(name).size(), times.size());
      for (size_t i = 0; i < times.size(); ++i) {
        const double exact = e2e::mulv(expm2(c.system(theta), times[i]), c.x0)[name[1] == 'U' ? 0 : 1];
        const double size = std::max(1.0, std::fabs(exact));
        EXPECT_NEAR(fitted.at(name)[i], exact, accuracy * size) << times[i];
        EXPECT_NEAR(solved.at(name)[i], exact, solveaccuracy * size) << times[i];
        EXPECT_NEAR(solved.at(name)[i], fitted.at(name)[i], (accuracy + solveaccuracy) * size) << times[i];
      }
    }
  }
}

// A program with a lag solves after a lead-in row, which only primes the
// lag; the differential equation's series starts there all the same, at
// the data's initial value, as a fit of the same program starts it: w =
// c + 0.5 lag(w), c = 2 e^(-k t) from the first row at TIME 0.  (The series
// started at the first solved row, where the data have no value, and the
// state stayed 0.)
TEST(OdeClosedForm, TheSeriesStartsAtTheLeadInRow) {
  const Vec times = {0, 0.5, 1.5, 2, 3.5};
  e2e::Workspace ws;
  std::string data = "time,c,w\n";
  for (size_t i = 0; i < times.size(); ++i) data += number(times[i]) + (i == 0 ? ",2,1\n" : ",,\n");
  ws.write("d.csv", data);
  ws.write("p.mdl", "parms k 0.4;\ndert.c = -k * c;\nw = c + 0.5 * lag(w);\nsolve w / data=d out=o;\n");
  const e2e::Result r = ws.run("p.mdl --output csv");
  ASSERT_EQ(r.status, 0) << r.err;
  const Vec got = e2e::readcsv(ws.dir / "o.csv").at("W");
  ASSERT_EQ(got.size(), times.size() - 1);
  double w = 1.0;
  for (size_t i = 1; i < times.size(); ++i) {
    w = 2.0 * std::exp(-0.4 * times[i]) + 0.5 * w;
    EXPECT_NEAR(got[i - 1], w, 1e-7) << times[i];
  }
}

// ---------------------------------------------------------------------------
// Monte Carlo
// ---------------------------------------------------------------------------

// The replications of the solve as columns of OUT=: values[rep][row] for
// the rows of each replication in order.
std::map<int, Vec> byreplication(const fs::path& out, const std::string& name) {
  const auto cols = e2e::readcsv(out);
  std::map<int, Vec> reps;
  const Vec& rep = cols.at("_REP_");
  const Vec& v = cols.at(name);
  for (size_t i = 0; i < rep.size(); ++i) reps[static_cast<int>(rep[i])].push_back(v[i]);
  return reps;
}

// Parameters drawn from the covariance of the estimates move an integrated
// state: c = 2 e^(-k t) with k ~ N(0.5, 0.01) is lognormal, with mean
// 2 e^(-k t + v t^2 / 2) and variance 4 e^(-2 k t) (e^(2 v t^2) - e^(v t^2)).
// Each replication's path is that of one k.
TEST(OdeClosedForm, ParameterDrawsMoveTheIntegratedStateByTheirDistribution) {
  e2e::Workspace ws;
  const Vec times = {0, 1, 2, 4};
  ws.write("d.csv", "time,c\n0,2\n1,\n2,\n4,\n");
  ws.write("est.csv", "_TYPE_,_NAME_,k\nPARMS,,0.5\nCOV,k,0.01\n");
  const int n = 4000;
  ws.write("p.mdl", "parms k 0.5;\ndert.c = -k * c;\ny = c;\nsolve y / data=d estdata=est random=" +
                        std::to_string(n) + " seed=3 out=o;\n");
  const e2e::Result r = ws.run("p.mdl --output csv");
  ASSERT_EQ(r.status, 0) << r.err;
  auto reps = byreplication(ws.dir / "o.csv", "Y");
  ASSERT_EQ(reps.size(), static_cast<size_t>(n + 1));
  for (size_t j = 0; j < times.size(); ++j) EXPECT_NEAR(reps[0].at(j), 2.0 * std::exp(-0.5 * times[j]), 1e-7);
  const double k = 0.5, v = 0.01;
  for (size_t j = 1; j < times.size(); ++j) {
    SCOPED_TRACE(times[j]);
    const double t = times[j];
    const double mean = 2.0 * std::exp(-k * t + v * t * t / 2);
    const double var = 4.0 * std::exp(-2 * k * t) * (std::exp(2 * v * t * t) - std::exp(v * t * t));
    double sum = 0, sq = 0;
    for (int rep = 1; rep <= n; ++rep) {
      const Vec& path = reps[rep];
      ASSERT_EQ(path.size(), times.size());
      // one k per replication: the path is 2 e^(-k t) throughout
      const double kr = -std::log(path[1] / 2.0);
      EXPECT_NEAR(path[j], 2.0 * std::exp(-kr * t), 1e-6) << rep;
      sum += path[j];
    }
    const double m = sum / n;
    for (int rep = 1; rep <= n; ++rep) sq += std::pow(reps[rep][j] - m, 2);
    const double s2 = sq / (n - 1);
    EXPECT_NEAR(m, mean, 4.5 * std::sqrt(var / n));
    // the variance of a sample variance is about 2 s^4 / n for so narrow a
    // lognormal; kept wide by a factor 1.5 for its skew
    EXPECT_NEAR(s2, var, 4.5 * 1.5 * var * std::sqrt(2.0 / n));
  }
}

// A dynamic solve carries each replication's own lags: y_t = 0.8 y_(t-1) +
// x + e_t with Var e = 2 from the lead-in value 5 has mean 5 and variance
// 2 (1 + 0.64 + ... + 0.64^j) at step j, and neighbouring steps covary by
// 0.8 times the earlier variance: the errors are drawn afresh at every
// observation and never shared between replications.
TEST(OdeClosedForm, DynamicReplicationsCarryTheirOwnLags) {
  e2e::Workspace ws;
  ws.write("d.csv", "x,y\n1,5\n1,5\n1,5\n1,5\n1,5\n1,5\n");
  ws.write("s.csv", "_NAME_,y\ny,2\n");
  const int n = 4000;
  ws.write("p.mdl", "y = 0.8 * lag(y) + x;\nsolve y / data=d sdata=s random=" + std::to_string(n) +
                        " seed=11 out=o;\n");
  const e2e::Result r = ws.run("p.mdl --output csv");
  ASSERT_EQ(r.status, 0) << r.err;
  auto reps = byreplication(ws.dir / "o.csv", "Y");
  ASSERT_EQ(reps.size(), static_cast<size_t>(n + 1));
  const size_t steps = 5;
  Vec mean(steps, 0.0), var(steps, 0.0);
  for (int rep = 1; rep <= n; ++rep) {
    ASSERT_EQ(reps[rep].size(), steps);
    for (size_t j = 0; j < steps; ++j) mean[j] += reps[rep][j] / n;
  }
  for (int rep = 1; rep <= n; ++rep)
    for (size_t j = 0; j < steps; ++j) var[j] += std::pow(reps[rep][j] - mean[j], 2) / (n - 1);
  double want = 0.0;
  for (size_t j = 0; j < steps; ++j) {
    SCOPED_TRACE(j);
    want = 2.0 + 0.64 * want;
    EXPECT_NEAR(reps[0][j], 5.0, 1e-9);
    EXPECT_NEAR(mean[j], 5.0, 4.5 * std::sqrt(want / n));
    EXPECT_NEAR(var[j], want, 4.5 * want * std::sqrt(2.0 / n));
    if (j + 1 < steps) {
      double cov = 0.0;
      for (int rep = 1; rep <= n; ++rep)
        cov += (reps[rep][j] - mean[j]) * (reps[rep][j + 1] - mean[j + 1]) / (n - 1);
      const double next = 2.0 + 0.64 * want;
      // Var of a sample covariance: (s_jj s_kk + s_jk^2) / n
      EXPECT_NEAR(cov, 0.8 * want, 4.5 * std::sqrt((want * next + 0.64 * want * want) / n));
    }
  }
}

// SDATA= names its equations in an order of its own and covers three of
// them: the drawn errors (solved value less its mean) have the covariance
// of the names, whatever their order in the data set.
TEST(OdeClosedForm, TheCovarianceIsMatchedToItsEquationsByName) {
  e2e::Workspace ws;
  ws.write("d.csv", "x\n1\n2\n");
  ws.write("s.csv", "_NAME_,y3,y1,y2\ny3,1,0.5,0\ny1,0.5,4,1.2\ny2,0,1.2,9\n");
  const int n = 6000;
  ws.write("p.mdl", "y1 = 1 + x;\ny2 = 2;\ny3 = 3;\nsolve y1 y2 y3 / data=d sdata=s random=" + std::to_string(n) +
                        " seed=5 out=o;\n");
  const e2e::Result r = ws.run("p.mdl --output csv");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto cols = e2e::readcsv(ws.dir / "o.csv");
  const Mat s = {{4, 1.2, 0.5}, {1.2, 9, 0}, {0.5, 0, 1}};
  Mat sum(3, Vec(3, 0.0));
  int count = 0;
  for (size_t i = 0; i < cols.at("_REP_").size(); ++i) {
    if (cols.at("_REP_")[i] == 0) continue;
    const Vec e = {cols.at("Y1")[i] - 1 - cols.at("X")[i], cols.at("Y2")[i] - 2, cols.at("Y3")[i] - 3};
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) sum[a][b] += e[a] * e[b];
    ++count;
  }
  ASSERT_EQ(count, 2 * n);
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b)
      EXPECT_NEAR(sum[a][b] / count, s[a][b], 4.5 * std::sqrt((s[a][a] * s[b][b] + s[a][b] * s[a][b]) / count))
          << a << "," << b;
}

}  // namespace
