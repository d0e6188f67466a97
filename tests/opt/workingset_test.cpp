// Working-set changes: releasing and adding inequality rows.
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

// Rows x_i >= 0 (inequalities) and, optionally, x_0 = 0 first (equality).
Problem unitrows(int n, bool equality) {
  Problem p;
  p.name = "unit rows";
  p.n = n;
  p.f = [](const Vec&) { return 1.0; };
  p.grad = [n](const Vec&) { return Vec(static_cast<size_t>(n), 0.0); };
  p.hess = [n](const Vec&) { return Mat(static_cast<size_t>(n), Vec(static_cast<size_t>(n), 0.0)); };
  for (int i = 0; i < n; ++i) {
    Constraint c;
    c.inequality = !(equality && i == 0);
    c.value = [i](const Vec& x) { return x[static_cast<size_t>(i)]; };
    c.gradient = [i, n](const Vec&) {
      Vec e(static_cast<size_t>(n), 0.0);
      e[static_cast<size_t>(i)] = 1.0;
      return e;
    };
    p.cons.push_back(c);
  }
  return p;
}

// Makes every inequality active (after the equalities), factors at gradient g
// with H = I and the given step.
void activate(OptCore* core, const Vec& g, const Vec& step) {
  OptActiveSet* act = core->act;
  const int n = core->npar;
  for (int k = 0; k < act->nineq; ++k) {
    core->eqlist[act->neq + k] = core->ineqlist[k];
    core->ineqlist[k]->status = '1';
  }
  act->nactineq = act->nineq;
  for (int i = 0; i < n; ++i) {
    core->grad[i] = g[static_cast<size_t>(i)];
    act->step[i] = step[static_cast<size_t>(i)];
    act->matsave[i * (i + 1) / 2 + i] = 1.0;
  }
  core->ls.lsaccstep = 1.0;
  ASSERT_EQ(optactqr(core), 0);
}

std::string activelabels(const OptCore* core, const OptConstraint* const* recs) {
  std::string out;
  for (int r = 0; r < core->act->neq + core->act->nactineq; ++r)
    for (int k = 0; k < 3; ++k)
      if (core->eqlist[r] == recs[k]) out += char('0' + k);
  return out;
}

