// Derivative tensors of the scaled residuals r = E / sqrt(s): each order
// against central differences of the order below it, on two equations whose
// derivatives are known in closed form, the first with a scale value that
// moves with every variable, the second without one:
//   E0 = 2 - exp(c'v),  s0 = exp(g'v);   E1 = 1 - (h'v)^2,  s1 = 1,
// v = (b1, b2, theta1, theta2): two random effects, two stage parameters.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "rfx/rfx.h"

namespace omb {
namespace {

constexpr int32_t kQ = 2, kN = 2, kNv = 4, kNeq = 2;
const double kC[kNv] = {0.3, -0.2, 0.5, 0.1};
const double kG[kNv] = {0.2, 0.1, -0.3, 0.4};
const double kH[kNv] = {0.7, 0.4, -0.2, 0.3};

// The dense tables of one observation at v.
struct Observation {
  std::vector<double> res, scale, d1, d2, d3;
  RfxObsDerivs view;

  explicit Observation(const double* v, bool scaled = true) {
    double cv = 0, gv = 0, hv = 0;
    for (int x = 0; x < kNv; ++x) {
      cv += kC[x] * v[x];
      gv += kG[x] * v[x];
      hv += kH[x] * v[x];
    }
    const double ex = std::exp(cv), s = scaled ? std::exp(gv) : 1.0, gs = scaled ? 1.0 : 0.0;
    res = {2.0 - ex, 1.0 - hv * hv};
    scale = {s, 1.0};
    d1.assign(2 * kNeq * kNv, 0.0);
    d2.assign(2 * kNeq * kQ * kNv, 0.0);
    d3.assign(2 * kNeq * kQ * kQ * kNv, 0.0);
    auto i1 = [](int k, int e, int x) { return size_t((k * kNeq + e) * kNv + x); };
    auto i2 = [](int k, int e, int a, int x) { return size_t(((k * kNeq + e) * kQ + a) * kNv + x); };
    auto i3 = [](int k, int e, int a, int b, int x) { return size_t((((k * kNeq + e) * kQ + a) * kQ + b) * kNv + x); };
    for (int x = 0; x < kNv; ++x) {
      d1[i1(0, 0, x)] = -kC[x] * ex;
      d1[i1(1, 0, x)] = gs * kG[x] * s;
      d1[i1(0, 1, x)] = -2 * hv * kH[x];
      for (int a = 0; a < kQ; ++a) {
        d2[i2(0, 0, a, x)] = -kC[a] * kC[x] * ex;
        d2[i2(1, 0, a, x)] = gs * kG[a] * kG[x] * s;
        d2[i2(0, 1, a, x)] = -2 * kH[a] * kH[x];
        for (int b = 0; b < kQ; ++b) {
          d3[i3(0, 0, a, b, x)] = -kC[a] * kC[b] * kC[x] * ex;
          d3[i3(1, 0, a, b, x)] = gs * kG[a] * kG[b] * kG[x] * s;
        }
      }
    }
    view = RfxObsDerivs{kNeq, kQ, kN, res.data(), scale.data(), d1.data(), d2.data(), d3.data()};
  }
};

RfxTensorTerms termsat(const double* v, bool scaled) {
  Observation o(v, scaled);
  RfxTensorTerms t;
  EXPECT_EQ(rfxtensorterms(o.view, &t), 0);
  return t;
}

TEST(RfxTensor, EachOrderIsTheDifferenceOfTheOrderBelow) {
  const double v0[kNv] = {0.4, -0.3, 0.2, 0.6};
  const double h = 1e-5;
  for (bool scaled : {true, false}) {
    SCOPED_TRACE(scaled ? "scaled" : "unscaled");
    const RfxTensorTerms t = termsat(v0, scaled);
    ASSERT_EQ(t.r.size(), size_t(kNeq));
    EXPECT_NEAR(t.r[0], (2.0 - std::exp(0.4 * 0.3 + 0.3 * 0.2 + 0.2 * 0.5 + 0.6 * 0.1)) /
                            (scaled ? std::sqrt(std::exp(0.4 * 0.2 - 0.3 * 0.1 - 0.2 * 0.3 + 0.6 * 0.4)) : 1.0),
                1e-15);
    double maxtensor = 0.0;
    for (int x = 0; x < kNv; ++x) {
      double up[kNv], down[kNv];
      for (int k = 0; k < kNv; ++k) up[k] = down[k] = v0[k];
      up[x] += h;
      down[x] -= h;
      const RfxTensorTerms tu = termsat(up, scaled), td = termsat(down, scaled);
      for (int e = 0; e < kNeq; ++e) {
        SCOPED_TRACE(testing::Message() << "e " << e << " x " << x);
        // first derivatives against the residuals
        EXPECT_NEAR(t.rv[size_t(e * kNv + x)], (tu.r[size_t(e)] - td.r[size_t(e)]) / (2 * h), 1e-9);
        for (int a = 0; a < kQ; ++a) {
          // second derivatives against the first
          const double fd2 = (tu.rv[size_t(e * kNv + a)] - td.rv[size_t(e * kNv + a)]) / (2 * h);
          EXPECT_NEAR(t.rav[size_t((e * kQ + a) * kNv + x)], fd2, 1e-9);
          for (int b = 0; b < kQ; ++b) {
            // third derivatives against the second, in a random effect or a
            // stage parameter
            const double fd3 =
                (tu.rav[size_t((e * kQ + a) * kNv + b)] - td.rav[size_t((e * kQ + a) * kNv + b)]) / (2 * h);
            const double got = x < kQ ? t.tensor1[size_t(((e * kQ + a) * kQ + b) * kQ + x)]
                                      : t.tensor2[size_t(((e * kQ + a) * kQ + b) * kN + (x - kQ))];
            EXPECT_NEAR(got, fd3, 1e-8 * std::fmax(1.0, std::fabs(fd3)));
            maxtensor = std::fmax(maxtensor, std::fabs(got));
          }
        }
      }
    }
    EXPECT_GT(maxtensor, 0.01);  // the tensors are not trivially zero
  }
}

TEST(RfxTensor, NoEquationsAddNothing) {
  double out[4] = {1, 2, 3, 4};
  RfxTensorCtx c{out, 0, 1, 2, nullptr};
  auto never = [](const RfxTensorCtx*, int32_t, int32_t, int32_t, int32_t) -> double {
    ADD_FAILURE() << "called";
    return 1.0;
  };
  rfxtensor4(&c, never, never, never, never, never, never);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[3], 4);
}

// The subject sums: two observations add their terms; the cross-products
// carry the weight; an observation with a scale value that is not positive
// fails and adds nothing.
TEST(RfxTensor, SubjectSumsAddTheObservations) {
  const double v1[kNv] = {0.4, -0.3, 0.2, 0.6}, v2[kNv] = {-0.1, 0.5, 0.2, 0.6};
  const RfxTensorTerms t1 = termsat(v1, true), t2 = termsat(v2, true);
  Observation o1(v1), o2(v2);
  RfxTensorSums sums;
  ASSERT_EQ(rfxtensorobs(o1.view, 2.0, &sums), 0);
  ASSERT_EQ(rfxtensorobs(o2.view, 0.5, &sums), 0);
  for (int e = 0; e < kNeq; ++e) {
    EXPECT_DOUBLE_EQ(sums.r[size_t(e)], t1.r[size_t(e)] + t2.r[size_t(e)]);
    EXPECT_DOUBLE_EQ(sums.rth[size_t(e * kN + 1)], t1.rv[size_t(e * kNv + 3)] + t2.rv[size_t(e * kNv + 3)]);
    // packed (1, 0) of the random-effects block
    EXPECT_DOUBLE_EQ(sums.rab[size_t(e * 3 + 1)],
                     t1.rav[size_t((e * kQ + 1) * kNv + 0)] + t2.rav[size_t((e * kQ + 1) * kNv + 0)]);
  }
  for (size_t k = 0; k < t1.tensor2.size(); ++k) EXPECT_DOUBLE_EQ(sums.tensor2[k], t1.tensor2[k] + t2.tensor2[k]);
  EXPECT_NEAR(sums.logscale, std::log(o1.scale[0]) + std::log(o2.scale[0]), 1e-15);
  // x = (r0_b1, r0_b2, r1_b1, r1_b2, r0, r1); the corner pairs the residuals
  const size_t nx = size_t(kNeq * (kQ + 1));
  ASSERT_EQ(sums.cross.size(), nx * (nx + 1) / 2);
  const double want = 2.0 * t1.r[1] * t1.r[0] + 0.5 * t2.r[1] * t2.r[0];
  EXPECT_NEAR(sums.cross[(nx - 1) * nx / 2 + (nx - 2)], want, 1e-14);
  const double wantw = t1.r[0] * t1.rav[size_t(0 * kNv + 0)] + t1.r[1] * t1.rav[size_t((1 * kQ + 0) * kNv + 0)] +
                       t2.r[0] * t2.rav[size_t(0 * kNv + 0)] + t2.r[1] * t2.rav[size_t((1 * kQ + 0) * kNv + 0)];
  EXPECT_NEAR(sums.weighted[0], wantw, 1e-14);

  const std::vector<double> before = sums.r;
  Observation bad(v1);
  bad.scale[0] = -1.0;
  EXPECT_EQ(rfxtensorobs(bad.view, 1.0, &sums), kRfxMissing);
  EXPECT_EQ(sums.r, before);
}

}  // namespace
}  // namespace omb
