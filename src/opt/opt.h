// Optimizers: the line search, the built-in constrained optimizer and the
// per-problem method table through which estimation stages iterate.
//
// Everything here runs on the thread that owns the optimizer record; nothing
// locks.  The built-in optimizer allocates all of its storage from one pool at
// set-up (optbidefaults) and allocates nothing while it iterates.
#pragma once

#include <cstddef>
#include <cstdint>

#include <string_view>

#include "dla/dla.h"
#include "omb_options.h"
#include "omb_thread.h"
#include "opt/opteval.h"
#include "zvprogram.h"

namespace omb {

// ---------------------------------------------------------------------------
// Line search
// ---------------------------------------------------------------------------

// Request of one line search along -d from x: trial points xt = x - s d.
struct OptLineSearch {
  double lsstep;       // first step (halving); step of the last trial; next first step on success
  double lsaccstep;    // step of the point that ended the search (not written by 'G')
  double lsrefobj;     // f0, the objective at x (set by the caller)
  double lsresobj;     // objective of the last trial (not written by 'G')
  double* lsgrad;      // gradient g at x; 'C' and 'Q' read it after every trial
  void* lscontext;     // handed to both callbacks
  double (*lsobjfn)(void* context);   // objective at the current content of xt
  void (*lsafterfn)(void* context);   // called after every counted trial, or null
  int32_t lsmaxtrials;  // trial limit
  int32_t lsntrials;    // trials counted in this search
  uint8_t lsletter;     // 'C' cubic, 'Q' quadratic, 'G' golden section, anything else halving
};

// Searches along d for an acceptable step; 1 succeeded, 0 failed.  x and d are
// read only; xt holds the last trial point on return.  Every loop is bounded by
// lsmaxtrials and by the negligible-step test.
int32_t optlinesearch(const double* d, double* xt, const double* x, int32_t n, OptLineSearch* ls);

// ---------------------------------------------------------------------------
// Pool used by the optimizer records
// ---------------------------------------------------------------------------

// A pool hands out zero-filled blocks that live until the pool is destroyed.
struct OptPool;
OptPool* optpoolnew();
void optpooldel(OptPool* pool);
void* optpoolalloc(OptPool* pool, size_t bytes);  // zero-filled; null on failure or bytes == 0
void optpoolfree(OptPool* pool, void* block);     // returns one block early (optional)

struct OptPinvTag {
  uint32_t zero;
  uint32_t code;  // 203
  const char** parmnames;
  uint32_t pinvwidth;
  uint32_t pinvlimit;
};

// ---------------------------------------------------------------------------
// Built-in optimizer records
// ---------------------------------------------------------------------------

struct OptCore;
using OptCallback = int32_t (*)(OptCore* core);
using OptHook = void (*)(OptCore* core);

// Second-derivative structure of one constraint, compressed by parameter.
struct OptConHess {
  double** values;   // count value addresses, in parameter order
  int32_t* start;    // n + 1 start positions
  int32_t* partner;  // count partner indices
  uint32_t count;
};

struct OptConstraint {
  double** coefs;      // address of each term's coefficient
  int32_t* parmidx;    // parameter index of each term
  double* valueptr;    // address of the constraint's current value
  int32_t nterms;
  const char* label;
  uint8_t status;      // '0' inactive, '1' active, 'v' violated
  OptConHess* second;  // second-derivative structure, or null
  void* symbol;        // symbol that names the constraint
};

struct OptFdWork {
  int32_t capacity;
  double* xsave;  // n doubles
  double* gsave;  // n + 1 doubles
};

struct OptActiveSet {
  double cnorm;
  double cnormlast;
  double lambda;
  double* step;       // m + n + 2
  char* rowstat;      // m
  char* pivflags;     // w
  char* wspiv;        // the workspace's pivot flags
  double* matsave;    // same size as mat
  double* mult;       // m
  double* multpred;   // m
  int32_t singular;
  double dircap;
  double rawobj;
  double penwt;
  double* hhvec;      // packed trapezoidal Householder vectors
  double* hhbeta;     // m
  double** conrows;   // m rows of n
  double** lrows;     // m rows of n
  double** zcols;     // n column pointers into qrows' block
  double** qrows;     // n rows of n
  double* corrstep;   // max(n, m)
  double* corrgrad;   // n
  int32_t nactineq;
  int32_t neq;
  int32_t nactive;
  int32_t nineq;
  int32_t nsecond;
  uint32_t violated;
  uint32_t addpending;
  uint32_t stepfail;
  int32_t worstidx;
  uint32_t revise;
  uint32_t qrcurrent;
  uint32_t refactored;
  uint32_t instep;
};

struct OptCore {
  uint8_t method;
  const char** parmnames;
  char** projnames;
  const char* extraname;
  int32_t npar;
  double feastol;
  void* problem;
  double convcrit;
  double objfloor;
  // relative error of the objective's value beyond its rounding (the
  // integration error of a model with differential equations); 0 without
  double objnoise;
  // relative size of the objective, against its scale at the point (see
  // kOptExactFit), that the integration's error alone gives: a point that no
  // step improves and whose objective is no larger has reached the minimum
  // as far as the objective can tell; 0 without differential equations
  double intlevel;
  double pinvtol;
  uint8_t lsmethod;
  uint8_t derivmode;
  int32_t maxiter;
  int32_t maxsubit;
  int32_t derivlimit;
  uint32_t svdflag;
  double dropfrac;
  char dbglabel[8];
  uint8_t stepflag;
  uint8_t itprint;
  uint8_t itdetail;
  uint8_t prtpinv;
  uint8_t prtreduced;
  uint32_t trace;
  int32_t pinvwidth;
  int32_t pinvlimit;
  int32_t nullflag;
  OptCallback objfn;
  OptCallback gradfn;
  OptCallback hessfn;
  OptCallback confn;
  OptCallback congradfn;
  OptCallback logfn;
  OptCallback afterfn;
  OptCallback prederivfn;
  OptCallback convfn;
  double obj;
  double objprev;
  int32_t nobs;
  int32_t nobsprev;
  int32_t redrank;
  int32_t needderiv;
  double objg;
  double relcrit;
  double dirangle;
  double dirslope;
  double maxrelstep;
  double maxrelstepprev;
  double relobjchg;
  double lagnorm;
  int32_t maxrelidx;
  int32_t maxrelidxprev;
  double* xtrial;
  double* xcur;
  double* mat;
  double* grad;
  double* conval;
  double* matbackup;
  DlaPackInv* pinvws;
  OptConstraint** eqlist;
  int32_t eqcap;
  OptConstraint** ineqlist;
  int32_t ineqcap;
  int32_t iter;
  int32_t nsubit;
  int32_t totsubit;
  uint32_t stepkind;
  uint32_t intrial;
  OptActiveSet* act;
  OptFdWork* fdwork;
  int32_t* parmflags;
  int32_t status;
  OptPool* pool;
  int32_t matbytes;
  double* wkpack;
  int32_t wkpackcap;
  double* wkpair;
  int32_t wkpaircap;
  double* wkvec;
  int32_t wkveccap;
  double* wksave;
  int32_t wksavecap;
  OptLineSearch ls;
  // Sink of the iteration log (one line per call, 8-bit text); null writes nothing.
  void (*logsink)(void* context, const char* line);
  void* logcontext;
  int32_t logcolumns;  // parameter columns of the log, recorded by the header
  const char* stagelabel;  // eight-character estimation-stage label of the log lines
  // Value slots of the BOUNDS statements, one block per statement, evaluated
  // by the restriction callback of an estimation problem; null without bounds.
  struct OptBoundBlock* bounds;
  // Set when the covariance pass has left the covariance of the estimates in
  // `mat` and in worker 0's matrix: a later reduction would read that
  // covariance as the bordered Hessian and gradient, so it is not redone
  // until a new matrix is set or the optimizer runs again.
  uint8_t covready;
  // Set for one run whose objective changed since its start point was found
  // (an estimation stage with a new cross-equation covariance): the measure R
  // at that point says how near it was to the old minimum, so the run takes
  // its first step before R may end it.  The run clears it.
  uint8_t firststep;
};

// Termination statuses of optbimain.
enum : int32_t {
  kOptConverged = 0,
  kOptInfeasibleStart = 1,
  kOptStepFailure = 2,
  kOptNoProgress = 3,
  kOptIterationLimit = 4,
  kOptFirstEvalFailed = 5,
  // The point passed every test but its objective had underflowed (see
  // underflowed in optmain.cpp): no step from it can be judged.
  kOptUnderflow = 6,
};

// ---- set-up and constraint records ----
int32_t optbiconalloc(int32_t neqtype, int32_t nineqrec, OptCore* core);
// Fill callback: kind 1 stores the address of term index's coefficient, kind 0
// the address of the value, kind 2 the address of second-derivative entry index.
using OptFillFn = void (*)(void* context, int32_t kind, int32_t index, double** out);
int32_t optbiaddcon(const int32_t* parmidx, int32_t nterms, int32_t inequality, const int32_t* partner,
                    const int32_t* entryparm, int32_t nentries, const char* label, void* symbol,
                    OptCore* core, OptFillFn fill, void* fillcontext);
int32_t optbidefaults(OptCore* core);
void optbicall(OptCore* core, OptCallback callback);
// Creates an optimizer for a callback problem of npar parameters with room for
// neqtype equality-type and nineqrec inequality records; null on failure.
OptCore* optbicreate(OptPool* pool, int32_t npar, int32_t neqtype, int32_t nineqrec);
// The optimizer of an estimation problem with its settings taken from the
// option records (method letter, print levels, limits, criterion, singularity
// tolerance), the strict-bound margin defaulted in the method options, and the
// iteration limit copied once more after the defaults.  The records and the
// objective threshold are the caller's; null on failure.
OptCore* optbiopencore(OptPool* pool, int32_t npar, int32_t neqtype, int32_t nineqrec,
                       struct OmbMethodOptions* method, const struct OmbRunOptions* run, void* problem,
                       double objfloor);

// A copy of an optimizer for a sub-problem, made in its own pool: the clone
// gets the kept optimizer's state, its own constraint lists and records (the
// records' value and coefficient addresses shared; the room that set-up
// reserved is there for further records) and fresh work storage.  Records added to the clone and the clone's working set never
// reach the kept optimizer; releasing the pool releases the clone and nothing
// of the kept one.  Null on failure.
OptCore* optbiclone(const OptCore* kept, OptPool* pool);
// The same with room for extraeq further equality-type records and extraineq
// further inequality records beyond the kept optimizer's capacities (a pushed
// sub-problem brings rows of its own).
OptCore* optbiclonewith(const OptCore* kept, OptPool* pool, int32_t extraeq, int32_t extraineq);

// ---- iteration log ----
int32_t optbiloghead(OptCore* core);
int32_t optbilogline(OptCore* core);

// ---- constraint check, QR of the active rows ----
int32_t optconcheck(OptCore* core);
int32_t optactqr(OptCore* core);
int32_t optqrmult(OptCore* core);
int32_t optqrmultstep(OptCore* core);

// Plain-array Householder kernels (same dependence rule as optactqr).
int32_t optqrfactor(int32_t m, int32_t n, double** rows, double* p, double* t, double* vectors,
                    double* scalars, char* flags, double tol);
int32_t optqrapplyt(int32_t m, int32_t n, const double* vectors, double* y, const double* scalars,
                    const char* flags);
int32_t optqrformq(double** q, const double* vectors, int32_t n, int32_t m, double* p, double* t,
                   const char* flags, const double* scalars);

// ---- null space, direction ----
int32_t optbinullspace(OptCore* core);
int32_t optbireduce(OptCore* core);
int32_t optbidirection(OptCore* core);

// ---- objective, derivatives, reduced Newton step ----
int32_t optbiobjpen(OptCore* core);
int32_t optbiderivs(OptCore* core);
int32_t optbisecant(OptCore* core);
int32_t optbifdhess(OptFdWork* work, OptCore* core, int32_t flag);
int32_t optbinewton(OptCore* core, int32_t listing);

// ---- steps ----
// The objective's own scale at the current point, the sum over the
// parameters of H_ii x_i^2 (H the saved second derivatives at xcur): for a
// sum of squares about the squared size of the model's predictions, for
// moment conditions that of the moments' terms.
double optpointscale(const OptCore* core);
// The same scale of the point x (n parameters) from packed second
// derivatives h in the built-in optimizer's units (for a sum of squares, the
// cross-products of the derivatives over the observations used).
double optpointscale(const double* h, const double* x, int32_t n);
// What the built-in optimizer's tests make of a final point of a sum of
// squares (least squares, instrumental methods, GMM), whichever back end
// reached it: f the objective (a mean over the observations), g its
// gradient, h and x as for optpointscale.  `probe` gives the objective at
// x (1 + 1/8) (NaN where it cannot be evaluated); it is called only where
// nothing else tells how large the predictions are.
enum OptPointVerdict : int32_t {
  kOptPointSound = 0,      // the back end's own tests judge the point
  kOptPointExactFit = 1,   // an exact fit: a solution, whatever its measure
  kOptPointNoMeasure = 2,  // an objective below kOptMeasureFloor: nothing is judged there
  kOptPointUnderflow = 3,  // the objective underflowed: the point is not known to be a solution
};
int32_t optjudgepoint(double f, const double* g, const double* h, const double* x, int32_t n,
                      double (*probe)(void*), void* context);
// The note of a back end's final point that optjudgepoint refuses
// (kOptPointNoMeasure or kOptPointUnderflow), naming the stage as the
// built-in optimizer's own notes do: its objective underflowed, or no step
// from it reduced the objective.  The caller reports that the stage did not
// converge.
void optpointnote(OmbThreadCtx* p, int32_t verdict);
inline constexpr uint32_t kOptMsgStepFailure = 0x863fcf6au;
inline constexpr uint32_t kOptMsgUnderflow = 0x863fcf6eu;
// Below this objective (residuals below about 1e-77) the built-in optimizer
// forms no convergence measure, and the variance of an equation counts as
// zero in the statistics (its standard errors would print as 0).
inline constexpr double kOptMeasureFloor = 1.491668147e-154;
int32_t optmarqstep(OptCore* core);
int32_t optmarqsolve(OptCore* core);
int32_t optlsstep(OptCore* core);
double optlsobj(void* core);
void optlsafter(void* core);

// ---- feasibility ----
int32_t optactstart(OptCore* core);
// The working set of a run that may take no step (an iteration limit of 0),
// taken at its start as optactstart takes it, with the start left where it
// was given; non-zero when it holds a row (an equality, or an inequality
// that holds the start with equality), 0 for any other run.
int32_t optholdstart(OptCore* core);
int32_t optfeasrestore(OptCore* core);
double optfeasmeasure(void* core);

// ---- working set ----
void optactadd(int32_t index, OptCore* core);
void optactdrop(OptCore* core);

// ---- main iteration and final pass ----
int32_t optbimain(OptCore* core);
int32_t optbicovpass(OptCore* core);
void optbinullproj(OptCore* core, double* v, int32_t n);

// One standard normal deviate from the multiplicative congruential stream on
// *state (two uniform deviates, cos form); the state advances twice.
double optnormdev(uint32_t* state);

}  // namespace omb

