// The wrappers of a problem's main method table (OmbThreadCtx::opt) through
// which the estimation stage, the statistics and the output call its slots,
// and the moving of parameter vectors between the stage's blocks (the
// sub-tasks' parameter slots) and the optimizer.  On the optimizer's floor,
// so that every floor above reaches the table by these names.
#pragma once

#include <cstdint>

#include "omb_thread.h"

namespace omb {

struct OptMethods;

void fitoptsetstart(OmbThreadCtx* ctx);
int32_t fitoptmethod(OmbThreadCtx* ctx);
void fitoptsetderiv(OmbThreadCtx* ctx, int32_t flag);
void fitoptbind(OmbThreadCtx* ctx);
int32_t fitoptfeasible(OmbThreadCtx* ctx);
void fitoptflags(OmbThreadCtx* ctx);
void fitoptendstage(OmbThreadCtx* ctx);
int32_t fitoptsolve(OmbThreadCtx* ctx);
// A back end without the run slot (QUEM) cannot estimate a variance model:
// the run fails with message kOptMsgUnavailable and the error flag.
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
// skip the step with warning kOptMsgSlotSkipped instead of failing; 1 when
// the step ran.
int32_t fitoptginv(OmbThreadCtx* ctx);
void fitoptconeval(OmbThreadCtx* ctx, double* v, int32_t n);
int32_t fitoptproject(OmbThreadCtx* ctx);
void fitoptpush(OmbThreadCtx* ctx, void* record);
void fitoptcheckrestrict(OmbThreadCtx* ctx);
void fitoptpop(OmbThreadCtx* ctx);
// The restricted refits of TEST under a back end that takes no sub-problem
// (its push slot is empty: QUEM optimizes without constraints): from
// fitoptrefitbegin to fitoptrefitend the context's table is a built-in
// optimizer of its own, opened in a pool of its own on the current block at
// the current parameter values and bound as a stage binds it, so that the
// refits and everything read from them (active rows, multipliers, the
// Hessian left in the first worker's matrix) are the built-in optimizer's.
// The handle is null when the back end takes sub-problems itself (nothing
// changes) or when no built-in optimizer could be opened (the back end's
// table stays, and its empty push slot reports).
void* fitoptrefitbegin(OmbThreadCtx* ctx);
void fitoptrefitend(OmbThreadCtx* ctx, void* handle);
void fitoptsethook(OmbThreadCtx* ctx);
void fitoptclearhook(OmbThreadCtx* ctx);
// The next solve takes its first step before the convergence measure may
// end it (built-in back end; the outside services decide their own tests).
void fitoptfirststep(OmbThreadCtx* ctx);
// The grid tables of the context (OmbThreadCtx::gridopt): the calling
// worker's start and run, and the preparation of every table.
void fitgridstart(OmbThreadCtx* ctx);
void fitgridrun(OmbThreadCtx* ctx);
void fitgridprepall(OmbThreadCtx* ctx);
// Slot 41 of a random-effects inner table.
int32_t fitrfxinnerrun(OmbThreadCtx* ctx, OptMethods* inner);

// Parameter vectors: the n values v into every sub-task slot of the calling
// worker's block (the program's copy and the kept value), and the kept
// values out of them.
void fitputparmsn(OmbThreadCtx* ctx, int32_t n, const double* v);
void fitgetparms(OmbThreadCtx* ctx, int32_t n, double* out);

}  // namespace omb
