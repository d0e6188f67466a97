// What the files of the Monte Carlo draws share with the rest of solving:
// the draw set-up, each replication's preparation, the error kinds (copulas,
// multivariate t, normal mixtures) and the drawn errors' way into the
// evaluation.
#pragma once

#include <cstdint>

#include "omb_sim.h"

namespace omb {

struct OmbModel;

// The standard normal CDF from the error functions.
double simnormcdf(double x);

// The legacy generator's state (1 .. 2^31 - 2) for replication rep of outer
// item `outer` under SEED: a function of the three numbers alone, so a
// replication draws the same values whichever job runs it.
int32_t simrepseed(int32_t seed, int64_t outer, int64_t rep);

// Coordinates of one replication's quasi-random point: the ESTDATA=
// parameters, then the covariance's d errors for every observation of the
// input (times NAHEAD= for n-ahead runs).
int64_t simdrawcount(OmbModel* model);

// Per-job draw vectors from the solve pool (replications only): the error
// draws (d), the draws of equations outside the covariance (one per
// equation), the parameter draws, the quasi-random point and the generator
// stream.  Checks that the covariance names equations of this solve and that
// a Sobol point fits its sequence; failures raise the error flag.
void simdrawsetup(OmbModel* model, SimSolveBlock* block);

// Prepares replication `currentrep` (>= 1) of the job at outer item `outer`:
// its seed, its quasi-random point (the item's sequence is created at its
// first drawn replication, `firstdrawn`) or its stream, the error kind's
// auxiliary streams, and the parameter draws.
void simdrawrep(SimJob* job, int64_t outer, bool firstdrawn);

// The observation's independent normals made cross-equation errors:
// correlated by L, and by the error kind left normal, made uniforms, passed
// through the copula or scaled into a t or mixture draw.
void simerrcorrelate(SimJob* job);
// The replication's parameter values: shared value plus a normal draw
// correlated by the factor of the estimates' covariance.
void simparmdraw(SimJob* job);
// The parameters back at their estimates: replication 0 is solved at them,
// whichever replication (of another BY group) the job drew before.
void simparmreset(SimJob* job);

// Step of the evaluation: on the first evaluation of an observation the
// drawn uniforms become errors by each equation's quantile; then every drawn
// error (scaled by the square root of its H. value) is added to its
// equation's residual, the residual before kept in `residsaved`.  false: the
// evaluation ends here (its norm made invalid, or a residual invalid).
bool simdrawapply(SimJob* job, int32_t first);
// Puts back each equation's residual as it was before the drawn errors.
void simdrawrestore(SimJob* job);

// ---- error kinds (simerrkind.cpp)

// Per-job records of the copula, t and mixture kinds: the copula block and
// simulator, the auxiliary streams and the CDF arguments.  Failures raise
// the error flag (with a message where the input is at fault) and return 1.
int32_t rfxerrjobsetup(OmbModel* model, SimSolveBlock* block);
// Seeds the job's auxiliary streams for the replication.
void simerrkindrep(SimJob* job, int32_t seed);
// Runs the job's copula simulator on the uniforms of `errdraws`: 0 done.
int32_t simcopulasimulate(SimJob* job);
// The observation's auxiliary variate from the job's stream: the chi-square
// divisor of the multivariate t, or the mixture's component number; missing
// for another kind.
double rfxerrmixdraw(SimJob* job);
// Scales `errdraws` into a multivariate t or normal-mixture draw and maps
// each component to a uniform by its CDF: 0 done.
int32_t simerrmixture(SimJob* job);
// Releases the jobs' copula simulators (the solve's finish).
void simerrkindrelease(OmbModel* model);

// ---- the error model of ERRORMODEL statements (simerrmodel.cpp)

// Makes the run's ERRORMODEL statements (the run options' statement list)
// into a distribution per equation, hung on the run options' working list:
// every equation no statement names keeps NORMAL without a variance.
// EMPIRICAL tables are read from RESIDDATA=; per job, the distributions'
// parameters are bound to the job's task, NORMAL's and T's variance to the
// equation's H. value, and the function service's calls are prepared.  Bad
// statements are reported with their line and raise the error flag.
void simerrmodelsetup(OmbModel* model, SimSolveBlock* block);
// Whether the run has an error model.
bool simerrmodelpresent(const OmbModel* model);
// Whether some equation's distribution has a mean of its own.
bool simerrhasmeans(const OmbModel* model);
// The error of equation e for the uniform u in (0, 1): its distribution's
// quantile (NORMAL and T times `scale`, the equation's standard deviation).
// Missing when the distribution cannot be evaluated (reported, at most ten
// times per equation and run).
double simerrvalue(SimJob* job, int32_t e, double u, double scale);
// The CDF at the error x of equation e's distribution, the inverse of
// simerrvalue with the same scale: NORMAL and T of x / scale, EMPIRICAL its
// table's, the function service's CDF of the named distribution.  Missing
// when it cannot be evaluated (reported like simerrvalue's failures).  No
// step of the solve needs it.
double simerrcdf(SimJob* job, int32_t e, double x, double scale);
// The mean that replication 0 adds to equation e, or missing when its
// distribution has none.
double simerrmean(SimJob* job, int32_t e);

}  // namespace omb
