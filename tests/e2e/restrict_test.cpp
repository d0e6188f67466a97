// Nonlinear RESTRICT statements and BOUNDS on the bundled macro model, from
// the command line: the restricted estimates against least squares on the
// restricted manifold computed here from the data file (a closed form where
// the restriction fixes a parameter, a one-dimensional search where it ties
// two together), and the optimality conditions of the restricted problem.
#include "e2e.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using e2e::readcsv;
using e2e::readfile;

using Column = std::vector<double>;

// The consumption equation's data over the rows every equation can use.
struct Consumption {
  Column y, corpProf, corpProfLag, wages;
  Consumption() {
    const auto d = readcsv(fs::path(OMBRIX_FIXTURES) / "klein.csv");
    const std::vector<std::string> used = {"consump", "corpProf", "corpProfLag", "wages", "invest", "capitalLag",
                                           "privWage", "gnp", "gnpLag", "trend"};
    for (size_t i = 0; i < d.at("year").size(); ++i) {
      bool ok = true;
      for (const std::string& v : used) ok = ok && !std::isnan(d.at(v)[i]);
      if (!ok) continue;
      y.push_back(d.at("consump")[i]);
      corpProf.push_back(d.at("corpProf")[i]);
      corpProfLag.push_back(d.at("corpProfLag")[i]);
      wages.push_back(d.at("wages")[i]);
    }
  }
  size_t n() const { return y.size(); }
};

// Least squares of z on the columns xs (an intercept is one of them when the
// caller passes it) by the normal equations and Gauss-Jordan elimination;
// the residual sum of squares in *sse.
std::vector<double> restrictlsq(const Column& z, const std::vector<Column>& xs, double* sse) {
  const size_t p = xs.size(), n = z.size();
  std::vector<std::vector<double>> m(p, std::vector<double>(p + 1, 0.0));
  for (size_t i = 0; i < n; ++i)
    for (size_t a = 0; a < p; ++a) {
      m[a][p] += xs[a][i] * z[i];
      for (size_t c = 0; c < p; ++c) m[a][c] += xs[a][i] * xs[c][i];
    }
  e2e::gaussjordan(m);
  std::vector<double> b(p);
  for (size_t a = 0; a < p; ++a) b[a] = m[a][p];
  double s = 0.0;
  for (size_t i = 0; i < n; ++i) {
    double e = z[i];
    for (size_t a = 0; a < p; ++a) e -= b[a] * xs[a][i];
    s += e * e;
  }
  if (sse != nullptr) *sse = s;
  return b;
}

