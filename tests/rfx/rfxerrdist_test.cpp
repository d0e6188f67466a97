// The empirical error distribution and the distributions' means: the table
// built from data (ties, the step form, the tails), its quantile and CDF
// against Boost.Math's Student t in the tails and against each other
// inside, and the means table.
#include <gtest/gtest.h>

#include <boost/math/distributions/students_t.hpp>
#include <cmath>
#include <memory>
#include <vector>

#include "frame/frame.h"
#include "omb_errmodel.h"
#include "rfx/rfxerrdist.h"

namespace {

using omb::RfxEmpirical;

struct Store {
  std::vector<std::unique_ptr<double[]>> blocks;
  static double* take(void* context, int64_t n) {
    auto* s = static_cast<Store*>(context);
    s->blocks.push_back(std::make_unique<double[]>(static_cast<size_t>(n)));
    return s->blocks.back().get();
  }
};

int32_t build(std::vector<double> data, bool tails, double percent, double df, Store* store, RfxEmpirical* out) {
  return omb::rfxempbuild(&data, tails, percent, df, Store::take, store, out);
}

TEST(Empirical, TiesGiveTheirFirstAndLastPosition) {
  Store store;
  RfxEmpirical emp;
  ASSERT_EQ(build({3, 2, 1, 2}, true, 0.0, 300.0, &store, &emp), omb::kRfxEmpOk);
  ASSERT_EQ(emp.n, 4);
  const double want[4][2] = {{1, 0}, {2, 1.0 / 3}, {2 + 1e-12, 2.0 / 3}, {3, 1}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_DOUBLE_EQ(emp.values[i], want[i][0]) << i;
    EXPECT_DOUBLE_EQ(emp.probs[i], want[i][1]) << i;
  }
  // No tail probability: the tails are flat, their scales almost 0.
  EXPECT_LT(std::fabs(emp.slow), 1e-150);
  EXPECT_LT(std::fabs(emp.shigh), 1e-150);
  EXPECT_DOUBLE_EQ(emp.median, 2.0 + 0.5e-12);
}

TEST(Empirical, StepFormReturnsTheDatumNearestInProbability) {
  Store store;
  RfxEmpirical emp;
  ASSERT_EQ(build({40, 10, 30, 20}, false, 0.0, 0.0, &store, &emp), omb::kRfxEmpOk);
  // Probabilities 0.125, 0.375, 0.625, 0.875: p = 0.3 lies past the
  // midpoint 0.25, so the second datum.
  EXPECT_EQ(omb::rfxempquant(emp, 0.3), 20.0);
  EXPECT_EQ(omb::rfxempquant(emp, 0.2), 10.0);
  EXPECT_EQ(omb::rfxempquant(emp, 0.001), 10.0);
  EXPECT_EQ(omb::rfxempquant(emp, 0.999), 40.0);
  EXPECT_EQ(omb::rfxempcdf(emp, 21.0), 0.375);
}

TEST(Empirical, BadInputIsRefused) {
  struct Case {
    const char* name;
    std::vector<double> data;
    bool tails;
    double percent;
    int32_t status;
  };
  const std::vector<Case> cases = {
      {"two data", {1, 2}, false, 0, omb::kRfxEmpTooFew},
      {"50 percent", {1, 2, 3}, true, 50, omb::kRfxEmpBadPercent},
      {"75 percent", {1, 2, 3}, true, 75, omb::kRfxEmpBadPercent},
      {"100 percent", {1, 2, 3}, true, 100, omb::kRfxEmpBadPercent},
      {"negative percent", {1, 2, 3}, true, -1, omb::kRfxEmpBadPercent},
      {"0 percent", {1, 2, 3}, true, 0, omb::kRfxEmpOk},
      {"5 percent", {1, 2, 3}, true, 5, omb::kRfxEmpOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    RfxEmpirical emp;
    EXPECT_EQ(build(c.data, c.tails, c.percent, 300.0, &store, &emp), c.status);
  }
}

// Data near 1e5 with ties: 1e-12 is below their spacing, the points still
// rise and the CDF and quantile stay monotone.
TEST(Empirical, LargeTiedDataKeepRisingPoints) {
  Store store;
  RfxEmpirical emp;
  ASSERT_EQ(build({1e5, 1e5, 1e5 + 1, 1e5 + 1, 1e5 + 2, 1e5 + 3}, true, 5.0, 10.0, &store, &emp), omb::kRfxEmpOk);
  for (int32_t i = 1; i < emp.n; ++i) EXPECT_LT(emp.values[i - 1], emp.values[i]) << i;
  double last = -1.0, lastq = -HUGE_VAL;
  for (double x = 1e5 - 2; x <= 1e5 + 5; x += 0.01) {
    const double f = omb::rfxempcdf(emp, x);
    EXPECT_GE(f, last);
    last = f;
  }
  for (double p = 0.001; p < 1.0; p += 0.001) {
    const double q = omb::rfxempquant(emp, p);
    ASSERT_TRUE(std::isfinite(q));
    EXPECT_GE(q, lastq);
    lastq = q;
  }
}

// Beyond the cut points: median + s t_d(p), with s fixed by the cut, from
// Boost's t quantile; inside: linear interpolation; and CDF(quantile(p)) = p.
TEST(Empirical, TailsAreScaledStudentT) {
  Store store;
  RfxEmpirical emp;
  const std::vector<double> data = {2, 9, 4, 7, 1, 5, 3, 8, 6, 10};
  ASSERT_EQ(build(data, true, 10.0, 6.0, &store, &emp), omb::kRfxEmpOk);
  // Distinct data at a/(n-1): the value at p is 1 + 9p.
  const double median = 5.5, xlow = 1.9, xhigh = 9.1;
  EXPECT_NEAR(emp.median, median, 1e-12);
  const boost::math::students_t_distribution<double> t6(6.0);
  const double tcut = quantile(t6, 0.1);
  for (double p : {0.001, 0.02, 0.0999}) {
    EXPECT_NEAR(omb::rfxempquant(emp, p), median + (xlow - median) / tcut * quantile(t6, p), 1e-9) << p;
    EXPECT_NEAR(omb::rfxempquant(emp, 1 - p), median - (xhigh - median) / tcut * quantile(t6, 1 - p), 1e-9) << p;
  }
  for (double p : {0.1, 0.25, 0.5, 0.77, 0.9}) EXPECT_NEAR(omb::rfxempquant(emp, p), 1 + 9 * p, 1e-12) << p;
  for (double p : {0.0005, 0.05, 0.3, 0.6, 0.95, 0.9995}) EXPECT_NEAR(omb::rfxempcdf(emp, omb::rfxempquant(emp, p)), p, 1e-9);
}

TEST(DistributionMeans, FollowTheirClosedForms) {
  struct Case {
    const char* name;
    uint32_t code;
    std::vector<double> parms;
    double mean;  // NaN: missing
  };
  const double none = std::nan("");
  const std::vector<Case> cases = {
      {"uniform ()", omb::kErrUniform, {}, 0.5},
      {"uniform (2, 2)", omb::kErrUniform, {2, 2}, none},
      {"uniform (1, 3)", omb::kErrUniform, {1, 3}, 2.0},
      {"uniform (-3, -1)", omb::kErrUniform, {-3, -1}, -2.0},
      {"F (4, 6)", omb::kErrF, {4, 6}, 1.5},
      {"F (4, 2)", omb::kErrF, {4, 2}, none},
      {"F (4, 6, 2)", omb::kErrF, {4, 6, 2}, 2.25},
      {"chi-square 3", omb::kErrChiSquared, {3}, 3.0},
      {"chi-square (3, 1.5)", omb::kErrChiSquared, {3, 1.5}, 4.5},
      {"chi-square 0", omb::kErrChiSquared, {0}, none},
      {"poisson 2.5", omb::kErrPoisson, {2.5}, 2.5},
      {"poisson 0", omb::kErrPoisson, {0}, none},
      {"cauchy ()", omb::kErrCauchy, {}, 0.0},
      {"cauchy (4)", omb::kErrCauchy, {4, 1}, 4.0},
      {"gamma", omb::kErrGamma, {2, 1}, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double m = omb::rfxdistmean(c.code, c.parms.data(), static_cast<int32_t>(c.parms.size()));
    if (std::isnan(c.mean)) { EXPECT_TRUE(omb::ombismissing(m)) << m; }
    else EXPECT_DOUBLE_EQ(m, c.mean);
  }
  for (uint32_t code : {omb::kErrNormal, omb::kErrT, omb::kErrEmpirical, omb::kErrStdNormal})
    EXPECT_EQ(omb::rfxerrspecial(code), 0) << code;
  EXPECT_EQ(omb::rfxerrspecial(omb::kErrPoisson), 1);
}

}  // namespace
