// The kernel modes that run after a stage has converged: 's' (per-equation
// residual statistics, optional cross-products, the residual store, GMM
// moment products, autocorrelation lag sums, actual and predicted values),
// 'l' (leverage per equation, plot values, heteroscedasticity-consistent
// products) and 'G' (plot values only).  Each runs on an accepted
// observation, before the common tail of the kernel.
#include <algorithm>
#include <cmath>

#include "dla/dla.h"
#include "fit/fit.h"
#include "fitstat/fitstat.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "frame/modelsvc.h"
#include "opt/opt.h"
#include "out/out.h"

namespace omb {
namespace {

// A leverage this little above 1 is rounding: reported as 1.
constexpr double kLeverageSlack = 1.0001;

int32_t eqcount(const FitProblem* p) { return static_cast<int32_t>(p->resfns.count); }

bool active(const FitThreadAcc* acc, int32_t i) { return acc->status == nullptr || acc->status[i] != '0'; }

}  // namespace

void fitaccumstats(OmbSubTask* sub, const FitProblem* prob) {
  OmbThreadCtx* ctx = sub->ctx;
  OmbModel* model = ctx->model;
  const OmbMethodOptions* mo = model->methodopts;
  const OmbRunOptions* run = model->runopts;
  FitPassSub* ps = fitpasssub(sub);
  FitPassCtx* pc = fitpassctx(ctx);
  const double* row = sub->vec;
  const double w = sub->weight;
  const int32_t neq = eqcount(prob);
  const int32_t rescol = prob->rescolstart;
  FitSubProblem* slot = sub->curslot != nullptr ? sub->curslot : &sub->slots[kProbMain];

  // ---- cross-products for output, and the residual store
  if (mo->sxpx != 0 && ctx->methodcode != kFitCodeFiml) dlapackrank1(row, prob->ncols, w, sub->sxpx);
  // Under MISSING=PAIRWISE an equation dropped from the observation has its
  // residual zeroed, which is no residual: the normality tests, whose system
  // statistics need the whole residual vector, take the observations that
  // every equation has.
  const auto complete = [&] {
    for (int32_t e = 0; e < neq; ++e)
      if (fiteqdropped(sub, e)) return false;
    return true;
  };
  if (mo->normal != 0 && ctx->noprint == 0 && complete()) {
    void* store = ps != nullptr ? ps->residstore : nullptr;
    // A stage reset that ran before the pass records were made could not
    // hand the stores out: the sub-task's own store of the workspace.
    if (store == nullptr && ctx->normwork != nullptr) store = fstresidstoreof(ctx->normwork, sub - ctx->subtasks);
    if (store == nullptr || fstresidstore(store, row + rescol, w, ps != nullptr ? ps->obsnumber : 0) != 0) {
      ombmsg(msvc::messages(model), kZvLevelError, kFitMsgResidStore);
      ombseterror(model->runopts);
    }
  }

  // ---- per-equation sums
  for (int32_t e = 0; e < neq && slot->eqwork != nullptr; ++e) {
    if (fiteqdropped(sub, e)) continue;
    FitEqWork& wk = slot->eqwork[e];
    const double r = row[rescol + e];
    wk.scount += 1;
    wk.ssum[3] += w * r * r;
    wk.wsum += w;
    const double* err = ps != nullptr && ps->eqs != nullptr ? ps->eqs[e].errval : nullptr;
    if (err != nullptr && !ombismissing(*err)) wk.ssum[4] += w * *err * *err;
    const double wa = fiteqread(wk.actual);
    const double wp = fiteqread(wk.pred);
    if (prob->eqrecs[e].nodep == 0 && !ombismissing(wa) && !ombismissing(wp)) {
      const double a = wa;
      double d = wp - a;
      if (std::fabs(d) > kFitWeightLimit) d = kFitWeightLimit;
      wk.ssum[0] += w * a;
      wk.ssum[1] += w * a * a;
      wk.ssum[2] += w * d * d;
    }
  }

  // ---- GMM moment products
  if (pc != nullptr && pc->gmmmoments != 0 && pc->momentarray != nullptr) {
    const int32_t m = prob->ninst;
    const bool pereq = run->eqinstchain != nullptr;
    const int64_t ne = pereq ? prob->totalinst : int64_t{neq} * m;
    double* moments = pc->momentarray + (sub - ctx->subtasks) * pc->momentstride;
    for (int32_t t = 0; t < pc->nterms; ++t) {
      const int32_t pos = pc->termpos[t];
      double f = 1.0;
      if (pos == pc->factorpos && pc->termfactor != nullptr && pc->termfactor[t] != nullptr) f = *pc->termfactor[t];
      const double c = f * row[pos] * w;
      const int32_t e = pc->termeq[t];
      if (!pereq) {
        double* dst = moments + ne * pc->termblock[t] + int64_t{e} * m;
        for (int32_t i = 0; i < m; ++i) dst[i] += c * row[i];
      } else {
        const FitEqRec& er = prob->eqrecs[e];
        double* dst = moments + ne * pc->termblock[t] + er.instoffset;
        for (int32_t i = 0; i < er.ninst; ++i) dst[i] += c * row[er.instpos[i]];
      }
    }
  }

  // ---- autocorrelation lag sums of the scaled residuals
  const int32_t nlags = mo->eqveclen;
  if (nlags > 0 && ps != nullptr && ps->eqs != nullptr) {
    for (int32_t e = 0; e < neq && slot->eqwork != nullptr; ++e) {
      if (fiteqdropped(sub, e)) continue;
      FitEqWork& wk = slot->eqwork[e];
      FitPassEq& pe = ps->eqs[e];
      if (wk.vec1 == nullptr || wk.vec2 == nullptr) continue;
      pe.lagcount += 1;
      const double u = std::sqrt(w) * row[rescol + e];
      pe.sqsum += u * u;
      // Lag l lives at index l - 1: buffer most recent first.
      for (int32_t l = nlags; l >= 1; --l) {
        if (l < pe.lagcount) {
          const double diff = u - wk.vec1[l - 1];
          wk.vec2[l - 1] += diff * diff;
        }
        wk.vec1[l - 1] = l > 1 ? wk.vec1[l - 2] : u;
      }
    }
  }

  // ---- actual and predicted values
  if (mo->diagjac != 0 && ps != nullptr && ps->actpred != nullptr) {
    double* ap = ps->actpred;
    for (int32_t e = 0; e < neq; ++e) {
      const double* v = ps->actpredvals != nullptr ? ps->actpredvals[e] : nullptr;
      if (fiteqdropped(sub, e) || v == nullptr || ombismissing(*v)) {
        ap[e] = ombmissing();
        ap[neq + e] = ombmissing();
      } else if (prob->eqrecs[e].nodep == 0 && slot->eqwork != nullptr) {
        ap[e] = fiteqread(slot->eqwork[e].actual);
        ap[neq + e] = fiteqread(slot->eqwork[e].pred);
      } else {
        ap[e] = ombmissing();
        ap[neq + e] = row[rescol + e];
      }
    }
  }
}

void fitaccumleverage(OmbSubTask* sub, const FitProblem* prob) {
  OmbThreadCtx* ctx = sub->ctx;
  OmbModel* model = ctx->model;
  const OmbMethodOptions* mo = model->methodopts;
  const OmbRunOptions* run = model->runopts;
  FitPassSub* ps = fitpasssub(sub);
  FitThreadAcc* acc = &ctx->accs[ombsubblock(sub)];
  const double* row = sub->vec;
  const double w = sub->weight;
  const int32_t neq = eqcount(prob);
  const int32_t np = prob->nparms;
  const int32_t m = prob->ninst;
  const bool instrumental = ctx->methodcode == kFitCodeInst;
  const bool pereq = run->eqinstchain != nullptr;
  double* dmat = sub->sxpx;  // E rows of n doubles; the leverage pass has no use for the 's' cross-products
  const double* pmat = acc->pmat;
  const double* croot = ctx->sroot;
  double* work = ps != nullptr ? ps->scratch : nullptr;
  if (dmat == nullptr || work == nullptr || ps->eqs == nullptr) return;

  // ---- D: the derivatives of each equation, projected
  std::fill(dmat, dmat + int64_t{neq} * np, 0.0);
  for (int32_t e = 0; e < neq; ++e) {
    if (fiteqdropped(sub, e) || ctx->levcov == 0) continue;
    double* drow = dmat + int64_t{e} * np;
    const FitEqRec& er = prob->eqrecs[e];
    for (int32_t q = 0; q < er.nentries; ++q) {
      const int32_t i = er.entries[q].index;
      const int32_t j = er.entries[q].column;
      if (i < 0 || i >= np) continue;
      double x;
      if (instrumental) {
        // The derivative's projection on the instruments: the worker's reduced
        // matrix, so that the leverage does not depend on how the
        // observations are cut into sub-tasks.
        const double* a = acc->xpx;
        x = 0.0;
        if (pereq) {
          for (int32_t k = 0; k < er.ninst; ++k) x += a[dlapackidx(j, er.instpos[k])] * row[er.instpos[k]];
        } else {
          for (int32_t k = 0; k < m; ++k) x += a[dlapackidx(j, k)] * row[k];
        }
      } else {
        x = std::sqrt(w) * row[j];
      }
      if (active(acc, i)) drow[i] = x;
    }
    if (ctx->opt != nullptr && ctx->opt->projvec != nullptr) ctx->opt->projvec(ctx, drow, np);
    for (int32_t i = 0; i < np; ++i) {
      if (!active(acc, i)) drow[i] = 0.0;
    }
  }

  // ---- D := C' D, column by column
  if (croot != nullptr) {
    for (int32_t i = 0; i < np; ++i) {
      for (int32_t e = 0; e < neq; ++e) {
        double s = 0.0;
        for (int32_t k = e; k < neq; ++k) s += croot[dlapackidx(k, e)] * dmat[int64_t{k} * np + i];
        work[e] = s;
      }
      for (int32_t e = 0; e < neq; ++e) dmat[int64_t{e} * np + i] = work[e];
    }
  }

  // ---- leverage of each equation, and its plot values
  for (int32_t e = 0; e < neq; ++e) {
    if (fiteqdropped(sub, e)) continue;
    double h = ombmissing();
    if (ctx->levcov != 0 && pmat != nullptr) {
      const double* drow = dmat + int64_t{e} * np;
      const double factor = instrumental ? w : 1.0;
      for (int32_t j = 0; j < np; ++j) {
        double t = 0.0;
        for (int32_t i = 0; i < np; ++i) {
          const double c = factor * drow[i];
          if (active(acc, i) && c != 0.0) t += pmat[dlapackidx(j, i)] * c;
        }
        work[j] = t;
      }
      h = 0.0;
      for (int32_t j = 0; j < np; ++j) {
        if (active(acc, j)) h += work[j] * drow[j];
      }
      if (h > 1.0 && h < kLeverageSlack) h = 1.0;
    }
    ps->eqs[e].leverage = h;
    outplotvals(sub, e);
  }
  outplotwrite(sub);

  // ---- heteroscedasticity-consistent products
  double* robust = fitrobustcopy(sub);
  double* u = fitrobustwork(sub);
  if (ctx->robustflag == 0 || robust == nullptr || u == nullptr) return;
  const int32_t kind = static_cast<int32_t>(mo->hccme);
  const double nref = static_cast<double>(acc->refused);
  // Under MISSING=PAIRWISE a single-equation method fits each equation on
  // its own rows: HC1's n is the equation's count from the statistics pass
  // (the pass that now runs is still counting).
  const bool owncount = run->pereqmissing != 0 && ctx->singleeq != 0;
  const int32_t ku = instrumental ? (pereq ? prob->totalinst : m * neq) : prob->ncols;
  std::fill(u, u + ku, 0.0);
  int32_t next = 0;
  for (int32_t e = 0; e < neq; ++e) {
    const double h = ps->eqs[e].leverage;
    double d = 1.0 - h;
    if (d >= 0.0 && d <= kFitTiny) d = kFitTiny;
    const double r = row[prob->rescolstart + e];
    double a = 0.0;
    switch (kind) {
      case 1: a = r * r; break;
      case 2: {
        const double n = owncount ? static_cast<double>(prob->eqrecs[e].statcount) : nref;
        a = r * r * n / (n - prob->eqrecs[e].dfweight);
        break;
      }
      case 3: a = r * r / d; break;
      case 4: a = r * r / (d * d); break;
      default: a = 0.0; break;
    }
    if (a < 0.0) {
      if (run->trace != 0) {
        static constexpr char16_t kFailed[] = u"The leverage computation has failed Leverage= %g";
        ombmsgprint(msvc::messages(model), kZvLevelPlain, kFailed, ombwcslen(kFailed), h);
      }
      return;
    }
    // The residual keeps its sign: the products of two equations' terms
    // estimate the covariance of their errors, not of their magnitudes.
    const double s = r < 0.0 ? -std::sqrt(a) : std::sqrt(a);
    const FitEqRec& er = prob->eqrecs[e];
    if (instrumental) {
      if (pereq) {
        for (int32_t k = 0; k < er.ninst; ++k) u[next++] = s * row[er.instpos[k]];
      } else {
        for (int32_t k = 0; k < m; ++k) u[e * m + k] = s * row[k];
      }
    } else {
      for (int32_t q = 0; q < er.nentries; ++q) {
        const int32_t j = er.entries[q].column;
        if (j >= 0 && j < ku) u[j] = s * row[j];
      }
    }
  }
  dlapackrank1(u, ku, w * w, robust);
}

// The plot rows of a stage without a leverage (FIML, a likelihood): the
// leverage of least squares is not that of their covariance, so it is
// missing, as under GMM, and never a value left by an earlier pass.
void fitaccumplot(OmbSubTask* sub, const FitProblem* prob) {
  const int32_t neq = eqcount(prob);
  FitPassSub* ps = fitpasssub(sub);
  for (int32_t e = 0; e < neq; ++e) {
    if (ps != nullptr && ps->eqs != nullptr) ps->eqs[e].leverage = ombmissing();
    outplotvals(sub, e);
  }
  outplotwrite(sub);
}

}  // namespace omb
