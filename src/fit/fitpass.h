// Observation passes of the estimation engine: the per-task observation
// loop and program execution, the pass drivers with their fixed-order
// reduction, the observation screen and the accumulation kernel (cross-product
// modes, statistics, leverage and plot modes, GMM moment covariance).
//
// The thread context and sub-task records live in omb_thread.h; the state
// that only the passes use (weight sums, previous-pass missing counts, saved
// program states, draw sums, GMM hand-over buffers, per-equation lag
// statistics) lives in the side records below, reached through the context's
// `passwork` word and made once per context by `fitpassarrays` (the per-thread
// set-up calls it after the work arrays; the first pass-begin otherwise).
#pragma once

#include <cstdint>

#include "frame/frame.h"
#include "omb_data.h"
#include "omb_model.h"
#include "omb_options.h"
#include "omb_thread.h"

namespace omb {

// Value behind a bound slot of an equation work record: the program value the
// slot points to, or the missing value when the slot is not bound.
inline double fiteqread(const double* slot) { return slot != nullptr ? *slot : ombmissing(); }

struct FstResidStore;

// ---------------------------------------------------------------------------
// Messages and limits
// ---------------------------------------------------------------------------
inline constexpr uint32_t kFitMsgObsStatus = 0x863fc860u;   // %hs DELETE/ABORT, %lld observation, %lld task
inline constexpr uint32_t kFitMsgObsStop = 0x863fc861u;     // %lld observation, %lld task, %hs activity
inline constexpr uint32_t kFitMsgObsAbort = 0x863fc862u;    // %hs activity
inline constexpr uint32_t kFitMsgResidStore = 0x863fca99u;  // residual store write failed
inline constexpr uint32_t kFitMsgRowsOverflow = 0x863fcf6du;  // %lld rows, %hs stage
inline constexpr uint32_t kFitMsgLikValue = 0x863fc847u;    // %lld observation, %d iteration, %hs name, %g value
inline constexpr uint32_t kFitMsgNotBuilt = 0x863fcf10u;    // %hs: a part this build lacks

// Weight limit of the main data description and the accumulation bound
// 2.6196213420787266e101 / sqrt(w) on every value entering a cross-product.
inline constexpr double kFitWeightLimit = 1.3407807929942597e152;
inline constexpr double kFitValueBound = 2.6196213420787266e101;
// Largest value that a draw average takes in.
inline constexpr double kFitDrawLimit = 1.7976931348623155e304;
// Clamp of the GMM moment products and the threshold that triggers it.
inline constexpr double kFitProdClamp = 1.3407807929943e154;
inline constexpr double kFitProdLimit = 1.3407807929942597e152;
// Bandwidths and leverage gaps below this are treated as zero.
inline constexpr double kFitTiny = 1.110223024625157e-16;
// Variance floor and likelihood residual bound of modelled variances.
inline constexpr double kFitVarFloor = 2.812644285236322e-102;
inline constexpr double kFitLikBound = 5.643803094122288e102;

// ---------------------------------------------------------------------------
// Side records of the passes
// ---------------------------------------------------------------------------

// Per equation and sub-task: the mode-'s' lag statistics that the equation's
// work record has no room for, and the leverage of the current observation.
struct FitPassEq {
  double sqsum;         // sum of u^2, u = sqrt(w) r
  int32_t lagcount;     // observations counted for the lag sums
  double leverage;      // leverage h of the current observation
  double* errval;       // the equation's error value, or null
};

// Block sums.  The observations of the main input are cut into blocks of
// kObsBlockRows rows, counted over the input's rows in order (the record's
// observation number), and the front end deals whole blocks to the tasks.
// Within a pass a sub-task sums one block at a time from zero in its live
// accumulators; at a block boundary the block's partial sums move onto a
// stack of nodes, where two sibling nodes of a fixed binary tree over the
// block numbers merge as soon as both are there.  Pass-end finishes the same
// tree over the nodes of every sub-task of the block of sub-tasks, so every
// sum comes out with the same bits whatever the number of tasks.
//
// The live accumulators that follow this rule in a pass are listed as spans
// of doubles by pass-begin (counts, being integers, add up exactly anyway).
struct FitBlockSpan {
  double* base;
  int64_t count;
};
struct FitBlockNode {
  int32_t level;        // the node covers blocks [index << level, (index + 1) << level)
  int64_t index;
  double* values;       // width doubles
};
struct FitBlockSums {
  FitBlockSpan* spans;
  int32_t nspans;
  int32_t spancap;
  int64_t width;        // doubles over all spans
  int64_t current;      // block that the live accumulators hold, -1 none
  FitBlockNode* nodes;  // the stack, bottom first
  int32_t nnodes;
  int32_t nodecap;
  double* store;        // nodecap x width doubles
  int64_t storecap;
  uint8_t overflow;     // the stack ran full (blocks not dealt whole): summed in task order
};

// Rows awaiting their cross-products.  Modes 'c', 'a' and 'u' keep each
// accepted observation's row (values, and the values times the weight) and
// add a stretch of rows at a time with fitxpblock: each entry takes the
// rows' products in row order, the sums of one rank-1 update per row.  The
// rows go into the accumulators before anything else reads or moves them: at
// a block boundary, at the end of the task and at pass-end (fitrowsflush).
struct FitXpPart {
  double* a;           // packed accumulator
  int32_t offset;      // first column of the row that the part reads
  int32_t rfrom, rto;  // rows [rfrom, rto) of a, columns [0, min(r + 1, cmax))
  int32_t cmax;
};
struct FitRowBlock {
  double* values;      // cap rows of ld doubles: the row, then 4 zeros
  double* scaled;      // the same rows times their weights
  int32_t ld;
  int32_t cap;
  int32_t count;       // rows held
  int32_t ncols;       // columns of each row
  const void* prob;    // the problem and the mode the rows are held for
  uint32_t mode;
  int32_t nparts;
  FitXpPart parts[3];
};

struct FitPassSub {
  FitBlockSums blocks;  // block sums of the current pass
  FitRowBlock rows;     // rows awaiting their cross-products
  // Program-execution and observation-reading time of the task loop running
  // on this sub-task (while `tallying`), posted to the model's timers when
  // the loop ends rather than at every row.
  ZvTimeRecord exectally;
  ZvTimeRecord readtally;
  uint8_t tallying;
  double weightsum;     // sum of the used observations' weights in this pass
  // Rows of the statistics pass left out because a value of the model (a
  // residual or a derivative, not a missing one) was beyond the bound of
  // the cross-products: rows the estimates lose to overflow.
  int64_t boundrows;
  int64_t prevmissing;  // missing count at the end of the previous pass
  double* multiplier;   // bound weight multiplier, or null
  void** states;        // saved program states, one per draw, or null
  double* drawsums;     // one per averaged value
  double** values;      // the instance's value list; averaged values from the context's first index
  uint32_t drawrestart;
  uint32_t quadrature;  // set by the random-effects quadrature loop
  double* avec;         // 'a' vector: [instruments] extras residuals
  double** extras;      // the q extra values
  double* robust;       // copy of the robust accumulator when the sub-task has none of its own
  double* hcwork;       // work vector U when the sub-task has none of its own
  double* actpred;      // actual-and-predicted array, 2E doubles
  double** actpredvals; // per equation: value of its actual-and-predicted symbol, or null
  FstResidStore* residstore;  // residual-store record, or null
  int64_t obsnumber;    // the input's number of the row being accumulated, 0 without one
  double* objective;    // value of the context's objective symbol (mode 'g'), or null
  double** outlist;     // FIML outer-product value addresses (modes 'j', 'z'), bound by the FIML set-up
  double* outrow;       // and the row they are screened into
  FitPassEq* eqs;       // one per equation of the largest problem
  double* scratch;      // leverage work: max(equations, parameters + 1) doubles
  // GMM: buffers of the previous sub-task handed over between the 'v' and
  // the 'V' pass (null when there are none), and how many of its
  // observations they hold (most recent first at index 1).
  double** handres;
  double** handinst;
  int32_t handcount;
  // Set by the pass driver when its thread holds back floating-point
  // conditions (a trial point of an optimizer): the task loop on a part
  // thread then holds back its own, and hands them over in `fpseen`.
  uint8_t fphold;
};

struct FitPassCtx {
  int32_t neqmax;       // equations the per-equation arrays hold
  int32_t nextra;       // q, the extra values of the 'a' matrix
  int32_t* usable;      // per worker: usable observation count for the bandwidth, 0 = reference used
  double* liksums;      // per worker: the two likelihood sums of the reduction
  uint8_t auxtest;      // set by the auxiliary passes of the residual tests (kFitAuxCentred: the centring pass)
  // What the per-observation callbacks of those passes read: the regressor
  // set being computed, the centring value s^2 of its squared residuals and
  // whether a constant regressor must be added (White's test).
  void* testset;
  double tests2;
  int32_t testnoint;
  int64_t testcount;    // the words of the cross-products the hetero pass fills
  int32_t outlen;       // length of the outer-product row (modes 'j', 'z')
  FitPassSub* subs;     // one per sub-task
  // Moment-term table of mode 's' (GMM moment products).
  int32_t nterms;
  int32_t* termpos;     // row position of each term's value
  int32_t* termeq;      // its equation
  int32_t* termblock;   // its block number
  double** termfactor;  // its factor value, or null
  int32_t factorpos;    // row position whose terms take the factor
  uint8_t gmmmoments;   // mode 's' adds GMM moment products
  double* momentarray;  // per sub-task: moment products (index by sub-task x stride)
  int64_t momentstride;
  // Per worker: the node list of the pass-end tree, and its capacity.
  FitBlockNode** blocknodes;
  int32_t* blocknodecap;
};

// Makes the side records of the context and of every sub-task from the
// context's pool, sized from its byte sizes and problems (once; later calls
// only return; safe when several workers of the context call it together).
// 1 on success; an allocation failure raises the error flag.
int32_t fitpassarrays(OmbThreadCtx* ctx);
FitPassCtx* fitpassctx(const OmbThreadCtx* ctx);
FitPassSub* fitpasssub(const OmbSubTask* sub);
// Byte size of the robust accumulator and of each sub-task's copy: the
// cross-product size, or with instruments at least the packed order of
// (instruments x full equations).
int64_t fitrobustbytes(const OmbThreadCtx* ctx);
// The sub-task's copy of the robust accumulator and its work vector U.
double* fitrobustcopy(const OmbSubTask* sub);
double* fitrobustwork(const OmbSubTask* sub);

// ---------------------------------------------------------------------------
// Pass drivers and reduction
// ---------------------------------------------------------------------------

// One observation pass of the calling worker's block in mode `mode` with the
// per-observation callback (called with the model and the task index).
// Returns the OR of the per-task results.  fitpassnoout runs the same pass with the
// context's OUT= writer set aside (restored afterwards) and returns 0.
uint32_t fitpass(OmbThreadCtx* ctx, int64_t mode, FitObsCallback callback);
uint32_t fitpassnoout(OmbThreadCtx* ctx, int64_t mode, FitObsCallback callback);

// The standard pass-begin, pass-end entries (OmbPassBeginFn / OmbPassEndFn)
// and the per-equation part of pass-end alone.  They run on the worker thread
// while no part thread of its block runs.
void fitpassbegin(void* ctx, FitObsCallback callback, int64_t mode);
void fitpassend(void* ctx);
void fitpassendeqs(OmbThreadCtx* ctx);

// Block sums on the part thread: the observation about to be accumulated
// (the cursor's current record) starts a new block when its block number
// differs from the one the live accumulators hold; fitblockflush moves the
// last block onto the stack at the end of the task.  Both do nothing outside
// a pass whose pass-begin listed accumulators.
// Both also keep the row's observation number in the sub-task's pass record
// (FitPassSub::obsnumber) for the callbacks that order their rows by it.
int64_t fitobsnumber(const OmbObsCursor* cursor);
int64_t fitobsblock(const OmbObsCursor* cursor);
void fitblockobs(OmbSubTask* sub, const OmbObsCursor* cursor);
// The same for an observation whose record has gone by, given the
// observation number that fitobsnumber read from it.
void fitblockobsat(OmbSubTask* sub, int64_t obs);
void fitblockflush(OmbSubTask* sub);
// The pass-end part of the block sums: finishes the tree over the nodes of
// sub-tasks [first, end) of worker w and leaves the total in the first
// sub-task's live accumulators and -0.0 (which adds exactly nothing) in the
// others'.
void fitblockcombine(OmbThreadCtx* ctx, int64_t w, int64_t first, int64_t end);

// Installs the three standard entries in the context (every method code but
// random effects).
void fitpassinstall(OmbThreadCtx* ctx);

// ---------------------------------------------------------------------------
// Per-task loop and program execution
// ---------------------------------------------------------------------------

// Per-task body of a pass (OmbPassBodyFn): walks the observations of task k.
// Always 0; the outcome travels through the task's stop and task-error
// flags and the run's error flag.
int64_t fittaskloop(OmbModel* model, int64_t mode, FitObsCallback callback, int64_t k);
void fittaskstart(OmbModel* model, OmbObsCursor* cursor);
// Per-observation entry of estimation (the model's task body): runs the
// program once, or once per draw with the averaged values averaged.
int64_t fitobsexec(OmbModel* model, int64_t k);
void fitobsreset(OmbModel* model, int64_t k);
void fitobsweight(OmbSubTask* sub);
void fitobsinit(OmbModel* model, int64_t k);
void fitobsgroupno(OmbModel* model, OmbDataDesc* writer, OmbObsCursor* cursor);
void fitobscopykey(OmbModel* model, OmbObsCursor* source, OmbObsCursor* dest);
OmbDataDesc* fitoutwriter(OmbModel* model, int64_t k);
int64_t fitprogexec(OmbModel* model, int64_t k);
int64_t fitprogexeccode(OmbModel* model, int64_t k, int32_t code);
int64_t fitprogexeccnt(OmbModel* model, int64_t k, int32_t code, uint32_t* count);
int64_t fitprogexec0cnt(OmbModel* model, int64_t k, uint32_t* count);
void fitprogvalues(OmbModel* model, int64_t k, double** out);

// ---------------------------------------------------------------------------
// Observation screen and accumulation kernel
// ---------------------------------------------------------------------------

// The per-observation callback of most passes (a FitObsCallback): the
// observation of task k.  Returns 0.
int64_t fitaccum(OmbModel* model, int64_t k);
// 0: accepted (observation row and weight set); 1: rejected (weight 0).
int32_t fitobsscreen(OmbSubTask* sub);
// Whether the screen dropped equation e from the sub-task's observation
// under MISSING=PAIRWISE (its residual and derivative columns zeroed, the
// observation kept for the other equations).
inline bool fiteqdropped(const OmbSubTask* sub, int32_t e) {
  return sub->ctx->model->runopts->pereqmissing != 0 && sub->eqbytes != nullptr && sub->eqbytes[e] == '1';
}
// Adds the rows the sub-task holds into its accumulators and empties the
// list (nothing when it holds none).
void fitrowsflush(OmbSubTask* sub);

// Cross-products of a block of nobs rows into packed lower triangle a:
// every row t, in order, adds scaled[t][r] x[t][j] to entry (r, j) for rows
// r in [rfrom, rto) and columns j < min(r + 1, cmax), skipping the row's
// entries of row r when scaled[t][r] is 0 -- the sums of one rank-1 update
// per row, to the bit.  Row t of x and of scaled starts at t ld; columns
// [0, max(rto, rfrom + 4)) of every row must be readable and finite (the
// screen's bounds keep every product finite).  fitxpblock tiles the
// entries in registers, with the widest vectors the processor has;
// fitxpblockbase with the baseline's; fitxprows is the row-at-a-time update
// both equal.
void fitxpblock(double* a, const double* x, const double* scaled, int64_t ld, int32_t nobs, int32_t rfrom,
                int32_t rto, int32_t cmax);
void fitxpblockbase(double* a, const double* x, const double* scaled, int64_t ld, int32_t nobs, int32_t rfrom,
                    int32_t rto, int32_t cmax);
void fitxprows(double* a, const double* x, const double* scaled, int64_t ld, int32_t nobs, int32_t rfrom, int32_t rto,
               int32_t cmax);

// The problem a mode works on: random-effects covariance for 'm', the main
// problem for 'q', otherwise the context's current problem.
FitProblem* fitpassproblem(OmbThreadCtx* ctx, uint32_t mode);

// The auxiliary pass of fitcentredpass: its sums, the leading equation-count
// words of the cross-products, are block sums like the stage's own.
inline constexpr uint8_t kFitAuxCentred = 2;
// The auxiliary regression of the heteroscedasticity tests: its sums, the
// leading testcount words of the cross-products, are block sums too.
inline constexpr uint8_t kFitAuxHetero = 3;

// Modes 's', 'l' and 'G' on an accepted observation (before the common tail).
void fitaccumstats(OmbSubTask* sub, const FitProblem* prob);
void fitaccumleverage(OmbSubTask* sub, const FitProblem* prob);
void fitaccumplot(OmbSubTask* sub, const FitProblem* prob);

// ---------------------------------------------------------------------------
// GMM moment covariance
// ---------------------------------------------------------------------------

// Kernel weight k(l / b) under the kernel bytes of the method options.
double fitkernelweight(const OmbMethodOptions* mo, double lag, double bandwidth);
// a x b, clamped to +-1.3407807929943e154 when |a| or |b| reaches 1.3407807929942597e152.
double fitprotectedprod(double a, double b);
// Mode 'v' (t: observations the sub-task used before this one in the pass)
// and mode 'V' (the lags that reach into the previous sub-task).
void fitvmatobs(OmbSubTask* sub, int64_t t);
void fitvmatedge(OmbSubTask* sub, int64_t t);
// Weighted lag-l products of the current moment vector with the buffers of
// lag l: shared instruments, and per-equation instruments.
void fitvmatlag(OmbSubTask* sub, double* const* res, double* const* inst, int32_t lag);
void fitvmatlagx(OmbSubTask* sub, double* const* res, double* const* inst, int32_t lag);
// Hands the lag buffers of each sub-task of block w over to the next one
// (after the 'v' pass, before the 'V' pass): each sub-task but the block's
// first gets its predecessor's buffers and their fill, min(L, its used count).
void fitvmathandover(OmbThreadCtx* ctx, int64_t block);
// Moment order K of the context's full problem.
int32_t fitvmatorder(const OmbThreadCtx* ctx);

// ---------------------------------------------------------------------------
// Routines of other parts that the passes call (those of the statistics,
// output and simulation folders are declared in their own headers).
// ---------------------------------------------------------------------------
// Likelihood modes 'g', 'p', 'P', 'f', 'h', 't' and random-effects modes
// 'm', 'q' on an accepted observation.  fitaccumlik returns 1 when the mode
// counted the observation missing (the observation then skips the common tail).
int32_t fitaccumlik(OmbSubTask* sub, uint32_t mode);
void rfxinnerobs(OmbSubTask* sub);
void rfxquadobs(OmbSubTask* sub);

}  // namespace omb
