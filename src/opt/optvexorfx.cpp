// VEXO back end: random effects.  The outer problem is the marginal
// likelihood of the stage parameters: its objective and gradient come from
// the random-effects passes, and the covariance of the random effects must
// stay positive semidefinite, which the description states as one more row,
// |Sigma| >= 0 over the covariance parameters (linear with one effect).
//
// The gradient pass of random effects leaves the objective's own gradient
// and second derivatives in the bordered matrix (not half those of a summed
// objective, as least squares does): they are handed to the service as they
// are, in the scale of the objective.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "opt/optvexoint.h"
#include "opt/rfxwork.h"

namespace omb {
namespace vexo {

namespace {

// Relative steps of the adapter's own differences of the objective: a
// short one for the gradient, whose accuracy the estimates take, and a
// longer one for the second derivatives, which rounding in the objective
// would swamp at the short one.
constexpr double kGradientStep = 1e-5;
constexpr double kCurvatureStep = 1e-3;

// The marginal likelihood's objective at `at` into *f; false where the
// objective pass refuses the point.
bool objectiveat(OmbThreadCtx* p, const FitThreadAcc& acc, const double* at, double* f) {
  opteval(p).putparms(p, at);
  if (opteval(p).objective(p) != 0 || acc.used < acc.refused) return false;
  *f = acc.rfxobjective;
  return std::fabs(*f) < kFitLargest;
}

// The objective's differences along one parameter at one width: the
// points one step ahead and behind, or, where one of them is refused, one
// and two steps to the side that evaluates.
struct Along {
  bool central = false;
  double d = 0.0;         // signed step to the side used (ahead when central)
  double behind = 0.0;    // central: the width behind
  double f1 = 0.0;        // one step to that side
  double fother = 0.0;    // central: one step behind; else two steps to the side
  double first(double f0) const {
    return central ? (f1 - fother) / (d + behind) : (-3.0 * f0 + 4.0 * f1 - fother) / (2.0 * d);
  }
  double second(double f0) const {
    return central ? ((f1 - f0) / d - (f0 - fother) / behind) / (0.5 * (d + behind)) : (f0 - 2.0 * f1 + fother) / (d * d);
  }
};

// Parameter i at relative width `rel`; false when neither side evaluates.
bool along(OmbThreadCtx* p, const FitThreadAcc& acc, std::vector<double>& at, const double* x, int32_t i, double rel,
           Along* out) {
  const size_t k = size_t(i);
  const double h = rel * std::max(1.0, std::fabs(x[i]));
  double ahead = 0.0, behind = 0.0;
  at[k] = x[i] + h;
  const double up = at[k] - x[i];  // the widths actually stepped: x +- h are rounded
  const bool hasahead = objectiveat(p, acc, at.data(), &ahead);
  at[k] = x[i] - h;
  const double down = x[i] - at[k];
  const bool hasbehind = objectiveat(p, acc, at.data(), &behind);
  at[k] = x[i];
  if (hasahead && hasbehind) {
    *out = Along{true, up, down, ahead, behind};
    return true;
  }
  if (!hasahead && !hasbehind) return false;
  const double d = hasahead ? up : -down;
  double far = 0.0;
  at[k] = x[i] + 2.0 * d;
  const bool hasfar = objectiveat(p, acc, at.data(), &far);
  at[k] = x[i];
  *out = Along{false, d, 0.0, hasahead ? ahead : behind, far};
  return hasfar;
}

// Gradient and second derivatives of the objective at x (value f0 there) by
// differences of the objective alone, into the bordered matrix of the
// worker's record as the gradient pass leaves them: the second derivatives
// in the leading block, the gradient in row n, |f0| in the corner.  A
// parameter whose points on both sides evaluate gets central differences;
// one whose point on one side is refused -- a variance near 0, whose point
// below has no positive definite covariance -- gets one-sided differences
// from the side that evaluates (of second order for the gradient).  A mixed
// derivative is central where the four points around x evaluate, else from
// the points stepped to both parameters' sides.  The engine is left
// evaluated at x.  Nonzero when some difference has no point to stand on.
int32_t objectivedifferences(OmbThreadCtx* p, FitThreadAcc& acc, const double* x, int32_t n, double f0) {
  std::vector<double> at(x, x + n), grad(static_cast<size_t>(n), 0.0), hess(static_cast<size_t>(n) * (n + 1) / 2, 0.0);
  std::vector<Along> wide(static_cast<size_t>(n));
  int32_t status = 0;
  // ---- gradient, and the second derivatives along each parameter
  for (int32_t i = 0; i < n && status == 0; ++i) {
    Along g;
    if (!along(p, acc, at, x, i, kGradientStep, &g) || !along(p, acc, at, x, i, kCurvatureStep, &wide[size_t(i)])) {
      status = 1;
      break;
    }
    grad[size_t(i)] = g.first(f0);
    hess[optla::packidx(i, i)] = wide[size_t(i)].second(f0);
  }
  // ---- mixed second derivatives
  for (int32_t i = 0; i < n && status == 0; ++i)
    for (int32_t j = 0; j < i && status == 0; ++j) {
      const Along &ai = wide[size_t(i)], &aj = wide[size_t(j)];
      const auto at2 = [&](double di, double dj, double* f) {
        at[size_t(i)] = x[i] + di;
        at[size_t(j)] = x[j] + dj;
        const bool ok = objectiveat(p, acc, at.data(), f);
        at[size_t(i)] = x[i];
        at[size_t(j)] = x[j];
        return ok;
      };
      double pp = 0.0, pm = 0.0, mp = 0.0, mm = 0.0;
      if (ai.central && aj.central && at2(ai.d, aj.d, &pp) && at2(ai.d, -aj.behind, &pm) &&
          at2(-ai.behind, aj.d, &mp) && at2(-ai.behind, -aj.behind, &mm)) {
        hess[optla::packidx(i, j)] = (pp - pm - mp + mm) / ((ai.d + ai.behind) * (aj.d + aj.behind));
      } else if (at2(ai.d, aj.d, &pp)) {
        hess[optla::packidx(i, j)] = (pp - ai.f1 - aj.f1 + f0) / (ai.d * aj.d);
      } else {
        status = 1;
      }
    }
  double again = 0.0;
  if (!objectiveat(p, acc, x, &again)) status = 1;
  if (status != 0 || acc.pmat == nullptr) return 1;
  std::fill(acc.pmat, acc.pmat + size_t(n + 1) * size_t(n + 2) / 2, 0.0);
  std::copy(hess.begin(), hess.end(), acc.pmat);
  for (int32_t j = 0; j < n; ++j) acc.pmat[dlapackidx(n, j)] = grad[size_t(j)];
  acc.pmat[dlapackidx(n, n)] = std::fabs(f0);
  return 0;
}

}  // namespace

// Objective and gradient of the marginal likelihood at x.  The objective
// pass comes first: it refuses a point where observations drop out, which
// the gradient pass alone would take as a smaller sum.  The gradient pass
// then leaves the gradient and the Hessian at x in the bordered matrix,
// where the second-derivative callback reads them.  Its differences step
// a fixed width to both sides of x: where they cannot (a variance closer to
// 0 than that width) the adapter differences the objective itself, one-sided
// at the boundary, so that a maximum with a variance of 0 can be reached.
int32_t rfxobjgrad(void* entry, const double* x, double* f, double* g) {
  auto* w = static_cast<OptVexoWorker*>(entry);
  OptVexoAdapter& a = *w->adapter;
  const int32_t n = a.n;
  OptVexoCache& c = w->cache;
  if (c.lookup(x, n, f, g)) return c.status;
  OmbThreadCtx* p = a.problem;
  FitThreadAcc& acc = *w->acc;
  bind(*w);
  opteval(p).putparms(p, x);
  int32_t status = opteval(p).objective(p);
  c.f = acc.rfxobjective;
  c.g.assign(size_t(n), 0.0);
  if (status == 0) {
    const double f0 = acc.rfxobjective;
    status = opteval(p).gradient(p);
    if (acc.used < acc.refused) status = -1;
    if (status != 0) status = objectivedifferences(p, acc, x, n, f0);
    if (status == 0)
      for (int32_t j = 0; j < n; ++j) c.g[size_t(j)] = acc.pmat[dlapackidx(n, j)];
    // The gradient pass evaluates the objective again at x: the same value.
    c.f = acc.rfxobjective;
  }
  return c.keep(x, n, status, f, g);
}

namespace {
int32_t psdcurvature(OptVexoAdapter& a, const double* x, double weight, double* h);
}  // namespace

// Second derivatives of sigma * objective + sum of lambda_r * row r at the
// point of the last objective call (x is that point): those the gradient
// pass left there, the curvature of nonlinear restrictions and that of the
// covariance restriction (the last row).  Nonzero when the evaluation at x
// failed.
int32_t rfxhess(void* entry, const double* x, double sigma, const double* lambda, double* h) {
  auto* w = static_cast<OptVexoWorker*>(entry);
  OptVexoAdapter& a = *w->adapter;
  bind(*w);
  const int32_t n = a.n, m = nrows(a);
  const size_t count = size_t(n) * size_t(n + 1) / 2;
  if (!w->cache.valid || w->cache.status != 0) {
    std::fill(h, h + count, 0.0);
    return 1;
  }
  for (size_t k = 0; k < count; ++k) h[k] = sigma * w->acc->pmat[k];
  if (lambda == nullptr) return 0;
  int32_t status = 0;
  if (hascurvature(a)) {
    void* instance = restrictat(a, x, &status);
    if (curvature(a, instance, [&](int32_t row, int32_t i, int32_t j, double v) {
          h[optla::packidx(i, j)] += lambda[row] * v;
        }) != 0)
      status = 1;
  }
  if (m > 0 && a.desc.rowfrom[size_t(m - 1)] == kFromPsd && lambda[m - 1] != 0.0 &&
      psdcurvature(a, x, lambda[m - 1], h) != 0)
    status = 1;
  return status;
}

// The covariance row, last of the description, when the restriction is in
// force: kind 3 (nonlinear) with two or more effects, else 1, limits
// [0, FLT_MAX], over the covariance parameters.
void psddescribe(OmbThreadCtx* p, OptVexoAdapter& a) {
  OptPsdRecord r{};
  if (optrfxpsd(p) != 1 || optrfxpsdrecord(p, &r) != 0) return;
  std::vector<int32_t> terms;
  for (int32_t k = 0; k < r.t; ++k)
    if (r.parms[k] >= 0) terms.push_back(r.parms[k]);
  a.desc.rowkind.push_back(r.t > 1 ? 3 : 1);
  a.desc.rowlo.push_back(0.0);
  a.desc.rowhi.push_back(kFltMax);
  a.desc.rowfrom.push_back(kFromPsd);
  a.desc.rowsrc.push_back(0);
  a.desc.rowterms.push_back(std::move(terms));
}

namespace {

// |Sigma|, its gradient and second derivatives at the parameter values the
// calling worker's sub-tasks hold; nonzero when Sigma is not positive
// definite there (or cannot be read).
int32_t psdrefresh(OmbThreadCtx* p, OptPsdRecord* r) {
  if (optrfxpsdrecord(p, r) != 0) return 1;
  RfxWork* work = optrfxwork(p, 0);
  if (work == nullptr) return 1;
  return optrfxcovrefresh(p, work, r->packed) != 0 ? 1 : 0;
}

}  // namespace

// Value (c[row]) and Jacobian row of the covariance restriction at the
// parameters the caller has put in place; entries outside the current
// parameters are not written.
int32_t psdcons(OptVexoAdapter& a, int32_t row, double* c, double* jac) {
  OptPsdRecord r{};
  if (psdrefresh(a.problem, &r) != 0) {
    if (c != nullptr) c[row] = 0.0;
    return 1;
  }
  if (c != nullptr) c[row] = *r.value;
  if (jac != nullptr)
    for (int32_t k = 0; k < r.t; ++k)
      if (r.parms[k] >= 0 && r.parms[k] < a.n) jac[int64_t(row) * a.n + r.parms[k]] = r.coefs[k];
  return 0;
}

namespace {

// Adds weight times the second derivatives of |Sigma| at x to the packed
// n x n matrix h.
int32_t psdcurvature(OptVexoAdapter& a, const double* x, double weight, double* h) {
  int32_t status = 0;
  restrictat(a, x, &status);
  OptPsdRecord r{};
  if (status != 0 || psdrefresh(a.problem, &r) != 0) return 1;
  for (int32_t k = 0; k < r.t; ++k)
    for (int32_t l = 0; l <= k; ++l) {
      const int32_t i = r.parms[k], j = r.parms[l];
      if (i < 0 || j < 0 || i >= a.n || j >= a.n) continue;
      h[optla::packidx(std::max(i, j), std::min(i, j))] += weight * r.packed[optla::packidx(k, l)];
    }
  return 0;
}

}  // namespace

// The program variable that names the covariance restriction.
void* psdname(OmbThreadCtx* p) {
  OptPsdRecord r{};
  return optrfxpsdrecord(p, &r) == 0 ? r.symbol : nullptr;
}

// ---------------------------------------------------------------------------
// Subject solves (EBESOPT): the mode of one subject's random effects
// ---------------------------------------------------------------------------

namespace {

struct Subject;
// The one worker entry of a subject's object.
struct SubjectEntry {
  Subject* subject;
  OptVexoCache cache;
};

// The inner table's record: the service object over the q random effects
// of work area k.  No bounds, no rows.
struct Subject {
  OmbThreadCtx* problem = nullptr;
  OptVexoObject* service = nullptr;
  OptRfxSubject* work = nullptr;
  int32_t q = 0;
  std::vector<int32_t> idx;
  std::vector<double> start, solution;
  SubjectEntry entry{};
  void* workers[1] = {nullptr};
};

Subject* subjectof(OptMethods* t) { return t != nullptr ? static_cast<Subject*>(t->record) : nullptr; }

// The subject's inner objective at x (unscaled) and its gradient, as the
// work area's bordered matrix holds them after the evaluation: one scale
// for both, so that the service's line conditions hold.  A subject without
// observations has none.
int32_t optvexosubjobjgrad(void* entry, const double* x, double* f, double* g) {
  auto* e = static_cast<SubjectEntry*>(entry);
  Subject& s = *e->subject;
  const int32_t q = s.q;
  OptVexoCache& c = e->cache;
  if (c.lookup(x, q, f, g)) return c.status;
  OptRfxSubject* w = s.work;
  int32_t status = optrfxinner(s.problem, s.problem->model, ombsubtaskid(w->sub), x);
  c.f = w->subjmat[dlapackidx(q, q)];
  c.g.assign(size_t(q), 0.0);
  if (status == 0 && w->nobs < 1) status = 1;
  if (status == 0)
    for (int32_t j = 0; j < q; ++j) c.g[size_t(j)] = w->subjmat[dlapackidx(q, j)];
  return c.keep(x, q, status, f, g);
}

// sigma times the second derivatives of the inner objective, evaluated
// again at x.
int32_t optvexosubjhess(void* entry, const double* x, double sigma, const double*, double* h) {
  auto* e = static_cast<SubjectEntry*>(entry);
  Subject& s = *e->subject;
  const int32_t q = s.q;
  const size_t count = size_t(q) * size_t(q + 1) / 2;
  std::fill(h, h + count, 0.0);
  OptRfxSubject* w = s.work;
  int32_t status = optrfxinner(s.problem, s.problem->model, ombsubtaskid(w->sub), x);
  if (status == 0 && w->nobs < 1) status = 1;
  if (status == 0)
    for (size_t k = 0; k < count; ++k) h[k] = sigma * w->subjmat[k];
  // The evaluation replaced the bordered matrix: the cache no longer
  // stands for the matrix, only for its own values at its own point.
  return status;
}

}  // namespace

}  // namespace vexo

using namespace vexo;

void optvexoreopen(OmbThreadCtx* p, OptMethods* t, int32_t k) {
  auto* work = reinterpret_cast<OptRfxSubject*>(p != nullptr ? optrfxwork(p, k) : nullptr);
  if (work == nullptr || t == nullptr || p->model == nullptr) {
    raise(p);
    return;
  }
  if (p->optpool == nullptr) p->optpool = optpoolnew();
  void* block = p->optpool != nullptr ? optpoolalloc(static_cast<OptPool*>(p->optpool), sizeof(Subject)) : nullptr;
  if (block == nullptr) {
    raise(p);
    return;
  }
  auto* s = new (block) Subject;
  s->problem = p;
  s->work = work;
  s->q = work->q;
  s->entry.subject = s;
  s->workers[0] = &s->entry;
  t->record = s;
  s->service = makeobject(p);
  if (s->service == nullptr) {
    ombmsg(p->model->msgs, kZvLevelError, kMsgNotSolved);
    raise(p);
    return;
  }
  const int32_t q = s->q;
  s->idx.resize(size_t(q));
  for (int32_t i = 0; i < q; ++i) s->idx[size_t(i)] = i;
  s->start.assign(size_t(q), 0.0);
  s->solution.assign(size_t(q), 0.0);
  std::vector<const char*> names(static_cast<size_t>(q), "");
  OptVexoObject* o = s->service;
  int32_t refused = o->define(o, q, 1, 3, nullptr, nullptr, names.data(), 0, nullptr, nullptr, nullptr, nullptr, 1, 0,
                              0, 0, 6, 0, 0, 0);
  refused |= o->callbacks(o, s->workers, 0, optvexosubjobjgrad, 0, nullptr, optvexosubjhess);
  if (refused != 0) raise(p);
  // The subjects' own settings block; its parallel setting is not taken up:
  // a subject's evaluation is one work area's and runs on its own thread.
  const auto& settings = *reinterpret_cast<const OptVexoSettings*>(p->model->methodopts->vexorfxsettings);
  if (optvexosetopts(o, settings) != 0) {
    ombmsg(p->model->msgs, kZvLevelError, kMsgOptionsRefused, stagename(p).c_str());
    raise(p);
  }
  if (o->setint(o, kOptSvcOptPrint, printflag(p->model->methodopts)) != 0) raise(p);
  work->inner = t;
}

// The mode search of one subject from its current random effects.  A solve
// that does not run, or that ends without a solution, fails the search.
int32_t optvexorerun(OmbThreadCtx* p, OptMethods* t) {
  Subject* s = subjectof(t);
  if (s == nullptr || s->service == nullptr || s->work == nullptr || s->work->reslots == nullptr) {
    if (p != nullptr && p->model != nullptr) ombmsg(p->model->msgs, kZvLevelError, kMsgNotSolved);
    return 1;
  }
  OptVexoObject* o = s->service;
  for (int32_t i = 0; i < s->q; ++i)
    s->start[size_t(i)] = s->work->reslots[i] != nullptr ? *s->work->reslots[i] : 0.0;
  if (o->setvector(o, kOptSvcOptStart, s->q, s->start.data(), s->idx.data()) != 0) raise(p);
  s->entry.cache.valid = false;
  const int32_t ran = o->solve(o);
  if (ran != 0) {
    ombmsg(p->model->msgs, kZvLevelError, kMsgNotSolved);
    return ran;
  }
  int32_t status = 0;
  if (o->getintresult(o, kOptSvcResStatus, &status) != 0 ||
      o->getvectorresult(o, kOptSvcResSolution, s->q, s->solution.data(), s->idx.data()) != 0)
    return 1;
  int32_t iterations = 0;
  if (p != nullptr && p->rfx != nullptr && o->getintresult(o, kOptSvcResIterations, &iterations) == 0)
    ombatomicadd(&p->rfx->inneriters, iterations);
  return optvexostatusmessage(status) != 0 ? 1 : 0;
}

void optvexoreclose(OptMethods* t) {
  Subject* s = subjectof(t);
  if (s == nullptr || s->service == nullptr) return;
  s->service->destroy(s->service);
  s->service = nullptr;
}

}  // namespace omb
