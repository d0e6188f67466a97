// VEXO back end: the adapter over the optimization service `zvteral`.  One
// optimizer object per table; the adapter describes the estimation problem
// to it (parameters with simple bounds from BOUNDS against literals, rows
// from the RESTRICT set and from BOUNDS relations between two parameters),
// solves through numbered options, and answers the engine's questions at the
// solution from the service's solution and row multipliers: the active set,
// the multipliers of the active constraints in the engine's own convention
// (the gradient as a combination of the active rows), the constrained
// covariance by sweeping the bordered matrix, projections onto the free
// directions and the reduced matrix.
//
// Every index that a callback writes through is one of the description's
// rows: the description keeps one map from its rows to the restriction
// record's rows, and the constraint values, the Jacobian rows and the
// multipliers of the second derivatives all go through it.
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "frame/model.h"
#include "omb_fpe.h"
#include "opt/optvexoint.h"

namespace omb {
namespace vexo {

OptVexoAdapter* adapterof(OptMethods* t) { return t != nullptr ? static_cast<OptVexoAdapter*>(t->record) : nullptr; }
OptVexoAdapter* adapterof(OmbThreadCtx* p) { return adapterof(p != nullptr ? optproblemtable(p) : nullptr); }

void raise(OmbThreadCtx* p) {
  if (p != nullptr && p->model != nullptr && p->model->runopts != nullptr) ombseterror(p->model->runopts);
}

bool likelihood(const OmbThreadCtx* p) { return p->methodcode == kFitCodeFiml || p->methodcode == kFitCodeLik; }

double objectiveof(const OmbThreadCtx* p, const FitThreadAcc& a) {
  if (likelihood(p)) return a.loglik;
  if (p->methodcode == kFitCodeRfx) return a.rfxobjective;
  return a.objective;
}

double parmvalue(const FitProblem& b, int32_t i) {
  const FitParmRec& r = b.parmrecs[i];
  return r.valueaddr != nullptr ? *r.valueaddr : r.current;
}

const OmbStmtNode* restrictions(const OmbThreadCtx* p) {
  const auto* head = static_cast<const OmbStmtNode*>(p->model->runopts->restricthead);
  return head != nullptr && head->values.nexprs > 0 ? head : nullptr;
}

// The rows of the sub-problem the engine pushed (a TEST's restrictions) and
// their second derivatives, or null.
const ZvStmtValues* subvalues(const OmbThreadCtx* p) {
  const ZvStmtValues* values = nullptr;
  const RfxPattern2* derivs = nullptr;
  if (p->subproblem == nullptr || optstat(p).subrows(p->subproblem, &values, &derivs) != 0) return nullptr;
  return values;
}
const RfxPattern2* subderivs(const OmbThreadCtx* p) {
  const ZvStmtValues* values = nullptr;
  const RfxPattern2* derivs = nullptr;
  if (p->subproblem == nullptr || optstat(p).subrows(p->subproblem, &values, &derivs) != 0) return nullptr;
  return derivs;
}

// The record behind a description row: the model's restrictions or the
// sub-problem's.
const ZvStmtValues* valuesof(const OmbThreadCtx* p, int32_t from) {
  if (from == kFromSub) return subvalues(p);
  const OmbStmtNode* head = restrictions(p);
  return head != nullptr ? &head->values : nullptr;
}

// Program instance of the first sub-task of the calling worker's block: where
// the restriction statements leave their values.
void* firstinstance(OmbThreadCtx* p) {
  if (p->subtasks == nullptr || p->subcount < 1) return nullptr;
  const int64_t first = ombblockfirst(p, fitworker(p));
  return first >= 0 && first < p->subcount ? p->subtasks[first].instance : nullptr;
}

// The stage's blank-padded method name as a message insert.
std::string stagename(const OmbThreadCtx* p) {
  std::string name(p->stagename, strnlen(p->stagename, sizeof p->stagename));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

const OptVexoSettings& settingsof(const OmbThreadCtx* p) {
  return *reinterpret_cast<const OptVexoSettings*>(p->model->methodopts->vexosettings);
}

int32_t nrows(const OptVexoAdapter& a) { return static_cast<int32_t>(a.desc.rowkind.size()); }

// ---------------------------------------------------------------------------
// Evaluation callbacks
// ---------------------------------------------------------------------------

// A callback on a further worker entry runs on a thread of the service:
// it binds that thread to the entry's record and the thread context first.
// Entry 0 is called on the solving thread, which holds its binding.
void bind(const OptVexoWorker& w) {
  if (&w == &w.adapter->entry) return;
  OmbThreadCtx* p = w.adapter->problem;
  ombtlssetctx(p->model, p);
  ombtlssetstate(p->model, w.acc);
}

// Objective and gradient of the estimation problem at x.  The objective is
// the stage's (a mean over the observations for least squares); the bordered
// matrix's gradient row is half the gradient of the summed objective, so the
// gradient of the objective handed over is 2/N times that row.  A
// likelihood's gradient is its own.  The objective found is cached whether
// or not it was asked for, so that a later call at the same point that asks
// for it gets it without another pass.
int32_t optvexoobjgrad(void* entry, const double* x, double* f, double* g) {
  auto* w = static_cast<OptVexoWorker*>(entry);
  OptVexoAdapter& a = *w->adapter;
  const int32_t n = a.n;
  if (a.problem->methodcode == kFitCodeRfx) return rfxobjgrad(entry, x, f, g);
  OptVexoCache& c = w->cache;
  if (c.lookup(x, n, f, g)) return c.status;
  OmbThreadCtx* p = a.problem;
  FitThreadAcc& acc = *w->acc;
  bind(*w);
  // A floating-point condition at a point the service then steps back from
  // (the point could not be evaluated) ends nothing: it is reported only for
  // a point that gives an objective and a gradient.
  OmbFpHold hold;
  opteval(p).putparms(p, x);
  int32_t status = opteval(p).objective(p);
  c.f = objectiveof(p, acc);
  c.g.assign(size_t(n), 0.0);
  // A point the engine could not evaluate leaves the largest double (or a
  // missing value) as its objective, with a zero gradient: handed over as a
  // value the service would take it for a stationary point.  It is a failed
  // point, and the service steps back from it.
  if (status == 0 && !(std::fabs(c.f) < kFitLargest)) status = 1;
  if (status == 0) {
    status = opteval(p).objfinish(p);
    if (likelihood(p)) {
      if (acc.likgrad != nullptr) std::copy(acc.likgrad, acc.likgrad + n, c.g.begin());
    } else {
      const int64_t used = opteval(p).refnused(&acc);
      if (used < 1) status = 1;
      const double scale = used > 0 ? 2.0 / double(used) : 0.0;
      for (int32_t j = 0; j < n; ++j) c.g[size_t(j)] = scale * acc.pmat[dlapackidx(n, j)];
    }
    for (int32_t j = 0; j < n && status == 0; ++j)
      if (!std::isfinite(c.g[size_t(j)])) status = 1;
  }
  if (status == 0) hold.report();
  return c.keep(x, n, status, f, g);
}

// Runs the restriction statements at x; the instance they wrote, or null.
void* restrictat(OptVexoAdapter& a, const double* x, int32_t* status) {
  OmbThreadCtx* p = a.problem;
  opteval(p).putparms(p, x);
  const bool rows = restrictions(p) != nullptr || p->subproblem != nullptr || optrfxpsd(p) == 1;
  *status = rows ? opteval(p).restrictions(p) : 0;
  return firstinstance(p);
}

// Constraint values c[m] and the dense m x n Jacobian, row by row.
int32_t optvexocons(void* entry, const double* x, double* c, double* jac) {
  bind(*static_cast<OptVexoWorker*>(entry));
  OptVexoAdapter& a = *static_cast<OptVexoWorker*>(entry)->adapter;
  const int32_t n = a.n, m = nrows(a);
  int32_t status = 0;
  // As for the objective: a condition counts only at a point that gives rows.
  OmbFpHold hold;
  struct Release {
    OmbFpHold& hold;
    const int32_t& status;
    ~Release() {
      if (status == 0) hold.report();
    }
  } release{hold, status};
  void* instance = restrictat(a, x, &status);
  const OptProgram program(static_cast<ZvProgram*>(a.problem->model->program));
  // First entry of each record row among the flat term lists, per record.
  const ZvStmtValues* records[3] = {valuesof(a.problem, kFromRestrict), nullptr, valuesof(a.problem, kFromSub)};
  std::vector<int64_t> firsts[3];
  for (int kind : {int(kFromRestrict), int(kFromSub)}) {
    const ZvStmtValues* v = records[kind];
    if (v == nullptr) continue;
    firsts[kind].assign(size_t(std::max(v->nexprs, 0)) + 1, 0);
    for (int32_t r = 0; r < v->nexprs; ++r) firsts[kind][size_t(r) + 1] = firsts[kind][size_t(r)] + v->entrycounts[r];
  }
  for (int32_t d = 0; d < m; ++d) {
    if (a.desc.rowfrom[size_t(d)] == kFromPsd) {
      if (status == 0 && psdcons(a, d, c, jac) != 0) status = 1;
      continue;
    }
    if (a.desc.rowfrom[size_t(d)] == kFromRelation) {
      const int32_t j = a.desc.rowsrc[size_t(d)];
      const int32_t is = a.desc.relsmall[size_t(j)], il = a.desc.rellarge[size_t(j)];
      if (c != nullptr) c[d] = x[il] - x[is];
      if (jac != nullptr) {
        jac[int64_t(d) * n + is] = -1.0;
        jac[int64_t(d) * n + il] = 1.0;
      }
      continue;
    }
    const int32_t r = a.desc.rowsrc[size_t(d)];
    const ZvStmtValues* v = records[a.desc.rowfrom[size_t(d)]];
    const std::vector<int64_t>& first = firsts[a.desc.rowfrom[size_t(d)]];
    if (v == nullptr || size_t(r) + 1 >= first.size()) {
      status = 1;
      continue;
    }
    if (c != nullptr) {
      const double* value = program.valueaddress(v->values[r], instance);
      if (value == nullptr || optla::ismissing(*value)) {
        status = 1;
        c[d] = 0.0;
      } else {
        c[d] = *value;
      }
    }
    if (jac != nullptr)
      for (int64_t k = first[size_t(r)]; k < first[size_t(r) + 1]; ++k) {
        const int32_t j = v->entryparams[k];
        const double* coef = program.valueaddress(v->entrysyms[k], instance);
        if (j < 0 || j >= n) continue;
        if (coef == nullptr || optla::ismissing(*coef)) status = 1;
        else jac[int64_t(d) * n + j] = *coef;
      }
  }
  for (int32_t d = 0; d < m && status == 0 && c != nullptr; ++d)
    if (!std::isfinite(c[d])) status = 1;
  for (int64_t k = 0; k < int64_t(m) * n && status == 0 && jac != nullptr; ++k)
    if (!std::isfinite(jac[k])) status = 1;
  return status;
}

// Whether any row has second derivatives of its own.
bool hascurvature(const OptVexoAdapter& a) {
  const OmbStmtNode* head = restrictions(a.problem);
  const RfxPattern2* sub = subderivs(a.problem);
  return (head != nullptr && head->derivs.entries.count > 0) || (sub != nullptr && sub->entries.count > 0);
}

// Whether the likelihood's second derivatives are differences of its
// gradient: a general likelihood, whose passes give the gradient alone, and
// full information maximum likelihood by cross-products, whose outer product
// of the observations' scores is no curvature of the objective away from the
// maximum (an interior-point solve on it creeps at an eighth of each step
// and never reaches its tolerance).
bool differenced(const OmbThreadCtx* p) {
  return p->methodcode == kFitCodeLik || (p->methodcode == kFitCodeFiml && p->model->methodopts->fimlhess == 'c');
}

// Relative width of the central differences: the cube root of the machine
// precision balances truncation against rounding.
constexpr double kCentralStep = 6.055454452393343e-06;

// The likelihood's gradient at `at` into g (n values); false when the
// engine cannot evaluate there.
bool likgradient(OptVexoWorker& w, const double* at, double* g) {
  OmbThreadCtx* p = w.adapter->problem;
  const FitThreadAcc& acc = *w.acc;
  const OptEvaluator& eval = opteval(p);
  eval.putparms(p, at);
  if (eval.objective(p) != 0 || !(std::fabs(acc.loglik) < kFitLargest) || eval.objfinish(p) != 0 ||
      acc.likgrad == nullptr)
    return false;
  std::copy(acc.likgrad, acc.likgrad + w.adapter->n, g);
  for (int32_t j = 0; j < w.adapter->n; ++j)
    if (!std::isfinite(g[j])) return false;
  return true;
}

// Second derivatives of the likelihood at x (the packed lower triangle into
// h, unscaled) by central differences of its analytic gradient, row i from
// a step in parameter i and (i, j) the mean of the two rows' values.  Where
// one side of x cannot be evaluated the difference is one-sided, from the
// gradient at x.  The engine is left evaluated at x, as the objective call
// there left it.  Nonzero when neither side of some parameter evaluates.
int32_t gradientdifferences(OptVexoWorker& w, const double* x, double* h) {
  const int32_t n = w.adapter->n;
  std::fill(h, h + size_t(n) * size_t(n + 1) / 2, 0.0);
  std::vector<double> at(x, x + n), g0(static_cast<size_t>(n)), up(static_cast<size_t>(n)), down(static_cast<size_t>(n));
  int32_t status = likgradient(w, x, g0.data()) ? 0 : 1;
  for (int32_t i = 0; i < n && status == 0; ++i) {
    const double step = kCentralStep * std::max(1.0, std::fabs(x[i]));
    // The widths actually stepped: x + step and x - step are rounded.
    at[size_t(i)] = x[i] + step;
    const double ahead = at[size_t(i)] - x[i];
    const bool hasup = likgradient(w, at.data(), up.data());
    at[size_t(i)] = x[i] - step;
    const double behind = x[i] - at[size_t(i)];
    const bool hasdown = likgradient(w, at.data(), down.data());
    at[size_t(i)] = x[i];
    if (!hasup && !hasdown) {
      status = 1;
      break;
    }
    const double width = (hasup ? ahead : 0.0) + (hasdown ? behind : 0.0);
    for (int32_t j = 0; j < n; ++j) {
      const double hi = hasup ? up[size_t(j)] : g0[size_t(j)], lo = hasdown ? down[size_t(j)] : g0[size_t(j)];
      h[optla::packidx(std::max(i, j), std::min(i, j))] += (j == i ? 1.0 : 0.5) * (hi - lo) / width;
    }
  }
  if (!likgradient(w, x, g0.data())) status = 1;
  return status;
}

// Second derivatives of sigma * objective + sum of lambda_r * row r at the
// point of the last objective call (x is that point).
int32_t optvexohess(void* entry, const double* x, double sigma, const double* lambda, double* h) {
  auto* w = static_cast<OptVexoWorker*>(entry);
  OptVexoAdapter& a = *w->adapter;
  OmbThreadCtx* p = a.problem;
  bind(*w);
  const int32_t n = a.n;
  const size_t count = size_t(n) * size_t(n + 1) / 2;
  if (p->methodcode == kFitCodeRfx) return rfxhess(entry, x, sigma, lambda, h);
  const int64_t used = opteval(p).refnused(w->acc);
  int32_t status = 0;
  a.scratch.assign(size_t(n + 1) * size_t(n + 2) / 2, 0.0);
  if (differenced(p)) {
    status = gradientdifferences(*w, x, a.scratch.data());
  } else {
    status = opteval(p).gradient(p);
    std::copy(w->acc->pmat, w->acc->pmat + count, a.scratch.begin());
    opteval(p).addgrad(p, a.scratch.data());
    opteval(p).gethess(p, a.scratch.data());
  }
  // A likelihood's gradient is handed over as accumulated (the sum over the
  // observations), and so are its second derivatives.
  const double scale = likelihood(p) ? sigma : used > 0 ? 2.0 / double(used) * sigma : 0.0;
  if (used < 1) status = 1;
  for (size_t k = 0; k < count; ++k) h[k] = scale * a.scratch[k];
  // ---- curvature of the nonlinear restrictions ----
  if (lambda != nullptr && hascurvature(a)) {
    int32_t rs = 0;
    void* instance = restrictat(a, x, &rs);
    if (rs != 0) status = rs;
    if (curvature(a, instance, [&](int32_t row, int32_t i, int32_t j, double v) {
          h[optla::packidx(i, j)] += lambda[row] * v;
        }) != 0)
      status = 1;
  }
  return status;
}

// The variance-model run minimises the sum over the observations of
// r^2/h + ln h in the variance parameters.  Objective, gradient and second
// derivatives are all handed over as means (divided by the observations
// used), one consistent scale whatever the sample size: the pass leaves the
// sum in the objective word and the gradient of the sum in the border row of
// the cross-products.
int32_t optvexorunobjgrad(void* entry, const double* x, double* f, double* g) {
  auto* w = static_cast<OptVexoWorker*>(entry);
  OptVexoAdapter& a = *w->adapter;
  const int32_t n = a.runn;
  OptVexoCache& c = w->cache;
  if (c.lookup(x, n, f, g)) return c.status;
  OmbThreadCtx* p = a.problem;
  const FitThreadAcc& acc = *w->acc;
  opteval(p).putparms(p, x);
  int32_t status = opteval(p).objpass(p);
  const int64_t used = opteval(p).refnused(&acc);
  const double scale = used > 0 ? 1.0 / double(used) : 0.0;
  c.f = scale * acc.objective;
  c.g.assign(size_t(n), 0.0);
  if (status == 0) {
    if (used < 1) status = 1;
    const int64_t row = fitcurproblem(p)->rescolstart;
    for (int32_t j = 0; j < n; ++j) c.g[size_t(j)] = scale * acc.xpx[dlapackidx(row, j)];
  }
  return c.keep(x, n, status, f, g);
}

// The run's objective alone, with the same cache (the pass that gives the
// objective gives the gradient too, and the cache keeps it for a later call
// at the same point).  The run's object does not install it.
int32_t optvexorunobj(void* entry, const double* x, double* f) { return optvexorunobjgrad(entry, x, f, nullptr); }

// Second derivatives of the run's mean objective at the point of the last
// objective call, from that pass's cross-products.
int32_t optvexorunhess(void* entry, const double*, double sigma, const double*, double* h) {
  auto* w = static_cast<OptVexoWorker*>(entry);
  OptVexoAdapter& a = *w->adapter;
  const int32_t n = a.runn;
  const int64_t used = opteval(a.problem).refnused(w->acc);
  int32_t status = opteval(a.problem).xpxborder(a.problem);
  if (used < 1) status = 1;
  const double scale = used > 0 ? sigma / double(used) : 0.0;
  for (int64_t k = 0; k < int64_t(n) * (n + 1) / 2; ++k) h[k] = scale * w->acc->pmat[k];
  return status;
}

// ---------------------------------------------------------------------------
// Opening and the service object
// ---------------------------------------------------------------------------

// Sets the numbered options of the settings block in their order; -1 at the
// first refusal.
int32_t optvexosetopts(OptVexoObject* o, const OptVexoSettings& s) {
  const auto si = [o](int32_t id, int32_t v) { return o->setint(o, id, v) == 0; };
  const auto sd = [o](int32_t id, double v) { return o->setdouble(o, id, v) == 0; };
  if (!si(160, s.opt160) || !si(7005, s.opt7005) || !sd(180, s.opt180) || !si(5060, s.opt5060) ||
      !si(110, s.maxiter) || !sd(120, s.opt120) || !sd(5030, s.opt5030) || !sd(170, s.opt170) ||
      !si(130, s.opt130) || !si(7000, s.parallel != 0 ? 1 : 0))
    return -1;
  if (s.parallel != 0 &&
      (!sd(7010, s.opt7010) || !sd(7040, s.opt7040) || !sd(7030, s.opt7030) || !si(7020, s.opt7020)))
    return -1;
  return 0;
}

int32_t printflag(const OmbMethodOptions* mo) { return mo->itprint || mo->itdetail || mo->itall ? 1 : 0; }

// Second-derivative use: the derivative code 2 leaves the service its own
// quasi-Newton approximation.  FIML's gradient pass forms the Hessian of the
// iterations' method (GLS or differences): the service gets it, as the
// built-in optimizer does; a general likelihood, and FIML by cross-products,
// get differences of the gradient (differenced).  A limited-memory
// approximation of a likelihood stalls the interior-point solve short of its
// tolerance, or sends it far off with its first steps.
bool quasinewton(const OmbThreadCtx* p) { return p->model->methodopts->derivmethod == 2; }

// Defines the problem of the current block on the service object (again when
// the parameter count changed); nonzero on refusal.
int32_t define(OptVexoAdapter& a) {
  OmbThreadCtx* p = a.problem;
  const FitProblem& b = *fitcurproblem(p);
  const int32_t n = b.nparms;
  if (a.defined == n && a.n == n) return 0;
  // The description is over the table's parameters; a stage over fewer of
  // them (the mean parameters of a model with variance equations) can take
  // no restriction of the model, and takes the bounds on its own parameters.
  // A TEST's rows are over the stage's own parameters.
  const OptMethods* t = optproblemtable(p);
  const auto* full = t != nullptr && t->parmref != nullptr ? static_cast<const FitProblem*>(t->parmref->block) : &b;
  if (static_cast<int32_t>(full->parms.count) != n) {
    if (restrictions(p) != nullptr) return 1;
    full = &b;
  }
  if (optvexodescribe(p, a, *full) != 0) return 1;
  a.n = n;
  a.parmidx.resize(size_t(n));
  for (int32_t i = 0; i < n; ++i) a.parmidx[size_t(i)] = i;
  a.start.assign(size_t(n), 0.0);
  a.solution.assign(size_t(n), 0.0);
  a.lastgrad.assign(size_t(n), 0.0);
  std::vector<const char*> names(static_cast<size_t>(n), "");
  for (int32_t i = 0; i < n; ++i)
    if (b.parmnames != nullptr && b.parmnames[i] != nullptr) names[size_t(i)] = b.parmnames[i];
  const int32_t m = nrows(a);
  a.level = quasinewton(p) ? 0 : 6;
  OptVexoObject* o = a.service;
  const OptVexoProblem& d = a.desc;
  if (o->define(o, n, 1, 3, d.lower.empty() ? nullptr : d.lower.data(), d.upper.empty() ? nullptr : d.upper.data(),
                names.data(), m, d.rowkind.data(), d.rowlo.data(), d.rowhi.data(), nullptr, 1, int64_t(m) * n, 0, 0,
                a.level, 0, 0, 0) != 0)
    return 1;
  if (o->callbacks(o, a.workers.data(), 0, optvexoobjgrad, 0, m > 0 ? optvexocons : nullptr, a.level == 6 ? optvexohess : nullptr) != 0) return 1;
  if (a.level == 0 && o->setint(o, kOptSvcOptHessMode, 3) != 0) return 1;
  a.defined = n;
  return 0;
}

// A new object of the optimization service with the model's messages as its
// sink; null when the service is missing or makes none.
OptVexoObject* makeobject(OmbThreadCtx* p) {
  OmbInstance* inst = p->model->instance;
  OptSvcHandle* handle = inst != nullptr ? inst->zvteral : nullptr;
  auto create = handle != nullptr ? handle->create : nullptr;
  int32_t status = 1;
  OptVexoObject* o = create != nullptr ? create(handle, &status, 0, 2, 0, 0, 0) : nullptr;
  if (o == nullptr || status != 0) return nullptr;
  if (void* sink = o->makesink(o, p->model->msgs); sink != nullptr) o->attachsink(o, sink);
  return o;
}

// Registers one worker entry per further block of the thread context
// (T = the blocks per context) and tells the service their number and the
// print level.  Nonzero on a refusal.
int32_t openworkers(OptVexoAdapter& a) {
  OmbThreadCtx* p = a.problem;
  const OmbMethodOptions* mo = p->model->methodopts;
  const int64_t blocks = std::max<int64_t>(ombnblocks(p->model), 1);
  OptVexoObject* o = a.service;
  a.extra.clear();
  a.extra.reserve(size_t(blocks));
  for (int64_t b = 1; b < blocks; ++b) a.extra.push_back(OptVexoWorker{&a, &p->accs[b], OptVexoCache{}});
  int32_t refused = 0;
  for (OptVexoWorker& w : a.extra) {
    a.workers.push_back(&w);
    refused |= o->registerworker(o, &w, 1);
  }
  const int32_t level = mo->itverbose || mo->itdetail || mo->itall ? 2 : mo->itprint ? 1 : 0;
  refused |= o->setint(o, kOptSvcOptWorkers, static_cast<int32_t>(blocks));
  refused |= o->setint(o, kOptSvcOptPrintLevel, level);
  return refused != 0 ? 1 : 0;
}

// Makes and configures the adapter's service object: the numbered options of
// the settings block, the further worker entries in parallel mode, the print
// flag.  A refusal raises the run's error flag (with its message for the
// options) and the opening goes on; nonzero when no object could be made.
// The problem itself is defined on the object when a stage first starts
// through it (define).
int32_t optvexoservice(OmbThreadCtx* p, OptVexoAdapter& a, const OptVexoSettings& settings, bool parallel) {
  a.service = makeobject(p);
  if (a.service == nullptr) return 1;
  OptVexoObject* o = a.service;
  if (optvexosetopts(o, settings) != 0) {
    ombmsg(p->model->msgs, kZvLevelError, kMsgOptionsRefused, stagename(p).c_str());
    raise(p);
  }
  if (settings.parallel != 0 && parallel) {
    if (openworkers(a) != 0) raise(p);
    if (settings.opt7010 == 0.0) {
      ombmsg(p->model->msgs, kZvLevelError, kMsgOptionsRefused, stagename(p).c_str());
      raise(p);
    }
  }
  if (o->setint(o, kOptSvcOptPrint, printflag(p->model->methodopts)) != 0) raise(p);
  return 0;
}

OptVexoAdapter* open(OmbThreadCtx* p, OptMethods* t, int32_t k, bool parallel) {
  if (p == nullptr || t == nullptr || p->model == nullptr || p->accs == nullptr) return nullptr;
  if (p->optpool == nullptr) p->optpool = optpoolnew();
  auto* pool = static_cast<OptPool*>(p->optpool);
  void* block = optpoolalloc(pool, sizeof(OptVexoAdapter));
  if (block == nullptr) {
    raise(p);
    return nullptr;
  }
  auto* a = new (block) OptVexoAdapter;
  a->problem = p;
  a->worker = k;
  a->entry.adapter = a;
  a->entry.acc = &p->accs[k];
  a->workers.assign(1, &a->entry);
  t->record = a;
  a->runentry.adapter = a;
  a->runentry.acc = &p->accs[k];
  a->runworkers[0] = &a->runentry;
  // Without the service the table stays open; a stage that solves through
  // it fails there with its message.  A grid worker's table evaluates with
  // its own block alone: the other blocks are busy with their own points.
  if (optvexoservice(p, *a, settingsof(p), parallel) != 0) return a;
  const OmbMethodOptions* mo = p->model->methodopts;
  const int32_t n = std::max<int32_t>(t->parmref != nullptr && t->parmref->block != nullptr
                                          ? static_cast<const FitProblem*>(t->parmref->block)->parms.count
                                          : 1,
                                      1);
  a->pinvws = optla::pinvnew(pool, n + n + 64, 0, mo->svdflag != 0 || mo->svdflag2 != 0 ? 1 : 0);
  a->cov = static_cast<double*>(optpoolalloc(pool, sizeof(double) * size_t(n) * size_t(n + 1) / 2));
  if (a->pinvws == nullptr || a->cov == nullptr) {
    raise(p);
    return a;
  }
  if (p->model->runopts->singulartol > 0.0) a->pinvws->tol = p->model->runopts->singulartol;
  return a;
}

// ---------------------------------------------------------------------------
// Solving
// ---------------------------------------------------------------------------

// The time limit has a message of its own: the number next to the other
// statuses' is the stage's note on its limit of outer iterations.
constexpr uint32_t kMsgTimeLimit = 0x863fcc01u;

// What a termination status means to the stage, and its message.
struct StatusMessage {
  int32_t status;
  uint32_t message;
};
constexpr StatusMessage kStatusMessages[] = {
    {kOptSvcInfeasible, 0x863fcbfcu}, {kOptSvcIterLimit, 0x863fcbfdu},  {kOptSvcStepFailure, 0x863fcbfeu},
    {kOptSvcDiverging, 0x863fcbffu},  {kOptSvcEvalError, 0x863fcc02u}, {kOptSvcTimeLimit, kMsgTimeLimit},
};
constexpr uint32_t kMsgOtherFailure = 0x863fcc03u;

// Evaluates the engine at the solution again and keeps the gradient there:
// the engine's state after the solve belongs to the solution, and a pass
// after the last objective call (a second-derivative pass, say) leaves its
// own sums where the objective's were.
void settle(OptVexoAdapter& a) {
  OmbThreadCtx* p = a.problem;
  a.entry.cache.valid = false;
  double f = 0.0;
  const int32_t evaluated = optvexoobjgrad(&a.entry, a.solution.data(), &f, nullptr);
  if (evaluated == 0 && !likelihood(p)) {
    const FitThreadAcc& acc = *a.entry.acc;
    for (int32_t j = 0; j < a.n; ++j) a.lastgrad[size_t(j)] = acc.pmat[dlapackidx(a.n, j)];
  } else if (evaluated == 0) {
    if (a.entry.acc->likgrad != nullptr) std::copy(a.entry.acc->likgrad, a.entry.acc->likgrad + a.n, a.lastgrad.begin());
  }
}

// Reads the solution; true when the service ran.  *result is 0 for a solved
// problem, 1 otherwise (with its message), or the service's own code when
// the solve did not run.  With `held`, the message of a failed solve is left
// there instead of being issued (0 for none): the caller may still mend the
// point.
int32_t solveonce(OptVexoAdapter& a, bool grid, uint32_t* held) {
  OmbThreadCtx* p = a.problem;
  OptVexoObject* o = a.service;
  a.entry.cache.valid = false;
  for (OptVexoWorker& w : a.extra) w.cache.valid = false;
  a.covready = 0;
  a.likbordered = 0;
  // A general likelihood's passes give its gradient alone: its solves run on
  // the service's quasi-Newton approximation rather than on second
  // derivatives differenced from the gradient, which stop short of the
  // maximum along a flat direction (a degrees-of-freedom parameter, say).
  int32_t keptmode = 0;
  const bool general = p->methodcode == kFitCodeLik;
  if (general) {
    o->getint(o, kOptSvcOptHessMode, &keptmode);
    o->setint(o, kOptSvcOptHessMode, 3);
    o->hesscallback(o, 0, 0, 0, 0, nullptr);
  }
  const int32_t ran = o->solve(o);
  if (general) {
    o->hesscallback(o, a.level, 0, 0, 0, a.level == 6 ? optvexohess : nullptr);
    o->setint(o, kOptSvcOptHessMode, keptmode);
  }
  if (ran != 0) return ran;
  int32_t status = 0;
  o->getintresult(o, kOptSvcResStatus, &status);
  // A grid point's solve stops at the grid's iteration limit by design,
  // and its outcome is judged by the objective where it stopped: no message.
  const uint32_t message = optvexostatusmessage(status);
  if (held != nullptr) *held = message;
  else if (message != 0 && !grid) ombmsg(p->model->msgs, kZvLevelError, message, stagename(p).c_str());
  const int32_t result = message != 0 ? 1 : 0;
  if (o->getvectorresult(o, kOptSvcResSolution, a.n, a.solution.data(), a.parmidx.data()) != 0) {
    if (held != nullptr) *held = 0;
    raise(p);
    return 1;
  }
  settle(a);
  int32_t iterations = 0;
  // A grid worker's solves count on its own record (the workers solve at
  // once); the stage's solve sets the stage's count.
  if (o->getintresult(o, kOptSvcResIterations, &iterations) == 0) {
    if (grid) a.entry.acc->griditers += iterations;
    else p->iters = iterations;
  }
  return result;
}

}  // namespace vexo

using namespace vexo;


uint32_t optvexostatusmessage(int32_t status) {
  if (status == kOptSvcSolved || status == kOptSvcAcceptable || status == kOptSvcFeasible) return 0;
  for (const StatusMessage& s : kStatusMessages)
    if (s.status == status) return s.message;
  return kMsgOtherFailure;
}

void optvexoopen(OmbThreadCtx* p, OptMethods* t, int32_t k) { open(p, t, k); }

void optvexogridopen(OmbThreadCtx* p, OptMethods* t, int32_t k) { open(p, t, k, false); }

void optvexostart(OmbThreadCtx* p, OptMethods* t) {
  OptVexoAdapter* a = adapterof(t);
  if (a == nullptr || a->service == nullptr) return;
  if (define(*a) != 0) {
    raise(p);
    return;
  }
  const FitProblem& b = *fitcurproblem(p);
  for (int32_t i = 0; i < a->n; ++i) a->start[size_t(i)] = parmvalue(b, i);
  OptVexoObject* o = a->service;
  if (o->setvector(o, kOptSvcOptStart, a->n, a->start.data(), a->parmidx.data()) != 0) raise(p);
}

int32_t optvexomethod(OmbThreadCtx* p) {
  return p != nullptr && p->model != nullptr && p->rfx == nullptr ? p->model->methodopts->derivmethod : 0;
}

// The derivative mode is read when the problem is defined (quasinewton).
void optvexosetderiv(OptMethods*, uint8_t) {}

namespace vexo {
namespace {

// Whether x satisfies every bound and row of the description (to a small
// absolute tolerance).
bool satisfies(OptVexoAdapter& a, const double* x) {
  const int32_t n = a.n, m = nrows(a);
  constexpr double kFeasTol = 1e-10;
  for (int32_t i = 0; i < n && !a.desc.lower.empty(); ++i)
    if (x[i] < a.desc.lower[size_t(i)] - kFeasTol || x[i] > a.desc.upper[size_t(i)] + kFeasTol) return false;
  if (m == 0) return true;
  std::vector<double> c(static_cast<size_t>(m));
  if (optvexocons(&a.entry, x, c.data(), nullptr) != 0) return false;
  for (int32_t d = 0; d < m; ++d)
    if (c[size_t(d)] < a.desc.rowlo[size_t(d)] - kFeasTol || c[size_t(d)] > a.desc.rowhi[size_t(d)] + kFeasTol)
      return false;
  return true;
}

// The feasibility solve: from the record's values as the start, the service
// minimises a zero objective, so that any point satisfying the bounds and
// rows ends it; that point goes back into the record.  The normal callbacks
// are installed again afterwards.  The stage's iteration count is left as
// the estimation gave it: this solve is no iteration of the stage.
int32_t zerosolve(OptVexoAdapter& a, OptInterval& r) {
  OmbThreadCtx* p = a.problem;
  OptVexoObject* o = a.service;
  const int32_t n = a.n, m = nrows(a);
  FitProblem& b = *fitcurproblem(p);
  for (int32_t i = 0; i < n; ++i) {
    const double v = i < r.count ? r.values[i] : parmvalue(b, i);
    a.start[size_t(i)] = v;
    b.parmrecs[i].current = v;
  }
  if (o->setvector(o, kOptSvcOptStart, n, a.start.data(), a.parmidx.data()) != 0) raise(p);
  if (o->setint(o, kOptSvcOptHessMode, 3) != 0 ||
      o->callbacks(o, a.workers.data(), 0, optvexozeroobj, 0, m > 0 ? optvexocons : nullptr, nullptr) != 0)
    raise(p);
  const int32_t iters = p->iters;
  const int32_t result = solveonce(a);
  p->iters = iters;
  std::copy(a.solution.begin(), a.solution.begin() + std::min(n, std::max(r.count, 0)), r.values);
  if (o->setint(o, kOptSvcOptHessMode, a.level) != 0 ||
      o->callbacks(o, a.workers.data(), 0, optvexoobjgrad, 0, m > 0 ? optvexocons : nullptr,
                   a.level == 6 ? optvexohess : nullptr) != 0)
    raise(p);
  return result == 0 ? 1 : 0;
}

// The parameters the data leave undetermined at the solution and that the
// solve moved from their start (an interior-point step is regularised along
// such a direction, a quasi-Newton one takes what its update gives), with
// the equality rows bordering the second derivatives.  A parameter that
// has a bound or stands in an inequality row is left to the service: what
// it may do there is the active set's to say.
std::vector<int32_t> undetermined(OptVexoAdapter& a) {
  OmbThreadCtx* p = a.problem;
  const int32_t n = a.n, m = nrows(a);
  if (p->methodcode == kFitCodeRfx || a.pinvws == nullptr || n < 2) return {};
  std::vector<double> h(size_t(n) * size_t(n + 1) / 2, 0.0);
  if (optvexohess(&a.entry, a.solution.data(), 1.0, nullptr, h.data()) != 0) return {};
  std::vector<double> jac(size_t(m) * size_t(n), 0.0);
  if (m > 0 && optvexocons(&a.entry, a.solution.data(), nullptr, jac.data()) != 0) return {};
  std::vector<char> held(static_cast<size_t>(n), 0);
  std::vector<double> equalities;
  for (int32_t r = 0; r < m; ++r) {
    const auto row = jac.begin() + int64_t(r) * n;
    if (a.desc.rowlo[size_t(r)] == a.desc.rowhi[size_t(r)]) {
      equalities.insert(equalities.end(), row, row + n);
      continue;
    }
    for (int32_t j = 0; j < n; ++j)
      if (row[j] != 0.0) held[size_t(j)] = 1;
  }
  for (int32_t i = 0; i < n && !a.desc.lower.empty(); ++i)
    if (a.desc.lower[size_t(i)] > -kFltMax || a.desc.upper[size_t(i)] < kFltMax) held[size_t(i)] = 1;
  // A general likelihood's second derivatives are differences of its gradient.
  const double tol = a.pinvws->tol;
  if (p->methodcode == kFitCodeLik) a.pinvws->tol = optdifferencedtol(tol);
  std::vector<int32_t> out =
      optundetermined(h.data(), n, equalities.data(), static_cast<int32_t>(equalities.size() / size_t(n)),
                      held.data(), a.solution.data(), a.start.data(), a.pinvws);
  a.pinvws->tol = tol;
  return out;
}

// ---------------------------------------------------------------------------
// The built-in optimizer's measure at the service's point
// ---------------------------------------------------------------------------

// The service judges its point by first-order conditions of its own, to a
// tolerance of its own and scaled by the gradient at its start: on a badly
// conditioned least-squares problem (a regressor near 1e6) it passes a point
// short of the optimum, and on data of a small scale (y times 1e-17) it
// passes the start itself.  A least-squares-type stage (OLS, 2SLS, SUR,
// 3SLS, GMM and their iterated forms) without bounds or rows is therefore
// judged again by the measure R of the built-in optimizer, which is free of
// the data's scale: R^2 = g'H^-1 g / (2 |f|), the Newton step's predicted
// decrease of the objective f relative to f (g and H the gradient and
// second derivatives of f, over the parameters the data determine).  It
// passes below CONVERGE=, at an exact fit (f no more than kOptExactFit of
// the point's scale, half the sum of H_ii x_i^2), or at its rounding floor,
// where g'H^-1 g is no more than (kOptStepRoundings DBL_EPSILON)^2 per free
// parameter times that sum: no step there can be told from the roundings of
// residuals formed from terms of the predictions' size.
struct Measure {
  bool passes = true;     // R passes the point (or the stage is not judged)
  bool floor = false;     // passes at the rounding floor or as an exact fit
  int32_t verdict = kOptPointSound;  // what optjudgepoint makes of the point
  double f = 0.0;         // the objective at the point
  double scale = 0.0;     // the sum of H_ii x_i^2
  std::vector<double> step;  // the Newton step H^-1 g (to be subtracted)
};

bool judged(const OptVexoAdapter& a) {
  const OmbThreadCtx* p = a.problem;
  if (likelihood(p) || p->methodcode == kFitCodeRfx || nrows(a) > 0 || a.pinvws == nullptr ||
      a.pinvws->capacity < a.n || a.n < 1)
    return false;
  for (int32_t i = 0; i < a.n && !a.desc.lower.empty(); ++i)
    if (a.desc.lower[size_t(i)] > -kFltMax || a.desc.upper[size_t(i)] < kFltMax) return false;
  return true;
}

// The measure at x; false when the stage cannot be evaluated there.  The
// second derivatives are those of a gradient pass at x itself (an
// objective pass alone leaves the cross-products of an earlier point).
bool measure(OptVexoAdapter& a, const double* x, Measure* out) {
  const int32_t n = a.n;
  std::vector<double> g(static_cast<size_t>(n)), h(size_t(n) * size_t(n + 1) / 2);
  a.entry.cache.valid = false;
  if (optvexoobjgrad(&a.entry, x, &out->f, g.data()) != 0) return false;
  if (optvexohess(&a.entry, x, 1.0, nullptr, h.data()) != 0) return false;
  const double scale = optpointscale(h.data(), x, n);
  out->scale = scale;
  // The point as the built-in optimizer judges its own final point: an exact
  // fit, an objective that underflowed, or one below the floor where no
  // measure is formed (and the statistics would take the equations'
  // variances for zero).  The built-in optimizer's second derivatives are
  // half those of the mean objective given to the service.
  {
    std::vector<double> half(h);
    for (double& v : half) v *= 0.5;
    struct Probe {
      OptVexoAdapter* a;
      const double* x;
    } probe{&a, x};
    auto at = [](void* c) {
      auto* q = static_cast<Probe*>(c);
      std::vector<double> moved(q->x, q->x + q->a->n);
      for (double& v : moved) v += v / 8.0;
      double fp = 0.0;
      q->a->entry.cache.valid = false;
      const bool ok = optvexoobjgrad(&q->a->entry, moved.data(), &fp, nullptr) == 0;
      q->a->entry.cache.valid = false;
      return ok ? fp : NAN;
    };
    out->verdict = optjudgepoint(out->f, g.data(), half.data(), x, n, at, &probe);
  }
  // H and g in the units of the parameters' own curvature (D H D and D g,
  // D the reciprocal roots of H's diagonal), so that the sweep's tolerance
  // is not taken against the sum of the diagonal: a regressor of 1e-100
  // beside an intercept has a diagonal 1e-200 of it, and would be taken for
  // a dependent parameter whose gradient R leaves out.  q = g'H^-1 g is the
  // same in either units; the step goes back to the parameters' own.
  std::vector<double> unit(static_cast<size_t>(n), 1.0), inv(h);
  for (int32_t i = 0; i < n; ++i) {
    const double hii = h[optla::packidx(i, i)];
    if (hii > 0.0 && std::isfinite(hii) && std::isfinite(1.0 / std::sqrt(hii)))
      unit[size_t(i)] = 1.0 / std::sqrt(hii);
  }
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j <= i; ++j) inv[optla::packidx(i, j)] *= unit[size_t(i)] * unit[size_t(j)];
  DlaPackInv* ws = a.pinvws;
  std::fill(ws->flags, ws->flags + n, '0');
  if (optla::packinv(inv.data(), nullptr, n, n, ws) != 0) return false;
  out->step.assign(size_t(n), 0.0);
  double q = 0.0;
  int32_t free = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (ws->flags[i] != '1') continue;
    ++free;
    double d = 0.0;
    for (int32_t j = 0; j < n; ++j)
      if (ws->flags[j] == '1')
        d += inv[optla::packidx(std::max(i, j), std::min(i, j))] * unit[size_t(j)] * g[size_t(j)];
    out->step[size_t(i)] = unit[size_t(i)] * d;
    q += unit[size_t(i)] * g[size_t(i)] * d;
  }
  const double f = std::fabs(out->f);
  if (!std::isfinite(q) || !std::isfinite(out->f)) return false;
  q = std::fabs(q);
  constexpr double kNoise = kOptStepRoundings * DBL_EPSILON;
  const bool sound = out->verdict == kOptPointSound;
  out->floor = out->verdict == kOptPointExactFit || (sound && q <= kNoise * kNoise * std::max(free, 1) * scale);
  const double convcrit = a.problem->model->methodopts->convcrit;
  out->passes = out->floor || (sound && f > optla::kTiny && std::sqrt(q / (2.0 * f)) < convcrit);
  return true;
}

// A point of the service that R refuses goes on by the built-in optimizer's
// Newton steps from there, each halved until the objective does not rise
// beyond its rounding (as the built-in optimizer counts it: besides the
// roundings of f itself, those its residuals carry from terms of the
// predictions' size, up to 2 kOptStepRoundings DBL_EPSILON sqrt(|f| scale);
// near the optimum of a nonlinear fit the step's decrease is below the
// roundings of f alone, and judged by them alone every step would be
// refused), within what is left of the iteration limit: a point
// still refused ends the stage "did not converge" (with the service's
// message) rather than passing for its estimates.  0 when R passes.
//
// A solve the service gave up on (`failure`, its message: its iteration
// limit on a badly conditioned problem, no step it could take on data of a
// small scale, estimates it found diverging on data of a large one) goes on
// the same way, from whichever of its point and the start has the lower
// objective, with MAXITER= Newton steps of its own: the service's count is
// spent on an approach that failed, and the steps here do what the built-in
// optimizer would have done from that point, so the stage's iterations are
// those steps alone.  Its message is issued only when R still refuses the
// point.
int32_t refine(OptVexoAdapter& a, uint32_t failure) {
  OmbThreadCtx* p = a.problem;
  constexpr int kHalvings = 40;
  const int32_t maxiter = std::max(settingsof(p).maxiter, 0);
  if (failure != 0) p->iters = 0;
  const int32_t limit = std::max(maxiter - std::max(p->iters, 0), 0);
  Measure m;
  bool evaluated = measure(a, a.solution.data(), &m);
  if (Measure s; failure != 0 && measure(a, a.start.data(), &s) && (!evaluated || !(m.f <= s.f))) {
    a.solution = a.start;
    m = std::move(s);
    evaluated = true;
  }
  std::vector<double> trial(a.solution);
  // (No step is judged from an objective that underflowed; one below the
  // floor of the measure goes on while the steps lower it, as the built-in
  // optimizer's do, and ends where no step does or where it underflows.)
  for (int32_t k = 0; evaluated && !m.passes && m.verdict != kOptPointUnderflow && k < limit; ++k) {
    bool taken = false;
    double t = 1.0;
    const double own = 4.0 * kOptStepRoundings * DBL_EPSILON * std::fabs(m.f);
    const double terms = 2.0 * kOptStepRoundings * DBL_EPSILON * std::sqrt(std::fabs(m.f) * m.scale);
    const double noise = std::isfinite(terms) ? std::max(own, terms) : own;
    for (int h = 0; h < kHalvings && !taken; ++h, t *= 0.5) {
      bool moved = false;
      for (int32_t i = 0; i < a.n; ++i) {
        trial[size_t(i)] = a.solution[size_t(i)] - t * m.step[size_t(i)];
        moved = moved || trial[size_t(i)] != a.solution[size_t(i)];
      }
      // A step halved below the rounding of the point is no step.
      if (!moved) break;
      double ft = 0.0;
      a.entry.cache.valid = false;
      // (Below the floor of the measure a step is taken only for a decrease
      // beyond the rounding: none is left to judge it by.)
      const bool below = m.verdict == kOptPointNoMeasure;
      taken = optvexoobjgrad(&a.entry, trial.data(), &ft, nullptr) == 0 &&
              (below ? ft < m.f - noise : ft <= m.f + noise);
    }
    if (!taken) break;
    a.solution = trial;
    ++p->iters;
    evaluated = measure(a, a.solution.data(), &m);
  }
  settle(a);
  if (evaluated && m.passes) return 0;
  ombmsg(p->model->msgs, kZvLevelError, failure != 0 ? failure : kMsgOtherFailure, stagename(p).c_str());
  if (evaluated) optpointnote(p, m.verdict);
  return 1;
}

// The final point of a solve that refine does not continue (one with
// parameters held by their bounds) judged by optjudgepoint alone: 0 when it
// stands, else the error and the note, and 1.
int32_t pointcheck(OptVexoAdapter& a) {
  OmbThreadCtx* p = a.problem;
  Measure m;
  const bool evaluated = measure(a, a.solution.data(), &m);
  settle(a);
  if (!evaluated || (m.verdict != kOptPointNoMeasure && m.verdict != kOptPointUnderflow)) return 0;
  ombmsg(p->model->msgs, kZvLevelError, kMsgOtherFailure, stagename(p).c_str());
  optpointnote(p, m.verdict);
  return 1;
}

}  // namespace

// Zero objective of the feasibility solve: every point is as good as any
// other, so the service stops at the first one that meets the constraints.
int32_t optvexozeroobj(void* entry, const double*, double* f, double* g) {
  if (f != nullptr) *f = 0.0;
  if (g != nullptr) std::fill(g, g + std::max(static_cast<OptVexoWorker*>(entry)->adapter->n, 0), 0.0);
  return 0;
}

}  // namespace vexo

