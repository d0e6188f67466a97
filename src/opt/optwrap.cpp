// The wrappers through which the estimation stage, the statistics and the
// output call the slots of a problem's main method table, and the moving of
// parameter vectors between the stage's blocks and the optimizer.  The
// evaluation services that the back ends call back (pass/passeval.cpp) are
// reached through the problem's evaluator (opteval.h).
#include <algorithm>
#include <atomic>
#include <cstring>

#include "fit/fiteval.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_model.h"
#include "omb_options.h"
#include "opt/opt.h"
#include "opt/optwrap.h"

namespace omb {

// The problem's main table, for the optimizer's problem slots.
OptMethods* optproblemtable(OmbThreadCtx* ctx) { return ctx != nullptr ? ctx->opt : nullptr; }

namespace {

inline OptMethods* table(OmbThreadCtx* ctx) { return ctx->opt; }
inline OmbRunOptions* runopts(OmbThreadCtx* ctx) { return ctx->model->runopts; }
inline OmbMethodOptions* methodopts(OmbThreadCtx* ctx) { return ctx->model->methodopts; }

// A step whose slot the back end leaves empty is skipped with a warning.
bool slotready(OmbThreadCtx* ctx, int32_t slot, const char* what) {
  OptMethods* t = table(ctx);
  if (t != nullptr && optslotfilled(t, slot)) return true;
  ombmsg(ctx->model->msgs, kZvLevelWarning, kOptMsgSlotSkipped, what);
  std::atomic_ref<int32_t>(runopts(ctx)->warncount).fetch_add(1, std::memory_order_relaxed);
  return false;
}

FitParmSlot* blockslot(OmbThreadCtx* ctx, int64_t sub, int32_t k) {
  FitSubProblem* slot = ctx->subtasks[sub].curslot;
  return slot != nullptr && slot->parms != nullptr ? slot->parms + k : nullptr;
}

// Grid table w of the context, or null.
OptMethods* gridtable(OmbThreadCtx* ctx, int64_t w) {
  auto* grid = reinterpret_cast<OptMethods*>(ctx->gridopt);
  return grid != nullptr && w < ctx->gridtables ? grid + w : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Wrappers
// ---------------------------------------------------------------------------

void fitoptsetstart(OmbThreadCtx* ctx) { table(ctx)->start(ctx, table(ctx)); }
int32_t fitoptmethod(OmbThreadCtx* ctx) { return table(ctx)->method(ctx); }
void fitoptsetderiv(OmbThreadCtx* ctx, int32_t flag) { table(ctx)->setderiv(table(ctx), static_cast<uint8_t>(flag)); }
void fitoptbind(OmbThreadCtx* ctx) { table(ctx)->bind(ctx, table(ctx)); }
int32_t fitoptfeasible(OmbThreadCtx* ctx) { return table(ctx)->feasible(table(ctx)); }
void fitoptflags(OmbThreadCtx* ctx) { table(ctx)->setflags(ctx); }
void fitoptendstage(OmbThreadCtx* ctx) { table(ctx)->finish(ctx); }
// A back end without the run slot (QUEM) cannot estimate a variance model:
// the estimation fails with a message rather than leave those parameters
// at their start values.
int32_t fitoptrun(OmbThreadCtx* ctx, void* problem) {
  if (!optslotfilled(table(ctx), 8)) {
    ombmsg(ctx->model->msgs, kZvLevelError, kOptMsgUnavailable, "estimation run");
    ombseterror(runopts(ctx));
    return 1;
  }
  return table(ctx)->run(ctx, problem);
}
int32_t fitoptprofopen(OmbThreadCtx* ctx) { return table(ctx)->profopen(ctx); }
int32_t fitoptprofile(OmbThreadCtx* ctx, int32_t i, double v) { return table(ctx)->restart(table(ctx), i, v); }
void fitoptnextiter(OmbThreadCtx* ctx) { table(ctx)->nextiter(table(ctx)); }
int32_t fitoptintrial(OmbThreadCtx* ctx) { return table(ctx)->intrial(table(ctx)); }
int32_t fitoptncons(OmbThreadCtx* ctx) { return table(ctx)->ncon(table(ctx)); }
void fitoptstart(OmbThreadCtx* ctx, const int32_t* map, void* entries, int32_t count) {
  table(ctx)->setparms(ctx, map, entries, count);
}
void fitoptgradout(OmbThreadCtx* ctx, double* out) { table(ctx)->gradient(ctx, out); }
void fitoptactmat(OmbThreadCtx* ctx, uint8_t flag) { table(ctx)->projectif(ctx, flag); }
void fitoptactmat(OmbThreadCtx* ctx) { fitoptactmat(ctx, 1); }
double* fitoptmatrix(OmbThreadCtx* ctx) { return table(ctx)->mat(ctx); }
int32_t fitoptmatsize(OmbThreadCtx* ctx) { return table(ctx)->matsize(ctx); }
void* fitoptconname(OmbThreadCtx* ctx, int32_t i) { return table(ctx)->conname(table(ctx), i); }
int32_t fitoptconnterms(OmbThreadCtx* ctx, int32_t i) { return table(ctx)->connterms(table(ctx), i); }
int32_t fitoptcontermidx(OmbThreadCtx* ctx, int32_t i, int32_t j) {
  return table(ctx)->contermidx(table(ctx), i, j);
}
int32_t fitoptnrows(OmbThreadCtx* ctx) { return table(ctx)->nrows(table(ctx)); }
int32_t fitoptlimit(const OmbThreadCtx* ctx) {
  const OmbMethodOptions* mo = ctx->model->methodopts;
  if (ctx->opt != nullptr && ctx->opt->record != nullptr) {
    if (mo->optimizer == kOptBuiltin) return static_cast<const OptCore*>(ctx->opt->record)->maxiter;
    if (mo->optimizer == kOptVexo) {
      const int32_t limit = optvexogetlimit(ctx->opt->record);
      if (limit >= 0) return limit;
    }
    if (mo->optimizer == kOptQuem) {
      const int32_t limit = optquemgetlimit(ctx->opt->record);
      if (limit >= 0) return limit;
    }
  }
  return mo->maxiter;
}
uint8_t fitoptconstatus(OmbThreadCtx* ctx, int32_t i) { return table(ctx)->constatus(table(ctx), i); }
double fitoptconcoef(OmbThreadCtx* ctx, int32_t i, int32_t j) { return table(ctx)->concoef(table(ctx), i, j); }
void fitoptsetmat(OmbThreadCtx* ctx, const double* packed) { table(ctx)->setmat(ctx, packed); }
void fitoptconeval(OmbThreadCtx* ctx, double* v, int32_t n) { table(ctx)->projvec(ctx, v, n); }

int32_t fitoptginv(OmbThreadCtx* ctx) {
  if (!slotready(ctx, 31, "generalized inverse")) return 0;
  table(ctx)->ginv(ctx);
  return 1;
}

int32_t fitoptproject(OmbThreadCtx* ctx) {
  if (!slotready(ctx, 33, "reduction to the free directions")) return 0;
  table(ctx)->project(ctx);
  return 1;
}

void fitoptsethook(OmbThreadCtx* ctx) {
  if (methodopts(ctx)->optimizer == kOptBuiltin) optbisethook(ctx);
}
void fitoptclearhook(OmbThreadCtx* ctx) {
  if (methodopts(ctx)->optimizer == kOptBuiltin) optbiclearhook(ctx);
}
void fitoptfirststep(OmbThreadCtx* ctx) {
  if (methodopts(ctx)->optimizer == kOptBuiltin) optbifirststep(ctx);
}

int32_t fitoptsolve(OmbThreadCtx* ctx) {
  OptMethods* t = table(ctx);
  const int32_t r = t->iterate(t);
  if (r != 0 && optslotfilled(t, 12)) t->reportfail(ctx, t);
  const int64_t w = fitworker(ctx);
  t->takeback(ctx, static_cast<int32_t>(w));
  FitProblem* prob = fitcurproblem(ctx);
  const int64_t first = ombblockfirst(ctx, w);
  for (int32_t k = 0; k < prob->nparms; ++k)
    if (const FitParmSlot* e = blockslot(ctx, first, k)) prob->parmrecs[k].start = e->kept;
  return r;
}

const double* fitoptfactor(OmbThreadCtx* ctx) {
  ctx->evaluating = 1;
  const double* r = table(ctx)->activeqr(ctx);
  ctx->evaluating = 0;
  return r;
}

void fitoptcovar(OmbThreadCtx* ctx) {
  ctx->evaluating = 1;
  table(ctx)->covar(ctx);
  ctx->evaluating = 0;
}

int32_t fitoptprofclose(OmbThreadCtx* ctx) {
  OptMethods* t = table(ctx);
  return optslotfilled(t, 9) ? t->profclose(ctx) : 0;
}

void fitoptpush(OmbThreadCtx* ctx, void* record) {
  ctx->subproblem = record;
  table(ctx)->push(ctx, record);
}

void fitoptpop(OmbThreadCtx* ctx) {
  ctx->subproblem = nullptr;
  table(ctx)->pop(ctx);
}

void fitoptcheckrestrict(OmbThreadCtx* ctx) {
  OptMethods* t = table(ctx);
  if (ctx->converged != 0 && optslotfilled(t, 35)) t->checkrestrict(ctx);
}

void fitgridstart(OmbThreadCtx* ctx) {
  const int64_t w = fitworker(ctx);
  if (OptMethods* t = gridtable(ctx, w)) t->gridstart(ctx->accs + w, t);
}

void fitgridrun(OmbThreadCtx* ctx) {
  if (OptMethods* t = gridtable(ctx, fitworker(ctx))) t->gridrun(ctx, t);
}

void fitgridprepall(OmbThreadCtx* ctx) {
  for (int32_t k = 0; k < ctx->gridtables; ++k) {
    OptMethods* t = gridtable(ctx, k);
    t->gridprep(ctx, t);
  }
}

int32_t fitrfxinnerrun(OmbThreadCtx* ctx, OptMethods* inner) { return inner->rerun(ctx, inner); }

// ---------------------------------------------------------------------------
// The built-in optimizer for the refits of a back end without sub-problems
// ---------------------------------------------------------------------------

namespace {

struct RefitTable {
  OptMethods* kept;  // the back end's own table, put back at the end
  OptPool* pool;     // the built-in optimizer's table, record and storage
};

void reportrefit(void* context, int32_t level, uint32_t number, const char* insert) {
  auto* ctx = static_cast<OmbThreadCtx*>(context);
  ombmsg(ctx->model->msgs, level, number, insert != nullptr ? insert : "");
  if (level >= kZvLevelError) ombseterror(runopts(ctx));
}

}  // namespace

void* fitoptrefitbegin(OmbThreadCtx* ctx) {
  OptMethods* kept = table(ctx);
  FitProblem* cur = fitcurproblem(ctx);
  if (kept == nullptr || optslotfilled(kept, 34) || cur == nullptr || ctx->subtasks == nullptr ||
      ctx->subtasks[0].curslot == nullptr || ctx->subtasks[0].curslot->parms == nullptr)
    return nullptr;
  OptPool* pool = optpoolnew();
  auto* handle = pool != nullptr ? static_cast<RefitTable*>(optpoolalloc(pool, sizeof(RefitTable))) : nullptr;
  if (handle == nullptr) {
    if (pool != nullptr) optpooldel(pool);
    return nullptr;
  }
  *handle = RefitTable{kept, pool};
  OptTableSpec spec{};
  spec.optimizer = kOptBuiltin;
  spec.pool = pool;
  spec.block = &ctx->problems[kProbFull];
  spec.report = reportrefit;
  spec.reportcontext = ctx;
  spec.open = optbiopen;
  // The built-in optimizer takes its record and storage from the context's
  // optimizer pool: here from this one, released with it.
  void* contextpool = ctx->optpool;
  ctx->optpool = pool;
  OptMethods* t = fitopttable(ctx, spec);
  ctx->optpool = contextpool;
  if (t == nullptr || t->record == nullptr) {
    optpooldel(pool);
    return nullptr;
  }
  ctx->opt = t;
  // As a stage binds it: the block's callbacks, its parameters' flags, the
  // derivative mode of the method (a general likelihood, and FIML with
  // variance equations and HESSIAN=CROSS, form their second derivatives by
  // secant updates), the block's values as the start.
  fitoptbind(ctx);
  if (fitoptncons(ctx) != 0) fitoptflags(ctx);
  const OmbMethodOptions* mo = methodopts(ctx);
  const bool secant = ctx->methodcode == kFitCodeLik ||
                      (ctx->methodcode == kFitCodeFiml && mo->fimlhess == 'c' &&
                       ctx->problems[kProbVariance].resfns.count != 0);
  fitoptsetderiv(ctx, secant ? 1 : 0);
  fitoptstart(ctx, cur->parmmap, ctx->subtasks[0].curslot->parms, cur->nparms);
  fitoptsetstart(ctx);
  return handle;
}

void fitoptrefitend(OmbThreadCtx* ctx, void* handle) {
  auto* h = static_cast<RefitTable*>(handle);
  if (h == nullptr) return;
  if (OptMethods* t = table(ctx); t != nullptr && t != h->kept && optslotfilled(t, 37)) t->close(t);
  ctx->opt = h->kept;
  optpooldel(h->pool);  // the handle lives in it
}

// ---------------------------------------------------------------------------
// Parameter vectors
// ---------------------------------------------------------------------------

void fitputparmsn(OmbThreadCtx* ctx, int32_t n, const double* v) {
  const int64_t w = fitworker(ctx);
  const int64_t first = ombblockfirst(ctx, w), end = ombblockend(ctx, w);
  for (int32_t k = 0; k < n; ++k)
    for (int64_t s = first; s < end; ++s)
      if (FitParmSlot* e = blockslot(ctx, s, k)) {
        if (e->addr != nullptr) *e->addr = v[k];
        e->kept = v[k];
      }
}

void fitgetparms(OmbThreadCtx* ctx, int32_t n, double* out) {
  const int64_t w = fitworker(ctx);
  const int64_t first = ombblockfirst(ctx, w), end = ombblockend(ctx, w);
  for (int32_t k = 0; k < n; ++k)
    for (int64_t s = first; s < end; ++s)
      if (const FitParmSlot* e = blockslot(ctx, s, k)) out[k] = e->kept;
}

}  // namespace omb
