// Estimation set-up, checks: the weight, missing values of the parameters
// and of the checked variables, dependents the FIT statement does not list,
// the diagonal Jacobian, and symbols the program reads but never assigns.
#include <cstring>

#include "fit/fitsetupsteps.h"

namespace omb {

using namespace setup;

namespace setup {

// Symbols the program reads but never assigns.
void symbolchecks(Ctx& c) {
  ZvProgram* p = c.p;
  if (const auto* l = listof(c.r->modelsyms); l != nullptr)
    for (uint32_t k = 0; k < l->count; ++k)
      if ((l->items[k]->flags[0] & (kFlag25Read | kFlag25Assigned)) == 0) {
        ombmsg(c.msgs(), kZvLevelWarning, kFitMsgSymUnread, l->items[k]->name);
        c.warn();
      }
  for (ZvSymbol* s = p->next(p, nullptr); s != nullptr; s = p->next(p, s)) {
    const uint8_t f = s->flags[0];
    if ((f & kFlag25Read) == 0 || (f & kFlag25Assigned) != 0) continue;
    const bool resid = hasprefix(s, "RESID.", 7), pred = hasprefix(s, "PRED.", 6);
    if (!resid && !pred) continue;
    ombmsg(c.msgs(), kZvLevelWarning, resid ? kFitMsgResidUnread : kFitMsgPredUnread, s->name);
    c.warn();
  }
}

// An equation in normalized form that depends on no parameter is not fitted:
// it is a statement of the program like any other, so the statements after
// it read the value it computes (that is how an identity carries the
// endogenous variables into the equations after it).  When its variable is
// one of the data and a fitted equation reads it, a note says that the
// fitted equation sees the computed value, not the data.
void identitychecks(Ctx& c) {
  ZvProgram* p = c.p;
  const FitProblem& mainp = c.c->problems[kProbMain];
  const auto* run = listof(c.r->parmlist);
  for (ZvSymbol* r = p->next(p, nullptr); r != nullptr; r = p->next(p, r)) {
    if (!hasprefix(r, "RESID.", 7) || (r->flags[2] & kFlag27Normalized) == 0) continue;
    ZvSymbol* x = p->find(p, r->name + 6, static_cast<int64_t>(r->namelen) - 6, 0);
    if (x == nullptr || (x->flags[0] & kFlag25Listed) == 0) continue;
    bool parm = false;
    for (uint32_t k = 0; run != nullptr && k < run->count && !parm; ++k) parm = dependson(p, r, run->items[k]);
    if (parm) continue;
    bool read = false;
    for (uint32_t e = 0; e < mainp.resfns.count && !read; ++e)
      read = mainp.resfns.items[e] != r && dependson(p, mainp.resfns.items[e], x);
    if (!read) continue;
    ombmsg(c.msgs(), kZvLevelNote, kFitMsgIdentityRead, x->name, x->name);
    ++c.r->notecount;
  }
}

}  // namespace setup

namespace {

constexpr uint32_t kUnlistedReported = 10;   // dependents named one by one before the summary

// The estimated parameter that s depends on, or null.
ZvSymbol* dependsonparm(ZvProgram* p, ZvSymbol* s) {
  if (p->anyrelated(p, s, 0, 1, 0) == 0) return nullptr;
  for (ZvSymbol* d : dependents(p, s))
    if (kindof(p, d) == kKindParm && (d->flags[3] & kMark28Taken) != 0) return d;
  return nullptr;
}

}  // namespace

void fitsetupweight(OmbThreadCtx* ctx) {
  Ctx c(ctx);
  ZvProgram* p = c.p;
  if (auto* w = static_cast<ZvSymbol*>(c.o->weightsym); w != nullptr) {
    for (int32_t s = 0; s < ctx->subcount; ++s)
      fitbindone(ctx, s, w, reinterpret_cast<void**>(&ctx->subtasks[s].weightaddr));
    if ((w->flags[0] & (kFlag25Listed | kFlag25Assigned)) == 0) {
      ombmsg(c.msgs(), kZvLevelError, kFitMsgWeightUnset, w->name);
      ombseterror(c.r);
    } else if (ZvSymbol* d = dependsonparm(p, w); d != nullptr) {
      ombmsg(c.msgs(), kZvLevelError, kFitMsgWeightParm, d->name);
      ombseterror(c.r);
    } else {
      ctx->weighted = 1;
    }
  }
  if (ZvSymbol* w = p->find(p, "_WEIGHT_", 8, 0); w != nullptr && (w->flags[0] & kFlag25Assigned) != 0) {
    if (ZvSymbol* d = dependsonparm(p, w); d != nullptr) {
      ombmsg(c.msgs(), kZvLevelError, kFitMsgWeightParm, d->name);
      ombseterror(c.r);
    } else {
      ctx->weighted = 1;
    }
  }
}

void fitcheckmissingparms(OmbThreadCtx* ctx, int64_t kind, uint32_t textmsg) { fitcheckmissing(ctx, kind, textmsg); }

void fitcheckmissing(OmbThreadCtx* ctx, int64_t kind, uint32_t textmsg) {
  Ctx c(ctx);
  ZvProgram* p = c.p;
  auto missing = [&](ZvSymbol* s) {
    double* vals = nullptr;
    uint32_t n = 0;
    p->values(p, s, &vals, &n);
    const double v = n > 0 && vals != nullptr ? vals[0] : ombmissing();
    if (ombismissing(v)) return true;
    const ZvValueRecord* rec = p->valuerecord(p, reinterpret_cast<uint64_t>(s), 0);
    return rec != nullptr && ombismissing(rec->value);
  };
  // the members of the list that are missing
  std::set<ZvSymbol*> list;
  if (kind == kKindParm) {
    const auto* run = listof(c.r->parmlist);
    for (uint32_t k = 0; run != nullptr && k < run->count; ++k)
      if ((run->items[k]->flags[3] & kMark28Taken) == 0 && missing(run->items[k])) list.insert(run->items[k]);
  } else {
    const auto* l = listof(c.r->misschecklist);
    for (uint32_t k = 0; l != nullptr && k < l->count; ++k)
      if (missing(l->items[k])) list.insert(l->items[k]);
  }
  if (list.empty()) return;
  char text[32] = {};
  ombmsgformat8(c.m, text, sizeof text - 1, textmsg);
  const FitProblem& mainp = ctx->problems[kProbMain];
  int32_t count = 0;
  for (uint32_t e = 0; e < mainp.resfns.count; ++e) {
    for (ZvSymbol* d : dependents(p, mainp.resfns.items[e])) {
      if (kindof(p, d) != kind || list.count(d) == 0 || (d->flags[0] & kFlag25Assigned) != 0) continue;
      if (++count <= 10) ombmsg(c.msgs(), kZvLevelError, kFitMsgMissingDep, text, d->name, mainp.vars.items[e]->name, text);
      ombseterror(c.r);
    }
  }
  if (count > 10) ombmsg(c.msgs(), kZvLevelError, kFitMsgMissingMore, count - 10, text);
  if (kind == kKindParm && count > 0) ombmsg(c.msgs(), kZvLevelError, kFitMsgMissingParmCount, count);
}

void fitcheckunlisted(OmbThreadCtx* ctx) {
  Ctx c(ctx);
  ZvProgram* p = c.p;
  const auto* names = listof(c.r->modelvars);
  bool any = false;
  for (uint32_t k = 0; names != nullptr && k < names->count && !any; ++k) any = ombsymlisted(names->items[k]) == 0;
  if (!any) return;
  const FitProblem& mainp = ctx->problems[kProbMain];
  uint32_t count = 0;
  for (uint32_t e = 0; e < mainp.resfns.count; ++e) {
    for (ZvSymbol* d : dependents(p, mainp.resfns.items[e])) {
      if (kindof(p, d) != kKindModelVar || ombsymlisted(d) != 0) continue;
      if (++count <= kUnlistedReported) ombmsg(c.msgs(), kZvLevelError, kFitMsgUnlisted, d->name, mainp.vars.items[e]->name);
      ombseterror(c.r);
    }
  }
  if (count > kUnlistedReported) {
    ombmsg(c.msgs(), kZvLevelWarning, kFitMsgUnlistedMore, static_cast<int32_t>(count - kUnlistedReported));
    c.warn();
  }
}

void fitjacdiag(OmbThreadCtx* ctx) {
  Ctx c(ctx);
  const auto* jac = static_cast<const FitPattern*>(ctx->jacstruct);
  const uint64_t nfull = ctx->problems[kProbFull].resfns.count;
  const uint32_t nmain = ctx->problems[kProbMain].resfns.count;
  auto* pool = static_cast<ZvPool*>(ctx->pool);
  ctx->diagjac1 = nfull > 0 ? static_cast<int32_t*>(ombpoolalloc(pool, 4 * nfull, c.m)) : nullptr;
  ctx->diagjac2 = nfull > 0 ? static_cast<int32_t*>(ombpoolalloc(pool, 4 * nfull, c.m)) : nullptr;
  FitSymList& diag = ctx->diagderivs;
  diag.items = nmain > 0 ? static_cast<ZvSymbol**>(ombpoolalloc(pool, 8 * uint64_t{nmain}, c.m)) : nullptr;
  diag.count = diag.items != nullptr ? nmain : 0;
  diag.capacity = diag.count;
  if (jac == nullptr || c.failed()) return;
  for (uint32_t k = 0; k < jac->entries.count; ++k) {
    const uint32_t row = jac->rowindex[k];
    if (row != jac->colindex[k]) continue;
    if (row < nfull) {
      ctx->diagjac1[row] = static_cast<int32_t>(k);
      ctx->diagjac2[row] = 1;
    }
    if (row < diag.count) diag.items[row] = jac->entries.items[k];
  }
}

}  // namespace omb
