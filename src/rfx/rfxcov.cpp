// The covariance restriction of the random-effects stage: unless NOPSD is
// given, the built-in optimizer holds |Sigma| >= 0, Sigma the covariance of
// the random effects, as one more restriction of the estimation (named by
// the program variable "RestrictPSD").  This file keeps the work areas the
// optimizer's adapters read, and refreshes the restriction's value, its
// gradient and its second derivatives in the covariance parameters.
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "fit/fit.h"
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
constexpr uint32_t kMsgRfxCovMissing = 0x863fcc80u;
constexpr uint32_t kMsgRfxCovNotPd = 0x863fcc81u;

// Before any evaluation of the likelihood succeeded (the fit's start) a
// covariance the refresh cannot use is named, once, as the evaluation would
// name it; later the optimizer rejects such trial points by the status.
int32_t startfailure(RfxRecord* rec, OmbModel* model, int32_t status) {
  if (status == 0 || rec->evaluated != 0 || std::atomic_ref<int32_t>(rec->failnoted).exchange(1) != 0) return status;
  ombmsg(msvc::messages(model), kZvLevelError, status == kRfxMissing ? kMsgRfxCovMissing : kMsgRfxCovNotPd);
  ombseterror(model->runopts);
  return status;
}

// The full q x q symmetric unit matrix of packed position k: 1 at (a, b)
// and (b, a).
std::vector<double> unitof(int32_t k, int32_t q) {
  std::vector<double> e(size_t(q) * size_t(q), 0.0);
  int32_t a = 0;
  while ((a + 1) * (a + 2) / 2 <= k) ++a;
  const int32_t b = k - a * (a + 1) / 2;
  e[size_t(a * q + b)] = 1.0;
  e[size_t(b * q + a)] = 1.0;
  return e;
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
  *out = OptPsdRecord{rec->t, rec->psdparms, &w->det, w->covgrad, w->covhess, "RestrictPSD", rec->psdsymbol};
  return 0;
}

// |Sigma| and its derivatives in the t covariance parameters, Sigma read
// from the program values of the work area's sub-task.  For parameter k at
// packed position (a, b), with E_k its symmetric unit matrix and
// t_k = tr(Sigma^-1 E_k) ((Sigma^-1)_aa on the diagonal, 2 (Sigma^-1)_ab off
// it): d|Sigma|/dk = |Sigma| t_k and
// d2|Sigma|/dk dl = |Sigma| (t_k t_l - tr(Sigma^-1 E_k Sigma^-1 E_l)),
// written without dividing by |Sigma|, so that a tiny determinant gives a
// tiny Hessian instead of 0/0.  The Hessian is written over `hess` (packed
// t), not added: the built-in optimizer hands the work area's own matrix at
// every refresh.
static int32_t covrefresh(RfxWork* work, double* hess);

int32_t rfxcovrefresh(RfxWork* work, double* hess) {
  if (work == nullptr || work->rec == nullptr || work->head.sub == nullptr) return kRfxMissing;
  return startfailure(work->rec, work->head.sub->ctx->model, covrefresh(work, hess));
}

static int32_t covrefresh(RfxWork* work, double* hess) {
  const RfxRecord* rec = work->rec;
  const int32_t q = rec->q, t = rec->t;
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
  std::vector<double> tr(static_cast<size_t>(t));
  std::vector<std::vector<double>> se(static_cast<size_t>(t));  // Sigma^-1 E_k
  for (int32_t k = 0; k < t; ++k) {
    const std::vector<double> e = unitof(k, q);
    se[size_t(k)].assign(size_t(q) * size_t(q), 0.0);
    for (int32_t i = 0; i < q; ++i)
      for (int32_t j = 0; j < q; ++j) {
        double v = 0.0;
        for (int32_t l = 0; l < q; ++l) v += invfull[size_t(i * q + l)] * e[size_t(l * q + j)];
        se[size_t(k)][size_t(i * q + j)] = v;
      }
    double trace = 0.0;
    for (int32_t i = 0; i < q; ++i) trace += se[size_t(k)][size_t(i * q + i)];
    tr[size_t(k)] = trace;
    work->covgrad[k] = det * trace;
  }
  work->det = det;
  if (hess != nullptr)
    for (int32_t k = 0; k < t; ++k)
      for (int32_t l = 0; l <= k; ++l) {
        double u = 0.0;  // tr(Sigma^-1 E_k Sigma^-1 E_l)
        for (int32_t i = 0; i < q; ++i)
          for (int32_t j = 0; j < q; ++j) u += se[size_t(k)][size_t(i * q + j)] * se[size_t(l)][size_t(j * q + i)];
        hess[rfxla::pidx(k, l)] = det * (tr[size_t(k)] * tr[size_t(l)] - u);
      }
  return 0;
}

}  // namespace omb
