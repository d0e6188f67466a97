// Estimation engine: the routines that the floors below it (statistics,
// output, random effects and solving) call by name: the optimizer table's
// wrappers, the stage driver and the V-matrix pass, the full-information
// Jacobian of an observation, the residual tests of a finished stage and the
// output information of the running stage.  It includes the pass floor's
// routines (pass/passcalls.h) for the files that call both.
//
// Declarations only: it includes nothing above the records and the frame
// (the records these routines take are in fit/fitrecords.h).
#pragma once

#include <cstdint>

#include "omb_thread.h"
#include "pass/passcalls.h"

namespace omb {

struct FitOutInfo;
struct OmbModel;
struct OptMethods;

// The V-matrix pass without OUT= rows (the passes themselves, program
// execution and the observation windows are in pass/passcalls.h).
void fitvmatpassnoout(OmbThreadCtx* ctx);

// ---------------------------------------------------------------------------
// Optimizer table: wrappers (main table of the context)
// ---------------------------------------------------------------------------

void fitoptsetstart(OmbThreadCtx* ctx);
int32_t fitoptmethod(OmbThreadCtx* ctx);
void fitoptsetderiv(OmbThreadCtx* ctx, int32_t flag);
void fitoptbind(OmbThreadCtx* ctx);
int32_t fitoptfeasible(OmbThreadCtx* ctx);
void fitoptflags(OmbThreadCtx* ctx);
void fitoptendstage(OmbThreadCtx* ctx);
int32_t fitoptsolve(OmbThreadCtx* ctx);
int32_t fitoptrun(OmbThreadCtx* ctx, void* problem);
int32_t fitoptprofopen(OmbThreadCtx* ctx);
int32_t fitoptprofclose(OmbThreadCtx* ctx);
int32_t fitoptprofile(OmbThreadCtx* ctx, int32_t i, double v);
void fitoptnextiter(OmbThreadCtx* ctx);
int32_t fitoptintrial(OmbThreadCtx* ctx);
int32_t fitoptncons(OmbThreadCtx* ctx);
void fitoptstart(OmbThreadCtx* ctx, const int32_t* map, void* entries, int32_t count);
void fitoptgradout(OmbThreadCtx* ctx, double* out);
void fitoptactmat(OmbThreadCtx* ctx, uint8_t flag);
// The output layer's form: the matrix of the active constraints is built.
void fitoptactmat(OmbThreadCtx* ctx);
// Multipliers of the active rows (slot 20) with the evaluation flag set.
const double* fitoptfactor(OmbThreadCtx* ctx);
void fitoptcovar(OmbThreadCtx* ctx);
double* fitoptmatrix(OmbThreadCtx* ctx);
int32_t fitoptmatsize(OmbThreadCtx* ctx);
void* fitoptconname(OmbThreadCtx* ctx, int32_t i);
int32_t fitoptconnterms(OmbThreadCtx* ctx, int32_t i);
int32_t fitoptcontermidx(OmbThreadCtx* ctx, int32_t i, int32_t j);
int32_t fitoptnrows(OmbThreadCtx* ctx);
// The iteration limit of the stage's solves: the built-in optimizer's or the
// optimization service's own, which a stage may hold apart from the
// settings, else MAXITER=.
int32_t fitoptlimit(const OmbThreadCtx* ctx);
uint8_t fitoptconstatus(OmbThreadCtx* ctx, int32_t i);
double fitoptconcoef(OmbThreadCtx* ctx, int32_t i, int32_t j);
void fitoptsetmat(OmbThreadCtx* ctx, const double* packed);
// Slots 31 and 33: a back end that leaves them empty (QUEM) makes the caller
// skip the step with a warning instead of failing; 1 when the step ran.
int32_t fitoptginv(OmbThreadCtx* ctx);
void fitoptconeval(OmbThreadCtx* ctx, double* v, int32_t n);
int32_t fitoptproject(OmbThreadCtx* ctx);
void fitoptpush(OmbThreadCtx* ctx, void* record);
void fitoptcheckrestrict(OmbThreadCtx* ctx);
void fitoptpop(OmbThreadCtx* ctx);
void fitoptcloseall(OmbModel* model);
void fitoptsethook(OmbThreadCtx* ctx);
void fitoptclearhook(OmbThreadCtx* ctx);
// The next solve takes its first step before the convergence measure may
// end it (built-in back end; the outside services decide their own tests).
void fitoptfirststep(OmbThreadCtx* ctx);
void fitgridstart(OmbThreadCtx* ctx);
void fitgridrun(OmbThreadCtx* ctx);
void fitgridprepall(OmbThreadCtx* ctx);
int32_t fitrfxinnerrun(OmbThreadCtx* ctx, OptMethods* inner);

// The stage driver: one method of a BY group's method sequence.
void fitstage(OmbThreadCtx* ctx, uint32_t code, uint32_t single, uint32_t iterated, const char* name,
              uint32_t print);

// ---------------------------------------------------------------------------
// Full-information Jacobian, residual tests and output information
// ---------------------------------------------------------------------------

// Loads the derivative values of the sub-task's current observation and
// factors: 0 factored; 1 missing or huge value, or singular (reported as the
// rules say); 99 solver failure (reported, error flag raised).
int32_t fitjacfactor(OmbSubTask* sub);

// log|det J| + n log|scale| of the sub-task's last factorization.
double fitjaclogdet(OmbSubTask* sub);

// gradient[i] -= trace(J^-1 dJ/dtheta_i) for every FIML parameter whose
// gradient element is not missing.  0, or 1 after a warning on a missing or
// huge derivative value (the terms of earlier parameters stay).
int32_t fitjacgrad(OmbSubTask* sub, double* gradient);

// HETERO, NORMAL, CHOW= and PCHOW= of the finished stage, in that order,
// each with its table.
void fstresidtests(OmbThreadCtx* ctx, const char* label);

// The engine's output information of the running stage of `ctx`, or null
// (reported) when the engine keeps none.  The writers store back what the
// record says they do (the means of ResidSummary, the longest restriction
// name); they run on the thread context's own thread.
FitOutInfo* fitoutinfo(const OmbThreadCtx* ctx);

}  // namespace omb
