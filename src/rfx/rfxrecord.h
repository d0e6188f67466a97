// Routines of the random-effects stage over the record of a thread context
// (rfxwork.h), shared by its set-up and its passes.
#pragma once

#include <cstdint>

#include "omb_thread.h"
#include "opt/opt.h"
#include "rfx/rfx.h"
#include "rfx/rfxindex.h"
#include "opt/rfxwork.h"

namespace omb {

// ---------------------------------------------------------------------------
// The routines the optimizers call (through OmbThreadCtx::optrfx)
// ---------------------------------------------------------------------------

// Evaluates one subject (task index of its sub-task) at the random effects re,
// filling its subject matrix; 0 on success.
int32_t rfxinnerobj(OmbModel* model, int64_t task, const double* re);
// 1 when the problem's random-effects covariance must stay positive semidefinite.
int32_t rfxrestrictpsd(OmbThreadCtx* p);
// Rebuilds the random-effects covariance from the parameters and factors it;
// nonzero when it is not positive definite.
int32_t rfxcovrefresh(RfxWork* work, double* covparms);
// Work area k of the problem's random-effects record, or null.
RfxWork* rfxworkarea(OmbThreadCtx* p, int32_t k);
// Fills the record of the problem's covariance restriction; 0 on success.
int32_t rfxpsdrecord(OmbThreadCtx* p, OptPsdRecord* out);
// The table of the five routines above, which the stage hangs in the context.
const OptRfxCalls* rfxoptcalls();

// The mode of a subject's inner problem by work area w's inner optimizer
// table (EBESOPT): the back end starts from mu (q doubles) and evaluates
// `inner` through rfxinnerobj as often as it needs; mu receives the lowest
// point it evaluated (its last evaluation need not be its best).  nobs: the
// subject's observation count, which the back ends read.  Returns 0, or
// kRfxInnerFailed when the back end failed or evaluated no point.
int32_t rfxinnersearch(OmbThreadCtx* ctx, RfxWork* w, RfxInnerProblem& inner, int64_t nobs, double* mu);

// The covariance restriction for the adapters that want it in the stage
// parameters (all n of them): |Sigma| into *value and, unless grad is null,
// its gradient into grad (n doubles), from the first work area; *value is
// -1.0 when Sigma has a missing value or is not positive definite (grad is
// then not written).  Returns 0 or the refresh's status.
int32_t rfxcovgrad(OmbThreadCtx* ctx, double* value, double* grad);
// Clears the work area's Hessian accumulator, fills it with the second
// derivatives of |Sigma| and adds lambda times them to hess (packed n in
// the stage parameters).  Returns 0 or the refresh's status (hess is then
// not touched).
int32_t rfxcovhess(RfxWork* work, double lambda, double* hess);

// The per-task body of a random-effects evaluation (rfxpass.cpp), which the
// evaluation installs while its tasks run on the part threads: the subjects
// of one task into that task's result.  Returns 1 when a subject failed.
int64_t rfxtaskbody(OmbModel* model, int64_t passmode, FitObsCallback callback, int64_t task);

// The derivative symbol of function `row` (residual e < neq, scale value
// of equation row - neq above) to `order` (1: in variable x; 2: in effect a
// and variable x; 3: in effects a, b and variable x; x < q an effect, else
// stage parameter x - q), found by bisection in the record's indices; null
// for a derivative that is identically 0.
ZvSymbol* rfxdsym(const RfxRecord* rec, int32_t order, int32_t row, int32_t a, int32_t b, int32_t x);

// The scale-factor map: the "h." variable of every main equation (its
// scale value), once per context (rfxderiv.cpp).
void rfxsymmaps(OmbThreadCtx* ctx);
// The derivative tables of the context's record (rfxderiv.cpp); leaves the
// record's analytic flag 0 when the program cannot give them.
void rfxderivindex(OmbThreadCtx* ctx);
// The work areas and the covariance restriction's index of the record, once
// the stage parameters are known (rfxcov.cpp); with EBESOPT the inner
// optimizer table of every work area.
void rfxworksetup(OmbThreadCtx* ctx);

// The random-effects set-up of a thread context (rfxsetup.cpp), its
// passes and observation modes (rfxpass.cpp), the parameter list and the
// release of the inner optimizer tables, which the estimation engine calls.
void rfxsetup(OmbThreadCtx* ctx);
int32_t ombreobjpass(OmbThreadCtx* ctx);
int32_t ombregradpass(OmbThreadCtx* ctx);
// The random-effects parameter list of the context's random-effects record
// (a program list), or null without random effects.
const FitSymList* rfxparmlist(OmbThreadCtx* ctx);
// Closes the inner optimizer tables of the context's random-effects work
// areas (EBESOPT); nothing without them.
void rfxinnerclose(OmbThreadCtx* ctx);
// Random-effects modes 'm' and 'q' of the accumulation kernel on an accepted
// observation.
void rfxinnerobs(OmbSubTask* sub);
void rfxquadobs(OmbSubTask* sub);
// Publishes the random-effects hooks of the observation passes (the two
// modes above and the objective and gradient passes); the set-up of a
// random-effects context does.
void rfxpasshooksinstall();

}  // namespace omb
