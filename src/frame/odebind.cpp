// The ODE binding record: derivatives, states, TIME, initial values,
// dependent variables and coupling (ombodebind); the task bindings, solver
// objects and integrator requests of its work records (ombodestate); and the
// first thread context's record (ombodemodel).
#include "frame/ode.h"

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <string>
#include <vector>

#include "frame/data.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "frame/run.h"
#include "omb_data.h"
#include "omb_thread.h"
#include "omb_sim.h"
#include "sparse/solver/spssolver.h"

namespace omb {

namespace {

ZvProgram* programof(const OmbModel* model) { return static_cast<ZvProgram*>(model->program); }

bool estimating(const OmbModel* model) {
  return model->runopts != nullptr && model->runopts->runmode != nullptr && *model->runopts->runmode == 1;
}

ZvSymbol* findname(ZvProgram* p, const std::string& name) {
  return p->find(p, name.data(), static_cast<int64_t>(name.size()), 0);
}

std::string nameof(const ZvSymbol* s) { return std::string(s->name, s->namelen); }

// Walks the related symbols of s (methods 131 and 130); the walk is bounded
// by the count the program gives, so a list that repeats a symbol cannot
// make it circle.
template <typename Fn>
void eachrelated(ZvProgram* p, ZvSymbol* s, Fn&& fn) {
  const int64_t n = p->anyrelated(p, s, 0, 1, 0);
  ZvSymbol* v = nullptr;
  for (int64_t k = 0; k < n; ++k) {
    v = p->nextrelated(p, s, v, 0, 1);
    if (v == nullptr || !fn(v)) return;
  }
}

bool related(ZvProgram* p, ZvSymbol* s, const ZvSymbol* target) {
  bool found = false;
  eachrelated(p, s, [&](ZvSymbol* v) {
    found = v == target;
    return !found;
  });
  return found;
}

// Removes the pair at index k (two items) from a list whose items array may
// be shared with another list header; both counts drop by two.
void droppair(ZvSymList* own, ZvSymList* shared, uint32_t k) {
  ZvSymbol** items = own->items;
  const uint32_t n = own->count;
  for (uint32_t j = k; j + 2 < n; ++j) items[j] = items[j + 2];
  own->count -= 2;
  if (shared != nullptr && shared != own && shared->items == items) shared->count = own->count;
}

void bindlist(OmbTaskRec* task, const ZvSymList& list, void** first) {
  for (uint32_t i = 0; i < list.count; ++i)
    if (list.items[i] != nullptr) ombbindadd(task, list.items[i], first + i);
}

template <typename T>
T* poolarray(ZvPool* pool, uint64_t n, OmbModel* model) {
  return static_cast<T*>(ombpoolalloc(pool, n * sizeof(T), model));
}

}  // namespace

OmbOdeModel* ombodemodel(const OmbModel* model) {
  if (model == nullptr) return nullptr;
  if (!estimating(model)) {
    // Solving: the first job's work record.
    const SimJob* job = simjobof(model->solveblock, 0);
    const auto* work = job != nullptr ? static_cast<const OmbOdeWork*>(job->odework) : nullptr;
    return work != nullptr ? work->model : nullptr;
  }
  if (model->ctxs == nullptr) return nullptr;
  const OmbThreadCtx& first = model->ctxs[0];
  if (first.subcount < 1 || first.subtasks == nullptr) return nullptr;
  const auto* work = static_cast<const OmbOdeWork*>(first.subtasks[0].odework);
  return work != nullptr ? work->model : nullptr;
}

OmbOdeModel* ombodebind(OmbModel* model, ZvPool* pool) {
  ZvProgram* p = programof(model);
  OmbRunOptions* r = model->runopts;
  OmbMethodOptions* o = model->methodopts;
  if (p == nullptr) return nullptr;

  // ---- the differential-equation symbols
  ZvSymList work{};
  p->initlist(p, &work, 10);
  OmbOdeSaved* saved = nullptr;
  if (model->curctx == 0) {
    p->collect(p, &work, kOdeSelectDert);
    if (work.count == 0) {
      p->freelist(p, &work);
      return nullptr;
    }
    saved = static_cast<OmbOdeSaved*>(ombpoolalloc(pool, sizeof(OmbOdeSaved), model));
    if (saved != nullptr) p->appendarray(p, &saved->collected, work.count, work.items);
  } else {
    OmbOdeModel* first = ombodemodel(model);
    saved = first != nullptr ? first->saved : nullptr;
    if (saved == nullptr || saved->collected.count == 0) {
      p->freelist(p, &work);
      return nullptr;
    }
    p->appendarray(p, &work, saved->collected.count, saved->collected.items);
  }

  // ---- the record and its work records
  const int64_t nslots = ombnslots(model);
  auto* ode = static_cast<OmbOdeModel*>(ombpoolalloc(pool, sizeof(OmbOdeModel), model));
  OmbOdeWork* works = ode != nullptr ? poolarray<OmbOdeWork>(pool, static_cast<uint64_t>(nslots), model) : nullptr;
  // A record that is not handed back takes the saved lists this call made
  // with it.
  const bool madesaved = model->curctx == 0;
  auto dropsaved = [&]() {
    if (madesaved && saved != nullptr) p->freelist(p, &saved->collected);
  };
  if (ode == nullptr || saved == nullptr || (nslots > 0 && works == nullptr) || ombtesterror(r) != 0) {
    p->freelist(p, &work);
    dropsaved();
    return nullptr;
  }
  ode->saved = saved;
  ode->nslots = static_cast<int32_t>(nslots);
  ode->work = works;
  for (int64_t k = 0; k < nslots; ++k) {
    works[k].model = ode;
    works[k].block[5] = reinterpret_cast<uint64_t>(&works[k]);
  }
  auto fail = [&]() -> OmbOdeModel* {
    for (ZvSymList* l : {&ode->D, &ode->Y, &ode->B, &ode->L}) p->freelist(p, l);
    dropsaved();
    return nullptr;
  };
  p->initlist(p, &ode->Y, 10);
  p->initlist(p, &ode->B, 10);
  p->initlist(p, &ode->L, 10);

  // ---- states: a derivative without one is no derivative
  ZvSymList nostate{};
  for (uint32_t k = 0; k < work.count; ++k) {
    ZvSymbol* d = work.items[k];
    if (p->partner(d, 0, 0) != nullptr) continue;
    p->append(p, &nostate, d);
    d->flags[2] &= static_cast<uint8_t>(~kOde27State);
  }
  if (nostate.count != 0) {
    p->difference(p, &work, nostate.count, nostate.items, &work);
    p->freelist(p, &nostate);
  }
  for (uint32_t k = 0; k < work.count; ++k) {
    ZvSymbol* y = p->partner(work.items[k], 0, 0);
    y->flags[2] |= kOde27State;
    p->append(p, &ode->Y, y);
  }
  ode->D = work;

  // ---- TIME.  The first context checks it and, when the run names none,
  // finds or makes it and names it in the run options; later contexts take
  // the first one's (checking the name the first context stored would refuse
  // a TIME that the program made).
  auto* timesym = static_cast<ZvSymbol*>(r->timesym);
  if (model->curctx != 0) {
    OmbOdeModel* first = ombodemodel(model);
    if (first != nullptr) timesym = first->timesym;
  } else if (timesym != nullptr) {
    if ((timesym->flags[0] & kFlag25Listed) == 0) {
      ombmsg(model->msgs, kZvLevelError, kOdeMsgTimeNotData);
      ombseterror(r);
      return fail();
    }
  } else {
    timesym = p->find(p, "TIME", 4, 0);
    if (timesym == nullptr) timesym = p->create(p, "TIME", 4, kSymVariable, kSymNumeric);
    r->timesym = timesym;
  }
  if (model->curctx == 0 && timesym != nullptr && (timesym->flags[0] & kFlag25Assigned) != 0) {
    ombmsg(model->msgs, kZvLevelError, kOdeMsgTimeAssigned, timesym->name);
    ombseterror(r);
    return fail();
  }
  ode->timesym = timesym;

  // ---- initial values: (state, value) pairs become (derivative, value) pairs
  auto* optpairs = o != nullptr ? static_cast<ZvSymList*>(o->initpairs) : nullptr;
  if (optpairs != nullptr) ode->pairs = *optpairs;
  if (ode->pairs.count != 0) {
    for (uint32_t i = 0; i < ode->Y.count; ++i) ode->Y.items[i]->scratch12 = static_cast<int32_t>(i);
    auto statepos = [&](const ZvSymbol* s) -> int32_t {
      if ((s->flags[2] & kOde27State) == 0) return -1;
      const int32_t i = s->scratch12;
      return i >= 0 && static_cast<uint32_t>(i) < ode->Y.count && ode->Y.items[i] == s ? i : -1;
    };
    ZvSymList handed{};
    for (uint32_t k = 0; k + 1 < ode->pairs.count;) {
      ZvSymbol* state = ode->pairs.items[k];
      ZvSymbol* value = ode->pairs.items[k + 1];
      if ((state->flags[0] & kFlag25Listed) != 0 && r->odeworkopt == 0) {
        ombmsg(model->msgs, kZvLevelWarning, kOdeMsgInitOnData, state->name);
        droppair(&ode->pairs, optpairs, k);
        continue;
      }
      const int32_t i = statepos(state);
      if (i < 0) {
        droppair(&ode->pairs, optpairs, k);
        continue;
      }
      p->append(p, &handed, ode->D.items[i]);
      p->append(p, &handed, value);
      k += 2;
    }
    if (handed.count != 0) {
      p->initvalues(p, &handed);
      p->freelist(p, &handed);
    }
  }

  // ---- dependent variables: assigned variables of a derivative through
  // which a state (or a dependent variable found before) feeds back.  A
  // derivative read by another is no dependent variable: it is integrated
  // itself, and the two are coupled (below).
  auto isderivative = [&](const ZvSymbol* v) {
    return std::find(ode->D.items, ode->D.items + ode->D.count, v) != ode->D.items + ode->D.count;
  };
  for (uint32_t k = 0; k < ode->D.count; ++k) {
    eachrelated(p, ode->D.items[k], [&](ZvSymbol* v) {
      const uint8_t f25 = v->flags[0], f27 = v->flags[2];
      if ((f25 & (kFlag25Assigned | kFlag25ElemRead)) == 0 || (f25 & kFlag25EquationVar) != 0 ||
          (f27 & (kOde27State | kOde27Carried)) != 0 || isderivative(v))
        return true;
      bool feeds = false;
      eachrelated(p, v, [&](ZvSymbol* u) {
        feeds = (u->flags[2] & kOde27State) != 0;
        return !feeds;
      });
      if (!feeds) return true;
      p->appendunique(p, &ode->B, v);
      v->flags[2] |= kOde27State;
      if (findname(p, "ERROR." + nameof(v)) == nullptr) p->odemark(p, reinterpret_cast<uint64_t>(v), 0);
      return true;
    });
  }
  for (uint32_t k = 0; k < ode->B.count; ++k) ode->B.items[k]->flags[2] &= static_cast<uint8_t>(~kOde27State);

  // ---- states are integrated; derivatives take no outside value
  for (uint32_t k = 0; k < ode->Y.count; ++k) p->odemark(p, reinterpret_cast<uint64_t>(ode->Y.items[k]), 0);
  for (uint32_t k = 0; k < ode->D.count; ++k) p->setvalue(p, ode->D.items[k], nullptr, 0);

  // ---- coupling: two derivatives that depend on each other
  for (uint32_t k = 0; k < ode->D.count; ++k) ode->D.items[k]->flags[3] |= kOde28Mark;
  int32_t coupled = 0;
  for (uint32_t k = 0; k < ode->D.count && coupled == 0; ++k) {
    ZvSymbol* d = ode->D.items[k];
    eachrelated(p, d, [&](ZvSymbol* other) {
      if (other != d && (other->flags[3] & kOde28Mark) != 0 && related(p, other, d)) coupled = 1;
      return coupled == 0;
    });
  }
  for (uint32_t k = 0; k < ode->D.count; ++k) ode->D.items[k]->flags[3] &= static_cast<uint8_t>(~kOde28Mark);
  for (int64_t k = 0; k < nslots; ++k) works[k].coupled = coupled;
  return ode;
}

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
  if (r->odetol == 0.0 && estimating(model) && model->methodopts != nullptr) {
    // A fit judges convergence by relative changes of its objective, which
    // the integration error makes noisy: a tight CONVERGE= tightens the
    // integration so that the noise stays well below the criterion.
    const double criterion = model->methodopts->convcrit;
    if (criterion > 0.0) ode->setting1 = std::clamp(criterion * kOdeTolPerCriterion, kOdeTightestTol, ode->setting1);
  }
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

double* ombodevalues(const void* odework) {
  const auto* work = static_cast<const OmbOdeWork*>(odework);
  return work != nullptr && work->odevec != nullptr ? work->odevec + 1 : nullptr;
}

}  // namespace omb
