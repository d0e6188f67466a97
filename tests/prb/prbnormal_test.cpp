/*
 * Tests the normal-distribution routines (erf, erfc, cdf, log forms, quantile, interval
 * difference) and the inverse Gaussian cdf against Boost and fixed values. Tolerances follow the
 * conditioning of each function and are not uniform: for instance, they widen with x^2 where
 * e^(-x^2) dominates. Where a routine changes method, neighbouring arguments on the two sides are
 * compared with each other or with Boost. The quantile is also checked by a round trip through the
 * cdf.
 */
#include <gtest/gtest.h>

#include <boost/math/distributions/inverse_gaussian.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/special_functions/erf.hpp>
#include <cmath>

#include "prb/prb.h"
#include "prb_test_util.h"

namespace {

using namespace omb;
using prbtest::IsStandardMissing;
using prbtest::RelErr;

TEST(PrbNormal, EdgeValues) {
  struct Case {
    const char* name;
    double got, want, tol;  // tol 0: exact
  };
  double lc, ls, ld;
  // This call must come before the table, which copies lc, ls and ld when it is initialised.
  ASSERT_EQ(prbnormlogs(-40.0, &lc, &ls, &ld), 0);
  // Log Phi(-40) is log phi(-40) less log 40.025, about 800.919 + 3.690 in size. The quantiles of
  // 0 and 1 are finite limits, not infinities, and are pinned exactly. The inverse Gaussian row is
  // Phi(0) + e^2 Phi(-2), with Phi(-2) written through erfc.
  const Case cases[] = {
      {"erfc(-30) is exactly 2", prberfc(-30.0), 2.0, 0},
      {"erfc(27) is exactly 0", prberfc(27.0), 0.0, 0},
      {"Phi(0) is exactly one half", prbnormcdf(0.0), 0.5, 0},
      {"Phi(-40) is 0", prbnormcdf(-40.0), 0.0, 0},
      {"Phi(40) is exactly 1", prbnormcdf(40.0), 1.0, 0},
      {"log Phi(-40) from the Mills ratio", lc, -804.6084420137538, 1e-15},
      {"log(1 - Phi(-40))", ls, 0.0, 0},
      {"log phi(-40)", ld, -800.9189385332047, 1e-16},
      {"quantile of one half", prbnorminv(0.5), 0.0, 0},
      {"quantile of 0", prbnorminv(0.0), -37.64030867301702, 0},
      {"quantile of 1", prbnorminv(1.0), 7.941345326170997, 0},
      {"inverse Gaussian at 1", prbinvgausscdf(1.0, 1.0),
       0.5 + std::exp(2.0) * 0.5 * boost::math::erfc(2.0 / std::sqrt(2.0)), 1e-15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A wanted value of 0 has no meaningful relative error, so the exact rows compare with
    // equality.
    if (c.tol == 0) {
      EXPECT_EQ(c.got, c.want);
    } else {
      EXPECT_LE(RelErr(c.got, c.want), c.tol) << c.got;
    }
  }
}

TEST(PrbNormal, ErfAndErfcAgainstBoostOnAllRanges) {
  // ranges split at 0.46875 and 4; the far tail down to the underflow cut
  for (double x : prbtest::LinGrid(-6.0, 6.0, 1201)) {
    SCOPED_TRACE(x);
    // The allowance grows towards 0, for example to about 2e-14 at x = 0.01; the 1e-300 keeps the
    // division defined at x = 0.
    EXPECT_LE(RelErr(prberf(x), boost::math::erf(x)), 4e-16 + 2e-16 / (std::fabs(x) + 1e-300));
    EXPECT_LE(RelErr(prberfc(x), boost::math::erfc(x)), 4e-16 * (1 + x * x));
  }
  // e^(-x^2) is taken directly, so the relative error grows with x^2
  for (double x : prbtest::LinGrid(4.0, 26.5, 300)) {
    SCOPED_TRACE(x);
    EXPECT_LE(RelErr(prberfc(x), boost::math::erfc(x)), 4e-16 * (1 + x * x));
  }
  // the two sides of the first range boundary meet
  const double below = prberf(0.46875), above = prberf(std::nextafter(0.46875, 1.0));
  EXPECT_LE(std::fabs(above - below), 4e-16);
}

TEST(PrbNormal, CdfAndLogFormsAgainstBoost) {
  boost::math::normal n01;
  for (double x : prbtest::LinGrid(-37.0, 8.0, 901)) {
    SCOPED_TRACE(x);
    const double want = boost::math::cdf(n01, x);
    EXPECT_LE(RelErr(prbnormcdf(x), want), 4e-16 * (4 + x * x));
    double lc, ls, ld;
    ASSERT_EQ(prbnormlogs(x, &lc, &ls, &ld), 0);
    EXPECT_LE(std::fabs(lc - std::log(want)), 3e-14 * std::max(1.0, std::fabs(lc)));
    const double sf = boost::math::cdf(boost::math::complement(n01, x));
    // The log of a zero upper tail would be minus infinity and make the comparison useless.
    if (sf > 0) {
      EXPECT_LE(std::fabs(ls - std::log(sf)), 3e-14 * std::max(1.0, std::fabs(ls)));
    }
    EXPECT_LE(std::fabs(ld - std::log(boost::math::pdf(n01, x))), 1e-13);
  }
  // the Mills-ratio and erfc methods meet at 5
  double a[3], b[3];
  prbnormlogs(std::nextafter(5.0, 0.0), &a[0], &a[1], &a[2]);
  prbnormlogs(5.0, &b[0], &b[1], &b[2]);
  // Index 1 is the log of the upper tail. The arguments are adjacent doubles, so the true values
  // are practically equal and a larger gap would come from the change of method.
  EXPECT_LE(std::fabs(a[1] - b[1]), 1e-13 * std::fabs(b[1]));
}

TEST(PrbNormal, QuantileAgainstBoostAndRoundTrip) {
  boost::math::normal n01;
  for (double p : prbtest::LogGrid(1e-300, 0.5, 600)) {
    SCOPED_TRACE(p);
    const double want = boost::math::quantile(n01, p);
    EXPECT_LE(std::fabs(prbnorminv(p) - want), 1e-13 * std::fabs(want) + 1e-15);
    const double q = 1.0 - p;  // upper half through the tail and central forms
    // For p below about 1e-16, 1 - p rounds to exactly 1, whose true quantile is infinite, so the
    // upper half is skipped there.
    if (q < 1.0) {
      const double wq = boost::math::quantile(n01, q);
      EXPECT_LE(std::fabs(prbnorminv(q) - wq), 1e-13 * std::fabs(wq) + 1e-15);
    }
  }
  for (double x : prbtest::LinGrid(-37.0, 1.0, 381)) {  // 1 - p loses digits above
    SCOPED_TRACE(x);
    const double p = prbnormcdf(x);
    if (p > 0 && p < 1 - 1e-15) {
      EXPECT_LE(std::fabs(prbnorminv(p) - x), 1e-12 * std::max(1.0, std::fabs(x)));
    }
  }
  // form boundaries and the deep-tail Newton path
  EXPECT_NEAR(prbnorminv(1e-17), -8.49379322, 1e-7);
  EXPECT_NEAR(prbnorminv(1e-300), boost::math::quantile(n01, 1e-300), 1e-12);
  EXPECT_LE(RelErr(prbnorminv(0.01), boost::math::quantile(n01, 0.01)), 1e-14);
  EXPECT_LE(RelErr(prbnorminv(0.0100001), boost::math::quantile(n01, 0.0100001)), 1e-14);
}

TEST(PrbNormal, InverseGaussianAgainstBoost) {
  for (double lambda : {0.01, 0.5, 1.0, 4.0, 20.0, 200.0}) {
    // Boost takes mean and scale, while prbinvgausscdf takes x and the scale only; the comparison
    // therefore fixes the mean at 1.
    boost::math::inverse_gaussian ig(1.0, lambda);
    for (double x : prbtest::LogGrid(1e-3, 30.0, 40)) {
      SCOPED_TRACE(::testing::Message() << lambda << " " << x);
      const double want = boost::math::cdf(ig, x);
      EXPECT_NEAR(prbinvgausscdf(x, lambda), want, 1e-13 + 1e-12 * want);
    }
  }
}

TEST(PrbNormal, NormalDifference) {
  boost::math::normal n01;
  struct Case {
    double a, b;
  };
  // Close pairs such as 1.0 and 0.99995 lose digits when two tails are subtracted. At 40 and 39
  // both cdf values round to 1, so their difference would be 0 although the interval has a tiny
  // positive probability.
  const Case cases[] = {{1.0, 0.99995}, {7.0, 6.0}, {0.3, -2.0}, {-1.0, -1.00002}, {40.0, 39.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    // extended precision keeps the oracle's own subtraction accurate
    boost::math::normal_distribution<long double> n01l;
    // The wanted value is P(b < X < a) as a difference of upper tails, which stay representable
    // where the cdf has rounded to 1.
    const double want = static_cast<double>(boost::math::cdf(boost::math::complement(n01l, (long double)c.b)) -
                                            boost::math::cdf(boost::math::complement(n01l, (long double)c.a)));
    // The width a - b is handed over as a separate argument and must agree with the first two.
    EXPECT_LE(RelErr(prbnormdiff(c.a, c.b, c.a - c.b), want), 1e-12);
  }
  EXPECT_EQ(prbnormdiff(2.0, 2.0, 0.0), 0.0);
}

TEST(PrbNormal, MissingArguments) {
  const double m = std::bit_cast<double>(0xFFFFD10000000000ull);
  EXPECT_TRUE(IsStandardMissing(prberf(m)));
  EXPECT_TRUE(IsStandardMissing(prberfc(NAN)));
  EXPECT_TRUE(IsStandardMissing(prbnormcdf(m)));
  EXPECT_TRUE(IsStandardMissing(prbnorminv(m)));
  // A probability outside [0, 1] counts as missing too, unlike the end points 0 and 1, which give
  // finite quantiles.
  EXPECT_TRUE(IsStandardMissing(prbnorminv(-0.1)));
  EXPECT_TRUE(IsStandardMissing(prbinvgausscdf(m, 1.0)));
  // Starting from 1 shows that the failing call itself stored the missing values.
  double lc = 1, ls = 1, ld = 1;
  EXPECT_EQ(prbnormlogs(m, &lc, &ls, &ld), 1);
  EXPECT_TRUE(IsStandardMissing(lc) && IsStandardMissing(ls) && IsStandardMissing(ld));
}

}  // namespace
