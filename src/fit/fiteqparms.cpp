// Estimation set-up, equations and parameters: an equation joins the main
// problem's lists with its residual symbol, and the parameters the equations
// depend on are found and marked.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fit/fitsetupsteps.h"
#include "omb_options.h"

namespace omb {

using namespace setup;

// Joins equation x to the main problem through its residual symbol. The checks run in order:
// residual found, residual usable, not yet joined. After them x is appended, set aside for FIML,
// or counted in nodep. It runs before fitfindparms, which tests parameters against the resfns list
// filled here.
void fitaddeq(OmbThreadCtx* ctx, ZvSymbol* x, int32_t* depcount, int32_t* nodep) {
  Ctx c(ctx);
  ZvProgram* p = c.p;
  static const char* const kPrefixes[] = {"RESID.", "EQ.", "ERROR."};
  ZvSymbol* r = nullptr;
  size_t plen = 0;
  // The prefixes are tried in order and the first hit wins, so a RESID. symbol hides an EQ. or
  // ERROR. symbol of the same variable.
  for (const char* pre : kPrefixes) {
    r = p->findprefixed(p, pre, static_cast<int64_t>(std::strlen(pre)), x->name, x->namelen, 0);
    if (r != nullptr) {
      plen = std::strlen(pre);
      break;
    }
  }
  if (r == nullptr) {
    if (fitlistseqs(c)) ombmsg(c.msgs(), kZvLevelError, kFitMsgNoResid, x->name);
    ombseterror(c.r);
    return;
  }
  // the variable takes the spelling of its residual's name
  if (r->namelen == plen + x->namelen) std::memcpy(x->name, r->name + plen, x->namelen);
  // 0 means the residual is usable and 1 means an error without a message, used when the equations
  // are not listed; other values are message numbers. The first failing test decides, so a
  // residual that is not a variable is never reported as not numeric.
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
    if (msg != 1) ombmsg(c.msgs(), kZvLevelError, msg, r->name);
    ombseterror(c.r);
    return;
  }
  // The mark on the residual makes joining idempotent: an equation given twice leaves both the
  // lists and depcount as they were.
  if ((r->flags[3] & kMark28Taken) != 0) return;

  FitProblem& mainp = ctx->problems[kProbMain];
  FitSymList& hlist = ctx->problems[kProbVariance].vars;
  ZvSymbol* h = nullptr;
  // A variance symbol matches when its name is x's name behind two leading characters, compared
  // without case. Its scratch12 receives the index x will have once appended, so this must run
  // before the append below; fitfimlobjective later reads scratch12 as an equation index.
  for (uint32_t k = 0; k < hlist.count; ++k) {
    ZvSymbol* s = hlist.items[k];
    if (s->namelen == 2 + x->namelen && ombcasecmp(s->name + 2, x->name, x->namelen) == 0) {
      h = s;
      h->scratch12 = static_cast<int32_t>(mainp.vars.count);
    }
  }
  // Uses are counted, not distinct parameters: if the residual depends on two parameters and the
  // variance symbol on one of the same two, count is 3.
  int32_t count = 0;
  const auto* run = listof(c.r->parmlist);
  for (uint32_t k = 0; run != nullptr && k < run->count; ++k) {
    count += dependson(p, r, run->items[k]) ? 1 : 0;
    if (h != nullptr) count += dependson(p, h, run->items[k]) ? 1 : 0;
  }
  *depcount += count;
  // With a likelihood an equation is kept even when it uses no parameter. vars and resfns are
  // appended together so that one index addresses both the variable and its residual.
  if (count > 0 || ctx->likelihood != 0) {
    p->append(p, zl(&mainp.vars), x);
    p->append(p, zl(&mainp.resfns), r);
    r->flags[3] |= kMark28Taken;
    return;
  }
  // Under FIML an equation without parameters is remembered in its own list and does not add to
  // nodep.
  if (c.o->methods[kMethodFiml] != 0) {
    p->append(p, zl(&ctx->fimldropped), x);
    return;
  }
  if (fitlistseqs(c)) {
    ombmsg(c.msgs(), kZvLevelWarning, kFitMsgEqNoParm, x->name);
    c.warn();
  }
  ++*nodep;
}

