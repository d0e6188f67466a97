// The built-in optimizer on textbook problems with known optima.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"

namespace omb {
namespace {

using testing::Constraint;
using testing::Harness;
using testing::Mat;
using testing::Problem;
using testing::Vec;

Problem textbookrosenbrock() {
  Problem p;
  p.name = "Rosenbrock";
  p.n = 2;
  p.f = [](const Vec& x) { return (1 - x[0]) * (1 - x[0]) + 100 * (x[1] - x[0] * x[0]) * (x[1] - x[0] * x[0]); };
  p.grad = [](const Vec& x) {
    return Vec{-2 * (1 - x[0]) - 400 * x[0] * (x[1] - x[0] * x[0]), 200 * (x[1] - x[0] * x[0])};
  };
  p.hess = [](const Vec& x) {
    return Mat{{2 - 400 * x[1] + 1200 * x[0] * x[0], -400 * x[0]}, {-400 * x[0], 200}};
  };
  return p;
}

TEST(Textbook, RosenbrockFromTheClassicStart) {
  struct Case {
    const char* name;
    uint8_t method;
    uint8_t derivmode;
  };
  const Case cases[] = {
      {"Marquardt, exact Hessian", 'M', 0},
      {"Marquardt, secant", 'M', 1},
      {"line search with fall-back, exact Hessian", 'G', 0},
      {"line search with fall-back, secant", 'G', 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(textbookrosenbrock(), c.method, c.derivmode);
    h.offset = 1.0;
    h.core()->convcrit = 1e-6;
    h.start({-1.2, 1.0});
    const int32_t rc = optbimain(h.core());
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(h.core()->status, kOptConverged);
    EXPECT_NEAR(h.x()[0], 1.0, 1e-6);
    EXPECT_NEAR(h.x()[1], 1.0, 1e-6);
    if (c.derivmode) { EXPECT_EQ(h.hesscalls, 0); }
  }
}

// Second derivatives by the optimizer's own finite differences of the
// gradient, asked for at every point where the exact ones would be.
OptFdWork* fdwork = nullptr;
int32_t fdhess(OptCore* core) { return optbifdhess(fdwork, core, 0); }

TEST(Textbook, RosenbrockWithFiniteDifferenceSecondDerivatives) {
  const uint8_t methods[] = {'M', 'G'};
  for (uint8_t method : methods) {
    SCOPED_TRACE(method);
    Harness h(textbookrosenbrock(), method, 0);
    Vec xsave(2), gsave(3);
    OptFdWork work{2, xsave.data(), gsave.data()};
    fdwork = &work;
    h.core()->hessfn = fdhess;
    h.offset = 1.0;
    h.core()->convcrit = 1e-6;
    h.start({-1.2, 1.0});
    EXPECT_EQ(optbimain(h.core()), 0);
    EXPECT_EQ(h.core()->status, kOptConverged);
    EXPECT_NEAR(h.x()[0], 1.0, 1e-6);
    EXPECT_NEAR(h.x()[1], 1.0, 1e-6);
    EXPECT_EQ(h.hesscalls, 0);
    fdwork = nullptr;
  }
}

}  // namespace
}  // namespace omb

namespace omb {
namespace {

// Linear row a'x + b as a constraint.
Constraint linear(bool ineq, Vec a, double b) {
  Constraint c;
  c.inequality = ineq;
  c.value = [a, b](const Vec& x) {
    double s = b;
    for (size_t i = 0; i < a.size(); ++i) s += a[i] * x[i];
    return s;
  };
  c.gradient = [a](const Vec&) { return a; };
  return c;
}

// lo <= x_i <= hi as two inequality rows.
void bounds(Problem& p, int i, double lo, double hi) {
  Vec e(size_t(p.n), 0.0);
  e[size_t(i)] = 1.0;
  p.cons.push_back(linear(true, e, -lo));
  e[size_t(i)] = -1.0;
  p.cons.push_back(linear(true, e, hi));
}

Problem hs6() {
  Problem p;
  p.name = "HS6";
  p.n = 2;
  p.f = [](const Vec& x) { return (1 - x[0]) * (1 - x[0]); };
  p.grad = [](const Vec& x) { return Vec{-2 * (1 - x[0]), 0.0}; };
  p.hess = [](const Vec&) { return Mat{{2, 0}, {0, 0}}; };
  Constraint c;
  c.inequality = false;
  c.value = [](const Vec& x) { return 10 * (x[1] - x[0] * x[0]); };
  c.gradient = [](const Vec& x) { return Vec{-20 * x[0], 10}; };
  c.hessian = [](const Vec&) { return Mat{{-20, 0}, {0, 0}}; };
  p.cons.push_back(c);
  return p;
}

Problem hs21() {
  Problem p;
  p.name = "HS21";
  p.n = 2;
  p.f = [](const Vec& x) { return 0.01 * x[0] * x[0] + x[1] * x[1] - 100; };
  p.grad = [](const Vec& x) { return Vec{0.02 * x[0], 2 * x[1]}; };
  p.hess = [](const Vec&) { return Mat{{0.02, 0}, {0, 2}}; };
  p.cons.push_back(linear(true, {10, -1}, -10));
  bounds(p, 0, 2, 50);
  bounds(p, 1, -50, 50);
  return p;
}

Problem hs35() {
  Problem p;
  p.name = "HS35";
  p.n = 3;
  p.f = [](const Vec& x) {
    return 9 - 8 * x[0] - 6 * x[1] - 4 * x[2] + 2 * x[0] * x[0] + 2 * x[1] * x[1] + x[2] * x[2] +
           2 * x[0] * x[1] + 2 * x[0] * x[2];
  };
  p.grad = [](const Vec& x) {
    return Vec{-8 + 4 * x[0] + 2 * x[1] + 2 * x[2], -6 + 4 * x[1] + 2 * x[0], -4 + 2 * x[2] + 2 * x[0]};
  };
  p.hess = [](const Vec&) { return Mat{{4, 2, 2}, {2, 4, 0}, {2, 0, 2}}; };
  for (int i = 0; i < 3; ++i) {
    Vec e(3, 0.0);
    e[size_t(i)] = 1.0;
    p.cons.push_back(linear(true, e, 0.0));
  }
  p.cons.push_back(linear(true, {-1, -1, -2}, 3));
  return p;
}

Problem hs71() {
  Problem p;
  p.name = "HS71";
  p.n = 4;
  p.f = [](const Vec& x) { return x[0] * x[3] * (x[0] + x[1] + x[2]) + x[2]; };
  p.grad = [](const Vec& x) {
    return Vec{x[3] * (2 * x[0] + x[1] + x[2]), x[0] * x[3], x[0] * x[3] + 1, x[0] * (x[0] + x[1] + x[2])};
  };
  p.hess = [](const Vec& x) {
    return Mat{{2 * x[3], x[3], x[3], 2 * x[0] + x[1] + x[2]},
               {x[3], 0, 0, x[0]},
               {x[3], 0, 0, x[0]},
               {2 * x[0] + x[1] + x[2], x[0], x[0], 0}};
  };
  Constraint prod;
  prod.inequality = true;
  prod.value = [](const Vec& x) { return x[0] * x[1] * x[2] * x[3] - 25; };
  prod.gradient = [](const Vec& x) {
    return Vec{x[1] * x[2] * x[3], x[0] * x[2] * x[3], x[0] * x[1] * x[3], x[0] * x[1] * x[2]};
  };
  prod.hessian = [](const Vec& x) {
    return Mat{{0, x[2] * x[3], x[1] * x[3], x[1] * x[2]},
               {x[2] * x[3], 0, x[0] * x[3], x[0] * x[2]},
               {x[1] * x[3], x[0] * x[3], 0, x[0] * x[1]},
               {x[1] * x[2], x[0] * x[2], x[0] * x[1], 0}};
  };
  p.cons.push_back(prod);
  Constraint sphere;
  sphere.inequality = false;
  sphere.value = [](const Vec& x) { return x[0] * x[0] + x[1] * x[1] + x[2] * x[2] + x[3] * x[3] - 40; };
  sphere.gradient = [](const Vec& x) { return Vec{2 * x[0], 2 * x[1], 2 * x[2], 2 * x[3]}; };
  sphere.hessian = [](const Vec&) { return Mat{{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}, {0, 0, 0, 2}}; };
  p.cons.push_back(sphere);
  for (int i = 0; i < 4; ++i) bounds(p, i, 1, 5);
  return p;
}

TEST(Textbook, HockSchittkowskiProblemsReachTheirPublishedOptima) {
  struct Case {
    Problem (*make)();
    Vec start;
    uint8_t method;
    uint8_t derivmode;
    double offset;  // keeps the objective the optimizer sees positive
    Vec xstar;
    double fstar;
    double xtol;
  };
  const Case cases[] = {
      {hs6, {-1.2, 1.0}, 'M', 0, 1.0, {1, 1}, 0.0, 1e-5},
      {hs21, {-1.0, -1.0}, 'M', 0, 100.0, {2, 0}, -99.96, 1e-6},
      {hs35, {0.5, 0.5, 0.5}, 'M', 0, 0.0, {4.0 / 3, 7.0 / 9, 4.0 / 9}, 1.0 / 9, 1e-5},
      {hs71, {1, 5, 5, 1}, 'M', 0, 0.0, {1, 4.7429996, 3.8211500, 1.3794083}, 17.0140173, 1e-5},
      {hs35, {0.5, 0.5, 0.5}, 'G', 0, 0.0, {4.0 / 3, 7.0 / 9, 4.0 / 9}, 1.0 / 9, 1e-5},
      {hs21, {-1.0, -1.0}, 'M', 1, 100.0, {2, 0}, -99.96, 1e-5},
  };
  for (const Case& c : cases) {
    const Problem p = c.make();
    SCOPED_TRACE(p.name + " method " + char(c.method) + " derivmode " + char('0' + c.derivmode));
    Harness h(p, c.method, c.derivmode);
    h.offset = c.offset;
    h.start(c.start);
    const int32_t rc = optbimain(h.core());
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(h.core()->status, kOptConverged);
    for (size_t i = 0; i < c.xstar.size(); ++i) EXPECT_NEAR(h.x()[i], c.xstar[i], c.xtol) << "x" << i;
    EXPECT_NEAR(h.f(), c.fstar, 1e-6);
  }
}

// Least squares with an intercept, y ~ b0 + b1 u + b2 v, under the coupled
// restriction b1 b2 = k.  The reduced cross-product matrix of such a problem
// is far from diagonally dominant (the regressors have large means), so the
// steps must carry the restriction's curvature to follow the hyperbola.
struct Regression {
  Vec y, u, v;
  Regression() {
    for (int i = 0; i < 14; ++i) {
      const double ui = 20.0 + 3.0 * std::sin(1.3 * i) + 0.4 * i;
      const double vi = 35.0 + 2.0 * std::cos(0.7 * i) - 0.3 * i;
      u.push_back(ui);
      v.push_back(vi);
      y.push_back(4.0 + 0.6 * ui + 0.15 * vi + 0.5 * std::sin(2.9 * i));
    }
  }
  double sse(double b0, double b1, double b2) const {
    double s = 0.0;
    for (size_t i = 0; i < y.size(); ++i) {
      const double e = y[i] - b0 - b1 * u[i] - b2 * v[i];
      s += e * e;
    }
    return s;
  }
  // The intercept that minimises the sum of squares for given b1, b2.
  double intercept(double b1, double b2) const {
    double s = 0.0;
    for (size_t i = 0; i < y.size(); ++i) s += y[i] - b1 * u[i] - b2 * v[i];
    return s / double(y.size());
  }
};

Problem coupledregression(const Regression& d, double k) {
  Problem p;
  p.name = "coupled regression";
  p.n = 3;
  const double m = double(d.y.size());
  p.f = [d, m](const Vec& x) { return d.sse(x[0], x[1], x[2]) / m; };
  p.grad = [d, m](const Vec& x) {
    Vec g(3, 0.0);
    for (size_t i = 0; i < d.y.size(); ++i) {
      const double e = d.y[i] - x[0] - x[1] * d.u[i] - x[2] * d.v[i];
      g[0] -= 2 * e / m;
      g[1] -= 2 * e * d.u[i] / m;
      g[2] -= 2 * e * d.v[i] / m;
    }
    return g;
  };
  p.hess = [d, m](const Vec&) {
    Mat h(3, Vec(3, 0.0));
    for (size_t i = 0; i < d.y.size(); ++i) {
      const double r[3] = {1.0, d.u[i], d.v[i]};
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) h[size_t(a)][size_t(b)] += 2 * r[a] * r[b] / m;
    }
    return h;
  };
  Constraint c;
  c.inequality = false;
  c.value = [k](const Vec& x) { return x[1] * x[2] - k; };
  c.gradient = [](const Vec& x) { return Vec{0.0, x[2], x[1]}; };
  c.hessian = [](const Vec&) { return Mat{{0, 0, 0}, {0, 0, 1}, {0, 1, 0}}; };
  p.cons.push_back(c);
  return p;
}

// The restricted least-squares estimate by a search along the hyperbola:
// on b2 = k / b1 the intercept has a closed form, so the sum of squares is a
// function of b1 alone; a scan brackets its minimum and golden sections
// narrow the bracket.
Vec profileoptimum(const Regression& d, double k, double lo, double hi) {
  auto f = [&](double t) { return d.sse(d.intercept(t, k / t), t, k / t); };
  double best = lo;
  const double h = (hi - lo) / 2000;
  for (double t = lo; t <= hi; t += h)
    if (f(t) < f(best)) best = t;
  double a = best - h, b = best + h;
  const double g = (std::sqrt(5.0) - 1.0) / 2.0;
  for (int it = 0; it < 200 && b - a > 1e-14; ++it) {
    const double x1 = b - g * (b - a), x2 = a + g * (b - a);
    if (f(x1) < f(x2)) b = x2;
    else a = x1;
  }
  const double t = (a + b) / 2;
  return {d.intercept(t, k / t), t, k / t};
}

TEST(Textbook, CoupledEqualityRestrictionReachesTheRestrictedOptimum) {
  const Regression d;
  struct Case {
    double k;
    Vec start;
    uint8_t method;
    uint8_t derivmode;
  };
  const Case cases[] = {
      {0.05, {1.0, 0.25, 0.2}, 'M', 0},
      {0.01, {1.0, 0.1, 0.1}, 'M', 0},
      {0.2, {1.0, 0.5, 0.4}, 'M', 0},
      {0.05, {1.0, 0.25, 0.2}, 'G', 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("k " + std::to_string(c.k) + " method " + char(c.method));
    const Vec xstar = profileoptimum(d, c.k, 0.02, 2.0);
    Harness h(coupledregression(d, c.k), c.method, c.derivmode);
    h.core()->maxiter = 50;
    h.core()->convcrit = 1e-3;
    h.start(c.start);
    const int32_t rc = optbimain(h.core());
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(h.core()->status, kOptConverged);
    EXPECT_LE(h.core()->iter, 15);
    const Vec x = h.x();
    EXPECT_NEAR(x[1] * x[2], c.k, 1e-10);
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(x[i], xstar[i], 1e-6 * (1 + std::fabs(xstar[i]))) << "x" << i;
    // Lagrange conditions: the gradient of the sum of squares has no
    // component along the intercept and is a multiple of (0, b2, b1).
    const Vec g = coupledregression(d, c.k).grad(x);
    const double scale = std::fabs(g[1]) + std::fabs(g[2]) + 1.0;
    EXPECT_NEAR(g[0], 0.0, 1e-7 * scale);
    EXPECT_NEAR(g[1] * x[1], g[2] * x[2], 1e-7 * scale);
  }
}

// At the restricted optimum the gradient of the sum of squares is far from
// zero (it is a multiple of the restriction's gradient); only its part along
// the restriction vanishes, and that is what the convergence test measures:
// started there, the run stops at once without moving.
TEST(Textbook, CoupledRestrictionStartedAtItsOptimumStopsAtOnce) {
  const Regression d;
  for (const double k : {0.05, 0.2}) {
    SCOPED_TRACE(k);
    const Vec xstar = profileoptimum(d, k, 0.02, 2.0);
    const Problem p = coupledregression(d, k);
    const Vec g = p.grad(xstar);
    ASSERT_GT(std::fabs(g[1]) + std::fabs(g[2]), 1e-3);
    Harness h(p, 'M', 0);
    h.core()->maxiter = 50;
    h.core()->convcrit = 1e-3;
    h.start(xstar);
    EXPECT_EQ(optbimain(h.core()), 0);
    EXPECT_EQ(h.core()->status, kOptConverged);
    EXPECT_EQ(h.core()->iter, 0);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(h.x()[i], xstar[i]) << "x" << i;
  }
}

}  // namespace
// Objectives that a relative measure of progress cannot serve: one that falls
// to rounding level at an exact fit (a least-squares line through its points,
// reached by one Newton step), and one that is negative at its optimum (a
// log-likelihood above zero).
TEST(Textbook, ExactFitsAndNegativeOptimaConverge) {
  struct Case {
    const char* name;
    double offset;
    Vec start;
  };
  // Sum of squared residuals of y = 1 + 2 t at t = 0.1, 0.2, ..., 0.5 (values
  // exact in binary only to rounding), as a function of (intercept, slope).
  Problem line;
  line.name = "exact line";
  line.n = 2;
  auto resid = [](const Vec& x, int i) {
    const double t = 0.1 * (i + 1);
    return 1.0 + 2.0 * t - x[0] - x[1] * t;
  };
  line.f = [resid](const Vec& x) {
    double s = 0;
    for (int i = 0; i < 5; ++i) s += resid(x, i) * resid(x, i);
    return s;
  };
  line.grad = [resid](const Vec& x) {
    Vec g{0, 0};
    for (int i = 0; i < 5; ++i) {
      g[0] -= 2 * resid(x, i);
      g[1] -= 2 * resid(x, i) * 0.1 * (i + 1);
    }
    return g;
  };
  line.hess = [](const Vec&) {
    double st = 0, stt = 0;
    for (int i = 0; i < 5; ++i) {
      st += 0.1 * (i + 1);
      stt += 0.01 * (i + 1) * (i + 1);
    }
    return Mat{{10, 2 * st}, {2 * st, 2 * stt}};
  };
  const Case cases[] = {
      {"exact fit", 0.0, {0.0, 0.0}},
      {"negative optimum", -5.0, {0.0, 0.0}},
      {"negative all along", -500.0, {3.0, -1.0}},
  };
  for (const Case& c : cases) {
    for (uint8_t method : {uint8_t('M'), uint8_t('G')}) {
      SCOPED_TRACE(std::string(c.name) + " " + char(method));
      Harness h(line, method, 0);
      h.offset = c.offset;
      h.core()->convcrit = 1e-9;
      h.start(c.start);
      EXPECT_EQ(optbimain(h.core()), 0);
      EXPECT_EQ(h.core()->status, kOptConverged);
      EXPECT_NEAR(h.x()[0], 1.0, 1e-9);
      EXPECT_NEAR(h.x()[1], 2.0, 1e-9);
    }
  }
}

}  // namespace omb
