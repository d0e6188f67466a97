// Estimation engine: the work-array layout of a thread context and the
// heteroscedasticity-test regressor sets.  The records themselves (thread
// context, sub-task, accumulator, problems) are in omb_thread.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fit/fitcalls.h"
#include "pass/fitrecords.h"
#include "omb_thread.h"

namespace omb {

struct OmbMethodOptions;
struct ZvProgram;
struct DlaPackInv;

// Message numbers issued by the estimation engine.
inline constexpr uint32_t kFitMsgSizeLimit = 0x863fc87du;    // matrix order too large
inline constexpr uint32_t kFitMsgBandwidth = 0x863fca29u;    // %f bandwidth, %lld observations
inline constexpr uint32_t kFitMsgFewObsBw = 0x863fca4au;     // %f bandwidth, %f n^(1/3)
inline constexpr uint32_t kFitMsgLagCount = 0x863fcc1au;     // %d lags

// Largest order m of a packed work matrix: (m + 1)(m + 2)/2 doubles stay below 2^31 bytes.
inline constexpr int64_t kFitMaxOrder = 23169;
// Weight size written when the GMM weight matrix is too large.
inline constexpr uint32_t kFitWeightOverflow = 2147483619u;

// Bytes of a packed symmetric matrix of order m (64-bit).
constexpr int64_t fitpackedbytes(int64_t m) { return 8 * (m * (m + 1) / 2); }

// Sizes of a thread context's accumulators from the layouts of its problems.
// a, b: the heteroscedasticity minima (packed and vector bytes).  gmm: GMM in use.
// Writes cpsize, phsize, ressize, colbound and vecsize of the context.
void fitcomputesizes(OmbThreadCtx* ctx, int64_t a, int64_t b, bool gmm);

// GMM weight size for K = full equations x instruments + 1 + full parameters.
// K >= 23170 gives warning 0x863fc87d (only when the error flag was clear),
// the error flag, the out-of-memory mark and kFitWeightOverflow.
uint32_t fitgmmweightsize(OmbModel* model, int64_t k);

// Kernel bandwidth for n observations under the method options.  A bandwidth
// above n is reported (error 0x863fca29); the run's error flag is left as it is.
double fitbandwidth(OmbModel* model, int64_t n);
// Bandwidth stored in the accumulator of the sub-task's block.
void fitgmmbandwidth(OmbSubTask* sub, int64_t n);
// Lag count from the bandwidth: floor(b) + 1, or n when the quadratic-spectral kernel is chosen.
int32_t fitgmmlags(const OmbMethodOptions* mo, double b, int64_t n);

// Binding of a symbol on every task of a context into a per-sub-task slot:
// kind 0 column vector, 1 entry value array; index into that array.
using FitBindFn = void (*)(void* arg, OmbThreadCtx* ctx, int32_t slot, ZvSymbol* sym, int32_t kind, int32_t index);

// Column layout of problem P of context C (problem slot `slot` of every
// sub-task).  inst/ninst: the instruments; one: the constant symbol "1" (may be
// null in per-equation mode).  pereq: per-equation mode.  counter grows by one
// for every derivative column placed.  Allocates from the context's pool; an
// allocation failure raises the error flag and ends the layout (return 0).
int32_t fitlayoutproblem(OmbThreadCtx* ctx, int32_t slot, ZvSymbol* const* inst, int32_t ninst, ZvSymbol* one,
                         bool pereq, int32_t* counter, FitBindFn bind, void* bindarg);

// Attaches one test record per HETERO request to the context and raises the
// three maxima (packed bytes, vector bytes, count); 1 on success.
int32_t fitheterosetup(OmbThreadCtx* ctx, uint64_t* maxpacked, uint64_t* maxvec, uint64_t* maxcount);

// The heteroscedasticity test of one HETERO request for every equation of
// the current problem: one observation pass in mode 's' per equation with
// the per-observation callback below, then n R^2 and its degrees of freedom
// into each regressor set (the missing value without used observations or
// with a zero dependent sum of squares).  The stage's residual
// cross-products and the worker's counts are left as they were.
void fitheteropass(OmbThreadCtx* ctx, FstHeteroSpec* rec);
// Per observation: White's regressors (every product of the equation's
// derivative columns, with a constant added when the equation has no
// intercept), or the request's variables and a constant (Breusch-Pagan);
// e^2/h - s^2 as the dependent value; w (z, y)(z, y)' into the sub-task's
// cross-products.
int64_t fitheterocross(OmbModel* model, int64_t task);
int64_t fitheterovars(OmbModel* model, int64_t task);

// Chow tests of the finished least-squares stage: the data pass over the
// worker's block (rows to UTILITY files), the re-fits of the parts before a
// break point (from = 0: ranks [0, to)) and from it on (from > 0), and the
// F statistics of one break point; the ChowTest table.  Messages and the
// error flag as the other tests; a file that cannot be opened gives no table.
struct FstChowFiles;
void fstchowpass(OmbThreadCtx* ctx, const char* label);
int64_t fstchowobs(OmbModel* model, int64_t task);
// The assembled matrix (order parameters + 1) of the part, its used count
// through `used`; null when a file cannot be read.
double* fstchowfit(FstChowFiles* files, int64_t from, int64_t to, int32_t* used);
// The part's sum of squared residuals after the step in the border row of `swept`.
double fstchowsse(FstChowFiles* files, const double* swept, int64_t from, int64_t to);
// F of the Chow test (predictive = 0) or of the predictive test at a break
// after n1 observations with n2 after it, with its p-value and degrees of
// freedom; the missing value when it cannot be computed.
double fstchowtest(int32_t k, int64_t n1, int64_t n2, int32_t predictive, double sse, DlaPackInv* ws,
                   FstChowFiles* files, double* prob, int32_t* dfden, int32_t* dfnum);
void outchowtest(OmbThreadCtx* ctx, double sse, FstChowFiles* files, const char* qualifier);
// Equation e of the current problem fits its actual values exactly: its
// sum of squared errors is rounding noise beside the sum of squares of the
// actual values.  False for an equation without actual values.
bool fitexactresid(const OmbThreadCtx* ctx, int32_t e);
// Every equation of the current problem fits exactly (and there is one).
bool fitexactfit(const OmbThreadCtx* ctx);

// After the statistics pass of the current problem: each equation's sum of
// w·(actual - mean)² by a second pass where the first pass's sums of w·a and
// w·a² have cancelled, else missing (FitEqRec::statcentred).
void fitcentredpass(OmbThreadCtx* ctx);
// After the statistics pass of an instrumental stage whose method options ask
// for the first-stage R-square: each parameter's, by a pass of its own
// (FitOutInfo::fsrsq; null for other stages).
void fitfirststagepass(OmbThreadCtx* ctx);

}  // namespace omb

