// The marginal likelihood of one subject from analytic derivatives, and its
// gradient in the stage parameters: the value against the closed-form normal
// marginal and against the quadrature that differentiates the residuals
// numerically; the gradient against central differences of the value.
//
// The test model: y_i = exp(eta_i) + e_i (or eta_i itself), e_i ~ N(0, s),
// eta_i = theta_0 + theta_1 x_i + z_i'b, where z_i is (1) or (1, x_i); the
// stage parameters are theta_0, theta_1, s and the packed covariance of b.
// Its derivatives are written out by hand below, in the effect of eta (the
// residual's derivatives in b and in theta_0, theta_1 are those in eta times
// z_i and (1, x_i)).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "rfx/rfx.h"

namespace omb {
namespace {

const double kPi = std::acos(-1.0);

struct Data {
  std::vector<double> x, y;
};
const Data kData{{0.1, 0.4, 0.9, 1.3, 1.7}, {1.9, 2.6, 3.1, 5.2, 6.0}};

class HandModel : public RfxSubjectModel {
 public:
  // theta: theta_0, theta_1, s, then the t covariance parameters (not read
  // here: the covariance enters through Sigma).
  HandModel(const Data& d, int32_t q, bool exponential, std::vector<double> theta)
      : d_(d), q_(q), exp_(exponential), theta_(std::move(theta)) {}
  int32_t nres() const override { return int32_t(d_.x.size()); }
  int32_t nparms() const override { return int32_t(theta_.size()); }
  int32_t eval(const double* b, double* rho, double* kappa) override {
    *kappa = 0.0;
    for (size_t i = 0; i < d_.x.size(); ++i) {
      const double eta = etaof(i, b);
      const double m = exp_ ? std::exp(eta) : eta;
      rho[i] = (d_.y[i] - m) / std::sqrt(s());
      *kappa += 0.5 * std::log(2 * kPi * s());
    }
    return 0;
  }
  int32_t derivs(const double* b, int32_t order, RfxCondDerivs* out) override {
    const int32_t q = q_, n = nparms();
    const size_t qs = size_t(q), ns = size_t(n);
    *out = RfxCondDerivs{};
    out->b.assign(qs, 0.0);
    out->th.assign(ns, 0.0);
    out->bb.assign(qs * qs, 0.0);
    out->bth.assign(qs * ns, 0.0);
    out->bbb.assign(qs * qs * qs, 0.0);
    out->bbth.assign(qs * qs * ns, 0.0);
    const double s = this->s();
    for (size_t i = 0; i < d_.x.size(); ++i) {
      const double eta = etaof(i, b);
      const double m = exp_ ? std::exp(eta) : eta;
      const double r = d_.y[i] - m;
      // c(eta) = 0.5 r^2 / s + 0.5 log(2 pi s) and its eta-derivatives
      const double m1 = exp_ ? m : 1.0, m2 = exp_ ? m : 0.0, m3 = exp_ ? m : 0.0;
      const double c1 = -r * m1 / s;
      const double c2 = (m1 * m1 - r * m2) / s;
      const double c3 = (3 * m1 * m2 - r * m3) / s;
      // derivatives in s
      const double cs = -0.5 * r * r / (s * s) + 0.5 / s, c1s = r * m1 / (s * s), c2s = -(m1 * m1 - r * m2) / (s * s);
      out->value += 0.5 * r * r / s + 0.5 * std::log(2 * kPi * s);
      const double z[2] = {1.0, d_.x[i]};
      const double w[2] = {1.0, d_.x[i]};  // d eta / d theta_0, theta_1
      for (int32_t a = 0; a < q; ++a) {
        out->b[size_t(a)] += c1 * z[a];
        for (int32_t c = 0; c < q; ++c) {
          out->bb[size_t(a * q + c)] += c2 * z[a] * z[c];
          for (int32_t l = 0; l < q; ++l) out->bbb[size_t((a * q + c) * q + l)] += c3 * z[a] * z[c] * z[l];
          for (int32_t j = 0; j < 2; ++j) out->bbth[size_t((a * q + c) * n + j)] += c3 * z[a] * z[c] * w[j];
          out->bbth[size_t((a * q + c) * n + 2)] += c2s * z[a] * z[c];
        }
        for (int32_t j = 0; j < 2; ++j) out->bth[size_t(a * n + j)] += c2 * z[a] * w[j];
        out->bth[size_t(a * n + 2)] += c1s * z[a];
      }
      for (int32_t j = 0; j < 2; ++j) out->th[size_t(j)] += c1 * w[j];
      out->th[2] += cs;
    }
    (void)order;
    return 0;
  }

