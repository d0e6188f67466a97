// The estimation side of the optimizer method table: the wrappers through
// which the stage calls the table's slots, and the evaluation services that
// the back ends call back (objective, gradient, covariance step, restriction
// evaluation, the variance-model pass, moving parameter vectors).
#include <algorithm>
#include <atomic>
#include <cstring>

#include "dla/dla.h"
#include "fit/fitstage.h"
#include "fit/fitstagedeps.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_model.h"
#include "omb_options.h"
#include "opt/opt.h"

namespace omb {

// The problem's main table, for the optimizer's problem slots.
OptMethods* optproblemtable(OmbThreadCtx* ctx) { return ctx != nullptr ? ctx->opt : nullptr; }

namespace {

// Returns the pointer untested. The plain wrappers below dereference it at once, so the context's
// main table must be set before they are called; slotready and fitoptcloseall test it for null
// themselves.
inline OptMethods* table(OmbThreadCtx* ctx) { return ctx->opt; }
inline OmbRunOptions* runopts(OmbThreadCtx* ctx) { return ctx->model->runopts; }
inline OmbMethodOptions* methodopts(OmbThreadCtx* ctx) { return ctx->model->methodopts; }

// The mode of a default pass: the derivative method 1 accumulates the gradient.
int64_t defaultmode(OmbThreadCtx* ctx) { return methodopts(ctx)->derivmethod == 1 ? 'a' : 'c'; }

// A step whose slot the back end leaves empty is skipped with a warning.
bool slotready(OmbThreadCtx* ctx, int32_t slot, const char* what) {
  OptMethods* t = table(ctx);
  if (t != nullptr && optslotfilled(t, slot)) return true;
  ombmsg(ctx->model->msgs, 3, kFitMsgSlotSkipped, what);
  // The run options are reached through the model, which all its contexts share, so the increment
  // is atomic. Relaxed order is enough because nothing else is published through the counter.
  std::atomic_ref<int32_t>(runopts(ctx)->warncount).fetch_add(1, std::memory_order_relaxed);
  return false;
}

// Updates the stage's observation window after a usable evaluation.
void updaterefs(FitThreadAcc* b) {
  // The most observations used and the fewest missing are kept as the reference, and fitobjective
  // and fitobjpass refuse an evaluation that uses fewer. After a pass with 100 used, one with 98
  // returns -1 and never gets here, so the reference stays at 100. The accumulator's own missing
  // count is replaced by the minimum as well.
  b->refused = std::max(b->refused, b->used);
  b->refmissing = std::min(b->refmissing, b->missing);
  b->refcopy = b->refused;
  b->missing = b->refmissing;
}

// Slot k of the sub-task's current sub-problem, or null when there is no sub-problem or no slot
// array. k is not range-checked; callers keep it below the parameter count.
FitParmSlot* blockslot(OmbThreadCtx* ctx, int64_t sub, int32_t k) {
  FitSubProblem* slot = ctx->subtasks[sub].curslot;
  return slot != nullptr && slot->parms != nullptr ? slot->parms + k : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Wrappers
// ---------------------------------------------------------------------------

void fitoptsetstart(OmbThreadCtx* ctx) { table(ctx)->start(ctx, table(ctx)); }
int32_t fitoptmethod(OmbThreadCtx* ctx) { return table(ctx)->method(ctx); }
// The flag is narrowed to eight bits, so only values from 0 to 255 arrive unchanged.
void fitoptsetderiv(OmbThreadCtx* ctx, int32_t flag) { table(ctx)->setderiv(table(ctx), static_cast<uint8_t>(flag)); }
void fitoptbind(OmbThreadCtx* ctx) { table(ctx)->bind(ctx, table(ctx)); }
int32_t fitoptfeasible(OmbThreadCtx* ctx) { return table(ctx)->feasible(table(ctx)); }
void fitoptflags(OmbThreadCtx* ctx) { table(ctx)->setflags(ctx); }
void fitoptendstage(OmbThreadCtx* ctx) { table(ctx)->finish(ctx); }
// A back end without the run slot (QUEM) cannot estimate a variance model:
// the estimation fails with a message rather than leave those parameters
// at their start values.
int32_t fitoptrun(OmbThreadCtx* ctx, void* problem) {
  // The test comes before the call because run is called through its slot. The error flag is set
  // as well as the 1 returned, so code that polls ombtesterror also sees the failure.
  if (!optslotfilled(table(ctx), 8)) {
    ombmsg(ctx->model->msgs, 4, kFitMsgOptUnavailable, "estimation run");
    ombseterror(runopts(ctx));
    return 1;
  }
  return table(ctx)->run(ctx, problem);
}
int32_t fitoptprofopen(OmbThreadCtx* ctx) { return table(ctx)->profopen(ctx); }
// Goes through the restart slot, with the parameter index i and its value v.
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
uint8_t fitoptconstatus(OmbThreadCtx* ctx, int32_t i) { return table(ctx)->constatus(table(ctx), i); }
double fitoptconcoef(OmbThreadCtx* ctx, int32_t i, int32_t j) { return table(ctx)->concoef(table(ctx), i, j); }
void fitoptsetmat(OmbThreadCtx* ctx, const double* packed) { table(ctx)->setmat(ctx, packed); }
void fitoptconeval(OmbThreadCtx* ctx, double* v, int32_t n) { table(ctx)->projvec(ctx, v, n); }

int32_t fitoptginv(OmbThreadCtx* ctx) {
  // Returns 1 when the step ran and 0 when it was skipped. A skip has already been counted as a
  // warning and does not raise the error flag.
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
  // Only the built-in optimizer has this hook. fitoptclearhook tests the same option, so the
  // option must not change between the two calls.
  if (methodopts(ctx)->optimizer == kOptBuiltin) optbisethook(ctx);
}
void fitoptclearhook(OmbThreadCtx* ctx) {
  if (methodopts(ctx)->optimizer == kOptBuiltin) optbiclearhook(ctx);
}

int32_t fitoptsolve(OmbThreadCtx* ctx) {
  OptMethods* t = table(ctx);
  const int32_t r = t->iterate(t);
  // A failed solve is reported where the back end can do so, but it does not stop here: the
  // parameters are still taken back, and r is returned at the end.
  if (r != 0 && optslotfilled(t, 12)) t->reportfail(ctx, t);
  const int64_t w = fitworker(ctx);
  // Comes before the loop, which reads the kept values of this worker's slots.
  t->takeback(ctx, static_cast<int32_t>(w));
  FitProblem* prob = fitcurproblem(ctx);
  const int64_t first = ombblockfirst(ctx, w);
  // Makes the kept values the start values in the problem's parameter records. Reading the block's
  // first sub-task is enough, since fitputparmsn gives every sub-task of a block the same value.
  for (int32_t k = 0; k < prob->nparms; ++k)
    if (const FitParmSlot* e = blockslot(ctx, first, k)) prob->parmrecs[k].start = e->kept;
  return r;
}

const double* fitoptfactor(OmbThreadCtx* ctx) {
  // The flag brackets the back end's call, here and in fitoptcovar. It goes back to 0 rather than
  // to its earlier value, so these calls must not be nested inside one another.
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
  // Set before the push so that a restriction evaluation called back from it already finds the
  // record: fitevalrestrict reads ctx->subproblem.
  ctx->subproblem = record;
  table(ctx)->push(ctx, record);
}

void fitoptpop(OmbThreadCtx* ctx) {
  // The context holds one record, not a stack: a pop leaves null and does not bring back an
  // earlier record.
  ctx->subproblem = nullptr;
  table(ctx)->pop(ctx);
}

void fitoptcheckrestrict(OmbThreadCtx* ctx) {
  OptMethods* t = table(ctx);
  if (ctx->converged != 0 && optslotfilled(t, 35)) t->checkrestrict(ctx);
}

void fitoptcloseall(OmbModel* model) {
  const int64_t nctx = ombnctx(model);
  for (int64_t c = 0; c < nctx; ++c) {
    OmbThreadCtx* ctx = model->ctxs + c;
    // The tables are closed before their pools are deleted further down, because close still needs
    // the table it is given.
    if (OptMethods* t = ctx->opt; t != nullptr && optslotfilled(t, 37)) t->close(t);
    // gridopt points to an array of gridtables tables, each closed on its own; the null test in
    // the loop condition covers a context without a grid search.
    auto* grid = reinterpret_cast<OptMethods*>(ctx->gridopt);
    for (int32_t k = 0; grid != nullptr && k < ctx->gridtables; ++k)
      if (optslotfilled(grid + k, 37)) grid[k].close(grid + k);
    if (ctx->optpool != nullptr) {
      optpooldel(static_cast<OptPool*>(ctx->optpool));
      ctx->optpool = nullptr;
      ctx->opt = nullptr;
    }
    // The grid tables and their optimizers live in a pool of their own.
    if (ctx->gridhostobj != nullptr) {
      optpooldel(static_cast<OptPool*>(ctx->gridhostobj));
      ctx->gridhostobj = nullptr;
      ctx->gridopt = nullptr;
      // The count is cleared together with the pointer, so gridtable returns null and
      // fitgridprepall has nothing to loop over.
      ctx->gridtables = 0;
    }
  }
  // The inner tables of the random-effects work areas belong to that
  // subsystem's records; it releases them with its own finish.
}

OptMethods* gridtable(OmbThreadCtx* ctx, int64_t w) {
  auto* grid = reinterpret_cast<OptMethods*>(ctx->gridopt);
  // Null when there is no grid or w is past the last table; fitgridstart and fitgridrun then do
  // nothing.
  return grid != nullptr && w < ctx->gridtables ? grid + w : nullptr;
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
    // The loop bound keeps k in range and the result is used untested, so gridopt must be set
    // whenever gridtables is positive.
    OptMethods* t = gridtable(ctx, k);
    t->gridprep(ctx, t);
  }
}

int32_t fitrfxinnerrun(OmbThreadCtx* ctx, OptMethods* inner) { return inner->rerun(ctx, inner); }

// ---------------------------------------------------------------------------
// Evaluation services
// ---------------------------------------------------------------------------

int32_t fitobjective(OmbThreadCtx* ctx) {
  // The estimation method picks the pass; the common part then checks the observation count, forms
  // the objective and checks it for missing. Either failed check returns -1 and leaves the
  // reference counts alone. A code from the random-effects pass does not end the evaluation early,
  // but a failed check replaces it with -1.
  FitThreadAcc* b = fitacc(ctx);
  int32_t r = 0;
  switch (ctx->methodcode) {
    case kFitCodeLik: fitlikobjective(ctx); break;
    case kFitCodeFiml: fitfimlobjective(ctx); break;
    case kFitCodeRfx: r = ombreobjpass(ctx); break;
    default:
      fitpass(ctx, defaultmode(ctx), fitaccum);
      // The default pass has gathered the cross-products along with the objective, so fitgradient
      // and fitfinalcov can skip a second pass over the data at the same point.
      b->xpxcurrent = 1;
      break;
  }
  if (b->used < b->refused) return -1;
  if (ctx->methodcode == kFitCodeInst) fstcovparms(ctx);
  fitobjsum(ctx);
  if (ombismissing(b->objective)) return -1;
  updaterefs(b);
  return r;
}

int32_t fitobjfinish(OmbThreadCtx* ctx) {
  // A likelihood's gradient comes from its own pass: there are no
  // least-squares cross-products to assemble.
  if (ctx->methodcode != kFitCodeFiml && ctx->methodcode != kFitCodeRfx && ctx->methodcode != kFitCodeLik)
    fstassemblegh(ctx);
  return 0;
}

int32_t fitgradient(OmbThreadCtx* ctx) {
  FitThreadAcc* b = fitacc(ctx);
  int32_t r = 0;
  switch (ctx->methodcode) {
    case kFitCodeLik: return 0;
    case kFitCodeFiml: fitfimlgradient(ctx); break;
    case kFitCodeRfx: r = ombregradpass(ctx); break;
    default:
      if (b->xpxcurrent == 0) fitpass(ctx, defaultmode(ctx), fitaccum);
      break;
  }
  // Tested before the assembly, so that cross-products from a failed pass are not turned into a
  // gradient.
  if (ombtesterror(runopts(ctx)) != 0) return 1;
  // The likelihood method has already returned in the switch, so it needs no test here, unlike in
  // fitobjfinish.
  if (ctx->methodcode != kFitCodeFiml && ctx->methodcode != kFitCodeRfx) fstassemblegh(ctx);
  return r;
}

void fitaddgrad(OmbThreadCtx* ctx, double* v) {
  // Only derivative method 1 accumulates a gradient in the pass (mode 'a' in defaultmode); for the
  // others there is nothing to add.
  if (methodopts(ctx)->derivmethod != 1) return;
  const FitThreadAcc* b = fitacc(ctx);
  if (b->vec == nullptr) return;
  // v is the optimizer's packed matrix of order p + 1; the accumulated
  // gradient may be sized for a wider observation row.
  const int64_t p = fitcurproblem(ctx)->nparms;
  // vecsize is in bytes. With p = 3 the packed matrix of order 4 has 4 * 5 / 2 = 10 elements; an
  // accumulator of 168 bytes holds 21, so only the first 10 are added and v is not overrun.
  const int64_t n = std::min<int64_t>(ctx->vecsize / 8, (p + 1) * (p + 2) / 2);
  for (int64_t i = 0; i < n; ++i) v[i] += b->vec[i];
}

void fitkeephess(OmbThreadCtx* ctx, const double* h) {
  if (methodopts(ctx)->prtreduced == 0 || ctx->hessstore == nullptr) return;
  const int64_t p = fitcurproblem(ctx)->nparms;
  // Packed triangle of order p: p = 3 gives 6 doubles, 48 bytes. The store must have room for that
  // many.
  std::memcpy(ctx->hessstore, h, sizeof(double) * size_t(p * (p + 1) / 2));
}

// Despite the name, h is the source: the values go into the context's store, under the same
// conditions as in fitkeephess.
void fitgethess(OmbThreadCtx* ctx, const double* h) { fitkeephess(ctx, h); }

namespace {

// Runs the V-matrix pass with the simulated-moments draw count in place.
void vmatpassdraws(OmbThreadCtx* ctx, void (*pass)(OmbThreadCtx*)) {
  const bool exchange = methodopts(ctx)->ndraw != 0;
  const int32_t kept = ctx->ndraws;
  // For the length of the pass, the covariance draw count stands in for the ordinary one. With
  // ndraws 10 and ncovdraws 50, the pass sees 50 and later code sees 10 again.
  if (exchange) ctx->ndraws = ctx->ncovdraws;
  pass(ctx);
  if (exchange) ctx->ndraws = kept;
}

}  // namespace

int32_t fitfinalcov(OmbThreadCtx* ctx) {
  FitThreadAcc* b = fitacc(ctx);
  OmbMethodOptions* mo = methodopts(ctx);
  OptMethods* t = table(ctx);

  // ---- S from the current residuals, and whether it has settled ----
  fstsestimate(ctx, 'f', ctx->s);
  // A missing criterion counts as not settled. With a limit of 0.001, a change of 0.0004 sets the
  // flag to 1 and 0.002 sets it to 0.
  ctx->lastiter = (!ombismissing(b->sconv) && mo->sconvcrit >= b->sconv) ? 1 : 0;
  // Copied before fstsinverse is handed ctx->s, so the copy holds the estimate and not whatever
  // the inversion leaves there.
  if (ctx->scopy != nullptr && ctx->s != nullptr) std::memcpy(ctx->scopy, ctx->s, size_t(ctx->ressize));
  fstsaveparms(ctx, ctx->scopy);
  fstsinverse(ctx, ctx->s, ctx->singleeq, mo->itall);

  // ---- what the objective depends on ----
  if (ctx->gmm != 0) {
    vmatpassdraws(ctx, fitvmatpass);
    ombvardefscale(ctx);
    // Follows the ombvardefscale call, so the copy is of the matrix as it stands after that step.
    if (b->vmat != nullptr && b->vcopy != nullptr) std::memcpy(b->vcopy, b->vmat, size_t(ctx->gmmweightsize));
    fstcovparms(ctx);
  } else if (ctx->methodcode == kFitCodeInst) {
    if (b->xpxcurrent == 0) fitpass(ctx, defaultmode(ctx), fitaccum);
    // An error skips the assembly but not the rest of the function, which still returns 0; callers
    // learn of it from the error flag.
    if (ombtesterror(runopts(ctx)) == 0) fstassemblegh(ctx);
  }

  // ---- active constraints at the point ----
  if (optslotfilled(t, 19)) t->projectif(ctx, 0);
  // Called for its effect on the table; the returned factor is not used here.
  fitoptfactor(ctx);

  fitparmsummary(ctx, ctx->accs[0].restrweights, ctx->constrrows,
                 static_cast<int32_t>(fitcurproblem(ctx)->parms.count), 1, 1);
  fitobjsum(ctx);
  return 0;
}

int32_t fitevalrestrict(OmbThreadCtx* ctx) {
  // Runs the restriction code (group 3) and the pushed sub-problem's code (group 1) in the program
  // of the block's first sub-task. Returns 1 as soon as either group fails, otherwise 0.
  OmbModel* model = ctx->model;
  const int64_t w = fitworker(ctx);
  const int64_t first = ombblockfirst(ctx, w);
  const OmbSubTask& sub = ctx->subtasks[first];
  const int64_t t = sub.taskid;
  const auto* rr = static_cast<const uint8_t*>(runopts(ctx)->restricthead);
  const auto* sp = static_cast<const uint8_t*>(ctx->subproblem);
  const bool rfx = ctx->rfx != nullptr;
  auto count = [](const uint8_t* rec, size_t at) {
    int32_t n;
    // The records are handled as raw bytes, so the count is copied out rather than read through a
    // cast pointer, which would depend on alignment and type.
    std::memcpy(&n, rec + at, sizeof n);
    return n;
  };

  // The restriction group needs the parameter derivatives of its expressions
  // (the coefficients of the constraint rows), whatever level the task is at
  // between observation passes; the level goes back when the group has run.
  OmbTaskRec& rec = model->tasks[t];
  struct LevelGuard {
    OmbTaskRec& rec;
    uint32_t saved;
    ~LevelGuard() { rec.derivlevel = saved; }
  } guard{rec, rec.derivlevel};
  // Only ever raises the level: 0 becomes 1, while 2 stays 2. The guard puts the old level back on
  // the early error returns too.
  rec.derivlevel = std::max(rec.derivlevel, 1u);

  bool ran = false;
  if (rr != nullptr || rfx) {
    rec.restrictword = 1;
    // rfx is tested first because rr may be null in a random-effects run, and count would then
    // read through it.
    if (rfx || count(rr, 48) > 0) {
      fitprogexec(model, t);
      ran = true;
    }
    if (fitprogexeccode(model, t, 3) != 0) return 1;
  }
  if (sp != nullptr) {
    // The main program is run at most once per call: when the restriction part has run it, its
    // results serve this group too.
    if (count(sp, 272) > 0 && !ran) fitprogexec(model, t);
    if (fitprogexeccode(model, t, 1) != 0) return 1;
  }

  // During the grid search: how far each gridded parameter moved from its kept value.
  FitThreadAcc* b = ctx->accs + w;
  if (ctx->startpending != 0 && b->restrweights != nullptr) {
    const FitProblem* prob = fitcurproblem(ctx);
    for (int32_t k = 0; k < prob->nparms; ++k) {
      if (prob->parmrecs[k].gridcount < 1) continue;
      // A live value of 2.5 against a kept 2.0 stores 0.5. Entries of parameters without a grid
      // are left as they were.
      if (const FitParmSlot* e = blockslot(ctx, first, k); e != nullptr && e->addr != nullptr)
        b->restrweights[k] = *e->addr - e->kept;
    }
  }
  return 0;
}

int32_t fitobjpass(OmbThreadCtx* ctx) {
  const int64_t w = fitworker(ctx);
  FitThreadAcc* b = ctx->accs + w;
  b->objective = 0.0;
  b->objparts = 0;
  if (b->xpx != nullptr) std::memset(b->xpx, 0, size_t(ctx->cpsize));
  const int64_t first = ombblockfirst(ctx, w), end = ombblockend(ctx, w);
  // Every part is cleared because the sum below reads them all, including those of sub-tasks that
  // add nothing in this pass.
  for (int64_t s = first; s < end; ++s) ctx->subtasks[s].objpart = 0.0;

  fitpass(ctx, 'v', fitobjpartobs);

  double sum = 0.0;
  // Summed after the pass and in sub-task order, so the rounding does not depend on the order in
  // which the sub-tasks finished.
  for (int64_t s = first; s < end; ++s) sum += ctx->subtasks[s].objpart;
  b->objective = sum;
  if (b->used < b->refused || ombismissing(b->objective)) return -1;
  updaterefs(b);
  return 0;
}

int32_t fitxpxborder(OmbThreadCtx* ctx) {
  FitThreadAcc* b = fitacc(ctx);
  const FitProblem& prob = *fitcurproblem(ctx);
  std::memset(b->pmat, 0, size_t(ctx->phsize));
  // Folds the cross-products by entry into a matrix by parameter: entry i stands in column
  // entrycol[i] and belongs to parameter entryparm[i], and several entries may share one
  // parameter.
  for (int32_t i = 0; i < prob.nentries; ++i) {
    const int32_t ai = prob.entrycol[i], pi = prob.entryparm[i];
    for (int32_t j = 0; j <= i; ++j) {
      const int32_t aj = prob.entrycol[j], pj = prob.entryparm[j];
      // The loop visits each pair once, but two entries of the same parameter contribute to its
      // diagonal twice. If columns 2 and 4 both belong to parameter 0, its diagonal is x(2,2) + 2
      // x(4,2) + x(4,4).
      const double f = (pi == pj && i != j) ? 2.0 : 1.0;
      b->pmat[dlapackidx(pi, pj)] += f * b->xpx[dlapackidx(ai, aj)];
    }
  }
  const FitProblem& vm = ctx->problems[kProbVariance];
  const int32_t q = vm.nparms;
  const int32_t rc = vm.rescolstart;
  // Row q, just past the parameters, takes the residual column's cross-products, and its corner
  // takes the objective. With q = 2 these are the elements (2,0), (2,1) and (2,2). They are
  // assigned, not added.
  for (int32_t j = 0; j < q; ++j) b->pmat[dlapackidx(q, j)] = b->xpx[dlapackidx(rc, j)];
  b->pmat[dlapackidx(q, q)] = b->objective;
  if (b->amat != nullptr) std::memcpy(b->amat, b->pmat, size_t(ctx->phsize));
  return 0;
}

void fitputparmsn(OmbThreadCtx* ctx, int32_t n, const double* v) {
  const int64_t w = fitworker(ctx);
  const int64_t first = ombblockfirst(ctx, w), end = ombblockend(ctx, w);
  for (int32_t k = 0; k < n; ++k)
    for (int64_t s = first; s < end; ++s)
      if (FitParmSlot* e = blockslot(ctx, s, k)) {
        // The value goes both to the program's own variable, where the slot has an address, and to
        // the kept copy. Writing just one would show up as a displacement in fitevalrestrict.
        if (e->addr != nullptr) *e->addr = v[k];
        e->kept = v[k];
      }
}

void fitputparms(OmbThreadCtx* ctx, const double* v) { fitputparmsn(ctx, fitcurproblem(ctx)->nparms, v); }

void fitgetparms(OmbThreadCtx* ctx, int32_t n, double* out) {
  // Reads the kept values, not the live ones. The last sub-task of the block that has a slot
  // decides; if none has, out[k] is left untouched.
  const int64_t w = fitworker(ctx);
  const int64_t first = ombblockfirst(ctx, w), end = ombblockend(ctx, w);
  for (int32_t k = 0; k < n; ++k)
    for (int64_t s = first; s < end; ++s)
      if (const FitParmSlot* e = blockslot(ctx, s, k)) out[k] = e->kept;
}

}  // namespace omb
