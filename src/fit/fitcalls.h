// Estimation engine: the routines that the floors below it (statistics,
// output, random effects and solving) call by name: the observation passes
// and program execution, the pass side records, the used and missing counts
// of an observation window, the stage driver and the V-matrix pass, the
// full-information Jacobian of an observation, the residual tests of a
// finished stage and the output information of the running stage.  (The
// optimizer table's wrappers fitopt* are on the optimizer's floor,
// opt/optwrap.h.)
//
// Declarations only: it includes nothing above the records and the frame
// (the records these routines take are in fit/fitrecords.h).
//
// Included by: fitstat out rfx sim
#pragma once

#include <cstdint>

#include "omb_thread.h"

namespace omb {

struct FitOutInfo;
struct FitPassCtx;
struct FitPassSub;
struct OmbDataDesc;
struct OmbModel;
struct OmbObsCursor;

// ---------------------------------------------------------------------------
// Observation passes and program execution
// ---------------------------------------------------------------------------

// One observation pass of the calling worker's block in mode `mode` with the
// per-observation callback (called with the model and the task index).
// Returns the OR of the per-task results.  fitpassnoout runs the same pass with the
// context's OUT= writer set aside (restored afterwards) and returns 0.
uint32_t fitpass(OmbThreadCtx* ctx, FitPassMode mode, FitObsCallback callback);
uint32_t fitpassnoout(OmbThreadCtx* ctx, FitPassMode mode, FitObsCallback callback);

// The per-observation callback of most passes (a FitObsCallback): the
// observation of task k.  Returns 0.
int64_t fitaccum(OmbModel* model, int64_t k);

// Makes the side records of the context and of every sub-task from the
// context's pool, sized from its byte sizes and problems (once; later calls
// only return; safe when several workers of the context call it together).
// 1 on success; an allocation failure raises the error flag.
int32_t fitpassarrays(OmbThreadCtx* ctx);
FitPassCtx* fitpassctx(const OmbThreadCtx* ctx);
FitPassSub* fitpasssub(const OmbSubTask* sub);
// Byte size of the robust accumulator and of each sub-task's copy: the
// cross-product size, or with instruments at least the packed order of
// (instruments x full equations).
int64_t fitrobustbytes(const OmbThreadCtx* ctx);
// The sub-task's copy of the robust accumulator and its work vector U.
double* fitrobustcopy(const OmbSubTask* sub);
double* fitrobustwork(const OmbSubTask* sub);

// Per-task body of a pass (OmbPassBodyFn): walks the observations of task k.
// Always 0; the outcome travels through the task's stop and task-error
// flags and the run's error flag.
int64_t fittaskloop(OmbModel* model, int64_t mode, FitObsCallback callback, int64_t k);
void fittaskstart(OmbModel* model, OmbObsCursor* cursor);
// Per-observation entry of estimation (the model's task body): runs the
// program once, or once per draw with the averaged values averaged.
int64_t fitobsexec(OmbModel* model, int64_t k);
void fitobsreset(OmbModel* model, int64_t k);
void fitobsweight(OmbSubTask* sub);
void fitobsinit(OmbModel* model, int64_t k);
void fitobsgroupno(OmbModel* model, OmbDataDesc* writer, OmbObsCursor* cursor);
void fitobscopykey(OmbModel* model, OmbObsCursor* source, OmbObsCursor* dest);
OmbDataDesc* fitoutwriter(OmbModel* model, int64_t k);
int64_t fitprogexec(OmbModel* model, int64_t k);
int64_t fitprogexeccode(OmbModel* model, int64_t k, int32_t code);
int64_t fitprogexeccnt(OmbModel* model, int64_t k, int32_t code, uint32_t* count);
int64_t fitprogexec0cnt(OmbModel* model, int64_t k, uint32_t* count);
void fitprogvalues(OmbModel* model, int64_t k, double** out);

// ---------------------------------------------------------------------------
// Observation windows and the V-matrix pass
// ---------------------------------------------------------------------------

int64_t fitnused(const FitThreadAcc* acc);
void fitsetnused(FitThreadAcc* acc, int64_t n);
void fitsetrefnused(FitThreadAcc* acc, int64_t n);
int64_t fitrefnmiss(const FitThreadAcc* acc);
void fitsetrefnmiss(FitThreadAcc* acc, int64_t n);
void fitvmatpassnoout(OmbThreadCtx* ctx);

// ---------------------------------------------------------------------------
// The stage driver
// ---------------------------------------------------------------------------

// One method of a BY group's method sequence.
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
