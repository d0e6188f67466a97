// What the optimizers call on an estimation problem: typed tables of the
// routines that the floors above the optimizer own, each filled by its owner
// and hung where the optimizer finds it from the problem (a thread context).
//
//   OptEvaluator   the estimation stage's evaluation services: parameters in,
//                  the objective, gradient and second derivatives, the
//                  restrictions, the variance-model run's pass and matrix,
//                  the used count of a worker's window and the degrees of
//                  freedom of the equations.  The stage defines it and its
//                  set-up hangs it in OmbThreadCtx::opteval before it makes
//                  any table of the context (fitoptcalls).
//   OptStatCalls   what the estimation statistics offer: the standard errors
//                  after a variance-model run and the rows of a pushed
//                  sub-problem (a TEST record).  The statistics define it
//                  (fstoptcalls); the stage hangs it in OmbThreadCtx::optstat.
//   OptRfxCalls    the random-effects routines of the inner optimizers and of
//                  the covariance restriction.  The random-effects code
//                  defines it (rfxoptcalls); the stage hangs it in
//                  OmbThreadCtx::optrfx.
//
// Every entry is called with the arguments the routine it points at takes;
// the tables are read only, and the optimizer never names the routines
// themselves, so that it can run against a stand-in evaluator.
#pragma once

#include <cstdint>

namespace omb {

struct FitProblem;
struct FitThreadAcc;
struct OmbModel;
struct OmbThreadCtx;
struct OptPsdRecord;
struct RfxPattern2;
struct RfxWork;
struct ZvStmtValues;

struct OptEvaluator {
  // Puts the point v (the current problem's parameters) into the problem.
  void (*putparms)(OmbThreadCtx* p, const double* v);
  // The objective at the point put last, into the calling worker's record; 0
  // on success.
  int32_t (*objective)(OmbThreadCtx* p);
  // Completes the objective pass into the gradient (the border row of the
  // worker's bordered matrix, or the likelihood's gradient); 0 on success.
  int32_t (*objfinish)(OmbThreadCtx* p);
  // The gradient pass: the bordered matrix of second derivatives, gradient
  // and objective of the worker; 0 on success.
  int32_t (*gradient)(OmbThreadCtx* p);
  // Adds the stage's own gradient terms to a packed bordered matrix, and
  // takes the second derivatives it keeps into it.
  void (*addgrad)(OmbThreadCtx* p, double* m);
  void (*gethess)(OmbThreadCtx* p, const double* m);
  // The pass after the last iteration (the final covariance); 0 on success.
  int32_t (*finalcov)(OmbThreadCtx* p);
  // Runs the restriction statements at the point in the sub-tasks' slots.
  int32_t (*restrictions)(OmbThreadCtx* p);
  // The variance-model run: its objective pass, and its bordered matrix from
  // that pass's cross-products; 0 on success.
  int32_t (*objpass)(OmbThreadCtx* p);
  int32_t (*xpxborder)(OmbThreadCtx* p);
  // The reference used count of a worker's observation window.
  int64_t (*refnused)(const FitThreadAcc* acc);
  // Degrees of freedom of the equations (vmodel: the variance model's
  // problem or null; flag != 0 marks dependent parameters first).
  void (*parmdf)(OmbThreadCtx* p, FitProblem* vmodel, uint32_t flag);
};

struct OptStatCalls {
  // Standard errors and t values from the calling worker's result matrix.
  void (*stderrs)(OmbThreadCtx* p);
  // The rows of a sub-problem record (the record handed to slot 34): the
  // value block of its restriction expressions and their second
  // derivatives; 0 on success.
  int32_t (*subrows)(const void* record, const ZvStmtValues** values, const RfxPattern2** derivs);
};

struct OptRfxCalls {
  // Evaluates one subject (task index of its sub-task) at the random effects
  // re, filling its subject matrix; 0 on success.
  int32_t (*innerobj)(OmbModel* model, int64_t task, const double* re);
  // 1 when the problem's random-effects covariance must stay positive
  // semidefinite.
  int32_t (*restrictpsd)(OmbThreadCtx* p);
  // Rebuilds the random-effects covariance from the parameters and factors
  // it; nonzero when it is not positive definite.
  int32_t (*covrefresh)(RfxWork* work, double* covparms);
  // Work area k of the problem's random-effects record, or null.
  RfxWork* (*workarea)(OmbThreadCtx* p, int32_t k);
  // Fills the record of the problem's covariance restriction; 0 on success.
  int32_t (*psdrecord)(OmbThreadCtx* p, OptPsdRecord* out);
};

}  // namespace omb
