// Endogenous variables and Jacobian pattern of full-information maximum
// likelihood, the per-sub-task solvers, the per-observation factorization and
// the covariance choice.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "fit/fit.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_model.h"
#include "omb_options.h"
#include "sparse/solver/spssolver.h"
#include "zvprogram.h"

namespace omb {

int32_t fitjaccountcheck(OmbThreadCtx* ctx, int32_t nendo, int32_t neq, bool fiml) {
  if (nendo == neq) return 1;
  OmbModel* model = ctx->model;
  ombmsg(model->msgs, kZvLevelError, model->runopts->textselect != 0 ? kFitMsgEndoCountAlt : kFitMsgEndoCount, nendo,
         neq);
  if (fiml) {
    ombseterror(model->runopts);
  } else {
    ombmsg(model->msgs, kZvLevelError, kFitMsgDiagDropped);
    model->methodopts->diagjac = 0;
  }
  return 0;
}

int32_t fitjacstructcheck(OmbThreadCtx* ctx, const FitJacPattern& pat, ZvSymbol* const* endo, int32_t nendo,
                          ZvSymbol* const* eqvars, int32_t neq) {
  OmbModel* model = ctx->model;
  std::vector<int32_t> rows(static_cast<size_t>(neq), 0), cols(static_cast<size_t>(nendo), 0);
  for (int32_t k = 0; k < pat.nentries; ++k) {
    if (pat.rows[k] >= 0 && pat.rows[k] < neq) ++rows[static_cast<size_t>(pat.rows[k])];
    if (pat.cols[k] >= 0 && pat.cols[k] < nendo) ++cols[static_cast<size_t>(pat.cols[k])];
  }
  int32_t ok = 1;
  for (int32_t j = 0; j < nendo; ++j) {
    if (cols[static_cast<size_t>(j)] != 0) continue;
    ombmsg(model->msgs, kZvLevelError, kFitMsgEndoNoEntry, endo[j]->name);
    ombseterror(model->runopts);
    ok = 0;
  }
  for (int32_t i = 0; i < neq; ++i) {
    if (rows[static_cast<size_t>(i)] != 0) continue;
    ombmsg(model->msgs, kZvLevelError, model->runopts->textselect != 0 ? kFitMsgEqNoEntryAlt : kFitMsgEqNoEntry,
           eqvars[i]->name);
    ombseterror(model->runopts);
    ok = 0;
  }
  return ok;
}

void fitfimlcovchoice(OmbMethodOptions* mo, bool hequations) {
  uint8_t* cov = mo->fimlcov;
  const bool none = cov[0] == 0 && cov[1] == 0 && cov[2] == 0;
  if (mo->fimlhess == 0) {
    mo->fimlhess = 'g';
    if (none) cov[0] = 1;
  }
  if (cov[0] == 0 && cov[1] == 0 && cov[2] == 0) {
    cov[0] = mo->fimlhess == 'c';
    cov[2] = mo->fimlhess == 'h';
    cov[1] = mo->fimlhess == 'g';
  }
  if (mo->optmethod != 'G' && mo->optmethod != 'M') mo->optmethod = 'G';
  if (hequations) {
    if (mo->fimlhess == 'g') {
      mo->fimlhess = 'c';
      cov[0] = 1;
      cov[1] = 0;
    } else if (cov[1] != 0) {
      cov[1] = 0;
      cov[0] = 1;
    }
  }
}

}  // namespace omb

// ---------------------------------------------------------------------------
// Endogenous variables, the Jacobian pattern, the per-sub-task solvers and the
// per-observation factorization.
// ---------------------------------------------------------------------------

