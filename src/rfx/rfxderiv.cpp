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

static void derivtables(OmbThreadCtx* ctx) {
  RfxRecord* rec = ctx->rfx;
  OmbModel* model = ctx->model;
  auto* prog = static_cast<ZvProgram*>(model->program);
  const OmbMethodOptions* mo = model->methodopts;
  rec->analytic = 0;
  // An ODE model keeps its values in the integrator's vector, and the
  // Gauss-Newton form of the inner Hessian has no derivative here: both
  // keep the numerical differences.
  if (prog == nullptr || mo == nullptr || mo->odeflag != 0 || rec->gaussnewton != 0) return;
  rfxsymmaps(ctx);
  const FitProblem& mainp = ctx->problems[kProbMain];
  const int32_t q = rec->q, t = rec->t;
  const int32_t neq = int32_t(mainp.resfns.count), n = int32_t(mainp.parms.count);
  const int32_t nv = q + n, nf = 2 * neq;
  if (neq < 1) return;

  // ---- the lists: functions, variables
  std::vector<ZvSymbol*> vars;
  for (int32_t a = 0; a < q; ++a) vars.push_back(rec->effects[a]);
  for (int32_t j = 0; j < n; ++j) vars.push_back(mainp.parms.items[j]);
  std::vector<ZvSymbol*> stage(vars.begin() + q, vars.end());
  // function rows: residuals, scales that exist, covariance parameters
  std::vector<ZvSymbol*> funcs;
  std::vector<int32_t> funcrow;  // table row of each function: f < nf, or nf + k for covariance k
  for (int32_t e = 0; e < neq; ++e) {
    funcs.push_back(mainp.resfns.items[e]);
    funcrow.push_back(e);
  }
  for (int32_t e = 0; e < neq; ++e)
    if (rec->scales != nullptr && rec->scales[e] != nullptr) {
      funcs.push_back(rec->scales[e]);
      funcrow.push_back(neq + e);
    }
  for (int32_t k = 0; k < t; ++k) {
    funcs.push_back(rec->cov[k]);
    funcrow.push_back(nf + k);
  }

  // ---- the tables
  const size_t snv = size_t(nv), sq = size_t(q), sn = size_t(n);
  rec->stage = zeroed<ZvSymbol*>(ctx, sn);
  rec->resfns = zeroed<ZvSymbol*>(ctx, size_t(neq));
  rec->d1 = zeroed<ZvSymbol*>(ctx, size_t(nf) * snv);
  rec->d2 = zeroed<ZvSymbol*>(ctx, size_t(nf) * sq * snv);
  rec->d3 = zeroed<ZvSymbol*>(ctx, size_t(nf) * sq * sq * snv);
  rec->cd1 = zeroed<ZvSymbol*>(ctx, size_t(t) * sn);
  rec->cd2 = zeroed<ZvSymbol*>(ctx, size_t(t) * sn * sn);
  if (rec->stage == nullptr || rec->resfns == nullptr || rec->d1 == nullptr || rec->d2 == nullptr ||
      rec->d3 == nullptr || rec->cd1 == nullptr || rec->cd2 == nullptr)
    return;
  for (int32_t j = 0; j < n; ++j) rec->stage[j] = stage[size_t(j)];
  for (int32_t e = 0; e < neq; ++e) rec->resfns[e] = mainp.resfns.items[e];

  // ---- first order: every function in every variable
  SimPattern p1{};
  if (!request(prog, funcs, vars, 0, &p1)) return;
  // second order: the first derivatives in a random effect (residuals and
  // scales) and in a stage parameter (covariance), again in every variable
  struct Origin {
    int32_t row;  // table row
    int32_t a;    // first variable (index in vars)
    int32_t b;    // second variable, or -1
  };
  std::vector<ZvSymbol*> f2, f3;
  std::vector<Origin> o2, o3;
  for (uint32_t k = 0; k < p1.entries.count; ++k) {
    const int32_t row = funcrow[p1.rowindex[k]], x = int32_t(p1.colindex[k]);
    ZvSymbol* s = p1.entries.items[k];
    if (row < nf) {
      rec->d1[size_t(row) * snv + size_t(x)] = s;
      if (x < q) {
        f2.push_back(s);
        o2.push_back({row, x, -1});
      }
    } else if (x >= q) {
      rec->cd1[size_t(row - nf) * sn + size_t(x - q)] = s;
      f2.push_back(s);
      o2.push_back({row, x, -1});
    }
  }
  release(prog, &p1);
  SimPattern p2{};
  if (!f2.empty()) {
    if (!request(prog, f2, vars, 1, &p2)) return;
    for (uint32_t k = 0; k < p2.entries.count; ++k) {
      const Origin& o = o2[p2.rowindex[k]];
      const int32_t x = int32_t(p2.colindex[k]);
      ZvSymbol* s = p2.entries.items[k];
      if (o.row < nf) {
        rec->d2[(size_t(o.row) * sq + size_t(o.a)) * snv + size_t(x)] = s;
        if (x < q) {
          f3.push_back(s);
          o3.push_back({o.row, o.a, x});
        }
      } else if (x >= q) {
        rec->cd2[(size_t(o.row - nf) * sn + size_t(o.a - q)) * sn + size_t(x - q)] = s;
      }
    }
    release(prog, &p2);
  }
  // ---- third order: the second derivatives in two random effects
  if (!f3.empty()) {
    SimPattern p3{};
    if (!request(prog, f3, vars, 1, &p3)) return;
    for (uint32_t k = 0; k < p3.entries.count; ++k) {
      const Origin& o = o3[p3.rowindex[k]];
      rec->d3[((size_t(o.row) * sq + size_t(o.a)) * sq + size_t(o.b)) * snv + p3.colindex[k]] = p3.entries.items[k];
    }
    release(prog, &p3);
  }
  rec->neq = neq;
  rec->n = n;
  rec->analytic = ombtesterror(model->runopts) == 0 ? 1 : 0;
}

}  // namespace omb
