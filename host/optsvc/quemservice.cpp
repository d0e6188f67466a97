// The nonlinear-optimization service `zvquem`: unconstrained minimisation by
// NLopt's limited-memory BFGS, on a problem object with fixed-offset records
// (OptQuemObject).  The client fills the settings (n, `parms`, tolerances,
// callback context) and the callback record; the service writes each trial
// point into `parms` before it calls a callback.
//
// Settings read: n (120), the evaluation limit (116), the relative objective
// tolerance (184) and the gradient tolerance (192).  The search runs until
// the objective changes by no more than the relative tolerance (a tolerance
// near the rounding of the objective: the search ends where it can gain no
// more) and is then judged by the gradient: converged when the largest
// component of the scaled gradient is at most 100 gtol max(1, |f|).  The
// search is scaled by the square roots of the Hessian's diagonal at the start
// (the Hessian callback, once per optimise); the scaled gradient is g_j / D_j.
// A point whose callback fails (or gives a value that is not finite) is one
// the line search steps back from; when the line search gives up after such
// points, the search starts again from the best point with a shorter first
// step, a few times at most.
// Optimise returns 0 (zero gradient), 1 (objective change within the
// tolerance), 2 (step within the tolerance) or 3 (round-off limited, or a
// line search that gave up); 1 to 3 only where the gradient test holds,
// else 18.  Failures: 16 the
// evaluation limit, 18 round-off limited elsewhere, 33 the start point could
// not be evaluated, 99 any other.  Afterwards `parms` holds the best point
// and the last callback call (objective and gradient) was made there, so a
// client that reads its state from the last evaluation reads the solution.
// The iteration count (statistics +176) counts the points that lowered the
// objective.  Finish in mode 2 calls the Hessian callback at `parms`.
#include <nlopt.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "optsvc.h"
#include "services.h"

