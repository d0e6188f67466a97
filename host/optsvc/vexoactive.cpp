// The active-set choice of the optimization service, over NLopt's SLSQP (a
// sequential quadratic programming method with a quasi-Newton Hessian; the
// second-derivative callback serves only the scaling below).  Rows become
// constraints of the form h(x) = 0 (equal limits) or q(x) <= 0 (one per
// finite limit).
//
// The quasi-Newton matrix starts as the identity, so the first steps are
// steepest-descent steps in the solver's own variables: where the curvature
// of the objective differs by orders of magnitude between parameters, the
// first step throws the parameters of strong curvature far out, possibly onto
// a plateau where they no longer act and their gradient is exactly zero.  The
// solver therefore works in scaled variables x_j = s_j y_j, with s_j the
// power of two nearest 1/sqrt|H_jj| relative to the others, H the
// objective's second derivatives at the start (from the callback, or
// differenced from the gradient): the first step is then a diagonal Newton
// step up to a common factor, whatever the units of the parameters.  Powers
// of two make the scaling exact, so the points evaluated and the bounds are
// those of the unscaled problem.  A stop short of the first-order conditions
// restarts from its point with the scales there; a stop where a parameter
// that acted at the start no longer acts at all is no solution (below).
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
#include <cfloat>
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
  std::vector<double> scale;   // x = scale * y, powers of two
  std::vector<double> lo, hi;  // the bounds on x
  std::vector<double> x;       // the point in the problem's own variables
  std::vector<double> iterate; // the last point evaluated with its gradient
  std::vector<double> c;       // row values
  std::vector<char> held;      // per row: an equality row the solver is given
};

// The problem's point for the solver's point y (kept inside the bounds, which
// SLSQP can overstep by rounding).
const double* unscale(Run& run, const double* y) {
  const size_t n = run.scale.size();
  run.x.resize(n);
  for (size_t j = 0; j < n; ++j) run.x[j] = std::min(std::max(run.scale[j] * y[j], run.lo[j]), run.hi[j]);
  return run.x.data();
}

// A failed point gets a huge objective so the line search steps back.
double objective(unsigned n, const double* y, double* grad, void* data) {
  auto* run = static_cast<Run*>(data);
  double f = 0.0;
  if (grad != nullptr) {
    if (run->iterations >= run->p->maxiter) {
      run->limit = true;
      nlopt_force_stop(run->opt);
    }
    ++run->iterations;
  }
  if (!run->ev.objective(unscale(*run, y), &f, grad)) {
    if (run->iterations <= 1) run->failed = true;
    if (grad != nullptr) std::fill(grad, grad + n, 0.0);
    return HUGE_VAL;
  }
  if (grad != nullptr) {
    for (unsigned j = 0; j < n; ++j) grad[j] *= run->scale[j];
    run->iterate = run->x;
  }
  return f;
}

// Rows with equal limits: c - lo.
void equalities(unsigned count, double* result, unsigned n, const double* y, double* grad, void* data) {
  auto* run = static_cast<Run*>(data);
  Problem& p = *run->p;
  const double* x = unscale(*run, y);
  run->c.assign(size_t(p.m), 0.0);
  const bool ok = run->ev.constraints(x, run->c.data()) && (grad == nullptr || run->ev.jacobian(x));
  unsigned k = 0;
  for (int32_t r = 0; r < p.m && k < count; ++r) {
    if (run->held[size_t(r)] == 0) continue;
    result[k] = ok ? run->c[size_t(r)] - p.rowlo[size_t(r)] : HUGE_VAL;
    if (grad != nullptr)
      for (unsigned j = 0; j < n; ++j) grad[k * n + j] = ok ? run->ev.jac[size_t(r) * n + j] * run->scale[j] : 0.0;
    ++k;
  }
}

// Rows with two different limits: lo - c <= 0 and c - hi <= 0 for each finite one.
void inequalities(unsigned count, double* result, unsigned n, const double* y, double* grad, void* data) {
  auto* run = static_cast<Run*>(data);
  Problem& p = *run->p;
  const double* x = unscale(*run, y);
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
        for (unsigned j = 0; j < n; ++j)
          grad[k * n + j] = ok ? sign * run->ev.jac[size_t(r) * n + j] * run->scale[j] : 0.0;
      ++k;
    }
  }
}

