// One subject's marginal likelihood against independent computations: the
// closed-form multivariate normal marginal of a linear model with normal
// random effects (dense covariance Z Sigma Z' + s2 I, Cholesky in the test),
// and a brute-force trapezoid integral over the random intercept of a
// nonlinear model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "rfx/rfx.h"

namespace omb {
namespace {

const double kSubjectPi = std::acos(-1.0);

// Conditional model given by a function of the random effects: residual j is
// (y_j - mean_j(b)) / sqrt(s2).
class FnModel : public RfxSubjectModel {
 public:
  FnModel(std::vector<double> y, double s2, std::function<double(int, const double*)> mean)
      : y_(std::move(y)), s2_(s2), mean_(std::move(mean)) {}
  int32_t nres() const override { return int32_t(y_.size()); }
  int32_t eval(const double* b, double* rho, double* kappa) override {
    ++calls;
    for (size_t j = 0; j < y_.size(); ++j) rho[j] = (y_[j] - mean_(int(j), b)) / std::sqrt(s2_);
    *kappa = double(y_.size()) * 0.5 * std::log(2 * kSubjectPi * s2_);
    return 0;
  }
  int calls = 0;

 private:
  std::vector<double> y_;
  double s2_;
  std::function<double(int, const double*)> mean_;
};

// -log N(y; mean, V) by a plain Cholesky of V.
double mvnnegloglik(const std::vector<double>& r, std::vector<std::vector<double>> v) {
  const size_t n = r.size();
  double logdet = 0.0;
  for (size_t j = 0; j < n; ++j) {
    for (size_t k = 0; k < j; ++k) v[j][j] -= v[j][k] * v[j][k];
    v[j][j] = std::sqrt(v[j][j]);
    logdet += 2 * std::log(v[j][j]);
    for (size_t i = j + 1; i < n; ++i) {
      for (size_t k = 0; k < j; ++k) v[i][j] -= v[i][k] * v[j][k];
      v[i][j] /= v[j][j];
    }
  }
  std::vector<double> w(r);
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < i; ++k) w[i] -= v[i][k] * w[k];
    w[i] /= v[i][i];
  }
  double qf = 0.0;
  for (double x : w) qf += x * x;
  return 0.5 * (double(n) * std::log(2 * kSubjectPi) + logdet + qf);
}

struct Panel {
  std::vector<double> x, y;
};
const Panel kSubject{{0.5, 1.0, 2.0, 3.5, 4.0}, {2.9, 3.3, 4.6, 6.9, 7.0}};

TEST(RfxSubject, LinearRandomInterceptEqualsTheNormalMarginal) {
  const double b0 = 1.1, b1 = 1.3, s2 = 0.7, tau2 = 1.9;
  const size_t n = kSubject.x.size();
  std::vector<double> r(n);
  std::vector<std::vector<double>> v(n, std::vector<double>(n, tau2));
  for (size_t j = 0; j < n; ++j) {
    r[j] = kSubject.y[j] - b0 - b1 * kSubject.x[j];
    v[j][j] += s2;
  }
  const double exact = mvnnegloglik(r, v);
  for (int m : {1, 2, 3, 10}) {
    SCOPED_TRACE(m);
    RfxQuadGrid g;
    ASSERT_EQ(rfxgridnew(&g, m, 1), 0);
    FnModel model(kSubject.y, s2, [&](int j, const double* b) { return b0 + b1 * kSubject.x[size_t(j)] + b[0]; });
    double mu = 0.0, negll = 0.0;
    ASSERT_EQ(rfxquadsubject(g, &tau2, model, RfxPlacement{}, &mu, &negll), 0);
    EXPECT_NEAR(negll, exact, 1e-9 * std::fabs(exact));
    // The mode is the best linear predictor tau2 1'(y - X b) / (s2 + n tau2).
    double sr = 0.0;
    for (double x : r) sr += x;
    EXPECT_NEAR(mu, tau2 * sr / (s2 + double(n) * tau2), 1e-9);
  }
}

