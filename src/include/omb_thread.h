// Library-internal records of the parallel work: the thread context of an
// estimation worker, its sub-tasks, the per-block accumulators and the part
// threads.  Their layout is the library's own; the estimation engine appends
// its fields after the ones the frame reads here.  One binding offset: the
// accumulator's missing-observation count at byte 16.
#pragma once

#include <cstddef>
#include <cstdint>

namespace omb {

struct OmbModel;
struct OmbSubTask;
struct FitThreadAcc;
struct OmbPartThread;
struct ZvSymbol;
struct RfxRecord;
struct SpsLinSolver;
struct DlaPackInv;
struct FstHeteroSpec;
struct FstStmt;
struct OptMethods;
struct OptEvaluator;
struct OptRfxCalls;
struct OptStatCalls;

// Program list: {count, symbols, capacity}, made and grown by the program.
struct FitSymList {
  uint32_t count;
  uint32_t aux;
  ZvSymbol** items;
  uint64_t capacity;
};
static_assert(sizeof(FitSymList) == 24);

// One parameter entry of an equation.
struct FitEntry {
  ZvSymbol* parm;
  ZvSymbol* deriv;
  int32_t index;    // parameter position in the problem
  int32_t column;   // cross-product column
};

// One parameter of a problem.
struct FitParmRec {
  void* valuerec;      // the program's value record (first f64 = current value)
  double* valueaddr;   // its slot in the first sub-task's instance
  double* gridvalues;  // several starting values, or null
  int32_t gridcount;
  int32_t startgiven;
  double start;        // start value; the estimate after a stage
  double current;
  uint8_t status;
  int32_t usecount;    // equation entries using the parameter
  double dfsum;        // -1: linearly dependent
  double stderr_, tvalue, df, nobs;
};
static_assert(sizeof(FitParmRec) == 96);

// One equation of a problem.
struct FitEqRec {
  FitEntry* entries;
  int32_t eqindex;      // -1: general form
  uint8_t general;
  int32_t lcolumn;      // column of the class-'l' derivative
  int32_t nentries;
  int32_t rescolumn;
  int32_t firstentry;   // first entry in the problem's entry maps
  double dfweight;
  double statsum;
  uint32_t statcount;
  double statsums[5];
  double statcentred;   // sum of w·(actual - mean)² by a second pass; missing when the first sums serve
  double* statvec1;
  double* statvec2;
  double statsum2;
  int64_t statcount2;
  uint8_t normal;
  uint8_t likmode;
  FitEntry* fimlentries;
  int32_t nfimlentries;
  FitEntry* varentries;
  int32_t nvarentries;
  int32_t ninst;
  int32_t* instpos;
  int32_t* entrycols;
  void* instlist;
  int32_t outpos;       // OUT= position, < 0 none
  uint8_t nodep;
  uint8_t derivedresid;
  uint8_t keepsign;
  int32_t instoffset;   // first moment of the equation's own instruments
};

// Per equation and sub-task: the targets of the program bindings.
struct FitEqWork {
  double* derivslots;   // one per entry
  double* resfn;        // residual function value
  double* resid;        // residual in use          (these five words are binding
  double* pred;         //                            targets: each holds the
  double* actual;       //                            address of the program's
  double* variance;     // FIML                       value, or null)
  double* residsym;     // "RESID."
  double* vec1;
  double* vec2;
  double outresid;      // OUT= residual
  double* fimlderivs;
  double* varderivs;
  double wsum;          // mode-'s' statistics
  int64_t scount;
  double ssum[5];
};

// The cross-products of a problem kept equation by equation: each equation's
// packed lower triangle over its own columns (the distinct columns of its
// items in increasing order, then its residual's), one after another.  A run
// whose every stage pairs the columns of an equation only with its own keeps
// them so, in room and time that grow with the equations, not their square;
// entry (i, j) of an equation's triangle is the sum the full triangle of all
// the columns holds at (cols[i], cols[j]).
struct FitEqXp {
  int64_t* offset;      // neq + 1: an equation's first number, then the total
  int32_t* colstart;    // neq + 1: an equation's first place in cols
  int32_t* cols;        // the equations' columns
  int32_t* itemlocal;   // per item: its column's place among its equation's
  // A one-equation instrumental stage's layout (ninst > 0): after the
  // equations' own triangles (which hold the projections once swept) the
  // instruments' triangle at instbase, then one row of ninst numbers per
  // place of cols, the column against each instrument.
  int32_t ninst;
  int64_t instbase;
};

// A problem: equations and parameters of one kind of objective.
struct FitProblem {
  FitSymList parms;
  FitSymList resfns;
  FitSymList vars;
  FitParmRec* parmrecs;
  FitEqRec* eqrecs;
  ZvSymbol** eqsyms;
  int32_t nparms;
  int32_t nparms1;
  int32_t ncols;
  char** colnames;
  int32_t ninst;
  int32_t rescolstart;
  char** parmnames;     // nparms + 1, the last "Residual"
  int32_t* parmmap;     // over the full problem's parameters
  int32_t* eqstart;     // per equation
  int32_t totalinst;
  void* derivstruct;
  int32_t nentries;
  int32_t* entryeq;
  int32_t* entrycol;
  int32_t* entryparm;
  void* hessrec;
  int32_t* pairmap;     // kept when the full problem copies the main one
  int32_t npairs;
  int32_t* pairinv;
  const FitEqXp* eqxp;  // the cross-products kept by equation, or null: the full triangle
};

// One problem slot of a sub-task.
struct FitParmSlot {
  double* addr;
  double value;
  double kept;
};
static_assert(sizeof(FitParmSlot) == 24);

struct FitSubProblem {
  FitParmSlot* parms;
  FitEqWork* eqwork;
  double** colvec;      // per cross-product column, the address of its value (bound per task)
  double** entryvals;   // per entry, the address of its value (bound per task)
  double* vec1;
  double* vec2;
};
static_assert(sizeof(FitSubProblem) == 48);

// The six problems of a thread context.
enum FitProblemSlot : int32_t {
  kProbMain = 0, kProbFull = 1, kProbFiml = 2, kProbVariance = 3, kProbRfxCov = 4, kProbRfx = 5
};

// Per-observation callback and per-task body of an observation pass.
using FitObsCallback = int64_t (*)(OmbModel* model, int64_t task);
// The letter an observation pass carries ('s' sums of squares, 'f' FIML, ...):
// the per-task body keeps it in the task record's mode byte, and the
// accumulation kernel does what it says.
using FitPassMode = int64_t;
using OmbPassBodyFn = int64_t (*)(OmbModel* model, FitPassMode passmode, FitObsCallback callback, int64_t task);
using OmbPassBeginFn = void (*)(void* ctx, FitObsCallback callback, FitPassMode passmode);
using OmbPassEndFn = void (*)(void* ctx);

// Method codes of a stage (OmbThreadCtx::methodcode): least squares, instrumental
// variables, FIML, a likelihood, random effects.
enum FitMethodCode : uint32_t {
  kFitCodeLs = 0, kFitCodeInst = 1, kFitCodeFiml = 3, kFitCodeLik = 4, kFitCodeRfx = 5
};

// Thread context: one per estimation worker (level 0 of the task layout).
struct OmbThreadCtx {
  OmbModel* model;
  OmbModel* model2;             // the same model
  OmbPassBeginFn passbegin;
  OmbPassBodyFn taskbody;       // per-task body of the running stage
  OmbPassEndFn passend;
  int32_t subcount;             // sub-tasks: blocks x sub-tasks per block
  OmbSubTask* subtasks;
  FitThreadAcc* accs;           // one per block
  void** doneevents;            // one-word cell: array of the sub-tasks' done events
  void* pool;                   // the context's pool
  void* outwriter;              // OUT= writer, null while a pass runs without output
  void* curproblem;
  uint32_t methodcode;          // method code of the running stage
  uint64_t groupcount;          // BY groups done by this context

