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
  EXPECT_DOUBLE_EQ(ls.lsaccstep, 0.3);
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

}  // namespace
}  // namespace omb
