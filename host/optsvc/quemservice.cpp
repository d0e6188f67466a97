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
// Optimise returns 0 (zero gradient), 1 (objective change within the
// tolerance), 2 (step within the tolerance) or 3 (round-off limited); 1 to 3
// only where the gradient test holds, else 18.  Failures: 16 the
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

struct Run {
  Quem* q;
  nlopt_opt opt;
  int32_t evaluations = 0;
  int32_t improvements = 0;
  bool startfailed = false;
  bool gradstop = false;
  double bestf = HUGE_VAL;
  std::vector<double> bestx;
  // The search runs in z = D x, D the square roots of the Hessian's diagonal
  // at the start (1 where there is none): badly scaled parameters (values
  // of 500 beside 1e-4) would otherwise stall the quasi-Newton updates.
  std::vector<double> scale;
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

// A failed point gets a huge objective so the line search steps back.
double objective(unsigned n, const double* z, double* grad, void* data) {
  auto* run = static_cast<Run*>(data);
  Quem* q = run->q;
  for (unsigned j = 0; j < n; ++j) run->x[j] = z[j] / run->scale[j];
  double f = 0.0;
  const bool ok = evaluate(q, run->x.data(), &f, grad != nullptr ? run->gx.data() : nullptr);
  ++run->evaluations;
  if (!ok) {
    if (run->evaluations == 1) {
      run->startfailed = true;
      nlopt_force_stop(run->opt);
    }
    if (grad != nullptr) std::fill(grad, grad + n, 0.0);
    return HUGE_VAL;
  }
  if (grad != nullptr)
    for (unsigned j = 0; j < n; ++j) grad[j] = run->gx[j] / run->scale[j];
  if (f < run->bestf) {
    run->bestf = f;
    run->bestx = run->x;
    ++run->improvements;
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
  Run run{q, nlopt_create(NLOPT_LD_LBFGS, unsigned(n)), 0, 0, false, false, HUGE_VAL, {}, scaling(q), x, x};
  std::memcpy(q->settings.parms, x.data(), sizeof(double) * size_t(n));
  int32_t status = 99;
  std::vector<double> z(static_cast<size_t>(n));
  for (int32_t j = 0; j < n; ++j) z[size_t(j)] = x[size_t(j)] * run.scale[size_t(j)];
  if (run.opt != nullptr) {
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
    if (run.startfailed) status = 33;
    else if (run.gradstop || n == 0) status = 0;
    else if (q->settings.evallimit > 0 && run.evaluations >= q->settings.evallimit) status = 16;
    else if (res == NLOPT_FTOL_REACHED) status = 1;
    else if (res == NLOPT_XTOL_REACHED || res == NLOPT_SUCCESS) status = 2;
    else if (res == NLOPT_ROUNDOFF_LIMITED) status = 18;  // reviewed at the best point below
    else status = 99;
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
  for (int32_t j = 0; j < n; ++j) g[size_t(j)] /= run.scale[size_t(j)];
  const bool nearly = ok && gradmax(g.data(), n) <= 100.0 * q->settings.gtol * std::max(1.0, std::fabs(f));
  if (status == 18 && nearly) status = 3;
  if ((status == 1 || status == 2) && !nearly) status = 18;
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
