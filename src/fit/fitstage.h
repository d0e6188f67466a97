// Estimation engine: the estimation stage, its numerics and the estimation
// side of the optimizer method table.
//
//   * degrees of freedom of the equations (ombparmdf);
//   * observation windows: used and missing counts of a worker, the
//     objective over the equations (fitobjsum) and the adjusted used count;
//   * stage numerics: statistics pass, V-matrix pass, GMM covariance
//     preparation, sandwich covariance, restriction summary, the general
//     likelihood objective;
//   * wrappers of the optimizer table's slots and the evaluation services that
//     the optimizer back ends call;
//   * the grid search of starting values and the stage driver itself.
//
// "The calling worker" is the worker whose thread-local keys the calling
// thread holds (ombthreadindex); its FitThreadAcc is B below and its block of
// sub-tasks runs from ombblockfirst to ombblockend.
#pragma once

#include <cstdint>

#include "frame/model.h"
#include "omb_thread.h"

namespace omb {

struct OmbModel;

// Message numbers of the stage.
inline constexpr uint32_t kFitMsgAltConstraints = 0x863fcb52u;  // %hs stage name
inline constexpr uint32_t kFitMsgInfeasible = 0x863fcaa6u;
inline constexpr uint32_t kFitMsgOuterLimit = 0x863fcc00u;      // %hs stage name
inline constexpr uint32_t kFitMsgOwnOuter = 0x863fcc50u;        // %hs stage name
inline constexpr uint32_t kFitMsgExtraStats = 0x863fcbf8u;
inline constexpr uint32_t kFitMsgSandwichCut = 0x863fcbd4u;
inline constexpr uint32_t kFitMsgSlotSkipped = 0x863fcc70u;     // %hs what was skipped
inline constexpr uint32_t kFitMsgOptUnavailable = 0x863fcc0fu;  // %hs the optimizer operation

// Value limits of the stage numerics.
inline constexpr double kFitLargest = 1.7976931348623157e308;
inline constexpr double kFitTermLimit = 1.7976931348623155e304;
inline constexpr double kFitDerivLimit = 1.3407807929943e154;
inline constexpr double kFitResidLimit = 5.643803094122288e102;
inline constexpr int64_t kFitNoMissing = 2147483647;

// Per-equation statistics of a statistics pass, reduced into FitEqRec:
// statsum is the weight sum, statcount the count, and statsums[] the sums of
// w·actual, w·actual², w·(predicted − actual)², w·residual² and w·error².
inline constexpr int kFitStatActual = 0;
inline constexpr int kFitStatActualSq = 1;
inline constexpr int kFitStatDiffSq = 2;
inline constexpr int kFitStatResidSq = 3;
inline constexpr int kFitStatErrorSq = 4;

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

// ---------------------------------------------------------------------------
// Observation windows
// ---------------------------------------------------------------------------

int64_t fitnused(const FitThreadAcc* acc);
void fitsetnused(FitThreadAcc* acc, int64_t n);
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

// ---------------------------------------------------------------------------
// Stage numerics
// ---------------------------------------------------------------------------

void fitstatpass(uint32_t print, OmbThreadCtx* ctx);
void fitvmatpass(OmbThreadCtx* ctx);
void fitvmatpassnoout(OmbThreadCtx* ctx);
void fitgmmcovprep(OmbThreadCtx* ctx);
void fitrobustcov(OmbThreadCtx* ctx);
// The meat of the instrumental sandwich, C R C' (packed, order = the main
// problem's parameter count), with C[k][moment] the cross-products of
// parameter k's derivative with the moment's instrument and R the robust
// accumulator; single-equation stages drop the cross-equation blocks of R.
// Uses the context's dense companion as C.
void fitrobustmeat(OmbThreadCtx* ctx, const FitThreadAcc* b, double* meat);
// Borders a packed matrix of order p with the optimizer's constraint rows:
// (p + i, j) := coefficient(i, j) for j < p, zero to the diagonal.
void fitrobustborder(OmbThreadCtx* ctx, double* meat, int32_t p, int32_t rows);
// Restriction summary: counts[i] := terms of active row i, weights[j] := the
// sum of 1/counts[i] over the active rows using parameter j; then ombparmdf.
void fitparmsummary(OmbThreadCtx* ctx, double* weights, int32_t* counts, int32_t n, uint32_t use, uint32_t dep);
void fitlikobjective(OmbThreadCtx* ctx);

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
int64_t fitobjpartobs(OmbModel* model, int64_t task);
int32_t fitxpxborder(OmbThreadCtx* ctx);
void fitputparms(OmbThreadCtx* ctx, const double* v);
void fitputparmsn(OmbThreadCtx* ctx, int32_t n, const double* v);
void fitgetparms(OmbThreadCtx* ctx, int32_t n, double* out);

// ---------------------------------------------------------------------------
// Grid search and the stage
// ---------------------------------------------------------------------------

// Grid job record: one per worker.
struct FitGridJob {
  FitThreadAcc* acc;
  void* endevent;
  void* thread;
  FitProblem* problem;
};
static_assert(sizeof(FitGridJob) == 32);

void fitgridsearch(OmbThreadCtx* ctx);
int64_t fitgridjob(FitGridJob* job);
// Share of a grid of `total` points for worker w of n: count and first index.
void fitgridshare(int64_t total, int64_t n, int64_t w, int64_t* count, int64_t* first);

// The stage driver: one method of a BY group's method sequence.
void fitstage(OmbThreadCtx* ctx, uint32_t code, uint32_t single, uint32_t iterated, const char* name,
              uint32_t print);

}  // namespace omb
