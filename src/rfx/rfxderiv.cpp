// The derivative tables of the random-effects stage: the program's
// derivative symbols of the main equations' residuals and scale values in
// the random effects and the stage parameters (to third order in the random
// effects), and of the covariance parameters in the stage parameters (to
// second order).  They are asked for once per thread context during the
// estimation set-up; the passes read their values at every observation.
#include <algorithm>
#include <cstring>
#include <vector>

#include "frame/frame.h"
#include "omb_model.h"
#include "omb_options.h"
#include "rfx/rfx.h"
#include "rfx/rfxindex.h"
#include "rfx/rfxrecord.h"
#include "zvprogram.h"

namespace omb {

namespace {

ZvSymList listof(std::vector<ZvSymbol*>& items) {
  return ZvSymList{static_cast<uint32_t>(items.size()), 0, items.data(), items.size()};
}

// The first-derivative pattern of `functions` in `variables`; false when the
// program refuses the request.
bool request(ZvProgram* prog, std::vector<ZvSymbol*>& functions, std::vector<ZvSymbol*>& variables, int64_t flag,
             SimPattern* out) {
  ZvSymList fl = listof(functions), vl = listof(variables);
  ZvDerivRequest req{};
  req.functions = &fl;
  req.variables = &vl;
  req.code1 = 1;
  req.code2 = sizeof(SimPattern);
  req.code3 = 1;
  if (prog->derivatives == nullptr || prog->derivatives(prog, &req, flag) != 0) return false;
  *out = req.pattern;
  return true;
}

void release(ZvProgram* prog, SimPattern* p) {
  if (prog->freelist == nullptr) return;
  for (ZvSymList* l : {&p->rows, &p->columns, &p->entries})
    if (l->items != nullptr) prog->freelist(prog, l);
}

template <class T>
T* zeroed(OmbThreadCtx* ctx, size_t count) {
  const size_t bytes = sizeof(T) * (count > 0 ? count : 1);
  auto* a = static_cast<T*>(ombpoolalloc(static_cast<ZvPool*>(ctx->pool), bytes, ctx->model));
  if (a != nullptr) std::memset(static_cast<void*>(a), 0, bytes);
  return a;
}

void reportinner(void* context, int32_t level, uint32_t number, const char* insert) {
  auto* ctx = static_cast<OmbThreadCtx*>(context);
  ombmsg(ctx->model->msgs, level, number, insert != nullptr ? insert : "");
  if (level >= kZvLevelError) ombseterror(ctx->model->runopts);
}

// EBESOPT: every work area gets its slots of the random effects, its
// bordered inner matrix and an inner optimizer table of the back end the
// method options choose; the back end evaluates the subject through
// rfxinnerobj.
void innersetup(OmbThreadCtx* ctx) {
  RfxRecord* rec = ctx->rfx;
  const int32_t q = rec->q;
  for (int32_t s = 0; s < rec->nworks; ++s) {
    RfxWork& w = rec->works[s];
    w.effects = zeroed<double>(ctx, size_t(q));
    w.best = zeroed<double>(ctx, size_t(q));
    w.head.subjmat = zeroed<double>(ctx, size_t(q + 1) * size_t(q + 2) / 2);
    w.head.reslots = zeroed<double*>(ctx, size_t(q));
    if (w.effects == nullptr || w.best == nullptr || w.head.subjmat == nullptr || w.head.reslots == nullptr) return;
    for (int32_t a = 0; a < q; ++a) w.head.reslots[a] = &w.effects[a];
  }
  if (ctx->optpool == nullptr) ctx->optpool = optpoolnew();
  if (ctx->optpool == nullptr) {
    ombseterror(ctx->model->runopts);
    return;
  }
  OptTableSpec spec{};
  spec.optimizer = ctx->model->methodopts->optimizer;
  spec.pool = static_cast<OptPool*>(ctx->optpool);
  spec.report = reportinner;
  spec.reportcontext = ctx;
  if (fitrfxopttables(ctx, spec, rec->nworks) == nullptr) ombseterror(ctx->model->runopts);
}

}  // namespace

void rfxinnerclose(OmbThreadCtx* ctx) {
  RfxRecord* rec = ctx != nullptr ? ctx->rfx : nullptr;
  for (int32_t s = 0; rec != nullptr && rec->works != nullptr && s < rec->nworks; ++s) {
    OptMethods* t = rec->works[s].head.inner;
    if (t != nullptr && optslotfilled(t, 37)) t->close(t);
    rec->works[s].head.inner = nullptr;
  }
}

// The "h." variable of every main equation (its variance), once per context.
void rfxsymmaps(OmbThreadCtx* ctx) {
  RfxRecord* rec = ctx->rfx;
  if (rec->scalesfound != 0) return;
  rec->scalesfound = 1;
  const FitProblem& mainp = ctx->problems[kProbMain];
  const FitSymList& hl = ctx->problems[kProbVariance].vars;
  if (hl.count == 0 || mainp.vars.count == 0) return;
  auto** scales = static_cast<ZvSymbol**>(
      ombpoolalloc(static_cast<ZvPool*>(ctx->pool), sizeof(ZvSymbol*) * mainp.vars.count, ctx->model));
  if (scales == nullptr) return;
  for (uint32_t e = 0; e < mainp.vars.count; ++e) {
    scales[e] = nullptr;
    const ZvSymbol* x = mainp.vars.items[e];
    for (uint32_t k = 0; k < hl.count; ++k) {
      const ZvSymbol* h = hl.items[k];
      if (h->namelen == 2 + x->namelen && ombcasecmp(h->name + 2, x->name, x->namelen) == 0) scales[e] = hl.items[k];
    }
  }
  rec->scales = scales;
}

// The work areas of the record (one per sub-task) and the index of the
// covariance restriction, once the stage's parameters are known.
void rfxworksetup(OmbThreadCtx* ctx) {
  RfxRecord* rec = ctx->rfx;
  if (rec == nullptr || rec->works != nullptr) return;
  const int32_t q = rec->q, t = rec->t, nsub = ctx->subcount;
  const FitProblem& mainp = ctx->problems[kProbMain];
  const OmbMethodOptions* mo = ctx->model->methodopts;
  // The restriction is on the covariance parameters or on the stage
  // parameters Sigma is computed from: room for the larger count.
  const int32_t nr = std::max(t, int32_t(mainp.parms.count));
  rec->works = zeroed<RfxWork>(ctx, size_t(nsub > 0 ? nsub : 1));
  rec->psdparms = zeroed<int32_t>(ctx, size_t(nr));
  if (rec->works == nullptr || rec->psdparms == nullptr) {
    rec->works = nullptr;
    rec->psd = 0;
    return;
  }
  for (int32_t s = 0; s < nsub; ++s) {
    RfxWork& w = rec->works[s];
    w.rec = rec;
    w.head.rfx = rec;
    w.head.sub = &ctx->subtasks[s];
    w.head.q = q;
    w.covgrad = zeroed<double>(ctx, size_t(nr));
    w.covhess = zeroed<double>(ctx, size_t(nr) * size_t(nr + 1) / 2);
    w.head.covparms = w.covhess;
    if (w.covgrad == nullptr || w.covhess == nullptr) {
      rec->psd = 0;
      return;
    }
  }
  rec->nworks = nsub;
  if (mo != nullptr && mo->rfxinner != 0) innersetup(ctx);
  // The restriction is one on the stage's parameters.  When every
  // covariance parameter is one of them, its parameters are the covariance
  // parameters; otherwise they are the stage parameters Sigma depends on,
  // known once the derivative tables exist (rfxpsdcomputed).
  rec->psdcount = t;
  rec->psdcomputed = 0;
  for (int32_t k = 0; k < t; ++k) {
    rec->psdparms[k] = -1;
    for (uint32_t j = 0; j < mainp.parms.count; ++j)
      if (mainp.parms.items[j] == rec->cov[k]) rec->psdparms[k] = int32_t(j);
    if (rec->psdparms[k] < 0) rec->psdcomputed = 1;
  }
}

namespace {

// The restriction's parameters for a covariance computed from the stage
// parameters: those with a first derivative of some covariance parameter
// (or that are one).  Without the tables, or when Sigma depends on no
// stage parameter, there is nothing the restriction could move: it is
// dropped.
void psdcomputed(OmbThreadCtx* ctx, bool tables) {
  RfxRecord* rec = ctx->rfx;
  if (rec->psdcomputed == 0 || rec->psd == 0) return;
  const FitProblem& mainp = ctx->problems[kProbMain];
  const int32_t t = rec->t, n = int32_t(mainp.parms.count);
  rec->psdcount = 0;
  if (tables && rec->cd1 != nullptr && rec->cd2 != nullptr)
    for (int32_t j = 0; j < n; ++j) {
      bool depends = false;
      for (int32_t k = 0; k < t; ++k)
        depends = depends || rec->cd1[size_t(k) * size_t(n) + size_t(j)] != nullptr ||
                  rec->cov[k] == mainp.parms.items[j];
      if (depends) rec->psdparms[rec->psdcount++] = j;
    }
  if (rec->psdcount == 0) rec->psd = 0;
}

}  // namespace

static void derivtables(OmbThreadCtx* ctx);

void rfxderivindex(OmbThreadCtx* ctx) {
  RfxRecord* rec = ctx->rfx;
  if (rec == nullptr) return;
  rfxworksetup(ctx);
  derivtables(ctx);
  psdcomputed(ctx, rec->n > 0 && ombtesterror(ctx->model->runopts) == 0);
}

namespace {

// The items of a symbol list in the context's pool, so that a pattern kept
// for the context's lifetime holds no list of the program's.
bool adopt(OmbThreadCtx* ctx, ZvProgram* prog, ZvSymList* l) {
  // the count is read before the program's list is freed: freeing empties it
  const uint32_t count = l->count;
  auto** items = zeroed<ZvSymbol*>(ctx, size_t(count));
  if (items == nullptr) return false;
  if (count > 0) std::memcpy(items, l->items, sizeof(ZvSymbol*) * count);
  if (prog->freelist != nullptr && l->items != nullptr) prog->freelist(prog, l);
  *l = ZvSymList{count, 0, items, count};
  return true;
}

ZvSymList poollist(OmbThreadCtx* ctx, const std::vector<ZvSymbol*>& v) {
  auto** items = zeroed<ZvSymbol*>(ctx, v.size());
  if (items != nullptr && !v.empty()) std::memcpy(items, v.data(), sizeof(ZvSymbol*) * v.size());
  return ZvSymList{items != nullptr ? uint32_t(v.size()) : 0u, 0, items, v.size()};
}

// A copy of a list into the pool, or an empty list when it fails.
ZvSymList poolcopy(OmbThreadCtx* ctx, const ZvSymList& l) {
  return poollist(ctx, std::vector<ZvSymbol*>(l.items, l.items + l.count));
}

uint32_t* poolarray(OmbThreadCtx* ctx, const uint32_t* src, uint32_t n) {
  auto* a = zeroed<uint32_t>(ctx, size_t(n));
  if (a != nullptr && src != nullptr && n > 0) std::memcpy(a, src, sizeof(uint32_t) * n);
  return a;
}

// A first-derivative pattern kept by the context, restricted to the rows of
// `rows` and the parameters of B.
SimPattern* keep1(OmbThreadCtx* ctx, ZvProgram* prog, const SimPattern& full, const std::vector<ZvSymbol*>& rows,
                  const FitSymList* B) {
  auto* p = zeroed<SimPattern>(ctx, 1);
  if (p == nullptr) return nullptr;
  rfxderivcopy(ctx->model, &full, p);
  if (ombtesterror(ctx->model->runopts) != 0) return nullptr;
  if (!adopt(ctx, prog, &p->rows) || !adopt(ctx, prog, &p->columns) || !adopt(ctx, prog, &p->entries)) return nullptr;
  ZvSymList L = poollist(ctx, rows);
  if (B != nullptr) rfxpatrestrict(ctx, p, &L, B);
  return p;
}

RfxPattern2* keep2(OmbThreadCtx* ctx, const RfxPattern2& full, const std::vector<ZvSymbol*>& rows,
                   const FitSymList* B1, const FitSymList* B2) {
  auto* p = zeroed<RfxPattern2>(ctx, 1);
  if (p == nullptr) return nullptr;
  const uint32_t ne = full.entries.count;
  *p = RfxPattern2{poolcopy(ctx, full.rows),
                   poolcopy(ctx, full.first),
                   poolcopy(ctx, full.second),
                   poolcopy(ctx, full.entries),
                   poolarray(ctx, full.rowindex, ne),
                   poolarray(ctx, full.index1, ne),
                   poolarray(ctx, full.index2, ne),
                   poolarray(ctx, full.rowcounts, full.rows.count),
                   poolarray(ctx, full.counts1, full.first.count),
                   poolarray(ctx, full.counts2, full.second.count)};
  if (ombtesterror(ctx->model->runopts) != 0) return nullptr;
  ZvSymList L = poollist(ctx, rows);
  rfxpat2restrict(ctx, p, &L, B1, B2);
  return p;
}

RfxPattern3* keep3(OmbThreadCtx* ctx, const RfxPattern3& full, const std::vector<ZvSymbol*>& rows,
                   const FitSymList* B1, const FitSymList* B2, const FitSymList* B3) {
  auto* p = zeroed<RfxPattern3>(ctx, 1);
  if (p == nullptr) return nullptr;
  const uint32_t ne = full.entries.count;
  *p = RfxPattern3{poolcopy(ctx, full.rows),
                   poolcopy(ctx, full.first),
                   poolcopy(ctx, full.second),
                   poolcopy(ctx, full.third),
                   poolcopy(ctx, full.entries),
                   poolarray(ctx, full.rowindex, ne),
                   poolarray(ctx, full.index1, ne),
                   poolarray(ctx, full.index2, ne),
                   poolarray(ctx, full.index3, ne),
                   poolarray(ctx, full.rowcounts, full.rows.count),
                   poolarray(ctx, full.counts1, full.first.count),
                   poolarray(ctx, full.counts2, full.second.count),
                   poolarray(ctx, full.counts3, full.third.count)};
  if (ombtesterror(ctx->model->runopts) != 0) return nullptr;
  ZvSymList L = poollist(ctx, rows);
  rfxpat3restrict(ctx, p, &L, B1, B2, B3);
  return p;
}

void release2(ZvProgram* prog, RfxPattern2* p) {
  if (prog->freelist == nullptr) return;
  for (ZvSymList* l : {&p->rows, &p->first, &p->second, &p->entries})
    if (l->items != nullptr) prog->freelist(prog, l);
}

void release3(ZvProgram* prog, RfxPattern3* p) {
  if (prog->freelist == nullptr) return;
  for (ZvSymList* l : {&p->rows, &p->first, &p->second, &p->third, &p->entries})
    if (l->items != nullptr) prog->freelist(prog, l);
}

// The entry symbols of a pattern's entries that pass `want`, each once, in
// entry order: the functions of the next order's request.
template <class Want>
std::vector<ZvSymbol*> entriesof(const ZvSymList& entries, Want want) {
  std::vector<ZvSymbol*> out;
  for (uint32_t k = 0; k < entries.count; ++k)
    if (want(k) && std::find(out.begin(), out.end(), entries.items[k]) == out.end()) out.push_back(entries.items[k]);
  return out;
}

ZvSymbol* entryat(const RfxDerivIndex* x, int32_t entry) {
  if (entry < 0) return nullptr;
  switch (x->order) {
    case 1: return static_cast<const SimPattern*>(x->pattern)->entries.items[entry];
    case 2: return static_cast<const RfxPattern2*>(x->pattern)->entries.items[entry];
    default: return static_cast<const RfxPattern3*>(x->pattern)->entries.items[entry];
  }
}

}  // namespace

ZvSymbol* rfxdsym(const RfxRecord* rec, int32_t order, int32_t row, int32_t a, int32_t b, int32_t x) {
  const RfxDerivGroup* g = rec->deriv;
  if (g == nullptr) return nullptr;
  const int32_t q = rec->q, neq = rec->neq;
  int32_t r = row;
  const bool scale = row >= neq;
  if (scale) {
    r = g->scalerow[row - neq];
    if (r < 0) return nullptr;
  }
  const bool effect = x < q;
  const uint32_t v = uint32_t(effect ? x : x - q);
  const RfxDerivIndex* idx = nullptr;
  switch (order) {
    case 1:
      idx = effect ? g->index[scale ? kRfxIdxScaleFirst : kRfxIdxInnerFirst]
                   : (scale ? g->index[kRfxIdxScaleStage] : g->innerstageindex);
      return entryat(idx, rfxindexfind(idx, uint32_t(r), v));
    case 2:
      idx = g->index[effect ? (scale ? kRfxIdxScaleSecond : kRfxIdxInnerSecond)
                            : (scale ? kRfxIdxScaleMixed2 : kRfxIdxInnerMixed2)];
      return entryat(idx, rfxindexfind(idx, uint32_t(r), uint32_t(a), v));
    default:
      idx = g->index[effect ? (scale ? kRfxIdxScaleThird : kRfxIdxInnerThird)
                            : (scale ? kRfxIdxScaleMixed3 : kRfxIdxInnerMixed3)];
      return entryat(idx, rfxindexfind(idx, uint32_t(r), uint32_t(a), uint32_t(b), v));
  }
}

static void derivtables(OmbThreadCtx* ctx) {
  RfxRecord* rec = ctx->rfx;
  OmbModel* model = ctx->model;
  auto* prog = static_cast<ZvProgram*>(model->program);
  const OmbMethodOptions* mo = model->methodopts;
  rec->analytic = 0;
  // The Gauss-Newton form of the inner Hessian has no derivative here: it
  // keeps the numerical differences.  (A model with differential equations
  // keeps the tables, for the covariance's derivatives in the parameters;
  // its subjects are differenced all the same: see analyticfor.)
  if (prog == nullptr || mo == nullptr || rec->gaussnewton != 0) return;
  if (prog->combine == nullptr || prog->combine3 == nullptr || prog->copylist == nullptr) return;
  rfxsymmaps(ctx);
  const FitProblem& mainp = ctx->problems[kProbMain];
  const int32_t q = rec->q, t = rec->t;
  const int32_t neq = int32_t(mainp.resfns.count), n = int32_t(mainp.parms.count);
  if (neq < 1) return;

  // ---- the lists: inner equations E1, scale values E2, effects U, stage
  // parameters S, covariance parameters C
  std::vector<ZvSymbol*> e1(mainp.resfns.items, mainp.resfns.items + neq), e2, u(rec->effects, rec->effects + q);
  std::vector<ZvSymbol*> s(mainp.parms.items, mainp.parms.items + n), c(rec->cov, rec->cov + t);
  auto* g = zeroed<RfxDerivGroup>(ctx, 1);
  rec->stage = zeroed<ZvSymbol*>(ctx, size_t(n));
  rec->resfns = zeroed<ZvSymbol*>(ctx, size_t(neq));
  rec->cd1 = zeroed<ZvSymbol*>(ctx, size_t(t) * size_t(n));
  rec->cd2 = zeroed<ZvSymbol*>(ctx, size_t(t) * size_t(n) * size_t(n));
  if (g == nullptr || rec->stage == nullptr || rec->resfns == nullptr || rec->cd1 == nullptr || rec->cd2 == nullptr)
    return;
  g->scalerow = zeroed<int32_t>(ctx, size_t(neq));
  if (g->scalerow == nullptr) return;
  for (int32_t e = 0; e < neq; ++e) {
    g->scalerow[e] = -1;
    if (rec->scales != nullptr && rec->scales[e] != nullptr) {
      g->scalerow[e] = int32_t(e2.size());
      e2.push_back(rec->scales[e]);
    }
  }
  for (int32_t j = 0; j < n; ++j) rec->stage[j] = s[size_t(j)];
  for (int32_t e = 0; e < neq; ++e) rec->resfns[e] = e1[size_t(e)];
  const ZvSymList ul = poollist(ctx, u);
  if (ul.items == nullptr) return;
  const FitSymList U{ul.count, 0, ul.items, ul.capacity};
  const FitSymList* S = &mainp.parms;

  // ---- first derivatives of E1 then E2 in U then S
  std::vector<ZvSymbol*> funcs = e1, vars = u;
  funcs.insert(funcs.end(), e2.begin(), e2.end());
  vars.insert(vars.end(), s.begin(), s.end());
  SimPattern p1{};
  if (!request(prog, funcs, vars, 0, &p1)) return;
  g->innerfirst = keep1(ctx, prog, p1, e1, &U);
  g->scalefirst = keep1(ctx, prog, p1, e2, &U);
  g->innerstage = keep1(ctx, prog, p1, e1, S);
  g->scalestage = keep1(ctx, prog, p1, e2, S);

  // ---- second derivatives: the first derivatives in an effect, in U then
  // S (the others would only give entries that restriction drops)
  std::vector<ZvSymbol*> f2 = entriesof(p1.entries, [&](uint32_t k) { return p1.colindex[k] < uint32_t(q); });
  SimPattern p2{};
  ZvCombine2Request comb2{};
  bool have2 = false;
  if (!f2.empty() && request(prog, f2, vars, 1, &p2)) {
    comb2.first = &p1;
    comb2.second = &p2;
    have2 = prog->combine(prog, &comb2) == 0;
  }
  RfxPattern2& full2 = comb2.result;
  if (have2) {
    g->innersecond = keep2(ctx, full2, e1, &U, &U);
    g->scalesecond = keep2(ctx, full2, e2, &U, &U);
    g->innermixed2 = keep2(ctx, full2, e1, &U, S);
    g->scalemixed2 = keep2(ctx, full2, e2, &U, S);
  }

  // ---- third derivatives: the second derivatives in two effects, in U
  // then S
  bool have3 = false;
  ZvCombine3Request comb3{};
  SimPattern p3{};
  if (have2) {
    std::vector<ZvSymbol*> f3 = entriesof(
        full2.entries, [&](uint32_t k) { return full2.index1[k] < uint32_t(q) && full2.index2[k] < uint32_t(q); });
    if (!f3.empty() && request(prog, f3, vars, 1, &p3)) {
      comb3.first = &full2;
      comb3.second = &p3;
      have3 = prog->combine3(prog, &comb3, nullptr) == 0;
    }
  }
  if (have3) {
    g->innermixed3 = keep3(ctx, comb3.result, e1, &U, &U, S);
    g->scalemixed3 = keep3(ctx, comb3.result, e2, &U, &U, S);
    g->innerthird = keep3(ctx, comb3.result, e1, &U, &U, &U);
    g->scalethird = keep3(ctx, comb3.result, e2, &U, &U, &U);
    release3(prog, &comb3.result);
  }
  if (have2) release2(prog, &full2);
  release(prog, &p3);
  release(prog, &p2);
  release(prog, &p1);

  // ---- covariance parameters in the stage parameters, to second order
  SimPattern cp1{}, cp2{};
  ZvCombine2Request ccomb{};
  bool covsecond = false;
  if (t > 0 && n > 0 && request(prog, c, s, 0, &cp1)) {
    g->covfirst = keep1(ctx, prog, cp1, c, nullptr);
    std::vector<ZvSymbol*> fc = entriesof(cp1.entries, [](uint32_t) { return true; });
    if (!fc.empty() && request(prog, fc, s, 1, &cp2)) {
      ccomb.first = &cp1;
      ccomb.second = &cp2;
      covsecond = prog->combine(prog, &ccomb) == 0;
    }
    if (covsecond) {
      g->covsecond = keep2(ctx, ccomb.result, c, S, S);
      release2(prog, &ccomb.result);
    }
    release(prog, &cp2);
    release(prog, &cp1);
  }
  if (ombtesterror(model->runopts) != 0) return;
  // A pattern the program did not give (no derivative of that order) is
  // empty: every lookup in it misses.
  auto* empty2 = zeroed<RfxPattern2>(ctx, 1);
  auto* empty3 = zeroed<RfxPattern3>(ctx, 1);
  auto* empty1 = zeroed<SimPattern>(ctx, 1);
  if (empty1 == nullptr || empty2 == nullptr || empty3 == nullptr) return;
  for (RfxPattern2** p : {&g->innersecond, &g->scalesecond, &g->innermixed2, &g->scalemixed2, &g->covsecond})
    if (*p == nullptr) *p = empty2;
  for (RfxPattern3** p : {&g->innermixed3, &g->scalemixed3, &g->innerthird, &g->scalethird})
    if (*p == nullptr) *p = empty3;
  if (g->covfirst == nullptr) g->covfirst = empty1;
  if (g->innerfirst == nullptr || g->scalefirst == nullptr || g->innerstage == nullptr || g->scalestage == nullptr)
    return;

  // ---- the views and the indices
  if (!rfxviews(ctx, g)) return;
  g->index[kRfxIdxScaleFirst] = rfxindex1(ctx, 1, 0, g->scalefirst);
  g->index[kRfxIdxScaleSecond] = rfxindex2(ctx, 2, 1, g->scalesecond);
  g->index[kRfxIdxInnerFirst] = rfxindex1(ctx, 1, 0, g->innerfirst);
  g->index[kRfxIdxScaleStage] = rfxindex1(ctx, 1, 0, g->scalestage);
  g->index[kRfxIdxScaleMixed2] = rfxindex2(ctx, 2, 0, g->scalemixed2);
  g->index[kRfxIdxInnerSecond] = rfxindex2(ctx, 2, 1, g->innersecond);
  g->index[kRfxIdxInnerMixed2] = rfxindex2(ctx, 2, 0, g->innermixed2);
  g->index[kRfxIdxInnerThird] = rfxindex3(ctx, 3, 3, g->innerthird);
  g->index[kRfxIdxScaleThird] = rfxindex3(ctx, 3, 3, g->scalethird);
  g->index[kRfxIdxInnerMixed3] = rfxindex3(ctx, 3, 2, g->innermixed3);
  g->index[kRfxIdxScaleMixed3] = rfxindex3(ctx, 3, 2, g->scalemixed3);
  g->innerstageindex = rfxindex1(ctx, 1, 0, g->innerstage);
  for (const RfxDerivIndex* x : g->index)
    if (x == nullptr) return;
  if (g->innerstageindex == nullptr) return;

  // ---- the covariance derivatives by stage parameter, from patterns 1
  // and 2 (a second derivative under both orders of its parameters)
  const SimPattern& c1 = *g->covfirst;
  for (uint32_t k = 0; k < c1.entries.count; ++k) {
    const int32_t j = int32_t(std::find(s.begin(), s.end(), c1.columns.items[c1.colindex[k]]) - s.begin());
    const int32_t row = int32_t(std::find(c.begin(), c.end(), c1.rows.items[c1.rowindex[k]]) - c.begin());
    if (j < n && row < t) rec->cd1[size_t(row) * size_t(n) + size_t(j)] = c1.entries.items[k];
  }
  const RfxPattern2& c2 = *g->covsecond;
  for (uint32_t k = 0; k < c2.entries.count; ++k) {
    const size_t row = size_t(std::find(c.begin(), c.end(), c2.rows.items[c2.rowindex[k]]) - c.begin());
    const size_t j = size_t(std::find(s.begin(), s.end(), c2.first.items[c2.index1[k]]) - s.begin());
    const size_t l = size_t(std::find(s.begin(), s.end(), c2.second.items[c2.index2[k]]) - s.begin());
    if (row >= size_t(t) || j >= size_t(n) || l >= size_t(n)) continue;
    rec->cd2[(row * size_t(n) + j) * size_t(n) + l] = c2.entries.items[k];
    rec->cd2[(row * size_t(n) + l) * size_t(n) + j] = c2.entries.items[k];
  }
  rec->deriv = g;
  rec->neq = neq;
  rec->n = n;
  rec->analytic = ombtesterror(model->runopts) == 0 ? 1 : 0;
}

}  // namespace omb
