// The active-set choice of the optimization service, over NLopt's SLSQP (a
// sequential quadratic programming method with a quasi-Newton Hessian; the
// second-derivative callback is not used).  Rows become constraints of the
// form h(x) = 0 (equal limits) or q(x) <= 0 (one per finite limit).
//
// One iteration is one evaluation of the objective with its gradient.  NLopt's
// outcomes become the service's statuses: success, tolerance reached 10 when
// the point satisfies the first-order conditions to the square root of the
// tolerance, 18 otherwise; iteration limit 16; round-off limited 18 (12 when
// the first-order conditions hold); a failed evaluation 33; any
// other failure 99.  SLSQP gives no multipliers: they are estimated at the
// solution by least squares over the rows and bounds that hold there.
#include <nlopt.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "optsvcint.h"

namespace ombhost::optsvc {
namespace {

struct Run {
  Problem* p;
  Evaluator ev;
  nlopt_opt opt = nullptr;
  int32_t iterations = 0;
  bool limit = false;       // stopped at the iteration limit
  bool failed = false;      // an evaluation failed at the start point
  double bestf = HUGE_VAL;  // best objective at a point that satisfies the rows
  std::vector<double> c;    // row values
};

// A failed point gets a huge objective so the line search steps back.
double objective(unsigned n, const double* x, double* grad, void* data) {
  auto* run = static_cast<Run*>(data);
  double f = 0.0;
  if (grad != nullptr) {
    if (run->iterations >= run->p->maxiter) {
      run->limit = true;
      nlopt_force_stop(run->opt);
    }
    ++run->iterations;
  }
  if (!run->ev.objective(x, &f, grad)) {
    if (run->iterations <= 1) run->failed = true;
    if (grad != nullptr) std::fill(grad, grad + n, 0.0);
    return HUGE_VAL;
  }
  return f;
}

// Rows with equal limits: c - lo.
void equalities(unsigned count, double* result, unsigned n, const double* x, double* grad, void* data) {
  auto* run = static_cast<Run*>(data);
  Problem& p = *run->p;
  run->c.assign(size_t(p.m), 0.0);
  const bool ok = run->ev.constraints(x, run->c.data()) && (grad == nullptr || run->ev.jacobian(x));
  unsigned k = 0;
  for (int32_t r = 0; r < p.m && k < count; ++r) {
    if (p.rowlo[size_t(r)] != p.rowhi[size_t(r)]) continue;
    result[k] = ok ? run->c[size_t(r)] - p.rowlo[size_t(r)] : HUGE_VAL;
    if (grad != nullptr)
      for (unsigned j = 0; j < n; ++j) grad[k * n + j] = ok ? run->ev.jac[size_t(r) * n + j] : 0.0;
    ++k;
  }
}

// Rows with two different limits: lo - c <= 0 and c - hi <= 0 for each finite one.
void inequalities(unsigned count, double* result, unsigned n, const double* x, double* grad, void* data) {
  auto* run = static_cast<Run*>(data);
  Problem& p = *run->p;
  run->c.assign(size_t(p.m), 0.0);
  const bool ok = run->ev.constraints(x, run->c.data()) && (grad == nullptr || run->ev.jacobian(x));
  unsigned k = 0;
  for (int32_t r = 0; r < p.m && k < count; ++r) {
    const double lo = p.rowlo[size_t(r)], hi = p.rowhi[size_t(r)];
    if (lo == hi) continue;
    for (int side = 0; side < 2; ++side) {
      const double limit = side == 0 ? lo : hi;
      if (std::fabs(limit) >= kInfinite) continue;
      const double sign = side == 0 ? -1.0 : 1.0;
      result[k] = ok ? sign * (run->c[size_t(r)] - limit) : HUGE_VAL;
      if (grad != nullptr)
        for (unsigned j = 0; j < n; ++j) grad[k * n + j] = ok ? sign * run->ev.jac[size_t(r) * n + j] : 0.0;
      ++k;
    }
  }
}

}  // namespace

int32_t solveactiveset(Problem& p) {
  const unsigned n = unsigned(p.n);
  Run run{&p, Evaluator{&p, {}, {}, {}}, nullptr, 0, false, false, HUGE_VAL, {}};
  nlopt_opt opt = nlopt_create(NLOPT_LD_SLSQP, n);
  if (opt == nullptr) return 1;
  run.opt = opt;
  std::vector<double> lo(n), hi(n);
  for (unsigned j = 0; j < n; ++j) {
    lo[j] = p.lower[j] <= -kInfinite ? -HUGE_VAL : p.lower[j];
    hi[j] = p.upper[j] >= kInfinite ? HUGE_VAL : p.upper[j];
  }
  unsigned neq = 0, nineq = 0;
  for (int32_t r = 0; r < p.m; ++r) {
    if (p.rowlo[size_t(r)] == p.rowhi[size_t(r)]) {
      ++neq;
    } else {
      nineq += std::fabs(p.rowlo[size_t(r)]) < kInfinite ? 1 : 0;
      nineq += std::fabs(p.rowhi[size_t(r)]) < kInfinite ? 1 : 0;
    }
  }
  const double tol = p.tol > 0.0 ? p.tol : 1e-8;
  // Rows are held closer than the tolerance: the multipliers read at the
  // solution follow the gradient there, which moves with any violation.
  std::vector<double> eqtol(neq, tol * 1e-3), ineqtol(nineq, tol * 1e-3);
  bool ok = n == 0 || (nlopt_set_lower_bounds(opt, lo.data()) > 0 && nlopt_set_upper_bounds(opt, hi.data()) > 0);
  ok = ok && nlopt_set_min_objective(opt, objective, &run) > 0;
  if (neq > 0) ok = ok && nlopt_add_equality_mconstraint(opt, neq, equalities, &run, eqtol.data()) > 0;
  if (nineq > 0) ok = ok && nlopt_add_inequality_mconstraint(opt, nineq, inequalities, &run, ineqtol.data()) > 0;
  // The objective's relative change measures the square of the step's: the
  // stop on it is the square of the tolerance, so that the estimates
  // themselves are found to about the tolerance.
  ok = ok && nlopt_set_ftol_rel(opt, tol * tol) > 0 && nlopt_set_xtol_rel(opt, tol) > 0;
  if (!ok) {
    nlopt_destroy(opt);
    return 1;
  }
  // The start point, moved inside the bounds (SLSQP requires it).
  std::vector<double> x(p.start.begin(), p.start.begin() + n);
  for (unsigned j = 0; j < n; ++j) x[j] = std::min(std::max(x[j], lo[j]), hi[j]);
  double f = 0.0;
  const nlopt_result res = n > 0 ? nlopt_optimize(opt, x.data(), &f) : NLOPT_SUCCESS;
  nlopt_destroy(opt);
  p.solution = x;
  p.objective = f;
  p.iterations = std::max(run.iterations - 1, 0);

  // ---- first-order check and multipliers at the solution ----
  std::vector<double> g(n, 0.0), c(size_t(p.m), 0.0);
  const bool evaluated = run.ev.objective(x.data(), &f, g.data()) && run.ev.constraints(x.data(), c.data()) &&
                         run.ev.jacobian(x.data());
  if (evaluated) estimatemultipliers(p, x.data(), g.data(), c.data(), run.ev.jac.data());
  double kkt = 0.0;  // largest component of the gradient of the Lagrangian, scaled
  if (evaluated) {
    std::vector<double> lag(g);
    for (int32_t r = 0; r < p.m; ++r)
      for (unsigned j = 0; j < n; ++j) lag[j] -= p.multipliers[size_t(r)] * run.ev.jac[size_t(r) * n + j];
    for (unsigned j = 0; j < n; ++j) {
      // (an infinite bound is never reached: inf <= inf would hold)
      const bool atbound =
          (std::isfinite(lo[j]) && std::fabs(x[j] - lo[j]) <= 1e-6 * std::max(1.0, std::fabs(lo[j]))) ||
          (std::isfinite(hi[j]) && std::fabs(x[j] - hi[j]) <= 1e-6 * std::max(1.0, std::fabs(hi[j])));
      if (!atbound) kkt = std::max(kkt, std::fabs(lag[j]));
    }
    kkt /= std::max(1.0, std::fabs(f));
  }

  double violation = 0.0;  // largest violation of a row limit, relative
  for (int32_t r = 0; evaluated && r < p.m; ++r) {
    const double lo = p.rowlo[size_t(r)], hi = p.rowhi[size_t(r)], v = c[size_t(r)];
    if (std::fabs(lo) < kInfinite) violation = std::max(violation, (lo - v) / std::max(1.0, std::fabs(lo)));
    if (std::fabs(hi) < kInfinite) violation = std::max(violation, (v - hi) / std::max(1.0, std::fabs(hi)));
  }

  if (run.failed || !evaluated) p.status = omb::kOptSvcEvalError;
  else if (violation > std::sqrt(tol)) p.status = omb::kOptSvcInfeasible;
  else if (run.limit || res == NLOPT_MAXEVAL_REACHED) p.status = omb::kOptSvcIterLimit;
  else if (res == NLOPT_ROUNDOFF_LIMITED) p.status = kkt <= std::sqrt(tol) ? omb::kOptSvcAcceptable : omb::kOptSvcStepFailure;
  // A stop on small steps or small objective changes is a solution only where
  // the first-order conditions hold: the quasi-Newton steps can stall short
  // of the minimum.
  else if (res > 0) p.status = kkt <= std::sqrt(tol) ? omb::kOptSvcSolved : omb::kOptSvcStepFailure;
  else p.status = omb::kOptSvcOtherFailure;
  return 0;
}

}  // namespace ombhost::optsvc