struct RestrictWorkspace {
  fs::path dir;
  RestrictWorkspace() {
    char tmpl[] = "/tmp/omb2restrXXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~RestrictWorkspace() { fs::remove_all(dir); }
  // The three behavioural equations of the macro model, with the given
  // PARMS statement and the statements after them.
  void macromodel(const std::string& parms, const std::string& statements) const {
    fs::copy_file(fs::path(OMBRIX_FIXTURES) / "klein.csv", dir / "klein.csv", fs::copy_options::overwrite_existing);
    std::ofstream(dir / "klein.mdl") << parms << "\n"
                                     << "consump = a0 + a1 * corpProf + a2 * corpProfLag + a3 * wages;\n"
                                        "invest = b0 + b1 * corpProf + b2 * corpProfLag + b3 * capitalLag;\n"
                                        "privWage = c0 + c1 * gnp + c2 * gnpLag + c3 * trend;\n"
                                     << statements << "\n";
  }
  int run(const std::string& args, std::string* out, std::string* err) const {
    const std::string cmd = "cd '" + dir.string() + "' && " + OMBRIX_CLI + " " + args + " >stdout.txt 2>stderr.txt";
    const int raw = std::system(cmd.c_str());
    *out = e2e::readout(dir / "stdout.txt");
    *err = readfile(dir / "stderr.txt");
    return e2e::exitstatus(raw);
  }
};

const char* const kRestrictParms = "parms a0 a1 a2 a3 b0 b1 b2 b3 c0 c1 c2 c3;";
const char* const kRestrictFit = "fit consump invest privWage / ols data=klein;";

// The consumption equation's estimates (A0..A3) of a run, from its CSV tables.
std::vector<double> consumption(const std::string& out) {
  const auto rows = e2e::table(out, "ParameterEstimates OLS 0").rows;
  std::vector<double> b;
  for (size_t a = 0; a < 4 && a < rows.size(); ++a) b.push_back(std::stod(rows[a][1]));
  return b;
}

// Least squares given a1 and a2: the intercept and the wage coefficient by
// regression of y - a1 corpProf - a2 corpProfLag on (1, wages).
double profilesse(const Consumption& c, double a1, double a2, std::vector<double>* rest = nullptr) {
  Column z(c.n()), one(c.n(), 1.0);
  for (size_t i = 0; i < c.n(); ++i) z[i] = c.y[i] - a1 * c.corpProf[i] - a2 * c.corpProfLag[i];
  double sse = 0.0;
  const std::vector<double> b = restrictlsq(z, {one, c.wages}, &sse);
  if (rest != nullptr) *rest = b;
  return sse;
}

// RESTRICT a1*a1 = 0.04 fixes a1 at 0.2 (the root near the least-squares
// estimate); the other three are least squares of y - 0.2 corpProf.
TEST(OmbrixRestrict, SquareRestrictionFixesTheParameter) {
  const Consumption c;
  Column z(c.n()), one(c.n(), 1.0);
  for (size_t i = 0; i < c.n(); ++i) z[i] = c.y[i] - 0.2 * c.corpProf[i];
  const std::vector<double> rest = restrictlsq(z, {one, c.corpProfLag, c.wages}, nullptr);

  RestrictWorkspace w;
  w.macromodel(kRestrictParms, std::string("restrict a1*a1 = 0.04;\n") + kRestrictFit);
  std::string out, err;
  ASSERT_EQ(w.run("klein.mdl --output csv", &out, &err), 0) << out << err;
  const std::vector<double> b = consumption(out);
  ASSERT_EQ(b.size(), 4u) << out << err;
  EXPECT_NEAR(b[1], 0.2, 1e-9);
  EXPECT_NEAR(b[0], rest[0], 1e-7);
  EXPECT_NEAR(b[2], rest[1], 1e-8);
  EXPECT_NEAR(b[3], rest[2], 1e-8);
}

// RESTRICT a1*a2 = k: on the manifold a2 = k / a1 the sum of squares is a
// function of a1 alone (a0 and a3 by least squares); its minimum, found
// here by a scan and a golden-section search, is the restricted estimate.
// The estimates satisfy the restriction, and the gradient of the sum of
// squares is a multiple of the restriction's gradient (a2, a1) with no
// component along a0 or a3.
TEST(OmbrixRestrict, ProductRestrictionMeetsTheLagrangeConditions) {
  const Consumption c;
  struct Case {
    double k;
  };
  for (const Case& cs : {Case{0.05}, Case{0.01}}) {
    SCOPED_TRACE(cs.k);
    auto f = [&](double t) { return profilesse(c, t, cs.k / t); };
    double best = 0.02;
    for (double t = 0.02; t <= 2.0; t += 0.001)
      if (f(t) < f(best)) best = t;
    double lo = best - 0.001, hi = best + 0.001;
    const double g = (std::sqrt(5.0) - 1.0) / 2.0;
    for (int it = 0; it < 200 && hi - lo > 1e-13; ++it) {
      const double x1 = hi - g * (hi - lo), x2 = lo + g * (hi - lo);
      if (f(x1) < f(x2)) hi = x2;
      else lo = x1;
    }
    const double t = (lo + hi) / 2;
    std::vector<double> rest;
    profilesse(c, t, cs.k / t, &rest);

    RestrictWorkspace w;
    char stmt[64];
    std::snprintf(stmt, sizeof stmt, "restrict a1*a2 = %.17g;\n", cs.k);
    w.macromodel(kRestrictParms, stmt + std::string(kRestrictFit));
    std::string out, err;
    ASSERT_EQ(w.run("klein.mdl --output csv", &out, &err), 0) << out << err;
    const std::vector<double> b = consumption(out);
    ASSERT_EQ(b.size(), 4u) << out << err;
    EXPECT_NEAR(b[1] * b[2], cs.k, 1e-8);
    EXPECT_NEAR(b[1], t, 1e-6);
    EXPECT_NEAR(b[2], cs.k / t, 1e-6);
    EXPECT_NEAR(b[0], rest[0], 1e-5);
    EXPECT_NEAR(b[3], rest[1], 1e-6);

    // Stationarity of the Lagrangian: g = X'e, g0 = g3 = 0, g1 / a2 = g2 / a1.
    double g0 = 0, g1 = 0, g2 = 0, g3 = 0, scale = 0;
    for (size_t i = 0; i < c.n(); ++i) {
      const double e = c.y[i] - b[0] - b[1] * c.corpProf[i] - b[2] * c.corpProfLag[i] - b[3] * c.wages[i];
      g0 += e;
      g1 += e * c.corpProf[i];
      g2 += e * c.corpProfLag[i];
      g3 += e * c.wages[i];
      scale += std::fabs(c.y[i] * c.wages[i]);
    }
    EXPECT_LT(std::fabs(g0), 1e-7 * scale);
    EXPECT_LT(std::fabs(g3), 1e-7 * scale);
    EXPECT_NEAR(g1 / b[2], g2 / b[1], 1e-7 * scale);
  }
}

// The restricted fit splits its observations among tasks; the tables must
// not depend on how many.
TEST(OmbrixRestrict, ProductRestrictionPrintsTheSameWithOneAndEightThreads) {
  std::string outs[2];
  const int threads[2] = {1, 8};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(threads[i]);
    RestrictWorkspace w;
    w.macromodel(kRestrictParms, "restrict a1*a2 = 0.05;\nfit consump invest privWage / ols data=klein threads=" +
                             std::to_string(threads[i]) + ";");
    std::string err;
    ASSERT_EQ(w.run("klein.mdl --output csv", &outs[i], &err), 0) << outs[i] << err;
    ASSERT_EQ(consumption(outs[i]).size(), 4u) << outs[i] << err;
  }
  EXPECT_EQ(outs[0], outs[1]);
}