TEST(RfxSubject, RandomInterceptAndSlopeEqualTheNormalMarginal) {
  const double b0 = 0.8, b1 = 1.2, s2 = 0.5;
  const double sigma[3] = {1.4, -0.3, 0.6};  // var(u1), cov(u2, u1), var(u2)
  const size_t n = kSubject.x.size();
  std::vector<double> r(n);
  std::vector<std::vector<double>> v(n, std::vector<double>(n));
  for (size_t j = 0; j < n; ++j) {
    r[j] = kSubject.y[j] - b0 - b1 * kSubject.x[j];
    for (size_t k = 0; k < n; ++k) {
      const double xj = kSubject.x[j], xk = kSubject.x[k];
      v[j][k] = sigma[0] + sigma[1] * (xj + xk) + sigma[2] * xj * xk + (j == k ? s2 : 0.0);
    }
  }
  const double exact = mvnnegloglik(r, v);
  for (int m : {1, 3, 7}) {
    SCOPED_TRACE(m);
    RfxQuadGrid g;
    ASSERT_EQ(rfxgridnew(&g, m, 2), 0);
    FnModel model(kSubject.y, s2, [&](int j, const double* b) {
      const double x = kSubject.x[size_t(j)];
      return b0 + b1 * x + b[0] + b[1] * x;
    });
    double mu[2] = {0.3, -0.2}, negll = 0.0;
    ASSERT_EQ(rfxquadsubject(g, sigma, model, RfxPlacement{}, mu, &negll), 0);
    EXPECT_NEAR(negll, exact, 1e-9 * std::fabs(exact));
  }
}

// -log integral of prod_j N(y_j; exp(a + c x_j + u), s2) N(u; 0, tau2) du by
// the trapezoid rule on a fine grid wide enough to hold all the mass.
double bruteforce(const Panel& p, double a, double c, double s2, double tau2) {
  const int steps = 200000;
  const double lo = -12 * std::sqrt(tau2), hi = 12 * std::sqrt(tau2), h = (hi - lo) / steps;
  std::vector<double> logf(size_t(steps) + 1);
  double top = -std::numeric_limits<double>::infinity();
  for (int i = 0; i <= steps; ++i) {
    const double u = lo + h * i;
    double l = -0.5 * u * u / tau2 - 0.5 * std::log(2 * kSubjectPi * tau2);
    for (size_t j = 0; j < p.x.size(); ++j) {
      const double e = p.y[j] - std::exp(a + c * p.x[j] + u);
      l += -0.5 * e * e / s2 - 0.5 * std::log(2 * kSubjectPi * s2);
    }
    logf[size_t(i)] = l;
    top = std::max(top, l);
  }
  double sum = 0.0;
  for (int i = 0; i <= steps; ++i) sum += (i == 0 || i == steps ? 0.5 : 1.0) * std::exp(logf[size_t(i)] - top);
  return -(top + std::log(sum * h));
}

TEST(RfxSubject, NonlinearRandomInterceptMatchesBruteForceIntegration) {
  const Panel p{{0.1, 0.4, 0.9, 1.3}, {1.9, 2.6, 3.1, 5.2}};
  const double a = 0.5, c = 0.6, s2 = 0.3, tau2 = 0.4;
  const double exact = bruteforce(p, a, c, s2, tau2);
  FnModel model(p.y, s2, [&](int j, const double* b) { return std::exp(a + c * p.x[size_t(j)] + b[0]); });
  for (int m : {1, 5, 20, 40}) {
    SCOPED_TRACE(m);
    RfxQuadGrid g;
    ASSERT_EQ(rfxgridnew(&g, m, 1), 0);
    double mu = 0.0, negll = 0.0;
    ASSERT_EQ(rfxquadsubject(g, &tau2, model, RfxPlacement{}, &mu, &negll), 0);
    if (m == 1) {
      // The Laplace approximation is close but not exact for this integrand.
      EXPECT_GT(std::fabs(negll - exact), 1e-6);
      EXPECT_LT(std::fabs(negll - exact), 0.05);
    } else if (m >= 20) {
      EXPECT_NEAR(negll, exact, 1e-8);
    }
  }
}

