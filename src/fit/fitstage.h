// Estimation engine: the estimation stage, its numerics and the estimation
// side of the optimizer method table.
//
//   * degrees of freedom of the equations (ombparmdf);
//   * stage numerics: statistics pass, V-matrix pass, GMM covariance
//     preparation, sandwich covariance, restriction summary, the general
//     likelihood objective;
//   * the services that the optimizer back ends call besides the pass
//     floor's evaluation services (fiteval.h; the wrappers of the optimizer
//     table's slots are in fitcalls.h);
//   * the grid search of starting values (the stage driver itself is
//     declared in fitcalls.h).
//
// "The calling worker" is the worker whose thread-local keys the calling
// thread holds (ombthreadindex); its FitThreadAcc is B below and its block of
// sub-tasks runs from ombblockfirst to ombblockend.
#pragma once

#include <cstdint>

#include "fit/fitcalls.h"
#include "fit/fiteval.h"
#include "pass/fitrecords.h"
#include "frame/model.h"
#include "omb_thread.h"
#include "opt/optwrap.h"

namespace omb {

struct OmbModel;

// Message numbers of the stage.
inline constexpr uint32_t kFitMsgAltConstraints = 0x863fcb52u;  // %hs stage name
inline constexpr uint32_t kFitMsgInfeasible = 0x863fcaa6u;
inline constexpr uint32_t kFitMsgOuterLimit = 0x863fcc00u;      // %hs stage name
inline constexpr uint32_t kFitMsgOwnOuter = 0x863fcc50u;        // %hs stage name
inline constexpr uint32_t kFitMsgExtraStats = 0x863fcbf8u;
inline constexpr uint32_t kFitMsgNotIdentified = 0x863fce43u;  // %hs parameter, %hs stage name
inline constexpr uint32_t kFitMsgParmDependent = 0x863fce44u;  // %hs parameter, %hs stage name
inline constexpr uint32_t kFitMsgSandwichCut = 0x863fcbd4u;

// The value limits of the stage numerics (kFitTermLimit, ...) are in
// fitrecords.h.

// Per-equation statistics of a statistics pass, reduced into FitEqRec:
// statsum is the weight sum, statcount the count, and statsums[] the sums of
// w·actual, w·actual², w·(predicted − actual)², w·residual² and w·error².
inline constexpr int kFitStatActual = 0;
inline constexpr int kFitStatActualSq = 1;
inline constexpr int kFitStatDiffSq = 2;
inline constexpr int kFitStatResidSq = 3;
inline constexpr int kFitStatErrorSq = 4;

// The observation windows (the used and missing counts, the objective over
// the equations, the adjusted used count) are on the pass floor
// (pass/passcalls.h).

// ---------------------------------------------------------------------------
// Stage numerics
// ---------------------------------------------------------------------------

void fitstatpass(uint32_t print, OmbThreadCtx* ctx);
void fitvmatpass(OmbThreadCtx* ctx);
void fitgmmcovprep(OmbThreadCtx* ctx);
void fitrobustcov(OmbThreadCtx* ctx);
// The leverage pass ('l') of a system stage: each equation's own leverage,
// read off the covariance under S = I (the bread of the sandwich) with the
// identity as S's root, so that it does not depend on the order of the
// equations; the stage's covariance and the optimizer's matrix are put back
// after the pass.
void fitsystemleverage(OmbThreadCtx* ctx);
// The meat of the instrumental sandwich, C R C' (packed, order = the main
// problem's parameter count), with C[k][moment] the cross-products of
// parameter k's derivative with the moment's instrument and R the robust
// accumulator; single-equation stages drop the cross-equation blocks of R.
// Uses the context's dense companion as C.
void fitrobustmeat(OmbThreadCtx* ctx, const FitThreadAcc* b, double* meat);
// Borders a packed matrix of order p with `rows` zero rows (the meat of the
// constraint rows: a restriction holds exactly, it adds no variance).
void fitrobustborder(OmbThreadCtx* ctx, double* meat, int32_t p, int32_t rows);
// Restriction summary: counts[i] := terms of active row i, weights[j] := the
// sum of 1/counts[i] over the active rows using parameter j; then ombparmdf.
void fitparmsummary(OmbThreadCtx* ctx, double* weights, int32_t* counts, int32_t n, uint32_t use, uint32_t dep);
// The flag of ombparmdf for the stage's final matrix: the dependency marking
// also keeps dropped a parameter that depends on no other and that no
// restriction takes in (its derivative is zero in every row used).
inline constexpr uint32_t kParmDfFinal = 2;
// Whether dropped parameter i has a non-negligible regression coefficient on
// parameter j in block 0's matrix after the stage (the dependency marking's
// rule).
bool ombparmdependson(const OmbThreadCtx* ctx, const FitThreadAcc& b0, int32_t i, int32_t j);
// Whether dropped parameter i (status '0') depends on no estimated parameter
// and no active restriction takes it in: its derivative is zero in every row
// the fit used, so that nothing in the fit depends on its value.
bool ombparmdetached(const OmbThreadCtx* ctx, const FitThreadAcc& b0, int32_t p, int32_t i);
void fitlikobjective(OmbThreadCtx* ctx);

// The accumulation modes that the stage keeps, which the passes reach
// through the estimation hooks (fitpasshooksinstall): modes 's', 'l' and
// 'G' on an accepted observation (before the common tail); the likelihood
// modes 'g', 'p', 'P', 'f', 'h', 't', where fitaccumlik returns 1 when the
// mode counted the observation missing (the observation then skips the
// common tail).
void fitaccumstats(OmbSubTask* sub, const FitProblem* prob);
void fitaccumleverage(OmbSubTask* sub, const FitProblem* prob);
void fitaccumplot(OmbSubTask* sub, const FitProblem* prob);
int32_t fitaccumlik(OmbSubTask* sub, uint32_t mode);
// Publishes the estimation hooks of the observation passes (at the set-up
// of a run).
void fitpasshooksinstall();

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
// Runs a pass that only gives output after a stage (the residual plot
// values, the V of OUTV=) on the equations and observations of the stage's
// statistics pass, leaving the stage's problem and counts as they were.
void fitoutputpass(OmbThreadCtx* ctx, void (*body)(OmbThreadCtx*));
// Writes the V of ctx's stage to OUTV= (fstwriteoutvrowswith, fitstat.h),
// estimated afresh by the V-matrix pass without OUT= rows (fitnumerics.cpp).
void fstwriteoutvrows(OmbThreadCtx* ctx);
// Sets the context's method code and its three pass functions, for a stage
// and for the grid search (fitrun.cpp).
void ombsettaskfns(OmbThreadCtx* ctx, uint32_t code);
int64_t fitgridjob(FitGridJob* job);
// Share of a grid of `total` points for worker w of n: count and first index.
void fitgridshare(int64_t total, int64_t n, int64_t w, int64_t* count, int64_t* first);

}  // namespace omb