// Feasibility of the confidence-limit code's trial point (nonzero: feasible
// or made feasible).  A point that already meets every bound and row is
// taken as it is: the zero-objective solve would still move it (an
// interior-point start is pushed off its bounds and then drifts toward the
// middle of the region), and the caller judges a trial point by whether it
// came back unchanged.  Only an infeasible point goes to the solve, which
// moves it into the region when it can.
int32_t optvexofeasible(OptMethods* t) {
  OptVexoAdapter* a = adapterof(t);
  if (a == nullptr || a->service == nullptr) return 0;
  auto* r = static_cast<OptInterval*>(a->problem->interval);
  if (r == nullptr || r->values == nullptr) return 1;
  if (define(*a) != 0) return 0;
  const int32_t n = a->n;
  std::vector<double> x(static_cast<size_t>(n));
  const FitProblem& b = *fitcurproblem(a->problem);
  for (int32_t i = 0; i < n; ++i) x[size_t(i)] = i < r->count ? r->values[i] : parmvalue(b, i);
  if (satisfies(*a, x.data())) return 1;
  return zerosolve(*a, *r);
}

int32_t optvexosolve(OptMethods* t) {
  OptVexoAdapter* a = adapterof(t);
  if (a == nullptr || a->service == nullptr || a->defined != a->n) {
    if (a != nullptr) ombmsg(a->problem->model->msgs, kZvLevelError, kMsgNotSolved);
    return 1;
  }
  // A start at the measure's rounding floor (the exact optimum, the
  // estimates of an earlier fit) is the solution: no step from it can be
  // told from rounding noise, and the service, whose first-order test is
  // scaled by the gradient there, would look for one to its iteration limit.
  const bool judge = judged(*a);
  if (Measure m; judge && measure(*a, a->start.data(), &m) && m.floor) {
    a->solution = a->start;
    a->problem->iters = 0;
    settle(*a);
    return 0;
  }
  // A judged stage's failed solve is mended by the measure's Newton steps
  // where it can be (refine); its message waits for their outcome.
  uint32_t failure = 0;
  const int32_t r = solveonce(*a, false, judge ? &failure : nullptr);
  if (judge && r != 0 && failure != 0) return refine(*a, failure);
  if (r != 0) return r;
  // A parameter the data leave undetermined that the solve moved: solved
  // again from the same start with it held at its start value by its own
  // bounds (which go back to what they were afterwards), so that it is
  // dropped as the built-in optimizer drops it and the others are the fit
  // given its value.
  const std::vector<int32_t> pin = undetermined(*a);
  if (pin.empty()) {
    if (judge) return refine(*a, 0);
    settle(*a);
    return 0;
  }
  OptVexoObject* o = a->service;
  std::vector<double> lo(pin.size()), hi(pin.size()), at(pin.size());
  const auto count = static_cast<int32_t>(pin.size());
  for (size_t k = 0; k < pin.size(); ++k) at[k] = a->start[size_t(pin[k])];
  o->getvectorresult(o, kOptSvcOptLower, count, lo.data(), pin.data());
  o->getvectorresult(o, kOptSvcOptUpper, count, hi.data(), pin.data());
  o->setvector(o, kOptSvcOptLower, count, at.data(), pin.data());
  o->setvector(o, kOptSvcOptUpper, count, at.data(), pin.data());
  if (o->setvector(o, kOptSvcOptStart, a->n, a->start.data(), a->parmidx.data()) != 0) raise(a->problem);
  const int32_t again = solveonce(*a);
  o->setvector(o, kOptSvcOptLower, count, lo.data(), pin.data());
  o->setvector(o, kOptSvcOptUpper, count, hi.data(), pin.data());
  return again == 0 && judge ? pointcheck(*a) : again;
}

