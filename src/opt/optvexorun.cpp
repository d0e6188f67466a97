// VEXO back end: sub-problems pushed in front of the current one (a TEST's
// restrictions) and the variance-model run on an object of its own.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "opt/optvexoint.h"

namespace omb {

using namespace vexo;

namespace {

// Ends a pushed adapter: its service objects are destroyed and its blocks go
// back to the thread context's pool at once, so that a run with many TESTs
// holds one sub-problem's workspace at a time.
void release(OmbThreadCtx* p, OptVexoAdapter* a) {
  if (a->service != nullptr) a->service->destroy(a->service);
  if (a->runservice != nullptr) a->runservice->destroy(a->runservice);
  auto* pool = static_cast<OptPool*>(p->optpool);
  optla::pinvfree(pool, a->pinvws);
  optpoolfree(pool, a->cov);
  a->~OptVexoAdapter();
  optpoolfree(pool, a);
}

}  // namespace

// Slot 34: a sub-problem (a TEST's restrictions as rows of their own) on a
// new adapter and object in front of the current one, started from the
// current parameter values.  On any failure nothing stays pushed.
void optvexopush(OmbThreadCtx* p, void* record) {
  OptMethods* t = optproblemtable(p);
  OptVexoAdapter* kept = adapterof(t);
  if (kept == nullptr || kept->service == nullptr || record == nullptr || p->keptopt != nullptr ||
      subvalues(p) == nullptr) {
    raise(p);
    return;
  }
  OptVexoAdapter* a = open(p, t, kept->worker);
  const auto undo = [&] {
    if (a != nullptr) release(p, a);
    t->record = kept;
    ombmsg(p->model->msgs, kZvLevelError, kMsgNotSolved);
    raise(p);
  };
  if (a == nullptr || a->service == nullptr || define(*a) != 0) {
    undo();
    return;
  }
  const FitProblem& cur = *fitcurproblem(p);
  a->kept = kept;
  a->keptvalues.resize(size_t(a->n));
  for (int32_t i = 0; i < a->n; ++i) a->start[size_t(i)] = a->keptvalues[size_t(i)] = parmvalue(cur, i);
  OptVexoObject* o = a->service;
  if (o->setvector(o, kOptSvcOptStart, a->n, a->start.data(), a->parmidx.data()) != 0) {
    undo();
    return;
  }
  p->keptopt = kept;
}

// Slot 36: back to the adapter the sub-problem was pushed on, with the
// parameter values it had then.
void optvexopop(OmbThreadCtx* p) {
  OptMethods* t = optproblemtable(p);
  OptVexoAdapter* a = adapterof(t);
  if (a == nullptr || a->kept == nullptr) return;
  OptVexoAdapter* kept = a->kept;
  FitProblem& cur = *fitcurproblem(p);
  for (int32_t i = 0; i < std::min<int32_t>(cur.nparms, int32_t(a->keptvalues.size())); ++i) {
    FitParmRec& r = cur.parmrecs[i];
    if (r.valueaddr != nullptr) *r.valueaddr = a->keptvalues[size_t(i)];
    r.current = a->keptvalues[size_t(i)];
  }
  release(p, a);
  t->record = kept;
  p->keptopt = nullptr;
}

namespace {

// Makes (once) and defines (again when the block's size changed) the run's
// object: the block's parameters with their bounds, no rows.  Nonzero on
// failure.
int32_t definerun(OptVexoAdapter& a, const FitProblem& b) {
  OmbThreadCtx* p = a.problem;
  const int32_t k = b.nparms;
  if (a.runservice == nullptr) a.runservice = makeobject(p);
  OptVexoObject* o = a.runservice;
  if (o == nullptr) return 1;
  if (a.runn == k) return 0;
  a.runidx.resize(size_t(k));
  for (int32_t i = 0; i < k; ++i) a.runidx[size_t(i)] = i;
  a.runstart.assign(size_t(k), 0.0);
  a.runsolution.assign(size_t(k), 0.0);
  std::vector<const char*> names(static_cast<size_t>(k), "");
  for (int32_t i = 0; i < k; ++i)
    if (b.parmnames != nullptr && b.parmnames[i] != nullptr) names[size_t(i)] = b.parmnames[i];
  // The bounds on the block's own parameters (a variance kept positive);
  // the main description is put back after.
  std::vector<double> lower, upper;
  if (p->model->runopts->boundshead != nullptr && restrictions(p) == nullptr) {
    OptVexoProblem kept = a.desc;
    const int32_t failed = optvexodescribe(p, a, b);
    const bool relations = !a.desc.relsmall.empty();
    lower = a.desc.lower;
    upper = a.desc.upper;
    a.desc = std::move(kept);
    // A relation between two of the run's parameters is a row the run does not take.
    if (failed != 0 || relations) return 1;
  }
  a.runlevel = p->model->methodopts->derivmethod == 2 ? 0 : 6;
  int32_t refused = o->define(o, k, 1, 3, lower.empty() ? nullptr : lower.data(), upper.empty() ? nullptr : upper.data(),
                              names.data(), 0, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, a.runlevel, 0, 0, 0);
  refused |= o->callbacks(o, a.runworkers, 0, optvexorunobjgrad, 0, nullptr, a.runlevel == 6 ? optvexorunhess : nullptr);
  refused |= optvexosetopts(o, settingsof(p));
  if (a.runlevel == 0) refused |= o->setint(o, kOptSvcOptHessMode, 3);
  refused |= o->setint(o, kOptSvcOptPrint, printflag(p->model->methodopts));
  if (refused != 0) return 1;
  a.runn = k;
  return 0;
}

// Gradient of the summed run objective at x into g (k values): the border
// row of the pass's cross-products.  Nonzero when the pass failed.
int32_t rungradsum(OptVexoAdapter& a, const double* x, double* g) {
  OmbThreadCtx* p = a.problem;
  opteval(p).putparms(p, x);
  const int32_t status = opteval(p).objpass(p);
  const int64_t row = fitcurproblem(p)->rescolstart;
  for (int32_t j = 0; j < a.runn; ++j) g[j] = a.runentry.acc->xpx[dlapackidx(row, j)];
  return status;
}

// Second derivatives of the summed run objective at x, packed, by central
// differences of its analytic gradient.  The cross-products of a pass hold
// only first derivatives of the variances: their matrix misses the curvature
// of a variance that is not linear in its parameters, which the covariance
// of the estimates needs.  The engine's records are left at x.
int32_t runsecond(OptVexoAdapter& a, const std::vector<double>& x, double* h) {
  const int32_t k = a.runn;
  constexpr double kStep = 1e-5;
  std::vector<double> at(x), up(static_cast<size_t>(k)), down(static_cast<size_t>(k)),
      diff(static_cast<size_t>(k) * static_cast<size_t>(k));
  int32_t status = 0;
  for (int32_t j = 0; j < k; ++j) {
    const double step = kStep * std::max(1.0, std::fabs(x[size_t(j)]));
    at[size_t(j)] = x[size_t(j)] + step;
    status |= rungradsum(a, at.data(), up.data());
    at[size_t(j)] = x[size_t(j)] - step;
    status |= rungradsum(a, at.data(), down.data());
    at[size_t(j)] = x[size_t(j)];
    for (int32_t i = 0; i < k; ++i) diff[size_t(i) * size_t(k) + size_t(j)] = (up[size_t(i)] - down[size_t(i)]) / (2.0 * step);
  }
  for (int32_t i = 0; i < k; ++i)
    for (int32_t j = 0; j <= i; ++j)
      h[optla::packidx(i, j)] = 0.5 * (diff[size_t(i) * size_t(k) + size_t(j)] + diff[size_t(j) * size_t(k) + size_t(i)]);
  status |= rungradsum(a, x.data(), up.data());
  a.runentry.cache.valid = false;
  return status;
}

}  // namespace

// Slot 8: the variance-model run over the block the engine made current
// (`back` is the block it returns to).  The parameters take the run's
// solution, and their covariance comes from the second derivatives there:
// the run minimises twice the negative Gaussian log-likelihood of the
// variance parameters, so the inverse of its Hessian is half their
// covariance.  A run that did not converge is reported and fails the stage.
int32_t optvexorun(OmbThreadCtx* p, void*) {
  OptVexoAdapter* a = adapterof(p);
  if (a == nullptr || a->service == nullptr) {
    if (p != nullptr) ombmsg(p->model->msgs, kZvLevelError, kMsgNotSolved);
    return 1;
  }
  FitProblem& cur = *fitcurproblem(p);
  const int32_t k = cur.nparms;
  if (definerun(*a, cur) != 0) {
    ombmsg(p->model->msgs, kZvLevelError, kMsgNotSolved);
    raise(p);
    return 1;
  }
  OptVexoObject* o = a->runservice;
  for (int32_t i = 0; i < k; ++i) a->runstart[size_t(i)] = parmvalue(cur, i);
  opteval(p).putparms(p, a->runstart.data());
  if (o->setvector(o, kOptSvcOptStart, k, a->runstart.data(), a->runidx.data()) != 0) raise(p);

  // ---- the solve ----
  a->runentry.cache.valid = false;
  int32_t result = o->solve(o);
  a->runsolution = a->runstart;
  if (result != 0) {
    ombmsg(p->model->msgs, kZvLevelError, kMsgNotSolved);
  } else {
    int32_t status = 0;
    o->getintresult(o, kOptSvcResStatus, &status);
    if (const uint32_t message = optvexostatusmessage(status); message != 0) {
      ombmsg(p->model->msgs, kZvLevelError, message, stagename(p).c_str());
      result = 1;
    }
    if (o->getvectorresult(o, kOptSvcResSolution, k, a->runsolution.data(), a->runidx.data()) != 0) {
      raise(p);
      result = 1;
    }
  }
  // The engine's records belong to the solution.
  optvexorunobjgrad(&a->runentry, a->runsolution.data(), nullptr, nullptr);
  p->rundone = 1;
  for (int32_t i = 0; i < k; ++i) {
    FitParmRec& r = cur.parmrecs[i];
    if (r.valueaddr != nullptr) *r.valueaddr = a->runsolution[size_t(i)];
    r.current = a->runsolution[size_t(i)];
  }

  // ---- covariance of the variance parameters ----
  FitThreadAcc& a0 = *a->runentry.acc;
  const size_t count = size_t(k) * size_t(k + 1) / 2;
  DlaPackInv* ws = a->pinvws;
  if (ws == nullptr || ws->capacity < k) {
    raise(p);
    return 1;
  }
  std::vector<double> inv(count, 0.0);
  if (runsecond(*a, a->runsolution, inv.data()) != 0) result = 1;
  std::fill(ws->flags, ws->flags + k, '0');
  optla::packinv(inv.data(), nullptr, k, k, ws);
  for (size_t e = 0; e < count; ++e) a0.pmat[e] = 2.0 * inv[e];
  if (a0.vec != nullptr) std::fill(a0.vec, a0.vec + k, 0.0);
  opteval(p).parmdf(p, nullptr, 1);
  optstat(p).stderrs(p);
  const int32_t nf0 = static_cast<int32_t>(p->problems[kProbMain].parms.count);
  if (a0.status != nullptr) std::memcpy(a0.status + nf0 + 1, ws->flags, size_t(k));
  // Kept for the stage, which puts it beside the mean parameters' covariance.
  if (double* keep = p->seccov != nullptr ? p->seccov : p->varmodelmat; keep != nullptr)
    std::memcpy(keep, a0.pmat, sizeof(double) * count);
  return result;
}

}  // namespace omb