TEST(WorkingSet, ReleaseChoosesTheMostNegativeMultipliers) {
  struct Case {
    const char* name;
    bool equality;
    Vec g;
    Vec step;
    std::string active;  // records left active, in order
  };
  const Case cases[] = {
      {"release the first of three, the others keep their order", false, {-1, 2, 3}, {0, 0, 0}, "12"},
      {"release the most negative", false, {-1, -3, 2}, {0, 0, 0}, "02"},
      {"equal values: the later row", false, {-2, 1, -2}, {0, 0, 0}, "01"},
      {"no negative multiplier, nothing released", false, {1, 2, 3}, {0, 0, 0}, "012"},
      {"an equality row is never released", true, {-1, 2, 3}, {0, 0, 0}, "012"},
      {"negative now, positive one step ahead: kept", false, {-1, 2, 3}, {-2, 0, 0}, "012"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(unitrows(3, c.equality), 'M', 0);
    OptCore* core = h.core();
    h.start({0, 0, 0});
    const OptConstraint* recs[3];
    int eq = 0, in = 0;
    for (int k = 0; k < 3; ++k) recs[k] = (c.equality && k == 0) ? core->eqlist[eq++] : core->ineqlist[in++];
    activate(core, c.g, c.step);
    core->relcrit = 0.0;  // converged: the settling measure does not hold the release back
    const int32_t before = core->act->nactineq;
    optactdrop(core);
    EXPECT_EQ(activelabels(core, recs), c.active);
    EXPECT_EQ(core->act->nactineq, before - (c.active.size() < 3 ? 1 : 0));
    for (int k = 0; k < 3; ++k) {
      const bool active = c.active.find(char('0' + k)) != std::string::npos;
      if (!(c.equality && k == 0)) { EXPECT_EQ(recs[k]->status, active ? '1' : '0') << k; }
    }
  }
}

TEST(WorkingSet, MovingMultipliersHoldTheReleaseBack) {
  Harness h(unitrows(3, false), 'M', 0);
  OptCore* core = h.core();
  h.start({0, 0, 0});
  // Multipliers (-1, 2, 3) now and (-0.5, 2, 3) one step ahead: they move by
  // 0.5 relative to 1, above the drop fraction 0.1, and no convergence yet.
  activate(core, {-1, 2, 3}, {-0.5, 0, 0});
  core->relcrit = 0.5;
  core->convcrit = 1e-6;
  optactdrop(core);
  EXPECT_EQ(core->act->nactineq, 3);
}

TEST(WorkingSet, AddWithoutATrialLimitKeepsTheRow) {
  // min (x0 + 1)^2 + (x1 - 1)^2 subject to x0 >= 0: the row is needed.
  Problem p;
  p.name = "one bound";
  p.n = 2;
  p.f = [](const Vec& x) { return (x[0] + 1) * (x[0] + 1) + (x[1] - 1) * (x[1] - 1) + 1; };
  p.grad = [](const Vec& x) { return Vec{2 * (x[0] + 1), 2 * (x[1] - 1)}; };
  p.hess = [](const Vec&) { return Mat{{2, 0}, {0, 2}}; };
  Constraint c;
  c.inequality = true;
  c.value = [](const Vec& x) { return x[0]; };
  c.gradient = [](const Vec&) { return Vec{1.0, 0.0}; };
  p.cons.push_back(c);
  Harness h(p, 'M', 0);
  OptCore* core = h.core();
  h.start({0.5, 0.0});
  core->ls.lsmaxtrials = 0;
  ASSERT_EQ(optactstart(core), 1);
  EXPECT_EQ(core->act->nactineq, 0);
  // A trial past the bound, as a step would leave it.
  core->xtrial[0] = -0.25;
  core->xtrial[1] = 0.5;
  core->needderiv = 1;
  EXPECT_EQ(optbiobjpen(core), 2);  // violated: the objective is not evaluated
  EXPECT_EQ(core->act->worstidx, 0);
  optactadd(core->act->worstidx, core);
  EXPECT_EQ(core->act->nactineq, 1);
  EXPECT_EQ(core->ineqlist[0]->status, '1');
  // The feasibility restoration moved the point back onto the row.
  EXPECT_NEAR(core->xcur[0], 0.0, 1e-12);
}

TEST(WorkingSet, BoundedProblemsActivateAndReleaseRowsOnTheWay) {
  // The unconstrained minimum (-1, 1) lies outside x0 >= 0: from a start on
  // the feasible side the run must add the bound on the way.
  Problem p;
  p.name = "one bound";
  p.n = 2;
  p.f = [](const Vec& x) { return (x[0] + 1) * (x[0] + 1) + (x[1] - 1) * (x[1] - 1) + 1; };
  p.grad = [](const Vec& x) { return Vec{2 * (x[0] + 1), 2 * (x[1] - 1)}; };
  p.hess = [](const Vec&) { return Mat{{2, 0}, {0, 2}}; };
  Constraint c;
  c.inequality = true;
  c.value = [](const Vec& x) { return x[0]; };
  c.gradient = [](const Vec&) { return Vec{1.0, 0.0}; };
  p.cons.push_back(c);
  Harness h(p, 'M', 0);
  h.start({3.0, -2.0});
  EXPECT_EQ(optbimain(h.core()), 0);
  EXPECT_NEAR(h.x()[0], 0.0, 1e-9);
  EXPECT_NEAR(h.x()[1], 1.0, 1e-6);
  EXPECT_EQ(h.core()->act->nactineq, 1);
  EXPECT_NEAR(h.core()->act->mult[0], 2.0, 1e-6);  // d f / d x0 at the solution
}

}  // namespace
}  // namespace omb

