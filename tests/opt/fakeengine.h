// A small engine standing in for the estimation engine in the tests of the
// built-in back end's problem slots: nonlinear least squares on a certified
// exponential-rise reference problem (14 observations, two parameters), with
// the objective SSE, gradient -2 J'r and Hessian 2 J'J written into worker 0's
// bordered matrix as the engine does.  The engine's services that the back
// end calls are defined in fakeengine.cpp over the fixture made last: all of
// the engine's evaluation services, so that the engine's own (pass/passeval.cpp)
// is not linked into the test.
#pragma once

#include <cmath>
#include <functional>
#include <vector>

#include "fit/fitstage.h"
#include "frame/frame.h"
#include "hostrt.h"
#include "omb_model.h"
#include "omb_options.h"
#include "opt/opt.h"

namespace omb::enginetest {

inline const double kX[14] = {77.6, 114.9, 141.1, 190.8, 239.9, 289.0, 332.8,
                              378.4, 434.8, 477.3, 536.8, 593.1, 689.1, 760.0};
inline const double kY[14] = {10.07, 14.73, 17.94, 23.93, 29.61, 35.18, 40.02,
                              44.82, 50.76, 55.05, 61.01, 66.40, 75.47, 81.78};

// Sum of squared residuals at (b1, b2), with its gradient and Hessian.
struct Sse {
  double value = 0, g[2] = {0, 0}, h[3] = {0, 0, 0};
};
inline Sse sse(double b1, double b2) {
  Sse s;
  for (int i = 0; i < 14; ++i) {
    const double e = std::exp(-b2 * kX[i]);
    const double r = kY[i] - b1 * (1 - e);
    const double j0 = 1 - e, j1 = b1 * kX[i] * e;
    s.value += r * r;
    s.g[0] += -2 * j0 * r;
    s.g[1] += -2 * j1 * r;
    s.h[0] += 2 * j0 * j0;
    s.h[1] += 2 * j1 * j0;
    s.h[2] += 2 * j1 * j1;
  }
  return s;
}

struct Engine {
  double parms[2] = {0, 0};
  int objcalls = 0, gradcalls = 0, restrictcalls = 0, finalcovs = 0;
  std::vector<double> lastput;
  // Run after every restriction evaluation (the restriction statements of
  // the program), with the current parameters.
  std::function<void(const double* parms)> restrict;
};
extern Engine* engine;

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
    engine = &eng;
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
    sub.ctx = &ctx;
    // The sub-task's parameter slots: where the restriction callback leaves
    // the trial point for the restriction statements.
    sub.curslot = &sub.slots[0];
    sub.slots[0].parms = slots;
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
    engine = nullptr;
  }
  EngineFixture(const EngineFixture&) = delete;
  EngineFixture& operator=(const EngineFixture&) = delete;
  OptCore* core() { return static_cast<OptCore*>(table.record); }
  // The calls a stage makes before its first solve.
  void prepare() {
    table.bind(&ctx, &table);
    table.setparms(&ctx, nullptr, slots, 2);
    table.start(&ctx, &table);
  }
};

}  // namespace omb::enginetest
