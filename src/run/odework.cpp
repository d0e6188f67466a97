// The ODE binding record's work records, on the run framework's floor for
// their linear-equation solver objects: the task bindings, solver objects
// and integrator requests of every work record (ombodestate), and the
// release of what the record holds outside its pool (ombodefree).  The
// passes and the solve set-up reach both through the run services.
#include <algorithm>
#include <cfloat>
#include <cstring>
#include <string>

#include "frame/data.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "frame/ode.h"
#include "frame/odesyms.h"
#include "run/run.h"
#include "omb_thread.h"
#include "sparse/solver/spssolver.h"

namespace omb {

namespace {

using odesyms::estimating;
using odesyms::findname;
using odesyms::nameof;
using odesyms::poolarray;
using odesyms::programof;

void bindlist(OmbTaskRec* task, const ZvSymList& list, void** first) {
  for (uint32_t i = 0; i < list.count; ++i)
    if (list.items[i] != nullptr) ombbindadd(task, list.items[i], first + i);
}

}  // namespace

void ombodestate(OmbModel* model, OmbOdeModel* ode, int32_t mode) {
  if (ode == nullptr || ode->D.count == 0) return;
  ZvProgram* p = programof(model);
  OmbRunOptions* r = model->runopts;
  const uint32_t nd = ode->D.count, nb = ode->B.count, nl = ode->L.count, nx = ode->X.count;
  const uint32_t n = nd + nb;

  // ---- empty table entries stand for "_INTFACT_"
  for (ZvSymList* l : {&ode->X, &ode->Xs})
    for (uint32_t i = 0; i < l->count; ++i)
      if (l->items[i] == nullptr) l->items[i] = ode->intfact;

  // ---- bindings of every work record
  for (int32_t w = 0; w < ode->nslots; ++w) {
    OmbOdeWork& wk = ode->work[w];
    if (wk.task == nullptr) continue;
    if (wk.slots1 != nullptr) {
      bindlist(wk.task, ode->D, wk.slots1);
      bindlist(wk.task, ode->L, wk.slots1 + nd);
      bindlist(wk.task, ode->X, wk.slots1 + nd + nl);
    }
    if (wk.slots2 != nullptr) {
      bindlist(wk.task, ode->Y, wk.slots2);
      bindlist(wk.task, ode->B, wk.slots2 + nd);
      for (uint32_t i = 0; i < nx && wk.odevec != nullptr; ++i) wk.slots2[n + i] = &wk.odevec[1 + i];
    }
    if (wk.sslots != nullptr) bindlist(wk.task, ode->S, wk.sslots);
  }

  // ---- solving: the states' actual values, or their residual and error
  if (mode == 1) {
    for (uint32_t i = 0; i < ode->Y.count; ++i) {
      ZvSymbol* y = ode->Y.items[i];
      const std::string name = nameof(y);
      ZvSymbol* actual = (y->flags[3] & kOde28Actual) != 0 ? findname(p, "ACTUAL." + name) : nullptr;
      if (actual != nullptr) {
        for (int32_t w = 0; w < ode->nslots; ++w)
          if (ode->work[w].task != nullptr && ode->work[w].slots3[2] != nullptr)
            ombbindadd(ode->work[w].task, actual, ode->work[w].slots3[2] + i);
        continue;
      }
      ZvSymbol* resid = findname(p, "RESID." + name);
      if (resid == nullptr) continue;
      ZvSymbol* error = findname(p, "ERROR." + name);
      const int32_t slot = ode->nresidpairs;
      for (int32_t w = 0; w < ode->nslots; ++w) {
        OmbOdeWork& wk = ode->work[w];
        if (wk.task == nullptr || wk.slots3[0] == nullptr || wk.slots3[1] == nullptr) continue;
        ombbindadd(wk.task, resid, wk.slots3[0] + slot);
        if (error != nullptr) ombbindadd(wk.task, error, wk.slots3[1] + slot);
      }
      ++ode->nresidpairs;
    }
  }

  // ---- one linear-equation solver object per work record
  for (int32_t w = 0; w < ode->nslots; ++w) {
    SpsLinSolver* solver = spslinsolnew(model, model->pool, static_cast<int32_t>(n));
    if (solver == nullptr) {
      ombseterror(r);
      return;
    }
    solver->model = model;
    solver->detailflag = r->printall;
    solver->traceword = r->trace;
    solver->tolerance = r->singulartol;
    ode->work[w].solver = solver;
    if (solver->analyse == nullptr || solver->analyse(solver, &ode->pattern) != 0) ombseterror(r);
    if (r->storage != nullptr && solver->bytes != nullptr) r->storage[3] += solver->bytes(solver);
  }

  // ---- integrator settings: a setting given as 0 takes its default
  ode->setting3 = r->odeminstep != 0.0 ? r->odeminstep : kOdeDefMinStep;
  ode->runtol = r->singulartol;
  if (r->singulartol == kOdeDefaultSingular) r->singulartol = kOdeSingular;
  ode->setting1 = r->odetol != 0.0 ? r->odetol : kOdeDefTol;
  // The integration tolerance follows the run's CONVERGE=, within the
  // default and the tightest tolerance.  A fit judges convergence by
  // relative changes of its objective, which the integration error makes
  // noisy: a tight criterion tightens the integration so that the noise
  // stays well below it.  A solve's criterion (1e-8 by default, so 1e-12
  // here) holds the states of a whole series, integrated from its start
  // with nothing but the states to steer the step, to the accuracy with
  // which a fit predicts them.
  const double criterion = !estimating(model)        ? (model->solveopts != nullptr ? model->solveopts->converge : 0.0)
                           : model->methodopts != nullptr ? model->methodopts->convcrit
                                                          : 0.0;
  if (r->odetol == 0.0 && criterion > 0.0)
    ode->setting1 = std::clamp(criterion * kOdeTolPerCriterion, kOdeTightestTol, ode->setting1);
  // A random-effects fit differences each subject's integrated paths in its
  // effects, to second order for the inner Hessian, and differences its
  // objective in the parameters for the gradient and the covariance of the
  // estimates: the integration's noise, amplified by those differences,
  // would move the estimates and their standard errors far more than
  // CONVERGE= allows.  Its paths are integrated to the tightest tolerance.
  if (r->odetol == 0.0 && estimating(model) && model->methodopts != nullptr && model->methodopts->rfxlist != nullptr)
    ode->setting1 = kOdeTightestTol;
  ode->setting2 = r->odeweightfloor != 0.0 ? r->odeweightfloor : kOdeDefWeightFloor;
  ode->setting4 = r->odesetting4 != 0.0 ? r->odesetting4 : kOdeDefSetting4;
  ode->setting5 = r->odemaglimit != 0.0 ? r->odemaglimit : kOdeDefMagLimit;
  ode->mode = mode;
  ode->counter = 0;

  // ---- the integrator's block and request of every work record
  const uint64_t m = static_cast<uint64_t>(ode->vlen);
  const uint64_t np1 = static_cast<uint64_t>(ode->nparm) + 1;
  ZvPool* mpool = model->pool;
  for (int32_t w = 0; w < ode->nslots; ++w) {
    OmbOdeWork& wk = ode->work[w];
    const double one = 1.0;
    std::memcpy(&wk.block[0], &one, 8);
    std::memcpy(&wk.block[1], &one, 8);
    wk.block[5] = reinterpret_cast<uint64_t>(&wk);
    OmbOdeRequest& q = wk.req;
    q.setting1 = ode->setting1;
    q.two1 = 2;
    q.m = static_cast<int32_t>(m);
    q.two2 = 2;
    q.largest = DBL_MAX;
    q.setting3 = ode->setting3;
    q.jacwork = poolarray<double>(mpool, 2ull * n * n + 13 * m, model);
    q.iwork = poolarray<int32_t>(mpool, n, model);
    q.zero = 0;
    q.self = &wk;
    q.setting2 = ode->setting2;
    q.nparm1 = static_cast<int32_t>(np1);
    q.n = static_cast<int32_t>(n);
    q.nb = static_cast<int32_t>(nb);
    q.bsens1 = poolarray<double>(mpool, nb * np1, model);
    q.bsens2 = poolarray<double>(mpool, nb * np1, model);
    q.nvec = poolarray<double>(mpool, n, model);
    q.bcount = static_cast<int32_t>(2 * nb + 4);
    q.hist = poolarray<double>(mpool, 32 * m, model);
    q.errest = poolarray<double>(mpool, 4 * m, model);
  }
  if (r->odesteprep != 0) ode->trace = 0;
}

void ombodefree(OmbModel* model, OmbOdeModel* ode) {
  if (ode == nullptr) return;
  ZvProgram* p = programof(model);
  for (int32_t w = 0; w < ode->nslots; ++w) {
    SpsLinSolver* solver = ode->work[w].solver;
    if (solver != nullptr && solver->release != nullptr) solver->release(solver);
    ode->work[w].solver = nullptr;
  }
  for (void*& t : ode->trees) {
    if (t != nullptr) zvrelease(static_cast<ZvTree*>(t));
    t = nullptr;
  }
  if (p == nullptr) return;
  for (ZvSymList* l : {&ode->S, &ode->D, &ode->Y, &ode->B, &ode->L, &ode->X, &ode->Xs, &ode->P, &ode->Bsens,
                       &ode->pattern.rows, &ode->pattern.columns, &ode->pattern.entries})
    p->freelist(p, l);
  // The saved lists are shared by every context's record; freeing empties
  // them, so a second release finds nothing to free.
  if (ode->saved != nullptr) {
    p->freelist(p, &ode->saved->collected);
    p->freelist(p, &ode->saved->second);
  }
}

}  // namespace omb