namespace omb {
namespace {

TEST(WorkingSet, TakingBackARowThatIsNoLongerLastKeepsTheWorkingSetConsistent) {
  // A: x0 >= 0 is added; moving onto it violates B: -0.2 - x0 >= 0, which the
  // feasibility restoration appends after A.  A worse objective then takes A
  // back: it must leave from its own place, B staying active.
  Problem p;
  p.name = "two rows";
  p.n = 2;
  p.f = [](const Vec& x) { return x[0] * x[0] + x[1] * x[1] + 1; };
  p.grad = [](const Vec& x) { return Vec{2 * x[0], 2 * x[1]}; };
  p.hess = [](const Vec&) { return Mat{{2, 0}, {0, 2}}; };
  Constraint a, b;
  a.inequality = b.inequality = true;
  a.value = [](const Vec& x) { return x[0]; };
  a.gradient = [](const Vec&) { return Vec{1.0, 0.0}; };
  b.value = [](const Vec& x) { return -0.2 - x[0]; };
  b.gradient = [](const Vec&) { return Vec{-1.0, 0.0}; };
  p.cons = {a, b};
  Harness h(p, 'M', 0);
  OptCore* core = h.core();
  OptActiveSet* act = core->act;
  h.start({-0.5, 0.6});
  core->confn(core);
  optconcheck(core);
  ASSERT_EQ(act->violated, 1u);
  ASSERT_EQ(act->worstidx, 0);
  act->stepfail = 1;  // skip the relative-step guard
  act->lambda = 1.0;  // and the Marquardt guard
  core->objprev = -1e300;
  core->nobsprev = 0;
  OptConstraint* ra = core->ineqlist[0];
  OptConstraint* rb = core->ineqlist[1];
  optactadd(0, core);
  // Whatever stayed, the active part holds only active records, and every
  // record outside it is inactive.
  const int32_t rows = act->neq + act->nactineq;
  for (int32_t r = 0; r < rows; ++r) EXPECT_EQ(core->eqlist[r]->status, '1') << r;
  for (OptConstraint* rec : {ra, rb}) {
    bool inside = false;
    for (int32_t r = 0; r < rows; ++r) inside = inside || core->eqlist[r] == rec;
    EXPECT_EQ(rec->status == '1', inside);
  }
  EXPECT_EQ(ra->status, '0');
  EXPECT_EQ(act->nactineq, 1);
  EXPECT_EQ(core->eqlist[0], rb);
}

}  // namespace
}  // namespace omb

namespace omb {
namespace {

struct Extra {
  static double value;
  static double coef[2];
  static OptCallback baseconfn;
  static int32_t confn(OptCore* core) {
    const int32_t rc = baseconfn(core);
    value = core->xtrial[0] - 0.5;  // the sub-problem's row x0 = 0.5
    return rc;
  }
  static void fill(void*, int32_t kind, int32_t index, double** out) { *out = kind == 0 ? &value : &coef[index]; }
};
double Extra::value = 0.0;
double Extra::coef[2] = {1.0, 0.0};
OptCallback Extra::baseconfn = nullptr;

TEST(WorkingSet, ASubProblemCloneLeavesTheKeptOptimizerIntact) {
  // min (x0 + 1)^2 + (x1 - 1)^2 + 1 with x0 >= 0 (active at the solution) and
  // room for one more equality row, which only the clone receives.
  Problem p;
  p.name = "kept";
  p.n = 2;
  p.f = [](const Vec& x) { return (x[0] + 1) * (x[0] + 1) + (x[1] - 1) * (x[1] - 1) + 1; };
  p.grad = [](const Vec& x) { return Vec{2 * (x[0] + 1), 2 * (x[1] - 1)}; };
  p.hess = [](const Vec&) { return Mat{{2, 0}, {0, 2}}; };
  Constraint bound;
  bound.inequality = true;
  bound.value = [](const Vec& x) { return x[0]; };
  bound.gradient = [](const Vec&) { return Vec{1.0, 0.0}; };
  Constraint sum;
  sum.inequality = false;
  sum.value = [](const Vec& x) { return x[1] - x[0] - 1.0; };
  sum.gradient = [](const Vec&) { return Vec{-1.0, 1.0}; };
  p.cons = {bound, sum};
  Harness h(p, 'M', 0, 1);
  OptCore* kept = h.core();
  // One more equality-type slot than the problem uses: set-up's reserve.
  ASSERT_EQ(kept->eqcap, 3);
  h.start({1.0, 2.0});
  ASSERT_EQ(optbimain(kept), 0);
  // On x1 = x0 + 1 the minimum is at x0 = -0.5 < 0, so the bound is active.
  ASSERT_EQ(kept->act->nactineq, 1);
  const std::vector<OptConstraint*> before(kept->eqlist, kept->eqlist + 2);
  EXPECT_EQ(kept->eqlist[1], kept->ineqlist[0]);
  const Vec xkept = h.x();

  OptPool* pool = optpoolnew();
  OptCore* clone = optbiclone(kept, pool);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->iter, 0);
  EXPECT_EQ(clone->act->penwt, 1.0);
  Extra::baseconfn = clone->confn;
  clone->confn = Extra::confn;
  const int32_t terms[2] = {0, 1};
  clone->act->nactineq = 0;  // the clone's working set is rebuilt by its run
  ASSERT_EQ(optbiaddcon(terms, 2, 0, nullptr, nullptr, 0, "sub", nullptr, clone, Extra::fill, nullptr), 0);
  EXPECT_EQ(clone->act->neq, 2);
  ASSERT_EQ(optbimain(clone), 0);
  EXPECT_NEAR(clone->xcur[0], 0.5, 1e-9);
  EXPECT_NEAR(clone->xcur[1], 1.5, 1e-9);
  optpooldel(pool);

