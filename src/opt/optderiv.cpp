// Objective plus penalty, second derivatives (callback, secant update,
// finite differences with repair) and the reduced Newton step.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "opt/optint.h"

namespace omb {

using optla::ismissing;
using optla::kEps;
using optla::kHuge;
using optla::kTiny;
using optla::packidx;

namespace {

constexpr double kFdBase = 1.110223024625157e-12;

void copymat(OptCore* core, double* dst, const double* src) {
  std::memcpy(dst, src, size_t(core->matbytes));
}

// Rank of the second derivatives restricted to the null space of the active
// rows: reduce a copy, invert its leading block, add back the active count.
int32_t reducedrank(OptCore* core) {
  OptActiveSet* act = core->act;
  const int32_t n = core->npar;
  copymat(core, core->matbackup, core->mat);
  const int32_t t = optbinullspace(core) ? act->nactive : 0;
  copymat(core, act->matsave, core->mat);
  std::fill(core->pinvws->flags, core->pinvws->flags + std::max(n - t, 0), '0');
  core->pinvws->rank = 0;
  if (n - t > 0) optla::packinv(act->matsave, nullptr, n - t, n - t, core->pinvws);
  copymat(core, core->mat, core->matbackup);
  return core->pinvws->rank + t;
}

}  // namespace

int32_t optbiobjpen(OptCore* core) {
  OptActiveSet* act = core->act;
  double penalty = 0.0;
  if (act->neq != 0 || act->nineq != 0) {
    if (optconcheck(core) != 0) return 1;
    const int32_t rows = act->neq + act->nactineq;
    for (int32_t i = 0; i < rows; ++i) {
      const double v = core->conval[i];
      if (std::fabs(v) > kHuge) return 1;
      penalty += act->penwt * v * v;
    }
    act->cnorm = optla::nrm2(rows, 1, core->conval);
    if (act->violated) return 2;
  }
  const int32_t rc = core->objfn(core);
  if (rc != 0) return rc;
  act->rawobj = core->obj;
  core->obj = core->obj + penalty;
  if (!core->needderiv || core->hessfn == nullptr) return 0;
  const int32_t c0 = core->nobs;
  if (core->derivmode) {
    copymat(core, core->mat, act->matsave);
    core->gradfn(core);
    if (optbisecant(core) != 0) return 0;
  } else {
    core->hessfn(core);
  }
  const int32_t c1 = std::min(c0, core->nobs);
  core->gradfn(core);
  core->nobs = std::min(c1, core->nobs);
  copymat(core, act->matsave, core->mat);
  return 0;
}

int32_t optbiderivs(OptCore* core) {
  if (core->hessfn == nullptr) return 1;
  if (core->derivmode == 0) {
    core->hessfn(core);
    return 0;
  }
  copymat(core, core->mat, core->act->matsave);
  core->gradfn(core);
  return optbisecant(core);
}

int32_t optbisecant(OptCore* core) {
  OptActiveSet* act = core->act;
  const int32_t n = core->npar;
  // ---- work storage on first use ----
  if (core->fdwork == nullptr || core->fdwork->capacity < n) {
    if (core->fdwork == nullptr) {
      core->fdwork = static_cast<OptFdWork*>(optpoolalloc(core->pool, sizeof(OptFdWork)));
      if (core->fdwork == nullptr) return 1;
    } else {
      optpoolfree(core->pool, core->fdwork->xsave);
      optpoolfree(core->pool, core->fdwork->gsave);
    }
    core->fdwork->xsave = static_cast<double*>(optpoolalloc(core->pool, sizeof(double) * size_t(std::max(n, 1))));
    core->fdwork->gsave = static_cast<double*>(optpoolalloc(core->pool, sizeof(double) * size_t(n + 1)));
    if (!core->fdwork->xsave || !core->fdwork->gsave) return 1;
    core->fdwork->capacity = n;
  }
  if (core->matbackup == nullptr) {
    core->matbackup = static_cast<double*>(optpoolalloc(core->pool, size_t(core->matbytes)));
    if (core->matbackup == nullptr) return 1;
  }
  OptFdWork* fd = core->fdwork;
  const int32_t k = n - act->neq - act->nactineq;
  bool needfd = core->redrank < k;
  if (!needfd && core->method == 'M' && k > 0)
    for (int32_t i = 0; i < k; ++i)
      if (act->pivflags[i] == '0') needfd = true;

  if (core->iter == 0 || needfd) {
    optbifdhess(fd, core, 0);
  } else {
    double* s = core->wkpair;
    double* u = core->wkvec;
    for (int32_t i = 0; i < n; ++i) s[i] = core->xtrial[i] - fd->xsave[i];
    bool fallback = false;
    // First correction: -(H s) after a damped step, else the saved gradient.
    if (core->stepkind)
      for (int32_t i = 0; i < n; ++i) u[i] = -optla::packrowdot(core->mat + packidx(i, 0), i, s, n);
    else
      std::memcpy(u, fd->gsave, sizeof(double) * size_t(n));
    double t = optla::dotv(u, s, n);
    if (std::fabs(t) <= kTiny) {
      optbifdhess(fd, core, 0);
      fallback = true;
    } else {
      double r = 1.0 / t;
      for (int32_t i = 0; i < n; ++i)
        if (std::fabs(u[i] * r) > optla::kCubeRootMax) u[i] = 0.0;
      optla::packrank1(u, n, r, core->mat);
    }
    if (!fallback) {
      // Second correction along the gradient change.
      for (int32_t i = 0; i < n; ++i) u[i] = core->grad[i] - fd->gsave[i];
      t = optla::dotv(u, s, n);
      if (!(t > kTiny)) {
        optbifdhess(fd, core, 0);
      } else {
        const double r = 1.0 / t;
        for (int32_t i = 0; i < n; ++i)
          if (std::fabs(u[i] * r) > optla::kCubeRootMax) u[i] = 0.0;
        optla::packrank1(u, n, r, core->mat);
      }
    }
    if (reducedrank(core) < n) optbifdhess(fd, core, 0);
  }
  std::memcpy(fd->xsave, core->xtrial, sizeof(double) * size_t(n));
  std::memcpy(fd->gsave, core->grad, sizeof(double) * size_t(n) + sizeof(double));
  std::memcpy(core->mat + packidx(n, 0), core->grad, sizeof(double) * size_t(n + 1));
  return 0;
}

int32_t optbifdhess(OptFdWork* fd, OptCore* core, int32_t /*flag*/) {
  OptActiveSet* act = core->act;
  const int32_t n = core->npar;
  const int32_t keepderiv = core->needderiv;
  core->needderiv = 0;
  const int32_t c0 = core->nobs;
  core->gradfn(core);
  std::memcpy(fd->xsave, core->xtrial, sizeof(double) * size_t(n));
  std::memcpy(fd->gsave, core->grad, sizeof(double) * size_t(n + 1));
  core->intrial = 1;
  std::fill(core->mat, core->mat + core->matbytes / 8, 0.0);
  double* x = core->xtrial;
  for (int32_t j = 0; j < n; ++j) {
    double h = std::fabs(x[j]) > kFdBase ? std::fabs(x[j]) * kFdBase : kFdBase;
    x[j] += h;
    int32_t rc = optbiobjpen(core);
    if (rc != 0 || core->nobs < c0) {
      x[j] -= 2 * h;
      h = -h;
      rc = optbiobjpen(core);
      if (rc != 0) {
        std::memcpy(x, fd->xsave, sizeof(double) * size_t(n));
        continue;
      }
    }
    core->gradfn(core);
    for (int32_t i = 0; i < n; ++i) {
      const double diff = core->grad[i] - fd->gsave[i];
      if (i == j) core->mat[packidx(j, j)] = diff / h;
      else core->mat[packidx(j, i)] += diff / (2 * h);
    }
    std::memcpy(x, fd->xsave, sizeof(double) * size_t(n));
  }
  core->intrial = 0;
  if (core->matbackup != nullptr && reducedrank(core) < n) {
    double s = 0.0;
    for (int32_t i = 0; i < n; ++i) s += std::fabs(core->mat[packidx(i, i)]);
    s = s * 1e-8 / n + kTiny;
    for (int32_t i = 0; i < n; ++i) {
      double& hii = core->mat[packidx(i, i)];
      if (hii <= s) hii = 1.0;
      const double dlim = hii / n;
      for (int32_t j = 0; j < n; ++j) {
        if (j == i) continue;
        double& hij = core->mat[packidx(i, j)];
        if (std::fabs(hij) > dlim) hij = hij < 0 ? -dlim : dlim;
      }
    }
  }
  optbiobjpen(core);
  std::memcpy(core->grad, fd->gsave, sizeof(double) * size_t(n + 1));
  core->needderiv = keepderiv;
  (void)act;
  return 0;
}

int32_t optbinewton(OptCore* core, int32_t /*listing*/) {
  OptActiveSet* act = core->act;
  const int32_t n = core->npar, k = n - act->nactive;
  DlaPackInv* ws = core->pinvws;
  core->redrank = -1;
  std::fill(ws->flags, ws->flags + std::max(k + 1, 0), '0');
  ws->tol = core->pinvtol;
  int32_t rank = 0;
  // The reduced diagonal before the sweep: the scale against which a pivot
  // that cannot be taken is judged below.
  double diaglocal[64];
  std::vector<double> diagheap;
  double* diag = diaglocal;
  if (k > 64) {
    diagheap.resize(size_t(k));
    diag = diagheap.data();
  }
  for (int32_t i = 0; i < k; ++i) diag[i] = core->mat[packidx(i, i)];
  if (k >= 1) {
    ws->rank = 0;
    optla::packinv(core->mat, act->pivflags, k, k + 1, ws);
    rank = ws->rank;
  }
  if (act->wspiv != ws->flags) std::memcpy(act->wspiv, ws->flags, size_t(std::max(k + 1, 0)));
  core->redrank = rank;
  act->singular = rank < k ? 1 : 0;
  if (rank < 1 && act->nactive == 0) return 0;
  for (int32_t i = 0; i < k; ++i) act->step[i] = ws->flags[i] == '1' ? core->mat[packidx(k, i)] : 0.0;
  const int32_t found = optbidirection(core);
  // The step has no component along a pivot that could not be taken, so the
  // measure formed from it cannot see the gradient left there: while that
  // gradient is not negligible against the objective, no convergence measure
  // is available (otherwise a zero reduced matrix would pass for converged).
  //
  // Nor can it see how far the objective still falls along such a pivot: a
  // column negligible next to another one of a far larger scale (a rate whose
  // exponential dominates its coefficient's column by a hundred orders) is
  // dropped for rounding even though moving it alone lowers the objective by
  // a large share.  The Newton decrease along the dropped direction, with
  // the other pivots at their best, is g~_i^2 / S_ii (S_ii the diagonal left
  // after the sweep, g~_i the gradient left beside it); its share of the
  // objective, in the same square-root form as R, is what R leaves out, and R
  // takes it in.  For a column that really is dependent on the others, both
  // are rounding noise and the share is of the order of the rounding unit:
  // S_ii is held no smaller than that noise of its own diagonal.  A share
  // below the rounding of the objective itself (a sum over the
  // observations, known to about their number of rounding units) is a
  // decrease no step can show, and R leaves it out: taken in, its square
  // root (about 1e-9) would hold every fit with a dependent parameter short
  // of a CONVERGE= below it.
  if (found && act->singular && !act->instep && std::fabs(core->objg) > optla::kTiny) {
    const double f = std::fabs(core->objg);
    for (int32_t i = 0; i < k; ++i) {
      if (ws->flags[i] == '1') continue;
      const double gi = core->mat[packidx(k, i)];
      if (std::fabs(gi) / f > core->convcrit) {
        core->relcrit = optla::missingvalue();
        break;
      }
      if (ismissing(core->relcrit) || gi == 0.0) continue;
      const double floor = std::max(kEps * std::fabs(diag[i]), optla::kTiny);
      const double sii = std::max(std::fabs(core->mat[packidx(i, i)]), floor);
      const double share = (gi / sii) * (gi / f);
      if (share <= kEps * std::max(core->nobs, 1)) continue;
      const double ri = share >= 1.0 || !(share == share) ? 1.0 : std::sqrt(share);
      if (ri > core->relcrit) core->relcrit = ri;
    }
  }
  return found;
}

}  // namespace omb
