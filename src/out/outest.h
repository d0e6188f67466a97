// The tables and items of an estimation stage: ParameterEstimates and the
// TermEstimates tables with the estimate records handed to the compiled
// program, IterHistory, SolvePrintBlock and ResidSummary, the program listing
// and model summary, the stage summaries (ConfInterval, MinSummary, ConvCrit)
// and the results driver that writes them in order.
//
// What these writers read of a stage that the thread context does not carry
// itself comes from the estimation engine through `fitoutinfo` (below); the
// computations of the statistics subsystem that exist only for output are
// declared here under their own names.
#pragma once

#include <cstdint>

#include "omb_thread.h"

namespace omb {

struct OmbModel;
struct ZvSymbol;
struct ZvTable;

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// One printed row of estimates: a parameter, an ESTIMATE expression or a
// restriction.  `valueaddr` points to the estimate shown.
struct FstEstRow {
  double* valueaddr;
  double estimate;
  double stderr_;
  double tvalue;
  double df;        // double; truncated for the estimate record
  double fsrsq;     // first-stage R-square, or missing
  int32_t flag;     // 1
  int32_t pad;
};
static_assert(sizeof(FstEstRow) == 56);

// A name that replaces a row's symbol name in a TermEstimates table (an
// ESTIMATE label); an empty one leaves the symbol's name.
using OutNameOverride = char[256];

// Per-equation statistics of the last pass that ResidSummary shows.
struct OutEqInfo {
  const char* name;       // the equation's name
  const char* name2;      // name of its second row
  double modeldf;         // model degrees of freedom
  double wsum;            // sum of weights
  int32_t count;          // observations
  int32_t hasactual;      // the equation has actual values
  double wactual;         // weighted sum of the actual values (the mean once shown)
  double wactual2;        // weighted sum of their squares
  double wcentred;        // weighted sum of squares about their mean, when `centred` is 1
  int32_t centred;        // 0: that sum is wactual2 less wsum·mean²
  double sse1;            // first sum of squared errors
  double sse2;            // second sum of squared errors
  const double* dwnum;    // Durbin-Watson numerator, or null
  double dwden;           // Durbin-Watson denominator
};

// One term of a listed equation: the parameter (or variable) and the symbol
// it multiplies (a derivative symbol, class 'd', is not listed).
struct OutEqTerm {
  ZvSymbol* first;
  ZvSymbol* second;
};

// A listed equation (normalized form) or a variance equation.
struct OutListedEq {
  ZvSymbol* name;                 // the equation (for a variance equation: the one it belongs to)
  int32_t nterms;
  const OutEqTerm* terms;
  const FitSymList* instruments;  // its own instruments, or null
};

// The extra rows the engine appends to the ParameterEstimates of a stage.
struct OutAppendedRows {
  int32_t count;
  uint8_t on;             // the appended-row switch
  uint8_t excluded;       // the further exclusion flag
  const double* estimates;
  const char* status;
  const double* negvars;  // negated variances
};

// Results of one ESTIMATE statement (filled by fstestimatestmt).
struct OutEstStmt {
  const FitSymList* exprs;          // the expressions as row symbols
  const FstEstRow* rows;            // one per expression
  int32_t count;
  const OutNameOverride* labels;    // the statement's labels, or null
  const double* cov;                // covariance of the expressions (packed), or null
  uint8_t wantcov;
  uint8_t wantcorr;
};

// Kinds of test of a TEST statement.
inline constexpr uint8_t kFstTestWald = 0x80;
inline constexpr uint8_t kFstTestLR = 0x40;
inline constexpr uint8_t kFstTestLM = 0x20;

// Results of one TEST statement (filled by fstteststmts).
struct OutTestStmt {
  const char* name;                 // "Test" and its number
  int32_t namelen;
  uint8_t kinds;                    // kFstTestWald | kFstTestLR | kFstTestLM
  int32_t nrestrict;                // restrictions of the statement
  double stat[3];                   // Wald, likelihood ratio, Lagrange multiplier
  double prob[3];
  double df[3];
};

// What the estimation engine keeps about the running stage of a thread
// context for its output, beyond the thread context's own fields.
struct FitOutInfo {
  // ---- equations
  int32_t neqinfo;
  OutEqInfo* eqinfo;                 // neqinfo records (ResidSummary stores the mean back)
  uint8_t eqlabels;                  // the thread context has equation labels
  char* const* eqnames;              // equation names (S matrix items)
  int32_t nlisted;
  const OutListedEq* listed;
  int32_t nvariance;
  const OutListedEq* variance;
  const FitSymList* fimlnames;       // FIML name list, or null
  const FitSymList* odelists[2];     // the ODE model's two symbol lists, or null
  const FitSymList* instruments;     // the instrument list, or null
  uint8_t pereqinst;                 // instruments given per equation

