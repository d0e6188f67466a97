// Per-thread estimation set-up: one thread context becomes a ready
// estimation problem (pool, sub-tasks, accumulators, option defaults,
// equations, parameters, special symbols, derivative structure, problems,
// weight, checks, instruments, degrees of freedom, work arrays).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fit/fit.h"
#include "fit/fitstagedeps.h"
#include "fitstat/fitstat.h"
#include "frame/data.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "frame/ode.h"
#include "omb_data.h"
#include "omb_frame.h"
#include "omb_model.h"
#include "omb_options.h"
#include "omb_stmt.h"
#include "omb_tree.h"
#include "zvprogram.h"

namespace omb {

namespace {

// Method flags by position in the method options' flag bytes.
enum : int { kOls = 0, k2sls = 2, k3sls = 4, kSur = 6, kItols = 8, kIt2sls = 9, kIt3sls = 10, kItsur = 11,
             kGmm = 12, kItgmm = 13, kFiml = 14, kOtherInst = 15 };

constexpr double kStartDefault = 0.0001;
constexpr uint32_t kUnlistedReported = 10;   // dependents named one by one before the summary

struct Ctx {
  OmbThreadCtx* c;
  OmbModel* m;
  OmbRunOptions* r;
  OmbMethodOptions* o;
  ZvProgram* p;
  explicit Ctx(OmbThreadCtx* ctx)
      : c(ctx), m(ctx->model), r(ctx->model->runopts), o(ctx->model->methodopts),
        p(static_cast<ZvProgram*>(ctx->model->program)) {}
  bool failed() const { return ombtesterror(r) != 0; }
  void warn() const { ++r->warncount; }
  ZvMessages* msgs() const { return static_cast<ZvMessages*>(m->msgs); }
};

ZvSymList* zl(FitSymList* l) { return reinterpret_cast<ZvSymList*>(l); }
const FitSymList* listof(const void* l) { return static_cast<const FitSymList*>(l); }
uint32_t countof(const void* l) { return l != nullptr ? listof(l)->count : 0; }

bool hasprefix(const ZvSymbol* s, const char* prefix, size_t minlen) {
  const size_t n = std::strlen(prefix);
  return s->namelen >= minlen && std::strncmp(s->name, prefix, n) == 0;
}

bool numeric(const ZvSymbol* s) { return s->type == kSymNumeric || s->type == ' '; }

int64_t kindof(ZvProgram* p, ZvSymbol* s) { return p->kindget(s, 0, 0); }

bool contains(const FitSymList& l, const ZvSymbol* s) {
  for (uint32_t k = 0; k < l.count; ++k)
    if (l.items[k] == s) return true;
  return false;
}

void removefrom(FitSymList& l, const ZvSymbol* s) {
  for (uint32_t k = 0; k < l.count; ++k)
    if (l.items[k] == s) {
      std::memmove(l.items + k, l.items + k + 1, sizeof(ZvSymbol*) * (l.count - k - 1));
      --l.count;
      return;
    }
}

// Distinct dependents of f (order 0 and order 1), in the order the program gives them.
std::vector<ZvSymbol*> dependents(ZvProgram* p, ZvSymbol* f) {
  std::vector<ZvSymbol*> out;
  std::set<ZvSymbol*> seen;
  for (int64_t order = 0; order <= 1; ++order)
    for (ZvSymbol* d = p->nextrelated(p, f, nullptr, order, 1); d != nullptr; d = p->nextrelated(p, f, d, order, 1))
      if (seen.insert(d).second) out.push_back(d);
  return out;
}

bool dependson(ZvProgram* p, ZvSymbol* f, ZvSymbol* s) {
  return p->depends(p, f, s, 0, 1) != 0 || p->depends(p, f, s, 1, 1) != 0;
}

bool fitlistseqs(const Ctx& x) { return countof(x.o->eqlist) != 0; }


}  // namespace

// ===========================================================================
// Equations and parameters
// ===========================================================================

void fitaddeq(OmbThreadCtx* ctx, ZvSymbol* x, int32_t* depcount, int32_t* nodep) {
  Ctx c(ctx);
  ZvProgram* p = c.p;
  static const char* const kPrefixes[] = {"RESID.", "EQ.", "ERROR."};
  ZvSymbol* r = nullptr;
  size_t plen = 0;
  for (const char* pre : kPrefixes) {
    r = p->findprefixed(p, pre, static_cast<int64_t>(std::strlen(pre)), x->name, x->namelen, 0);
    if (r != nullptr) {
      plen = std::strlen(pre);
      break;
    }
  }
  if (r == nullptr) {
    if (fitlistseqs(c)) ombmsg(c.msgs(), 4, kFitMsgNoResid, x->name);
    ombseterror(c.r);
    return;
  }
  // the variable takes the spelling of its residual's name
  if (r->namelen == plen + x->namelen) std::memcpy(x->name, r->name + plen, x->namelen);
  uint32_t msg = 0;
  const int64_t kind = kindof(p, r);
  if (r->cls != kSymVariable)
    msg = kFitMsgResidNotVar;
  else if (!numeric(r))
    msg = kFitMsgResidNotNum;
  else if (kind == kKindParm)
    msg = kFitMsgResidIsParm;
  else if (kind > kKindParm)
    msg = kFitMsgResidKind;
  else if ((r->flags[0] & kFlag25Assigned) == 0)
    msg = fitlistseqs(c) ? kFitMsgResidUnset : 1;
  if (msg != 0) {
    if (msg != 1) ombmsg(c.msgs(), 4, msg, r->name);
    ombseterror(c.r);
    return;
  }
  if ((r->flags[3] & kMark28Taken) != 0) return;

  FitProblem& mainp = ctx->problems[kProbMain];
  FitSymList& hlist = ctx->problems[kProbVariance].vars;
  ZvSymbol* h = nullptr;
  for (uint32_t k = 0; k < hlist.count; ++k) {
    ZvSymbol* s = hlist.items[k];
    if (s->namelen == 2 + x->namelen && ombcasecmp(s->name + 2, x->name, x->namelen) == 0) {
      h = s;
      h->scratch12 = static_cast<int32_t>(mainp.vars.count);
    }
  }
  int32_t count = 0;
  const auto* run = listof(c.r->parmlist);
  for (uint32_t k = 0; run != nullptr && k < run->count; ++k) {
    count += dependson(p, r, run->items[k]) ? 1 : 0;
    if (h != nullptr) count += dependson(p, h, run->items[k]) ? 1 : 0;
  }
  *depcount += count;
  if (count > 0 || ctx->likelihood != 0) {
    p->append(p, zl(&mainp.vars), x);
    p->append(p, zl(&mainp.resfns), r);
    r->flags[3] |= kMark28Taken;
    return;
  }
  if (c.o->methods[kFiml] != 0) {
    p->append(p, zl(&ctx->fimldropped), x);
    return;
  }
  if (fitlistseqs(c)) {
    ombmsg(c.msgs(), 3, kFitMsgEqNoParm, x->name);
    c.warn();
  }
  ++*nodep;
}

int32_t fitmarkparm(OmbThreadCtx* ctx, ZvSymbol* s) {
  Ctx c(ctx);
  if (s->cls != kSymVariable) {
    ombmsg(c.msgs(), 4, kFitMsgParmNotVar, s->name);
    ombseterror(c.r);
    return 0;
  }
  if (!numeric(s)) {
    ombmsg(c.msgs(), 4, kFitMsgParmNotNum, s->name);
    ombseterror(c.r);
    return 0;
  }
  if ((s->flags[3] & kMark28Taken) != 0) return 0;
  if ((s->flags[0] & kFlag25Assigned) != 0) {
    ombmsg(c.msgs(), 3, kFitMsgParmAssigned, s->name);
    c.warn();
    return 0;
  }
  s->flags[3] |= kMark28Taken;
  return 1;
}

void fitfindparms(OmbThreadCtx* ctx) {
  Ctx c(ctx);
  ZvProgram* p = c.p;
  FitProblem& mainp = ctx->problems[kProbMain];
  const FitSymList& hlist = ctx->problems[kProbVariance].vars;
  const auto* run = listof(c.r->parmlist);
  const auto* fitparms = listof(c.o->parmlist);
  // A general likelihood takes the parameters of its objective too.
  FitSymList likes{};
  if (ctx->likelihood != 0 && ctx->likrecord == 0) p->collectprefix(p, zl(&likes), "like", 4);
  auto usedbyany = [&](ZvSymbol* s) {
    for (uint32_t e = 0; e < mainp.resfns.count; ++e)
      if (dependson(p, mainp.resfns.items[e], s)) return true;
    for (uint32_t e = 0; e < hlist.count; ++e)
      if (dependson(p, hlist.items[e], s)) return true;
    for (uint32_t e = 0; e < likes.count; ++e)
      if (likes.items[e]->cls == kSymVariable && dependson(p, likes.items[e], s)) return true;
    // a parameter of the random effects' covariance enters the likelihood,
    // itself or through a covariance the program computes from it
    if (const FitSymList* cov = rfxparmlist(ctx); cov != nullptr)
      for (uint32_t k = 0; k < cov->count; ++k)
        if (cov->items[k] == s || dependson(p, cov->items[k], s)) return true;
    // the designated parameter of a likelihood record (degrees of freedom)
    return ctx->likrecord != 0 && s == ctx->likparm && s->cls != kSymLiteral;
  };
  if (fitparms != nullptr && fitparms->count != 0) {
    // ---- the FIT statement's parameters
    p->initlist(p, zl(&mainp.parms), fitparms->count);
    for (uint32_t k = 0; k < fitparms->count; ++k) {
      ZvSymbol* s = fitparms->items[k];
      if (s->cls != kSymVariable || !numeric(s)) {
        ombmsg(c.msgs(), 4, s->cls != kSymVariable ? kFitMsgParmNotVar : kFitMsgParmNotNum, s->name);
        ombseterror(c.r);
        continue;
      }
      if ((s->flags[3] & kMark28Taken) != 0) continue;
      if ((s->flags[0] & kFlag25Assigned) != 0) {
        ombmsg(c.msgs(), 3, kFitMsgParmAssigned, s->name);
        c.warn();
      }
      if (ctx->likelihood == 0 && !usedbyany(s)) {
        ombmsg(c.msgs(), 4, kFitMsgParmNotUsed, s->name);
        ombseterror(c.r);
        continue;
      }
      s->flags[3] |= kMark28Taken;
      p->append(p, zl(&mainp.parms), s);
    }
  } else {
    // ---- the run's parameters that some equation uses, in the run's order
    bool taken = false;
    for (uint32_t k = 0; run != nullptr && k < run->count; ++k) {
      ZvSymbol* s = run->items[k];
      if ((s->flags[3] & kMark28Taken) != 0) continue;
      if (usedbyany(s)) taken = fitmarkparm(ctx, s) != 0 || taken;
    }
    if (taken && !c.failed()) {
      p->initlist(p, zl(&mainp.parms), run->count);
      for (uint32_t k = 0; k < run->count; ++k)
        if ((run->items[k]->flags[3] & kMark28Taken) != 0) p->append(p, zl(&mainp.parms), run->items[k]);
    }
  }
  if (likes.items != nullptr) p->freelist(p, zl(&likes));
  // ---- parameters held out of the estimation
  if (const auto* held = listof(c.o->heldparms); held != nullptr) {
    for (uint32_t k = 0; k < held->count; ++k) {
      ZvSymbol* s = held->items[k];
      if (kindof(p, s) != kKindParm) {
        ombmsg(c.msgs(), 4, kFitMsgHeldNotParm, s->name);
        continue;
      }
      if (contains(mainp.parms, s)) {
        removefrom(mainp.parms, s);
        s->flags[3] &= static_cast<uint8_t>(~kMark28Taken);
      }
    }
  }
  // ---- with variance equations, parameters of the variance model only go last
  if (hlist.count != 0) {
    std::vector<ZvSymbol*> meanparms, varparms;
    for (uint32_t k = 0; k < mainp.parms.count; ++k) {
      ZvSymbol* s = mainp.parms.items[k];
      bool used = false;
      for (uint32_t e = 0; e < mainp.resfns.count && !used; ++e) used = dependson(p, mainp.resfns.items[e], s);
      (used ? meanparms : varparms).push_back(s);
    }
    meanparms.insert(meanparms.end(), varparms.begin(), varparms.end());
    std::copy(meanparms.begin(), meanparms.end(), mainp.parms.items);
  }
  // ---- symbol pairs: a parameter given its value by a pair is not estimated
  if (const auto* pairs = listof(c.o->initpairs); pairs != nullptr) {
    for (uint32_t k = 0; k + 1 < pairs->count; k += 2) {
      ZvSymbol* first = pairs->items[k];
      ZvSymbol* second = pairs->items[k + 1];
      if (kindof(p, second) == kKindParm || second->cls == kSymLiteral) {
        if (contains(mainp.parms, first)) {
          removefrom(mainp.parms, first);
          first->flags[3] &= static_cast<uint8_t>(~kMark28Taken);
        }
      } else {
        ombmsg(c.msgs(), 4, kFitMsgPairSecond, second->name);
      }
    }
  }
}

// ===========================================================================
// MSE. symbols: one value slot per symbol and per sub-task of this context
// ===========================================================================

void fitsetupmse(OmbThreadCtx* ctx) {
  Ctx c(ctx);
  ZvProgram* p = c.p;
  FitSymList& mse = ctx->mselist;
  p->collectprefix(p, zl(&mse), "MSE.", 4);
  for (uint32_t k = 0; k < mse.count;) {
    ZvSymbol* s = mse.items[k];
    const int64_t kind = kindof(p, s);
    if (kind == kKindParm || kind == kKindModelVar) {
      ombmsg(c.msgs(), 4, kFitMsgMseKind, s->name);
      ombseterror(c.r);
    }
    ZvSymbol* target = s->namelen > 4 ? p->find(p, s->name + 4, s->namelen - 4, 0) : nullptr;
    if (target == nullptr) {
      removefrom(mse, s);
      continue;
    }
    s->scratch12 = target->scratch12;
    s->flags[0] |= kFlag25Assigned;
    ++k;
  }
  // The values live in this context: every sub-task's task binds its own
  // instance slot of each MSE. symbol (subcount x count targets), so thread
  // contexts running other BY groups never share a value.
  const uint64_t n = mse.count;
  ctx->mseslots = n > 0 ? static_cast<double*>(ombpoolalloc(static_cast<ZvPool*>(ctx->pool), 8 * n, c.m)) : nullptr;
  void** targets = n > 0 ? static_cast<void**>(ombpoolalloc(static_cast<ZvPool*>(ctx->pool),
                                                            8 * n * static_cast<uint64_t>(ctx->subcount), c.m))
                         : nullptr;
  ctx->msesym = targets;
  if (targets == nullptr) return;
  for (int32_t s = 0; s < ctx->subcount; ++s)
    for (uint64_t k = 0; k < n; ++k) fitbindone(ctx, s, mse.items[k], targets + s * n + k);
}

void fitmsepublish(OmbThreadCtx* ctx) {
  const uint64_t n = ctx->mselist.count;
  auto** targets = static_cast<double**>(ctx->msesym);
  if (targets == nullptr || ctx->mseslots == nullptr) return;
  for (int32_t s = 0; s < ctx->subcount; ++s)
    for (uint64_t k = 0; k < n; ++k)
      if (targets[s * n + k] != nullptr) *targets[s * n + k] = ctx->mseslots[k];
}

// ===========================================================================
// Weight, missing values, unlisted variables
// ===========================================================================

namespace {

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
      ombmsg(c.msgs(), 4, kFitMsgWeightUnset, w->name);
      ombseterror(c.r);
    } else if (ZvSymbol* d = dependsonparm(p, w); d != nullptr) {
      ombmsg(c.msgs(), 4, kFitMsgWeightParm, d->name);
      ombseterror(c.r);
    } else {
      ctx->weighted = 1;
    }
  }
  if (ZvSymbol* w = p->find(p, "_WEIGHT_", 8, 0); w != nullptr && (w->flags[0] & kFlag25Assigned) != 0) {
    if (ZvSymbol* d = dependsonparm(p, w); d != nullptr) {
      ombmsg(c.msgs(), 4, kFitMsgWeightParm, d->name);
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
      if (++count <= 10) ombmsg(c.msgs(), 4, kFitMsgMissingDep, text, d->name, mainp.vars.items[e]->name, text);
      ombseterror(c.r);
    }
  }
  if (count > 10) ombmsg(c.msgs(), 4, kFitMsgMissingMore, count - 10, text);
  if (kind == kKindParm && count > 0) ombmsg(c.msgs(), 4, kFitMsgMissingParmCount, count);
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
      if (++count <= kUnlistedReported) ombmsg(c.msgs(), 4, kFitMsgUnlisted, d->name, mainp.vars.items[e]->name);
      ombseterror(c.r);
    }
  }
  if (count > kUnlistedReported) {
    ombmsg(c.msgs(), 3, kFitMsgUnlistedMore, static_cast<int32_t>(count - kUnlistedReported));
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

// ===========================================================================
// Degrees of freedom and lead-in
// ===========================================================================

void fitsetupdf(OmbThreadCtx* ctx, int32_t maxprivate, double maxweight) {
  Ctx c(ctx);
  ZvProgram* p = c.p;
  const int64_t d = ctx->vardef[0] == 'D' ? static_cast<int64_t>(std::ceil(maxweight)) : maxprivate;
  ctx->minobs = std::max<int64_t>(d, static_cast<int64_t>(ctx->instlist.count) + 1);
  c.r->programlag = static_cast<int32_t>(p->query(p, 'l'));
  c.r->leadinexec = static_cast<int32_t>(p->query(p, 'x'));
  c.r->queryg = static_cast<int32_t>(p->query(p, 'g'));
  if (c.r->leadingiven != 0) {
    c.r->leadin = c.r->leadinvalue;
  } else if (c.r->leadinfromlag != 0) {
    c.r->leadin = c.r->programlag;
  } else {
    int32_t lag1 = 0, lag2 = 0, hl1 = 0, hl2 = 0;
    p->largestlag(p, zl(&ctx->problems[kProbMain].resfns), &lag1, &lag2);
    if (ctx->problems[kProbVariance].vars.count != 0)
      p->largestlag(p, zl(&ctx->problems[kProbVariance].vars), &hl1, &hl2);
    c.r->leadin = std::max(lag1, hl1);
  }
}

// ===========================================================================
// The set-up of one thread context
// ===========================================================================

namespace {

void notavailable(const Ctx& c, const char* what) {
  ombmsg(c.msgs(), 4, kFitMsgNotAvailable, what);
  ombseterror(c.r);
}

// Allocation: pool, sub-tasks, accumulators.
bool allocate(Ctx& c) {
  OmbThreadCtx* ctx = c.c;
  c.r->warncount = 0;
  c.r->notecount = 0;
  ctx->pool = ombpoolnew();
  if (ctx->pool == nullptr) {
    ombseterror(c.r);
    return false;
  }
  auto* pool = static_cast<ZvPool*>(ctx->pool);
  ctx->outwriter = c.m->datadescs != nullptr ? c.m->datadescs[kDescOut] : nullptr;
  const int64_t nsub = ombnsubtasks(c.m);
  const int64_t first = ombctxindex(ctx) * nsub;
  ctx->subcount = static_cast<int32_t>(nsub);
  ctx->subtasks = static_cast<OmbSubTask*>(ombpoolalloc(pool, sizeof(OmbSubTask) * static_cast<uint64_t>(nsub), c.m));
  for (int64_t j = 0; ctx->subtasks != nullptr && j < nsub; ++j) {
    ctx->subtasks[j].ctx = ctx;
    ctx->subtasks[j].taskid = static_cast<uint32_t>(first + j);
  }
  const int64_t nblocks = ombnblocks(c.m);
  ctx->accs = static_cast<FitThreadAcc*>(ombpoolalloc(pool, sizeof(FitThreadAcc) * static_cast<uint64_t>(nblocks), c.m));
  for (int64_t b = 0; ctx->accs != nullptr && b < nblocks; ++b) ctx->accs[b].ctx = ctx;
  if (c.m->solveblock != nullptr) {
    std::memset(c.m->solveblock, 0, 392);
    const int32_t one = 1;
    std::memcpy(static_cast<char*>(c.m->solveblock) + 276, &one, 4);
  }
  if (ctx->subtasks == nullptr || ctx->accs == nullptr) ctx->subcount = 0;
  return !c.failed();
}

// Likelihood record and the context's likelihood flags.
void likelihood(Ctx& c) {
  OmbThreadCtx* ctx = c.c;
  ctx->likelihood = 0;
  void* rec = c.r->likerecin;
  if (rec == nullptr) rec = ombpoolalloc(static_cast<ZvPool*>(ctx->pool), 360, c.m);
  c.r->likerec = rec;
  if (rec == nullptr) return;
  int32_t kind;
  std::memcpy(&kind, static_cast<char*>(rec) + 16, 4);
  if (kind == 1) {
    ctx->likrecord = 1;
    const auto* l = reinterpret_cast<const FitSymList*>(static_cast<char*>(rec) + 24);
    ctx->likparm = l->count > 0 ? l->items[l->count - 1] : nullptr;
  }
  if (kind != 0) {
    ctx->likelihood = 1;
    for (int k : {kOls, k2sls, k3sls, kSur, kItols, kIt2sls, kIt3sls, kItsur, kGmm, kItgmm, kFiml}) c.o->methods[k] = 0;
  }
  if (kind != 0 && kind != 1 && kind != 4) {
    ombmsg(c.msgs(), 4, kFitMsgLikKind, static_cast<char*>(rec) + 36);
    ombseterror(c.r);
  }
}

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
      if (msg != 1) ombmsg(c.msgs(), 4, msg, s->name);
      ombseterror(c.r);
      return;
    }
  }
}

