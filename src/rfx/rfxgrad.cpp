// One subject's marginal likelihood by adaptive Gauss-Hermite quadrature
// from the analytic derivatives of its conditional likelihood, with the
// gradient in the stage parameters.
//
// With f(b) = C(b, theta) + 0.5 b' Sigma^-1 b the inner problem, mu its mode,
// H the Hessian of f there and L L' = 2 H^-1, the rule's value is
//   q log sqrt(2 pi) + log|S| - log|L| - log sum_k exp(l_k),
//   l_k = log w_k + z_k'z_k - f(b_k),  b_k = mu + L z_k,
// S S' = Sigma.  Its derivative in theta_j follows every dependence:
//   d log|S|   = 0.5 tr(Sigma^-1 D_j),          D_j = dSigma/dtheta_j
//   d log|L|   = -0.5 tr(H^-1 dH_j),
//   dmu_j      = -H^-1 d(grad_b f)/dtheta_j    (implicit function at the mode)
//   dH_j       = C_bbth_j - P_j + sum_l C_bbb_l dmu_jl,   P_j = Sigma^-1 D_j Sigma^-1
//   dL_j       = L Phi(L^-1 X L^-T),  X = -2 H^-1 dH_j H^-1 = d(L L'),
//                Phi the lower triangle with its diagonal halved
//   dl_k       = -(C_th_j(b_k) - 0.5 b_k'P_j b_k + grad_b f(b_k)'(dmu_j + dL_j z_k)).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "rfx/rfx.h"
#include "rfx/rfxla.h"

namespace omb {

namespace {

constexpr double kLogSqrt2Pi = 0.9189385332046728;

using rfxla::cholinverse;
using rfxla::cholpacked;
using rfxla::cholsolve;
using rfxla::pidx;
using rfxla::quadform;

// Full q x q (row-major) of a packed symmetric matrix.
std::vector<double> unpacked(const double* a, int32_t q) {
  std::vector<double> f(size_t(q) * size_t(q));
  for (int32_t i = 0; i < q; ++i)
    for (int32_t j = 0; j < q; ++j) f[size_t(i * q + j)] = a[pidx(i, j)];
  return f;
}

// C = A B, all q x q row-major.
void matmul(const double* a, const double* b, int32_t q, double* c) {
  for (int32_t i = 0; i < q; ++i)
    for (int32_t j = 0; j < q; ++j) {
      double s = 0.0;
      for (int32_t k = 0; k < q; ++k) s += a[i * q + k] * b[k * q + j];
      c[i * q + j] = s;
    }
}

// The inner objective f at b to the given order of C's derivatives; the
// prior's parts are added by the caller where it needs them.
struct Inner {
  RfxSubjectModel& model;
  const double* sigmainv;  // packed
  int32_t q;
  RfxCondDerivs d;
  // The last successful evaluation: its point, order and value.  Asked
  // again at the same point for no more derivatives, it is not repeated
  // (the accepted trial point of a Newton step is the next step's start).
  std::vector<double> lastb;
  int32_t lastorder = -1;
  double lastf = 0.0;

  int32_t at(const double* b, int32_t order, double* f) {
    if (order <= lastorder && std::equal(lastb.begin(), lastb.end(), b)) {
      *f = lastf;
      return 0;
    }
    lastorder = -1;
    if (int32_t s = model.derivs(b, order, &d); s != 0) return s;
    *f = d.value + 0.5 * quadform(sigmainv, q, b);
    if (!std::isfinite(*f)) return kRfxMissing;
    lastb.assign(b, b + q);
    lastorder = order;
    lastf = *f;
    return 0;
  }
  // grad_b f and the packed Hessian of f from the last evaluation at b.
  void gradhess(const double* b, double* grad, double* hess) const {
    for (int32_t a = 0; a < q; ++a) {
      double g = d.b[size_t(a)];
      for (int32_t c = 0; c < q; ++c) g += sigmainv[pidx(a, c)] * b[c];
      grad[a] = g;
      if (hess != nullptr)
        for (int32_t c = 0; c <= a; ++c) hess[pidx(a, c)] = d.bb[size_t(a * q + c)] + sigmainv[pidx(a, c)];
    }
  }
};

// The Cholesky factor of H, shifted towards the identity where H is not
// positive definite away from the mode (a Newton step must go downhill).
int32_t shiftedfactor(const std::vector<double>& hess, int32_t q, std::vector<double>* hfac) {
  if (cholpacked(hess.data(), q, hfac) == 0) return 0;
  double size = 0.0;
  for (int32_t a = 0; a < q; ++a) size = std::fmax(size, std::fabs(hess[pidx(a, a)]));
  double tau = 1e-3 * std::fmax(1.0, size);
  std::vector<double> shifted(hess);
  for (int32_t tries = 0; tries < 60; ++tries, tau *= 4.0) {
    for (int32_t a = 0; a < q; ++a) shifted[pidx(a, a)] = hess[pidx(a, a)] + tau;
    if (cholpacked(shifted.data(), q, hfac) == 0) return 0;
  }
  return kRfxNotPd;
}

// The inner problem with the model's analytic derivatives, as a mode
// search sees it.
class AnalyticInner : public RfxInnerProblem {
 public:
  explicit AnalyticInner(Inner& inner) : inner_(inner) {}
  int32_t q() const override { return inner_.q; }
  int32_t evaluate(const double* b, double* f, double* grad, double* hess) override {
    if (int32_t s = inner_.at(b, 2, f); s != 0) return s;
    inner_.gradhess(b, grad, hess);
    return 0;
  }