// Profile solve: parameter i held at v by its own bounds, which go back to
// what they were afterwards, whatever the solve gave.
int32_t optvexoprofile(OptMethods* t, int32_t i, double v) {
  OptVexoAdapter* a = adapterof(t);
  if (a == nullptr || a->service == nullptr || i < 0 || i >= a->n) return 1;
  OptVexoObject* o = a->service;
  double lo = -kFltMax, hi = kFltMax;
  o->getvectorresult(o, kOptSvcOptLower, 1, &lo, &i);
  o->getvectorresult(o, kOptSvcOptUpper, 1, &hi, &i);
  o->setvector(o, kOptSvcOptLower, 1, &v, &i);
  o->setvector(o, kOptSvcOptUpper, 1, &v, &i);
  const int32_t r = solveonce(*a);
  o->setvector(o, kOptSvcOptLower, 1, &lo, &i);
  o->setvector(o, kOptSvcOptUpper, 1, &hi, &i);
  return r;
}

// Slot 39: the grid point of the worker's record as the start; with
// iterations asked for at each point, the parameters with grid values are
// held at theirs by their own bounds.
void optvexogridstart(FitThreadAcc* acc, OptMethods* t) {
  OptVexoAdapter* a = adapterof(t);
  if (a == nullptr || a->service == nullptr || acc == nullptr || acc->gridcur == nullptr) return;
  OmbThreadCtx* p = a->problem;
  if (define(*a) != 0) {
    raise(p);
    return;
  }
  const FitProblem& b = *fitcurproblem(p);
  const bool iterate = std::atomic_ref<int16_t>(p->model->methodopts->gridmaxiter).load(std::memory_order_relaxed) != 0;
  OptVexoObject* o = a->service;
  for (int32_t i = 0; i < a->n; ++i) {
    const double v = acc->gridcur[i];
    if (iterate && b.parmrecs[i].gridcount > 0 &&
        (o->setvector(o, kOptSvcOptLower, 1, &v, &i) != 0 || o->setvector(o, kOptSvcOptUpper, 1, &v, &i) != 0))
      raise(p);
    a->start[size_t(i)] = v;
  }
  if (o->setvector(o, kOptSvcOptStart, a->n, a->start.data(), a->parmidx.data()) != 0) raise(p);
}

// Slot 40: the solve from one grid point, with the grid's iteration limit.
// Its result is not looked at: the point's objective is what the worker
// compares.
void optvexogridrun(OmbThreadCtx* p, OptMethods* t) {
  OptVexoAdapter* a = adapterof(t);
  if (a == nullptr || a->service == nullptr || a->defined != a->n) return;
  OptVexoObject* o = a->service;
  int32_t keep = 0;
  const bool saved = o->getint(o, kOptSvcOptMaxIter, &keep) == 0;
  o->setint(o, kOptSvcOptMaxIter,
            std::atomic_ref<int16_t>(p->model->methodopts->gridmaxiter).load(std::memory_order_relaxed));
  solveonce(*a, true);
  if (saved) o->setint(o, kOptSvcOptMaxIter, keep);
}

}  // namespace omb
