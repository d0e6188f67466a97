// Estimation set-up and run driver: the problem set-up (equations, entries,
// parameters and their bindings), the per-thread set-up of a thread context,
// the fit run driver with its BY-group body and finish, and the entries of
// other parts of the engine that the set-up calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>

#include "pass/fitrecords.h"
#include "omb_model.h"
#include "omb_thread.h"

namespace omb {

struct ZvProgram;
struct ZvSymbol;
struct ZvPool;

// Message numbers of the set-up and the run driver.
inline constexpr uint32_t kFitMsgNoEquation = 0x863fc849u;       // no equation to estimate
inline constexpr uint32_t kFitMsgHeldNotParm = 0x863fc84au;      // %hs held-out symbol is no parameter
inline constexpr uint32_t kFitMsgNoParm = 0x863fc84bu;           // no parameter to estimate
inline constexpr uint32_t kFitMsgEqNoParm = 0x863fc84cu;         // %hs equation depends on no parameter
inline constexpr uint32_t kFitMsgParmNotVar = 0x863fc84du;       // %hs
inline constexpr uint32_t kFitMsgParmNotNum = 0x863fc84eu;       // %hs
inline constexpr uint32_t kFitMsgParmNotUsed = 0x863fc84fu;      // %hs FIT parameter used by no equation
inline constexpr uint32_t kFitMsgEqUnusable = 0x863fc850u;       // %hs %hs
inline constexpr uint32_t kFitMsgEqUnusableAlt = 0x863fcddfu;    // %hs %hs
inline constexpr uint32_t kFitMsgNoParmEqs = 0x863fc851u;        // %d equations without parameters
inline constexpr uint32_t kFitMsgWeightParm = 0x863fc854u;       // %hs parameter the weight depends on
inline constexpr uint32_t kFitMsgFewInst = 0x863fc855u;          // %d instruments, %d parameters
inline constexpr uint32_t kFitMsgInstDropped = 0x863fc848u;      // %hs
inline constexpr uint32_t kFitMsgNoResid = 0x863fc82cu;          // %hs listed variable without equation
inline constexpr uint32_t kFitMsgResidNotVar = 0x863fc82du;      // %hs
inline constexpr uint32_t kFitMsgResidNotNum = 0x863fc82eu;      // %hs
inline constexpr uint32_t kFitMsgResidIsParm = 0x863fc82fu;      // %hs
inline constexpr uint32_t kFitMsgResidUnset = 0x863fc830u;       // %hs
inline constexpr uint32_t kFitMsgResidKind = 0x863fca4eu;        // %hs
inline constexpr uint32_t kFitMsgWeightUnset = 0x863fc877u;      // %hs
inline constexpr uint32_t kFitMsgMissingDep = 0x863fc878u;       // %hs %hs %hs %hs
inline constexpr uint32_t kFitMsgMissingParmCount = 0x863fc87cu; // %d
inline constexpr uint32_t kFitMsgMissingMore = 0x863fc98eu;      // %d %hs
inline constexpr uint32_t kFitMsgMissingParmText = 0x863fc98cu;
inline constexpr uint32_t kFitMsgMissingVarText = 0x863fc98du;
inline constexpr uint32_t kFitMsgUnlisted = 0x863fc8e0u;         // %hs %hs
inline constexpr uint32_t kFitMsgUnlistedMore = 0x863fc9f1u;     // %d
inline constexpr uint32_t kFitMsgParmAssigned = 0x863fc9f3u;     // %hs
inline constexpr uint32_t kFitMsgMseKind = 0x863fcb0au;          // %hs
inline constexpr uint32_t kFitMsgHNoResid = 0x863fc976u;         // %hs
inline constexpr uint32_t kFitMsgNotInErrorModel = 0x863fcf80u;  // %hs: a fitted equation the error model does not name
inline constexpr uint32_t kFitMsgVarParmsDropped = 0x863fc972u;
inline constexpr uint32_t kFitMsgLikKind = 0x863fcb87u;          // %hs
inline constexpr uint32_t kFitMsgLikMany = 0x863fcb86u;
inline constexpr uint32_t kFitMsgNdrawH = 0x863fcbcau;
inline constexpr uint32_t kFitMsgNdrawFiml = 0x863fcbcbu;
inline constexpr uint32_t kFitMsgSymUnread = 0x863fcb03u;        // %hs
inline constexpr uint32_t kFitMsgIdentityRead = 0x863fcf5eu;     // note: %hs variable, %hs variable
inline constexpr uint32_t kFitMsgResidUnread = 0x863fcb04u;      // %hs
inline constexpr uint32_t kFitMsgPredUnread = 0x863fcb05u;       // %hs
inline constexpr uint32_t kFitMsgPairSecond = 0x863fcacdu;       // %hs
inline constexpr uint32_t kFitMsgRfxNoDeriv = 0x863fcbf6u;
inline constexpr uint32_t kFitMsgNoObs = 0x863fcbadu;            // no observations
inline constexpr uint32_t kFitMsgNoStage = 0x863fcb26u;          // a BY group ran no stage
inline constexpr uint32_t kFitMsgNotAvailable = 0x863fcf10u;     // %hs not available in this build
inline constexpr uint32_t kFitMsgQuemConstraints = 0x863fcf9au;  // %hs: RESTRICT or BOUNDS under QUEM

// Byte flags of program symbols that the set-up reads and sets.
inline constexpr uint8_t kMark28Taken = 0x80;       // byte 28: equation residual or parameter
inline constexpr uint8_t kMark28Inst = 0x40;        // instrument / endogenous mark
inline constexpr uint8_t kMark28Done = 0x10;        // processed; for parameters: start values as an array
inline constexpr uint8_t kMark28State = 0x08;
inline constexpr uint8_t kMark28Exog = 0x04;
inline constexpr uint8_t kMark28NoColumn = 0x04;    // predicted and actual symbols: no output column of their own

// Derivative structure (112 bytes) and the work-array routines the set-up calls.
#include "fitarrays.h"
static_assert(offsetof(FitPattern, entries) == 48 && offsetof(FitPattern, rowindex) == 72);

// ---------------------------------------------------------------------------
// Bound slots of an equation work record.  Words 0 to 6 of a FitEqWork are
// binding targets: the task bindings store there the address of the program
// value (word 0 points to one such 8-byte slot per entry).  Read them only
// through these accessors.
// ---------------------------------------------------------------------------
enum FitEqWord : int { kEqwDerivs = 0, kEqwResFn = 1, kEqwResid = 2, kEqwPred = 3, kEqwActual = 4,
                       kEqwVariance = 5, kEqwResidSym = 6 };
inline void** fiteqword(FitEqWork* w, int word) { return reinterpret_cast<void**>(w) + word; }
inline double* fiteqvalue(const FitEqWork* w, int word) {
  double* p;
  std::memcpy(&p, reinterpret_cast<const char*>(w) + 8 * word, sizeof p);
  return p;
}
// The derivative slots of an equation: one address per entry.
inline void** fiteqderivslots(const FitEqWork* w) {
  void** p;
  std::memcpy(&p, w, sizeof p);
  return p;
}

// Binds sym on every sub-task of ctx: kind 0 into the problem slot's column
// vector at index, 1 into its per-entry array, 2 a parameter (the parameter
// record's value address on the first sub-task's task and the per-parameter
// entry on every sub-task).  Usable as a FitBindFn (arg unused).
void fitbindsym(void* arg, OmbThreadCtx* ctx, int32_t slot, ZvSymbol* sym, int32_t kind, int32_t index);
// Binds sym into the 8-byte slot of sub-task s's task.
void fitbindone(OmbThreadCtx* ctx, int32_t s, ZvSymbol* sym, void** slot);

// ---------------------------------------------------------------------------
// Problem set-up
// ---------------------------------------------------------------------------

// Builds problem `slot` of ctx from its residual, variable and parameter
// lists and the derivative structure d: equation records, entry arrays,
// bindings of residual, predicted, actual and derivative slots on every
// sub-task, parameter records with start values (unused parameters dropped),
// and the degrees-of-freedom weights.  mean: 0 only for the variance model;
// report: 1 for the main and the variance-model problem.  *maxprivate and
// *maxweight are raised.  Failure is the error flag.  Runs on the front end's
// thread (it writes program symbol flags).
void fitsetupproblem(OmbThreadCtx* ctx, int32_t slot, const FitPattern* d, int32_t mean, int32_t report,
                     int32_t* maxprivate, double* maxweight);

// ---------------------------------------------------------------------------
// Per-thread set-up
// ---------------------------------------------------------------------------

// Turns thread context ctx (model in its first two words, the model's
// current-context index set) into a ready estimation problem.  Failure is the
// error flag; the context is then left partly set up.
void fitsetupctx(OmbThreadCtx* ctx);

// Frees the program lists that the set-up made for ctx (main and variance
// problem lists, MSE., instrument and FIML-dropped lists, the lists of the
// derivative structure), each array once: `freed` collects the arrays freed
// so far across contexts (null: this context only).  The lists are emptied.
void fitfreelists(OmbThreadCtx* ctx, std::set<void*>* freed);

// The general-likelihood record of a thread context: the objective symbol
// and one entry per derivative of it with respect to a parameter.
struct FitLikRec {
  ZvSymbol* objective;
  FitPattern* pattern;   // the program's derivative pattern of the objective
  int32_t nentries;
  ZvSymbol** derivs;     // derivative symbol of each entry
  ZvSymbol** parms;      // parameter of each entry
  int32_t* parmpos;      // its position in the main problem's parameter list, -1 when dropped
};

// General likelihood (a program objective named "like..."): finds the
// objective symbol, asks the program for its derivatives with respect to
// `parms` and keeps both in the context's likelihood record.  0, or 1 with
// the error flag up.
int32_t fitliksetup(OmbThreadCtx* ctx, FitSymList* parms);
// Whether the context's general-likelihood objective depends on `parm` (a
// parameter that no residual uses stays in the problem then).
bool fitlikuses(const OmbThreadCtx* ctx, const ZvSymbol* parm);
// Positions of the likelihood derivatives in the main problem's parameter
// list; after the main problem is set up.
void fitlikpositions(OmbThreadCtx* ctx);
// Releases the program lists of the likelihood record's derivative pattern.
void fitlikfree(OmbThreadCtx* ctx, std::set<void*>* freed);

// Phases of the set-up, callable on their own.
// Decides whether x is an equation variable; appends it and its residual to
// the context's main lists.  depcount / nodep: counters of the caller.
void fitaddeq(OmbThreadCtx* ctx, ZvSymbol* x, int32_t* depcount, int32_t* nodep);
// Builds the main parameter list.
void fitfindparms(OmbThreadCtx* ctx);
// Takes s as a parameter: 1 when taken.
int32_t fitmarkparm(OmbThreadCtx* ctx, ZvSymbol* s);
// A node of the model's derivative cache: the request's two lists (copies,
// compared by the cache), the structure and the flag bytes its derivative
// symbols had when it was made.
struct FitDerivCacheNode {
  uint64_t links[2];
  FitSymList* key[2];        // 16
  FitSymList funcs;
  FitSymList parms;
  FitPattern deriv;
  uint8_t* flagbytes;        // 8 per derivative symbol
};
static_assert(offsetof(FitDerivCacheNode, key) == 16);

// The derivative structure of funcs with respect to parms (program method
// 21), kept in the model's derivative cache with the flag bytes of its
// derivative symbols; a later context finds it there and gives the symbols
// those flag bytes back.  Null on failure (error flag).
FitPattern* fitderivstruct(OmbThreadCtx* ctx, FitSymList* funcs, FitSymList* parms);
// Collects the MSE. symbols into the context's own list; each one is bound to
// an f64 slot of this context.
void fitsetupmse(OmbThreadCtx* ctx);
// Writes the context's MSE. values into every sub-task's bound slots.
void fitmsepublish(OmbThreadCtx* ctx);
// Weight statement and "_WEIGHT_": binding, checks, the weighted flag.
void fitsetupweight(OmbThreadCtx* ctx);
// Missing-value checks of the dependents of kind k (20 or 30).
void fitcheckmissing(OmbThreadCtx* ctx, int64_t kind, uint32_t textmsg);
void fitcheckmissingparms(OmbThreadCtx* ctx, int64_t kind, uint32_t textmsg);
// Unlisted model variables among the dependents of the main residuals.
void fitcheckunlisted(OmbThreadCtx* ctx);
// Diagonal entries of the Jacobian structure (ctx->jacstruct): their
// derivative symbols by equation.
void fitjacdiag(OmbThreadCtx* ctx);
// Minimum-observation count and lead-in count.
void fitsetupdf(OmbThreadCtx* ctx, int32_t maxprivate, double maxweight);

// ---------------------------------------------------------------------------
// Run driver
// ---------------------------------------------------------------------------

// The run driver of an estimation run: always 0; failures are the error flag.
int64_t fitrun(OmbModel* model);
// Runs the stages of the context's current BY group in their fixed order:
// the statistics' sequencer (fstmethodseqwith) with the engine's stage
// (fitstage) and the default derivative switch and likelihood start.
void fstmethodseq(OmbThreadCtx* ctx);
// BY-group body of one thread context (on the context's own thread).
void fitgroups(OmbThreadCtx* ctx, OmbModel* model);
// The same with another method sequencer (for tests and tools).
void fitgroupswith(OmbThreadCtx* ctx, OmbModel* model, void (*sequencer)(OmbThreadCtx*));
// The finish driver: always 0.
int64_t fitfinish(OmbModel* model);
// Sets up every thread context, restoring the program's symbol flags between
// contexts so that each starts from the flags the first one found.
void fitsetupctxs(OmbModel* model);
// The same with another per-context set-up (for tests and tools).
void fitsetupctxswith(OmbModel* model, void (*setup)(OmbThreadCtx*));
// Parameters of the run options' list whose value is missing start at 0.0001.
void fitparmdefault(OmbModel* model);

// ---------------------------------------------------------------------------
// Entries of other parts that the set-up and the driver call (the rest are
// declared in the headers of the folders that define them).
// ---------------------------------------------------------------------------
void fitoptnew(OmbThreadCtx* ctx);
// Hangs in the context what its optimizers call (the stage's evaluator, the
// statistics' and the random effects' tables), before the set-up makes any
// of its tables (the random-effects inner tables are made with its work areas).
void fitoptcalls(OmbThreadCtx* ctx);
// Closes every table of every context (the main, grid and random-effects
// inner tables) and releases their pools.
void fitoptcloseall(OmbModel* model);

}  // namespace omb
