// The per-task body of an observation pass: task start, the pre-observations
// of simulated moments, the lead-in, one program execution (or one per draw)
// per observation, the program's DELETE / STOP / ABORT outcomes, the pass's
// per-observation callback, the OUT= rows of the statistics pass and the
// restart of the lead-in at a change of the key fields.  Also the family of
// single program executions and the small per-observation operations.  The
// work of a solve job (its counters, error draws, horizon, solution and OUT=
// rows) and the automatic variables are the running mode's hooks.
#include <atomic>
#include <cstring>
#include <string_view>
#include <vector>

#include "frame/data.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "frame/modelsvc.h"
#include "frame/ode.h"
#include "omb_fpe.h"
#include "pass/pass.h"
#include "pass/passhooks.h"
#include "zvprogram.h"

namespace omb {
namespace {

constexpr uint32_t kModeEstimation = 1;
constexpr uint32_t kModeSolving = 2;
constexpr int kExecTimer = 1;   // the model's program-execution timer
constexpr int kReadTimer = 2;   // the model's observation-reading timer
constexpr int32_t kCodeModel = 0;
constexpr int64_t kSaveKind = 3;

uint32_t runmode(const OmbModel* model) {
  const uint32_t* mode = model->runopts != nullptr ? model->runopts->runmode : nullptr;
  return mode != nullptr ? *mode : 0;
}

ZvProgram* program(const OmbModel* model) { return static_cast<ZvProgram*>(model->program); }

// Whether the rows of a task loop are timed.  The execution and reading
// timers are shown only in the performance summary; a clock read costs tens
// of nanoseconds, and four of them per row per pass would cost more than
// the row's own program when nobody asked for the times.
bool rowstimed(const OmbModel* model) {
  return model->runopts != nullptr && model->runopts->listflags[4] != 0;
}

OmbDataDesc* desc(const OmbModel* model, int entry) {
  return model->datadescs != nullptr ? static_cast<OmbDataDesc*>(model->datadescs[entry]) : nullptr;
}

OmbObsCursor* incursor(const OmbModel* model, int64_t k) {
  OmbDataDesc* d = desc(model, kDescMain);
  return d != nullptr && d->cursors != nullptr ? &d->cursors[k] : nullptr;
}

// The solving hooks in solving, else null.
const PassSolveHooks* solvehooks(const OmbModel* model) {
  return runmode(model) == kModeSolving ? passsolvehooks() : nullptr;
}

// The automatic variables of task k: the estimation stage's while
// estimating, else the solve's.
void autovars(OmbModel* model, int64_t k) {
  if (runmode(model) == kModeEstimation) {
    passfithooks()->autovars(model, k);
  } else {
    passsolvehooks()->autovars(model, k);
  }
}

void setsimiter(OmbModel* model, int64_t k, int64_t draw) {
  if (runmode(model) == kModeEstimation) {
    passfithooks()->setsimiter(model, k, draw);
  } else {
    passsolvehooks()->setsimiter(model, k, draw);
  }
}

bool drawsinforce(const OmbModel* model) { return model->methodopts != nullptr && model->methodopts->ndraw != 0; }

// The number of draws that the per-observation entry runs.
int32_t drawcount(const OmbModel* model, const OmbThreadCtx* ctx) {
  if (!drawsinforce(model) || ctx == nullptr || ctx->ndraws < 1) return 1;
  return ctx->ndraws;
}

ZvStateRecord staterecord(int64_t k) {
  ZvStateRecord rec{};
  rec.task = static_cast<uint32_t>(k);
  return rec;
}

// Frees the saved state of draw d and saves the instance into it again.
void resave(ZvProgram* prog, FitPassSub* ps, int32_t d, int64_t k) {
  const ZvStateRecord rec = staterecord(k);
  if (ps->states[d] != nullptr) prog->freestate(prog, ps->states[d]);
  ps->states[d] = prog->save(prog, &rec, kSaveKind);
}

void restore(ZvProgram* prog, FitPassSub* ps, int32_t d, int64_t k) {
  const ZvStateRecord rec = staterecord(k);
  if (ps->states[d] != nullptr) prog->restore(prog, &rec, ps->states[d]);
}

void countnote(OmbModel* model) {
  std::atomic_ref<int32_t>(model->runopts->notecount).fetch_add(1, std::memory_order_relaxed);
}

const char* activity(const OmbModel* model) {
  return runmode(model) == kModeSolving ? "simulation" : "parameter estimation";
}

int32_t fullequations(const OmbThreadCtx* ctx) {
  const int32_t full = static_cast<int32_t>(ctx->problems[kProbFull].resfns.count);
  const int32_t main = static_cast<int32_t>(ctx->problems[kProbMain].resfns.count);
  return full > main ? full : main;
}

// A task start begins a new series of the task's differential equations:
// the integrator restarts and every state of the task's instance is 0.
void odeseriesstart(ZvProgram* prog, void* odework, void* instance) {
  auto* work = static_cast<OmbOdeWork*>(odework);
  if (work == nullptr) return;
  work->restart = 1;
  const OmbOdeModel* ode = work->model;
  if (ode == nullptr || prog->address == nullptr) return;
  for (uint32_t i = 0; i < ode->Y.count; ++i) {
    if (ode->Y.items[i] == nullptr) continue;
    if (double* v = prog->address(prog, ode->Y.items[i], instance, 0); v != nullptr) *v = 0.0;
  }
}

void clearbytes(void* p, int64_t bytes) {
  if (p != nullptr && bytes > 0) std::memset(p, 0, static_cast<size_t>(bytes));
}

// The data binding's copies for the task whose loop runs on this thread,
// worked out once per loop rather than per observation.
struct LoopPlan {
  const OmbModel* model = nullptr;
  int64_t task = -1;
  OmbObsPlan plan;
};
thread_local LoopPlan* looplan = nullptr;

// Makes the plan of task k current on this thread for the guard's life (a
// loop run inside it on the same thread keeps its own and gives this back).
class LoopPlanGuard {
 public:
  LoopPlanGuard(OmbModel* model, int64_t k) : saved_(looplan) {
    own_.model = model;
    own_.task = k;
    ombobsplan(model, k, &own_.plan);
    looplan = &own_;
  }
  ~LoopPlanGuard() { looplan = saved_; }
  LoopPlanGuard(const LoopPlanGuard&) = delete;
  LoopPlanGuard& operator=(const LoopPlanGuard&) = delete;