 private:
  Inner& inner_;
};

}  // namespace

double rfxzero() { return 0.0; }

int32_t rfxsubjectgrad(const RfxQuadGrid& grid, const double* sigma, const double* dsigma, RfxSubjectModel& model,
                       const RfxPlacement& place, double* mu, double* negll, double* grad) {
  const int32_t q = grid.q;
  const int32_t n = model.nparms();
  const size_t t = size_t(q) * size_t(q + 1) / 2;
  const size_t qq = size_t(q) * size_t(q);
  if (n < 0 || place.gaussnewton) return kRfxMissing;
  const bool wantgrad = grad != nullptr;

  // ---- a covariance of 0 (the bound of a variance): the effects are 0, the
  // subject's term is C(0), and its derivative into the admissible side
  // follows from -log E exp(-C(b)), b ~ N(0, Sigma), to first order in
  // Sigma: C(0) + 0.5 tr(Sigma (C_bb - C_b C_b')) at b = 0.
  if (std::all_of(sigma, sigma + t, [](double v) { return v == 0.0; })) {
    RfxCondDerivs d;
    std::vector<double> zero(static_cast<size_t>(q), 0.0);
    if (int32_t s = model.derivs(zero.data(), wantgrad ? 2 : 0, &d); s != 0) return s;
    if (!std::isfinite(d.value)) return kRfxMissing;
    for (int32_t a = 0; a < q; ++a) mu[a] = 0.0;
    *negll = d.value;
    for (int32_t j = 0; wantgrad && j < n; ++j) {
      double v = d.th[size_t(j)];
      for (int32_t a = 0; dsigma != nullptr && a < q; ++a)
        for (int32_t c = 0; c < q; ++c)
          v += 0.5 * dsigma[size_t(j) * t + pidx(a, c)] * (d.bb[size_t(a * q + c)] - d.b[size_t(a)] * d.b[size_t(c)]);
      grad[j] = v;
    }
    return 0;
  }

  // ---- the covariance: its factor S (log|S|), inverse and P_j
  std::vector<double> sfac;
  if (int32_t s = cholpacked(sigma, q, &sfac); s != 0) return s;
  std::vector<double> sigmainv(t);
  cholinverse(sfac, q, sigmainv.data());
  double logdets = 0.0;
  for (int32_t i = 0; i < q; ++i) logdets += std::log(sfac[size_t(i * q + i)]);
  const std::vector<double> sinvfull = unpacked(sigmainv.data(), q);
  // P_j = Sigma^-1 D_j Sigma^-1 and tr(Sigma^-1 D_j), j < n
  std::vector<double> pmat, trsd;
  if (wantgrad) {
    pmat.assign(size_t(n) * qq, 0.0);
    trsd.assign(size_t(n), 0.0);
    std::vector<double> work(qq);
    for (int32_t j = 0; dsigma != nullptr && j < n; ++j) {
      const std::vector<double> dj = unpacked(dsigma + size_t(j) * t, q);
      matmul(sinvfull.data(), dj.data(), q, work.data());
      for (int32_t a = 0; a < q; ++a) trsd[size_t(j)] += work[size_t(a * q + a)];
      matmul(work.data(), sinvfull.data(), q, pmat.data() + size_t(j) * qq);
    }
  }

  Inner inner{model, sigmainv.data(), q, {}, {}};
  std::vector<double> g(static_cast<size_t>(q)), hess(t), step(static_cast<size_t>(q)), trial(static_cast<size_t>(q));
  std::vector<double> hfac;
  double f = 0.0;
  bool atmode = false;  // the last evaluation was at the mode, to the order needed

  // ---- the mode: Newton steps, halved while they do not lower f
  if (place.zerocentre) {
    for (int32_t a = 0; a < q; ++a) mu[a] = 0.0;
  } else if (place.search != nullptr) {
    AnalyticInner view(inner);
    if (int32_t s = place.search->search(view, mu); s != 0) return s;
  } else {
    // Every Newton evaluation takes the derivatives the mode needs: the
    // last one, where the step is negligible and mu does not move, is then
    // the evaluation at the mode.
    for (int32_t iter = 0;; ++iter) {
      if (iter >= kRfxNewtonMaxSteps) return kRfxNewtonLimit;
      if (int32_t s = inner.at(mu, wantgrad ? 3 : 2, &f); s != 0) return s;
      inner.gradhess(mu, g.data(), hess.data());
      if (int32_t s = shiftedfactor(hess, q, &hfac); s != 0) return s;
      const int32_t moved = rfxla::newtonmove(
          hfac, g, f, [&](const double* b, double* fb) { return inner.at(b, wantgrad ? 3 : 2, fb); }, mu, &step,
          &trial);
      if (moved == kRfxNewtonNan) return moved;
      if (moved == 1) {
        atmode = true;
        break;
      }
    }
  }

  // ---- H at the mode (with the third derivatives for the gradient)
  if (!atmode) {
    if (int32_t s = inner.at(mu, wantgrad ? 3 : 2, &f); s != 0) return s;
    inner.gradhess(mu, g.data(), hess.data());
  }
  if (int32_t s = cholpacked(hess.data(), q, &hfac); s != 0) return s;
  std::vector<double> hinv(t);
  cholinverse(hfac, q, hinv.data());
  std::vector<double> twom(t);
  for (size_t e = 0; e < t; ++e) twom[e] = 2.0 * hinv[e];
  std::vector<double> lfac;
  if (int32_t s = cholpacked(twom.data(), q, &lfac); s != 0) return s;
  double logdetl = 0.0;
  for (int32_t i = 0; i < q; ++i) logdetl += std::log(lfac[size_t(i * q + i)]);

  // ---- how the mode and the grid's shape move with theta
  std::vector<double> dmu, dl, dlogdetl;
  if (wantgrad) {
    const RfxCondDerivs& d = inner.d;
    const std::vector<double> hinvfull = unpacked(hinv.data(), q);
    dmu.assign(size_t(n) * size_t(q), 0.0);
    dl.assign(size_t(n) * qq, 0.0);
    dlogdetl.assign(size_t(n), 0.0);
    std::vector<double> dh(qq), x(qq), y(qq), work(qq), linv(qq, 0.0);
    // L^-1 by columns (lower triangular)
    for (int32_t c = 0; c < q; ++c)
      for (int32_t i = c; i < q; ++i) {
        double s = i == c ? 1.0 : 0.0;
        for (int32_t k = c; k < i; ++k) s -= lfac[size_t(i * q + k)] * linv[size_t(k * q + c)];
        linv[size_t(i * q + c)] = s / lfac[size_t(i * q + i)];
      }
    for (int32_t j = 0; j < n; ++j) {
      const double* pj = pmat.data() + size_t(j) * qq;
      double* dmuj = dmu.data() + size_t(j) * size_t(q);
      if (!place.zerocentre) {
        for (int32_t a = 0; a < q; ++a) {
          double v = d.bth[size_t(a) * size_t(n) + size_t(j)];
          for (int32_t c = 0; c < q; ++c) v -= pj[a * q + c] * mu[c];
          dmuj[a] = v;
        }
        cholsolve(hfac, q, dmuj);
        for (int32_t a = 0; a < q; ++a) dmuj[a] = -dmuj[a];
      }
      for (int32_t a = 0; a < q; ++a)
        for (int32_t c = 0; c < q; ++c) {
          double v = d.bbth[(size_t(a) * size_t(q) + size_t(c)) * size_t(n) + size_t(j)] - pj[a * q + c];
          for (int32_t l = 0; l < q; ++l) v += d.bbb[(size_t(a) * size_t(q) + size_t(c)) * size_t(q) + size_t(l)] * dmuj[l];
          dh[size_t(a * q + c)] = v;
        }
      double tr = 0.0;
      for (int32_t a = 0; a < q; ++a)
        for (int32_t c = 0; c < q; ++c) tr += hinvfull[size_t(a * q + c)] * dh[size_t(c * q + a)];
      dlogdetl[size_t(j)] = -0.5 * tr;
      // X = -2 H^-1 dH H^-1, then Y = L^-1 X L^-T
      matmul(hinvfull.data(), dh.data(), q, work.data());
      matmul(work.data(), hinvfull.data(), q, x.data());
      for (double& v : x) v *= -2.0;
      matmul(linv.data(), x.data(), q, work.data());
      for (int32_t a = 0; a < q; ++a)
        for (int32_t c = 0; c < q; ++c) {
          double s = 0.0;
          for (int32_t k = 0; k < q; ++k) s += work[size_t(a * q + k)] * linv[size_t(c * q + k)];
          y[size_t(a * q + c)] = s;
        }
      // dL = L Phi(Y)
      double* dlj = dl.data() + size_t(j) * qq;
      for (int32_t a = 0; a < q; ++a)
        for (int32_t c = 0; c <= a; ++c) {
          double s = 0.0;
          for (int32_t k = c; k <= a; ++k) s += lfac[size_t(a * q + k)] * (k == c ? 0.5 : 1.0) * y[size_t(k * q + c)];
          dlj[a * q + c] = s;
        }
    }
  }

  // ---- the point integrands and their derivatives in theta
  const int32_t npts = rfxnpoints(&grid);
  std::vector<double> ell(static_cast<size_t>(npts)), z(static_cast<size_t>(q)), b(static_cast<size_t>(q));
  std::vector<double> pointgrad(wantgrad ? size_t(npts) * size_t(n) : 0), vb(static_cast<size_t>(q)),
      db(static_cast<size_t>(q));
  // A point at the mode itself (the centre node of an odd rule) takes the
  // values of the evaluation there instead of walking the subject again.
  const double fmode = f;
  const std::vector<double> gmode(g), thmode(wantgrad ? inner.d.th : std::vector<double>());
  double ellmax = -DBL_MAX;
  for (int32_t k = 0; k < npts; ++k) {
    double zz = 0.0;
    const double logw = rfxla::placepoint(grid, k, mu, lfac, z.data(), b.data(), &zz);
    if (logw == -DBL_MAX) {
      ell[size_t(k)] = -DBL_MAX;
      continue;
    }
    const bool centre = std::equal(b.begin(), b.end(), mu);
    double fk = fmode;
    if (!centre)
      if (int32_t s = inner.at(b.data(), wantgrad ? 1 : 0, &fk); s != 0) return s;
    const double v = logw + zz - fk;
    ell[size_t(k)] = v;
    if (v > ellmax) ellmax = v;
    if (!wantgrad) continue;
    if (centre) vb = gmode;
    else inner.gradhess(b.data(), vb.data(), nullptr);
    const std::vector<double>& th = centre ? thmode : inner.d.th;
    for (int32_t j = 0; j < n; ++j) {
      const double* pj = pmat.data() + size_t(j) * qq;
      const double* dlj = dl.data() + size_t(j) * qq;
      double dfdth = th[size_t(j)], slope = 0.0;
      for (int32_t a = 0; a < q; ++a) {
        double pb = 0.0, dba = dmu[size_t(j) * size_t(q) + size_t(a)];
        for (int32_t c = 0; c < q; ++c) pb += pj[a * q + c] * b[size_t(c)];
        for (int32_t c = 0; c <= a; ++c) dba += dlj[a * q + c] * z[size_t(c)];
        dfdth -= 0.5 * b[size_t(a)] * pb;
        slope += vb[size_t(a)] * dba;
      }
      pointgrad[size_t(k) * size_t(n) + size_t(j)] = -(dfdth + slope);
    }
  }
  if (ellmax == -DBL_MAX) return kRfxNoMass;

  // ---- log-sum-exp about the largest integrand, and the weighted mean of
  // the points' derivatives
  double sum = 0.0;
  std::vector<double> mean(wantgrad ? size_t(n) : 0, 0.0);
  for (int32_t k = 0; k < npts; ++k) {
    if (ell[size_t(k)] == -DBL_MAX) continue;
    const double e = std::exp(ell[size_t(k)] - ellmax);
    sum += e;
    for (int32_t j = 0; wantgrad && j < n; ++j) mean[size_t(j)] += e * pointgrad[size_t(k) * size_t(n) + size_t(j)];
  }
  *negll = q * kLogSqrt2Pi + logdets - logdetl - (ellmax + std::log(sum));
  for (int32_t j = 0; wantgrad && j < n; ++j)
    grad[j] = 0.5 * trsd[size_t(j)] - dlogdetl[size_t(j)] - mean[size_t(j)] / sum;
  return 0;
}

}  // namespace omb
