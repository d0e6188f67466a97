/*
 * Checks the p-values of the F, t, tau and chi-square statistics and the chi-square quantile. A
 * table of edge inputs pins exact results and failure values, then grids compare ordinary
 * arguments with Boost. Tail errors are relative, so very small p-values must be right too, while
 * the quantile is judged by the probability it maps back to.
 */
#include <gtest/gtest.h>

#include <boost/math/distributions/beta.hpp>
#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/fisher_f.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <cmath>

#include "prb/prb.h"
#include "prb_test_util.h"

namespace {

using namespace omb;
using prbtest::IsStandardMissing;
using prbtest::RelErr;

TEST(PrbTails, EdgeValues) {
  struct Case {
    const char* name;
    double got, want;  // NAN: the standard missing value
  };
  // Rejected input shows in the value itself: the F tail returns -1, while tau and chi-square
  // return the missing value. For tau, 3.0 with n = 4 gives 9/4, which is clamped to 1 and leaves
  // a tail of 0. The square of 2e154 is 4e308, past the double range, and gives missing.
  const Case cases[] = {
      {"F at 0", prbfupper(0.0, 3.0, 7.0), 1.0},
      {"F negative", prbfupper(-0.5, 3.0, 7.0), -1.0},
      {"F with d1 = 0", prbfupper(2.0, 0.0, 7.0), -1.0},
      {"F with d2 = 0", prbfupper(2.0, 3.0, 0.0), -1.0},
      {"t at 0", prbtpvalue(0.0, 7), 1.0},
      {"tau with n = 1", prbtaupvalue(0.5, 1), NAN},
      {"tau clamped", prbtaupvalue(3.0, 4), 0.0},
      {"tau too large", prbtaupvalue(2e154, 4), NAN},
      {"chi-square at 0", prbchiupper(0.0, 3), 1.0},
      {"chi-square of the -99 statistic", prbchiupper(-99.0, 3), NAN},
      {"chi-square of a missing statistic", prbchiupper(std::bit_cast<double>(0xFFFFD10000000000ull), 3), NAN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A NaN expectation cannot go through EXPECT_EQ, which would fail even on a match, so it
    // selects the bit comparison.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(IsStandardMissing(c.got)) << c.got;
    } else {
      EXPECT_EQ(c.got, c.want);
    }
  }
}

TEST(PrbTails, AgainstBoost) {
  for (int nu : {1, 2, 3, 7, 30, 1000, 100000}) {
    boost::math::students_t td(nu);
    boost::math::chi_squared cd(nu);
    for (double t : {0.01, 0.5, 1.0, 2.0, 4.0, 10.0, 50.0}) {
      SCOPED_TRACE(::testing::Message() << nu << " " << t);
      // Two-sided p-value, taken as twice the lower tail at -t because 1 - cdf(t) would lose its
      // digits for large t. The function under test receives t squared.
      const double want_t = 2.0 * boost::math::cdf(td, -t);
      EXPECT_LE(RelErr(prbtpvalue(t * t, nu), want_t), 1e-12 + 5e-15 * nu);  // x = nu/(t^2 + nu) near 1
      const double x = t * t * 3;
      const double want_c = boost::math::cdf(boost::math::complement(cd, x));
      // For t = 50 the statistic is 7500, and with few degrees of freedom its tail lies below the
      // double range, where a relative error means nothing.
      if (want_c > 1e-300) {
        // The allowance grows with the square of x: at x = 300 it is 1e-12 + 1.8e-11.
        EXPECT_LE(RelErr(prbchiupper(x, nu), want_c), 1e-12 + 2e-16 * x * x);
      }
    }
    // With n = 1 the second beta shape (n - 1)/2 would be 0, which Boost cannot take. The edge
    // table covers that case.
    if (nu > 1) {
      const double n = nu;
      for (double v : {0.1, 0.5, 0.9}) {
        const double x = std::min(1.0, v * v / n);
        const double want = 1 - boost::math::ibeta(0.5, (n - 1) / 2, x);
        EXPECT_LE(RelErr(prbtaupvalue(v, nu), want), 1e-12);
      }
    }
  }
  for (double d1 : {1.0, 2.5, 10.0}) {
    for (double d2 : {1.0, 4.0, 60.0}) {
      boost::math::fisher_f fd(d1, d2);
      for (double f : {0.1, 1.0, 3.0, 30.0}) {
        const double want = boost::math::cdf(boost::math::complement(fd, f));
        EXPECT_LE(RelErr(prbfupper(f, d1, d2), want), 1e-12) << d1 << " " << d2 << " " << f;
      }
    }
  }
}

TEST(PrbChiInv, EdgeValuesAndFailures) {
  struct Case {
    const char* name;
    double p, nu;
    int status;
  };
  const Case cases[] = {
      {"p too close to 1", 0.9999999999999, 1.0, 1}, {"negative p", -0.1, 1.0, 1},
      {"zero df", 0.5, 0.0, 1},                      {"df at the limit", 0.5, 1e14, 1},
      {"df just below the limit", 0.5, 9.9e13, 0},   {"missing p", std::bit_cast<double>(0xFFFFD10000000000ull), 3.0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The value 42 is a marker: a refused call must leave the output alone, and x is compared with
    // it below.
    double x = 42.0;
    EXPECT_EQ(prbchiinv(c.p, c.nu, &x), c.status);
    if (c.status != 0) {
      EXPECT_EQ(x, 42.0);
    }
  }
  double x = 42.0;
  ASSERT_EQ(prbchiinv(0.0, 3.0, &x), 0);
  EXPECT_EQ(x, 0.0);
  ASSERT_EQ(prbchiinv(0.95, 1.0, &x), 0);
  // The 95% point for one degree of freedom is the square of the normal 97.5% point, 1.959964.
  EXPECT_NEAR(x, 3.841458820694124, 1e-5);
}

TEST(PrbChiInv, AccuracyAgainstBoost) {
  // the stopping rule accepts |P(x) - p| <= 1e-7 min(p, 1 - p)
  for (double nu : {0.1, 0.5, 1.0, 2.0, 5.0, 30.0, 1000.0, 2e4}) {
    boost::math::chi_squared cd(nu);
    for (double p : {1e-10, 1e-4, 0.01, 0.1, 0.3, 0.5, 0.8, 0.95, 0.999, 0.999999}) {
      SCOPED_TRACE(::testing::Message() << nu << " " << p);
      double x;
      ASSERT_EQ(prbchiinv(p, nu, &x), 0);
      // Allows half as much again as the stopping rule, measured on the smaller tail: p = 0.999999
      // leaves 1e-6, so the probability may be off by 1.5e-13.
      EXPECT_LE(std::fabs(boost::math::cdf(cd, x) - p), 1.5e-7 * std::min(p, 1 - p));
    }
  }
}

}  // namespace