namespace ombhost::optsvc {
namespace {

// The object and every record it points to, in one allocation.
struct Quem {
  omb::OptQuemObject object;
  omb::OptQuemEntries entries;
  omb::OptQuemCallbacks callbacks;
  omb::OptQuemSettings settings;
  omb::OptQuemOutput output;
  omb::OptQuemStats stats;
  omb::OptQuemHessRequest hessreq;
  omb::OptQuemHessRecord hessrec;
  std::vector<double> gradient;
  std::vector<double> hessian;
  int32_t n = -1;  // size the vectors were made for
};


Quem* self(omb::OptQuemObject* o) { return reinterpret_cast<Quem*>(o); }

// Sizes the output vectors for the settings' n.
bool prepare(Quem* q) {
  const int32_t n = q->settings.n;
  if (n < 0 || (n > 0 && q->settings.parms == nullptr)) return false;
  if (n != q->n) {
    q->gradient.assign(size_t(n), 0.0);
    q->hessian.assign(size_t(n) * size_t(n + 1) / 2, 0.0);
    q->n = n;
  }
  q->output.gradient = q->gradient.data();
  q->hessrec.packed = q->hessian.data();
  return true;
}

// Bounds of the number of update pairs the quasi-Newton search keeps.
constexpr int32_t kMinPairs = 10;
constexpr int32_t kMaxPairs = 20;
// Searches started again after a line search gave up at points that could
// not be evaluated, and the growth of the search's scale at each.
constexpr int32_t kRestarts = 8;
constexpr double kShorten = 10.0;

struct Run {
  Quem* q;
  nlopt_opt opt;
  int32_t evaluations = 0;
  int32_t improvements = 0;
  int32_t failed = 0;  // points not evaluated since the last that lowered the objective
  bool startfailed = false;
  bool gradstop = false;
  double bestf = HUGE_VAL;
  std::vector<double> bestx;
  std::vector<double> bestg;  // the gradient there (empty: not evaluated)
  // The search runs in z = D x, D the square roots of the Hessian's diagonal
  // at the start (1 where there is none): badly scaled parameters (values
  // of 500 beside 1e-4) would otherwise stall the quasi-Newton updates.
  std::vector<double> scale;
  // The factor on D of a search started again after points it could not
  // evaluate (1 in the first search).
  double shorten = 1.0;
  std::vector<double> x;   // the point in the problem's own units
  std::vector<double> gx;  // its gradient
};

// One evaluation at x: objective alone, or objective and gradient.
bool evaluate(Quem* q, const double* x, double* f, double* grad) {
  const int32_t n = q->settings.n;
  std::memcpy(q->settings.parms, x, sizeof(double) * size_t(n));
  omb::OptQuemCallback cb = grad != nullptr ? q->callbacks.gradient : q->callbacks.objective;
  if (cb == nullptr || cb(&q->object) != 0) return false;
  *f = q->output.objective;
  if (!std::isfinite(*f) || (std::isfinite(q->settings.fmax) && *f > q->settings.fmax)) return false;
  if (grad != nullptr) {
    std::memcpy(grad, q->output.gradient, sizeof(double) * size_t(n));
    for (int32_t j = 0; j < n; ++j)
      if (!std::isfinite(grad[j])) return false;
  }
  return true;
}

double gradmax(const double* g, int32_t n) {
  double m = 0.0;
  for (int32_t j = 0; j < n; ++j) m = std::max(m, std::fabs(g[j]));
  return m;
}

// The test of convergence at a point: the largest component of the scaled
// gradient g_j / D_j at most 100 gtol max(1, |f|).
bool nearly(const Quem* q, const std::vector<double>& scale, double f, const double* g) {
  double m = 0.0;
  for (int32_t j = 0; j < q->settings.n; ++j) m = std::max(m, std::fabs(g[j] / scale[size_t(j)]));
  return m <= 100.0 * q->settings.gtol * std::max(1.0, std::fabs(f));
}

// A failed point gets a huge objective so the line search steps back.
double objective(unsigned n, const double* z, double* grad, void* data) {
  auto* run = static_cast<Run*>(data);
  Quem* q = run->q;
  for (unsigned j = 0; j < n; ++j) run->x[j] = z[j] / (run->scale[j] * run->shorten);
  double f = 0.0;
  const bool ok = evaluate(q, run->x.data(), &f, grad != nullptr ? run->gx.data() : nullptr);
  ++run->evaluations;
  if (!ok) {
    ++run->failed;
    if (run->evaluations == 1) {
      run->startfailed = true;
      nlopt_force_stop(run->opt);
    }
    if (grad != nullptr) std::fill(grad, grad + n, 0.0);
    return HUGE_VAL;
  }
  if (grad != nullptr)
    for (unsigned j = 0; j < n; ++j) grad[j] = run->gx[j] / (run->scale[j] * run->shorten);
  if (f < run->bestf) {
    run->bestf = f;
    run->bestx = run->x;
    if (grad != nullptr) run->bestg = run->gx;
    else run->bestg.clear();
    ++run->improvements;
    run->failed = 0;
    // A zero gradient ends the search at once (nothing is left to gain).
    if (grad != nullptr && gradmax(grad, int32_t(n)) == 0.0) {
      run->gradstop = true;
      nlopt_force_stop(run->opt);
    }
  }
  if (q->settings.evallimit > 0 && run->evaluations >= q->settings.evallimit) nlopt_force_stop(run->opt);
  return f;
}

// D from the Hessian callback at the start point; 1 wherever the diagonal
// is not a positive finite number or the callback fails.
std::vector<double> scaling(Quem* q) {
  const int32_t n = q->settings.n;
  std::vector<double> d(size_t(n), 1.0);
  if (q->callbacks.hessian == nullptr || q->callbacks.hessian(&q->object) != 0) return d;
  for (int32_t j = 0; j < n; ++j) {
    const double h = q->hessian[size_t(j) * size_t(j + 3) / 2];
    if (std::isfinite(h) && h > 0.0 && std::isfinite(std::sqrt(h))) d[size_t(j)] = std::sqrt(h);
  }
  return d;
}

int32_t optimise(omb::OptQuemObject* o) {
  Quem* q = self(o);
  if (o == nullptr || !prepare(q)) return 99;
  const int32_t n = q->settings.n;
  fenv_t saved;
  feholdexcept(&saved);
  std::vector<double> x(q->settings.parms, q->settings.parms + n);
  Run run{q, nullptr, 0, 0, 0, false, false, HUGE_VAL, {}, {}, scaling(q), 1.0, x, x};
  std::memcpy(q->settings.parms, x.data(), sizeof(double) * size_t(n));
  int32_t status = 99;
  std::vector<double> z(static_cast<size_t>(n));
  for (int32_t restart = 0;; ++restart) {
    run.opt = nlopt_create(NLOPT_LD_LBFGS, unsigned(n));
    if (run.opt == nullptr) break;
    const std::vector<double>& from = run.bestx.empty() ? x : run.bestx;
    for (int32_t j = 0; j < n; ++j) z[size_t(j)] = from[size_t(j)] * (run.scale[size_t(j)] * run.shorten);
    run.failed = 0;
    const double ftol = q->settings.ftolrel > 0.0 ? q->settings.ftolrel : 1e-15;
    nlopt_set_min_objective(run.opt, objective, &run);
    // The remembered pairs of the quasi-Newton updates: left at 0 the
    // library sizes its storage by the memory it finds, and clears that much
    // work space at every solve (a tenth of a second for one unknown), which
    // the many small solves of random-effects subjects cannot pay.
    nlopt_set_vector_storage(run.opt, unsigned(std::clamp(n, kMinPairs, kMaxPairs)));
    nlopt_set_ftol_rel(run.opt, ftol);
    if (!std::isnan(q->settings.ftolabs) && q->settings.ftolabs > 0.0) nlopt_set_ftol_abs(run.opt, q->settings.ftolabs);
    nlopt_set_xtol_rel(run.opt, 1e-15);
    double f = 0.0;
    const nlopt_result res = n > 0 ? nlopt_optimize(run.opt, z.data(), &f) : NLOPT_SUCCESS;
    nlopt_destroy(run.opt);
    run.opt = nullptr;
    const bool limited = q->settings.evallimit > 0 && run.evaluations >= q->settings.evallimit;
    // A line search that gave up after points it could not evaluate (a
    // step carried far out of the region where the problem is defined),
    // short of a point that passes the test of convergence, starts again
    // from the best point with its first step shorter: the scale of the
    // search grows tenfold, which shortens a gradient step a hundredfold.
    // The search's own updates are invariant to that scale.
    const bool stuck = res == NLOPT_FAILURE || res == NLOPT_ROUNDOFF_LIMITED;
    if (stuck && !run.startfailed && !run.gradstop && !limited && run.failed > 0 && restart < kRestarts &&
        !run.bestx.empty() && (run.bestg.empty() || !nearly(q, run.scale, run.bestf, run.bestg.data()))) {
      run.shorten *= kShorten;
      continue;
    }
    if (run.startfailed) status = 33;
    else if (run.gradstop || n == 0) status = 0;
    else if (limited) status = 16;
    else if (res == NLOPT_FTOL_REACHED) status = 1;
    else if (res == NLOPT_XTOL_REACHED || res == NLOPT_SUCCESS) status = 2;
    // A line search that gave up (from a point no step lowers: a minimum
    // the search starts on) is reviewed like a stop on round-off.
    else if (res == NLOPT_ROUNDOFF_LIMITED || res == NLOPT_FAILURE) status = 18;  // reviewed at the best point below
    else status = 99;
    break;
  }
  // ---- the best point, evaluated last ----
  if (!run.bestx.empty()) x = run.bestx;
  std::vector<double> g(size_t(n), 0.0);
  double f = 0.0;
  const bool ok = status != 33 && evaluate(q, x.data(), &f, g.data());
  if (!ok && status != 33) status = 33;
  // A stop on round-off, the objective or the step is a convergence only
  // when the gradient is nearly small at the point: a stalled search is not
  // a solution.
  const bool converged = ok && nearly(q, run.scale, f, g.data());
  if (status == 18 && converged) status = 3;
  if ((status == 1 || status == 2) && !converged) status = 18;
  q->stats.iterations = double(run.improvements > 0 ? run.improvements - 1 : 0);
  fesetenv(&saved);
  return status;
}

int32_t initialise(omb::OptQuemObject* o) { return o != nullptr && prepare(self(o)) ? 0 : 1; }

// Mode 1: nothing further (the last evaluation was at the solution).  Mode 2
// with a Hessian request: the Hessian callback at `parms`.
int32_t finish(omb::OptQuemObject* o) {
  if (o == nullptr) return 1;
  Quem* q = self(o);
  if (!prepare(q)) return 1;
  if (o->mode == 2 && q->settings.hessrequest == 1 && q->hessreq.kind == 2) {
    if (q->callbacks.hessian == nullptr) return 1;
    fenv_t saved;
    feholdexcept(&saved);
    const int32_t r = q->callbacks.hessian(o);
    fesetenv(&saved);
    return r != 0 ? 1 : 0;
  }
  return 0;
}

int32_t destroy(omb::OptQuemObject** holder) {
  if (holder == nullptr || *holder == nullptr) return 1;
  delete self(*holder);
  *holder = nullptr;
  return 0;
}

omb::OptQuemObject* create(omb::OptQuemHandle*, int64_t) { return quemnew(); }

}  // namespace

omb::OptQuemObject* quemnew() {
  auto* q = new (std::nothrow) Quem;
  if (q == nullptr) return nullptr;
  std::memset(&q->object, 0, sizeof q->object);
  std::memset(&q->entries, 0, sizeof q->entries);
  std::memset(&q->callbacks, 0, sizeof q->callbacks);
  std::memset(&q->settings, 0, sizeof q->settings);
  std::memset(&q->output, 0, sizeof q->output);
  std::memset(&q->stats, 0, sizeof q->stats);
  std::memset(&q->hessreq, 0, sizeof q->hessreq);
  std::memset(&q->hessrec, 0, sizeof q->hessrec);
  q->entries.destroy = destroy;
  q->entries.initialise = initialise;
  q->entries.optimise = optimise;
  q->entries.finish = finish;
  q->settings.gtol = 1e-6;
  q->settings.ftolrel = 1.1102230246251570e-15;
  q->settings.fmax = 1.7976931348623157e308;
  q->object.entries = &q->entries;
  q->object.callbacks = &q->callbacks;
  q->object.settings = &q->settings;
  q->object.output = &q->output;
  q->object.stats = &q->stats;
  q->object.hessreq = &q->hessreq;
  q->object.hessrec = &q->hessrec;
  return &q->object;
}

}  // namespace ombhost::optsvc

namespace ombhost {

void buildquemservice(omb::ZvSibling* handle) {
  reinterpret_cast<omb::OptQuemHandle*>(handle)->create = optsvc::create;
}

}  // namespace ombhost
