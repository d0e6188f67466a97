// One subject's marginal likelihood by adaptive Gauss-Hermite quadrature:
// the mode of the subject's inner problem by safeguarded Newton steps, the
// grid shaped by the inverse inner Hessian there, and the log-sum-exp of the
// point integrands taken about their largest value, so that subjects with
// many observations (whose point log-likelihoods spread over hundreds of
// units) neither overflow nor fail.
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

// The sum of a difference quotient's terms, 0 when it is within the
// rounding of its terms: a residual linear in the random effects then gets
// exactly no second-order term, so that its likelihood (the Laplace one
// above all) does not carry rounding noise into the objective's differences.
double curvature(double a, double b, double c, double d) {
  const double sum = a + b + c + d;
  const double size = std::fabs(a) + std::fabs(b) + std::fabs(c) + std::fabs(d);
  return std::fabs(sum) <= 64.0 * 2.220446049250313e-16 * size ? 0.0 : sum;
}

// The inner problem of one subject: f(b) = 0.5 rho'rho + kappa + 0.5 b' Sigma^-1 b.
struct Inner {
  RfxSubjectModel& model;
  const double* sigmainv;
  int32_t q;
  int32_t n;
  // The step of the differences of the residuals in the random effects,
  // relative to max(1, |b|): first derivatives by fourth-order central
  // differences, second by second differences.
  double diffstep;
  std::vector<double> rho, rhop, rhom, bb;

  Inner(RfxSubjectModel& m, const double* si, int32_t q_, double step)
      : model(m), sigmainv(si), q(q_), n(m.nres()), diffstep(step) {
    rho.resize(size_t(n));
    rhop.resize(size_t(n));
    rhom.resize(size_t(n));
    bb.resize(size_t(q));
  }

  int32_t value(const double* b, double* f, double* rhoout, double* kappa) {
    const int32_t s = model.eval(b, rhoout, kappa);
    if (s != 0) return s;
    double ss = 0.0;
    for (int32_t i = 0; i < n; ++i) ss += rhoout[i] * rhoout[i];
    *f = 0.5 * ss + *kappa + 0.5 * quadform(sigmainv, q, b);
    return std::isfinite(*f) ? 0 : kRfxMissing;
  }