// The equality rows the solver is given: every one except a linear row whose
// gradient lies in the span of the linear equality rows before it.  SLSQP's
// subproblem is singular with a dependent pair (a = 0 and 2a = 0), and stops
// at its start as if no point met the rows.  A linear row's gradient is the
// same everywhere, so the start point decides; the dropped rows still count
// in the violation measured at the solution, so inconsistent limits are still
// found.
std::vector<char> heldrows(Problem& p, Evaluator& ev, const std::vector<double>& x) {
  const size_t n = x.size();
  std::vector<char> held(size_t(p.m), 0);
  for (int32_t r = 0; r < p.m; ++r) held[size_t(r)] = p.rowlo[size_t(r)] == p.rowhi[size_t(r)] ? 1 : 0;
  if (p.m == 0 || !ev.jacobian(x.data())) return held;
  constexpr double kDependent = 1e-10;  // the share of a row's norm left once the others are removed
  std::vector<std::vector<double>> basis;  // orthonormal, spanning the linear rows kept so far
  for (int32_t r = 0; r < p.m; ++r) {
    if (held[size_t(r)] == 0 || size_t(r) >= p.rowkind.size() || p.rowkind[size_t(r)] != 1) continue;
    const double* row = ev.jac.data() + size_t(r) * n;
    std::vector<double> u(row, row + n);
    double norm0 = 0.0;
    for (const double v : u) norm0 += v * v;
    norm0 = std::sqrt(norm0);
    if (norm0 == 0.0) continue;
    for (int twice = 0; twice < 2; ++twice)
      for (const std::vector<double>& b : basis) {
        double d = 0.0;
        for (size_t j = 0; j < n; ++j) d += u[j] * b[j];
        for (size_t j = 0; j < n; ++j) u[j] -= d * b[j];
      }
    double norm = 0.0;
    for (const double v : u) norm += v * v;
    norm = std::sqrt(norm);
    if (norm <= kDependent * norm0) {
      held[size_t(r)] = 0;
      continue;
    }
    for (double& v : u) v /= norm;
    basis.push_back(std::move(u));
  }
  return held;
}

// The diagonal of the objective's second derivatives at x (inside the
// bounds): from the callback where there is one, else by differencing the
// gradient one parameter at a time.  An entry that cannot be had is 0.
std::vector<double> curvature(Problem& p, Evaluator& ev, const std::vector<double>& x, const std::vector<double>& lo,
                              const std::vector<double>& hi) {
  const size_t n = x.size();
  std::vector<double> diag(n, 0.0), g(n, 0.0), g2(n, 0.0);
  double f = 0.0;
  if (!ev.objective(x.data(), &f, g.data())) return diag;
  if (exacthessian(p)) {
    const std::vector<double> lambda(size_t(p.m), 0.0);
    if (ev.hessian(x.data(), 1.0, lambda.data()))
      for (size_t k = 0; k < p.hessrow.size(); ++k)
        if (p.hessrow[k] == p.hesscol[k]) diag[size_t(p.hessrow[k])] = ev.packed[k];
    return diag;
  }
  std::vector<double> xh(x);
  for (size_t j = 0; j < n; ++j) {
    double h = 1.4901161193847656e-08 * std::max(std::fabs(x[j]), 1.0);  // sqrt of the machine epsilon
    if (x[j] + h > hi[j]) h = -h;
    if (x[j] + h < lo[j]) continue;
    xh[j] = x[j] + h;
    h = xh[j] - x[j];  // the step actually taken
    if (ev.objective(xh.data(), &f, g2.data())) diag[j] = (g2[j] - g[j]) / h;
    xh[j] = x[j];
  }
  return diag;
}

// The scale of each parameter: the power of two nearest 1/sqrt|H_jj|,
// divided by the geometric mean of these (so that only the parameters'
// relative scales change: a single parameter keeps its own units).  A
// parameter without usable curvature takes the mean, and no scale lies more
// than 2^40 from it, so that one extreme entry cannot make the scaled
// problem singular.
std::vector<double> scales(const std::vector<double>& diag) {
  const size_t n = diag.size();
  std::vector<int> expo(n, 0);
  std::vector<bool> usable(n, false);
  double sum = 0.0;
  int count = 0;
  for (size_t j = 0; j < n; ++j) {
    const double d = std::fabs(diag[j]);
    if (!(d > 0.0) || !std::isfinite(d) || !std::isnormal(d)) continue;
    // the exponent of 1/sqrt(d), rounded: -log2(d) / 2
    expo[j] = int(std::lround(-0.5 * std::log2(d)));
    usable[j] = true;
    sum += expo[j];
    ++count;
  }
  const int mean = count > 0 ? int(std::lround(sum / count)) : 0;
  constexpr int kSpread = 40;
  std::vector<double> s(n);
  for (size_t j = 0; j < n; ++j) {
    const int e = usable[j] ? std::min(std::max(expo[j], mean - kSpread), mean + kSpread) : mean;
    s[j] = std::ldexp(1.0, std::min(std::max(e - mean, -500), 500));
  }
  return s;
}

