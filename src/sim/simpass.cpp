// The solve job's share of the observation loop, which the pass floor runs
// for each job's task in pass mode 's' and reaches through the solving hooks
// installed here: the job's counters at a task start, the integration
// factor of each observation, the error draws of a replication, the horizon
// of an n-ahead solve, and after each observation the solved count, the
// solution row and the OUT= rows.
#include <cstdint>

#include "frame/data.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "frame/ode.h"
#include "omb_model.h"
#include "omb_options.h"
#include "omb_sim.h"
#include "out/out.h"
#include "out/outest.h"
#include "pass/passcalls.h"
#include "pass/passhooks.h"
#include "sim/sim.h"

namespace omb {
namespace {

SimJob* jobof(const OmbModel* model, int64_t k) { return simjobof(model->solveblock, k); }

OmbDataDesc* desc(const OmbModel* model, int entry) {
  return model->datadescs != nullptr ? static_cast<OmbDataDesc*>(model->datadescs[entry]) : nullptr;
}

void* odework(OmbModel* model, int64_t k) {
  const SimJob* job = jobof(model, k);
  return job != nullptr ? job->odework : nullptr;
}

void obsreset(OmbModel* model, int64_t k) {
  SimJob* job = jobof(model, k);
  if (job == nullptr || job->odework == nullptr) return;
  auto* work = static_cast<OmbOdeWork*>(job->odework);
  if (work->intfactvalue == nullptr) simodebindfact(work);
  if (work->intfactvalue != nullptr) *work->intfactvalue = 0.0;
}

// The job's counters, and its mode and replication, at a task start.
void taskstart(OmbModel* model, int64_t k) {
  SimJob* job = jobof(model, k);
  if (job == nullptr) return;
  job->converged = 0;
  if (const OmbSolveOptions* so = model->solveopts; so != nullptr) {
    job->forecast = so->forecast;
    job->repdrawn = job->currentrep >= 1 ? 1u : 0u;
  }
}

int64_t startoffset(const OmbModel* model, int64_t k) {
  const SimJob* job = jobof(model, k);
  return job != nullptr ? job->startoffset : 0;
}

// Each start of an n-ahead solve, the first one too, covers `horizon`
// observations from its start and then ends; the next start begins one
// observation later.
int32_t athorizon(const OmbModel* model, int64_t k) {
  const SimJob* job = jobof(model, k);
  const int32_t horizon = model->solveopts != nullptr ? model->solveopts->horizon : 0;
  return job != nullptr && horizon > 0 && model->tasks[k].obscount - job->startoffset == horizon ? 1 : 0;
}

// A replication draws the errors of each observation before solving it.
void obsbegin(OmbModel* model, int64_t k) {
  SimJob* job = jobof(model, k);
  const OmbSolveOptions* so = model->solveopts;
  if (job != nullptr && job->currentrep != 0 &&
      (ombdsopen(desc(model, kDescSData)) != 0 || simcopulaarch(static_cast<uint8_t>(so->errorkind[0])) != 0 ||
       model->runopts->errormodellist != nullptr)) {
    simerrdraw(job);
  }
}

// The solved observation's row of the job's solution table (nothing unless
// the job has one).
void solutionrow(OmbModel* model, SimJob* job, const OmbTaskRec* task) {
  if (job->solrow == nullptr) return;
  const SimSolveBlock* block = simblock(model->solveblock);
  OutSolveJob view{};
  view.model = model;
  view.outer = static_cast<int32_t>(job->group);
  view.inner = job->task;
  view.nvars = static_cast<int32_t>(block->varlist.count);
  view.vars = block->varlist.items;
  view.solved = job->valueaddr;
  view.replicate = job->currentrep;
  view.iterations = job->itercount;
  view.task = task;
  view.table = job->soltable;
  view.row = job->solrow;
  outsolverow(&view);
}

void obsdone(OmbModel* model, int64_t k, int64_t mode, OmbObsCursor* in, OmbDataDesc* writer, OmbObsCursor* wcur) {
  SimJob* job = jobof(model, k);
  // ---- a solved observation counts and prints its row; one that was not
  // solved has reported itself and is written all the same, its solved
  // values missing and its _ERRORS_ marked, and the loop goes on (in a
  // dynamic solve the later observations read its missing values as their
  // lags)
  if (job != nullptr && job->converged != 0) {
    job->solvedcount += 1;
    solutionrow(model, job, &model->tasks[k]);
  }
  // ---- OUT= rows of the statistics pass (a multi-start solve writes only
  // the row at its horizon)
  if (wcur != nullptr && mode == 's' && (job == nullptr || job->startoffset == 0 || athorizon(model, k) != 0))
    outpassrows(model, k, in, writer, wcur);
}

constexpr PassSolveHooks kSolveHooks{
    .odework = odework,
    .obsreset = obsreset,
    .taskstart = taskstart,
    .derivlevel = simtaskderivlevel,
    .autovars = simautovars,
    .setsimiter = simsetsimiter,
    .startoffset = startoffset,
    .athorizon = athorizon,
    .obsbegin = obsbegin,
    .obsdone = obsdone,
};

}  // namespace

void simpasshooksinstall() { passsetsolvehooks(&kSolveHooks); }

}  // namespace omb
