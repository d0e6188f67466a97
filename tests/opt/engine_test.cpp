// The built-in back end's problem slots and evaluation callbacks on an
// estimation problem, with the small engine of fakeengine.h standing in for
// the estimation engine: nonlinear least squares on a certified
// exponential-rise reference problem, whose certified estimates are published.
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "dla/dla.h"
#include "fakeengine.h"
#include "frame/frame.h"

namespace omb {
namespace {

using enginetest::EngineFixture;

TEST(BuiltinEngine, SolvesTheCertifiedExponentialRiseProblemThroughTheTableSlots) {
  struct Case {
    const char* name;
    double b1, b2;
  };
  const Case cases[] = {{"first certified start", 500, 1e-4}, {"second certified start", 250, 5e-4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f(c.b1, c.b2);
    ASSERT_NE(f.core(), nullptr);
    // The order in which a stage calls the slots.
    f.table.bind(&f.ctx, &f.table);
    f.table.setparms(&f.ctx, nullptr, f.slots, 2);
    f.table.start(&f.ctx, &f.table);
    EXPECT_EQ(f.core()->xtrial[0], c.b1);
    EXPECT_EQ(f.core()->npar, 2);
    const int32_t rc = f.table.iterate(&f.table);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(f.core()->status, kOptConverged);
    // The certified values.
    EXPECT_NEAR(f.core()->xcur[0] / 2.3894212918e2, 1.0, 1e-6);
    EXPECT_NEAR(f.core()->xcur[1] / 5.5015643181e-4, 1.0, 1e-6);
    EXPECT_NEAR(f.eng.parms[0], f.core()->xtrial[0], 1e-12);
    EXPECT_GT(f.eng.objcalls, 0);
    double sse = 0;
    for (int i = 0; i < 14; ++i) {
      const double r = enginetest::kY[i] - f.core()->xcur[0] * (1 - std::exp(-f.core()->xcur[1] * enginetest::kX[i]));
      sse += r * r;
    }
    EXPECT_NEAR(sse / 1.2455138894e-1, 1.0, 1e-6);
    // The engine holds the solution in the parameters' program slots.
    EXPECT_EQ(f.values[0], f.eng.parms[0]);
  }
}

TEST(BuiltinEngine, HookReestimatesAfterEveryIteration) {
  EngineFixture f(250, 5e-4);
  f.table.bind(&f.ctx, &f.table);
  f.table.setparms(&f.ctx, nullptr, f.slots, 2);
  f.table.start(&f.ctx, &f.table);
  optbisethook(&f.ctx);
  EXPECT_NE(f.core()->afterfn, nullptr);
  f.table.iterate(&f.table);
  EXPECT_GT(f.eng.finalcovs, 0);
  optbiclearhook(&f.ctx);
  EXPECT_EQ(f.core()->afterfn, nullptr);
}

TEST(BuiltinEngine, MatrixSlotsMoveTheProblemsBytes) {
  EngineFixture f(250, 5e-4);
  f.table.bind(&f.ctx, &f.table);
  f.table.setparms(&f.ctx, nullptr, f.slots, 2);
  f.table.start(&f.ctx, &f.table);
  ASSERT_EQ(f.table.iterate(&f.table), 0);
  // The size is the problem's packed byte size, not the optimizer's larger one.
  EXPECT_EQ(f.table.matsize(&f.ctx), 48);
  // The covariance export copies the optimizer's matrix into worker 0 and
  // clears its gradient vector.
  std::vector<double> grad = {5, 5};
  f.acc.vec = grad.data();
  f.table.covar(&f.ctx);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(f.pmat[k], f.core()->mat[k]) << k;
  EXPECT_EQ(grad, (std::vector<double>{0, 0}));
}

}  // namespace
}  // namespace omb
