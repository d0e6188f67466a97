// Estimation engine: the records and constants that the floors below it read
// (statistics, output, random effects and solving): the side records of the
// observation passes with the passes' limits and message numbers, the
// derivative and second-derivative patterns, the heteroscedasticity-test
// records, the program symbol kinds and the words of the model-size
// counters.  Records only; the engine's routines
// that those floors call are declared in fit/fitcalls.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/frame.h"
#include "omb_data.h"
#include "omb_model.h"
#include "omb_options.h"
#include "omb_thread.h"

namespace omb {

struct ZvPool;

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
// Value limits of the stage numerics (kFitTermLimit also of the objective
// over the equations).
inline constexpr double kFitTermLimit = 1.7976931348623155e304;
inline constexpr double kFitDerivLimit = 1.3407807929943e154;
inline constexpr double kFitResidLimit = 5.643803094122288e102;
inline constexpr int64_t kFitNoMissing = 2147483647;

// ---------------------------------------------------------------------------
// Side records of the passes
// ---------------------------------------------------------------------------

// Block of one Jacobian entry in the table of one FIML parameter (32 bytes);
// the pass adds the sub-tasks' blocks of the second-derivative terms.
struct FitEqBlock {
  int32_t entry;        // Jacobian entry index
  int32_t* aux;
  int32_t fill;
  uint64_t* items;
};
static_assert(sizeof(FitEqBlock) == 32);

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
  double* store;        // values of the nodes the stack has reached, width doubles each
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
  // The screen left the current row out for a value it lacks or cannot use
  // (not for its weight): the fit gives that row no residual.
  uint8_t dropped;
  int64_t prevmissing;  // missing count at the end of the previous pass
  double* multiplier;   // bound weight multiplier, or null
  void** states;        // saved program states, one per draw, or null
  double* drawsums;     // one per averaged value
  double** values;      // the instance's value list; averaged values from the context's first index
  uint32_t drawrestart;
  uint32_t quadrature;  // set by the random-effects quadrature loop
  int64_t walkused;     // rows the quadrature loop's current walk used, counted here
                        // (not in the cursor) and added to the cursor at its end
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
  // The place of the first overflow the task loop's program noted in the
  // last pass (observation 0: none), for the pass's report; fpfault: the
  // place is of a built-in function's division by zero or invalid operation
  // (no overflow noted).
  int32_t fpline;
  int64_t fpobs;
  uint8_t fpfault;
  // Under MISSING=PAIRWISE in an instrumental stage: per equation, the
  // weighted instrument cross-products of the rows that dropped it (packed,
  // `dropstride` doubles an equation), so that its own Z'Z is the whole
  // one less these.
  double* dropzz;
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
  // Per worker: the sub-tasks' `dropzz` summed by the pass end (equations x
  // `dropstride` doubles each), and the instruments they were made for.
  double* dropzzsum;
  uint8_t* dropready;   // per worker: its last pass formed them
  int64_t dropstride;
  int32_t dropinst;
  // Per worker: a copy of `dropzzsum` taken with the cross-products that the
  // sweep of instruments of each equation keeps (so that a sweep after a
  // later pass finds the sums of the same pass), and whether it holds them.
  double* dropkept;
  uint8_t* dropkeptok;
};

// Whether a pass in `mode` gathers the instrument cross-products of the rows
// that dropped an equation: the cross-product passes of an instrumental
// stage under MISSING=PAIRWISE (the grid's among them), not an auxiliary
// test's.
bool fitdropzzpass(const OmbThreadCtx* ctx, uint32_t mode);

// Whether the screen dropped equation e from the sub-task's observation
// under MISSING=PAIRWISE (its residual and derivative columns zeroed, the
// observation kept for the other equations).
inline bool fiteqdropped(const OmbSubTask* sub, int32_t e) {
  return sub->ctx->model->runopts->pereqmissing != 0 && sub->eqbytes != nullptr && sub->eqbytes[e] == '1';
}

// The auxiliary pass of fitcentredpass: its sums, the leading equation-count
// words of the cross-products, are block sums like the stage's own.
inline constexpr uint8_t kFitAuxCentred = 2;
// The auxiliary regression of the heteroscedasticity tests: its sums, the
// leading testcount words of the cross-products, are block sums too.
inline constexpr uint8_t kFitAuxHetero = 3;
// The first-stage regressions of the instrumental stages: the leading
// testcount words of the cross-products, block sums too.
inline constexpr uint8_t kFitAuxFirstStage = 4;

// Program symbol kinds (methods 120/121).
inline constexpr int64_t kKindNone = 0;
inline constexpr int64_t kKindModelVar = 10;
inline constexpr int64_t kKindParm = 20;
inline constexpr int64_t kKindChecked = 30;

// ---------------------------------------------------------------------------
// Coordinate pattern of a sparse derivative (the layout that program method
// 21 fills and that the linear solver objects analyse): rows, columns and
// entries as program lists, then per-entry row and column indices and the
// counts per row and per column.  112 bytes.
// ---------------------------------------------------------------------------
struct FitPattern {
  FitSymList rows;      // 0: functions
  FitSymList cols;      // 24: variables
  FitSymList entries;   // 48: one derivative symbol per entry; count = entry count
  uint32_t* rowindex;   // 72
  uint32_t* colindex;   // 80
  uint32_t* rowcounts;  // 88
  uint32_t* colcounts;  // 96
  ZvPool* pool;         // 104
};
static_assert(sizeof(FitPattern) == 112);

// Second-derivative record of a problem: the pairs (i, j) of its entries over
// its nvars variables.
struct FitHessRec {
  int32_t nvars;
  int32_t nentries;
  int32_t* first;   // i of each entry
  int32_t* second;  // j of each entry
  // Second derivatives from the program: each entry is the derivative of
  // residual rows[k] in vars[first[k]] and vars[second[k]] (first >= second,
  // one entry per pair), whose value every task writes the address of into
  // slots[sub-task][k].
  ZvSymbol** vars = nullptr;
  ZvSymbol** rows = nullptr;
  double*** slots = nullptr;
  // The main problem's equation of each entry's residual (-1: none), set
  // once the problem's equations are settled.
  int32_t* eqs = nullptr;
};

// Regressor set of one equation and its test's result.
struct FstHeteroSet {
  FstHeteroSet* next;
  ZvSymbol* eqsym;
  int32_t eqindex;
  FitSymList vars;
  double statistic;             // n R^2 of the auxiliary regression, or the missing value
  uint32_t df;                  // independent auxiliary regressors less one
  // The equation's index in the problem the test ran on, or -1 when it is
  // none of that problem's equations (the moment of a variance equation):
  // such a set is no test and has no row.
  int32_t tested;
};

// Test record: one per HETERO request, listed on the context.
struct FstHeteroSpec {
  FstHeteroSpec* next;
  ZvSymList* vars;              // the request's list (the same record)
  FstHeteroSet* sets;
};
static_assert(sizeof(FstHeteroSpec) == 24);

// Model-size counters: nine i32 words reached through the run options.
enum FitSizeWord : int32_t {
  kSizeEqArrays = 1,   // per-equation counts, start arrays, per-equation moment matrices
  kSizeEntryMaps = 2,  // entry maps, entry value arrays, 'P'/'h' matrices
  kSizeResid = 3,      // residual-size matrices of the context
  kSizeGmm = 4,        // GMM weight and lag arrays
  kSizeVectors = 5,    // name arrays, index maps, column vectors and other vectors
  kSizeSolver = 6,     // the linear solvers' storage
};

}  // namespace omb