// The equations: from the FIT statement's list, else every residual symbol.
void equations(Ctx& c, int32_t* depcount, int32_t* nodep) {
  OmbThreadCtx* ctx = c.c;
  ZvProgram* p = c.p;
  FitProblem& mainp = ctx->problems[kProbMain];
  if (const auto* eqs = listof(c.o->eqlist); eqs != nullptr && eqs->count != 0) {
    p->initlist(p, zl(&mainp.vars), eqs->count);
    p->initlist(p, zl(&mainp.resfns), eqs->count);
    for (uint32_t k = 0; k < eqs->count; ++k) fitaddeq(ctx, eqs->items[k], depcount, nodep);
    return;
  }
  const uint32_t cap = std::max(countof(c.r->eqcaplist), countof(c.r->modelvars));
  p->initlist(p, zl(&mainp.vars), std::max<uint32_t>(cap, 1));
  p->initlist(p, zl(&mainp.resfns), std::max<uint32_t>(cap, 1));
  FitSymList all{};
  p->collect(p, zl(&all), 0);
  const auto* fitparms = listof(c.o->parmlist);
  const FitSymList* parms = fitparms != nullptr && fitparms->count != 0 ? fitparms : listof(c.r->parmlist);
  for (uint32_t k = 0; k < all.count; ++k) {
    ZvSymbol* r = all.items[k];
    size_t plen = 0;
    if (hasprefix(r, "RESID.", 7))
      plen = 6;
    else if (hasprefix(r, "EQ.", 4))
      plen = 3;
    else if (hasprefix(r, "ERROR.", 7))
      plen = 6;
    else
      continue;
    const char* xname = r->name + plen;
    const int64_t xlen = static_cast<int64_t>(r->namelen - plen);
    ZvSymbol* x = p->find(p, xname, xlen, 0);
    if (x == nullptr) {
      x = p->create(p, xname, xlen, kSymVariable, kSymNumeric);
      if (x == nullptr) continue;
      x->flags[0] |= kFlag25EquationVar;
    }
    if ((x->flags[3] & kMark28Done) == 0) {
      const int64_t kind = kindof(p, x);
      if (kind == kKindNone) p->kindset(x, kKindModelVar, 0);
      if (kind != kKindNone && kind != kKindModelVar) continue;
      if (p->roleget(x, 0, 0) == 0) p->roleset(x, 10, 0);
      x->flags[3] |= kMark28Done;
    }
    for (uint32_t j = 0; parms != nullptr && j < parms->count; ++j) {
      if (dependson(p, r, parms->items[j])) {
        fitaddeq(ctx, x, depcount, nodep);
        break;
      }
    }
  }
  if (all.items != nullptr) p->freelist(p, zl(&all));
}

}  // namespace

