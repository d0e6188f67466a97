// Full-information maximum likelihood at thread level: the concentrated
// objective with its gradient, the Hessian approximations by cross-products
// and by differences of analytic gradients, and the covariance alternatives
// computed after convergence.
//
// All of these run on the worker thread of a block and write only that
// block's accumulator B; the observation passes fan out to the part threads.
// Sub-task sums are added in increasing sub-task order so that a layout gives
// the same bits on every run.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "dla/dla.h"
#include "fit/fit.h"
#include "fitstat/fitstat.h"
#include "frame/data.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_data.h"
#include "omb_model.h"
#include "omb_options.h"
#include "sparse/solver/spssolver.h"
#include "zvprogram.h"

namespace omb {

namespace {

int64_t packedsize(int64_t n) { return n * (n + 1) / 2; }

struct Block {
  FitThreadAcc* acc;
  int64_t first, end;
};

Block blockof(OmbThreadCtx* ctx) {
  const int64_t w = std::max<int64_t>(ombthreadindex(ctx->model), 0);
  return {&ctx->accs[w], ombblockfirst(ctx, w), std::min<int64_t>(ombblockend(ctx, w), ctx->subcount)};
}

void clear(double* p, int64_t n) {
  if (p != nullptr && n > 0) std::memset(p, 0, sizeof(double) * static_cast<size_t>(n));
}

void add(double* to, const double* from, int64_t n) {
  if (to == nullptr || from == nullptr) return;
  for (int64_t i = 0; i < n; ++i) to[i] += from[i];
}

int32_t jacorder(const OmbThreadCtx* ctx) { return static_cast<int32_t>(ctx->endolist.count); }

// The accumulator of the sub-task's block.
const FitThreadAcc* accof(const OmbSubTask* sub) {
  const OmbThreadCtx* ctx = sub->ctx;
  const int64_t nb = std::max<int64_t>(ombnblocks(ctx->model), 1);
  return &ctx->accs[std::min<int64_t>(std::max<int64_t>(ombsubblock(sub), 0), nb - 1)];
}

// The parameter matrix is bordered: order n + 1, row n the gradient, the
// corner |objective|.
int64_t borderedsize(int32_t n) { return packedsize(int64_t{n} + 1); }

// ---- small dense symmetric matrices (row-major, order m) of the error
//      correlations of a system with variance equations; their products go
//      through the packed kernels, whose order of summation is fixed

// The lower triangle of a row-major symmetric matrix, packed.
std::vector<double> packed(int32_t m, const std::vector<double>& a) {
  std::vector<double> p(static_cast<size_t>(packedsize(m)));
  for (int32_t i = 0; i < m; ++i)
    for (int32_t j = 0; j <= i; ++j) p[dlapackidx(i, j)] = a[i * m + j];
  return p;
}

// The row-major symmetric matrix of a packed one.
void unpacked(int32_t m, const std::vector<double>& p, std::vector<double>* a) {
  a->assign(static_cast<size_t>(m) * m, 0.0);
  for (int32_t i = 0; i < m; ++i)
    for (int32_t j = 0; j <= i; ++j) (*a)[i * m + j] = (*a)[j * m + i] = p[dlapackidx(i, j)];
}

// The packed lower Cholesky factor L of packed A (A = L L') in place; false
// when A is not positive definite.
bool packedchol(int32_t m, std::vector<double>& l) {
  for (int32_t k = 0; k < m; ++k) {
    dlapackcholrow(k, l.data(), 0.0);
    const double d = l[dlapackidx(k, k)];
    if (!(d > 0.0) || !std::isfinite(d)) return false;
  }
  return true;
}

// Cholesky factor L (lower, A = L L') in place; false when A is not positive
// definite.
bool cholfactor(int32_t m, std::vector<double>& a) {
  std::vector<double> l = packed(m, a);
  if (!packedchol(m, l)) return false;
  a.assign(static_cast<size_t>(m) * m, 0.0);
  for (int32_t i = 0; i < m; ++i)
    for (int32_t j = 0; j <= i; ++j) a[i * m + j] = l[dlapackidx(i, j)];
  return true;
}

// The inverse of a positive definite A (packed) and ln|A|; false when A is
// not positive definite.
bool spdinversepacked(int32_t m, const std::vector<double>& a, std::vector<double>* inv, double* logdet) {
  std::vector<double> l = packed(m, a);
  if (!packedchol(m, l)) return false;
  double ld = 0.0;
  for (int32_t j = 0; j < m; ++j) ld += 2.0 * std::log(l[dlapackidx(j, j)]);
  // L^-1 column by column (lower, packed), then inv = L^-T L^-1
  std::vector<double> li(static_cast<size_t>(packedsize(m)), 0.0);
  for (int32_t c = 0; c < m; ++c) {
    for (int32_t i = c; i < m; ++i) {
      double t = i == c ? 1.0 : 0.0;
      for (int32_t k = c; k < i; ++k) t -= l[dlapackidx(i, k)] * li[dlapackidx(k, c)];
      li[dlapackidx(i, c)] = t / l[dlapackidx(i, i)];
    }
  }
  dlapackltl(li.data(), m);
  *inv = std::move(li);
  *logdet = ld;
  return true;
}

// The same, the inverse row-major.
bool spdinverse(int32_t m, const std::vector<double>& a, std::vector<double>* inv, double* logdet) {
  std::vector<double> p;
  if (!spdinversepacked(m, a, &p, logdet)) return false;
  unpacked(m, p, inv);
  return true;
}

// psi(P) = ln|P| + tr(P^-1 A), infinite when P is not positive definite.
double corrcriterion(int32_t m, const std::vector<double>& p, const std::vector<double>& a) {
  std::vector<double> q;
  double ld = 0.0;
  if (!spdinversepacked(m, p, &q, &ld)) return HUGE_VAL;
  return ld + dlapacktrace(q.data(), packed(m, a).data(), m);
}

// The correlation matrix P (unit diagonal) that minimizes psi for the
// standardized residuals' moment matrix A: Newton's method on the
// correlations from those of A, each step halved until psi falls.  False
// when A is not positive definite.
bool corrmaximum(int32_t m, const std::vector<double>& a, std::vector<double>* pout) {
  std::vector<double> p(static_cast<size_t>(m) * m);
  for (int32_t i = 0; i < m; ++i)
    for (int32_t j = 0; j < m; ++j) p[i * m + j] = a[i * m + j] / std::sqrt(a[i * m + i] * a[j * m + j]);
  double f = corrcriterion(m, p, a);
  if (!std::isfinite(f)) return false;
  std::vector<std::pair<int32_t, int32_t>> pairs;
  for (int32_t i = 0; i < m; ++i)
    for (int32_t j = 0; j < i; ++j) pairs.emplace_back(i, j);
  const auto np = static_cast<int32_t>(pairs.size());
  std::vector<double> q, work(static_cast<size_t>(m) * m), w;
  std::vector<double> grad(np), hess(static_cast<size_t>(np) * np), step(np);
  for (int32_t it = 0; it < 200 && np > 0; ++it) {
    double ld = 0.0;
    if (!spdinverse(m, p, &q, &ld)) return false;
    // W = Q A Q
    std::vector<double> wp = packed(m, a);
    dlapackaba(packed(m, q).data(), wp.data(), m, work.data());
    unpacked(m, wp, &w);
    double gmax = 0.0;
    for (int32_t x = 0; x < np; ++x) {
      const auto [i, j] = pairs[x];
      grad[x] = 2.0 * (q[i * m + j] - w[i * m + j]);
      gmax = std::max(gmax, std::fabs(grad[x]));
    }
    if (gmax < 1e-13) break;
    // second derivatives along E_ij = e_i e_j' + e_j e_i':
    // -tr(Q Ea Q Eb) + tr(Ea W Eb Q) + tr(Eb W Ea Q)
    auto cross = [&](int32_t i, int32_t j, int32_t k, int32_t l) {
      return w[j * m + k] * q[l * m + i] + w[j * m + l] * q[k * m + i] + w[i * m + k] * q[l * m + j] +
             w[i * m + l] * q[k * m + j];
    };
    for (int32_t x = 0; x < np; ++x)
      for (int32_t y = 0; y < np; ++y) {
        const auto [i, j] = pairs[x];
        const auto [k, l] = pairs[y];
        hess[x * np + y] = -2.0 * (q[i * m + l] * q[j * m + k] + q[i * m + k] * q[j * m + l]) + cross(i, j, k, l) +
                           cross(k, l, i, j);
      }
    // Newton's step when the second derivatives are positive definite, else
    // the steepest descent
    std::vector<double> hl = hess;
    const bool newton = cholfactor(np, hl);
    if (newton) {
      for (int32_t x = 0; x < np; ++x) {
        double t = -grad[x];
        for (int32_t y = 0; y < x; ++y) t -= hl[x * np + y] * step[y];
        step[x] = t / hl[x * np + x];
      }
      for (int32_t x = np - 1; x >= 0; --x) {
        double t = step[x];
        for (int32_t y = x + 1; y < np; ++y) t -= hl[y * np + x] * step[y];
        step[x] = t / hl[x * np + x];
      }
    } else {
      for (int32_t x = 0; x < np; ++x) step[x] = -grad[x];
    }
    // Near the optimum psi changes by less than its rounding: a full Newton
    // step is taken there as long as psi does not visibly rise.
    double smax = 0.0;
    for (int32_t x = 0; x < np; ++x) smax = std::max(smax, std::fabs(step[x]));
    bool moved = false;
    for (double t = 1.0; t > 1e-12 && !moved; t *= 0.5) {
      std::vector<double> trial = p;
      for (int32_t x = 0; x < np; ++x) {
        const auto [i, j] = pairs[x];
        trial[i * m + j] = trial[j * m + i] = p[i * m + j] + t * step[x];
      }
      const double ft = corrcriterion(m, trial, a);
      if (ft < f || (newton && t == 1.0 && ft <= f + 1e-13 * (1.0 + std::fabs(f)))) {
        moved = true;
        p = trial;
        f = std::min(f, ft);
      }
    }
    if (!moved || smax < 1e-16) break;
  }
  *pout = p;
  return true;
}

// The error covariance (up to the modelled standard deviations) that
// maximizes the likelihood given the moment matrix C of the standardized
// residuals (row-major, order e), the equations with a variance equation
// (inh) holding unit variances.  Its part of those equations is the
// correlation matrix P of corrmaximum; the others' errors, given theirs,
// keep their regression on them and its residual covariance, as C has them:
// R_FH = B P, R_FF = C_FF.H + B P B' with B = C_FH C_HH^-1.
bool errorcovariance(int32_t e, const std::vector<uint8_t>& inh, const std::vector<double>& c, std::vector<double>* r) {
  std::vector<int32_t> hi, fi;
  for (int32_t i = 0; i < e; ++i) (inh[i] != 0 ? hi : fi).push_back(i);
  const auto nh = static_cast<int32_t>(hi.size());
  const auto nf = static_cast<int32_t>(fi.size());
  r->assign(static_cast<size_t>(e) * e, 0.0);
  if (nh == 0) {
    *r = c;
    return true;
  }
  std::vector<double> chh(static_cast<size_t>(nh) * nh), p, chhinv;
  for (int32_t i = 0; i < nh; ++i)
    for (int32_t j = 0; j < nh; ++j) chh[i * nh + j] = c[hi[i] * e + hi[j]];
  if (!corrmaximum(nh, chh, &p)) return false;
  double ld = 0.0;
  if (!spdinversepacked(nh, chh, &chhinv, &ld)) return false;
  // B = C_FH C_HH^-1, then B P
  std::vector<double> cfh(static_cast<size_t>(nf) * nh), b(static_cast<size_t>(nf) * nh),
      bp(static_cast<size_t>(nf) * nh);
  for (int32_t f = 0; f < nf; ++f)
    for (int32_t k = 0; k < nh; ++k) cfh[f * nh + k] = c[fi[f] * e + hi[k]];
  if (nf > 0) {
    dladensepackmul(b.data(), cfh.data(), chhinv.data(), nf, nh);
    dladensepackmul(bp.data(), b.data(), packed(nh, p).data(), nf, nh);
  }
  for (int32_t i = 0; i < nh; ++i)
    for (int32_t j = 0; j < nh; ++j) (*r)[hi[i] * e + hi[j]] = p[i * nh + j];
  for (int32_t f = 0; f < nf; ++f)
    for (int32_t j = 0; j < nh; ++j) (*r)[fi[f] * e + hi[j]] = (*r)[hi[j] * e + fi[f]] = bp[f * nh + j];
  for (int32_t f = 0; f < nf; ++f)
    for (int32_t g = 0; g < nf; ++g) {
      // C_FF - C_FH C_HH^-1 C_HF + B P B' = C_FF + B (P - C_HH) B'
      std::vector<double> d(static_cast<size_t>(nh));
      for (int32_t k = 0; k < nh; ++k) d[k] = bp[f * nh + k] - cfh[f * nh + k];
      (*r)[fi[f] * e + fi[g]] = c[fi[f] * e + fi[g]] + dladotv(d.data(), b.data() + g * nh, nh);
    }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Concentrated objective
// ---------------------------------------------------------------------------

double fitfimlconcentrated(int64_t nused, int32_t g, int32_t k, double logjacsum, double* s, int32_t* pivots,
                           double tol) {
  if (nused < 1) return g * kFitHalfLog2PiE + logjacsum;
  // S is factored as D^1/2 R D^1/2, R with a unit diagonal: the zero-pivot
  // tolerance is relative to each equation's own variance, so that S of
  // residuals of any scale (dependent variables in units of 1e-6, say) is
  // judged singular exactly where its correlations are, and ln det S is
  // ln det R plus the sum of ln d_i.  A variance that is not positive leaves
  // S singular.
  double logscale = 0.0;
  bool positive = true;
  for (int32_t i = 0; i < k; ++i) {
    const double d = s[int64_t(i) * (i + 1) / 2 + i];
    if (!(d > 0.0) || !std::isfinite(d)) positive = false;
  }
  if (positive) {
    std::vector<double> root(static_cast<size_t>(k));
    for (int32_t i = 0; i < k; ++i) {
      const double d = s[int64_t(i) * (i + 1) / 2 + i];
      root[size_t(i)] = std::sqrt(d);
      logscale += std::log(d);
    }
    for (int32_t i = 0; i < k; ++i)
      for (int32_t j = 0; j <= i; ++j) s[int64_t(i) * (i + 1) / 2 + j] /= root[size_t(i)] * root[size_t(j)];
  }
  double det[5] = {};
  dlabkinertia(k, tol, det, s, pivots);
  const double mantissa = positive ? det[0] : 0.0;
  const double exponent = det[1];
  const double n = static_cast<double>(nused);
  // t is the objective per observation less the constant: half the log
  // determinant of S less the mean log-Jacobian.
  double t;
  if (std::fabs(mantissa) > 0.0)
    t = (exponent * kFitLn10 + std::log(std::fabs(mantissa)) + logscale) * 0.5 - logjacsum / n;
  else
    t = logjacsum;
  return n * (g * kFitHalfLog2PiE + t);
}

int32_t fitfimlfinish(OmbThreadCtx* ctx) {
  const Block blk = blockof(ctx);
  FitThreadAcc* acc = blk.acc;
  const FitProblem& fp = ctx->problems[kProbFiml];
  const int32_t n = fp.nparms;
  const int32_t e = static_cast<int32_t>(fp.resfns.count);
  const int64_t ns = packedsize(e);

  // ---- log-Jacobian sum and used count of the pass
  double logjac = 0.0;
  for (int64_t j = blk.first; j < blk.end; ++j)
    if (ctx->subtasks[j].liksums != nullptr) logjac += ctx->subtasks[j].liksums[0];
  acc->refcopy = acc->used;

  // ---- S from the residual cross-products (the leading block of the
  //      augmented ones), kept twice, and its inverse
  if (acc->resxpx != nullptr && acc->xpx != nullptr) std::memcpy(acc->resxpx, acc->xpx, sizeof(double) * ns);
  if (acc->sxpx != nullptr && acc->xpx != nullptr)
    std::memcpy(acc->sxpx, acc->xpx, sizeof(double) * packedsize(fp.ncols));
  double* sinv = acc->fimlres1;
  double* scopy = acc->fimlres2;
  double* grad = acc->likgrad;
  if (sinv == nullptr || grad == nullptr || acc->xpx == nullptr) {
    // The FIML arrays were not made: nothing can be evaluated.
    ombseterror(ctx->model->runopts);
    acc->objective = acc->loglik = ombmissing();
    return 1;
  }
  fstsestimate(ctx, 'f', sinv);
  if (scopy != nullptr) std::memcpy(scopy, sinv, sizeof(double) * ns);
  std::vector<double> sdet(sinv, sinv + ns);
  fstsinverse(ctx, sinv, ctx->singleeq != 0 ? 1u : 0u, ctx->noprint == 0 ? 1u : 0u);

  // ---- gradient: S^-1-weighted residual-derivative cross-products plus the
  //      Jacobian trace terms that the pass left per sub-task
  fitfimlsinvterms(static_cast<const FitFimlParm*>(ctx->fimlparmrecs), n, sinv, acc->xpx, e, grad);
  for (int64_t j = blk.first; j < blk.end; ++j) add(grad, ctx->subtasks[j].likgrad, n);

  // ---- objective
  std::vector<int32_t> pivots(static_cast<size_t>(std::max(e, 1)));
  const double objective = fitfimlconcentrated(acc->used, jacorder(ctx), e, logjac, sdet.data(), pivots.data(),
                                               ctx->model->runopts->singulartol);
  // The likelihood word holds the objective; the objective word, which the
  // stage's reduction over the equations rewrites, starts out the same.
  acc->objective = acc->loglik = objective;
  acc->gradnorm = dlanorm2(n, 1, grad);
  grad[n] = std::fabs(objective);
  return 0;
}

int32_t fitfimlobjective(OmbThreadCtx* ctx) {
  const Block blk = blockof(ctx);
  FitThreadAcc* acc = blk.acc;
  FitProblem& fp = ctx->problems[kProbFiml];
  const int32_t n = fp.nparms;
  const int64_t nx = packedsize(fp.ncols);

  // ---- clear B and the block's sub-tasks
  clear(acc->likgrad, n + 1);
  clear(acc->xpx, nx);
  acc->objective = acc->loglik = 0.0;
  for (int64_t j = blk.first; j < blk.end; ++j) {
    OmbSubTask& sub = ctx->subtasks[j];
    if (sub.liksums != nullptr) sub.liksums[0] = 0.0;
    clear(sub.xpx, nx);
    clear(sub.likgrad, n);
  }
  if (ctx->model->methodopts->fimlhess == 'g') {
    const auto* const* blocks = reinterpret_cast<FitEqBlock* const*>(ctx->fimlblocks);
    const int32_t g = jacorder(ctx);
    for (int32_t i = 0; blocks != nullptr && ctx->fimlblockcounts != nullptr && i < n; ++i) {
      for (int32_t b = 0; b < ctx->fimlblockcounts[i]; ++b) {
        if (acc->fimlblocks != nullptr && acc->fimlblocks[i] != nullptr)
          clear(static_cast<double**>(acc->fimlblocks[i])[b], g);
        for (int64_t j = blk.first; j < blk.end; ++j) {
          void** sb = ctx->subtasks[j].fimlblocks;
          if (sb != nullptr && sb[i] != nullptr) clear(static_cast<double**>(sb[i])[b], g);
        }
      }
    }
  }

  if (ctx->problems[kProbVariance].resfns.count == 0) {
    fitpass(ctx, 'f', fitaccum);
    return fitfimlfinish(ctx);
  }

  // ---- modelled variances: the pass forms the whole objective
  for (uint32_t q = 0; q < fp.resfns.count; ++q) {
    fp.eqrecs[q].statsum = 0.0;
    fp.eqrecs[q].statsum2 = 0.0;
  }
  const auto e = static_cast<int32_t>(fp.resfns.count);
  ctx->varcorr = e > 1 ? 1 : 0;
  fitpass(ctx, 'p', fitaccum);
  double lik = 0.0;
  for (int64_t j = blk.first; j < blk.end; ++j) {
    add(acc->likgrad, ctx->subtasks[j].likgrad, n);
    if (ctx->subtasks[j].liksums != nullptr) lik += ctx->subtasks[j].liksums[0];
  }
  if (e > 1) {
    // A system: the errors' correlations (and the variances of equations
    // without a variance equation) concentrated out of the likelihood.
    const int64_t used = acc->used;
    std::vector<double> c(static_cast<size_t>(e) * e, 0.0), rmat, rinv;
    for (int64_t j = blk.first; j < blk.end; ++j) {
      const double* x = ctx->subtasks[j].xpx;
      for (int32_t a = 0; x != nullptr && a < e; ++a)
        for (int32_t b = 0; b <= a; ++b) c[a * e + b] += x[dlapackidx(a, b)];
    }
    std::vector<uint8_t> inh(static_cast<size_t>(e), 0);
    const FitSymList& hl = ctx->problems[kProbVariance].resfns;
    for (uint32_t k = 0; k < hl.count; ++k)
      if (const int32_t q = hl.items[k]->scratch12; q >= 0 && q < e) inh[q] = 1;
    for (int32_t a = 0; a < e; ++a)
      for (int32_t b = 0; b <= a; ++b) c[a * e + b] = c[b * e + a] = c[a * e + b] / std::max<double>(used, 1.0);
    double ldr = 0.0;
    if (used < 1 || acc->fimlres1 == nullptr || acc->fimlres2 == nullptr || !errorcovariance(e, inh, c, &rmat) ||
        !spdinverse(e, rmat, &rinv, &ldr)) {
      ctx->varcorr = 0;
      acc->objective = acc->loglik = ombmissing();
      return 0;
    }
    const double tr = dlapacktrace(packed(e, rinv).data(), packed(e, c).data(), e);
    const double un = static_cast<double>(used);
    lik += 0.5 * un * (ldr + tr);
    std::vector<double> lfac = rinv;
    cholfactor(e, lfac);
    for (int32_t a = 0; a < e; ++a)
      for (int32_t b = 0; b <= a; ++b) {
        acc->fimlres1[dlapackidx(a, b)] = rinv[a * e + b];
        acc->fimlres2[dlapackidx(a, b)] = lfac[a * e + b];
      }
    // ---- the gradient at the concentrated correlations
    ctx->varcorr = 2;
    for (int64_t j = blk.first; j < blk.end; ++j) clear(ctx->subtasks[j].likgrad, n);
    fitpass(ctx, 'p', fitaccum);
    for (int64_t j = blk.first; j < blk.end; ++j) add(acc->likgrad, ctx->subtasks[j].likgrad, n);
    if (acc->used != used) {
      acc->objective = acc->loglik = ombmissing();
      return 0;
    }
  }
  if (acc->sxpx != nullptr && acc->xpx != nullptr) std::memcpy(acc->sxpx, acc->xpx, sizeof(double) * nx);
  acc->refcopy = acc->used;
  acc->objective = acc->loglik =
      lik + jacorder(ctx) * kFitHalfLog2Pi * static_cast<double>(std::max<int64_t>(acc->used, 1));
  acc->gradnorm = dlanorm2(n, 1, acc->likgrad);
  acc->likgrad[n] = std::fabs(acc->loglik);
  return 0;
}

// ---------------------------------------------------------------------------
// Hessian approximations
// ---------------------------------------------------------------------------

void fitfimlcross(OmbThreadCtx* ctx) {
  const Block blk = blockof(ctx);
  FitThreadAcc* acc = blk.acc;
  const int32_t n = ctx->problems[kProbFiml].nparms;
  for (int64_t j = blk.first; j < blk.end; ++j) clear(ctx->subtasks[j].pmat, ctx->phsize / 8);
  fitpass(ctx, ctx->problems[kProbVariance].resfns.count != 0 ? 'P' : 'h', fitaccum);
  // B's gradient stays the objective's: the pass leaves in each sub-task only
  // the terms of its last observation, which are no gradient of anything.
  for (int64_t j = blk.first; j < blk.end; ++j) add(acc->pmat, ctx->subtasks[j].pmat, packedsize(n));
}

void fitfimlfdrows(OmbThreadCtx* ctx, const double* g0, int32_t (*objective)(OmbThreadCtx*)) {
  const Block blk = blockof(ctx);
  FitThreadAcc* acc = blk.acc;
  const int32_t n = ctx->problems[kProbFiml].nparms;
  double* h = acc->pmat;
  if (ctx->subcount < 1 || h == nullptr) return;
  const FitParmSlot* first = ctx->subtasks[0].slots[kProbFiml].parms;
  if (first == nullptr) return;
  const size_t m = static_cast<size_t>(n);
  std::vector<double> x(m), diff(m * m);
  for (size_t i = 0; i < m; ++i) x[i] = first[i].kept;
  // Row i of diff: the forward difference of the gradient for a step s in
  // parameter i.
  auto differences = [&](int32_t i, double s) {
    auto put = [&](double v) {
      for (int32_t j = 0; j < ctx->subcount; ++j) {
        FitParmSlot* p = ctx->subtasks[j].slots[kProbFiml].parms;
        if (p != nullptr && p[i].addr != nullptr) *p[i].addr = v;
      }
    };
    const double at = x[static_cast<size_t>(i)];
    // The width actually stepped: x + s is rounded.
    const double ahead = at + s;
    const double width = ahead - at;
    put(ahead);
    objective(ctx);
    put(at);
    for (size_t j = 0; j < m; ++j) diff[static_cast<size_t>(i) * m + j] = (acc->likgrad[j] - g0[j]) / width;
  };
  // Each parameter is stepped relative to its size and, where that is below
  // its scale in the likelihood (1/sqrt of its second derivative: an
  // estimate near 0), stepped again relative to that scale, as the
  // covariance's central differences are: a step relative to the size alone
  // falls to the rounding of the gradient as the parameter nears 0.
  for (int32_t i = 0; i < n; ++i) {
    const double size = std::fabs(x[static_cast<size_t>(i)]);
    differences(i, kFitFdStep * (size > 0.0 ? size : kFitFdCentralFloor));
  }
  // A step so small that the gradient did not move at all shows no scale:
  // such a parameter is probed again at the step of a parameter at 0.
  auto curvature = [&](int32_t i) {
    const double c = std::fabs(diff[static_cast<size_t>(i) * m + static_cast<size_t>(i)]);
    return c > 0.0 && std::isfinite(c) ? c : 0.0;
  };
  for (int32_t i = 0; i < n; ++i) {
    const double size = std::fabs(x[static_cast<size_t>(i)]);
    if (curvature(i) == 0.0 && size < kFitFdCentralFloor) differences(i, kFitFdStep * kFitFdCentralFloor);
    if (curvature(i) == 0.0) continue;
    const double scale = 1.0 / std::sqrt(curvature(i));
    if (scale > size && std::isfinite(scale)) differences(i, kFitFdStep * scale);
  }
  for (size_t i = 0; i < m; ++i)
    for (size_t j = 0; j < m; ++j) {
      const double d = diff[i * m + j];
      if (j == i)
        h[dlapackidx(static_cast<int32_t>(i), static_cast<int32_t>(i))] = d;
      else
        h[dlapackidx(static_cast<int32_t>(i), static_cast<int32_t>(j))] += 0.5 * d;
    }
  objective(ctx);
}

void fitfimlfdcentral(OmbThreadCtx* ctx, int32_t (*objective)(OmbThreadCtx*), int32_t slot) {
  const Block blk = blockof(ctx);
  FitThreadAcc* acc = blk.acc;
  const int32_t n = ctx->problems[slot].nparms;
  double* h = acc->pmat;
  if (ctx->subcount < 1 || h == nullptr || acc->likgrad == nullptr) return;
  const FitParmSlot* first = ctx->subtasks[0].slots[slot].parms;
  if (first == nullptr) return;
  const size_t m = static_cast<size_t>(n);
  std::vector<double> up(m), x(m), diff(m * m);
  for (size_t i = 0; i < m; ++i) x[i] = first[i].kept;
  // Row i of diff: the central difference of the gradient for a step s in
  // parameter i.
  auto differences = [&](int32_t i, double s) {
    auto put = [&](double v) {
      for (int32_t j = 0; j < ctx->subcount; ++j) {
        FitParmSlot* p = ctx->subtasks[j].slots[slot].parms;
        if (p != nullptr && p[i].addr != nullptr) *p[i].addr = v;
      }
    };
    const double at = x[static_cast<size_t>(i)];
    // The width actually stepped: x + s and x - s are rounded.
    const double ahead = at + s, behind = at - s;
    const double width = (ahead - at) + (at - behind);
    put(ahead);
    objective(ctx);
    std::copy(acc->likgrad, acc->likgrad + n, up.begin());
    put(behind);
    objective(ctx);
    put(at);
    for (size_t j = 0; j < m; ++j) diff[static_cast<size_t>(i) * m + j] = (up[j] - acc->likgrad[j]) / width;
  };
  // Each parameter is stepped relative to its size.  A parameter whose size
  // is below its own scale in the likelihood, 1/sqrt of its second
  // derivative (an estimate near 0, less than a standard error or so from
  // it), is stepped again relative to that scale: a step relative to its
  // size alone shrinks to the rounding of the gradient as it nears 0, and
  // an absolute step would make the covariance depend on the units of the
  // data.  A parameter at exactly 0 takes a first step of the size of
  // kFitFdCentralFloor to find its scale.
  for (int32_t i = 0; i < n; ++i) {
    const double size = std::fabs(x[static_cast<size_t>(i)]);
    differences(i, kFitFdCentralStep * (size > 0.0 ? size : kFitFdCentralFloor));
  }
  for (int32_t i = 0; i < n; ++i) {
    const double size = std::fabs(x[static_cast<size_t>(i)]);
    const double curvature = std::fabs(diff[static_cast<size_t>(i) * m + static_cast<size_t>(i)]);
    if (!(curvature > 0.0) || !std::isfinite(curvature)) continue;
    const double scale = 1.0 / std::sqrt(curvature);
    if (scale > size && std::isfinite(scale)) differences(i, kFitFdCentralStep * scale);
  }
  for (size_t i = 0; i < m; ++i)
    for (size_t j = 0; j < m; ++j) {
      const double d = diff[i * m + j];
      if (j == i)
        h[dlapackidx(static_cast<int32_t>(i), static_cast<int32_t>(i))] = d;
      else
        h[dlapackidx(static_cast<int32_t>(i), static_cast<int32_t>(j))] += 0.5 * d;
    }
  objective(ctx);
}

void fitfimlfdhess(OmbThreadCtx* ctx) {
  const uint8_t saved = ctx->noprint;
  ctx->noprint = 1;
  const FitThreadAcc* acc = blockof(ctx).acc;
  const int32_t n = ctx->problems[kProbFiml].nparms;
  std::vector<double> g0(static_cast<size_t>(n));
  for (int32_t j = 0; j < n; ++j) g0[static_cast<size_t>(j)] = acc->pmat[dlapackidx(n, j)];
  fitfimlfdrows(ctx, g0.data(), fitfimlobjective);
  ctx->noprint = saved;
}

int32_t fitfimlgradient(OmbThreadCtx* ctx) {
  const Block blk = blockof(ctx);
  FitThreadAcc* acc = blk.acc;
  const FitProblem& fp = ctx->problems[kProbFiml];
  const int32_t n = fp.nparms;
  const int64_t nb = borderedsize(n);
  clear(acc->pmat, nb);
  clear(acc->xpx, packedsize(fp.ncols));
  for (int64_t j = blk.first; j < blk.end; ++j) clear(ctx->subtasks[j].xpx, packedsize(fp.ncols));

  // ---- border: the gradient and |objective|
  for (int32_t j = 0; j < n; ++j) acc->pmat[dlapackidx(n, j)] = acc->likgrad[j];
  acc->pmat[dlapackidx(n, n)] = std::fabs(acc->loglik);

  switch (ctx->model->methodopts->fimlhess) {
    case 'c':
      fitfimlcross(ctx);
      break;
    case 'h':
      fitfimlfdhess(ctx);
      break;
    case 'g':
      fitfimlouter(ctx);
      if (ombtesterror(ctx->model->runopts) != 0) return 1;
      break;
    default:
      break;
  }
  if (ctx->hessstore2 != nullptr) std::memcpy(ctx->hessstore2, acc->pmat, sizeof(double) * nb);
  if (acc->fimlres2 != nullptr && acc->resxpx != nullptr)
    std::memcpy(acc->fimlres2, acc->resxpx, sizeof(double) * packedsize(fp.resfns.count));
  return 0;
}

// ---------------------------------------------------------------------------
// Outer-product Hessian
//
// The concentrated likelihood's gradient for parameter p is
//   sum_t r_t' S^-1 dr_t/dp  -  sum_t tr(J_t^-1 D_t),   D_t = dJ_t/dp.
// With S = sum_t r_t r_t' / N, any fixed matrix M satisfies
// sum_t r_t' S^-1 M r_t = N tr(M); taking M = (1/N) sum_t D_t J_t^-1 carries
// the trace term into the observations as an adjustment of the residual
// derivatives,
//   z_t = dr_t/dp - M r_t,
// so that sum_t r_t' S^-1 z_t is the gradient exactly.  M has rows only
// where D does, that is in the equations whose derivatives carry p; for a
// system linear in its endogenous variables M r_t = D J^-1 r_t and z_t is the
// derivative with every endogenous variable replaced by its reduced-form
// prediction.  One adjusted derivative is kept per derivative triple
// (equation e, derivative index a, parameter p); the Hessian approximation is
//   H(p_i, p_j) = sum over triples i, j of S^-1(e_i, e_j) C(a_i, a_j),
// C the weighted cross-products of the adjusted derivatives: the expected
// outer product of the observation scores.
//
// The sums behind M are kept per Jacobian block of a parameter (one entry
// (e, c) of J and its derivative value v): sum_t v_t (row c of J_t^-1), g
// doubles, made by the objective pass (letter 'g') or by the pass of mode
// 'j'.
// ---------------------------------------------------------------------------

namespace {

// Value of the program symbol for the sub-task's instance (missing when the
// program has no address for it).
double progvalue(const OmbSubTask* sub, ZvSymbol* sym) {
  auto* prog = static_cast<ZvProgram*>(sub->ctx->model->program);
  if (prog == nullptr || sym == nullptr) return ombmissing();
  const double* addr = prog->address(prog, sym, sub->instance, 0);
  return addr != nullptr ? *addr : ombmissing();
}

// Column of the Jacobian that a derivative block differentiates.
int32_t blockcolumn(const OmbThreadCtx* ctx, const FitEqBlock& blk) {
  const auto* pat = static_cast<const FitPattern*>(ctx->jacpattern);
  if (pat != nullptr && pat->colindex != nullptr && blk.entry >= 0 &&
      static_cast<uint32_t>(blk.entry) < pat->entries.count)
    return static_cast<int32_t>(pat->colindex[blk.entry]);
  return blk.entry;
}

// The derivative value of a block for the current observation (its values
// summed: they are derivatives of one entry of J); false when one is missing
// or huge.
bool blockvalue(const OmbSubTask* sub, const FitEqBlock& blk, double* v) {
  double sum = 0.0;
  for (int32_t k = 0; k < blk.fill; ++k) {
    const double d = progvalue(sub, reinterpret_cast<ZvSymbol*>(blk.items[k]));
    if (ombismissing(d) || std::fabs(d) > kFitJacHuge) return false;
    sum += d;
  }
  *v = sum;
  return true;
}

}  // namespace

int32_t fitfimljrows(OmbSubTask* sub) {
  OmbThreadCtx* ctx = sub->ctx;
  const FitProblem& fp = ctx->problems[kProbFiml];
  const auto* const* blocks = reinterpret_cast<FitEqBlock* const*>(ctx->fimlblocks);
  SpsLinSolver* solver = sub->solver;
  if (blocks == nullptr || ctx->fimlblockcounts == nullptr || solver == nullptr || sub->fimlblocks == nullptr ||
      sub->fimlvec2 == nullptr)
    return 0;
  const int32_t g = solver->n;
  const int32_t np = fp.nparms;

  // ---- every value first: an observation with a bad one adds nothing
  double v = 0.0;
  for (int32_t p = 0; p < np; ++p)
    for (int32_t b = 0; blocks[p] != nullptr && b < ctx->fimlblockcounts[p]; ++b)
      if (!blockvalue(sub, blocks[p][b], &v)) return 1;

  // ---- column k of J^-1 gives element k of every block's row c
  double* col = sub->fimlvec2 + ctx->ntriples;
  for (int32_t k = 0; k < g; ++k) {
    std::fill(col, col + g, 0.0);
    col[k] = 1.0;
    solver->solve(solver, col, col);
    for (int32_t p = 0; p < np; ++p) {
      auto* const* vecs = static_cast<double* const*>(sub->fimlblocks[p]);
      for (int32_t b = 0; vecs != nullptr && blocks[p] != nullptr && b < ctx->fimlblockcounts[p]; ++b) {
        const int32_t c = blockcolumn(ctx, blocks[p][b]);
        if (vecs[b] == nullptr || c < 0 || c >= g) continue;
        blockvalue(sub, blocks[p][b], &v);
        vecs[b][k] += v * col[c];
      }
    }
  }
  return 0;
}

int32_t fitfimlscore(OmbSubTask* sub, double w) {
  OmbThreadCtx* ctx = sub->ctx;
  const FitProblem& fp = ctx->problems[kProbFiml];
  const int32_t e = static_cast<int32_t>(fp.resfns.count);
  const int32_t nt = ctx->ntriples;
  const auto* teq = static_cast<const int32_t*>(ctx->triples[0]);
  const auto* tidx = static_cast<const int32_t*>(ctx->triples[1]);
  const auto* tparm = static_cast<const int32_t*>(ctx->triples[2]);
  const auto* const* blocks = reinterpret_cast<FitEqBlock* const*>(ctx->fimlblocks);
  const FitThreadAcc* acc = accof(sub);
  const double* row = sub->vec;
  double* z = sub->fimlvec2;
  const int64_t n = acc->refcopy;
  if (teq == nullptr || tidx == nullptr || tparm == nullptr || row == nullptr || z == nullptr ||
      sub->xpx == nullptr || n < 1)
    return 1;
  // An observation whose Jacobian is singular at this point is no part of
  // the likelihood: leave it out here too.
  if (sub->solver != nullptr && fitjacfactor(sub) != 0) return 1;

  // ---- adjusted derivatives: dr_e/dp less (M r)_e
  const double bound = kFitValueBound / std::sqrt(w);
  const double rn = 1.0 / static_cast<double>(n);
  for (int32_t a = 0; a < nt; ++a) {
    const int32_t eq = teq[a], p = tparm[a];
    double v = row[fp.entrycol != nullptr ? fp.entrycol[tidx[a]] : e + tidx[a]];
    auto* const* vecs =
        p >= 0 && acc->fimlblocks != nullptr ? static_cast<double* const*>(acc->fimlblocks[p]) : nullptr;
    for (int32_t b = 0; vecs != nullptr && blocks != nullptr && blocks[p] != nullptr && b < ctx->fimlblockcounts[p];
         ++b) {
      const FitEqBlock& blk = blocks[p][b];
      if (blk.fill < 1 || blk.aux[0] != eq || vecs[b] == nullptr) continue;
      double dot = 0.0;
      for (int32_t k = 0; k < e; ++k) dot += vecs[b][k] * row[k];
      v -= dot * rn;
    }
    if (ombismissing(v) || !(std::fabs(v) < bound)) return 1;
    z[a] = v;
  }

  // ---- commit w z z'
  double* h = sub->xpx;
  for (int32_t i = 0; i < nt; ++i) {
    const double c = w * z[i];
    if (c == 0.0) continue;
    double* hrow = h + packedsize(i);
    for (int32_t j = 0; j <= i; ++j) hrow[j] += c * z[j];
  }
  return 0;
}

void fitfimlouterassemble(OmbThreadCtx* ctx) {
  FitThreadAcc* acc = blockof(ctx).acc;
  const int32_t nt = ctx->ntriples;
  const auto* teq = static_cast<const int32_t*>(ctx->triples[0]);
  const auto* tidx = static_cast<const int32_t*>(ctx->triples[1]);
  const auto* tparm = static_cast<const int32_t*>(ctx->triples[2]);
  const double* sinv = acc->fimlres1;
  const double* cross = acc->xpx;
  double* h = acc->pmat;
  if (teq == nullptr || sinv == nullptr || cross == nullptr || h == nullptr) return;
  for (int32_t i = 0; i < nt; ++i) {
    if (tparm[i] < 0) continue;
    for (int32_t j = 0; j <= i; ++j) {
      if (tparm[j] < 0) continue;
      // Pairs j > i are not visited: on the diagonal of H they count twice.
      const double f = tparm[i] == tparm[j] && i != j ? 2.0 : 1.0;
      h[dlapackidx(tparm[i], tparm[j])] += f * sinv[dlapackidx(teq[i], teq[j])] * cross[dlapackidx(tidx[i], tidx[j])];
    }
  }
}

namespace {

// The screen of modes 'j' and 'z' copies the FIML row of every observation
// into the sub-task's row, as for the objective.  False (reported, error
// flag raised) when the tables or the pass records are missing.
bool outerprep(OmbThreadCtx* ctx, const Block& blk) {
  const FitProblem& fp = ctx->problems[kProbFiml];
  FitPassCtx* pc = ctx->triples[0] != nullptr ? fitpassctx(ctx) : nullptr;
  if (pc == nullptr && ctx->triples[0] != nullptr && fitpassarrays(ctx) != 0) pc = fitpassctx(ctx);
  if (pc == nullptr) {
    ombmsg(static_cast<ZvMessages*>(ctx->model->msgs), kZvLevelError, kFitMsgNotBuilt,
           "outer-product tables of the likelihood");
    ombseterror(ctx->model->runopts);
    return false;
  }
  // Every worker of the context writes the same length: once, atomically.
  std::atomic_ref<int32_t> outlen(pc->outlen);
  if (outlen.load(std::memory_order_relaxed) != fp.ncols) outlen.store(fp.ncols, std::memory_order_relaxed);
  for (int64_t j = blk.first; j < blk.end; ++j) {
    OmbSubTask& sub = ctx->subtasks[j];
    if (FitPassSub* ps = fitpasssub(&sub); ps != nullptr) {
      // the FIML value list bound per task by the FIML set-up, as for 'f'
      ps->outlist = sub.fimlvec1;
      ps->outrow = sub.vec;
    }
  }
  return true;
}

// Per-observation tail of the two callbacks: the observation counted used
// or missing in the task's cursor.
void countobs(OmbModel* model, OmbSubTask* sub, bool used) {
  auto* desc = model->datadescs != nullptr ? static_cast<OmbDataDesc*>(model->datadescs[kDescMain]) : nullptr;
  OmbObsCursor* cur = desc != nullptr && desc->cursors != nullptr ? &desc->cursors[sub->taskid] : nullptr;
  if (!used) {
    sub->weight = 0.0;
    if (cur != nullptr) cur->missing += 1;
    return;
  }
  if (cur != nullptr) {
    cur->used += 1;
    cur->missingatlast = cur->missing;
  }
  if (FitPassSub* ps = fitpasssub(sub); ps != nullptr) ps->weightsum += sub->weight;
}

// Clears the block sums of the sub-tasks (which = 0) or of the worker (1).
void clearrows(OmbThreadCtx* ctx, const Block& blk, int which) {
  const auto* const* blocks = reinterpret_cast<FitEqBlock* const*>(ctx->fimlblocks);
  const int32_t np = ctx->problems[kProbFiml].nparms;
  const int32_t g = jacorder(ctx);
  for (int32_t p = 0; blocks != nullptr && ctx->fimlblockcounts != nullptr && p < np; ++p)
    for (int32_t b = 0; b < ctx->fimlblockcounts[p]; ++b) {
      if (which == 1 && blk.acc->fimlblocks != nullptr && blk.acc->fimlblocks[p] != nullptr)
        clear(static_cast<double**>(blk.acc->fimlblocks[p])[b], g);
      for (int64_t j = blk.first; which == 0 && j < blk.end; ++j) {
        void** sb = ctx->subtasks[j].fimlblocks;
        if (sb != nullptr && sb[p] != nullptr) clear(static_cast<double**>(sb[p])[b], g);
      }
    }
}

}  // namespace

void fitfimljreduce(OmbThreadCtx* ctx) {
  const Block blk = blockof(ctx);
  const auto* const* blocks = reinterpret_cast<FitEqBlock* const*>(ctx->fimlblocks);
  const int32_t np = ctx->problems[kProbFiml].nparms;
  const int32_t g = jacorder(ctx);
  clearrows(ctx, blk, 1);
  for (int32_t p = 0; blocks != nullptr && ctx->fimlblockcounts != nullptr && p < np; ++p) {
    auto* const* to = blk.acc->fimlblocks != nullptr ? static_cast<double* const*>(blk.acc->fimlblocks[p]) : nullptr;
    for (int64_t j = blk.first; to != nullptr && j < blk.end; ++j) {
      void** sb = ctx->subtasks[j].fimlblocks;
      auto* const* from = sb != nullptr ? static_cast<double* const*>(sb[p]) : nullptr;
      for (int32_t b = 0; from != nullptr && b < ctx->fimlblockcounts[p]; ++b) add(to[b], from[b], g);
    }
  }
}

int64_t fitfimljobs(OmbModel* model, int64_t k) {
  OmbSubTask* sub = ombsubtask(model, k);
  if (sub == nullptr) return 0;
  const bool ok = fitobsscreen(sub) == 0 && sub->solver != nullptr && fitjacfactor(sub) == 0 && fitfimljrows(sub) == 0;
  countobs(model, sub, ok);
  return 0;
}

int64_t fitfimlzobs(OmbModel* model, int64_t k) {
  OmbSubTask* sub = ombsubtask(model, k);
  if (sub == nullptr) return 0;
  const bool ok = fitobsscreen(sub) == 0 && fitfimlscore(sub, sub->weight) == 0;
  countobs(model, sub, ok);
  return 0;
}

void fitfimlouter(OmbThreadCtx* ctx) {
  const Block blk = blockof(ctx);
  FitThreadAcc* acc = blk.acc;
  const FitProblem& fp = ctx->problems[kProbFiml];
  const int32_t n = fp.nparms;
  const int64_t nx = ctx->cpsize / 8;
  if (!outerprep(ctx, blk)) return;
  // The rows of M summed over the block's sub-tasks, all g elements of each.
  fitfimljreduce(ctx);
  for (int64_t j = blk.first; j < blk.end; ++j) clear(ctx->subtasks[j].xpx, nx);
  clear(acc->xpx, nx);

  // ---- cross-products of the adjusted derivatives, then H; the counts and
  //      the objective stay those of the evaluation
  const int64_t used = acc->used, missing = acc->missing;
  const double weight = acc->weighttotal, objective = acc->objective, loglik = acc->loglik;
  // The objective pass already reported every observation whose Jacobian
  // failed: this pass drops them quietly.
  const uint8_t saved = ctx->noprint;
  ctx->noprint = 1;
  fitpass(ctx, 'z', fitfimlzobs);
  ctx->noprint = saved;
  fitfimlouterassemble(ctx);
  acc->used = used;
  acc->missing = missing;
  acc->weighttotal = weight;
  acc->objective = objective;
  acc->loglik = loglik;
  if (ctx->hessstore2 != nullptr && acc->pmat != nullptr)
    std::memcpy(ctx->hessstore2, acc->pmat, sizeof(double) * static_cast<size_t>(borderedsize(n)));
}

// ---------------------------------------------------------------------------
// Set-up of the outer-product tables (from the work-array set-up)
// ---------------------------------------------------------------------------

void fitfimlsetup(OmbThreadCtx* ctx) {
  OmbModel* model = ctx->model;
  const FitProblem& fp = ctx->problems[kProbFiml];
  const int32_t g = jacorder(ctx);
  const int32_t neq = static_cast<int32_t>(fp.resfns.count);
  const int32_t nder = fp.nentries;
  const int64_t nw = std::max<int64_t>(1, ombnblocks(model));
  auto failed = [&] { return ombtesterror(model->runopts) != 0; };

  // ---- 1. sizes: the cross-products also hold the adjusted derivatives'
  //      (order: derivative count), which the FIML row (order g + derivative
  //      count) already bounds
  if (ctx->cpsize < fitpackedbytes(std::max(g, nder))) {
    ombmsg(static_cast<ZvMessages*>(model->msgs), kZvLevelError, kFitMsgNotBuilt,
           "cross-products of the outer-product Hessian");
    ombseterror(model->runopts);
    return;
  }
  for (int64_t w = 0; w < nw; ++w) {
    ctx->accs[w].fimlres1 = static_cast<double*>(fitalloc(ctx, ctx->ressize, kSizeResid));
    ctx->accs[w].fimlres2 = static_cast<double*>(fitalloc(ctx, ctx->ressize, kSizeResid));
  }
  // The sub-task's score vector: the adjusted derivatives, then J^-1 r.
  for (int32_t s = 0; s < ctx->subcount; ++s) {
    OmbSubTask& sub = ctx->subtasks[s];
    if (sub.fimlvec2 == nullptr || ctx->fimlcolbound < nder + g)
      sub.fimlvec2 = static_cast<double*>(fitalloc(ctx, 8 * (int64_t{nder} + g + 1), kSizeVectors));
  }
  if (failed()) return;

  // ---- 2. the triples (equation, derivative index, parameter)
  auto* teq = static_cast<int32_t*>(fitalloc(ctx, 4 * int64_t{nder}, kSizeEntryMaps));
  auto* tidx = static_cast<int32_t*>(fitalloc(ctx, 4 * int64_t{nder}, kSizeEntryMaps));
  auto* tparm = static_cast<int32_t*>(fitalloc(ctx, 4 * int64_t{nder}, kSizeEntryMaps));
  if (failed()) return;
  int32_t a = 0;
  for (int32_t e = 0; e < neq && fp.eqrecs != nullptr; ++e) {
    const FitEqRec& eq = fp.eqrecs[e];
    for (int32_t k = 0; k < eq.nentries && a < nder; ++k, ++a) {
      teq[a] = e;
      tidx[a] = a;
      tparm[a] = eq.entries[k].index;
    }
  }
  ctx->triples[0] = teq;
  ctx->triples[1] = tidx;
  ctx->triples[2] = tparm;
  ctx->ntriples = a;

  // ---- 4. per-parameter solved derivative columns (g doubles per block)
  const auto* const* blocks = reinterpret_cast<FitEqBlock* const*>(ctx->fimlblocks);
  for (int32_t i = 0; blocks != nullptr && ctx->fimlblockcounts != nullptr && i < fp.nparms; ++i) {
    for (int32_t b = 0; b < ctx->fimlblockcounts[i]; ++b) {
      for (int64_t w = 0; w < nw; ++w)
        if (ctx->accs[w].fimlblocks != nullptr && ctx->accs[w].fimlblocks[i] != nullptr)
          static_cast<double**>(ctx->accs[w].fimlblocks[i])[b] =
              static_cast<double*>(fitalloc(ctx, 8 * int64_t{g}, kSizeVectors));
      for (int32_t s = 0; s < ctx->subcount; ++s)
        if (ctx->subtasks[s].fimlblocks != nullptr && ctx->subtasks[s].fimlblocks[i] != nullptr)
          static_cast<double**>(ctx->subtasks[s].fimlblocks[i])[b] =
              static_cast<double*>(fitalloc(ctx, 8 * int64_t{g}, kSizeVectors));
      if (failed()) return;
    }
  }
}

// ---------------------------------------------------------------------------
// Covariance alternatives after convergence
// ---------------------------------------------------------------------------

void fitfimlcovc(OmbThreadCtx* ctx) {
  const Block blk = blockof(ctx);
  FitThreadAcc* acc = blk.acc;
  // The observations' gradients need S^-1 and the cross-products of the
  // estimates: the last evaluation may have been a trial point.
  const uint8_t saved = ctx->noprint;
  ctx->noprint = 1;
  fitfimlobjective(ctx);
  ctx->noprint = saved;
  if (ombtesterror(ctx->model->runopts) != 0) return;
  const int32_t n = ctx->problems[kProbFiml].nparms;
  clear(acc->pmat, borderedsize(n));
  for (int64_t j = blk.first; j < blk.end; ++j) clear(ctx->subtasks[j].pmat, ctx->phsize / 8);
  const bool variances = ctx->problems[kProbVariance].resfns.count != 0;
  ctx->fimlcovbusy = 1;
  fitpass(ctx, variances ? 'P' : 'h', fitaccum);
  ctx->fimlcovbusy = 0;
  // Pass-end reduces the outer products itself only in mode 'h' under the
  // outer-product letter; otherwise they are added here, in sub-task order.
  if (variances || ctx->model->methodopts->fimlhess != 'g')
    for (int64_t j = blk.first; j < blk.end; ++j) add(acc->pmat, ctx->subtasks[j].pmat, packedsize(n));
  fitoptginv(ctx);
}

void fitfimlcovg(OmbThreadCtx* ctx) {
  // The scores need S^-1 of the point whose covariance is wanted: the last
  // evaluation may have been a trial point of the optimizer.
  const uint8_t saved = ctx->noprint;
  ctx->noprint = 1;
  fitfimlobjective(ctx);
  const Block blk = blockof(ctx);
  FitThreadAcc* acc = blk.acc;
  if (ombtesterror(ctx->model->runopts) != 0 || !outerprep(ctx, blk)) {
    ctx->noprint = saved;
    return;
  }
  // ---- the sums behind M over the observations of the point
  clearrows(ctx, blk, 0);
  const int64_t used = acc->used, missing = acc->missing;
  const double weight = acc->weighttotal, objective = acc->objective, loglik = acc->loglik;
  fitpass(ctx, 'j', fitfimljobs);
  acc->refcopy = fitnused(acc);
  acc->used = used;
  acc->missing = missing;
  acc->weighttotal = weight;
  acc->objective = objective;
  acc->loglik = loglik;
  ctx->noprint = saved;

  clear(acc->pmat, borderedsize(ctx->problems[kProbFiml].nparms));
  fitfimlouter(ctx);
  fitoptginv(ctx);
}

void fitfimlcovh(OmbThreadCtx* ctx) {
  const uint8_t saved = ctx->noprint;
  ctx->noprint = 1;
  FitThreadAcc* acc = blockof(ctx).acc;
  clear(acc->pmat, borderedsize(ctx->problems[kProbFiml].nparms));
  // Central differences: the one-sided ones of the iterations, amplified by
  // the inverse, leave errors in the fifth digit of the standard errors.
  fitfimlfdcentral(ctx, fitfimlobjective);
  ctx->noprint = saved;
  fitoptginv(ctx);
}

namespace {
int32_t likobjective(OmbThreadCtx* ctx) {
  fitlikobjective(ctx);
  return 0;
}
}  // namespace

void fitlikcovh(OmbThreadCtx* ctx, int32_t slot) {
  const uint8_t saved = ctx->noprint;
  ctx->noprint = 1;
  FitThreadAcc* acc = blockof(ctx).acc;
  clear(acc->pmat, borderedsize(ctx->problems[slot].nparms));
  // The optimizer's forward differences of the gradient carry its rounding,
  // divided by a step of 1e-12 relative, into the standard errors.
  fitfimlfdcentral(ctx, likobjective, slot);
  ctx->noprint = saved;
  fitoptginv(ctx);
}

}  // namespace omb
