// Estimation statistics: the method sequencer and the stage reset, the
// cross-equation covariance S (SDATA=, VARDEF=) with its inverse, the
// instrument sweeps and standard errors, the objective's gradient and
// Hessian from cross-products, the ESTDATA= reader, the residual store with
// its UTILITY files, and the parameter-list services of the callback table.
//
// Problems of a thread context as the statistics code names them: the
// least-squares list is the main problem, the GMM list (also the reference
// list of starting values) the full problem, the likelihood list the FIML
// problem, and the random-effects list the random-effects problem.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fit/fiteval.h"
#include "fitstat/fstsscp.h"
#include "omb_stmt.h"
#include "omb_thread.h"
#include "opt/opteval.h"
#include "opt/optwrap.h"

namespace omb {

struct OmbModel;
struct OmbRunOptions;
struct ZvProgram;
struct ZvSymList;
struct ZvPool;
struct ZvSibling;
struct ZvMessages;
struct OmbDataDesc;
struct FstEstRow;
struct OptCore;
struct FitPattern;
struct FitOutInfo;
struct OutIterRec;

// ---------------------------------------------------------------------------
// Message numbers
// ---------------------------------------------------------------------------
inline constexpr uint32_t kFstMsgSurNoOls = 0x863fc8d0u;      // note: SUR from S of the identity
inline constexpr uint32_t kFstMsgPerEqOff = 0x863fca78u;      // note, %hs: method
inline constexpr uint32_t kFstMsgNo2sls = 0x863fcb06u;        // warning
inline constexpr uint32_t kFstMsgRfxMethod = 0x863fcd19u;     // error
inline constexpr uint32_t kFstMsgGenInverse = 0x863fcd14u;    // warning
inline constexpr uint32_t kFstMsgNoVariable = 0x863fc817u;    // %hs data set, %hs variable
inline constexpr uint32_t kFstMsgNotCharacter = 0x863fc9c1u;  // %hs variable, %hs data set
inline constexpr uint32_t kFstMsgNotNumeric = 0x863fc9c0u;    // %hs variable, %hs data set
inline constexpr uint32_t kFstMsgByIgnored = 0x863fcc08u;     // %hs data set
inline constexpr uint32_t kFstMsgSOutside = 0x863fcd8au;      // warning, %hs equation outside the list
inline constexpr uint32_t kFstMsgSHuge = 0x863fc982u;         // error
inline constexpr uint32_t kFstMsgInstDropped = 0x863fc856u;   // note, %hs instrument
inline constexpr uint32_t kFstMsgMomentDropped = 0x863fca2fu; // note, %hs moment label
inline constexpr uint32_t kFstMsgVSingular = 0x863fc983u;     // error, %d moments, %d rank, %lld observations
inline constexpr uint32_t kFstMsgNoEstRows = 0x863fcc0au;     // warning
inline constexpr uint32_t kFstMsgNormOpen = 0x863fca87u;      // error

// Starting value of a parameter whose value is missing.
inline constexpr double kFstDefaultStart = 0.0001;

// ---------------------------------------------------------------------------
// Shared words of the run options.  Every thread context runs its own
// sequence on its own thread, so the note and warning counters and the
// per-equation missing-value byte are only touched atomically; the stop
// request of a group is the context's own (ombctxstop, frame/model.h).
// ---------------------------------------------------------------------------
void fstaddnote(OmbRunOptions* runopts);
void fstaddwarning(OmbRunOptions* runopts);
// Switches the per-equation missing-value byte off; true for the one caller
// that found it on (so its note is issued once per run).
bool fstpereqoff(OmbRunOptions* runopts);

// ---------------------------------------------------------------------------
// Parameter lists and callback slots 39 to 44
// ---------------------------------------------------------------------------

// Makes `problem` (one of the context's problems) current and points every
// sub-task's current parameter slot at the sub-task's own slot `slot`.
void fstbindparmlist(OmbThreadCtx* ctx, FitProblem* problem, int32_t slot);

// Callback slots, each answering from the model's first thread context (null
// without one): 39 and 44 the current problem, 40 the address of the
// instrument count, 41 the full problem (its first word is the parameter
// count), 42 the main problem's equation-record count, 43 its equation count.
void* fstcbparmlist(OmbModel* model);
void* fstcbninst(OmbModel* model);
void* fstcbnparms(OmbModel* model);
void* fstcbneqrecs(OmbModel* model);
void* fstcbneqs(OmbModel* model);

// Equations kept with their "ACTUAL." and "RESID." (or "NRESID.") symbols.
// Four parallel compact lists: equation k of the result is the k-th kept one.
struct FstResidSyms {
  int32_t count;
  ZvSymList* actual;     // "ACTUAL." symbols
  ZvSymList* vars;       // equation variables
  ZvSymList* resid;      // residual symbols
  int32_t* position;     // index of the equation in the input list
};

// Pairs every equation variable with its symbols (see FstResidSyms).  An
// equation is kept when both symbols exist, the program accepts the actual
// one (method 131) and the variable is not a differential-equation variable
// (flag 0x10 of its second flag byte); the residual symbol of such a variable
// gets mark 0x04 of its second flag byte.  The three lists come from the
// program (method 111), the positions from `pool`.  Marks 0x04 of the given
// residual symbols are cleared first.  Nothing more is done once the run's
// error flag is up.
void fstresidsymbols(OmbModel* model, FstResidSyms* out, int32_t nresid, ZvSymbol* const* resid, int32_t nvars,
                     ZvSymbol* const* vars, ZvPool* pool);

// A derivative structure: equations by variables, with the derivative symbol
// of each entry.
struct FstDerivStruct {
  int32_t neqs;
  ZvSymbol** eqs;
  int32_t nvars;
  ZvSymbol** vars;
  int32_t nentries;
  ZvSymList* derivs;     // program list of the entries' derivative symbols
  int32_t* rows;         // equation index of each entry
  int32_t* cols;         // variable index of each entry
  int32_t* rowcounts;    // entries per equation
  int32_t* colcounts;    // entries per variable
};

// Cuts out of `whole` the entries whose equation and variable are among the
// equations and variables that `sub` already names.  0, or 1 when an
// allocation failed.  Uses mark 0x20 of the variables' second flag byte and
// their scratch word; clears the marks before returning.
int32_t fstsubjacobian(const FstDerivStruct* whole, FstDerivStruct* sub, ZvPool* pool, ZvProgram* program);

// ---------------------------------------------------------------------------
// Cross-equation covariance S
// ---------------------------------------------------------------------------

// The SDATA= record, hung on the SDATA= data description.
struct FstCovS {
  uint32_t dimension;     // equations found in SDATA=
  double* s;              // packed, in the order of the found equations; null for the identity record
  double* stddev;         // per-equation standard deviations, or null
  uint32_t* rowmap;       // S row -> equation index
  uint32_t* colmap;       // equation index -> S row, 0xFFFFFFFF when none
  uint32_t namepos, namewidth;
  uint32_t typepos, typewidth;
  double* asym;           // asymmetry factors, or null
  uint32_t neqs;          // length of the equation list the reader was given
  char** names;           // equation name of each S row (for messages), or null
  int32_t outsidewarned;  // an S row outside an equation list was reported
};

// Reads SDATA= for the given equations (names with their lengths) and hangs
// the record on the SDATA= description.  Fatal input raises the error flag.
void fstreadsdata(OmbModel* model, int32_t neqs, const char* const* names, const uint16_t* lengths);

// Whether the packed lower factor l of order n reproduces the packed matrix
// s (l l' = s within 1e-9 of s's largest diagonal): false when s was not
// positive semidefinite (or holds missing values).
bool fstfactorholds(const double* l, const double* s, int32_t n);

// The SDATA= record of the model: the record hung on data description 3, or null.
FstCovS* fstsrecord(OmbModel* model);
int32_t fstsdim(OmbModel* model);
uint32_t* fstsrowmap(OmbModel* model);
uint32_t* fstscolmap(OmbModel* model);
double* fstsmatrix(OmbModel* model);
double* fstsvector(OmbModel* model);
double* fstsscale(OmbModel* model);

// An identity record for solving without SDATA=: dimension = the solve
// options' equation count (the solve block's when the options name none),
// both maps the identity, no S; hung on a new SDATA= description of the model.
void fstsidentity(OmbModel* model);

// One error-distribution record of the run options (the array at
// `errorspecs`, `errorspeccount` records).
struct FstErrorSpec {
  int32_t neqs;
  int32_t* eqindex;       // equation index of each of its equations
  double* variance;       // per-equation variance parameter
  uint32_t* desc;         // distribution descriptor; word 2 is the distribution code
};
// Hands per-equation values (standard deviations) to the error-distribution
// records: codes 0, 1 and 25 take the value of their equation (0.0 becomes
// 1.0), other codes 1.0.
void fstsetdistvar(OmbRunOptions* runopts, const double* values);

// Fills `out` (packed, order = the current problem's equation count m):
// 'i' the identity, 'd' from SDATA= (identity rows for equations without a
// column), 'f' from the calling worker's residual cross-products under the
// VARDEF= divisors, with the S-convergence measure against the starting copy.
// Other modes do nothing.
void fstsestimate(OmbThreadCtx* ctx, int32_t mode, double* out);

// Inverts S in place (full, or only its diagonal when `diagonal` is set),
// writing the context's determinant, singular flag and pivot flags.  The
// fourth word is accepted for the stage's callers and not used.
void fstsinverse(OmbThreadCtx* ctx, double* s, uint32_t diagonal, uint32_t flag);
// The same with the outputs given; `ws` supplies the sweep and its pivot flags.
void fstsinverseto(OmbThreadCtx* ctx, double* s, int32_t diagonal, int32_t unused, double* det, uint32_t* singular,
                   DlaPackInv* ws, char* pivots);

// ---------------------------------------------------------------------------
// ESTDATA=
// ---------------------------------------------------------------------------

// One parameter that has a column in ESTDATA=.
struct FstEstColumn {
  ZvSymbol* symbol;
  uint32_t position;      // byte offset of the column in the record
  FstEstColumn* next;
};

// The ESTDATA= record, hung on the ESTDATA= description.
struct FstEstData {
  uint32_t count;         // parameters with a column
  uint32_t* map;          // k-th found column -> index of its parameter in the list
  double* covariance;     // packed over the list, its lower Cholesky factor after reading; null without _NAME_
  uint32_t namepos, namewidth;
  uint32_t typepos, typewidth;
  FstEstColumn* columns;  // in parameter order
};

// Reads ESTDATA= once per run: for estimation the values become the default
// starting values of the reference list of the first thread context; for
// solving they are written into every solve job's program.  Errors raise the
// run's error flag.
void fstreadestdata(OmbModel* model);
uint32_t fstestdatacount(OmbModel* model);
double* fstestdatacov(OmbModel* model);
uint32_t* fstestdataindex(OmbModel* model);

// ---------------------------------------------------------------------------
// Instrument sweeps and standard errors
// ---------------------------------------------------------------------------

// Sweeps the instrument block of the calling worker's cross-products (method
// code 1 only; once per pass with common instruments) and names dropped
// instruments once per stage.
void fstcovparms(OmbThreadCtx* ctx);
// Sweeps the leading k rows of packed `a` (order m) with the calling worker's
// workspace and keeps its m pivot flags as the instrument pivot flags.
void fstinvthread(OmbThreadCtx* ctx, double* a, int32_t m, int32_t k);
// The instrument blocks s_ij Z_i'Z_j of the equations' own instruments,
// weighted by S (only the diagonal blocks for single-equation stages): block
// (i, j) of the packed w starts at rows instoff[i], instoff[j]; zz holds the
// cross-products at the instruments' row positions.  `drops`, when given,
// holds per equation (`dropstride` doubles each, packed over the instruments'
// row positions) the cross-products of the rows that dropped it, taken off
// its diagonal block so that it is formed over the equation's own rows.
void fstinstblocks(const OmbThreadCtx* ctx, const FitProblem* p, const double* s, const double* zz,
                   const int64_t* instoff, double* w, const double* drops = nullptr, int64_t dropstride = 0);
// Under MISSING=PAIRWISE in a single-equation stage with instruments of each
// equation: the calling worker's cross-products of the rows that dropped each
// equation, of the pass whose sums the equation-specific sweep keeps (null
// when there are none); their stride per equation in *stride.
const double* fstowndrops(OmbThreadCtx* ctx, int64_t* stride);
// Builds the calling worker's GMM augmented matrix (V, then a row per GMM
// parameter and the residuals' row against the moments) from its saved copy
// and the instrument cross-products.
void fitcovassemble(OmbThreadCtx* ctx);
// The GMM stage's sweep of the moment block (part of fstcovparms) and the
// bordered H read off the swept matrix (part of fstassemblegh).
void fstgmmsweep(OmbThreadCtx* ctx);
void fstgmmassemble(OmbThreadCtx* ctx, double* h, double* hcopy, int64_t hbytes);
// Checks the moment covariance V the stage has just estimated (block 0):
// with at least as many independent moments as observations used, V is the
// cross-product of the observations' own moment vectors and the GMM
// objective no longer measures the fit (an iterated V makes it constant).
// Reports the error and raises the error flag; returns 1 then, else 0.
int32_t fstgmmvcheck(OmbThreadCtx* ctx);
// Applies the VARDEF= divisors to the calling worker's moment covariance V.
void ombvardefscale(OmbThreadCtx* ctx);
// The VARDEF= divisor of equation e's variance, its parameters counting dfp:
// over the observations the worker used and their weight total, under
// MISSING=PAIRWISE those the equation kept; *nobs (when given) gets that count.
double fsteqvardef(const OmbThreadCtx* ctx, const FitThreadAcc* acc, int32_t e, double dfp, double* nobs = nullptr);
// Entry i of the GMM list's parameter-position table.
int32_t fitparmpos(OmbThreadCtx* ctx, int32_t i);
// Keeps the given S for the equation-specific instrument sweep.
void fstsaveparms(OmbThreadCtx* ctx, double* s);
// The standard errors and t values of the current problem from the calling
// worker's result matrix (also after the variance-model run of a back end).
void fststderr(OmbThreadCtx* ctx);
// What the optimizers call of the statistics (OmbThreadCtx::optstat): the
// standard errors above and the rows of a TEST record pushed as the
// optimizer's sub-problem.
const OptStatCalls* fstoptcalls();

// ---------------------------------------------------------------------------
// Objective, gradient and Hessian from cross-products
// ---------------------------------------------------------------------------

// Builds the bordered packed matrix (Hessian approximation, gradient in row P,
// objective at (P, P)) of the calling worker from its swept cross-products.
void fstassemblegh(OmbThreadCtx* ctx);
// The same on explicit arguments.  weights: one weight address per derivative
// entry of the problem (null: every entry weighs 1.0).  x: the cross-products
// (order = the problem's column count).
void fstassembleghto(OmbThreadCtx* ctx, const FitProblem* problem, uint32_t code, double* h, double* hcopy,
                     int64_t hbytes, double* const* weights, const double* x);

// ---------------------------------------------------------------------------
// Residual store of the normality tests
// ---------------------------------------------------------------------------
struct FstNormWork;

// One sub-task's store: its residual vectors go to its own UTILITY file, one
// record of p + 2 doubles (e, w and the observation number) per observation.
// The sums of the tests are formed from the merged file in observation order,
// not from the stores, whose split of the rows follows the task layout.
struct FstResidStore {
  FstNormWork* owner;
  int32_t count;          // observations added
  void* file;             // its UTILITY file object
  double wtotal;          // sum of the weights
  double* wbuf;           // p + 2: the record of the last observation
};

// The normality workspace of a thread context, rebuilt by every stage reset.
struct FstNormWork {
  int32_t nstores;        // one store per sub-task of a block
  FstResidStore* stores;
  int32_t p;              // equations of the stage
  int32_t nobs;           // records merged
  ZvFileService* filesvc;  // input/output service
  ZvUtilService* namesvc;  // temporary-name service
  ZvPool* pool;           // own pool, released with everything in it
  double wtotal;
  double* means;
  double* css;
  double* sd;
  double* cov;            // packed p(p+1)/2
  double* work;           // 2p doubles
  DlaPackInv* inv;
  double* block;
  int32_t blocksize;      // 505 at creation
  double skew, skewp, kurt, kurtp, hz, hzp, hzbeta;
  double* pvalues;
  double* stats;
  void* merged;           // the merged UTILITY file
  int32_t mergefailed;    // a record could not be copied
  const uint8_t* exacteq; // p flags, set only while the tests are shown:
                          // the equation's residuals are zero to rounding
};

// A temporary UTILITY file of the run (name from the utility service, opened
// through the input/output service), or null.
void* fstopenutility(OmbModel* model);
// Appends `bytes` bytes to a UTILITY file: 0 when written, else the file's
// status.  May run concurrently for different files.
int32_t fstwriteutility(void* file, const void* buffer, int64_t bytes);
// Closes a UTILITY file and clears the caller's word (null: nothing).
void fstcloseutility(void** file);
// The byte offset where the next write of a UTILITY file goes, or -1.
int64_t fstutilityoffset(void* file);
// Makes the workspace's pool, arrays and files; nstores, p, the two services
// (and optionally inv and work) set by the caller.  0, or 1 on any failure.
int32_t fstnormopen(FstNormWork* work);
int32_t fstnormfiles(FstNormWork* work);
// Adds the residuals e of observation number `obs` (0 when the input gives
// none) with weight w to a store (FstResidStore); the status of the write, 1
// without a store.  The observation kernel finds its sub-task's store in the
// sub-task's pass record.  A store's observations come in increasing number.
int32_t fstresidstore(void* store, const double* e, double w, int64_t obs);
// The store of sub-task `subtask` of a workspace whose files are open, or null.
void* fstresidstoreof(void* normwork, int64_t subtask);
// Copies the stores' records into the merged file in observation-number
// order (equal numbers: the lower store first), each as 2p doubles (both
// halves sqrt(w) e), and closes the store files.  On the way it forms, in
// that one order, the weight total, the sums of sqrt(w) e (in `means`) and
// the packed sums of w e e' (in `cov`), which it clears first: the results
// do not depend on how the observations were dealt to the sub-tasks.
void fstnormmerge(FstNormWork* work);
// Closes every file still open, releases the pool and clears the workspace.
void fstnormclose(FstNormWork* work);

// ---------------------------------------------------------------------------
// Normality tests of the residuals
// ---------------------------------------------------------------------------

// The system tests (multivariate skewness and kurtosis, Henze-Zirkler) and
// then the univariate tests of every equation, from the stores of the
// workspace: merges them, leaves the results in the workspace and closes the
// merged file.  0; -2 a quadratic form too large to cube; -3 no block buffer;
// -5 weight total 0; or the status of a failed file operation.  With a
// residual covariance of rank below p the six system results are missing.
int32_t fstnormtests(FstNormWork* work);
// Means, corrected sums of squares and standard deviations (divisor N) from
// the summed stores, and the block buffer (2p B doubles, B lowered to N).
int32_t fstnormmoments(FstNormWork* work);
// y = A x for packed symmetric A of order n.
void fstpackmatvec(const double* a, const double* x, double* y, int32_t n);
// Henze-Zirkler p-value from the statistic, beta and p (lognormal
// approximation); statistic and p-value missing when it is unusable.
void fsthzprob(FstNormWork* work);
// Univariate tests of every equation (Shapiro-Wilk up to 2000 observations,
// Kolmogorov-Smirnov above) on the merged file that the system tests left.
// An equation whose residuals are constant (or missing) gets a missing
// statistic and p-value; every other equation its own test.
void fstunivtests(FstNormWork* work);
void fstunivstats(FstNormWork* work);
// The merged file cut to the first halves of its records (p doubles each),
// and then every column of those records put in ascending order.
void fstnormcompact(FstNormWork* work);
void fstnormsort(FstNormWork* work);
// Level of the modified Kolmogorov-Smirnov statistic D* from the table of
// critical values for estimated mean and variance (0.2 at and below the
// first, 0.001 above the last, linear between).
double fstksprob(double dstar);

// ---------------------------------------------------------------------------
// Method sequencer and stage reset
// ---------------------------------------------------------------------------

// The estimation stage and the derivative switch that the sequencer drives.
using FstStageFn = void (*)(OmbThreadCtx* ctx, uint32_t code, uint32_t single, uint32_t iterated, const char* name,
                            uint32_t print);
using FstDerivFn = void (*)(OmbThreadCtx* ctx, int32_t flag);
using FstLikeStartFn = void (*)(OmbThreadCtx* ctx);
struct FstSeqHooks {
  FstStageFn stage;          // fitstage (the estimation engine's; always given)
  FstDerivFn setderiv;       // fitoptsetderiv
  FstLikeStartFn likestart;  // fstlikestart
};

// Keeps, in every thread context, the starting values the BY groups start
// from, before the first group runs.
void fstgroupstarts(OmbModel* model);

// 1, after an error naming the counts, when the calling worker used fewer
// observations in the last pass than the context needs; else 0.
// Under BY the error waits for fstnobsflush, which the run calls once its
// groups have all run: the errors in the order of the groups, at most
// MAXERRORS= of them, then a note of how many more groups fell short.
int32_t fstnobscheck(OmbThreadCtx* ctx);
void fstnobsflush(OmbModel* model);
// ---------------------------------------------------------------------------
// Collinearity diagnostics
// ---------------------------------------------------------------------------

// Work record of the collinearity diagnostics of a packed cross-product
// matrix.  The caller sets msgs, pool (and model, for allocation reports, or
// null); fstcollindiag fills the rest and fstcollinfree returns the arrays.
struct FstCollin {
  ZvMessages* msgs;
  ZvPool* pool;
  OmbModel* model;
  double* scaled;     // n(n+1)/2: the scaled (centred) matrix, destroyed by the decomposition
  double* phi;        // n: square roots of the diagonal, then the sums phi_j
  double* eigvals;    // n: largest first
  double* eigvecs;    // n x n: vector k at k * dim (element j of it at j + k * dim)
  double* work;       // 9n
  double first;       // the largest eigenvalue
  int32_t dim;        // n, or n - 1 when centred; 0 when nothing was computed
  int32_t packedsize; // n(n+1)/2
  int32_t failed;     // the decomposition failed: eigenvalues as it left them, no sums
};

inline constexpr uint32_t kFstMsgEigenFailed = 0x863fcc1cu;
inline constexpr uint32_t kFstMsgNearSingular = 0x863fcc1eu;

// Scales the packed matrix a of order n to unit diagonal (after sweeping out
// the first row and column when `centre` is set), decomposes it and leaves
// the eigenvalues (raised to at least 1e-12), eigenvectors and the sums
// phi_j = sum_k v(j,k)^2 / lambda_k in `rec`.  a is not changed.  names is not
// read.  Messages: kFstMsgEigenFailed (error) when the decomposition fails,
// kFstMsgNearSingular (warning) when an eigenvalue is below 1e-12.
void fstcollindiag(const double* a, int32_t n, const void* names, int32_t centre, FstCollin* rec);
// Returns the arrays of rec to its pool.
void fstcollinfree(FstCollin* rec);

// ---------------------------------------------------------------------------
// Estimate data sets
// ---------------------------------------------------------------------------

// Points the BY columns of output data set desc for writer entry t at the
// last record read by the main input's cursor of thread context t's first
// sub-task (the last record of the group just estimated) and copies that
// record's group number into the entry's current record.  Nothing when
// either data set has no BY variables or the cursor stands on no record.
void fstbindbyvals(OmbModel* model, OmbDataDesc* desc, int32_t t);

// Data sets of estimate rows (OUTEST= and the TEST/ESTIMATE OUT= sets): per
// description a _NAME_ and a _STATUS_ buffer (32 bytes and a blank) and a
// _NUSED_ slot for every thread context, hung on the description.
struct FstEstDsRecord {
  char (*names)[33];
  char (*status)[33];
  double* nused;
};
// Makes the record, blank and zero, and declares the BY columns and the fixed
// columns _NAME_, _TYPE_, _STATUS_, _NUSED_; null when the pool is exhausted.
FstEstDsRecord* fstdsfixedcols(OmbModel* model, OmbDataDesc* desc);
// The address of sym's value in ctx's first sub-task, or null.
double* fstdsvalueaddr(const OmbModel* model, ZvSymbol* sym, const OmbThreadCtx& ctx);
// The _STATUS_ text of ctx's stage, left-aligned in 32 blanks.
void fstdsstatus(OmbModel* model, const OmbThreadCtx& ctx, char* slot);

// Declares OUTEST= (nothing without it): the BY columns, _NAME_, _TYPE_,
// _STATUS_, _NUSED_ and one numeric column per parameter of the first thread
// context's reference list (random effects, else the full list), bound per
// thread context to the parameter's value in its first sub-task's program
// instance; one writer entry per thread context.
void fstdeclareoutest(OmbModel* model);
// The OUTEST= rows of ctx's stage: the estimate row, then with the run's
// covariance request one row per parameter holding its row of the first
// accumulator's covariance of the estimates (the parameters' values are put
// back afterwards).
void fstoutestrow(OmbThreadCtx* ctx);

// Reads VDATA= (the fifth data description) once per run: V over the
// moments of the first thread context, matched by their "equation,instrument"
// labels without regard to case; records that match no moment are skipped,
// a missing or huge VALUE leaves its cell 0.  Missing columns are errors,
// mistyped ones warnings; no value at all is an error; missing diagonals and
// a singular or indefinite V are reported (unless the run is silent) and V is
// kept as read.
void fstreadvdata(OmbModel* model);
// Copies the V read from VDATA= into every block accumulator of ctx.
void fstinstallvdata(OmbThreadCtx* ctx);
// Declares OUTV= (nothing without it): BY columns, _TYPE_, EQ_ROW, EQ_COL,
// INST_ROW, INST_COL (as wide as the longest equation or instrument name) and
// VALUE; one writer entry per thread context.
void fstdeclareoutv(OmbModel* model);
// Writes the V of ctx's stage to OUTV=: one row per element of its lower
// triangle, the labels split at their first ','.  V is estimated afresh by
// the V pass (`vpass`) unless ctx is in a GMM stage and ITGMM is requested;
// the estimation engine's fstwriteoutvrows (fit/fitstage.h) gives its V pass
// without OUT= rows.
void fstwriteoutvrowswith(OmbThreadCtx* ctx, void (*vpass)(OmbThreadCtx* ctx));

// Status of the current method (0 converged, 3 not; an iteration count above
// the optimizer's limit counts as not converged, noted, and lowered by one)
// and its reason text (UTF-16, from the model's pool).
void fstconvstatus(OmbThreadCtx* ctx, int32_t* status, char16_t** reason);
// Runs the stages of the context's current BY group in their fixed order
// through the given stage services: the stage is always given (the
// estimation engine's fstmethodseq gives fitstage); a null derivative switch
// or likelihood start takes the default.
void fstmethodseqwith(OmbThreadCtx* ctx, const FstSeqHooks& hooks);
// Starting values of the error-variance ("H.") parameters.
void fstlikestart(OmbThreadCtx* ctx);

// Clears what one stage accumulates and sets up the starting S.
void fststagereset(OmbThreadCtx* ctx);

// ---------------------------------------------------------------------------
// TEST, ESTIMATE and RESTRICT statements
// ---------------------------------------------------------------------------
inline constexpr uint32_t kFstMsgTestEmpty = 0x863fcbd6u;      // warning: %.*hs test name
inline constexpr uint32_t kFstMsgEstimateEmpty = 0x863fcbd8u;  // warning: %.*hs (empty)
inline constexpr uint32_t kFstMsgStmtUnestimated = 0x863fcbd9u;  // warning: %.*hs keyword, %.*hs parameter
inline constexpr uint32_t kFstMsgStmtSymbol = 0x863fca61u;     // warning: %.*hs keyword, %.*hs symbol
inline constexpr uint32_t kFstMsgStmtDepends = 0x863fcaacu;    // error: symbols listed on their own lines
inline constexpr uint32_t kFstMsgEstimateExec = 0x863fca60u;   // warning: ESTIMATE expressions not evaluated
inline constexpr uint32_t kFstMsgTestMarked = 0x863fcb07u;     // warning: %.*hs test, %.*hs method
inline constexpr uint32_t kFstMsgTestRefit = 0x863fcaa8u;      // error: %d refit status
inline constexpr uint32_t kFstMsgEstimateRange = 0x863fcf5au;  // note: %.*hs expression, value out of range
inline constexpr uint32_t kFstMsgEstimateSeRange = 0x863fcf5bu;  // note: %.*hs expression, error out of range
inline constexpr uint32_t kFstMsgTestDropped = 0x863fcf5cu;    // warning: %.*hs test, %.*hs dropped parameter
inline constexpr uint32_t kFstMsgTestRange = 0x863fcf5du;      // warning: %.*hs test, beyond a double

// One kept TEST or ESTIMATE statement of a thread context (from its pool).
// The value block holds the compiled expressions with their first
// derivatives in the parameters of the context's full problem; the
// derivative block (TEST only) their second derivatives.
struct FstStmt {
  OmbStmtNode* node;          // the statement
  FstStmt* next;              // next record of the same kind
  ZvStmtValues values;        // value block; values.used is the symbol-use list
  RfxPattern2 derivs;         // TEST: second derivatives of the restrictions
  ZvSymList uses;             // the symbols the statement uses (the checked symbol-use list)
  char* name;                 // TEST: "Test" and its counter (11 bytes)
  uint16_t namelen;
  uint8_t flags;              // 0x20 set at creation
  int32_t number;             // ESTIMATE: the statement's place among the ESTIMATE statements, from 0
  double wald, waldp;         // statistics and chi-square p-values
  double lr, lrp;
  double lm, lmp;
  double walddf, lrdf, lmdf;  // degrees of freedom
  double* valuevec;           // ESTIMATE: the expressions' values
  FstEstRow* rows;            // ESTIMATE: one row per expression
  char** exprnames;           // ESTIMATE: label or expression name, when output is asked for
  double* cov;                // ESTIMATE: packed covariance of the expressions, when asked for
  FitSymList exprlist;        // the value symbols as a list (the rows' symbols)
};

// A pushed TEST record is read by the engine's restriction evaluation: the
// count of its symbol-use list at byte 272.
static_assert(offsetof(FstStmt, values) == 16);
static_assert(offsetof(FstStmt, derivs) == 128);
static_assert(offsetof(FstStmt, uses) == 272);

// Builds the context's TEST and ESTIMATE records from the run options'
// statement lists (dropping statements without a compiled expression, which
// leave those lists), merges every RESTRICT statement into the first RESTRICT
// node, and checks the symbols the statements use.
void fststmtrecords(OmbThreadCtx* ctx);
// Once the problems hold their parameters: the TEST and ESTIMATE statements
// that use a parameter no problem estimates are reported and left out
// (fullset: the full problem's list is pruned too).
void fststmtdropunestimated(OmbThreadCtx* ctx, int32_t fullset);
// Values and delta-method standard errors of every ESTIMATE record at the
// current estimates.
void fstestimatestmt(OmbThreadCtx* ctx);
// The tests every TEST record asks for.
void fstteststmts(OmbThreadCtx* ctx, int32_t flag);
// Wald statistic of one TEST record: 0 done, 1 not computable (a dependent
// or unusable restriction), 2 the restrictions could not be evaluated.
int32_t fstwaldtest(OmbThreadCtx* ctx, FstStmt* rec);
// The merged RESTRICT set as constraint records of the built-in optimizer:
// the counts to open it with (equality-type and inequality records), and the
// records themselves (0, or 1 when one could not be added).
void fststmtconcounts(const OmbThreadCtx* ctx, int32_t* neq, int32_t* nineq);
int32_t fststmtconstraints(OmbThreadCtx* ctx, OptCore* core);
// Rows of the constraint-row array the statements need: the RESTRICT and
// BOUNDS rows and the largest TEST.
int32_t fststmtrowcounts(const OmbRunOptions* runopts, int32_t* restrictrows, int32_t* boundrows,
                         int32_t* largesttest);
// Declares the OUT= data sets of the ESTIMATE and TEST statements, and
// writes their rows for the running stage.
void fstdeclareestout(OmbModel* model);
void fstdeclaretestout(OmbModel* model);
void fstestoutrows(OmbThreadCtx* ctx);
void fsttestoutrows(OmbThreadCtx* ctx);
// Multivariate t likelihood
//
// The errors of the m equations, standardised by their modelled variances
// h (NRESID. u = r / sqrt(h)), follow a multivariate t distribution with nu
// degrees of freedom and scale matrix S, the sample covariance of u; S is
// kept as its correlation matrix R and the standard deviations s.  The
// negative log-likelihood of n observations is
//   n [(m/2) ln(pi nu) - lgamma((nu+m)/2) + lgamma(nu/2)]
//   + ((nu+m)/2) sum_t ln(1 + Q_t/nu) + (n/2) ln det R + n sum_i ln s_i
//   + sum_t [-ln|det J_t| + (1/2) sum_i ln h_ti - (m/2) ln w_t],
// Q_t = u_t' S^-1 u_t (u scaled by the square root of the weight).  Its
// gradient includes the dependence of S on the parameters and, when nu is
// estimated, the derivative in nu.
// ---------------------------------------------------------------------------

// One residual-derivative entry: the equation and the parameter position.
struct FstMvtEntry {
  int32_t eq;
  int32_t parm;
};

// Per sub-task: value addresses bound by the set-up and the sums of a pass.
struct FstMvtSub {
  double** vals;     // m + q: the NRESID values, then the derivative values
  double** hvals;    // m variance values, or null (unit variances)
  double** hderivs;  // one per variance entry
  double* nu;        // the degrees of freedom
  double* row;       // m + q work: the scaled row; then S^-1 u in its first m
  double* gwork;     // nparms work
  FstSscp* sscp;     // first-pass cross-products of the m + q columns (role 2: NRESID.)
  FstNameMap* allmap;    // every column, in row order
  FstNameMap* residmap;  // the m NRESID. columns
  double* tt;        // packed m: sum of k1 t t', t = S^-1 u, k1 = (nu+m)/(nu+Q)
  double* grad;      // nparms: second-pass gradient terms
  double sums[3];    // sum ln(1 + Q/nu), sum k1 Q, sum of the per-observation terms
};

// Per worker: the matrices of the current evaluation.
struct FstMvtWork {
  int32_t phase;     // 0 first pass (cross-products), 1 second pass (t terms)
  int64_t nfirst;    // observations of the first pass
  double* xpx;       // packed m + q: the block's cross-products, in row order
  double* scratch;   // packed m + q: one sub-task's extracted cross-products
  double* stdevs;    // m: s_i
  double* rcopy;     // packed m: R
  double* sinv;      // packed m: S^-1
  double* tt;        // packed m
  double* w;         // packed m: twice the objective's derivative in S (the gradient weights)
  double logdetr;
};

// One entry of an equation's derivative list: the parameter, the derivative
// variable of the equation's NRESID. value (null for the degrees of freedom,
// which the value does not depend on), the parameter's index and the entry's
// position among the derivative columns of the row (-1: no column).
struct FstMvtEqEntry {
  ZvSymbol* parm;
  ZvSymbol* deriv;
  int32_t parmindex;
  int32_t pos;
};

// The derivative list of one equation: its entries (with one more for the
// degrees of freedom when they are estimated), their count and the position
// of its first derivative column.
struct FstMvtEqList {
  FstMvtEqEntry* entries;
  int32_t count;
  int32_t first;
};

struct FstMvt {
  int32_t m, q, nparms;
  int32_t nuindex;            // position of nu among the parameters, -1 when fixed
  int32_t nh;                 // variance-derivative entries
  FstMvtEntry* entries;       // q
  FstMvtEntry* hentries;      // nh: equation and parameter of dh/dparameter
  FstMvtSub* subs;            // one per sub-task
  FstMvtWork* works;          // one per worker
  FstMvtEqList* eqlists;      // m: the derivative list of every equation
  int32_t* parmeqs;           // nparms: number of equations each parameter enters
  ZvSymbol** eqsyms;          // m: the equations named by the error model, in order
};

// Objective (negative log-likelihood) and gradient of the multivariate t
// likelihood at the current parameters into the calling worker's
// accumulator: two observation passes in mode 't'.  Failures (nu <= 0, no
// observations, singular R, a digamma pole, missing tables) give the largest
// double as the objective.
void fstlikpass(OmbThreadCtx* ctx);
// Its steps, for a caller that runs the passes itself.  fstmvtbegin: clears
// the worker's and its sub-tasks' sums, phase 0; 0, or 1 when nu is not
// positive or the tables are missing.  fstmvtmiddle(n): the block's
// cross-products reduced, S, s, R and S^-1, phase 1; 1 when n < 1 or R is
// singular.  fstmvtend(n): objective, gradient, norm and |objective|; 1 on
// a digamma failure.  Each failure sets the objective to the largest double.
int32_t fstmvtbegin(OmbThreadCtx* ctx);
int32_t fstmvtmiddle(OmbThreadCtx* ctx, int64_t n);
int32_t fstmvtend(OmbThreadCtx* ctx, int64_t n);
// The full-information Jacobian of an observation, as the estimation engine
// gives it (fitjacfactor, fitjacgrad, fitjaclogdet): factor the sub-task's
// current Jacobian (0 factored), subtract trace(J^-1 dJ/dtheta_i) from the
// gradient (0 done), and log|det J| of the last factorization.
struct FstJacobian {
  int32_t (*factor)(OmbSubTask* sub);
  int32_t (*grad)(OmbSubTask* sub, double* gradient);
  double (*logdet)(OmbSubTask* sub);
};
// One observation of the sub-task in the worker's phase (the kernel's mode
// 't'), with the Jacobian terms from `jac` for a model with endogenous
// variables: 0 accumulated; 1 counts the observation missing, nothing added.
int32_t fstmvtobs(OmbSubTask* sub, double w, const FstJacobian& jac);

// Set-up of the tables for a thread context: the NRESID. variable of every
// equation ("NRESID." and the equation variable's name after its first
// "."), the residual-derivative entries of d (rows: NRESID. symbols, columns:
// parameters of the FIML problem), the value bindings of every sub-task and
// the degrees-of-freedom binding (ctx->likparm).  h: the variance values'
// derivative structure (rows: the variance symbols, one per equation in
// order), or null for unit variances.  0 on success; 0 without tables when
// an NRESID. variable is missing; an error status (error flag raised) on a
// list conflict (an equation the error model names twice, message
// 0x863fcb88) or failed allocation.
int32_t fstnresidvars(OmbThreadCtx* ctx, const FitPattern* d, const FitPattern* h);

// ---------------------------------------------------------------------------
// Output information of a stage (FitOutInfo, fitstat/outrecords.h)
// ---------------------------------------------------------------------------

// The output information of the running stage of `ctx`, or null (reported)
// when none can be kept.  The writers store back what the record says they
// do (the means of ResidSummary, the longest restriction name); they run on
// the thread context's own thread.
FitOutInfo* fstoutinfo(const OmbThreadCtx* ctx);
// Slot of the IterHistory record of ctx (block -1) or of the accumulator of
// a block; null when none is kept.
OutIterRec** fstiterslot(OmbThreadCtx* ctx, int32_t block);

}  // namespace omb
