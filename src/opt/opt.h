// Optimizers: the line search, the built-in constrained optimizer and the
// per-problem method table through which estimation stages iterate.
//
// Everything here runs on the thread that owns the optimizer record; nothing
// locks.  The built-in optimizer allocates all of its storage from one pool at
// set-up (optbidefaults) and allocates nothing while it iterates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dla/dla.h"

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
};

// Termination statuses of optbimain.
enum : int32_t {
  kOptConverged = 0,
  kOptInfeasibleStart = 1,
  kOptStepFailure = 2,
  kOptNoProgress = 3,
  kOptIterationLimit = 4,
  kOptFirstEvalFailed = 5,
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
int32_t optmarqstep(OptCore* core);
int32_t optmarqsolve(OptCore* core);
int32_t optlsstep(OptCore* core);
double optlsobj(void* core);
void optlsafter(void* core);

// ---- feasibility ----
int32_t optactstart(OptCore* core);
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