FitPattern* fitderivstruct(OmbThreadCtx* ctx, FitSymList* funcs, FitSymList* parms) {
  Ctx c(ctx);
  ZvProgram* p = c.p;
  auto* tree = static_cast<ZvTree*>(c.m->dercache);
  auto* d = static_cast<FitPattern*>(ombpoolalloc(static_cast<ZvPool*>(ctx->pool), sizeof(FitPattern), c.m));
  if (d == nullptr) return nullptr;
  FitSymList* key[2] = {funcs, parms};
  if (tree != nullptr) {
    if (auto* hit = static_cast<FitDerivCacheNode*>(tree->find(&tree->rec, key)); hit != nullptr) {
      *d = hit->deriv;
      for (uint32_t k = 0; k < d->entries.count && hit->flagbytes != nullptr; ++k)
        std::memcpy(d->entries.items[k]->flags, hit->flagbytes + 8 * k, 8);
      return d;
    }
  }
  ZvDerivRequest req{};
  req.functions = zl(funcs);
  req.variables = zl(parms);
  req.code1 = 1;
  req.code2 = sizeof(FitPattern);
  req.code3 = 1;
  if (p->derivatives(p, &req, 0) != 0) {
    ombseterror(c.r);
    return nullptr;
  }
  static_assert(sizeof(req.pattern) == sizeof(FitPattern));
  std::memcpy(d, &req.pattern, sizeof(FitPattern));
  if (tree == nullptr) return d;
  // ---- keep the structure for the other contexts, with the derivative
  // symbols' flag bytes as this context leaves them
  auto* node = static_cast<FitDerivCacheNode*>(omballoc(sizeof(FitDerivCacheNode), c.m));
  if (node == nullptr) return d;
  p->copylist(p, zl(funcs), zl(&node->funcs));
  p->copylist(p, zl(parms), zl(&node->parms));
  node->key[0] = &node->funcs;
  node->key[1] = &node->parms;
  node->deriv = *d;
  const uint64_t n = d->entries.count;
  node->flagbytes = n > 0 ? static_cast<uint8_t*>(omballoc(8 * n, c.m)) : nullptr;
  for (uint64_t k = 0; k < n && node->flagbytes != nullptr; ++k)
    std::memcpy(node->flagbytes + 8 * k, d->entries.items[k]->flags, 8);
  tree->insert(&tree->rec, node);
  return d;
}

