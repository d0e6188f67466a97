// Estimation engine: the evaluation services of an estimation problem (a
// thread context): parameters in, the objective, gradient and second
// derivatives, restrictions, the alternate runs of the variance model, the
// final covariance and the degrees of freedom of the equations, with the
// method codes and record helpers they read.
//
// The optimizer back ends call these services through the problem's
// evaluator (OptEvaluator, opt/opteval.h), which the stage fills with them
// (fitoptnew); the optimizer includes this header for the record helpers
// only.  The statistics and the random-effects passes call the services by
// name.  It includes nothing above the records and the frame.
//
// Included by: opt fitstat rfx
#pragma once

#include <cstdint>

#include "frame/model.h"
#include "frame/run.h"
#include "omb_thread.h"

namespace omb {

struct OmbModel;

// The largest double, the value limit of the stage numerics.
inline constexpr double kFitLargest = 1.7976931348623157e308;

// The method codes of a stage (kFitCode*) are in omb_thread.h.

// Small helpers over the records.
inline FitProblem* fitcurproblem(const OmbThreadCtx* ctx) { return static_cast<FitProblem*>(ctx->curproblem); }
inline int64_t fitworker(const OmbThreadCtx* ctx) { return ombthreadindex(ctx->model); }
inline FitThreadAcc* fitacc(const OmbThreadCtx* ctx) { return ctx->accs + fitworker(ctx); }

// ---------------------------------------------------------------------------
// Degrees of freedom of the equations
// ---------------------------------------------------------------------------

// Shares the current problem's parameters among its equations: each
// equation's df weight := sum over its entries of (1/use count, 0 for a
// dependent parameter) - restriction weight/use count; the variance model's
// weights (vmodel, null for none) are added to the equations they belong to;
// each parameter's df sum := the sum of the df of the equations using it.
// flag != 0 first marks linearly dependent parameters in block 0's status
// characters ('*' involved, '0' dropped, df sum -1) and sets the context's
// collinearity flag.  Reads block 0's parameter matrix and restriction weights.
void ombparmdf(OmbThreadCtx* ctx, FitProblem* vmodel, uint32_t flag);

// The reference used count of a worker's observation window.
int64_t fitrefnused(const FitThreadAcc* acc);

// ---------------------------------------------------------------------------
// Evaluation services (the entries of the stage's evaluator)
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
int64_t fitobjpartobs(OmbModel* model, int64_t task);
int32_t fitxpxborder(OmbThreadCtx* ctx);
void fitputparms(OmbThreadCtx* ctx, const double* v);

}  // namespace omb
