// Private to the optimization services: the state of one optimizer object of
// the optimization service and the two solvers behind it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "opt/optsvc.h"

namespace ombhost::optsvc {

// Bounds and limits at or beyond this magnitude are infinite.
inline constexpr double kInfinite = 3.4028234663852886e38;  // FLT_MAX

// Everything one solve needs, and what it leaves readable afterwards.
struct Problem {
  // ---- definition (define entry) ----
  bool defined = false;
  int32_t n = 0;
  int32_t m = 0;
  std::vector<double> lower, upper;  // n each; +-kInfinite: none
  std::vector<std::string> names;
  std::vector<int32_t> rowkind;      // 1 linear, 3 nonlinear
  std::vector<double> rowlo, rowhi;  // m each
  int32_t level = 0;                 // 6: packed second derivatives; 10: sparse (below); 0 none
  // Lower-triangle pattern of the second derivatives, row by row: the full
  // packed triangle for level 6, the caller's for level 10.
  std::vector<int32_t> hessrow, hesscol;
  // ---- callbacks (entries 2 and 10) ----
  void* worker = nullptr;            // worker entry 0
  omb::OptSvcObjGradFn objgrad = nullptr;
  omb::OptSvcConFn con = nullptr;
  omb::OptSvcHessFn hess = nullptr;
  // ---- options ----
  int32_t algorithm = -1;            // 10 interior point, 11 active set; else interior point
  int32_t maxiter = 3000;
  double tol = 0.0;                  // 0: 1e-8
  int32_t hessmode = 0;              // 3: quasi-Newton
  int32_t print = 0;
  std::vector<double> start;
  // ---- results of the last solve ----
  int32_t status = 0;
  int32_t iterations = 0;
  double objective = 0.0;
  std::vector<double> solution;      // n
  std::vector<double> multipliers;   // m
};

// Whether the solve should use the second-derivative callback.
inline bool exacthessian(const Problem& p) { return p.hess != nullptr && p.level != 0 && p.hessmode != 3; }

// Runs the interior-point solver (a process-wide lock serialises these
// solves: the sparse direct solver underneath keeps global state).  Fills the
// results of p; returns 0 when the solve ran.
int32_t solveinterior(Problem& p);
// Runs the active-set SQP solver; the same contract, thread-safe per object.
int32_t solveactiveset(Problem& p);
// A solve of no iteration: the start, judged by the first-order conditions
// there (status solved or the iteration limit); the same contract.
int32_t judgestart(Problem& p);

// Multipliers of the rows at x by least squares on the stationarity
// condition over the rows and bounds that hold with equality (within tol
// relative); rows that do not hold get 0.  Used where a solver gives none.
void estimatemultipliers(Problem& p, const double* x, const double* grad, const double* cvals, const double* jac);

// Evaluation helpers shared by both solvers.  Each keeps track of the point of
// the last objective call, so that second derivatives are always asked for at
// the point last passed to the objective callback.
struct Evaluator {
  Problem* p;
  std::vector<double> lastx;  // point of the last objective-and-gradient call
  std::vector<double> jac;    // m*n, zero-filled before each constraint call
  std::vector<double> packed; // one value per entry of the pattern
  bool objective(const double* x, double* f, double* g);
  bool constraints(const double* x, double* c);
  bool jacobian(const double* x);  // into jac
  bool hessian(const double* x, double sigma, const double* lambda);  // into packed
};

}  // namespace ombhost::optsvc
