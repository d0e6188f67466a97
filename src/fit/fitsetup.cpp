// Per-thread estimation set-up: one thread context becomes a ready
// estimation problem (pool, sub-tasks, accumulators, option defaults,
// equations, parameters, special symbols, derivative structure, problems,
// weight, checks, instruments, degrees of freedom, work arrays).  This file
// holds the driver of the set-up and its first steps; the other steps have
// files of their own (see fitsetupsteps.h).
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <set>

#include "fit/fitsetupsteps.h"
#include "frame/model.h"
#include "omb_options.h"

namespace omb {

using namespace setup;

namespace {

void notavailable(const Ctx& c, const char* what) {
  ombmsg(c.msgs(), kZvLevelError, kFitMsgNotAvailable, what);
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
    for (int k : {kMethodOls, kMethod2sls, kMethod3sls, kMethodSur, kMethodItols, kMethodIt2sls, kMethodIt3sls, kMethodItsur, kMethodGmm, kMethodItgmm, kMethodFiml}) c.o->methods[k] = 0;
  }
  if (kind != 0 && kind != 1 && kind != 4) {
    ombmsg(c.msgs(), kZvLevelError, kFitMsgLikKind, static_cast<char*>(rec) + 36);
    ombseterror(c.r);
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
    // A differential equation's state is fitted when the FIT names it: its
    // data often give only the start of each series.
    if (hasprefix(r, "RESID.", 7) && p->findprefixed(p, "DERT.", 5, xname, xlen, 0) != nullptr) continue;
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

// The state the set-up carries from step to step.  The moment list of the
// variance equations is the set-up's own: freed on every way out, early
// returns included.
struct SetupRun {
  Ctx c;
  FitProblem& mainp;
  FitProblem& full;
  FitProblem& vm;
  int32_t depcount = 0;
  int32_t nodep = 0;
  bool general = false;  // a general likelihood
  bool heqs = false;     // the fit has variance equations
  FitSymList likextras{};
  FitSymList gmmh{};
  FitPattern* d = nullptr;
  bool secondderivs = false;
  int32_t maxprivate = 0;
  double maxweight = 0.0;

  explicit SetupRun(OmbThreadCtx* ctx)
      : c(ctx), mainp(ctx->problems[kProbMain]), full(ctx->problems[kProbFull]),
        vm(ctx->problems[kProbVariance]) {}
  SetupRun(const SetupRun&) = delete;
  SetupRun& operator=(const SetupRun&) = delete;
  ~SetupRun() {
    if (gmmh.items != nullptr) c.p->freelist(c.p, zl(&gmmh));
  }
};

// Allocation, option defaults, likelihood record, method default.  False:
// the set-up ends.
bool setupbegin(SetupRun& s) {
  Ctx& c = s.c;
  OmbThreadCtx* ctx = c.c;
  OmbRunOptions* r = c.r;
  ZvProgram* p = c.p;
  if (!allocate(c)) {
    rfxsetup(ctx);
    return false;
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
    return false;
  }
  return true;
}

// Variance equations, equations, parameters and the MSE. symbols.  False:
// the set-up ends.
bool setupequations(SetupRun& s) {
  Ctx& c = s.c;
  OmbThreadCtx* ctx = c.c;
  OmbRunOptions* r = c.r;
  OmbMethodOptions* o = c.o;
  hlist(c);
  if (c.failed()) return false;
  equations(c, &s.depcount, &s.nodep);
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
  if (c.failed()) return false;
  if (s.mainp.resfns.count == 0) {
    ombmsg(c.msgs(), kZvLevelError, kFitMsgNoEquation);
    ombseterror(r);
    return false;
  }
  if (o->ndraw != 0) {
    if (ctx->problems[kProbVariance].vars.count != 0) {
      ombmsg(c.msgs(), kZvLevelWarning, kFitMsgNdrawH);
      ctx->problems[kProbVariance].vars.count = 0;
    }
    if (o->methods[kMethodFiml] != 0) {
      ombmsg(c.msgs(), kZvLevelWarning, kFitMsgNdrawFiml);
      o->methods[kMethodFiml] = 0;
    }
  }
  if (s.depcount > 0 || ctx->likelihood != 0) fitfindparms(ctx);
  if (c.failed()) return false;

  // MSE. symbols of this context
  fitsetupmse(ctx);
  if (s.mainp.parms.count == 0) {
    ombmsg(c.msgs(), kZvLevelError, kFitMsgNoParm);
    ombseterror(r);
  }
  return !c.failed();
}

// The problem lists and the derivative structure.  False: the set-up ends.
bool setupstructure(SetupRun& s) {
  Ctx& c = s.c;
  OmbThreadCtx* ctx = c.c;
  ZvProgram* p = c.p;
  FitProblem& mainp = s.mainp;
  FitProblem& full = s.full;
  FitProblem& vm = s.vm;
  // A general likelihood sets the variance equations aside: they are
  // variance values of the main equations, not equations of their own.
  s.general = ctx->likelihood != 0 && ctx->likrecord == 0;
  if (s.general) {
    s.likextras = vm.vars;
    vm.vars = FitSymList{};
  }
  s.heqs = vm.vars.count != 0;
  ctx->problems[kProbFiml].resfns = mainp.resfns;
  // Without variance equations the full problem is the main one: its lists
  // share the main lists' arrays (the work arrays make it a copy).
  full.resfns = mainp.resfns;
  full.parms = mainp.parms;
  full.vars = mainp.vars;
  FitSymList& gmmh = s.gmmh;
  FitPattern* d = nullptr;
  if (s.heqs) {
    // The structure covers the main residuals, the moments of the variance
    // equations and the variance equations themselves; every problem takes
    // its own rows of it.
    if (!hmoments(c, &gmmh)) return false;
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
    if (c.failed() || d == nullptr) return false;
    if (ctx->likelihood == 0 && weighbyvariances(c, d, &gmmh)) {
      if (c.failed()) return false;
      // The structure again, over the weighted residuals and the variance
      // equations left; without any left the fit has no variance model.
      s.heqs = vm.vars.count != 0;
      if (s.heqs) {
        p->initlist(p, zl(&funcs), int64_t{mainp.resfns.count} + gmmh.count + vm.vars.count);
        for (const FitSymList* l : std::initializer_list<const FitSymList*>{&mainp.resfns, &gmmh, &vm.vars})
          for (uint32_t k = 0; k < l->count; ++k) p->append(p, zl(&funcs), l->items[k]);
        d = fitderivstruct(ctx, &funcs, &mainp.parms);
        p->freelist(p, zl(&funcs));
      } else {
        full.resfns = mainp.resfns;
        d = fitderivstruct(ctx, &full.resfns, &full.parms);
      }
      if (c.failed() || d == nullptr) return false;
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
  if (c.failed() || d == nullptr) return false;
  s.d = d;
  full.derivstruct = d;
  mainp.derivstruct = d;  // kept with the main problem, which the full one becomes a copy of
  return true;
}

// Equations without derivatives leave, the general likelihood's set-up, the
// problem lists, and the second derivatives from the program.  False: the
// set-up ends.
bool setupderivs(SetupRun& s) {
  Ctx& c = s.c;
  OmbThreadCtx* ctx = c.c;
  OmbRunOptions* r = c.r;
  OmbMethodOptions* o = c.o;
  FitProblem& mainp = s.mainp;
  FitProblem& full = s.full;
  FitPattern* d = s.d;
  // Second derivatives from the program serve the least-squares and
  // instrumental stages (OLS, SUR, 2SLS, 3SLS, GMM and their iterated forms,
  // also those that give FIML or a distribution of the errors their starting
  // values).  FIML takes its Hessian by its own method letter and a
  // likelihood stage from the optimizer's differences of the gradient: for
  // them the option changes nothing.
  s.secondderivs = o->derivmethod == 1 && ctx->rfx == nullptr && !s.general;
  if (s.secondderivs && s.heqs) {
    // With variance equations the mean runs of the alternating stages take
    // them (their residuals and derivatives scaled by the modelled
    // variances), and GMM those of the variance equations' moments too; the
    // variance runs keep their own Hessian, and FIML with variance equations
    // its own method.
    if (o->methods[kMethodFiml] != 0) s.secondderivs = false;
  }
  if (!s.general) dropnoderiv(c, d, &s.nodep);
  if (s.general && fitliksetup(ctx, &full.parms) != 0) return false;
  full.resfns = mainp.resfns;
  full.vars = mainp.vars;
  if (mainp.resfns.count == 0) {
    ombmsg(c.msgs(), kZvLevelError, kFitMsgNoEquation);
    ombseterror(r);
    return false;
  }
  if (s.heqs) hproblemlists(c, s.gmmh);
  if (c.failed()) return false;
  // second derivatives from the program
  if (s.secondderivs && fitsecondderivs(ctx, d, &full.parms) == 0) return false;
  // the random-effects stage's derivatives in its effects and parameters
  rfxderivindex(ctx);
  if (c.failed()) return false;
  symbolchecks(c);
  odederivsctx(c);
  return true;
}

// FIML Jacobian, statement records and the constraint rows.  False: the
// set-up ends.
bool setupconstraints(SetupRun& s) {
  Ctx& c = s.c;
  OmbThreadCtx* ctx = c.c;
  OmbRunOptions* r = c.r;
  OmbMethodOptions* o = c.o;
  FitPattern* d = s.d;
  if (o->methods[kMethodFiml] != 0 || ctx->likrecord != 0)
    fitjacsetup(ctx, d, 1);
  else if (o->diagjac != 0)
    fitjacsetup(ctx, d, 0);
  if (c.failed()) return false;
  if (o->diagjac != 0) fitjacdiag(ctx);
  if (c.failed()) return false;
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
    if ((boundrows > 0 || restrictrows > 0) && o->optimizer == kOptQuem) {
      ombmsg(c.msgs(), kZvLevelError, kFitMsgQuemConstraints, restrictrows > 0 ? "RESTRICT" : "BOUNDS");
      ombseterror(c.r);
    }
  }
  return !c.failed();
}

// The problems: main, variance model and full, FIML.  False: the set-up
// ends.
bool setupproblems(SetupRun& s) {
  Ctx& c = s.c;
  OmbThreadCtx* ctx = c.c;
  OmbMethodOptions* o = c.o;
  FitProblem& mainp = s.mainp;
  FitProblem& full = s.full;
  FitPattern* d = s.d;
  if (const auto* grid = listof(o->gridparms); grid != nullptr)
    for (uint32_t k = 0; k < grid->count; ++k) grid->items[k]->flags[3] |= kMark28Done;
  ctx->gridproduct = 1;
  ctx->maxeqparms = 0;
  s.maxprivate = 0;
  s.maxweight = 0.0;
  if (!s.heqs) full.vars = mainp.vars;
  fitsetupproblem(ctx, kProbMain, d, 1, 1, &s.maxprivate, &s.maxweight);
  if (c.failed()) return false;
  if (s.general) fitlikpositions(ctx);
  if (s.heqs) {
    hproblems(c, d, &s.maxprivate, &s.maxweight);
    if (c.failed()) return false;
  }
  if (o->methods[kMethodFiml] != 0 || ctx->likrecord != 0) {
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
    poolcopy(s.heqs ? full.parms : mainp.parms, &fiml.parms);
    int32_t mp = 0;
    double mw = 0.0;
    fitsetupproblem(ctx, kProbFiml, d, 1, 0, &mp, &mw);
    if (c.failed()) return false;
  }
  return true;
}

// Weight, checks, unlisted variables, instruments, degrees of freedom and
// lead-in.  False: the set-up ends.
bool setupchecks(SetupRun& s) {
  Ctx& c = s.c;
  OmbThreadCtx* ctx = c.c;
  OmbRunOptions* r = c.r;
  fststmtdropunestimated(ctx, s.heqs ? 1 : 0);
  fitsetupweight(ctx);
  if (!c.failed()) {
    if (countof(r->parmlist) != 0) fitcheckmissingparms(ctx, kKindParm, kFitMsgMissingParmText);
    if (countof(r->misschecklist) != 0) fitcheckmissing(ctx, kKindChecked, kFitMsgMissingVarText);
    if (s.nodep > 0 && fitlistseqs(c)) {
      ombmsg(c.msgs(), kZvLevelNote, kFitMsgNoParmEqs, s.nodep);
      ++r->notecount;
    }
  }
  fitcheckunlisted(ctx);
  if (c.failed()) return false;
  identitychecks(c);

  // instruments, degrees of freedom, lead-in
  if (ctx->instrumental != 0) instruments(c);
  if (c.failed()) return false;
  fitsetupdf(ctx, s.maxprivate, s.maxweight);
  return true;
}

// Work arrays of the passes, of the likelihood and of FIML.  False: the
// set-up ends.
bool setuparrays(SetupRun& s) {
  Ctx& c = s.c;
  OmbThreadCtx* ctx = c.c;
  OmbMethodOptions* o = c.o;
  ZvProgram* p = c.p;
  FitProblem& full = s.full;
  FitProblem& vm = s.vm;
  int32_t counter = 0;
  fitworkarrays(ctx, &counter, s.general ? &s.likextras : nullptr);
  if (s.likextras.items != nullptr) p->freelist(p, zl(&s.likextras));
  if (c.failed()) return false;
  if (ctx->likrecord != 0 && !errormodelnames(c)) return false;
  if (ctx->likrecord != 0) {
    // With variance equations the likelihood takes their values and their
    // derivatives with respect to the parameters: the structure of the H
    // rows alone.
    FitPattern* h = nullptr;
    if (s.heqs) {
      h = fitderivstruct(ctx, &vm.resfns, &full.parms);
      if (c.failed() || h == nullptr) return false;
      vm.derivstruct = h;  // its lists are freed with the context's lists
    }
    fstnresidvars(ctx, s.d, h);
    if (c.failed()) return false;
    if (ctx->mvt == nullptr) {
      // every equation needs its NRESID. variable for the likelihood pass
      notavailable(c, "error distribution without NRESID. variables of the equations");
      return false;
    }
    fitnresidbind(ctx, h);
    if (c.failed()) return false;
  }
  if (o->methods[kMethodFiml] != 0) {
    // With variance equations the FIML likelihood takes their derivatives
    // with respect to the parameters: the structure of the H rows alone.
    FitPattern* h = nullptr;
    if (s.heqs) {
      h = fitderivstruct(ctx, &vm.resfns, &full.parms);
      if (c.failed()) return false;
      vm.derivstruct = h;  // its lists are freed with the context's lists
    }
    fitfimlarrays(ctx, h);
  }
  odestatectx(c);
  fitaccumarrays(ctx);
  return !c.failed();
}

// Simulated-moments draws.
void setupdraws(SetupRun& s) {
  Ctx& c = s.c;
  OmbThreadCtx* ctx = c.c;
  OmbRunOptions* r = c.r;
  OmbMethodOptions* o = c.o;
  FitProblem& mainp = s.mainp;
  if (o->ndraw == 0) {
    ctx->ndraws = ctx->ncovdraws = 1;
  } else {
    ctx->ndraws = o->ndrawcount < 1 ? 10 : o->ndrawcount;
    ctx->ncovdraws = o->covdraws < 1 ? 20 : o->covdraws;
    const int64_t ndraw = std::max(ctx->ndraws, ctx->ncovdraws);
    const int64_t ncol = std::max<int64_t>(mainp.ncols - mainp.ninst, 0);
    ctx->leadcount = static_cast<int32_t>(ncol);
    ctx->leadoffset = mainp.ninst;
    for (int32_t sub_index = 0; sub_index < ctx->subcount; ++sub_index) {
      OmbSubTask& sub = ctx->subtasks[sub_index];
      if (r->queryg != 0)
        sub.draws = static_cast<double*>(ombpoolalloc(static_cast<ZvPool*>(ctx->pool), 8 * static_cast<uint64_t>(ndraw), c.m));
      if (ncol > 0)
        sub.leaddraws = static_cast<double*>(ombpoolalloc(static_cast<ZvPool*>(ctx->pool), 8 * static_cast<uint64_t>(ncol), c.m));
    }
  }
}

// One thread context becomes a ready estimation problem, step by step; a
// step that fails (reported) ends the set-up.
void setupctx(OmbThreadCtx* ctx) {
  SetupRun s(ctx);
  if (!setupbegin(s)) return;
  if (!setupequations(s)) return;
  if (!setupstructure(s)) return;
  if (!setupderivs(s)) return;
  if (!setupconstraints(s)) return;
  if (!setupproblems(s)) return;
  if (!setupchecks(s)) return;
  if (!setuparrays(s)) return;
  setupdraws(s);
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
  ctx->model->runsvc->odefree(ctx->model, odeof(ctx));
}

void fitsetupctx(OmbThreadCtx* ctx) {
  fitoptcalls(ctx);
  setupctx(ctx);
  // the optimizer method table is made whether or not the set-up failed
  fitoptnew(ctx);
}

}  // namespace omb
