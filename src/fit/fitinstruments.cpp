// Estimation set-up, instruments of the instrumental methods: the shared
// list, and the equations' own lists from per-equation statements.
#include <algorithm>
#include <cstring>

#include "fit/fitsetupsteps.h"
#include "omb_options.h"

namespace omb {

namespace setup {

namespace {

constexpr uint32_t kFitMsgEqInstParm = 0x863fcbd3u;   // warning: %hs parameter, %hs equation
constexpr uint32_t kFitMsgEqInstNoEq = 0x863fcbd1u;   // warning: %hs the statement's variable
constexpr uint32_t kFitMsgEqInstShared = 0x863fcbd2u; // note: %hs equation
constexpr int64_t kRoleExogenous = 2;                  // declared by an EXOGENOUS statement

// An exogenous candidate of the default instruments: a variable that the
// program reads and never assigns (and that is neither a parameter nor
// declared endogenous), or one that an EXOGENOUS statement declares, read
// or not.
bool exogenouscandidate(ZvProgram* p, ZvSymbol* s) {
  if ((s->flags[1] & kFlag26Exogenous) != 0) return true;
  return s->cls == kSymVariable && p->roleget != nullptr && p->roleget(s, 0, 0) == kRoleExogenous &&
         kindof(p, s) != kKindParm;
}

// Per-equation instrument statements, first half: each statement's
// instruments join the context's list (a parameter is refused with a
// warning), the statement's list loses the main parameters and, unless NOINT
// was given, gains the intercept as the shared list has it.
void eqinststatements(Ctx& c, OmbEqInstStmt* chain) {
  OmbThreadCtx* ctx = c.c;
  ZvProgram* p = c.p;
  const FitProblem& mainp = ctx->problems[kProbMain];
  FitSymList& inst = ctx->instlist;
  ZvSymbol* one = c.o->nointinst == 0 ? p->constant(p, "1", 1, 1.0) : nullptr;
  for (OmbEqInstStmt* st = chain; st != nullptr; st = st->next) {
    auto* own = reinterpret_cast<FitSymList*>(&st->list);
    for (uint32_t k = 0; k < own->count;) {
      ZvSymbol* s = own->items[k];
      if (kindof(p, s) == kKindParm || contains(mainp.parms, s)) {
        ombmsg(c.msgs(), kZvLevelWarning, kFitMsgEqInstParm, s->name, st->eqvar != nullptr ? st->eqvar->name : "");
        c.warn();
        removefrom(*own, s);
        continue;
      }
      p->appendunique(p, zl(&inst), s);
      ++k;
    }
    if (one != nullptr && !contains(*own, one)) p->append(p, &st->list, one);
  }
  if (one != nullptr && !contains(inst, one)) p->append(p, zl(&inst), one);
}

// Second half, once the context's list is final: every main equation takes
// the statement of its variable (or of its EQ. symbol); an equation without
// one gets a statement with a copy of the context's list, pushed on the
// chain.  A statement's instruments that left the context's list leave it
// too.  The total instrument count is the sum over the equations.
void eqinstassign(Ctx& c) {
  OmbThreadCtx* ctx = c.c;
  ZvProgram* p = c.p;
  FitProblem& mainp = ctx->problems[kProbMain];
  FitProblem& full = ctx->problems[kProbFull];
  const FitSymList& inst = ctx->instlist;
  auto* chain = static_cast<OmbEqInstStmt*>(c.r->eqinstchain);
  for (OmbEqInstStmt* st = chain; st != nullptr; st = st->next) {
    auto* own = reinterpret_cast<FitSymList*>(&st->list);
    for (uint32_t k = 0; k < own->count;) {
      if (!contains(inst, own->items[k])) removefrom(*own, own->items[k]);
      else ++k;
    }
  }
  std::vector<char> used;
  for (OmbEqInstStmt* st = chain; st != nullptr; st = st->next) used.push_back(0);
  int64_t total = 0;
  for (uint32_t e = 0; e < mainp.resfns.count && e < mainp.vars.count; ++e) {
    ZvSymbol* var = mainp.vars.items[e];
    ZvSymbol* eqsym = p->findprefixed(p, "EQ.", 3, var->name, var->namelen, 0);
    OmbEqInstStmt* mine = nullptr;
    size_t at = 0;
    for (OmbEqInstStmt* st = chain; st != nullptr && mine == nullptr; st = st->next, ++at)
      if (st->eqvar == var) {
        mine = st;
        used[at] = 1;
      }
    at = 0;
    for (OmbEqInstStmt* st = chain; st != nullptr && mine == nullptr && eqsym != nullptr; st = st->next, ++at)
      if (st->eqvar == eqsym) {
        mine = st;
        used[at] = 1;
      }
    if (mine == nullptr) {
      ombmsg(c.msgs(), kZvLevelNote, kFitMsgEqInstShared, var->name);
      ++c.r->notecount;
      mine = static_cast<OmbEqInstStmt*>(ombpoolalloc(static_cast<ZvPool*>(c.m->pool), sizeof(OmbEqInstStmt), c.m));
      if (mine == nullptr) {
        ombseterror(c.r);
        return;
      }
      *mine = OmbEqInstStmt{};
      mine->eqvar = var;
      // The list lives in the model's pool with the statement, so nothing of
      // it outlives the run.
      const uint32_t n = inst.count;
      auto** items = static_cast<ZvSymbol**>(
          ombpoolalloc(static_cast<ZvPool*>(c.m->pool), sizeof(ZvSymbol*) * std::max<uint32_t>(n, 1), c.m));
      if (items == nullptr) {
        ombseterror(c.r);
        return;
      }
      if (n > 0) std::copy(inst.items, inst.items + n, items);
      mine->list.items = items;
      mine->list.count = n;
      mine->list.capacity = std::max<uint32_t>(n, 1);
      // Pushed at the head: the statements of the program keep their order.
      mine->next = static_cast<OmbEqInstStmt*>(c.r->eqinstchain);
      c.r->eqinstchain = mine;
      chain = mine;
      used.insert(used.begin(), 1);
    }
    FitEqRec& eq = mainp.eqrecs[e];
    eq.instlist = &mine->list;
    eq.ninst = static_cast<int32_t>(mine->list.count);
    if (full.eqrecs != nullptr && full.eqrecs != mainp.eqrecs && e < full.resfns.count) {
      full.eqrecs[e].instlist = &mine->list;
      full.eqrecs[e].ninst = eq.ninst;
    }
    total += eq.ninst;
  }
  size_t at = 0;
  for (OmbEqInstStmt* st = static_cast<OmbEqInstStmt*>(c.r->eqinstchain); st != nullptr; st = st->next, ++at)
    if (at < used.size() && used[at] == 0) {
      ombmsg(c.msgs(), kZvLevelWarning, kFitMsgEqInstNoEq, st->eqvar != nullptr ? st->eqvar->name : "");
      c.warn();
    }
  ctx->totalinst = total;
}

}  // namespace

// Instruments of the instrumental methods: the shared list, and the
// equations' own lists of per-equation statements.
void instruments(Ctx& c) {
  OmbThreadCtx* ctx = c.c;
  ZvProgram* p = c.p;
  OmbMethodOptions* o = c.o;
  FitProblem& mainp = ctx->problems[kProbMain];
  auto* chain = static_cast<OmbEqInstStmt*>(c.r->eqinstchain);
  auto* lista = const_cast<FitSymList*>(listof(o->instlista));
  const FitSymList* listb = listof(o->instlistb);
  // ---- the equations' own instruments join the context's list
  if (chain != nullptr) eqinststatements(c, chain);
  // ---- the default instruments: the exogenous candidates of the program
  FitSymList cache{};
  if (countof(lista) == 0 && o->exoginst == 0 && chain == nullptr) {
    auto* rc = static_cast<FitSymList*>(c.r->instcache);
    if (rc == nullptr || rc->count == 0) {
      for (ZvSymbol* s = p->next(p, nullptr); s != nullptr; s = p->next(p, s))
        if (exogenouscandidate(p, s)) p->append(p, zl(&cache), s);
      if (rc != nullptr) {
        *rc = cache;  // the run keeps the cache
        cache = FitSymList{};
      }
    } else {
      cache = *rc;
    }
    lista = &cache;
  }
  // ---- the exogenous list: unmarked dependents of the main residuals
  FitSymList exog{};
  if (o->exoginst != 0) {
    for (uint32_t k = 0; k < mainp.parms.count; ++k) mainp.parms.items[k]->flags[3] |= kMark28Exog;
    for (uint32_t k = 0; k < mainp.vars.count; ++k) mainp.vars.items[k]->flags[3] |= kMark28Exog;
    for (uint32_t k = 0; k < mainp.resfns.count; ++k) mainp.resfns.items[k]->flags[3] |= kMark28Exog;
    for (uint32_t e = 0; e < mainp.resfns.count; ++e)
      for (ZvSymbol* d : dependents(p, mainp.resfns.items[e]))
        if ((d->flags[3] & kMark28Exog) == 0) {
          d->flags[3] |= kMark28Exog;
          p->append(p, zl(&exog), d);
        }
  }
  if (countof(lista) == 0 && countof(listb) == 0 && exog.count == 0 && o->instoptional == 0 &&
      (chain == nullptr || ctx->instlist.count == 0)) {
    ombmsg(c.msgs(), kZvLevelError, 0x863fc9bbu);
    ombseterror(c.r);
    return;
  }
  // The program marks a parameter by its kind or only by its place in the
  // problem's list, as the per-equation statements find it.
  auto isparm = [&](ZvSymbol* s) { return kindof(p, s) == kKindParm || contains(mainp.parms, s); };
  if (countof(listb) == 0) {
    for (uint32_t k = 0; k < countof(lista); ++k)
      if (isparm(lista->items[k])) lista->items[k]->flags[3] |= kMark28Inst;
  } else {
    for (uint32_t k = 0; k < mainp.parms.count; ++k) mainp.parms.items[k]->flags[3] |= kMark28Inst;
    for (uint32_t k = 0; k < listb->count; ++k) {
      ZvSymbol* s = listb->items[k];
      if (isparm(s)) {
        s->flags[3] &= static_cast<uint8_t>(~kMark28Inst);
      } else {
        ombmsg(c.msgs(), kZvLevelWarning, 0x863fc86bu, s->name);
        c.warn();
      }
    }
  }
  FitSymList& inst = ctx->instlist;
  if (o->nointinst == 0)
    if (ZvSymbol* one = p->constant(p, "1", 1, 1.0); one != nullptr && !contains(inst, one)) p->append(p, zl(&inst), one);
  for (uint32_t k = 0; k < countof(lista); ++k) {
    ZvSymbol* s = lista->items[k];
    if (s->cls == kSymVariable || s->cls == kSymLiteral) {
      if (!isparm(s)) {
        p->appendunique(p, zl(&inst), s);
      } else if ((s->flags[3] & kMark28Taken) == 0) {
        ombmsg(c.msgs(), kZvLevelWarning, 0x863fc86cu, s->name);
        c.warn();
        s->flags[3] &= static_cast<uint8_t>(~kMark28Inst);
      }
    } else {
      ombmsg(c.msgs(), kZvLevelWarning, 0x863fca0bu, s->name);
      c.warn();
    }
  }
  for (uint32_t k = 0; k < exog.count; ++k) p->appendunique(p, zl(&inst), exog.items[k]);
  if (exog.items != nullptr) p->freelist(p, zl(&exog));
  if (cache.items != nullptr) p->freelist(p, zl(&cache));
  // ---- derivatives with respect to instrument parameters are instruments too
  ctx->nderivinst = 0;
  for (uint32_t e = 0; e < mainp.resfns.count; ++e) {
    const FitEqRec& eq = mainp.eqrecs[e];
    for (int32_t k = 0; k < eq.nentries; ++k) {
      ZvSymbol* d = eq.entries[k].deriv;
      if ((eq.entries[k].parm->flags[3] & kMark28Inst) == 0 || d == nullptr || d->cls == kSymLiteral) continue;
      if (contains(inst, d)) continue;
      p->append(p, zl(&inst), d);
      if (d->cls == kSymDerivative) ++ctx->nderivinst;
    }
  }
  // ---- enough instruments for the method
  const uint8_t* m = o->methods;
  const bool twostage = m[kMethod2sls] || m[kMethod3sls] || m[kMethodIt2sls] || m[kMethodIt3sls];
  const int64_t ninst = inst.count;
  if (twostage && ninst < ctx->maxeqparms) {
    ombmsg(c.msgs(), kZvLevelWarning, kFitMsgFewInst, static_cast<int32_t>(ninst), ctx->maxeqparms);
    c.warn();
  } else if (twostage || !(m[kMethodGmm] || m[kMethodItgmm]) ||
             static_cast<int64_t>(mainp.parms.count) <= static_cast<int64_t>(mainp.resfns.count) * ninst) {
    for (uint32_t k = 0; k < inst.count;) {
      ZvSymbol* s = inst.items[k];
      if ((s->flags[0] & (kFlag25Assigned | kFlag25Listed)) == 0 && s->cls != kSymDerivative &&
          s->cls != kSymLiteral) {
        ombmsg(c.msgs(), kZvLevelWarning, kFitMsgInstDropped, s->name);
        c.warn();
        removefrom(inst, s);
        continue;
      }
      ++k;
    }
  } else {
    ombmsg(c.msgs(), kZvLevelError, 0x863fcaadu, static_cast<int32_t>(mainp.parms.count), static_cast<int32_t>(ninst),
           static_cast<int32_t>(mainp.resfns.count));
    ombseterror(c.r);
  }
  ctx->totalinst = static_cast<int64_t>(inst.count) * mainp.resfns.count;
  if (chain != nullptr && !c.failed()) eqinstassign(c);
}

}  // namespace setup

}  // namespace omb
