// Estimation engine: the work arrays of a thread context (column layouts of
// its problems, accumulators of every worker and sub-task, GMM and
// second-derivative arrays, FIML tables) and the per-observation Jacobian of
// full-information maximum likelihood with its per-sub-task solver.
#pragma once

#include <cstdint>

#include "fit/fitcalls.h"
#include "pass/fitrecords.h"
#include "omb_thread.h"

namespace omb {

struct ZvPool;
struct SpsLinSolver;

// ---------------------------------------------------------------------------
// Model-size counters (their words: FitSizeWord, fitrecords.h)
// ---------------------------------------------------------------------------

// Adds `bytes` to word `word` of the run's counter record (when there is
// one), saturating at the largest i32 instead of wrapping.
void fitcountsize(OmbThreadCtx* ctx, int32_t word, int64_t bytes);

// Zero-filled block of `bytes` from the context's pool, counted in `word`
// (no count when word < 0).  Null on failure, with the error flag raised and
// the out-of-memory mark set.  Zero bytes give null without a failure.
void* fitalloc(OmbThreadCtx* ctx, int64_t bytes, int32_t word);

// ---------------------------------------------------------------------------
// Bindings on every task.
// ---------------------------------------------------------------------------

// Binds `sym` on the task record of every sub-task of ctx so that the
// sub-task's program instance writes its value address into the word that
// target(sub-task, arg) returns.  Null targets are skipped.
using FitSlotFn = void** (*)(OmbSubTask* sub, int64_t arg);
void fitbindevery(OmbThreadCtx* ctx, ZvSymbol* sym, FitSlotFn target, int64_t arg);

// The binder of the column layout (FitBindFn): kind 0 into the column vector
// of problem slot `slot`, kind 1 into its entry value array, at `index`.
void fittaskbind(void* arg, OmbThreadCtx* ctx, int32_t slot, ZvSymbol* sym, int32_t kind, int32_t index);

// ---------------------------------------------------------------------------
// Column layouts and accumulators.
// ---------------------------------------------------------------------------

// Column layout of the problem in slot `slot` (its sub-task slot the same),
// with the context's instruments and, outside per-equation mode, the constant
// "1" from the program.  counter grows by one per derivative column.  1 on
// success; failure is the error flag.
int32_t fitprobarrays(OmbThreadCtx* ctx, int32_t slot, int32_t* counter);

// Column layouts of every problem of the context: main, the variance model
// and full problem (or the full problem as a copy of the main one), the
// random-effects problems, and the per-equation instrument numbering.
// extras: the H symbols set aside by the set-up (bound into the variance
// slots when the model has no H equations).  Failure is the error flag.
void fitworkarrays(OmbThreadCtx* ctx, int32_t* counter, const FitSymList* extras);

// Sizes and accumulators of the context, its workers and its sub-tasks.
// Failure is the error flag.
void fitaccumarrays(OmbThreadCtx* ctx);

// Second-derivative arrays of the problem in `slot`; for GMM also the pair
// maps of the full problem.
void fithessarrays(OmbThreadCtx* ctx, int32_t slot);

// Second derivatives from the program for the main problem, whose
// first-order structure is d over the parameters `parms`: the order-2
// structure (kept in the context's deriv2struct), the main problem's
// second-derivative record and the bindings of its values on every task.
// 1 on success; 0 with the error flag raised.
int32_t fitsecondderivs(OmbThreadCtx* ctx, const FitPattern* d, const FitSymList* parms);

// FIML column layout, per-parameter records and, with H equations, the
// variance bindings.  h: the derivative structure of the H equations with
// respect to the variance parameters (rows: H symbols; null: none).
void fitfimlarrays(OmbThreadCtx* ctx, const FitPattern* h);
// The variance bindings alone (likelihood of kind 1).
void fitnresidbind(OmbThreadCtx* ctx, const FitPattern* h);

// Per-parameter record of the FIML problem: the equations and columns of the
// parameter's entries.
struct FitFimlParm {
  int32_t count;
  int32_t* eqs;
  int32_t* cols;
};

// ---------------------------------------------------------------------------
// Jacobian of full-information maximum likelihood.
// ---------------------------------------------------------------------------
inline constexpr uint32_t kFitMsgNoEqVar = 0x863fca33u;        // %hs variable
inline constexpr uint32_t kFitMsgNoEndo = 0x863fca43u;         // %hs equation
inline constexpr uint32_t kFitMsgNoEndoAlt = 0x863fcdddu;      // %hs equation
inline constexpr uint32_t kFitMsgJacMissing = 0x863fcb8bu;     // %hs derivative, %hs equation, %hs variable
inline constexpr uint32_t kFitMsgJacHuge = 0x863fcb8cu;        // same inserts
inline constexpr uint32_t kFitMsgJacFailure = 0x863fca36u;     // %d code
inline constexpr uint32_t kFitMsgJacSingular = 0x863fca37u;    // %s model word, %lld observation, %lld field
inline constexpr uint32_t kFitMsgJacSingularNote = 0x863fca38u;  // %s model word
// The words that name the model inside a sentence ("the model"), shared
// with the solve's warnings; the run's text selector picks one.
inline constexpr uint32_t kFitMsgJacText = 0x863fca68u;
inline constexpr uint32_t kFitMsgJacTextAlt = 0x863fca69u;

// Magnitude above which a Jacobian value is refused.
inline constexpr double kFitJacHuge = 1.3407807929943e154;

// Endogenous variables of the FIML equations (steps 1 to 6 of the set-up):
// the FIML lists, the endogenous list with names, the equation list.  1 when
// the endogenous and equation counts agree; failures raise the error flag
// (fiml) or drop the diagonal request (not fiml).
int32_t fitjacendogenous(OmbThreadCtx* ctx, int32_t fiml);

// One solver per sub-task analysed on the context's Jacobian pattern; their
// storage goes to the size counters.  Failure is the error flag.
void fitjacsolvers(OmbThreadCtx* ctx);

// Releases the solvers of every sub-task (their back ends keep private
// pools that the context's pool does not own); the sub-tasks' solver words
// become null.  Called when the context is taken down.
void fitjacrelease(OmbThreadCtx* ctx);

// The Jacobian set-up: endogenous variables, derivatives from the program,
// pattern checks, solvers and the covariance choice.  d: the derivative
// structure of the model (its entry symbols are the parameter derivatives).
void fitjacsetup(OmbThreadCtx* ctx, const FitPattern* d, uint32_t fiml);

}  // namespace omb
