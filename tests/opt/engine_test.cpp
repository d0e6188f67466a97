// The built-in back end's problem slots and evaluation callbacks on an
// estimation problem, with a small engine of this file standing in for the
// estimation engine: nonlinear least squares on a certified exponential-rise reference problem, whose
// certified estimates are published.
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "dla/dla.h"
#include "fit/fitstage.h"
#include "frame/frame.h"
#include "hostrt.h"
#include "omb_model.h"
#include "omb_options.h"
#include "opt/opt.h"

namespace omb {

// ---------------------------------------------------------------------------
// The stand-in engine: objective SSE, gradient -2 J'r, Hessian 2 J'J, written
// into the worker's bordered matrix as the engine does.
// ---------------------------------------------------------------------------

namespace enginetest {

const double kX[14] = {77.6, 114.9, 141.1, 190.8, 239.9, 289.0, 332.8, 378.4, 434.8, 477.3, 536.8, 593.1, 689.1, 760.0};
const double kY[14] = {10.07, 14.73, 17.94, 23.93, 29.61, 35.18, 40.02,
                       44.82, 50.76, 55.05, 61.01, 66.40, 75.47, 81.78};

struct Engine {
  double parms[2] = {0, 0};
  int objcalls = 0, gradcalls = 0, restrictcalls = 0, finalcovs = 0;
  std::vector<double> lastput;
};
Engine* engine = nullptr;

void evaluate(OmbThreadCtx* ctx, bool derivs) {
  FitThreadAcc& a = ctx->accs[0];
  const double b1 = engine->parms[0], b2 = engine->parms[1];
  double sse = 0, g[2] = {0, 0}, h[3] = {0, 0, 0};
  for (int i = 0; i < 14; ++i) {
    const double e = std::exp(-b2 * kX[i]);
    const double r = kY[i] - b1 * (1 - e);
    const double j0 = 1 - e, j1 = b1 * kX[i] * e;
    sse += r * r;
    g[0] += -2 * j0 * r;
    g[1] += -2 * j1 * r;
    h[0] += 2 * j0 * j0;
    h[1] += 2 * j1 * j0;
    h[2] += 2 * j1 * j1;
  }
  a.objective = sse;
  a.used = 14;
  if (!derivs) return;
  a.pmat[0] = h[0];
  a.pmat[1] = h[1];
  a.pmat[2] = h[2];
  a.pmat[3] = g[0];
  a.pmat[4] = g[1];
  a.pmat[5] = sse;
}

}  // namespace enginetest

void fitputparms(OmbThreadCtx* ctx, const double* v) {
  FitProblem& p = *fitcurproblem(ctx);
  for (int32_t k = 0; k < p.nparms; ++k) {
    enginetest::engine->parms[k] = v[k];
    *p.parmrecs[k].valueaddr = v[k];
  }
  enginetest::engine->lastput.assign(v, v + p.nparms);
}
int32_t fitobjective(OmbThreadCtx* ctx) {
  ++enginetest::engine->objcalls;
  enginetest::evaluate(ctx, false);
  return 0;
}
int32_t fitobjfinish(OmbThreadCtx* ctx) {
  enginetest::evaluate(ctx, true);
  return 0;
}
int32_t fitgradient(OmbThreadCtx* ctx) {
  ++enginetest::engine->gradcalls;
  enginetest::evaluate(ctx, true);
  return 0;
}
int32_t fitevalrestrict(OmbThreadCtx*) {
  ++enginetest::engine->restrictcalls;
  return 0;
}
OptMethods* optproblemtable(OmbThreadCtx* p) { return p != nullptr ? p->opt : nullptr; }
int32_t fitfinalcov(OmbThreadCtx* ctx) {
  ++enginetest::engine->finalcovs;
  enginetest::evaluate(ctx, false);
  return 0;
}

namespace {

using enginetest::Engine;

// A thread context with one worker and one problem of two parameters, its
// built-in optimizer hung in the main table.
struct EngineFixture {
  Engine eng;
  int64_t errorflag = 0;
  OmbRunOptions run{};
  OmbMethodOptions method{};
  OmbModel model{};
  OmbThreadCtx ctx{};
  FitThreadAcc acc{};
  OmbSubTask sub{};
  FitParmRec recs[2]{};
  double values[2] = {0, 0};
  FitParmSlot slots[2]{};
  std::vector<double> pmat = std::vector<double>(6, 0.0);
  char status[4] = "11";
  OptPool* pool = optpoolnew();
  OptMethods table{};

  EngineFixture(double start0, double start1) {
    enginetest::engine = &eng;
    ombsethost(ombhost::hosttable());
    run.errorflag = &errorflag;
    run.singulartol = 1e-12;
    model.runopts = &run;
    model.methodopts = &method;
    method.optmethod = 'M';
    method.maxiter = 200;
    method.maxsubit = 30;
    method.convcrit = 1e-9;
    method.optimizer = kOptBuiltin;
    ctx.model = &model;
    ctx.accs = &acc;
    ctx.subtasks = &sub;
    ctx.subcount = 1;
    acc.ctx = &ctx;
    acc.pmat = pmat.data();
    acc.status = status;
    ctx.phsize = 6 * 8;
    FitProblem& p = ctx.problems[kProbMain];
    p.nparms = 2;
    p.parms.count = 2;
    p.parmrecs = recs;
    for (int k = 0; k < 2; ++k) recs[k].valueaddr = &values[k];
    values[0] = start0;
    values[1] = start1;
    slots[0].kept = start0;
    slots[1].kept = start1;
    ctx.curproblem = &p;
    ctx.problems[kProbFull] = p;
    optfilltable(&table, kOptBuiltin, kOptTableMain);
    table.record = optbiopencore(pool, 2, 0, 0, &method, &run, &ctx, 0.0);
    ctx.opt = &table;
  }
  ~EngineFixture() {
    optpooldel(pool);
    enginetest::engine = nullptr;
  }
  OptCore* core() { return static_cast<OptCore*>(table.record); }
};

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
