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

}  // namespace
}  // namespace omb
