// Derivatives, search direction, step procedures and main-iteration statuses.
#include <cfenv>
#include <cfloat>
#include <cmath>
#include <cstring>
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

bool ismissing(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return (bits >> 48) == 0xFFFF;
}

double missing() {
  const uint64_t bits = 0xFFFF000000000000ull;
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

Problem quadratic(const Mat& q, const Vec& c) {
  Problem p;
  p.name = "quadratic";
  p.n = static_cast<int>(q.size());
  p.f = [q, c](const Vec& x) {
    double s = 1.0;
    for (size_t i = 0; i < x.size(); ++i) {
      s -= c[i] * x[i];
      for (size_t j = 0; j < x.size(); ++j) s += 0.5 * x[i] * q[i][j] * x[j];
    }
    return s;
  };
  p.grad = [q, c](const Vec& x) {
    Vec g(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
      g[i] = -c[i];
      for (size_t j = 0; j < x.size(); ++j) g[i] += q[i][j] * x[j];
    }
    return g;
  };
  p.hess = [q](const Vec&) { return q; };
  return p;
}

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

double packed(const double* m, int i, int j) {
  const int hi = i > j ? i : j, lo = i > j ? j : i;
  return m[hi * (hi + 1) / 2 + lo];
}

TEST(Derivatives, FiniteDifferencesReproduceTheExactHessian) {
  struct Case {
    Problem p;
    Vec x;
  };
  const Case cases[] = {
      {quadratic({{4, 1, 0.5}, {1, 3, 0.2}, {0.5, 0.2, 2}}, {1, 2, 3}), {0.3, -2.0, 5.0}},
      {rosenbrock(), {-1.2, 1.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p.name);
    Harness h(c.p, 'M', 1);
    OptCore* core = h.core();
    h.start(c.x);
    core->needderiv = 1;
    // First call of a run (iter 0): finite differences.
    ASSERT_EQ(optbiobjpen(core), 0);
    const Mat exact = c.p.hess(c.x);
    for (int i = 0; i < c.p.n; ++i)
      for (int j = 0; j < c.p.n; ++j) {
        const double e = exact[static_cast<size_t>(i)][static_cast<size_t>(j)];
        // The base step 1.11e-12 leaves rounding of about eps |g| / h.
        EXPECT_NEAR(packed(core->mat, i, j), e, 1e-3 * std::max(1.0, std::fabs(e))) << i << "," << j;
      }
    // The gradient row and the corner are those of the point.
    const Vec g = c.p.grad(c.x);
    for (int i = 0; i < c.p.n; ++i) EXPECT_EQ(packed(core->mat, c.p.n, i), g[static_cast<size_t>(i)]);
    EXPECT_EQ(h.hesscalls, 0);
  }
}

TEST(Derivatives, SecantUpdateMeetsTheSecantCondition) {
  const Mat q = {{4, 1, 0.5}, {1, 3, 0.2}, {0.5, 0.2, 2}};
  Harness h(quadratic(q, {1, 2, 3}), 'M', 1);
  OptCore* core = h.core();
  const Vec x0 = {0.3, -2.0, 5.0};
  h.start(x0);
  core->needderiv = 1;
  ASSERT_EQ(optbiobjpen(core), 0);  // saves the point and gradient
  // Replace the matrix by a poor SPD guess, move, and update once.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j) core->mat[i * (i + 1) / 2 + j] = i == j ? 1.0 : 0.0;
  std::memcpy(core->act->matsave, core->mat, static_cast<size_t>(core->matbytes));
  const Vec x1 = {0.8, -1.5, 4.0};
  std::memcpy(core->xtrial, x1.data(), sizeof(double) * 3);
  core->iter = 1;
  core->redrank = 3;
  core->stepkind = 1;
  std::memset(core->act->pivflags, '1', 3);
  ASSERT_EQ(optbiderivs(core), 0);
  Vec s(3), y(3, 0.0);
  for (int i = 0; i < 3; ++i) s[static_cast<size_t>(i)] = x1[static_cast<size_t>(i)] - x0[static_cast<size_t>(i)];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) y[static_cast<size_t>(i)] += q[static_cast<size_t>(i)][static_cast<size_t>(j)] * s[static_cast<size_t>(j)];
  for (int i = 0; i < 3; ++i) {
    double hs = 0;
    for (int j = 0; j < 3; ++j) hs += packed(core->mat, i, j) * s[static_cast<size_t>(j)];
    EXPECT_NEAR(hs, y[static_cast<size_t>(i)], 1e-12);
  }
}

TEST(Direction, RelativeConvergenceMeasure) {
  struct Case {
    const char* name;
    Vec step;
    Vec grad;
    double objg;
    double before;
    double relcrit;  // expected
  };
  const Case cases[] = {
      {"sqrt of d'g over the objective", {0.5, 0.25}, {2.0, 4.0}, 8.0, 0.7, 0.5},
      {"capped at one", {10, 0}, {10, 0}, 1.0, 0.7, 1.0},
      {"a rising step gives one", {-1, 0}, {1, 0}, 4.0, 0.7, 1.0},
      {"a vanishing objective leaves it", {1, 0}, {1, 0}, 1e-160, 0.7, 0.7},
      {"below 1e-12 becomes zero", {1e-13, 0}, {1e-13, 0}, 1.0, 0.7, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(quadratic({{1, 0}, {0, 1}}, {0, 0}), 'M', 0);
    OptCore* core = h.core();
    h.start({1.0, 2.0});
    std::memcpy(core->act->step, c.step.data(), sizeof(double) * 2);
    core->grad[0] = c.grad[0], core->grad[1] = c.grad[1];
    core->objg = c.objg;
    core->relcrit = c.before;
    EXPECT_EQ(optbidirection(core), 1);
    EXPECT_DOUBLE_EQ(core->relcrit, c.relcrit);
  }
}

TEST(Direction, LargestRelativeStepAndTheExplosionGuard) {
  Harness h(quadratic({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0, 0}), 'M', 0);
  OptCore* core = h.core();
  h.start({1.0, 0.0, 2.0});
  const Vec d = {0.5, 0.25, 1.0};
  std::memcpy(core->act->step, d.data(), sizeof(double) * 3);
  core->objg = 1.0;
  EXPECT_EQ(optbidirection(core), 1);
  EXPECT_EQ(core->maxrelidx, 1);
  EXPECT_NEAR(core->maxrelstep, 0.25 / 1e-6, 1e-6);
  // A huge component at the position of the largest change ends the step...
  const Vec big = {0.0, 1e153, 0.0};
  std::memcpy(core->act->step, big.data(), sizeof(double) * 3);
  EXPECT_EQ(optbidirection(core), 0);
  // ...except at position 0, which is never tested.
  const Vec big0 = {1e153, 0.0, 0.0};
  std::memcpy(core->act->step, big0.data(), sizeof(double) * 3);
  EXPECT_EQ(optbidirection(core), 1);
  EXPECT_EQ(core->maxrelidx, 0);
}

// Objective values and observation counts served in turn by a fake problem.
struct Scripted {
  double f;
  int32_t nobs;
  int32_t rc;
  static int32_t obj(OptCore* core) {
    auto* s = static_cast<Scripted*>(core->problem);
    core->obj = s->f;
    core->nobs = s->nobs;
    return s->rc;
  }
  // The gradient of 1 + x^2 / 2.
  static int32_t grad(OptCore* core) {
    core->grad[0] = core->xtrial[0];
    return 0;
  }
};

TEST(Steps, LineSearchObjectiveAppliesTheAcceptanceRules) {
  struct Case {
    const char* name;
    Scripted trial;
    double f0;
    int32_t o0;
    double objfloor;
    double cnormlast, cnorm;
    int32_t trials;
    double expected;  // NaN: the trial objective itself
    double r = 0.1;   // the convergence measure at the current point
    double xt = 0.0;  // the trial point; the current one is 1, its gradient 1
  };
  const double same = NAN;
  // A rise of the objective by 100 roundings, and one by 1e-10 of it.
  const double tiny = 1.0 + 100 * DBL_EPSILON, small = 1.0 + 1e-10;
  const Case cases[] = {
      {"more observations accept a larger objective", {5.0, 11, 0}, 1.0, 10, 0, 0, 0, 0, -DBL_MAX},
      {"fewer observations reject a smaller objective", {0.5, 9, 0}, 1.0, 10, 0, 0, 0, 0, DBL_MAX},
      {"a failed evaluation is rejected", {0.5, 10, 3}, 1.0, 10, 0, 0, 0, 0, DBL_MAX},
      {"below the objective floor", {1e-9, 10, 0}, 1.0, 10, 1e-8, 0, 0, 0, -DBL_MAX},
      {"equal objective and counts: the line search compares", {1.0, 10, 0}, 1.0, 10, 0, 0, 0, 0, same},
      {"violation fell after three trials", {1.0, 10, 0}, 1.0, 10, 0, 2.0, 1.0, 3, -DBL_MAX},
      {"violation fell after two trials only", {1.0, 10, 0}, 1.0, 10, 0, 2.0, 1.0, 2, same},
      // The model predicts a decrease of R^2/2 of the objective.
      {"predicted and measured change within rounding: taken", {tiny, 10, 0}, 1.0, 10, 0, 0, 0, 0, -DBL_MAX, 1e-8},
      {"equal objective, decrease within rounding: taken", {1.0, 10, 0}, 1.0, 10, 0, 0, 0, 0, -DBL_MAX, 1e-8},
      {"a rise beyond rounding: the line search compares", {small, 10, 0}, 1.0, 10, 0, 0, 0, 0, same, 1e-8},
      {"a real predicted decrease: the line search compares", {tiny, 10, 0}, 1.0, 10, 0, 0, 0, 0, same, 1e-5},
      {"no measure yet: the line search compares", {tiny, 10, 0}, 1.0, 10, 0, 0, 0, 0, same, missing()},
      // f = 1 + x^2 / 2 along the step from 1 to -2.5 rises by 2.625, though
      // the objective the line search sees does not show it.
      {"flat, but the gradients say it rose: the line search compares", {tiny, 10, 0}, 1.0, 10, 0, 0, 0, 0, same,
       1e-8, -2.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Problem p = quadratic({{1}}, {0});
    Harness h(p, 'G', 0);
    OptCore* core = h.core();
    Scripted script = c.trial;
    core->problem = &script;
    core->objfn = Scripted::obj;
    core->gradfn = Scripted::grad;
    core->objprev = c.f0;
    core->nobsprev = c.o0;
    core->objfloor = c.objfloor;
    core->act->cnormlast = c.cnormlast;
    core->act->cnorm = c.cnorm;
    core->ls.lsntrials = c.trials;
    core->relcrit = c.r;
    core->xcur[0] = 1.0;
    core->grad[0] = 1.0;
    core->xtrial[0] = c.xt;
    const double got = optlsobj(core);
    if (std::isnan(c.expected)) { EXPECT_EQ(got, c.trial.f); }
    else EXPECT_EQ(got, c.expected);
  }
}

TEST(Steps, MarquardtParameterBeforeAndAfterTheStep) {
  struct Case {
    const char* name;
    double lambda;
    uint32_t stepkind;  // 1 once a damped solve ran
    double after;
  };
  const Case cases[] = {
      {"small lambda tries the undamped step without a solve", 9e-6, 0, 9e-7},
      {"huge lambda solves with 10 and leaves 80", 1e10, 1, 80.0},
      {"moderate lambda: one damped solve, net one tenth", 1e-2, 1, 1e-3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(quadratic({{4, 1}, {1, 3}}, {1, 2}), 'M', 0);
    OptCore* core = h.core();
    h.start({3.0, -4.0});
    core->needderiv = 1;
    ASSERT_EQ(optbiobjpen(core), 0);
    core->objg = core->grad[2];
    std::memset(core->act->pivflags, '1', 2);
    ASSERT_EQ(optbinewton(core, 1), 1);
    core->objprev = core->obj;
    core->nobsprev = core->nobs;
    core->act->lambda = c.lambda;
    ASSERT_EQ(optmarqstep(core), 0);
    EXPECT_EQ(core->stepkind, c.stepkind);
    EXPECT_DOUBLE_EQ(core->act->lambda, c.after);
    EXPECT_LT(core->obj, core->objprev);
  }
}

TEST(Steps, DampedSolvesStopOnceLambdaIsHugeOrNotANumber) {
  // A zero matrix: no pivot is ever taken, so each retry raises lambda
  // eightfold; the chain ends past 1e25, and at once for a NaN lambda.
  struct Case {
    const char* name;
    double lambda;
  };
  const Case cases[] = {{"finite", 1.0}, {"not a number", NAN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(quadratic({{0, 0}, {0, 0}}, {1, 1}), 'M', 0);
    OptCore* core = h.core();
    h.start({0.0, 0.0});
    core->needderiv = 1;
    ASSERT_EQ(optbiobjpen(core), 0);
    core->act->lambda = c.lambda;
    EXPECT_EQ(optmarqsolve(core), 1);
    if (!std::isnan(c.lambda)) {
      EXPECT_GT(core->act->lambda, 1e25);
      EXPECT_LT(core->act->lambda, 8.1e25);
    }
  }
}

TEST(MainIteration, StatusesAtTheEdges) {
  struct Case {
    const char* name;
    Vec start;
    int32_t maxiter;
    bool hook;
    int32_t rc;
    int32_t status;
    int32_t iter;  // -1: not checked
  };
  const Case cases[] = {
      {"already converged", {1.0, 1.0}, 100, false, 0, kOptConverged, 0},
      {"already converged with an after-iteration hook", {1.0, 1.0}, 100, true, 0, kOptConverged, 0},
      {"iteration limit 0", {-1.2, 1.0}, 0, false, 1, kOptIterationLimit, 1},
      {"iteration limit 3", {-1.2, 1.0}, 3, false, 1, kOptIterationLimit, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(rosenbrock(), 'M', 0);
    h.offset = 1.0;
    OptCore* core = h.core();
    core->maxiter = c.maxiter;
    if (c.hook) core->afterfn = [](OptCore*) { return 0; };
    h.start(c.start);
    EXPECT_EQ(optbimain(core), c.rc);
    EXPECT_EQ(core->status, c.status);
    if (c.iter >= 0) { EXPECT_EQ(core->iter, c.iter); }
  }
}

TEST(MainIteration, ConvergesWhereTheObjectiveCannotResolveItsDecrease) {
  // A quadratic on top of 1000: from 3e-8 off its minimum the decrease left,
  // about 1e-15, is below the objective's last bit, so every trial point
  // evaluates to the objective of the current point.  The gradient still
  // says how far the minimum is (R about 1.4e-9, above CONVERGE=1e-12): the
  // full step must be taken, by either step method, and the run converge
  // there without changing its method.
  const Mat q = {{4, 1}, {1, 3}};
  const Vec c = {1, 2};
  const Vec best = {1.0 / 11.0, 7.0 / 11.0};  // q best = c
  for (const uint8_t method : {uint8_t('M'), uint8_t('G')}) {
    SCOPED_TRACE(method);
    Harness h(quadratic(q, c), method, 0);
    h.offset = 1000.0;
    OptCore* core = h.core();
    core->convcrit = 1e-12;
    h.start({best[0] + 3e-8, best[1] - 2e-8});
    EXPECT_EQ(optbimain(core), 0);
    EXPECT_EQ(core->status, kOptConverged);
    EXPECT_EQ(core->method, method);
    EXPECT_LT(core->relcrit, 1e-12);
    EXPECT_NEAR(h.x()[0], best[0], 1e-14);
    EXPECT_NEAR(h.x()[1], best[1], 1e-14);
  }
}

TEST(MainIteration, AnExactFitIsJudgedAtThePointNotAgainstTheStart) {
  // x^4 from 10^7.5: each Newton step keeps two thirds of x, so the
  // objective falls by 30 orders in 40 iterations while R stays at its cap 1;
  // that is no fit at all, and the run ends at its iteration limit.
  Problem quartic;
  quartic.name = "quartic";
  quartic.n = 1;
  quartic.f = [](const Vec& x) { return x[0] * x[0] * x[0] * x[0]; };
  quartic.grad = [](const Vec& x) { return Vec{4 * x[0] * x[0] * x[0]}; };
  quartic.hess = [](const Vec& x) { return Mat{{12 * x[0] * x[0]}}; };
  // A line through ten points whose start is the line itself up to one
  // rounding of the intercept: the objective starts at about 1e-33, rounding
  // noise of the squared predictions, and the run stops there at once.
  Problem line;
  line.name = "line";
  line.n = 2;
  line.f = [](const Vec& x) {
    double s = 0.0;
    for (int t = 0; t < 10; ++t) {
      const double r = (0.1 + 0.7 * t) - (x[0] + x[1] * t);
      s += r * r;
    }
    return s;
  };
  line.grad = [](const Vec& x) {
    Vec g{0.0, 0.0};
    for (int t = 0; t < 10; ++t) {
      const double r = (0.1 + 0.7 * t) - (x[0] + x[1] * t);
      g[0] -= 2 * r;
      g[1] -= 2 * r * t;
    }
    return g;
  };
  line.hess = [](const Vec&) { return Mat{{20, 90}, {90, 570}}; };
  struct Case {
    const char* name;
    Problem p;
    Vec start;
    int32_t rc, status, iter;
  };
  const Case cases[] = {
      {"a huge start objective fallen by 30 orders", quartic, {std::pow(10.0, 7.5)}, 1, kOptIterationLimit, 41},
      {"a start at rounding level", line, {std::nextafter(0.1, 1.0), 0.7}, 0, kOptConverged, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.p, 'M', 0);
    OptCore* core = h.core();
    core->maxiter = 40;
    h.start(c.start);
    ASSERT_GT(c.p.f(c.start), 0.0);
    EXPECT_EQ(optbimain(core), c.rc);
    EXPECT_EQ(core->status, c.status);
    EXPECT_EQ(core->iter, c.iter);
    if (c.status == kOptConverged) { EXPECT_EQ(core->relcrit, 0.0); }
  }
}

TEST(MainIteration, NoDirectionAtTheStart) {
  // A flat objective below the floor: no pivot, no direction, converged.
  struct Case {
    const char* name;
    bool hook;
    double floor;
    int32_t rc;
    int32_t status;
  };
  const Case cases[] = {
      {"converged by the floor", false, 2.0, 0, kOptConverged},
      {"converged by the floor, hook installed", true, 2.0, 1, kOptNoProgress},
      {"not converged", false, 0.5, 1, kOptNoProgress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(quadratic({{0, 0}, {0, 0}}, {0, 0}), 'M', 0);
    OptCore* core = h.core();
    core->objfloor = c.floor;
    if (c.hook) core->afterfn = [](OptCore*) { return 0; };
    h.start({0.5, 0.5});
    EXPECT_EQ(optbimain(core), c.rc);
    EXPECT_EQ(core->status, c.status);
    EXPECT_EQ(core->iter, 0);
  }
}

TEST(MainIteration, RelativeChangeIsMissingWhenItsDivisorVanishes) {
  // The objective is -1e-6 everywhere; each evaluation uses one more
  // observation, so every trial is accepted, and the run never converges.
  static int32_t count;
  count = 10;
  Harness h(quadratic({{1}}, {0}), 'M', 0);
  OptCore* core = h.core();
  core->objfn = [](OptCore* c) {
    c->obj = -1e-6;
    c->nobs = ++count;
    return 0;
  };
  core->gradfn = [](OptCore* c) {
    c->grad[0] = 1.0;
    c->grad[1] = -1e-6;
    return 0;
  };
  core->hessfn = [](OptCore* c) {
    c->mat[0] = 1.0;
    c->mat[1] = 1.0;
    c->mat[2] = -1e-6;
    return 0;
  };
  // The objective's own value (-1e-6) keeps the relative measure as it is;
  // with it at 1 and the floor below the objective, nothing converges.
  core->relcrit = 1.0;
  core->objfloor = -1.0;
  core->maxiter = 3;
  h.start({0.0});
  std::feclearexcept(FE_ALL_EXCEPT);
  EXPECT_EQ(optbimain(core), 1);
  EXPECT_EQ(std::fetestexcept(FE_DIVBYZERO | FE_INVALID), 0);
  EXPECT_EQ(core->status, kOptIterationLimit);
  EXPECT_EQ(core->objprev, -1e-6);
  EXPECT_TRUE(ismissing(core->relobjchg));
  EXPECT_EQ(h.x()[0], -3.0);  // three accepted unit steps
}

TEST(MainIteration, AZeroReducedMatrixIsNoConvergence) {
  // min x0 + x1 x2 + 10 on x0 = 0: the reduced matrix in (x1, x2) has a zero
  // diagonal, so no pivot is taken, while the reduced gradient (x2, x1) is
  // not zero.  No step is possible, and the run must not call that converged.
  Problem p;
  p.name = "saddle";
  p.n = 3;
  p.f = [](const Vec& x) { return x[0] + x[1] * x[2] + 10; };
  p.grad = [](const Vec& x) { return Vec{1.0, x[2], x[1]}; };
  p.hess = [](const Vec&) { return Mat{{0, 0, 0}, {0, 0, 1}, {0, 1, 0}}; };
  Constraint c;
  c.inequality = false;
  c.value = [](const Vec& x) { return x[0]; };
  c.gradient = [](const Vec&) { return Vec{1.0, 0.0, 0.0}; };
  p.cons.push_back(c);
  Harness h(p, 'M', 0);
  h.start({0.0, 1.0, 1.0});
  EXPECT_EQ(optbimain(h.core()), 1);
  EXPECT_NE(h.core()->status, kOptConverged);
  EXPECT_TRUE(ismissing(h.core()->relcrit));
}

TEST(MainIteration, FirstEvaluationFailureAndInfeasibleStart) {
  Harness h(rosenbrock(), 'M', 0);
  OptCore* core = h.core();
  core->objfn = [](OptCore*) { return 7; };
  h.start({0.0, 0.0});
  EXPECT_EQ(optbimain(core), 7);
  EXPECT_EQ(core->status, kOptFirstEvalFailed);

  // A constraint evaluation that fails at the start: infeasible start.
  Problem p = rosenbrock();
  Constraint c;
  c.inequality = false;
  c.value = [](const Vec& x) { return x[0] - 0.5; };
  c.gradient = [](const Vec&) { return Vec{1.0, 0.0}; };
  p.cons.push_back(c);
  Harness hc(p, 'M', 0);
  hc.core()->confn = [](OptCore*) { return 4; };
  hc.start({0.0, 0.0});
  EXPECT_EQ(optbimain(hc.core()), 1);
  EXPECT_EQ(hc.core()->status, kOptInfeasibleStart);
}

TEST(MainIteration, VanishingRowGradientIsPerturbedReproducibly) {
  // x0 * x1 = 0 from (0, 0): the row's gradient vanishes at the start.
  Problem p = quadratic({{2, 0}, {0, 2}}, {2, 4});
  Constraint c;
  c.inequality = false;
  c.value = [](const Vec& x) { return x[0] * x[1]; };
  c.gradient = [](const Vec& x) { return Vec{x[1], x[0]}; };
  p.cons.push_back(c);
  Vec first, second;
  for (Vec* out : {&first, &second}) {
    Harness h(p, 'M', 0);
    h.start({0.0, 0.0});
    EXPECT_EQ(optactstart(h.core()), 1);
    *out = h.x();
    EXPECT_NEAR(out->at(0) * out->at(1), 0.0, 1e-10);
  }
  EXPECT_EQ(std::memcmp(first.data(), second.data(), sizeof(double) * 2), 0);
  // The nudge moved the point off the origin.
  EXPECT_GT(std::fabs(first[0]) + std::fabs(first[1]), 0.0);
}

TEST(IterationLog, HeaderNamesTheParameterColumns) {
  Harness h(rosenbrock(), 'M', 0);
  OptCore* core = h.core();
  const char* names[] = {"a", "bb"};
  core->parmnames = names;
  std::string out;
  core->logcontext = &out;
  core->logsink = [](void* ctx, const char* line) { *static_cast<std::string*>(ctx) += std::string(line) + "\n"; };
  EXPECT_EQ(optbiloghead(core), 0);
  EXPECT_EQ(out, "EstType  Iter  NObs     R Objective NSubit     a    bb\n");
  EXPECT_EQ(core->logcolumns, 2);
  EXPECT_EQ(core->logfn, optbilogline);
  out.clear();
  core->stagelabel = "OLS     extra";
  core->iter = 3;
  core->nobs = 25;
  core->relcrit = 0.5;
  core->obj = 12.5;
  core->nsubit = 2;
  core->xtrial[0] = 1.5, core->xtrial[1] = -2;
  optbilogline(core);
  EXPECT_EQ(out, "OLS         3    25   0.5      12.5      2   1.5    -2\n");
}

TEST(IterationLog, ColumnsStopAtTheLineCapacity) {
  std::vector<const char*> names(300, "param");
  Problem p = quadratic(Mat(300, Vec(300, 0.0)), Vec(300, 0.0));
  p.hess = [](const Vec&) { return Mat(); };
  Harness h(p, 'M', 0);
  OptCore* core = h.core();
  core->parmnames = names.data();
  std::string out;
  core->logcontext = &out;
  core->logsink = [](void* ctx, const char* line) { *static_cast<std::string*>(ctx) = line; };
  optbiloghead(core);
  // 42 characters of fixed columns, then six per parameter until 1024.
  EXPECT_EQ(core->logcolumns, (1024 - 42 + 5) / 6);
  EXPECT_EQ(out.size(), 1024u);
}

}  // namespace
}  // namespace omb
