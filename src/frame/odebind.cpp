// The ODE binding record: derivatives, states, TIME, initial values,
// dependent variables and coupling (ombodebind); the first thread context's
// record (ombodemodel); the values of a work record (ombodevalues).  The
// task bindings, solver objects and integrator requests of its work records,
// and the release of what it holds outside its pool, are the run
// framework's (odework.cpp).
#include "frame/ode.h"
#include "frame/odesyms.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "frame/data.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_data.h"
#include "omb_thread.h"
#include "omb_sim.h"

namespace omb {

namespace {

using odesyms::estimating;
using odesyms::findname;
using odesyms::nameof;
using odesyms::poolarray;
using odesyms::programof;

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

double* ombodevalues(const void* odework) {
  const auto* work = static_cast<const OmbOdeWork*>(odework);
  return work != nullptr && work->odevec != nullptr ? work->odevec + 1 : nullptr;
}

}  // namespace omb
