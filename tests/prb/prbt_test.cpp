/*
 * Checks the central and noncentral t distribution functions and their quantiles, together with
 * the Newton beta quantile. Quantiles are judged by a round trip: the returned point goes through
 * Boost's distribution function and must give back p, within a bound relative to the smaller tail.
 * Distribution values are compared directly, over arguments that reach both the series and the
 * integration.
 */
#include <gtest/gtest.h>

#include <boost/math/distributions/non_central_t.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <boost/math/special_functions/beta.hpp>
#include <cmath>

#include "prb/prb.h"
#include "prb_test_util.h"

namespace {

using namespace omb;
using prbtest::IsStandardMissing;
using prbtest::RelErr;

TEST(PrbTCentral, QuantileEdgesAndPaths) {
  struct Case {
    const char* name;
    double p, nu;
  };
  const Case cases[] = {
      {"series near the centre", 0.5005, 5.0},   {"beta quantile just outside", 0.501, 5.0},
      {"fractional df takes the beta path", 0.5004, 0.5}, {"lower tail", 1e-6, 3.0},
      {"upper tail", 0.999, 1.0},                 {"large df", 0.05, 1e6},
      {"small df", 0.9, 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double x;
    ASSERT_EQ(prbtinvcentral(c.p, c.nu, &x), 0);
    boost::math::students_t td(c.nu);
    // the beta quantile stops at |I - p| < 1e-7 p
    EXPECT_LE(std::fabs(boost::math::cdf(td, x) - c.p), 2e-7 * std::min(c.p, 1 - c.p));
  }
  for (double nu : {1.0, 2.5, 100.0}) {
    double x = 1;
    ASSERT_EQ(prbtinvcentral(0.5, nu, &x), 0);
    // The median of a central t is 0 by symmetry for any degrees of freedom, and it must come out
    // exactly.
    EXPECT_EQ(x, 0.0);
  }
  double x = 42;
  EXPECT_EQ(prbtinvcentral(0.0, 3.0, &x), 1);
  EXPECT_EQ(prbtinvcentral(1.0, 3.0, &x), 1);
  EXPECT_EQ(prbtinvcentral(0.3, 0.0, &x), 1);
  EXPECT_EQ(prbtinvcentral(NAN, 3.0, &x), 1);
  // One check covers the four refused calls: none of them may touch the output, whereas prbtcdf
  // writes the missing value when it fails.
  EXPECT_EQ(x, 42.0);
}

TEST(PrbTCentral, BetaQuantileByNewton) {
  // uniform: the first Newton step lands on p, the second confirms it
  for (double p : {1e-9, 0.01, 0.3, 0.5, 0.77, 0.999}) {
    double x;
    ASSERT_EQ(prbbetainvnewton(p, 1.0, 1.0, &x), 0);
    EXPECT_NEAR(x, p, 4e-16) << p;
  }
  for (double a : {0.3, 1.0, 2.5, 40.0}) {
    for (double b : {0.5, 3.0, 100.0}) {
      for (double p : {1e-5, 0.2, 0.6, 0.99}) {
        SCOPED_TRACE(::testing::Message() << a << " " << b << " " << p);
        double x;
        ASSERT_EQ(prbbetainvnewton(p, a, b, &x), 0);
        // Scaling by the smaller tail keeps the upper end strict: at p = 0.99 the allowed error is
        // 2e-9.
        const double q = std::min(p, 1 - p);
        EXPECT_LE(std::fabs(boost::math::ibeta(a, b, x) - p), 2e-7 * q);
      }
    }
  }
}

TEST(PrbTCdf, EdgeValues) {
  double f;
  ASSERT_EQ(prbtcdf(2.0, 10.0, 0.0, &f), 0);
  EXPECT_LE(RelErr(f, 0.9633059826146297), 1e-15);
  EXPECT_LE(RelErr(f, 1 - boost::math::ibeta(5.0, 0.5, 10.0 / 14.0) / 2), 1e-15);
  for (double nu : {0.7, 3.0, 50.0}) {
    ASSERT_EQ(prbtcdf(0.0, nu, 1.3, &f), 0);
    // At t = 0 the event is that the normal numerator is negative, so the probability is that of a
    // normal below -delta, whatever nu is.
    EXPECT_EQ(f, prbnormcdf(-1.3));
  }
  // With t = 1e9 and nu = 1, x = t^2 / (t^2 + nu) leaves 1 - x near 1e-18.
  EXPECT_EQ(prbtcdf(1e9, 1.0, 1.0, &f), 1);  // 1 - x below 1e-15 in the series
  EXPECT_TRUE(IsStandardMissing(f));
  EXPECT_EQ(prbtcdf(-1.0, 0.3, 1.0, &f), 1);  // integration needs nu >= 0.5
  EXPECT_TRUE(IsStandardMissing(f));
  EXPECT_EQ(prbtcdf(std::bit_cast<double>(0xFFFFD10000000000ull), 3.0, 1.0, &f), 1);
  EXPECT_TRUE(IsStandardMissing(f));
}

TEST(PrbTCdf, NoncentralAgainstBoost) {
  // series (|delta| <= 20, not t < 0 < delta) and integration paths
  const double deltas[] = {-3.0, -1.0, 0.5, 1.0, 4.0, 12.0, 25.0};
  // The integration refuses degrees of freedom below 0.5, so these start at 1 and every
  // combination must return status 0.
  const double dfs[] = {1.0, 3.0, 10.0, 60.0};
  for (double nu : dfs) {
    for (double delta : deltas) {
      boost::math::non_central_t nct(nu, delta);
      for (double t : {-6.0, -1.0, -0.2, 0.3, 1.0, 3.0, 8.0, 20.0, 30.0}) {
        SCOPED_TRACE(::testing::Message() << "nu=" << nu << " delta=" << delta << " t=" << t);
        double f;
        ASSERT_EQ(prbtcdf(t, nu, delta, &f), 0);
        const double want = boost::math::cdf(nct, t);
        const double want_c = boost::math::cdf(boost::math::complement(nct, t));
        // The error is relative to the smaller tail until that falls below 1e-3; from there the
        // bound stays at 1.1e-13 absolute.
        EXPECT_LE(std::fabs(f - want), 1e-10 * std::max(std::min(want, want_c), 1e-3) + 1e-14);
      }
    }
  }
}

TEST(PrbTInv, NoncentralQuantile) {
  double t;
  ASSERT_EQ(prbtinv(0.3, 7.0, 0.0, &t), 0);
  double central;
  prbtinvcentral(0.3, 7.0, &central);
  // With delta = 0 the result must match the central quantile to the last bit.
  EXPECT_EQ(t, central);
  for (double nu : {2.0, 8.0, 20.0}) {
    for (double delta : {-2.0, 0.5, 2.0, 6.0}) {
      boost::math::non_central_t nct(nu, delta);
      for (double p : {0.01, 0.2, 0.5, 0.9, 0.999}) {
        SCOPED_TRACE(::testing::Message() << nu << " " << delta << " " << p);
        ASSERT_EQ(prbtinv(p, nu, delta, &t), 0);
        // The round trip is allowed ten times the error of the central quantile: 2e-8 at p = 0.01.
        EXPECT_LE(std::fabs(boost::math::cdf(nct, t) - p), 2e-6 * std::min(p, 1 - p));
      }
    }
  }
}

}  // namespace
