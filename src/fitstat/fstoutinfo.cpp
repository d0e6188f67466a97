// What the output of a stage reads of the estimation beyond the thread
// context's own fields: the per-equation statistics of the last statistics
// pass, the iteration counts and convergence measures of the optimizer, and
// the slots of the iteration-history records.  On the statistics' floor, the
// lowest that reads them: the statistics, the output, random effects and the
// estimation engine all call it.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "fit/fitcalls.h"
#include "fit/fiteval.h"
#include "pass/fitrecords.h"
#include "fitstat/fitstat.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_model.h"
#include "omb_options.h"
#include "opt/opt.h"
#include "fitstat/outrecords.h"

namespace omb {
namespace {

// One per thread context, from its pool: the record the writers read and the
// arrays it points to, sized for the largest problem seen.
struct FitOutState {
  FitOutInfo info;
  OutIterRec* iterrec;          // the context's IterHistory record
  int32_t eqcap;
  OutEqInfo* eqs;
  char** eqnames;
};

// Zeroed storage from the context's pool, counted with its other vectors in
// the run's model-size counters (saturating, as every count there).
void* zeroed(OmbThreadCtx* ctx, uint64_t bytes) {
  if (bytes == 0) return nullptr;
  void* p = ombpoolalloc(static_cast<ZvPool*>(ctx->pool), bytes, ctx->model);
  if (p == nullptr) return nullptr;
  if (int32_t* rec = ctx->model->runopts->storage; rec != nullptr) {
    const int64_t sum = int64_t{rec[kSizeVectors]} + static_cast<int64_t>(bytes);
    rec[kSizeVectors] = static_cast<int32_t>(std::min<int64_t>(sum, INT32_MAX));
  }
  std::memset(p, 0, bytes);
  return p;
}

FitOutState* stateof(OmbThreadCtx* ctx) {
  if (ctx->outstate == nullptr) {
    auto* st = static_cast<FitOutState*>(zeroed(ctx, sizeof(FitOutState)));
    if (st == nullptr) return nullptr;
    st->info.rfxloglik = ombmissing();
    ctx->outstate = st;
  }
  return static_cast<FitOutState*>(ctx->outstate);
}

bool equations(OmbThreadCtx* ctx, FitOutState* st, const FitProblem& prob) {
  const int32_t neq = static_cast<int32_t>(prob.resfns.count);
  if (neq > st->eqcap) {
    auto* eqs = static_cast<OutEqInfo*>(zeroed(ctx, sizeof(OutEqInfo) * uint64_t(neq)));
    auto* names = static_cast<char**>(zeroed(ctx, sizeof(char*) * uint64_t(neq)));
    if (eqs == nullptr || names == nullptr) return false;
    st->eqs = eqs;
    st->eqnames = names;
    st->eqcap = neq;
  }
  const OmbMethodOptions* mo = ctx->model->methodopts;
  const bool lags = mo != nullptr && mo->eqveclen > 0;
  for (int32_t e = 0; e < neq; ++e) {
    const FitEqRec& rec = prob.eqrecs[e];
    ZvSymbol* res = prob.resfns.items[e];
    ZvSymbol* var = e < static_cast<int32_t>(prob.vars.count) ? prob.vars.items[e] : res;
    st->eqnames[e] = var->name;
    OutEqInfo& q = st->eqs[e];
    q.name = var->name;
    q.name2 = res->name;  // the second row shows the residual itself
    q.modeldf = rec.dfweight;
    // The statistics pass leaves, per equation: the weight sum, the count, and
    // the sums of w·actual, w·actual², w·(predicted − actual)², w·residual².
    q.wsum = rec.statsum;
    q.count = static_cast<int32_t>(rec.statcount);
    q.hasactual = rec.normal != 0 && rec.nodep == 0 ? 1 : 0;
    q.wactual = rec.statsums[0];
    q.wactual2 = rec.statsums[1];
    q.centred = ombismissing(rec.statcentred) ? 0 : 1;
    q.wcentred = q.centred != 0 ? rec.statcentred : 0.0;
    q.sse1 = rec.statsums[2];
    q.sse2 = rec.statsums[3];
    // Durbin-Watson: the first-lag sum of squared differences over the sum of
    // squares of the scaled residuals.
    q.dwnum = lags ? rec.statvec2 : nullptr;
    q.dwden = lags ? rec.statsum2 : 0.0;
  }
  st->info.neqinfo = neq;
  st->info.eqinfo = st->eqs;
  st->info.eqnames = st->eqnames;
  return true;
}

void optimizer(const OmbThreadCtx* ctx, FitOutInfo& info) {
  const double miss = ombmissing();
  info.iters[0] = ctx->iters;
  info.iters[1] = 0;
  info.subiters[0] = info.subiters[1] = 0;
  info.optletter = 0;
  info.measures[0] = info.measures[1] = info.measures[2] = info.measures[3] = miss;
  info.measureparm[0] = info.measureparm[1] = -1;
  info.marquardt = miss;
  info.stepcount = 0;
  const OmbMethodOptions* mo = ctx->model->methodopts;
  info.externalopt = mo != nullptr && mo->optimizer != kOptBuiltin && ctx->opt != nullptr && ctx->opt->record != nullptr;
  if (mo == nullptr || mo->optimizer != kOptBuiltin || ctx->opt == nullptr) return;
  const auto* core = static_cast<const OptCore*>(ctx->opt->record);
  if (core == nullptr) return;
  info.subiters[0] = core->totsubit;
  info.optletter = static_cast<char>(core->method);
  // The optimizer's measures: the predicted relative decrease of the
  // objective (its convergence criterion), the largest relative step of the
  // last and of the previous iteration with their parameters, and the
  // relative change of the objective.
  // A step that moved no parameter names none.
  auto moved = [](double step, int32_t idx) { return !ombismissing(step) && step != 0.0 ? idx : -1; };
  info.measures[0] = core->relcrit;
  info.measures[1] = core->maxrelstepprev;
  info.measureparm[0] = moved(core->maxrelstepprev, core->maxrelidxprev);
  info.measures[2] = core->maxrelstep;
  info.measureparm[1] = moved(core->maxrelstep, core->maxrelidx);
  info.measures[3] = core->relobjchg;
  if (core->act != nullptr) info.marquardt = core->act->lambda;
}

}  // namespace

FitOutInfo* fstoutinfo(const OmbThreadCtx* cctx) {
  if (cctx == nullptr) return nullptr;
  auto* ctx = const_cast<OmbThreadCtx*>(cctx);
  FitOutState* st = stateof(ctx);
  if (st == nullptr) return nullptr;
  FitOutInfo& info = st->info;
  const FitProblem* prob = fitcurproblem(ctx);
  if (prob == nullptr) prob = &ctx->problems[kProbMain];
  if (!equations(ctx, st, *prob)) return nullptr;

  const OmbRunOptions* run = ctx->model->runopts;
  info.eqlabels = 0;
  info.instruments = ctx->instlist.count > 0 && ctx->instrumental == 1 ? &ctx->instlist : nullptr;
  info.pereqinst = run != nullptr && run->eqinstchain != nullptr ? 1 : 0;
  info.ninst = prob->ninst;
  info.rowsshown = prob->nparms;
  info.indexmap = nullptr;
  double dfsum = 0.0;
  for (uint32_t e = 0; e < prob->resfns.count; ++e) dfsum += prob->eqrecs[e].dfweight;
  info.dfparmsum = dfsum;
  info.covb = nullptr;  // the first accumulator's matrix
  info.hessian = ctx->hessstore;

  const FitThreadAcc* acc = ctx->accs;
  info.usedtotal = acc != nullptr ? acc->usedf64 : 0.0;
  info.nusedadj = acc != nullptr ? fitnusedadj(ctx->model) : 0.0;
  info.accmeasure = acc != nullptr ? acc->gradnorm : ombmissing();
  optimizer(ctx, info);
  return &info;
}

OutIterRec** fstiterslot(OmbThreadCtx* ctx, int32_t block) {
  if (ctx == nullptr) return nullptr;
  if (block < 0) {
    FitOutState* st = stateof(ctx);
    return st != nullptr ? &st->iterrec : nullptr;
  }
  if (ctx->accs == nullptr || block >= ombnblocks(ctx->model)) return nullptr;
  return reinterpret_cast<OutIterRec**>(&ctx->accs[block].gridrow);
}

}  // namespace omb