// The size of each row at x, 1 + sum over j of |dc/dx_j| |x_j|: the
// rounding of each x_j moves the row's value by that term's share, so a row
// cannot be held closer than a few units of the last place of its size (a
// row of value 12 - x^2/12 at x = 12 is missed by several times 1e-15 at the
// double nearest the limit), and its violation is measured against it.
constexpr double kRowRoundings = 64.0;
std::vector<double> rowsizes(Problem& p, Evaluator& ev, const std::vector<double>& x) {
  const size_t n = x.size();
  std::vector<double> size(size_t(p.m), 1.0);
  if (p.m == 0 || !ev.jacobian(x.data())) return size;
  for (int32_t r = 0; r < p.m; ++r)
    for (size_t j = 0; j < n; ++j) size[size_t(r)] += std::fabs(ev.jac[size_t(r) * n + j] * x[j]);
  return size;
}

}  // namespace

int32_t solveactiveset(Problem& p) {
  const unsigned n = unsigned(p.n);
  Run run{&p, Evaluator{&p, {}, {}, {}}, nullptr, 0, false, false, {}, {}, {}, {}, {}, {}, {}};
  std::vector<double>& lo = run.lo;
  std::vector<double>& hi = run.hi;
  lo.resize(n);
  hi.resize(n);
  for (unsigned j = 0; j < n; ++j) {
    lo[j] = p.lower[j] <= -kInfinite ? -HUGE_VAL : p.lower[j];
    hi[j] = p.upper[j] >= kInfinite ? HUGE_VAL : p.upper[j];
  }
  // The start point, moved inside the bounds (SLSQP requires it).
  std::vector<double> x(p.start.begin(), p.start.begin() + n);
  for (unsigned j = 0; j < n; ++j) x[j] = std::min(std::max(x[j], lo[j]), hi[j]);
  run.held = heldrows(p, run.ev, x);
  unsigned neq = 0, nineq = 0;
  for (int32_t r = 0; r < p.m; ++r) {
    if (p.rowlo[size_t(r)] == p.rowhi[size_t(r)]) {
      neq += run.held[size_t(r)] != 0 ? 1 : 0;
    } else {
      nineq += std::fabs(p.rowlo[size_t(r)]) < kInfinite ? 1 : 0;
      nineq += std::fabs(p.rowhi[size_t(r)]) < kInfinite ? 1 : 0;
    }
  }
  const double tol = p.tol > 0.0 ? p.tol : 1e-8;
  // Rows are held closer than the tolerance: the multipliers read at the
  // solution follow the gradient there, which moves with any violation.  Not
  // closer than rounding allows at the start, though (rowsizes): the solver
  // takes only a point within these tolerances for its result, and would
  // hand back its start rather than a solution that misses the rows by
  // rounding.
  std::vector<double> eqtol(neq, tol * 1e-3), ineqtol(nineq, tol * 1e-3);
  auto settolerances = [&](const std::vector<double>& size) {
    unsigned e = 0, q = 0;
    for (int32_t r = 0; r < p.m; ++r) {
      const double rtol = std::max(tol * 1e-3, kRowRoundings * DBL_EPSILON * size[size_t(r)]);
      if (p.rowlo[size_t(r)] == p.rowhi[size_t(r)]) {
        if (run.held[size_t(r)] != 0) eqtol[e++] = rtol;
        continue;
      }
      for (const double limit : {p.rowlo[size_t(r)], p.rowhi[size_t(r)]})
        if (std::fabs(limit) < kInfinite) ineqtol[q++] = rtol;
    }
  };

  // One SLSQP solve from x in the variables scaled by run.scale; x becomes
  // the point it returns and f the objective there.  Negative when the
  // solver could not be set up.
  auto descend = [&](std::vector<double>& x, double* f) -> int {
    settolerances(rowsizes(p, run.ev, x));
    std::vector<double> y(n), ylo(n), yhi(n);
    for (unsigned j = 0; j < n; ++j) {
      y[j] = x[j] / run.scale[j];
      ylo[j] = lo[j] / run.scale[j];
      yhi[j] = hi[j] / run.scale[j];
    }
    nlopt_opt opt = nlopt_create(NLOPT_LD_SLSQP, n);
    if (opt == nullptr) return -100;
    run.opt = opt;
    bool ok = nlopt_set_lower_bounds(opt, ylo.data()) > 0 && nlopt_set_upper_bounds(opt, yhi.data()) > 0;
    ok = ok && nlopt_set_min_objective(opt, objective, &run) > 0;
    if (neq > 0) ok = ok && nlopt_add_equality_mconstraint(opt, neq, equalities, &run, eqtol.data()) > 0;
    if (nineq > 0) ok = ok && nlopt_add_inequality_mconstraint(opt, nineq, inequalities, &run, ineqtol.data()) > 0;
    // The objective's relative change measures the square of the step's:
    // the stop on it is the square of the tolerance, so that the estimates
    // themselves are found to about the tolerance.
    ok = ok && nlopt_set_ftol_rel(opt, tol * tol) > 0 && nlopt_set_xtol_rel(opt, tol) > 0;
    // The stop on the step compares norms of the whole vector: weighted by
    // the scales, they are the norms of the problem's own variables.
    ok = ok && nlopt_set_x_weights(opt, run.scale.data()) > 0;
    const nlopt_result res = ok ? nlopt_optimize(opt, y.data(), f) : NLOPT_FAILURE;
    nlopt_destroy(opt);
    run.opt = nullptr;
    if (!ok) return -100;
    const double* solved = unscale(run, y.data());
    x.assign(solved, solved + n);
    return int(res);
  };

  // The first-order conditions at x: the multipliers (into p), the largest
  // component of the gradient of the Lagrangian over the parameters off
  // their bounds, and the largest violation of a row limit relative to the
  // limit.  The gradient is taken in the scaled variables, so that a
  // parameter of small units (and strong curvature) is not held to a
  // gradient its rounding cannot reach, relative to the square root of the
  // objective (beyond 1).
  struct Check {
    bool evaluated = false;
    double f = 0.0, kkt = 0.0, violation = 0.0;
  };
  std::vector<double> g(n, 0.0), c(size_t(p.m), 0.0);
  auto offbound = [&](const std::vector<double>& x, unsigned j) {
    // (an infinite bound is never reached: inf <= inf would hold)
    return !(std::isfinite(lo[j]) && std::fabs(x[j] - lo[j]) <= 1e-6 * std::max(1.0, std::fabs(lo[j]))) &&
           !(std::isfinite(hi[j]) && std::fabs(x[j] - hi[j]) <= 1e-6 * std::max(1.0, std::fabs(hi[j])));
  };
  auto check = [&](const std::vector<double>& x) {
    Check k;
    k.evaluated = run.ev.objective(x.data(), &k.f, g.data()) && run.ev.constraints(x.data(), c.data()) &&
                  run.ev.jacobian(x.data());
    if (!k.evaluated) return k;
    estimatemultipliers(p, x.data(), g.data(), c.data(), run.ev.jac.data());
    std::vector<double> lag(g);
    for (int32_t r = 0; r < p.m; ++r)
      for (unsigned j = 0; j < n; ++j) lag[j] -= p.multipliers[size_t(r)] * run.ev.jac[size_t(r) * n + j];
    for (unsigned j = 0; j < n; ++j)
      if (offbound(x, j)) k.kkt = std::max(k.kkt, std::fabs(lag[j]) * run.scale[j]);
    k.kkt /= std::sqrt(std::max(1.0, std::fabs(k.f)));
    // The violation beyond what rounding alone gives at x, relative to the
    // row's size there (and to its limit).
    const std::vector<double> size = rowsizes(p, run.ev, x);
    for (int32_t r = 0; r < p.m; ++r) {
      const double rlo = p.rowlo[size_t(r)], rhi = p.rowhi[size_t(r)], v = c[size_t(r)];
      const double ulp = kRowRoundings * DBL_EPSILON * size[size_t(r)];
      if (std::fabs(rlo) < kInfinite)
        k.violation = std::max(k.violation, (rlo - v - ulp) / std::max(size[size_t(r)], std::fabs(rlo)));
      if (std::fabs(rhi) < kInfinite)
        k.violation = std::max(k.violation, (v - rhi - ulp) / std::max(size[size_t(r)], std::fabs(rhi)));
    }
    return k;
  };

  // ---- solve, restarting from a stop short of the first-order conditions ----
  // A stop on a small step or a small change of the objective can come from a
  // quasi-Newton matrix gone stale; a restart from that point, scaled by the
  // curvature there, starts the matrix afresh.  Restarts end when one gains
  // nothing.
  constexpr int kRestarts = 3;
  const std::vector<double> startcurv = curvature(p, run.ev, x, lo, hi);
  std::vector<double> curv = startcurv;
  int res = NLOPT_SUCCESS;
  double f = 0.0, before = HUGE_VAL;
  Check k;
  for (int attempt = 0; n > 0; ++attempt) {
    run.scale = scales(curv);
    res = descend(x, &f);
    if (res == -100) return 1;
    if (run.failed || run.limit || (res < 0 && res != NLOPT_ROUNDOFF_LIMITED) || res == NLOPT_MAXEVAL_REACHED) break;
    k = check(x);
    // The solver returns the feasible point of least objective; near the
    // solution that can be a point that buys its lower objective with a
    // violation of the rows inside their tolerance, short of the
    // first-order conditions, while its last iterate holds them better.
    // And where no iterate came within the rows' tolerance (a stop on a
    // small step a hair outside a nonlinear row), the point returned is the
    // start, far from the first-order conditions: a last iterate that misses
    // the rows by no more than the criterion is then the better point, and
    // the restart from it settles onto the rows.
    if (k.evaluated && !run.iterate.empty() && run.iterate != x) {
      const std::vector<double> last = run.iterate;
      const Check alt = check(last);
      const bool holds = alt.violation <= tol * 1e-3 || (k.kkt > std::sqrt(tol) && alt.violation <= tol);
      if (alt.evaluated && holds && alt.kkt < k.kkt && alt.f <= k.f + tol * std::max(1.0, std::fabs(k.f))) {
        x = last;
        k = alt;
      } else {
        k = check(x);  // the multipliers, and the last evaluation, at x
      }
    }
    if (!k.evaluated || k.kkt <= tol || attempt == kRestarts || !(k.f < before)) break;
    before = k.f;
    curv = curvature(p, run.ev, x, lo, hi);
  }
  if (n == 0 || run.failed || run.limit || res < 0) k = check(x);
  p.solution = x;
  p.objective = k.evaluated ? k.f : f;
  p.iterations = std::max(run.iterations - 1, 0);

  if (run.failed || !k.evaluated) p.status = omb::kOptSvcEvalError;
  else if (k.violation > std::sqrt(tol)) p.status = omb::kOptSvcInfeasible;
  else if (run.limit || res == NLOPT_MAXEVAL_REACHED) p.status = omb::kOptSvcIterLimit;
  else if (res == NLOPT_ROUNDOFF_LIMITED) p.status = k.kkt <= std::sqrt(tol) ? omb::kOptSvcAcceptable : omb::kOptSvcStepFailure;
  // A stop on small steps or small objective changes is a solution only where
  // the first-order conditions hold: the quasi-Newton steps can stall short
  // of the minimum.
  else if (res > 0) p.status = k.kkt <= std::sqrt(tol) ? omb::kOptSvcSolved : omb::kOptSvcStepFailure;
  else p.status = omb::kOptSvcOtherFailure;

  // ---- a parameter that no longer acts ----
  // A descent can run onto a plateau where a parameter that acted at the
  // start no longer moves the objective or any row at all (its effect has
  // underflowed): its gradient is exactly zero, so the first-order
  // conditions hold, but the point is no minimum and the covariance there is
  // singular.  Such a stop is a step failure, not a solution.
  if (n > 0 && (p.status == omb::kOptSvcSolved || p.status == omb::kOptSvcAcceptable)) {
    const std::vector<double> endcurv = curvature(p, run.ev, x, lo, hi);
    k = check(x);  // the multipliers, and the last evaluation, at the solution
    for (unsigned j = 0; k.evaluated && j < n; ++j) {
      if (!offbound(x, j) || startcurv[j] == 0.0 || !std::isfinite(startcurv[j])) continue;
      if (g[j] != 0.0 || endcurv[j] != 0.0) continue;
      bool inrow = false;
      for (int32_t r = 0; r < p.m; ++r) inrow = inrow || run.ev.jac[size_t(r) * n + j] != 0.0;
      if (!inrow) p.status = omb::kOptSvcStepFailure;
    }
  }
  return 0;
}

