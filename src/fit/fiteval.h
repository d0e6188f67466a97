// Estimation engine: the stage's part of the evaluation of an estimation
// problem (a thread context) besides the evaluation services of the pass
// floor, which it includes (pass/passcalls.h: the objective, gradient and
// second derivatives, restrictions, the alternate runs of the variance model,
// the final covariance): the degrees of freedom of the equations and the
// observation callback of a part's objective.
//
// The optimizer back ends call the evaluation services through the problem's
// evaluator (OptEvaluator, opt/opteval.h), which the stage fills with them
// (fitoptnew).  The statistics and the random-effects passes call these by
// name.  It includes nothing above the records and the frame but the passes'
// interface header.
//
// Included by: opt pass fitstat rfx
#pragma once

#include <cstdint>

#include "frame/model.h"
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
// The observation callback of a part's objective
// ---------------------------------------------------------------------------

// (The evaluation services themselves, the entries of the stage's evaluator,
// are on the pass floor: pass/passcalls.h.)
int64_t fitobjpartobs(OmbModel* model, int64_t task);

}  // namespace omb
