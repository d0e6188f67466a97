// The nonlinear-optimization service through its fixed-offset problem object:
// the minimum of the curved valley 100 (y - x^2)^2 + (1 - x)^2, the last evaluation at the returned point, the
// evaluation limit and a start point that cannot be evaluated reported as
// failures, trial points that cannot be evaluated stepped back from, and the
// Hessian request of finish.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "optsvc.h"

namespace {

using omb::OptQuemObject;

// Client state reached through the settings' context word.
struct Client {
  int n = 2;
  std::vector<double> lastx;  // point of the last objective or gradient call
  bool failall = false;
  int hesscalls = 0;
};

Client* client(OptQuemObject* o) { return static_cast<Client*>(o->settings->context); }
const double* point(OptQuemObject* o) { return o->settings->parms; }

double rosen(const double* x) { return 100 * std::pow(x[1] - x[0] * x[0], 2) + std::pow(1 - x[0], 2); }

int32_t objective(OptQuemObject* o) {
  Client* c = client(o);
  c->lastx.assign(point(o), point(o) + 2);
  o->stats->nobj += 1;
  if (c->failall) return 1;
  o->output->objective = rosen(point(o));
  return 0;
}
int32_t gradient(OptQuemObject* o) {
  const int32_t r = objective(o);
  const double* x = point(o);
  o->output->gradient[0] = -400 * x[0] * (x[1] - x[0] * x[0]) - 2 * (1 - x[0]);
  o->output->gradient[1] = 200 * (x[1] - x[0] * x[0]);
  o->stats->ngrad += 1;
  return r;
}
int32_t hessian(OptQuemObject* o) {
  const double* x = point(o);
  client(o)->hesscalls += 1;
  o->hessrec->packed[0] = 1200 * x[0] * x[0] - 400 * x[1] + 2;
  o->hessrec->packed[1] = -400 * x[0];
  o->hessrec->packed[2] = 200;
  return 0;
}

struct Fixture {
  Client c;
  std::vector<double> parms{-1.2, 1.0};
  OptQuemObject* o = ombhost::optsvc::quemnew();
  Fixture() {
    o->settings->n = 2;
    o->settings->evallimit = 0x7fffffff;
    o->settings->parms = parms.data();
    o->settings->context = &c;
    o->callbacks->objective = objective;
    o->callbacks->gradient = gradient;
    o->callbacks->hessian = hessian;
    EXPECT_EQ(o->entries->initialise(o), 0);
  }
  ~Fixture() {
    EXPECT_EQ(o->entries->destroy(&o), 0);
    EXPECT_EQ(o, nullptr);
  }
};

TEST(QuemService, CurvedValleyEndsEvaluatedAtTheSolution) {
  Fixture f;
  const int32_t s = f.o->entries->optimise(f.o);
  EXPECT_LE(uint32_t(s), 9u) << s;
  EXPECT_NEAR(f.parms[0], 1.0, 1e-5);
  EXPECT_NEAR(f.parms[1], 1.0, 1e-5);
  EXPECT_GT(f.o->stats->iterations, 0.0);
  // The client's state comes from its last evaluation: it must be the solution.
  EXPECT_EQ(f.c.lastx, f.parms);
  f.o->mode = 1;
  EXPECT_EQ(f.o->entries->finish(f.o), 0);
}

TEST(QuemService, FinishGivesTheHessianAtTheParameters) {
  Fixture f;
  f.parms = {0.5, -2.0};
  f.o->settings->parms = f.parms.data();
  f.o->settings->hessrequest = 1;
  f.o->mode = 2;
  f.o->hessreq->kind = 2;
  ASSERT_EQ(f.o->entries->finish(f.o), 0);
  EXPECT_EQ(f.c.hesscalls, 1);
  EXPECT_DOUBLE_EQ(f.o->hessrec->packed[0], 1200 * 0.25 + 800 + 2);
  EXPECT_DOUBLE_EQ(f.o->hessrec->packed[1], -200);
  EXPECT_DOUBLE_EQ(f.o->hessrec->packed[2], 200);
}

TEST(QuemService, FailuresAreNotReportedAsSuccess) {
  struct Case {
    const char* name;
    int32_t evallimit;
    bool failall;
    int32_t status;
  };
  const Case cases[] = {{"evaluation limit", 5, false, 16}, {"start point fails", 0x7fffffff, true, 33}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.o->settings->evallimit = c.evallimit;
    f.c.failall = c.failall;
    const int32_t s = f.o->entries->optimise(f.o);
    EXPECT_EQ(s, c.status);
    EXPECT_GT(uint32_t(s), 9u);
  }
}

// A steep bowl 1e4 ((x - 1)^2 + (y - 2)^2) that can be evaluated only
// within 3 of the origin, where the search starts: its first gradient step
// lands about 4e4 away, farther than the line search's halvings bring back
// inside.  Outside, the callback fails, or gives an objective that is not
// finite.  The search must back away from such points, not give up there,
// and end at the minimum (1, 2).
struct Bowl {
  bool infinite = false;
  int outside = 0;  // points asked for outside the region
};

int32_t bowlgradient(OptQuemObject* o) {
  auto* b = static_cast<Bowl*>(o->settings->context);
  const double* x = point(o);
  o->output->gradient[0] = 2e4 * (x[0] - 1);
  o->output->gradient[1] = 2e4 * (x[1] - 2);
  o->output->objective = 1e4 * (std::pow(x[0] - 1, 2) + std::pow(x[1] - 2, 2));
  if (std::hypot(x[0], x[1]) <= 3) return 0;
  b->outside += 1;
  if (!b->infinite) return 1;
  o->output->objective = HUGE_VAL;
  return 0;
}
int32_t bowlobjective(OptQuemObject* o) { return bowlgradient(o); }

TEST(QuemService, PointsThatCannotBeEvaluatedShortenTheStep) {
  for (const bool infinite : {false, true}) {
    SCOPED_TRACE(infinite ? "an infinite objective" : "a failed callback");
    Bowl b;
    b.infinite = infinite;
    std::vector<double> parms{0.0, 0.0};
    OptQuemObject* o = ombhost::optsvc::quemnew();
    o->settings->n = 2;
    o->settings->evallimit = 0x7fffffff;
    o->settings->parms = parms.data();
    o->settings->context = &b;
    o->callbacks->objective = bowlobjective;
    o->callbacks->gradient = bowlgradient;
    ASSERT_EQ(o->entries->initialise(o), 0);
    const int32_t s = o->entries->optimise(o);
    EXPECT_LE(uint32_t(s), 9u) << s;
    EXPECT_GT(b.outside, 0);
    EXPECT_NEAR(parms[0], 1.0, 1e-6);
    EXPECT_NEAR(parms[1], 2.0, 1e-6);
    EXPECT_EQ(o->entries->destroy(&o), 0);
  }
}

}  // namespace
