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
#include <cstring>
#include <vector>

#include "opt/optvexoint.h"

namespace omb {
namespace vexo {

// Objective and gradient of the marginal likelihood at x.  The objective
// pass comes first: it refuses a point where observations drop out, which
// the gradient pass alone would take as a smaller sum.  The gradient pass
// then leaves the gradient and the Hessian at x in the bordered matrix,
// where the second-derivative callback reads them.
int32_t rfxobjgrad(void* entry, const double* x, double* f, double* g) {
  auto* w = static_cast<Worker*>(entry);
  Adapter& a = *w->adapter;
  const int32_t n = a.n;
  Cache& c = w->cache;
  if (c.lookup(x, n, f, g)) return c.status;
  OmbThreadCtx* p = a.problem;
  FitThreadAcc& acc = *w->acc;
  bind(*w);
  fitputparms(p, x);
  int32_t status = fitobjective(p);
  c.f = acc.rfxobjective;
  c.g.assign(size_t(n), 0.0);
  if (status == 0) {
    status = fitgradient(p);
    if (acc.used < acc.refused) status = -1;
    if (status == 0)
      for (int32_t j = 0; j < n; ++j) c.g[size_t(j)] = acc.pmat[dlapackidx(n, j)];
    // The gradient pass evaluates the objective again at x: the same value.
    c.f = acc.rfxobjective;
  }
  return c.keep(x, n, status, f, g);
}

namespace {
int32_t psdcurvature(Adapter& a, const double* x, double weight, double* h);
}  // namespace

// Second derivatives of sigma * objective + sum of lambda_r * row r at the
// point of the last objective call (x is that point): those the gradient
// pass left there, the curvature of nonlinear restrictions and that of the
// covariance restriction (the last row).  Nonzero when the evaluation at x
// failed.
int32_t rfxhess(void* entry, const double* x, double sigma, const double* lambda, double* h) {
  auto* w = static_cast<Worker*>(entry);
  Adapter& a = *w->adapter;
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
  if (m > 0 && a.rowfrom[size_t(m - 1)] == kFromPsd && lambda[m - 1] != 0.0 &&
      psdcurvature(a, x, lambda[m - 1], h) != 0)
    status = 1;
  return status;
}

// The covariance row, last of the description, when the restriction is in
// force: kind 3 (nonlinear) with two or more effects, else 1, limits
// [0, FLT_MAX], over the covariance parameters.
void psddescribe(OmbThreadCtx* p, Adapter& a) {
  OptPsdRecord r{};
  if (rfxrestrictpsd(p) != 1 || rfxpsdrecord(p, &r) != 0) return;
  std::vector<int32_t> terms;
  for (int32_t k = 0; k < r.t; ++k)
    if (r.parms[k] >= 0) terms.push_back(r.parms[k]);
  a.rowkind.push_back(r.t > 1 ? 3 : 1);
  a.rowlo.push_back(0.0);
  a.rowhi.push_back(kFltMax);
  a.rowfrom.push_back(kFromPsd);
  a.rowsrc.push_back(0);
  a.rowterms.push_back(std::move(terms));
}

namespace {

// |Sigma|, its gradient and second derivatives at the parameter values the
// calling worker's sub-tasks hold; nonzero when Sigma is not positive
// definite there (or cannot be read).
int32_t psdrefresh(OmbThreadCtx* p, OptPsdRecord* r) {
  if (rfxpsdrecord(p, r) != 0) return 1;
  RfxWork* work = rfxworkarea(p, 0);
  if (work == nullptr) return 1;
  return rfxcovrefresh(work, r->packed) != 0 ? 1 : 0;
}

}  // namespace

// Value (c[row]) and Jacobian row of the covariance restriction at the
// parameters the caller has put in place; entries outside the current
// parameters are not written.
int32_t psdcons(Adapter& a, int32_t row, double* c, double* jac) {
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
int32_t psdcurvature(Adapter& a, const double* x, double weight, double* h) {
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
  return rfxpsdrecord(p, &r) == 0 ? r.symbol : nullptr;
}

// ---------------------------------------------------------------------------
// Subject solves (EBESOPT): the mode of one subject's random effects
// ---------------------------------------------------------------------------

namespace {

struct Subject;
// The one worker entry of a subject's object.
struct SubjectEntry {
  Subject* subject;
  Cache cache;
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
int32_t subjobjgrad(void* entry, const double* x, double* f, double* g) {
  auto* e = static_cast<SubjectEntry*>(entry);
  Subject& s = *e->subject;
  const int32_t q = s.q;
  Cache& c = e->cache;
  if (c.lookup(x, q, f, g)) return c.status;
  OptRfxSubject* w = s.work;
  int32_t status = rfxinnerobj(s.problem->model, ombsubtaskid(w->sub), x);
  c.f = w->subjmat[dlapackidx(q, q)];
  c.g.assign(size_t(q), 0.0);
  if (status == 0 && w->nobs < 1) status = 1;
  if (status == 0)
    for (int32_t j = 0; j < q; ++j) c.g[size_t(j)] = w->subjmat[dlapackidx(q, j)];
  return c.keep(x, q, status, f, g);
}

// sigma times the second derivatives of the inner objective, evaluated
// again at x.
int32_t subjhess(void* entry, const double* x, double sigma, const double*, double* h) {
  auto* e = static_cast<SubjectEntry*>(entry);
  Subject& s = *e->subject;
  const int32_t q = s.q;
  const size_t count = size_t(q) * size_t(q + 1) / 2;
  std::fill(h, h + count, 0.0);
  OptRfxSubject* w = s.work;
  int32_t status = rfxinnerobj(s.problem->model, ombsubtaskid(w->sub), x);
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
  auto* work = reinterpret_cast<OptRfxSubject*>(p != nullptr ? rfxworkarea(p, k) : nullptr);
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
    ombmsg(p->model->msgs, 4, kMsgNotSolved);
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
  refused |= o->callbacks(o, s->workers, 0, subjobjgrad, 0, nullptr, subjhess);
  if (refused != 0) raise(p);
  // The subjects' own settings block; its parallel setting is not taken up:
  // a subject's evaluation is one work area's and runs on its own thread.
  const auto& settings = *reinterpret_cast<const OptVexoSettings*>(p->model->methodopts->vexorfxsettings);
  if (setopts(o, settings) != 0) {
    ombmsg(p->model->msgs, 4, kMsgOptionsRefused, stagename(p).c_str());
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
    if (p != nullptr && p->model != nullptr) ombmsg(p->model->msgs, 4, kMsgNotSolved);
    return 1;
  }
  OptVexoObject* o = s->service;
  for (int32_t i = 0; i < s->q; ++i)
    s->start[size_t(i)] = s->work->reslots[i] != nullptr ? *s->work->reslots[i] : 0.0;
  if (o->setvector(o, kOptSvcOptStart, s->q, s->start.data(), s->idx.data()) != 0) raise(p);
  s->entry.cache.valid = false;
  const int32_t ran = o->solve(o);
  if (ran != 0) {
    ombmsg(p->model->msgs, 4, kMsgNotSolved);
    return ran;
  }
  int32_t status = 0;
  if (o->getintresult(o, kOptSvcResStatus, &status) != 0 ||
      o->getvectorresult(o, kOptSvcResSolution, s->q, s->solution.data(), s->idx.data()) != 0)
    return 1;
  return optvexostatusmessage(status) != 0 ? 1 : 0;
}

void optvexoreclose(OptMethods* t) {
  Subject* s = subjectof(t);
  if (s == nullptr || s->service == nullptr) return;
  s->service->destroy(s->service);
  s->service = nullptr;
}

}  // namespace omb
