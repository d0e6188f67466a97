// The simulation jobs of a solve run on the model's job pool: each job gets
// its job group and block of replications, then runs inline (single-thread
// runs) or as a queued job of the pool, one completion event each; the stop
// word of the run says afterwards whether any task failed.
#include <cfenv>

#include "frame/model.h"
#include "omb_fpe.h"
#include "frame/modelsvc.h"
#include "sim/sim.h"

namespace omb {
namespace {

bool singlethread(const OmbModel* model) { return model->runopts->singlethread != 0; }

OmbTimer* phasetimer(OmbModel* model) { return msvc::timer(model, 0); }

ZvEvent* newevent(ZvHost* host) {
  const uint64_t desc[4] = {};
  return zvnewevent(host, desc);
}

}  // namespace

int64_t ombrunsimjobs(OmbModel* model) {
  const int64_t n = ombntasks(model);
  ZvTimeRecord start;
  msvc::timerstart(phasetimer(model), &start);
  auto* block = static_cast<SimSolveHead*>(model->solveblock);
  OmbRunOptions* r = model->runopts;

  auto split = [&](int64_t i) {
    SimJobHead* job = block->jobs[i];
    int32_t outer, first, count;
    ombjobsplit(model, i, &outer, &first, &count);
    job->group = static_cast<uint32_t>(outer);
    job->firstrep = first;
    job->repcount = count;
    return job;
  };

  if (singlethread(model)) {
    for (int64_t i = 0; i < n; ++i) simjobrun(split(i));
  } else {
    ZvHost* host = ombhost();
    ZvMessages* msgs = msvc::messages(model);
    auto* pool = static_cast<ZvJobPool*>(model->jobpool);
    auto** events = static_cast<ZvEvent**>(omballoc(sizeof(void*) * (n > 0 ? n : 1), model));
    if (events != nullptr) {
      if (r->trace != 0) ombmsgprint(msgs, kZvLevelPlain, u"Starting sim jobs... ", 21);
      for (int64_t i = 0; i < n; ++i) {
        SimJobHead* job = split(i);
        events[i] = newevent(host);
        const auto queue = pool != nullptr ? pool->queue : nullptr;
        const int64_t status = queue != nullptr ? queue(pool, job, events[i], 0, msgs) : kZvNotBuilt;
        if (status != 0) {
          // A refused job never runs, so nobody else would set its event.
          ombseterror(r);
          if (events[i] != nullptr) zveventset(events[i]);
        }
      }
      msvc::wait(n, reinterpret_cast<void* const*>(events), true);
      if (r->trace != 0) ombmsgprint(msgs, kZvLevelPlain, u"Completed sim jobs... ", 22);
      for (int64_t i = 0; i < n; ++i) {
        if (events[i] != nullptr) zvrelease(events[i]);
      }
      ombfree(events, model);
    }
  }

  // The floating-point safety net: conditions that no routine of the jobs
  // reported, gathered in job order and reported once for the run; an
  // overflow is named by the first place a job noted.
  uint32_t seen = 0;
  const SimJob* first_place = nullptr;
  for (int64_t i = 0; i < n; ++i) {
    const auto* job = static_cast<const SimJob*>(block->jobs[i]);
    seen |= job->fpseen;
    // in job order, an overflow's place before a fault's
    if (job->fpobs > 0 && (first_place == nullptr || (first_place->fpfault != 0 && job->fpfault == 0)))
      first_place = job;
  }
  // the place named is of the condition reported: an overflow first
  const char* where = "a solve pass";
  if (first_place != nullptr && ((seen & FE_OVERFLOW) != 0) == (first_place->fpfault == 0))
    where = ombfpoverflowplace(first_place->fpline, first_place->fpobs);
  if (seen != 0) ombfpreportseen(seen, where);

  // The stop word says whether any task failed.
  int32_t& stop = r->stopword;
  if (stop != 0) {
    stop = 1;
  } else {
    for (int64_t i = 0; i < n; ++i) {
      if (model->tasks != nullptr && model->tasks[i].taskfailed != 0) {
        stop = 1;
        break;
      }
    }
  }
  return msvc::timerstop(phasetimer(model), &start);
}

int64_t ombsimjob(void* poolarg, void* job) {
  (void)poolarg;
  return simjobrun(static_cast<SimJobHead*>(job));
}

}  // namespace omb
