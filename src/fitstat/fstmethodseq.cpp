// The method sequencer: which estimation stages run for one BY group of a
// thread context, in the fixed order OLS, 2SLS, ITOLS, IT2SLS, SUR, 3SLS,
// ITSUR, IT3SLS, GMM, ITGMM, FIML, Likelihood, Random Effects, with their
// starting values, parameter lists and starting S; and the starting values of
// the error-variance parameters.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "fit/fitcalls.h"
#include "fitstat/fitstat.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_data.h"
#include "omb_model.h"
#include "omb_options.h"
#include "zvprogram.h"

namespace omb {

namespace {

constexpr double kTinyCount = 1.491668147e-154;  // a smaller weighted count: the equation is skipped
constexpr double kExpArgMax = 709.782712893384;
constexpr double kSmallStart = 1e-6;

double startof(double v) { return ombismissing(v) ? kFstDefaultStart : v; }

// The sequence's view of one BY group.
struct Seq {
  OmbThreadCtx* ctx;
  OmbModel* model;
  OmbRunOptions* run;
  const OmbMethodOptions* mo;
  ZvProgram* prog;
  FstSeqHooks hooks;
  uint32_t sdim;

  bool flag(int k) const { return mo->methods[k] != 0; }

  // The group's starting values by symbol, kept under MAXITER=0.
  std::vector<std::pair<ZvSymbol*, double>> given;

  // Runs one stage on problem `slot`.
  void stage(int32_t slot, const char* name, uint32_t code, uint32_t single, uint32_t iterated, uint32_t print) {
    fstbindparmlist(ctx, &ctx->problems[slot], slot);
    if (print != 0) putgiven(slot);
    hooks.stage(ctx, code, single, iterated, name, print);
  }

  // The check after a stage: true when the sequence ends here.
  bool stops() {
    if (ctx->converged == 0 || ombtesterror(run) != 0) {
      ombctxstop(ctx);
      return true;
    }
    return ombctxstopped(ctx) != 0;
  }

  void copys(double* to, const double* from) const {
    if (to != nullptr && from != nullptr && to != from) std::memcpy(to, from, static_cast<size_t>(ctx->ressize));
  }

  double current(const FitParmRec& rec) const { return rec.valueaddr != nullptr ? *rec.valueaddr : rec.start; }

  // Parameter i of problem `slot` as the next stage starts it: the group's
  // starting value while no stage of the group has run (the parameters
  // still hold the previous group's estimates then), else its current value.
  double next(const FitProblem& p, uint32_t i) const {
    if (ctx->startpending != 0 && p.parms.items != nullptr) {
      const FitProblem& g = ctx->problems[ctx->rfx != nullptr ? kProbRfx : kProbFull];
      for (uint32_t j = 0; j < g.parms.count && g.parms.items != nullptr; ++j)
        if (g.parms.items[j] == p.parms.items[i]) return g.parmrecs[j].start;
    }
    return current(p.parmrecs[i]);
  }

  // Every parameter of problem `slot` starts from its current value.
  void startfromcurrent(int32_t slot) {
    FitProblem& p = ctx->problems[slot];
    for (uint32_t i = 0; i < p.parms.count; ++i) p.parmrecs[i].start = startof(next(p, i));
  }

  // MAXITER=0 evaluates the stages asked for at the given values: a stage
  // that only prepared their S (and converged) leaves its estimates behind,
  // and they are put back.  GMM forms its weights at the 2SLS estimates
  // (the stage does so before it takes up the given values); ITGMM forms
  // its weights at the given values.
  void putgiven(int32_t slot) {
    if (mo->maxiter != 0 || given.empty()) return;
    FitProblem& p = ctx->problems[slot];
    for (uint32_t i = 0; i < p.parms.count && p.parms.items != nullptr; ++i) {
      const auto at = std::find_if(given.begin(), given.end(),
                                   [&](const std::pair<ZvSymbol*, double>& g) { return g.first == p.parms.items[i]; });
      if (at == given.end()) continue;
      const double v = at->second;
      FitParmRec& rec = p.parmrecs[i];
      rec.start = v;
      if (rec.valueaddr != nullptr) *rec.valueaddr = v;
      for (int32_t s = 0; s < ctx->subcount; ++s) {
        FitParmSlot* slots = ctx->subtasks[s].slots[slot].parms;
        if (slots == nullptr) continue;
        slots[i].value = v;
        if (slots[i].addr != nullptr) *slots[i].addr = v;
      }
    }
  }

