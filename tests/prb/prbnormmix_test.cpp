/*
 * Tests prbnormmix, which gives log cdf, log upper tail and log density of a mixture of normals,
 * or solves for a quantile. Mixture owns the component arrays and the PrbNormMix record only
 * points into them. The routine writes to those arrays, scaling the weights and sorting the
 * components, so tests that reuse a mixture hand over a fresh copy. Mode 0 evaluates at x, mode 2
 * solves from the lower-tail p and mode 4 from the upper-tail q.
 */
#include <gtest/gtest.h>

#include <boost/math/distributions/normal.hpp>
#include <cmath>
#include <vector>

#include "prb/prb.h"
#include "prb_test_util.h"

namespace {

using namespace omb;
using prbtest::IsStandardMissing;

struct Mixture {
  std::vector<double> weight, mean, sd;
  // The record borrows the vectors' storage: the Mixture must outlive it, and its vectors must not
  // be resized while it is in use. The count comes from weight alone, so mean and sd need the same
  // length.
  PrbNormMix record(uint32_t mode) {
    PrbNormMix m;
    m.mode = mode;
    m.n = static_cast<int32_t>(weight.size());
    m.weight = weight.data();
    m.mean = mean.data();
    m.sd = sd.data();
    return m;
  }
};

TEST(PrbNormMix, Validation) {
  struct Case {
    const char* name;
    Mixture mix;
    int32_t status;
  };
  // The statuses tell the causes apart: 3 for an unusable weight, also a missing one, 5 for a
  // negative sd and 20 when no weight is positive. An empty mixture is no error.
  const Case cases[] = {
      {"negative weight", {{1.0, -1.0}, {0.0, 1.0}, {1.0, 1.0}}, 3},
      {"negative sd", {{1.0, 1.0}, {0.0, 1.0}, {1.0, -2.0}}, 5},
      {"no positive weight", {{0.0, 0.0}, {0.0, 1.0}, {1.0, 1.0}}, 20},
      {"missing weight", {{1.0, std::bit_cast<double>(0xFFFFD10000000000ull)}, {0.0, 1.0}, {1.0, 1.0}}, 3},
      {"empty", {{}, {}, {}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copy first, then take the record, so that its pointers lead to writable arrays belonging to
    // this copy.
    Mixture mix = c.mix;
    PrbNormMix m = mix.record(0);
    EXPECT_EQ(prbnormmix(&m), c.status);
    if (c.status != 0) {
      EXPECT_EQ(m.flags & 1u, 0u);
    }
  }
}

TEST(PrbNormMix, EvaluationEdgeCases) {
  Mixture one{{5.0}, {0.0}, {1.0}};
  PrbNormMix m = one.record(0);
  m.x = 0.0;
  ASSERT_EQ(prbnormmix(&m), 0);
  // Weights need not sum to 1. The routine divides by their sum and leaves the result in the
  // caller's array, here 5 / 5 = 1.
  EXPECT_EQ(one.weight[0], 1.0);
  EXPECT_NEAR(m.log_cdf, std::log(0.5), 1e-16);

  Mixture point{{1.0}, {0.0}, {0.0}};  // sd 0 is taken as 1.053671212772351e-08
  PrbNormMix pm = point.record(0);
  // With the substituted sd this point is about 0.949 standard deviations above the mean, so the
  // result shows which sd was used.
  pm.x = 1e-8;
  ASSERT_EQ(prbnormmix(&pm), 0);
  EXPECT_NEAR(pm.log_cdf, std::log(prbnormcdf(1e-8 / 1.053671212772351e-08)), 1e-15);

  // Two equal halves of the same normal add up to that normal, so splitting a component must not
  // change any output, even far out in the tails.
  Mixture halves{{0.5, 0.5}, {0.3, 0.3}, {2.0, 2.0}};
  Mixture single{{1.0}, {0.3}, {2.0}};
  for (double x : {-30.0, -1.0, 0.3, 4.0, 25.0}) {
    SCOPED_TRACE(x);
    PrbNormMix a = halves.record(0), b = single.record(0);
    a.x = b.x = x;
    ASSERT_EQ(prbnormmix(&a), 0);
    ASSERT_EQ(prbnormmix(&b), 0);
    EXPECT_NEAR(a.log_cdf, b.log_cdf, 1e-15 * std::max(1.0, std::fabs(b.log_cdf)));
    EXPECT_NEAR(a.log_sf, b.log_sf, 1e-15 * std::max(1.0, std::fabs(b.log_sf)));
    EXPECT_NEAR(a.log_pdf, b.log_pdf, 1e-15 * std::max(1.0, std::fabs(b.log_pdf)));
  }

  PrbNormMix missing = single.record(0);
  missing.x = std::bit_cast<double>(0xFFFFD10000000000ull);
  EXPECT_EQ(prbnormmix(&missing), 1);
  EXPECT_TRUE(IsStandardMissing(missing.log_cdf) && IsStandardMissing(missing.log_sf) &&
              IsStandardMissing(missing.log_pdf));
}

TEST(PrbNormMix, EvaluationAgainstComponentSums) {
  Mixture mix{{0.2, 0.5, 0.3}, {-2.0, 0.5, 4.0}, {0.5, 1.5, 0.8}};
  for (double x : prbtest::LinGrid(-8.0, 10.0, 73)) {
    SCOPED_TRACE(x);
    double cdf = 0, sf = 0, pdf = 0;
    for (int i = 0; i < 3; ++i) {
      boost::math::normal d(mix.mean[i], mix.sd[i]);
      cdf += mix.weight[i] * boost::math::cdf(d, x);
      // Summing complements keeps the digits of a small upper tail, which 1 - cdf would lose at
      // the right end of the grid.
      sf += mix.weight[i] * boost::math::cdf(boost::math::complement(d, x));
      pdf += mix.weight[i] * boost::math::pdf(d, x);
    }
    Mixture copy = mix;
    PrbNormMix m = copy.record(0);
    m.x = x;
    ASSERT_EQ(prbnormmix(&m), 0);
    EXPECT_NEAR(m.log_cdf, std::log(cdf), 1e-12 * std::max(1.0, std::fabs(std::log(cdf))));
    EXPECT_NEAR(m.log_sf, std::log(sf), 1e-12 * std::max(1.0, std::fabs(std::log(sf))));
    EXPECT_NEAR(m.log_pdf, std::log(pdf), 1e-12 * std::max(1.0, std::fabs(std::log(pdf))));
  }
}

TEST(PrbNormMix, Quantiles) {
  // The means are given in descending order on purpose, so the sort is visible afterwards.
  // Symmetry about 0 puts the median at 0.
  Mixture symmetric{{0.5, 0.5}, {1.0, -1.0}, {1.0, 1.0}};
  PrbNormMix s = symmetric.record(2);
  s.p = 0.5;
  ASSERT_EQ(prbnormmix(&s), 0);
  EXPECT_NEAR(s.x, 0.0, 1e-5);
  EXPECT_EQ(symmetric.mean[0], -1.0);  // sorted for the quantile

  // below every mean, between means, beyond the last mean; both tails
  const Mixture base{{0.2, 0.5, 0.3}, {-2.0, 0.5, 4.0}, {0.5, 1.5, 0.8}};
  for (double prob : {1e-20, 0.01, 0.15, 0.4, 0.75, 0.99, 1e-9}) {
    for (uint32_t mode : {2u, 4u}) {
      SCOPED_TRACE(::testing::Message() << prob << " mode " << mode);
      Mixture mix = base;
      PrbNormMix m = mix.record(mode);
      (mode == 2 ? m.p : m.q) = prob;
      ASSERT_EQ(prbnormmix(&m), 0);
      // the search accepts a log probability within 1e-5 of its target
      Mixture check = base;
      // The found x is evaluated again on untouched components, independent of any reordering done
      // by the search.
      PrbNormMix e = check.record(0);
      e.x = m.x;
      ASSERT_EQ(prbnormmix(&e), 0);
      // Twice the search's own acceptance limit of 1e-5, leaving room for the second evaluation.
      // The comparison is on the log, so it is equally strict in relative terms for 1e-20 and
      // 0.75.
      EXPECT_NEAR(mode == 2 ? e.log_cdf : e.log_sf, std::log(prob), 2e-5);
    }
  }

  Mixture bad_mode = base;
  // 6 combines modes 2 and 4, which would ask for both tails at once; the routine must refuse it
  // although p is valid.
  PrbNormMix b = bad_mode.record(6);
  b.p = 0.3;
  EXPECT_EQ(prbnormmix(&b), 1);
}

}  // namespace