// A grid of starting values for a2 with optimisation from every point: the
// grid optimizers carry the BOUNDS records, so the optimum from each point
// has a1 on its bound (least squares gives about 0.19) and a0, a3 by least
// squares given a1 = 0.25 and the point's a2; the fit then ends at the
// bounded estimate.
TEST(OmbrixRestrict, GridStartsKeepTheBounds) {
  const Consumption c;
  Column z(c.n()), one(c.n(), 1.0);
  for (size_t i = 0; i < c.n(); ++i) z[i] = c.y[i] - 0.25 * c.corpProf[i];
  const std::vector<double> bounded = restrictlsq(z, {one, c.corpProfLag, c.wages}, nullptr);

  RestrictWorkspace w;
  w.macromodel("parms a0 a1 a2 0.05 0.1 0.2 a3 b0 b1 b2 b3 c0 c1 c2 c3;",
               "bounds a1 >= 0.25;\nfit consump / ols startiter=5 itprint data=klein;");
  std::string out, err;
  ASSERT_EQ(w.run("klein.mdl --output csv", &out, &err), 0) << out << err;
  const e2e::Table grid = e2e::table(out, "IterHistory GRID 0");
  ASSERT_GE(grid.rows.size(), 1u) << out << err;
  for (size_t r = 0; r < grid.rows.size(); ++r) {
    SCOPED_TRACE(r);
    const double a2 = grid.at(r, "A2");
    std::vector<double> rest;
    const double sse = profilesse(c, 0.25, a2, &rest);
    EXPECT_NEAR(grid.at(r, "A1"), 0.25, 1e-9);
    EXPECT_NEAR(grid.at(r, "A0"), rest[0], 1e-6);
    EXPECT_NEAR(grid.at(r, "A3"), rest[1], 1e-7);
    EXPECT_NEAR(grid.at(r, "Objective"), sse / static_cast<double>(c.n()), 1e-9);
  }
  const std::vector<double> b = consumption(out);
  ASSERT_EQ(b.size(), 4u) << out << err;
  EXPECT_NEAR(b[1], 0.25, 1e-9);
  EXPECT_NEAR(b[0], bounded[0], 1e-7);
  EXPECT_NEAR(b[2], bounded[1], 1e-8);
  EXPECT_NEAR(b[3], bounded[2], 1e-8);
}

}  // namespace

namespace {

// The twelve estimates of a system fit, in PARMS order, from its CSV tables.
std::vector<double> systemestimates(const std::string& out, const std::string& method) {
  const e2e::Table t = e2e::table(out, "ParameterEstimates " + method + " 0");
  std::vector<double> b;
  for (size_t r = 0; r < 12 && r < t.rows.size(); ++r) b.push_back(t.at(r, "Estimate"));
  return b;
}

// A PARMS statement that starts every parameter at the given value.
std::string startat(const std::vector<double>& b) {
  static const char* const names[12] = {"a0", "a1", "a2", "a3", "b0", "b1", "b2", "b3", "c0", "c1", "c2", "c3"};
  std::string s = "parms";
  char buf[64];
  for (size_t i = 0; i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, " %s %.17g", names[i], b[i]);
    s += buf;
  }
  return s + ";";
}

