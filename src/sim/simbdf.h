// The variable-order BDF integrator: the request that holds one integration
// and the entry that advances it to a target time.
#pragma once

#include <cstdint>

namespace omb {

struct SimOdeRequest;

// Callbacks of a request.  The derivative callback writes f(t, y) (N values)
// into out and each block's algebraic residuals into the request's
// algebraic corrections; the Jacobian callback writes the m x m matrix that
// every block shares, element (i, j) at i*m + j; either stops the
// integration by setting the request's error code.  The per-step callback is
// informational, after each successful cycle.
using SimOdeDerivFn = void (*)(SimOdeRequest* req, double t, const double* y, double* out);
using SimOdeJacobFn = void (*)(SimOdeRequest* req, double t, const double* y, double* jac);
using SimOdeStepFn = void (*)(SimOdeRequest* req, double t, const double* history, const double* derivs);

// Counter slots of a request.
inline constexpr int kBdfCountJacobians = 0;
inline constexpr int kBdfCountCycles = 1;
inline constexpr int kBdfCountDerivs = 2;  // counted by the caller's derivative callback
inline constexpr int kBdfCountFactors = 3;
inline constexpr int kBdfCountCorrFails = 4;
inline constexpr int kBdfCountTestFails = 5;

// Error code of a call that ran its bound of cycles without reaching tout.
inline constexpr int32_t kBdfErrWork = 6;

// The request is the complete state of one integration: the caller allocates
// it, fills the settings, and may copy it whole to save and restore an
// integration.
struct SimOdeRequest {
  int32_t error;          // 0 while all is well; 1, 3 from the integrator, any other from a callback
  double tol;             // error tolerance of the local error test and the corrector
  int32_t shortened;      // the current cycle ends exactly at the target time
  int32_t restartmode;    // 3 save the table and recompute the order constants; 2 constants; 1 restored
  int32_t init;           // 0 none; 1 start again from the current point; 2 first start
  int32_t n;              // N, the length of the state vector
  int32_t rowstride;      // 8N
  int32_t erroff;         // 9N: the correction/error vector in the work array
  int32_t order;          // q, 1 to 7
  int32_t orderdown;      // q - 1
  int32_t orderup;        // q + 1
  int32_t savedorder;     // order of the saved difference table
  int32_t cyclelen;       // k = q/5 + 3
  int32_t jacstate;       // 0 current; 1 refactor; 2 new Jacobian and refactor; -1 factored in this correction
  int32_t jacmode;        // 2: block structure, Jacobian from the callback
  int32_t newrow;         // history row of the new point
  int32_t substep;        // position within the cycle
  int32_t predstart, predcur;
  int32_t corrstart, corrcur;
  double t;               // current time
  double jacmark;         // time mark of the rule that asks for a new Jacobian
  double savedt;          // time of the saved table (start of the cycle)
  double tout;            // target time
  double h;               // step in use
  double hmax;            // upper bound of the starting step
  double hmin;            // minimum step
  double hnew;            // step for the next cycle (the starting step before the first call)
  double ratio;           // step over the saved table's step, reduced after failures
  double savedh;          // step of the saved table
  double* work;           // 13N + 2m^2 doubles
  int32_t* pivots;        // m
  int32_t failedcycles;   // consecutive cycles that failed the error test
  double factoredcoef;    // order coefficient in force at the last factorization
  double corrbound;       // convergence bound of the corrector
  double rc;              // drift of step and order since the last factorization
  double upexp, upbound;
  double sameexp, samebound;
  double downexp, downbound;
  double subbound;        // error bound of the current sub-step
  double rate;            // estimated contraction of the corrector
  double errnorm;         // weighted error norm of the last tested sub-step
  int32_t tosave;         // difference entries of row 0 the next save copies
  int32_t restrictflag;   // 0 lets a successful cycle select order and step
  int32_t toggle;         // above order 3 the selection runs every second cycle
  int32_t savedentries;   // valid entries of the saved table for interpolation
  int32_t counters[6];    // see kBdfCount*
  void* context;          // the caller's record
  double floor;           // lower bound of the weights; additive term of the algebraic weights
  int32_t blocks;         // B: N = B (m - p)
  int32_t blocksize;      // m, the order of the Newton matrix
  int32_t nalg;           // p, algebraic variables per block
  double* algcorr;        // B x p: residuals in, corrections out
  double* algval;         // B x p: current algebraic values
  double* blockvec;       // m doubles of scratch
  int32_t maxcorr;        // corrector iterations per attempt (3 when 0)
  int32_t maxcycles;      // cycles one call may run, failed ones included (0: no bound)
  SimOdeDerivFn deriv;
  SimOdeJacobFn jacob;
  SimOdeStepFn step;      // or null
};

// Integrates from req->t to req->tout.  history: 4 rows of 8N doubles (row 0
// holds y at the start: only its first N entries are read at a first
// start); derivs: 4 rows of N doubles (h y' of each history row); weights: N
// error weights kept up to date here; out: N doubles that receive y(tout).
// Before the first call the caller sets n, tol, hmin, hmax, hnew, init = 2,
// floor, blocks, blocksize, nalg, the arrays, maxcorr, jacmode and the
// callbacks; before every call t, tout and error = 0.  Returns 0 with y(tout)
// in out, or the request's error code (out untouched): 1 zero tolerance or a
// singular Newton matrix, 3 step at the minimum, 6 the call ran maxcycles
// cycles without reaching tout, others from a callback.
// Allocates nothing; one request is used by one thread at a time.
int32_t simbdfrun(SimOdeRequest* req, double* history, double* derivs, double* weights, double* out);

}  // namespace omb