// ---------------------------------------------------------------------------
// Method table
// ---------------------------------------------------------------------------

namespace omb {

struct OmbThreadCtx;  // the estimation problem (estimation engine)
struct OmbSubTask;   // a sub-task of the problem
struct OmbModel;
struct FitThreadAcc;  // a worker record of the problem (estimation engine)
struct OptMethods;

// Message sink of a table: level, message number and one optional text insert.
using OptReportFn = void (*)(void* context, int32_t level, uint32_t number, const char* insert);

// Parameter reference of a table (slot 44).
struct OptParmRef {
  void* block;     // parameter block; its first field is the i32 parameter count
  uint32_t inner;  // 1 in random-effects inner tables
  OptReportFn report;  // where the table's operations report
  void* reportcontext;
};

// The 45 slots.  P is the problem, T the table.  Slots 0 .. 41 are
// operations, 42 the back end's record, 43 the record kept while a profile
// sub-problem is open, 44 the parameter reference.
struct OptMethods {
  void (*start)(OmbThreadCtx* p, OptMethods* t);                               // 0
  int32_t (*method)(OmbThreadCtx* p);                                          // 1
  void (*setderiv)(OptMethods* t, uint8_t flag);                               // 2
  void (*bind)(OmbThreadCtx* p, OptMethods* t);                                // 3
  int32_t (*feasible)(OptMethods* t);                                          // 4
  void (*setflags)(OmbThreadCtx* p);                                           // 5
  void (*finish)(OmbThreadCtx* p);                                             // 6
  int32_t (*iterate)(OptMethods* t);                                           // 7
  int32_t (*run)(OmbThreadCtx* p, void* block);                                // 8
  int32_t (*profopen)(OmbThreadCtx* p);                                        // 9
  int32_t (*profclose)(OmbThreadCtx* p);                                       // 10
  int32_t (*restart)(OptMethods* t, int32_t i, double v);                      // 11
  void (*reportfail)(OmbThreadCtx* p, OptMethods* t);                          // 12
  void (*nextiter)(OptMethods* t);                                             // 13
  int32_t (*intrial)(OptMethods* t);                                           // 14
  int32_t (*ncon)(OptMethods* t);                                              // 15
  void (*setparms)(OmbThreadCtx* p, const int32_t* flags, void* slots, int32_t count);  // 16
  void (*takeback)(OmbThreadCtx* p, int32_t worker);                           // 17
  void (*gradient)(OmbThreadCtx* p, double* out);                              // 18
  void (*projectif)(OmbThreadCtx* p, uint8_t flag);                            // 19
  double* (*activeqr)(OmbThreadCtx* p);                                        // 20
  void (*covar)(OmbThreadCtx* p);                                              // 21
  double* (*mat)(OmbThreadCtx* p);                                             // 22
  int32_t (*matsize)(OmbThreadCtx* p);                                         // 23
  void* (*conname)(OptMethods* t, int32_t i);                                  // 24
  int32_t (*connterms)(OptMethods* t, int32_t i);                              // 25
  int32_t (*contermidx)(OptMethods* t, int32_t i, int32_t j);                  // 26
  int32_t (*nrows)(OptMethods* t);                                             // 27
  uint8_t (*constatus)(OptMethods* t, int32_t i);                              // 28
  double (*concoef)(OptMethods* t, int32_t i, int32_t j);                      // 29
  void (*setmat)(OmbThreadCtx* p, const double* packed);                       // 30
  void (*ginv)(OmbThreadCtx* p);                                               // 31
  void (*projvec)(OmbThreadCtx* p, double* v, int32_t n);                      // 32
  void (*project)(OmbThreadCtx* p);                                            // 33
  void (*push)(OmbThreadCtx* p, void* record);                                 // 34
  void (*checkrestrict)(OmbThreadCtx* p);                                      // 35
  void (*pop)(OmbThreadCtx* p);                                                // 36
  void (*close)(OptMethods* t);                                                // 37
  void (*gridprep)(OmbThreadCtx* p, OptMethods* t);                            // 38
  void (*gridstart)(FitThreadAcc* a, OptMethods* t);                           // 39
  void (*gridrun)(OmbThreadCtx* p, OptMethods* t);                             // 40
  int32_t (*rerun)(OmbThreadCtx* p, OptMethods* t);                            // 41
  void* record;                                                                // 42
  void* kept;                                                                  // 43
  OptParmRef* parmref;                                                         // 44
};
static_assert(sizeof(OptMethods) == 45 * 8, "45 pointer slots");
static_assert(offsetof(OptMethods, start) == 0 * 8);
static_assert(offsetof(OptMethods, method) == 1 * 8);
static_assert(offsetof(OptMethods, setderiv) == 2 * 8);
static_assert(offsetof(OptMethods, bind) == 3 * 8);
static_assert(offsetof(OptMethods, feasible) == 4 * 8);
static_assert(offsetof(OptMethods, setflags) == 5 * 8);
static_assert(offsetof(OptMethods, finish) == 6 * 8);
static_assert(offsetof(OptMethods, iterate) == 7 * 8);
static_assert(offsetof(OptMethods, run) == 8 * 8);
static_assert(offsetof(OptMethods, profopen) == 9 * 8);
static_assert(offsetof(OptMethods, profclose) == 10 * 8);
static_assert(offsetof(OptMethods, restart) == 11 * 8);
static_assert(offsetof(OptMethods, reportfail) == 12 * 8);
static_assert(offsetof(OptMethods, nextiter) == 13 * 8);
static_assert(offsetof(OptMethods, intrial) == 14 * 8);
static_assert(offsetof(OptMethods, ncon) == 15 * 8);
static_assert(offsetof(OptMethods, setparms) == 16 * 8);
static_assert(offsetof(OptMethods, takeback) == 17 * 8);
static_assert(offsetof(OptMethods, gradient) == 18 * 8);
static_assert(offsetof(OptMethods, projectif) == 19 * 8);
static_assert(offsetof(OptMethods, activeqr) == 20 * 8);
static_assert(offsetof(OptMethods, covar) == 21 * 8);
static_assert(offsetof(OptMethods, mat) == 22 * 8);
static_assert(offsetof(OptMethods, matsize) == 23 * 8);
static_assert(offsetof(OptMethods, conname) == 24 * 8);
static_assert(offsetof(OptMethods, connterms) == 25 * 8);
static_assert(offsetof(OptMethods, contermidx) == 26 * 8);
static_assert(offsetof(OptMethods, nrows) == 27 * 8);
static_assert(offsetof(OptMethods, constatus) == 28 * 8);
static_assert(offsetof(OptMethods, concoef) == 29 * 8);
static_assert(offsetof(OptMethods, setmat) == 30 * 8);
static_assert(offsetof(OptMethods, ginv) == 31 * 8);
static_assert(offsetof(OptMethods, projvec) == 32 * 8);
static_assert(offsetof(OptMethods, project) == 33 * 8);
static_assert(offsetof(OptMethods, push) == 34 * 8);
static_assert(offsetof(OptMethods, checkrestrict) == 35 * 8);
static_assert(offsetof(OptMethods, pop) == 36 * 8);
static_assert(offsetof(OptMethods, close) == 37 * 8);
static_assert(offsetof(OptMethods, gridprep) == 38 * 8);
static_assert(offsetof(OptMethods, gridstart) == 39 * 8);
static_assert(offsetof(OptMethods, gridrun) == 40 * 8);
static_assert(offsetof(OptMethods, rerun) == 41 * 8);
static_assert(offsetof(OptMethods, record) == 42 * 8);
static_assert(offsetof(OptMethods, kept) == 43 * 8);
static_assert(offsetof(OptMethods, parmref) == 44 * 8);

// Message of an outside service's adapter whose solve failed.
inline constexpr uint32_t kMsgNotSolved = 0x863fcbacu;
// An optimizer operation the back end does not offer (an empty slot that must
// be filled; the stage's run of a variance model, the profile intervals).
inline constexpr uint32_t kOptMsgUnavailable = 0x863fcc0fu;  // %hs the operation
// A step of the stage skipped because the back end leaves its slot empty.
inline constexpr uint32_t kOptMsgSlotSkipped = 0x863fcc70u;  // %hs what was skipped

// Kinds of table.
enum : int32_t { kOptTableMain = 0, kOptTableGrid = 1, kOptTableInner = 2 };

// What a builder needs of the problem besides the problem itself.
struct OptTableSpec {
  int32_t optimizer;       // optimizer word of the method options
  OptPool* pool;           // pool of the tables and parameter references
  void* block;             // parameter block for the parameter reference
  const uint8_t* optnote;  // the four option-note flags, or null
  int32_t firstcontext;    // nonzero while the first thread context is set up
  OptReportFn report;      // message sink of the tables
  void* reportcontext;
  // Opens the back end of table t (index k among its kind) and hangs its
  // record in slot 42; null leaves the record empty.
  void (*open)(OmbThreadCtx* p, OptMethods* t, int32_t k);
};

// Fills the operation slots of a table for a back end and a kind of table.
// Every slot 0 .. 41 receives an operation: the back end's, or an empty-slot
// operation with the defined result of that slot (a no-op, the fixed result
// the engine would substitute, or, for a slot that must be filled, an error
// message 0x863fcc0f and a failure result).
void optfilltable(OptMethods* t, int32_t optimizer, int32_t kind);
// 1 when slot k holds a back end's operation, 0 when it holds an empty-slot
// operation (or k is outside 0 .. 41).
int32_t optslotfilled(const OptMethods* t, int32_t k);

// Builders: the main table of a problem, count grid tables (one block), count
// inner tables (one block).  Null when an allocation fails.
OptMethods* fitopttable(OmbThreadCtx* p, const OptTableSpec& spec);
OptMethods* fitgridopttables(OmbThreadCtx* p, const OptTableSpec& spec, int32_t count);
OptMethods* fitrfxopttables(OmbThreadCtx* p, const OptTableSpec& spec, int32_t count);

// The problem's main method table, or null; the problem slots do nothing and
// report failure without one.
OptMethods* optproblemtable(OmbThreadCtx* p);

// Built-in back end: table slots that act on the table's optimizer alone.
void optbisetderiv(OptMethods* t, uint8_t flag);
int32_t optbifeasible(OptMethods* t);
int32_t optbiiterate(OptMethods* t);
int32_t optbirestart(OptMethods* t, int32_t i, double v);
void optbinextiter(OptMethods* t);
int32_t optbiintrial(OptMethods* t);
int32_t optbincon(OptMethods* t);
void* optbiconname(OptMethods* t, int32_t i);
int32_t optbiconnterms(OptMethods* t, int32_t i);
int32_t optbicontermidx(OptMethods* t, int32_t i, int32_t j);
int32_t optbinrows(OptMethods* t);
uint8_t optbiconstatus(OptMethods* t, int32_t i);
double optbiconcoef(OptMethods* t, int32_t i, int32_t j);
// Value of one bound left <= right (strict: left < right with margin eps):
// right - left, or (right - left)(1 - eps) - eps; 0 when a side is missing.
double optbiboundvalue(double left, double right, int32_t strict, double margin);
// Reports (level 4, message 0x863fcb74 with the record's label) every
// equality record without second derivatives whose value is off by more than
// 0.0001; returns how many were reported.  The sink raises the error flag.
int32_t optbicheckrecords(OptCore* core, OptReportFn report, void* context);
void optbicheckrestrict(OmbThreadCtx* p);
// Problem slots that need the table only.
int32_t optbimethod(OmbThreadCtx* p);
void optbigradient(OmbThreadCtx* p, double* out);
double* optbiactiveqr(OmbThreadCtx* p);
double* optbimat(OmbThreadCtx* p);
void optbiprojvec(OmbThreadCtx* p, double* v, int32_t n);
void optbireportfail(OmbThreadCtx* p, OptMethods* t);
// Built-in back end: problem slots that move values between an estimation
// problem and its optimizer.
void optbistart(OmbThreadCtx* p, OptMethods* t);
void optbibind(OmbThreadCtx* p, OptMethods* t);
void optbisetflags(OmbThreadCtx* p);
void optbifinish(OmbThreadCtx* p);
int32_t optbirun(OmbThreadCtx* p, void* back);
void optbisetparms(OmbThreadCtx* p, const int32_t* flags, void* slots, int32_t count);
void optbiprojectif(OmbThreadCtx* p, uint8_t flag);
void optbicovar(OmbThreadCtx* p);
int32_t optbimatsize(OmbThreadCtx* p);
void optbisetmat(OmbThreadCtx* p, const double* packed);
void optbiginv(OmbThreadCtx* p);
void optbiproject(OmbThreadCtx* p);
// After-iteration hook of an iterated stage (re-estimates S through the engine).
void optbisethook(OmbThreadCtx* p);
void optbiclearhook(OmbThreadCtx* p);
// The convergence criterion of the built-in optimizer behind a table := c,
// for a sub-problem that solves to the accuracy its caller needs; nothing
// for a table without an optimizer record.
void optbisetconvcrit(OptMethods* table, double c);
// The next run of the problem's optimizer takes its first step before the
// measure R may end it (see OptCore::firststep).
void optbifirststep(OmbThreadCtx* p);
// Grid tables: records that hold the gridded parameters, start and run.
void optbigridprep(OmbThreadCtx* p, OptMethods* t);
void optbigridstart(FitThreadAcc* a, OptMethods* t);
void optbigridrun(OmbThreadCtx* p, OptMethods* t);
// Evaluation callbacks on an estimation problem (core->problem is the thread context).
int32_t optbiobjcb(OptCore* core);
int32_t optbigradcb(OptCore* core);
int32_t optbihesscb(OptCore* core);
int32_t optbiconcb(OptCore* core);
int32_t optbicongradcb(OptCore* core);
int32_t optbiafterhook(OptCore* core);
int32_t optbirunobjcb(OptCore* core);
int32_t optbirungradcb(OptCore* core);
int32_t optbirunhesscb(OptCore* core);
// The shared no-op and zero callbacks stored in table slots.
void simnoopslot(OmbThreadCtx* p, int32_t worker);


// ---------------------------------------------------------------------------
// Compiled-program services
// ---------------------------------------------------------------------------

// Parameter marks written into program symbols by optimizer set-up: the
// parameter's index goes into the symbol's index word and bit 0x80 of byte 28
// marks the symbol as an estimated parameter.
inline constexpr int kOptParmFlagByte = 3;  // flags[3] is byte 28
inline constexpr uint8_t kOptParmFlag = 0x80;

// Longest name that a numbered temporary may have (prefix plus digits).
inline constexpr int kOptTempNameMax = 10;
// An objective this far below its own scale at the point, the sum over the
// parameters of H_ii x_i^2 (for a sum of squares about the squared size of the
// predictions), is taken as an exact fit: residuals about 1e-12 of the
// predictions, rounding noise for the measure R formed from them.
inline constexpr double kOptExactFit = 1e-24;
// The rounding of a residual, in units of DBL_EPSILON times the size of the
// terms it is formed from (a product and a sum each round once), with which
// the built-in optimizer judges whether its Newton step is rounding noise.
inline constexpr double kOptStepRoundings = 2.0;

// Typed access to the compiled program's symbol services.  Every call checks
// its program, its symbol and the method slot it uses, and reports failure by
// a null pointer, false or 0 instead of calling through an empty slot.
class OptProgram {
 public:
  explicit OptProgram(ZvProgram* program) : prog_(program) {}
  ZvProgram* program() const { return prog_; }
  bool valid() const { return prog_ != nullptr; }