// Marks s as estimated and returns 1 only when the mark is new. A symbol already marked, or one
// the program assigns, gives 0 without raising the error flag; a wrong class or type raises it.
int32_t fitmarkparm(OmbThreadCtx* ctx, ZvSymbol* s) {
  Ctx c(ctx);
  if (s->cls != kSymVariable) {
    ombmsg(c.msgs(), kZvLevelError, kFitMsgParmNotVar, s->name);
    ombseterror(c.r);
    return 0;
  }
  if (!numeric(s)) {
    ombmsg(c.msgs(), kZvLevelError, kFitMsgParmNotNum, s->name);
    ombseterror(c.r);
    return 0;
  }
  if ((s->flags[3] & kMark28Taken) != 0) return 0;
  if ((s->flags[0] & kFlag25Assigned) != 0) {
    ombmsg(c.msgs(), kZvLevelWarning, kFitMsgParmAssigned, s->name);
    c.warn();
    return 0;
  }
  s->flags[3] |= kMark28Taken;
  return 1;
}

// Builds the main problem's parameter list, from the FIT statement if it names parameters and
// otherwise from the run's parameters in use. The list is then trimmed and reordered: held
// parameters leave, variance-only ones move to the end, and those given a value by a pair leave.
// kMark28Taken is set and cleared along with membership.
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
        ombmsg(c.msgs(), kZvLevelError, s->cls != kSymVariable ? kFitMsgParmNotVar : kFitMsgParmNotNum, s->name);
        ombseterror(c.r);
        continue;
      }
      // A parameter named twice is taken once, because the first pass over it set the mark.
      if ((s->flags[3] & kMark28Taken) != 0) continue;
      // An assigned parameter named explicitly only draws a warning and stays a candidate, whereas
      // fitmarkparm refuses it on the automatic path.
      if ((s->flags[0] & kFlag25Assigned) != 0) {
        ombmsg(c.msgs(), kZvLevelWarning, kFitMsgParmAssigned, s->name);
        c.warn();
      }
      // Only without a likelihood is an unused parameter an error here; with one it is accepted
      // untested.
      if (ctx->likelihood == 0 && !usedbyany(s)) {
        ombmsg(c.msgs(), kZvLevelError, kFitMsgParmNotUsed, s->name);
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
      // The call stands left of the || on purpose: with taken first, short-circuiting would stop
      // marking after the first parameter taken.
      if (usedbyany(s)) taken = fitmarkparm(ctx, s) != 0 || taken;
    }
    // The first loop only marks; the list is built from the marks afterwards, and not at all once
    // an error has been raised.
    if (taken && !c.failed()) {
      p->initlist(p, zl(&mainp.parms), run->count);
      for (uint32_t k = 0; k < run->count; ++k)
        if ((run->items[k]->flags[3] & kMark28Taken) != 0) p->append(p, zl(&mainp.parms), run->items[k]);
    }
  }
  // usedbyany reads likes by reference, so it must not be called below this point.
  if (likes.items != nullptr) p->freelist(p, zl(&likes));
  // ---- parameters held out of the estimation
  if (const auto* held = listof(c.o->heldparms); held != nullptr) {
    for (uint32_t k = 0; k < held->count; ++k) {
      ZvSymbol* s = held->items[k];
      if (kindof(p, s) != kKindParm) {
        ombmsg(c.msgs(), kZvLevelError, kFitMsgHeldNotParm, s->name);
        continue;
      }
      if (contains(mainp.parms, s)) {
        removefrom(mainp.parms, s);
        // The mark goes with the list entry, so that a set mark does not outlive the parameter's
        // removal.
        s->flags[3] &= static_cast<uint8_t>(~kMark28Taken);
      }
    }
  }
  // ---- with variance equations, parameters of the variance model only go last
  if (hlist.count != 0) {
    // A stable partition: with parameters a, b, c where no residual uses b, the order becomes a,
    // c, b. The count is unchanged, so the result is copied back over the same items.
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
    // Testing k + 1 ignores a last symbol without a partner: of a, b, c only the pair (a, b) is
    // read.
    for (uint32_t k = 0; k + 1 < pairs->count; k += 2) {
      ZvSymbol* first = pairs->items[k];
      ZvSymbol* second = pairs->items[k + 1];
      // The second symbol must be a parameter or a literal to supply a value; otherwise first
      // stays in the list and a message is given.
      if (kindof(p, second) == kKindParm || second->cls == kSymLiteral) {
        if (contains(mainp.parms, first)) {
          removefrom(mainp.parms, first);
          first->flags[3] &= static_cast<uint8_t>(~kMark28Taken);
        }
      } else {
        ombmsg(c.msgs(), kZvLevelError, kFitMsgPairSecond, second->name);
      }
    }
  }
}

}  // namespace omb