  // The per-equation missing-value count is switched off for the rest of the run.
  void pereqoff(const char* method) {
    if (fstpereqoff(run)) ombmsg(model->msgs, kZvLevelNote, kFstMsgPerEqOff, method);
  }

  bool hvars() const { return ctx->problems[kProbVariance].resfns.count != 0; }
};

// The reference list of a context: the random-effects list or the full one.
int32_t reflist(const OmbThreadCtx* ctx) { return ctx->rfx != nullptr ? kProbRfx : kProbFull; }

// The run's starting value of parameter i of `p`: the value the program
// holds for it, else its value record, else the record's start.
double runstart(ZvProgram* prog, const FitProblem& p, uint32_t i) {
  const FitParmRec& rec = p.parmrecs[i];
  double* stored = nullptr;
  uint32_t given = 0;
  if (prog != nullptr) prog->values(prog, p.parms.items[i], &stored, &given);
  if (given != 0 && stored != nullptr && !ombismissing(*stored)) return *stored;
  if (rec.valuerec != nullptr) return *static_cast<const double*>(rec.valuerec);
  return rec.start;
}

// Starting values of the reference list and the saved-estimates vector.
// The program's value of a parameter becomes the estimate of each group
// that finishes, so a group takes the values fstgroupstarts kept before
// the groups began.
void groupstart(Seq& q, int32_t ref) {
  FitProblem& p = q.ctx->problems[ref];
  for (uint32_t i = 0; i < p.parms.count; ++i) {
    FitParmRec& rec = p.parmrecs[i];
    double start;
    if (rec.startgiven != 0) start = rec.start;
    else if (q.ctx->groupstarts != nullptr) start = q.ctx->groupstarts[i];
    else start = runstart(q.prog, p, i);
    rec.start = startof(start);
    if (q.ctx->savedparms != nullptr) q.ctx->savedparms[i] = rec.start;
  }
}

}  // namespace


void fstgroupstarts(OmbModel* model) {
  auto* prog = static_cast<ZvProgram*>(model->program);
  const int64_t n = model->ctxs != nullptr ? ombnctx(model) : 0;
  for (int64_t c = 0; c < n; ++c) {
    OmbThreadCtx* ctx = &model->ctxs[c];
    const FitProblem& p = ctx->problems[reflist(ctx)];
    ctx->groupstarts = nullptr;
    if (p.parms.count == 0 || p.parmrecs == nullptr) continue;
    auto* pool = static_cast<ZvPool*>(ctx->pool);
    auto* v = static_cast<double*>(ombpoolalloc(pool, sizeof(double) * p.parms.count, model));
    if (v == nullptr) continue;
    for (uint32_t i = 0; i < p.parms.count; ++i) v[i] = runstart(prog, p, i);
    ctx->groupstarts = v;
  }
}

void fstmethodseqwith(OmbThreadCtx* ctx, const FstSeqHooks& hooks) {
  Seq q{ctx, ctx->model, ctx->model->runopts, ctx->model->methodopts,
        static_cast<ZvProgram*>(ctx->model->program), hooks, 0, {}};
  if (q.hooks.setderiv == nullptr) q.hooks.setderiv = &fitoptsetderiv;
  if (q.hooks.likestart == nullptr) q.hooks.likestart = &fstlikestart;
  OmbRunOptions* run = q.run;

  // ---- start of the group: its own stop request, cleared; a stop that
  // another context asked for stays in the run's word.
  if (ombtesterror(run) != 0) {
    ombctxstop(ctx);
    return;
  }
  ombctxgo(ctx);
  const bool rfx = ctx->rfx != nullptr;
  const int32_t ref = reflist(ctx);
  groupstart(q, ref);
  ctx->startpending = 1;
  if (q.mo->maxiter == 0) {
    const FitProblem& p = ctx->problems[ref];
    for (uint32_t i = 0; i < p.parms.count && p.parms.items != nullptr; ++i)
      q.given.emplace_back(p.parms.items[i], p.parmrecs[i].start);
  }
  if (q.prog != nullptr) {
    for (uint32_t i = 0; i < ctx->mselist.count; ++i) {
      double zero = 0.0;
      q.prog->setvalue(q.prog, ctx->mselist.items[i], &zero, 1);
    }
  }
  q.sdim = static_cast<uint32_t>(fstsdim(q.model));
  const bool vdata = q.model->datadescs != nullptr && q.model->datadescs[kDescVData] != nullptr;

  // ---- which stages the requests need
  const bool fimlalone = q.flag(kMethodFiml) && !q.flag(kMethodOls) && !q.flag(kMethod2sls) && !q.flag(kMethod3sls) &&
                         !q.flag(kMethodSur) && !q.flag(kMethodItols) && !q.flag(kMethodIt2sls) &&
                         !q.flag(kMethodIt3sls) && !q.flag(kMethodItsur) && !q.flag(kMethodGmm) &&
                         !q.flag(kMethodItgmm) && !q.flag(kMethodOtherInst);
  const bool inst = ctx->instrumental == 1;  // not for OUTV= alone
  const bool surneed = q.flag(kMethodSur) || (fimlalone && !inst);
  const bool s3need = q.flag(kMethod3sls) || (fimlalone && inst);
  const bool olsneed = q.flag(kMethodOls) || ctx->likrecord != 0 || (surneed && q.sdim == 0 && !q.flag(kMethodItols));
  const bool tslsneed = q.flag(kMethod2sls) || (s3need && q.sdim == 0 && !q.flag(kMethodIt2sls)) ||
                        ((q.flag(kMethodGmm) || q.flag(kMethodItgmm)) && !vdata);

  if (!rfx) {
    // ---- 1. OLS
    if (olsneed && !q.flag(kMethodNoOls)) {
      q.stage(kProbMain, "OLS", 0, 1, 0, q.flag(kMethodOls));
      q.copys(ctx->resmat1, ctx->s);
      if (q.stops()) return;
    }
    // ---- 2. 2SLS
    if (tslsneed && !q.flag(kMethodNo2sls)) {
      if (olsneed && ctx->s != nullptr) {
        fstsestimate(ctx, 'i', ctx->s);
        q.copys(ctx->scopy, ctx->s);
      }
      q.stage(kProbMain, "2SLS", 1, 1, 0, q.flag(kMethod2sls));
      q.copys(ctx->resmat2, ctx->s);
      FitProblem& p = ctx->problems[ref];
      if (ctx->savedparms != nullptr)
        for (uint32_t i = 0; i < p.parms.count; ++i) ctx->savedparms[i] = q.current(p.parmrecs[i]);
      if (q.stops()) return;
    }
    // ---- 3, 4. ITOLS, IT2SLS.  Without the OLS (2SLS) stage, SUR (3SLS)
    // starts from the S of the iterated stage: at its convergence the S of
    // the same estimates.
    const bool olsran = olsneed && !q.flag(kMethodNoOls);
    const bool tslsran = tslsneed && !q.flag(kMethodNo2sls);
    if (q.flag(kMethodItols)) {
      q.stage(kProbMain, "ITOLS", 0, 1, 1, 1);
      if (!olsran) q.copys(ctx->resmat1, ctx->s);
      if (q.stops()) return;
    }
    if (q.flag(kMethodIt2sls)) {
      q.stage(kProbMain, "IT2SLS", 1, 1, 1, 1);
      if (!tslsran) q.copys(ctx->resmat2, ctx->s);
      if (q.stops()) return;
    }
    // ---- 5. SUR
    if (surneed && !q.flag(kMethodNoSur)) {
      if (q.sdim == 0 && !q.flag(kMethodItols) && q.flag(kMethodNoOls)) {
        fstaddnote(run);
        ombmsg(q.model->msgs, kZvLevelNote, kFstMsgSurNoOls);
      }
      q.copys(ctx->s, ctx->resmat1);
      q.stage(kProbMain, "SUR", 0, 0, 0, q.flag(kMethodSur));
      if (q.stops()) return;
    }
    // ---- 6. 3SLS
    if (s3need && !q.flag(kMethodNo3sls)) {
      q.copys(ctx->s, ctx->resmat2);
      q.stage(kProbMain, "3SLS", 1, 0, 0, q.flag(kMethod3sls));
      if (q.stops()) return;
    }
    // ---- 7, 8. ITSUR, IT3SLS: S as the previous stage left it
    if (q.flag(kMethodItsur)) {
      q.stage(kProbMain, "ITSUR", 0, 0, 1, 1);
      if (q.stops()) return;
    }
    if (q.flag(kMethodIt3sls)) {
      q.stage(kProbMain, "IT3SLS", 1, 0, 1, 1);
      if (q.stops()) return;
    }
    // ---- 9, 10. GMM, ITGMM
    for (int k : {kMethodGmm, kMethodItgmm}) {
      if (!q.flag(k)) continue;
      const bool itgmm = k == kMethodItgmm;
      const char* name = itgmm ? "ITGMM" : "GMM";
      q.pereqoff(name);
      FitProblem& p = ctx->problems[kProbFull];
      if (!itgmm) {
        if (!q.flag(kMethodNo2sls)) {
          // GMM starts from the 2SLS estimates.
          if (ctx->savedparms != nullptr)
            for (uint32_t i = 0; i < p.parms.count; ++i)
              if (p.parmrecs[i].valueaddr != nullptr) *p.parmrecs[i].valueaddr = ctx->savedparms[i];
        } else {
          fstaddwarning(run);
          ombmsg(q.model->msgs, kZvLevelWarning, kFstMsgNo2sls);
        }
      }
      ctx->gmm = 1;
      const int64_t nb = ombnblocks(q.model);
      for (int64_t b = 0; b < nb; ++b) ctx->accs[b].refcopy = ctx->accs[b].used;
      q.startfromcurrent(kProbFull);
      q.stage(kProbFull, name, 1, 0, itgmm ? 1 : 0, 1);
      ctx->gmm = 0;
      if (q.stops()) return;
    }
    // ---- 11. FIML
    if (q.flag(kMethodFiml)) {
      q.pereqoff("FIML");
      FitProblem& p = ctx->problems[kProbFiml];
      for (uint32_t i = 0; i < p.parms.count; ++i) {
        FitParmRec& rec = p.parmrecs[i];
        const double v = startof(q.next(p, i));
        rec.start = v;
        if (rec.valueaddr != nullptr) *rec.valueaddr = v;
        for (int32_t s = 0; s < ctx->subcount; ++s) {
          FitParmSlot* slots = ctx->subtasks[s].slots[kProbFiml].parms;
          if (slots == nullptr) continue;
          slots[i].value = v;
          if (slots[i].addr != nullptr) *slots[i].addr = v;
        }
      }
      if (q.hvars() && q.mo->fimlhess == 'c') {
        q.hooks.setderiv(ctx, 1);
        q.hooks.likestart(ctx);
      }
      q.stage(kProbFiml, "FIML", 3, 0, 0, 1);
      q.hooks.setderiv(ctx, 0);
      if (q.stops()) return;
    }
    // ---- 12. Likelihood
    if (ctx->likelihood != 0) {
      const int32_t slot = ctx->likrecord != 0 ? kProbFiml : kProbMain;
      q.startfromcurrent(slot);
      fstbindparmlist(ctx, &ctx->problems[slot], slot);
      q.hooks.setderiv(ctx, 1);
      if (q.hvars()) q.hooks.likestart(ctx);
      q.stage(slot, "Likelihood", 4, 0, 0, 1);
      q.hooks.setderiv(ctx, 0);
      if (ctx->converged == 0 || ombtesterror(run) != 0) ombctxstop(ctx);
    }
  }

  // ---- 13. Random effects
  if (rfx) {
    const bool other = q.flag(kMethod2sls) || q.flag(kMethod3sls) || q.flag(kMethodSur) || q.flag(kMethodItols) ||
                       q.flag(kMethodIt2sls) || q.flag(kMethodIt3sls) || q.flag(kMethodItsur) || q.flag(kMethodGmm) ||
                       q.flag(kMethodItgmm) || q.flag(kMethodFiml) || ctx->likelihood != 0;
    if (other) {
      ombmsg(q.model->msgs, kZvLevelError, kFstMsgRfxMethod);
      ombseterror(run);
    } else {
      // A subject's likelihood integrates its complete rows: missing values
      // are not counted equation by equation, so that the tables count the
      // rows the estimates use.
      q.pereqoff("Random Effects");
      q.stage(kProbRfx, "Random Effects", 5, 1, 0, 1);
    }
  }

  if (q.mo->svdflag2 != 0) {
    fstaddwarning(run);
    ombmsg(q.model->msgs, kZvLevelWarning, kFstMsgGenInverse);
  }
}

// ---------------------------------------------------------------------------
// Starting values of the error-variance parameters
// ---------------------------------------------------------------------------
void fstlikestart(OmbThreadCtx* ctx) {
  OmbModel* model = ctx->model;
  auto* prog = static_cast<ZvProgram*>(model->program);
  if (prog == nullptr) return;

  // ---- one execution of the program on the first task
  ZvResetRecord reset{};
  reset.full = 1;
  reset.restart = 1;
  prog->reset(prog, 0, &reset);
  if (model->tasks != nullptr) model->tasks[0].obscount = 1;
  simsetobslag(model, 0);
  fitprogexec(model, 0);
  void* instance = ctx->subcount > 0 ? ctx->subtasks[0].instance : nullptr;

  auto nogiven = [&](ZvSymbol* parm) {
    double* stored = nullptr;
    uint32_t given = 0;
    prog->values(prog, parm, &stored, &given);
    // A value record that holds a missing value gives no value.
    return given == 0 || stored == nullptr || ombismissing(*stored);
  };

  FitProblem& lik = ctx->problems[kProbFiml];
  const FitProblem& ls = ctx->problems[kProbMain];
  for (uint32_t e = 0; e < lik.resfns.count; ++e) {
    if (lik.eqrecs == nullptr || ls.eqrecs == nullptr || e >= ls.resfns.count) break;
    const FitEqRec& lseq = ls.eqrecs[e];
    const double n = lseq.statsum;
    const double sse = lseq.statsums[3];
    if (std::fabs(n) < kTinyCount) continue;
    const double var = sse / n;
    const FitEqRec& eq = lik.eqrecs[e];
    auto startrec = [&](int32_t index) -> FitParmRec* {
      return index >= 0 && static_cast<uint32_t>(index) < lik.parms.count ? &lik.parmrecs[index] : nullptr;
    };

    // ---- first pass: a derivative of the literal kind names the variance parameter
    int32_t found = -1;
    for (int32_t k = 0; k < eq.nvarentries; ++k) {
      const FitEntry& en = eq.varentries[k];
      if (en.deriv == nullptr || en.deriv->cls != 'l' || !nogiven(en.parm)) continue;
      if (FitParmRec* rec = startrec(en.index)) {
        rec->start = var;
        found = k;
        break;
      }
    }
    // ---- second pass: a variance linear in the parameter, or exp(parameter)
    if (found < 0) {
      for (int32_t k = 0; k < eq.nvarentries; ++k) {
        const FitEntry& en = eq.varentries[k];
        FitParmRec* rec = startrec(en.index);
        if (rec == nullptr || en.deriv == nullptr || !nogiven(en.parm)) continue;
        double* daddr = prog->address(prog, en.deriv, instance, 0);
        if (daddr == nullptr) continue;
        const double d = *daddr;
        if (ombismissing(d)) continue;
        const double v = rec->valueaddr != nullptr ? *rec->valueaddr : rec->start;
        if (d == 1.0) {
          rec->start = var;
          found = k;
        } else if (!ombismissing(v) && v < kExpArgMax && d == std::exp(v)) {
          rec->start = std::log(var);
          found = k;
        }
      }
    }
    // ---- the other parameters of the expression start small
    if (found < 0) continue;
    for (int32_t k = 0; k < eq.nvarentries; ++k) {
      if (k == found) continue;
      const FitEntry& en = eq.varentries[k];
      FitParmRec* rec = startrec(en.index);
      if (rec != nullptr && nogiven(en.parm) && rec->start == kFstDefaultStart) rec->start = kSmallStart;
    }
  }
}

}  // namespace omb