  // ---- estimation fields ----
  FitProblem problems[6];       // main, full, FIML, variance model, rfx covariance, rfx
  RfxRecord* rfx;
  FitSymList mselist;           // MSE. symbols
  FitSymList instlist;
  int32_t nderivinst;
  int32_t weighted;
  int64_t cpsize;               // augmented cross-products (bytes)
  int64_t totalinst;
  int64_t phsize;               // 'P'/'h' matrices (bytes)
  int64_t ressize;              // residual cross-products and S (bytes)
  // S, its copies, inverse and root and the residuals' cross-products hold
  // each equation's own number alone (ressize: one per equation) instead of
  // the packed triangle: set for a run whose every stage weighs each
  // equation by its own variance and that prints, writes or reads no S.
  int32_t sdiagonal;
  int64_t vecsize;
  int64_t colbound;             // column bound (count)
  double* savedparms;           // estimates of the reference list (the starts of GMM)
  double* savedpmat;            // block 0's parameter matrix, kept by a stage
  const char* residtext;
  double* hessstore;
  double* eqvec;
  double* s, *scopy, *sdata, *ssaved, *resmat1, *resmat2, *sroot;
  int32_t sestimated;
  int32_t* constrrows;
  int32_t gmmblock1, gmmblock2;
  uint32_t gmmweightsize;
  double* varmodelmat;
  uint8_t* colflags;
  DlaPackInv* packinv;
  double* bread;
  int64_t breadsize;
  double* robust;
  double* robustdense;
  int64_t gridproduct;
  int32_t gridtables;
  void** gridopt;
  int32_t startpending;
  int32_t maxeqparms;
  // instrumental: 1 when the estimation uses instruments, 2 when only the
  // moment covariance of OUTV= or VDATA= does (the stages and their tables
  // are those of the fit without it), 0 otherwise
  int32_t instrumental, singleeq, iterated, gmm, likelihood, likrecord, converged, lastiter;
  int32_t shared, levcov, collinear, ssingular, vareqs, robustflag, iters, altrun, gmmlags;
  char stagename[16];
  double tolerance;
  int64_t minobs;
  int64_t obsno;
  int32_t prestep;
  int32_t maxparmname, maxeqname;
  FitSymList endolist;
  char** endonames;
  FitSymList fimldropped;
  FitSymList fimleqs;
  void* jacpattern;
  void* jacstruct;
  void* jac2struct;
  void* fimlblocks;
  int32_t* fimlblockcounts;
  int32_t* fimlrenumber;
  void* triples[3];
  int32_t ntriples;
  ZvSymbol* likparm;
  int32_t jacfailures;
  int32_t fimlcovbusy;
  // FIML with variance equations in a system: 0 the equations' errors are
  // independent (one equation), 1 the pass gathers the standardized
  // residuals' cross-products, 2 the pass forms the gradient with the
  // inverse of their correlation matrix (the block's fimlres1, its Cholesky
  // factor in fimlres2).
  int32_t varcorr;
  OptMethods* opt;
  // What the optimizers call on this context (opt/opteval.h): the stage's
  // evaluator, the statistics' and the random effects' routines, hung by the
  // stage's set-up before it makes any optimizer table.
  const OptEvaluator* opteval;
  const OptStatCalls* optstat;
  const OptRfxCalls* optrfx;
  void* subproblem;
  FstHeteroSpec* tests;
  int32_t ndraws, ncovdraws, leadoffset, leadcount;
  uint8_t gmmreeval, gmmvready, gmmprodready, graph;
  double* gmmwork;
  int64_t gmmworkcap;
  double* fullparms;
  int64_t hess1size, hess2size, hessparmsize, hesscombsize;
  int32_t* diagjac1;
  int32_t* diagjac2;
  FitSymList diagderivs;
  char vardef[8];
  uint8_t noprint;
  uint8_t evaluating;
  void* msesym;                 // this context's own MSE. binding target
  double* mseslots;             // one f64 per MSE. symbol, this context only
  void* passwork;               // observation passes' side record (FitPassCtx)