namespace omb {

inline constexpr uint32_t kFitMsgEndoNoEntry = 0x863fc833u;    // %hs endogenous variable
inline constexpr uint32_t kFitMsgEndoCount = 0x863fca39u;      // %d endogenous, %d equations
inline constexpr uint32_t kFitMsgEndoCountAlt = 0x863fcddcu;   // same, other wording
inline constexpr uint32_t kFitMsgDiagDropped = 0x863fcac7u;
inline constexpr uint32_t kFitMsgEqNoEntry = 0x863fca35u;      // %hs equation variable
inline constexpr uint32_t kFitMsgEqNoEntryAlt = 0x863fcddeu;

// Sparsity pattern of the Jacobian of the equations with respect to the
// endogenous variables.
struct FitJacPattern {
  int32_t nentries;
  ZvSymbol** derivs;    // derivative symbol of each entry
  int32_t* rows;        // equation of each entry
  int32_t* cols;        // endogenous variable of each entry
  int32_t* rowcounts;   // entries per equation
  int32_t* colcounts;   // entries per endogenous variable
};

// Compares the endogenous count with the equation count.  A mismatch is
// reported; with fiml the error flag is raised, without it (the diagonal
// request alone) the request is dropped with a note.  Returns 1 when they agree.
int32_t fitjaccountcheck(OmbThreadCtx* ctx, int32_t nendo, int32_t neq, bool fiml);

// Every endogenous variable and every equation of the pattern must have an
// entry; each one without is reported with the error flag.  Returns 1 when all have.
int32_t fitjacstructcheck(OmbThreadCtx* ctx, const FitJacPattern& pat, ZvSymbol* const* endo, int32_t nendo,
                          ZvSymbol* const* eqvars, int32_t neq);

// Settles the FIML covariance choice of the method options.
void fitfimlcovchoice(OmbMethodOptions* mo, bool hequations);

}  // namespace omb