// ---------------------------------------------------------------------------
// General likelihood set-up
// ---------------------------------------------------------------------------

int32_t fitliksetup(OmbThreadCtx* ctx, FitSymList* parms) {
  OmbModel* model = ctx->model;
  auto* prog = static_cast<ZvProgram*>(ctx->model->program);
  auto* msgs = static_cast<ZvMessages*>(model->msgs);
  auto* pool = static_cast<ZvPool*>(ctx->pool);
  ctx->likrec = nullptr;
  if (prog == nullptr) return 1;

  // ---- the objective: the one symbol whose name begins with "like"
  FitSymList found{};
  prog->collectprefix(prog, reinterpret_cast<ZvSymList*>(&found), "like", 4);
  ZvSymbol* objective = nullptr;
  uint32_t count = 0;
  for (uint32_t k = 0; k < found.count; ++k) {
    ZvSymbol* s = found.items[k];
    if (s->cls != kSymVariable) continue;
    objective = s;
    ++count;
  }
  if (found.items != nullptr) prog->freelist(prog, reinterpret_cast<ZvSymList*>(&found));
  if (count != 1) {
    if (count > 1)
      ombmsg(msgs, kZvLevelError, kFitMsgLikMany);
    else
      ombmsg(msgs, kZvLevelError, kFitMsgNotAvailable, "likelihood objective (no \"like\" variable)");
    ombseterror(model->runopts);
    return 1;
  }

  // ---- its derivatives with respect to the parameters
  auto* rec = static_cast<FitLikRec*>(ombpoolalloc(pool, sizeof(FitLikRec), model));
  if (rec == nullptr) return 1;
  rec->objective = objective;
  FitSymList* funcs = static_cast<FitSymList*>(ombpoolalloc(pool, sizeof(FitSymList), model));
  if (funcs == nullptr) return 1;
  prog->initlist(prog, reinterpret_cast<ZvSymList*>(funcs), 1);
  prog->append(prog, reinterpret_cast<ZvSymList*>(funcs), objective);
  FitPattern* d = fitderivstruct(ctx, funcs, parms);
  prog->freelist(prog, reinterpret_cast<ZvSymList*>(funcs));
  if (d == nullptr || ombtesterror(model->runopts) != 0) return 1;
  rec->pattern = d;
  const int32_t n = static_cast<int32_t>(d->entries.count);
  rec->nentries = n;
  rec->derivs = static_cast<ZvSymbol**>(ombpoolalloc(pool, sizeof(ZvSymbol*) * uint64_t(std::max(n, 1)), model));
  rec->parms = static_cast<ZvSymbol**>(ombpoolalloc(pool, sizeof(ZvSymbol*) * uint64_t(std::max(n, 1)), model));
  rec->parmpos = static_cast<int32_t*>(ombpoolalloc(pool, sizeof(int32_t) * uint64_t(std::max(n, 1)), model));
  if (rec->derivs == nullptr || rec->parms == nullptr || rec->parmpos == nullptr) return 1;
  for (int32_t k = 0; k < n; ++k) {
    rec->derivs[k] = d->entries.items[k];
    const uint32_t col = d->colindex[k];
    rec->parms[k] = col < d->cols.count ? d->cols.items[col] : nullptr;
    rec->parmpos[k] = -1;
  }
  ctx->likrec = rec;
  return 0;
}