  // Context of the program's main instance, for values read outside the
  // observation loop; null when the program offers none.
  void* valuecontext() const;
  // Address of the symbol's current value in the given instance (the main
  // instance when null).  The address stays put for the life of the run.
  double* valueaddress(ZvSymbol* sym, void* instance = nullptr) const;
  // Reads or stores the symbol's current value in the main instance.
  bool readvalue(ZvSymbol* sym, double* out) const;
  bool storevalue(ZvSymbol* sym, double value) const;

  // The symbol of that name, or null (no symbol is created).
  ZvSymbol* find(std::string_view name) const;
  // The numeric temporary symbol of that name, created when absent.
  ZvSymbol* symbol(std::string_view name) const;
  // Writes prefix and number (at least `digits` digits) into buf, which holds
  // kOptTempNameMax + 1 bytes; the name's length, or -1 when it does not fit.
  int32_t tempname(char* buf, std::string_view prefix, int64_t number, int32_t digits) const;
  // The numeric temporary named by prefix and number, created when absent.
  ZvSymbol* tempsymbol(std::string_view prefix, int64_t number, int32_t digits) const;
  bool label(ZvSymbol* sym, std::string_view text) const;

  // The literal (constant) symbol of that name, or null.
  ZvSymbol* constant(std::string_view name) const;
  // A constant symbol with that name and value, made when none exists.
  ZvSymbol* makeconstant(std::string_view name, double value) const;
  // The constant symbol spelled `name`, found first and made with `value`
  // only when absent (the coefficients "-1" and "1" of bound records).
  ZvSymbol* constantfor(std::string_view name, double value) const;

