// The estimation stage: one method of a BY group's method sequence, from the
// start values through the optimizer's iterations to the covariance of the
// estimates, the diagnostics and the stage's tables and data sets.  The
// stage tells the sequencer how it went only through the context's converged
// flag and the run's stop word.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "dla/dla.h"
#include "fit/fitstage.h"
#include "fit/fitstagedeps.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_model.h"
#include "omb_options.h"
#include "omb_stmt.h"
#include "opt/opt.h"

namespace omb {

namespace {

// Method names in the order of the final-stage test, 8 characters each.
constexpr const char* kMethodNames[12] = {"Liklhood", "FIML    ", "ITGMM   ", "GMM     ", "IT3SLS  ", "3SLS    ",
                                          "IT2SLS  ", "2SLS    ", "ITSUR   ", "SUR     ", "ITOLS   ", "OLS     "};
// Request bytes (index into the method options' method bytes) of names 1 .. 11.
constexpr int kRequestIndex[12] = {-1, 14, 13, 12, 10, 4, 9, 2, 11, 6, 8, 0};
constexpr char kVardefN[8] = {'N', ' ', ' ', ' ', ' ', ' ', ' ', '\0'};
// Why the built-in optimizer stopped short of its criterion (notes, %hs the
// stage name).
constexpr uint32_t kMsgStepFailure = kOptMsgStepFailure;
constexpr uint32_t kMsgNoDirection = 0x863fcf6bu;
constexpr uint32_t kMsgUnderflow = kOptMsgUnderflow;
constexpr uint32_t kMsgIterLimit = 0x863fc839u;
// Gauss steps asked for, Marquardt steps taken after a failed one (a note).
constexpr uint32_t kMsgMarquardtSteps = 0x863fcf6cu;
// A BOUNDS relation of a mean and a variance parameter that the runs of an
// alternating stage do not take (a note: the two names, the stage name).
constexpr uint32_t kMsgRelationDropped = 0x863fcf7au;

struct Stage {
  OmbThreadCtx* ctx;
  OmbModel* model;
  OmbRunOptions* run;
  OmbMethodOptions* mo;
  void** data;  // the model's data descriptions
};

void* dataword(const Stage& st, int index) { return st.data != nullptr ? st.data[index] : nullptr; }

bool finalstage(const Stage& st, const char* name) {
  const char* ref = nullptr;
  if (st.ctx->likelihood != 0) {
    ref = kMethodNames[0];
  } else {
    for (int i = 1; i < 12 && ref == nullptr; ++i)
      if (st.mo->methods[kRequestIndex[i]] != 0) ref = kMethodNames[i];
  }
  if (ref == nullptr) return false;
  const size_t len = std::min<size_t>(std::strlen(name), 8);
  return std::memcmp(name, ref, len) == 0;
}

// Start values into the parameters' values and every sub-task's entries.
void givestarts(OmbThreadCtx* ctx, FitProblem& prob, int32_t slotindex) {
  for (uint32_t k = 0; k < prob.parms.count; ++k) {
    const FitParmRec& rec = prob.parmrecs[k];
    if (rec.valueaddr != nullptr) *rec.valueaddr = rec.start;
    for (int32_t s = 0; s < ctx->subcount; ++s) {
      FitParmSlot* slots = ctx->subtasks[s].slots[slotindex].parms;
      if (slots == nullptr) continue;
      // The optimizer starts from the kept value: without it, a group would
      // start where the context's previous group ended.
      slots[k].kept = rec.start;
      if (slots[k].addr != nullptr) *slots[k].addr = rec.start;
    }
  }
}

// Makes problem slot `slot` current on the context and every sub-task.
int32_t makecurrent(OmbThreadCtx* ctx, int32_t slot) {
  int32_t kept = kProbMain;
  for (int32_t i = 0; i < 6; ++i)
    if (ctx->curproblem == &ctx->problems[i]) kept = i;
  ctx->curproblem = &ctx->problems[slot];
  for (int32_t s = 0; s < ctx->subcount; ++s) ctx->subtasks[s].curslot = &ctx->subtasks[s].slots[slot];
  return kept;
}

// The run's message counters are shared by every thread context.
void countwarning(OmbRunOptions* run) { std::atomic_ref<int32_t>(run->warncount).fetch_add(1, std::memory_order_relaxed); }
void countnote(OmbRunOptions* run) { std::atomic_ref<int32_t>(run->notecount).fetch_add(1, std::memory_order_relaxed); }

void warn(const Stage& st, uint32_t number) {
  ombmsg(st.model->msgs, kZvLevelWarning, number);
  countwarning(st.run);
}

void vmatdraws(OmbThreadCtx* ctx, void (*pass)(OmbThreadCtx*)) {
  const bool exchange = ctx->model->methodopts->ndraw != 0;
  const int32_t kept = ctx->ndraws;
  if (exchange) ctx->ndraws = ctx->ncovdraws;
  pass(ctx);
  if (exchange) ctx->ndraws = kept;
}

// The stage's stop request is its context's own: another context's stop
// changes none of this stage's decisions.
void setstop(OmbThreadCtx* ctx) { ombctxstop(ctx); }
bool stopped(const OmbThreadCtx* ctx) { return ombctxstopped(ctx) != 0; }
// A word of the option records that every thread context may read and
// write: the sandwich option, which a stage may reduce.
double sandwich(OmbMethodOptions* mo) {
  return std::atomic_ref<double>(mo->hccme).load(std::memory_order_relaxed);
}

// A stage that did not converge under the built-in optimizer says why its
// last run stopped, beside the error that it did not converge (the iteration
// limit unless the convergence status has said so already; an objective
// that underflowed where the estimates would otherwise have converged).
void stopnote(const Stage& st, const char* name, bool limitnoted) {
  const OmbThreadCtx* ctx = st.ctx;
  if (st.mo->optimizer != kOptBuiltin || ctx->opt == nullptr || ctx->opt->record == nullptr) return;
  const auto* core = static_cast<const OptCore*>(ctx->opt->record);
  uint32_t number = 0;
  if (core->status == kOptStepFailure) number = kMsgStepFailure;
  else if (core->status == kOptNoProgress) number = kMsgNoDirection;
  else if (core->status == kOptUnderflow) number = kMsgUnderflow;
  else if (core->status == kOptIterationLimit && !limitnoted) number = kMsgIterLimit;
  else return;
  ombmsg(st.model->msgs, kZvLevelNote, number, name);
  countnote(st.run);
}

// A stage that asked for Gauss steps and went on with Marquardt steps after
// one of them failed says so: the method it names is not the one asked for.
void stepsnote(const Stage& st, const char* name) {
  const OmbThreadCtx* ctx = st.ctx;
  if (st.mo->optimizer != kOptBuiltin || ctx->opt == nullptr || ctx->opt->record == nullptr) return;
  const auto* core = static_cast<const OptCore*>(ctx->opt->record);
  if (st.mo->optmethod != 'G' || core->method != 'M') return;
  ombmsg(st.model->msgs, kZvLevelNote, kMsgMarquardtSteps, name);
  countnote(st.run);
}

size_t sbytes(const OmbThreadCtx* ctx) {
  const int64_t e = fitcurproblem(ctx) != nullptr ? fitcurproblem(ctx)->resfns.count : 0;
  return size_t(ombscount(ctx, e)) * sizeof(double);
}

// The state one stage carries from step to step: its arguments, the flags
// its first steps decide, and the copy of S the covariance steps keep.
struct StageRun {
  Stage st;
  uint32_t code;
  uint32_t single;
  uint32_t iterated;
  const char* name;
  uint32_t print;
  int64_t nb = 0;
  int32_t m1 = 0;
  uint8_t keep = 0;
  bool own = false;
  bool first = true;
  bool final = false;
  int32_t ncons = 0;
  FitProblem* vm = nullptr;
  int32_t alt = 0;
  bool twostep = false;
  char vardefkept[8] = {};
  bool limit = false;
  bool out = false;
  bool failed = false;  // an error was reported inside the loop (a singular S)
  FitThreadAcc* b0 = nullptr;
  FitProblem* cur = nullptr;
  std::vector<double> skept;

