// Simulation, equation solving and ODE integration: what other subsystems
// may call.
#pragma once

#include <cstdint>

#include "omb_model.h"
#include "omb_sim.h"
#include "omb_thread.h"

namespace omb {

// Runs one simulation job per task on the job pool (inline with the
// single-thread option); sets the stop word when a task failed.
int64_t ombrunsimjobs(OmbModel* model);
int64_t ombsimjob(void* poolarg, void* job);  // job function of the pool: job is a SimJobHead

struct OmbModel;
struct SimRowStats;
struct SimRowCounts;
struct SimPattern;
struct ZvPool;

// The three drivers of a solve run, installed by run start in mode 2: the
// run driver (set-up, jobs, output), the per-observation body that the
// observation loop calls for each observation of a job's task, and the
// finish driver that releases what the run opened.  Each returns 0; failures
// go through the run's error flag and messages.
int64_t simsolverun(OmbModel* model);
int64_t simsolveobs(OmbModel* model, int64_t k);
// The derivative level at which a solving task runs the program: NEWTON
// and the methods that factor the Jacobian read every derivative, JACOBI
// the diagonal derivative of an equation in general form, the others none.
uint32_t simtaskderivlevel(const OmbModel* model);
// Publishes the observation passes' solving hooks (at the set-up of a solve).
void simpasshooksinstall();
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
// Merges a job's Newton directions (added) and largest convergence measure
// (the larger kept) into the counts beside its statistics row; the same
// atomic rules, safe from several threads.
void simmergecounts(SimJob* job, SimRowCounts* counts);

// Fills the automatic variables of task k (observation number, iteration
// counters, observation counts, weight, method and mode texts) in its task
// record and copies every registered special variable into the task's
// program instance.
void simautovars(OmbModel* model, int64_t k);

// Sets _WEIGHT_ to 1 and _SIMITER_ to draw + 1 for task k and copies both
// into the task's program instance.
void simsetsimiter(OmbModel* model, int64_t k, int64_t draw);

// The task record's fields that simsetsimiter and simsetobslag set, without
// copying them: simsetsimiterfields and simsetobslagfields, frame/model.h.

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

// Integrates the differential equations of estimation task k from the
// previous observation's TIME to the current one's, in place of the
// program's run for the observation (the program has then run at the
// observation with the integrated states and their sensitivities).  Returns
// 0 (also at the first observation of a series, where nothing is
// integrated and the residual of each state the data start is made
// missing), 2 when the integration failed (every later observation of the
// series fails at once) or 3 when the observation could not be set up.
int64_t simodeobs(OmbModel* model, int64_t k);

// Solving: prepares the task's ODE work record (OmbOdeWork) at the current
// observation (a new series when TIME does not increase, states taken over
// from the data); 0, 1 on failure, or 2 when TIME is missing at the
// observation (reported with the observation).  Then simodesolve integrates from the
// previous observation's TIME to the current one's, starting again from the
// accepted state at each call (the Newton iteration calls it once per
// evaluation); it integrates nothing at the first observation of a series.
// 0, or 1 on failure (the rest of the series fails at once).
int32_t simodeobsinit(void* odework);
int32_t simodesolve(void* odework);
// A lead-in row of a solve job outside the solve range: the states the
// integration determines take their data values (missing without one), so
// that the lags the next row reads are the data's.
void simleadindata(SimJob* job);
// Whether the series of the current observation has a state without a
// starting value (the series reported it once; its observations are not
// solved).
bool simodeunstarted(void* odework);
// Save slots of an estimation sub-task's ODE work record, one per
// quadrature point of a random-effects likelihood: simodesave copies the
// integration (the integrator's request and arrays, the scale factors, the
// states at the last observation and the latest evaluation, and the
// series' flags) into slot k; simoderestore copies slot k back (when the
// slot was never saved, the point starts a series of its own at the next
// observation).  Nothing for a sub-task without an ODE
// work record or before its first observation.  simodegettime keeps the
// task's TIME and the current observation's time in the work record,
// simodeputtime writes them back: the points after the first of an
// observation start where the first did.
void simodesave(OmbSubTask* sub, int32_t k);
void simoderestore(OmbSubTask* sub, int32_t k);
void simodegettime(void* odework);
void simodeputtime(void* odework);
// The TIME at which the work record's series started (missing before any).
double simoderestarttime(const void* odework);

// Fills the current observation's error draws of a simulation job.
void simerrdraw(SimJob* job);

// ---- sparse patterns (rows, columns and derivative symbols of each entry)

// Copies src into dst (the three lists through the program, the four arrays
// from pool) with the entries sorted by (row, column); the transpose sorts by
// (column, row) and swaps rows with columns.  A non-null permutation (one
// int32 per entry) receives, for each entry of dst, its position in src.
// After a failed allocation dst is left empty.
void simsparsesort(OmbModel* model, ZvPool* pool, const SimPattern* src, SimPattern* dst, int32_t* permutation);
void simsparsetranspose(OmbModel* model, ZvPool* pool, const SimPattern* src, SimPattern* dst, int32_t* permutation);
// Returns a pattern's arrays to pool and frees its lists; the record is zeroed.
void simsparsefree(OmbModel* model, ZvPool* pool, SimPattern* pattern);
// Entry callbacks of the index sort over a pattern (context: the pattern and
// the permutation), and the (second, third) order of int32 triples.
int32_t simpatrowcolcmp(void* context, void* aux, uint64_t i, uint64_t j);
int32_t simpatcolrowcmp(void* context, void* aux, uint64_t i, uint64_t j);
void simpatswap(void* context, void* aux, uint64_t i, uint64_t j);
int32_t simtriplecmp(const void* a, const void* b);

// ---- residual transforms: g, g', g'' with the parameter a
struct SimTransform;
using SimTransformFn = double (*)(double x, const SimTransform* t);
struct SimTransform {
  SimTransformFn value;
  SimTransformFn first;
  SimTransformFn second;
  double scale;  // a of tanh(a x); the missing value for the identity
};
// kind 0 the identity (x, 1, 0), 1 tanh(a x) with a = scale (0 means 1).
SimTransform simtransform(int32_t kind, double scale);
double simtanh(double x, const SimTransform* t);
double simtanhd1(double x, const SimTransform* t);  // 0 beyond |a x| = 308
double simtanhd2(double x, const SimTransform* t);  // 0 beyond |a x| = 308
double simone(double x, const SimTransform* t);

// The library's shared empty callback.
void simnoop();

}  // namespace omb