namespace omb {

inline constexpr uint32_t kFitMsgUnusedParm = 0x863fc852u;   // %hs parameter
inline constexpr uint32_t kFitMsgSharedSome = 0x863fc853u;   // %hs parameter
inline constexpr uint32_t kFitMsgSharedAll = 0x863fca4du;    // %hs parameter
inline constexpr uint32_t kFitMsgGridTooLarge = 0x863fc86au;
inline constexpr double kFitDefaultStart = 0.0001;
inline constexpr int64_t kFitMaxGridPoints = 32767;

// Removes parameter i of problem `slot` (its symbol, record and per-sub-task
// entry); returns the new parameter count.
int32_t fitdropparm(OmbThreadCtx* ctx, int32_t slot, int32_t i);

// Parameters of a problem whose equation entries are in place (use counts
// set): drops unused parameters (warning when `report`), notes shared ones,
// binds each parameter, takes value records and start values (missing:
// 0.0001) and multiplies the grid-point product.  1 on success.
int32_t fitsetupparms(OmbThreadCtx* ctx, int32_t slot, bool report, FitBindFn bind, void* bindarg);

// Degrees-of-freedom weights of the equations of a problem.  mean: 0 for the
// variance model.  Raises *maxprivate and *maxweight.
void fitdfweights(OmbThreadCtx* ctx, int32_t slot, bool mean, int32_t* maxprivate, double* maxweight);

}  // namespace omb

namespace omb {

inline constexpr uint32_t kFitMsgInstIgnored = 0x863fc869u;

// Completes the run and method options with their defaults and keeps the
// context's copies (VARDEF= text, tolerance).
void fitoptdefaults(OmbThreadCtx* ctx);

// Chooses the method when none is asked (GMM with simulated moments, else
// 2SLS with instruments, else OLS) and sets the context's instrumental flag;
// instruments given to a method that does not use them are warned about.
// outv: a moment-covariance output or VDATA= data set is in use.
void fitmethoddefault(OmbThreadCtx* ctx, bool outv);

}  // namespace omb

namespace omb {

// One second derivative of a Jacobian entry with respect to a parameter.
struct FitSecondEntry {
  int32_t jacentry;     // Jacobian entry index
  int32_t parm;         // parameter index in the structure's parameter list
  int32_t aux;
  uint64_t item;
};

// Second-order structure: derivatives of the Jacobian entries with respect to the parameters.
struct FitSecondOrder {
  int32_t nparms;
  ZvSymbol** parms;
  int32_t njac;         // Jacobian entry count
  int32_t nentries;
  FitSecondEntry* entries;
};

// The block of one Jacobian entry in the table of one FIML parameter
// (FitEqBlock) is in fitrecords.h.

// Per-parameter block tables of the FIML parameters from the second-order
// structure x: ctx->fimlblocks (FitEqBlock* per parameter), ctx->fimlblockcounts,
// and on every worker and sub-task one pointer array per parameter, one pointer
// per block.  x is first reduced to the FIML parameters (its list compacted).
// Failure is the error flag; a parameter's block count is set only once its
// table is complete.
void fiteqstruct(OmbThreadCtx* ctx, FitSecondOrder* x);

}  // namespace omb

#include "pass/pass.h"
#include "fitarrays.h"
#include "fitsetup.h"
#include "fitfiml.h"
#include "fitstage.h"
