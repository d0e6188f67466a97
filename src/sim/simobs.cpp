// The solution of one observation: starting values, the first evaluation,
// iterations by NEWTON (with a step search), JACOBI or SEIDEL, or a single
// pass (ONEPASS), the failure report with its message budget, and the
// counters of the job.  The Newton direction comes from the Jacobian through
// the job's linear-equation solver object.
#include <cmath>
#include <cfenv>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame/data.h"
#include "opt/opt.h"
#include "omb_fpe.h"
#include "sim/sim.h"
#include "sim/simcso.h"
#include "sim/simdraw.h"
#include "sim/simint.h"
#include "fitstat/fitstat.h"
#include "sparse/solver/spssolver.h"

namespace omb {
namespace {

constexpr double kHuge = 1.7976931348623157e308;
// The task's derivative level under which the program computes the
// derivatives a solve reads.
constexpr uint32_t kSimJacobianLevel = 2;

bool unusable(double x) { return ombismissing(x) || std::fabs(x) > kSimWeightLimit; }

double weightlimit(const OmbModel* model) {
  const double limit = model->datadescs != nullptr ? ombdesctable(model->datadescs)->weightlimit : kSimWeightLimit;
  return limit > 0.0 ? limit : kSimWeightLimit;
}

// The program's SEIDEL marker variable alone (ONEPASS raises it without
// being a SEIDEL solve).
void setseidelmarker(OmbModel* model, SimJob* job, double value) {
  const OmbRunOptions* run = model->runopts;
  if (run->registry == nullptr || run->regseidel < 0 || run->regseidel >= run->regcount) return;
  const OmbRegEntry* entry = run->registry[run->regseidel];
  ZvProgram* prog = simprogram(model);
  if (entry == nullptr || entry->symbol == nullptr) return;
  if (double* v = prog->address(prog, static_cast<ZvSymbol*>(entry->symbol), job->instance, 0); v != nullptr) *v = value;
}

void setseidel(OmbModel* model, SimJob* job, double value) {
  model->tasks[job->task].seidel = value;
  setseidelmarker(model, job, value);
}

// Whether a ONEPASS observation may run with the SEIDEL marker up: nothing
// changes a variable after the program computed it.
bool onepassinorder(OmbModel* model, const SimJob* job) {
  const SimSolveBlock* block = simblockof(model);
  if (job->odework != nullptr) return false;
  if (job->currentrep >= 1 && fstsdim(model) != 0) return false;
  return job->forecast == 0 || block->actualcount == 0;
}

const char* methodtext(const OmbTaskRec* task, char (&buf)[9]) {
  std::memcpy(buf, task->method, 8);
  buf[8] = '\0';
  for (int i = 7; i >= 0 && buf[i] == ' '; --i) buf[i] = '\0';
  return buf;
}

// The replication of a failure message, as its insert: empty without
// replications.
void repinsert(const OmbModel* model, const SimJob* job, const char* lead, char (&rep)[32]) {
  rep[0] = '\0';
  if (model->solveopts->replications != 0)
    std::snprintf(rep, sizeof rep, "%s replication %d", lead, static_cast<int>(job->currentrep));
}

// Whether this failure continues a run of failures of the dynamic phase:
// the observation right after a failed one reads its missing solution as
// its lags, and fails with it for that reason alone.  Such an observation
// is counted, not reported; a failure that starts a run is remembered.
bool chained(OmbModel* model, SimJob* job) {
  const OmbRunOptions* run = model->runopts;
  const OmbTaskRec* task = &model->tasks[job->task];
  const int64_t obs = task->obscount;
  const bool dynamicphase = task->inrange != 0 && run->lagcount > 0 && job->startoffset == 0;
  if (dynamicphase && job->chainfirst > 0 && obs == job->chainfirst + job->chaincount + 1) {
    job->chaincount += 1;
    return true;
  }
  simchainend(job);
  if (dynamicphase) {
    job->chainfirst = obs;
    job->chainname = simobsname(task);
  }
  return false;
}

// The first equation whose residual is beyond the limit of the values a
// solve takes: the error that names it and its residual.
void toolarge(OmbModel* model, SimJob* job) {
  const SimSolveBlock* block = simblockof(model);
  for (int32_t e = 0; e < simneqs(block) && e < simnvars(block); ++e) {
    const double r = job->residcopy[e];
    if (ombismissing(r) || !(std::fabs(r) > kSimValueLimit)) continue;
    const int32_t v = block->eqvar[e];
    ombmsg(simmsgs(model), kZvLevelError, kSimMsgFixedTooLarge, v >= 0 ? block->varnames[v] : "", block->eqnames[e], r,
           kSimValueLimit);
    return;
  }
}

// The failure report of an observation that was not solved: one error,
// whatever the mode, the phase or the replication.
void reportfailure(OmbModel* model, SimJob* job) {
  const OmbSolveOptions* so = model->solveopts;
  const OmbRunOptions* run = model->runopts;
  OmbTaskRec* task = &model->tasks[job->task];
  ZvMessages* msgs = simmsgs(model);
  job->converged = 0;
  job->repfailed = 1;
  if (chained(model, job)) {
    job->failreason = kSimFailReported;
    return;
  }
  // Failures met in a Newton step reported themselves there.
  if (job->failreason != 0 && job->failreason != kSimFailInfeasible) return;
  // A failure that would repeat the message of the one before it is
  // counted, and one error after the run of them gives the count.
  const bool missing = job->missingresids != 0 && job->overflowcount == 0;
  const uint32_t kind = job->failreason == kSimFailInfeasible ? kSimMsgInfeasible
                        : missing                              ? kSimMsgMissing
                                                               : kSimMsgNotConverged;
  if (kind == job->lastkind) {
    job->repeats += 1;
    job->failreason = kSimFailReported;
    return;
  }
  simrepeatend(job);
  job->lastkind = kind;
  if (job->msgbudget == 1) return;
  if (job->msgbudget > 1) job->msgbudget -= 1;
  char method[9];
  const long long obs = simobsname(task);
  if (job->failreason == kSimFailInfeasible) {
    char rep[32];
    repinsert(model, job, ",", rep);
    ombmsg(msgs, kZvLevelError, kSimMsgInfeasible, obs, methodtext(task, method), rep);
    job->failreason = kSimFailReported;
    return;
  }
  if (missing) {
    job->missfailcount += 1;
    if (job->missfailcount > 10 && so->reportallfail == 0 && ombtesterror(run) == 0 && job->execcount == 0) return;
    if (so->replications != 0) {
      ombmsg(msgs, kZvLevelError, kSimMsgMissingRep, static_cast<int>(job->missingresids), obs,
             methodtext(task, method), static_cast<int>(job->itercount), static_cast<int>(job->currentrep));
    } else if (job->execcount != 0) {
      ombmsg(msgs, kZvLevelError, kSimMsgMissing, static_cast<int>(job->missingresids), obs,
             methodtext(task, method), static_cast<int>(job->itercount));
    } else {
      ombmsg(msgs, kZvLevelError, kSimMsgMissingNoExec, obs, methodtext(task, method),
             static_cast<int>(job->itercount));
    }
  } else if (so->replications == 0) {
    if (job->overflowcount != 0) toolarge(model, job);
    ombmsg(msgs, kZvLevelError, kSimMsgNotConverged, obs, static_cast<int>(job->itercount), methodtext(task, method),
           so->converge);
  } else {
    if (job->overflowcount != 0) toolarge(model, job);
    ombmsg(msgs, kZvLevelError, kSimMsgNotConvergedRep, obs, static_cast<int>(job->itercount),
           methodtext(task, method), so->converge, static_cast<int>(job->currentrep));
  }
  job->failreason = kSimFailReported;
}

// An observation not solved has no solved values: OUT= shows them missing,
// its _ERRORS_ is minus one minus its count of missing residuals, and the
// lags of the observations after it read them missing.  The lags keep what
// the program's last run read, a trial point of the failed iterations: the
// program runs once more at the missing values.  A state that the
// integration determines is the exception: its value is the one the
// integration reached whether or not the other equations were solved, and
// the lags read that value.
void markunsolved(OmbModel* model, SimJob* job) {
  const SimSolveBlock* block = simblockof(model);
  const int32_t nv = simnvars(block);
  for (int32_t i = 0; i < nv; ++i)
    if (job->valueaddr[i] != nullptr && (job->odework == nullptr || !simintegratedvar(block, i)))
      *job->valueaddr[i] = ombmissing();
  if (model->runopts->lagcount > 0) {
    setseidel(model, job, 0.0);
    simrunprog(model, job->task);
  }
  for (int32_t i = 0; i < nv; ++i)
    if (job->valueaddr[i] != nullptr) *job->valueaddr[i] = ombmissing();
  model->tasks[job->task].errcount = -1.0 - static_cast<double>(job->missingresids);
}

// The iteration statistics of an observation: the largest count over every
// observation tried, the total (the numerator of the average over the
// solved observations) and the largest convergence measure over the solved
// ones only.
void count(SimJob* job) {
  job->itermax = std::max(job->itermax, job->itercount);
  if (job->converged == 0) return;
  job->itertotal += job->itercount;
  job->normmax = std::max(job->normmax, job->residnorm);
}

// Starting values of the observation: the previous observation's solution
// when it was solved; else (the first observation of a series, or the one
// after an observation not solved) the variable's data value; else the
// program's value of the variable; else the default start.  FORECAST starts
// every variable with a data value from it (the value fixes it).  SIMULATE
// reads the data only where no solution goes before, and an observation
// started there makes at least one iteration, so that a data value is never
// the solution just because it meets CONVERGE= (see simsolveobs).  A variable
// the integration determines keeps the missing value unless the data give it
// one: a value in its storage at the observation's set-up restarts the
// integration from it, as a data value of a state does.  Returns whether a
// SIMULATE start read a data value.
bool startvalues(OmbModel* model, SimJob* job, bool previous) {
  SimSolveBlock* block = simblockof(model);
  ZvProgram* prog = simprogram(model);
  const int32_t nv = simnvars(block);
  const double limit = weightlimit(model);
  const bool onepass = block->onepass != 0;
  bool fromdata = false;
  for (int32_t i = 0; i < nv; ++i) *job->valueaddr[i] = ombmissing();
  if (!onepass && previous)
    for (int32_t i = 0; i < nv; ++i)
      if (!ombismissing(job->prevvalues[i]) && std::fabs(job->prevvalues[i]) <= limit && !simintegratedvar(block, i))
        *job->valueaddr[i] = job->prevvalues[i];
  for (int32_t a = 0; a < block->actualcount; ++a) {
    const int32_t i = block->actualindex[a];
    const bool simulate = job->forecast == 0 && !simintegratedvar(block, i);
    if (simulate && !ombismissing(*job->valueaddr[i])) continue;
    const double actual = job->actualaddr[i] != nullptr ? *job->actualaddr[i] : ombmissing();
    if (!ombismissing(actual) && std::fabs(actual) <= limit) {
      *job->valueaddr[i] = actual;
      fromdata = fromdata || simulate;
    }
  }
  for (int32_t i = 0; i < nv; ++i) {
    if (!ombismissing(*job->valueaddr[i]) || simintegratedvar(block, i)) continue;
    double* values = nullptr;
    uint32_t n = 0;
    if (prog->values(prog, block->varlist.items[i], &values, &n) == 0 && values != nullptr && n > 0)
      *job->valueaddr[i] = values[0];
  }
  if (!onepass)
    for (int32_t i = 0; i < nv; ++i)
      if (unusable(*job->valueaddr[i]) && !simintegratedvar(block, i)) *job->valueaddr[i] = kSimStartValue;
  return fromdata;
}

// One NEWTON iteration: direction, step search, and the fallback when the
// search found no better point.  false: the observation failed.
bool newtoniteration(OmbModel* model, SimJob* job) {
  SimSolveBlock* block = simblockof(model);
  const OmbSolveOptions* so = model->solveopts;
  const int32_t nv = simnvars(block);
  if (simnewtonstep(job) != 0) return false;
  job->newtonsteps += 1;
  auto* ls = static_cast<OptLineSearch*>(job->linesearch);
  auto* solver = static_cast<SpsLinSolver*>(job->linsolver);
  ls->lsrefobj = job->residnorm;
  ls->lscontext = job;
  job->beststep = -1.0;
  for (int32_t i = 0; i < nv; ++i) job->basepoint[i] = solver->work[i] = *job->valueaddr[i];
  // The search's evaluations are trials: a point it passes over (one out of
  // a function's domain, whose shorter step the search then tries) reaches
  // no observation, so the notes of functions called outside their domain
  // there are held.  They are kept when the iteration ends on a point that
  // cannot be evaluated, which the observation's failure then reports; a
  // point the search accepts is evaluated again outside the hold when notes
  // were held, so that only its own notes are kept.
  OmbNoteHold trialnotes;
  const int32_t accepted = optlinesearch(job->newtondir, solver->work, job->basepoint, nv, ls);
  if (accepted != 0 || so->maxsubiter == 0) {
    const bool evaluated = job->runstatus == 0 && ombtesterror(model->runopts) == 0 && job->missingresids == 0 &&
                           job->residnorm >= 0.0;
    if (!evaluated || !trialnotes.holding()) {
      trialnotes.end(true);
      return true;
    }
    trialnotes.end(false);
    simevalobs(job, 0);
    return true;
  }
  if (job->beststep < 0.0) {
    trialnotes.end(true);
    ombmsgprint(simmsgs(model), kZvLevelNote, u"Could not reduce norm of residuals in %i subiterations", 0,
                static_cast<int>(so->maxsubiter));
    return false;
  }
  trialnotes.end(false);
  ls->lsstep = 1.0;
  for (int32_t i = 0; i < nv; ++i) {
    double x = job->basepoint[i] - job->newtondir[i] * job->beststep;
    if (x > kSimClampBound) x = -1e6;
    else if (x < -kSimClampBound) x = 1e6;
    *job->valueaddr[i] = x;
  }
  simevalobs(job, 0);
  return job->runstatus == 0 && ombtesterror(model->runopts) == 0 && job->residnorm >= 0.0;
}

// The equation of the i-th variable when it is in general form (EQ.name =
// ...) and the pattern has its diagonal derivative; null otherwise.
ZvSymbol* generalequation(const SimPattern& p, int32_t i) {
  ZvSymbol* eq = i < static_cast<int32_t>(p.rows.count) ? p.rows.items[i] : nullptr;
  const bool diag = i < static_cast<int32_t>(p.entries.count) && p.entries.items[i] != nullptr;
  return eq != nullptr && diag && (eq->flags[3] & kSimMarkGeneral) != 0 ? eq : nullptr;
}

// Moves the i-th variable by its general-form equation's residual over the
// diagonal derivative (taken as -1 where it is 0).
void generalstep(OmbModel* model, SimJob* job, const SimPattern& p, ZvSymbol* eq, int32_t i) {
  const double f = ombsymvalue(model, eq, job->task);
  double d = ombsymvalue(model, p.entries.items[i], job->task);
  if (d == 0.0) d = -1.0;
  *job->valueaddr[i] -= f / d;
}

void jacobisweep(OmbModel* model, SimJob* job) {
  SimSolveBlock* block = simblockof(model);
  const int32_t nv = simnvars(block);
  const SimPattern& p = block->jacpattern;
  for (int32_t i = 0; i < nv; ++i) {
    if (ZvSymbol* eq = generalequation(p, i)) generalstep(model, job, p, eq, i);
    else if (job->predaddr[i] != nullptr) *job->valueaddr[i] = *job->predaddr[i];
  }
  simevalobs(job, 0);
}

// The steps of a SEIDEL iteration that the sweep does not make: the program
// stores a variable as soon as an equation normalized for it is computed, but
// an equation in general form (EQ.name = ...) stores nothing.  Its variable
// moves before the next sweep by its equation's residual over the diagonal
// derivative (taken as -1 where it is 0), as a JACOBI step does; the sweep's
// norm keeps that equation's own residual, so the observation converges only
// where it holds.
void seidelgeneralsteps(OmbModel* model, SimJob* job) {
  SimSolveBlock* block = simblockof(model);
  const int32_t nv = simnvars(block);
  const SimPattern& p = block->jacpattern;
  for (int32_t i = 0; i < nv; ++i) {
    ZvSymbol* eq = generalequation(p, i);
    if (eq != nullptr && (eq->flags[2] & kSimNormalizedFlag) == 0) generalstep(model, job, p, eq, i);
  }
}

// ONEPASS: each variable takes the value its equation gives.  When nothing
// is added to the values after the program has computed them (no drawn
// errors, no actual values imposed, no differential equations), the pass
// runs with the SEIDEL marker up: each equation stores its variable as soon
// as it is computed, so that one pass in the program's order solves a model
// written in its recursive order, and a second pass finds it unchanged.
// Otherwise (and for an equation that reads a variable solved after it in
// the program) the variables take their values between passes: the pass is
// run again at the values it gave until none changes.  Without simultaneous
// dependencies each pass settles at least one more link of the model's
// chains, so 2 nv passes reach the solution and one more finds it
// unchanged; values that still change then come from a simultaneous
// dependency, which one pass cannot solve.  Variables left missing when
// nothing changes read either missing data or each other without starting
// values: a second evaluation from the usual starting value tells the two
// apart.  false: the observation is not solved (reported here); a missing
// value from missing data is written as it is, with a warning.  The values
// before each evaluation are kept in `basepoint` (simsolveobs keeps those
// of the first).
bool onepass(OmbModel* model, SimJob* job) {
  SimSolveBlock* block = simblockof(model);
  const OmbRunOptions* run = model->runopts;
  ZvMessages* msgs = simmsgs(model);
  OmbTaskRec* task = &model->tasks[job->task];
  const int32_t nv = simnvars(block);
  const long long obs = simobsname(task);
  const auto same = [](double a, double b) { return a == b || (ombismissing(a) && ombismissing(b)); };
  const auto pred = [&](int32_t i) { return job->predaddr[i] != nullptr ? *job->predaddr[i] : *job->valueaddr[i]; };
  std::vector<char> changed(static_cast<size_t>(nv), 0);
  for (int32_t pass = 1;; ++pass) {
    bool any = false;
    for (int32_t i = 0; i < nv; ++i) {
      const double value = pred(i);
      changed[i] = same(value, job->basepoint[i]) ? 0 : 1;
      any = any || changed[i] != 0;
      job->prevvalues[i] = value;
      *job->valueaddr[i] = value;
      job->basepoint[i] = value;
    }
    if (!any) break;
    if (pass > 2 * nv) {
      // The model is simultaneous: no observation of any replication can be
      // solved by one pass, so the run ends here, refused once.
      job->itercount = pass;
      if (ombseterror(model->runopts) != 0)
        ombmsg(msgs, kZvLevelError, kSimMsgOnePassSimultaneous, simvarnames(block, changed).c_str(), obs);
      job->failreason = kSimFailReported;
      return false;
    }
    simevalobs(job, 0);
    if (job->runstatus != 0 || ombtesterror(run) != 0) return false;
  }
  setseidelmarker(model, job, 0.0);

  // ---- values still missing: missing data, or simultaneous variables
  // without starting values
  std::vector<char> missing(static_cast<size_t>(nv), 0);
  bool anymissing = false;
  for (int32_t i = 0; i < nv; ++i) {
    missing[i] = ombismissing(*job->valueaddr[i]) ? 1 : 0;
    anymissing = anymissing || missing[i] != 0;
  }
  if (!anymissing) return true;
  for (int32_t i = 0; i < nv; ++i)
    if (missing[i] != 0) *job->valueaddr[i] = kSimStartValue;
  simevalobs(job, 0);
  if (job->runstatus != 0 || ombtesterror(run) != 0) return false;
  // the missing residuals at the starting values, as the other methods
  // count those of an observation they cannot solve
  const int32_t startmissing = job->missingresids;
  std::vector<char> nodata(static_cast<size_t>(nv), 0);
  bool anynodata = false;
  for (int32_t i = 0; i < nv; ++i) {
    nodata[i] = missing[i] != 0 && ombismissing(pred(i)) ? 1 : 0;
    anynodata = anynodata || nodata[i] != 0;
  }
  if (!anynodata) {
    if (ombseterror(model->runopts) != 0)
      ombmsg(msgs, kZvLevelError, kSimMsgOnePassNoStart, simvarnames(block, missing).c_str(), obs);
    job->failreason = kSimFailReported;
    return false;
  }
  // The observation as the pass left it: the missing values stay missing.
  for (int32_t i = 0; i < nv; ++i)
    if (missing[i] != 0) *job->valueaddr[i] = job->prevvalues[i] = ombmissing();
  simevalobs(job, 0);
  if (job->runstatus != 0 || ombtesterror(run) != 0) return false;
  if (simbudget(job)) ombmsg(msgs, kZvLevelWarning, kSimMsgOnePassNoData, simvarnames(block, missing).c_str(), obs);
  job->missingresids = startmissing;
  return true;
}

}  // namespace

// The names of the solved variables whose flag is set, blank-separated,
// cut short past the length a message insert takes.
std::string simvarnames(const SimSolveBlock* block, const std::vector<char>& flagged) {
  std::string names;
  for (size_t i = 0; i < flagged.size(); ++i) {
    if (flagged[i] == 0) continue;
    if (names.size() > 200) {
      names += " ...";
      break;
    }
    if (!names.empty()) names += ' ';
    names += block->varnames[i];
  }
  return names;
}

int32_t simnewtonstep(SimJob* job) {
  OmbModel* model = job->model;
  SimSolveBlock* block = simblockof(model);
  OmbTaskRec* task = &model->tasks[job->task];
  ZvProgram* prog = simprogram(model);
  ZvMessages* msgs = simmsgs(model);
  auto* solver = static_cast<SpsLinSolver*>(job->linsolver);
  const int32_t nv = simnvars(block);
  const long long obs = simobsname(task);
  for (int32_t i = 0; i < nv; ++i) job->newtondir[i] = 0.0;

  // ---- FORECAST: variables that an actual value fixes
  int32_t fixed = 0;
  if (job->forecast != 0) {
    for (int32_t i = 0; i < nv; ++i) job->eqfixed[i] = job->varfixed[i] = 0;
    for (int32_t a = 0; a < block->actualcount; ++a) {
      const int32_t i = block->actualindex[a];
      const double actual = job->actualaddr[i] != nullptr ? *job->actualaddr[i] : ombmissing();
      if (ombismissing(actual)) continue;
      const int32_t e = simfixedeq(block, i);
      if (e < 0) {
        if (simbudget(job)) ombmsg(msgs, kZvLevelError, kSimMsgFixedNoEquation, block->varnames[i]);
        task->taskstop = 1;
        task->taskfailed = 1;
        job->failreason = kSimFailNoEquation;
        return 99;
      }
      job->varfixed[i] = -1;
      job->eqfixed[e] = -1;
      ++fixed;
    }
    if (fixed == nv) return 0;
  }

  // ---- right-hand side
  for (int32_t e = 0; e < nv; ++e) {
    if (fixed > 0 && job->eqfixed[e] < 0) {
      job->residcopy[e] = 0.0;
      continue;
    }
    const double r = job->residcopy[e];
    const int32_t v = block->eqvar[e];
    if (ombismissing(r)) {
      if (simbudget(job))
        ombmsg(msgs, kZvLevelError, kSimMsgFixedMissing, block->eqnames[e], v >= 0 ? block->varnames[v] : "");
      job->failreason = kSimFailMissing;
      return 99;
    }
    if (std::fabs(r) > kSimValueLimit) {
      if (simbudget(job))
        ombmsg(msgs, kZvLevelError, kSimMsgFixedTooLarge, v >= 0 ? block->varnames[v] : "", block->eqnames[e], r,
               kSimValueLimit);
      job->failreason = kSimFailReported;
      return 99;
    }
  }

  // ---- the Jacobian's values, in pattern order
  const SimPattern& p = block->jacpattern;
  for (uint32_t k = 0; k < p.entries.count; ++k) {
    const uint32_t r = p.rowindex[k], c = p.colindex[k];
    double value;
    if (fixed > 0 && (job->eqfixed[r] < 0 || job->varfixed[c] < 0)) {
      // the equation taken out gives its variable's step 0
      value = job->varfixed[c] < 0 && simfixedeq(block, static_cast<int32_t>(c)) == static_cast<int32_t>(r) ? 1.0 : 0.0;
    } else {
      ZvSymbol* s = p.entries.items[k];
      const double* at = s != nullptr ? prog->address(prog, s, job->instance, 0) : nullptr;
      value = at != nullptr ? *at : ombmissing();
      if (s != nullptr && s->cls == kSymLiteral && at == nullptr) {
        double* lit = nullptr;
        uint32_t n = 0;
        if (prog->values(prog, s, &lit, &n) == 0 && lit != nullptr) value = lit[0];
      }
      if (ombismissing(value)) {
        if (simbudget(job))
          ombmsg(msgs, kZvLevelWarning, kSimMsgDerivMissing, s != nullptr ? s->name : "", obs,
                 static_cast<int>(job->itercount));
        value = 0.0;
      } else if (std::fabs(value) > kSimValueLimit) {
        if (simbudget(job))
          ombmsg(msgs, kZvLevelError, kSimMsgDerivTooLarge, s->name, value, block->eqnames[r], block->varnames[c],
                 kSimValueLimit);
        job->failreason = kSimFailReported;
        return 99;
      }
    }
    solver->values[k] = value;
  }

  // ---- factor and solve
  solver->load(solver, &block->jacpattern);
  const int32_t status = solver->factor(solver);
  if (status == kSpsFailure) {
    ombseterror(model->runopts);
    task->taskfailed = 1;
    job->failreason = kSimFailHard;
    return 99;
  }
  if (status == kSpsFactored) {
    solver->solve(solver, job->residcopy, job->newtondir);
    return 0;
  }
  if (model->runopts->quietfailures != 0) {
    task->taskfailed = 1;
    return 1;
  }
  if (simbudget(job)) {
    ombmsg(msgs, kZvLevelError, kSimMsgSingular, obs, static_cast<int>(job->itercount));
    if (task->obscount < 2 && job->itercount < 2) ombmsg(msgs, kZvLevelNote, kSimMsgSingularHint);
  }
  job->failreason = kSimFailSingular;
  return 1;
}

void simrepeatend(SimJob* job) {
  if (job->repeats > 0)
    ombmsg(simmsgs(job->model), kZvLevelError, kSimMsgRepeated, static_cast<long long>(job->repeats));
  job->lastkind = 0;
  job->repeats = 0;
}

void simchainend(SimJob* job) {
  OmbModel* model = job->model;
  if (job->chaincount > 0 && simbudget(job)) {
    char rep[32];
    repinsert(model, job, " of", rep);
    ombmsg(simmsgs(model), kZvLevelError, kSimMsgChainFailed, static_cast<long long>(job->chaincount),
           static_cast<long long>(job->chainname), rep);
  }
  job->chainfirst = 0;
  job->chaincount = 0;
}

uint32_t simtaskderivlevel(const OmbModel* model) {
  const uint8_t method = model->solveopts != nullptr ? model->solveopts->solvemethod : 0;
  if (method == kSimNewton || method >= kSimInterior) return kSimJacobianLevel;
  if (method != kSimJacobi && method != kSimSeidel) return 0;
  // JACOBI and SEIDEL step an equation in general form by its diagonal
  // derivative (the sweep's pattern holds one entry per such equation): runs
  // at level 0 skip the derivative code and would leave it missing, the
  // step NaN.
  const SimSolveBlock* block = simblockof(model);
  if (block == nullptr) return 0;
  const ZvSymList& diagonal = block->jacpattern.entries;
  for (uint32_t k = 0; k < diagonal.count; ++k)
    if (diagonal.items[k] != nullptr) return kSimJacobianLevel;
  return 0;
}

int64_t simsolveobs(OmbModel* model, int64_t k) {
  SimSolveBlock* block = simblockof(model);
  auto* job = static_cast<SimJob*>(block->jobs[k]);
  OmbTaskRec* task = &model->tasks[k];
  const OmbSolveOptions* so = model->solveopts;
  const OmbRunOptions* run = model->runopts;
  const uint8_t method = so->solvemethod;
  const int32_t nv = simnvars(block);

  // ---- observation start
  const bool previous = job->converged != 0;
  job->finalpass = 0;
  job->residnorm = kHuge;
  setseidel(model, job, method == kSimSeidel ? 1.0 : 0.0);
  job->itercount = 0;
  job->failreason = 0;
  if (method == kSimNewton) {
    auto* ls = static_cast<OptLineSearch*>(job->linesearch);
    ls->lsstep = 1.0;
    ls->lsmaxtrials = so->maxsubiter;
    ls->lsobjfn = simlsobjective;
    ls->lscontext = job;
  }
  const bool datastart = startvalues(model, job, previous);
  if (method == kSimSeidel)
    for (int32_t i = 0; i < nv; ++i) job->prevvalues[i] = job->basepoint[i] = *job->valueaddr[i];
  // On every way out: a ONEPASS observation lowers the marker it raised,
  // and the floating-point conditions of the thread so far (the observation
  // loop cleared them when it started) go to the job, for the safety net of
  // the run.
  struct ObservationEnd {
    OmbModel* model;
    SimJob* job;
    bool raised;
    ~ObservationEnd() {
      if (raised) setseidelmarker(model, job, 0.0);
      job->fpseen |= static_cast<uint32_t>(std::fetestexcept(static_cast<int>(ombfpwatched())));
    }
  } observationend{model, job, false};
  if (method == kSimOnePass) {
    for (int32_t i = 0; i < nv; ++i) job->basepoint[i] = *job->valueaddr[i];
    observationend.raised = onepassinorder(model, job);
    if (observationend.raised) setseidelmarker(model, job, 1.0);
  }
  job->converged = 0;
  // ---- the differential equations' state at this observation
  // (a missing TIME reported itself, with its observation)
  if (const int32_t status = job->odework != nullptr ? simodeobsinit(job->odework) : 0; status != 0) {
    if (status == 1) ombmsg(simmsgs(model), kZvLevelError, kSimMsgOdeSetup, simoderestarttime(job->odework));
    ombseterror(model->runopts);
    return 0;
  }

  // ---- first evaluation
  simevalobs(job, 1);
  if (job->runstatus != 0) {
    reportfailure(model, job);
    markunsolved(model, job);
    return 0;
  }
  if (ombtesterror(run) != 0) return 0;

  bool fail = false;
  if (job->odework != nullptr && block->odeonly == 0 && simodeunstarted(job->odework)) {
    // ---- a series without its start, which the integration reported
    // once: the other equations' residuals are missing for that cause
    // alone, and the observation is not solved without another error
    job->failreason = kSimFailReported;
    fail = true;
  } else if (job->odework != nullptr && block->odeonly != 0) {
    // ---- the integration alone determines every solved variable; one it
    // left missing (a series that has no start yet, reported once by the
    // integration) leaves the observation unsolved, and under the
    // constrained solve the values must meet the bounds and restrictions
    // all the same
    job->converged = 1;
    for (int32_t i = 0; i < nv; ++i)
      if (ombismissing(*job->valueaddr[i])) {
        job->converged = 0;
        job->failreason = kSimFailReported;
      }
    if (job->converged != 0 && (method == kSimInterior || method == kSimActive) && !simcsomeets(job)) {
      job->converged = 0;
      job->failreason = kSimFailInfeasible;
      fail = true;
    }
  } else if (method == kSimOnePass) {
    fail = !onepass(model, job);
    if (job->runstatus != 0 || ombtesterror(run) != 0) return 0;
    if (!fail) job->converged = 1;
  } else if (method == kSimInterior || method == kSimActive) {
    // ---- the constrained solve, which ends evaluated at its solution; a
    // point that misses the bounds or restrictions is no solution however
    // small its residuals.  A start with a residual beyond the limit of the
    // values (whose square the least squares cannot take) is not handed to
    // it: the observation fails as under the other methods.
    if (job->overflowcount != 0) {
      fail = true;
    } else {
      const bool met = simcsosolve(job);
      if (job->runstatus != 0 || ombtesterror(run) != 0) return 0;
      if (!met || job->residnorm < 0.0 || job->missingresids != 0) fail = true;
      if (!fail && so->converge >= job->residnorm) job->converged = 1;
    }
  } else {
    // ---- iterations
    if (job->residnorm < 0.0 || job->missingresids != 0) fail = true;
    if (!fail) job->converged = so->converge >= job->residnorm && !datastart ? 1u : 0u;
    // An observation that fails at its start has made no iteration.
    job->itercount = fail ? 0 : 1;
    while (!fail && job->converged == 0 && job->itercount <= so->maxiter) {
      if (method == kSimNewton) {
        if (!newtoniteration(model, job)) {
          fail = true;
          break;
        }
      } else if (method == kSimJacobi) {
        jacobisweep(model, job);
      } else {
        seidelgeneralsteps(model, job);
        for (int32_t i = 0; i < nv; ++i) job->basepoint[i] = *job->valueaddr[i];
        simevalobs(job, 0);
      }
      if (job->runstatus != 0 || ombtesterror(run) != 0) return 0;
      if (job->residnorm < 0.0 || job->missingresids != 0) {
        fail = true;
        break;
      }
      job->itercount += 1;
      if (so->converge >= job->residnorm) job->converged = 1;
    }
  }
  if (!fail && method != kSimOnePass) {
    // ---- final pass of a converged SEIDEL observation, and of one with
    // drawn errors (the constrained solve's too)
    const bool drawn = job->currentrep >= 1 && fstsdim(model) != 0;
    if (job->converged != 0 && (method == kSimSeidel || drawn)) {
      setseidel(model, job, 0.0);
      job->finalpass = 1;
      simevalobs(job, 0);
      if (job->runstatus != 0 || ombtesterror(run) != 0) return 0;
    }
    if (method < kSimInterior && job->itercount > 1) job->itercount -= 1;
  }
  if (fail && method == kSimSeidel && job->missingresids != 0) {
    // A sweep carries a missing value on to every equation after it, and its
    // residuals are the changes of the variables: the missing residuals of
    // the observation are counted, as under the other methods, as those of
    // the equations themselves at the values the failing sweep started from.
    for (int32_t i = 0; i < nv; ++i) *job->valueaddr[i] = job->basepoint[i];
    setseidel(model, job, 0.0);
    simevalobs(job, 0);
    if (job->runstatus != 0 || ombtesterror(run) != 0) return 0;
  }
  if (fail || job->converged == 0) reportfailure(model, job);
  count(job);
  simdrawrestore(job);
  task->errcount = static_cast<double>(job->missingresids);
  if (job->converged == 0) markunsolved(model, job);
  else simchainend(job);
  // A ONEPASS observation that missing data leave without values is kept
  // with its warning, and counted as not solved, as under the other methods.
  if (method == kSimOnePass && job->converged != 0 && job->missingresids != 0)
    task->errcount = -1.0 - static_cast<double>(job->missingresids);
  return 0;
}

}  // namespace omb
