// The BDF integrator on its own, with plain callbacks: accuracy against
// closed forms and a standard stiff problem, sensitivities as a second
// block against finite differences of the solution, the invariants of its
// cycles, and the edge cases of a call.
#include "sim/simbdf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <vector>

namespace {

using Vec = std::vector<double>;

// One integration: the request with the arrays it needs for N entries in B
// blocks of order m (p algebraic entries each), and the model as lambdas.
struct Bdf {
  int32_t n, m;
  Vec hist, derivs, w, work, algcorr, algval, blockvec, out;
  std::vector<int32_t> piv;
  omb::SimOdeRequest r{};
  std::function<void(double, const double*, double*)> f;
  std::function<void(double, const double*, double*)> jac;
  std::function<void(const omb::SimOdeRequest&)> onstep;
  int derivcalls = 0;

  Bdf(int32_t nn, int32_t mm, int32_t blocks, double eps, double t0, const Vec& y0)
      : n(nn), m(mm), hist(32 * nn), derivs(4 * nn), w(nn), work(13 * nn + 2 * mm * mm), algcorr(blocks),
        algval(blocks), blockvec(mm), out(nn), piv(mm) {
    std::copy(y0.begin(), y0.end(), hist.begin());
    r.n = n;
    r.tol = eps;
    r.hmin = 1e-14;
    r.hmax = DBL_MAX;
    r.hnew = 1e-4;
    r.init = 2;
    r.floor = 1.0;
    r.blocks = blocks;
    r.blocksize = m;
    r.nalg = 0;
    r.work = work.data();
    r.pivots = piv.data();
    r.algcorr = algcorr.data();
    r.algval = algval.data();
    r.blockvec = blockvec.data();
    r.jacmode = 2;
    r.context = this;
    r.t = t0;
    r.deriv = [](omb::SimOdeRequest* q, double t, const double* y, double* o) {
      auto* self = static_cast<Bdf*>(q->context);
      ++self->derivcalls;
      self->f(t, y, o);
    };
    r.jacob = [](omb::SimOdeRequest* q, double t, const double* y, double* j) {
      static_cast<Bdf*>(q->context)->jac(t, y, j);
    };
  }
  int32_t run(double tout) {
    r.tout = tout;
    r.error = 0;
    return omb::simbdfrun(&r, hist.data(), derivs.data(), w.data(), out.data());
  }
};

double relerr(double got, double want) { return std::fabs(got - want) / std::max(1.0, std::fabs(want)); }

// ---------------------------------------------------------------------------
// Accuracy against closed forms, several output times each (the integration
// continues from call to call as between observations).
// ---------------------------------------------------------------------------
TEST(SimBdf, MatchesClosedForms) {
  struct Case {
    const char* name;
    Vec y0;
    std::function<void(double, const double*, double*)> f, jac;
    std::function<Vec(double)> exact;
    Vec times;
  };
  const double k = 0.7, rate = 1.5, cap = 10.0, y0l = 0.5;
  // 2x2 with eigenvalues -1 and -1000: A = V diag(-1, -1000) V^-1, V = [1 1; 1 -1]
  const double a11 = -500.5, a12 = 499.5;
  const Case cases[] = {
      {"decay y' = -k y", {2.0},
       [&](double, const double* y, double* o) { o[0] = -k * y[0]; },
       [&](double, const double*, double* j) { j[0] = -k; },
       [&](double t) { return Vec{2.0 * std::exp(-k * t)}; },
       {0.5, 1.0, 3.0, 10.0}},
      {"unit decay to t = 10", {1.0},
       [](double, const double* y, double* o) { o[0] = -y[0]; },
       [](double, const double*, double* j) { j[0] = -1.0; },
       [](double t) { return Vec{std::exp(-t)}; },
       {10.0}},
      {"logistic", {y0l},
       [&](double, const double* y, double* o) { o[0] = rate * y[0] * (1.0 - y[0] / cap); },
       [&](double, const double* y, double* j) { j[0] = rate * (1.0 - 2.0 * y[0] / cap); },
       [&](double t) {
         const double e = std::exp(rate * t);
         return Vec{cap * y0l * e / (cap + y0l * (e - 1.0))};
       },
       {1.0, 2.0, 4.0, 8.0}},
      {"Prothero-Robinson", {1.0},
       [](double t, const double* y, double* o) { o[0] = -1e6 * (y[0] - std::cos(t)) - std::sin(t); },
       [](double, const double*, double* j) { j[0] = -1e6; },
       [](double t) { return Vec{std::cos(t)}; },
       {1.0, 5.0, 10.0}},
      {"stiff linear 2x2", {2.0, 0.0},
       [&](double, const double* y, double* o) {
         o[0] = a11 * y[0] + a12 * y[1];
         o[1] = a12 * y[0] + a11 * y[1];
       },
       [&](double, const double*, double* j) {
         j[0] = a11;
         j[1] = a12;
         j[2] = a12;
         j[3] = a11;
       },
       [](double t) { return Vec{std::exp(-t) + std::exp(-1000 * t), std::exp(-t) - std::exp(-1000 * t)}; },
       {0.01, 1.0, 5.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto nn = static_cast<int32_t>(c.y0.size());
    Bdf b(nn, nn, 1, 1e-9, 0.0, c.y0);
    b.f = c.f;
    b.jac = c.jac;
    for (double t : c.times) {
      SCOPED_TRACE(t);
      ASSERT_EQ(b.run(t), 0);
      EXPECT_NEAR(b.r.t, t, 1e-14 * t);  // the last cycle ends on the target, no interpolation
      const Vec want = c.exact(t);
      for (int32_t i = 0; i < nn; ++i) EXPECT_LT(relerr(b.out[i], want[i]), 1e-6) << b.out[i] << " vs " << want[i];
    }
  }
}

// Semi-explicit index-1 systems: one state y and one algebraic variable z
// per block (m = 2, p = 1, N = 1).  The derivative callback writes the
// algebraic residual r = z - g(t, y, z) into the algebraic corrections, the
// Jacobian's second row is dr/d(y, z).  Both y and z follow the closed
// form at every output, from a consistent start and from z far off.
TEST(SimBdf, AlgebraicVariablesFollowTheirClosedForms) {
  const double k = 0.4;
  struct Case {
    const char* name;
    double y0, z0;
    std::function<void(double, double, double, double*, double*)> f;  // (t, y, z) -> f, residual
    std::function<void(double, double, double, double*)> jac;
    std::function<double(double)> y, z;
  };
  const Case cases[] = {
      {"y' = -k z, z = y + t", 2.0, 2.0,
       [&](double t, double y, double z, double* o, double* r) {
         o[0] = -k * z;
         r[0] = z - y - t;
       },
       [&](double, double, double, double* j) {
         j[0] = 0.0;
         j[1] = -k;
         j[2] = -1.0;
         j[3] = 1.0;
       },
       [&](double t) { return (2.0 - 1.0 / k) * std::exp(-k * t) - t + 1.0 / k; },
       [&](double t) { return (2.0 - 1.0 / k) * std::exp(-k * t) + 1.0 / k; }},
      {"y' = -z / y, z = y^2, z starting far off", 1.5, 40.0,
       [](double, double y, double z, double* o, double* r) {
         o[0] = -z / y;
         r[0] = z - y * y;
       },
       [](double, double y, double z, double* j) {
         j[0] = z / (y * y);
         j[1] = -1.0 / y;
         j[2] = -2.0 * y;
         j[3] = 1.0;
       },
       [](double t) { return 1.5 * std::exp(-t); }, [](double t) { return 2.25 * std::exp(-2.0 * t); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bdf b(1, 2, 1, 1e-9, 0.0, {c.y0});
    b.r.nalg = 1;
    b.algval[0] = c.z0;
    b.f = [&](double t, const double* y, double* o) { c.f(t, y[0], b.algval[0], o, b.algcorr.data()); };
    b.jac = [&](double t, const double* y, double* j) { c.jac(t, y[0], b.algval[0], j); };
    for (double t : {0.5, 1.0, 3.0, 6.0}) {
      SCOPED_TRACE(t);
      ASSERT_EQ(b.run(t), 0);
      EXPECT_LT(relerr(b.out[0], c.y(t)), 1e-8) << b.out[0] << " vs " << c.y(t);
      EXPECT_LT(relerr(b.algval[0], c.z(t)), 1e-8) << b.algval[0] << " vs " << c.z(t);
    }
  }
}

// Robertson's chemical kinetics, stiff, against published reference values
// at t = 40; the three concentrations keep their sum.
TEST(SimBdf, RobertsonKinetics) {
  Bdf b(3, 3, 1, 1e-10, 0.0, {1.0, 0.0, 0.0});
  b.r.floor = 1e-8;
  b.r.hnew = 1e-6;
  b.f = [](double, const double* y, double* o) {
    o[0] = -0.04 * y[0] + 1e4 * y[1] * y[2];
    o[2] = 3e7 * y[1] * y[1];
    o[1] = -o[0] - o[2];
  };
  b.jac = [](double, const double* y, double* j) {
    j[0] = -0.04;
    j[1] = 1e4 * y[2];
    j[2] = 1e4 * y[1];
    j[6] = 0.0;
    j[7] = 6e7 * y[1];
    j[8] = 0.0;
    j[3] = -j[0] - j[6];
    j[4] = -j[1] - j[7];
    j[5] = -j[2] - j[8];
  };
  for (double t : {0.4, 4.0, 40.0}) ASSERT_EQ(b.run(t), 0) << t;
  EXPECT_NEAR(b.out[0], 0.7158270687, 1e-7);
  EXPECT_NEAR(b.out[1], 9.185534764e-6, 1e-11);
  EXPECT_NEAR(b.out[2], 0.2841637457, 1e-7);
  EXPECT_NEAR(b.out[0] + b.out[1] + b.out[2], 1.0, 1e-9);
}

// ---------------------------------------------------------------------------
// The global error of a stiff system of many states stays within a small
// multiple of the tolerance.  u_t = u_xx on (0, 1), u = 0 at both ends, by
// central differences on N interior points x_i = i/(N + 1): the system's
// eigenvectors are v_k(i) = sin(k pi x_i) with eigenvalues
// -4 (N + 1)^2 sin^2(k pi / (2 (N + 1))), so a start expanded in them (a
// discrete sine transform) decays mode by mode in closed form.  With the
// weight floor 1 and starts of magnitude at most 1 the error test's weights
// are 1, and the error is measured in the same units.  The test bounds each
// step's local error; over the output times the slowest mode, barely damped,
// adds its steps' errors up, so the bound here is ten times the tolerance.
// ---------------------------------------------------------------------------
TEST(SimBdf, DiffusionGlobalErrorStaysNearTheTolerance) {
  struct Case {
    const char* name;
    int32_t n;
    double tol;
    std::function<double(double)> start;  // u(x, 0)
  };
  const double pi = std::acos(-1.0);
  const auto slowest = [pi](double x) { return std::sin(pi * x); };
  const auto hat = [](double x) { return x < 0.5 ? 2.0 * x : 2.0 - 2.0 * x; };
  const auto flat = [](double) { return 1.0; };
  const Case cases[] = {
      {"slowest mode, 100 states, 1e-4", 100, 1e-4, slowest},
      {"slowest mode, 100 states, 1e-6", 100, 1e-6, slowest},
      {"slowest mode, 100 states, 1e-8", 100, 1e-8, slowest},
      {"hat, 100 states, 1e-4", 100, 1e-4, hat},
      {"hat, 100 states, 1e-6", 100, 1e-6, hat},
      {"hat, 100 states, 1e-8", 100, 1e-8, hat},
      {"flat, 100 states, 1e-6", 100, 1e-6, flat},
      {"slowest mode, 400 states, 1e-6", 400, 1e-6, slowest},
      {"flat, 400 states, 1e-6", 400, 1e-6, flat},
  };
  const Vec times = {0.01, 0.05, 0.1, 0.3};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t n = c.n;
    const double scale = static_cast<double>(n + 1) * (n + 1);
    // modes: mode(k, i) = sin(k pi x_i); coefficients by the discrete sine
    // transform, c_k = 2/(N + 1) sum_i u_i(0) mode(k, i)
    std::vector<Vec> mode(n + 1, Vec(n));
    Vec y0(n), coef(n + 1, 0.0), rate(n + 1, 0.0);
    for (int32_t i = 0; i < n; ++i) y0[i] = c.start((i + 1.0) / (n + 1));
    for (int32_t k = 1; k <= n; ++k) {
      const double half = std::sin(k * pi / (2.0 * (n + 1)));
      rate[k] = 4.0 * scale * half * half;
      long double sum = 0.0L;
      for (int32_t i = 0; i < n; ++i) {
        mode[k][i] = std::sin(k * pi * (i + 1.0) / (n + 1));
        sum += static_cast<long double>(y0[i]) * mode[k][i];
      }
      coef[k] = static_cast<double>(sum * 2.0L / (n + 1));
    }
    Bdf b(n, n, 1, c.tol, 0.0, y0);
    b.r.hnew = 1e-6;
    b.f = [n, scale](double, const double* y, double* o) {
      for (int32_t i = 0; i < n; ++i)
        o[i] = scale * ((i > 0 ? y[i - 1] : 0.0) - 2.0 * y[i] + (i + 1 < n ? y[i + 1] : 0.0));
    };
    b.jac = [n, scale](double, const double*, double* j) {
      std::fill(j, j + static_cast<size_t>(n) * n, 0.0);
      for (int32_t i = 0; i < n; ++i) {
        j[i * n + i] = -2.0 * scale;
        if (i > 0) j[i * n + i - 1] = scale;
        if (i + 1 < n) j[i * n + i + 1] = scale;
      }
    };
    double worst = 0.0;
    for (double t : times) {
      ASSERT_EQ(b.run(t), 0) << t;
      for (int32_t i = 0; i < n; ++i) {
        long double exact = 0.0L;
        for (int32_t k = 1; k <= n; ++k) exact += coef[k] * std::exp(-rate[k] * t) * mode[k][i];
        worst = std::max(worst, std::fabs(b.out[i] - static_cast<double>(exact)));
      }
    }
    EXPECT_LE(worst, 10.0 * c.tol);
  }
}

// ---------------------------------------------------------------------------
// The sensitivity of y' = -k y to k rides as a second block sharing the
// Newton matrix: s' = -k s - y.  It must agree with central differences of
// the solution in k (and with the closed form -t y0 exp(-k t)).
// ---------------------------------------------------------------------------
TEST(SimBdf, SensitivityBlockMatchesFiniteDifferences) {
  const double y0 = 3.0, t1 = 2.5;
  auto solve = [&](double k, bool sens, Vec* out) {
    Bdf b(sens ? 2 : 1, 1, sens ? 2 : 1, 1e-10, 0.0, sens ? Vec{y0, 0.0} : Vec{y0});
    b.f = [k, sens](double, const double* y, double* o) {
      o[0] = -k * y[0];
      if (sens) o[1] = -k * y[1] - y[0];
    };
    b.jac = [k](double, const double*, double* j) { j[0] = -k; };
    const int32_t rc = b.run(t1);
    *out = b.out;
    return rc;
  };
  const double k = 0.8, dk = 1e-5;
  Vec base, up, down;
  ASSERT_EQ(solve(k, true, &base), 0);
  ASSERT_EQ(solve(k + dk, false, &up), 0);
  ASSERT_EQ(solve(k - dk, false, &down), 0);
  const double fd = (up[0] - down[0]) / (2 * dk);
  EXPECT_NEAR(base[1], fd, 1e-6);
  EXPECT_NEAR(base[1], -t1 * y0 * std::exp(-k * t1), 1e-7);
  EXPECT_NEAR(base[0], y0 * std::exp(-k * t1), 1e-8);
}

// ---------------------------------------------------------------------------
// Invariants of the cycles seen by the per-step callback: orders 1 to 7,
// 3 steps a cycle up to order 4 and 4 above, a new step only by a factor of
// at least 1.1 (or shortened onto the target, or reduced after a failure).
// ---------------------------------------------------------------------------
TEST(SimBdf, CyclesKeepTheirInvariants) {
  Bdf b(1, 1, 1, 1e-11, 0.0, {1.0});
  b.f = [](double t, const double* y, double* o) { o[0] = -1e3 * (y[0] - std::cos(t)) - std::sin(t); };
  b.jac = [](double, const double*, double* j) { j[0] = -1e3; };
  struct Seen {
    int32_t order, len, failures;
    double h;
  };
  std::vector<Seen> seen;
  b.r.step = [](omb::SimOdeRequest* q, double, const double*, const double*) {
    static_cast<Bdf*>(q->context)->onstep(*q);
  };
  b.onstep = [&](const omb::SimOdeRequest& q) { 
    seen.push_back({q.order, q.cyclelen,
                    q.counters[omb::kBdfCountCorrFails] + q.counters[omb::kBdfCountTestFails], q.h});
  };
  ASSERT_EQ(b.run(20.0), 0);
  EXPECT_NEAR(b.out[0], std::cos(20.0), 1e-8);
  ASSERT_GT(seen.size(), 5u);
  int32_t highest = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(seen[i].order, 1);
    EXPECT_LE(seen[i].order, 7);
    highest = std::max(highest, seen[i].order);
    // the cycle just ended ran at the order the previous one chose (the
    // callback sees the order chosen for the next cycle)
    const bool clean = i > 0 && seen[i].failures == seen[i - 1].failures;
    if (clean) { EXPECT_EQ(seen[i].len, seen[i - 1].order <= 4 ? 3 : 4); }
    // between two clean cycles the step grows by 1.1 or more, or not at all
    if (clean && seen[i].h > seen[i - 1].h) {
      EXPECT_GE(seen[i].h / seen[i - 1].h, 1.1 * (1 - 1e-12));
    }
  }
  // a smooth solution at a tight tolerance climbs well above order 2
  EXPECT_GE(highest, 4);
  EXPECT_EQ(b.r.counters[omb::kBdfCountCycles], static_cast<int32_t>(seen.size()));
}

// ---------------------------------------------------------------------------
// Edge cases of a call.
// ---------------------------------------------------------------------------
TEST(SimBdf, EdgeCasesOfACall) {
  auto decay = [](Bdf& b) {
    b.f = [](double, const double* y, double* o) { o[0] = -y[0]; };
    b.jac = [](double, const double*, double* j) { j[0] = -1.0; };
  };
  {
    SCOPED_TRACE("target within 0.9 hmin of the current time: no cycle, y of row 0");
    Bdf b(1, 1, 1, 1e-9, 1.0, {4.0});
    decay(b);
    b.r.hmin = 1e-3;
    EXPECT_EQ(b.run(1.0 + 0.5e-3), 0);
    EXPECT_EQ(b.out[0], 4.0);
    EXPECT_EQ(b.derivcalls, 0);
  }
  {
    SCOPED_TRACE("target before the current time: the current y");
    Bdf b(1, 1, 1, 1e-9, 0.0, {4.0});
    decay(b);
    ASSERT_EQ(b.run(1.0), 0);
    const double at1 = b.out[0];
    const int calls = b.derivcalls;
    EXPECT_EQ(b.run(0.5), 0);
    EXPECT_EQ(b.out[0], at1);
    EXPECT_EQ(b.derivcalls, calls);
  }
  {
    SCOPED_TRACE("zero tolerance: error 1 in the first cycle");
    Bdf b(1, 1, 1, 0.0, 0.0, {4.0});
    decay(b);
    b.out[0] = -7.0;
    EXPECT_EQ(b.run(1.0), 1);
    EXPECT_EQ(b.out[0], -7.0);  // out untouched
  }
  {
    SCOPED_TRACE("singular Newton matrix: error 1");
    Bdf b(1, 1, 1, 1e-9, 0.0, {4.0});
    b.f = [](double, const double* y, double* o) { o[0] = -y[0]; };
    // I + gamma h J is singular when J = -1/(gamma h): make it so on every call
    b.jac = [&b](double, const double*, double* j) { j[0] = 1.0 / b.r.h; };
    EXPECT_EQ(b.run(1.0), 1);
  }
  {
    SCOPED_TRACE("a callback's code stops the integration and is returned");
    Bdf b(1, 1, 1, 1e-9, 0.0, {4.0});
    decay(b);
    b.f = [&b](double t, const double* y, double* o) {
      o[0] = -y[0];
      if (t > 0.3) b.r.error = 4;
    };
    EXPECT_EQ(b.run(1.0), 4);
  }
  {
    SCOPED_TRACE("a target closer than k steps: one shortened cycle of 3 equal steps ending on it");
    Bdf b(1, 1, 1, 1e-2, 0.0, {4.0});
    decay(b);
    b.r.hnew = 1.0;
    ASSERT_EQ(b.run(0.3), 0);
    EXPECT_EQ(b.r.counters[omb::kBdfCountCycles], 1);
    EXPECT_EQ(b.r.counters[omb::kBdfCountTestFails], 0);
    EXPECT_EQ(b.r.shortened, 1);
    EXPECT_DOUBLE_EQ(b.r.h, 0.1);
    EXPECT_NEAR(b.r.t, 0.3, 1e-15);
    // three backward Euler steps of the linear problem (Newton exact in one)
    EXPECT_NEAR(b.out[0], 4.0 / std::pow(1.1, 3), 1e-12);
  }
}

}  // namespace
