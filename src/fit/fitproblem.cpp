// Problem set-up: the equation records and entry arrays of one problem of a
// thread context, the bindings of the residual, predicted, actual and
// derivative slots on every sub-task, then the parameters (start values,
// unused ones dropped) and the degrees-of-freedom weights.
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "fit/fit.h"
#include "frame/data.h"
#include "frame/frame.h"
#include "omb_model.h"
#include "omb_options.h"
#include "zvprogram.h"

namespace omb {

namespace {

ZvProgram* programof(const OmbThreadCtx* ctx) { return static_cast<ZvProgram*>(ctx->model->program); }

void* ctxalloc(OmbThreadCtx* ctx, uint64_t bytes) {
  return ombpoolalloc(static_cast<ZvPool*>(ctx->pool), bytes, ctx->model);
}

ZvSymbol* findprefixed(ZvProgram* prog, const char* prefix, const ZvSymbol* sym) {
  if (prog == nullptr || prog->findprefixed == nullptr) return nullptr;
  return prog->findprefixed(prog, prefix, static_cast<int64_t>(std::strlen(prefix)), sym->name, sym->namelen, 0);
}

bool failed(const OmbThreadCtx* ctx) { return ombtesterror(ctx->model->runopts) != 0; }

// Position of each symbol of `list` by address.
std::unordered_map<const ZvSymbol*, int32_t> positions(const FitSymList& list) {
  std::unordered_map<const ZvSymbol*, int32_t> at;
  at.reserve(list.count);
  for (uint32_t k = 0; k < list.count; ++k) at.emplace(list.items[k], static_cast<int32_t>(k));
  return at;
}

}  // namespace

void fitbindone(OmbThreadCtx* ctx, int32_t s, ZvSymbol* sym, void** slot) {
  OmbModel* model = ctx->model;
  if (sym == nullptr || model->tasks == nullptr) return;
  ombbindadd(&model->tasks[ctx->subtasks[s].taskid], sym, slot);
}

void fitbindsym(void*, OmbThreadCtx* ctx, int32_t slot, ZvSymbol* sym, int32_t kind, int32_t index) {
  if (kind == 2) {
    FitProblem& p = ctx->problems[slot];
    if (ctx->subcount > 0 && p.parmrecs != nullptr)
      fitbindone(ctx, 0, sym, reinterpret_cast<void**>(&p.parmrecs[index].valueaddr));
    for (int32_t s = 0; s < ctx->subcount; ++s) {
      FitParmSlot* ps = ctx->subtasks[s].slots[slot].parms;
      if (ps != nullptr) fitbindone(ctx, s, sym, reinterpret_cast<void**>(&ps[index].addr));
    }
    return;
  }
  for (int32_t s = 0; s < ctx->subcount; ++s) {
    FitSubProblem& sp = ctx->subtasks[s].slots[slot];
    double** base = kind == 0 ? sp.colvec : sp.entryvals;
    if (base != nullptr) fitbindone(ctx, s, sym, reinterpret_cast<void**>(base + index));
  }
}

void fitsetupproblem(OmbThreadCtx* ctx, int32_t slot, const FitPattern* d, int32_t mean, int32_t report,
                     int32_t* maxprivate, double* maxweight) {
  OmbModel* model = ctx->model;
  OmbRunOptions* r = model->runopts;
  ZvProgram* prog = programof(ctx);
  FitProblem& p = ctx->problems[slot];
  FitProblem& mainp = ctx->problems[kProbMain];
  const int32_t m = model->methodopts->eqveclen;
  uint32_t neq = p.resfns.count;
  const uint32_t np = p.parms.count;

  // ---- records of the equations, per-sub-task work records, equation symbols
  p.eqrecs = neq > 0 ? static_cast<FitEqRec*>(ctxalloc(ctx, sizeof(FitEqRec) * uint64_t{neq})) : nullptr;
  p.eqsyms = neq > 0 ? static_cast<ZvSymbol**>(ctxalloc(ctx, sizeof(ZvSymbol*) * uint64_t{neq})) : nullptr;
  for (int32_t s = 0; s < ctx->subcount; ++s)
    ctx->subtasks[s].slots[slot].eqwork =
        neq > 0 ? static_cast<FitEqWork*>(ctxalloc(ctx, sizeof(FitEqWork) * uint64_t{neq})) : nullptr;
  if (failed(ctx)) return;

  // ---- which equation and which parameter each entry of d belongs to
  // (functions and parameters matched by symbol, so d may hold more of either)
  const auto eqat = positions(p.resfns);
  const auto parmat = positions(p.parms);
  const uint32_t nent = d != nullptr ? d->entries.count : 0;
  std::vector<int32_t> entryeq(nent, -1), entryparm(nent, -1);
  std::vector<int32_t> pereq(neq, 0);
  for (uint32_t k = 0; k < nent; ++k) {
    const uint32_t row = d->rowindex[k], col = d->colindex[k];
    if (row >= d->rows.count || col >= d->cols.count) continue;
    const auto e = eqat.find(d->rows.items[row]);
    const auto j = parmat.find(d->cols.items[col]);
    if (e == eqat.end() || j == parmat.end()) continue;
    entryeq[k] = e->second;
    entryparm[k] = j->second;
    ++pereq[static_cast<size_t>(e->second)];
  }

  // ---- entry arrays and derivative slots, one per entry
  p.nentries = 0;
  for (uint32_t e = 0; e < neq; ++e) {
    const int32_t n = pereq[e];
    if (n == 0) continue;
    p.eqrecs[e].entries = static_cast<FitEntry*>(ctxalloc(ctx, sizeof(FitEntry) * static_cast<uint64_t>(n)));
    for (int32_t s = 0; s < ctx->subcount; ++s) {
      FitEqWork* w = ctx->subtasks[s].slots[slot].eqwork;
      if (w != nullptr) *fiteqword(&w[e], kEqwDerivs) = ctxalloc(ctx, sizeof(void*) * static_cast<uint64_t>(n));
    }
    p.nentries += n;
    if (failed(ctx)) return;
  }

  // ---- parameter records and per-sub-task parameter entries
  p.parmrecs = np > 0 ? static_cast<FitParmRec*>(ctxalloc(ctx, sizeof(FitParmRec) * uint64_t{np})) : nullptr;
  for (int32_t s = 0; s < ctx->subcount; ++s)
    ctx->subtasks[s].slots[slot].parms =
        np > 0 ? static_cast<FitParmSlot*>(ctxalloc(ctx, sizeof(FitParmSlot) * uint64_t{np})) : nullptr;
  if (failed(ctx)) return;

  // ---- entries: parameter, derivative symbol, parameter position
  for (uint32_t k = 0; k < nent; ++k) {
    const int32_t e = entryeq[k], j = entryparm[k];
    if (e < 0) continue;
    FitEqRec& eq = p.eqrecs[e];
    const int32_t pos = eq.nentries++;
    ZvSymbol* dsym = d->entries.items[k];
    eq.entries[pos] = FitEntry{p.parms.items[j], dsym, j, -1};
    for (int32_t s = 0; s < ctx->subcount; ++s) {
      FitEqWork* w = ctx->subtasks[s].slots[slot].eqwork;
      fitbindone(ctx, s, dsym, fiteqderivslots(&w[e]) + pos);
    }
    ++p.parmrecs[j].usecount;
  }

  // ---- equations: residual, actual, predicted; normalized or general form.
  // The form of every equation is decided (and unusable equations taken out)
  // before any word of a work record is bound, so that no binding points at
  // a record that later moves.
  struct EqSyms {
    ZvSymbol* words[7];  // symbol bound into each word, or null
  };
  std::vector<EqSyms> bound(neq, EqSyms{});
  const auto* namelist = static_cast<const FitSymList*>(r->modelvars);
  for (uint32_t e = 0; e < neq;) {
    ZvSymbol* rsym = p.resfns.items[e];
    ZvSymbol* var = p.vars.items[e];
    FitEqRec& eq = p.eqrecs[e];
    EqSyms& b = bound[e];
    b.words[kEqwResFn] = rsym;
    bool usable = true;
    if (mean == 0) {
      // variance model: the H. symbol is the residual in use, the mean
      // equation of the same name gives the residual function
      eq.eqindex = var->scratch12;
      b.words[kEqwResFn] = eq.eqindex >= 0 && static_cast<uint32_t>(eq.eqindex) < mainp.resfns.count
                               ? mainp.resfns.items[eq.eqindex]
                               : nullptr;
      b.words[kEqwResid] = rsym;
      eq.normal = 0;
    } else {
      ZvSymbol* actual = findprefixed(prog, "ACTUAL.", var);
      ZvSymbol* pred = (var->flags[2] & kFlag27Normalized) != 0 ? var : findprefixed(prog, "PRED.", var);
      b.words[kEqwActual] = actual;
      b.words[kEqwPred] = pred;
      if (pred != nullptr) pred->flags[3] |= kMark28NoColumn;
      ZvSymbol* ownres = findprefixed(prog, "RESID.", var);
      if (ownres != nullptr) {
        b.words[kEqwResidSym] = ownres;
        if (ownres != rsym) rsym->flags[1] |= kFlag26OwnResid;
      }
      if (actual != nullptr) actual->flags[3] |= kMark28NoColumn;
      eq.normal = actual != nullptr && pred != nullptr ? 1 : 0;
      eq.likmode = ctx->likelihood != 0 ? 1 : 0;
      // A likelihood equation needs a residual of its own to be used in
      // normalized form; an ACTUAL. that the program assigns makes it general.
      const bool general = eq.normal == 0 || (ctx->likelihood != 0 && (rsym->flags[1] & kFlag26OwnResid) == 0) ||
                           (actual != nullptr && (actual->flags[0] & kFlag25Assigned) != 0);
      if (general) {
        eq.eqindex = -1;
        eq.general = 1;
        b.words[kEqwResid] = findprefixed(prog, "EQ.", var);
      } else if (ombsymlisted(var) != 0) {
        b.words[kEqwResid] = var;
        int32_t at = namelist != nullptr ? static_cast<int32_t>(namelist->count) : 0;
        for (uint32_t k = 0; namelist != nullptr && k < namelist->count; ++k)
          if (namelist->items[k] == var) {
            at = static_cast<int32_t>(k);
            break;
          }
        eq.eqindex = at;
      } else {
        usable = false;
      }
    }
    if (usable) {
      ++e;
      continue;
    }
    // ---- the equation cannot be used: report it and take it out
    if (report != 0)
      ombmsg(model->msgs, kZvLevelError, r->textselect != 0 ? kFitMsgEqUnusableAlt : kFitMsgEqUnusable, var->name,
             var->name);
    if (model->methodopts->methods[kMethodFiml] != 0 && prog != nullptr && prog->append != nullptr)
      prog->append(prog, reinterpret_cast<ZvSymList*>(&ctx->fimldropped), var);
    // its entries no longer use their parameters
    for (int32_t k = 0; k < eq.nentries; ++k) --p.parmrecs[eq.entries[k].index].usecount;
    auto dropat = [](FitSymList& list, ZvSymbol* sym) {
      for (uint32_t k = 0; k < list.count; ++k)
        if (list.items[k] == sym) {
          std::memmove(list.items + k, list.items + k + 1, sizeof(ZvSymbol*) * (list.count - k - 1));
          --list.count;
          return;
        }
    };
    if (&p != &mainp) {
      dropat(mainp.resfns, rsym);
      dropat(mainp.vars, var);
    }
    const size_t tail = neq - e - 1;
    std::memmove(p.resfns.items + e, p.resfns.items + e + 1, sizeof(ZvSymbol*) * tail);
    std::memmove(p.vars.items + e, p.vars.items + e + 1, sizeof(ZvSymbol*) * tail);
    std::memmove(&p.eqrecs[e], &p.eqrecs[e + 1], sizeof(FitEqRec) * tail);
    for (int32_t s = 0; s < ctx->subcount; ++s) {
      // only word 0 is set so far; the array of derivative slots it points to stays put
      FitEqWork* w = ctx->subtasks[s].slots[slot].eqwork;
      std::memmove(&w[e], &w[e + 1], sizeof(FitEqWork) * tail);
      w[neq - 1] = FitEqWork{};
    }
    bound.erase(bound.begin() + e);
    --neq;
    p.resfns.count = neq;
    p.vars.count = neq;
    p.eqrecs[neq] = FitEqRec{};
    ctx->problems[kProbFiml].resfns = mainp.resfns;
    ombseterror(r);
  }

  // ---- bindings of the words, equation symbols, per-equation vectors
  for (uint32_t e = 0; e < neq; ++e) {
    for (int32_t s = 0; s < ctx->subcount; ++s) {
      FitEqWork* w = &ctx->subtasks[s].slots[slot].eqwork[e];
      for (int word = kEqwResFn; word <= kEqwResidSym; ++word) {
        if (word == kEqwVariance) continue;  // bound with the FIML work arrays
        *fiteqword(w, word) = nullptr;
        fitbindone(ctx, s, bound[e].words[word], fiteqword(w, word));
      }
    }
    ZvSymbol* var = p.vars.items[e];
    p.eqsyms[e] = var;
    ctx->maxeqname = std::max<int32_t>(ctx->maxeqname, var->namelen);
    if (m > 0) {
      FitEqRec& eq = p.eqrecs[e];
      eq.statvec1 = static_cast<double*>(ctxalloc(ctx, sizeof(double) * static_cast<uint64_t>(m)));
      eq.statvec2 = static_cast<double*>(ctxalloc(ctx, sizeof(double) * static_cast<uint64_t>(m)));
      for (int32_t s = 0; s < ctx->subcount; ++s) {
        FitEqWork& w = ctx->subtasks[s].slots[slot].eqwork[e];
        w.vec1 = static_cast<double*>(ctxalloc(ctx, sizeof(double) * static_cast<uint64_t>(m)));
        w.vec2 = static_cast<double*>(ctxalloc(ctx, sizeof(double) * static_cast<uint64_t>(m)));
      }
    }
  }

  // ---- parameters, then the degrees of freedom of the equations
  if (failed(ctx)) return;
  if (fitsetupparms(ctx, slot, report != 0, fitbindsym, nullptr) == 0) return;
  fitdfweights(ctx, slot, mean != 0, maxprivate, maxweight);
}

}  // namespace omb