bool fitlikuses(const OmbThreadCtx* ctx, const ZvSymbol* parm) {
  const auto* rec = static_cast<const FitLikRec*>(ctx->likrec);
  if (rec == nullptr || parm == nullptr) return false;
  for (int32_t k = 0; k < rec->nentries; ++k)
    if (rec->parms[k] == parm) return true;
  return false;
}

void fitlikpositions(OmbThreadCtx* ctx) {
  auto* rec = static_cast<FitLikRec*>(ctx->likrec);
  if (rec == nullptr) return;
  const FitSymList& parms = ctx->problems[kProbMain].parms;
  for (int32_t k = 0; k < rec->nentries; ++k) {
    rec->parmpos[k] = -1;
    for (uint32_t i = 0; i < parms.count; ++i)
      if (parms.items[i] == rec->parms[k]) rec->parmpos[k] = static_cast<int32_t>(i);
  }
}

void fitlikfree(OmbThreadCtx* ctx, std::set<void*>* freed) {
  auto* rec = static_cast<FitLikRec*>(ctx->likrec);
  ZvProgram* prog = ctx->model != nullptr ? static_cast<ZvProgram*>(ctx->model->program) : nullptr;
  if (rec == nullptr || rec->pattern == nullptr || prog == nullptr) return;
  // The pattern's lists are shared through the derivative cache by every
  // context: each array is freed once.
  for (FitSymList* l : {&rec->pattern->rows, &rec->pattern->cols, &rec->pattern->entries}) {
    if (l->items != nullptr && (freed == nullptr || freed->insert(l->items).second))
      prog->freelist(prog, reinterpret_cast<ZvSymList*>(l));
    *l = FitSymList{};
  }
  rec->pattern = nullptr;
}


namespace {

// Main equations whose derivative row is empty leave the lists.
void dropnoderiv(Ctx& c, const FitPattern* d, int32_t* nodep) {
  OmbThreadCtx* ctx = c.c;
  ZvProgram* p = c.p;
  FitProblem& mainp = ctx->problems[kProbMain];
  for (uint32_t e = 0; e < mainp.resfns.count;) {
    ZvSymbol* r = mainp.resfns.items[e];
    bool any = false;
    for (uint32_t k = 0; k < d->entries.count && !any; ++k)
      any = d->rowindex[k] < d->rows.count && d->rows.items[d->rowindex[k]] == r;
    ZvSymbol* x = mainp.vars.items[e];
    // an equation with a variance equation stays (its variance has parameters)
    const FitSymList& hl = ctx->problems[kProbVariance].vars;
    for (uint32_t k = 0; k < hl.count && !any; ++k)
      any = hl.items[k]->namelen == 2 + x->namelen && ombcasecmp(hl.items[k]->name + 2, x->name, x->namelen) == 0;
    if (any) {
      ++e;
      continue;
    }
    ombmsg(c.msgs(), 3, kFitMsgEqNoParm, x->name);
    c.warn();
    ++*nodep;
    if (c.o->methods[kFiml] != 0) p->append(p, zl(&ctx->fimldropped), x);
    removefrom(mainp.resfns, r);
    removefrom(mainp.vars, x);
  }
  if (ctx->fimldropped.count != 0) ctx->problems[kProbFiml].resfns = mainp.resfns;
}

// Symbols the program reads but never assigns.
void symbolchecks(Ctx& c) {
  ZvProgram* p = c.p;
  if (const auto* l = listof(c.r->modelsyms); l != nullptr)
    for (uint32_t k = 0; k < l->count; ++k)
      if ((l->items[k]->flags[0] & (kFlag25Read | kFlag25Assigned)) == 0) {
        ombmsg(c.msgs(), 3, kFitMsgSymUnread, l->items[k]->name);
        c.warn();
      }
  for (ZvSymbol* s = p->next(p, nullptr); s != nullptr; s = p->next(p, s)) {
    const uint8_t f = s->flags[0];
    if ((f & kFlag25Read) == 0 || (f & kFlag25Assigned) != 0) continue;
    const bool resid = hasprefix(s, "RESID.", 7), pred = hasprefix(s, "PRED.", 6);
    if (!resid && !pred) continue;
    ombmsg(c.msgs(), 3, resid ? kFitMsgResidUnread : kFitMsgPredUnread, s->name);
    c.warn();
  }
}

constexpr uint32_t kFitMsgEqInstParm = 0x863fcbd3u;   // warning: %hs parameter, %hs equation
constexpr uint32_t kFitMsgEqInstNoEq = 0x863fcbd1u;   // warning: %hs the statement's variable
constexpr uint32_t kFitMsgEqInstShared = 0x863fcbd2u; // note: %hs equation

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
        ombmsg(c.msgs(), 3, kFitMsgEqInstParm, s->name, st->eqvar != nullptr ? st->eqvar->name : "");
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
      ombmsg(c.msgs(), 2, kFitMsgEqInstShared, var->name);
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
      ombmsg(c.msgs(), 3, kFitMsgEqInstNoEq, st->eqvar != nullptr ? st->eqvar->name : "");
      c.warn();
    }
  ctx->totalinst = total;
}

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
        if ((s->flags[1] & kFlag26Exogenous) != 0) p->append(p, zl(&cache), s);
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
    ombmsg(c.msgs(), 4, 0x863fc9bbu);
    ombseterror(c.r);
    return;
  }
  auto isparm = [&](ZvSymbol* s) { return kindof(p, s) == kKindParm; };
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
        ombmsg(c.msgs(), 3, 0x863fc86bu, s->name);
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
        ombmsg(c.msgs(), 3, 0x863fc86cu, s->name);
        c.warn();
        s->flags[3] &= static_cast<uint8_t>(~kMark28Inst);
      }
    } else {
      ombmsg(c.msgs(), 3, 0x863fca0bu, s->name);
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
  const bool twostage = m[k2sls] || m[k3sls] || m[kIt2sls] || m[kIt3sls];
  const int64_t ninst = inst.count;
  if (twostage && ninst < ctx->maxeqparms) {
    ombmsg(c.msgs(), 3, kFitMsgFewInst, static_cast<int32_t>(ninst), ctx->maxeqparms);
    c.warn();
  } else if (twostage || !(m[kGmm] || m[kItgmm]) ||
             static_cast<int64_t>(mainp.parms.count) <= static_cast<int64_t>(mainp.resfns.count) * ninst) {
    for (uint32_t k = 0; k < inst.count;) {
      ZvSymbol* s = inst.items[k];
      if ((s->flags[0] & (kFlag25Assigned | kFlag25Listed)) == 0 && s->cls != kSymDerivative &&
          s->cls != kSymLiteral) {
        ombmsg(c.msgs(), 3, kFitMsgInstDropped, s->name);
        c.warn();
        removefrom(inst, s);
        continue;
      }
      ++k;
    }
  } else {
    ombmsg(c.msgs(), 4, 0x863fcaadu, static_cast<int32_t>(mainp.parms.count), static_cast<int32_t>(ninst),
           static_cast<int32_t>(mainp.resfns.count));
    ombseterror(c.r);
  }
  ctx->totalinst = static_cast<int64_t>(inst.count) * mainp.resfns.count;
  if (chain != nullptr && !c.failed()) eqinstassign(c);
}

}  // namespace

