// The derivatives the constrained solve hands the optimization service:
// the gradient of f(x) = sum e_r g(e_r) / s_r and the lower triangle of its
// Hessian in the pattern built from the Jacobian's columns and the
// residuals' second derivatives, checked against central differences of f
// itself on a small model with the identity and the tanh transform; and the
// Hessian of the Lagrangian, sigma f + lambda' c, with two restrictions
// whose curvature joins variables that share no equation.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "frame/frame.h"
#include "hostrt.h"
#include "sim/simcso.h"

namespace {

// Four residuals in five variables; x4 occurs in none, x3 in e3 alone.
std::vector<double> residuals(const std::vector<double>& x) {
  return {x[0] * x[0] + x[1] - 1.0, std::sin(x[1]) * x[2], x[2] - x[0], x[3] * x[3] * x[3] - 2.0};
}

// The Jacobian by columns (equations ascending), and the second
// derivatives as (equation, i, k) with both orders of a pair.
struct Model {
  std::vector<int32_t> varstart{0, 2, 4, 6, 7, 7};
  std::vector<int32_t> vareqs{0, 2, 0, 1, 1, 2, 3};
  std::vector<int32_t> d2row{0, 1, 1, 1, 3}, d2first{0, 1, 1, 2, 3}, d2second{0, 1, 2, 1, 3};
  static std::vector<double> jac(const std::vector<double>& x) {
    return {2 * x[0], -1.0, 1.0, std::cos(x[1]) * x[2], std::sin(x[1]), 1.0, 3 * x[3] * x[3]};
  }
  static std::vector<double> d2(const std::vector<double>& x) {
    return {2.0, -std::sin(x[1]) * x[2], std::cos(x[1]), std::cos(x[1]), 6 * x[3]};
  }
};

TEST(SimCsoDerivatives, GradientAndHessianAgreeWithDifferences) {
  omb::ombsethost(ombhost::hosttable());
  omb::ZvPool* pool = omb::ombpoolnew();
  Model m;
  std::vector<double> scale{1.0, 2.0, 0.5, 1.0, 1.0};
  std::vector<int32_t> index{0, 1, 2, 3, 4};
  omb::SimCsoProblem p{};
  p.nvars = 5;
  p.varstart = m.varstart.data();
  p.vareqs = m.vareqs.data();
  p.resid2count = static_cast<uint32_t>(m.d2row.size());
  p.resid2row = m.d2row.data();
  p.resid2first = m.d2first.data();
  p.resid2second = m.d2second.data();
  p.eqscale = scale.data();
  p.varindex = index.data();
  ASSERT_TRUE(omb::simcsohesspattern(nullptr, pool, &p));
  // ---- the pattern: x0..x2 share equations pairwise; x3 only with itself;
  // x4 nowhere
  std::vector<std::pair<int32_t, int32_t>> pattern;
  for (int32_t i = 0; i < 5; ++i)
    for (int32_t q = p.hessstart[i]; q < p.hessstart[i + 1]; ++q) pattern.emplace_back(i, p.hesscols[q]);
  const std::vector<std::pair<int32_t, int32_t>> want = {{0, 0}, {1, 0}, {1, 1}, {2, 0}, {2, 1}, {2, 2}, {3, 3}};
  EXPECT_EQ(pattern, want);

  struct Case {
    const char* name;
    int32_t kind;
    double scale;
    double sigma;
  };
  const Case cases[] = {{"identity", 0, 0.0, 1.0}, {"tanh", 1, 0.7, 1.0}, {"tanh, sigma 0.5", 1, 1.3, 0.5}};
  const std::vector<double> x0{0.3, -0.8, 1.7, 0.9, 2.5};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    p.transform = omb::simtransform(c.kind, c.scale);
    auto f = [&](const std::vector<double>& x) {
      const std::vector<double> e = residuals(x);
      double sum = 0.0;
      for (size_t r = 0; r < e.size(); ++r) {
        const double g = c.kind == 0 ? e[r] : std::tanh(c.scale * e[r]);
        sum += e[r] * g / scale[r];
      }
      return sum;
    };
    const std::vector<double> e = residuals(x0);
    std::vector<double> grad(5, -1.0), values(static_cast<size_t>(p.hessnnz), -1.0);
    omb::simcsogradient(&p, e.data(), Model::jac(x0).data(), grad.data());
    omb::simcsohessvalues(&p, e.data(), Model::jac(x0).data(), Model::d2(x0).data(), c.sigma, values.data());
    const double h = 1e-5;
    for (int32_t j = 0; j < 5; ++j) {
      std::vector<double> up = x0, down = x0;
      up[j] += h;
      down[j] -= h;
      EXPECT_NEAR(grad[j], (f(up) - f(down)) / (2 * h), 1e-7 * (1 + std::fabs(grad[j]))) << "gradient " << j;
    }
    EXPECT_EQ(grad[4], 0.0);
    const double hh = 1e-4;
    for (size_t q = 0; q < pattern.size(); ++q) {
      const auto [i, k] = pattern[q];
      auto shifted = [&](double di, double dk) {
        std::vector<double> x = x0;
        x[i] += di;
        x[k] += dk;
        return f(x);
      };
      const double fd = (shifted(hh, hh) - shifted(hh, -hh) - shifted(-hh, hh) + shifted(-hh, -hh)) / (4 * hh * hh);
      EXPECT_NEAR(values[q], c.sigma * fd, 1e-5 * (1 + std::fabs(fd))) << "hessian " << i << "," << k;
    }
  }
  omb::ombpooldel(pool);
}