// The system methods with a product restriction and an upper bound that the
// unbounded estimate of a3 (about 0.79) lies beyond.  The iterated method
// re-estimates the cross-equation covariance after every iteration and runs
// the optimizer again once it has settled; the second run starts on the bound
// without it in its working set, and its first step runs into it.  Every fit
// must converge to a point that meets the restriction and holds the bound,
// the bound must bind the right way (without it the estimate of a3 rises
// above it), and the result is a fixed point: the same fit started from its
// own estimates ends where it started.
TEST(OmbrixRestrict, SystemFitsWithRestrictionAndBoundConverge) {
  const char* const kInstruments = "instruments govExp taxes govWage trend capitalLag corpProfLag gnpLag;\n";
  const char* const kRestrict = "restrict a1*a2 = 0.05;\n";
  const char* const kBound = "bounds a3 <= 0.7;\n";
  struct Case {
    const char* method;  // the FIT option
    const char* title;   // the tables' method word
  };
  for (const Case& cs : {Case{"it3sls", "IT3SLS"}, Case{"3sls", "3SLS"}}) {
    SCOPED_TRACE(cs.method);
    const std::string fit = std::string("fit consump invest privWage / ") + cs.method + " data=klein;";
    std::string out, err;
    std::vector<double> b;
    {
      RestrictWorkspace w;
      w.macromodel(kRestrictParms, kInstruments + std::string(kRestrict) + kBound + fit);
      ASSERT_EQ(w.run("klein.mdl --output csv", &out, &err), 0) << out << err;
      EXPECT_EQ(err.find("did not converge"), std::string::npos) << err;
      const e2e::Table status = e2e::table(out, std::string("ConvergenceStatus ") + cs.title + " 0");
      ASSERT_EQ(status.rows.size(), 1u) << out;
      EXPECT_EQ(status.at(0, "Status"), 0.0);
      b = systemestimates(out, cs.title);
      ASSERT_EQ(b.size(), 12u) << out << err;
    }
    EXPECT_NEAR(b[1] * b[2], 0.05, 1e-8);
    EXPECT_LE(b[3], 0.7 + 1e-10);

    // Without the bound, from the bounded estimates: a3 rises past 0.7, so
    // the bound is active with a multiplier of the sign that holds it there.
    {
      RestrictWorkspace w;
      w.macromodel(startat(b), kInstruments + std::string(kRestrict) + fit);
      ASSERT_EQ(w.run("klein.mdl --output csv", &out, &err), 0) << out << err;
      const std::vector<double> free = systemestimates(out, cs.title);
      ASSERT_EQ(free.size(), 12u) << out << err;
      EXPECT_GT(free[3], 0.7 + 1e-3);
      EXPECT_NEAR(b[3], 0.7, 1e-10);
    }

    // Fixed point: the same fit from its own estimates changes nothing.
    {
      RestrictWorkspace w;
      w.macromodel(startat(b), kInstruments + std::string(kRestrict) + kBound + fit);
      ASSERT_EQ(w.run("klein.mdl --output csv", &out, &err), 0) << out << err;
      const std::vector<double> again = systemestimates(out, cs.title);
      ASSERT_EQ(again.size(), 12u) << out << err;
      for (size_t i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(again[i], b[i], 1e-6 * (1.0 + std::fabs(b[i])));
      }
    }
  }
}

}  // namespace

namespace {

// The rows of the consumption equation's estimates table by name: estimate
// and standard error.
std::map<std::string, std::pair<double, double>> estimaterows(const std::string& out) {
  std::map<std::string, std::pair<double, double>> rows;
  for (const auto& r : e2e::table(out, "ParameterEstimates OLS 0").rows)
    rows[r[0]] = {std::stod(r[1]), std::stod(r[2])};
  return rows;
}

}  // namespace

