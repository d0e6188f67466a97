// Built-in back end: the table slots that move values between an estimation
// problem and its optimizer, and the evaluation callbacks that the optimizer
// calls on an estimation problem (the stage's objective, gradient and
// second derivatives, the restrictions, the after-iteration hook, the
// variance-model run and the grid runs).
//
// The problem P is the thread context; its current parameter block is the
// current problem, its worker records are the FitThreadAcc array (worker 0
// unless the calling worker is meant).  A matrix moved between the engine and
// the optimizer is copied over the problem's packed byte size.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "dla/dla.h"
#include "fit/fiteval.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_model.h"
#include "omb_options.h"
#include "opt/optint.h"

namespace omb {

namespace {

// A missing table, or a table whose record is null, gives null, and the slots below take that as
// having no optimizer to work on.
OptCore* coreof(OptMethods* t) { return t != nullptr ? static_cast<OptCore*>(t->record) : nullptr; }
OptCore* coreof(OmbThreadCtx* p) { return coreof(p != nullptr ? optproblemtable(p) : nullptr); }
OmbThreadCtx* problemof(const OptCore* core) { return static_cast<OmbThreadCtx*>(core->problem); }

FitProblem& block(OmbThreadCtx* p) { return *fitcurproblem(p); }
int32_t blockcount(OmbThreadCtx* p) { return block(p).nparms; }

// Objective of a worker by the method: likelihood-type, random effects or general.
double objectiveof(const OmbThreadCtx* p, const FitThreadAcc& a) {
  if (p->methodcode == kFitCodeFiml || p->methodcode == kFitCodeLik) return a.loglik;
  if (p->methodcode == kFitCodeRfx) return a.rfxobjective;
  return a.objective;
}

// The order is 64-bit, so the product is formed without 32-bit overflow. Order 3 gives 6 doubles,
// 48 bytes. Callers pass n + 1 where the gradient row and the objective corner belong to the
// matrix, and n where they do not.
size_t packedbytes(int64_t order) { return size_t(order * (order + 1) / 2) * sizeof(double); }

// The first field of a parameter block: its parameter count.
int32_t firstfield(const FitProblem& b) { return static_cast<int32_t>(b.parms.count); }
// A null block counts as zero parameters, so a copy sized by this result moves nothing.
int32_t firstfield(const void* blockrec) {
  return blockrec != nullptr ? firstfield(*static_cast<const FitProblem*>(blockrec)) : 0;
}

// Does nothing when either array is absent. A negative count is raised to zero because its
// conversion to size_t would otherwise ask for an enormous copy.
void copyflags(OptCore* core, const FitProblem& from, int32_t nf) {
  if (core->parmflags == nullptr || from.parmmap == nullptr) return;
  std::memcpy(core->parmflags, from.parmmap, sizeof(int32_t) * size_t(std::max(nf, 0)));
}

// Reduction of the bordered matrix of worker 0 to the free directions.
void reduce(OmbThreadCtx* p, OptCore* core) {
  OptActiveSet* act = core->act;
  FitThreadAcc& a0 = p->accs[0];
  const int32_t n = core->npar;
  // The matrix is about to be replaced, so a covariance left by optbicovar no longer counts as
  // ready.
  core->covready = 0;
  std::memset(act->matsave, 0, std::min(size_t(p->phsize), size_t(core->matbytes)));
  // Cleared over its whole size because the copy below stops at the order n + 1 triangle, and
  // matsave later takes all of matbytes.
  std::memset(core->mat, 0, size_t(core->matbytes));
  // Row n of the bordered matrix holds the gradient in columns 0 to n - 1 and the objective in
  // column n.
  for (int32_t j = 0; j < n; ++j) core->grad[j] = a0.pmat[dlapackidx(n, j)];
  std::memcpy(core->mat, a0.pmat, std::min(packedbytes(n + 1), size_t(core->matbytes)));
  core->objg = a0.pmat[dlapackidx(n, n)];
  // The copy is taken before optbinullspace, so matsave holds the full bordered matrix while
  // core->mat goes on to the reduced one.
  std::memcpy(act->matsave, core->mat, size_t(core->matbytes));
  optbinullspace(core);
  // With as many active rows as parameters no free direction is left, so the Newton solve is
  // skipped and the step is the correction step where there is one.
  if (act->nactive >= core->npar) {
    p->convstats[2] = 0.0;
    std::memcpy(act->step, act->corrstep ? act->corrstep : act->step, sizeof(double) * size_t(core->npar));
  } else {
    std::fill(act->pivflags, act->pivflags + n, '1');
    optbinewton(core, 0);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Evaluation callbacks of the estimation problem
// ---------------------------------------------------------------------------

int32_t optbiobjcb(OptCore* core) {
  // Evaluates the stage's objective at xtrial. The parameters go into the problem first because
  // the evaluator is given only p, and the results are read back from the calling worker's record.
  OmbThreadCtx* p = problemof(core);
  FitThreadAcc& a = *fitacc(p);
  opteval(p).putparms(p, core->xtrial);
  p->iters = core->iter;
  // Derivatives are asked for along with the objective on the first sub-iteration or on demand.
  // With nsubit 3 and needderiv 0 the pass is told to leave them out.
  a.derivwithobj = (core->nsubit == 0 || core->needderiv != 0) ? 1 : 0;
  const int32_t r = opteval(p).objective(p);
  core->obj = objectiveof(p, a);
  // The count matters beyond reporting: optactadd takes a trial back as worse when nobs falls
  // below nobsprev.
  core->nobs = static_cast<int32_t>(a.used);
  return r;
}

// Finishes the pass that optbiobjcb began, so it has to follow that call at the same point. It
// moves n + 1 values, so core->grad needs room for npar + 1. With n = 3 outside the likelihood
// codes, grad[0] to grad[2] are the gradient and grad[3] is the corner of pmat.
int32_t optbigradcb(OptCore* core) {
  OmbThreadCtx* p = problemof(core);
  const FitThreadAcc& a = *fitacc(p);
  const int32_t r = opteval(p).objfinish(p);
  const int32_t n = core->npar;
  if (p->methodcode == kFitCodeFiml || p->methodcode == kFitCodeLik) {
    if (a.likgrad != nullptr) std::memcpy(core->grad, a.likgrad, sizeof(double) * size_t(n + 1));
  } else {
    for (int32_t j = 0; j <= n; ++j) core->grad[j] = a.pmat[dlapackidx(n, j)];
  }
  return r;
}

// The worker's bordered matrix is copied first, and addgrad and gethess are then handed the
// optimizer's copy, so the copy must come before them or it would overwrite what they put there.
int32_t optbihesscb(OptCore* core) {
  OmbThreadCtx* p = problemof(core);
  const FitThreadAcc& a = *fitacc(p);
  if (p->methodcode == kFitCodeLik) core->nobs = static_cast<int32_t>(a.used);
  const OptEvaluator& eval = opteval(p);
  const int32_t r = eval.gradient(p);
  std::memcpy(core->mat, a.pmat, packedbytes(core->npar + 1));
  eval.addgrad(p, core->mat);
  eval.gethess(p, core->mat);
  core->nobs = static_cast<int32_t>(a.used);
  return r;
}

// The objective is read again after finalcov, so that the core holds the value standing in the
// worker's record once that step is done. optbisethook installs this callback, and optbirun takes
// it off while it runs.
int32_t optbiafterhook(OptCore* core) {
  OmbThreadCtx* p = problemof(core);
  const int32_t r = opteval(p).finalcov(p);
  core->obj = fitacc(p)->objective;
  return r;
}

// ---- the variance-model run of slot 8 ----
int32_t optbirunobjcb(OptCore* core) {
  OmbThreadCtx* p = problemof(core);
  const FitThreadAcc& a = *fitacc(p);
  opteval(p).putparms(p, core->xtrial);
  const int32_t r = opteval(p).objpass(p);
  core->obj = a.objective;
  core->nobs = static_cast<int32_t>(a.used);
  return r;
}

// Only copies what optbirunobjcb's pass left in xpx: the entries of the residual row that fall in
// the parameter columns. That pass must therefore have run at the current point. The objective
// goes into the slot after the gradient, the same layout as in optbigradcb.
int32_t optbirungradcb(OptCore* core) {
  OmbThreadCtx* p = problemof(core);
  const FitThreadAcc& a = *fitacc(p);
  const int32_t count = blockcount(p);
  const int64_t row = block(p).rescolstart;
  for (int32_t j = 0; j < count; ++j) core->grad[j] = a.xpx[dlapackidx(row, j)];
  core->grad[count] = a.objective;
  return 0;
}

int32_t optbirunhesscb(OptCore* core) {
  OmbThreadCtx* p = problemof(core);
  const int32_t r = opteval(p).xpxborder(p);
  // The bordered matrix: second derivatives, the gradient row and the objective.
  std::memcpy(core->mat, fitacc(p)->pmat, packedbytes(core->npar + 1));
  return r;
}

// ---------------------------------------------------------------------------
// Table slots
// ---------------------------------------------------------------------------

void optbistart(OmbThreadCtx* p, OptMethods* t) {
  OptCore* core = coreof(t);
  if (core == nullptr) return;
  const FitProblem& b = block(p);
  // Only the trial point is filled here; xcur keeps its values, unlike in optbisetparms and
  // optbirun, which set both.
  for (int32_t i = 0; i < b.nparms; ++i) core->xtrial[i] = optparmvalue(b, i);
}

// Ties the optimizer to the problem that is current at the time of the call: npar and the names
// come from its block, so a later switch of block needs them set again, as optbirun does. The
// names are borrowed from the block, not copied. afterfn is left as it was.
void optbibind(OmbThreadCtx* p, OptMethods* t) {
  OptCore* core = coreof(t);
  if (core == nullptr) return;
  core->objfn = optbiobjcb;
  core->gradfn = optbigradcb;
  core->hessfn = optbihesscb;
  core->confn = optbiconcb;
  core->congradfn = optbicongradcb;
  core->iter = 0;
  core->ls.lsstep = core->ls.lsaccstep = 1.0;
  core->nullflag = 0;
  core->npar = blockcount(p);
  core->parmnames = const_cast<const char**>(block(p).parmnames);
}

void optbisetflags(OmbThreadCtx* p) {
  // The values come from the current block but the count from the full problem's block, so the
  // current block's map must be at least that long.
  if (OptCore* core = coreof(p)) copyflags(core, block(p), firstfield(p->problems[kProbFull]));
}

void optbifinish(OmbThreadCtx* p) {
  OptCore* core = coreof(p);
  if (core == nullptr) return;
  OptActiveSet* act = core->act;
  FitThreadAcc& a0 = p->accs[0];
  const size_t bytes = std::min(size_t(p->phsize), size_t(core->matbytes));
  core->redrank = 0;
  optbisecant(core);
  std::memcpy(core->mat, act->matsave, bytes);
  // When a backup exists it replaces both the worker's matrix and matsave, while core->mat keeps
  // what it took from matsave just before.
  if (core->matbackup != nullptr) {
    std::memcpy(a0.pmat, core->matbackup, bytes);
    std::memcpy(act->matsave, core->matbackup, bytes);
  }
  const int32_t n = core->npar;
  // Written last because the copy from matbackup reaches row n as well and would put its own
  // gradient row back over this one.
  for (int32_t j = 0; j < n; ++j) a0.pmat[dlapackidx(n, j)] = core->grad[j];
}

void optbisetparms(OmbThreadCtx* p, const int32_t* flags, void* slots, int32_t count) {
  OptCore* core = coreof(p);
  if (core == nullptr) return;
  OptMethods* t = optproblemtable(p);
  // The flags are refreshed only when the problem has restrictions. Their number comes from the
  // block the table refers to and not from count, which is the number of slots.
  if ((core->act->neq > 0 || core->act->nineq > 0) && flags != nullptr && core->parmflags != nullptr) {
    const int32_t nf = t->parmref != nullptr ? firstfield(t->parmref->block) : 0;
    std::memcpy(core->parmflags, flags, sizeof(int32_t) * size_t(nf));
  }
  const auto* entries = static_cast<const FitParmSlot*>(slots);
  for (int32_t i = 0; i < count; ++i) core->xcur[i] = core->xtrial[i] = entries[i].kept;
  core->npar = count;
}

void optbiprojectif(OmbThreadCtx* p, uint8_t flag) {
  OptCore* core = coreof(p);
  // Once optbicovar has run, pmat holds its result instead of a bordered matrix, so reducing it
  // again would read the covariance as second derivatives. reduce and optbisetmat clear covready.
  if (core == nullptr || flag == 0 || core->covready != 0) return;
  if (core->act->nsecond > 0 && core->act->neq + core->act->nactineq > 0) reduce(p, core);
}

void optbiproject(OmbThreadCtx* p) {
  if (OptCore* core = coreof(p)) reduce(p, core);
}

void optbicovar(OmbThreadCtx* p) {
  OptCore* core = coreof(p);
  if (core == nullptr) return;
  FitThreadAcc& a0 = p->accs[0];
  // The pass for active rows works on core->mat, so it has to come before the copy into the
  // worker's matrix.
  if (core->act->nactive != 0) optbicovpass(core);
  std::memcpy(a0.pmat, core->mat, std::min(size_t(p->phsize), size_t(core->matbytes)));
  core->covready = 1;
  const int32_t nf = firstfield(block(p));
  if (a0.status != nullptr && core->act->wspiv != nullptr) std::memcpy(a0.status, core->act->wspiv, size_t(nf));
  if (a0.vec != nullptr) std::fill(a0.vec, a0.vec + nf, 0.0);
}

int32_t optbimatsize(OmbThreadCtx* p) { return static_cast<int32_t>(p->phsize); }

void optbisetmat(OmbThreadCtx* p, const double* packed) {
  OptCore* core = coreof(p);
  if (core == nullptr) return;
  std::memcpy(core->mat, packed, std::min(size_t(p->phsize), size_t(core->matbytes)));
  // The matrix now comes from the caller, so any finished covariance is out of date before the new
  // step is computed.
  core->covready = 0;
  optbinewton(core, 0);
}

namespace {

// The gradient at `at` into g (the engine left evaluated there); false when
// the point cannot be evaluated.
bool gradientat(OptCore* core, const double* at, double* g) {
  // Moves xtrial and overwrites core->obj and core->grad, so a caller that needs the earlier
  // values has to save them. The objective comes first because the gradient callback finishes its
  // pass. A failed evaluation returns before g is written, but a gradient that is not finite is
  // already in g.
  const int32_t n = core->npar;
  std::memcpy(core->xtrial, at, sizeof(double) * size_t(n));
  if (core->objfn(core) != 0 || !std::isfinite(core->obj)) return false;
  core->gradfn(core);
  std::memcpy(g, core->grad, sizeof(double) * size_t(n));
  for (int32_t j = 0; j < n; ++j)
    if (!std::isfinite(g[j])) return false;
  return true;
}

// Relative width of the central differences: the cube root of the rounding
// unit balances truncation against rounding.
constexpr double kCentralStep = 6.055454452393343e-06;

}  // namespace

// Puts parameters that the data do not determine back at their start values and moves the others
// to suit. The Hessian is differenced from gradients, optundetermined picks the parameters to
// drop, a linear solve shifts the rest, and the result is kept only if the objective does not
// rise. xcur, rawobj and the evaluated state end at the chosen point.
void optbiholdundetermined(OptCore* core, const double* start) {
  using optla::packidx;
  OmbThreadCtx* p = problemof(core);
  OptActiveSet* act = core->act;
  const int32_t n = core->npar;
  DlaPackInv* ws = core->pinvws;
  // The move below takes no account of restrictions, so it is made only when no row is active. The
  // workspace must hold order n for the sweep.
  if (p->methodcode != kFitCodeLik || n < 2 || act->neq != 0 || act->nactineq != 0 || act->nactive != 0 ||
      ws == nullptr || ws->capacity < n)
    return;
  const std::vector<double> x(core->xtrial, core->xtrial + n);
  const double objective = core->obj;
  std::vector<double> g0(static_cast<size_t>(n)), up(static_cast<size_t>(n)), down(static_cast<size_t>(n)), at(x);
  std::vector<double> h(size_t(n) * size_t(n + 1) / 2, 0.0);
  bool formed = gradientat(core, x.data(), g0.data());
  for (int32_t i = 0; i < n && formed; ++i) {
    // The width grows with the parameter but has a floor at size 1: x = 200 gives about 1.2e-3,
    // and x = 0.01 gives 6.1e-6.
    const double step = kCentralStep * std::max(1.0, std::fabs(x[size_t(i)]));
    at[size_t(i)] = x[size_t(i)] + step;
    // The distance is taken back from the rounded point, so the divisor is the move really made
    // and not the step asked for.
    const double ahead = at[size_t(i)] - x[size_t(i)];
    formed = gradientat(core, at.data(), up.data());
    at[size_t(i)] = x[size_t(i)] - step;
    const double behind = x[size_t(i)] - at[size_t(i)];
    formed = formed && gradientat(core, at.data(), down.data());
    // Restored so that each difference moves one parameter alone.
    at[size_t(i)] = x[size_t(i)];
    // An off-diagonal entry is reached twice, as (i, j) and as (j, i), and takes half each time,
    // which averages the two estimates: 4.0 and 4.2 give 4.1. A diagonal entry is reached once and
    // takes the full weight.
    for (int32_t j = 0; j < n && formed; ++j)
      h[size_t(packidx(std::max(i, j), std::min(i, j)))] +=
          (j == i ? 1.0 : 0.5) * (up[size_t(j)] - down[size_t(j)]) / (ahead + behind);
  }
  std::vector<int32_t> moved;
  std::vector<char> swept(static_cast<size_t>(n), '1');
  if (formed) {
    const double tol = ws->tol;
    // The workspace is shared with the other inversions, so the tolerance for a differenced matrix
    // is set only for this sweep and then put back.
    ws->tol = optdifferencedtol(core->pinvtol);
    moved = optundetermined(h.data(), n, nullptr, 0, nullptr, x.data(), start, ws);
    ws->tol = tol;
    // The flags are copied out because the workspace is reused. '1' marks a parameter that stays
    // in the solve. If the Hessian could not be formed, swept stays all '1' and moved stays empty,
    // so the point is unchanged.
    std::copy(ws->flags, ws->flags + n, swept.begin());
  }
  std::vector<double> best(x);
  if (!moved.empty()) {
    // The others given the dropped ones at their start: H_SS d_S =
    // -(g_S + H_SD d_D).
    std::vector<int32_t> keep;
    for (int32_t i = 0; i < n; ++i)
      if (swept[size_t(i)] == '1') keep.push_back(i);
    std::vector<double> shift(static_cast<size_t>(n), 0.0);
    // This is d_D, the known part of the move; the entries of the kept parameters are still zero
    // and are filled from the solution.
    for (int32_t i = 0; i < n; ++i)
      if (swept[size_t(i)] != '1') shift[size_t(i)] = start[i] - x[size_t(i)];
    const int32_t m = static_cast<int32_t>(keep.size());
    std::vector<double> a(static_cast<size_t>(m) * static_cast<size_t>(m)), rhs(static_cast<size_t>(m));
    for (int32_t r = 0; r < m; ++r) {
      const int32_t i = keep[size_t(r)];
      double v = -g0[size_t(i)];
      // With parameter 1 dropped, g0[0] = 0.1, an off-diagonal entry of 2 and a shift of 0.5, the
      // right side is -0.1 - 1.0 = -1.1. A diagonal entry of 4 then moves parameter 0 by -0.275.
      for (int32_t j = 0; j < n; ++j)
        if (swept[size_t(j)] != '1') v -= h[size_t(packidx(std::max(i, j), std::min(i, j)))] * shift[size_t(j)];
      rhs[size_t(r)] = v;
      for (int32_t c = 0; c < m; ++c) {
        const int32_t j = keep[size_t(c)];
        a[size_t(r) * size_t(m) + size_t(c)] = h[size_t(packidx(std::max(i, j), std::min(i, j)))];
      }
    }
    std::vector<int32_t> pivots(static_cast<size_t>(std::max(m, 1)));
    // The two routines report success differently, 0 from the factorization and 1 from the solve.
    // If either fails, or no parameter is kept, best remains the original point.
    if (m > 0 && dlalufactor(m, m, 0.0, nullptr, a.data(), pivots.data()) == 0 &&
        dlalusolve(0, m, 1, m, 1, a.data(), rhs.data(), pivots.data()) == 1) {
      for (int32_t r = 0; r < m; ++r) shift[size_t(keep[size_t(r)])] = rhs[size_t(r)];
      for (int32_t i = 0; i < n; ++i) best[size_t(i)] = x[size_t(i)] + shift[size_t(i)];
      // Assigned directly because x + (start - x) can differ from start in the last digits.
      for (int32_t i = 0; i < n; ++i)
        if (swept[size_t(i)] != '1') best[size_t(i)] = start[i];
      // The rise allowed is relative above size 1: an objective of 500 may go up by about 7.5e-6
      // before the move is given up.
      std::vector<double> g(static_cast<size_t>(n));
      // Along a direction the data do not determine the objective stays
      // where it was, to its rounding.
      if (!gradientat(core, best.data(), g.data()) ||
          !(core->obj <= objective + 1.4901161193847656e-08 * std::max(1.0, std::fabs(objective))))
        best = x;
    }
  }
  // Evaluated once more because the last evaluation may have been at a differenced or rejected
  // point, and the engine's state has to match the point stored in xcur.
  std::vector<double> g(static_cast<size_t>(n));
  gradientat(core, best.data(), g.data());
  std::memcpy(core->xcur, best.data(), sizeof(double) * size_t(n));
  act->rawobj = core->obj;
}

// Inverts the calling worker's matrix over the free directions only: with 5 parameters and 2
// active rows the inverse has order 3. With no free direction it stops after the null-space step
// and leaves the worker's status flags as they were.
void optbiginv(OmbThreadCtx* p) {
  OptCore* core = coreof(p);
  if (core == nullptr) return;
  OptActiveSet* act = core->act;
  FitThreadAcc& a = *fitacc(p);
  const size_t bytes = std::min(size_t(p->phsize), size_t(core->matbytes));
  std::memcpy(core->mat, a.pmat, bytes);
  std::memcpy(act->matsave, a.pmat, bytes);
  optbinullspace(core);
  if (act->nactive >= core->npar) return;
  const int32_t k = core->npar - act->nactive;
  std::fill(act->wspiv, act->wspiv + k, '0');
  // A general likelihood's matrix is a central difference of its gradient.
  const double tol = core->pinvws->tol;
  // The adjusted tolerance is derived from the workspace's own value, so without the reset below
  // each call would start from the one already adjusted.
  if (p->methodcode == kFitCodeLik) core->pinvws->tol = optdifferencedtol(tol);
  optla::packinv(core->mat, nullptr, k, k, core->pinvws);
  core->pinvws->tol = tol;
  p->matrank = core->redrank;
  const int32_t nf = firstfield(p->problems[kProbFiml]);
  if (a.status != nullptr) std::memcpy(a.status, act->wspiv, size_t(nf));
}

// Runs the optimizer on the variance model, which must be the current block, and then hands the
// core back to the stage. Results are stored whatever optbimain returns, and its code is passed
// on; 1 is also returned when there is no optimizer.
int32_t optbirun(OmbThreadCtx* p, void* back) {
  OptCore* core = coreof(p);
  if (core == nullptr) return 1;
  OptMethods* t = optproblemtable(p);
  OptActiveSet* act = core->act;
  FitProblem& cur = block(p);
  const auto* ret = static_cast<const FitProblem*>(back);
  FitThreadAcc& a0 = p->accs[0];

  // ---- the run's callbacks and settings ----
  core->objfn = optbirunobjcb;
  core->gradfn = optbirungradcb;
  core->hessfn = optbirunhesscb;
  // The hook calls finalcov, which belongs to the stage, so it is set aside here and put back at
  // the end.
  const OptCallback after = core->afterfn;
  core->afterfn = nullptr;
  core->parmnames = const_cast<const char**>(cur.parmnames);
  core->derivmode = 1;
  core->derivlimit = 10;
  act->penwt = optla::kEps;
  // The run starts with no active inequality; equality rows are counted in neq and stay.
  act->nactineq = 0;
  const bool constrained = t->ncon(t) != 0;
  const int32_t nf = t->parmref != nullptr ? firstfield(t->parmref->block) : 0;
  if (constrained) copyflags(core, cur, nf);
  const int32_t n = cur.nparms;
  for (int32_t i = 0; i < n; ++i) core->xcur[i] = core->xtrial[i] = optparmvalue(cur, i);
  core->npar = n;
  core->redrank = 0;

  // ---- the run ----
  const int32_t r = optbimain(core);
  // Only a successful run rebuilds the matrix through optbisecant; otherwise core->mat goes on as
  // optbimain left it.
  if (r == 0) {
    core->redrank = 0;
    optbisecant(core);
    std::memcpy(core->mat, act->matsave, size_t(core->matbytes));
  }
  p->rundone = 1;
  for (int32_t i = 0; i < n; ++i) optsetparmvalue(cur, i, core->xtrial[i]);
  if (act->nactive != 0) optbicovpass(core);
  std::memcpy(a0.pmat, core->mat, std::min(size_t(p->phsize), size_t(core->matbytes)));
  // The run minimises the sum of r^2/h + ln h, twice the negative Gaussian
  // log-likelihood of the variance parameters: the inverse of its Hessian is
  // half their covariance.
  for (int64_t k = 0; k < int64_t{n} * (n + 1) / 2; ++k) a0.pmat[k] *= 2.0;
  if (a0.vec != nullptr) std::fill(a0.vec, a0.vec + n, 0.0);
  // Both calls come after the doubling, so the worker's matrix is already the covariance when they
  // run.
  opteval(p).parmdf(p, nullptr, 1);
  optstat(p).stderrs(p);
  // The variance parameters' flags stand after those of the main problem with one entry between:
  // with nf0 = 4 and n = 2 they go to positions 5 and 6.
  const int32_t nf0 = firstfield(p->problems[kProbMain]);
  if (a0.status != nullptr && core->pinvws != nullptr && act->wspiv != nullptr)
    std::memcpy(a0.status + nf0 + 1, act->wspiv, size_t(n));
  // Kept for the stage, which puts it beside the mean parameters' covariance.
  if (double* keep = p->seccov != nullptr ? p->seccov : p->varmodelmat; keep != nullptr)
    std::memcpy(keep, a0.pmat, packedbytes(n));
  // Equality rows come first and active inequalities after them, k in all. Their diagonal entries
  // lie below the n parameter rows of core->mat, at n to n + k - 1.
  if (constrained) {
    const int32_t k = act->neq + act->nactineq;
    if (p->conmult != nullptr) std::memcpy(p->conmult, act->mult, sizeof(double) * size_t(k));
    if (p->conrowstat != nullptr) std::memcpy(p->conrowstat, act->rowstat, size_t(k));
    if (p->conmultdiag != nullptr)
      for (int32_t j = 0; j < k; ++j) p->conmultdiag[j] = core->mat[dlapackidx(n + j, n + j)];
  }

  // ---- back to the stage's problem ----
  core->objfn = optbiobjcb;
  core->gradfn = optbigradcb;
  core->hessfn = optbihesscb;
  core->afterfn = after;
  core->derivmode = 0;
  // Without a returning block the core keeps the variance model's count, names and point.
  if (ret != nullptr) {
    core->npar = ret->nparms;
    core->parmnames = const_cast<const char**>(ret->parmnames);
    // The returning block's own count bounds the values read from it.
    for (int32_t i = 0; i < ret->nparms; ++i) core->xcur[i] = core->xtrial[i] = optparmvalue(*ret, i);
    if (constrained) copyflags(core, *ret, nf);
  }
  return r;
}

void optbisethook(OmbThreadCtx* p) {
  if (OptCore* core = coreof(p)) core->afterfn = optbiafterhook;
}
void optbiclearhook(OmbThreadCtx* p) {
  if (OptCore* core = coreof(p)) core->afterfn = nullptr;
}
void optbifirststep(OmbThreadCtx* p) {
  if (OptCore* core = coreof(p)) core->firststep = 1;
}

// ---------------------------------------------------------------------------
// Grid runs
// ---------------------------------------------------------------------------

void optbigridfill(void* context, int32_t kind, int32_t, double** out) {
  // Hands out the address of a slot in the problem, not a value, so the problem must outlive any
  // use of the pointer. Kind 1 gets the slot holding 1.0 and other kinds the one holding 0.0.
  auto* p = static_cast<OmbThreadCtx*>(context);
  *out = kind == 1 ? &p->unitslot : &p->zeroslot;
}

void optbigridprep(OmbThreadCtx* p, OptMethods* t) {
  OptCore* core = coreof(t);
  if (p == nullptr) return;
  // Set before the early return below, because optbigridfill only points at these slots and does
  // not fill them.
  p->unitslot = 1.0;
  p->zeroslot = 0.0;
  if (core == nullptr || p->model->methodopts->gridmaxiter == 0) return;
  const FitProblem& b = block(p);
  for (int32_t i = 0; i < b.nparms; ++i) {
    // Each parameter with grid values gets a one-term restriction of its own: grid counts 3, 0 and
    // 2 give restrictions on parameters 0 and 2.
    if (b.parmrecs[i].gridcount < 1) continue;
    ZvSymbol* sym = b.parms.items != nullptr ? b.parms.items[i] : nullptr;
    const char* label = sym != nullptr ? sym->name : "";
    const int32_t term = i;
    // The first failure raises the error and ends the loop; restrictions added before it stay.
    if (optbiaddcon(&term, 1, 0, nullptr, nullptr, 0, label, sym, core, optbigridfill, p) != 0) {
      ombseterror(p->model->runopts);
      return;
    }
  }
}

void optbigridstart(FitThreadAcc* a, OptMethods* t) {
  OptCore* core = coreof(t);
  if (core == nullptr || a->gridcur == nullptr) return;
  const int32_t n = blockcount(a->ctx);
  std::memcpy(core->xtrial, a->gridcur, sizeof(double) * size_t(n));
}

void optbigridrun(OmbThreadCtx* p, OptMethods* t) {
  OptCore* core = coreof(t);
  if (core == nullptr) return;
  // The iteration limit belongs to the main run, so it is replaced only while the grid point is
  // optimized.
  const int32_t keep = core->maxiter;
  core->maxiter = p->model->methodopts->gridmaxiter;
  core->iter = 0;
  optbimain(core);
  core->maxiter = keep;
  FitThreadAcc& a = *fitacc(p);
  // iter was set to zero before the run, so the sum over grid points counts each run's iterations
  // once.
  a.griditers += core->iter;
  a.gridsubits += core->nsubit;
}

}  // namespace omb
