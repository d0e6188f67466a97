// The accumulation kernel: the observation screen that fills the sub-task's
// observation row from the program's values, the dispatch on the pass's mode
// letter, the cross-product modes 'c', 'a' and 'u', and the common tail
// (residual cross-products, used count, weight sum).  The statistics,
// leverage, plot and likelihood modes are the estimation stage's hooks, the
// random-effects modes those of the inner step.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "dla/dla.h"
#include "frame/data.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "frame/modelsvc.h"
#include "opt/opt.h"
#include "pass/pass.h"
#include "pass/passhooks.h"

namespace omb {
namespace {


int32_t eqcount(const FitProblem* p) { return static_cast<int32_t>(p->resfns.count); }

bool outofbound(double v, double bound) { return ombismissing(v) || !(std::fabs(v) < bound); }

double weightlimit(const OmbModel* model) {
  if (model->datadescs == nullptr) return kFitWeightLimit;
  const double limit = ombdesctable(model->datadescs)->weightlimit;
  return limit > 0.0 ? limit : kFitWeightLimit;
}

FitSubProblem* slotof(OmbSubTask* sub, uint32_t mode) {
  if (mode == 'm') return &sub->slots[kProbRfxCov];
  if (mode == 'q') return &sub->slots[kProbMain];
  return sub->curslot != nullptr ? sub->curslot : &sub->slots[kProbMain];
}

// First and one-past-last row position of equation e's derivative block.
void blockof(const FitProblem* p, int32_t e, int32_t* from, int32_t* to) {
  const int32_t neq = eqcount(p);
  if (p->eqstart == nullptr) {
    *from = *to = 0;
    return;
  }
  *from = p->eqstart[e];
  *to = e + 1 < neq ? p->eqstart[e + 1] : p->rescolstart;
}

// Residuals scaled by modelled variances: the variance-model problem gives
// every equation a variance equation.
bool scalesbyvariance(const OmbThreadCtx* ctx) {
  return ctx->vareqs != 0 && eqcount(&ctx->problems[kProbVariance]) > 0;
}

// Whether the stage projects each equation on its own instrument list over
// its own observations under MISSING=PAIRWISE: 2SLS and IT2SLS with lists of
// each equation's own.  3SLS forms one instrument cross-product matrix for
// every block and GMM and FIML take complete observations only, so for them
// an observation that lacks an instrument lacks it for every equation.
bool ownprojections(const OmbThreadCtx* ctx, const FitProblem* p) {
  if (ctx->model->runopts->eqinstchain == nullptr || ctx->methodcode != kFitCodeInst || ctx->singleeq == 0 ||
      ctx->gmm != 0 || p->eqrecs == nullptr)
    return false;
  for (int32_t e = 0; e < eqcount(p); ++e)
    if (p->eqrecs[e].ninst > 0 && p->eqrecs[e].instpos == nullptr) return false;
  return true;
}

// a += alpha x x' over the first n positions of packed a, row by row,
// skipping zero coefficients.  Every value reaching here passed the screen
// (present, below 2.6196213420787266e101 / sqrt(w)), so no product can
// overflow: a plain loop serves, without the floating-point guard of the
// BLAS wrappers, whose cost would dominate this per-observation update.
void packrank1(double* a, const double* x, int32_t n, double alpha) {
  double* row = a;
  for (int32_t i = 0; i < n; ++i) {
    const double c = alpha * x[i];
    if (c != 0.0) {
      for (int32_t j = 0; j <= i; ++j) row[j] += c * x[j];
    }
    row += i + 1;
  }
}

// Rows from..to-1 of packed a, first m columns: row r gets alpha v[r] v[0..m)
// (rows with v[r] = 0 skipped).
void instrumentrows(double* a, const double* v, int32_t m, int32_t from, int32_t to, double alpha) {
  for (int32_t r = from; r < to; ++r) {
    const double c = alpha * v[r];
    if (c == 0.0) continue;
    double* row = a + dlapackidx(r, 0);
    for (int32_t j = 0; j < m; ++j) row[j] += c * v[j];
  }
}

}  // namespace

FitProblem* fitpassproblem(OmbThreadCtx* ctx, uint32_t mode) {
  if (mode == 'm') return &ctx->problems[kProbRfxCov];
  if (mode == 'q') return &ctx->problems[kProbMain];
  return ctx->curproblem != nullptr ? static_cast<FitProblem*>(ctx->curproblem) : &ctx->problems[kProbMain];
}

// ---------------------------------------------------------------------------
// Observation screen
// ---------------------------------------------------------------------------

namespace {

// The sub-task's second-derivative value addresses when the running stage
// takes second derivatives from the program (least-squares and instrumental
// stages); null otherwise.
double* const* secondvalues(const OmbSubTask* sub) {
  const OmbThreadCtx* ctx = sub->ctx;
  const OmbMethodOptions* mo = ctx->model->methodopts;
  if (mo == nullptr || mo->derivmethod != 1 || ctx->methodcode > kFitCodeInst || ctx->rfx != nullptr)
    return nullptr;
  const auto* t = static_cast<const FitHessRec*>(ctx->problems[kProbMain].hessrec);
  if (t == nullptr || t->slots == nullptr) return nullptr;
  const int64_t s = sub - ctx->subtasks;
  return s >= 0 && s < ctx->subcount ? t->slots[s] : nullptr;
}

// Second-derivative value q of the observation: 0 when the observation
// dropped the entry's equation (missing values counted per equation), whose
// derivatives then add nothing.
double secondvalue(const OmbSubTask* sub, const FitHessRec* t, double* const* d2, int32_t q) {
  if (d2[q] == nullptr) return 0.0;
  if (sub->eqbytes != nullptr && t->eqs != nullptr && t->eqs[q] >= 0 &&
      sub->ctx->model->runopts->pereqmissing != 0 && sub->eqbytes[t->eqs[q]] == '1')
    return 0.0;
  return *d2[q];
}

// Scale of second derivative q of the observation in the mean runs of a
// stage with variance equations: the residuals and their derivatives are
// divided by the square root of the modelled variance of their equation, and
// so are their second derivatives (1 without variance equations, or for an
// entry of no mean equation).  The variance was screened with the row.
double secondscale(const OmbSubTask* sub, const FitHessRec* t, int32_t q) {
  const OmbThreadCtx* ctx = sub->ctx;
  if (!scalesbyvariance(ctx) || t->eqs == nullptr || t->eqs[q] < 0) return 1.0;
  const int32_t e = t->eqs[q];
  double v = ombmissing();
  if (ctx->model->runopts->pereqmissing != 0 && sub->eqsums != nullptr && sub->eqcounts != nullptr) {
    const FitSubProblem* slot = sub->curslot != nullptr ? sub->curslot : &sub->slots[kProbMain];
    if (slot->eqwork == nullptr) return 1.0;
    v = fiteqread(slot->eqwork[e].variance);
  } else {
    const FitProblem& var = ctx->problems[kProbVariance];
    const FitEqWork* vw = sub->slots[kProbVariance].eqwork;
    for (int32_t h = 0; vw != nullptr && h < eqcount(&var); ++h)
      if ((var.eqrecs != nullptr ? var.eqrecs[h].eqindex : h) == e) v = fiteqread(vw[h].variance);
  }
  return ombismissing(v) || !(v > 0.0) ? 1.0 : 1.0 / std::sqrt(v);
}

}  // namespace

namespace {

// The screen itself; *weighed is set once the row's weight is accepted.
int32_t screenrow(OmbSubTask* sub, bool* weighed) {
  OmbThreadCtx* ctx = sub->ctx;
  OmbModel* model = ctx->model;
  OmbTaskRec* task = &model->tasks[sub->taskid];
  FitPassSub* ps = fitpasssub(sub);
  const OmbMethodOptions* mo = model->methodopts;
  const uint32_t mode = task->passmode;
  const FitProblem* prob = fitpassproblem(ctx, mode);

  // ---- weight
  sub->weight = 0.0;
  if (ctx->weighted != 0) fitobsweight(sub);
  const double limit = weightlimit(model);
  double w = task->weight;
  if (ombismissing(w) || !(w > 0.0) || w > limit) return 1;
  // The WEIGHT statement's variable multiplies the observation's _WEIGHT_.
  const double* multiplier = ps != nullptr && ps->multiplier != nullptr ? ps->multiplier : sub->weightaddr;
  if (multiplier != nullptr) {
    const double mult = *multiplier;
    if (ombismissing(mult) || !(mult > 0.0) || mult > limit) return 1;
    w *= mult;
  }
  sub->weight = w;
  *weighed = true;
  const double bound = kFitValueBound / std::sqrt(w);

  // ---- source values by mode
  const FitProblem* src = prob;
  const FitSubProblem* slot = slotof(sub, mode);
  int32_t lead = prob->ninst;
  int32_t len = prob->ncols;
  double* row = sub->vec;
  // Value addresses bound per task; an unbound column reads as missing.
  double* const* from = slot->colvec;
  switch (mode) {
    case 'g':
      // The objective itself must be usable before its derivatives are.
      if (ps != nullptr && ps->objective != nullptr &&
          (ombismissing(*ps->objective) || std::fabs(*ps->objective) > kFitLikBound)) {
        sub->weight = 0.0;
        return 1;
      }
      break;
    case 'p':
    case 'P': {
      const FitProblem& var = ctx->problems[kProbVariance];
      double* const* vals = sub->slots[kProbVariance].colvec;
      for (int32_t c = 0; vals != nullptr && c < var.ncols; ++c) {
        const double v = fiteqread(vals[c]);
        if (!ombismissing(v) && std::fabs(v) >= kFitProdClamp) {
          const char* name = var.colnames != nullptr && var.colnames[c] != nullptr ? var.colnames[c] : "";
          ombmsg(msvc::messages(model), kZvLevelError, kFitMsgLikValue, static_cast<long long>(task->obscount),
                 static_cast<int>(ctx->iters), name, v);
        }
        if (ombismissing(v) || std::fabs(v) >= kFitProdClamp) {
          sub->weight = 0.0;
          return 1;
        }
      }
      [[fallthrough]];
    }
    case 'f':
    case 'h':
    case 'j':
    case 'z':
      // The likelihood needs no instruments, but an observation that lacks
      // one is dropped by every method: the statistics pass, which reads
      // them, counts without it, so the estimates must not use it either.
      if (double* const* inst = sub->slots[kProbMain].colvec; inst != nullptr)
        for (int32_t i = 0; i < ctx->problems[kProbMain].ninst; ++i)
          if (outofbound(fiteqread(inst[i]), bound)) {
            sub->weight = 0.0;
            return 1;
          }
      if (mode == 'j' || mode == 'z') {
        const FitPassCtx* pc = fitpassctx(ctx);
        src = &ctx->problems[kProbFiml];
        from = ps != nullptr ? ps->outlist : nullptr;
        row = ps != nullptr ? ps->outrow : nullptr;
        lead = 0;
        len = pc != nullptr ? pc->outlen : 0;
        break;
      }
      // the FIML value list, bound per task by the FIML set-up
      src = &ctx->problems[kProbFiml];
      slot = &sub->slots[kProbFiml];
      from = sub->fimlvec1;
      lead = 0;
      len = src->ncols;
      break;
    default:
      break;
  }
  if (ps != nullptr && ps->quadrature != 0) return 0;

  if (row == nullptr || (from == nullptr && len > 0)) {
    sub->weight = 0.0;
    return 1;
  }
  const int32_t neq = eqcount(src);
  const int32_t rescol = src->rescolstart;

  if (model->runopts->pereqmissing != 0 && sub->eqsums != nullptr && sub->eqcounts != nullptr) {
    // ---- per-equation missing values: drop the equation, keep the observation
    // An instrument missing from the observation drops it whole, except in
    // a stage that projects each equation on its own instrument list: there
    // it drops only the equations whose lists name the instrument (its value
    // is then 0, which no kept equation reads).
    bool lacksinst = false;
    for (int32_t i = 0; i < lead; ++i) {
      row[i] = fiteqread(from[i]);
      if (outofbound(row[i], bound)) {
        if (!lacksinst && !ownprojections(ctx, src)) {
          sub->weight = 0.0;
          return 1;
        }
        row[i] = ombmissing();
        lacksinst = true;
      }
    }
    const bool scaled = scalesbyvariance(ctx);
    int32_t kept = 0;
    for (int32_t e = 0; e < neq; ++e) {
      sub->eqsums[e] += w;
      if (sub->eqbytes != nullptr) sub->eqbytes[e] = '0';
      int32_t b0, b1;
      blockof(src, e, &b0, &b1);
      const double r = fiteqread(from[rescol + e]);
      bool drop = outofbound(r, bound);
      double scale = 1.0;
      if (!drop && scaled && slot->eqwork != nullptr) {
        const double v = fiteqread(slot->eqwork[e].variance);
        if (ombismissing(v) || v < kFitVarFloor || std::fabs(r) > kFitLikBound) {
          drop = true;
        } else {
          scale = 1.0 / std::sqrt(v);
        }
      }
      for (int32_t c = b0; !drop && c < b1; ++c) drop = outofbound(fiteqread(from[c]), bound);
      if (lacksinst) {
        const FitEqRec& er = src->eqrecs[e];
        for (int32_t k = 0; !drop && k < er.ninst; ++k) drop = ombismissing(row[er.instpos[k]]);
      }
      if (drop) {
        for (int32_t c = b0; c < b1; ++c) row[c] = 0.0;
        row[rescol + e] = 0.0;
        sub->eqcounts[e] += 1;
        sub->eqsums[e] -= w;
        if (sub->eqbytes != nullptr) sub->eqbytes[e] = '1';
      } else {
        row[rescol + e] = r * scale;
        for (int32_t c = b0; c < b1; ++c) row[c] = fiteqread(from[c]) * scale;
        ++kept;
      }
    }
    if (kept == 0 && neq > 0) {
      for (int32_t e = 0; e < neq; ++e) sub->eqcounts[e] -= 1;
      sub->weight = 0.0;
      return 1;
    }
    if (lacksinst)
      for (int32_t i = 0; i < lead; ++i)
        if (ombismissing(row[i])) row[i] = 0.0;
  } else {
    // ---- every value must be present and bounded
    for (int32_t c = 0; c < len; ++c) {
      row[c] = fiteqread(from[c]);
      if (outofbound(row[c], bound)) {
        if (mode == 's' && ps != nullptr && !ombismissing(row[c])) ps->boundrows += 1;
        sub->weight = 0.0;
        return 1;
      }
    }
    if (scalesbyvariance(ctx) || (ctx->methodcode == kFitCodeFiml && mode == 's')) {
      const FitProblem& var = ctx->problems[kProbVariance];
      const FitEqWork* vw = sub->slots[kProbVariance].eqwork;
      for (int32_t h = 0; vw != nullptr && h < eqcount(&var); ++h) {
        const double v = fiteqread(vw[h].variance);
        const double r = fiteqread(vw[h].resid);
        if (ombismissing(v) || v < kFitVarFloor || std::fabs(r) > kFitLikBound) {
          sub->weight = 0.0;
          return 1;
        }
        const int32_t e = var.eqrecs != nullptr ? var.eqrecs[h].eqindex : h;
        if (e < 0 || e >= neq) continue;
        const double s = 1.0 / std::sqrt(v);
        row[rescol + e] *= s;
        int32_t b0, b1;
        blockof(src, e, &b0, &b1);
        for (int32_t c = b0; c < b1; ++c) row[c] *= s;
      }
    } else if (ctx->methodcode == kFitCodeFiml) {
      return 0;
    }
  }

  // ---- the second derivatives from the program must be usable too
  if (mode == 'a') {
    if (double* const* v = secondvalues(sub); v != nullptr) {
      const auto* t = static_cast<const FitHessRec*>(ctx->problems[kProbMain].hessrec);
      for (int32_t i = 0; i < t->nentries; ++i) {
        const double x = secondvalue(sub, t, v, i);
        if (ombismissing(x) || !(std::fabs(x) < bound)) {
          sub->weight = 0.0;
          return 1;
        }
      }
    }
  }

  // ---- the 'a' vector of the instrumental stages: the instruments, the
  // second derivatives, the residuals
  if (mode == 'a' && ctx->methodcode == kFitCodeInst && sub->hess1 != nullptr) {
    if (double* const* d2 = secondvalues(sub); d2 != nullptr) {
      const auto* t = static_cast<const FitHessRec*>(ctx->problems[kProbMain].hessrec);
      double* v = sub->hess1;
      int32_t n = 0;
      for (int32_t i = 0; i < prob->ninst; ++i) v[n++] = row[i];
      for (int32_t i = 0; i < t->nentries; ++i) v[n++] = secondvalue(sub, t, d2, i) * secondscale(sub, t, i);
      for (int32_t e = 0; e < neq; ++e) v[n++] = row[rescol + e];
    }
    return 0;
  }

  // ---- the 'a' vector of the analytic-derivative methods
  if (ctx->methodcode < kFitCodeFiml && mo != nullptr && (mo->derivmethod == 1 || mode == 'm') && ps != nullptr &&
      ps->avec != nullptr) {
    FitPassCtx* pc = fitpassctx(ctx);
    const int32_t q = pc != nullptr ? pc->nextra : 0;
    double* v = ps->avec;
    int32_t n = 0;
    if (ctx->methodcode == kFitCodeInst) {
      for (int32_t i = 0; i < prob->ninst; ++i) v[n++] = row[i];
    }
    for (int32_t i = 0; i < q; ++i) v[n++] = ps->extras != nullptr && ps->extras[i] != nullptr ? *ps->extras[i] : 0.0;
    for (int32_t e = 0; e < neq; ++e) v[n++] = row[rescol + e];
  }
  return 0;
}

}  // namespace

int32_t fitobsscreen(OmbSubTask* sub) {
  bool weighed = false;
  const int32_t r = screenrow(sub, &weighed);
  if (FitPassSub* ps = fitpasssub(sub); ps != nullptr) ps->dropped = r != 0 && weighed ? 1 : 0;
  return r;
}

// ---------------------------------------------------------------------------
// The kernel
// ---------------------------------------------------------------------------

namespace {

// w v v' over each equation's own columns into the cross-products kept by
// equation: every sum sees the products of the rows in the order of the full
// triangle's row-at-a-time update, so it holds the same number.
void eqrank1(double* a, const FitEqXp& l, int32_t neq, const double* v, double w) {
  for (int32_t e = 0; e < neq; ++e) {
    const int32_t* cols = l.cols + l.colstart[e];
    const int32_t n = l.colstart[e + 1] - l.colstart[e];
    double* row = a + l.offset[e];
    for (int32_t i = 0; i < n; ++i) {
      const double c = w * v[cols[i]];
      if (c != 0.0) {
        for (int32_t j = 0; j <= i; ++j) row[j] += c * v[cols[j]];
      }
      row += i + 1;
    }
  }
}

// w v v' over the instruments and w v[c] v[0..m) for each column c of each
// equation (from column 'from' on) into the instrumental layout kept by
// equation: the same sums, formed as the full triangle's rows form them.
void eqinstrank1(double* a, const FitEqXp& l, int32_t neq, const double* v, int32_t from, double w) {
  const int32_t m = l.ninst;
  packrank1(fiteqxpzz(l, a), v, m, w);
  const int32_t places = l.colstart[neq];
  for (int32_t q = 0; q < places; ++q) {
    const int32_t col = l.cols[q];
    if (col < from) continue;
    const double c = w * v[col];
    if (c == 0.0) continue;
    double* row = fiteqxpzrow(l, a, q);
    for (int32_t j = 0; j < m; ++j) row[j] += c * v[j];
  }
}

// Mode 'c' and the first part of 'a'.
void modec(OmbSubTask* sub, const FitProblem* prob, double w) {
  const double* row = sub->vec;
  const int32_t n = prob->ncols;
  const int32_t m = prob->ninst;
  if (prob->eqxp != nullptr && sub->ctx->methodcode != kFitCodeInst) {
    eqrank1(sub->xpx, *prob->eqxp, eqcount(prob), row, w);
  } else if (prob->eqxp != nullptr && prob->eqxp->ninst == m && m > 0) {
    eqinstrank1(sub->xpx, *prob->eqxp, eqcount(prob), row, m, w);
  } else if (sub->ctx->methodcode == kFitCodeInst) {
    packrank1(sub->xpx, row, m, w);
    instrumentrows(sub->xpx, row, m, m, n, w);
  } else {
    packrank1(sub->xpx, row, n, w);
  }
}

// The 'a' matrix on the 'a' vector.
void modea(OmbSubTask* sub, const FitProblem* prob, double w) {
  const FitPassSub* ps = fitpasssub(sub);
  const FitPassCtx* pc = fitpassctx(sub->ctx);
  if (ps == nullptr || ps->avec == nullptr || sub->amat == nullptr) return;
  const double* v = ps->avec;
  const int32_t q = pc != nullptr ? pc->nextra : 0;
  const int32_t neq = eqcount(prob);
  if (sub->ctx->methodcode == kFitCodeInst) {
    // The 'a' matrix of order m + E + q on the 'a' vector [instruments,
    // second derivatives, residuals]: the instruments' cross-products, then
    // rows m .. m+E-1 the residuals and rows m+E .. m+E+q-1 the second
    // derivatives against the instruments.  Without second derivatives
    // nothing reads it.
    if (secondvalues(sub) == nullptr || sub->hess1 == nullptr || sub->hess2 == nullptr) return;
    const auto* t = static_cast<const FitHessRec*>(sub->ctx->problems[kProbMain].hessrec);
    const int32_t m = prob->ninst;
    const int32_t nd = t->nentries;
    const double* av = sub->hess1;
    double* a = sub->hess2;
    packrank1(a, av, m, w);
    for (int32_t r = m; r < m + neq + nd; ++r) {
      // Residual rows take av[nd + r], second-derivative rows av[r - E].
      const double c = w * (r < m + neq ? av[nd + r] : av[r - neq]);
      if (c == 0.0) continue;
      double* row = a + dlapackidx(r, 0);
      for (int32_t j = 0; j < m; ++j) row[j] += c * av[j];
    }
  } else if (double* const* d2 = secondvalues(sub); d2 != nullptr) {
    // Second derivatives from the program: row i holds the weighted sums of
    // second derivative i times each residual (the term of the Hessian that
    // the cross-products leave out), both scaled by the modelled variance in
    // the mean runs of a stage with variance equations.
    const auto* t = static_cast<const FitHessRec*>(sub->ctx->problems[kProbMain].hessrec);
    const double* r = sub->vec + prob->rescolstart;
    double* a = sub->hess2;
    const int64_t cap = sub->ctx->hess2size / 8;
    if (a == nullptr) return;
    for (int32_t i = 0; i < t->nentries && int64_t{i + 1} * neq <= cap; ++i) {
      const double c = w * secondvalue(sub, t, d2, i) * secondscale(sub, t, i);
      if (c == 0.0) continue;
      for (int32_t j = 0; j < neq; ++j) a[i * neq + j] += c * r[j];
    }
  } else {
    // q rows of E doubles, without the weight.
    double* a = sub->amat;
    for (int32_t i = 0; i < q; ++i)
      for (int32_t j = 0; j < neq; ++j) a[i * neq + j] += v[i] * v[q + j];
  }
}

// Mode 'u' (grid search): instrumental methods only.
void modeu(OmbSubTask* sub, const FitProblem* prob, double w) {
  if (sub->ctx->methodcode != kFitCodeInst) return;
  const double* row = sub->vec;
  const int32_t m = prob->ninst;
  if (prob->eqxp != nullptr && prob->eqxp->ninst == m && m > 0) {
    eqinstrank1(sub->xpx, *prob->eqxp, eqcount(prob), row, prob->rescolstart, w);
    return;
  }
  packrank1(sub->xpx, row, m, w);
  instrumentrows(sub->xpx, row, m, prob->rescolstart, prob->ncols, w);
}

// The accumulator parts that a row of mode 'c', 'a' or 'u' feeds, as modec,
// modeu and the common tail update them; their count.
int32_t rowparts(const OmbSubTask* sub, const FitProblem* prob, uint32_t mode, FitXpPart* parts) {
  const int32_t n = prob->ncols;
  const int32_t m = prob->ninst;
  const bool inst = sub->ctx->methodcode == kFitCodeInst;
  int32_t np = 0;
  if (mode != 'u') {
    parts[np++] = FitXpPart{sub->xpx, 0, 0, n, inst ? m : n};
  } else if (inst) {
    parts[np++] = FitXpPart{sub->xpx, 0, 0, m, m};
    parts[np++] = FitXpPart{sub->xpx, 0, prob->rescolstart, n, m};
  }
  if (sub->resxpx != nullptr) {
    const int32_t neq = eqcount(prob);
    parts[np++] = FitXpPart{sub->resxpx, prob->rescolstart, 0, neq, neq};
  }
  return np;
}

// Keeps the accepted row of mode 'c', 'a' or 'u' (sub->vec, weight w) for the
// block update in place of modec / modeu and the common tail's residual
// cross-products.  False when the sub-task has no room for it: the caller
// then updates row by row.
bool holdrow(OmbSubTask* sub, FitPassSub* ps, const FitProblem* prob, uint32_t mode, double w) {
  // The cross-products kept by equation take the rows one at a time.
  if (ps == nullptr || prob->eqxp != nullptr) return false;
  FitRowBlock& rb = ps->rows;
  const int32_t n = prob->ncols;
  // The parts follow from the problem and the mode (and the sub-task's
  // accumulators, fixed for the pass): a row of another problem or mode
  // first sends the rows held for the last one.
  if (rb.count > 0 && (rb.prob != prob || rb.mode != mode || rb.ncols != n)) fitrowsflush(sub);
  if (rb.count == 0) {
    if (rb.values == nullptr || rb.scaled == nullptr || n < 0 || n + 4 > rb.ld || sub->xpx == nullptr ||
        prob->rescolstart + eqcount(prob) > n)
      return false;
    rb.nparts = rowparts(sub, prob, mode, rb.parts);
    rb.prob = prob;
    rb.mode = mode;
    rb.ncols = n;
  }
  const double* row = sub->vec;
  double* v = rb.values + int64_t{rb.count} * rb.ld;
  double* c = rb.scaled + int64_t{rb.count} * rb.ld;
  for (int32_t j = 0; j < n; ++j) {
    v[j] = row[j];
    c[j] = w * row[j];
  }
  for (int32_t j = n; j < n + 4; ++j) v[j] = c[j] = 0.0;
  if (++rb.count == rb.cap) fitrowsflush(sub);
  return true;
}

}  // namespace

void fitrowsflush(OmbSubTask* sub) {
  FitPassSub* ps = fitpasssub(sub);
  if (ps == nullptr || ps->rows.count == 0) return;
  FitRowBlock& rb = ps->rows;
  for (int32_t i = 0; i < rb.nparts; ++i) {
    const FitXpPart& p = rb.parts[i];
    fitxpblock(p.a, rb.values + p.offset, rb.scaled + p.offset, rb.ld, rb.count, p.rfrom, p.rto, p.cmax);
  }
  rb.count = 0;
}

int64_t fitaccum(OmbModel* model, int64_t k) {
  OmbSubTask* sub = ombsubtask(model, k);
  if (sub == nullptr) return 0;
  OmbThreadCtx* ctx = sub->ctx;
  OmbTaskRec* task = &model->tasks[sub->taskid];
  FitPassSub* ps = fitpasssub(sub);
  auto* desc = model->datadescs != nullptr ? static_cast<OmbDataDesc*>(model->datadescs[kDescMain]) : nullptr;
  OmbObsCursor* cur = desc != nullptr && desc->cursors != nullptr ? &desc->cursors[sub->taskid] : nullptr;
  const uint32_t mode = task->passmode;
  FitProblem* prob = fitpassproblem(ctx, mode);

  // ---- screen; a rejection at a trial point that loses observations ends the task
  if (fitobsscreen(sub) != 0) {
    if (cur != nullptr) {
      cur->missing += 1;
      const int64_t before = ps != nullptr ? ps->prevmissing : 0;
      OptMethods* opt = ctx->opt;
      if (cur->missing > before && opt != nullptr && opt->intrial != nullptr && opt->intrial(opt) != 0)
        task->taskstop = 1;
    }
    return 0;
  }
  const double w = sub->weight;

  // ---- the mode's accumulation; the cross-products of 'c', 'a' and 'u'
  // a block of rows at a time
  const bool held = (mode == 'c' || mode == 'a' || mode == 'u') && holdrow(sub, ps, prob, mode, w);
  if (ps != nullptr && ps->dropzz != nullptr && sub->eqbytes != nullptr && fitdropzzpass(ctx, mode)) {
    const FitPassCtx* pc = fitpassctx(ctx);
    const int32_t m = std::min(prob->ninst, pc->dropinst);
    for (int32_t e = 0; e < eqcount(prob) && e < pc->neqmax; ++e)
      if (sub->eqbytes[e] == '1') packrank1(ps->dropzz + e * pc->dropstride, sub->vec, m, w);
  }
  switch (mode) {
    case 'c':
      if (!held) modec(sub, prob, w);
      break;
    case 'a':
      if (!held) modec(sub, prob, w);
      modea(sub, prob, w);
      break;
    case 'u':
      if (!held) modeu(sub, prob, w);
      break;
    case 's':
      passfithooks()->accumstats(sub, prob);
      break;
    case 'l':
      passfithooks()->accumleverage(sub, prob);
      break;
    case 'G':
      passfithooks()->accumplot(sub, prob);
      break;
    case 'v':
      fitvmatobs(sub, cur != nullptr ? cur->used : 0);
      break;
    case 'V':
      fitvmatedge(sub, cur != nullptr ? cur->used : 0);
      break;
    case 'g':
    case 'p':
    case 'P':
    case 'f':
    case 'h':
    case 't':
      // A likelihood mode that counts the observation missing keeps it out
      // of the used count and the weight sum: an observation is never both.
      if (passfithooks()->accumlik(sub, mode) != 0) {
        if (cur != nullptr) cur->missing += 1;
        return 0;
      }
      break;
    case 'm':
      passrfxhooks()->innerobs(sub);
      break;
    case 'q':
      passrfxhooks()->quadobs(sub);
      break;
    default:
      break;
  }

  // ---- common tail
  if (mode != 'f' && mode != 'h' && !held) {
    const FitProblem* resprob = prob;
    if (sub->resxpx != nullptr && sub->ctx->sdiagonal != 0) {
      // Each equation's own sum alone, formed as the triangle forms it.
      const double* r = sub->vec + resprob->rescolstart;
      for (int32_t e = 0; e < eqcount(resprob); ++e) {
        const double c = w * r[e];
        if (c != 0.0) sub->resxpx[e] += c * r[e];
      }
    } else if (sub->resxpx != nullptr) {
      packrank1(sub->resxpx, sub->vec + resprob->rescolstart, eqcount(resprob), w);
    }
  }
  // The random-effects quadrature loop's rows are counted in the sub-task's
  // own record, which the loop adds to the cursor once per walk: the cursors
  // of the tasks lie side by side, and a write to the cursor at every row
  // would fight over the lines they share.
  if (ps != nullptr && ps->quadrature != 0) {
    ps->walkused += 1;
    ps->weightsum += w;
    return 0;
  }
  if (cur != nullptr) {
    cur->used += 1;
    cur->missingatlast = cur->missing;
  }
  if (ps != nullptr) ps->weightsum += w;
  return 0;
}

}  // namespace omb