  StageRun(OmbThreadCtx* context, uint32_t code_, uint32_t single_, uint32_t iterated_, const char* name_,
           uint32_t print_)
      : st{context, context->model, context->model->runopts, context->model->methodopts,
           context->model->datadescs},
        code(code_), single(single_), iterated(iterated_), name(name_), print(print_) {}

  OmbThreadCtx* ctx() const { return st.ctx; }
  OmbRunOptions* run() const { return st.run; }
  OmbMethodOptions* mo() const { return st.mo; }
  // Keeps the context's S, and puts the kept copy back.
  void keeps() { skept.assign(st.ctx->s, st.ctx->s + sbytes(st.ctx) / sizeof(double)); }
  void puts() {
    if (!skept.empty()) std::copy(skept.begin(), skept.end(), st.ctx->s);
  }
};

// Preliminaries: the final-stage test, the pass functions and the
// optimizer's binding.
void stagebegin(StageRun& sr) {
  OmbThreadCtx* ctx = sr.ctx();
  sr.nb = ombnblocks(sr.st.model);
  sr.m1 = fitoptmethod(ctx);
  ctx->noprint = sr.run()->noprint;
  sr.keep = sr.run()->noprint;
  sr.own = sr.mo()->stageouter != 0;
  sr.first = true;
  sr.final = finalstage(sr.st, sr.name);
  ombsettaskfns(ctx, sr.code);
  if (sr.code != kFitCodeRfx) fitpassinstall(ctx);
  fitoptbind(ctx);
  sr.ncons = fitoptncons(ctx);
  if (sr.ncons != 0) fitoptflags(ctx);
}

// A BOUNDS relation between a parameter of the mean equations and one of the
// variance model: their names, mean first; false when there is none.
bool meanvariancebound(const OmbThreadCtx* ctx, const char** mean, const char** variance) {
  const auto in = [](const FitProblem& p, const ZvSymbol* s) {
    return s != nullptr && p.parms.items != nullptr &&
           std::find(p.parms.items, p.parms.items + p.parms.count, s) != p.parms.items + p.parms.count;
  };
  const FitProblem& m = ctx->problems[kProbMain];
  const FitProblem& v = ctx->problems[kProbVariance];
  for (auto* node = static_cast<const OmbBoundsNode*>(ctx->model->runopts->boundshead); node != nullptr;
       node = node->next)
    for (int strict = 0; strict < 2; ++strict) {
      const ZvSymList& left = strict != 0 ? node->leftst : node->leftns;
      const ZvSymList& right = strict != 0 ? node->rightst : node->rightns;
      for (uint32_t j = 0; j < std::min(left.count, right.count); ++j) {
        const ZvSymbol* a = left.items[j];
        const ZvSymbol* b = right.items[j];
        if (in(v, a) && in(m, b)) std::swap(a, b);
        if (in(m, a) && in(v, b)) {
          *mean = a->name;
          *variance = b->name;
          return true;
        }
      }
    }
  return false;
}

// The stage's flags: restriction weights, the two-step solve of a model with
// variance equations, the leverage covariance.  False: the stage ends.
bool stageflags(StageRun& sr) {
  OmbThreadCtx* ctx = sr.ctx();
  const int64_t nparmsall = int64_t(ctx->problems[kProbFull].parms.count) + ctx->problems[kProbVariance].parms.count +
                            ctx->problems[kProbMain].parms.count + 1;
  for (int64_t b = 0; b < sr.nb; ++b) {
    ctx->accs[b].depnote = 1;
    if (ctx->accs[b].restrweights == nullptr)
      ctx->accs[b].restrweights = static_cast<double*>(
          ombpoolalloc(static_cast<ZvPool*>(ctx->pool), uint64_t(nparmsall) * sizeof(double), sr.st.model));
  }
  ctx->sestimated = 0;
  ctx->vareqs = 0;
  sr.vm = &ctx->problems[kProbVariance];
  sr.alt = 0;
  sr.twostep = false;
  if (sr.vm->parms.count != 0 && ctx->gmm == 0 && sr.code != kFitCodeFiml && sr.code != kFitCodeLik) {
    sr.alt = 2;
    sr.twostep = true;
    ctx->lastiter = 0;
    // The mean equations are solved with their residuals scaled by the
    // modelled variances at the variance parameters of the last run.
    ctx->vareqs = 1;
    // The built-in optimizer keeps a bound relating a mean parameter to a
    // variance parameter in each run, the other side held at its current
    // value; the optimization service gives each run only the bounds on
    // its own parameters, so the relation holds in none of them.
    const char* mean = nullptr;
    const char* variance = nullptr;
    const bool dropped = sr.mo()->optimizer != kOptBuiltin && meanvariancebound(ctx, &mean, &variance);
    if (sr.ncons != 0 || dropped) {
      sr.print = 0;
      if (sr.final) {
        ombmsg(sr.st.model->msgs, kZvLevelError, kFitMsgAltConstraints, sr.name);
        setstop(ctx);
        return false;
      }
    }
    if (dropped) {
      ombmsg(sr.st.model->msgs, kZvLevelNote, kMsgRelationDropped, mean, variance, sr.name);
      countnote(sr.run());
    }
  }
  ctx->levcov = (sr.mo()->residgraphics != 0 || sandwich(sr.mo()) != 0.0) ? 1 : 0;
  if (sr.code >= 2 || ctx->gmm != 0 || sr.twostep) ctx->levcov = 0;
  return true;
}

// The group's starting value of parameter k of `p`: that of the reference
// list (the random-effects list or the full one), which the sequencer gave
// the group, ESTDATA='s values among them; `otherwise` for a parameter that
// list lacks.  The full problem's slots keep the values of their set-up,
// which comes before ESTDATA= is read.
double groupstartof(const OmbThreadCtx* ctx, const FitProblem& p, uint32_t k, double otherwise) {
  const FitProblem& ref = ctx->problems[ctx->rfx != nullptr ? kProbRfx : kProbFull];
  if (&ref == &p || p.parms.items == nullptr || ref.parms.items == nullptr || ref.parmrecs == nullptr) return otherwise;
  for (uint32_t j = 0; j < ref.parms.count; ++j)
    if (ref.parms.items[j] == p.parms.items[k]) return ref.parmrecs[j].start;
  return otherwise;
}

// Start values, after the grid search when one is asked for.  False: the
// stage ends.
bool stagestarts(StageRun& sr) {
  OmbThreadCtx* ctx = sr.ctx();
  OmbRunOptions* run = sr.run();
  if (ctx->startpending == 0) return true;
  FitProblem& cur = *fitcurproblem(ctx);
  int32_t curslot = kProbMain;
  for (int32_t i = 0; i < 6; ++i)
    if (&cur == &ctx->problems[i]) curslot = i;
  if (ctx->gridproduct > 1 || std::atomic_ref<int16_t>(sr.mo()->gridmaxiter).load(std::memory_order_relaxed) != 0) {
    givestarts(ctx, cur, curslot);
    fitgridsearch(ctx);
    if (ombtesterror(run) != 0) {
      setstop(ctx);
      return false;
    }
    if (stopped(ctx)) return false;
  }
  ctx->startpending = 0;
  givestarts(ctx, cur, curslot);
  if (curslot == kProbRfx) givestarts(ctx, ctx->problems[kProbRfxCov], kProbRfxCov);
  fstsestimate(ctx, 'i', ctx->s);
  if (ctx->scopy != nullptr && ctx->s != nullptr) std::memcpy(ctx->scopy, ctx->s, sbytes(ctx));
  if (sr.twostep || sr.vm->resfns.count != 0) {
    const int32_t back = makecurrent(ctx, kProbFull);
    const FitProblem& full = ctx->problems[kProbFull];
    // The full problem's slots still hold the set-up's values: its
    // parameters take the group's starting values first (those of the
    // reference list, which ESTDATA= gives after the set-up).
    for (int32_t s = 0; s < ctx->subcount; ++s) {
      FitParmSlot* slots = ctx->subtasks[s].curslot->parms;
      for (int32_t k = 0; slots != nullptr && k < full.nparms; ++k) {
        if (uint32_t(k) < full.parms.count) slots[k].kept = groupstartof(ctx, full, uint32_t(k), slots[k].kept);
        if (slots[k].addr != nullptr) *slots[k].addr = slots[k].kept;
      }
    }
    fitoptstart(ctx, full.parmmap, ctx->subtasks[0].curslot->parms, full.nparms);
    const int32_t feasible = fitoptfeasible(ctx);
    makecurrent(ctx, back);
    if (feasible == 0) {
      ombmsg(sr.st.model->msgs, kZvLevelError, kFitMsgInfeasible);
      // Nothing was estimated: the sequencer must not take the previous
      // stage's outcome for this one.
      ctx->converged = 0;
      return false;
    }
    const FitProblem& now = *fitcurproblem(ctx);
    fitoptstart(ctx, now.parmmap, ctx->subtasks[0].curslot->parms, now.nparms);
  }
  return true;
}

// VARDEF=, the stage's name, the stage reset and the output flag.  False:
// the stage ends.
bool stagereset(StageRun& sr) {
  OmbThreadCtx* ctx = sr.ctx();
  OmbRunOptions* run = sr.run();
  std::memcpy(sr.vardefkept, ctx->vardef, 8);
  if (sr.code >= kFitCodeFiml) std::memcpy(ctx->vardef, kVardefN, 8);
  std::memset(ctx->stagename, ' ', 16);
  std::memcpy(ctx->stagename, sr.name, std::min<size_t>(std::strlen(sr.name), 16));
  ctx->singleeq = static_cast<int32_t>(sr.single);
  ctx->iterated = static_cast<int32_t>(sr.iterated);
  fststagereset(ctx);
  fstsaveparms(ctx, ctx->scopy);
  ctx->converged = 0;
  if (ombtesterror(run) != 0) {
    // The S the stage starts from was refused (reported): nothing to solve.
    setstop(ctx);
    return false;
  }
  ctx->lastiter = sr.iterated == 0 ? 1 : 0;
  sr.limit = false;
  fitoptsetstart(ctx);
  sr.out = (sr.print != 0 || run->printall != 0) && sr.keep == 0;
  if (!sr.out) ctx->noprint = 1;
  return true;
}

// Gives the current problem's parameters the values v in every sub-task.
void putstagevalues(OmbThreadCtx* ctx, const std::vector<double>& v) {
  FitProblem* p = fitcurproblem(ctx);
  const int32_t n = std::min(p->nparms, static_cast<int32_t>(v.size()));
  for (int32_t s = 0; s < ctx->subcount; ++s) {
    FitSubProblem* slot = ctx->subtasks[s].curslot;
    for (int32_t i = 0; slot != nullptr && slot->parms != nullptr && i < n; ++i) {
      FitParmSlot& e = slot->parms[i];
      e.value = e.kept = v[static_cast<size_t>(i)];
      if (e.addr != nullptr) *e.addr = v[static_cast<size_t>(i)];
    }
  }
  for (int32_t i = 0; p->parmrecs != nullptr && i < n; ++i)
    if (p->parmrecs[i].valueaddr != nullptr) *p->parmrecs[i].valueaddr = v[static_cast<size_t>(i)];
}

// The V pass of GMM's weights.  GMM forms them at the 2SLS estimates; under
// MAXITER=0 the stage is evaluated at the given values, so the weights are
// formed at the 2SLS estimates kept for it and the given values put back:
// a restart from a GMM fit's own estimates weighs its moments as that fit did.
void gmmweightpass(StageRun& sr) {
  OmbThreadCtx* ctx = sr.ctx();
  const FitProblem* p = fitcurproblem(ctx);
  const bool atgiven = sr.mo()->maxiter == 0 && sr.iterated == 0 && ctx->savedparms != nullptr &&
                       p == &ctx->problems[kProbFull] && p->parmrecs != nullptr;
  std::vector<double> given;
  if (atgiven) {
    given.resize(static_cast<size_t>(p->nparms));
    for (int32_t i = 0; i < p->nparms; ++i) {
      const FitParmRec& rec = p->parmrecs[i];
      given[static_cast<size_t>(i)] = rec.valueaddr != nullptr ? *rec.valueaddr : rec.start;
    }
    putstagevalues(ctx, std::vector<double>(ctx->savedparms, ctx->savedparms + p->nparms));
  }
  vmatdraws(ctx, fitvmatpass);
  if (atgiven) putstagevalues(ctx, given);
}

// The GMM weight matrix the stage starts from.  False: the stage ends.
bool stagegmmstart(StageRun& sr) {
  OmbThreadCtx* ctx = sr.ctx();
  OmbMethodOptions* mo = sr.mo();
  if (ctx->gmm == 0) return true;
  // V is evaluated again at the estimates unless NOGENGMMV: by default only
  // ITGMM keeps its last weights, which its convergence makes V at its own
  // estimates.  The choice is the stage's own, so GMM gives the same standard
  // errors whether or not ITGMM follows it in the FIT.
  ctx->gmmreeval = 1;
  if (mo->reevalv[1] != 0 || sr.iterated != 0) ctx->gmmreeval = 0;
  if (mo->reevalv[0] != 0) ctx->gmmreeval = 1;
  for (int64_t b = 0; b < sr.nb; ++b)
    if (ctx->accs[b].vmat != nullptr) std::memset(ctx->accs[b].vmat, 0, ctx->gmmweightsize);
  if (dataword(sr.st, 4) != nullptr) {
    fstinstallvdata(ctx);
  } else {
    gmmweightpass(sr);
    // The divisor of V counts each equation's parameters less its share of
    // the restrictions active at the start, as the stage's results do: a
    // parameter fixed by a restriction is no more estimated here than in the
    // model with its value written in; nor is one whose derivative is zero
    // in every row used, which the first step dropped.
    fitparmsummary(ctx, ctx->accs[0].restrweights, ctx->constrrows,
                   static_cast<int32_t>(fitcurproblem(ctx)->parms.count), 0, 1);
    ombvardefscale(ctx);
    if (fstgmmvcheck(ctx) != 0) {
      // No weight matrix: nothing to estimate.
      ctx->noprint = sr.keep;
      setstop(ctx);
      return false;
    }
  }
  for (int64_t b = 0; b < sr.nb; ++b)
    if (ctx->accs[b].vcopy != nullptr && ctx->accs[0].vmat != nullptr)
      std::memcpy(ctx->accs[b].vcopy, ctx->accs[0].vmat, ctx->gmmweightsize);
  return true;
}

// The built-in optimizer judges a start that may take no step with the
// inequalities holding there with equality in its working set.  An iterated
// stage forms its S before that judgement, and S's divisor counts those
// parameters as fixed, as the S of the fit that converged on its bounds
// did: the working set is taken here, at the start as it stands, and the
// parameter summary formed from it.
void holdstartbounds(OmbThreadCtx* ctx) {
  if (ctx->model->methodopts->optimizer != kOptBuiltin || ctx->opt == nullptr || ctx->opt->record == nullptr) return;
  if (optholdstart(static_cast<OptCore*>(ctx->opt->record)) == 0) return;
  fitparmsummary(ctx, ctx->accs[0].restrweights, ctx->constrrows,
                 static_cast<int32_t>(fitcurproblem(ctx)->parms.count), 1, 0);
}

// The iteration loop.  False: the stage ends (no observations for its
// first solve).
bool stageiterate(StageRun& sr) {
  OmbThreadCtx* ctx = sr.ctx();
  OmbRunOptions* run = sr.run();
  OmbMethodOptions* mo = sr.mo();
  // Iterated stages under an outside service iterate here (the services
  // have no hook after each of their iterations).
  if (sr.iterated != 0 && mo->optimizer != kOptBuiltin && !sr.own) {
    ombmsg(sr.st.model->msgs, kZvLevelNote, kFitMsgOwnOuter, sr.name);
    countnote(run);
    sr.own = true;
  }

  // A stage that weights its residuals by an S (or a GMM V) of its own
  // starts from estimates that were found under another weighting: every
  // solve takes its first step before the optimizer's convergence measure,
  // still formed near the old minimum, may end it.
  const bool reweighted = sr.code <= kFitCodeInst && (sr.single == 0 || ctx->gmm != 0);
  int32_t iter = 0;
  sr.failed = false;
  // An iterated stage with MAXITER=0 takes no step: its S (and a GMM V) is
  // formed from the residuals of the given estimates, and they are
  // evaluated under it.  Estimates that converged under their own S are
  // found converged again.
  if (sr.iterated != 0 && sr.alt == 0 && mo->maxiter == 0) {
    if (fitobjective(ctx) == 0 && ombtesterror(run) == 0) {
      holdstartbounds(ctx);
      fitfinalcov(ctx);
    }
    if (ombtesterror(run) != 0) {
      ctx->converged = 0;
      sr.failed = true;
      return true;
    }
  }
  for (;;) {
    if (ctx->converged != 0 && ctx->lastiter != 0) break;
    // (A limit of 0 takes no step at all: the stage is evaluated where it
    // starts.)
    if (reweighted && fitoptlimit(ctx) != 0) fitoptfirststep(ctx);
    const int32_t r = fitoptsolve(ctx);
    if (r != 0) {
      ctx->converged = 0;
      if (ombtesterror(run) != 0) {
        sr.failed = true;
        break;
      }
      if (fstnobscheck(ctx) != 0 && ctx->iters == 0) {
        outstagelabel(ctx, sr.name);
        return false;
      }
      break;
    }
    ctx->converged = 1;
    if (mo->optimizer != kOptBuiltin && iter >= mo->outerlimit) {
      // The covariance of the equations never settled: the stage did not
      // converge, as under the built-in optimizer's own limit, and the
      // stages after it do not run.
      ombmsg(sr.st.model->msgs, kZvLevelWarning, kFitMsgOuterLimit, sr.name);
      countwarning(run);
      ctx->converged = 0;
      sr.limit = true;
      break;
    }
    bool covstep;  // go on to the covariance step (substep 5) or straight to 6
    if (sr.alt != 0) {
      void* current = ctx->curproblem;
      const int32_t back = makecurrent(ctx, kProbVariance);
      ctx->converged = 0;
      const int32_t r2 = fitoptrun(ctx, current);
      makecurrent(ctx, back);
      ctx->altrun = 1;
      fitobjective(ctx);
      if (r2 != 0) break;
      if (sr.iterated == 0) {
        if (--sr.alt == 0) ctx->lastiter = 1;
        covstep = false;
      } else {
        if (ctx->lastiter != 0) ctx->converged = 1;
        covstep = true;
      }
    } else {
      covstep = sr.iterated != 0;
    }
    if (covstep && (sr.own || sr.first)) {
      fitfinalcov(ctx);
      if (ombtesterror(run) != 0) {
        ctx->converged = 0;
        sr.failed = true;
        break;
      }
      ++iter;
      sr.first = false;
      if (!(ctx->converged != 0 && ctx->lastiter != 0)) fitoptnextiter(ctx);
    }
    if (!sr.own && sr.iterated != 0) fitoptsethook(ctx);
  }
  return true;
}

// FIML's covariance formed again at the estimates (the iterations' last
// matrix belongs to the point before the last step), also by the method of
// the iterations.
void fimlcovagain(OmbThreadCtx* ctx, const OmbMethodOptions* mo) {
  const bool again = ctx->problems[kProbVariance].resfns.count == 0;
  // A system with variance equations has its error correlations
  // concentrated out: the second derivatives of that likelihood are formed
  // by differences of its gradient.
  const bool system = !again && ctx->problems[kProbFiml].resfns.count > 1;
  ctx->fimlcovbusy = 1;
  if (ctx->converged == 0) {
    fitfimlobjective(ctx);
    fitfimlgradient(ctx);
  } else if (system) {
    fitfimlcovh(ctx);
  } else if (mo->fimlcov[0] != 0 && (again || mo->fimlhess != 'c')) {
    fitfimlcovc(ctx);
  } else if (mo->fimlcov[1] != 0 && (again || mo->fimlhess != 'g')) {
    fitfimlcovg(ctx);
  } else if (mo->fimlcov[2] != 0 && (again || mo->fimlhess != 'h')) {
    fitfimlcovh(ctx);
  } else if (!again) {
    // The matrix the iterations kept is no covariance of the estimates: the
    // built-in optimizer's secant updates (HESSIAN=CROSS) or one-sided
    // differences (HESSIAN=FDA) belong to the point before the last step and
    // to the path that led there, so that the same fit reached another way
    // (from other starting values, under a bound instead of the equality it
    // holds) had other standard errors in the fifth digit; an outside
    // service keeps none.  The likelihood's second derivatives are formed at
    // the estimates, as for a system.
    fitfimlcovh(ctx);
  }
  ctx->fimlcovbusy = 0;
}

// After the loop: the optimizer's end of stage, the convergence status and
// its notes, the covariance formed again, the statistics pass.  False: the
// stage ends.
bool stageafterloop(StageRun& sr) {
  OmbThreadCtx* ctx = sr.ctx();
  OmbRunOptions* run = sr.run();
  OmbMethodOptions* mo = sr.mo();
  if (sr.failed) {
    // The error said why the stage ends; its results are not reported.
    if (sr.m1 != 0) fitoptendstage(ctx);
    fitoptclearhook(ctx);
    ctx->noprint = sr.keep;
    setstop(ctx);
    return false;
  }
  fitoptcheckrestrict(ctx);
  if (sr.m1 != 0) {
    fitoptendstage(ctx);
    ctx->accs[0].objective = sr.code == kFitCodeRfx ? ctx->accs[0].rfxobjective : ctx->accs[0].gradnorm;
  }
  fitoptclearhook(ctx);
  const bool limitnoted = ctx->iters > fitoptlimit(ctx);
  outconvstatus(ctx, sr.name);
  if (ctx->converged == 0) stopnote(sr.st, sr.name, limitnoted);
  stepsnote(sr.st, sr.name);
  if (sr.code == kFitCodeFiml) {
    fimlcovagain(ctx, mo);
  } else if (sr.code == kFitCodeLik && ctx->converged != 0) {
    // The optimizer's matrix is a forward difference of the gradient with a
    // step near its rounding: formed again by central differences.
    fitlikcovh(ctx, ctx->likrecord != 0 ? kProbFiml : kProbMain);
  }
  {
    void* writer = ctx->outwriter;
    if (sr.print == 0) ctx->outwriter = nullptr;
    fitstatpass(sr.print, ctx);
    ctx->outwriter = writer;
  }
  if (ctx->converged == 0 || sr.limit || ombtesterror(run) != 0) setstop(ctx);
  if (ombtesterror(run) != 0) {
    ctx->noprint = sr.keep;
    return false;
  }
  return true;
}

// Results: the covariance of the estimates, the parameter summary and its
// degrees of freedom, the collinearity table and the final S.
void stageresults(StageRun& sr) {
  OmbThreadCtx* ctx = sr.ctx();
  OmbRunOptions* run = sr.run();
  OmbMethodOptions* mo = sr.mo();
  sr.b0 = &ctx->accs[0];
  FitThreadAcc& b0 = *sr.b0;
  if (sr.twostep && sr.iterated != 0) {
    // An iterated stage with variance equations ends on a variance run: the
    // optimizer's matrix is the variance model's.  The mean's is assembled
    // again from the cross-products at the estimates (the pass after the
    // variance run) and the last S, so that the mean parameters' covariance
    // is their own.
    if (run->eqinstchain != nullptr && sr.code == kFitCodeInst) fstcovparms(ctx);
    fstassemblegh(ctx);
    fitoptsetmat(ctx, b0.pmat);
  }
  fitoptactmat(ctx, static_cast<uint8_t>(sr.out || sr.print != 0));
  fitoptfactor(ctx);
  fitoptcovar(ctx);
  if (sr.code == kFitCodeFiml || sr.code == kFitCodeLik) std::memcpy(ctx->vardef, sr.vardefkept, 8);
  if (const double* p = fitoptmatrix(ctx); p != nullptr && b0.pmat != nullptr)
    std::memcpy(b0.pmat, p, size_t(std::min<int64_t>(fitoptmatsize(ctx), ctx->phsize)));
  sr.cur = fitcurproblem(ctx);
  FitProblem& cur = *sr.cur;
  const int32_t n = static_cast<int32_t>(cur.parms.count);
  fitparmsummary(ctx, b0.restrweights, ctx->constrrows, n, 0, 0);
  ombparmdf(ctx, sr.twostep ? sr.vm : nullptr, kParmDfFinal);
  // A two- or three-stage fit cannot estimate a parameter whose projected
  // derivative the instruments leave dependent on the others (too few
  // instruments, or regressors dependent over them): the run ends with an
  // error naming it rather than print its start value as an estimate.  A
  // parameter that depends on no other (its derivative is zero in every row
  // used) leaves nothing to identify: it is dropped as below.
  const bool instfit = sr.code == kFitCodeInst && ctx->gmm == 0;
  const auto unidentified = [&](int32_t i) {
    return instfit && b0.status[i] == '0' && !ombparmdetached(ctx, b0, cur.nparms, i);
  };
  bool failed = false;
  if (instfit && b0.status != nullptr && ombtesterror(run) == 0) {
    for (int32_t i = 0; i < n && i < cur.nparms; ++i)
      if (unidentified(i) && cur.parms.items != nullptr)
        ombmsg(sr.st.model->msgs, kZvLevelError, kFitMsgNotIdentified, cur.parms.items[i]->name, sr.name);
    for (int32_t i = 0; i < n && i < cur.nparms && !failed; ++i) failed = unidentified(i);
    if (failed) ombseterror(run);
  }
  // Any other fit that drops a parameter as linearly dependent on the others
  // (collinear regressors) holds it at its value and estimates the rest given
  // it: a printed stage names it, so that its row is not read as an estimate.
  if (!failed && b0.status != nullptr && sr.out && ctx->noprint == 0 && cur.parms.items != nullptr &&
      ombtesterror(run) == 0) {
    for (int32_t i = 0; i < n && i < cur.nparms; ++i)
      if (b0.status[i] == '0') {
        ombmsg(sr.st.model->msgs, kZvLevelWarning, kFitMsgParmDependent, cur.parms.items[i]->name, sr.name);
        countwarning(run);
      }
  }
  if ((mo->collin != 0 || (ctx->collinear != 0 && (ctx->converged == 0 || run->printall != 0) && cur.nparms < 21)) &&
      sr.out)
    outcollin(ctx, sr.name);
  fstsestimate(ctx, 'f', ctx->s);
}

// The covariance of the estimates under the stage's final S (under the
// inverse of S for the systems), for the tables.
void stagefinalcov(StageRun& sr) {
  OmbThreadCtx* ctx = sr.ctx();
  OmbRunOptions* run = sr.run();
  OmbMethodOptions* mo = sr.mo();
  if (mo->eqveclen != 0) warn(sr.st, kFitMsgExtraStats);
  ctx->sestimated = 1;
  if (sr.single == 0) {
    sr.keeps();
    fstsinverse(ctx, ctx->s, 0, 0);
    sr.puts();
  } else if (dataword(sr.st, 3) == nullptr && sr.code != kFitCodeRfx) {
    sr.keeps();
    fstsaveparms(ctx, sr.skept.data());
    fstsinverse(ctx, ctx->s, 1, mo->itall);
    if (sr.code != kFitCodeFiml) {
      if (run->eqinstchain != nullptr && sr.code == kFitCodeInst) fstcovparms(ctx);
      fstassemblegh(ctx);
      fitoptsetmat(ctx, sr.b0->pmat);
    }
    if (fitoptnrows(ctx) != 0) fitoptproject(ctx);
    fitoptfactor(ctx);
    fitoptcovar(ctx);
    sr.puts();
  }
}

// The leverage pass of the residual graphics (and of the sandwich
// covariance): S, its inverse and its root as the pass reads them.
void stageleverage(StageRun& sr, bool g) {
  OmbThreadCtx* ctx = sr.ctx();
  OmbRunOptions* run = sr.run();
  sr.keeps();
  // With instruments of each equation the pass projects with S = I in the
  // stage's kept copy; the copy is put back after it, for the TEST refits
  // that sweep with it.
  std::vector<double> savedkept;
  if (run->eqinstchain != nullptr && ctx->ssaved != nullptr && ctx->ssaved != ctx->s && ctx->ressize > 0)
    savedkept.assign(ctx->ssaved, ctx->ssaved + ctx->ressize / int64_t{sizeof(double)});
  if (sr.single == 0 && ctx->scopy != nullptr) std::memcpy(ctx->s, ctx->scopy, sbytes(ctx));
  if (fstsmatrix(sr.st.model) != nullptr && sr.iterated == 0) {
    fstsestimate(ctx, 'd', ctx->s);
  } else if (ctx->ssaved != nullptr && run->eqinstchain != nullptr) {
    // Only with per-equation instruments does the stage keep a copy of
    // S of its own; otherwise S is the stage's final one.
    std::memcpy(ctx->s, ctx->ssaved, sbytes(ctx));
  }
  fstsinverse(ctx, ctx->s, sr.single, 0);
  const int32_t neq = static_cast<int32_t>(sr.cur->resfns.count);
  if (ctx->sroot != nullptr) {
    std::memset(ctx->sroot, 0, sbytes(ctx));
    if (sr.single == 0) {
      std::memcpy(ctx->sroot, ctx->s, sbytes(ctx));
      for (int32_t i = 0; i < neq; ++i) dlapackcholrow(i, ctx->sroot, run->singulartol);
    } else {
      for (int32_t i = 0; i < neq; ++i) ctx->sroot[ombsidx(ctx, i, i)] = std::sqrt(ctx->s[ombsidx(ctx, i, i)]);
    }
  }
  if (run->eqinstchain != nullptr && sr.code == kFitCodeInst) {
    fstsestimate(ctx, 'i', ctx->s);
    fstsaveparms(ctx, ctx->s);
    fstcovparms(ctx);
  }
  sr.puts();
  ctx->robustflag = g ? 1 : 0;
  // A system's leverage forms the covariance again through the optimizer,
  // which measures the step it would take; the stage reports the measures
  // of its iterations.
  OptCore* core = ctx->model->methodopts->optimizer == kOptBuiltin && ctx->opt != nullptr
                      ? static_cast<OptCore*>(ctx->opt->record)
                      : nullptr;
  struct Measures {
    double relcrit, maxrelstep, maxrelstepprev, relobjchg;
    int32_t maxrelidx, maxrelidxprev;
  };
  Measures kept{};
  if (core != nullptr)
    kept = {core->relcrit, core->maxrelstep, core->maxrelstepprev, core->relobjchg, core->maxrelidx,
            core->maxrelidxprev};
  if (sr.single == 0) fitsystemleverage(ctx);
  else fitpassnoout(ctx, 'l', fitaccum);
  if (core != nullptr) {
    core->relcrit = kept.relcrit;
    core->maxrelstep = kept.maxrelstep;
    core->maxrelstepprev = kept.maxrelstepprev;
    core->relobjchg = kept.relobjchg;
    core->maxrelidx = kept.maxrelidx;
    core->maxrelidxprev = kept.maxrelidxprev;
  }
  if (g) fitrobustcov(ctx);
  ctx->robustflag = 0;
  if (!savedkept.empty()) std::copy(savedkept.begin(), savedkept.end(), ctx->ssaved);
  outplotheader(ctx);
}

// Residual graphics and the sandwich covariance.
void stagegraphics(StageRun& sr) {
  OmbThreadCtx* ctx = sr.ctx();
  OmbRunOptions* run = sr.run();
  OmbMethodOptions* mo = sr.mo();
  bool g = ctx->gmm == 0 && sandwich(mo) != 0.0;
  if (sr.code >= kFitCodeFiml) g = false;
  if (sr.code < kFitCodeFiml && (ombtesterror(run) != 0 || stopped(ctx))) g = false;
  if (!g && (!sr.out || mo->residgraphics == 0 || stopped(ctx))) {
    ctx->graph = 0;
    return;
  }
  if ((ctx->levcov == 0 || ctx->ssingular != 0) && sandwich(mo) > 1.0) {
    warn(sr.st, kFitMsgSandwichCut);
    std::atomic_ref<double>(mo->hccme).store(1.0, std::memory_order_relaxed);
  }
  // Without output the stage keeps no plot data, and its pass must not
  // write into the rows of an earlier stage's record.
  if (sr.out) outplotopen(ctx);
  else outplotclose(ctx);
  bool leverage = true;
  if (g) {
    const FitProblem& full = ctx->problems[kProbFull];
    const int64_t mm = int64_t(full.resfns.count) * ctx->instlist.count;
    const size_t bytes = sr.code == kFitCodeInst ? size_t(mm * (mm + 1) / 2) * sizeof(double) : size_t(ctx->cpsize);
    if (ctx->robust != nullptr) std::memset(ctx->robust, 0, bytes);
  } else if (sr.code == kFitCodeFiml || sr.code == kFitCodeLik) {
    fitoutputpass(ctx, [](OmbThreadCtx* c) { fitpassnoout(c, 'G', fitaccum); });
    outplotheader(ctx);
    leverage = false;
  } else if (sr.code == kFitCodeRfx) {
    static const char16_t kText[] =
        u"Graphical diagnostic information is not available for random effects estimations";
    ombmsgprint(sr.st.model->msgs, kZvLevelNote, kText, 0);
    leverage = false;
  }
  if (leverage) stageleverage(sr, g);
}

// GMM re-evaluation of the weight matrix at the estimates, and the standard
// errors.
void stagestderr(StageRun& sr) {
  OmbThreadCtx* ctx = sr.ctx();
  OmbRunOptions* run = sr.run();
  FitThreadAcc& b0 = *sr.b0;
  if (ctx->gmmreeval != 0 && ombtesterror(run) == 0 && !stopped(ctx)) {
    const FitProblem& cur = *sr.cur;
    const int32_t np = static_cast<int32_t>(cur.parms.count);
    const int64_t mm = run->eqinstchain != nullptr ? cur.totalinst
                                                    : int64_t(cur.resfns.count) * ctx->instlist.count;
    if (ctx->gmmprodready == 0) fitgmmcovprep(ctx);
    if (ctx->vsave != nullptr && b0.vcopy != nullptr) std::memcpy(ctx->vsave, b0.vcopy, ctx->gmmweightsize);
    vmatdraws(ctx, fitvmatpassnoout);
    ombvardefscale(ctx);
    dlapacksandwich(b0.pmat, ctx->gmmprod2, b0.vmat, ctx->gmmprod2, np, static_cast<int32_t>(mm));
    if (ctx->vsave != nullptr && b0.vcopy != nullptr) std::memcpy(b0.vcopy, ctx->vsave, ctx->gmmweightsize);
  }
  ctx->gmmreeval = ctx->gmmvready = ctx->gmmprodready = 0;
  fststderr(ctx);
}

// The variance model merged behind the main problem, for the results.
void stagemerge(StageRun& sr) {
  OmbThreadCtx* ctx = sr.ctx();
  FitThreadAcc& b0 = *sr.b0;
  const FitProblem& vm = *sr.vm;
  FitProblem& main = ctx->problems[kProbMain];
  const int32_t p = main.nparms;
  const int32_t q = vm.nparms;
  for (int32_t i = 0; i < q; ++i) main.parmrecs[p + i] = vm.parmrecs[i];
  if (b0.status != nullptr)
    for (int32_t i = 0; i < q; ++i) b0.status[p + i] = b0.status[p + 1 + i];
  if (main.parms.items != nullptr && vm.parms.items != nullptr)
    for (int32_t i = 0; i < q; ++i) main.parms.items[p + i] = vm.parms.items[i];
  // The results show the variance parameters after the mean ones; the
  // main list is its own again once they are out.
  for (int32_t i = 0; i < q; ++i) {
    FitParmRec& rec = main.parmrecs[p + i];
    rec.start = rec.valueaddr != nullptr ? *rec.valueaddr : rec.current;
    if (rec.stderr_ > 0.0 && !ombismissing(rec.stderr_)) rec.tvalue = rec.start / rec.stderr_;
  }
  main.parms.count = static_cast<uint32_t>(p + q);
  main.nparms = p + q;
  if (b0.pmat != nullptr && ctx->varmodelmat != nullptr)
    for (int32_t i = 0; i < q; ++i) {
      for (int32_t j = 0; j < p; ++j) b0.pmat[dlapackidx(p + i, j)] = 0.0;
      for (int32_t j = 0; j <= i; ++j) b0.pmat[dlapackidx(p + i, p + j)] = ctx->varmodelmat[dlapackidx(i, j)];
    }
}

// The stage's tables and output data sets.
void stageoutputs(StageRun& sr) {
  OmbThreadCtx* ctx = sr.ctx();
  FitThreadAcc& b0 = *sr.b0;
  if (sr.print != 0) {
    // The OUTEST= writers stay open for the later stages and groups of every
    // thread context; the run driver releases them at its end.
    if (dataword(sr.st, 10) != nullptr) fstoutestrow(ctx);
    outestcov(ctx, dataword(sr.st, 11), ctx->s);
    outestcov(ctx, dataword(sr.st, 13), ctx->scopy);
    fstwriteoutvrows(ctx);
  }
  if (sr.out) outestimate(ctx, sr.name);
  else outparmrecords(ctx, sr.name);
  if (sr.print != 0) {
    fstestoutrows(ctx);
    fsttestoutrows(ctx);
  }
  if (sr.out && !stopped(ctx)) outplotitem(ctx, sr.name);
  if (!sr.out) {
    if (ctx->savedpmat != nullptr && b0.pmat != nullptr) std::memcpy(ctx->savedpmat, b0.pmat, size_t(ctx->phsize));
    ctx->noprint = sr.keep;
  }
}

// MAXITER=0 asks that the stages shown be evaluated at the given values.
// A stage that runs only to prepare the S of a later one (its results are
// not asked for) still converges under the optimizer's usual limit: the
// later stage is evaluated with the S that the first fit gave it, so a
// restart from converged estimates finds them converged again.
class PrepLimit {
 public:
  PrepLimit(OmbThreadCtx* ctx, uint32_t print) {
    const OmbMethodOptions* mo = ctx->model->methodopts;
    if (print != 0 || mo->maxiter != 0 || ctx->opt == nullptr || ctx->opt->record == nullptr) return;
    if (mo->optimizer == kOptBuiltin) {
      core_ = static_cast<OptCore*>(ctx->opt->record);
      kept_ = core_->maxiter;
      core_->maxiter = kPrepMaxIter;
    } else if (mo->optimizer == kOptVexo) {
      kept_ = optvexosetlimit(ctx->opt->record, kPrepMaxIter);
      if (kept_ >= 0) service_ = ctx->opt->record;
    } else if (mo->optimizer == kOptQuem) {
      kept_ = optquemsetlimit(ctx->opt->record, kPrepMaxIter);
      if (kept_ >= 0) quem_ = ctx->opt->record;
    }
  }
  ~PrepLimit() {
    if (core_ != nullptr) core_->maxiter = kept_;
    if (service_ != nullptr) optvexosetlimit(service_, kept_);
    if (quem_ != nullptr) optquemsetlimit(quem_, kept_);
  }
  PrepLimit(const PrepLimit&) = delete;
  PrepLimit& operator=(const PrepLimit&) = delete;