namespace {

// ===========================================================================
// Differential equations of the model
// ===========================================================================

// The context's ODE binding record: the one its first sub-task's work record
// points back to, or null.
OmbOdeModel* odeof(const OmbThreadCtx* ctx) {
  if (ctx->subcount < 1 || ctx->subtasks == nullptr) return nullptr;
  const auto* work = static_cast<const OmbOdeWork*>(ctx->subtasks[0].odework);
  return work != nullptr ? work->model : nullptr;
}

// Binds the differential equations for this context: sub-task i takes work
// record i, and each work record its sub-task's task record.
void odebindctx(const Ctx& c) {
  OmbThreadCtx* ctx = c.c;
  OmbOdeModel* ode = ombodebind(c.m, static_cast<ZvPool*>(ctx->pool));
  if (ode == nullptr) return;
  for (int32_t i = 0; i < ctx->subcount && i < ode->nslots; ++i) {
    OmbSubTask& sub = ctx->subtasks[i];
    sub.odework = &ode->work[i];
    if (c.m->tasks != nullptr) ode->work[i].task = &c.m->tasks[sub.taskid];
  }
}

// The integrated variables are not the equations' own: every equation
// variable is marked, the states and derivatives are not, and the program is
// told (mode 28).
void odemarks(const Ctx& c) {
  OmbOdeModel* ode = odeof(c.c);
  if (ode == nullptr) return;
  const FitSymList& vars = c.c->problems[kProbMain].vars;
  for (uint32_t k = 0; k < vars.count; ++k) vars.items[k]->flags[3] |= kMark28State;
  for (const ZvSymList* l : {&ode->Y, &ode->D})
    for (uint32_t k = 0; k < l->count; ++k) l->items[k]->flags[3] &= static_cast<uint8_t>(~kMark28State);
  c.p->mode(c.p, 28);
}

// The sensitivity tables: from the program's differential-equation symbols,
// or, with random effects or second derivatives from the program, from the
// estimation problem's own derivative structures.
void odederivsctx(const Ctx& c) {
  OmbOdeModel* ode = odeof(c.c);
  if (ode == nullptr) return;
  if (c.c->rfx == nullptr && c.o->derivmethod != 1)
    ombodederivs(c.m, static_cast<ZvPool*>(c.c->pool), nullptr, 1, ode);
  else
    ombodederivsfit(c.c);
}

// The address of task k's ODE value vector (element 1), where the program
// keeps the integrated sensitivities; null for a task without ODE work.
uint8_t* odevector(OmbModel* model, int64_t k) {
  const OmbSubTask* sub = ombsubtask(model, k);
  return reinterpret_cast<uint8_t*>(sub != nullptr ? ombodevalues(sub->odework) : nullptr);
}

// Bindings, solver objects and integrator settings; the estimation's own
// tolerance and iteration limits.
void odestatectx(const Ctx& c) {
  OmbOdeModel* ode = odeof(c.c);
  // bindings of symbols kept in the value vector resolve against it
  if (ode != nullptr) ombsetprogvalues(odevector);
  ombodestate(c.m, ode, 0);
  if (ode == nullptr || ode->D.count == 0) return;
  ode->odetol = kOdeFitTol;
  ode->limit1 = c.o->maxiter;
  ode->limit2 = c.o->maxsubit;
  for (int32_t w = 0; w < ode->nslots; ++w) {
    OmbOdeWork& wk = ode->work[w];
    wk.optword = c.r->odeworkopt;
    const int32_t limit = c.o->maxsubit;
    std::memcpy(&wk.block[8], &limit, sizeof limit);
  }
}

// ---------------------------------------------------------------------------
// Variance equations (H.)
// ---------------------------------------------------------------------------

// Whether structure d has an entry in the row of function f.
bool hasentries(const FitPattern* d, const ZvSymbol* f) {
  for (uint32_t k = 0; k < d->entries.count; ++k)
    if (d->rowindex[k] < d->rows.count && d->rows.items[d->rowindex[k]] == f) return true;
  return false;
}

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
      ombmsg(c.msgs(), 4, kFitMsgHNoResid, h->name);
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
void nresidfuncs(Ctx& c, FitSymList* funcs, bool residuals = true) {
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
      ombmsg(c.msgs(), 4, kFitMsgHNoResid, h->name);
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
      ombmsg(c.msgs(), 4, kFitMsgNotInErrorModel, vars.items[e]->name);
      ombseterror(c.r);
      return false;
    }
  }
  return true;
}