// A subject far from the start: exponential means whose random intercept
// sits near 7 while the mode search starts at 0.  There the full inner
// Hessian is not positive definite (the residuals are large and the means
// convex), and the Gauss-Newton step is about exp(7) long, past the range
// of the exponential: plain Newton steps on the full Hessian, or full
// Gauss-Newton steps, fail where the safeguarded search finds the mode.
// The mode is checked against bisection on the analytic derivative of the
// inner objective and the marginal likelihood against the trapezoid rule
// about that mode.
TEST(RfxSubject, ModeFarFromTheStartIsFoundBySafeguardedSteps) {
  const std::vector<double> x = {0.1, 0.4, 0.9, 1.3};
  const double a = 0.5, c = 0.6, s2 = 100.0, tau2 = 64.0;
  std::vector<double> y;
  for (size_t j = 0; j < x.size(); ++j) y.push_back(std::exp(a + c * x[j] + 7.0) + (j % 2 == 0 ? 9.0 : -7.0));
  auto mean = [&](size_t j, double u) { return std::exp(a + c * x[j] + u); };
  auto slope = [&](double u) {  // the inner objective's derivative
    double d = u / tau2;
    for (size_t j = 0; j < x.size(); ++j) d -= (y[j] - mean(j, u)) * mean(j, u) / s2;
    return d;
  };
  double lo = 0.0, hi = 20.0;
  for (int i = 0; i < 200; ++i) (slope(0.5 * (lo + hi)) < 0 ? lo : hi) = 0.5 * (lo + hi);
  const double mode = 0.5 * (lo + hi);
  double curv = 1.0 / tau2;
  for (size_t j = 0; j < x.size(); ++j) curv += (2 * mean(j, mode) - y[j]) * mean(j, mode) / s2;
  const double sd = 1.0 / std::sqrt(curv), width = 12 * sd;
  const int steps = 20000;
  std::vector<double> logf(size_t(steps) + 1);
  double top = -std::numeric_limits<double>::infinity();
  for (int i = 0; i <= steps; ++i) {
    const double u = mode - width + 2 * width * i / steps;
    double l = -0.5 * u * u / tau2 - 0.5 * std::log(2 * kSubjectPi * tau2);
    for (size_t j = 0; j < x.size(); ++j) {
      const double e = y[j] - mean(j, u);
      l += -0.5 * e * e / s2 - 0.5 * std::log(2 * kSubjectPi * s2);
    }
    logf[size_t(i)] = l;
    top = std::max(top, l);
  }
  double sum = 0.0;
  for (int i = 0; i <= steps; ++i) sum += (i == 0 || i == steps ? 0.5 : 1.0) * std::exp(logf[size_t(i)] - top);
  const double exact = -(top + std::log(sum * 2 * width / steps));

  FnModel model(y, s2, [&](int j, const double* b) { return mean(size_t(j), b[0]); });
  RfxQuadGrid g;
  ASSERT_EQ(rfxgridnew(&g, 20, 1), 0);
  double mu = 0.0, negll = 0.0;
  ASSERT_EQ(rfxquadsubject(g, &tau2, model, RfxPlacement{}, &mu, &negll), 0);
  EXPECT_NEAR(mu, mode, 1e-7);
  EXPECT_NEAR(negll, exact, 1e-8 * std::fabs(exact));
}

// A subject of 200 observations of a nonlinear model with a small error
// variance: a sharply peaked integrand, still right against brute force.
TEST(RfxSubject, ManyObservationsOfANonlinearModel) {
  Panel p;
  for (int j = 0; j < 200; ++j) {
    p.x.push_back(0.01 * j);
    p.y.push_back(std::exp(0.2 + 0.5 * 0.01 * j + 0.3) + 0.05 * std::sin(j));
  }
  const double a = 0.2, c = 0.5, s2 = 0.01, tau2 = 1.0;
  RfxQuadGrid g;
  ASSERT_EQ(rfxgridnew(&g, 12, 1), 0);
  FnModel model(p.y, s2, [&](int j, const double* b) { return std::exp(a + c * p.x[size_t(j)] + b[0]); });
  double mu = 0.0, negll = 0.0;
  ASSERT_EQ(rfxquadsubject(g, &tau2, model, RfxPlacement{}, &mu, &negll), 0);
  EXPECT_NEAR(negll, bruteforce(p, a, c, s2, tau2), 1e-7 * std::fabs(negll));
}

