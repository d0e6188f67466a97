// The start of a task's observation loop, as the run framework gives it to
// the passes: the program's record of the task, and the lead-in.
//
// Lead-in observations of a task: before a task's observation loop, the
// first observations of its part only prime the program's lags and are not
// used: the run option's count at the start of a group, or, before a run
// that starts inside its group, the observations of the group before it that
// its part holds for that purpose.  Each one is handed to the program (and, on request, run through the
// per-observation entry); the part must hold at least one observation of the
// task's group beyond the lead-in.
#include <array>
#include <cstring>

#include "pass/pass.h"
#include "frame/data.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "frame/modelsvc.h"
#include "run/run.h"
#include "omb_fpe.h"
#include "omb_sim.h"
#include "out/out.h"
#include "sim/sim.h"

namespace omb {

namespace {

constexpr uint32_t kModeEstimation = 1;
constexpr uint32_t kTooFewForLeadIn = 0x863fc9f4u;
constexpr int kReadTimer = 2;  // the model's observation-read timer
constexpr uint32_t kOdeSetupFailed = 0x863fcac0u;  // %g: the series' start time

uint32_t modeof(const OmbModel* model) {
  const uint32_t* mode = model->runopts->runmode;
  return mode != nullptr ? *mode : 0;
}

OmbDataDesc* descentry(const OmbModel* model, int entry) {
  return model->datadescs != nullptr ? static_cast<OmbDataDesc*>(model->datadescs[entry]) : nullptr;
}

OmbObsCursor* taskcursor(const OmbModel* model, int entry, int64_t k) {
  OmbDataDesc* desc = descentry(model, entry);
  if (desc == nullptr || desc->cursors == nullptr || k < 0) return nullptr;
  return &desc->cursors[k];
}

}  // namespace

int64_t ombtaskleadin(OmbModel* model, int64_t k) {
  OmbRunOptions* run = model->runopts;
  OmbTaskRec* task = &model->tasks[k];
  OmbObsCursor* cur = taskcursor(model, kDescMain, k);
  const int64_t remain = cur != nullptr ? ombcurremain(model, cur) : 0;
  // A run that starts inside its group is preceded in its part by the
  // group's observations before it: all of them prime the lags, so the run
  // sees the lagged values that one task over the whole group would.
  const int64_t borrowed = run->leadin >= 0 ? ombcurleadrows(cur) : 0;
  int32_t lead = borrowed > 0 ? static_cast<int32_t>(borrowed) : run->leadin;

  // The observation counter starts at the job's start index (solving; 0 at
  // the first start of a run and always in estimation).
  const bool estimating = modeof(model) == kModeEstimation;
  SimJob* job = estimating ? nullptr : simjobof(model->solveblock, k);
  const int64_t start = job != nullptr ? job->startoffset : 0;
  // A later start of a multi-start solve with differential equations reads
  // the group from its first row: the states are integrated from the
  // series' start through every row before the start, which all lead in.
  if (job != nullptr && job->odework != nullptr && borrowed == 0 && lead >= 0 && start > 0)
    lead += static_cast<int32_t>(start);
  if (lead == 0) return remain;
  task->lagrestore = 1;
  task->obscount = start - lead;
  task->inrangecount = 0;
  if (lead < 0 || remain <= 0 || cur == nullptr) return 1;

  // The first start of an output pass writes the lead-in rows to the task's
  // OUT= writer too.
  OmbDataDesc* writer = fitoutwriter(model, k);
  OmbObsCursor* wcur = writer != nullptr && writer->cursors != nullptr ? &writer->cursors[k] : nullptr;
  const bool leadrows = run->leadinrows != 0 && start == 0 && borrowed == 0 && wcur != nullptr &&
                        wcur->part != nullptr && task->passmode == 's';
  int64_t total = 0;
  // The notes and the overflow of a lead-in row name its observation, as
  // those of the rows that follow do.
  struct Rows {
    ~Rows() { ombfpsetrows(nullptr, 0); }
  } const rows;
  for (int32_t i = 1; i <= lead; ++i) {
    if (ombcuringroup(model, cur) == 0) return 0;
    ombfpsetobservation(fitobsnumber(cur));
    // the observation's values, not those the instance last held
    fitobsreset(model, k);
    task->lag = ombmissingvalues[1];
    // A solve's differential equations run through the lead-in too: a series
    // starts at the first row of the group, with the data's initial values
    // there, and the states reach the first solved row integrated from it,
    // as a fit of the same program integrates them.
    // A failed integration fails the first solved row of the series.
    if (job != nullptr && job->odework != nullptr) {
      if (const int32_t status = simodeobsinit(job->odework); status != 0) {
        // (a missing TIME reported itself, with its observation)
        if (status == 1)
          ombmsg(msvc::messages(model), kZvLevelError, kOdeSetupFailed, simoderestarttime(job->odework));
        ombseterror(run);
        return 0;
      }
      simodesolve(job->odework);
      // Outside the solve range (a static solve, a later start) the lags
      // read the data, of the states too.
      if (task->inrange == 0) simleadindata(job);
    }
    if (run->leadinexec != 0) {
      task->obs = static_cast<double>(task->obscount);
      if (!estimating) {
        simrunprog(model, k);
      } else if (model->taskbody != nullptr) {
        model->taskbody(model, k);
      }
    }
    if (leadrows) {
      fitobsinit(model, k);
      outobsresid(model, k);
      fitobsgroupno(model, writer, wcur);
      fitobscopykey(model, cur, wcur);
      outobsrows(model, wcur);
    }
    ombtaskfeed(model, k);
    ZvTimeRecord t0;
    msvc::timerstart(msvc::timer(model, kReadTimer), &t0);
    const int32_t status = ombcurnext(cur);
    const bool changed = status == 0 && ombcurgrpchg(cur) != 0;
    total = msvc::timerstop(msvc::timer(model, kReadTimer), &t0);
    if (status != 0 || changed) {
      const int64_t read = task->obscount > 0 ? task->obscount : 0;
      const ZvStatus s = ombmsg(msvc::messages(model), kZvLevelError, kTooFewForLeadIn, ombdsname(cur->desc),
                                static_cast<int>(lead), static_cast<int>(read));
      task->taskfailed = 1;
      return s;
    }
    task->obscount += 1;
  }
  return total;
}

// The start of a task's observation loop: the program's record of the task.
void ombtaskbegin(OmbModel* model, int64_t k) {
  const OmbRunOptions* run = model->runopts;
  if (run->progrecswitch <= 0) return;
  if (modeof(model) != kModeEstimation) {
    SimSolveBlock* block = simblock(model->solveblock);
    SimJob* job = simjobof(model->solveblock, k);
    if (job != nullptr) {
      OmbTaskRec* task = &model->tasks[k];
      if (task->inrange != 0) {
        if (block->onepass != 0 && run->leadinexec != 0) job->runstatus = static_cast<uint32_t>(fitprogexec(model, k));
      } else {
        // Outside the solve range the solved variables hold their actual
        // values: missing unless the data set carries one.
        const int32_t nvars = static_cast<int32_t>(block->varlist.count);
        const double missing = ombmissing();
        for (int32_t i = 0; job->valueaddr != nullptr && i < nvars; ++i) {
          if (job->valueaddr[i] != nullptr) *job->valueaddr[i] = missing;
        }
        // Each copy entry names a variable by its index among the job's value
        // pointers; its actual value is that same variable's ACTUAL. value.
        for (int32_t i = 0; block->actualindex != nullptr && i < block->actualcount; ++i) {
          const int32_t v = block->actualindex[i];
          if (v < 0 || v >= nvars || job->valueaddr == nullptr || job->actualaddr == nullptr) continue;
          if (job->valueaddr[v] != nullptr && job->actualaddr[v] != nullptr) *job->valueaddr[v] = *job->actualaddr[v];
        }
        // The program runs at them, under every solution method, so that
        // the lags the next observation reads are the data's.
        if (run->leadinexec != 0) {
          task->seidel = 0.0;
          job->runstatus = static_cast<uint32_t>(fitprogexec(model, k));
        }
      }
    }
  }
  ombtaskfeed(model, k);
}

}  // namespace omb
