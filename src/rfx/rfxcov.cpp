// The covariance restriction of the random-effects stage: unless NOPSD is
// given, the built-in optimizer holds |Sigma| >= 0, Sigma the covariance of
// the random effects, as one more restriction of the estimation (named by
// the program variable "RestrictPSD").  This file keeps the work areas the
// optimizer's adapters read, and refreshes the restriction's value, its
// gradient and its second derivatives in the covariance parameters.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "frame/frame.h"
#include "frame/modelsvc.h"
#include "omb_model.h"
#include "rfx/rfx.h"
#include "rfx/rfxla.h"
#include "rfx/rfxrecord.h"
#include "zvprogram.h"

namespace omb {

namespace {

// A Cholesky diagonal at or above this counts as a failed factor.
constexpr double kHugeDiagonal = 1e38;
constexpr int32_t kCovFactorHuge = 8;

// Before any evaluation of the likelihood succeeded (the fit's start) a
// covariance the refresh cannot use is named, once, as the evaluation would
// name it; later the optimizer rejects such trial points by the status.
int32_t startfailure(RfxRecord* rec, OmbModel* model, int32_t status) {
  if (status == 0 || rec->evaluated != 0 || std::atomic_ref<int32_t>(rec->failnoted).exchange(1) != 0) return status;
  ombmsg(msvc::messages(model), kZvLevelError, status == kRfxMissing ? kMsgRfxCovMissing : kMsgRfxCovNotPd);
  ombseterror(model->runopts);
  return status;
}


}  // namespace

int32_t rfxrestrictpsd(OmbThreadCtx* ctx) { return ctx != nullptr && ctx->rfx != nullptr && ctx->rfx->psd != 0 ? 1 : 0; }

RfxWork* rfxworkarea(OmbThreadCtx* ctx, int32_t k) {
  const RfxRecord* rec = ctx != nullptr ? ctx->rfx : nullptr;
  return rec != nullptr && rec->works != nullptr && k >= 0 && k < rec->nworks ? &rec->works[k] : nullptr;
}

int32_t rfxpsdrecord(OmbThreadCtx* ctx, OptPsdRecord* out) {
  RfxWork* w = rfxrestrictpsd(ctx) == 1 ? rfxworkarea(ctx, 0) : nullptr;
  if (w == nullptr || out == nullptr) return 1;
  const RfxRecord* rec = ctx->rfx;
  *out = OptPsdRecord{rec->psdcount, rec->psdparms, &w->det, w->covgrad, w->covhess, "RestrictPSD", rec->psdsymbol};
  return 0;
}

// |Sigma| and its derivatives in the restriction's parameters, Sigma read
// from the program values of the work area's sub-task.  With D_i =
// dSigma/dtheta_i, D_il its derivative in theta_l and t_i = tr(Sigma^-1 D_i):
// d|Sigma|/dtheta_i = |Sigma| t_i and
// d2|Sigma|/dtheta_i dtheta_l = |Sigma| (t_i t_l - tr(Sigma^-1 D_i Sigma^-1 D_l)
//                                        + tr(Sigma^-1 D_il)),
// written without dividing by |Sigma|, so that a tiny determinant gives a
// tiny Hessian instead of 0/0.  When the covariance parameters are the
// restriction's parameters D_i is the symmetric unit matrix of packed
// position i and D_il = 0; otherwise both come from the values of the
// covariance parameters' derivative symbols.  The gradient goes to
// work->covgrad and, unless `hess` is null, the Hessian over `hess` (packed
// psdcount, written, not added: the built-in optimizer hands the work
// area's own matrix at every refresh).
static int32_t covrefresh(RfxWork* work, double* hess);

int32_t rfxcovrefresh(RfxWork* work, double* hess) {
  if (work == nullptr || work->rec == nullptr || work->head.sub == nullptr) return kRfxMissing;
  return startfailure(work->rec, work->head.sub->ctx->model, covrefresh(work, hess));
}

const OptRfxCalls* rfxoptcalls() {
  static constexpr OptRfxCalls calls{.innerobj = rfxinnerobj,
                                     .restrictpsd = rfxrestrictpsd,
                                     .covrefresh = rfxcovrefresh,
                                     .workarea = rfxworkarea,
                                     .psdrecord = rfxpsdrecord};
  return &calls;
}

int32_t rfxcovgrad(OmbThreadCtx* ctx, double* value, double* grad) {
  RfxWork* w = rfxworkarea(ctx, 0);
  if (value == nullptr) return kRfxMissing;
  *value = -1.0;
  if (w == nullptr || w->head.sub == nullptr) return kRfxMissing;
  const int32_t status = covrefresh(w, nullptr);
  if (status != 0) return status;
  *value = w->det;
  if (grad != nullptr) {
    const RfxRecord* rec = w->rec;
    const int32_t n = int32_t(ctx->problems[kProbMain].parms.count);
    for (int32_t j = 0; j < n; ++j) grad[j] = 0.0;
    for (int32_t i = 0; i < rec->psdcount; ++i)
      if (rec->psdparms[i] >= 0 && rec->psdparms[i] < n) grad[rec->psdparms[i]] += w->covgrad[i];
  }
  return 0;
}

int32_t rfxcovhess(RfxWork* work, double lambda, double* hess) {
  if (work == nullptr || work->rec == nullptr || work->head.sub == nullptr || hess == nullptr) return kRfxMissing;
  const RfxRecord* rec = work->rec;
  const int32_t m = rec->psdcount;
  for (int32_t i = 0; i < m * (m + 1) / 2; ++i) work->covhess[i] = 0.0;
  const int32_t status = covrefresh(work, work->covhess);
  if (status != 0) return status;
  const int32_t n = int32_t(work->head.sub->ctx->problems[kProbMain].parms.count);
  for (int32_t i = 0; i < m; ++i)
    for (int32_t l = 0; l <= i; ++l) {
      const int32_t a = rec->psdparms[i], b = rec->psdparms[l];
      if (a < 0 || b < 0 || a >= n || b >= n) continue;
      hess[rfxla::pidx(std::max(a, b), std::min(a, b))] += lambda * work->covhess[rfxla::pidx(i, l)];
    }
  return 0;
}

namespace {

// D_i (packed t) of restriction parameter i; false when a derivative has no
// value.
bool covfirst(const RfxWork* work, ZvProgram* prog, int32_t i, double* d) {
  const RfxRecord* rec = work->rec;
  const int32_t t = rec->t;
  if (rec->psdcomputed == 0) {
    for (int32_t k = 0; k < t; ++k) d[k] = k == i ? 1.0 : 0.0;
    return true;
  }
  const FitProblem& mainp = work->head.sub->ctx->problems[kProbMain];
  const int32_t n = int32_t(mainp.parms.count), j = rec->psdparms[i];
  for (int32_t k = 0; k < t; ++k) {
    if (rec->cov[k] == mainp.parms.items[j]) {
      d[k] = 1.0;
      continue;
    }
    ZvSymbol* sym = rec->cd1[size_t(k) * size_t(n) + size_t(j)];
    d[k] = 0.0;
    if (sym == nullptr) continue;
    const double* a = prog->address(prog, sym, work->head.sub->instance, 0);
    if (a == nullptr || ombismissing(*a)) return false;
    d[k] = *a;
  }
  return true;
}

// D_il (packed t) of restriction parameters i and l, from the entry of
// either order; false when a derivative has no value.
bool covsecond(const RfxWork* work, ZvProgram* prog, int32_t i, int32_t l, double* d) {
  const RfxRecord* rec = work->rec;
  const int32_t t = rec->t;
  for (int32_t k = 0; k < t; ++k) d[k] = 0.0;
  if (rec->psdcomputed == 0) return true;
  const size_t n = work->head.sub->ctx->problems[kProbMain].parms.count;
  const size_t a = size_t(rec->psdparms[i]), b = size_t(rec->psdparms[l]);
  for (int32_t k = 0; k < t; ++k) {
    ZvSymbol* sym = rec->cd2[(size_t(k) * n + a) * n + b];
    if (sym == nullptr) sym = rec->cd2[(size_t(k) * n + b) * n + a];
    if (sym == nullptr) continue;
    const double* v = prog->address(prog, sym, work->head.sub->instance, 0);
    if (v == nullptr || ombismissing(*v)) return false;
    d[k] = *v;
  }
  return true;
}

}  // namespace

static int32_t covrefresh(RfxWork* work, double* hess) {
  const RfxRecord* rec = work->rec;
  const int32_t q = rec->q, t = rec->t, m = rec->psdcount;
  OmbSubTask* sub = work->head.sub;
  auto* prog = static_cast<ZvProgram*>(sub->ctx->model->program);
  if (prog == nullptr) return kRfxMissing;
  // ---- Sigma, its factor and inverse
  std::vector<double> sigma(size_t(t), 0.0);
  for (int32_t k = 0; k < t; ++k) {
    const double* a = prog->address(prog, rec->cov[k], sub->instance, 0);
    if (a == nullptr || ombismissing(*a)) return kRfxMissing;
    sigma[size_t(k)] = *a;
  }
  // ---- one effect: |Sigma| is its variance, with the variance's own
  // derivatives, down to 0 itself, so that the optimizer sees the
  // restriction reach its bound and hold there (a variance whose maximum is
  // 0 ends on the bound instead of creeping towards it) and below it, where
  // the restriction is violated; a start below 0 fails like any covariance
  // that is not positive semidefinite
  if (q == 1) {
    std::vector<double> d1(static_cast<size_t>(m)), h;
    for (int32_t k = 0; k < m; ++k) {
      if (!covfirst(work, prog, k, &d1[size_t(k)])) return kRfxMissing;
    }
    if (hess != nullptr) {
      h.assign(size_t(m) * size_t(m + 1) / 2, 0.0);
      for (int32_t k = 0; k < m; ++k)
        for (int32_t l = 0; l <= k; ++l) {
          double v = 0.0;
          if (!covsecond(work, prog, k, l, &v)) return kRfxMissing;
          h[rfxla::pidx(k, l)] = v;
        }
    }
    if (sigma[0] < 0.0 && rec->evaluated == 0) return kRfxNotPd;
    if (sigma[0] >= kHugeDiagonal * kHugeDiagonal) return kCovFactorHuge;
    for (int32_t k = 0; k < m; ++k) work->covgrad[k] = d1[size_t(k)];
    work->det = sigma[0];
    for (size_t k = 0; k < h.size(); ++k) hess[k] = h[k];
    return 0;
  }
  std::vector<double> factor;
  if (int32_t s = rfxla::cholpacked(sigma.data(), q, &factor, kRfxMissing, kRfxNotPd); s != 0) return s;
  double logdet = 0.0;
  for (int32_t i = 0; i < q; ++i) {
    if (factor[size_t(i * q + i)] >= kHugeDiagonal) return kCovFactorHuge;
    logdet += std::log(factor[size_t(i * q + i)]);
  }
  const double det = std::exp(2.0 * logdet);
  std::vector<double> inv(static_cast<size_t>(t));
  rfxla::cholinverse(factor, q, inv.data());
  std::vector<double> invfull(size_t(q) * size_t(q));
  for (int32_t i = 0; i < q; ++i)
    for (int32_t j = 0; j < q; ++j) invfull[size_t(i * q + j)] = inv[rfxla::pidx(i, j)];
  // ---- gradient and second derivatives
  std::vector<double> tr(static_cast<size_t>(m)), d(static_cast<size_t>(t)), dfull(size_t(q) * size_t(q));
  std::vector<std::vector<double>> se(static_cast<size_t>(m));  // Sigma^-1 D_i
  for (int32_t k = 0; k < m; ++k) {
    if (!covfirst(work, prog, k, d.data())) return kRfxMissing;
    for (int32_t i = 0; i < q; ++i)
      for (int32_t j = 0; j < q; ++j) dfull[size_t(i * q + j)] = d[rfxla::pidx(i, j)];
    se[size_t(k)].assign(size_t(q) * size_t(q), 0.0);
    for (int32_t i = 0; i < q; ++i)
      for (int32_t j = 0; j < q; ++j) {
        double v = 0.0;
        for (int32_t l = 0; l < q; ++l) v += invfull[size_t(i * q + l)] * dfull[size_t(l * q + j)];
        se[size_t(k)][size_t(i * q + j)] = v;
      }
    double trace = 0.0;
    for (int32_t i = 0; i < q; ++i) trace += se[size_t(k)][size_t(i * q + i)];
    tr[size_t(k)] = trace;
  }
  std::vector<double> h;
  if (hess != nullptr) {
    h.assign(size_t(m) * size_t(m + 1) / 2, 0.0);
    for (int32_t k = 0; k < m; ++k)
      for (int32_t l = 0; l <= k; ++l) {
        double u = 0.0;  // tr(Sigma^-1 D_k Sigma^-1 D_l)
        for (int32_t i = 0; i < q; ++i)
          for (int32_t j = 0; j < q; ++j) u += se[size_t(k)][size_t(i * q + j)] * se[size_t(l)][size_t(j * q + i)];
        if (!covsecond(work, prog, k, l, d.data())) return kRfxMissing;
        double w = 0.0;  // tr(Sigma^-1 D_kl)
        for (int32_t a = 0; a < q; ++a)
          for (int32_t b = 0; b <= a; ++b) w += inv[rfxla::pidx(a, b)] * d[rfxla::pidx(a, b)] * (a == b ? 1.0 : 2.0);
        h[rfxla::pidx(k, l)] = det * (tr[size_t(k)] * tr[size_t(l)] - u + w);
      }
  }
  // Nothing is written before every value has been read.
  for (int32_t k = 0; k < m; ++k) work->covgrad[k] = det * tr[size_t(k)];
  work->det = det;
  for (size_t k = 0; k < h.size(); ++k) hess[k] = h[k];
  return 0;
}

}  // namespace omb