// A solve of no iteration judges its start by the first-order conditions:
// the start lies within its bounds and row limits (as the active-set solver
// measures a violation), and the gradient of the Lagrangian, with the
// multipliers estimated there, vanishes over the parameters off their bounds
// and points out of the feasible side at a bound (a bound or inequality row
// whose multiplier has the wrong sign is one a step could leave to lower the
// objective).  Each component is taken in the variables scaled by the
// curvature, relative to the square root of the objective (beyond 1), and
// held to the square root of the tolerance, as the active-set solver
// accepts its end point.  Status 10 when they hold, 16 (the iteration limit)
// when not, 33 when the start cannot be evaluated; the last evaluation is
// at the start.
int32_t judgestart(Problem& p) {
  const unsigned n = unsigned(p.n);
  Evaluator ev{&p, {}, {}, {}};
  std::vector<double> lo(n), hi(n);
  for (unsigned j = 0; j < n; ++j) {
    lo[j] = p.lower[j] <= -kInfinite ? -HUGE_VAL : p.lower[j];
    hi[j] = p.upper[j] >= kInfinite ? HUGE_VAL : p.upper[j];
  }
  const std::vector<double> x(p.start.begin(), p.start.begin() + n);
  p.solution = x;
  p.iterations = 0;
  bool inside = true;
  for (unsigned j = 0; j < n; ++j) inside = inside && x[j] >= lo[j] && x[j] <= hi[j];
  const std::vector<double> scale = inside ? scales(curvature(p, ev, x, lo, hi)) : std::vector<double>(n, 1.0);
  std::vector<double> g(n, 0.0), c(size_t(p.m), 0.0);
  double f = 0.0;
  if (!ev.objective(x.data(), &f, g.data()) || !ev.constraints(x.data(), c.data()) || !ev.jacobian(x.data())) {
    p.status = omb::kOptSvcEvalError;
    return 0;
  }
  p.objective = f;
  estimatemultipliers(p, x.data(), g.data(), c.data(), ev.jac.data());
  auto tight = [](double v, double limit) {
    return std::fabs(limit) < kInfinite && std::fabs(v - limit) <= 1e-6 * std::max(1.0, std::fabs(limit));
  };
  std::vector<double> lag(g);
  for (int32_t r = 0; r < p.m; ++r)
    for (unsigned j = 0; j < n; ++j) lag[j] -= p.multipliers[size_t(r)] * ev.jac[size_t(r) * n + j];
  double kkt = 0.0;
  for (unsigned j = 0; j < n; ++j) {
    const bool atlo = tight(x[j], p.lower[j]), athi = tight(x[j], p.upper[j]);
    const double away = atlo && athi ? 0.0 : atlo ? std::max(0.0, -lag[j]) : athi ? std::max(0.0, lag[j]) : std::fabs(lag[j]);
    kkt = std::max(kkt, away * scale[j]);
  }
  double violation = 0.0;
  const std::vector<double> size = rowsizes(p, ev, x);
  for (int32_t r = 0; r < p.m; ++r) {
    const double rlo = p.rowlo[size_t(r)], rhi = p.rowhi[size_t(r)], v = c[size_t(r)], mu = p.multipliers[size_t(r)];
    if (rlo != rhi && ((tight(v, rlo) && mu < 0.0) || (tight(v, rhi) && mu > 0.0)))
      for (unsigned j = 0; j < n; ++j) kkt = std::max(kkt, std::fabs(mu * ev.jac[size_t(r) * n + j]) * scale[j]);
    const double ulp = kRowRoundings * DBL_EPSILON * size[size_t(r)];
    if (std::fabs(rlo) < kInfinite) violation = std::max(violation, (rlo - v - ulp) / std::max(size[size_t(r)], std::fabs(rlo)));
    if (std::fabs(rhi) < kInfinite) violation = std::max(violation, (v - rhi - ulp) / std::max(size[size_t(r)], std::fabs(rhi)));
  }
  kkt /= std::sqrt(std::max(1.0, std::fabs(f)));
  const double tol = std::sqrt(p.tol > 0.0 ? p.tol : 1e-8);
  p.status = inside && violation <= tol && kkt <= tol ? omb::kOptSvcSolved : omb::kOptSvcIterLimit;
  return 0;
}

}  // namespace ombhost::optsvc
