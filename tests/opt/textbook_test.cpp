// The built-in optimizer on textbook problems with known optima.
#include <cmath>

#include <gtest/gtest.h>

#include "harness.h"

namespace omb {
namespace {

using testing::Constraint;
using testing::Harness;
using testing::Mat;
using testing::Problem;
using testing::Vec;

Problem rosenbrock() {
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
    Harness h(rosenbrock(), c.method, c.derivmode);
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
    Harness h(rosenbrock(), method, 0);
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

}  // namespace
}  // namespace omb