  // ---- cross-equation covariance and stage statistics ----
  double sdet;                  // determinant of S, or the standard missing value
  double strace;                // trace of S
  char* spivots;                // pivot flags of S, one per equation
  int32_t detneeded;            // the stage needs the determinant of S
  void* normwork;               // normality workspace of the residual store
  int32_t endonamelen;          // longest endogenous-variable name
  int32_t fimlcolbound;         // FIML column bound
  void* fimlparmrecs;           // per FIML parameter: equations and columns of its entries
  double* fimlwork;             // 16 x (FIML parameters + equations) bytes
  double* hessstore2;           // second 'P'/'h'-size matrix
  uint8_t* parmones;            // one '1' per main parameter and the residual
  char** momlabels;             // row labels of the moment vector
  int32_t momlabelcount;
  int32_t momlabelwidth;
  void* pinvtag;                // caller record of the packed-inverse workspaces
  int64_t pinvside;             // their order
  int64_t eqinstside;           // side of the per-equation moment matrix (0: none)

  // ---- estimation-stage fields ----
  int32_t nogridparms;          // parameters without grid values
  int32_t* gridplace;           // place value of each parameter in a grid-point index
  void* gridhostobj;            // pool of the grid tables and their optimizers
  void* optpool;                // pool of the main optimizer table and its optimizer
  int64_t gridtotals[2];        // iterations and sub-iterations of the grid runs
  double* gmmprod1;             // GMM covariance: parameter matrix x summed moments
  double* gmmprod2;             // and that product x V
  double* gmmpack;              // packed array of the parameter count
  double* vsave;                // V kept across the GMM re-evaluation
  double unitslot;              // coefficient 1 of the grid and profile records
  double zeroslot;              // value 0 of the grid records
  void* keptopt;                // optimizer kept while a pushed sub-problem is open
  void* interval;               // confidence-limit record, or null
  int32_t rundone;              // an estimation run of the variance model finished
  int32_t stopword;             // stop request of the current BY group (ombctxstop)
  int32_t matrank;              // rank of the reduced matrix of the generalised inverse
  double convstats[6];
  double* conmult;              // multipliers of the active rows
  double* conmultdiag;          // their diagonals
  char* conrowstat;             // status characters of the active rows
  double* seccov;               // covariance of the variance-model run
  void* outstate;               // what the stage output reads of the engine (made on first use)
  void* plotdata;               // residual-plot data of the last stage that plotted (OutPlotData), or null
  void* mvt;                    // multivariate t likelihood tables (FstMvt), or null
  void* likrec;                 // general likelihood: objective symbol and its derivatives (FitLikRec), or null