  // The kept optimizer: same lists, counts and point, and it still solves.
  EXPECT_EQ(kept->act->neq, 1);
  EXPECT_EQ(kept->act->nactineq, 1);
  EXPECT_EQ(std::vector<OptConstraint*>(kept->eqlist, kept->eqlist + 2), before);
  EXPECT_EQ(kept->eqlist[1]->status, '1');
  EXPECT_EQ(kept->ineqlist[0], kept->eqlist[1]);
  EXPECT_EQ(h.x(), xkept);
  kept->iter = 0;
  EXPECT_EQ(optbimain(kept), 0);
  EXPECT_NEAR(h.x()[0], 0.0, 1e-9);
}

}  // namespace
}  // namespace omb

namespace omb {
namespace {

// min (x0 + 1)^2 + (x1 - 1)^2 + 1 subject to x0 >= 0: the bound binds at
// (0, 1) with multiplier 2.
Problem onebound() {
  Problem p;
  p.name = "one bound";
  p.n = 2;
  p.f = [](const Vec& x) { return (x[0] + 1) * (x[0] + 1) + (x[1] - 1) * (x[1] - 1) + 1; };
  p.grad = [](const Vec& x) { return Vec{2 * (x[0] + 1), 2 * (x[1] - 1)}; };
  p.hess = [](const Vec&) { return Mat{{2, 0}, {0, 2}}; };
  Constraint c;
  c.inequality = true;
  c.value = [](const Vec& x) { return x[0]; };
  c.gradient = [](const Vec&) { return Vec{1.0, 0.0}; };
  p.cons.push_back(c);
  return p;
}

// A run that starts on a bound its working set does not hold (a later run of
// an iterated estimation starts where the last one ended, with its working
// set built afresh), or a hair beyond it within the feasibility tolerance,
// and whose unconstrained direction crosses it: the bound must join the
// working set and the run converge on it, with the multiplier of the bound's
// gradient at the solution.
TEST(WorkingSet, ARunStartingOnABoundItDoesNotHoldAddsTheBound) {
  struct Case {
    const char* name;
    double x0;  // start of the bounded parameter, within the tolerance
    double x1;
  };
  const Case cases[] = {
      {"on the bound, other parameter at its optimum", 0.0, 1.0},
      {"just beyond, other parameter at its optimum", -5e-11, 1.0},
      {"just beyond, other parameter away", -5e-11, 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(onebound(), 'G', 0);
    h.start({c.x0, c.x1});
    EXPECT_EQ(optbimain(h.core()), 0) << "status " << int(h.core()->status);
    EXPECT_NEAR(h.x()[0], 0.0, 1e-10);
    EXPECT_NEAR(h.x()[1], 1.0, 1e-6);
    ASSERT_EQ(h.core()->act->nactineq, 1);
    EXPECT_NEAR(h.core()->act->mult[0], 2.0, 1e-6);
  }
}

// The add step itself: a trial that went past the bound (just beyond the
// tolerance) from a point just inside the tolerance; moving it onto the bound
// raises the objective by about 1e-10 over the iteration's reference, and the
// row must stay.
TEST(WorkingSet, AddKeepsARowWhoseRestorationCostsOnlyTheOvershoot) {
  Harness h(onebound(), 'G', 0);
  OptCore* core = h.core();
  h.start({-5e-11, 1.0});
  ASSERT_EQ(optactstart(core), 1);
  ASSERT_EQ(core->act->nactineq, 0);
  core->needderiv = 1;
  ASSERT_EQ(optbiobjpen(core), 0);
  core->objprev = core->obj;
  core->nobsprev = core->nobs;
  core->act->stepfail = 0;
  core->ls.lsstep = 1e-9;  // the line search's step after its cuts
  core->xtrial[0] = -1.5e-10;
  optactadd(0, core);
  EXPECT_EQ(core->act->nactineq, 1);
  EXPECT_EQ(core->ineqlist[0]->status, '1');
  EXPECT_NEAR(core->xtrial[0], 0.0, 1e-14);
  EXPECT_GT(core->obj, core->objprev);  // the overshoot's cost, which does not count
  EXPECT_NEAR(core->act->mult[core->act->neq], 2.0, 1e-6);
}

}  // namespace
}  // namespace omb