  // Gradient and packed Hessian of f at b (value and residuals too).
  int32_t derivs(const double* b, bool gaussnewton, double* f, double* grad, double* hess) {
    double kappa = 0.0;
    if (int32_t s = value(b, f, rho.data(), &kappa); s != 0) return s;
    std::vector<double> jac(static_cast<size_t>(n) * static_cast<size_t>(q)), dkappa(static_cast<size_t>(q));
    // Fourth-order central differences: truncation O(h^4) with a step large
    // enough that rounding stays near 1e-13 of the residuals.
    std::vector<double> r2m(static_cast<size_t>(n)), r2p(static_cast<size_t>(n));
    for (int32_t a = 0; a < q; ++a) {
      const double h = diffstep * std::fmax(1.0, std::fabs(b[a]));
      double kp = 0.0, km = 0.0, k2p = 0.0, k2m = 0.0;
      const double offs[4] = {h, -h, 2.0 * h, -2.0 * h};
      std::vector<double>* outs[4] = {&rhop, &rhom, &r2p, &r2m};
      double* ks[4] = {&kp, &km, &k2p, &k2m};
      for (int32_t v = 0; v < 4; ++v) {
        bb.assign(b, b + q);
        bb[size_t(a)] = b[a] + offs[v];
        if (int32_t s = model.eval(bb.data(), outs[v]->data(), ks[v]); s != 0) return s;
      }
      for (int32_t i = 0; i < n; ++i)
        jac[size_t(i) * size_t(q) + size_t(a)] =
            (8.0 * (rhop[size_t(i)] - rhom[size_t(i)]) - (r2p[size_t(i)] - r2m[size_t(i)])) / (12.0 * h);
      dkappa[size_t(a)] = (8.0 * (kp - km) - (k2p - k2m)) / (12.0 * h);
    }
    for (int32_t a = 0; a < q; ++a) {
      double g = dkappa[size_t(a)];
      for (int32_t i = 0; i < n; ++i) g += jac[size_t(i) * size_t(q) + size_t(a)] * rho[size_t(i)];
      for (int32_t c = 0; c < q; ++c) g += sigmainv[pidx(a, c)] * b[c];
      grad[a] = g;
      for (int32_t c = 0; c <= a; ++c) {
        double v = sigmainv[pidx(a, c)];
        for (int32_t i = 0; i < n; ++i)
          v += jac[size_t(i) * size_t(q) + size_t(a)] * jac[size_t(i) * size_t(q) + size_t(c)];
        hess[pidx(a, c)] = v;
      }
    }
    if (gaussnewton) return 0;
    // ---- second-order terms: sum of rho_i times the second derivatives of
    // rho_i (second differences), and the curvature of kappa
    std::vector<double> r2(static_cast<size_t>(n)), r3(static_cast<size_t>(n)), r4(static_cast<size_t>(n));
    for (int32_t a = 0; a < q; ++a) {
      for (int32_t c = 0; c <= a; ++c) {
        const double ha = diffstep * std::fmax(1.0, std::fabs(b[a]));
        const double hc = diffstep * std::fmax(1.0, std::fabs(b[c]));
        double k1 = 0.0, k2 = 0.0, k3 = 0.0, k4 = 0.0, second = 0.0;
        if (a == c) {
          bb.assign(b, b + q);
          bb[size_t(a)] = b[a] + ha;
          if (int32_t s = model.eval(bb.data(), rhop.data(), &k1); s != 0) return s;
          bb[size_t(a)] = b[a] - ha;
          if (int32_t s = model.eval(bb.data(), rhom.data(), &k2); s != 0) return s;
          for (int32_t i = 0; i < n; ++i)
            second += rho[size_t(i)] * curvature(rhop[size_t(i)], -2.0 * rho[size_t(i)], rhom[size_t(i)], 0.0) / (ha * ha);
          second += curvature(k1, -2.0 * kappa, k2, 0.0) / (ha * ha);
        } else {
          const double sa[4] = {1, 1, -1, -1}, sc[4] = {1, -1, 1, -1};
          std::vector<double>* out[4] = {&rhop, &r2, &r3, &r4};
          double* ks[4] = {&k1, &k2, &k3, &k4};
          for (int32_t v = 0; v < 4; ++v) {
            bb.assign(b, b + q);
            bb[size_t(a)] = b[a] + sa[v] * ha;
            bb[size_t(c)] = b[c] + sc[v] * hc;
            if (int32_t s = model.eval(bb.data(), out[v]->data(), ks[v]); s != 0) return s;
          }
          for (int32_t i = 0; i < n; ++i)
            second += rho[size_t(i)] * curvature(rhop[size_t(i)], -r2[size_t(i)], -r3[size_t(i)], r4[size_t(i)]) /
                      (4.0 * ha * hc);
          second += curvature(k1, -k2, -k3, k4) / (4.0 * ha * hc);
        }
        hess[pidx(a, c)] += second;
      }
    }
    return 0;
  }
};

// The inner problem with differenced derivatives, as a mode search sees it.
class DifferencedInner : public RfxInnerProblem {
 public:
  DifferencedInner(Inner& inner, bool gaussnewton) : inner_(inner), gaussnewton_(gaussnewton) {}
  int32_t q() const override { return inner_.q; }
  int32_t evaluate(const double* b, double* f, double* grad, double* hess) override {
    return inner_.derivs(b, gaussnewton_, f, grad, hess);
  }

 private:
  Inner& inner_;
  bool gaussnewton_;
};

}  // namespace