  // ---- TEST and ESTIMATE statements ----
  FstStmt* estrecs;             // ESTIMATE records, in statement order
  FstStmt* testrecs;            // TEST records, in statement order
  int32_t stmtnamelen;          // longest expression name of the last ESTIMATE record
  double* covbsave;             // saved copy of the covariance of the estimates
  int64_t covbsavesize;         // its byte size
  void* stmtout;                // the statements' rows as the results tables read them

  // ---- second derivatives from the program (derivative method 1) ----
  void* deriv2struct;           // order-2 structure of the main problem's derivatives (RfxPattern2), or null

  // ---- the run's starting values of the reference list, one per parameter,
  // taken before any BY group ran: every group starts from them, never from
  // the estimates another group (of this or another context) left behind
  double* groupstarts;

  // ---- the OUT= lag list: symbols written per observation beside the
  // model's variables when the method options ask for them (empty unless a
  // statement fills it)
  FitSymList laglist;
};

// The place of cell (i, j) of S (or of the residuals' cross-products) in the
// context's store: the packed lower triangle, or, where the store holds the
// diagonal alone (sdiagonal), i for i == j and -1 for a cell not kept.
inline int64_t ombsidx(const OmbThreadCtx* ctx, int64_t i, int64_t j) {
  if (ctx->sdiagonal != 0) return i == j ? i : -1;
  const int64_t hi = i > j ? i : j, lo = i > j ? j : i;
  return hi * (hi + 1) / 2 + lo;
}
// The number of doubles of an S of n equations in the context's store.
inline int64_t ombscount(const OmbThreadCtx* ctx, int64_t n) { return ctx->sdiagonal != 0 ? n : n * (n + 1) / 2; }

// One sub-task of a thread context, run by its part thread.
struct OmbSubTask {
  OmbThreadCtx* ctx;
  void* instance;               // program instance of its task
  uint32_t taskid;              // global task id
  OmbPartThread* partthread;
  void* odework;                // ODE work record, or null

  // ---- estimation fields ----
  FitSubProblem* curslot;
  FitSubProblem slots[6];
  double weight;
  double* fullparms;
  double* xpx;                  // augmented cross-products
  double* vec;
  double* sxpx;
  double* resxpx;
  double* pmat;
  double* amat;
  double** gmmlag1;
  double** gmmlag2;
  double jacscale;
  int32_t* eqcounts;
  double* eqsums;
  uint8_t* eqbytes;
  void** fimlblocks;
  SpsLinSolver* solver;
  double* likgrad;
  double* liksums;
  double** fimlvec1;            // FIML value list: per column, the address of its value (bound per task)
  double* fimlvec2;
  double* draws;
  double* leaddraws;
  double* gmm1;
  double* gmm2;
  double* hess1;
  double* hess2;
  double* hess3;
  double* robustvec;            // sandwich covariance: vector
  double* robustmat;            //   and matrix
  double* fimlwork;             // 16 x (FIML parameters + equations) bytes
  double** varderivslots;       // per FIML equation: its variance derivative slots

