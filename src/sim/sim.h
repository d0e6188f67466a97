// Simulation, equation solving and ODE integration: what other subsystems
// may call.
#pragma once

#include <cstdint>

#include "omb_sim.h"
#include "omb_thread.h"

namespace omb {

struct OmbModel;
struct SimRowStats;

// The three drivers of a solve run, installed by run start in mode 2: the
// run driver (set-up, jobs, output), the per-observation body that the
// observation loop calls for each observation of a job's task, and the
// finish driver that releases what the run opened.  Each returns 0; failures
// go through the run's error flag and messages.
int64_t simsolverun(OmbModel* model);
int64_t simsolveobs(OmbModel* model, int64_t k);
int64_t simsolvefinish(OmbModel* model);

// Runs one simulation job (a SimJob): its outer items, and within each its
// block of replications through the observation loop of its task, then the
// merge of its counts into the item's statistics row.  Runs on a worker of
// the job pool, or inline; returns 0.
int64_t simjobrun(SimJobHead* job);

// Merges a job's counts into a statistics row by atomic operations: the
// first seed stored wins, the larger seed and iteration maximum are kept,
// iterations and solved observations are added.  Safe from several threads.
void simmergestats(SimJob* job, SimRowStats* row);

// Fills the automatic variables of task k (observation number, iteration
// counters, observation counts, weight, method and mode texts) in its task
// record and copies every registered special variable into the task's
// program instance.
void simautovars(OmbModel* model, int64_t k);

// Sets _WEIGHT_ to 1 and _SIMITER_ to draw + 1 for task k and copies both
// into the task's program instance.
void simsetsimiter(OmbModel* model, int64_t k, int64_t draw);

// Sets _OBS_ and _LAG_ of task k from its observation and lag counters and
// copies both into the task's program instance.
void simsetobslag(OmbModel* model, int64_t k);

// Runs the compiled program once (execution code 0) for the task of job k
// and keeps the executions it reports in the job's `execcount`.  Returns the
// program's status (0 success).  The per-observation entry of lead-in
// observations in solving.
int64_t simrunprog(OmbModel* model, int64_t k);

// 1 when the error-distribution letter names a copula whose draws come
// through the copula simulator ('C', 'G' or 'F'), else 0.
int32_t simcopulaarch(int32_t letter);

// When the differential equations use "_INTFACT_", keeps in the ODE work
// record (OmbOdeWork, null allowed) the address of that variable's value in
// the record's task instance; the lag reset of solving then sets it to 0.
void simodebindfact(void* odework);

// Fills the current observation's error draws of a simulation job.
void simerrdraw(SimJob* job);

}  // namespace omb