// Four random effects on 64 nodes each: the point log weights alone spread
// over more than 355 units (so do the point integrands of a normal
// integrand), which the log-sum-exp about the largest point carries.
TEST(RfxSubject, PointIntegrandsSpreadFarBeyondTheExponentRange) {
  RfxQuadGrid g;
  ASSERT_EQ(rfxgridnew(&g, 64, 4), 0);
  const double lwmin = *std::min_element(g.logw.begin(), g.logw.end());
  const double lwmax = *std::max_element(g.logw.begin(), g.logw.end());
  ASSERT_GT(4 * (lwmax - lwmin), 355.0);
  const double beta = 0.4, s2 = 0.6;
  // Sigma packed by rows: a diagonally dominant 4 x 4 matrix.
  const double sigma[10] = {1.0, 0.2, 0.8, 0.1, -0.1, 0.5, 0.0, 0.05, 0.1, 0.3};
  auto sig = [&](size_t i, size_t j) { return i >= j ? sigma[i * (i + 1) / 2 + j] : sigma[j * (j + 1) / 2 + i]; };
  const size_t n = kSubject.x.size();
  std::vector<double> powers;
  for (double x : kSubject.x)
    for (int k = 0; k < 4; ++k) powers.push_back(std::pow(x, k));
  auto zrow = [&](size_t j, size_t k) { return powers[j * 4 + k]; };
  std::vector<double> r(n);
  std::vector<std::vector<double>> v(n, std::vector<double>(n, 0.0));
  for (size_t j = 0; j < n; ++j) {
    r[j] = kSubject.y[j] - beta * kSubject.x[j];
    for (size_t k = 0; k < n; ++k) {
      for (size_t a = 0; a < 4; ++a)
        for (size_t b = 0; b < 4; ++b) v[j][k] += zrow(j, a) * sig(a, b) * zrow(k, b);
      if (j == k) v[j][k] += s2;
    }
  }
  FnModel model(kSubject.y, s2, [&](int j, const double* b) {
    double m = beta * kSubject.x[size_t(j)];
    for (size_t a = 0; a < 4; ++a) m += b[a] * zrow(size_t(j), a);
    return m;
  });
  double mu[4] = {0, 0, 0, 0}, negll = 0.0;
  ASSERT_EQ(rfxquadsubject(g, sigma, model, RfxPlacement{}, mu, &negll), 0);
  const double exact = mvnnegloglik(r, v);
  EXPECT_NEAR(negll, exact, 1e-9 * std::fabs(exact));
}

TEST(RfxSubject, ZeroCentredGridStillIntegratesWithEnoughNodes) {
  const double b0 = 1.1, b1 = 1.3, s2 = 0.7, tau2 = 1.9;
  const size_t n = kSubject.x.size();
  std::vector<double> r(n);
  std::vector<std::vector<double>> v(n, std::vector<double>(n, tau2));
  for (size_t j = 0; j < n; ++j) {
    r[j] = kSubject.y[j] - b0 - b1 * kSubject.x[j];
    v[j][j] += s2;
  }
  RfxQuadGrid g;
  ASSERT_EQ(rfxgridnew(&g, 40, 1), 0);
  FnModel model(kSubject.y, s2, [&](int j, const double* b) { return b0 + b1 * kSubject.x[size_t(j)] + b[0]; });
  double mu = 5.0, negll = 0.0;
  RfxPlacement place;
  place.zerocentre = true;
  ASSERT_EQ(rfxquadsubject(g, &tau2, model, place, &mu, &negll), 0);
  EXPECT_EQ(mu, 0.0);
  EXPECT_NEAR(negll, mvnnegloglik(r, v), 1e-8);
}

TEST(RfxSubject, FailuresAreReported) {
  RfxQuadGrid g1, g2;
  ASSERT_EQ(rfxgridnew(&g1, 3, 1), 0);
  ASSERT_EQ(rfxgridnew(&g2, 3, 2), 0);
  FnModel lin(kSubject.y, 1.0, [&](int j, const double* b) { return kSubject.x[size_t(j)] + b[0]; });
  FnModel lin2(kSubject.y, 1.0, [&](int j, const double* b) { return kSubject.x[size_t(j)] + b[0] + b[1]; });
  FnModel nan(kSubject.y, 1.0, [&](int, const double* b) { return b[0] > 0.5 ? std::nan("") : b[0]; });
  struct Case {
    const char* name;
    const RfxQuadGrid* grid;
    std::vector<double> sigma;
    RfxSubjectModel* model;
    int32_t status;
  };
  const Case cases[] = {
      {"missing variance", &g1, {std::nan("")}, &lin, kRfxMissing},
      {"negative variance", &g1, {-1.0}, &lin, kRfxNotPd},
      {"indefinite covariance", &g2, {1.0, 2.0, 1.0}, &lin2, kRfxNotPd},
      {"a residual that is not a number", &g1, {1.0}, &nan, kRfxMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double mu[2] = {0.0, 0.0}, negll = 12345.0;
    EXPECT_EQ(rfxquadsubject(*c.grid, c.sigma.data(), *c.model, RfxPlacement{}, mu, &negll), c.status);
    EXPECT_EQ(negll, 12345.0);
  }
}

}  // namespace
}  // namespace omb
