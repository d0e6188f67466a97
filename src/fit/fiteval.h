// Estimation engine: the services that the optimizer back ends call by name
// on an estimation problem (a thread context) besides the evaluation
// services of the pass floor, which it includes (pass/passcalls.h: the
// objective, gradient and second derivatives, restrictions, the alternate
// runs of the variance model, the final covariance): parameters in and out,
// the degrees of freedom of the equations and the standard errors.
//
// The optimizer sits below the estimation engine; it includes this header
// for these declarations only, and the routines are resolved where the
// library's objects are linked together.  It includes nothing above the
// records and the frame but the passes' interface header.
#pragma once

#include <cstdint>

#include "frame/model.h"
#include "frame/run.h"
#include "omb_thread.h"
#include "pass/passcalls.h"

namespace omb {

struct OmbModel;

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

// ---------------------------------------------------------------------------
// Evaluation services called back by the optimizer back ends
// ---------------------------------------------------------------------------

// The evaluation services themselves are on the pass floor
// (pass/passcalls.h); these two are the stage's.
int64_t fitobjpartobs(OmbModel* model, int64_t task);
void fitputparmsn(OmbThreadCtx* ctx, int32_t n, const double* v);
void fitgetparms(OmbThreadCtx* ctx, int32_t n, double* out);

// The estimation statistics' standard errors and t values from the calling
// worker's result matrix, after the variance-model run of a back end.
void fststderr(OmbThreadCtx* ctx);

}  // namespace omb