// Variance word of equation e of the variance-model problem on a sub-task.
void** varianceword(OmbSubTask* sub, int64_t e) {
  FitEqWork* w = sub->slots[kProbVariance].eqwork;
  return w != nullptr ? reinterpret_cast<void**>(&w[e].variance) : nullptr;
}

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
    if (ctx->likelihood == 0 && ctx->rfx == nullptr && (m[kOls] || m[k2sls] || m[k3sls] || m[kSur] || m[kItols] || m[kIt2sls] ||
                                 m[kIt3sls] || m[kItsur])) {
      ombmsg(c.msgs(), 3, kFitMsgVarParmsDropped);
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

void setupctx(OmbThreadCtx* ctx) {
  Ctx c(ctx);
  OmbRunOptions* r = c.r;
  OmbMethodOptions* o = c.o;
  ZvProgram* p = c.p;
  FitProblem& mainp = ctx->problems[kProbMain];
  FitProblem& full = ctx->problems[kProbFull];

  // ---- allocation, option defaults, likelihood record, method default
  if (!allocate(c)) {
    rfxsetup(ctx);
    return;
  }
  fitoptdefaults(ctx);
  if (ctx->outwriter != nullptr && r->outpred == 0 && r->outactual == 0) r->outresid = 1;
  likelihood(c);
  const bool outv = c.m->datadescs != nullptr &&
                    (c.m->datadescs[kDescOutV] != nullptr || c.m->datadescs[kDescVData] != nullptr);
  fitmethoddefault(ctx, outv);
  odebindctx(c);
  rfxsetup(ctx);
  if (c.failed() || p == nullptr) {
    if (p == nullptr) ombseterror(r);
    return;
  }

  // ---- variance equations, equations, parameters
  hlist(c);
  if (c.failed()) return;
  int32_t depcount = 0, nodep = 0;
  equations(c, &depcount, &nodep);
  odemarks(c);
  {
    // H. symbols that name no equation are not variance equations
    FitSymList& h = ctx->problems[kProbVariance].vars;
    for (uint32_t k = 0; k < h.count;)
      if (h.items[k]->scratch12 < 0)
        removefrom(h, h.items[k]);
      else
        ++k;
  }
  if (c.failed()) return;
  if (mainp.resfns.count == 0) {
    ombmsg(c.msgs(), 4, kFitMsgNoEquation);
    ombseterror(r);
    return;
  }
  if (o->ndraw != 0) {
    if (ctx->problems[kProbVariance].vars.count != 0) {
      ombmsg(c.msgs(), 3, kFitMsgNdrawH);
      ctx->problems[kProbVariance].vars.count = 0;
    }
    if (o->methods[kFiml] != 0) {
      ombmsg(c.msgs(), 3, kFitMsgNdrawFiml);
      o->methods[kFiml] = 0;
    }
  }
  if (depcount > 0 || ctx->likelihood != 0) fitfindparms(ctx);
  if (c.failed()) return;

  // ---- MSE. symbols of this context
  fitsetupmse(ctx);
  if (mainp.parms.count == 0) {
    ombmsg(c.msgs(), 4, kFitMsgNoParm);
    ombseterror(r);
  }
  if (c.failed()) return;

  // ---- problem lists and the derivative request
  // A general likelihood sets the variance equations aside: they are
  // variance values of the main equations, not equations of their own.
  const bool general = ctx->likelihood != 0 && ctx->likrecord == 0;
  FitProblem& vm = ctx->problems[kProbVariance];
  FitSymList likextras{};
  if (general) {
    likextras = vm.vars;
    vm.vars = FitSymList{};
  }
  bool heqs = vm.vars.count != 0;
  ctx->problems[kProbFiml].resfns = mainp.resfns;
  // Without variance equations the full problem is the main one: its lists
  // share the main lists' arrays (the work arrays make it a copy).
  full.resfns = mainp.resfns;
  full.parms = mainp.parms;
  full.vars = mainp.vars;
  FitSymList gmmh{};
  // The moment list of the variance equations is the set-up's own: freed on
  // every way out, early returns included.
  struct ListRelease {
    ZvProgram* p;
    FitSymList* list;
    ~ListRelease() {
      if (list->items != nullptr) p->freelist(p, zl(list));
    }
  } gmmhrelease{p, &gmmh};
  FitPattern* d = nullptr;
  if (heqs) {
    // The structure covers the main residuals, the moments of the variance
    // equations and the variance equations themselves; every problem takes
    // its own rows of it.
    if (!hmoments(c, &gmmh)) return;
    // With a distribution of the errors the NRESID. variables that the
    // likelihood pass reads come between the moments and the variances.
    FitSymList nresid{};
    if (ctx->likrecord != 0) nresidfuncs(c, &nresid, false);
    FitSymList funcs{};
    p->initlist(p, zl(&funcs), int64_t{mainp.resfns.count} + gmmh.count + nresid.count + vm.vars.count);
    for (const FitSymList* l : std::initializer_list<const FitSymList*>{&mainp.resfns, &gmmh, &nresid, &vm.vars})
      for (uint32_t k = 0; k < l->count; ++k) p->append(p, zl(&funcs), l->items[k]);
    if (nresid.items != nullptr) p->freelist(p, zl(&nresid));
    d = fitderivstruct(ctx, &funcs, &mainp.parms);
    p->freelist(p, zl(&funcs));
    if (c.failed() || d == nullptr) return;
    if (ctx->likelihood == 0 && weighbyvariances(c, d, &gmmh)) {
      if (c.failed()) return;
      // The structure again, over the weighted residuals and the variance
      // equations left; without any left the fit has no variance model.
      heqs = vm.vars.count != 0;
      if (heqs) {
        p->initlist(p, zl(&funcs), int64_t{mainp.resfns.count} + gmmh.count + vm.vars.count);
        for (const FitSymList* l : std::initializer_list<const FitSymList*>{&mainp.resfns, &gmmh, &vm.vars})
          for (uint32_t k = 0; k < l->count; ++k) p->append(p, zl(&funcs), l->items[k]);
        d = fitderivstruct(ctx, &funcs, &mainp.parms);
        p->freelist(p, zl(&funcs));
      } else {
        full.resfns = mainp.resfns;
        d = fitderivstruct(ctx, &full.resfns, &full.parms);
      }
      if (c.failed() || d == nullptr) return;
    }
  } else if (ctx->likrecord != 0) {
    // A distribution of the errors: the structure covers the residuals and
    // the NRESID. variables the likelihood pass reads.
    FitSymList funcs{};
    nresidfuncs(c, &funcs);
    d = fitderivstruct(ctx, &funcs, &full.parms);
    p->freelist(p, zl(&funcs));
  } else {
    d = fitderivstruct(ctx, &full.resfns, &full.parms);
  }
  if (c.failed() || d == nullptr) return;
  full.derivstruct = d;
  mainp.derivstruct = d;  // kept with the main problem, which the full one becomes a copy of
  // Second derivatives from the program serve the least-squares and
  // instrumental stages (OLS, SUR, 2SLS, 3SLS, GMM and their iterated forms,
  // also those that give FIML or a distribution of the errors their starting
  // values).  FIML takes its Hessian by its own method letter and a
  // likelihood stage from the optimizer's differences of the gradient: for
  // them the option changes nothing.
  bool secondderivs = o->derivmethod == 1 && ctx->rfx == nullptr && !general;
  if (secondderivs && heqs) {
    // With variance equations the mean runs of the alternating stages take
    // them (their residuals and derivatives scaled by the modelled
    // variances), and GMM those of the variance equations' moments too; the
    // variance runs keep their own Hessian, and FIML with variance equations
    // its own method.
    if (o->methods[kFiml] != 0) secondderivs = false;
  }
  if (!general) dropnoderiv(c, d, &nodep);
  if (general && fitliksetup(ctx, &full.parms) != 0) return;
  full.resfns = mainp.resfns;
  full.vars = mainp.vars;
  if (mainp.resfns.count == 0) {
    ombmsg(c.msgs(), 4, kFitMsgNoEquation);
    ombseterror(r);
    return;
  }
  if (heqs) hproblemlists(c, gmmh);
  if (c.failed()) return;
  // ---- second derivatives from the program
  if (secondderivs && fitsecondderivs(ctx, d, &full.parms) == 0) return;
  // the random-effects stage's derivatives in its effects and parameters
  rfxderivindex(ctx);
  if (c.failed()) return;
  symbolchecks(c);
  odederivsctx(c);

  // ---- FIML Jacobian, statement records
  if (o->methods[kFiml] != 0 || ctx->likrecord != 0)
    fitjacsetup(ctx, d, 1);
  else if (o->diagjac != 0)
    fitjacsetup(ctx, d, 0);
  if (c.failed()) return;
  if (o->diagjac != 0) fitjacdiag(ctx);
  if (c.failed()) return;
  fststmtrecords(ctx);
  {
    // One row-count word per constraint row the optimizer may hold: the
    // RESTRICT and BOUNDS rows, the semidefinite restriction of random
    // effects, the rows of the largest TEST (a pushed sub-problem) and the
    // extra row the options ask for.
    int32_t restrictrows = 0, boundrows = 0, testrows = 0;
    fststmtrowcounts(r, &restrictrows, &boundrows, &testrows);
    const int64_t rows = int64_t{restrictrows} + boundrows + (rfxrestrictpsd(ctx) == 1 ? 1 : 0) + testrows +
                         (o->extraconrow != 0 ? 1 : 0);
    ctx->constrrows = nullptr;
    if (rows > 0)
      ctx->constrrows = static_cast<int32_t*>(
          ombpoolalloc(static_cast<ZvPool*>(ctx->pool), sizeof(int32_t) * static_cast<uint64_t>(rows), c.m));
    // The built-in optimizer and the optimization service take the RESTRICT
    // set and the BOUNDS; the unconstrained service cannot, and a fit that
    // ignored them would pass for a restricted one.
    if (boundrows > 0 && o->optimizer == 2) notavailable(c, "BOUNDS constraints with this optimizer");
    if (restrictrows > 0 && o->optimizer == 2) notavailable(c, "RESTRICT constraints with this optimizer");
  }
  if (c.failed()) return;

  // ---- problems
  if (const auto* grid = listof(o->gridparms); grid != nullptr)
    for (uint32_t k = 0; k < grid->count; ++k) grid->items[k]->flags[3] |= kMark28Done;
  ctx->gridproduct = 1;
  ctx->maxeqparms = 0;
  int32_t maxprivate = 0;
  double maxweight = 0.0;
  if (!heqs) full.vars = mainp.vars;
  fitsetupproblem(ctx, kProbMain, d, 1, 1, &maxprivate, &maxweight);
  if (c.failed()) return;
  if (general) fitlikpositions(ctx);
  if (heqs) {
    hproblems(c, d, &maxprivate, &maxweight);
    if (c.failed()) return;
  }
  if (o->methods[kFiml] != 0 || ctx->likrecord != 0) {
    FitProblem& fiml = ctx->problems[kProbFiml];
    ctx->gridproduct = 1;
    // the FIML problem's own copies of the main lists, in the context's pool
    auto poolcopy = [&](const FitSymList& from, FitSymList* to) {
      *to = FitSymList{};
      if (from.count == 0) return;
      to->items = static_cast<ZvSymbol**>(ombpoolalloc(static_cast<ZvPool*>(ctx->pool), 8 * uint64_t{from.count}, c.m));
      if (to->items == nullptr) return;
      std::memcpy(to->items, from.items, 8 * uint64_t{from.count});
      to->count = from.count;
      to->capacity = from.count;
    };
    poolcopy(mainp.resfns, &fiml.resfns);
    poolcopy(mainp.vars, &fiml.vars);
    // with variance equations the likelihood also takes the variances' parameters
    poolcopy(heqs ? full.parms : mainp.parms, &fiml.parms);
    int32_t mp = 0;
    double mw = 0.0;
    fitsetupproblem(ctx, kProbFiml, d, 1, 0, &mp, &mw);
    if (c.failed()) return;
  }

  // ---- weight, checks, unlisted variables
  fitsetupweight(ctx);
  if (!c.failed()) {
    if (countof(r->parmlist) != 0) fitcheckmissingparms(ctx, kKindParm, kFitMsgMissingParmText);
    if (countof(r->misschecklist) != 0) fitcheckmissing(ctx, kKindChecked, kFitMsgMissingVarText);
    if (nodep > 0 && fitlistseqs(c)) {
      ombmsg(c.msgs(), 2, kFitMsgNoParmEqs, nodep);
      ++r->notecount;
    }
  }
  fitcheckunlisted(ctx);
  if (c.failed()) return;

  // ---- instruments, degrees of freedom, lead-in
  if (ctx->instrumental != 0) instruments(c);
  if (c.failed()) return;
  fitsetupdf(ctx, maxprivate, maxweight);

  // ---- work arrays of the passes
  int32_t counter = 0;
  fitworkarrays(ctx, &counter, general ? &likextras : nullptr);
  if (likextras.items != nullptr) p->freelist(p, zl(&likextras));
  if (c.failed()) return;
  if (ctx->likrecord != 0 && !errormodelnames(c)) return;
  if (ctx->likrecord != 0) {
    // With variance equations the likelihood takes their values and their
    // derivatives with respect to the parameters: the structure of the H
    // rows alone.
    FitPattern* h = nullptr;
    if (heqs) {
      h = fitderivstruct(ctx, &vm.resfns, &full.parms);
      if (c.failed() || h == nullptr) return;
      vm.derivstruct = h;  // its lists are freed with the context's lists
    }
    fstnresidvars(ctx, d, h);
    if (c.failed()) return;
    if (ctx->mvt == nullptr) {
      // every equation needs its NRESID. variable for the likelihood pass
      notavailable(c, "error distribution without NRESID. variables of the equations");
      return;
    }
    fitnresidbind(ctx, h);
    if (c.failed()) return;
  }
  if (o->methods[kFiml] != 0) {
    // With variance equations the FIML likelihood takes their derivatives
    // with respect to the parameters: the structure of the H rows alone.
    FitPattern* h = nullptr;
    if (heqs) {
      h = fitderivstruct(ctx, &vm.resfns, &full.parms);
      if (c.failed()) return;
      vm.derivstruct = h;  // its lists are freed with the context's lists
    }
    fitfimlarrays(ctx, h);
  }
  odestatectx(c);
  fitaccumarrays(ctx);
  if (c.failed()) return;

  // ---- simulated-moments draws
  if (o->ndraw == 0) {
    ctx->ndraws = ctx->ncovdraws = 1;
  } else {
    ctx->ndraws = o->ndrawcount < 1 ? 10 : o->ndrawcount;
    ctx->ncovdraws = o->covdraws < 1 ? 20 : o->covdraws;
    const int64_t ndraw = std::max(ctx->ndraws, ctx->ncovdraws);
    const int64_t ncol = std::max<int64_t>(mainp.ncols - mainp.ninst, 0);
    ctx->leadcount = static_cast<int32_t>(ncol);
    ctx->leadoffset = mainp.ninst;
    for (int32_t s = 0; s < ctx->subcount; ++s) {
      OmbSubTask& sub = ctx->subtasks[s];
      if (r->queryg != 0)
        sub.draws = static_cast<double*>(ombpoolalloc(static_cast<ZvPool*>(ctx->pool), 8 * static_cast<uint64_t>(ndraw), c.m));
      if (ncol > 0)
        sub.leaddraws = static_cast<double*>(ombpoolalloc(static_cast<ZvPool*>(ctx->pool), 8 * static_cast<uint64_t>(ncol), c.m));
    }
  }
}

}  // namespace

