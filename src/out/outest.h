// The tables and items of an estimation stage: ParameterEstimates and the
// TermEstimates tables with the estimate records handed to the compiled
// program, IterHistory, SolvePrintBlock and ResidSummary, the program listing
// and model summary, the stage summaries (ConfInterval, MinSummary, ConvCrit)
// and the results driver that writes them in order.
//
// What these writers read of a stage that the thread context does not carry
// itself comes through `fstoutinfo` (fitstat/fitstat.h); the records are in
// outrecords.h.  The computations of the
// statistics subsystem that exist only for output are declared here under
// their own names.
#pragma once

#include <cstdint>

#include "fit/fitcalls.h"
#include "fitstat/fitstat.h"
#include "omb_thread.h"
#include "fitstat/outrecords.h"

namespace omb {

struct OmbModel;
struct ZvSymbol;
struct ZvTable;

// ---------------------------------------------------------------------------
// ParameterEstimates, TermEstimates, estimate records, stage labels
// ---------------------------------------------------------------------------

inline constexpr uint32_t kOutMsgParameter = 0x863fca04u;
inline constexpr uint32_t kOutMsgTerm = 0x863fc9e8u;
inline constexpr uint32_t kOutMsgEstimate = 0x863fca05u;
inline constexpr uint32_t kOutMsgStdErr = 0x863fca00u;
inline constexpr uint32_t kOutMsgTValue = 0x863fca02u;
inline constexpr uint32_t kOutMsgProbT = 0x863fca01u;
inline constexpr uint32_t kOutMsgFsRSq = 0x863fca03u;
inline constexpr uint32_t kOutMsgLabel = 0x863fca0au;
inline constexpr uint32_t kOutMsgDF = 0x863fca9cu;
inline constexpr uint32_t kOutMsgNegConVar = 0x863fcaabu;  // warning: negative restriction variance

// Prints the estimates of a stage (position 0: ParameterEstimates, with one
// row per restriction of the optimizer appended) or of the k-th ESTIMATE
// statement (position k: "TermEstimates" k - 1), and hands the compiled
// program a 48-byte estimate record for every row's symbol.  list: the row
// symbols; rows, status: count rows and their status characters ('1' free,
// others held: .B); overrides: null or one name per row.  The caller's arrays
// are not changed.  Runs on the thread context's thread.
void outparmest(OmbThreadCtx* ctx, const FitSymList* list, const FstEstRow* rows, const char* status,
                int32_t count, int32_t position, const char* label, const OutNameOverride* overrides);

// Hands the compiled program the estimate records of the current parameter
// list without printing (p-values missing).
void outparmrecords(OmbThreadCtx* ctx, const char* label);

// Appends a stage label to the model's list when ctx works on group 0 and
// returns its index; otherwise returns the group number.  At most 13 labels
// are kept.
int32_t outstagelabel(OmbThreadCtx* ctx, const char* label);

// The current parameter list of ctx (its running problem).
const FitProblem* outcurproblem(const OmbThreadCtx* ctx);

// ---------------------------------------------------------------------------
// IterHistory, SolvePrintBlock, ResidSummary
// ---------------------------------------------------------------------------

// Record of an iteration table: the table and the slots of one row.
struct OutIterRec {
  ZvTable* table;
  char16_t method[10];   // up to 9 characters and a terminator
  int32_t iteration;
  double observations;
  double objective;
  int32_t nparms;
  double* parms;         // nparms values
};

inline constexpr int32_t kOutIterMethodChars = 9;

// The grid search's IterHistory table of ctx ("IterHistory GRID g", columns
// EstType, Iteration, Objective and one per parameter of the current list)
// and its working table "temp".  Both hold the container lock while they
// declare.  Null when the pool is exhausted.
OutIterRec* outitertable(OmbThreadCtx* ctx);
OutIterRec* outitertemp(OmbThreadCtx* ctx, int64_t ignored);
// Creates IterHistory and one "temp" per block; the records go to the slots
// that `fstiterslot` gives (-1: the thread context's).
void outiterhist(OmbThreadCtx* ctx);
// One row of a grid worker: method "GRID", iteration 0, the used count, the
// objective and the parameter values.
void outiterrow(OutIterRec* rec, double observations, double objective, const double* parms);

// The row slots of a solve job's SolvePrintBlock table.
struct OutSolveRow {
  int32_t rep;
  int32_t lag;
  int32_t obs;
  int32_t iter;
  double* values;   // one per solved variable
};

// A solve job as the SolvePrintBlock table sees it.
struct OutSolveJob {
  OmbModel* model;
  int32_t outer;            // outer and inner job numbers
  int32_t inner;
  int32_t nvars;            // solved variables
  ZvSymbol* const* vars;
  const double* const* solved;  // address of each solved value
  int32_t replicate;        // current replicate
  int32_t iterations;       // iteration count
  const OmbTaskRec* task;   // the job's task record
  ZvTable* table;           // made by outsolvetable
  OutSolveRow* row;
};
inline constexpr uint32_t kOutMsgRep = 0x863fcb1eu;
inline constexpr uint32_t kOutMsgLag = 0x863fcb1fu;
inline constexpr uint32_t kOutMsgObs = 0x863fc904u;
inline constexpr uint32_t kOutMsgIter = 0x863fc905u;
inline constexpr uint32_t kOutMsgSolved = 0x863fcc04u;

// Creates the job's SolvePrintBlock table when the solve options ask for the
// solution to be printed ("SolvePrintBlock a b", column group "Solution").
void outsolvetable(OutSolveJob* job);
// Emits the current observation's row of that table.
void outsolverow(OutSolveJob* job);

inline constexpr uint32_t kOutMsgRsEquation = 0x863fc9f7u;
inline constexpr uint32_t kOutMsgRsModelDF = 0x863fc9f5u;
inline constexpr uint32_t kOutMsgRsErrorDF = 0x863fc9f8u;
inline constexpr uint32_t kOutMsgRsSS = 0x863fc9f9u;
inline constexpr uint32_t kOutMsgRsMS = 0x863fc9fau;
inline constexpr uint32_t kOutMsgRsRMSE = 0x863fc9fbu;
inline constexpr uint32_t kOutMsgRsRSquare = 0x863fc9fcu;
inline constexpr uint32_t kOutMsgRsAdjRSq = 0x863fc9fdu;
inline constexpr uint32_t kOutMsgRsDurbin = 0x863fc9feu;

// Prints ResidSummary for the stage of ctx (nothing for random effects).
void outresidsummary(OmbThreadCtx* ctx, const char* qualifier);
// The same from explicit per-equation statistics (the mean is stored back
// into each record's wactual).
void outresidsummaryeqs(OmbThreadCtx* ctx, const char* qualifier, OutEqInfo* eqs, int32_t neq,
                        uint8_t eqlabels);

// ---------------------------------------------------------------------------
// Program listing and model summary
// ---------------------------------------------------------------------------

// ModSummary and ModVars items and, when asked for, the ProgList table.
// 0, or the error status when the error flag is up after the items.
int64_t outproglist(OmbModel* model);

// ---------------------------------------------------------------------------
// Stage summaries
// ---------------------------------------------------------------------------

void outconfint(OmbThreadCtx* ctx, const char* label, int32_t number, const FstCiList* list, uint32_t title);
void outminsummary(OmbThreadCtx* ctx, const char* label);
void outconvcrit(OmbThreadCtx* ctx, const char* label);
void outconvstatus(OmbThreadCtx* ctx, const char* name);

// ---------------------------------------------------------------------------
// Diagnostic tables
// ---------------------------------------------------------------------------

// CollinDiagnostics of the stage of ctx: the collinearity diagnostics of the
// first accumulator's cross-product block of the current parameters (no
// centring), one row per eigenvalue, largest first, with its condition index
// and one variance-decomposition proportion per parameter.
void outcollin(OmbThreadCtx* ctx, const char* qualifier);
// HeteroTest: `rows` results (equations x requests), `perequation` requests;
// rows by equation, then by request, the equation named in its first row,
// with the chi-square p-value of each statistic.
void outheterotest(OmbThreadCtx* ctx, int32_t rows, int32_t perequation, const char* qualifier);
// NormalityTest: one row per equation (Shapiro-Wilk W up to 2000
// observations, Kolmogorov D above), then the three system rows.
void outnormtest(OmbThreadCtx* ctx, const char* qualifier);

// ---------------------------------------------------------------------------
// End of a run
// ---------------------------------------------------------------------------

// With the thread-details flag: the Multithreading table (path
// "Multithreading  -1"), one row per level of the task layout (three in
// estimation, two in solving) with its count and share.
void outmtconfig(OmbModel* model);
// With the performance flag: the PerformanceSummary item (number -1) with the
// number of tasks and the totals of the five run timers in seconds.
void outperfsummary(OmbModel* model);
// Both, in that order.
void outperftables(OmbModel* model);

// The output of a solve run, after all its jobs: per outer item the
// SimulationSolution table (when the solution is printed; path
// "SimulationSolution  j", its SolvePrintBlock tables attached in job order)
// and the SimulationSummary item, then the two writers above.
void outsolve(OmbModel* model);
// The SimulationSummary item of outer item j (none with the no-summary
// flag): the variables solved, the replications and their seed, the lead-in,
// the Newton steps (with the details flag), the method, and the iteration
// counts of the item's statistics row.
void outsimsummary(OmbModel* model, int32_t j);

// ---------------------------------------------------------------------------
// Estimation results driver
// ---------------------------------------------------------------------------

// Contents of a matrix item: a packed copy with one scratch row, its order,
// row and column names, kind 7.
struct OutItemMatrix {
  double* packed;        // (n + 1)(n + 2)/2 doubles, the first n(n + 1)/2 the matrix
  int32_t n;
  int32_t pad;
  char* const* names;
  int32_t kind;          // 7
  int32_t pad2;
};
inline constexpr int32_t kOutMatrixKind = 7;

// Adds a matrix item (number: the group of ctx; second key: the label) whose
// list name holds the text of message `title`; with `corr` the copy is turned
// into correlations.  Null when the pool is exhausted or the item exists.
OutItemList* outmatrixitem(OmbThreadCtx* ctx, const char16_t* name, const char* label, uint32_t title,
                           const double* packed, int32_t n, char* const* names, bool corr);
// Turns a packed covariance of order n, stored with one scratch row after it,
// into correlations in place: a zero variance gives 0 in its row and column, a
// missing one missing values, and the diagonal is 1 elsewhere.
void outcorrelate(double* packed, int32_t n);

// Everything a converged stage shows, in order, under the container lock.
void outestimate(OmbThreadCtx* ctx, const char* label);

}  // namespace omb
