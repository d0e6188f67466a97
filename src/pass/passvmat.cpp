// GMM moment covariance, heteroscedasticity- and autocorrelation-consistent:
// each observation's moment vector g_t (residual times instrument for every
// equation-instrument pair) enters V as g_t g_t', and its products with the
// moment vectors of earlier observations enter with kernel weights.  Mode 'v'
// covers the lags inside a sub-task; mode 'V' the lags that reach back into
// the previous sub-task through the buffers handed over between the passes.
#include <algorithm>
#include <cmath>

#include "dla/dla.h"
#include "frame/model.h"
#include "pass/pass.h"

namespace omb {
namespace {

constexpr double kSixPi = 18.84955592153876;
constexpr double kTwelvePiSq = 118.4352528130723;

int32_t eqcount(const FitProblem* p) { return static_cast<int32_t>(p->resfns.count); }

bool pereqinstruments(const OmbThreadCtx* ctx) { return ctx->model->runopts->eqinstchain != nullptr; }

// Moment vector of residuals r and instruments z into g (K values);
// `protect` clamps each product.
void moments(const OmbThreadCtx* ctx, const double* r, const double* z, double* g, bool protect) {
  const FitProblem& full = ctx->problems[kProbFull];
  const int32_t neq = eqcount(&full);
  const int32_t m = full.ninst;
  int32_t n = 0;
  for (int32_t e = 0; e < neq; ++e) {
    if (pereqinstruments(ctx)) {
      const FitEqRec& er = full.eqrecs[e];
      for (int32_t k = 0; k < er.ninst; ++k) {
        const double z_k = z[er.instpos[k]];
        g[n++] = protect ? fitprotectedprod(r[e], z_k) : r[e] * z_k;
      }
    } else {
      for (int32_t j = 0; j < m; ++j) g[n++] = protect ? fitprotectedprod(r[e], z[j]) : r[e] * z[j];
    }
  }
}

// Weighted residuals and instruments of the current observation into r and z.
void scaledvalues(const OmbSubTask* sub, double* r, double* z) {
  const FitProblem& full = sub->ctx->problems[kProbFull];
  const int32_t neq = eqcount(&full);
  const int32_t m = full.ninst;
  const double w = sub->weight;
  if (!(w > 0.0)) {
    std::fill(r, r + neq, 0.0);
    std::fill(z, z + m, 0.0);
    return;
  }
  const double s = std::sqrt(w);
  const double* row = sub->vec;
  for (int32_t e = 0; e < neq; ++e) r[e] = s * row[full.rescolstart + e];
  for (int32_t j = 0; j < m; ++j) z[j] = s * row[j];
}

// V += k (g h' + h g'), the diagonal 2k g_i h_i, on the current moment
// vector g (first K of the sub-task's moment array) and the lagged one.
void lagproducts(OmbSubTask* sub, const double* res, const double* inst, int32_t lag) {
  OmbThreadCtx* ctx = sub->ctx;
  const FitThreadAcc* acc = &ctx->accs[ombsubblock(sub)];
  const double k = fitkernelweight(ctx->model->methodopts, lag, acc->bandwidth);
  if (k == 0.0) return;
  const int32_t order = fitvmatorder(ctx);
  const double* g = sub->gmm1;
  double* h = sub->gmm1 + order;
  moments(ctx, res, inst, h, true);
  double* v = sub->gmm2;
  for (int32_t i = 0; i < order; ++i) {
    if (g[i] == 0.0) continue;
    for (int32_t j = 0; j < order; ++j) {
      const double p = fitprotectedprod(g[i], h[j]);
      v[dlapackidx(i, j)] += (i == j ? 2.0 * k : k) * p;
    }
  }
}

bool hasbuffers(const OmbSubTask* sub) {
  return sub->gmm1 != nullptr && sub->gmm2 != nullptr && sub->gmmlag1 != nullptr && sub->gmmlag2 != nullptr;
}

}  // namespace

int32_t fitvmatorder(const OmbThreadCtx* ctx) {
  const FitProblem& full = ctx->problems[kProbFull];
  if (pereqinstruments(ctx)) return full.totalinst;
  return eqcount(&full) * full.ninst;
}

double fitprotectedprod(double a, double b) {
  if (std::fabs(a) >= kFitProdLimit || std::fabs(b) >= kFitProdLimit) {
    const bool positive = (a > 0.0) == (b > 0.0);
    return positive ? kFitProdClamp : -kFitProdClamp;
  }
  return a * b;
}

double fitkernelweight(const OmbMethodOptions* mo, double lag, double bandwidth) {
  // A vanishing bandwidth is the limit of no autocorrelation: every lag
  // weighs 0 (taking x = 0 would give Bartlett and Parzen full weight).
  if (std::fabs(bandwidth) < kFitTiny) return 0.0;
  const double x = lag / bandwidth;
  if (mo->kernel[0] != 0) {
    if (x <= 0.5) return 1.0 - 6.0 * x * x + 6.0 * x * x * x;
    if (x < 1.0) return 2.0 * (1.0 - x) * (1.0 - x) * (1.0 - x);
    return 0.0;
  }
  if (mo->kernel[1] != 0) return x <= 1.0 ? 1.0 - x : 0.0;
  if (mo->kernel[2] != 0) {
    if (x == 0.0) return 0.0;
    const double z = kSixPi * x / 5.0;
    return 25.0 * (std::sin(z) / z - std::cos(z)) / (kTwelvePiSq * x * x);
  }
  return 0.0;
}

void fitvmatlag(OmbSubTask* sub, double* const* res, double* const* inst, int32_t lag) {
  lagproducts(sub, res[lag], inst[lag], lag);
}

void fitvmatlagx(OmbSubTask* sub, double* const* res, double* const* inst, int32_t lag) {
  // The moment vector follows each equation's own instrument positions.
  lagproducts(sub, res[lag], inst[lag], lag);
}

void fitvmatobs(OmbSubTask* sub, int64_t t) {
  if (!hasbuffers(sub)) return;
  OmbThreadCtx* ctx = sub->ctx;
  const int32_t order = fitvmatorder(ctx);
  const int32_t nlags = std::max(ctx->gmmlags, 0);
  double* v = sub->gmm2;
  if (t == 0) std::fill(v, v + int64_t{order} * (order + 1) / 2, 0.0);

  // ---- the newest observation takes the buffers of the oldest.  All L + 1
  // buffers turn: lag L lives at index L, the slot that the 'V' pass borrows
  // afterwards; turning only the first L would leave lag L reading whatever
  // that pass left there, and make V depend on how the data are cut.
  double** res = sub->gmmlag1;
  double** inst = sub->gmmlag2;
  if (nlags > 0) {
    std::rotate(res, res + nlags, res + nlags + 1);
    std::rotate(inst, inst + nlags, inst + nlags + 1);
  }
  scaledvalues(sub, res[0], inst[0]);

  // ---- g g'
  double* g = sub->gmm1;
  moments(ctx, res[0], inst[0], g, false);
  for (int32_t i = 0; i < order; ++i) {
    if (g[i] == 0.0) continue;
    double* vrow = v + dlapackidx(i, 0);
    for (int32_t j = 0; j <= i; ++j) vrow[j] += fitprotectedprod(g[i], g[j]);
  }

  // ---- lags inside the sub-task
  for (int32_t l = 1; l <= nlags && l <= t; ++l) {
    if (pereqinstruments(ctx)) {
      fitvmatlagx(sub, res, inst, l);
    } else {
      fitvmatlag(sub, res, inst, l);
    }
  }
}

void fitvmatedge(OmbSubTask* sub, int64_t t) {
  FitPassSub* ps = fitpasssub(sub);
  if (ps == nullptr || ps->handres == nullptr || ps->handinst == nullptr || !hasbuffers(sub)) return;
  OmbThreadCtx* ctx = sub->ctx;
  const int32_t nlags = std::max(ctx->gmmlags, 0);
  if (t >= nlags) return;
  // The slot after the lag buffers holds the current observation.
  double* r = sub->gmmlag1[nlags];
  double* z = sub->gmmlag2[nlags];
  scaledvalues(sub, r, z);
  moments(ctx, r, z, sub->gmm1, false);
  // Lag l reaches the previous sub-task's observation l - t - 1 places before its last.
  for (int64_t l = t + 1; l <= nlags; ++l) {
    const int64_t back = l - t - 1;
    if (back >= ps->handcount) break;
    lagproducts(sub, ps->handres[back], ps->handinst[back], static_cast<int32_t>(l));
  }
}

void fitvmathandover(OmbThreadCtx* ctx, int64_t block) {
  OmbModel* model = ctx->model;
  const int64_t first = ombblockfirst(ctx, block);
  const int64_t end = std::min<int64_t>(ombblockend(ctx, block), ctx->subcount);
  auto* desc = model->datadescs != nullptr ? static_cast<OmbDataDesc*>(model->datadescs[kDescMain]) : nullptr;
  for (int64_t j = first; j < end; ++j) {
    FitPassSub* ps = fitpasssub(&ctx->subtasks[j]);
    if (ps == nullptr) continue;
    ps->handres = nullptr;
    ps->handinst = nullptr;
    ps->handcount = 0;
    if (j == first) continue;
    const OmbSubTask* prev = &ctx->subtasks[j - 1];
    ps->handres = prev->gmmlag1;
    ps->handinst = prev->gmmlag2;
    const int64_t used = desc != nullptr && desc->cursors != nullptr ? desc->cursors[prev->taskid].used : 0;
    ps->handcount = static_cast<int32_t>(std::min<int64_t>(used, ctx->gmmlags));
  }
}

}  // namespace omb
