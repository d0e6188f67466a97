// Models with differential equations fitted from the command line: the
// states are integrated from observation to observation and the parameter
// derivatives come from their integrated sensitivities.  The data are made
// here from the closed-form solution with fixed-seed noise; the oracle is a
// Gauss-Newton fit of the closed form whose Jacobian is taken by central
// finite differences, so the estimates, their standard errors and the sum of
// squares check both the integration and the sensitivities.
#include "e2e.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using e2e::readfile;
using Vec = std::vector<double>;

using e2e::cell;

using e2e::Noise;

using OdeModel = std::function<double(const Vec& theta, double t)>;

struct OdeFit {
  Vec theta, stderrs;
  double sse;
};

// Gauss-Newton on the closed form, the Jacobian by central differences.
OdeFit oracle(const OdeModel& f, Vec theta, const Vec& t, const Vec& y) {
  const size_t p = theta.size(), n = t.size();
  auto jacobian = [&](const Vec& th) {
    std::vector<Vec> jac(n, Vec(p));
    for (size_t j = 0; j < p; ++j) {
      const double h = 1e-6 * std::max(1.0, std::fabs(th[j]));
      Vec up = th, down = th;
      up[j] += h;
      down[j] -= h;
      for (size_t i = 0; i < n; ++i) jac[i][j] = (f(up, t[i]) - f(down, t[i])) / (2 * h);
    }
    return jac;
  };
  auto normal = [&](const std::vector<Vec>& jac) {
    std::vector<Vec> jtj(p, Vec(p, 0.0));
    for (size_t i = 0; i < n; ++i)
      for (size_t a = 0; a < p; ++a)
        for (size_t b = 0; b < p; ++b) jtj[a][b] += jac[i][a] * jac[i][b];
    return jtj;
  };
  for (int it = 0; it < 100; ++it) {
    const auto jac = jacobian(theta);
    std::vector<Vec> m = normal(jac);
    for (size_t a = 0; a < p; ++a) {
      double g = 0.0;
      for (size_t i = 0; i < n; ++i) g += jac[i][a] * (y[i] - f(theta, t[i]));
      m[a].push_back(g);
    }
    e2e::gaussjordan(m);
    for (size_t a = 0; a < p; ++a) theta[a] += m[a][p];
  }
  OdeFit r{theta, Vec(p), 0.0};
  for (size_t i = 0; i < n; ++i) r.sse += std::pow(y[i] - f(theta, t[i]), 2);
  const auto inv = e2e::inverse(normal(jacobian(theta)));
  const double s2 = r.sse / static_cast<double>(n - p);
  for (size_t a = 0; a < p; ++a) r.stderrs[a] = std::sqrt(s2 * inv[a][a]);
  return r;
}

struct OdeOutcome {
  int status;
  std::string out, err;
};

OdeOutcome ombrix(const fs::path& dir, const std::string& program, const std::string& args = "--output csv") {
  std::ofstream(dir / "p.mdl") << program;
  const std::string cmd = "cd '" + dir.string() + "' && " + OMBRIX_CLI + " p.mdl " + args + " >out.txt 2>err.txt";
  const int raw = std::system(cmd.c_str());
  return {e2e::exitstatus(raw), e2e::readout(dir / "out.txt"), readfile(dir / "err.txt")};
}