 private:
  LoopPlan own_;
  LoopPlan* saved_;
};

// The observation's data into the task's instance.
void obstosyms(OmbModel* model, int64_t k) {
  if (looplan != nullptr && looplan->model == model && looplan->task == k) {
    ombobstosymsplanned(model, k, &looplan->plan);
  } else {
    ombobstosyms(model, k);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Program execution family
// ---------------------------------------------------------------------------

void fitprogvalues(OmbModel* model, int64_t k, double** out) {
  *out = nullptr;
  if (const PassSolveHooks* solve = solvehooks(model); solve != nullptr) {
    // the job's differential equations, if it has any
    if (void* odework = solve->odework(model, k); odework != nullptr) *out = ombodevalues(odework);
    return;
  }
  if (runmode(model) != kModeEstimation) return;
  const OmbSubTask* sub = ombsubtask(model, k);
  // element 1 of the ODE work record's value vector
  if (sub != nullptr && sub->odework != nullptr) *out = ombodevalues(sub->odework);
}

namespace {

// The request of one execution of the model program for the observation of
// task k under the given code.
void execrequest(OmbModel* model, int64_t k, int32_t code, FitExecRequest* req) {
  *req = FitExecRequest{};
  req->code = static_cast<uint32_t>(code);
  req->derivlevel = model->tasks[k].derivlevel;
  req->one8 = 1;
  req->one12 = 1;
  req->self56 = &req->odebase;
  req->task = static_cast<uint32_t>(k);
  req->count = 1;
  req->one36 = 1;
  req->messages = msvc::messages(model);
  req->messages2 = msvc::messages(model);
  fitprogvalues(model, k, &req->odebase);
}

}  // namespace

int64_t fitprogexeccnt(OmbModel* model, int64_t k, int32_t code, uint32_t* count) {
  ZvProgram* prog = program(model);
  FitExecRequest req;
  execrequest(model, k, code, &req);
  OmbTimer* timer = rowstimed(model) ? msvc::timer(model, kExecTimer) : nullptr;
  ZvTimeRecord t0;
  msvc::timerstart(timer, &t0);
  const int64_t status = prog->run(prog, &req);
  msvc::timerstop(timer, &t0);
  *count = req.count;
  return status;
}

namespace {

// One execution of the model program for the observation of task k, its
// time tallied in the sub-task's record of the running task loop.
int64_t tallyexec(OmbModel* model, int64_t k, FitPassSub* ps) {
  ZvProgram* prog = program(model);
  FitExecRequest req;
  execrequest(model, k, kCodeModel, &req);
  OmbTimer* timer = rowstimed(model) ? msvc::timer(model, kExecTimer) : nullptr;
  ZvTimeRecord t0;
  msvc::timerstart(timer, &t0);
  const int64_t status = prog->run(prog, &req);
  msvc::timertally(timer, &t0, &ps->exectally);
  model->tasks[k].execcount += req.count;
  return status;
}

}  // namespace

int64_t fitprogexeccode(OmbModel* model, int64_t k, int32_t code) {
  uint32_t n = 0;
  const int64_t status = fitprogexeccnt(model, k, code, &n);
  model->tasks[k].execcount += n;
  return status;
}

int64_t fitprogexec(OmbModel* model, int64_t k) { return fitprogexeccode(model, k, kCodeModel); }

int64_t fitprogexec0cnt(OmbModel* model, int64_t k, uint32_t* count) {
  return fitprogexeccnt(model, k, kCodeModel, count);
}

// ---------------------------------------------------------------------------
// Small per-observation operations
// ---------------------------------------------------------------------------

void fitobsweight(OmbSubTask* sub) {
  OmbThreadCtx* ctx = sub->ctx;
  if (ctx->weighted == 0) return;
  OmbModel* model = ctx->model;
  const OmbRunOptions* run = model->runopts;
  if (run->registry == nullptr || run->regweight < 0 || run->registry[run->regweight] == nullptr) return;
  auto* sym = static_cast<ZvSymbol*>(run->registry[run->regweight]->symbol);
  OmbTaskRec* task = &model->tasks[sub->taskid];
  ZvProgram* prog = program(model);
  const double* addr = sym != nullptr ? prog->address(prog, sym, ombtaskinst(task), 0) : nullptr;
  if (addr != nullptr) task->weight = *addr;
}

void fitobsinit(OmbModel* model, int64_t k) {
  OmbSubTask* sub = ombsubtask(model, k);
  FitPassSub* ps = sub != nullptr ? fitpasssub(sub) : nullptr;
  if (drawsinforce(model) && ps != nullptr && ps->states != nullptr) restore(program(model), ps, 0, k);
}

void fitobsgroupno(OmbModel* model, OmbDataDesc* writer, OmbObsCursor* cursor) {
  if (writer == nullptr || writer->by == nullptr || writer->by->groupoff <= 0 || cursor->curbuf == nullptr) return;
  const int64_t g = ombcurgroupno(model, cursor);
  std::memcpy(cursor->curbuf + writer->by->groupoff, &g, sizeof g);
}

void fitobscopykey(OmbModel*, OmbObsCursor* source, OmbObsCursor* dest) {
  if (source->desc == nullptr || dest->desc == nullptr) return;
  const int32_t from = source->desc->nexttaskoff;
  const int32_t to = dest->desc->nexttaskoff;
  if (from < 0 || to < 0 || source->curbuf == nullptr || dest->curbuf == nullptr) return;
  std::memcpy(dest->curbuf + to, source->curbuf + from, sizeof(int32_t));
}

OmbDataDesc* fitoutwriter(OmbModel* model, int64_t k) {
  const uint32_t mode = runmode(model);
  if (mode == kModeSolving) return desc(model, kDescOut);
  if (mode != kModeEstimation) return nullptr;
  const OmbSubTask* sub = ombsubtask(model, k);
  return sub != nullptr ? static_cast<OmbDataDesc*>(sub->ctx->outwriter) : nullptr;
}

// ---------------------------------------------------------------------------
// Lag reset and the per-observation entry
// ---------------------------------------------------------------------------

void fitobsreset(OmbModel* model, int64_t k) {
  ZvProgram* prog = program(model);
  OmbTaskRec* task = &model->tasks[k];
  void* inst = prog->instance(prog, k);

  // ---- reset the instance, handing it the draw-restart flag once
  ZvResetRecord rec{};
  if (drawsinforce(model)) {
    OmbSubTask* sub = ombsubtask(model, k);
    FitPassSub* ps = sub != nullptr ? fitpasssub(sub) : nullptr;
    if (ps != nullptr) {
      rec.restart = ps->drawrestart;
      ps->drawrestart = 0;
    }
  }
  // A solve keys the draws of the random functions to the observation's
  // number in the data set and the replication: the same observation draws
  // the same numbers whichever task runs it, after whatever observations
  // and BY groups the task ran before (the thread count deals those), and
  // in every n-ahead run that covers it; each replication draws afresh.
  if (runmode(model) == kModeSolving) {
    const int64_t obs = fitobsnumber(incursor(model, k));
    const double rep = task->rep;
    if (obs >= 1 && rep >= 0 && rep < 16777216.0)
      rec.drawkey = static_cast<uint64_t>(obs) | (static_cast<uint64_t>(rep) << 40);
  }
  prog->reset(prog, k, &rec);
  // The integration factor of a solve job's differential equations starts
  // every observation at 0.
  if (const PassSolveHooks* solve = solvehooks(model); solve != nullptr) solve->obsreset(model, k);
  obstosyms(model, k);

  // ---- lead-in observations: restore lagged values from the histories
  const int64_t n = task->obscount;
  const auto* lags = static_cast<const ZvSymList*>(model->runopts->modelvars);
  if (task->lagrestore != 0 && n < 0 && lags != nullptr) {
    for (uint32_t i = 0; i < lags->count; ++i) {
      ZvSymbol* sym = lags->items[i];
      double* history = nullptr;
      uint32_t held = 0;
      prog->values(prog, sym, &history, &held);
      if (history == nullptr || static_cast<int64_t>(held) < -n) continue;
      double* slot = prog->address(prog, sym, inst, 0);
      if (slot != nullptr) *slot = history[-n - 1];
    }
  }
  simsetobslag(model, k);
}

int64_t fitobsexec(OmbModel* model, int64_t k) {
  ZvProgram* prog = program(model);
  OmbSubTask* sub = ombsubtask(model, k);
  if (sub == nullptr) return fitprogexec(model, k);
  OmbThreadCtx* ctx = sub->ctx;
  FitPassSub* ps = fitpasssub(sub);
  const bool draws = drawsinforce(model) && ps != nullptr;
  const int32_t ndraw = drawcount(model, ctx);
  const int32_t navg = draws && ps->values != nullptr && ps->drawsums != nullptr ? ctx->leadcount : 0;
  const int32_t first = ctx->leadoffset;
  const bool states = draws && ps->states != nullptr;
  const int32_t npre = model->methodopts != nullptr ? model->methodopts->npreobs : 0;

  for (int32_t i = 0; i < navg; ++i) ps->drawsums[i] = 0.0;
  int64_t status = 0;
  int32_t ran = 0;
  for (int32_t d = 0; d < ndraw; ++d) {
    if (ps != nullptr && ps->quadrature != 0) break;
    if (states) restore(prog, ps, d, k);
    if (d > 0 || npre > 0) fitobsreset(model, k);
    setsimiter(model, k, d);
    if (sub->odework != nullptr) {
      status = passfithooks()->odeobs(model, k);
    } else if (ps != nullptr && ps->tallying != 0) {
      status = tallyexec(model, k, ps);
    } else {
      status = fitprogexec(model, k);
    }
    ++ran;
    for (int32_t i = 0; i < navg; ++i) {
      const double v = *ps->values[first + i];
      double& sum = ps->drawsums[i];
      if (ombismissing(sum)) continue;
      if (ombismissing(v) || v > kFitDrawLimit || v < -kFitDrawLimit) {
        sum = ombmissing();
      } else {
        sum += v;
      }
    }
    if (states) {
      ZvStateRecord rec = staterecord(k);
      prog->advance(prog, &rec, 0, 0);
      resave(prog, ps, d, k);
    }
  }
  // Averages over the draws that ran: a quadrature step that stops the loop
  // early must not scale the values down by draws that never happened.
  if (ran > 0) {
    for (int32_t i = 0; i < navg; ++i) {
      const double sum = ps->drawsums[i];
      *ps->values[first + i] = ombismissing(sum) ? ombmissing() : sum / ran;
    }
  }
  return status;
}

// ---------------------------------------------------------------------------
// Task start and the per-task body
// ---------------------------------------------------------------------------

void fittaskstart(OmbModel* model, OmbObsCursor* cursor) {
  const OmbDataDesc* d = cursor->desc;
  const int64_t k = d != nullptr && d->cursors != nullptr ? cursor - d->cursors : 0;
  OmbTaskRec* task = &model->tasks[k];
  OmbRunOptions* run = model->runopts;
  const OmbMethodOptions* mo = model->methodopts;
  ZvProgram* prog = program(model);
  const bool estimating = runmode(model) == kModeEstimation;
  OmbSubTask* sub = estimating ? ombsubtask(model, k) : nullptr;
  OmbThreadCtx* ctx = sub != nullptr ? sub->ctx : nullptr;
  FitPassSub* ps = sub != nullptr ? fitpasssub(sub) : nullptr;

  // ---- counters of the task and its cursor
  task->execcount = 0;
  task->taskstop = 0;
  task->inrangecount = 0;
  cursor->used = 0;
  cursor->missing = 0;
  cursor->missingatlast = 0;
  const PassSolveHooks* solve = estimating ? nullptr : solvehooks(model);
  if (solve != nullptr) solve->taskstart(model, k);
  if (ps != nullptr) {
    ps->weightsum = 0.0;
    for (int32_t e = 0; ps->eqs != nullptr && e < fitpassctx(ctx)->neqmax; ++e) {
      ps->eqs[e].sqsum = 0.0;
      ps->eqs[e].lagcount = 0;
    }
  }
  if (ctx != nullptr && run->pereqmissing != 0) {
    const int32_t neq = fullequations(ctx);
    clearbytes(sub->eqcounts, int64_t{4} * neq);
    clearbytes(sub->eqsums, int64_t{8} * neq);
  }
  // ---- solving: whether the task starts inside the solve range (the
  // job's mode and replication were set with its counters).  A static solve
  // or a later start leaves the task outside it until the loop reaches the
  // start observation; each run of the loop (a replication, a horizon
  // start) begins there afresh.
  const OmbSolveOptions* so = model->solveopts;
  if (!estimating && so != nullptr) task->inrange = so->staticsolve == 0 && so->dynamicstart == 0 ? 1u : 0u;

  task->derivlevel = estimating ? 1u : passsolvehooks()->derivlevel(model);

  // ---- a fresh program instance, and a fresh saved state per draw.  The
  // reset takes a symbol's value from the program's value record when that
  // record changed, and each BY group that finishes, in any context, gives
  // its parameters new records (its estimates): the parameters this task
  // estimates keep the values the context gave them.
  ZvResetRecord full{};
  full.full = 1;
  full.restart = 1;
  std::vector<double> kept;
  const FitParmSlot* parms = nullptr;
  int32_t nparms = 0;
  if (estimating && ctx != nullptr && sub != nullptr) {
    parms = sub->slots[kProbFull].parms;
    nparms = ctx->problems[kProbFull].nparms;
    for (int32_t i = 0; parms != nullptr && i < nparms; ++i)
      kept.push_back(parms[i].addr != nullptr ? *parms[i].addr : 0.0);
  }
  prog->reset(prog, k, &full);
  for (int32_t i = 0; parms != nullptr && i < nparms; ++i)
    if (parms[i].addr != nullptr) *parms[i].addr = kept[static_cast<size_t>(i)];
  if (ps != nullptr && drawsinforce(model) && ps->states != nullptr) {
    const int32_t ndraw = drawcount(model, ctx);
    for (int32_t dr = 0; dr < ndraw; ++dr) {
      prog->reset(prog, k, &full);
      resave(prog, ps, dr, k);
    }
    restore(prog, ps, 0, k);
  }
  autovars(model, k);

  // ---- listing word: every task start writes the same value for a mode
  int32_t listing = 0;
  if (estimating) {
    listing = mo != nullptr ? (task->passmode == 'c' ? mo->itdetail : mo->itall) : 0;
  } else {
    listing = run->printall != 0 ? 1 : (mo != nullptr && mo->itprint != 0 ? 1 : 0);
  }
  std::atomic_ref<int32_t>(run->listingword).store(listing, std::memory_order_relaxed);

  // ---- the sub-task's accumulators that this mode fills
  if (ctx != nullptr) {
    const uint8_t mode = task->passmode;
    clearbytes(sub->resxpx, ctx->ressize);
    if (mode == 'c' || mode == 'a' || (mode == 'u' && ctx->methodcode == kFitCodeInst))
      clearbytes(sub->xpx, ctx->cpsize);
    if (mode == 'a') clearbytes(sub->amat, ctx->phsize);
    if (mo != nullptr && mo->sxpx != 0 && mode == 's') clearbytes(sub->sxpx, ctx->cpsize);
    // Each leverage pass sums its heteroscedasticity-consistent products
    // from zero: the copies are not carried from one stage to the next.
    if (mode == 'l' && ctx->robustflag != 0) clearbytes(fitrobustcopy(sub), fitrobustbytes(ctx));
    // The statistics of a pass start from zero, so that pass-end adds this
    // pass's sums only, however many statistics passes a stage runs.
    const auto* prob = static_cast<const FitProblem*>(ctx->curproblem);
    FitEqWork* work = sub->curslot != nullptr ? sub->curslot->eqwork : nullptr;
    if (mode == 's' && prob != nullptr && work != nullptr) {
      const int32_t lags = mo != nullptr ? mo->eqveclen : 0;
      for (uint32_t e = 0; e < prob->resfns.count; ++e) {
        FitEqWork& wk = work[e];
        wk.wsum = 0.0;
        wk.scount = 0;
        for (double& v : wk.ssum) v = 0.0;
        clearbytes(wk.vec1, int64_t{8} * lags);
        clearbytes(wk.vec2, int64_t{8} * lags);
      }
    }
  }

  // ---- a new series of the differential equations
  if (sub != nullptr) odeseriesstart(prog, sub->odework, ombtaskinst(task));
  if (solve != nullptr) odeseriesstart(prog, solve->odework(model, k), ombtaskinst(task));

  // ---- back to the task's first observation
  const int32_t horizon = model->solveopts != nullptr ? model->solveopts->horizon : 0;
  if (horizon == 0 && ombcurremain(model, cursor) > 0) {
    ZvTimeRecord t0;
    msvc::timerstart(msvc::timer(model, kReadTimer), &t0);
    ombcurreread(cursor);
    msvc::timerstop(msvc::timer(model, kReadTimer), &t0);
  }
}

namespace {

bool haskeys(const OmbDataDesc* d) { return d != nullptr && d->keys != nullptr && d->keys->count > 0; }

// What an execution's status means for the task loop: go on with the
// observation, the observation was deleted, or the loop ends (STOP, ABORT,
// a failure).
enum class Outcome { kGoOn, kDeleted, kEnd };

Outcome execoutcome(OmbModel* model, int64_t k, int64_t status, OmbObsCursor* cur) {
  if (status == 0) return Outcome::kGoOn;
  OmbRunOptions* run = model->runopts;
  ZvMessages* msgs = msvc::messages(model);
  const auto obs = static_cast<long long>(model->tasks[k].obscount);
  if (status == kExecDelete) {
    if (run->printall != 0) {
      ombmsg(msgs, kZvLevelNote, kFitMsgObsStatus, "DELETE", obs, static_cast<long long>(k));
      countnote(model);
    }
    cur->missing += 1;
    return Outcome::kDeleted;
  }
  if (status == kExecStop) {
    ombmsg(msgs, kZvLevelNote, kFitMsgObsStop, obs, static_cast<long long>(k), activity(model));
    countnote(model);
    ombseterror(run);
  } else if (status == kExecAbort) {
    ombmsg(msgs, kZvLevelNote, kFitMsgObsStatus, "ABORT", obs, static_cast<long long>(k));
    countnote(model);
    ombmsg(msgs, kZvLevelError, kFitMsgObsAbort, activity(model));
    ombseterror(run);
  }
  return Outcome::kEnd;
}

// ---------------------------------------------------------------------------
// Blocks of observations
// ---------------------------------------------------------------------------
// Where the model program can run a block of observations as one execution
// (straight-line code that carries nothing from one observation to the
// next), the task loop of an accumulation pass reads up to kZvBlockRows
// observations ahead, runs them as one block, and then hands each row to
// the pass as the row-by-row loop does: the row's values placed in the
// instance, its counters set, the block sums and the pass's callback.
// Every row's values are those of the row-by-row execution to the bit, and
// the rows reach the accumulators in the same order, so the sums are the
// same.  A row whose execution would issue a run-time note runs on its own,
// the row-by-row way, so its note comes in its place.

class RowBlocks {
 public:
  // Whether task k's loop of this pass can run blocks, and the inputs when
  // it can.  Passes whose callback reads the observation's record, writes
  // OUT= rows, solves, draws, integrates, times its rows or feeds the
  // program its record run row by row.
  bool setup(OmbModel* model, int64_t k, int64_t mode, FitObsCallback callback, OmbObsCursor* cur) {
    if (busy_) return false;
    ZvProgram* prog = program(model);
    const OmbRunOptions* run = model->runopts;
    OmbSubTask* sub = ombsubtask(model, k);
    if (runmode(model) != kModeEstimation || sub == nullptr || fitpasssub(sub) == nullptr) return false;
    // the accumulation modes whose rows read only the instance and the
    // cursor's counts; the statistics pass only where it writes no OUT= rows
    static constexpr std::string_view kModes = "causlvVgpPfht";
    if (callback != fitaccum || mode < 0 || mode > 127 || kModes.find(static_cast<char>(mode)) == kModes.npos)
      return false;
    if (mode == 's' && fitoutwriter(model, k) != nullptr) return false;
    if ((model->taskbody != nullptr && model->taskbody != fitobsexec) || drawsinforce(model) || sub->odework != nullptr || rowstimed(model))
      return false;
    if (run == nullptr || run->progrecswitch > 0 || haskeys(cur->desc)) return false;
    if (prog->blockable == nullptr || prog->runblock == nullptr || prog->blockrow == nullptr ||
        prog->blockable(prog) == 0)
      return false;
    if (looplan == nullptr || looplan->model != model || looplan->task != k) return false;
    const OmbObsPlan& plan = looplan->plan;
    if (plan.bind == nullptr || plan.bind != cur->desc->bind || plan.instance != ombtaskinst(&model->tasks[k]))
      return false;
    // ---- the inputs: the data's numeric symbols, then the automatic
    // variables the row-by-row loop sets before each execution
    inputs_.clear();
    offsets_.clear();
    targets_.clear();
    autoslots_.clear();
    fieldoff_ = cur->desc->fieldoff;
    canrun_ = true;
    for (const OmbObsCopy& c : plan.copies) {
      if (c.symbol == nullptr || c.width != static_cast<int32_t>(sizeof(double))) return false;
      inputs_.push_back(static_cast<ZvSymbol*>(c.symbol));
      offsets_.push_back(c.offset);
      targets_.push_back(static_cast<double*>(c.to));
    }
    for (const int32_t position : {run->regobs, run->reglag, run->regweight, run->regsimiter}) {
      if (run->registry == nullptr || position < 0 || position >= run->regcount) continue;
      const OmbRegEntry* entry = run->registry[position];
      if (entry == nullptr || entry->symbol == nullptr) continue;
      const auto* sym = static_cast<const ZvSymbol*>(entry->symbol);
      if ((sym->type != kSymNumeric && sym->type != ' ') || entry->width != sizeof(double) ||
          entry->slot + sizeof(double) > sizeof(OmbTaskRec))
        return false;
      inputs_.push_back(static_cast<ZvSymbol*>(entry->symbol));
      autoslots_.push_back(entry->slot);
    }
    columns_.assign(inputs_.size() * kStride, 0.0);
    values_.assign(inputs_.size(), nullptr);
    return true;
  }

  // Runs the observations from the cursor's current one to the end of the
  // task's part (or of its BY group), a block at a time, as the row-by-row
  // loop would.  Returns the loop's result.
  int64_t loop(OmbModel* model, int64_t k, FitObsCallback callback, OmbObsCursor* cur) {
    OmbRunOptions* run = model->runopts;
    OmbTaskRec* task = &model->tasks[k];
    // A loop run from inside this one on the same thread goes row by row:
    // these columns are still in use.
    busy_ = true;
    const struct Idle {
      bool* flag;
      ~Idle() { *flag = false; }
    } idle{&busy_};
    for (;;) {
      if (ombcuringroup(model, cur) == 0 || ombtesterror(run) != 0 || task->taskfailed != 0) return 0;
      const Gathered g = gather(model, k, cur);
      if (!runrows(model, k, callback, cur, g.rows)) return 0;
      if (g.last) return 0;
    }
  }

 private:
  static constexpr size_t kRows = static_cast<size_t>(kZvBlockRows);
  // Columns lie one cache line more than a block's rows apart: at a power
  // of two every column's row r falls in the same few cache sets, and
  // writing a row across the columns would miss on every column.
  static constexpr size_t kStride = kRows + 8;

  struct Gathered {
    int32_t rows;
    bool last;  // the loop ends after these rows
  };

  // Reads up to kRows observations from the cursor's current one into the
  // columns; the cursor is left on the first observation not read.
  Gathered gather(OmbModel* model, int64_t k, OmbObsCursor* cur) {
    OmbTaskRec* task = &model->tasks[k];
    const size_t ndata = offsets_.size();
    // the columns and offsets in locals: the copies would otherwise reload
    // them (and this thread's object) for every value
    double* const cols = columns_.data();
    const int32_t* const offs = offsets_.data();
    int32_t n = 0;
    bool last = false;
    for (;;) {
      const uint8_t* rec = cur->curbuf;
      for (size_t i = 0; i < ndata; ++i) {
        double v;
        std::memcpy(&v, rec + offs[i], sizeof(double));
        cols[i * kStride + static_cast<size_t>(n)] = v;
      }
      obsno_[n] = fitobsnumber(cur);
      if (fieldoff_ >= 0) std::memcpy(&fields_[n], rec + fieldoff_, sizeof(double));
      ++n;
      // the next observation; a change of BY group ends the loop
      if (ombcurnext(cur) != 0 || ombcurgrpchg(cur) != 0) {
        last = true;
        break;
      }
      if (n == kZvBlockRows || ombcuringroup(model, cur) == 0) break;
    }
    // ---- the automatic variables of each row, as the task record holds
    // them when the row's execution starts
    const int64_t base = task->obscount;
    const uint64_t* const autos = autoslots_.data();
    const size_t nautos = autoslots_.size();
    for (int32_t r = 0; r < n; ++r) {
      rowfields(task, base, r);
      const auto* bytes = reinterpret_cast<const uint8_t*>(task);
      for (size_t a = 0; a < nautos; ++a) {
        double v;
        std::memcpy(&v, bytes + autos[a], sizeof(double));
        cols[(ndata + a) * kStride + static_cast<size_t>(r)] = v;
      }
    }
    task->obscount = base;
    return Gathered{n, last};
  }

  // The task record as the row-by-row loop leaves it after the execution of
  // the gathered row r (the block's first row has number base + 1).
  void rowfields(OmbTaskRec* task, int64_t base, int32_t r) {
    task->obscount = base + r + 1;
    simsetobslagfields(task);
    simsetsimiterfields(task, 0);
    if (fieldoff_ >= 0) std::memcpy(&task->obsfield, &fields_[r], sizeof(double));
  }

  // Runs and hands on the n gathered rows.  False when the loop ends.
  bool runrows(OmbModel* model, int64_t k, FitObsCallback callback, OmbObsCursor* cur, int32_t n) {
    ZvProgram* prog = program(model);
    OmbRunOptions* run = model->runopts;
    OmbTaskRec* task = &model->tasks[k];
    OmbSubTask* sub = ombsubtask(model, k);
    ZvMessages* msgs = msvc::messages(model);
    const int64_t base = task->obscount;
    const auto accept = [&](int32_t r) {
      fitblockobsat(sub, obsno_[r]);
      callback(model, k);
      return task->taskstop == 0 && ombtesterror(run) == 0 && task->taskfailed == 0;
    };
    int32_t pos = 0;
    while (pos < n) {
      for (size_t i = 0; i < inputs_.size(); ++i) values_[i] = &columns_[i * kStride + static_cast<size_t>(pos)];
      ombfpsetrows(obsno_ + pos, n - pos);
      int64_t done = canrun_ ? prog->runblock(prog, k, task->derivlevel, n - pos,
                                              static_cast<int32_t>(inputs_.size()), inputs_.data(), values_.data(), msgs)
                             : 0;
      // a program that cannot run blocks now runs the rest row by row
      if (done < 0) {
        canrun_ = false;
        done = 0;
      }
      for (int32_t j = 0; j < done; ++j) {
        const int32_t r = pos + j;
        if (ombtesterror(run) != 0 || task->taskfailed != 0) return false;
        prog->blockrow(prog, k, j);
        rowfields(task, base, r);
        task->execcount += 1;
        if (!accept(r)) return false;
      }
      pos += static_cast<int32_t>(done);
      if (pos == n) break;
      // ---- row pos the row-by-row way: it issues a note, or the program
      // cannot run blocks now
      if (ombtesterror(run) != 0 || task->taskfailed != 0) return false;
      task->obscount = base + pos + 1;
      ombfpsetobservation(obsno_[pos]);
      ZvResetRecord rec{};
      prog->reset(prog, k, &rec);
      for (size_t i = 0; i < targets_.size(); ++i) *targets_[i] = columns_[i * kStride + static_cast<size_t>(pos)];
      if (fieldoff_ >= 0) std::memcpy(&task->obsfield, &fields_[pos], sizeof(double));
      simsetobslag(model, k);
      const Outcome outcome = execoutcome(model, k, fitobsexec(model, k), cur);
      if (outcome == Outcome::kEnd) return false;
      if (outcome == Outcome::kGoOn && !accept(pos)) return false;
      ++pos;
    }
    task->obscount = base + n;
    return true;
  }

  std::vector<ZvSymbol*> inputs_;   // data symbols, then automatic variables
  std::vector<int32_t> offsets_;    // each data symbol's offset in the record
  std::vector<double*> targets_;    // each data symbol's value in the instance
  std::vector<uint64_t> autoslots_; // each automatic variable's offset in the task record
  std::vector<double> columns_;     // input i's rows from i * kStride
  std::vector<const double*> values_;
  int32_t fieldoff_ = -1;           // the record's second optional field, < 0 none
  bool canrun_ = true;              // the program ran its last block
  bool busy_ = false;               // a loop of this thread is running blocks
  int64_t obsno_[kRows] = {};       // each row's observation number (its accumulation block's too)
  double fields_[kRows] = {};       // each row's second optional field
};

int64_t taskloop(OmbModel* model, int64_t mode, FitObsCallback callback, int64_t k) {
  OmbRunOptions* run = model->runopts;
  OmbTaskRec* task = &model->tasks[k];
  ZvProgram* prog = program(model);
  OmbObsCursor* cur = incursor(model, k);
  if (cur == nullptr) return 0;
  OmbDataDesc* writer = fitoutwriter(model, k);
  OmbObsCursor* wcur = writer != nullptr && writer->cursors != nullptr ? &writer->cursors[k] : nullptr;
  OmbSubTask* sub = ombsubtask(model, k);
  FitPassSub* ps = sub != nullptr ? fitpasssub(sub) : nullptr;
  const OmbMethodOptions* mo = model->methodopts;
  const OmbSolveOptions* so = model->solveopts;
  const bool solving = runmode(model) == kModeSolving;
  const PassSolveHooks* solve = solvehooks(model);

  const int64_t left = ombcurremain(model, cur);
  task->passmode = static_cast<uint8_t>(mode);
  fittaskstart(model, cur);
  // Row times go to the sub-task's tallies, posted when the loop ends.
  OmbTimer* readtimer = rowstimed(model) ? msvc::timer(model, kReadTimer) : nullptr;
  ZvTimeRecord* readtally = ps != nullptr ? &ps->readtally : nullptr;
  if (ps != nullptr) ps->tallying = 1;

  // ---- pre-observations of every draw (simulated moments)
  if (drawsinforce(model) && ps != nullptr) {
    ps->drawrestart = 1;
    const int32_t npre = mo->npreobs;
    if (npre > 0 && ps->states != nullptr) {
      const int32_t ndraw = drawcount(model, sub->ctx);
      for (int32_t d = 0; d < ndraw; ++d) {
        setsimiter(model, k, d);
        if (d > 0) restore(prog, ps, d, k);
        for (int32_t i = 0; i < npre; ++i) {
          fitprogexec(model, k);
          ZvStateRecord rec = staterecord(k);
          prog->advance(prog, &rec, 0, 0);
        }
        resave(prog, ps, d, k);
      }
      restore(prog, ps, 0, k);
      ps->drawrestart = 0;
    }
  }

  // ---- lead-in observations
  model->runsvc->taskleadin(model, k);
  task->obscount = solve != nullptr ? solve->startoffset(model, k) : 0;
  task->lagrestore = 0;
  if (left <= 0) return 0;

  // Each start of an n-ahead solve, the first one too, covers `horizon`
  // observations from its start and then ends; the next start begins one
  // observation later.
  const auto athorizon = [&] { return solve != nullptr && solve->athorizon(model, k) != 0; };

  // ---- observation loop: a block of observations per execution where the
  // program and the pass allow, else one at a time
  if (thread_local RowBlocks blocks; blocks.setup(model, k, mode, callback, cur))
    return blocks.loop(model, k, callback, cur);
  for (;;) {
    if (ombcuringroup(model, cur) == 0 || ombtesterror(run) != 0 || task->taskfailed != 0) return 0;
    task->obscount += 1;
    ombfpsetobservation(fitobsnumber(cur));
    fitobsreset(model, k);
    if (solving && so != nullptr) {
      solve->obsbegin(model, k);
      if (so->dynamicstart > 0 && so->dynamicstart <= task->obscount) task->inrange = 1;
    }
    const int64_t status = model->taskbody != nullptr ? model->taskbody(model, k) : fitobsexec(model, k);
    const Outcome outcome = execoutcome(model, k, status, cur);
    if (outcome == Outcome::kEnd) return 0;
    const bool deleted = outcome == Outcome::kDeleted;

    if (!deleted) {
      if (sub != nullptr) fitblockobs(sub, cur);
      if (callback != nullptr) callback(model, k);
      if (drawsinforce(model) && ps != nullptr && ps->states != nullptr) restore(prog, ps, 0, k);

      // ---- solving: the solved observation's count, solution row and
      // OUT= rows (an observation that was not solved has reported itself and
      // is written all the same, and the loop goes on); else the OUT= rows of
      // the statistics pass
      if (solve != nullptr) {
        solve->obsdone(model, k, mode, cur, writer, wcur);
      } else if (wcur != nullptr && mode == 's') {
        passouthooks()->obsrows(model, k, cur, writer, wcur);
      }
      if (task->taskstop != 0 || ombtesterror(run) != 0 || task->taskfailed != 0) return 0;
      if (athorizon()) {
        ZvTimeRecord t0;
        msvc::timerstart(readtimer, &t0);
        ombcurnext(cur);
        msvc::timerstop(readtimer, &t0);
        return 0;
      }
      model->runsvc->taskbegin(model, k);
      if (solving && task->inrange != 0) task->inrangecount += 1;
    }

    // ---- next observation; a change of the key fields starts a new lead-in,
    // unless only ID variables changed: they name the rows, and the lags run
    // on across them as across rows without an ID
    ZvTimeRecord t0;
    msvc::timerstart(readtimer, &t0);
    const int32_t read = ombcurnext(cur);
    if (readtally != nullptr) {
      msvc::timertally(readtimer, &t0, readtally);
    } else {
      msvc::timerstop(readtimer, &t0);
    }
    if (read != 0 || ombcurgrpchg(cur) != 0) break;
    if (ombcurrunchg(cur) != 0) {
      task->taskstop = 0;
      model->runsvc->taskleadin(model, k);
    }
  }
  return 0;
}

}  // namespace

int64_t fittaskloop(OmbModel* model, int64_t mode, FitObsCallback callback, int64_t k) {
  // The conditions of this body are its own thread's: they are kept with the
  // sub-task for the worker that ends the pass.
  OmbFpWatch watch;
  OmbSubTask* sub = ombsubtask(model, k);
  const FitPassSub* held = sub != nullptr ? fitpasssub(sub) : nullptr;
  OmbFpHold hold(held != nullptr && held->fphold != 0 && !ombfpholding());
  int64_t result = 0;
  int32_t line = 0;
  int64_t obs = 0;
  // The place of the loop's first overflow, for the pass's report; without
  // a pass record (a solve job's loop) the note stays on the thread for the
  // job, which takes it.
  FitPassSub* const place = sub != nullptr ? fitpasssub(sub) : nullptr;
  ombfpsetrows(nullptr, 0);
  if (place != nullptr) ombfptakenote(&line, &obs);
  {
    const LoopPlanGuard plan(model, k);
    result = taskloop(model, mode, callback, k);
  }
  ombfpsetrows(nullptr, 0);
  bool fault = false;
  if (place != nullptr && ombfptakenote(&line, &obs, &fault)) {
    place->fpline = line;
    place->fpobs = obs;
    place->fpfault = fault ? 1 : 0;
  }
  // The last block's sums and the loop's times, whichever way it ended.
  if (sub != nullptr) fitblockflush(sub);
  if (FitPassSub* ps = sub != nullptr ? fitpasssub(sub) : nullptr; ps != nullptr) {
    msvc::timerpost(msvc::timer(model, kExecTimer), &ps->exectally);
    msvc::timerpost(msvc::timer(model, kReadTimer), &ps->readtally);
    ps->tallying = 0;
  }
  if (sub != nullptr) sub->fpseen = watch.seen() | hold.held();
  return result;
}

}  // namespace omb