  // The symbol's type letter, 0 when unknown.
  char typeletter(ZvSymbol* sym) const;
  bool isinequality(ZvSymbol* sym) const { return typeletter(sym) == kSymInequality; }

  // Appends a symbol to a counted symbol list.
  bool append(ZvSymList* list, ZvSymbol* sym) const;

  // Symbol fields read or written directly.
  static std::string_view name(const ZvSymbol* sym);
  static bool isliteral(const ZvSymbol* sym) { return sym != nullptr && sym->cls == kSymLiteral; }
  static void markparameter(ZvSymbol* sym, int32_t index);
  static bool isparameter(const ZvSymbol* sym);
  // The index written by markparameter, or -1 when the symbol is no parameter.
  static int32_t parameterindex(const ZvSymbol* sym);

 private:
  ZvProgram* prog_;
};

// ---------------------------------------------------------------------------
// Sub-problems of the built-in back end: restriction blocks, BOUNDS value
// slots, confidence-limit records and random-effects subject problems
// ---------------------------------------------------------------------------

struct RfxWork;  // a random-effects work area (random-effects code)

// A block of restriction rows, as a pushed sub-problem (slot 34) brings them.
// Row r has termcounts[r] terms and hesscounts[r] second-derivative entries
// (hesscounts may be null: no row has any); the arrays of terms and entries
// hold the rows one after another.  Every value is a program symbol whose
// value the program's restriction statements compute.
struct OptRestrictBlock {
  int32_t count;                // rows
  ZvSymbol** symbols;           // value symbol of each row; type letter 'i': an inequality
  const int32_t* termcounts;    // terms of each row
  const int32_t* termparms;     // parameter index of each term
  ZvSymbol** coefsyms;          // coefficient symbol of each term
  const int32_t* hesscounts;    // second-derivative entries of each row, or null
  const int32_t* hessrows;      // parameter pair (row, column) of each entry
  const int32_t* hesscols;
  ZvSymbol** hesssyms;          // value symbol of each entry
};

// Fill context that binds a record's slots to program values in one program
// instance (the addresses stay put for the life of the run).
struct OptConFill {
  const OptProgram* program;
  void* instance;          // program instance of the task whose values the records read
  ZvSymbol* value;         // kind 0
  ZvSymbol** coefs;        // kind 1: one per term
  ZvSymbol** entries;      // kind 2: one per second-derivative entry
  double* valueslot;       // a value slot of its own (a bound), used for kind 0 when set
  int32_t failed;          // set when a symbol has no value address
};
// Fill callback for records bound to program values (context: OptConFill).
// A symbol without a value address leaves the slot null and marks the context.
void optbiconfill(void* context, int32_t kind, int32_t index, double** out);

// Adds every row of a restriction block to an optimizer, bound to program
// values of the given instance.  0 on success; 1 when a list is full, an
// allocation fails, an index is outside the parameters or a symbol has no
// value.
int32_t optbiaddblock(OptCore* core, const OptRestrictBlock* block, const OptProgram& program, void* instance);
// The same for the compiled restriction expressions of a statement: one row
// per expression of the value block (its first-derivative entries are the
// terms), and the second derivatives of the pattern (null: none), whose
// variable lists are the value block's parameters.
int32_t optbiaddstmt(OptCore* core, const ZvStmtValues* values, const RfxPattern2* derivs, const OptProgram& program,
                     void* instance);

// The value slots of one BOUNDS statement and its four lists of sides (the
// non-strict bounds left <= right, then the strict ones left < right; the
// lists of a pair are equally long).  values[k] is what the record of bound
// k points to: the non-strict bounds first, then the strict ones.
struct OptBoundBlock {
  OptBoundBlock* next;
  double* values;
  const ZvSymList* leftns;
  const ZvSymList* rightns;
  const ZvSymList* leftst;
  const ZvSymList* rightst;
  int32_t count;
};
// Makes the value-slot block of one BOUNDS statement in the optimizer's pool
// and appends it to the optimizer's list (kept in the statement order); null
// when an allocation fails.
OptBoundBlock* optbinewbounds(OptCore* core, const ZvSymList* leftns, const ZvSymList* rightns,
                              const ZvSymList* leftst, const ZvSymList* rightst);
// Adds the bounds of one BOUNDS statement to an optimizer: its value-slot
// block (optbinewbounds) and one inequality record per bound, the non-strict
// bounds first, then the strict ones, each reading its value slot.  A side
// marked as an estimated parameter (OptProgram::markparameter) is a term with
// coefficient -1 on the left and +1 on the right, bound to the program
// constants "-1" and "1"; a bound between two parameters has two terms, one
// between a parameter and anything else one.  Each record is named by the
// numbered temporary "Bound<counter>", whose label reads "left <= right" or
// "left < right".  counter counts the bounds added (it goes up by one per
// bound); longest, when given, is raised to the longest label.  0 on
// success; 1 on a failed allocation, a full list or a missing symbol.
int32_t optbiaddbounds(OptCore* core, const OptProgram& program, void* instance, const ZvSymList* leftns,
                       const ZvSymList* rightns, const ZvSymList* leftst, const ZvSymList* rightst, int32_t* counter,
                       int32_t* longest);
// Adds one bound left <= right (operator text "<=") or left < right ("< ")
// as an inequality record reading *slot, named by the numbered temporary
// "Bound<counter + 1>" labelled "left <= right" or "left < right"; the two
// kinds differ only in the label.  Sides marked as estimated parameters are
// terms with coefficient -1 (left) and +1 (right).  counter goes up by one on
// success; longest, when given, is raised to the label's length.  0 on
// success; 1 on a missing symbol or argument, a full list or a failed
// allocation.
int32_t optbiaddbound(OptCore* core, const OptProgram& program, void* instance, ZvSymbol* left, ZvSymbol* right,
                      int32_t* counter, double* slot, const char* optext, int32_t* longest);
// Adds the random-effects covariance restriction (the covariance stays
// positive semidefinite) as one inequality record over the t covariance
// parameters parms (indices among the optimizer's parameters, in parameter
// order), with second-derivative entries for every pair (i, j), j <= i, row by
// row.  Its value, the coefficient of term i and the second derivative of
// pair (i, j) live in the random-effects code's record: *value, coefs[i] and
// packed[packed index of (i, j)].  0 on success; 1 on a bad index, a full
// list or a failed allocation.
int32_t optbiaddpsd(OptCore* core, int32_t t, const int32_t* parms, double* value, double* coefs, double* packed,
                    const char* label, void* symbol);
// Stores the value of every bound of every block: right - left for a
// non-strict bound, (right - left)(1 - margin) - margin for a strict one, 0
// when a side is missing or has no value.  Sides are read in the instance.
void optbiboundfill(const OptBoundBlock* blocks, const OptProgram& program, void* instance, double margin);

// Confidence-limit record of a problem (its interval field).  The Wald form
// uses count and values; the profile form also index, fixed, conval and
// coefs, which the confidence-limit code sets before every re-solve.
struct OptInterval {
  int32_t count;    // parameters
  double* values;   // count parameter values
  int32_t index;    // the parameter being profiled
  double fixed;     // its fixed value
  double conval;    // value of the profile constraint
  double* coefs;    // count coefficients of the profile constraint
};

// The leading fields of a random-effects work area (one per sub-task), which
// the inner optimizer of a subject reads.  The subject matrix is packed of
// order q + 1: second derivatives in the random effects, the gradient as row
// q, the objective in the corner.
struct OptRfxSubject {
  void* rfx;                 // owned by the random-effects code
  OmbSubTask* sub;           // the subject's sub-task (its first field is the problem)
  double** reslots;          // q slots, each pointing to a random effect's value
  int64_t nobs;              // the subject's observation count
  OptMethods* inner;         // the work area's inner table
  double* covparms;          // covariance-parameter vector
  double* subjmat;           // the subject matrix
  int32_t q;                 // random effects of a subject
};

// The covariance restriction of random effects as the random-effects code
// keeps it: the t covariance parameters (indices among the parameters, in
// parameter order), where its value, its coefficients and its packed second
// derivatives live, and the symbol that names it.
struct OptPsdRecord {
  int32_t t;
  const int32_t* parms;
  double* value;
  double* coefs;
  double* packed;
  const char* label;
  void* symbol;
};
// Set-up of the built-in optimizer of a table: makes the optimizer in the
// problem's optimizer pool, hangs it in slot 42, adds its constraint records
// (optbiconsetup), copies the settings of the option records, blanks the
// label text of the task records of block b, makes the work storage
// (message 0x863fc87d at level 3 and the error flag when that fails), the
// problem's copies of the constraint state, and installs the iteration log
// (lines to the run's messages at level 1) when iteration printing is asked
// for.  The iteration limit of the method options holds, 0 included.
void optbiopen(OmbThreadCtx* p, OptMethods* t, int32_t b);
// Counts and adds the constraint records of the optimizer in slot 42 of t:
// the RESTRICT set of the first restriction node (inequality rows last, with
// their second derivatives), every bound of every BOUNDS node (the parameters
// of the table's block numbered and marked in their symbols first), and the
// random-effects covariance restriction when the problem has it in force and
// t is no inner table.  The lists get room for the gridded parameters, the
// rows of the largest TEST and a profile-likelihood record besides.  Names:
// the parameters', a "Proj<i>" temporary per parameter, and the block's own
// label for the bordering row.  Writes the equality-type and inequality
// capacities on success; on failure raises the error flag and writes nothing.
void optbiconsetup(OmbThreadCtx* p, OptMethods* t, int32_t* neq, int32_t* nineq);

// Slots of the built-in back end that open sub-problems on a copy of the
// optimizer.  Push keeps the optimizer in the problem and puts a clone with
// the record's rows into slot 42; pop puts the kept one back, hands its point
// to the parameters and releases the clone.  Profile open keeps the optimizer
// in slot 43 and puts a clone with the profile constraint into slot 42
// (0 opened, else a failure code with the error flag raised); profile close
// puts the kept one back (0).
void optbipush(OmbThreadCtx* p, void* record);
void optbipop(OmbThreadCtx* p);
int32_t optbiprofopen(OmbThreadCtx* p);
int32_t optbiprofclose(OmbThreadCtx* p);
int32_t optbiprofconcb(OptCore* core);

// Random-effects inner tables: the optimizer of subject k (its problem is the
// work area), its callbacks, and the run of slot 41.
void optbireopen(OmbThreadCtx* p, OptMethods* t, int32_t k);
// The inner optimizer of a work area, made in the pool with no records and
// no iteration log; null on failure.
OptCore* optbireopencore(OptPool* pool, OptRfxSubject* work, struct OmbMethodOptions* method,
                         const struct OmbRunOptions* run);
void optbirebind(OptMethods* t);
int32_t optbirerun(OmbThreadCtx* p, OptMethods* t);
int32_t optbireobjcb(OptCore* core);
int32_t optbiregradcb(OptCore* core);
int32_t optbirehesscb(OptCore* core);

// QUEM back end: the adapter over the nonlinear-optimization service.  Open
// makes the adapter and the service's problem object of a main table
// (worker k's record as the callback context) or of the inner table of
// random-effects work area k; without the service the opening reports
// 0x863fcbac and raises the error flag, and the solve slots fail.
void optquemopen(OmbThreadCtx* p, OptMethods* t, int32_t k);
void optquemreopen(OmbThreadCtx* p, OptMethods* t, int32_t k);
void optquemstart(OmbThreadCtx* p, OptMethods* t);
// 0 when the service converged (any of its success codes 0..9), else the
// service's status with message 0x863fcbac.  Under a limit of 0: 0 when the
// start passes the service's convergence test, 1 (no message) when not.
int32_t optquemsolve(OptMethods* t);
void optquemhessian(OmbThreadCtx* p);
double* optquemmat(OmbThreadCtx* p);
int32_t optquemmatsize(OmbThreadCtx* p);
// Slot 31 (not in the service's own column: the likelihood stages invert
// their differenced Hessian through it, and an empty slot would leave the
// Hessian where a covariance is read).
void optquemginv(OmbThreadCtx* p);
void optquemclose(OptMethods* t);
int32_t optquemrerun(OmbThreadCtx* p, OptMethods* t);
// The iteration limit of a main table's adapter record (MAXITER= when it
// was opened): 0 evaluates the problem at its start, any other value lets
// the service search to its own end.  Set returns the limit it replaces;
// both give -1 for no record.
int32_t optquemsetlimit(void* record, int32_t limit);
int32_t optquemgetlimit(void* record);

// VEXO back end: the adapter over the optimization service.  Open makes the
// adapter and the service's optimizer object of a main table (worker k's
// record evaluates); the problem is defined on the object when a stage
// hands its start point (slot 0): parameters with the simple bounds of
// BOUNDS against literals, rows from the RESTRICT set and from BOUNDS
// relations between two parameters.
void optvexoopen(OmbThreadCtx* p, OptMethods* t, int32_t k);
// The table of grid worker k: as the main table's, evaluating with worker
// k's record alone.
void optvexogridopen(OmbThreadCtx* p, OptMethods* t, int32_t k);
void optvexostart(OmbThreadCtx* p, OptMethods* t);
int32_t optvexomethod(OmbThreadCtx* p);
void optvexosetderiv(OptMethods* t, uint8_t flag);
int32_t optvexofeasible(OptMethods* t);
// 0 when the service solved the problem (termination status 10, 12 or 102);
// 1 with the status's message otherwise; the service's own code when the
// solve did not run.
int32_t optvexosolve(OptMethods* t);
int32_t optvexoprofile(OptMethods* t, int32_t i, double v);
// Slot 8: the variance-model run on an object of its own; 0 when it
// converged, else 1 with its message (the parameters still take the point
// it reached, with their covariance there).
int32_t optvexorun(OmbThreadCtx* p, void* back);
// Slots 34 and 36: a TEST's restrictions as a sub-problem on an object of
// its own, and back to the problem it was pushed on.
void optvexopush(OmbThreadCtx* p, void* record);
void optvexopop(OmbThreadCtx* p);
// Slots 39 and 40 of a grid table: one grid point as the start (the gridded
// parameters held at it while iterating), and the solve from it with the
// grid's iteration limit.
void optvexogridstart(FitThreadAcc* acc, OptMethods* t);
void optvexogridrun(OmbThreadCtx* p, OptMethods* t);
// The message of a termination status, 0 for a solved problem.
uint32_t optvexostatusmessage(int32_t status);
void optvexoactive(OmbThreadCtx* p, int32_t worker);
void optvexogradient(OmbThreadCtx* p, double* out);
void optvexoactivemat(OmbThreadCtx* p, uint8_t flag);
double* optvexoqr(OmbThreadCtx* p);
void optvexocovmat(OmbThreadCtx* p);
double* optvexomat(OmbThreadCtx* p);
int32_t optvexomatsize(OmbThreadCtx* p);
void* optvexoconname(OptMethods* t, int32_t i);
int32_t optvexoconnterms(OptMethods* t, int32_t i);
int32_t optvexocontermidx(OptMethods* t, int32_t i, int32_t j);
int32_t optvexonactive(OptMethods* t);
int32_t optvexonrows(OptMethods* t);
uint8_t optvexoconstatus(OptMethods* t, int32_t i);
double optvexoconcoef(OptMethods* t, int32_t i, int32_t j);
void optvexoginv(OmbThreadCtx* p);
void optvexoproject(OmbThreadCtx* p, double* v, int32_t len);
void optvexoreduce(OmbThreadCtx* p);
void optvexoclose(OptMethods* t);
// The inner table of random-effects work area k (EBESOPT): a service object
// over the subject's q random effects with the subjects' settings block;
// rerun searches the subject's mode from its current random effects (0, or
// nonzero when the solve did not run or did not end on a solution).
void optvexoreopen(OmbThreadCtx* p, OptMethods* t, int32_t k);
int32_t optvexorerun(OmbThreadCtx* p, OptMethods* t);
void optvexoreclose(OptMethods* t);
// The service's convergence-criteria record (368 bytes) of the adapter
// record given, from the problem's optimizer pool, or null.
void* optvexoconvcrit(void* record);
// The optimizer object of an adapter record and the pool of its problem.
struct OptVexoObject;
OptVexoObject* optvexoserviceof(void* record, OptPool** pool);
// Sets the iteration limit of an adapter record's service; the limit it
// replaces, or -1 when the record has no service (nothing set).
int32_t optvexosetlimit(void* record, int32_t limit);
// The iteration limit of an adapter record's service; -1 when it has none.
int32_t optvexogetlimit(void* record);

}  // namespace omb