 private:
  static constexpr int32_t kPrepMaxIter = 100;  // MAXITER='s default
  OptCore* core_ = nullptr;
  void* service_ = nullptr;
  void* quem_ = nullptr;
  int32_t kept_ = 0;
};

}  // namespace

void fitstage(OmbThreadCtx* ctx, uint32_t code, uint32_t single, uint32_t iterated, const char* name,
              uint32_t print) {
  StageRun sr(ctx, code, single, iterated, name, print);
  const PrepLimit preplimit(ctx, print);
  stagebegin(sr);
  if (!stageflags(sr)) return;
  if (!stagestarts(sr)) return;
  if (!stagereset(sr)) return;
  if (!stagegmmstart(sr)) return;
  if (!stageiterate(sr)) return;
  if (!stageafterloop(sr)) return;
  stageresults(sr);
  if (sr.out || sr.print != 0) {
    stagefinalcov(sr);
    stagegraphics(sr);
    stagestderr(sr);
  }
  if (sr.twostep) stagemerge(sr);
  stageoutputs(sr);
  if (sr.twostep) {
    FitProblem& main = ctx->problems[kProbMain];
    main.nparms -= sr.vm->nparms;
    main.parms.count = static_cast<uint32_t>(main.nparms);
  }
}

}  // namespace omb
