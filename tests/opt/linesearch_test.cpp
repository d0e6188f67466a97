// Line search: traces of each method on one-dimensional objectives.
#include <cfloat>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "opt/opt.h"

namespace omb {
namespace {

// phi(s) = f(x - s d) on one coordinate with a recorded trace of trial points.
struct Quad1 {
  double center;
  std::vector<double> trials;
  double* xt;
  static double obj(void* ctx) {
    auto* q = static_cast<Quad1*>(ctx);
    q->trials.push_back(q->xt[0]);
    const double e = q->xt[0] - q->center;
    return e * e;
  }
};

OptLineSearch request(Quad1* q, double* grad, double f0, int32_t maxtrials, uint8_t letter) {
  OptLineSearch ls{};
  ls.lsstep = 1.0;
  ls.lsaccstep = 1.0;
  ls.lsrefobj = f0;
  ls.lsgrad = grad;
  ls.lscontext = q;
  ls.lsobjfn = Quad1::obj;
  ls.lsmaxtrials = maxtrials;
  ls.lsletter = letter;
  return ls;
}

TEST(LineSearch, QuadraticInterpolationHitsTheMinimumOfAParabola) {
  // phi(s) = (s - 0.3)^2 from x = 0 along d = -1.
  Quad1 q{0.3, {}, nullptr};
  double x = 0.0, d = -1.0, xt = 0.0, g = -0.6;
  q.xt = &xt;
  OptLineSearch ls = request(&q, &g, 0.09, 5, 'Q');
  EXPECT_EQ(optlinesearch(&d, &xt, &x, 1, &ls), 1);
  EXPECT_EQ(ls.lsntrials, 1);
  EXPECT_EQ(ls.lsaccstep, 0.30000000000000004);  // -g0 / 2k with k = (0.49 - 0.09) + 0.6
  EXPECT_NEAR(ls.lsresobj, 0.0, 1e-30);
  EXPECT_EQ(ls.lsstep, 1.0);  // next-step rule with a vanishing trial objective
  ASSERT_EQ(q.trials.size(), 2u);
  EXPECT_EQ(q.trials[0], 1.0);
}

TEST(LineSearch, GoldenSectionEvaluatesThreePointsFirstAndLeavesTheRequestSteps) {
  Quad1 q{0.7, {}, nullptr};
  double x = 0.0, d = -1.0, xt = 0.0, g = -1.4;
  q.xt = &xt;
  OptLineSearch ls = request(&q, &g, 0.49, 40, 'G');
  ls.lsstep = 0.25;
  ls.lsaccstep = 0.5;
  ls.lsresobj = 7.0;
  EXPECT_EQ(optlinesearch(&d, &xt, &x, 1, &ls), 1);
  ASSERT_GE(q.trials.size(), 3u);
  EXPECT_EQ(q.trials[0], 3.0);
  EXPECT_EQ(q.trials[1], 1.8541019662496843);
  EXPECT_EQ(q.trials[2], 1.1458980337503157);
  EXPECT_EQ(ls.lsstep, 0.25);
  EXPECT_EQ(ls.lsaccstep, 0.5);
  EXPECT_EQ(ls.lsresobj, 7.0);
  // The bracket closes to 0.1% of its width around the minimiser.
  EXPECT_NEAR(q.trials.back(), 0.7, 0.01);
}

TEST(LineSearch, HalvingAcceptsADecreasingFirstTrialAtTheEntryStep) {
  Quad1 q{0.8, {}, nullptr};
  double x = 0.0, d = -1.0, xt = 0.0, g = -1.6;
  q.xt = &xt;
  OptLineSearch ls = request(&q, &g, 0.64, 5, 'H');
  EXPECT_EQ(optlinesearch(&d, &xt, &x, 1, &ls), 1);
  EXPECT_EQ(ls.lsntrials, 0);
  EXPECT_EQ(ls.lsaccstep, 1.0);
  EXPECT_EQ(ls.lsstep, 1.0);  // s = 1 leaves the next step at 1
}

TEST(LineSearch, StatusesAtTheEdges) {
  struct Case {
    const char* name;
    uint8_t letter;
    double center;  // minimiser of phi; negative: phi only rises along the search
    int32_t maxtrials;
    int32_t expected;
  };
  const Case cases[] = {
      {"halving, zero limit", 'H', -5.0, 0, 1},
      {"quadratic, zero limit", 'Q', -5.0, 0, 0},
      {"golden, zero limit, no decrease", 'G', -5.0, 0, 0},
      {"golden, zero limit, decrease", 'G', 1.6, 0, 1},
      {"halving, rising direction hits the tiny-step test", 'H', -5.0, 1000, 0},
      {"cubic, parabola", 'C', 0.4, 10, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // x = 1 so that the negligible-step test has a point to compare with:
    // phi(s) = (s - center)^2 along xt = 1 + s.
    Quad1 q{c.center + 1.0, {}, nullptr};
    double x = 1.0, d = -1.0, xt = 1.0, g = -2.0 * c.center;
    q.xt = &xt;
    OptLineSearch ls = request(&q, &g, c.center * c.center, c.maxtrials, c.letter);
    EXPECT_EQ(optlinesearch(&d, &xt, &x, 1, &ls), c.expected);
    // Every search is bounded: the negligible-step test ends a rising search
    // after about 54 halvings, far below the limit.
    EXPECT_LE(int(q.trials.size()), 2 * 60 + 4);
  }
}

TEST(LineSearch, CubicFindsTheMinimumOfACubicAlongTheDirection) {
  // phi(s) = s^3 - 0.3 s: s = 1 fails the decrease test, and the cubic
  // through f0, g0, f(1), phi'(1) is phi itself, so the next trial is its
  // minimiser sqrt(0.1).
  struct Cubic {
    double* xt;
    double* g;
    static double obj(void* ctx) {
      auto* c = static_cast<Cubic*>(ctx);
      const double s = c->xt[0];
      c->g[0] = 3 * s * s - 0.3;
      return s * s * s - 0.3 * s;
    }
  };
  double x = 0.0, d = -1.0, xt = 0.0, g = -0.3;
  Cubic c{&xt, &g};
  OptLineSearch ls{};
  ls.lsrefobj = 0.0;
  ls.lsgrad = &g;
  ls.lscontext = &c;
  ls.lsobjfn = Cubic::obj;
  ls.lsmaxtrials = 10;
  ls.lsletter = 'C';
  EXPECT_EQ(optlinesearch(&d, &xt, &x, 1, &ls), 1);
  EXPECT_NEAR(ls.lsaccstep, std::sqrt(0.1), 1e-12);
  EXPECT_EQ(ls.lsntrials, 1);
}

// phi(s) = -s: every trial decreases the objective, and the slope never
// flattens to 0.95 of its start, so only the rule "after three counted trials
// any decrease will do" ends the cubic search (trials 1, 1/2, 1/4, 1/8: the
// interpolating cubic has no usable minimum on a line).
TEST(LineSearch, CubicTakesAnyDecreaseAfterThreeCountedTrials) {
  Quad1 q{0.0, {}, nullptr};
  struct Line {
    Quad1* q;
    static double obj(void* ctx) {
      auto* l = static_cast<Line*>(ctx);
      l->q->trials.push_back(l->q->xt[0]);
      return -l->q->xt[0];
    }
  };
  double x = 0.0, d = -1.0, xt = 0.0, g = -1.0;
  q.xt = &xt;
  Line line{&q};
  OptLineSearch ls = request(&q, &g, 0.0, 10, 'C');
  ls.lscontext = &line;
  ls.lsobjfn = Line::obj;
  EXPECT_EQ(optlinesearch(&d, &xt, &x, 1, &ls), 1);
  EXPECT_EQ(ls.lsntrials, 3);
  EXPECT_EQ(ls.lsaccstep, 0.125);
  EXPECT_EQ(q.trials, (std::vector<double>{1.0, 0.5, 0.25, 0.125}));
}

// Where each method starts, how often the after-trial callback runs, and an
// empty search, which writes no coordinate but still evaluates.
TEST(LineSearch, StartingStepsCallbacksAndAnEmptySearch) {
  struct Case {
    const char* name;
    uint8_t letter;
    int32_t n;
    double first;    // first trial point
    int32_t afters;  // after-trial calls
  };
  const Case cases[] = {
      {"halving starts at the request's step", 'H', 1, 0.25, 0},
      {"cubic starts at 1 whatever the request holds", 'C', 1, 1.0, 0},
      {"quadratic starts at 1 whatever the request holds", 'Q', 1, 1.0, 0},
      {"golden section: one call per counted trial", 'G', 1, 3.0, 2},
      {"no coordinates: halving", 'H', 0, 42.0, 0},
      {"no coordinates: golden section", 'G', 0, 42.0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // phi(s) = (s - 0.2)^2 along xt = s: every first trial decreases it.
    Quad1 q{0.2, {}, nullptr};
    double x = 0.0, d = -1.0, xt = 42.0, g = -0.4;
    q.xt = &xt;
    // A zero limit for all but 'G': only the first evaluation of each.
    OptLineSearch ls = request(&q, &g, 0.04 + 1.0, c.letter == 'G' ? 2 : 0, c.letter);
    ls.lsstep = 0.25;
    int32_t afters = 0;
    struct After {
      int32_t* count;
    } after{&afters};
    static After* current = nullptr;
    current = &after;
    ls.lsafterfn = [](void*) { *current->count += 1; };
    optlinesearch(&d, &xt, &x, c.n, &ls);
    ASSERT_FALSE(q.trials.empty());
    EXPECT_EQ(q.trials[0], c.first);
    EXPECT_EQ(afters, c.afters);
    if (c.n == 0) {
      for (double t : q.trials) EXPECT_EQ(t, 42.0);
    }
  }
}

}  // namespace
}  // namespace omb
