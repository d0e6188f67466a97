// Evaluation of the model at a job's current values: one program run for the
// observation, the FORECAST actual values imposed, and the residual norm that
// says how far the equations are from holding.  The step search of the
// Newton step evaluates its trial points through the same path.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "opt/opt.h"
#include "pass/passcalls.h"
#include "sim/sim.h"
#include "sim/simdraw.h"
#include "sim/simint.h"
#include "sparse/solver/spssolver.h"

namespace omb {
namespace {

bool invalid(double x) { return ombismissing(x) || std::fabs(x) > kSimValueLimit; }

constexpr uint32_t kRunFailed = 3;

// The rounding level of each equation at the current values, for the
// methods that read the Jacobian (NEWTON and the constrained solve): the sum
// over its variables of |derivative times value|, the size of the terms
// whose rounding an evaluated residual cannot get below, times the units of
// rounding that evaluating a sum of as many terms (and the constants beside
// them) may lose.  0 where the Jacobian's values are not at hand.
void roundinglevels(SimJob* job, std::vector<double>& level) {
  OmbModel* model = job->model;
  const SimSolveBlock* block = simblockof(model);
  const int32_t neq = simneqs(block);
  level.assign(static_cast<size_t>(std::max(neq, 0)), 0.0);
  const uint8_t method = model->solveopts->solvemethod;
  if (method != kSimNewton && method != kSimInterior && method != kSimActive) return;
  const SimPattern& p = block->jacpattern;
  if (p.rowindex == nullptr || p.colindex == nullptr) return;
  ZvProgram* prog = simprogram(model);
  const int32_t nv = simnvars(block);
  // Where each entry's value is: the instance's slot, or a literal's value.
  // They do not change within an instance, so a job resolves them once.
  const auto where = [&](ZvSymbol* sym) -> const double* {
    const double* at = prog->address(prog, sym, job->instance, 0);
    if (at == nullptr && sym->cls == kSymLiteral) {
      double* lit = nullptr;
      uint32_t n = 0;
      if (prog->values(prog, sym, &lit, &n) == 0 && lit != nullptr && n > 0) at = lit;
    }
    return at;
  };
  const bool cached = job->jacvalue != nullptr;
  if (cached && job->jacinstance != job->instance) {
    for (uint32_t k = 0; k < p.entries.count; ++k)
      job->jacvalue[k] = p.entries.items[k] != nullptr ? where(p.entries.items[k]) : nullptr;
    job->jacinstance = job->instance;
  }
  for (uint32_t k = 0; k < p.entries.count; ++k) {
    const uint32_t r = p.rowindex[k], c = p.colindex[k];
    ZvSymbol* sym = p.entries.items[k];
    if (sym == nullptr || r >= level.size() || static_cast<int32_t>(c) >= nv) continue;
    const double* at = cached ? job->jacvalue[k] : where(sym);
    const double d = at != nullptr ? *at : 0.0;
    const double x = *job->valueaddr[c];
    if (invalid(d) || invalid(x)) continue;
    level[r] += std::fabs(d * x);
  }
  for (int32_t e = 0; e < neq; ++e) {
    const double terms = p.rowcounts != nullptr ? static_cast<double>(p.rowcounts[e]) : 1.0;
    level[static_cast<size_t>(e)] *= 4.0 * (terms + 1.0) * DBL_EPSILON;
  }
}

}  // namespace

bool simbudget(SimJob* job) {
  if (job->msgbudget < 2) return false;
  job->msgbudget -= 1;
  return true;
}

void simevalobs(SimJob* job, int32_t first) {
  OmbModel* model = job->model;
  SimSolveBlock* block = simblockof(model);
  OmbTaskRec* task = &model->tasks[job->task];
  const OmbSolveOptions* so = model->solveopts;
  const int32_t nv = simnvars(block);

  // ---- the iteration counters the program sees, then one program run
  task->iter = task->siter = static_cast<double>(job->itercount);
  job->overflowcount = 0;
  // ---- the differential equations integrated up to the observation
  if (job->odework != nullptr && simodesolve(job->odework) != 0) {
    job->runstatus = kRunFailed;
    return;
  }
  uint32_t count = 0;
  job->runstatus = static_cast<uint32_t>(fitprogexec0cnt(model, job->task, &count));
  job->execcount = count;
  if (job->runstatus != 0) {
    job->runstatus = job->runstatus != 0 ? job->runstatus : kRunFailed;
    return;
  }

  // ---- SEIDEL sweeps: the residual is the change of each variable.  Only
  // an equation in normalized form moves its variable in a sweep; one in
  // general form (EQ.name = ...) moves none, so its zero change would pass
  // the unmet equation as converged: it keeps its own residual, and the
  // observation converges only where that equation holds.
  if (so->solvemethod == kSimSeidel && task->seidel != 0.0) {
    for (int32_t i = 0; i < nv && i < simneqs(block); ++i) {
      if ((block->eqlist.items[i]->flags[2] & kSimNormalizedFlag) == 0) continue;
      const double x = *job->valueaddr[i];
      const double before = job->prevvalues[i];
      double* r = job->eqresidaddr[i];
      if (r != nullptr) *r = ombismissing(x) || ombismissing(before) ? ombmissing() : x - before;
    }
  }

  // ---- the drawn errors of a replication
  if (!simdrawapply(job, first)) return;

  // ---- FORECAST: a valid actual value fixes its variable
  if (job->forecast != 0) {
    for (int32_t a = 0; a < block->actualcount; ++a) {
      const int32_t i = block->actualindex[a];
      const double actual = job->actualaddr[i] != nullptr ? *job->actualaddr[i] : ombmissing();
      if (invalid(actual)) continue;
      *job->valueaddr[i] = actual;
      if (job->predaddr[i] != nullptr) *job->predaddr[i] = actual;
      const int32_t e = simfixedeq(block, i);
      if (e >= 0 && job->eqresidaddr[e] != nullptr && !simintegratedeq(block, e)) *job->eqresidaddr[e] = 0.0;
    }
  }
  if (job->finalpass != 0) return;

  // ---- the norm: the largest relative residual; a residual within the
  // rounding level of its equation's terms counts as 0 (a badly scaled
  // equation cannot be evaluated any closer to 0, whatever CONVERGE= asks)
  thread_local std::vector<double> level;
  roundinglevels(job, level);
  job->missingresids = 0;
  job->residnorm = -1.0;
  job->worsteq = -1;
  bool anyinvalid = false;
  double norm = 0.0;
  int32_t worst = -1;
  for (int32_t i = 0; i < nv && i < simneqs(block); ++i) {
    const double r = job->eqresidaddr[i] != nullptr ? *job->eqresidaddr[i] : ombmissing();
    job->residcopy[i] = r;
    if (invalid(r)) {
      // a residual beyond the limit is invalid as a missing one is, and is
      // counted apart, so that the failure names it for what it is
      job->missingresids += 1;
      if (!ombismissing(r)) job->overflowcount += 1;
      if (!anyinvalid) worst = i;
      anyinvalid = true;
      continue;
    }
    if (anyinvalid) continue;
    double a = std::fabs(r);
    if (static_cast<size_t>(i) < level.size() && a <= level[static_cast<size_t>(i)]) a = 0.0;
    const int32_t v = block->eqvar[i];
    if (v >= 0) {
      const double x = *job->valueaddr[v];
      if (!invalid(x)) a /= std::fabs(x) + kSimNormOffset;
    }
    if (a > norm || worst < 0) {
      norm = std::max(norm, a);
      worst = i;
    }
  }
  job->worsteq = worst;
  job->residnorm = anyinvalid ? -1.0 : norm;

  // ---- the variables' values, which must be valid
  int32_t large = 0;
  for (int32_t i = 0; i < nv; ++i) {
    const double x = *job->valueaddr[i];
    job->prevvalues[i] = x;
    if (block->onepass != 0) continue;
    if (ombismissing(x) || std::fabs(x) > kSimValueLimit) {
      if (job->residnorm >= 0.0) {
        job->residnorm = -1.0;
        job->worsteq = i;
      }
      if (!ombismissing(x) && so->replications == 0 && large < 5 && job->msgbudget > 0) {
        ++large;
        job->msgbudget -= 1;
      }
    }
  }
}

double simlsobjective(void* context) {
  auto* job = static_cast<SimJob*>(context);
  OmbModel* model = job->model;
  SimSolveBlock* block = simblockof(model);
  auto* solver = static_cast<SpsLinSolver*>(job->linsolver);
  for (int32_t i = 0; i < simnvars(block); ++i) *job->valueaddr[i] = solver->work[i];
  simevalobs(job, 0);
  if (job->runstatus != 0 || ombtesterror(model->runopts) != 0 || job->missingresids != 0) return DBL_MAX;
  const auto* ls = static_cast<const OptLineSearch*>(job->linesearch);
  job->beststep = std::max(job->beststep, ls->lsstep);
  return job->residnorm < 0.0 ? DBL_MAX : job->residnorm;
}

}  // namespace omb