namespace omb {

namespace {

// Mark of byte 28: taken as endogenous during this set-up.
constexpr uint8_t kEndoMark = 0x40;
// Byte 25 flag of a candidate that is endogenous by declaration.
constexpr uint8_t kFlag25Declared = 0x40;
// Mark of byte 28 of a residual symbol that the derivative request must treat as defined.
constexpr uint8_t kLhsMark = 0x04;
constexpr int64_t kSymKindVariable = 10;
constexpr int64_t kRoleNotEndo = 2;
constexpr int64_t kRoleEndo = 3;

bool failedctx(const OmbThreadCtx* ctx) { return ombtesterror(ctx->model->runopts) != 0; }
ZvProgram* progof(const OmbThreadCtx* ctx) { return static_cast<ZvProgram*>(ctx->model->program); }
ZvPool* poolof(const OmbThreadCtx* ctx) { return static_cast<ZvPool*>(ctx->pool); }

// Derivative request of program method 21 (160 bytes): the pattern is written from byte 48.
struct FitDerivRequest {
  FitSymList* funcs;    // 0
  FitSymList* vars;     // 8
  int32_t code1;        // 16: 201
  int32_t code2;        // 20: 101
  int32_t zero24;       // 24
  uint32_t pad28;
  void* varrec;         // 32: the residual-symbol record
  uint64_t pad40;
  FitPattern result;    // 48
};
static_assert(sizeof(FitDerivRequest) == 160);
static_assert(offsetof(FitDerivRequest, result) == 48);

// Second-order request of program method 22: the model's derivative
// structure, the Jacobian structure of its entries, and the result.
struct FitSecondRequest {
  const FitPattern* first;
  const FitPattern* jac;
  RfxPattern2 result;
};
static_assert(offsetof(FitSecondRequest, result) == offsetof(ZvCombine2Request, result));

// Residual-symbol record handed with the request: the equations whose
// "ACTUAL." and "RESID." symbols exist, with their positions.
struct FitResidSyms {
  int32_t count;
  FitSymList actuals;
  FitSymList eqvars;
  FitSymList resids;
  int32_t* positions;
};

bool makelist(OmbThreadCtx* ctx, FitSymList* list, int64_t cap) {
  *list = FitSymList{};
  if (cap <= 0) return true;
  list->items = static_cast<ZvSymbol**>(fitalloc(ctx, cap * 8, -1));
  list->capacity = static_cast<uint64_t>(cap);
  return list->items != nullptr;
}

// Tests s as an endogenous variable; true when it was taken now.
bool takeendo(OmbThreadCtx* ctx, ZvSymbol* s, bool nofirstlist, uint64_t cap) {
  ZvProgram* prog = progof(ctx);
  if (s == nullptr || (s->flags[3] & kEndoMark) != 0) return false;
  if (s->cls != kSymVariable || (s->type != kSymNumeric && s->type != ' ')) return false;
  if (prog->kindget == nullptr || prog->kindget(s, 0, 0) != kSymKindVariable) return false;
  const int64_t role = prog->roleget != nullptr ? prog->roleget(s, 0, 0) : 0;
  if (nofirstlist ? role == kRoleNotEndo : role != kRoleEndo) return false;
  s->flags[3] |= kEndoMark;
  FitSymList& endo = ctx->endolist;
  if (endo.count < cap) {
    endo.items[endo.count] = s;
    ctx->endonames[endo.count] = s->name;
    ctx->endonamelen = std::max<int32_t>(ctx->endonamelen, s->namelen);
  }
  ++endo.count;
  return true;
}

// The variables of the FIML equations: the names behind their residuals' prefixes.
std::vector<const ZvSymbol*> fimlvariables(OmbThreadCtx* ctx, const FitSymList& resfns) {
  ZvProgram* prog = progof(ctx);
  std::vector<const ZvSymbol*> vars;
  for (uint32_t k = 0; k < resfns.count; ++k) {
    const ZvSymbol* r = resfns.items[k];
    const char* dot = static_cast<const char*>(std::memchr(r->name, '.', r->namelen));
    if (dot == nullptr) continue;
    const int64_t p = dot - r->name + 1;
    if (const ZvSymbol* v = prog->find(prog, r->name + p, r->namelen - p, 0); v != nullptr) vars.push_back(v);
  }
  return vars;
}

// Whether d has an equation of its own in normalized form that the fit
// leaves out.  Its value is then the data (a variable the fit reads) or what
// that equation computes from the others (an intermediate result, a lag):
// either way no endogenous variable of the system estimated, as it is for the
// other methods.
bool leftout(OmbThreadCtx* ctx, const ZvSymbol* d, const std::vector<const ZvSymbol*>& fimlvars) {
  ZvProgram* prog = progof(ctx);
  if (std::find(fimlvars.begin(), fimlvars.end(), d) != fimlvars.end()) return false;
  const ZvSymbol* r = prog->findprefixed(prog, "RESID.", 6, d->name, d->namelen, 0);
  return r != nullptr && (r->flags[2] & kFlag27Normalized) != 0;
}

// Tests every order-0 dependent of f that no left-out equation defines;
// true when one was taken or had been taken before.
bool takedependents(OmbThreadCtx* ctx, ZvSymbol* f, bool nofirstlist, uint64_t cap,
                    const std::vector<const ZvSymbol*>& fimlvars) {
  ZvProgram* prog = progof(ctx);
  bool any = false;
  if (prog->nextrelated == nullptr) return false;
  for (ZvSymbol* d = prog->nextrelated(prog, f, nullptr, 0, 0); d != nullptr; d = prog->nextrelated(prog, f, d, 0, 0)) {
    const bool before = (d->flags[3] & kEndoMark) != 0;
    if (!before && leftout(ctx, d, fimlvars)) continue;
    if (takeendo(ctx, d, nofirstlist, cap) || before) any = true;
  }
  return any;
}

void noendo(OmbThreadCtx* ctx, const ZvSymbol* f) {
  OmbModel* model = ctx->model;
  if (model->runopts->textselect != 0) {
    ombmsg(model->msgs, kZvLevelError, kFitMsgNoEndoAlt, f->name);
  } else {
    ombmsg(model->msgs, kZvLevelError, kFitMsgNoEndo, f->name);
  }
  ombseterror(model->runopts);
}

// Residual-symbol record of the request.
FitResidSyms* residsyms(OmbThreadCtx* ctx, const FitSymList& resids, const FitSymList& eqvars) {
  ZvProgram* prog = progof(ctx);
  auto* rec = static_cast<FitResidSyms*>(fitalloc(ctx, sizeof(FitResidSyms), -1));
  const int64_t n = eqvars.count;
  if (rec == nullptr || !makelist(ctx, &rec->actuals, n) || !makelist(ctx, &rec->eqvars, n) ||
      !makelist(ctx, &rec->resids, n))
    return nullptr;
  rec->positions = static_cast<int32_t*>(fitalloc(ctx, 4 * std::max<int64_t>(n, 1), -1));
  if (rec->positions == nullptr) return nullptr;
  for (uint32_t k = 0; k < resids.count; ++k) resids.items[k]->flags[3] &= ~kLhsMark;
  for (uint32_t k = 0; k < eqvars.count; ++k) {
    ZvSymbol* v = eqvars.items[k];
    ZvSymbol* a = prog->findprefixed(prog, "ACTUAL.", 7, v->name, v->namelen, 0);
    ZvSymbol* r = prog->findprefixed(prog, "RESID.", 6, v->name, v->namelen, 0);
    if (r != nullptr && k < resids.count && (resids.items[k]->name[0] == 'N' || resids.items[k]->name[0] == 'n'))
      r = prog->findprefixed(prog, "NRESID.", 7, v->name, v->namelen, 0);
    if (a == nullptr || r == nullptr) continue;
    if ((v->flags[1] & kFlag26OdeLhs) != 0) {
      r->flags[3] |= kLhsMark;
      continue;
    }
    if (prog->anyrelated != nullptr && prog->anyrelated(prog, a, 0, 0, 0) == 0) continue;
    const uint32_t at = rec->actuals.count;
    rec->actuals.items[at] = a;
    rec->eqvars.items[at] = v;
    rec->resids.items[at] = r;
    rec->positions[at] = static_cast<int32_t>(k);
    ++rec->actuals.count;
    ++rec->eqvars.count;
    ++rec->resids.count;
  }
  rec->count = static_cast<int32_t>(rec->actuals.count);
  return rec;
}

// The entries of `whole` whose function is a row of `sub` and whose variable
// is a column of `sub`, with their indices in sub's lists.  false when
// memory cannot be had.
bool subpattern(OmbThreadCtx* ctx, const FitPattern& whole, FitPattern* sub) {
  const int64_t cap = std::max<int64_t>(whole.entries.count, 1);
  sub->rowindex = static_cast<uint32_t*>(fitalloc(ctx, 4 * cap, -1));
  sub->colindex = static_cast<uint32_t*>(fitalloc(ctx, 4 * cap, -1));
  sub->rowcounts = static_cast<uint32_t*>(fitalloc(ctx, 4 * std::max<int64_t>(sub->rows.count, 1), -1));
  sub->colcounts = static_cast<uint32_t*>(fitalloc(ctx, 4 * std::max<int64_t>(sub->cols.count, 1), -1));
  sub->pool = poolof(ctx);
  if (!makelist(ctx, &sub->entries, cap) || sub->rowindex == nullptr || sub->colindex == nullptr ||
      sub->rowcounts == nullptr || sub->colcounts == nullptr)
    return false;
  std::unordered_map<const ZvSymbol*, uint32_t> colof;
  for (uint32_t c = 0; c < sub->cols.count; ++c) colof.emplace(sub->cols.items[c], c);
  for (uint32_t r = 0; r < sub->rows.count; ++r) {
    for (uint32_t e = 0; e < whole.entries.count; ++e) {
      const uint32_t wr = whole.rowindex[e];
      if (wr >= whole.rows.count || whole.rows.items[wr] != sub->rows.items[r]) continue;
      const uint32_t wc = whole.colindex[e];
      if (wc >= whole.cols.count) continue;
      auto it = colof.find(whole.cols.items[wc]);
      if (it == colof.end()) continue;
      const uint32_t k = sub->entries.count++;
      sub->entries.items[k] = whole.entries.items[e];
      sub->rowindex[k] = r;
      sub->colindex[k] = it->second;
      ++sub->rowcounts[r];
      ++sub->colcounts[it->second];
    }
  }
  return true;
}

}  // namespace

// The second derivatives of the residuals (rows of the program's second-order
// pattern) with respect to a parameter (first list) and an endogenous
// variable (second list), as entries of the Jacobian pattern: entry k of
// the result is the derivative of Jacobian entry jacentry (row e, column c)
// with respect to parameter parm, with e in aux.  Entries whose residual or
// Jacobian entry the pattern does not hold are left out.  Null when memory
// cannot be had.
FitSecondOrder* fitjacsecond(OmbThreadCtx* ctx, const RfxPattern2& x, const FitPattern& pat) {
  auto* out = static_cast<FitSecondOrder*>(fitalloc(ctx, sizeof(FitSecondOrder), -1));
  if (out == nullptr) return nullptr;
  const uint32_t nx = x.entries.count;
  out->nparms = static_cast<int32_t>(x.first.count);
  out->parms = static_cast<ZvSymbol**>(fitalloc(ctx, 8 * std::max<int64_t>(x.first.count, 1), -1));
  out->entries = static_cast<FitSecondEntry*>(fitalloc(ctx, sizeof(FitSecondEntry) * std::max<uint32_t>(nx, 1), -1));
  if (out->parms == nullptr || out->entries == nullptr) return nullptr;
  // the parameter list is the caller's to reduce: a copy of the program's
  if (x.first.count != 0) std::memcpy(out->parms, x.first.items, 8 * uint64_t{x.first.count});
  out->njac = static_cast<int32_t>(pat.entries.count);

  std::unordered_map<const ZvSymbol*, uint32_t> rowof;
  for (uint32_t r = 0; r < pat.rows.count; ++r) rowof.emplace(pat.rows.items[r], r);
  const uint64_t ncols = std::max<uint64_t>(pat.cols.count, 1);
  std::unordered_map<uint64_t, int32_t> entryof;
  for (uint32_t k = 0; k < pat.entries.count; ++k)
    entryof.emplace(uint64_t{pat.rowindex[k]} * ncols + pat.colindex[k], static_cast<int32_t>(k));
  int32_t kept = 0;
  for (uint32_t k = 0; k < nx; ++k) {
    const uint32_t xr = x.rowindex[k];
    if (xr >= x.rows.count) continue;
    auto row = rowof.find(x.rows.items[xr]);
    if (row == rowof.end() || x.index2[k] >= pat.cols.count || x.index1[k] >= x.first.count) continue;
    auto ent = entryof.find(uint64_t{row->second} * ncols + x.index2[k]);
    if (ent == entryof.end()) continue;
    out->entries[kept++] = {ent->second, static_cast<int32_t>(x.index1[k]), static_cast<int32_t>(row->second),
                            reinterpret_cast<uint64_t>(x.entries.items[k])};
  }
  out->nentries = kept;
  return out;
}

int32_t fitjacendogenous(OmbThreadCtx* ctx, int32_t fiml) {
  OmbModel* model = ctx->model;
  OmbRunOptions* run = model->runopts;
  ZvProgram* prog = progof(ctx);
  FitProblem& fp = ctx->problems[kProbFiml];
  const FitProblem& main = ctx->problems[kProbMain];

  // ---- 1. the FIML lists: copies of the main ones
  auto copylist = [&](const FitSymList& from, FitSymList* to) {
    if (!makelist(ctx, to, from.count)) return false;
    if (from.count != 0) std::memcpy(to->items, from.items, from.count * sizeof(ZvSymbol*));
    to->count = from.count;
    return true;
  };
  if (ctx->likrecord != 0 && !copylist(main.resfns, &fp.resfns)) return 0;
  if (!copylist(main.parms, &fp.parms) || !copylist(main.vars, &fp.vars)) return 0;

  // ---- 2. candidates, the endogenous list and the FIML equation list
  // The FIT list less the equations the set-up set aside (an equation
  // without parameters is a statement of the program, its variable computed
  // from the others: no endogenous variable of its own), so that naming an
  // identity in the FIT list fits the system it fits unnamed.
  const auto* fitlist = static_cast<const FitSymList*>(model->methodopts->eqlist);
  const auto* firstlist = static_cast<const FitSymList*>(run->modelvars);
  FitSymList fitted{};
  if (fitlist != nullptr && fitlist->count != 0) {
    const FitSymList& dropped = ctx->fimldropped;
    if (!makelist(ctx, &fitted, fitlist->count)) return 0;
    for (uint32_t k = 0; k < fitlist->count; ++k) {
      ZvSymbol* v = fitlist->items[k];
      if (std::find(dropped.items, dropped.items + dropped.count, v) == dropped.items + dropped.count)
        fitted.items[fitted.count++] = v;
    }
  }
  const FitSymList* cands = fitted.count != 0 && fitted.count == fp.resfns.count ? &fitted : firstlist;
  const uint64_t cap = cands != nullptr ? cands->count : 0;
  const bool nofirstlist = firstlist == nullptr || firstlist->count == 0;
  if (!makelist(ctx, &ctx->endolist, static_cast<int64_t>(cap)) ||
      !makelist(ctx, &ctx->fimleqs, std::max<int64_t>(static_cast<int64_t>(cap), fp.resfns.count)))
    return 0;
  for (uint32_t k = 0; k < fp.resfns.count; ++k) ctx->fimleqs.items[k] = fp.resfns.items[k];
  ctx->fimleqs.count = fp.resfns.count;
  ctx->endonames = static_cast<char**>(fitalloc(ctx, 8 * std::max<int64_t>(static_cast<int64_t>(cap), 1), kSizeVectors));
  if (failedctx(ctx)) return 0;
  const std::vector<const ZvSymbol*> fimlvars = fimlvariables(ctx, fp.resfns);

  // ---- 4. the candidates' equations (an equation named once here is not
  // named again as a FIML residual below: one note for one cause)
  std::vector<const ZvSymbol*> named;
  for (uint64_t k = 0; k < cap; ++k) {
    ZvSymbol* v = cands->items[k];
    if ((v->flags[0] & kFlag25Declared) != 0) {
      if (prog->roleset != nullptr) prog->roleset(v, kRoleEndo, 0);
      takeendo(ctx, v, nofirstlist, cap);
      continue;
    }
    ZvSymbol* g = prog->findprefixed(prog, "EQ.", 3, v->name, v->namelen, 0);
    if (g == nullptr) {
      ombmsg(model->msgs, kZvLevelError, kFitMsgNoEqVar, v->name);
      ombseterror(run);
      continue;
    }
    if (!takedependents(ctx, g, nofirstlist, cap, fimlvars)) {
      noendo(ctx, g);
      named.push_back(g);
    }
  }

  // ---- 5. the FIML residuals
  for (uint32_t k = 0; k < fp.resfns.count; ++k) {
    ZvSymbol* r = fp.resfns.items[k];
    const char* dot = static_cast<const char*>(std::memchr(r->name, '.', r->namelen));
    bool any = false;
    if (dot != nullptr) {
      const int64_t p = dot - r->name + 1;
      if (p >= 4) {
        const char* rest = r->name + p;
        const int64_t restlen = r->namelen - p;
        if (prog->findprefixed(prog, "ACTUAL.", 7, rest, restlen, 0) != nullptr) {
          ZvSymbol* var = prog->find(prog, rest, restlen, 0);
          const bool before = var != nullptr && (var->flags[3] & kEndoMark) != 0;
          any = takeendo(ctx, var, nofirstlist, cap) || before;
        }
      }
    }
    if (takedependents(ctx, r, nofirstlist, cap, fimlvars)) any = true;
    if (!any && std::find(named.begin(), named.end(), r) == named.end()) noendo(ctx, r);
  }

  // ---- 6. a square Jacobian
  const int32_t nendo = static_cast<int32_t>(ctx->endolist.count);
  const int32_t neq = static_cast<int32_t>(fp.resfns.count);
  int32_t ok = fitjaccountcheck(ctx, nendo, neq, fiml != 0);
  if (ctx->endolist.count > cap) ctx->endolist.count = static_cast<uint32_t>(cap);
  if (failedctx(ctx)) ok = 0;
  return ok;
}

void fitjacsolvers(OmbThreadCtx* ctx) {
  OmbModel* model = ctx->model;
  OmbRunOptions* run = model->runopts;
  const auto* pat = static_cast<const FitPattern*>(ctx->jacpattern);
  const int32_t n = static_cast<int32_t>(ctx->fimleqs.count);
  if (pat == nullptr) {
    ombseterror(run);
    return;
  }
  for (int32_t s = 0; s < ctx->subcount; ++s) {
    SpsLinSolver* solver = spslinsolnew(model, poolof(ctx), n);
    if (solver == nullptr) {
      ombseterror(run);
      run->outofmemory = 1;
      return;
    }
    // The pattern's rows are the equations and its columns the endogenous
    // variables: the matrix factored is J itself, so that a solve gives
    // J^-1 b (the trace terms and the solved columns rely on it).
    solver->orientation = 0;
    solver->detailflag = run->printall;
    solver->traceword = run->trace;
    // The fixed cut-off of the factorization (SINGULAR= cuts off SOLVE's):
    // the log-determinant of these factors is a term of the likelihood.
    solver->tolerance = 0.0;
    ctx->subtasks[s].solver = solver;
    // The determinant is the solver's own: the values are loaded unscaled.
    ctx->subtasks[s].jacscale = 1.0;
    if (solver->analyse(solver, reinterpret_cast<const SimPattern*>(pat)) != 0) ombseterror(run);
    fitcountsize(ctx, kSizeSolver, solver->bytes(solver));
    if (failedctx(ctx)) return;
  }
}

void fitjacrelease(OmbThreadCtx* ctx) {
  for (int32_t s = 0; s < ctx->subcount; ++s) {
    SpsLinSolver* solver = ctx->subtasks[s].solver;
    if (solver == nullptr) continue;
    if (solver->release != nullptr) solver->release(solver);
    ctx->subtasks[s].solver = nullptr;
  }
}

void fitjacsetup(OmbThreadCtx* ctx, const FitPattern* d, uint32_t fiml) {
  OmbModel* model = ctx->model;
  OmbRunOptions* run = model->runopts;
  ZvProgram* prog = progof(ctx);
  FitProblem& fp = ctx->problems[kProbFiml];
  const FitProblem& main = ctx->problems[kProbMain];

  fitjacendogenous(ctx, static_cast<int32_t>(fiml));
  if (failedctx(ctx)) return;
  if (fiml == 0 && model->methodopts->diagjac == 0) return;  // the request was dropped

  // ---- 7. derivatives of the functions with respect to the endogenous variables
  FitResidSyms* rec = residsyms(ctx, fp.resfns, ctx->fimleqs);
  FitSymList funcs{};
  const int64_t nd = fiml != 0 && d != nullptr ? d->entries.count : 0;
  if (rec == nullptr || !makelist(ctx, &funcs, nd + fp.resfns.count)) return;
  for (int64_t k = 0; k < nd; ++k) funcs.items[funcs.count++] = d->entries.items[k];
  for (uint32_t k = 0; k < fp.resfns.count; ++k) {
    ZvSymbol* r = fp.resfns.items[k];
    // A residual with an "LHS." symbol or the defined mark loses the mark: either way it ends clear.
    r->flags[3] &= ~kLhsMark;
    funcs.items[funcs.count++] = r;
  }
  auto* req = static_cast<FitDerivRequest*>(fitalloc(ctx, sizeof(FitDerivRequest), -1));
  if (req == nullptr) return;
  *req = FitDerivRequest{&funcs, &ctx->endolist, 201, 101, 0, 0, rec, 0, {}};
  if (prog->derivatives == nullptr || prog->derivatives(prog, req, 0) != 0) {
    ombseterror(run);
    return;
  }
  if (failedctx(ctx)) return;

  auto* pat = static_cast<FitPattern*>(fitalloc(ctx, sizeof(FitPattern), -1));
  if (pat == nullptr) return;
  if (fiml == 0) {
    *pat = req->result;
  } else {
    // ---- 8. the pattern of the residuals and the Jacobian structure of D's entries
    const FitPattern& whole = req->result;
    // What is kept is copied into the context's pool: the program's lists
    // of the whole structure go back to it however this branch ends.
    struct Lists {
      ZvProgram* prog;
      std::vector<FitSymList*> lists;
      ~Lists() {
        for (FitSymList* l : lists)
          if (prog->freelist != nullptr) prog->freelist(prog, reinterpret_cast<ZvSymList*>(l));
      }
    } owned{prog, {&req->result.rows, &req->result.cols, &req->result.entries}};
    auto* js = static_cast<FitPattern*>(fitalloc(ctx, sizeof(FitPattern), -1));
    if (js == nullptr) return;
    pat->rows = FitSymList{static_cast<uint32_t>(std::min<int64_t>(main.resfns.count, funcs.count - nd)), 0,
                           funcs.items + nd, 0};
    pat->cols = ctx->endolist;
    js->rows = FitSymList{static_cast<uint32_t>(nd), 0, funcs.items, 0};
    js->cols = ctx->endolist;
    if (!subpattern(ctx, whole, pat) || !subpattern(ctx, whole, js)) return;
    ctx->jacstruct = js;
    if (js->entries.count != 0 && prog->combine != nullptr) {
      auto* sreq = static_cast<FitSecondRequest*>(fitalloc(ctx, sizeof(FitSecondRequest), -1));
      if (sreq == nullptr) return;
      sreq->first = d;
      sreq->jac = js;
      for (ZvSymList* l : {&sreq->result.rows, &sreq->result.first, &sreq->result.second, &sreq->result.entries})
        owned.lists.push_back(reinterpret_cast<FitSymList*>(l));
      if (prog->combine(prog, sreq) != 0) {
        ombseterror(run);
        return;
      }
      ctx->jac2struct = fitjacsecond(ctx, sreq->result, *pat);
      if (ctx->jac2struct == nullptr) return;
    }
  }
  ctx->jacpattern = pat;

  // ---- 9. every variable and every equation must have an entry
  FitJacPattern view{static_cast<int32_t>(pat->entries.count), pat->entries.items,
                     reinterpret_cast<int32_t*>(pat->rowindex), reinterpret_cast<int32_t*>(pat->colindex),
                     reinterpret_cast<int32_t*>(pat->rowcounts), reinterpret_cast<int32_t*>(pat->colcounts)};
  const int32_t neq = static_cast<int32_t>(ctx->fimleqs.count);
  fitjacstructcheck(ctx, view, ctx->endolist.items, static_cast<int32_t>(ctx->endolist.count), ctx->fimleqs.items,
                    neq);
  if (failedctx(ctx)) return;

  // ---- 10, 11. solvers and the covariance choice
  fitjacsolvers(ctx);
  if (failedctx(ctx)) return;
  fitfimlcovchoice(model->methodopts, ctx->problems[kProbVariance].resfns.count != 0);
}

int32_t fitjacfactor(OmbSubTask* sub) {
  OmbThreadCtx* ctx = sub->ctx;
  OmbModel* model = ctx->model;
  OmbRunOptions* run = model->runopts;
  ZvProgram* prog = progof(ctx);
  SpsLinSolver* solver = sub->solver;
  const auto* pat = static_cast<const FitPattern*>(ctx->jacpattern);
  const bool quiet = ctx->noprint != 0;

  // ---- values of the current observation
  for (uint32_t k = 0; k < pat->entries.count; ++k) {
    ZvSymbol* d = pat->entries.items[k];
    const double* addr = prog->address(prog, d, sub->instance, 0);
    const double v = addr != nullptr ? *addr : ombmissing();
    const bool missing = ombismissing(v);
    if (missing || std::fabs(v) > kFitJacHuge) {
      if (!quiet) {
        const uint32_t r = pat->rowindex[k];
        const uint32_t c = pat->colindex[k];
        const char* eqname = r < ctx->fimleqs.count ? ctx->fimleqs.items[r]->name : "";
        const char* varname = ctx->endonames != nullptr && c < ctx->endolist.count ? ctx->endonames[c] : "";
        ombmsg(model->msgs, kZvLevelError, missing ? kFitMsgJacMissing : kFitMsgJacHuge, d->name, eqname, varname);
      }
      return 1;
    }
    solver->values[k] = v;
  }

  // ---- load and factor
  solver->load(solver, reinterpret_cast<const SimPattern*>(pat));
  const int32_t rc = solver->factor(solver);
  if (rc == kSpsFactored) return 0;
  if (rc == kSpsFailure) {
    ombmsg(model->msgs, kZvLevelError, kFitMsgJacFailure, -99);
    ombseterror(run);
    return 99;
  }
  if (quiet) return 1;

  // ---- a singular Jacobian: the first two are reported, later ones on request
  const int32_t count = std::atomic_ref<int32_t>(ctx->jacfailures).fetch_add(1) + 1;
  if (model->methodopts->itdetail != 0 || count < 3) {
    char16_t text[512] = {};
    int64_t len = 0;
    ombmsgtext(model->msgs, run->textselect == 0 ? kFitMsgJacText : kFitMsgJacTextAlt, text, 511, &len);
    const int64_t block = std::min<int64_t>(ombsubblock(sub), std::max<int64_t>(ombnblocks(model), 1) - 1);
    const long long obs = static_cast<long long>(ctx->accs[block].used) + 1;
    ombmsg(model->msgs, kZvLevelError, kFitMsgJacSingular, text, obs, static_cast<long long>(ctx->obsno));
    if (count < 3) ombmsg(model->msgs, kZvLevelInfo, kFitMsgJacSingularNote, text);
  }
  return 1;
}

double fitjaclogdet(OmbSubTask* sub) {
  SpsLinSolver* solver = sub->solver;
  return solver->logdet(solver) + static_cast<double>(solver->n) * std::log(std::fabs(sub->jacscale));
}

}  // namespace omb