// The rows that RESTRICT and BOUNDS add to the estimates table carry the
// Lagrange multipliers of the active constraints, scaled as the objective
// SSE / (2 s^2) is: its gradient -X'e / s^2 is the multipliers' combination
// of the constraint gradients, with s^2 the residual variance on the error
// degrees of freedom (a binding constraint gives one back).  Their standard
// errors are those of the bordered matrix: the inverse of A H^-1 A', H the
// Hessian of the Lagrangian, X'X / s^2 less each multiplier times its
// constraint's second derivatives.  Checked here from the data for a product
// restriction, a bound, and both at once (which fix a1 and a2).
TEST(OmbrixRestrict, MultipliersOfRestrictionsAndBoundsMeetTheLagrangeConditions) {
  const Consumption c;
  struct Case {
    const char* statements;
    bool product, bound;  // a1*a2 = 0.05; a1 >= 0.25
  };
  const Case cases[] = {{"restrict a1*a2 = 0.05;", true, false},
                        {"bounds a1 >= 0.25;", false, true},
                        {"bounds a1 >= 0.25;\nrestrict a1*a2 = 0.05;", true, true}};
  // The optimization service with the generalized inverse once left the
  // parameter that a bound holds in its pseudo-inverse.
  const char* const optimizers[] = {"", " optimizer=vexo ginv=g2"};
  for (size_t run = 0; run < std::size(cases) * std::size(optimizers); ++run) {
    const Case& cs = cases[run / std::size(optimizers)];
    const char* const optimizer = optimizers[run % std::size(optimizers)];
    SCOPED_TRACE(std::string(cs.statements) + optimizer);
    RestrictWorkspace w;
    w.macromodel(kRestrictParms, std::string(cs.statements) + "\nfit consump / ols data=klein" + optimizer + ";");
    std::string out, err;
    ASSERT_EQ(w.run("klein.mdl --output csv", &out, &err), 0) << out << err;
    const auto rows = estimaterows(out);
    std::vector<double> b;
    for (const char* name : {"A0", "A1", "A2", "A3"}) {
      ASSERT_EQ(rows.count(name), 1u) << out;
      b.push_back(rows.at(name).first);
    }

    // Gradient of SSE / (2 s^2) and the Hessian of the objective.
    const std::vector<const Column*> xs = {nullptr, &c.corpProf, &c.corpProfLag, &c.wages};
    auto x = [&](size_t a, size_t i) { return a == 0 ? 1.0 : (*xs[a])[i]; };
    double sse = 0.0;
    std::vector<double> xe(4, 0.0);
    std::vector<std::vector<double>> xtx(4, std::vector<double>(4, 0.0));
    for (size_t i = 0; i < c.n(); ++i) {
      double e = c.y[i];
      for (size_t a = 0; a < 4; ++a) e -= b[a] * x(a, i);
      sse += e * e;
      for (size_t a = 0; a < 4; ++a) {
        xe[a] += x(a, i) * e;
        for (size_t d = 0; d < 4; ++d) xtx[a][d] += x(a, i) * x(d, i);
      }
    }
    const int ncon = int(cs.product) + int(cs.bound);
    const double s2 = sse / double(c.n() - 4 + ncon);
    std::vector<double> grad(4);
    for (size_t a = 0; a < 4; ++a) grad[a] = -xe[a] / s2;

    // grad = mu_r (0, a2, a1, 0) + mu_b (0, 1, 0, 0)
    double mur = 0.0, mub = 0.0;
    if (cs.product) {
      mur = grad[2] / b[1];
      if (!cs.bound) { EXPECT_NEAR(grad[1] / b[2], mur, 1e-5 * std::fabs(mur)); }  // stationary in a1 too
    }
    if (cs.bound) mub = grad[1] - mur * b[2];
    std::vector<std::vector<double>> rowsA;
    std::vector<double> want;
    std::vector<std::string> names;
    if (cs.product) rowsA.push_back({0, b[2], b[1], 0}), want.push_back(mur), names.push_back("_RESTRICT1");
    if (cs.bound) rowsA.push_back({0, 1, 0, 0}), want.push_back(mub), names.push_back("Bound1");

    std::vector<std::vector<double>> h = xtx;
    for (auto& r : h)
      for (double& v : r) v /= s2;
    if (cs.product) h[1][2] -= mur, h[2][1] -= mur;
    const auto hinv = e2e::inverse(h);
    std::vector<std::vector<double>> aha(rowsA.size(), std::vector<double>(rowsA.size(), 0.0));
    for (size_t i = 0; i < rowsA.size(); ++i)
      for (size_t j = 0; j < rowsA.size(); ++j)
        for (size_t a = 0; a < 4; ++a)
          for (size_t d = 0; d < 4; ++d) aha[i][j] += rowsA[i][a] * hinv[a][d] * rowsA[j][d];
    const auto var = e2e::inverse(aha);
    for (size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(names[i]);
      ASSERT_EQ(rows.count(names[i]), 1u) << out;
      EXPECT_NEAR(rows.at(names[i]).first, want[i], 1e-5 * (1.0 + std::fabs(want[i])));
      EXPECT_NEAR(rows.at(names[i]).second, std::sqrt(var[i][i]), 1e-5 * std::sqrt(var[i][i]));
    }
  }
}
