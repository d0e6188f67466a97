// Observation passes: the routines of the pass floor that the floors above
// it call (statistics, output, random effects, solving, the estimation
// stage) and that the optimizer's back ends call back on an estimation
// problem: the observation passes and program execution, the used and
// missing counts of an observation window, the evaluation services, with the
// small helpers over the records that they share.
//
// Declarations only: it includes nothing above the records and the frame
// (the records these routines take are in pass/fitrecords.h).  The optimizer
// sits below the passes: it includes this header (through fit/fiteval.h) for
// the record helpers only, and reaches the evaluation services through the
// problem's evaluator (opt/opteval.h).
//
// Included by: opt
#pragma once

#include <cstdint>

#include "frame/model.h"
#include "omb_thread.h"

namespace omb {

struct FitPassCtx;
struct FitPassSub;
struct OmbDataDesc;
struct OmbModel;
struct OmbObsCursor;

// The largest double, the value limit of the stage numerics.
inline constexpr double kFitLargest = 1.7976931348623157e308;

// The method codes of a stage (kFitCode*) are in omb_thread.h.

// Small helpers over the records.
inline FitProblem* fitcurproblem(const OmbThreadCtx* ctx) { return static_cast<FitProblem*>(ctx->curproblem); }
inline int64_t fitworker(const OmbThreadCtx* ctx) { return ombthreadindex(ctx->model); }
inline FitThreadAcc* fitacc(const OmbThreadCtx* ctx) { return ctx->accs + fitworker(ctx); }

// Cross-products kept by equation (FitProblem::eqxp): the sum at places i and
// j among equation e's columns, and the place of its residual.
inline double fiteqxpat(const FitEqXp& l, const double* x, int32_t e, int32_t i, int32_t j) {
  const int64_t hi = i > j ? i : j, lo = i > j ? j : i;
  return x[l.offset[e] + hi * (hi + 1) / 2 + lo];
}
inline int32_t fiteqxpres(const FitEqXp& l, int32_t e) { return l.colstart[e + 1] - l.colstart[e] - 1; }
// The instruments' triangle of the instrumental layout, and the row of the
// column at place q of cols against the instruments.
inline double* fiteqxpzz(const FitEqXp& l, double* x) { return x + l.instbase; }
inline double* fiteqxpzrow(const FitEqXp& l, double* x, int64_t q) {
  return x + l.instbase + int64_t{l.ninst} * (l.ninst + 1) / 2 + q * l.ninst;
}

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
// Observation windows
// ---------------------------------------------------------------------------

int64_t fitnused(const FitThreadAcc* acc);
void fitsetnused(FitThreadAcc* acc, int64_t n);
// The reference used count of a worker's observation window.
int64_t fitrefnused(const FitThreadAcc* acc);
void fitsetrefnused(FitThreadAcc* acc, int64_t n);
int64_t fitrefnmiss(const FitThreadAcc* acc);
void fitsetrefnmiss(FitThreadAcc* acc, int64_t n);

// The objective over the equations of the current problem into the calling
// worker's objective and mean-square sum (missing when fewer observations
// than the context's minimum were used).
void fitobjsum(OmbThreadCtx* ctx);

// The calling thread's used count minus the mean of its per-equation missing
// counts, read from the calling thread's own thread context (the model's
// first context when the thread holds none).
double fitnusedadj(OmbModel* model);
// The same of one accumulator over the equations of a problem.
double fitnusedadj(const FitThreadAcc* acc, const FitProblem* prob);

// ---------------------------------------------------------------------------
// Evaluation services called back by the optimizer back ends
// ---------------------------------------------------------------------------

int32_t fitobjective(OmbThreadCtx* ctx);
int32_t fitobjfinish(OmbThreadCtx* ctx);
int32_t fitgradient(OmbThreadCtx* ctx);
void fitaddgrad(OmbThreadCtx* ctx, double* v);
void fitkeephess(OmbThreadCtx* ctx, const double* h);
void fitgethess(OmbThreadCtx* ctx, const double* h);
int32_t fitfinalcov(OmbThreadCtx* ctx);
int32_t fitevalrestrict(OmbThreadCtx* ctx);
int32_t fitobjpass(OmbThreadCtx* ctx);
int32_t fitxpxborder(OmbThreadCtx* ctx);
void fitputparms(OmbThreadCtx* ctx, const double* v);

}  // namespace omb