int32_t rfxquadsubject(const RfxQuadGrid& grid, const double* sigma, RfxSubjectModel& model,
                       const RfxPlacement& place, double* mu, double* negll) {
  const int32_t q = grid.q;
  const size_t t = size_t(q) * size_t(q + 1) / 2;

  // ---- a covariance of 0 (the bound of a variance): the effects are 0 and
  // the subject's term is its conditional one there
  if (std::all_of(sigma, sigma + t, [](double v) { return v == 0.0; })) {
    std::vector<double> zero(static_cast<size_t>(q), 0.0), rho(static_cast<size_t>(model.nres()));
    double kappa = 0.0;
    if (int32_t s = model.eval(zero.data(), rho.data(), &kappa); s != 0) return s;
    double ss = 0.0;
    for (double r : rho) ss += r * r;
    for (int32_t a = 0; a < q; ++a) mu[a] = 0.0;
    *negll = 0.5 * ss + kappa;
    return std::isfinite(*negll) ? 0 : kRfxMissing;
  }

  // ---- the covariance: its factor S (log|S|) and inverse
  std::vector<double> sfac;
  if (int32_t s = cholpacked(sigma, q, &sfac); s != 0) return s;
  std::vector<double> sigmainv(t);
  cholinverse(sfac, q, sigmainv.data());
  double logdets = 0.0;
  for (int32_t i = 0; i < q; ++i) logdets += std::log(sfac[size_t(i * q + i)]);

  Inner inner(model, sigmainv.data(), q, place.diffstep);
  std::vector<double> grad(static_cast<size_t>(q)), hess(t), step(static_cast<size_t>(q)), trial(static_cast<size_t>(q)), rho(size_t(inner.n));
  std::vector<double> hfac;
  double f = 0.0;

  // ---- the mode: Newton steps with the full Hessian (the Gauss-Newton one
  // where the full one is not positive definite), halved while they do not
  // lower the inner objective
  if (place.zerocentre) {
    for (int32_t j = 0; j < q; ++j) mu[j] = 0.0;
    if (int32_t s = inner.derivs(mu, place.gaussnewton, &f, grad.data(), hess.data()); s != 0) return s;
    if (cholpacked(hess.data(), q, &hfac) != 0) {
      if (int32_t s = inner.derivs(mu, true, &f, grad.data(), hess.data()); s != 0) return s;
      if (int32_t s = cholpacked(hess.data(), q, &hfac); s != 0) return s;
    }
  } else if (place.search != nullptr) {
    DifferencedInner view(inner, place.gaussnewton);
    if (int32_t s = place.search->search(view, mu); s != 0) return s;
    if (int32_t s = inner.derivs(mu, place.gaussnewton, &f, grad.data(), hess.data()); s != 0) return s;
    if (cholpacked(hess.data(), q, &hfac) != 0) {
      if (int32_t s = inner.derivs(mu, true, &f, grad.data(), hess.data()); s != 0) return s;
      if (int32_t s = cholpacked(hess.data(), q, &hfac); s != 0) return s;
    }
  } else {
    for (int32_t iter = 0;; ++iter) {
      if (iter >= kRfxNewtonMaxSteps) return kRfxNewtonLimit;
      if (int32_t s = inner.derivs(mu, place.gaussnewton, &f, grad.data(), hess.data()); s != 0) return s;
      if (cholpacked(hess.data(), q, &hfac) != 0) {
        if (int32_t s = inner.derivs(mu, true, &f, grad.data(), hess.data()); s != 0) return s;
        if (int32_t s = cholpacked(hess.data(), q, &hfac); s != 0) return s;
      }
      const int32_t moved = rfxla::newtonmove(
          hfac, grad, f,
          [&](const double* b, double* fb) {
            double kt = 0.0;
            return inner.value(b, fb, rho.data(), &kt);
          },
          mu, &step, &trial);
      if (moved == kRfxNewtonNan) return moved;
      // A descent direction (H is positive definite) whose accepted length
      // no longer moves mu: with place.settlestill mu is the mode to the
      // resolution of f, whose noise is all the gradient holds.
      if (moved == 1 || (moved == 2 && place.settlestill)) break;
    }
    // H at the mode itself (the loop's last evaluation is there already when
    // the step was below the tolerance)
  }

  // ---- the grid's shape: L L' = 2 H^-1
  std::vector<double> twom(t);
  cholinverse(hfac, q, twom.data());
  for (double& v : twom) v *= 2.0;
  std::vector<double> lfac;
  if (int32_t s = cholpacked(twom.data(), q, &lfac); s != 0) return s;
  double logdetl = 0.0;
  for (int32_t i = 0; i < q; ++i) logdetl += std::log(lfac[size_t(i * q + i)]);

  // ---- the point integrands: log w_k + z'z - (conditional neg. log-lik.) - 0.5 b' Sigma^-1 b
  const int32_t npts = rfxnpoints(&grid);
  std::vector<double> ell(static_cast<size_t>(npts)), z(static_cast<size_t>(q)), b(static_cast<size_t>(q));
  double ellmax = -DBL_MAX;
  for (int32_t k = 0; k < npts; ++k) {
    double zz = 0.0;
    const double logw = rfxla::placepoint(grid, k, mu, lfac, z.data(), b.data(), &zz);
    if (logw == -DBL_MAX) {
      ell[size_t(k)] = -DBL_MAX;
      continue;
    }
    double fk = 0.0, kk = 0.0;
    if (int32_t s = inner.value(b.data(), &fk, rho.data(), &kk); s != 0) return s;
    const double v = logw + zz - fk;
    ell[size_t(k)] = v;
    if (v > ellmax) ellmax = v;
  }
  if (ellmax == -DBL_MAX) return kRfxNoMass;
  double sum = 0.0;
  for (int32_t k = 0; k < npts; ++k)
    if (ell[size_t(k)] != -DBL_MAX) sum += std::exp(ell[size_t(k)] - ellmax);
  *negll = q * kLogSqrt2Pi + logdets - logdetl - (ellmax + std::log(sum));
  return 0;
}

}  // namespace omb
