// The constrained solve (INTERIOR, ACTIVE): the problem shared by all jobs
// and each job's optimizer object.  Built at set-up on the run driver's
// thread; afterwards the problem is read-only and a job's record is its own.
#pragma once

#include <cstdint>

#include "omb_model.h"
#include "omb_sim.h"
#include "sim/sim.h"
#include "out/simcsorec.h"

namespace omb {

struct OmbModel;
struct OptVexoObject;
struct ZvPool;

struct SimCsoProblem {
  int32_t nvars;
  // ---- the Jacobian by columns: each variable's equations ascending, with
  // the entries' derivative symbols
  int32_t* varstart;         // nvars + 1
  int32_t* vareqs;
  ZvSymbol** varentries;
  // ---- the residuals' second derivatives: symbol, equation, i, k (both
  // orders of a pair)
  uint32_t resid2count;
  ZvSymbol** resid2syms;
  int32_t* resid2row;
  int32_t* resid2first;
  int32_t* resid2second;
  // ---- the Hessian's lower triangle by rows, columns ascending
  int32_t hessnnz;
  int32_t* hessstart;        // nvars + 1
  int32_t* hesscols;
  SimTransform transform;
  double* eqscale;           // per equation
  double* varlower;          // null until a bound is set
  double* varupper;
  int32_t* varindex;         // 0 .. nvars-1
  // ---- the restrictions on solved variables (RESTRICT): the equalities
  // c(x) = 0 first, then the inequalities c(x) >= 0; rows that read no
  // solved variable are left out and every index below counts the kept rows
  int32_t ncons;
  int32_t nineq;
  ZvSymbol** consyms;        // ncons: each row's value symbol
  int32_t* conkind;          // 3 with second derivatives, else 1
  double* conlower;          // 0
  double* conupper;          // 0 for an equality, no limit for an inequality
  int32_t conjaccount;       // the Jacobian's entries, by rows ascending
  int32_t* conjacrow;
  int32_t* conjaccol;
  ZvSymbol** conjacsyms;
  uint32_t con2count;        // second derivatives: symbol, row, i, k (both
  ZvSymbol** con2syms;       // orders of a pair)
  int32_t* con2row;
  int32_t* con2first;
  int32_t* con2second;
};

// Set-up in two steps (the problem's derivative structures, then the
// transform, scales, Hessian pattern, bounds and one object per job), and
// the release of the objects.  Failures raise the run's error flag.
void simoptsetup(OmbModel* model);
void simcsojobsetup(OmbModel* model);
void simcsorelease(OmbModel* model);

// Solves the job's current observation from its current values; the
// variables end at the solution, evaluated there.  Sets `converged` when the
// service reports a solution that is one, `itercount` and `objvalue`.
// False when the point reached does not meet the bounds and restrictions:
// the observation is then not solved, whatever its residuals.
bool simcsosolve(SimJob* job);
// Whether the job's current values, the model evaluated there, meet the
// bounds and restrictions (the values the integration of differential
// equations alone determines are not solved for, but must meet them too).
bool simcsomeets(SimJob* job);

// The lower-triangle Hessian pattern (hessstart, hesscols, hessnnz) from
// the Jacobian's columns and the second derivatives of the residuals and of
// the restrictions, from pool.
bool simcsohesspattern(OmbModel* model, ZvPool* pool, SimCsoProblem* p);
// The objective's gradient and the Hessian values in pattern order, scaled
// by sigma, from the residuals e (per equation), the Jacobian's values (in
// the order of `varentries`) and the second derivatives (in the order of
// the resid2 arrays).
void simcsogradient(const SimCsoProblem* p, const double* e, const double* jac, double* grad);
void simcsohessvalues(const SimCsoProblem* p, const double* e, const double* jac, const double* d2, double sigma,
                      double* values);
// Adds the restrictions' curvature, sum over rows t of lambda[t] times the
// second derivatives of row t (d2con in the order of the con2 arrays), to
// Hessian values in pattern order.
void simcsoaddcurvature(const SimCsoProblem* p, const double* lambda, const double* d2con, double* values);

}  // namespace omb
