// The spine of a solve run: the run driver (listing, set-up, prepare,
// bindings, the jobs, output), the simulation job that the job pool runs for
// each task over its outer items and replications, the merge of a job's
// counts into the shared statistics rows, and the finish driver.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "fitstat/fitstat.h"
#include "frame/data.h"
#include "omb_fpe.h"
#include "out/out.h"
#include "pass/passcalls.h"
#include "sim/sim.h"
#include "sim/simdraw.h"
#include "sim/simint.h"
#include "sim/simstruct.h"

namespace omb {
namespace {

constexpr double kWeightLimit = 1.3407807929942597e152;

OmbDataDesc* descat(const OmbModel* model, int k) {
  return model->datadescs != nullptr ? static_cast<OmbDataDesc*>(model->datadescs[k]) : nullptr;
}

// Keeps the larger of a row cell and v (signed 64-bit compare) by
// compare-and-swap.
void keepmax(int64_t* cell, int64_t v) {
  int64_t seen = std::atomic_ref<int64_t>(*cell).load(std::memory_order_relaxed);
  while (v > seen && ombcas(cell, seen, v) == 0) seen = std::atomic_ref<int64_t>(*cell).load(std::memory_order_relaxed);
}

// A source of random variation for replications: an SDATA= covariance,
// ESTDATA= parameters, a copula, or randomness in the program itself.
bool randomsource(OmbModel* model) {
  const OmbSolveOptions* so = model->solveopts;
  ZvProgram* prog = simprogram(model);
  if (ombdsopen(descat(model, kDescSData)) != 0 && fstsdim(model) != 0) return true;
  if (ombdsopen(descat(model, kDescEstData)) != 0 && fstestdatacount(model) != 0) return true;
  if (simcopulaarch(static_cast<uint8_t>(so->errorkind[0])) != 0) return true;
  if (simerrmodelpresent(model) && fstsdim(model) != 0) return true;
  return prog->query(prog, 'r') != 0;
}

}  // namespace

void simmergestats(SimJob* job, SimRowStats* row) {
  ombcas(&row->firstseed.value, 0, job->startseed);
  ombatomicadd(&row->itertotal.value, job->itertotal);
  keepmax(&row->maxseed.value, job->startseed);
  keepmax(&row->itermax.value, job->itermax);
  ombatomicadd(&row->solvedcount.value, job->solvedcount);
}

void simmergecounts(SimJob* job, SimRowCounts* counts) {
  ombatomicadd(&counts->newtonsteps, job->newtonsteps);
  ombatomicadd(&counts->failedreps, job->failedreps);
  std::atomic_ref<double> norm(counts->normmax);
  double seen = norm.load(std::memory_order_relaxed);
  while (job->normmax > seen && !norm.compare_exchange_weak(seen, job->normmax, std::memory_order_relaxed)) {
  }
}

namespace {

// The job's outer items, and within each its replications.
int64_t simjobouter(SimJob* job) {
  OmbModel* model = job->model;
  OmbRunOptions* run = model->runopts;
  const OmbSolveOptions* so = model->solveopts;
  SimSolveBlock* block = simblockof(model);
  const int64_t k = job->task;
  OmbDataDesc* main = descat(model, kDescMain);
  OmbObsCursor* cur = main != nullptr && main->cursors != nullptr ? &main->cursors[k] : nullptr;
  OmbTaskRec* task = &model->tasks[k];
  const int64_t n = ombjobreps(model, k);
  job->outerdone = 0;
  if (n < 1 || cur == nullptr) return 0;

  for (job->outerdone = 0; job->outerdone < n; ++job->outerdone) {
    ombcurrebase(cur);
    // The table is named by the outer item and the job's place in its group,
    // the names the solve output looks it up by.
    OutSolveJob view{};
    view.model = model;
    view.outer = static_cast<int32_t>(ombjobouter(model, k, job->outerdone));
    view.inner = ombjobinner(model, k);
    view.nvars = simnvars(block);
    view.vars = block->varlist.items;
    view.solved = job->valueaddr;
    view.task = task;
    outsolvetable(&view);
    job->soltable = view.table;
    job->solrow = view.row;
    task->taskstop = 0;
    job->msgbudget = static_cast<uint32_t>(run->reportlimit);
    // Each outer item is a row of statistics of its own.
    job->itertotal = 0;
    job->itermax = 0;
    job->solvedcount = 0;
    job->normmax = 0.0;
    job->newtonsteps = 0;
    job->failedreps = 0;

    // Each outer item starts its quasi-random sequence afresh.
    bool firstdrawn = true;
    const int64_t outer = ombjobouter(model, k, job->outerdone);
    for (int32_t i = 0; i < job->repcount; ++i) {
      job->currentrep = job->firstrep + i;
      job->repfailed = 0;
      task->rep = static_cast<double>(job->currentrep);
      if (job->currentrep >= 1) {
        simdrawrep(job, outer, firstdrawn);
        firstdrawn = false;
        if (ombtesterror(run) != 0) {
          task->taskstop = 1;
          break;
        }
      } else {
        simparmreset(job);
      }
      if (so->horizon != 0) {
        ombcurreread(cur);
        job->startoffset = 0;
        for (;;) {
          const int64_t at = ombcurpos(cur);
          // the states of differential equations are integrated from the
          // group's first row, which a later start's lead-in begins at
          if (job->odework != nullptr && job->startoffset > 0) ombcurreread(cur);
          fittaskloop(model, 's', nullptr, k);
          simchainend(job);
          if (ombtesterror(run) != 0) break;
          if (job->converged == 0 || task->taskfailed != 0) task->taskstop = 1;
          // The next start needs an observation of the group after this run.
          if (ombcurreadgrp(cur) != 0) break;
          ombcursetpos(cur, at);
          ombcurnext(cur);
          job->startoffset += 1;
        }
      } else {
        job->startoffset = 0;
        fittaskloop(model, 's', nullptr, k);
        simchainend(job);
      }
      if (job->converged == 0 || task->taskfailed != 0) task->taskstop = 1;
      if (ombtesterror(run) != 0) {
        task->taskstop = 1;
        break;
      }
      // A replication with an observation not solved is kept (its rows
      // carry the failure) and counted for the summary.
      if (job->currentrep >= 1 && job->repfailed != 0) job->failedreps += 1;
    }
    simrepeatend(job);
    if (ombtesterror(run) != 0) return 0;
    auto* rows = static_cast<SimRowStats*>(block->statstable);
    if (rows != nullptr) simmergestats(job, &rows[ombjobouter(model, k, job->outerdone)]);
    if (block->rowcounts != nullptr) simmergecounts(job, &block->rowcounts[ombjobouter(model, k, job->outerdone)]);
  }
  return 0;
}

}  // namespace

int64_t simjobrun(SimJobHead* head) {
  auto* job = static_cast<SimJob*>(head);
  // The conditions the job raises on its thread, outside the observation
  // loops and (kept by each observation's solve) inside them, are kept in
  // the job for the run, which reports them once when every job has ended.
  // The place of an overflow its observation loops noted is kept too.
  OmbFpWatch watch;
  job->fpseen = 0;
  ombfpsetrows(nullptr, 0);
  ombfptakenote(&job->fpline, &job->fpobs);
  const int64_t result = simjobouter(job);
  job->fpseen |= watch.seen();
  bool fault = false;
  ombfptakenote(&job->fpline, &job->fpobs, &fault);
  job->fpfault = fault ? 1 : 0;
  return result;
}

int64_t simsolverun(OmbModel* model) {
  OmbRunOptions* run = model->runopts;
  const OmbSolveOptions* so = model->solveopts;
  ZvMessages* msgs = simmsgs(model);

  // ---- listing, observations, warning word
  outproglist(model);
  if (ombtesterror(run) != 0) return 0;
  if (ombdsnobs(model, descat(model, kDescMain)) == 0) {
    ombmsg(msgs, kZvLevelNote, kSimMsgNoObs);
    return 0;
  }
  if (run->warnword != nullptr) ombmsg(msgs, kZvLevelWarning, kSimMsgStructWarn);
  ombdeclvars(model);
  if (model->datadescs != nullptr) ombdesctable(model->datadescs)->weightlimit = kWeightLimit;

  // ---- set-up (with the observation passes' solving hooks), prepare, bindings
  simpasshooksinstall();
  simsolvesetup(model);
  if (ombtesterror(run) != 0) {
    // A structure that stopped the set-up is shown all the same.
    simdepitem(model);
    return 0;
  }
  ZvProgram* prog = simprogram(model);
  uint8_t desc[16] = {};
  if (run->trace != 0) desc[8] = desc[10] = 1;
  if (prog->prepare(prog, desc) != 0) {
    ombseterror(run);
    return 0;
  }
  SimSolveBlock* block = simblockof(model);
  for (int32_t j = 0; j < block->jobcount; ++j) ombbindresolve(model, j, &block->jobs[j]->instance);
  if (so->replications != 0 && !randomsource(model)) {
    ombmsg(msgs, kZvLevelError, kSimMsgNoRandomness, static_cast<int>(so->replications));
    ombseterror(run);
    return 0;
  }

  // ---- the jobs between opening and closing OUT=
  outdsopen(model);
  ombrunsimjobs(model);
  outdsclose(descat(model, kDescOut));
  if (so->replications != 0 && block->rowcounts != nullptr && ombtesterror(run) == 0) {
    int64_t failed = 0;
    for (int64_t j = 0; j < ombnouter(model); ++j) failed += block->rowcounts[j].failedreps;
    const int64_t reps = model->layout != nullptr ? model->layout->inner - 1 : so->replications;
    if (failed != 0)
      ombmsg(msgs, kZvLevelWarning, kSimMsgFailedReps, static_cast<long long>(failed),
             static_cast<long long>(reps * std::max<int64_t>(1, ombnouter(model))));
  }
  simdepitem(model);
  outsolve(model);
  return 0;
}

int64_t simsolvefinish(OmbModel* model) {
  SimSolveBlock* block = simblockof(model);
  OmbRunOptions* run = model->runopts;
  run->boundshead = nullptr;
  simerrkindrelease(model);
  ombbindrelease(model);
  // What the set-up took outside the solve pool: the lists are the
  // program's, so they go before it closes; the solver objects before the
  // solve pool that holds them.
  simsetuprelease(model);
  if (model->program != nullptr && model->instance != nullptr && model->instance->kelpix != nullptr) {
    ZvCompiler* compiler = model->instance->kelpix;
    compiler->close(compiler, simprogram(model));
    model->program = nullptr;
  }
  auto viablock = [](void** word) {
    if (*word == nullptr) return;
    auto* methods = static_cast<void**>(static_cast<void**>(*word)[2]);
    using Release = void (*)(void**);
    if (methods != nullptr && methods[1] != nullptr) reinterpret_cast<Release>(methods[1])(word);
  };
  viablock(&model->datasvc);
  viablock(&model->tablechan);
  auto release = [](void*& object) {
    if (object == nullptr) return;
    using Release = ZvStatus (*)(void*);
    const auto fn = reinterpret_cast<Release>(static_cast<void**>(object)[2]);
    if (fn != nullptr) fn(object);
    object = nullptr;
  };
  release(model->containers);
  release(model->jobpool);
  // The jobs' solver objects and arrays live in the solve pool.
  if (block != nullptr && block->jobpool != nullptr) {
    ombpooldel(block->jobpool);
    block->jobpool = nullptr;
    block->jobs = nullptr;
    block->jobcount = 0;
  }
  return 0;
}

}  // namespace omb