  // ---- parameters
  int32_t rowsshown;                 // rows of the current list shown
  const int32_t* indexmap;           // optimizer parameter index -> row, or null (identity)
  int32_t labelwidth;                // width of the parameter labels, 0 for none
  int32_t maxconname;                // longest constraint name (raised by ParameterEstimates)
  OutAppendedRows appended;
  const double* covb;                // covariance of the estimates (packed, order = parameter count)
  const double* hessian;             // Hessian (packed, order = parameter count)
  uint8_t externalopt;               // the context holds an external optimizer's problem object

  // ---- observations
  double usedtotal;                  // the double total kept beside the used count
  double nusedadj;                   // mean used count per equation (per-equation missing values)

  // ---- iterations and convergence
  int32_t iters[2];                  // two iteration counters
  int32_t subiters[2];               // two sub-iteration counters
  uint8_t intervalflag;              // profile-likelihood intervals enabled
  double dfparmsum;                  // sum of the equations' degrees-of-freedom parameter counts
  int32_t ninst;                     // instrument count
  int32_t stepcount;                 // the adapter's step count
  char optletter;                    // the built-in optimizer's method letter ('M' Marquardt)
  double measures[4];                // its four convergence measures
  int32_t measureparm[2];            // parameter index of the second and third, < 0 none
  double accmeasure;                 // the measure kept by the first accumulator
  uint8_t furtherflag;               // show the further measure
  double furthermeasure;
  double marquardt;                  // Marquardt parameter of the step record
  double rfxloglik;                  // random-effects log-likelihood

  // ---- statements (filled by fstestimatestmt and fstteststmts)
  int32_t nestimates;
  const OutEstStmt* estimates;
  int32_t ntests;
  const OutTestStmt* tests;
};

// The engine's output information of the running stage of `ctx`, or null
// (reported) when the engine keeps none.  The writers store back what the
// record says they do (the means of ResidSummary, the longest restriction
// name); they run on the thread context's own thread.
FitOutInfo* fitoutinfo(const OmbThreadCtx* ctx);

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
// that the engine gives through `fititerslot` (-1: the thread context's).
void outiterhist(OmbThreadCtx* ctx);
// Slot of the IterHistory record of ctx (block -1) or of the accumulator of
// a block; null when the engine keeps none.
OutIterRec** fititerslot(OmbThreadCtx* ctx, int32_t block);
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

// One entry of an interval list.
struct FstCiEntry {
  const char* name;
  int32_t namelen;
  double upper;
  double lower;
  double estimate;
  double stderr_;
  double* valueaddr;
};
// Interval list made by the profile-likelihood intervals.
struct FstCiList {
  int32_t count;
  void* work;
  double alpha;
  FstCiEntry* entries;
};

void outconfint(OmbThreadCtx* ctx, const char* label, int32_t number, const FstCiList* list, uint32_t title);
void outminsummary(OmbThreadCtx* ctx, const char* label);
void outconvcrit(OmbThreadCtx* ctx, const char* label);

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