// Two restrictions on the model above: c0 = x0 x4 + x3^2 and c1 = sin(x1) x2.
// x4 occurs in no equation: only c0's curvature puts (4, 0) in the pattern.
std::vector<double> restrictions(const std::vector<double>& x) {
  return {x[0] * x[4] + x[3] * x[3], std::sin(x[1]) * x[2]};
}

TEST(SimCsoDerivatives, LagrangianHessianAddsTheRestrictionsCurvature) {
  omb::ombsethost(ombhost::hosttable());
  omb::ZvPool* pool = omb::ombpoolnew();
  Model m;
  std::vector<double> scale{1.0, 2.0, 0.5, 1.0, 1.0};
  std::vector<int32_t> index{0, 1, 2, 3, 4};
  // second derivatives of the rows as (row, i, k), both orders of a pair
  std::vector<int32_t> c2row{0, 0, 0, 1, 1, 1}, c2first{0, 4, 3, 1, 1, 2}, c2second{4, 0, 3, 1, 2, 1};
  auto c2values = [](const std::vector<double>& x) {
    return std::vector<double>{1.0, 1.0, 2.0, -std::sin(x[1]) * x[2], std::cos(x[1]), std::cos(x[1])};
  };
  omb::SimCsoProblem p{};
  p.nvars = 5;
  p.varstart = m.varstart.data();
  p.vareqs = m.vareqs.data();
  p.resid2count = static_cast<uint32_t>(m.d2row.size());
  p.resid2row = m.d2row.data();
  p.resid2first = m.d2first.data();
  p.resid2second = m.d2second.data();
  p.ncons = 2;
  p.con2count = static_cast<uint32_t>(c2row.size());
  p.con2row = c2row.data();
  p.con2first = c2first.data();
  p.con2second = c2second.data();
  p.eqscale = scale.data();
  p.varindex = index.data();
  p.transform = omb::simtransform(1, 0.8);
  ASSERT_TRUE(omb::simcsohesspattern(nullptr, pool, &p));
  std::vector<std::pair<int32_t, int32_t>> pattern;
  for (int32_t i = 0; i < 5; ++i)
    for (int32_t q = p.hessstart[i]; q < p.hessstart[i + 1]; ++q) pattern.emplace_back(i, p.hesscols[q]);
  const std::vector<std::pair<int32_t, int32_t>> want = {{0, 0}, {1, 0}, {1, 1}, {2, 0}, {2, 1},
                                                         {2, 2}, {3, 3}, {4, 0}};
  EXPECT_EQ(pattern, want);

  const std::vector<double> x0{0.3, -0.8, 1.7, 0.9, 2.5};
  struct Case {
    const char* name;
    double sigma;
    std::vector<double> lambda;
  };
  const Case cases[] = {{"objective and both rows", 1.0, {0.7, -1.9}},
                        {"sigma 0: the rows' curvature alone", 0.0, {2.0, 0.5}},
                        {"no multipliers: the objective alone", 0.6, {0.0, 0.0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lagrangian = [&](const std::vector<double>& x) {
      const std::vector<double> e = residuals(x), r = restrictions(x);
      double sum = 0.0;
      for (size_t k = 0; k < e.size(); ++k) sum += e[k] * std::tanh(0.8 * e[k]) / scale[k];
      return c.sigma * sum + c.lambda[0] * r[0] + c.lambda[1] * r[1];
    };
    const std::vector<double> e = residuals(x0);
    std::vector<double> values(static_cast<size_t>(p.hessnnz), -1.0);
    omb::simcsohessvalues(&p, e.data(), Model::jac(x0).data(), Model::d2(x0).data(), c.sigma, values.data());
    omb::simcsoaddcurvature(&p, c.lambda.data(), c2values(x0).data(), values.data());
    const double hh = 1e-4;
    for (size_t q = 0; q < pattern.size(); ++q) {
      const auto [i, k] = pattern[q];
      auto shifted = [&](double di, double dk) {
        std::vector<double> x = x0;
        x[i] += di;
        x[k] += dk;
        return lagrangian(x);
      };
      const double fd = (shifted(hh, hh) - shifted(hh, -hh) - shifted(-hh, hh) + shifted(-hh, -hh)) / (4 * hh * hh);
      EXPECT_NEAR(values[q], fd, 1e-5 * (1 + std::fabs(fd))) << "hessian " << i << "," << k;
    }
  }
  omb::ombpooldel(pool);
}

}  // namespace
