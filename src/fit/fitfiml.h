// Full-information maximum likelihood and the likelihood modes of the
// accumulation kernel: the Jacobian terms of the gradient, the concentrated
// objective and its gradient, the Hessian approximations and the covariance
// alternatives computed after convergence, and the multivariate t pass.
#pragma once

#include <cstdint>

#include "fit/fitcalls.h"
#include "omb_thread.h"

namespace omb {

struct FitPattern;
struct FitSecondOrder;
struct RfxPattern2;

// Warnings of the derivative columns (three names: derivative, equation,
// variable); the same numbers as the Jacobian load.
inline constexpr uint32_t kFitMsgDerivMissing = 0x863fcb8bu;
inline constexpr uint32_t kFitMsgDerivHuge = 0x863fcb8cu;

// (1 + ln 2 pi) / 2, (ln 2 pi) / 2 and ln 10.
inline constexpr double kFitHalfLog2PiE = 1.4189385332046727;
inline constexpr double kFitHalfLog2Pi = 0.9189385332046727;
inline constexpr double kFitLn10 = 2.302585092994046;
// Relative step of the iterations' forward-difference Hessian: times the
// parameter's size, or times its scale in the likelihood where that is
// larger, as for the central differences below.
inline constexpr double kFitFdStep = 1.110223024625157e-09;
// Step of the central-difference Hessian of the covariance: the cube root of
// the machine epsilon times the parameter's size, or times its scale in the
// likelihood where that is larger; a parameter at exactly 0 first takes a
// step of that times kFitFdCentralFloor to find its scale.
inline constexpr double kFitFdCentralStep = 6.055454452393343e-06;
inline constexpr double kFitFdCentralFloor = 1e-3;

// The program's second-order pattern of the residuals (rows) with respect to
// a parameter (first list) and an endogenous variable (second list) as
// derivatives of the entries of the Jacobian pattern `pat`: entry k of the
// result is the derivative of Jacobian entry `jacentry` (row e, column c)
// with respect to parameter `parm` of the result's parameter list (a copy
// of the first list), with e in `aux` and the derivative symbol in `item`.
// Derivatives of a residual or an entry that `pat` does not hold are left
// out.  From the context's pool; null when memory cannot be had.
FitSecondOrder* fitjacsecond(OmbThreadCtx* ctx, const RfxPattern2& x, const FitPattern& pat);

// ---------------------------------------------------------------------------
// Jacobian and covariance terms of one observation (sub-task's factored J).
// ---------------------------------------------------------------------------

// Adds the solved derivative columns into the sub-task's column arrays; a bad
// value counts the observation missing (no message).
void fitjaccols(OmbSubTask* sub);
// Covariance terms of the cross-product Hessian; 1 when the worker has no
// used observations.
int32_t fitcovgrad(OmbSubTask* sub, double* gradient);
// S^-1-weighted residual-derivative terms; always 0.
int32_t fitsinvgrad(OmbSubTask* sub, double* gradient);

// ---------------------------------------------------------------------------
// Pure numerics shared by the evaluations (caller-owned arrays).
// ---------------------------------------------------------------------------

// Negative concentrated log-likelihood from the sums of one pass.
//   nused: observations used; g: order of the Jacobian; k: order of s;
//   logjacsum: sum of ln|det J| over the used observations;
//   s: packed residual cross-product estimate of order k, DESTROYED (factored);
//   pivots: k ints of workspace; tol: zero-pivot tolerance.
// N < 1: g (1 + ln 2 pi)/2 + logjacsum.  A singular s (mantissa 0) gives
// N (g (1 + ln 2 pi)/2 + logjacsum).
double fitfimlconcentrated(int64_t nused, int32_t g, int32_t k, double logjacsum, double* s, int32_t* pivots,
                           double tol);

// gradient[p] += sum over the pairs (a_q, b_q) of parameter p of
// (row a_q of packed sinv, order e) . (first e elements of packed row b_q of
// xpx).  pairs: one per parameter (count, eqs, cols).
struct FitFimlParm;
void fitfimlsinvterms(const FitFimlParm* pairs, int32_t nparms, const double* sinv, const double* xpx, int32_t e,
                      double* gradient);

// ---------------------------------------------------------------------------
// Thread-level evaluations (the calling worker's block and accumulator).
// ---------------------------------------------------------------------------
int32_t fitfimlobjective(OmbThreadCtx* ctx);
// Steps after the 'f' pass: log-Jacobian sum and used count, S, its inverse,
// the gradient (with |objective| after it), its norm and the objective.
int32_t fitfimlfinish(OmbThreadCtx* ctx);
int32_t fitfimlgradient(OmbThreadCtx* ctx);
void fitfimlcross(OmbThreadCtx* ctx);
void fitfimlfdhess(OmbThreadCtx* ctx);
// Rows of the difference Hessian into the parameter matrix of the calling
// worker: parameter i (kept value x, step 1.110223024625157e-09 x, or that
// constant when x is 0) is moved in every sub-task, `objective` evaluated,
// and the change of the gradient against g0 (n values) divided by the step:
// the diagonal replaced, the other elements of row i given half of it.  The
// parameter is put back and `objective` evaluated once more at the end.
void fitfimlfdrows(OmbThreadCtx* ctx, const double* g0, int32_t (*objective)(OmbThreadCtx*));
// The same by central differences of the gradient, for the covariance of the
// estimates: parameter i (kept value x, step 6.055454452393343e-06 |x|, or
// that constant when x is 0) is moved to x + s and to x - s in every
// sub-task, `objective` evaluated at each, and row i set from the change of
// the gradient over the width actually stepped, as above.  2n + 1
// evaluations; the parameters are put back and the last one is at them.
// `slot` is the problem whose parameters are moved.
void fitfimlfdcentral(OmbThreadCtx* ctx, int32_t (*objective)(OmbThreadCtx*), int32_t slot = kProbFiml);
// Outer-product Hessian.  fitfimljrows: with J factored for the sub-task's
// current observation, adds v x (row c of J^-1) into the sub-task's vector
// of every Jacobian block (entry (e, c) of J, derivative value v) of every
// FIML parameter; 1 (nothing added) on a missing or huge derivative value.
int32_t fitfimljrows(OmbSubTask* sub);
// The worker's block vectors := the sum over its sub-tasks' (g elements,
// sub-task order).
void fitfimljreduce(OmbThreadCtx* ctx);
// fitfimlscore: the adjusted derivatives of the sub-task's current
// observation (FIML row in sub->vec, one per derivative triple, into
// sub->fimlvec2), z = dr/dp - (1/N) sum over p's blocks of row e of the
// worker's block vector . r, N the worker's reference used count, and
// w z z' added to the sub-task's cross-products (packed, order of the triple
// count); 1 when the observation counts missing (singular Jacobian, bad
// value), nothing added.
int32_t fitfimlscore(OmbSubTask* sub, double w);
// Adds sum over triples i, j <= i of f S^-1(e_i, e_j) C(a_i, a_j) into the
// calling worker's parameter matrix at (p_i, p_j), f = 2 for i != j of one
// parameter; C the worker's cross-products, S^-1 its inverse S.
void fitfimlouterassemble(OmbThreadCtx* ctx);
// Per-observation callbacks of the passes of modes 'j' (block vectors) and
// 'z' (adjusted derivatives).
int64_t fitfimljobs(OmbModel* model, int64_t k);
int64_t fitfimlzobs(OmbModel* model, int64_t k);
// The outer-product pass and assembly into the worker's parameter matrix
// (copied into the second matrix); the evaluation's counts and objective
// are kept.
void fitfimlouter(OmbThreadCtx* ctx);
// Triples, score vectors, inverse-S arrays and per-parameter solved columns
// of the outer-product method.  Failure is the error flag.
void fitfimlsetup(OmbThreadCtx* ctx);
void fitfimlcovc(OmbThreadCtx* ctx);
void fitfimlcovg(OmbThreadCtx* ctx);
void fitfimlcovh(OmbThreadCtx* ctx);
// The covariance of a converged likelihood stage (parameters of problem
// `slot`): central differences of the likelihood's analytic gradient at the
// estimates, inverted by the optimizer.  Its iterations keep their own
// forward-difference matrices.
void fitlikcovh(OmbThreadCtx* ctx, int32_t slot);

}  // namespace omb
