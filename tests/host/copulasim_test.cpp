// The copula simulator of the copula-simulation service: fed independent
// uniforms, a Clayton simulation gives uniform marginals and the copula's
// Kendall's tau theta/(theta + 2), near independence included.
#include <gtest/gtest.h>

#include <cfenv>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "testutil.h"
#include "zvcopula.h"

namespace {

using hosttest::host;

// The job's side: every request gets fresh independent uniforms.
struct Feed {
  std::mt19937_64 engine{20261217};
  std::uniform_real_distribution<double> unit{0.0, 1.0};
};

void feeduniforms(omb::ZvCopulaRequest* request, void*, void*, void* context) {
  auto* feed = static_cast<Feed*>(context);
  for (int64_t k = 0; k < request->count; ++k) {
    double u = 0.0;
    while (!(u > 0.0)) u = feed->unit(feed->engine);
    request->output[k] = u;
  }
}

// Kolmogorov-Smirnov statistic of a sample against the uniform CDF.
double ksuniform(std::vector<double> x) {
  std::sort(x.begin(), x.end());
  const double n = static_cast<double>(x.size());
  double dmax = 0.0;
  for (size_t i = 0; i < x.size(); ++i)
    dmax = std::max({dmax, static_cast<double>(i + 1) / n - x[i], x[i] - static_cast<double>(i) / n});
  return dmax;
}

// Kendall's tau over all pairs.
double kendall(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  const size_t n = a.size();
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j) s += ((a[i] - a[j]) * (b[i] - b[j]) > 0) ? 1.0 : -1.0;
  return s / (0.5 * static_cast<double>(n) * static_cast<double>(n - 1));
}

TEST(CopulaSimulator, ClaytonMarginalsAndKendallsTauDownToIndependence) {
  std::u16string name = ombhost::hostutf16("zvsorv");
  auto* service = omb::zvloadservice<omb::ZvCopulaService>(host(), name.data(), static_cast<int64_t>(name.size()));
  ASSERT_NE(service, nullptr);
  const auto create = service->create;

  const size_t n = 4000;
  // The KS statistic's 0.1% critical value, and four standard errors of a
  // sample tau near independence (its variance is 2(2n + 5)/(9n(n - 1))).
  const double critical = 1.95 / std::sqrt(static_cast<double>(n));
  const double tauband = 4.0 * std::sqrt(2.0 * (2.0 * n + 5.0) / (9.0 * n * (n - 1.0)));
  // Down to the smallest double, whose reciprocal overflows: the run traps
  // overflow, so no draw may raise it.
  for (const double theta : {4.9e-324, 1e-310, 1e-300, 1e-17, 1e-9, 1e-3, 0.5, 4.0}) {
    char label[32];
    std::snprintf(label, sizeof label, "theta %g", theta);
    SCOPED_TRACE(label);
    Feed feed;
    omb::ZvCopulaSim* sim = create(service, &feed, nullptr);
    ASSERT_NE(sim, nullptr);
    sim->pull = feeduniforms;
    double vector[2] = {0.0, 0.0};
    omb::SimCopula block{};
    block.theta = theta;
    block.dimension = 2;
    block.seed = 5;
    block.vector = vector;
    block.kind = omb::kCopulaClayton;
    std::vector<double> u1, u2;
    std::feclearexcept(FE_ALL_EXCEPT);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(sim->simulate(sim, reinterpret_cast<char*>(&block) + 8), 0);
      u1.push_back(vector[0]);
      u2.push_back(vector[1]);
    }
    EXPECT_EQ(std::fetestexcept(FE_OVERFLOW | FE_DIVBYZERO | FE_INVALID), 0);
    sim->release(sim);
    // Draws strictly inside (0, 1), and continuous marginals: no draw repeats.
    const auto inside = [](double u) { return u > 0.0 && u < 1.0; };
    EXPECT_TRUE(std::all_of(u1.begin(), u1.end(), inside) && std::all_of(u2.begin(), u2.end(), inside));
    EXPECT_EQ(std::set<double>(u1.begin(), u1.end()).size(), n);
    EXPECT_EQ(std::set<double>(u2.begin(), u2.end()).size(), n);
    EXPECT_LT(ksuniform(u1), critical);
    EXPECT_LT(ksuniform(u2), critical);
    EXPECT_NEAR(kendall(u1, u2), theta / (theta + 2.0), tauband);
  }
  omb::zvrelease(service);
}

}  // namespace
