/*
 * Checks the digamma function, its difference, expm1, log1p and the Mills ratio against known
 * values, Boost and the standard library. The routines with a status return 0 or 1 and write
 * through a pointer, while prbexpm1 and prblog1p return the value itself and signal a bad argument
 * by the standard missing value. Tolerances combine the routine's own error with what the oracle
 * or a cancellation loses at that point, so they vary with x.
 */
#include <gtest/gtest.h>

#include <boost/math/distributions/normal.hpp>
#include <boost/math/special_functions/digamma.hpp>
#include <cmath>

#include "prb/prb.h"
#include "prb_test_util.h"

namespace {

using namespace omb;
using prbtest::IsStandardMissing;
using prbtest::RelErr;

TEST(PrbDigamma, EdgeValues) {
  struct Case {
    const char* name;
    double x;
    int status;
    double want, tol;  // want NAN: standard missing
  };
  const Case cases[] = {
      {"minus Euler's constant", 1.0, 0, -0.5772156649015329, 2.3e-16},
      {"the positive zero", 1.4616321449683622, 0, 0.0, 0},
      {"one half, no reflection", 0.5, 0, -1.9635100260214235, 1e-15},
      {"reflection onto 3.5", -2.5, 0, 1.1031566406452432, 2e-15},
      {"pole at -2", -2.0, 1, NAN, 0},
      {"pole at 0 within 1e-12", 1e-13, 1, NAN, 0},
      {"below the range", -3e9, 1, NAN, 0},
      {"missing argument", std::bit_cast<double>(0xFFFFD10000000000ull), 1, NAN, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The preset shows that a failing call overwrites its output with the missing value and does
    // not leave it alone.
    double r = 12345;
    EXPECT_EQ(prbdigamma(c.x, &r), c.status);
    if (std::isnan(c.want)) {
      EXPECT_TRUE(IsStandardMissing(r));
    } else if (c.tol == 0)
      EXPECT_NEAR(r, c.want, 1e-16);
    else {
      EXPECT_LE(RelErr(r, c.want), c.tol) << r;
    }
  }
}

TEST(PrbDigamma, AgainstBoostAcrossBranches) {
  // reflection, recurrence on both sides of [1, 2], the 20 switch, large x
  std::vector<double> xs = prbtest::LinGrid(-9.7, 25.3, 701);
  for (double x : prbtest::LogGrid(25.0, 1e12, 50)) xs.push_back(x);
  for (double x : {19.999, 20.0, 0.4999, 0.5}) xs.push_back(x);
  for (double x : xs) {
    SCOPED_TRACE(x);
    double r;
    // Skips the poles at 0 and the negative integers, where digamma has no value to compare.
    if (std::fabs(x - std::round(x)) < 1e-9 && x <= 0) continue;
    ASSERT_EQ(prbdigamma(x, &r), 0);
    const double want = boost::math::digamma(x);
    // Digamma crosses zero at 1.46163, where a small shift in x matters most; the last term widens
    // the bound there, by 1e-13 at a distance of 0.01.
    EXPECT_LE(std::fabs(r - want), 2e-14 * std::max(1.0, std::fabs(want)) + 1e-15 / std::fabs(x - 1.4616321449683622));
  }
}

TEST(PrbDigamma, Difference) {
  struct Case {
    double x, y;
  };
  const Case cases[] = {{1000.5, 1000.0}, {25.0, 1020.0}, {3.0, 0.25}, {-2.5, 7.0}, {1e6 + 0.5, 1e6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    double r;
    ASSERT_EQ(prbdigammadiff(c.x, c.y, &r), 0);
    const double want = boost::math::digamma(c.x) - boost::math::digamma(c.y);
    // Near 1e6 both digammas are about 13.8 and differ by only 5e-7, so the rounding of the
    // oracle's subtraction dominates and the 4e-15 floor decides.
    EXPECT_LE(std::fabs(r - want), 1e-11 * std::fabs(want) + 4e-15);  // the oracle subtracts
  }
  double r = 1;
  EXPECT_EQ(prbdigammadiff(4.0, 4.0, &r), 0);
  EXPECT_EQ(r, 0.0);
  EXPECT_NEAR((prbdigammadiff(1000.5, 1000.0, &r), r), 0.000500125, 1e-11);
  r = 1;
  // A pole in either argument's place is reported by status 1 with an output of 0, unlike
  // prbdigamma, which writes the missing value.
  EXPECT_EQ(prbdigammadiff(-3.0, 2.0, &r), 1);
  EXPECT_EQ(r, 0.0);
}

TEST(PrbExpm1Log1p, AgainstStandardLibrary) {
  for (double x : prbtest::LinGrid(-0.7, 2.0, 2701)) {
    SCOPED_TRACE(x);
    // beyond 0.01, e^x - 1 is formed by subtraction and loses ulp(1)/|x|
    if (x != 0) {
      EXPECT_LE(RelErr(prbexpm1(x), std::expm1(x)), 2.5e-16 * (1 + 1 / std::fabs(x)));
    }
    // beyond 1/32, ln(1 + x) loses the rounding of 1 + x
    if (x != 0) {
      EXPECT_LE(RelErr(prblog1p(x), std::log1p(x)), 1e-15 + 1.2e-16 / std::fabs(x));
    }
  }
  EXPECT_EQ(prbexpm1(1e-20), 1e-20);
  EXPECT_EQ(prblog1p(1e-300), 1e-300);
  // At 1/32 and 0.01 themselves the tight bound must hold, so both switch points belong to the
  // branch without cancellation; the loop above would allow about 4.8e-15 at 1/32.
  EXPECT_LE(RelErr(prblog1p(0.03125), std::log1p(0.03125)), 2.3e-16);
  EXPECT_LE(RelErr(prbexpm1(0.01), std::expm1(0.01)), 2.3e-16);
  EXPECT_TRUE(IsStandardMissing(prblog1p(NAN)));
  EXPECT_TRUE(IsStandardMissing(prblog1p(-2.0)));
  EXPECT_TRUE(IsStandardMissing(prbexpm1(NAN)));
}

TEST(PrbMills, ValuesAndBranches) {
  boost::math::normal n01;
  double r;
  ASSERT_EQ(prbmills(5.0, &r), 0);
  EXPECT_LE(RelErr(r, 0.1928081047153158), 2e-15);
  for (double x : prbtest::LinGrid(-10.0, 37.0, 471)) {  // the oracle's tail underflows beyond
    SCOPED_TRACE(x);
    ASSERT_EQ(prbmills(x, &r), 0);
    const double want = std::exp(std::log(boost::math::cdf(boost::math::complement(n01, x))) -
                                 std::log(boost::math::pdf(n01, x)));
    EXPECT_LE(RelErr(r, want), 1e-14 + 3e-16 * x * x);  // the oracle's logs lose x^2 eps
  }
  ASSERT_EQ(prbmills(-20.0, &r), 0);
  // At -20 the upper tail is 1 to double precision, so the ratio is 1 over the density: e^(20^2/2)
  // times the square root of 2 pi.
  EXPECT_LE(RelErr(r, std::exp(200.0 + 0.9189385332046728)), 1e-13);
  EXPECT_EQ(prbmills(NAN, &r), 1);
  EXPECT_TRUE(IsStandardMissing(r));
}

}  // namespace