TEST(OdeFit, EstimatesMatchTheClosedFormFit) {
  struct Case {
    const char* name;
    const char* program;  // state C, starting from the data's first row
    double start;         // C at TIME 0
    std::vector<const char*> parms;
    Vec truth, from;
    OdeModel closed;
    double noise;
    // The sum of squares differs from the closed form's by the integration
    // error of the fitted values times the residuals: 1e-6 relative unless
    // the values and residuals are larger.
    double ssetol = 1e-6;
  };
  const Case cases[] = {
      {"decay y' = -k y", "parms k 0.3;\ndert.c = -k * c;\ny = c;\nfit y / data=d;\n", 2.0, {"K"}, {0.7}, {0.3},
       [](const Vec& th, double t) { return 2.0 * std::exp(-th[0] * t); }, 0.01},
      {"logistic growth", "parms r 1 cap 5;\ndert.c = r * c * (1 - c / cap);\ny = c;\nfit y / data=d;\n", 0.5,
       {"R", "CAP"}, {1.5, 10.0}, {1.0, 5.0},
       [](const Vec& th, double t) {
         const double e = std::exp(th[0] * t);
         return th[1] * 0.5 * e / (th[1] + 0.5 * (e - 1.0));
       },
       0.05},
      // z is read before its equation: the integrator holds z = c + 0.5 at
      // every step and carries z's sensitivity to k beside c's
      {"a dependent variable z = c + 0.5", "parms k 0.3;\ndert.c = -k * z;\nz = c + 0.5;\ny = c;\nfit y / data=d;\n", 2.0,
       {"K"}, {0.7}, {0.3}, [](const Vec& th, double t) { return 2.5 * std::exp(-th[0] * t) - 0.5; }, 0.01},
      // the observed z = a c moves with a directly: its sensitivity to a is
      // held by the algebraic equation of the sensitivity block
      {"a dependent variable z = a c, observed", "parms k 0.3 a 1;\ndert.c = -k * z;\nz = a * c;\ny = z;\nfit y / data=d;\n",
       2.0, {"K", "A"}, {0.7, 1.5}, {0.3, 1.0},
       [](const Vec& th, double t) { return th[1] * 2.0 * std::exp(-th[0] * th[1] * t); }, 0.02,
       // values up to 3 integrated to about 1e-8 relative, residuals of 0.02:
       // |dSSE| <= 2 * 25 * 0.02 * 3e-8 = 3e-8, 3e-6 of the 0.01 sum of squares
       1e-5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char tmpl[] = "/tmp/ombodeXXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    Noise noise{20261215};
    Vec t, y;
    std::ofstream data(dir / "d.csv");
    data << "time,c,y\n";
    data.precision(17);
    for (int i = 0; i <= 24; ++i) {
      t.push_back(0.4 * i);
      y.push_back(c.closed(c.truth, t.back()) + c.noise * noise.normal());
      data << t.back() << ',';
      if (i == 0) data << c.start;
      data << ',' << y.back() << '\n';
    }
    data.close();
    const OdeOutcome r = ombrix(dir, c.program);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const OdeFit want = oracle(c.closed, c.from, t, y);
    for (size_t j = 0; j < c.parms.size(); ++j) {
      SCOPED_TRACE(c.parms[j]);
      EXPECT_NEAR(cell(r.out, c.parms[j], 1), want.theta[j], 1e-6 * std::fabs(want.theta[j]));
      EXPECT_NEAR(cell(r.out, c.parms[j], 2), want.stderrs[j], 1e-5 * want.stderrs[j]);
      // and the truth is recovered within the noise
      EXPECT_NEAR(want.theta[j], c.truth[j], 4 * want.stderrs[j]);
    }
    EXPECT_NEAR(cell(r.out, "Y", 3), want.sse, c.ssetol * want.sse);
    fs::remove_all(dir);
  }
}

// A decay c0 exp(-k t) observed with normal noise at t = 0, step, ...: the
// data set d.csv in dir (time, c given at the first row only, y), and the
// times and observations as written.
struct Decay {
  double c0, k, step;
  int rows;
  double sd;
  uint64_t seed;
};
void decaydata(const fs::path& dir, const Decay& d, Vec* t, Vec* y) {
  Noise noise{d.seed};
  std::ofstream data(dir / "d.csv");
  data << "time,c,y\n";
  data.precision(17);
  for (int i = 0; i < d.rows; ++i) {
    t->push_back(d.step * i);
    y->push_back(d.c0 * std::exp(-d.k * t->back()) + d.sd * noise.normal());
    data << t->back() << ',';
    if (i == 0) data << d.c0;
    data << ',' << y->back() << '\n';
  }
}

// Several threads must not cut a series into pieces that restart from the
// initial values: the observations of a model with differential equations
// run in order as one task, and the fit is the closed form's.
TEST(OdeFit, ThreadsKeepTheSeriesWhole) {
  char tmpl[] = "/tmp/ombodeXXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  Vec t, y;
  decaydata(dir, {3.0, 0.6, 0.005, 2000, 0.02, 7}, &t, &y);
  const OdeModel closed = [](const Vec& th, double tt) { return 3.0 * std::exp(-th[0] * tt); };
  const OdeFit want = oracle(closed, {0.3}, t, y);
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    const OdeOutcome r =
        ombrix(dir, std::string("parms k 0.3;\ndert.c = -k * c;\ny = c;\nfit y / data=d threads=") + threads + ";\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NEAR(cell(r.out, "K", 1), want.theta[0], 1e-6 * want.theta[0]);
    EXPECT_NEAR(cell(r.out, "Y", 3), want.sse, 1e-6 * want.sse);
  }
  fs::remove_all(dir);
}

// A repeated TIME is an empty interval: the state keeps its value, and the
// fit is the closed form's at the times as given.  A series that starts
// (at the first row, or where TIME goes back) without a value of its state
// is an error, never a series from 0; its rows are not used.
TEST(OdeFit, RepeatedTimesAndSeriesWithoutAStart) {
  char tmpl[] = "/tmp/ombodeXXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const OdeModel closed = [](const Vec& th, double tt) { return 10.0 * std::exp(-th[0] * tt); };
  const std::string program = "parms k 0.1;\ndert.c = -k * c;\ny = c;\nfit y / data=d;\n";
  {
    std::ofstream(dir / "d.csv") << "time,c,y\n0,10,9.7\n0.5,,8.4\n0.5,,8.3\n1,,7.1\n";
    const OdeOutcome r = ombrix(dir, program);
    ASSERT_EQ(r.status, 0) << r.err;
    const OdeFit want = oracle(closed, {0.1}, {0, 0.5, 0.5, 1}, {9.7, 8.4, 8.3, 7.1});
    EXPECT_NEAR(want.theta[0], 0.35, 1e-5);
    // at the default criterion the estimate is within 1e-5 of the optimum
    EXPECT_NEAR(cell(r.out, "K", 1), want.theta[0], 1e-5 * want.theta[0]);
    EXPECT_NEAR(cell(r.out, "Y", 3), want.sse, 1e-6 * want.sse);
  }
  {
    // TIME goes back to 0.5 where C has no value: only rows 1 and 2 are
    // the series of C(0) = 10, and row 2 alone fixes K
    std::ofstream(dir / "d.csv") << "time,c,y\n0,10,9.7\n1,,6.994\n0.5,,8.3\n2,,5.1\n";
    const OdeOutcome r = ombrix(dir, program);
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_NE(r.err.find("ERROR: The state C has no value where its series starts (TIME = 0.5, observation 3)"),
              std::string::npos)
        << r.err;
    EXPECT_NEAR(cell(r.out, "K", 1), -std::log(0.6994), 1e-6);
  }
  fs::remove_all(dir);
}

// A tight CONVERGE= is met: the integration is made accurate enough for the
// criterion, and the estimate is the closed form's least-squares one to
// many more digits than at the default criterion.
TEST(OdeFit, ATightCriterionConvergesToTheClosedFormFit) {
  char tmpl[] = "/tmp/ombodeXXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  Vec t, y;
  decaydata(dir, {2.0, 0.7, 0.4, 25, 0.01, 20270101}, &t, &y);
  const OdeModel closed = [](const Vec& th, double tt) { return 2.0 * std::exp(-th[0] * tt); };
  const OdeFit want = oracle(closed, {0.1}, t, y);
  for (const char* criterion : {"1e-7", "1e-8"}) {
    SCOPED_TRACE(criterion);
    const OdeOutcome r = ombrix(dir, std::string("parms k 0.1;\ndert.c = -k * c;\ny = c;\nfit y / data=d converge=") +
                                      criterion + ";\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NEAR(cell(r.out, "K", 1), want.theta[0], 1e-8 * want.theta[0]);
    EXPECT_NEAR(cell(r.out, "Y", 3), want.sse, 1e-8 * want.sse);
  }
  fs::remove_all(dir);
}

// Two states in a chain, a -> b -> (out), observed through b: a tight
// criterion is met and gives the least-squares estimates of the closed form
// B(t) = 10 k1 / (k2 - k1) (exp(-k1 t) - exp(-k2 t)).  Near the optimum the
// objective's decreases fall below its integration error, and the steps
// there must be judged by the gradients, or the run stalls with a huge
// Marquardt parameter a few digits short of the optimum.
TEST(OdeFit, ATwoStateChainConvergesTightlyToTheClosedFormFit) {
  char tmpl[] = "/tmp/ombodeXXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const OdeModel closed = [](const Vec& th, double tt) {
    return 10.0 * th[0] / (th[1] - th[0]) * (std::exp(-th[0] * tt) - std::exp(-th[1] * tt));
  };
  for (const uint64_t seed : {11ull, 20270317ull}) {
    Noise noise{seed};
    Vec t, y;
    {
      std::ofstream data(dir / "ode2.csv");
      data << "time,a,b,yb\n";
      data.precision(17);
      for (int i = 0; i <= 20; ++i) {
        t.push_back(0.5 * i);
        y.push_back(closed({0.6, 0.25}, t.back()) + 0.1 * noise.normal());
        data << t.back() << ',' << (i == 0 ? "10,0," : ",,") << y.back() << '\n';
      }
    }
    const OdeFit want = oracle(closed, {0.5, 0.2}, t, y);
    for (const char* criterion : {"1e-7", "1e-8"}) {
      SCOPED_TRACE(std::string("seed ") + std::to_string(seed) + ", CONVERGE=" + criterion);
      const OdeOutcome r = ombrix(dir, std::string("parms k1 0.5 k2 0.2;\ndert.a = -k1*a;\ndert.b = k1*a - k2*b;\n"
                                                "yb = b;\nfit yb / data=ode2 converge=") +
                                        criterion + ";\n");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_NEAR(cell(r.out, "K1", 1), want.theta[0], 1e-7 * want.theta[0]);
      EXPECT_NEAR(cell(r.out, "K2", 1), want.theta[1], 1e-7 * want.theta[1]);
      EXPECT_NEAR(cell(r.out, "K1", 2), want.stderrs[0], 1e-5 * want.stderrs[0]);
      EXPECT_NEAR(cell(r.out, "YB", 3), want.sse, 1e-9 * want.sse);
    }
  }
  fs::remove_all(dir);
}

// The Lorenz system observed through its first state, 200 rows 0.01 apart
// from (1, 1, 1) with s = 10, r = 28, b = 8/3, made here by classical Runge-
// Kutta steps of 1e-4 with a little noise on y.
struct Lorenz {
  static std::vector<Vec> path(const Vec& th, int rows) {
    auto f = [&](const Vec& x) {
      return Vec{th[0] * (x[1] - x[0]), x[0] * (th[1] - x[2]) - x[1], x[0] * x[1] - th[2] * x[2]};
    };
    std::vector<Vec> out;
    Vec x{1.0, 1.0, 1.0};
    const double h = 1e-4;
    for (int i = 0; i < rows; ++i) {
      out.push_back(x);
      for (int k = 0; k < 100; ++k) {
        const Vec k1 = f(x);
        Vec p(3);
        for (int j = 0; j < 3; ++j) p[j] = x[j] + h / 2 * k1[j];
        const Vec k2 = f(p);
        for (int j = 0; j < 3; ++j) p[j] = x[j] + h / 2 * k2[j];
        const Vec k3 = f(p);
        for (int j = 0; j < 3; ++j) p[j] = x[j] + h * k3[j];
        const Vec k4 = f(p);
        for (int j = 0; j < 3; ++j) x[j] += h / 6 * (k1[j] + 2 * k2[j] + 2 * k3[j] + k4[j]);
      }
    }
    return out;
  }
  Vec t, y;
  std::string csv = "time,u,v,w,y\n";
  Lorenz() {
    const std::vector<Vec> x = path({10.0, 28.0, 8.0 / 3.0}, 200);
    for (int i = 0; i < 200; ++i) {
      char row[160];
      const double yi = x[i][0] + 0.01 * std::sin(3.7 * i);
      if (i == 0) {
        std::snprintf(row, sizeof row, "0,1,1,1,%.17g\n", yi);
      } else {
        std::snprintf(row, sizeof row, "%.17g,,,,%.17g\n", 0.01 * i, yi);
      }
      csv += row;
      t.push_back(0.01 * i);
      y.push_back(yi);
    }
  }
};

const char* const kLorenzNames[3] = {"S", "R", "B"};

// Gauss-Newton on the Runge-Kutta path from the values that made the data,
// the Jacobian by central differences: the least-squares estimates, their
// standard errors and the sum of squares.
OdeFit lorenzfit(const Lorenz& data) {
  const size_t n = data.t.size(), p = 3;
  auto path = [&](const Vec& th) {
    const std::vector<Vec> x = Lorenz::path(th, int(n));
    Vec u(n);
    for (size_t i = 0; i < n; ++i) u[i] = x[i][0];
    return u;
  };
  auto jacobian = [&](const Vec& th) {
    std::vector<Vec> jac(n, Vec(p));
    for (size_t j = 0; j < p; ++j) {
      const double h = 1e-6 * std::max(1.0, std::fabs(th[j]));
      Vec up = th, down = th;
      up[j] += h;
      down[j] -= h;
      const Vec fu = path(up), fd = path(down);
      for (size_t i = 0; i < n; ++i) jac[i][j] = (fu[i] - fd[i]) / (2 * h);
    }
    return jac;
  };
  auto normal = [&](const std::vector<Vec>& jac) {
    std::vector<Vec> jtj(p, Vec(p, 0.0));
    for (size_t i = 0; i < n; ++i)
      for (size_t a = 0; a < p; ++a)
        for (size_t b = 0; b < p; ++b) jtj[a][b] += jac[i][a] * jac[i][b];
    return jtj;
  };
  Vec theta{10.0, 28.0, 8.0 / 3.0};
  for (int it = 0; it < 6; ++it) {
    const auto jac = jacobian(theta);
    const Vec f = path(theta);
    std::vector<Vec> m = normal(jac);
    for (size_t a = 0; a < p; ++a) {
      double g = 0.0;
      for (size_t i = 0; i < n; ++i) g += jac[i][a] * (data.y[i] - f[i]);
      m[a].push_back(g);
    }
    e2e::gaussjordan(m);
    for (size_t a = 0; a < p; ++a) theta[a] += m[a][p];
  }
  OdeFit r{theta, Vec(p), 0.0};
  const Vec f = path(theta);
  for (size_t i = 0; i < n; ++i) r.sse += std::pow(data.y[i] - f[i], 2);
  const auto inv = e2e::inverse(normal(jacobian(theta)));
  const double s2 = r.sse / static_cast<double>(n - p);
  for (size_t a = 0; a < p; ++a) r.stderrs[a] = std::sqrt(s2 * inv[a][a]);
  return r;
}

// The Lorenz system with s given no start value: the first iteration jumps to
// R = -5.5e6 and B = 3.5e4, where the solution runs away and the integrator's
// steps shrink toward the minimum step; the run once went on for hours at that
// trial point.  It must end in seconds, with the estimates or with a
// failure that it reports.  The program's wait is bounded here, so a run-away
// run fails the test instead of hanging it (the time itself is not judged:
// that is for the benchmarks).
TEST(OdeFit, ARunAwayTrialPointEndsTheRun) {
  const Lorenz data;
  e2e::Workspace ws;
  ws.write("lz.csv", data.csv);
  ws.write("p.mdl",
           "parms s r 28 b 2.667;\ndert.u = s*(v-u);\ndert.v = u*(r-w)-v;\ndert.w = u*v-b*w;\ny = u;\nfit y / "
           "data=lz;\n");
  // Before the bound on the integrator's work the run went on for hours; with
  // it, seconds (minutes under the sanitizers on a small machine).
  const std::string cmd = "cd '" + ws.dir.string() + "' && timeout 900 " + OMBRIX_CLI +
                          " p.mdl --output csv >stdout.txt 2>stderr.txt";
  const int status = e2e::exitstatus(std::system(cmd.c_str()));
  const std::string out = e2e::csvtables(ws.dir, readfile(ws.dir / "stdout.txt"));
  const std::string err = readfile(ws.dir / "stderr.txt");
  ASSERT_NE(status, 124) << "still running after 900 s";
  if (status == 0) {
    // the estimates, when it claims them: those of the data's own system
    const OdeFit want = lorenzfit(data);
    EXPECT_NE(out.find("Converged."), std::string::npos) << out;
    for (int j = 0; j < 3; ++j)
      EXPECT_NEAR(cell(out, kLorenzNames[j], 1), want.theta[j], 0.01 * want.stderrs[j]) << out;
  } else {
    EXPECT_EQ(status, 7) << err;
    EXPECT_EQ(out.find("Converged."), std::string::npos) << out;
    EXPECT_NE(err.find("The OLS estimation did not converge."), std::string::npos) << err;
  }
}

// The same system from a start near its values: the bound on the
// integrator's work leaves an ordinary fit as it was, at the least-squares
// estimates of the data's system.
TEST(OdeFit, LorenzFromANearStartReachesTheEstimates) {
  const Lorenz data;
  e2e::Workspace ws;
  ws.write("lz.csv", data.csv);
  ws.write("p.mdl",
           "parms s 9 r 27 b 2.5;\ndert.u = s*(v-u);\ndert.v = u*(r-w)-v;\ndert.w = u*v-b*w;\ny = u;\nfit y / "
           "data=lz;\n");
  const e2e::Result r = ws.run("p.mdl --output csv");
  ASSERT_EQ(r.status, 0) << r.err;
  const OdeFit want = lorenzfit(data);
  for (int j = 0; j < 3; ++j) {
    EXPECT_NEAR(cell(r.out, kLorenzNames[j], 1), want.theta[j], 0.01 * want.stderrs[j]) << r.out;
    EXPECT_NEAR(cell(r.out, kLorenzNames[j], 2), want.stderrs[j], 1e-3 * want.stderrs[j]) << r.out;
  }
  EXPECT_NEAR(cell(r.out, "Y", 3), want.sse, 1e-4 * want.sse) << r.out;
}

}  // namespace