  // ---- estimation-stage fields ----
  double objpart;               // objective part of the variance-model pass
  uint32_t fpseen;              // floating-point conditions its body raised in the last pass
  double* weightaddr;           // bound value of the WEIGHT statement's variable, or null
  double* lagvals;              // values of the lag list: a packed triangle of its order, then one value
};

// Accumulator of one block; the block's worker reduces into it.
struct FitThreadAcc {
  OmbThreadCtx* ctx;
  int64_t used;                 // observations used
  int64_t missing;              // observations with missing values
  int64_t refused;
  int64_t refmissing;
  int64_t refcopy;
  double weighttotal;
  uint64_t result;              // OR of the part threads' results during a pass
  uint64_t resulttag;           // 3157 while a pass runs, else 0
  uint32_t passmode;
  FitObsCallback callback;

  // ---- estimation fields ----
  int32_t* eqcounts;
  double* eqsums;
  int32_t depnote;
  int32_t xpxcurrent;           // the cross-products are those of the current point
  double* fullparms;
  double* xpx;
  double* vec;
  double* sxpx;
  double* eqinstmat;
  double* eqinstaux;
  double* resxpx;
  double* pmat;
  double* amat;
  double* hess;
  double objective;
  double sconv;
  double* vmat;
  double* vcopy;
  double bandwidth;
  void** fimlblocks;
  double* likgrad;
  double gradnorm;
  double loglik;
  double* fimlres1;
  double* fimlres2;
  uint8_t* colflags;
  char* status;
  uint8_t* gmmbytes;
  DlaPackInv* packinv;
  double* hess2;                // second-order matrix
  double* hessparm;             // parameter matrix
  double* hesscomb;             // combined matrix (GMM)
  DlaPackInv* hesspinv;         // packed-inverse workspace of the second-order terms

  // ---- estimation-stage fields ----
  double msesum;                // weighted mean-square sum of the last objective
  double* restrweights;         // per parameter: restriction weight (grid: offset from the kept value)
  double rfxobjective;          // random-effects objective
  double usedf64;               // observations used by the statistics pass, as f64
  int64_t objparts;             // objective-part count of the variance-model pass
  int32_t derivwithobj;         // the objective pass accumulates derivatives too
  double* gridcur;              // grid search: current point
  double* gridbest;             // grid search: best point
  double gridbestobj;
  int64_t griditers;            // iterations of this worker's grid runs
  int64_t gridsubits;
  void* gridrow;                // grid row record for printing
  int32_t invdone;              // the instrument sweep ran on this pass's cross-products
};
static_assert(offsetof(FitThreadAcc, missing) == 16);

// Part thread of one sub-task.
struct OmbPartThread {
  OmbSubTask* subtask;
  void* wake;                   // wake event
  void* done;                   // done event
  void* exit;                   // end event of the thread
  void* thread;
  uint8_t stop;
  // Who runs the sub-task in the current pass (changed atomically): 0 open,
  // 1 its part thread, running, 2 its part thread, done, 3 the worker.
  uint8_t claim;
};
static_assert(sizeof(OmbPartThread) == 48);

// Tag word of a 64-bit word changed atomically while it is in use.
inline constexpr uint64_t kAtomicTag = 3157;

}  // namespace omb

namespace omb {

// The leading fields of a simulation job, which the frame writes before each
// run; the solving subsystem's job record begins with them.
struct SimJobHead {
  OmbModel* model;
  void* instance;      // the task's compiled-program instance
  int32_t task;        // task index = job index
  uint32_t group;      // outer index (job group), written by ombjobsplit
  int32_t outerdone;   // outer items finished so far
  int32_t firstrep;    // first inner item, written by ombjobsplit
  int32_t repcount;    // inner item count, written by ombjobsplit
};
static_assert(offsetof(SimJobHead, group) == 20 && offsetof(SimJobHead, firstrep) == 28 &&
              offsetof(SimJobHead, repcount) == 32);

// The leading fields of the solve block (model byte 64).  `jobs` holds one
// job record pointer per task.
struct SimSolveHead {
  void* jobpool;
  int32_t jobcount;
  SimJobHead** jobs;
};
static_assert(offsetof(SimSolveHead, jobs) == 16);

}  // namespace omb
