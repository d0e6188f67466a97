// Estimation set-up, variance equations (H.): their list, the moments of
// GMM, the residuals weighted by known variances, the lists of the full and
// the variance-model problems, and the error model's names.
#include <cstring>
#include <initializer_list>

#include "fit/fitsetupsteps.h"
#include "omb_options.h"

namespace omb {

namespace setup {

// The H. list: variance equations.
void hlist(Ctx& c) {
  ZvProgram* p = c.p;
  FitSymList& h = c.c->problems[kProbVariance].vars;
  p->collectprefix(p, zl(&h), "H.", 2);
  for (uint32_t k = 0; k < h.count; ++k) {
    ZvSymbol* s = h.items[k];
    s->scratch12 = -1;
    const int64_t kind = kindof(p, s);
    uint32_t msg = 0;
    if (s->cls != kSymVariable)
      msg = kFitMsgResidNotVar;
    else if (!numeric(s))
      msg = kFitMsgResidNotNum;
    else if (kind == kKindParm)
      msg = kFitMsgResidIsParm;
    else if (kind > kKindParm)
      msg = kFitMsgResidKind;
    else if ((s->flags[0] & kFlag25Assigned) == 0)
      msg = fitlistseqs(c) ? kFitMsgResidUnset : 1;
    if (msg != 0) {
      if (msg != 1) ombmsg(c.msgs(), kZvLevelError, msg, s->name);
      ombseterror(c.r);
      return;
    }
  }
}

namespace {

// Whether structure d has an entry in the row of function f.
bool hasentries(const FitPattern* d, const ZvSymbol* f) {
  for (uint32_t k = 0; k < d->entries.count; ++k)
    if (d->rowindex[k] < d->rows.count && d->rows.items[d->rowindex[k]] == f) return true;
  return false;
}

}  // namespace

// The moment symbol "GMM_H." + name of every variance equation, after the
// check that its mean equation has a residual.  False with the error flag.
bool hmoments(Ctx& c, FitSymList* gmmh) {
  ZvProgram* p = c.p;
  const FitSymList& hl = c.c->problems[kProbVariance].vars;
  p->initlist(p, zl(gmmh), std::max<uint32_t>(hl.count, 1));
  for (uint32_t k = 0; k < hl.count; ++k) {
    ZvSymbol* h = hl.items[k];
    const char* name = h->name + 2;
    const int64_t len = int64_t{h->namelen} - 2;
    ZvSymbol* resid = p->findprefixed(p, "RESID.", 6, name, len, 0);
    if (resid == nullptr) resid = p->findprefixed(p, "EQ.", 3, name, len, 0);
    ZvSymbol* moment = p->findprefixed(p, "GMM_H.", 6, name, len, 0);
    if (resid == nullptr || moment == nullptr) {
      ombmsg(c.msgs(), kZvLevelError, kFitMsgHNoResid, h->name);
      ombseterror(c.r);
      return false;
    }
    moment->scratch12 = h->scratch12;
    p->append(p, zl(gmmh), moment);
  }
  return true;
}

// The lists of the full and the variance-model problems: the full problem
// holds the main equations and the moments of the variance equations, the
// variance-model problem the variance equations; both start from every
// parameter of the main list (each problem drops those it does not use).
// The variance equations take the numbers of their mean equations.
void hproblemlists(Ctx& c, const FitSymList& gmmh) {
  OmbThreadCtx* ctx = c.c;
  ZvProgram* p = c.p;
  FitProblem& mainp = ctx->problems[kProbMain];
  FitProblem& full = ctx->problems[kProbFull];
  FitProblem& vm = ctx->problems[kProbVariance];
  for (uint32_t k = 0; k < vm.vars.count; ++k) {
    ZvSymbol* h = vm.vars.items[k];
    h->scratch12 = -1;
    for (uint32_t e = 0; e < mainp.vars.count; ++e) {
      const ZvSymbol* x = mainp.vars.items[e];
      if (h->namelen == 2 + x->namelen && ombcasecmp(h->name + 2, x->name, x->namelen) == 0)
        h->scratch12 = static_cast<int32_t>(e);
    }
  }
  full.resfns = full.vars = full.parms = FitSymList{};
  p->initlist(p, zl(&full.resfns), int64_t{mainp.resfns.count} + gmmh.count);
  p->initlist(p, zl(&full.vars), int64_t{mainp.vars.count} + vm.vars.count);
  for (uint32_t e = 0; e < mainp.resfns.count; ++e) p->append(p, zl(&full.resfns), mainp.resfns.items[e]);
  for (uint32_t k = 0; k < gmmh.count; ++k) {
    // a moment whose variance equation lost its mean equation is no moment
    bool kept = false;
    for (uint32_t j = 0; j < vm.vars.count && !kept; ++j)
      kept = vm.vars.items[j]->scratch12 >= 0 && ombcasecmp(vm.vars.items[j]->name + 2, gmmh.items[k]->name + 6,
                                                            gmmh.items[k]->namelen - 6u) == 0;
    if (kept) p->append(p, zl(&full.resfns), gmmh.items[k]);
  }
  for (uint32_t e = 0; e < mainp.vars.count; ++e) p->append(p, zl(&full.vars), mainp.vars.items[e]);
  for (uint32_t k = 0; k < vm.vars.count;) {
    if (vm.vars.items[k]->scratch12 < 0) {
      removefrom(vm.vars, vm.vars.items[k]);
      continue;
    }
    p->append(p, zl(&full.vars), vm.vars.items[k]);
    ++k;
  }
  p->copylist(p, zl(&mainp.parms), zl(&full.parms));
  p->copylist(p, zl(&mainp.parms), zl(&vm.parms));
  p->copylist(p, zl(&vm.vars), zl(&vm.resfns));
}

// The functions of the derivative request with an error distribution: the
// main residuals (unless asked not to), then the NRESID. variable of every
// equation that has one (the part of its name after the first "." names it).
void nresidfuncs(Ctx& c, FitSymList* funcs, bool residuals) {
  ZvProgram* p = c.p;
  const FitSymList& res = c.c->problems[kProbMain].resfns;
  const FitSymList& vars = c.c->problems[kProbMain].vars;
  p->initlist(p, zl(funcs), 2 * int64_t{res.count});
  for (uint32_t e = 0; residuals && e < res.count; ++e) p->append(p, zl(funcs), res.items[e]);
  for (uint32_t e = 0; e < vars.count; ++e) {
    const char* name = vars.items[e]->name;
    int64_t len = vars.items[e]->namelen;
    if (const char* dot = static_cast<const char*>(std::memchr(name, '.', static_cast<size_t>(len)))) {
      len -= dot + 1 - name;
      name = dot + 1;
    }
    if (ZvSymbol* n = p->findprefixed(p, "NRESID.", 7, name, len, 0); n != nullptr) p->append(p, zl(funcs), n);
  }
}

// A variance equation without parameters gives its mean equation known
// variances: it leaves the variance model (and its moment the moments), and
// the mean equation is fitted by its weighted residual NRESID. = RESID. /
// sqrt(H.) in the residual's place, which is least squares weighted by the
// inverse variances.  True when an equation was changed so; false, with the
// error flag, when one has no weighted residual.
bool weighbyvariances(Ctx& c, const FitPattern* d, FitSymList* gmmh) {
  ZvProgram* p = c.p;
  FitProblem& mainp = c.c->problems[kProbMain];
  FitSymList& hl = c.c->problems[kProbVariance].vars;
  bool changed = false;
  for (uint32_t k = 0; k < hl.count;) {
    ZvSymbol* h = hl.items[k];
    if (hasentries(d, h)) {
      ++k;
      continue;
    }
    const char* name = h->name + 2;
    const int64_t len = int64_t{h->namelen} - 2;
    ZvSymbol* weighted = p->findprefixed(p, "NRESID.", 7, name, len, 0);
    const int32_t e = h->scratch12;
    if (weighted == nullptr || e < 0 || static_cast<uint32_t>(e) >= mainp.resfns.count) {
      ombmsg(c.msgs(), kZvLevelError, kFitMsgHNoResid, h->name);
      ombseterror(c.r);
      return false;
    }
    weighted->scratch12 = e;
    weighted->flags[3] |= kMark28Taken;
    mainp.resfns.items[e] = weighted;
    for (uint32_t j = 0; j < gmmh->count; ++j)
      if (gmmh->items[j]->namelen == 6 + len &&
          ombcasecmp(gmmh->items[j]->name + 6, name, static_cast<int32_t>(len)) == 0) {
        removefrom(*gmmh, gmmh->items[j]);
        break;
      }
    removefrom(hl, h);
    changed = true;
  }
  return changed;
}

// Whether the error model names every equation to be fitted.  An equation it
// does not name has no distribution of its errors: fitting it would give it
// the others' (through a normalized residual the program may hold for it) or
// stop for want of one.  False, with the error flag, naming the first such
// equation.
bool errormodelnames(Ctx& c) {
  const auto* rec = static_cast<const char*>(c.r->likerec);
  if (rec == nullptr) return true;
  const auto* list = reinterpret_cast<const FitSymList*>(rec + 24);
  auto tail = [](const ZvSymbol* s, int32_t* len) {
    const char* dot = static_cast<const char*>(std::memchr(s->name, '.', s->namelen));
    *len = dot != nullptr ? static_cast<int32_t>(s->name + s->namelen - dot - 1) : s->namelen;
    return dot != nullptr ? dot + 1 : s->name;
  };
  const FitSymList& vars = c.c->problems[kProbMain].vars;
  for (uint32_t e = 0; e < vars.count; ++e) {
    int32_t len = 0;
    const char* name = tail(vars.items[e], &len);
    bool named = false;
    // the list: the equations, then the degrees of freedom
    for (uint32_t k = 0; !named && list->items != nullptr && k + 1 < list->count; ++k) {
      int32_t klen = 0;
      const char* kname = tail(list->items[k], &klen);
      named = klen == len && ombcasecmp(kname, name, len) == 0;
    }
    if (!named) {
      ombmsg(c.msgs(), kZvLevelError, kFitMsgNotInErrorModel, vars.items[e]->name);
      ombseterror(c.r);
      return false;
    }
  }
  return true;
}

namespace {

// Variance word of equation e of the variance-model problem on a sub-task.
void** varianceword(OmbSubTask* sub, int64_t e) {
  FitEqWork* w = sub->slots[kProbVariance].eqwork;
  return w != nullptr ? reinterpret_cast<void**>(&w[e].variance) : nullptr;
}

}  // namespace

// The variance-model and the full problems, after the main one.
void hproblems(Ctx& c, FitPattern* d, int32_t* maxprivate, double* maxweight) {
  OmbThreadCtx* ctx = c.c;
  FitProblem& mainp = ctx->problems[kProbMain];
  FitProblem& vm = ctx->problems[kProbVariance];
  vm.derivstruct = d;
  fitsetupproblem(ctx, kProbVariance, d, 0, 1, maxprivate, maxweight);
  if (c.failed()) return;
  // A variance equation that uses a parameter of the mean equations cannot
  // be estimated apart from them.
  bool shared = false;
  for (uint32_t k = 0; k < vm.parms.count && !shared; ++k) shared = contains(mainp.parms, vm.parms.items[k]);
  if (shared) {
    vm.parms.count = 0;
    vm.nparms = 0;
    const uint8_t* m = c.o->methods;
    if (ctx->likelihood == 0 && ctx->rfx == nullptr && (m[kMethodOls] || m[kMethod2sls] || m[kMethod3sls] || m[kMethodSur] || m[kMethodItols] || m[kMethodIt2sls] ||
                                 m[kMethodIt3sls] || m[kMethodItsur])) {
      ombmsg(c.msgs(), kZvLevelWarning, kFitMsgVarParmsDropped);
      c.warn();
    }
  }
  // The observation screen scales each mean residual by its variance, read
  // from the variance word of the variance equation.
  for (uint32_t e = 0; e < vm.resfns.count; ++e) fitbindevery(ctx, vm.resfns.items[e], varianceword, e);
  int32_t mp = 0;
  double mw = 0.0;
  fitsetupproblem(ctx, kProbFull, d, 1, 0, &mp, &mw);
  if (c.failed()) return;
  // The stage hands the full problem's kept values to the program before
  // its first solve: the variance parameters start at their start values.
  for (int32_t slot : {kProbFull, kProbVariance}) {
    const int32_t np = ctx->problems[slot].nparms;
    for (int32_t s = 0; s < ctx->subcount; ++s) {
      FitParmSlot* ps = ctx->subtasks[s].slots[slot].parms;
      for (int32_t k = 0; ps != nullptr && k < np; ++k) ps[k].kept = ps[k].value;
    }
  }
  for (const FitSymList* l : {&vm.parms, &mainp.parms})
    for (uint32_t k = 0; k < l->count; ++k) l->items[k]->flags[3] |= kMark28Taken;
}

}  // namespace setup

}  // namespace omb