void fitfreelists(OmbThreadCtx* ctx, std::set<void*>* freed) {
  if (ctx->model == nullptr) return;  // a context the run never set up
  auto* p = static_cast<ZvProgram*>(ctx->model->program);
  if (p == nullptr) return;
  std::set<void*> local;
  std::set<void*>& done = freed != nullptr ? *freed : local;
  auto release = [&](FitSymList* l) {
    if (l->items != nullptr && done.insert(l->items).second) p->freelist(p, zl(l));
    *l = FitSymList{};
  };
  FitProblem& mainp = ctx->problems[kProbMain];
  for (int slot : {kProbMain, kProbVariance}) {
    auto* d = static_cast<FitPattern*>(ctx->problems[slot].derivstruct);
    if (d == nullptr || (slot != kProbMain && d == mainp.derivstruct)) continue;
    release(&d->rows);
    release(&d->cols);
    release(&d->entries);
  }
  for (int slot : {kProbFull, kProbMain, kProbVariance}) {
    FitProblem& pr = ctx->problems[slot];
    if (slot == kProbFull) {
      // shares the main lists' arrays: forget them, the main problem frees
      // them; with variance equations the lists are its own
      if (pr.resfns.items == mainp.resfns.items) pr.resfns = FitSymList{};
      if (pr.vars.items == mainp.vars.items) pr.vars = FitSymList{};
      if (pr.parms.items == mainp.parms.items) pr.parms = FitSymList{};
    }
    release(&pr.parms);
    release(&pr.resfns);
    release(&pr.vars);
  }
  // The order-2 structure of the program's second derivatives.
  if (auto* t2 = static_cast<RfxPattern2*>(ctx->deriv2struct); t2 != nullptr) {
    for (ZvSymList* l : {&t2->rows, &t2->first, &t2->second, &t2->entries}) {
      if (l->items != nullptr && done.insert(l->items).second) p->freelist(p, l);
      *l = ZvSymList{};
    }
  }
  release(&ctx->mselist);
  release(&ctx->instlist);
  release(&ctx->fimldropped);
  fitlikfree(ctx, &done);
  ombodefree(ctx->model, odeof(ctx));
}

void fitsetupctx(OmbThreadCtx* ctx) {
  setupctx(ctx);
  // the optimizer method table is made whether or not the set-up failed
  fitoptnew(ctx);
}

}  // namespace omb
