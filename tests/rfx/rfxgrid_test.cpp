// The Gauss-Hermite rule: the published small rules, exactness on the
// moments of exp(-x^2) up to degree 2m-1 (the integrals in closed form), the
// product grid's decoding and its exactness on a two-dimensional polynomial.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "rfx/rfx.h"

namespace omb {
namespace {

// Integral of x^k exp(-x^2) over the line: 0 for odd k, Gamma((k+1)/2) otherwise.
double moment(int k) { return k % 2 != 0 ? 0.0 : std::tgamma((k + 1) * 0.5); }

TEST(RfxGrid, SmallRulesMatchTheirClosedForms) {
  struct Case {
    int m;
    std::vector<double> nodes, logw;
  };
  const double r2 = std::sqrt(0.5), r32 = std::sqrt(1.5), pi = std::acos(-1.0);
  const Case cases[] = {
      {-3, {0.0}, {0.5 * std::log(pi)}},
      {0, {0.0}, {0.5 * std::log(pi)}},
      {1, {0.0}, {0.5 * std::log(pi)}},
      {2, {-r2, r2}, {std::log(std::sqrt(pi) / 2), std::log(std::sqrt(pi) / 2)}},
      {3, {-r32, 0.0, r32}, {std::log(std::sqrt(pi) / 6), std::log(2 * std::sqrt(pi) / 3), std::log(std::sqrt(pi) / 6)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m);
    RfxQuadGrid g;
    ASSERT_EQ(rfxgridnew(&g, c.m, 1), 0);
    ASSERT_EQ(g.nodes.size(), c.nodes.size());
    EXPECT_EQ(rfxnpoints(&g), int32_t(c.nodes.size()));
    for (size_t i = 0; i < c.nodes.size(); ++i) {
      EXPECT_NEAR(g.nodes[i], c.nodes[i], 1e-15);
      EXPECT_NEAR(g.logw[i], c.logw[i], 1e-14);
    }
  }
  // The published digits of the three-node rule.
  RfxQuadGrid g;
  ASSERT_EQ(rfxgridnew(&g, 3, 1), 0);
  EXPECT_NEAR(g.logw[0], -1.219394526303355, 1e-14);
  EXPECT_NEAR(g.logw[1], 0.1668998348165356, 1e-14);
}

TEST(RfxGrid, RulesIntegrateEveryMonomialUpToDegreeTwoMMinusOne) {
  for (int m = 1; m <= 60; ++m) {
    SCOPED_TRACE(m);
    RfxQuadGrid g;
    ASSERT_EQ(rfxgridnew(&g, m, 1), 0);
    for (int i = 0; i + 1 < m; ++i) ASSERT_LT(g.nodes[size_t(i)], g.nodes[size_t(i + 1)]);
    for (int i = 0; i < m; ++i) EXPECT_NEAR(g.nodes[size_t(i)], -g.nodes[size_t(m - 1 - i)], 1e-12);
    // Degrees kept where the moments stay representable without huge
    // cancellation: the rule is exact through degree 2m-1.
    for (int k = 0; k <= std::min(2 * m - 1, 40); ++k) {
      double sum = 0.0, scale = 0.0;
      for (int i = 0; i < m; ++i) {
        const double term = std::exp(g.logw[size_t(i)]) * std::pow(g.nodes[size_t(i)], k);
        sum += term;
        scale += std::fabs(term);
      }
      EXPECT_NEAR(sum, moment(k), 1e-13 * scale + 1e-300) << "degree " << k;
    }
  }
}

TEST(RfxGrid, ProductGridDecodesFirstEffectFastest) {
  RfxQuadGrid g;
  ASSERT_EQ(rfxgridnew(&g, 3, 2), 0);
  ASSERT_EQ(rfxnpoints(&g), 9);
  struct Case {
    int k, d0, d1;
  };
  for (const Case& c : {Case{1, 1, 0}, Case{3, 0, 1}, Case{8, 2, 2}, Case{5, 2, 1}}) {
    SCOPED_TRACE(c.k);
    double z[2];
    rfxpointnodes(&g, c.k, z);
    EXPECT_EQ(z[0], g.nodes[size_t(c.d0)]);
    EXPECT_EQ(z[1], g.nodes[size_t(c.d1)]);
    EXPECT_DOUBLE_EQ(rfxpointlogw(&g, c.k), g.logw[size_t(c.d1)] + g.logw[size_t(c.d0)]);
  }
}

TEST(RfxGrid, ProductRuleIsExactOnATwoDimensionalPolynomial) {
  // x^2 y^4 + 3 x y - 2: integral Gamma(3/2) Gamma(5/2) - 2 pi against exp(-x^2-y^2).
  RfxQuadGrid g;
  ASSERT_EQ(rfxgridnew(&g, 4, 2), 0);
  double sum = 0.0;
  for (int k = 0; k < rfxnpoints(&g); ++k) {
    double z[2];
    rfxpointnodes(&g, k, z);
    sum += std::exp(rfxpointlogw(&g, k)) * (z[0] * z[0] * std::pow(z[1], 4) + 3 * z[0] * z[1] - 2.0);
  }
  EXPECT_NEAR(sum, std::tgamma(1.5) * std::tgamma(2.5) - 2.0 * std::acos(-1.0), 1e-13);
}

TEST(RfxGrid, TooManyPointsIsRefused) {
  RfxQuadGrid g;
  EXPECT_NE(rfxgridnew(&g, 64, 6), 0);  // 64^6 > 2^31 - 1
  EXPECT_EQ(rfxgridnew(&g, 64, 5), 0);  // 64^5 = 2^30
  EXPECT_EQ(rfxnpoints(&g), 1 << 30);
}

}  // namespace
}  // namespace omb
