// The GMM stages' augmented matrix: the moment covariance V bordered by the
// moments' cross-products with the derivatives and the residuals, its sweep
// with dropped moments named once, the VARDEF= scaling of V, and the
// parameter positions of the GMM list.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "dla/dla.h"
#include "fitstat/fitstat.h"
#include "frame/data.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_model.h"
#include "omb_options.h"

namespace omb {

namespace {

constexpr double kScaleFloor = 1.053671212772351e-8;

FitThreadAcc* workeracc(OmbThreadCtx* ctx) { return &ctx->accs[ombthreadindex(ctx->model)]; }

// Moment layout of the GMM list: with equation-specific instruments each
// equation's own count, else the shared count for every equation.
struct Moments {
  std::vector<int32_t> offset;  // first moment of each equation
  std::vector<int32_t> count;   // moments of each equation
  int32_t total = 0;
};

Moments momentsof(const OmbThreadCtx* ctx, const FitProblem& p) {
  Moments m;
  const int32_t neqs = static_cast<int32_t>(p.resfns.count);
  const bool own = ctx->model->runopts->eqinstchain != nullptr && p.eqrecs != nullptr;
  const int32_t nz = static_cast<int32_t>(ctx->instlist.count);
  for (int32_t e = 0; e < neqs; ++e) {
    m.offset.push_back(m.total);
    const int32_t n = own ? std::max(p.eqrecs[e].ninst, 0) : nz;
    m.count.push_back(n);
    m.total += n;
  }
  return m;
}

// ZZ row of instrument a of equation e.
int32_t instrow(const OmbThreadCtx* ctx, const FitProblem& p, int32_t e, int32_t a) {
  if (ctx->model->runopts->eqinstchain != nullptr && p.eqrecs != nullptr && p.eqrecs[e].instpos != nullptr)
    return p.eqrecs[e].instpos[a];
  return a;
}

// Half the binary exponent of V's mean diagonal: V times 2^(-2 shift) has
// a mean diagonal between 1/4 and 4.  0 when V has no positive finite scale.
int32_t momentshift(const double* a, int32_t m) {
  double trace = 0.0;
  for (int64_t q = 0; q < m; ++q) trace += std::fabs(a[dlapackidx(q, q)]);
  if (m < 1 || !(trace > 0.0) || !std::isfinite(trace)) return 0;
  int exponent = 0;
  std::frexp(trace / m, &exponent);
  return exponent / 2;
}

// The moment rows and columns of the packed order-`order` matrix times
// 2^shift: the moment block by 2^(2 shift), their cross-products with the
// later rows by 2^shift.
void scalemoments(double* a, int32_t m, int32_t order, int32_t shift) {
  if (shift == 0) return;
  for (int64_t i = 0; i < order; ++i)
    for (int64_t j = 0; j <= i && j < m; ++j) {
      double& x = a[dlapackidx(i, j)];
      x = std::ldexp(x, i < m ? 2 * shift : shift);
    }
}

}  // namespace

int32_t fitparmpos(OmbThreadCtx* ctx, int32_t i) {
  const FitProblem& full = ctx->problems[kProbFull];
  return full.parmmap != nullptr ? full.parmmap[i] : i;
}

void fitcovassemble(OmbThreadCtx* ctx) {
  FitThreadAcc* acc = workeracc(ctx);
  const FitProblem& p = ctx->problems[kProbFull];
  const Moments mom = momentsof(ctx, p);
  const int64_t m = mom.total, np = p.nparms;
  const int64_t order = m + np + 1;
  double* a = acc->vmat;
  const double* zz = acc->xpx;
  if (a == nullptr || zz == nullptr) return;
  if (acc->vcopy != nullptr && acc->vcopy != a)
    std::memcpy(a, acc->vcopy, sizeof(double) * static_cast<size_t>(order * (order + 1) / 2));

  // ---- the derivatives' rows: row M + the item's parameter, the item's
  // equation's moment columns
  for (int32_t k = 0; k < p.nentries; ++k) {
    const int32_t e = p.entryeq[k];
    const int64_t row = m + p.entryparm[k];
    for (int32_t q = 0; q < mom.count[e]; ++q)
      a[dlapackidx(row, mom.offset[e] + q)] = zz[dlapackidx(p.entrycol[k], instrow(ctx, p, e, q))];
  }
  // ---- the residuals' row M + P
  for (uint32_t e = 0; e < p.resfns.count; ++e)
    for (int32_t q = 0; q < mom.count[e]; ++q)
      a[dlapackidx(m + np, mom.offset[e] + q)] = zz[dlapackidx(p.eqrecs[e].rescolumn, instrow(ctx, p, static_cast<int32_t>(e), q))];
}

// The GMM branch of the instrument sweep: the augmented matrix built and its
// moment block swept; dropped moments named once per stage.
void fstgmmsweep(OmbThreadCtx* ctx) {
  FitThreadAcc* acc = workeracc(ctx);
  const FitProblem& p = ctx->problems[kProbFull];
  fitcovassemble(ctx);
  if (acc->vmat == nullptr) return;
  const Moments mom = momentsof(ctx, p);
  const int32_t m = mom.total;
  const int32_t order = m + p.nparms + 1;
  if (acc->packinv == nullptr || acc->packinv->capacity < order) {
    const OmbMethodOptions* mo = ctx->model->methodopts;
    const int32_t svd = mo != nullptr && (mo->svdflag != 0 || mo->svdflag2 != 0) ? 1 : 0;
    acc->packinv = dlapackinvnew(static_cast<ZvPool*>(ctx->pool), order, 0, nullptr, svd);
    if (acc->packinv == nullptr) {
      ombseterror(ctx->model->runopts);
      return;
    }
  }
  DlaPackInv* ws = acc->packinv;
  // Moments unswept, the parameter and residual rows marked swept: their
  // block receives G'V^-1 G added rather than taken away.
  std::memset(ws->flags, '0', static_cast<size_t>(m));
  std::memset(ws->flags + m, '1', static_cast<size_t>(order - m));
  // V scales with the square of the residuals' units while the derivative
  // rows do not: the moment rows are brought to order one by a power of two
  // (exact, so no rounding changes), and the swept matrix is scaled the same
  // way once more, which takes the power back from its moment block (V^-1)
  // and its cross block (V^-1 G).
  const int32_t shift = momentshift(acc->vmat, m);
  scalemoments(acc->vmat, m, order, -shift);
  ws->options[0] = 'z';
  if (dlapackinv(acc->vmat, nullptr, m, order, ws) != 0) std::memset(ws->flags, '0', static_cast<size_t>(m));
  ws->options[0] = ' ';
  scalemoments(acc->vmat, m, order, -shift);
  if (acc->gmmbytes != nullptr) std::memcpy(acc->gmmbytes, ws->flags, static_cast<size_t>(m));

  if (acc->depnote == 0 || ctx->noprint != 0) return;
  acc->depnote = 0;
  bool any = false;
  for (int32_t q = 0; q < m && !any; ++q) any = ws->flags[q] == '0';
  if (!any) return;
  const OmbMomLabels labels = ombmomlabels(ctx);
  for (int32_t q = 0; q < m; ++q)
    if (ws->flags[q] == '0')
      ombmsg(ctx->model->msgs, kZvLevelNote, kFstMsgMomentDropped,
             labels.labels != nullptr && q < labels.count ? labels.labels[q] : "");
}

// H of a GMM stage: the rows of the swept augmented matrix after the moments.
void fstgmmassemble(OmbThreadCtx* ctx, double* h, double* hcopy, int64_t hbytes) {
  FitThreadAcc* acc = workeracc(ctx);
  const FitProblem& p = ctx->problems[kProbFull];
  const double* a = acc->vmat;
  if (a == nullptr) return;
  const int64_t m = momentsof(ctx, p).total, np = p.nparms;
  for (int64_t i = 0; i <= np; ++i)
    for (int64_t j = 0; j <= i; ++j) h[dlapackidx(i, j)] = a[dlapackidx(m + i, m + j)];
  if (hcopy != nullptr) std::memcpy(hcopy, h, static_cast<size_t>(hbytes));
}

int32_t fstgmmvcheck(OmbThreadCtx* ctx) {
  OmbModel* model = ctx->model;
  const FitThreadAcc* acc = &ctx->accs[0];
  const FitProblem& p = ctx->problems[kProbFull];
  const int32_t m = momentsof(ctx, p).total;
  const int64_t n = acc->used;
  if (acc->vmat == nullptr || m < 1 || n < 1) return 0;
  // The rank of V to the run's singularity tolerance, swept on a copy.
  std::vector<double> v(acc->vmat, acc->vmat + int64_t(m) * (m + 1) / 2);
  auto* pool = static_cast<ZvPool*>(ctx->pool);
  DlaPackInv* ws = dlapackinvnew(pool, m, 0, nullptr, 0);
  if (ws == nullptr) return 0;
  ws->tol = std::max(model->runopts->singulartol, 1.110223024625157e-16);
  std::memset(ws->flags, '0', static_cast<size_t>(m));
  int32_t rank = 0;
  if (dlapackinv(v.data(), nullptr, m, m, ws) == 0)
    for (int32_t q = 0; q < m; ++q) rank += ws->flags[q] == '1' ? 1 : 0;
  dlapackinvfree(pool, ws);
  if (m <= n && rank < n) return 0;
  ombmsg(model->msgs, kZvLevelError, kFstMsgVSingular, m, rank, static_cast<long long>(n));
  ombseterror(model->runopts);
  return 1;
}

void ombvardefscale(OmbThreadCtx* ctx) {
  OmbModel* model = ctx->model;
  const bool pereq = model->runopts->pereqmissing != 0;
  if (ctx->vardef[0] == 'N' && !pereq) return;
  FitThreadAcc* acc = workeracc(ctx);
  const FitProblem& p = ctx->problems[kProbFull];
  const int32_t nz = static_cast<int32_t>(ctx->instlist.count);
  double* v = acc->vmat;
  if (v == nullptr || nz <= 0) return;
  // Each moment takes the divisor of its own equation: with instruments of
  // each equation the moments of equation e are its own instruments' count,
  // not nz, so the equation of a row is found from the counts.
  const Moments mom = momentsof(ctx, p);
  const int64_t r = mom.total;
  std::vector<int32_t> eqofrow;
  eqofrow.reserve(static_cast<size_t>(r));
  for (size_t e = 0; e < mom.count.size(); ++e) eqofrow.insert(eqofrow.end(), static_cast<size_t>(mom.count[e]), int32_t(e));
  std::vector<double> scale(static_cast<size_t>(r));
  const double used = static_cast<double>(acc->used);
  for (int64_t row = 0; row < r; ++row) {
    const int32_t e = eqofrow[static_cast<size_t>(row)];
    double n = used;
    double wsum = acc->weighttotal;
    if (pereq) {
      if (acc->eqcounts != nullptr) n -= acc->eqcounts[e];
      if (acc->eqsums != nullptr) wsum = acc->eqsums[e];
    }
    const double dfp = p.eqrecs != nullptr ? p.eqrecs[e].dfweight : 0.0;
    scale[row] = std::sqrt(ombvardef(ctx->vardef, n, dfp, wsum));
  }
  for (int64_t row = 0; row < r; ++row)
    for (int64_t j = 0; j <= row; ++j) {
      const double s = scale[row] * scale[j];
      v[dlapackidx(row, j)] = s > kScaleFloor ? used * v[dlapackidx(row, j)] / s : 0.0;
    }
}

}  // namespace omb
