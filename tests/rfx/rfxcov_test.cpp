// The covariance restriction's refresh: |Sigma|, its gradient and second
// derivatives in the packed covariance parameters against a determinant by
// Gaussian elimination in the test and central differences of it; the
// failure statuses; a tiny Sigma without a floating-point fault.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <vector>

#include "frame/frame.h"
#include "omb_model.h"
#include "omb_thread.h"
#include "rfx/rfx.h"
#include "rfx/rfxla.h"
#include "rfx/rfxrecord.h"
#include "zvprogram.h"

namespace omb {
namespace {

// The covariance parameters' program values: symbol k reads values[k].
std::vector<double> gvalues;
std::vector<ZvSymbol> gsyms;
double* valueof(ZvProgram*, ZvSymbol* sym, void*, int64_t) { return &gvalues[size_t(sym - gsyms.data())]; }

// A record of q random effects with one work area on a fake program.
struct Fixture {
  ZvProgram prog{};
  OmbModel model{};
  OmbThreadCtx ctx{};
  OmbSubTask sub{};
  RfxRecord rec{};
  RfxWork work{};
  std::vector<ZvSymbol*> cov;
  std::vector<double> grad, hess;

  explicit Fixture(int32_t q) {
    const int32_t t = q * (q + 1) / 2;
    gsyms.assign(size_t(t), ZvSymbol{});
    gvalues.assign(size_t(t), 0.0);
    prog.address = valueof;
    model.program = &prog;
    ctx.model = &model;
    sub.ctx = &ctx;
    for (auto& s : gsyms) cov.push_back(&s);
    rec.q = q;
    rec.t = t;
    rec.psdcount = t;
    rec.cov = cov.data();
    rec.evaluated = 1;  // past the start: statuses, no messages
    grad.assign(size_t(t), 0.0);
    hess.assign(size_t(t) * size_t(t + 1) / 2, 7.0);
    work.rec = &rec;
    work.head.sub = &sub;
    work.head.q = q;
    work.covgrad = grad.data();
    work.covhess = hess.data();
  }
};

// det of the packed symmetric matrix by elimination with partial pivoting.
double det(const std::vector<double>& packed, int32_t q) {
  std::vector<std::vector<double>> a(static_cast<size_t>(q), std::vector<double>(static_cast<size_t>(q)));
  for (int32_t i = 0; i < q; ++i)
    for (int32_t j = 0; j < q; ++j) a[size_t(i)][size_t(j)] = packed[rfxla::pidx(i, j)];
  double d = 1.0;
  for (size_t c = 0; c < size_t(q); ++c) {
    size_t p = c;
    for (size_t r = c + 1; r < size_t(q); ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
    if (p != c) {
      std::swap(a[p], a[c]);
      d = -d;
    }
    d *= a[c][c];
    for (size_t r = c + 1; r < size_t(q); ++r) {
      const double f = a[r][c] / a[c][c];
      for (size_t k = c; k < size_t(q); ++k) a[r][k] -= f * a[c][k];
    }
  }
  return d;
}

TEST(RfxCov, DeterminantGradientAndHessianAgreeWithDifferences) {
  const int32_t q = 3;
  Fixture f(q);
  const std::vector<double> sigma = {2.0, 0.4, 1.5, -0.3, 0.2, 1.1};
  gvalues = sigma;
  ASSERT_EQ(rfxcovrefresh(&f.work, f.hess.data()), 0);
  EXPECT_NEAR(f.work.det, det(sigma, q), 1e-13 * det(sigma, q));
  const double h = 1e-4;
  for (int32_t k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    std::vector<double> up = sigma, down = sigma;
    up[size_t(k)] += h;
    down[size_t(k)] -= h;
    EXPECT_NEAR(f.grad[size_t(k)], (det(up, q) - det(down, q)) / (2 * h), 1e-8);
    for (int32_t l = 0; l <= k; ++l) {
      auto at = [&](double dk, double dl) {
        std::vector<double> s = sigma;
        s[size_t(k)] += dk;
        s[size_t(l)] += dl;
        return det(s, q);
      };
      const double fd = (at(h, h) - at(h, -h) - at(-h, h) + at(-h, -h)) / (4 * h * h);
      EXPECT_NEAR(f.hess[rfxla::pidx(k, l)], fd, 1e-6);
    }
  }
}

// One random effect: |Sigma| is the variance, its derivative 1, its second 0.
TEST(RfxCov, OneEffectIsTheVarianceItself) {
  Fixture f(1);
  gvalues = {0.37};
  ASSERT_EQ(rfxcovrefresh(&f.work, f.hess.data()), 0);
  EXPECT_NEAR(f.work.det, 0.37, 1e-15);
  EXPECT_NEAR(f.grad[0], 1.0, 1e-15);
  EXPECT_NEAR(f.hess[0], 0.0, 1e-15);
}

TEST(RfxCov, UnusableCovarianceGivesItsStatus) {
  struct Case {
    const char* name;
    std::vector<double> sigma;
    int32_t status;
  };
  const Case cases[] = {
      {"missing value", {1.0, 0.0, ombmissing()}, kRfxMissing},
      {"not positive definite", {1.0, 2.0, 1.0}, kRfxNotPd},
      {"negative variance", {-0.5, 0.0, 1.0}, kRfxNotPd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(2);
    gvalues = c.sigma;
    EXPECT_EQ(rfxcovrefresh(&f.work, f.hess.data()), c.status);
  }
}

// A tiny Sigma = 1e-70 I of five effects: |Sigma| underflows to 0 and the
// Hessian is 0, without the 0/0 that dividing by |Sigma| would give.
TEST(RfxCov, TinyCovarianceGivesNoInvalidOperation) {
  const int32_t q = 5;
  Fixture f(q);
  for (int32_t i = 0; i < q; ++i) gvalues[rfxla::pidx(i, i)] = 1e-70;
  std::feclearexcept(FE_INVALID | FE_DIVBYZERO);
  ASSERT_EQ(rfxcovrefresh(&f.work, f.hess.data()), 0);
  EXPECT_EQ(std::fetestexcept(FE_INVALID | FE_DIVBYZERO), 0);
  EXPECT_EQ(f.work.det, 0.0);
  for (double v : f.hess) EXPECT_EQ(v, 0.0);
}

// A covariance computed from the stage parameters theta = (a, b, r, c):
// Sigma = [[exp(2a), r exp(a+b)], [r exp(a+b), exp(2b)]], c not in Sigma.
// The derivative symbols hold dSigma/dtheta and d2Sigma/dtheta2 (some
// second derivatives under one order of their two parameters only, as a
// table may hold them); the restriction's parameters are a, b and r, and
// |Sigma| = exp(2a + 2b)(1 - r^2) gives the gradient and Hessian in closed
// form.
struct Computed {
  static constexpr int32_t n = 4;
  static constexpr int32_t t = 3;
  double a = 0.3, b = -0.4, r = 0.6;
  Fixture f{2};
  std::vector<ZvSymbol> stagesyms = std::vector<ZvSymbol>(size_t(n));
  std::vector<ZvSymbol*> stage, cd1, cd2;
  std::vector<int32_t> psdparms = std::vector<int32_t>(size_t(n), -1);
  std::vector<double> grad = std::vector<double>(size_t(n), 0.0);
  std::vector<double> hess = std::vector<double>(size_t(n * (n + 1) / 2), 0.0);

  Computed() {
    enum { A, B, R, C };
    const double ea = std::exp(2 * a), eb = std::exp(2 * b), e = std::exp(a + b);
    // values: Sigma, then the first derivatives, then the second
    std::vector<double> values = {ea, r * e, eb};
    auto derivative = [&](double v) {
      values.push_back(v);
      gsyms.emplace_back();
      return size_t(values.size() - 1);
    };
    std::vector<std::pair<size_t, size_t>> first;   // (table slot, value index)
    std::vector<std::pair<size_t, size_t>> second;
    auto d1 = [&](int32_t k, int32_t j, double v) { first.emplace_back(size_t(k * n + j), derivative(v)); };
    auto d2 = [&](int32_t k, int32_t j, int32_t l, double v) {
      second.emplace_back(size_t((k * n + j) * n + l), derivative(v));
    };
    d1(0, A, 2 * ea);
    d1(1, A, r * e);
    d1(1, B, r * e);
    d1(1, R, e);
    d1(2, B, 2 * eb);
    d2(0, A, A, 4 * ea);
    d2(1, A, A, r * e);
    d2(1, A, B, r * e);
    d2(1, B, A, r * e);
    d2(1, B, B, r * e);
    d2(1, R, A, e);  // one order only
    d2(1, B, R, e);  // one order only
    d2(2, B, B, 4 * eb);
    gvalues = values;
    cd1.assign(size_t(t * n), nullptr);
    cd2.assign(size_t(t * n * n), nullptr);
    for (auto [slot, v] : first) cd1[slot] = &gsyms[v];
    for (auto [slot, v] : second) cd2[slot] = &gsyms[v];
    for (auto& s : stagesyms) stage.push_back(&s);
    f.cov.clear();  // gsyms may have moved
    for (int32_t k = 0; k < t; ++k) f.cov.push_back(&gsyms[size_t(k)]);
    f.rec.cov = f.cov.data();
    f.rec.cd1 = cd1.data();
    f.rec.cd2 = cd2.data();
    f.rec.n = n;
    f.rec.psdcomputed = 1;
    f.rec.psdcount = 3;
    psdparms = {A, B, R, -1};
    f.rec.psdparms = psdparms.data();
    f.rec.works = &f.work;
    f.rec.nworks = 1;
    f.ctx.rfx = &f.rec;
    f.ctx.problems[kProbMain].parms.count = uint32_t(n);
    f.ctx.problems[kProbMain].parms.items = stage.data();
    f.grad.assign(size_t(n), 0.0);
    f.hess.assign(size_t(n * (n + 1) / 2), 0.0);
    f.work.covgrad = f.grad.data();
    f.work.covhess = f.hess.data();
  }
  double det() const { return std::exp(2 * a + 2 * b) * (1 - r * r); }
  // The closed-form gradient and packed Hessian of |Sigma| in (a, b, r, c).
  std::vector<double> closedgrad() const { return {2 * det(), 2 * det(), -2 * r * std::exp(2 * a + 2 * b), 0.0}; }
  std::vector<double> closedhess() const {
    const double d = det(), e2 = std::exp(2 * a + 2 * b);
    // (a,a) (b,a) (b,b) (r,a) (r,b) (r,r) (c,*)
    return {4 * d, 4 * d, 4 * d, -4 * r * e2, -4 * r * e2, -2 * e2, 0.0, 0.0, 0.0, 0.0};
  }
};

TEST(RfxCov, CovarianceComputedFromParametersIsRestrictedInThoseParameters) {
  Computed c;
  const std::vector<double> g = c.closedgrad(), h = c.closedhess();
  double value = 0.0;
  std::vector<double> grad(4, 9.0);
  ASSERT_EQ(rfxcovgrad(&c.f.ctx, &value, grad.data()), 0);
  EXPECT_NEAR(value, c.det(), 1e-14);
  for (size_t j = 0; j < 4; ++j) EXPECT_NEAR(grad[j], g[j], 1e-13) << j;

  // The refresh the built-in optimizer runs: the restriction's own
  // parameters a, b, r (packed over those three).
  std::vector<double> own(6, 7.0);
  ASSERT_EQ(rfxcovrefresh(&c.f.work, own.data()), 0);
  for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(own[i], h[i], 1e-13) << i;

  // The multiplier-weighted Hessian in all four stage parameters, added.
  std::vector<double> lag(10, 1.0);
  ASSERT_EQ(rfxcovhess(&c.f.work, -2.5, lag.data()), 0);
  for (size_t i = 0; i < 10; ++i) EXPECT_NEAR(lag[i], 1.0 - 2.5 * h[i], 1e-12) << i;
}

// One effect with s2u = exp(2 lsu): |Sigma| = s2u, gradient 2 s2u, second
// derivative 4 s2u; a derivative without a value makes the restriction's
// value -1.
TEST(RfxCov, OneComputedVarianceAndAMissingDerivative) {
  const double lsu = -0.7, s2u = std::exp(2 * lsu);
  Fixture f(1);
  ZvSymbol parm{};
  ZvSymbol* stage[] = {&parm};
  gvalues = {s2u, 2 * s2u, 4 * s2u};
  gsyms.resize(3);
  f.cov = {&gsyms[0]};
  f.rec.cov = f.cov.data();
  ZvSymbol* cd1[] = {&gsyms[1]};
  ZvSymbol* cd2[] = {&gsyms[2]};
  int32_t parms[] = {0};
  f.rec.cd1 = cd1;
  f.rec.cd2 = cd2;
  f.rec.n = 1;
  f.rec.psdcomputed = 1;
  f.rec.psdparms = parms;
  f.rec.works = &f.work;
  f.rec.nworks = 1;
  f.ctx.rfx = &f.rec;
  f.ctx.problems[kProbMain].parms.count = 1;
  f.ctx.problems[kProbMain].parms.items = stage;
  double value = 0.0, grad = 0.0;
  ASSERT_EQ(rfxcovgrad(&f.ctx, &value, &grad), 0);
  EXPECT_NEAR(value, s2u, 1e-15);
  EXPECT_NEAR(grad, 2 * s2u, 1e-15);
  ASSERT_EQ(rfxcovrefresh(&f.work, f.hess.data()), 0);
  EXPECT_NEAR(f.hess[0], 4 * s2u, 1e-15);
  gvalues[1] = ombmissing();
  grad = 5.0;
  EXPECT_EQ(rfxcovgrad(&f.ctx, &value, &grad), kRfxMissing);
  EXPECT_EQ(value, -1.0);
  EXPECT_EQ(grad, 5.0);
}

}  // namespace
}  // namespace omb
