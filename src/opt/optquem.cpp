// QUEM back end: the adapter over the nonlinear-optimization service
// `zvquem`.  One problem object per table; the service minimises without
// constraints and calls back for the objective, the gradient and the
// Hessian, each of which runs an observation pass of the estimation problem
// (or evaluates a random-effects subject for an inner table).
//
// The service leaves its best point in `parms` with the last evaluation made
// there, so the engine's state after a solve belongs to the solution.
#include <algorithm>
#include <cfenv>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "dla/dla.h"
#include "fit/fiteval.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_fpe.h"
#include "omb_model.h"
#include "omb_options.h"
#include "opt/optint.h"
#include "opt/optsvc.h"
#include "opt/rfxwork.h"

namespace omb {
namespace {

constexpr int32_t kMissingEntry = -100000;

// The adapter record of a table (slot 42).
struct OptQuemAdapter {
  OmbThreadCtx* problem;
  OptQuemObject* object;
  double nparf;    // n as a double
  double* parms;   // the point the service optimises
  void* work1;     // handed to the service; left null
  void* work2;
  // The covariance at the solution: the generalised inverse of the
  // service's Hessian, made where the built-in back end makes its own.
  DlaPackInv* pinvws;
  double* cov;     // n(n+1)/2
  // Likelihood stages form their Hessian themselves (differences of the
  // objective) and have slot 31 invert it: then `cov` holds that inverse.
  int32_t covready;
  // The iteration limit: 0 evaluates the problem at its start and judges
  // it there; any other value lets the service search until it ends (it
  // counts no iterations of its own).
  int32_t limit;
  // The start point of the solve under way (n values): a floating-point
  // condition there ends the run, one elsewhere fails the point.
  double* start;
  // The parameters held at their start values (n flags) while `holding` is
  // set: the callbacks evaluate every point with them there and give them
  // a zero gradient, so that the search never moves them.
  char* held;
  int32_t holding;
  // Set while the Hessian at a likelihood's solution is asked for to find
  // the parameters the data leave undetermined (its covariance comes from
  // the engine otherwise).
  int32_t probing;
  // The divisor of the objective, its gradient and its Hessian as the
  // service sees them while it searches (1 otherwise): see search().
  double fscale;
};

bool likelihood(const OmbThreadCtx* p) { return p->methodcode == kFitCodeFiml || p->methodcode == kFitCodeLik; }

// An objective that is a sum of squares (least squares, instrumental
// methods, GMM): never negative, and scaled by c^2 when the dependent
// variables are scaled by c.
bool squares(const OmbThreadCtx* p) { return !likelihood(p) && p->methodcode != kFitCodeRfx; }

OptQuemAdapter* adapterof(OptMethods* t) { return t != nullptr ? static_cast<OptQuemAdapter*>(t->record) : nullptr; }
OptQuemAdapter* adapterof(OmbThreadCtx* p) { return adapterof(p != nullptr ? optproblemtable(p) : nullptr); }

void raise(OmbThreadCtx* p) {
  if (p != nullptr && p->model != nullptr && p->model->runopts != nullptr) ombseterror(p->model->runopts);
}

void notsolved(OmbThreadCtx* p) {
  if (p != nullptr && p->model != nullptr) ombmsg(p->model->msgs, kZvLevelError, kMsgNotSolved);
}

int32_t firstfield(const OptMethods* t) {
  return t != nullptr && t->parmref != nullptr && t->parmref->block != nullptr
             ? static_cast<int32_t>(static_cast<const FitProblem*>(t->parmref->block)->parms.count)
             : 0;
}

double objectiveof(const OmbThreadCtx* p, const FitThreadAcc& a) {
  if (p->methodcode == kFitCodeFiml || p->methodcode == kFitCodeLik) return a.loglik;
  if (p->methodcode == kFitCodeRfx) return a.rfxobjective;
  return a.objective;
}

double parmvalue(const FitProblem& b, int32_t i) {
  const FitParmRec& r = b.parmrecs[i];
  return r.valueaddr != nullptr ? *r.valueaddr : r.current;
}

FitThreadAcc* accof(OptQuemObject* o) { return static_cast<FitThreadAcc*>(o->settings->context); }
OptRfxSubject* subjectof(OptQuemObject* o) { return static_cast<OptRfxSubject*>(o->settings->context); }

// The adapter of an estimation problem's object, or null.
OptQuemAdapter* ownerof(OptQuemObject* o) {
  OptQuemAdapter* a = adapterof(accof(o)->ctx);
  return a != nullptr && a->object == o ? a : nullptr;
}

// The divisor of what the callbacks hand the service (1 but in a search).
double fscaleof(OptQuemObject* o) {
  const OptQuemAdapter* q = ownerof(o);
  return q != nullptr && q->fscale > 0.0 ? q->fscale : 1.0;
}

// ---- callbacks of an estimation problem ----
int32_t optquemobjcb(OptQuemObject* o) {
  FitThreadAcc& a = *accof(o);
  OmbThreadCtx* p = a.ctx;
  if (const OptQuemAdapter* q = ownerof(o); q != nullptr && q->holding != 0)
    for (int32_t j = 0; j < o->settings->n; ++j)
      if (q->held[j] != 0) o->settings->parms[j] = q->start[j];
  opteval(p).putparms(p, o->settings->parms);
  const int32_t r = opteval(p).objective(p);
  o->output->objective = objectiveof(p, a) / fscaleof(o);
  o->stats->nobj += 1;
  return r;
}

// A random-effects problem has no cross-products to assemble: its
// gradient pass evaluates the objective, its gradient (the border row, in
// the objective's own scale) and its Hessian at once.
// The objective pass comes first: it refuses a point where observations
// drop out (a scale value that is not positive, say), which the gradient
// pass alone would take as a smaller sum.
int32_t optquemrfxgradcb(OptQuemObject* o) {
  if (const int32_t r0 = optquemobjcb(o); r0 != 0) return r0;
  FitThreadAcc& a = *accof(o);
  OmbThreadCtx* p = a.ctx;
  const int32_t r = opteval(p).gradient(p);
  const int32_t n = o->settings->n;
  if (a.used < a.refused) return -1;
  o->output->objective = objectiveof(p, a);
  for (int32_t j = 0; j < n; ++j) o->output->gradient[j] = a.pmat[dlapackidx(n, j)];
  o->stats->ngrad += 1;
  return r;
}

int32_t optquemgradcb(OptQuemObject* o) {
  if (accof(o)->ctx->methodcode == kFitCodeRfx) return optquemrfxgradcb(o);
  int32_t r0 = optquemobjcb(o);
  FitThreadAcc& a = *accof(o);
  OmbThreadCtx* p = a.ctx;
  const int32_t r = opteval(p).objfinish(p);
  const int32_t n = o->settings->n;
  if (p->methodcode == kFitCodeFiml || p->methodcode == kFitCodeLik) {
    if (a.likgrad != nullptr) std::memcpy(o->output->gradient, a.likgrad, sizeof(double) * size_t(n));
  } else {
    // The border row holds half the gradient of the summed objective; the
    // objective is a mean.  The service's line search needs the gradient of
    // the objective it is given: 2/N times the row.
    const int64_t used = opteval(p).refnused(&a);
    const double scale = used > 0 ? 2.0 / double(used) : 0.0;
    for (int32_t j = 0; j < n; ++j) o->output->gradient[j] = scale * a.pmat[dlapackidx(n, j)];
    if (used < 1) r0 = r0 != 0 ? r0 : 1;
  }
  if (const OptQuemAdapter* q = ownerof(o); q != nullptr && q->holding != 0)
    for (int32_t j = 0; j < n; ++j)
      if (q->held[j] != 0) o->output->gradient[j] = 0.0;
  if (const double s = fscaleof(o); s != 1.0)
    for (int32_t j = 0; j < n; ++j) o->output->gradient[j] /= s;
  o->stats->ngrad += 1;
  return r0 != 0 ? r0 : r;
}

int32_t optquemhesscb(OptQuemObject* o) {
  FitThreadAcc& a = *accof(o);
  OmbThreadCtx* p = a.ctx;
  // The service does without a likelihood's second derivatives (its
  // covariance comes from the engine), except where the solution's are
  // asked for to find the parameters the data leave undetermined.
  if (likelihood(p)) {
    const OptQuemAdapter* q = ownerof(o);
    if (q == nullptr || q->probing == 0) return 1;
  }
  const bool rfx = p->methodcode == kFitCodeRfx;
  const int32_t r0 = optquemgradcb(o);
  const int32_t r = rfx ? 0 : opteval(p).gradient(p);
  const int32_t n = o->settings->n;
  double* h = o->hessrec->packed;
  std::memcpy(h, a.pmat, sizeof(double) * size_t(n) * size_t(n + 1) / 2);
  opteval(p).addgrad(p, h);
  opteval(p).gethess(p, h);
  if (const double s = fscaleof(o); s != 1.0)
    for (size_t k = 0; k < size_t(n) * size_t(n + 1) / 2; ++k) h[k] /= s;
  o->stats->nhess += 1;
  return r0 != 0 ? r0 : r;
}

// Whether the point the service asks for is the start of the solve: the
// service works in scaled units, so its start comes back within a few
// roundings of the values it was given.
bool atstart(const OptQuemAdapter* a, const OptQuemObject* o) {
  if (a == nullptr || a->object != o || a->start == nullptr) return true;
  const double* x = o->settings->parms;
  for (int32_t j = 0; j < o->settings->n; ++j)
    if (!(std::fabs(x[j] - a->start[j]) <= 4.0 * DBL_EPSILON * std::fabs(a->start[j]))) return false;
  return true;
}

// The objective and gradient callbacks handed to the service for an
// estimation problem.  A floating-point condition raised while the service
// evaluates a point other than the start (a trial point of its line search,
// which a step carried too far) is held back and makes the point one that
// could not be evaluated: the service steps back from it, and the condition
// is dropped with the point.  At the start the condition is raised as it
// comes and ends the run; the point the service ends at is one that it
// evaluated without a condition.  The Hessian callback, which the service
// calls at the start and at the solution only, is never held.
template <OptQuemCallback callback>
int32_t optquemheld(OptQuemObject* o) {
  OmbFpHold hold(!atstart(adapterof(accof(o)->ctx), o));
  const int32_t r = callback(o);
  return r == 0 && hold.held() != 0 ? 1 : r;
}

// ---- callbacks of a random-effects subject ----
int32_t optquemreobjcb(OptQuemObject* o) {
  OptRfxSubject* w = subjectof(o);
  if (w == nullptr || w->sub == nullptr || w->subjmat == nullptr) return 1;
  const int32_t q = o->settings->n;
  OmbThreadCtx* p = w->sub->ctx;
  OmbModel* model = p != nullptr ? p->model : nullptr;
  const int32_t r = optrfxinner(p, model, ombsubtaskid(w->sub), o->settings->parms);
  o->output->objective = w->subjmat[dlapackidx(q, q)];
  o->stats->nobj += 1;
  return r;
}

// The gradient and Hessian of the subject's objective as the subject matrix
// borders it (the same scale as the objective, so that the search's line
// conditions hold); a subject without observations has none.
int32_t optquemregradcb(OptQuemObject* o) {
  int32_t r = optquemreobjcb(o);
  OptRfxSubject* w = subjectof(o);
  const int32_t q = o->settings->n;
  std::fill(o->output->gradient, o->output->gradient + q, 0.0);
  if (w == nullptr || w->subjmat == nullptr) return 1;
  if (w->nobs < 1) r = 1;
  else std::memcpy(o->output->gradient, w->subjmat + dlapackidx(q, 0), sizeof(double) * size_t(q));
  o->stats->ngrad += 1;
  return r;
}

int32_t optquemrehesscb(OptQuemObject* o) {
  int32_t r = optquemregradcb(o);
  OptRfxSubject* w = subjectof(o);
  const int32_t q = o->settings->n;
  double* h = o->hessrec->packed;
  std::fill(h, h + size_t(q) * size_t(q + 1) / 2, 0.0);
  if (w == nullptr || w->subjmat == nullptr || w->nobs < 1) r = 1;
  else std::memcpy(h, w->subjmat, sizeof(double) * size_t(q) * size_t(q + 1) / 2);
  o->stats->nhess += 1;
  return r;
}

// The problem at its start, judged as the service judges the point it
// ends at: converged when the largest component of the gradient, each
// divided by the square root of its diagonal element of the Hessian (1
// where there is none), is at most 100 gtol max(1, |f|).  The gradient is
// evaluated last, so the engine's state belongs to the start.  0
// converged, 1 not, 33 the start could not be evaluated.
int32_t evaluatestart(OptQuemObject* o) {
  const int32_t n = o->settings->n;
  fenv_t saved;
  feholdexcept(&saved);
  std::vector<double> scale(static_cast<size_t>(n), 1.0);
  if (o->callbacks->hessian != nullptr && o->callbacks->hessian(o) == 0 && o->hessrec->packed != nullptr) {
    for (int32_t j = 0; j < n; ++j) {
      const double h = o->hessrec->packed[size_t(j) * size_t(j + 3) / 2];
      if (std::isfinite(h) && h > 0.0 && std::isfinite(std::sqrt(h))) scale[size_t(j)] = std::sqrt(h);
    }
  }
  int32_t status = 33;
  if (o->callbacks->gradient != nullptr && o->callbacks->gradient(o) == 0) {
    const double f = o->output->objective;
    double largest = std::isfinite(f) ? 0.0 : HUGE_VAL;
    for (int32_t j = 0; j < n; ++j) {
      const double g = o->output->gradient[j];
      largest = std::isfinite(g) ? std::max(largest, std::fabs(g / scale[size_t(j)])) : HUGE_VAL;
    }
    if (std::isfinite(largest)) status = largest <= 100.0 * o->settings->gtol * std::max(1.0, std::fabs(f)) ? 0 : 1;
  }
  fesetenv(&saved);
  return status;
}

// A sum of squares at `parms` as the built-in optimizer sees its own point:
// the objective (a mean), its gradient, and the second derivatives in the
// built-in optimizer's units (the cross-product matrix the Hessian callback
// gives, over the observations used).  False where the point cannot be
// evaluated.  The gradient is evaluated last, so the engine's state belongs
// to the point.
struct QuemSquaresPoint {
  double f = 0.0;
  std::vector<double> g, h;
};

bool quemsquarespoint(OptQuemAdapter* a, QuemSquaresPoint* out) {
  OptQuemObject* o = a->object;
  OmbThreadCtx* p = a->problem;
  const int32_t n = o->settings->n;
  const size_t count = size_t(n) * size_t(n + 1) / 2;
  a->fscale = 1.0;
  out->h.assign(count, 0.0);
  if (optquemhesscb(o) == 0 && o->hessrec->packed != nullptr)
    std::copy(o->hessrec->packed, o->hessrec->packed + count, out->h.begin());
  if (optquemgradcb(o) != 0) return false;
  FitThreadAcc& acc = *accof(o);
  out->f = objectiveof(p, acc);
  out->g.assign(o->output->gradient, o->output->gradient + n);
  const double used = double(std::max<int64_t>(opteval(p).refnused(&acc), 1));
  for (double& v : out->h) v /= used;
  return true;
}

// The divisor of a sum of squares at `parms`: the objective there where it
// is below 1 (above, the service's tests are relative already), but no
// less than the roundings of the predictions' squares (kOptExactFit times
// the point's scale, optpointscale), the objective of a model that fits its
// data exactly; 1 where the point cannot be evaluated.
double objectivescale(OptQuemAdapter* a) {
  OptQuemObject* o = a->object;
  fenv_t saved;
  feholdexcept(&saved);
  double scale = 1.0;
  if (QuemSquaresPoint pt; quemsquarespoint(a, &pt)) {
    const double floor = kOptExactFit * optpointscale(pt.h.data(), o->settings->parms, o->settings->n);
    const double s = std::max(pt.f, floor);
    if (std::isfinite(s) && s > 0.0) scale = std::min(s, 1.0);
  }
  fesetenv(&saved);
  return scale;
}

// The objective at `parms` moved by an eighth of itself, the point and the
// engine's state put back afterwards (the probe of optjudgepoint).
double quemprobe(void* context) {
  auto* a = static_cast<OptQuemAdapter*>(context);
  OptQuemObject* o = a->object;
  const int32_t n = o->settings->n;
  const std::vector<double> x(a->parms, a->parms + n);
  for (int32_t j = 0; j < n; ++j) a->parms[j] += a->parms[j] / 8.0;
  const bool ok = optquemobjcb(o) == 0;
  const double f = objectiveof(a->problem, *accof(o));
  std::copy(x.begin(), x.end(), a->parms);
  optquemgradcb(o);
  return ok ? f : NAN;
}

// What optjudgepoint makes of the point in `parms` of a sum of squares
// (kOptPointSound for any other objective), the service's counts of
// evaluations left as the search left them; and quemjudgefinal, the final
// point judged as the built-in optimizer judges its own: 0 where it stands,
// otherwise the built-in optimizer's note and 1.  The service judges its
// point by tests of its own that an objective below the floor of the
// statistics passes (it rescales a small objective to 1): estimates of data
// scaled by 1e-100 would come out with standard errors of 0, and those of
// data scaled by 1e-200 with an objective that had underflowed.
int32_t quemverdict(OptQuemAdapter* a) {
  OmbThreadCtx* p = a->problem;
  OptQuemObject* o = a->object;
  if (!squares(p)) return kOptPointSound;
  const auto nobj = o->stats->nobj, ngrad = o->stats->ngrad, nhess = o->stats->nhess;
  fenv_t saved;
  feholdexcept(&saved);
  int32_t verdict = kOptPointSound;
  if (QuemSquaresPoint pt; quemsquarespoint(a, &pt))
    verdict = optjudgepoint(pt.f, pt.g.data(), pt.h.data(), a->parms, o->settings->n, quemprobe, a);
  fesetenv(&saved);
  o->stats->nobj = nobj;
  o->stats->ngrad = ngrad;
  o->stats->nhess = nhess;
  return verdict;
}

int32_t quemjudgefinal(OptQuemAdapter* a) {
  const int32_t verdict = quemverdict(a);
  if (verdict != kOptPointNoMeasure && verdict != kOptPointUnderflow) return 0;
  optpointnote(a->problem, verdict);
  return 1;
}

// One search of the service from `parms`; its status.  The service's
// tolerances are absolute where the objective is below 1 (its gradient
// test is on max(1, |f|), and the search stops on a scaled gradient of
// about 1e-8), so a sum of squares of data scaled by 1e-8 would stop at
// once wherever it started.  A sum of squares below 1 is handed to it
// divided by its value at the point the search starts from (its gradient
// and Hessian alike): the search is then the same for data scaled by any
// small c.  Where the objective fell by more than kRescale below the scale
// on the way, the scale it stopped on was not the one of the minimum, and
// the search goes on from its best point on the scale there, at most
// kRounds times; a search whose objective still falls by that much after
// them has not converged.  (A search that goes on from a minimum finds no
// step that lowers the objective: the service judges its point by its
// gradient test, on the new scale.)
int32_t search(OptQuemAdapter* a) {
  constexpr double kRescale = 4.0;
  constexpr int32_t kRounds = 24;
  OptQuemObject* o = a->object;
  if (!squares(a->problem)) {
    // FIML's Hessian scales its search as a sum of squares' does (the
    // service asks for it at the start of the search alone): without it
    // the gradient of data scaled by c is 1/c times that of the data, and
    // the search stalls short of the service's test.
    const OmbThreadCtx* p = a->problem;
    a->probing = p->methodcode == kFitCodeFiml &&
                 (p->model->methodopts == nullptr || p->model->methodopts->fimlhess != 'c');
    const int32_t status = o->entries->optimise(o);
    a->probing = 0;
    return status;
  }
  double iterations = 0.0, previous = 0.0;
  int32_t status = 0;
  for (int32_t round = 0;; ++round) {
    const double scale = objectivescale(a);
    if (round > 0 && !(scale * kRescale < previous)) break;
    if (round == kRounds) {
      status = 18;
      break;
    }
    a->fscale = scale;
    status = o->entries->optimise(o);
    a->fscale = 1.0;
    iterations += o->stats->iterations + (round > 0 ? 1.0 : 0.0);
    if (static_cast<uint32_t>(status) > 9u) break;
    previous = scale;
  }
  o->stats->iterations = iterations;
  return status;
}

// Makes the adapter and its problem object for n parameters; null when the
// service or memory is not there (reported).
OptQuemAdapter* open(OmbThreadCtx* p, OptMethods* t, int32_t n, void* context, OptQuemCallback obj,
                     OptQuemCallback grad, OptQuemCallback hess) {
  if (p == nullptr || t == nullptr || p->model == nullptr) return nullptr;
  if (p->optpool == nullptr) p->optpool = optpoolnew();
  auto* pool = static_cast<OptPool*>(p->optpool);
  auto* a = static_cast<OptQuemAdapter*>(optpoolalloc(pool, sizeof(OptQuemAdapter)));
  if (a == nullptr) {
    raise(p);
    return nullptr;
  }
  a->problem = p;
  a->limit = -1;
  a->fscale = 1.0;
  t->record = a;
  OmbInstance* inst = p->model->instance;
  OptQuemHandle* handle = inst != nullptr ? inst->zvquem : nullptr;
  auto create = handle != nullptr ? handle->create : nullptr;
  a->object = create != nullptr ? create(handle, 0) : nullptr;
  if (a->object == nullptr || a->object->settings == nullptr || a->object->entries == nullptr) {
    a->object = nullptr;
    notsolved(p);
    raise(p);
    return a;
  }
  a->nparf = n;
  a->parms = static_cast<double*>(optpoolalloc(pool, sizeof(double) * size_t(std::max(n, 1))));
  if (a->parms == nullptr) {
    raise(p);
    return a;
  }
  OptQuemSettings& s = *a->object->settings;
  s.flag19 = 0;
  s.evallimit = 0x7fffffff;
  s.n = n;
  s.step = 0.5;
  s.ftolrel = 1.1102230246251570e-15;
  s.gtol = 1e-6;
  s.ftolabs = optla::missingvalue();
  s.fmax = 1.7976931348623157e308;
  s.parms = a->parms;
  s.work1 = a->work1;
  s.work2 = a->work2;
  s.context = context;
  a->object->callbacks->objective = obj;
  a->object->callbacks->gradient = grad;
  a->object->callbacks->hessian = hess;
  a->cov = static_cast<double*>(optpoolalloc(pool, sizeof(double) * size_t(std::max(n, 1)) * size_t(n + 1) / 2));
  a->pinvws = optla::pinvnew(pool, std::max(n, 1), 0, 0);
  if (a->cov == nullptr || a->pinvws == nullptr) {
    raise(p);
    return a;
  }
  if (p->model->runopts != nullptr && p->model->runopts->singulartol > 0.0)
    a->pinvws->tol = p->model->runopts->singulartol;
  if (a->object->entries->initialise != nullptr && a->object->entries->initialise(a->object) != 0) raise(p);
  return a;
}

// Asks the service for the Hessian at `parms`; the packed matrix or null.
double* hessian(OptQuemAdapter* a) {
  OptQuemObject* o = a != nullptr ? a->object : nullptr;
  if (o == nullptr || o->entries->finish == nullptr) return nullptr;
  o->settings->hessrequest = 1;
  o->mode = 2;
  o->hessreq->kind = 2;
  if (o->entries->finish(o) != 0) return nullptr;
  return o->hessrec != nullptr ? o->hessrec->packed : nullptr;
}

// The Hessian at `parms` from the service.  The request evaluates the
// problem again, under whatever weighting the engine has installed for its
// covariance: the objective of the fit is the one of the solve and stays as
// the solve left it.
const double* solutionhessian(OptQuemAdapter* a) {
  FitThreadAcc& w = *accof(a->object);
  const double objective = w.objective, msesum = w.msesum, loglik = w.loglik, rfxobjective = w.rfxobjective;
  const double* h = hessian(a);
  w.objective = objective;
  w.msesum = msesum;
  w.loglik = loglik;
  w.rfxobjective = rfxobjective;
  return h;
}

// The covariance at `parms`: the Hessian from the service, inverted in
// place over the current parameters; the pivot flags mark dependent ones.
double* covariance(OmbThreadCtx* p, OptQuemAdapter* a) {
  const double* h = solutionhessian(a);
  if (h == nullptr || a->cov == nullptr || a->pinvws == nullptr) return nullptr;
  const int32_t n = a->object->settings->n;
  std::memcpy(a->cov, h, sizeof(double) * size_t(n) * size_t(n + 1) / 2);
  std::fill(a->pinvws->flags, a->pinvws->flags + n, '0');
  optla::packinv(a->cov, nullptr, n, n, a->pinvws);
  p->matrank = a->pinvws->rank;
  FitThreadAcc& a0 = p->accs[0];
  if (a0.status != nullptr) std::memcpy(a0.status, a->pinvws->flags, size_t(n));
  return a->cov;
}

// The same for a general likelihood, whose second derivatives the service
// is not given: central differences of its gradient at the solution, swept
// at the pivot tolerance of a differenced matrix.  The engine and the
// service's counts are left as the solution left them.
std::vector<int32_t> likundetermined(OptQuemAdapter* a) {
  OptQuemObject* o = a->object;
  const int32_t n = o->settings->n;
  const std::vector<double> x(a->parms, a->parms + n);
  std::vector<double> up(static_cast<size_t>(n)), down(static_cast<size_t>(n));
  std::vector<double> h(size_t(n) * size_t(n + 1) / 2, 0.0);
  const auto nobj = o->stats->nobj, ngrad = o->stats->ngrad;
  const double objective = o->output->objective;
  bool formed = true;
  auto gradient = [&](std::vector<double>& g) {
    formed = formed && optquemgradcb(o) == 0;
    for (int32_t j = 0; j < n && formed; ++j) {
      g[size_t(j)] = o->output->gradient[j];
      formed = std::isfinite(g[size_t(j)]);
    }
  };
  constexpr double kCentralStep = 6.055454452393343e-06;
  for (int32_t i = 0; i < n && formed; ++i) {
    const double step = kCentralStep * std::max(1.0, std::fabs(x[size_t(i)]));
    a->parms[i] = x[size_t(i)] + step;
    const double ahead = a->parms[i] - x[size_t(i)];
    gradient(up);
    a->parms[i] = x[size_t(i)] - step;
    const double behind = x[size_t(i)] - a->parms[i];
    gradient(down);
    a->parms[i] = x[size_t(i)];
    for (int32_t j = 0; j < n && formed; ++j)
      h[size_t(optla::packidx(std::max(i, j), std::min(i, j)))] +=
          (j == i ? 1.0 : 0.5) * (up[size_t(j)] - down[size_t(j)]) / (ahead + behind);
  }
  std::copy(x.begin(), x.end(), a->parms);
  optquemgradcb(o);
  o->stats->nobj = nobj;
  o->stats->ngrad = ngrad;
  o->output->objective = objective;
  if (!formed) return {};
  const double tol = a->pinvws->tol;
  a->pinvws->tol = optdifferencedtol(tol);
  std::vector<int32_t> out = optundetermined(h.data(), n, nullptr, 0, nullptr, a->parms, a->start, a->pinvws);
  a->pinvws->tol = tol;
  return out;
}

// The parameters the data leave undetermined at the solution in `parms`
// that the search moved from its start (a quasi-Newton step takes what its
// update gives along such a direction).
std::vector<int32_t> undetermined(OmbThreadCtx* p, OptQuemAdapter* a) {
  const int32_t n = a->object->settings->n;
  if (p->methodcode == kFitCodeRfx || a->start == nullptr || a->held == nullptr || a->pinvws == nullptr || n < 2)
    return {};
  if (p->methodcode == kFitCodeLik) return likundetermined(a);
  if (p->methodcode == kFitCodeFiml && p->model->methodopts != nullptr && p->model->methodopts->fimlhess == 'c')
    return {};
  a->probing = 1;
  const double* h = solutionhessian(a);
  a->probing = 0;
  if (h == nullptr) return {};
  return optundetermined(h, n, nullptr, 0, nullptr, a->parms, a->start, a->pinvws);
}

}  // namespace

void optquemopen(OmbThreadCtx* p, OptMethods* t, int32_t k) {
  if (p == nullptr || p->accs == nullptr) return;
  OptQuemAdapter* a =
      open(p, t, firstfield(t), &p->accs[k], optquemheld<optquemobjcb>, optquemheld<optquemgradcb>, optquemhesscb);
  if (a == nullptr) return;
  if (p->model->methodopts != nullptr) a->limit = p->model->methodopts->maxiter;
  const int32_t n = std::max(firstfield(t), 1);
  a->start = static_cast<double*>(optpoolalloc(static_cast<OptPool*>(p->optpool), sizeof(double) * size_t(n)));
  a->held = static_cast<char*>(optpoolalloc(static_cast<OptPool*>(p->optpool), size_t(n)));
  if (a->start == nullptr || a->held == nullptr) raise(p);
}

int32_t optquemsetlimit(void* record, int32_t limit) {
  auto* a = static_cast<OptQuemAdapter*>(record);
  if (a == nullptr) return -1;
  const int32_t kept = a->limit;
  a->limit = limit;
  return kept;
}

int32_t optquemgetlimit(void* record) { return record != nullptr ? static_cast<OptQuemAdapter*>(record)->limit : -1; }

void optquemreopen(OmbThreadCtx* p, OptMethods* t, int32_t k) {
  auto* work = reinterpret_cast<OptRfxSubject*>(p != nullptr ? optrfxwork(p, k) : nullptr);
  if (work == nullptr) {
    raise(p);
    return;
  }
  if (open(p, t, work->q, work, optquemreobjcb, optquemregradcb, optquemrehesscb) != nullptr) work->inner = t;
}

void optquemstart(OmbThreadCtx* p, OptMethods* t) {
  OptQuemAdapter* a = adapterof(t);
  if (a == nullptr || a->parms == nullptr) return;
  const FitProblem& b = *fitcurproblem(p);
  const int32_t n = std::min<int32_t>(b.nparms, static_cast<int32_t>(a->nparf));
  for (int32_t i = 0; i < n; ++i) a->parms[i] = parmvalue(b, i);
}

int32_t optquemsolve(OptMethods* t) {
  OptQuemAdapter* a = adapterof(t);
  OmbThreadCtx* p = a != nullptr ? a->problem : nullptr;
  OptQuemObject* o = a != nullptr ? a->object : nullptr;
  if (o == nullptr) {
    notsolved(p);
    return kMissingEntry;
  }
  // The problem may have fewer parameters now than the table was made for
  // (a stage of a larger model): the service works on the current count.
  o->settings->n = std::min<int32_t>(fitcurproblem(p)->nparms, static_cast<int32_t>(a->nparf));
  a->covready = 0;
  if (a->start != nullptr) std::copy(a->parms, a->parms + o->settings->n, a->start);
  if (a->limit == 0) {
    // No iteration: the start is the result, converged or stopped at the
    // limit (one iteration past it, as the other back ends count).
    // A sum of squares judged on its own scale, as a search sees it.
    if (squares(p)) a->fscale = objectivescale(a);
    const int32_t status = evaluatestart(o);
    a->fscale = 1.0;
    if (status > 1) {
      notsolved(p);
      return status;
    }
    p->iters = status;
    if (status != 0) return status;
    if (quemjudgefinal(a) != 0) return 1;
    o->mode = 1;
    return o->entries->finish != nullptr ? o->entries->finish(o) : kMissingEntry;
  }
  const int32_t status = o->entries->optimise != nullptr ? search(a) : kMissingEntry;
  if (static_cast<uint32_t>(status) > 9u) {
    notsolved(p);
    // Why, where the best point says it (an objective that underflowed).
    if (status != kMissingEntry) optpointnote(p, quemverdict(a));
    return status;
  }
  p->iters = static_cast<int32_t>(o->stats->iterations);
  // A parameter the data leave undetermined that the search moved: searched
  // again from the same start with it held at its start value, so that it
  // is dropped as the built-in optimizer drops it and the others are the
  // fit given its value.  (A search that moved nothing needs no look.)
  const int32_t n = o->settings->n;
  const bool moved = a->start != nullptr && !std::equal(a->parms, a->parms + n, a->start);
  const std::vector<int32_t> pin = moved ? undetermined(p, a) : std::vector<int32_t>{};
  if (!pin.empty()) {
    std::fill(a->held, a->held + n, 0);
    for (const int32_t j : pin) a->held[j] = 1;
    std::copy(a->start, a->start + n, a->parms);
    a->holding = 1;
    const int32_t again = search(a);
    a->holding = 0;
    for (const int32_t j : pin) a->parms[j] = a->start[j];
    if (static_cast<uint32_t>(again) > 9u) {
      notsolved(p);
      return again;
    }
    p->iters = static_cast<int32_t>(o->stats->iterations);
  }
  if (quemjudgefinal(a) != 0) return 1;
  o->mode = 1;
  return o->entries->finish != nullptr ? o->entries->finish(o) : kMissingEntry;
}

// The Hessian at the solution, inverted in the problem's parameter space:
// the result matrix holds a covariance, as every back end leaves it (the
// Hessian itself there would be read as one).  Copies at most the smaller of
// the two sizes.
void optquemhessian(OmbThreadCtx* p) {
  OptQuemAdapter* a = adapterof(p);
  if (a != nullptr && likelihood(p)) {
    // The engine's own Hessian, inverted by slot 31, is the covariance; the
    // service's request would run the gradient callbacks, which a
    // likelihood does not give second derivatives through.
    if (a->covready == 0) return;
  }
  const double* cov = a == nullptr || a->object == nullptr ? nullptr : likelihood(p) ? a->cov : covariance(p, a);
  if (cov == nullptr) {
    raise(p);
    return;
  }
  FitThreadAcc& a0 = p->accs[0];
  const int32_t n = a->object->settings->n;
  const size_t bytes = std::min(size_t(p->phsize), sizeof(double) * size_t(n) * size_t(n + 1) / 2);
  std::memcpy(a0.pmat, cov, bytes);
  if (a0.vec != nullptr) std::fill(a0.vec, a0.vec + n, 0.0);
}

double* optquemmat(OmbThreadCtx* p) {
  OptQuemAdapter* a = adapterof(p);
  if (a != nullptr && likelihood(p)) return a->covready != 0 ? a->cov : nullptr;
  double* cov = a != nullptr && a->object != nullptr ? covariance(p, a) : nullptr;
  if (cov == nullptr) raise(p);
  return cov;
}

// Slot 31: the generalised inverse of the calling worker's matrix, in place
// (what the likelihood stages ask for after forming their Hessian).
void optquemginv(OmbThreadCtx* p) {
  OptQuemAdapter* a = adapterof(p);
  if (a == nullptr || a->cov == nullptr || a->pinvws == nullptr) {
    raise(p);
    return;
  }
  const int32_t n = std::min<int32_t>(fitcurproblem(p)->nparms, static_cast<int32_t>(a->nparf));
  optadapterginv(p, n, a->cov, a->pinvws);
  a->covready = 1;
}

void optadapterginv(OmbThreadCtx* p, int32_t n, double* cov, DlaPackInv* ws) {
  FitThreadAcc& w = *fitacc(p);
  const size_t count = size_t(n) * size_t(n + 1) / 2;
  std::memcpy(cov, w.pmat, sizeof(double) * count);
  // A general likelihood's matrix is a central difference of its gradient.
  const double tol = ws->tol;
  if (p->methodcode == kFitCodeLik) ws->tol = optdifferencedtol(tol);
  optpinvdropping(cov, n, ws);
  ws->tol = tol;
  p->matrank = ws->rank;
  std::memcpy(w.pmat, cov, sizeof(double) * count);
  if (w.status != nullptr) std::memcpy(w.status, ws->flags, size_t(n));
}

int32_t optquemmatsize(OmbThreadCtx* p) {
  OptMethods* t = optproblemtable(p);
  const int32_t n = firstfield(t);
  return n * (n + 1) / 2 * 8;
}

void optquemclose(OptMethods* t) {
  OptQuemAdapter* a = adapterof(t);
  if (a == nullptr || a->object == nullptr) return;
  OptQuemObject* holder = a->object;
  if (holder->entries->destroy != nullptr) holder->entries->destroy(&holder);
  a->object = nullptr;
}

int32_t optquemrerun(OmbThreadCtx* p, OptMethods* t) {
  OptQuemAdapter* a = adapterof(t);
  OptQuemObject* o = a != nullptr ? a->object : nullptr;
  if (o == nullptr) {
    notsolved(p);
    return kMissingEntry;
  }
  OptRfxSubject* w = subjectof(o);
  const int32_t q = o->settings->n;
  if (w == nullptr || w->reslots == nullptr) return 1;
  for (int32_t i = 0; i < q; ++i) a->parms[i] = w->reslots[i] != nullptr ? *w->reslots[i] : 0.0;
  const int32_t status = o->entries->optimise != nullptr ? o->entries->optimise(o) : kMissingEntry;
  if (static_cast<uint32_t>(status) > 9u) {
    notsolved(p);
    return status;
  }
  if (p != nullptr && p->rfx != nullptr)
    ombatomicadd(&p->rfx->inneriters, static_cast<int64_t>(o->stats->iterations));
  return 0;  // every one of the service's success codes is a solution
}

}  // namespace omb