 private:
  double s() const { return theta_[2]; }
  double etaof(size_t i, const double* b) const {
    double eta = theta_[0] + theta_[1] * d_.x[i] + b[0];
    if (q_ == 2) eta += b[1] * d_.x[i];
    return eta;
  }
  const Data& d_;
  int32_t q_;
  bool exp_;
  std::vector<double> theta_;
};

// Sigma and dSigma/dtheta for stage parameters (theta_0, theta_1, s, Sigma packed).
struct Cov {
  std::vector<double> sigma, dsigma;
};
Cov covof(const std::vector<double>& theta, int32_t q) {
  const size_t t = size_t(q) * size_t(q + 1) / 2;
  Cov c;
  c.sigma.assign(theta.begin() + 3, theta.end());
  c.dsigma.assign(theta.size() * t, 0.0);
  for (size_t k = 0; k < t; ++k) c.dsigma[(3 + k) * t + k] = 1.0;
  return c;
}

double valueat(const std::vector<double>& theta, int32_t q, bool exponential, int32_t m, bool zerocentre) {
  RfxQuadGrid g;
  rfxgridnew(&g, m, q);
  HandModel model(kData, q, exponential, theta);
  const Cov c = covof(theta, q);
  std::vector<double> mu(size_t(q), 0.0);
  double negll = NAN;
  RfxPlacement place;
  place.zerocentre = zerocentre;
  EXPECT_EQ(rfxsubjectgrad(g, c.sigma.data(), c.dsigma.data(), model, place, mu.data(), &negll, nullptr), 0);
  return negll;
}

TEST(RfxGrad, GradientEqualsDifferencesOfTheValue) {
  struct Case {
    const char* name;
    int32_t q;
    bool exponential;
    int32_t m;
    bool zerocentre;
    std::vector<double> theta;
  };
  const Case cases[] = {
      {"linear intercept, 1 node", 1, false, 1, false, {1.1, 2.3, 0.7, 1.9}},
      {"nonlinear intercept, Laplace", 1, true, 1, false, {0.5, 0.6, 0.3, 0.4}},
      {"nonlinear intercept, 7 nodes", 1, true, 7, false, {0.5, 0.6, 0.3, 0.4}},
      {"nonlinear intercept, grid at 0", 1, true, 5, true, {0.5, 0.6, 0.3, 0.4}},
      {"nonlinear intercept and slope, 4 nodes", 2, true, 4, false, {0.5, 0.6, 0.3, 0.3, 0.05, 0.2}},
      {"linear intercept and slope, 3 nodes", 2, false, 3, false, {0.8, 1.2, 0.5, 1.4, -0.3, 0.6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RfxQuadGrid g;
    ASSERT_EQ(rfxgridnew(&g, c.m, c.q), 0);
    HandModel model(kData, c.q, c.exponential, c.theta);
    const Cov cov = covof(c.theta, c.q);
    std::vector<double> mu(size_t(c.q), 0.0), grad(c.theta.size());
    double negll = 0.0;
    RfxPlacement place;
    place.zerocentre = c.zerocentre;
    ASSERT_EQ(rfxsubjectgrad(g, cov.sigma.data(), cov.dsigma.data(), model, place, mu.data(), &negll, grad.data()), 0);
    for (size_t j = 0; j < c.theta.size(); ++j) {
      SCOPED_TRACE(j);
      const double h = 1e-5 * std::fmax(1.0, std::fabs(c.theta[j]));
      std::vector<double> up = c.theta, down = c.theta;
      up[j] += h;
      down[j] -= h;
      const double fd = (valueat(up, c.q, c.exponential, c.m, c.zerocentre) -
                         valueat(down, c.q, c.exponential, c.m, c.zerocentre)) /
                        (2 * h);
      EXPECT_NEAR(grad[j], fd, 1e-6 * std::fmax(1.0, std::fabs(fd)));
    }
  }
}

// The value agrees with the quadrature over numerically differentiated
// residuals, and for the linear model with the normal marginal in closed
// form (-log N(y; X theta, s I + Z Sigma Z')).
TEST(RfxGrad, ValueEqualsTheNumericallyDifferentiatedRuleAndTheNormalMarginal) {
  for (bool exponential : {false, true}) {
    for (int32_t q : {1, 2}) {
      SCOPED_TRACE(std::string(exponential ? "exp " : "linear ") + std::to_string(q));
      const std::vector<double> theta =
          q == 1 ? std::vector<double>{0.5, 0.6, 0.3, 0.4} : std::vector<double>{0.5, 0.6, 0.3, 0.3, 0.05, 0.2};
      for (int32_t m : {1, 5}) {
        RfxQuadGrid g;
        ASSERT_EQ(rfxgridnew(&g, m, q), 0);
        HandModel model(kData, q, exponential, theta);
        const Cov cov = covof(theta, q);
        std::vector<double> mu(size_t(q), 0.0), mu2(size_t(q), 0.0);
        double analytic = 0.0, numeric = 0.0;
        ASSERT_EQ(rfxsubjectgrad(g, cov.sigma.data(), nullptr, model, RfxPlacement{}, mu.data(), &analytic, nullptr), 0);
        ASSERT_EQ(rfxquadsubject(g, cov.sigma.data(), model, RfxPlacement{}, mu2.data(), &numeric), 0);
        EXPECT_NEAR(analytic, numeric, 1e-8 * std::fabs(numeric));
        if (exponential) continue;
        // closed form: V = s I + Z Sigma Z'
        const size_t nobs = kData.x.size();
        std::vector<std::vector<double>> v(nobs, std::vector<double>(nobs));
        std::vector<double> r(nobs);
        for (size_t i = 0; i < nobs; ++i) {
          r[i] = kData.y[i] - theta[0] - theta[1] * kData.x[i];
          for (size_t k = 0; k < nobs; ++k) {
            const double xi = kData.x[i], xk = kData.x[k];
            v[i][k] = q == 1 ? theta[3] : theta[3] + theta[4] * (xi + xk) + theta[5] * xi * xk;
            if (i == k) v[i][k] += theta[2];
          }
        }
        // Cholesky of V, then 0.5 (n log 2 pi + log|V| + r'V^-1 r)
        double logdet = 0.0;
        for (size_t j = 0; j < nobs; ++j) {
          for (size_t k = 0; k < j; ++k) v[j][j] -= v[j][k] * v[j][k];
          v[j][j] = std::sqrt(v[j][j]);
          logdet += 2 * std::log(v[j][j]);
          for (size_t i = j + 1; i < nobs; ++i) {
            for (size_t k = 0; k < j; ++k) v[i][j] -= v[i][k] * v[j][k];
            v[i][j] /= v[j][j];
          }
        }
        double qf = 0.0;
        for (size_t i = 0; i < nobs; ++i) {
          for (size_t k = 0; k < i; ++k) r[i] -= v[i][k] * r[k];
          r[i] /= v[i][i];
          qf += r[i] * r[i];
        }
        const double exact = 0.5 * (double(nobs) * std::log(2 * kPi) + logdet + qf);
        EXPECT_NEAR(analytic, exact, 1e-9 * std::fabs(exact));
      }
    }
  }
}

// A random intercept near 7 with the mode search starting at 0 (an
// exponential mean): there the inner Hessian is not positive definite and
// the Newton step would go past the exponential's range.  The shifted,
// halved steps reach the mode: the value is the trapezoid rule's about the
// mode found by bisection on the inner objective's analytic derivative.
TEST(RfxGrad, ModeFarFromTheStartIsFoundBySafeguardedSteps) {
  const Data d{{0.1, 0.4, 0.9, 1.3}, {}};
  const std::vector<double> theta = {0.5, 0.6, 100.0, 64.0};
  Data far = d;
  for (size_t j = 0; j < d.x.size(); ++j)
    far.y.push_back(std::exp(theta[0] + theta[1] * d.x[j] + 7.0) + (j % 2 == 0 ? 9.0 : -7.0));
  const double s = theta[2], tau2 = theta[3];
  auto mean = [&](size_t j, double u) { return std::exp(theta[0] + theta[1] * far.x[j] + u); };
  auto slope = [&](double u) {
    double v = u / tau2;
    for (size_t j = 0; j < far.x.size(); ++j) v -= (far.y[j] - mean(j, u)) * mean(j, u) / s;
    return v;
  };
  double lo = 0.0, hi = 20.0;
  for (int i = 0; i < 200; ++i) (slope(0.5 * (lo + hi)) < 0 ? lo : hi) = 0.5 * (lo + hi);
  const double mode = 0.5 * (lo + hi);
  double curv = 1.0 / tau2;
  for (size_t j = 0; j < far.x.size(); ++j) curv += (2 * mean(j, mode) - far.y[j]) * mean(j, mode) / s;
  const double width = 12 / std::sqrt(curv);
  const int steps = 20000;
  std::vector<double> logf(size_t(steps) + 1);
  double top = -INFINITY;
  for (int i = 0; i <= steps; ++i) {
    const double u = mode - width + 2 * width * i / steps;
    double l = -0.5 * u * u / tau2 - 0.5 * std::log(2 * kPi * tau2);
    for (size_t j = 0; j < far.x.size(); ++j) {
      const double e = far.y[j] - mean(j, u);
      l += -0.5 * e * e / s - 0.5 * std::log(2 * kPi * s);
    }
    logf[size_t(i)] = l;
    top = std::fmax(top, l);
  }
  double sum = 0.0;
  for (int i = 0; i <= steps; ++i) sum += (i == 0 || i == steps ? 0.5 : 1.0) * std::exp(logf[size_t(i)] - top);
  const double exact = -(top + std::log(sum * 2 * width / steps));

  RfxQuadGrid g;
  ASSERT_EQ(rfxgridnew(&g, 20, 1), 0);
  HandModel model(far, 1, true, theta);
  const Cov c = covof(theta, 1);
  double mu = 0.0, negll = NAN;
  ASSERT_EQ(rfxsubjectgrad(g, c.sigma.data(), c.dsigma.data(), model, RfxPlacement{}, &mu, &negll, nullptr), 0);
  EXPECT_NEAR(mu, mode, 1e-7);
  EXPECT_NEAR(negll, exact, 1e-8 * std::fabs(exact));
}

TEST(RfxGrad, ZeroElement) { EXPECT_EQ(rfxzero(), 0.0); }

}  // namespace
}  // namespace omb
