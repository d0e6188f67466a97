// Parameters of a problem: unused ones dropped, shared ones noted, value
// records, start values, the grid of starting points and the df weights.
#include <algorithm>
#include <cstring>

#include "fit/fit.h"
#include "fit/fitstagedeps.h"
#include "fit/fitsetup.h"
#include "frame/frame.h"
#include "omb_model.h"
#include "omb_options.h"
#include "zvprogram.h"

namespace omb {

namespace {

constexpr uint8_t kParmMark = 0x80;   // byte 28: estimated parameter
constexpr uint8_t kGridMark = 0x10;   // byte 28: starting values held as an array

bool ismissing(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  return (bits >> 48) == 0xffff;
}

}  // namespace

int32_t fitdropparm(OmbThreadCtx* ctx, int32_t slot, int32_t i) {
  FitProblem& p = ctx->problems[slot];
  const int32_t n = static_cast<int32_t>(p.parms.count);
  p.parms.items[i]->flags[3] &= static_cast<uint8_t>(~kParmMark);
  for (int32_t k = i; k + 1 < n; ++k) {
    p.parms.items[k] = p.parms.items[k + 1];
    p.parmrecs[k] = p.parmrecs[k + 1];
  }
  for (int32_t s = 0; s < ctx->subcount; ++s) {
    FitParmSlot* ps = ctx->subtasks[s].slots[slot].parms;
    if (ps == nullptr) continue;
    for (int32_t k = i; k + 1 < n; ++k) ps[k] = ps[k + 1];
  }
  p.parms.count = static_cast<uint32_t>(n - 1);
  p.nparms = n - 1;
  return n - 1;
}

namespace {

// Whether the main problem shares parameter sym among its equations.
bool sharedinmain(const OmbThreadCtx* ctx, const ZvSymbol* sym) {
  const FitProblem& mainp = ctx->problems[kProbMain];
  for (uint32_t k = 0; k < mainp.parms.count && mainp.parmrecs != nullptr; ++k)
    if (mainp.parms.items[k] == sym) return mainp.parmrecs[k].usecount > 1;
  return false;
}

}  // namespace

int32_t fitsetupparms(OmbThreadCtx* ctx, int32_t slot, bool report, FitBindFn bind, void* bindarg) {
  OmbModel* model = ctx->model;
  FitProblem& p = ctx->problems[slot];
  auto* prog = static_cast<ZvProgram*>(model->program);
  const bool hequations = ctx->problems[kProbVariance].resfns.count != 0;
  const uint32_t neq = p.resfns.count;
  if (ctx->gridproduct == 0) ctx->gridproduct = 1;

  for (int32_t i = 0; i < static_cast<int32_t>(p.parms.count);) {
    ZvSymbol* sym = p.parms.items[i];
    FitParmRec& rec = p.parmrecs[i];
    // A parameter that only the general-likelihood objective uses counts as
    // used by every equation.
    if (rec.usecount == 0 && fitlikuses(ctx, sym)) rec.usecount = static_cast<int32_t>(neq);
    // So does a parameter of the random effects' covariance, and one of a
    // variance equation: the random-effects likelihood takes both.
    if (const FitSymList* cov = rec.usecount == 0 ? rfxparmlist(ctx) : nullptr; cov != nullptr) {
      for (uint32_t k = 0; k < cov->count; ++k)
        if (cov->items[k] == sym ||
            (prog != nullptr && (prog->depends(prog, cov->items[k], sym, 0, 1) != 0 ||
                                 prog->depends(prog, cov->items[k], sym, 1, 1) != 0)))
          rec.usecount = static_cast<int32_t>(neq);
      const FitSymList& hl = ctx->problems[kProbVariance].vars;
      for (uint32_t k = 0; prog != nullptr && k < hl.count && rec.usecount == 0; ++k)
        if (prog->depends(prog, hl.items[k], sym, 0, 1) != 0 || prog->depends(prog, hl.items[k], sym, 1, 1) != 0)
          rec.usecount = static_cast<int32_t>(neq);
    }
    // With variance equations the FIML likelihood also depends on the
    // parameters of the variances, which enter no residual.
    if (rec.usecount == 0 && slot == kProbFiml && hequations) {
      const FitProblem& full = ctx->problems[kProbFull];
      for (uint32_t k = 0; k < full.parms.count && full.parmrecs != nullptr; ++k)
        if (full.parms.items[k] == sym) rec.usecount = full.parmrecs[k].usecount;
    }
    if (rec.usecount == 0 && sym != ctx->likparm) {
      if (!(slot == kProbRfx && p.parms.count > 0)) {
        if (!hequations && report) {
          ombmsg(model->msgs, kZvLevelWarning, kFitMsgUnusedParm, sym->name);
          ++model->runopts->warncount;
        }
        fitdropparm(ctx, slot, i);
        continue;
      }
    }
    if (rec.usecount > 1) {
      ctx->shared = 1;
      // A parameter of the means that a variance equation uses too was
      // named when the main problem was set up: one note for one parameter.
      if (model->runopts->noprint == 0 && report && !(slot == kProbVariance && sharedinmain(ctx, sym)))
        ombmsg(model->msgs, kZvLevelInfo,
               static_cast<uint32_t>(rec.usecount) == neq ? kFitMsgSharedAll : kFitMsgSharedSome, sym->name);
    }
    if (bind != nullptr) bind(bindarg, ctx, slot, sym, 2, i);

    ZvValueRecord* vr = prog != nullptr ? prog->valuerecord(prog, reinterpret_cast<uint64_t>(sym), 0) : nullptr;
    if (vr == nullptr) {
      vr = static_cast<ZvValueRecord*>(ombpoolalloc(static_cast<ZvPool*>(ctx->pool), sizeof(ZvValueRecord), model));
      if (vr == nullptr) return 0;
      const uint64_t miss = 0xffff2e0000000000ull;  // missing value "."
      std::memcpy(&vr->value, &miss, 8);
      std::memcpy(&vr->second, &miss, 8);
      std::memcpy(&vr->third, &miss, 8);
      std::memcpy(&vr->fourth, &miss, 8);
      std::memset(vr->label, ' ', 8);
      if (prog != nullptr) prog->registervalue(prog, reinterpret_cast<uint64_t>(sym), reinterpret_cast<uint64_t>(vr));
    }
    rec.valuerec = vr;
    rec.gridvalues = nullptr;
    rec.gridcount = 0;
    if ((sym->flags[3] & kGridMark) != 0 && prog != nullptr) {
      double* vals = nullptr;
      uint32_t n = 0;
      prog->values(prog, sym, &vals, &n);
      rec.gridvalues = vals;
      rec.gridcount = static_cast<int32_t>(n);
    }
    double start = rec.gridcount >= 1 ? rec.gridvalues[0] : vr->value;
    if (ismissing(start)) start = kFitDefaultStart;
    rec.start = start;
    for (int32_t s = 0; s < ctx->subcount; ++s) {
      FitParmSlot* ps = ctx->subtasks[s].slots[slot].parms;
      if (ps != nullptr) ps[i].value = start;
    }
    if (rec.gridcount > 0) {
      ctx->gridproduct *= rec.gridcount;
      if (ctx->gridproduct > kFitMaxGridPoints) {
        ombmsg(model->msgs, kZvLevelError, kFitMsgGridTooLarge);
        ombseterror(model->runopts);
        return 0;
      }
    }
    ctx->maxparmname = std::max<int32_t>(ctx->maxparmname, sym->namelen);
    ++i;
  }
  p.nparms = static_cast<int32_t>(p.parms.count);
  return 1;
}

void fitdfweights(OmbThreadCtx* ctx, int32_t slot, bool mean, int32_t* maxprivate, double* maxweight) {
  FitProblem& p = ctx->problems[slot];
  FitProblem& main = ctx->problems[kProbMain];
  for (uint32_t e = 0; e < p.resfns.count; ++e) {
    FitEqRec& eq = p.eqrecs[e];
    const int32_t n = eq.nentries;
    const FitEqRec* meq = nullptr;
    if (!mean && eq.eqindex >= 0 && static_cast<uint32_t>(eq.eqindex) < main.resfns.count)
      meq = &main.eqrecs[eq.eqindex];
    const int32_t t = n + (meq != nullptr ? meq->nentries : 0);
    ctx->maxeqparms = std::max(ctx->maxeqparms, t);
    double w = 0.0;
    int32_t priv = 0;
    for (int32_t k = 0; k < n; ++k) {
      // Positions may have moved down when unused parameters were dropped.
      int32_t j = std::min(eq.entries[k].index, static_cast<int32_t>(p.parms.count) - 1);
      while (j >= 0 && p.parms.items[j] != eq.entries[k].parm) --j;
      const int32_t u = j >= 0 ? p.parmrecs[j].usecount : 0;
      if (u > 0) w += 1.0 / u;
      priv += u == 1;
    }
    if (ctx->shared == 0) w = n;
    eq.dfweight = w + (meq != nullptr ? meq->dfweight : 0.0);
    *maxprivate = std::max(*maxprivate, priv);
    *maxweight = std::max(*maxweight, eq.dfweight);
  }
}

}  // namespace omb
